/*
 * Turns a byte offset in UTF-8 or UTF-16 text into the 0-based number of line breaks before it.
 * Both functions rescan from the start on each call and share no state.
 */
#include "configs/line_counting.h"

#include <algorithm>

namespace kms::configs {

std::size_t LineOfUtf8Offset(std::string_view content, std::size_t offset) {
  offset = std::min(offset, content.size());
  std::size_t line = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto b = static_cast<unsigned char>(content[i]);
    if (b == '\n') {
      ++line;
    } else if (b == '\r') {
      // A CR followed by LF is left for the LF to count, so CRLF adds one line. The look-ahead
      // checks the whole content, not just up to the offset.
      if (i + 1 >= content.size() || content[i + 1] != '\n') ++line;
    } else if (b == 0xC2 && i + 1 < offset && static_cast<unsigned char>(content[i + 1]) == 0x85) {
      ++line;
    } else if (b == 0xE2 && i + 2 < offset && static_cast<unsigned char>(content[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(content[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(content[i + 2]) == 0xA9)) {
      ++line;
    }
  }
  return line;
}

std::size_t LineOfUtf16Offset(std::string_view content, std::size_t offset, bool little_endian) {
  auto unit = [&](std::size_t i) {
    const auto lo = static_cast<unsigned char>(content[little_endian ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(content[little_endian ? i + 1 : i]);
    return static_cast<unsigned>(hi << 8 | lo);
  };
  offset = std::min(offset, content.size());
  std::size_t line = 0;
  // Only whole 16-bit units before the offset are read; a lone trailing byte is skipped.
  for (std::size_t i = 0; i + 1 < offset; i += 2) {
    const unsigned u = unit(i);
    if (u == '\n' || u == 0x85 || u == 0x2028 || u == 0x2029) {
      ++line;
    } else if (u == '\r') {
      if (i + 3 >= content.size() || unit(i + 2) != '\n') ++line;
    }
  }
  return line;
}

}  // namespace kms::configs
