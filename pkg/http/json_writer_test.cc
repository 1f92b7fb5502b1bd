/*
 * Checks the escaping of AppendJsonString case by case and the writer's indented layout. Invalid
 * UTF-8 is replaced byte by byte, not sequence by sequence. The layout checks cover an empty
 * nested object, the most negative integer and a key that needs escaping.
 */
#include "pkg/http/json_writer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::http {
namespace {

// Starts from an empty buffer, so the result is exactly what AppendJsonString appended, quotes
// included.
std::string Quote(std::string_view s, bool html_safe = true) {
  std::string out;
  AppendJsonString(out, s, html_safe);
  return out;
}

TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete passes", "\x7f", "\"\x7f\""},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"multibyte passes", "ключ €𝄞", "\"ключ €𝄞\""},
      {"line separator", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence gives one per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated at end after text", "ok\xf0\x9f", R"("ok\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"max code point passes", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"U+2027 passes", "\u2027", "\"\u2027\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(AppendJsonStringTest, WithoutHTMLEscapes) {
  EXPECT_EQ(Quote("<&>", false), R"("<&>")");
  // Without html_safe the other escapes still apply: the newline's short form, U+2028 and the
  // invalid byte 0xff.
  EXPECT_EQ(Quote("\n\u2028\xff", false), R"("\n\u2028\ufffd")");
}

TEST(JsonWriterTest, EdgeValues) {
  std::string out;
  JsonWriter w(out, true);
  w.BeginObject();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("min");
  w.Int(INT64_MIN);
  w.Key("<k>");
  w.String("");
  w.EndObject();
  // The empty nested object stays "{}" on its member's line, and the key "<k>" is escaped just
  // like a string value.
  EXPECT_EQ(
      out, "{\n  \"empty\": {},\n  \"min\": -9223372036854775808,\n  \"\\u003ck\\u003e\": \"\"\n}");

  std::string s;
  JsonWriter sw(s, true);
  // Called on its own, MarshalJson writes a bare string value with no object around it.
  MarshalJson(sw, std::string_view("x<y"));
  EXPECT_EQ(s, R"("x\u003cy")");
}

}  // namespace
}  // namespace kms::http
