#include "pkg/text/json_string.h"

#include <array>

#include "pkg/text/utf8.h"

namespace kms::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Which ASCII bytes need escaping: [0] for every text, [1] for HTML-safe text.
constexpr auto kEscapeTables = [] {
  // Both tables get the same base rules in the loop; only table [1] then adds the three HTML
  // bytes.
  std::array<std::array<bool, 0x80>, 2> tables{};
  for (auto& table : tables) {
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
  }
  tables[1]['<'] = tables[1]['>'] = tables[1]['&'] = true;
  return tables;
}();

void AppendEscapedAscii(std::string& out, unsigned char c, const JsonEscapeOptions& options) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      if (options.short_backspace_formfeed) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if (options.short_backspace_formfeed) {
        out += "\\f";
        return;
      }
      break;
  }
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s, const JsonEscapeOptions& options) {
  const std::array<bool, 0x80>& needs_escape = kEscapeTables[options.html_safe ? 1 : 0];
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!needs_escape[c]) {
        ++i;
        continue;
      }
      // The pending unchanged run is flushed before the escape, so the output keeps the input's
      // order.
      out.append(s.data() + start, i - start);
      AppendEscapedAscii(out, c, options);
      start = ++i;
      continue;
    }
    // A valid sequence stays in the pending run and is copied later with its neighbours.
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";  // one replacement per byte that is not valid UTF-8
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (options.escape_line_separators && n == 3 && c == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // Copies the final run; for input that needs no escaping, this single append copies all of s.
  out.append(s.data() + start, s.size() - start);
}

}  // namespace kms::text
