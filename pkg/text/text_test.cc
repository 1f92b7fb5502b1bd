/*
 * Table-driven tests for the text helpers: UTF-8 validation, counting and cutting; JSON escaping
 * under both option sets; percent-encoding for each PercentSet and strict versus lenient decoding;
 * quoting in both HighBytes modes; and the exact boolean spellings. Each case is traced by name,
 * so a failure names the input that broke.
 */
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/text/json_string.h"
#include "pkg/text/parse_bool.h"
#include "pkg/text/percent.h"
#include "pkg/text/quote.h"
#include "pkg/text/utf8.h"

namespace kms::text {
namespace {

TEST(TextUtf8, Validity) {
  struct Case {
    std::string name, s;
    bool valid;
  };
  // The invalid cases reach each check in Utf8SequenceLength: the lead byte's range, the narrowed
  // second-byte range, a later continuation out of range, and input too short.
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
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.s), c.valid) << c.name;
  // Position 1 skips the leading ASCII byte and measures the three-byte sequence after it.
  EXPECT_EQ(Utf8SequenceLength("a\xe2\x82\xac", 1), 3u);
  // Two bytes of a three-byte sequence are too few, so the result is 0 rather than a partial
  // length.
  EXPECT_EQ(Utf8SequenceLength("\xe2\x82", 0), 0u);
}

TEST(TextJSON, EscapesPerOptions) {
  // The 16 bytes hold one of each case: quote, backslash and 'n', newline, backspace, form feed,
  // another control, the three HTML bytes, a line separator and an invalid byte.
  const std::string in = std::string("q\"b\\n\n\b\f\x01<&>\xe2\x80\xa8\xff", 16);
  std::string log, html;
  AppendJsonEscaped(log, in, {});
  EXPECT_EQ(log, "q\\\"b\\\\n\\n\\u0008\\u000c\\u0001<&>\xe2\x80\xa8\\ufffd");
  AppendJsonEscaped(
      html, in,
      {.html_safe = true, .short_backspace_formfeed = true, .escape_line_separators = true});
  EXPECT_EQ(html, "q\\\"b\\\\n\\n\\b\\f\\u0001\\u003c\\u0026\\u003e\\u2028\\ufffd");
}

TEST(TextPercent, EncodeAndDecode) {
  // kPrintable keeps the blank but escapes '%' itself, the newline and each high byte.
  EXPECT_EQ(PercentEncode("a b%\n\xc3\xa9", PercentSet::kPrintable), "a b%25%0A%C3%A9");
  EXPECT_EQ(PercentEncode("a b/c=d", PercentSet::kUnreserved), "a%20b%2Fc%3Dd");
  EXPECT_EQ(PercentEncode("/a b/c=d?", PercentSet::kPath), "/a%20b/c=d%3F");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  // Each bad input lacks two hex digits after some '%': the text ends, one digit is short, or the
  // digits are not hex.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) {
    EXPECT_EQ(PercentDecode(bad, false), std::nullopt) << bad;
  }
  // Lenient decoding keeps a '%' followed by a blank or ending the text, and still decodes the %41
  // between them.
  EXPECT_EQ(PercentDecodeLenient("50% of %41%"), "50% of A%");
  // The decoded %2B stays '+' while the literal pluses become blanks, and %zz is kept as three
  // bytes.
  EXPECT_EQ(PercentDecodeLenient("a+b%2B%zz+", true), "a b+%zz ");
  // Without plus_is_space, the default leaves every '+' alone.
  EXPECT_EQ(PercentDecodeLenient("a+b%2B%zz+"), "a+b+%zz+");
}

