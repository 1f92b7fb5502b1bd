/*
 * Formats a nanosecond count as Go duration text. GoDurationText picks a unit by magnitude and
 * leaves fixed-point printing to Decimal. From one second up, it splits the magnitude into hours,
 * minutes and a nanosecond remainder printed as seconds.
 */
#include "pkg/timefmt/go_duration.h"

#include <cstdint>

namespace kms::timefmt {
namespace {

// `value` / 10^`digits` in decimal, without trailing zeros in the fraction ("1.5", "12").
std::string Decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  // Callers pass at most 9 digits, so scale stays within 64 bits.
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t fraction = value % scale;
  if (fraction == 0) return out;
  std::string tail(static_cast<size_t>(digits), '0');
  // Fills the fraction from the right and keeps its leading zeros: 1000000001 with 9 digits gives
  // tail 000000001, so the result is 1.000000001.
  for (int i = digits - 1; i >= 0; --i, fraction /= 10) {
    tail[static_cast<size_t>(i)] = static_cast<char>('0' + fraction % 10);
  }
  // Trailing zeros are dropped: 1500 with 3 digits gives tail 500, trimmed to 5, so the result is
  // 1.5.
  tail.erase(tail.find_last_not_of('0') + 1);
  return out + "." + tail;
}

}  // namespace

std::string GoDurationText(std::chrono::nanoseconds d, GoDurationStyle style) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negated as unsigned, so the most negative count has a magnitude too.
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + Decimal(u, 3) + "us";
  if (u < 1000000000) return out + Decimal(u, 6) + "ms";
  constexpr uint64_t kMinute = 60ULL * 1000000000ULL;
  constexpr uint64_t kHour = 60 * kMinute;
  const bool every_part = style == GoDurationStyle::kString;
  const uint64_t hours = u / kHour;
  const uint64_t minutes = u % kHour / kMinute;
  const uint64_t rest = u % kMinute;
  if (hours > 0) out += std::to_string(hours) + "h";
  // In kString a zero minute is written only after hours, and seconds are always written: 1h plus
  // 5s gives 1h0m5s.
  if (minutes > 0 || (every_part && hours > 0)) out += std::to_string(minutes) + "m";
  if (rest > 0 || every_part) out += Decimal(rest, 9) + "s";
  return out;
}

}  // namespace kms::timefmt
