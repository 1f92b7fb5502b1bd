/*
 * Resolves a YAML 1.1 scalar to a type and the tag that names it. ResolveScalar trusts an explicit
 * tag first, treats an untagged non-plain scalar as text, and sends an untagged plain scalar to
 * ResolvePlain. ResolvePlain tries null words, truth words, integers, floats and timestamps in
 * that order, and the first match wins. The only shared state is the C locale that ParseFloat
 * creates once, on its first overflow or underflow.
 */
#include "configs/yaml_scalar.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace kms::configs {
namespace {

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNullWord(std::string_view s) {
  // Empty text counts as null, so an empty plain scalar resolves to kNull before any other check.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A YAML 1.1 timestamp: 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5,
// 2001-12-15T02:59:43.1Z.
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  // Reads up to max digits from i onward, advancing i, and succeeds when at least min were read.
  // For example, on "2001-1-05" the month call digits(1, 2) reads "1" and stops at '-'.
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t count = 0;
    while (i < s.size() && count < max && IsDigit(s[i])) ++i, ++count;
    return count >= min;
  };
  auto literal = [&](char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  };
  if (!(digits(4, 4) && literal('-') && digits(1, 2) && literal('-') && digits(1, 2))) {
    return false;
  }
  // A date with nothing after it, such as "2001-12-14", is already a timestamp.
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!(digits(1, 2) && literal(':') && digits(2, 2) && literal(':') && digits(2, 2))) {
    return false;
  }
  // The fraction may be empty: after "21:59:43." the call digits(0, npos) reads nothing and still
  // succeeds.
  if (literal('.')) digits(0, std::string_view::npos);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // After optional blanks, either the text ends or a Z must be its last character, so "…43Z " is
  // refused.
  if (i == s.size() || literal('Z')) return i == s.size();
  // The offset is a sign, one or two hour digits and optional ":mm", so both "-5" and "-05:00"
  // pass.
  if (!(literal('+') || literal('-'))) return false;
  if (!digits(1, 2)) return false;
  if (literal(':') && !digits(2, 2)) return false;
  return i == s.size();
}

// The order decides overlaps. "y" is a bool, not text. "1e3" fails ParseInt at 'e' (14 >= base 10)
// and becomes a float. "2001-12-14" fails both number parsers at '-' and reaches IsTimestamp.
ScalarType ResolvePlain(std::string_view s) {
  if (IsNullWord(s)) return ScalarType::kNull;
  if (TruthWord(s)) return ScalarType::kBool;
  if (ParseInt(s)) return ScalarType::kInt;
  if (ParseFloat(s)) return ScalarType::kFloat;
  if (IsTimestamp(s)) return ScalarType::kTimestamp;
  return ScalarType::kStr;
}

}  // namespace

std::optional<bool> TruthWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view w : kTrue) {
    if (s == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::optional<__int128> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix is taken only when a digit position follows it; "0b" alone falls to the leading-0
  // branch and is refused there, since b is 11 >= 8.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'b' ? 2 : s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  } else if (s.empty() || !IsDigit(s[0])) {
    return std::nullopt;
  }
  // Clamping at 2^65 keeps value * base + d below 2^70, so the loop can never overflow __int128
  // however long the input is.
  constexpr __int128 kCap = static_cast<__int128>(1) << 65;
  __int128 value = 0;
  bool any_digit = false;
  for (char c : s) {
    // Underscores are skipped anywhere after the prefix. A text of only underscores has no digit
    // and is refused at the any_digit check.
    if (c == '_') continue;
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    any_digit = true;
    value = value * base + d;
    if (value > kCap) value = kCap;
  }
  if (!any_digit) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> ParseFloat(std::string_view s) {
  // NaN is recognized only without a sign.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  std::string digits;
  std::size_t i = 0;
  bool mantissa_digit = false, dot = false, exponent = false;
  for (; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
    if (body[i] == '_') {
      // A leading underscore is refused, so "_1.0" is not a float.
      if (i == 0) return std::nullopt;
      continue;
    }
    mantissa_digit = true;
    digits += body[i];
  }
  if (i < body.size() && body[i] == '.') {
    dot = true;
    digits += '.';
    for (++i; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
      if (body[i] == '_') continue;
      mantissa_digit = true;
      digits += body[i];
    }
  }
  // At least one digit is needed on either side of the dot: ".5" and "2." pass, while "." and
  // ".e3" do not.
  if (!mantissa_digit) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    digits += 'e';
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) digits += body[i++];
    const std::size_t start = i;
    for (; i < body.size() && IsDigit(body[i]); ++i) digits += body[i];
    if (i == start) return std::nullopt;
  }
  // Without a dot or an exponent the text is left to ParseInt, so "123" is not a float.
  if (i != body.size() || !(dot || exponent)) return std::nullopt;
  double value = 0;
  // The buffer holds the unsigned digits with underscores removed, e.g. "+1_000.5e3" becomes
  // "1000.5e3".
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike and leaves the value unset; strtod
    // gives infinity or zero. A fixed C locale keeps "." the decimal point.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return std::nullopt;
    value = ::strtod_l(digits.c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied afterwards, so "-0.0" yields negative zero.
  return negative ? -value : value;
}

ResolvedScalar ResolveScalar(std::string_view value, bool plain, std::string_view tag) {
  if (!tag.empty()) {
    // A tag outside the YAML repository is kept as written and typed kOther.
    if (!tag.starts_with(kYamlTagPrefix)) return {ScalarType::kOther, std::string(tag)};
    const std::string_view name = tag.substr(kYamlTagPrefix.size());
    std::string short_tag = "!!" + std::string(name);
    if (name == "str" || name == "binary") return {ScalarType::kStr, std::move(short_tag)};
    if (name == "int") return {ScalarType::kInt, std::move(short_tag)};
    if (name == "float") return {ScalarType::kFloat, std::move(short_tag)};
    if (name == "bool") return {ScalarType::kBool, std::move(short_tag)};
    if (name == "null") return {ScalarType::kNull, std::move(short_tag)};
    if (name == "timestamp") return {ScalarType::kTimestamp, std::move(short_tag)};
    return {ScalarType::kOther, std::move(short_tag)};
  }
  // A quoted or block scalar is text whatever it says, so 'true' stays !!str.
  if (!plain) return {ScalarType::kStr, "!!str"};
  switch (ResolvePlain(value)) {
    case ScalarType::kNull:
      return {ScalarType::kNull, "!!null"};
    case ScalarType::kBool:
      return {ScalarType::kBool, "!!bool"};
    case ScalarType::kInt:
      return {ScalarType::kInt, "!!int"};
    case ScalarType::kFloat:
      return {ScalarType::kFloat, "!!float"};
    case ScalarType::kTimestamp:
      return {ScalarType::kTimestamp, "!!timestamp"};
    default:
      return {ScalarType::kStr, "!!str"};
  }
}

}  // namespace kms::configs
