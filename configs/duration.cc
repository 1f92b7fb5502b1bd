#include "configs/duration.h"

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "pkg/text/quote.h"

namespace kms::configs {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; 0 for an unknown unit.
std::uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // "µ" is accepted both as MICRO SIGN (U+00B5) and as GREEK SMALL LETTER MU (U+03BC),
  // because keyboards and editors produce either.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

absl::Status Invalid(std::string_view orig) {
  return absl::InvalidArgumentError("time: invalid duration " + text::Quote(orig));
}

}  // namespace

absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  std::uint64_t total = 0;  // magnitude, at most kLimit
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);

    // Whole part: exact, so any overflow is an error.
    std::uint64_t whole = 0;
    bool has_whole = false;
    while (!s.empty() && IsDigit(s[0])) {
      has_whole = true;
      const std::uint64_t digit = static_cast<std::uint64_t>(s[0] - '0');
      if (whole > (kLimit - digit) / 10) return Invalid(text);
      whole = whole * 10 + digit;
      s.remove_prefix(1);
    }

    // Fraction: digits beyond 18 cannot change a nanosecond count of any unit, so they are
    // read but not kept, which also keeps the arithmetic below within 128 bits.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        has_frac = true;
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    if (!has_whole && !has_frac) return Invalid(text);  // e.g. ".s"

    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return absl::InvalidArgumentError("time: missing unit in duration " + text::Quote(text));
    }
    const std::string_view unit = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const std::uint64_t nanos = UnitNanos(unit);
    if (nanos == 0) {
      return absl::InvalidArgumentError("time: unknown unit " + text::Quote(unit) +
                                        " in duration " + text::Quote(text));
    }

    if (whole > kLimit / nanos) return Invalid(text);
    std::uint64_t value = whole * nanos;
    if (frac > 0) {
      const auto part =
          static_cast<std::uint64_t>(static_cast<unsigned __int128>(frac) * nanos / scale);
      if (part > kLimit - value) return Invalid(text);
      value += part;
    }
    if (value > kLimit - total) return Invalid(text);
    total += value;
  }

  if (negative) {
    // -kLimit is INT64_MIN itself; negate in unsigned arithmetic to avoid overflow.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace kms::configs
