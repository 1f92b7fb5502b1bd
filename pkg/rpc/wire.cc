/*
 * Checks and writes small pieces of the gRPC wire form; each function works only on its arguments
 * and shares no state.
 */
#include "pkg/rpc/wire.h"

#include <iterator>

#include "pkg/rpc/status_codes.h"

namespace kms::rpc::wire {

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  // Up to 8 digits and a unit; limiting the digits keeps n below 10^8, so the digit loop cannot
  // overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int64_t unit_ns;
  switch (value.back()) {
    case 'H':
      unit_ns = 3600LL * 1000000000LL;
      break;
    case 'M':
      unit_ns = 60LL * 1000000000LL;
      break;
    case 'S':
      unit_ns = 1000000000LL;
      break;
    case 'm':
      unit_ns = 1000000LL;
      break;
    case 'u':
      unit_ns = 1000LL;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return std::nullopt;
  }
  // Eight digits of hours overflow int64 nanoseconds; anything past ~100 years is "forever"
  // for a call, and keeps clock arithmetic from wrapping.
  constexpr int64_t kMaxNs = 100LL * 365 * 24 * 3600 * 1000000000LL;
  // Example: "99999999H" gives n = 99999999, above kMaxNs / 3.6e12 = 876000, so the cap is
  // returned.
  if (n > kMaxNs / unit_ns) return std::chrono::nanoseconds(kMaxNs);
  return std::chrono::nanoseconds(n * unit_ns);
}

bool IsGrpcProtoContentType(std::string_view value) {
  constexpr std::string_view kBase = "application/grpc";
  if (value.substr(0, kBase.size()) != kBase) return false;
  std::string_view rest = value.substr(kBase.size());
  // "+proto" is stripped once; "application/grpc+json" leaves "+json" and is refused.
  if (rest.substr(0, 6) == "+proto") rest.remove_prefix(6);
  return rest.empty() || rest.front() == ';';
}

bool SplitMethodPath(std::string_view path, std::string_view* service, std::string_view* method) {
  // Four characters is the shortest valid path, "/a/b".
  if (path.size() < 4 || path.front() != '/') return false;
  size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos || slash == 1 || slash + 1 == path.size()) return false;
  // A third slash, as in "/a/b/c", is refused.
  if (path.find('/', slash + 1) != std::string_view::npos) return false;
  *service = path.substr(1, slash - 1);
  *method = path.substr(slash + 1);
  return true;
}

void PutPrefix(uint8_t* out, uint32_t length) {
  // Flag byte 0 marks the message uncompressed; the length follows big-endian, so 300 gives 00 00
  // 00 01 2C.
  out[0] = 0;
  out[1] = static_cast<uint8_t>(length >> 24);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(length);
}

std::string_view StatusCodeText(int code) {
  static constexpr std::string_view kCodes[] = {"0", "1",  "2",  "3",  "4",  "5",  "6",  "7", "8",
                                                "9", "10", "11", "12", "13", "14", "15", "16"};
  // Ties the table's length to the list of code names, so each known code has a text.
  static_assert(std::size(kCodes) == kStatusCodeNames.size(), "a text for every status code");
  return kCodes[KnownStatusCode(code)];
}

}  // namespace kms::rpc::wire
