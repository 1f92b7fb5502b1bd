/*
 * Tests the line logger. FormatLine is checked at fixed times in POSIX-form zones. Print and
 * Printf are checked by capturing file descriptor 2 into a temporary file, and concurrent writers
 * are checked for whole lines. Death tests check the exit status of Fatal and Exit and what
 * reached standard error. CaptureStderr swaps descriptor 2 with dup and dup2, and restores it once
 * the callback returns.
 */
#include "pkg/linelog/linelog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/timefmt/testing/local_time_testing.h"

namespace kms::linelog {
namespace {

using ::testing::MatchesRegex;

// The date and time prefix in the POSIX regex dialect of gtest's matchers and death tests.
const std::string kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

using ::kms::timefmt::testing::ScopedTz;

// Runs `fn` with file descriptor 2 pointed at a temporary file and returns what was written.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  char path[] = "/tmp/linelog_test_XXXXXX";
  // The file is unlinked at once, so it vanishes on close, while the open descriptor keeps it
  // readable.
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  // The original standard error is saved so it can be put back after fn runs.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(FormatLineTest, LocalTimeAndLineFeed) {
  // Zones are written in POSIX form so no time zone database is needed.
  struct Case {
    std::string name;
    const char* tz;
    std::time_t t;
    std::string msg;
    std::string want;
  };
  // In "<+14>-14", POSIX offsets count west as positive, so -14 means 14 hours east: time 0 reads
  // as 14:00.
  const std::vector<Case> cases = {
      {"utc epoch", "UTC0", 0, "hello", "1970/01/01 00:00:00 hello\n"},
      {"east of utc", "<+14>-14", 0, "hello", "1970/01/01 14:00:00 hello\n"},
      {"west of utc crosses the date", "<-05>5", 0, "hello", "1969/12/31 19:00:00 hello\n"},
      {"zero padded fields", "UTC0", 1704164645, "x", "2024/01/02 03:04:05 x\n"},
      {"line feed kept, not doubled", "UTC0", 0, "done\n", "1970/01/01 00:00:00 done\n"},
      {"empty message", "UTC0", 0, "", "1970/01/01 00:00:00 \n"},
      {"several lines after one prefix", "UTC0", 0, "a:\n  line 1\n  line 2",
       "1970/01/01 00:00:00 a:\n  line 1\n  line 2\n"},
      {"trailing blank line kept", "UTC0", 0, "a\n\n", "1970/01/01 00:00:00 a\n\n"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatLine(c.t, c.msg), c.want) << c.name;
  }
}

TEST(PrintTest, WritesOnePrefixedLineToStderr) {
  struct Case {
    std::string name;
    std::string msg;
    std::string want_after_prefix;
  };
  const std::vector<Case> cases = {
      {"plain", "version: 1.2.3", "version: 1.2.3\n"},
      {"ends with line feed", "x\n", "x\n"},
      {"empty", "", "\n"},
      {"percent signs are not directives", "100% {} %s", "100% {} %s\n"},
  };
  // std::regex uses the ECMAScript grammar, where \d works; kPrefix keeps to bracket classes for
  // gtest's matchers.
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    std::string out = CaptureStderr([&] { Print(c.msg); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, prefix)) << c.name << ": " << out;
    // Everything after the matched prefix must be exactly the message with one line feed.
    EXPECT_EQ(out.substr(static_cast<size_t>(m.length(0))), c.want_after_prefix) << c.name;
  }
}

TEST(PrintTest, PrintfFormats) {
  std::string out = CaptureStderr([] { Printf("version: {}", std::string("")); });
  EXPECT_THAT(out, MatchesRegex(kPrefix + "version: \n"));
}

TEST(PrintTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines make a torn write visible.
  const std::string body(300, 'x');
  std::string out = CaptureStderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each line carries its thread and index, so it can be traced back to its writer.
        for (int i = 0; i < kLines; ++i) Print(fmt::format("t{} {} {}", t, i, body));
      });
    }
    for (auto& th : threads) th.join();
  });
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t\d+ \d+ x{300})");
  std::istringstream in(out);
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
  for (std::string l; std::getline(in, l);) {
    ASSERT_TRUE(std::regex_match(l, line)) << "torn line: " << l;
    int t = 0, i = 0;
    // Offset 20 skips the prefix: 10 characters of date, a blank, 8 of time and a blank.
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "t%d %d", &t, &i), 2);
    seen[static_cast<size_t>(t)][static_cast<size_t>(i)] = true;
  }
  // Besides no torn line, every line of every thread must have arrived.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_TRUE(seen[t][i]) << "missing t" << t << " " << i;
  }
}

TEST(ExitDeathTest, FatalWritesThenExitsWithOne) {
  // The threadsafe style re-executes the test binary for the child instead of only forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The third argument is a regex over the child's standard error: the date prefix, then the
  // message.
  EXPECT_EXIT(Fatal("received empty config file"), ::testing::ExitedWithCode(1),
              kPrefix + "received empty config file\n");
}

TEST(ExitDeathTest, ExitFlushesBufferedStreams) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    int code;
  };
  // Distinct codes show that Exit passes its argument through as the exit status.
  const std::vector<Case> cases = {{"success", 0}, {"usage error", 2}, {"other", 7}};
  for (const auto& c : cases) {
    // A fully buffered stderr holds the text until something flushes it; _exit alone would
    // drop it.
    EXPECT_EXIT(
        {
          static char buf[BUFSIZ];
          std::setvbuf(stderr, buf, _IOFBF, sizeof(buf));
          std::fputs("pending text", stderr);
          Exit(c.code);
        },
        ::testing::ExitedWithCode(c.code), "pending text")
        << c.name;
  }
}

}  // namespace
}  // namespace kms::linelog
