#include "pkg/version/version.h"

#include <limits>

#include "absl/status/status.h"
#include "fmt/format.h"

namespace kms::version {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Strict signed decimal: optional sign, at least one digit, nothing else, within int64.
absl::StatusOr<int64_t> ParseInt64(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return absl::InvalidArgumentError(
        fmt::format("parse version part \"{}\": invalid syntax", part));
  }
  // Accumulate as a magnitude so that the most negative value is reachable.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return absl::InvalidArgumentError(
          fmt::format("parse version part \"{}\": invalid syntax", part));
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (kMaxMagnitude - digit) / 10) {
      overflow = true;  // keep scanning: a later non-digit is a syntax error, not a range error
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow || (!negative && magnitude == kMaxMagnitude)) {
    return absl::OutOfRangeError(
        fmt::format("parse version part \"{}\": value out of range", part));
  }
  if (negative) {
    return magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

}  // namespace

bool Stand::IsDev() const {
  return StartsWith(text_, kStandDev) || StartsWith(text_, kStandQa) || text_ == kStandTest ||
         text_ == kStandStage;
}

bool Stand::IsProd() const { return StartsWith(text_, kStandProd); }

std::string Version::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

bool Version::IsEmpty() const { return major == 0 && minor == 0 && patch == 0; }

std::vector<int64_t> Version::IntArray() const { return {major, minor, patch}; }

bool Version::LessThan(const Version& other) const {
  return IsVersionLessThanAnother(IntArray(), other.IntArray());
}

bool IsVersionLessThanAnother(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] < b[i]) return true;
    if (a[i] > b[i]) return false;
  }
  return false;
}

absl::StatusOr<Version> CheckVersionParts(std::string_view first, std::string_view second,
                                          std::string_view third) {
  Version v;
  for (auto [part, field] :
       {std::pair{first, &v.major}, std::pair{second, &v.minor}, std::pair{third, &v.patch}}) {
    absl::StatusOr<int64_t> n = ParseInt64(part);
    if (!n.ok()) return n.status();
    *field = *n;
  }
  return v;
}

Version ParseVersion(std::string_view raw_version, std::string_view separator) {
  if (StartsWith(raw_version, "v")) raw_version.remove_prefix(1);
  // Only the first three parts matter; later ones (and how many there are) are ignored.
  std::array<std::string_view, 3> parts;
  size_t found = 0;
  std::string_view rest = raw_version;
  while (found < parts.size()) {
    const size_t at = rest.find(separator);
    if (at == std::string_view::npos) {
      parts[found++] = rest;
      break;
    }
    parts[found++] = rest.substr(0, at);
    rest.remove_prefix(at + separator.size());
  }
  if (found < parts.size()) return Version{};
  absl::StatusOr<Version> v = CheckVersionParts(parts[0], parts[1], parts[2]);
  return v.ok() ? *v : Version{};
}

Version ParseHybridVersion(std::string_view raw_version) { return ParseVersion(raw_version, "."); }

Version ParseCloudVersion(std::string_view raw_version) { return ParseVersion(raw_version, "-"); }

ServiceInfo NewServiceInfo(std::string_view raw_version) {
  ServiceInfo info;
  info.raw_version = std::string(raw_version);
  if (Version v = ParseHybridVersion(raw_version); !v.IsEmpty()) {
    info.stand = Stand(std::string(kStandProd));
    info.version = v;
    return info;
  }
  const size_t dash = raw_version.rfind('-');
  Stand candidate(
      std::string(dash == std::string_view::npos ? raw_version : raw_version.substr(dash + 1)));
  if (candidate.IsProd()) {
    if (Version v = ParseCloudVersion(raw_version); !v.IsEmpty()) {
      info.stand = std::move(candidate);
      info.version = v;
      return info;
    }
  } else if (candidate.IsDev()) {
    info.stand = std::move(candidate);
    return info;
  }
  info.stand = Stand(std::string(kStandUnknown));
  return info;
}

bool ServiceInfo::IsVersionChanged(std::string_view raw) const { return raw != raw_version; }

bool ServiceInfo::VersionLessThan(const ::kms::version::Version& other) const {
  if (stand.IsDev()) return false;
  if (stand.IsProd()) return version.LessThan(other);
  return true;
}

}  // namespace kms::version
