// Service version information: turns the free-form version text of the configuration into a
// deployment stand and a three-part version number, and compares versions.
//
// Two notations are read: a dotted one ("1.2.3", "v1.2.3", always a production build) and a
// dash-separated one whose last part names the stand ("2024-05-06-prod", "feature-dev").
// All types are plain values; a ServiceInfo is built per call and owned by the caller. Nothing
// here holds shared state, so every function is safe to call from any thread.
#ifndef KMS_PKG_VERSION_VERSION_H_
#define KMS_PKG_VERSION_VERSION_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kms::version {

// A text naming a deployment stand, e.g. "prod", "prod2", "dev", "qa7", "unknown".
class Stand {
 public:
  Stand() = default;
  // Any text is a stand; classification is by the methods below.
  explicit Stand(std::string text) : text_(std::move(text)) {}

  // The stand text itself.
  const std::string& str() const { return text_; }

  // Development-like: starts with "dev" or "qa", or is exactly "test" or "stage" (case-sensitive).
  bool IsDev() const;
  // Production: starts with "prod" (case-sensitive).
  bool IsProd() const;

  friend bool operator==(const Stand&, const Stand&) = default;

 private:
  std::string text_;
};

// Stand texts with a fixed meaning.
inline constexpr std::string_view kStandDev = "dev";
inline constexpr std::string_view kStandQa = "qa";
inline constexpr std::string_view kStandTest = "test";
inline constexpr std::string_view kStandStage = "stage";
inline constexpr std::string_view kStandProd = "prod";
// Assigned when the version text names no known stand.
inline constexpr std::string_view kStandUnknown = "unknown";

// A three-part version number. All zero means "no version known".
struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;

  // "%d.%d.%d" of major, minor and patch, e.g. "1.2.3" or "1.-2.3".
  std::string String() const;

  // True when all three numbers are zero, i.e. no version is known.
  bool IsEmpty() const;
  // The numbers in the order major, minor, patch.
  std::vector<int64_t> IntArray() const;
  // Lexicographic on major, minor, patch; equal versions are not less.
  bool LessThan(const Version& other) const;

  friend bool operator==(const Version&, const Version&) = default;
};

// What the service reports about its build: stand, parsed version and the text it came from.
struct ServiceInfo {
  ::kms::version::Stand stand;
  ::kms::version::Version version;
  std::string raw_version;

  // True when `raw` differs byte for byte from raw_version (even if it parses the same).
  bool IsVersionChanged(std::string_view raw) const;

  // Whether this build counts as older than `other`: never for a development-like stand,
  // by number for a production stand, always for any other stand.
  bool VersionLessThan(const ::kms::version::Version& other) const;
};

// Reads `raw_version` as dotted (stand "prod") or dash-separated notation and classifies its
// stand. Never fails: unreadable text gives stand "unknown" and the empty version. Its
// raw_version is `raw_version` unchanged.
ServiceInfo NewServiceInfo(std::string_view raw_version);

// Parsing steps, exposed for tests.

// Drops one leading lower-case "v", splits at every `separator` (empty parts kept) and reads the
// first three parts as numbers. Fewer than three parts, or a part that is not a number, gives
// the empty version.
Version ParseVersion(std::string_view raw_version, std::string_view separator);
// ParseVersion with separator ".".
Version ParseHybridVersion(std::string_view raw_version);
// ParseVersion with separator "-".
Version ParseCloudVersion(std::string_view raw_version);

// Reads the three parts as signed 64-bit decimal integers (optional "+" or "-", then one or more
// digits, nothing else). Returns the error of the first part that is not such a number.
absl::StatusOr<Version> CheckVersionParts(std::string_view first, std::string_view second,
                                          std::string_view third);

// Lexicographic "less than" of two number lists; false when either list is empty or when the
// common prefix is equal.
bool IsVersionLessThanAnother(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

}  // namespace kms::version

#endif  // KMS_PKG_VERSION_VERSION_H_
