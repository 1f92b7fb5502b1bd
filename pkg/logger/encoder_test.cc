/*
 * Checks each encoder against fixed expected text with table-driven cases that append to a string
 * and compare the result. Timestamps are tested both from an explicit broken-down time, whose
 * offset is the last MakeTm argument, and from an instant resolved under POSIX zone rules. The
 * escaping cases are also fed to a JSON parser to confirm every output is a valid string body. The
 * whole-line tests parse each encoded line to confirm the message comes back unchanged.
 */
#include "pkg/logger/encoder.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/timefmt/testing/local_time_testing.h"

namespace kms::logger {
namespace {

using ::kms::timefmt::testing::kInstant;
using ::kms::timefmt::testing::MakeTm;
using ::kms::timefmt::testing::ScopedTz;

TEST(SyslogTimeEncoderTest, ExplicitLocalTime) {
  struct Case {
    std::string name;
    std::tm local;
    int millisecond;
    std::string want;
  };
  // Offsets are seconds east of UTC and give the sign and digits of each expected text:
  // -(3*3600+30*60) prints -03:30, and 30 seconds prints +00:00 because only an exact zero becomes
  // Z.
  const Case cases[] = {
      {"three hours east", MakeTm(2024, 3, 5, 14, 7, 21, 3 * 3600), 93,
       "[2024-03-05 14:07:21.093+03:00]"},
      {"zero offset is Z", MakeTm(2024, 3, 5, 11, 7, 21, 0), 93, "[2024-03-05 11:07:21.093Z]"},
      {"zero milliseconds keep three digits", MakeTm(2024, 3, 5, 11, 7, 21, 0), 0,
       "[2024-03-05 11:07:21.000Z]"},
      {"last millisecond", MakeTm(1999, 12, 31, 23, 59, 59, 0), 999, "[1999-12-31 23:59:59.999Z]"},
      {"negative half-hour offset", MakeTm(2024, 1, 2, 3, 4, 5, -(3 * 3600 + 30 * 60)), 7,
       "[2024-01-02 03:04:05.007-03:30]"},
      {"positive quarter-hour offset", MakeTm(2024, 1, 2, 3, 4, 5, 5 * 3600 + 45 * 60), 70,
       "[2024-01-02 03:04:05.070+05:45]"},
      {"far east", MakeTm(2024, 1, 2, 0, 0, 0, 14 * 3600), 500, "[2024-01-02 00:00:00.500+14:00]"},
      {"far west", MakeTm(2024, 1, 2, 0, 0, 0, -12 * 3600), 1, "[2024-01-02 00:00:00.001-12:00]"},
      // Historic zones have offsets in seconds; only hours and minutes are printed, and an
      // offset below one minute is still not zero.
      {"offset with seconds", MakeTm(1880, 1, 1, 0, 0, 0, -(2 * 3600 + 30 * 60 + 17)), 0,
       "[1880-01-01 00:00:00.000-02:30]"},
      {"offset under a minute", MakeTm(1880, 1, 1, 0, 0, 0, 30), 0,
       "[1880-01-01 00:00:00.000+00:00]"},
      {"small year padded", MakeTm(7, 1, 1, 0, 0, 0, 0), 0, "[0007-01-01 00:00:00.000Z]"},
  };
  for (const Case& c : cases) {
    // Starting from non-empty text shows that the encoder appends rather than replaces.
    std::string out = "prefix";
    SyslogTimeEncoder(c.local, c.millisecond, out);
    EXPECT_EQ(out, "prefix" + c.want) << c.name;
  }
}

TEST(SyslogTimeEncoderTest, WidthIsFixed) {
  std::string with_offset, utc;
  SyslogTimeEncoder(MakeTm(2024, 3, 5, 14, 7, 21, 3600), 5, with_offset);
  SyslogTimeEncoder(MakeTm(2024, 3, 5, 14, 7, 21, 0), 5, utc);
  // 31 is [ plus a 10-character date, a space, an 8-character time, 4 characters of .mmm, a
  // 6-character offset and ]; Z replaces the six offset characters, giving 26.
  EXPECT_EQ(with_offset.size(), 31u);
  EXPECT_EQ(utc.size(), 26u);
}

TEST(SyslogTimeEncoderTest, InstantInLocalZone) {
  using namespace std::chrono;
  struct Case {
    std::string name;
    const char* tz;  // POSIX zone rules, so no zone database is needed
    system_clock::time_point t;
    std::string want;
  };
  // POSIX TZ rules count hours west of UTC, so <+03>-3 is three hours east and <-0330>3:30 is
  // three and a half hours west. 93999 microseconds truncate to .093, and in July the CET rule's
  // summer offset of +02:00 applies.
  const Case cases[] = {
      {"utc", "UTC0", kInstant + milliseconds(93), "[2024-03-05 11:07:21.093Z]"},
      {"utc whole second", "UTC0", kInstant, "[2024-03-05 11:07:21.000Z]"},
      {"three hours east", "<+03>-3", kInstant + milliseconds(93),
       "[2024-03-05 14:07:21.093+03:00]"},
      {"three and a half west", "<-0330>3:30", kInstant, "[2024-03-05 07:37:21.000-03:30]"},
      {"milliseconds truncated", "UTC0", kInstant + microseconds(93999),
       "[2024-03-05 11:07:21.093Z]"},
      {"before the epoch", "UTC0", system_clock::time_point(milliseconds(-500)),
       "[1969-12-31 23:59:59.500Z]"},
      {"summer time applies", "CET-1CEST,M3.5.0,M10.5.0/3",
       system_clock::time_point(seconds(1720000000)), "[2024-07-03 11:46:40.000+02:00]"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    std::string out;
    SyslogTimeEncoder(c.t, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(CustomLevelEncoderTest, Names) {
  struct Case {
    int level;
    std::string want;
  };
  // 127 and -128 are the ends of the int8 range behind Level; everything outside -1..5 prints
  // LEVEL(n) with its signed number.
  const Case cases[] = {
      {-1, "[DEBUG]"},   {0, "[INFO]"},       {1, "[WARN]"},         {2, "[ERROR]"},
      {3, "[DPANIC]"},   {4, "[PANIC]"},      {5, "[FATAL]"},        {9, "[LEVEL(9)]"},
      {6, "[LEVEL(6)]"}, {-2, "[LEVEL(-2)]"}, {127, "[LEVEL(127)]"}, {-128, "[LEVEL(-128)]"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The int is cast straight to Level, so values with no enumerator reach the LEVEL(n) fallback.
    CustomLevelEncoder(static_cast<Level>(c.level), out);
    EXPECT_EQ(out, c.want) << c.level;
  }
}

TEST(CustomNameEncoderTest, Names) {
  struct Case {
    std::string name;
    std::string want;
  };
  // An empty name still gets its brackets; EncodeEntry, not this encoder, leaves out an empty
  // name.
  const Case cases[] = {
      {"ConsulService", "[ConsulService]"},
      {"A.B", "[A.B]"},
      {"", "[]"},
  };
  for (const Case& c : cases) {
    std::string out;
    CustomNameEncoder(c.name, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(CustomEncodeCallerTest, Trimming) {
  struct Case {
    std::string name;
    Caller caller;
    std::string want;
  };
  // In /consul/consul.cc the slashes are at 0 and 7, so only the leading slash is cut.
  // proto/server.cc and /server.cc each hold a single slash and are kept whole. An undefined
  // caller ignores its path and line.
  const Case cases[] = {
      {"absolute build path",
       {true, "/work/main/internal/app/proto/server.cc", 41},
       "[proto/server.cc:41]"},
      {"two slashes", {true, "/consul/consul.cc", 88}, "[consul/consul.cc:88]"},
      {"relative with two slashes", {true, "a/b/c.cc", 7}, "[b/c.cc:7]"},
      {"one slash kept whole", {true, "proto/server.cc", 41}, "[proto/server.cc:41]"},
      {"root file kept whole", {true, "/server.cc", 3}, "[/server.cc:3]"},
      {"no slash kept whole", {true, "server.cc", 12}, "[server.cc:12]"},
      {"unknown", {false, "ignored/path/x.cc", 5}, "[undefined]"},
  };
  for (const Case& c : cases) {
    std::string out;
    CustomEncodeCaller(c.caller, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(AppendJsonEscapedTest, Rules) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Start serve GRPC at 0.0.0.0:9090", "Start serve GRPC at 0.0.0.0:9090"},
      {"empty", "", ""},
      {"quote and backslash", R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
      {"line feed carriage return tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"other controls lowercase hex", "\x01\x1f\x0b\x1b"s, R"(\u0001\u001f\u000b\u001b)"},
      {"nul byte", "a\0b"s, R"(a\u0000b)"},
      {"delete is not escaped", "\x7f", "\x7f"},
      {"html characters unescaped", "<a href=\"x\">&amp;</a>", R"(<a href=\"x\">&amp;</a>)"},
      {"two byte character", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"three byte character", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"four byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"line separator unescaped", "\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"encoded replacement character kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"lone invalid byte",
       "a\xff"
       "b",
       R"(a\ufffdb)"},
      {"lone continuation byte", "\x80", R"(\ufffd)"},
      {"truncated two byte at end", "ab\xc3", R"(ab\ufffd)"},
      {"truncated three byte", "\xe2\x82", R"(\ufffd\ufffd)"},
      {"bad middle byte", "\xe2\x28\xa1", R"(\ufffd(\ufffd)"},
      {"overlong two byte", "\xc0\x80", R"(\ufffd\ufffd)"},
      {"overlong three byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four byte", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"invalid lead bytes", "\xf5\xfe", R"(\ufffd\ufffd)"},
      {"escape after invalid", "\xff\"\n", R"(\ufffd\"\n)"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendJsonEscaped(c.in, out);
    EXPECT_EQ(out, "x" + c.want) << c.name;
    // Whatever came in, the result is a valid JSON string body.
    EXPECT_TRUE(nlohmann::json::accept("\"" + c.want + "\"")) << c.name;
  }
}

// One scratch string and one line string are reused across all cases. Encode clears only line_, so
// each case also checks that EncodeEntry does not depend on a cleared scratch.
class EncodeEntryTest : public ::testing::Test {
 protected:
  std::string Encode(const Entry& entry) {
    line_.clear();
    EncodeEntry(entry, scratch_, line_);
    return line_;
  }

  std::string scratch_;
  std::string line_;
};

TEST_F(EncodeEntryTest, Lines) {
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  // The same instant written two ways: 14:07:21 with a three-hour offset and 11:07:21 at zero
  // offset.
  const std::tm moscow = MakeTm(2024, 3, 5, 14, 7, 21, 3 * 3600);
  const std::tm utc = MakeTm(2024, 3, 5, 11, 7, 21, 0);
  const Case cases[] = {
      {"root info",
       {Level::kInfo,
        moscow,
        93,
        "",
        {true, "/src/internal/app/proto/server.cc", 41},
        "Start serve GRPC at 0.0.0.0:9090"},
       R"({"level":"[INFO]","ts":"[2024-03-05 14:07:21.093+03:00]",)"
       R"("caller":"[proto/server.cc:41]","msg":"Start serve GRPC at 0.0.0.0:9090"})"
       "\n"},
      {"named debug",
       {Level::kDebug,
        utc,
        93,
        "ConsulService",
        {true, "/src/pkg/consul/consul.cc", 88},
        "availableDataCenters updated: [dc1 dc2]"},
       R"({"level":"[DEBUG]","ts":"[2024-03-05 11:07:21.093Z]","logger":"[ConsulService]",)"
       R"("caller":"[consul/consul.cc:88]","msg":"availableDataCenters updated: [dc1 dc2]"})"
       "\n"},
      {"unknown caller left out",
       {Level::kWarn, utc, 0, "A.B", {false, "", 0}, "w"},
       R"({"level":"[WARN]","ts":"[2024-03-05 11:07:21.000Z]","logger":"[A.B]","msg":"w"})"
       "\n"},
      {"level off the scale",
       {static_cast<Level>(9), utc, 0, "", {true, "x.cc", 1}, ""},
       R"({"level":"[LEVEL(9)]","ts":"[2024-03-05 11:07:21.000Z]","caller":"[x.cc:1]","msg":""})"
       "\n"},
      {"message escaped on one line",
       {Level::kError, utc, 0, "", {true, "a/b.cc", 2}, "say \"x\"\n\tnext"},
       R"({"level":"[ERROR]","ts":"[2024-03-05 11:07:21.000Z]","caller":"[a/b.cc:2]",)"
       R"("msg":"say \"x\"\n\tnext"})"
       "\n"},
      {"name and caller escaped",
       {Level::kInfo, utc, 0, "q\"n", {true, "d\\ir/f\x01.cc", 3}, "m"},
       R"({"level":"[INFO]","ts":"[2024-03-05 11:07:21.000Z]","logger":"[q\"n]",)"
       R"("caller":"[d\\ir/f\u0001.cc:3]","msg":"m"})"
       "\n"},
  };
  for (const Case& c : cases) {
    const std::string line = Encode(c.entry);
    EXPECT_EQ(line, c.want) << c.name;
    // The only line feed is the final one, so escaped newlines in a message, as in the message
    // escaped case, never split the entry.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    // Parsing the line back and comparing msg with the raw message shows the escaping round-trips.
    const auto parsed = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(parsed["msg"], std::string(c.entry.message)) << c.name;
  }
}

TEST_F(EncodeEntryTest, AppendsToWhatIsThere) {
  line_ = "kept";
  // The empty name and the default Caller, whose defined is false, leave out logger and caller;
  // line_ keeps its earlier text in front.
  EncodeEntry({Level::kInfo, MakeTm(2024, 3, 5, 11, 7, 21, 0), 0, "", {}, "m"}, scratch_, line_);
  EXPECT_THAT(line_, ::testing::StartsWith("kept{\"level\""));
}

}  // namespace
}  // namespace kms::logger
