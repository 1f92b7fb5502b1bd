/*
 * Percent-encodes and decodes bytes. Encoding walks each byte once: it keeps those the chosen
 * PercentSet allows through Keeps, turns a blank into '+' only for kForm, and writes every other
 * byte as '%' and two upper-case hex digits. Both decoders share Decode, which turns each
 * well-formed %XX into its byte. By its strict flag, Decode either rejects a malformed escape or
 * copies it.
 */
#include "pkg/text/percent.h"

namespace kms::text {
namespace {

// Accepts a hex digit in either case; -1 for anything else makes EscapeAt report a malformed
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// kForm keeps the same bytes as kUnreserved; the blank-to-plus rule is applied by the caller once
// Keeps has refused the blank.
bool Keeps(PercentSet set, unsigned char c) {
  switch (set) {
    case PercentSet::kPrintable:
      return c >= 0x20 && c <= 0x7E && c != '%';
    case PercentSet::kUnreserved:
    case PercentSet::kForm:
      return IsUnreserved(c);
    case PercentSet::kPath:
    case PercentSet::kPathSubDelims:
      if (IsUnreserved(c)) return true;
      switch (c) {
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
          return true;
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
          // These five are kept only in kPathSubDelims; kPath escapes them, so '!' becomes %21.
          return set == PercentSet::kPathSubDelims;
        default:
          return false;
      }
  }
  return false;
}

// The byte of the escape at s[i] ("%XX"), or -1 when there is no well-formed escape there.
int EscapeAt(std::string_view s, size_t i) {
  // Needs two bytes after the '%': for "%4" with i 0, 2 >= 2 gives -1.
  if (i + 2 >= s.size()) return -1;
  const int hi = HexValue(s[i + 1]);
  const int lo = HexValue(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  // For "%2F", hi 2 and lo 15 give 47.
  return hi << 4 | lo;
}

// Decodes `s`; a malformed escape makes a strict decode fail and a lenient one keep it as is.
std::optional<std::string> Decode(std::string_view s, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only a '%' is looked up, and a decoded byte is never read again, so "%2B" stays '+' even
    // with plus_is_space.
    const int byte = c == '%' ? EscapeAt(s, i) : -1;
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      // Skips the two hex digits; the loop's ++i then passes the '%'.
      i += 2;
    } else if (c == '%' && strict) {
      return std::nullopt;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      // In lenient mode a malformed '%' lands here and is copied, and the bytes after it are read
      // as ordinary text.
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s, PercentSet keep) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, keep);
  return out;
}

void AppendPercentEncoded(std::string& out, std::string_view s, PercentSet keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : s) {
    if (Keeps(keep, c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && keep == PercentSet::kForm) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first: 0xC3 becomes %C3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  return Decode(s, plus_is_space, /*strict=*/true);
}

std::string PercentDecodeLenient(std::string_view s, bool plus_is_space) {
  // Decode returns nullopt only when strict, so with strict false the optional always holds a
  // value.
  return *Decode(s, plus_is_space, /*strict=*/false);
}

}  // namespace kms::text
