// The instance identifier: a random version-4 UUID drawn from the operating system's
// cryptographically secure source once per process. Stateless; safe from any thread.
#ifndef KMS_CONFIGS_NODE_ID_H_
#define KMS_CONFIGS_NODE_ID_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kms::configs {

// Fills every byte of `buf` from a cryptographically secure source, or returns an error whose
// text names the source and the reason.
using RandomSource = absl::Status (*)(std::span<std::uint8_t> buf);

// The kernel's secure random source, getrandom(2); retries interrupted and short reads.
absl::Status SystemRandom(std::span<std::uint8_t> buf);

// Formats 16 random bytes as a version-4 (RFC 4122 variant) UUID: 36 lowercase characters in
// groups 8-4-4-4-12. The version and variant bits are set here; the other 122 bits are kept.
std::string FormatUuidV4(std::array<std::uint8_t, 16> bytes);

// Draws a new version-4 UUID from `source`. If the source fails, returns the source's error
// unchanged in text, marked so that IsRandomSourceFailure recognises it: the service must not
// run under an identifier that is not random, and the entry point gives that its own exit
// status.
absl::StatusOr<std::string> NewServiceNodeId(RandomSource source = SystemRandom);

// True for an error of NewServiceNodeId (and so of NewConfig) caused by the random source.
bool IsRandomSourceFailure(const absl::Status& status);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_NODE_ID_H_
