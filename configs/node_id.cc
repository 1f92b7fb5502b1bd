#include "configs/node_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/cord.h"
#include "pkg/errors/errors.h"

namespace kms::configs {
namespace {

// Marks an error of the random source among the errors of loading the configuration.
constexpr char kRandomSourceFailure[] = "kms.configs/random-source-failure";

}  // namespace

absl::Status SystemRandom(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // Blocking mode (no GRND_NONBLOCK): before the kernel pool is seeded we wait rather than
    // take weak bytes.
    const ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::OpError("getrandom", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return absl::OkStatus();
}

std::string FormatUuidV4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

absl::StatusOr<std::string> NewServiceNodeId(RandomSource source) {
  std::array<std::uint8_t, 16> bytes{};
  absl::Status status = source(bytes);
  if (!status.ok()) {
    status.SetPayload(kRandomSourceFailure, absl::Cord());
    return status;
  }
  return FormatUuidV4(bytes);
}

bool IsRandomSourceFailure(const absl::Status& status) {
  return !status.ok() && status.GetPayload(kRandomSourceFailure).has_value();
}

}  // namespace kms::configs
