/*
 * Escapes text for messages. Escape and Quote both run AppendEscaped, which walks the text byte by
 * byte. In quoting mode it backslash-escapes '"' and '\\' and Quote adds the surrounding quotes.
 * Newline, tab and carriage return get short forms, other controls and DEL become \xNN, and bytes
 * from 0x80 up are kept or hex-escaped as HighBytes says.
 */
#include "pkg/text/quote.h"

#include <cstdint>

#include "pkg/text/utf8.h"

namespace kms::text {
namespace {

void AppendHex(std::string& out, std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

void AppendEscaped(std::string& out, std::string_view text, bool quoting, HighBytes high) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80) {
      // With kKeep each high byte is taken alone and copied. Otherwise a valid sequence is copied
      // whole, and an invalid byte is hex-escaped alone, with scanning resuming at the next byte.
      const std::size_t len = high == HighBytes::kKeep ? 1 : Utf8SequenceLength(text, i);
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
  AppendEscaped(out, text, false, HighBytes::kEscapeInvalidUtf8);
  return out;
}

std::string Quote(std::string_view text, HighBytes high) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, true, high);
  out += '"';
  return out;
}

}  // namespace kms::text
