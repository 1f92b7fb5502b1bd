/*
 * Escapes untrusted text for messages and counts or cuts it by UTF-8 character. Every public
 * function rests on Utf8Length, which accepts only well-formed sequences. Escape and Quote share
 * AppendEscaped and differ only in whether double quote and backslash are escaped. FirstChars and
 * CharCount step one byte past any invalid byte.
 */
#include "configs/quote.h"

#include <cstdint>

namespace kms::configs {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 if the byte there does not
// start one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // The second byte's range is narrowed for lead bytes that would otherwise allow overlong forms
  // (E0, F0), surrogates (ED) or code points above U+10FFFF (F4). For example, ED A0 80 fails
  // because A0 is above 9F.
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of text is invalid, so its lead byte is escaped on its own.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

void AppendHex(std::string& out, std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

void AppendEscaped(std::string& out, std::string_view text, bool quoting) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80) {
      const std::size_t len = Utf8Length(text, i);
      // An invalid byte is escaped and the scan moves on by one byte. The following bytes are
      // judged on their own, and a stray continuation byte (80 to BF) never starts a sequence, so
      // it is escaped too.
      if (len == 0) {
        AppendHex(out, b);
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      AppendHex(out, b);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string_view FirstChars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    const std::size_t len = Utf8Length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t len = Utf8Length(text, i);
    i += len == 0 ? 1 : len;
  }
  return count;
}

}  // namespace kms::configs
