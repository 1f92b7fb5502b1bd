#include "configs/node_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/errors/errors.h"

namespace kms::configs {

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

std::string FormatUUIDv4(std::array<std::uint8_t, 16> bytes) {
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

std::string NewServiceNodeID(RandomSource source) {
  std::array<std::uint8_t, 16> bytes{};
  const absl::Status status = source(bytes);
  if (!status.ok()) {
    std::string text(status.message());
    text += '\n';
    // A direct write: the process ends here, before any logger or buffered stream exists
    // that could be flushed.
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    std::_Exit(2);
  }
  return FormatUUIDv4(bytes);
}

}  // namespace kms::configs
