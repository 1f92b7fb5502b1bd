/*
 * Checks both line counters against table cases: each kind of break, CRLF counting once, an offset
 * inside a multi-byte character, and an offset past the end, which counts the whole text.
 */
#include "configs/line_counting.h"

#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::configs {
namespace {

using namespace std::string_literals;

// One input for a line counter, where want is the 0-based line expected at byte offset.
struct LineCase {
  std::string name;
  std::string content;
  std::size_t offset;
  std::size_t want;
};

TEST(LineCountingTest, Utf8BreaksBeforeTheOffset) {
  const std::vector<LineCase> cases = {
      {"empty", "", 0, 0},
      {"line feeds", "a\nb\nc", 4, 2},
      {"crlf counts once", "a\r\nb", 3, 1},
      {"lone cr", "a\rb", 2, 1},
      {"cr at the end", "a\r", 2, 1},
      {"next line", "a\xC2\x85z", 3, 1},
      {"line separator", "a\xE2\x80\xA8z", 4, 1},
      {"paragraph separator", "a\xE2\x80\xA9z", 4, 1},
      {"offset inside a character", "a\xC2\x85z", 2, 0},
      {"offset past the end", "a\nb\n", 100, 2},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(LineOfUtf8Offset(c.content, c.offset), c.want) << c.name;
  }
}

TEST(LineCountingTest, Utf16BreaksInEitherByteOrder) {
  struct Utf16Case {
    LineCase c;
    bool little_endian;
  };
  const std::vector<Utf16Case> cases = {
      {{"le line feed", "a\0\n\0b\0"s, 4, 1}, true},
      {{"be line feed", "\0a\0\n\0b"s, 4, 1}, false},
      {{"le crlf counts once", "a\0\r\0\n\0b\0"s, 6, 1}, true},
      {{"le lone cr", "a\0\r\0b\0"s, 4, 1}, true},
      {{"be line separator", "\0a\x20\x28\0b"s, 4, 1}, false},
      {{"le next line", "a\0\x85\0b\0"s, 4, 1}, true},
      {{"le offset past the end", "\n\0\n\0"s, 100, 2}, true},
  };
  for (const Utf16Case& u : cases) {
    EXPECT_EQ(LineOfUtf16Offset(u.c.content, u.c.offset, u.little_endian), u.c.want) << u.c.name;
  }
}

}  // namespace
}  // namespace kms::configs