// Decoding as the HTTP endpoint uses it for request paths and query strings.
TEST(TextPercent, DecodeQueryAndPathModes) {
  struct Case {
    std::string name;
    std::string in;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  // The nul case shows that a decoded zero byte is kept inside the result and does not end it.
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
  // kPath escapes '?', '#' and '%' as well as the blank and each high byte.
  EXPECT_EQ(PercentEncode("/a b/ü?#%", PercentSet::kPath), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(PercentEncode("-_.~$&+,/:;=@", PercentSet::kPath), "-_.~$&+,/:;=@");
}

// The form and path-segment sets serve the Consul client's query strings and URL paths.
TEST(TextPercent, FormAndPathSubDelimSets) {
  struct Case {
    std::string name, in;
    PercentSet keep;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"form blank is plus", "a b", PercentSet::kForm, "a+b"},
      {"form escapes plus and the rest", "+&=/%\n\xff", PercentSet::kForm, "%2B%26%3D%2F%25%0A%FF"},
      {"form keeps unreserved", "Az09-._~", PercentSet::kForm, "Az09-._~"},
      {"unreserved blank stays escaped", "a b", PercentSet::kUnreserved, "a%20b"},
      {"sub-delims kept", "$&+,/:;=@!'()*", PercentSet::kPathSubDelims, "$&+,/:;=@!'()*"},
      {"sub-delims escape the rest", "a b?c#d%e\xc3\xbc", PercentSet::kPathSubDelims,
       "a%20b%3Fc%23d%25e%C3%BC"},
      {"plain path escapes the extra sub-delims", "!'()*", PercentSet::kPath, "%21%27%28%29%2A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.want);
    // Appending to a non-empty string checks that AppendPercentEncoded keeps what out already
    // holds.
    std::string appended = "x=";
    AppendPercentEncoded(appended, c.in, c.keep);
    EXPECT_EQ(appended, "x=" + c.want);
  }
}

// The configuration's messages (strconv-style errors) and the flag parser's usage text quote
// with the same rules; they differ only in what happens to bytes that are not valid UTF-8.
TEST(TextQuote, EscapesPerMode) {
  struct Case {
    std::string name, in;
    std::string want_utf8;  // HighBytes::kEscapeInvalidUtf8
    std::string want_keep;  // HighBytes::kKeep
  };
  // want_keep differs from want_utf8 only where high bytes are not valid UTF-8, which kKeep copies
  // raw.
  const std::vector<Case> cases = {
      {"plain", "fast", R"("fast")", R"("fast")"},
      {"empty", "", R"("")", R"("")"},
      {"quote and backslash", R"(eu "1" \x)", R"("eu \"1\" \\x")", R"("eu \"1\" \\x")"},
      {"named controls", "a\nb\tc\rd", R"("a\nb\tc\rd")", R"("a\nb\tc\rd")"},
      {"other controls and DEL", std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")",
       R"("\x00\x01\x1b\x7f")"},
      {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"",
       "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"invalid UTF-8", "a\xff\xc3(", R"("a\xff\xc3(")", "\"a\xff\xc3(\""},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")", "\"\xe2\x82\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Quote called without a mode must match the explicit kEscapeInvalidUtf8 result, which pins
    // the default.
    EXPECT_EQ(Quote(c.in), c.want_utf8);
    EXPECT_EQ(Quote(c.in, HighBytes::kEscapeInvalidUtf8), c.want_utf8);
    EXPECT_EQ(Quote(c.in, HighBytes::kKeep), c.want_keep);
  }
}

// Escape is Quote without the quotes, and leaves quotes and backslashes alone.
TEST(TextQuote, EscapeLeavesQuotesAlone) {
  // The raw string holds a backslash and an 'n'; Escape keeps both bytes, since only a real
  // newline is rewritten.
  EXPECT_EQ(Escape(R"(say "hi" \n)"), R"(say "hi" \n)");
  // DEL and the invalid byte become \xNN, while the valid two-byte sequence is copied.
  EXPECT_EQ(Escape("line\nnext\x7f\xff\xc3\xa9"), "line\\nnext\\x7f\\xff\xc3\xa9");
}

TEST(TextUtf8, CountsAndCutsCharacters) {
  struct Case {
    std::string name, in;
    std::size_t count;
    std::string first2;
  };
  // In the invalid case each of the three bytes counts as one character, so the first two
  // characters are two bytes.
  const std::vector<Case> cases = {
      {"empty", "", 0, ""},
      {"ascii", "abc", 3, "ab"},
      {"multi-byte", "\xc3\xa9\xe2\x82\xacz", 3, "\xc3\xa9\xe2\x82\xac"},
      {"invalid byte counts as one", "\xff\xc3(", 3, "\xff\xc3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CharCount(c.in), c.count);
    EXPECT_EQ(FirstChars(c.in, 2), c.first2);
  }
}

// A cut never ends inside a character; bytes that are not UTF-8 are cut where the budget ends.
TEST(TextUtf8, CutsWithoutSplittingACharacter) {
  struct Case {
    std::string name, in;
    std::size_t max;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";       // three bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // four bytes
  // With the three-byte character at offset 2, a budget of 5 keeps it whole, while 3 and 4 fall
  // inside it and move back to 2. With five continuation bytes no lead byte lies within three
  // back, so the plain cut stands. In the truncated case the lead byte starts no valid sequence,
  // so it is cut like any byte.
  const std::vector<Case> cases = {
      {"fits", "abc", 3, "abc"},
      {"ascii", "abcdef", 4, "abcd"},
      {"cut after a whole character", "ab" + euro + "z", 5, "ab" + euro},
      {"cut inside a three-byte character", "ab" + euro + "z", 4, "ab"},
      {"cut right after its first byte", "ab" + euro + "z", 3, "ab"},
      {"cut inside a four-byte character", "a" + emoji + "b", 4, "a"},
      {"nothing fits", emoji, 2, ""},
      {"zero budget", "abc", 0, ""},
      {"stray continuation bytes are cut where the budget ends", "ab\x80\x80\x80\x80\x80", 5,
       "ab\x80\x80\x80"},
      {"a truncated sequence is no character", "a\xe2\x82" + std::string("zz"), 2, "a\xe2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutUtf8(c.in, c.max), c.want) << c.name;
  }
}

// Switches, Consul's variables and the configuration's environment all take exactly these.
TEST(TextParseBool, AcceptsExactlyTheListedSpellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // The rejects cover mixed case, surrounding blanks, the empty text and other common words, all
  // outside the two fixed lists.
  for (std::string bad : {"", "yes", "on", "tRUE", " true", "true ", "2", "01", "y", "no"}) {
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kms::text
