#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/text/json_string.h"
#include "pkg/text/percent.h"
#include "pkg/text/utf8.h"

namespace kms::text {
namespace {

TEST(TextUTF8, Validity) {
  struct Case {
    std::string name, s;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", "abc", true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"max code point", "\xf4\x8f\xbf\xbf", true},
      {"past max", "\xf4\x90\x80\x80", false},
      {"overlong two", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe2\x82", false},
      {"bad continuation", "\xc3\x28", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUTF8(c.s), c.valid) << c.name;
  EXPECT_EQ(UTF8SequenceLength("a\xe2\x82\xac", 1), 3u);
  EXPECT_EQ(UTF8SequenceLength("\xe2\x82", 0), 0u);
}

TEST(TextJSON, EscapesPerOptions) {
  const std::string in = std::string("q\"b\\n\n\b\f\x01<&>\xe2\x80\xa8\xff", 16);
  std::string log, html;
  AppendJSONEscaped(log, in, {});
  EXPECT_EQ(log, "q\\\"b\\\\n\\n\\u0008\\u000c\\u0001<&>\xe2\x80\xa8\\ufffd");
  AppendJSONEscaped(
      html, in,
      {.html_safe = true, .short_backspace_formfeed = true, .escape_line_separators = true});
  EXPECT_EQ(html, "q\\\"b\\\\n\\n\\b\\f\\u0001\\u003c\\u0026\\u003e\\u2028\\ufffd");
}

TEST(TextPercent, EncodeAndDecode) {
  EXPECT_EQ(PercentEncode("a b%\n\xc3\xa9", PercentSet::kPrintable), "a b%25%0A%C3%A9");
  EXPECT_EQ(PercentEncode("a b/c=d", PercentSet::kUnreserved), "a%20b%2Fc%3Dd");
  EXPECT_EQ(PercentEncode("/a b/c=d?", PercentSet::kPath), "/a%20b/c=d%3F");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) {
    EXPECT_EQ(PercentDecode(bad, false), std::nullopt) << bad;
  }
  EXPECT_EQ(PercentDecodeLenient("50% of %41%"), "50% of A%");
}

// Decoding as the HTTP endpoint uses it for request paths and query strings.
TEST(TextPercent, DecodeQueryAndPathModes) {
  struct Case {
    std::string name;
    std::string in;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", true, "abc"},
      {"escapes both cases", "%41%6a%2F", true, "Aj/"},
      {"plus in query", "a+b", true, "a b"},
      {"plus in path", "a+b", false, "a+b"},
      {"nul byte", "%00", true, std::string("\0", 1)},
      {"truncated", "%4", true, std::nullopt},
      {"lone percent", "%", false, std::nullopt},
      {"bad hex", "%zz", true, std::nullopt},
      {"percent at end after text", "ab%", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want);
  }
}

TEST(TextPercent, PathSetIsCanonical) {
  EXPECT_EQ(PercentEncode("/a b/ü?#%", PercentSet::kPath), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(PercentEncode("-_.~$&+,/:;=@", PercentSet::kPath), "-_.~$&+,/:;=@");
}

}  // namespace
}  // namespace kms::text
