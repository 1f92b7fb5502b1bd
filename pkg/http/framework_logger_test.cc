#include "pkg/http/framework_logger.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/timefmt/testing/local_time_testing.h"

namespace kms::http {
namespace {

using std::chrono::system_clock;

// Fixes the local zone for the test and restores it afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    zone_.reset();  // the previous setting goes back first, so the first one is the one kept
    zone_.emplace(tz);
  }

 private:
  std::optional<timefmt::testing::ScopedTz> zone_;
};

TEST_F(ZoneTest, RFC3339Nano) {
  // 2026-12-14T07:07:27Z
  const system_clock::time_point base = system_clock::from_time_t(1797232047);
  struct Case {
    std::string name;
    const char* tz;
    std::chrono::nanoseconds frac;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"utc whole second", "UTC0", std::chrono::nanoseconds(0), "2026-12-14T07:07:27Z"},
      {"trailing zeros dropped", "UTC0", std::chrono::milliseconds(120), "2026-12-14T07:07:27.12Z"},
      {"nine digits", "UTC0", std::chrono::nanoseconds(123456789),
       "2026-12-14T07:07:27.123456789Z"},
      {"leading zeros kept", "UTC0", std::chrono::nanoseconds(1000), "2026-12-14T07:07:27.000001Z"},
      {"east of utc", "XST-2", std::chrono::nanoseconds(5), "2026-12-14T09:07:27.000000005+02:00"},
      {"west with minutes", "XST3:30", std::chrono::nanoseconds(0), "2026-12-14T03:37:27-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetZone(c.tz);
    EXPECT_EQ(FormatRfc3339Nano(base + std::chrono::duration_cast<system_clock::duration>(c.frac)),
              c.want);
  }
}

TEST_F(ZoneTest, PrintLineIsOneJSONObject) {
  SetZone("UTC0");
  const std::string line =
      FormatPrintLine(system_clock::from_time_t(1797232047), "/src/pkg/http/middleware.cc", 42,
                      "[PANIC RECOVER] boom <x> \"q\"\nstack\n");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "a report is exactly one line";
  EXPECT_EQ(line.rfind(R"({"time":"2026-12-14T07:07:27Z","level":"-","prefix":"http",)"
                       R"("file":"middleware.cc","line":"42","message":)",
                       0),
            0u)
      << line;
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["message"], "[PANIC RECOVER] boom <x> \"q\"\nstack\n");
}

TEST(FrameworkLoggerTest, WritesWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    FrameworkLogger logger(fds[1]);
    logger.Diagnostic("Accept error: x; retrying in 5ms");
    logger.Print("hello");
    logger.Write("raw\n");
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) got.append(buf, n);
  close(fds[0]);
  const size_t first = got.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(got.substr(0, first + 1), "http: Accept error: x; retrying in 5ms\n");
  const size_t second = got.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(got.substr(first + 1, second - first));
  EXPECT_EQ(j["file"], "framework_logger_test.cc");
  EXPECT_EQ(j["level"], "-");
  EXPECT_EQ(j["message"], "hello");
  EXPECT_EQ(got.substr(second + 1), "raw\n");
}

// Reads `fd` until nothing has come for half a second (bounded overall as a safety net).
std::string ReadUntilQuiet(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A console that nobody reads never holds up the thread reporting (a serving thread): what does
// not fit is dropped and counted, and once the console is read every kept line arrives whole,
// followed by one line with the number dropped.
TEST(FrameworkLoggerTest, FullConsoleNeverBlocksTheWriter) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Fill the pipe through a non-blocking description of its own; the logger's stays blocking.
  const int filler =
      open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '#');
  size_t filled = 0;
  for (size_t chunk : {size_t{4096}, size_t{1}}) {
    for (ssize_t n; (n = write(filler, block.data(), chunk)) > 0;) filled += static_cast<size_t>(n);
  }
  close(filler);

  constexpr int kLines = 6000;  // about 6 MB: more than the sink keeps for a stalled reader
  const std::string text(1000, 'x');
  std::string got;
  {
    FrameworkLogger logger(fds[1]);
    auto writer = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) logger.Diagnostic(text);
    });
    // Only a safety net: a blocked writer is freed by the reading below, then reported.
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a line blocked on the full console";
    got = ReadUntilQuiet(fds[0]);
    writer.get();
  }
  close(fds[1]);
  close(fds[0]);

  ASSERT_GE(got.size(), filled);
  std::istringstream lines(got.substr(filled));
  int kept = 0;
  int reports = 0;
  long dropped = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "http: " + text) {
      ++kept;
    } else if (line.rfind("http: console dropped ", 0) == 0) {
      ++reports;
      dropped = std::stol(line.substr(22));
    } else {
      ADD_FAILURE() << "unexpected line of " << line.size() << " bytes";
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + dropped, kLines);
}

}  // namespace
}  // namespace kms::http
