#include "pkg/logger/stream_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace kms::logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// A pipe whose write end the sink gets; the test reads (or does not read) the other end.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    ::close(read_);
  }
  int read_fd() const { return read_; }
  int write_fd() const { return write_; }
  void CloseWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  // Fills the pipe through a non-blocking description of its own; returns the bytes written.
  size_t Fill() {
    const int fd = ::open(("/proc/self/fd/" + std::to_string(write_)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, '#');
    size_t total = 0;
    for (size_t chunk : {size_t{4096}, size_t{1}}) {
      for (ssize_t n; (n = ::write(fd, block.data(), chunk)) > 0;) total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
  }

  // Reads what arrives until nothing has come for `quiet` (bounded by `bound` overall).
  std::string ReadUntilQuiet(std::chrono::milliseconds quiet,
                             std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::string got;
    const auto deadline = Clock::now() + bound;
    char buf[65536];
    while (Clock::now() < deadline) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::read(read_, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string TestReport(std::string_view sink, uint64_t dropped) {
  return "REPORT " + std::string(sink) + " dropped " + std::to_string(dropped) + "\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line numbered `n` padded to `size` bytes (line feed included).
std::string NumberedLine(int n, size_t size) {
  std::string line = "line " + std::to_string(n) + " ";
  line.append(size - 1 - line.size(), 'x');
  return line + "\n";
}

using StreamSinkFileTest = kms::testing::TempDirTest;

TEST(StreamSinkTest, LinesReachAReaderWhole) {
  Pipe pipe;
  StreamSink sink(pipe.write_fd(), "pipe", TestReport);
  for (const std::string& line : {std::string("one\n"), std::string(70000, 'y') + "\n"}) {
    std::string got;
    std::thread reader([&] { got = pipe.ReadUntilQuiet(std::chrono::milliseconds(300)); });
    ASSERT_TRUE(sink.Write(line).ok());
    reader.join();
    EXPECT_EQ(got, line);
  }
}

// Nobody reads: writes return at once, the backlog stops at its limit and the rest is counted.
// When the reader comes, every line that was kept arrives whole and in order, and the count of
// the lines that were not arrives once.
TEST(StreamSinkTest, FullStreamDropsCountsAndReports) {
  Pipe pipe;
  const size_t filled = pipe.Fill();
  StreamSink sink(pipe.write_fd(), "pipe", TestReport);
  constexpr size_t kLineSize = 1000;
  const int total = static_cast<int>(StreamSink::kBacklogLimit / kLineSize) + 500;
  for (int n = 0; n < total; ++n) ASSERT_TRUE(sink.Write(NumberedLine(n, kLineSize)).ok());
  const uint64_t dropped = sink.dropped();
  EXPECT_GE(dropped, 500u);

  const std::string got = pipe.ReadUntilQuiet(std::chrono::milliseconds(500));
  ASSERT_GE(got.size(), filled);
  int next = 0;
  int reports = 0;
  for (const std::string& line : Lines(got.substr(filled))) {
    if (line.rfind("REPORT", 0) == 0) {
      EXPECT_EQ(line, "REPORT pipe dropped " + std::to_string(dropped));
      ++reports;
      continue;
    }
    ASSERT_EQ(line, NumberedLine(next, kLineSize).substr(0, kLineSize - 1));
    ++next;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(static_cast<uint64_t>(next) + dropped, static_cast<uint64_t>(total));
  EXPECT_EQ(sink.dropped(), 0u);
  // The report resets what is left to announce, not the running total.
  EXPECT_EQ(sink.dropped_total(), dropped);
}

// A line the stream takes only in part is finished before any other line starts.
TEST(StreamSinkTest, PartlyWrittenLineIsFinishedFirst) {
  Pipe pipe;
  StreamSink sink(pipe.write_fd(), "pipe", TestReport);
  const std::string big(200000, 'b');
  ASSERT_TRUE(sink.Write(big + "\n").ok());  // more than the pipe holds
  ASSERT_TRUE(sink.Write("small\n").ok());
  EXPECT_EQ(pipe.ReadUntilQuiet(std::chrono::milliseconds(500)), big + "\nsmall\n");
}

// Sync and the end of the sink wait a bounded time for a stream that never drains.
TEST(StreamSinkTest, SyncAndDestructionEndWithoutAReader) {
  Pipe pipe;
  pipe.Fill();
  const auto start = Clock::now();
  {
    StreamSink sink(pipe.write_fd(), "pipe", TestReport);
    ASSERT_TRUE(sink.Write("queued\n").ok());
    ASSERT_TRUE(sink.Write("second\n").ok());
    EXPECT_EQ(sink.Sync().message(), "sync pipe: invalid argument");
  }
  // A generous bound only: a sink that waited for a reader would never get here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// Errors of the stream itself are still reported, naming it.
TEST(StreamSinkTest, ClosedReaderIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  StreamSink closed(fds[1], "closed", TestReport);
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(closed.Write("x\n").message(), "write closed: broken pipe");
  ::close(fds[1]);
}

TEST_F(StreamSinkFileTest, RegularFileIsWrittenDirectly) {
  const fs::path path = dir() / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    StreamSink sink(fd, "file", TestReport);
    ASSERT_TRUE(sink.Write("a\n").ok());
    ASSERT_TRUE(sink.Write("b\n").ok());
    EXPECT_TRUE(sink.Sync().ok());
  }
  ::close(fd);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\nb\n");
}

// A fatal entry with standard output full still reaches the log file, and the process ends with
// status 1 without anyone reading standard output.
TEST_F(StreamSinkFileTest, FatalEntryReachesTheFileWhileStdoutIsFull) {
  const fs::path path = dir() / "fatal.log";
  Pipe pipe;
  pipe.Fill();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    ::dup2(pipe.write_fd(), STDOUT_FILENO);
    LoggerConfig config;
    config.write_to_file = true;
    config.file_path = path.string();
    absl::StatusOr<Logger> log = NewLogger(config);
    if (!log.ok()) ::_exit(3);
    for (int i = 0; i < 100; ++i) log->Infof("filler {}", i);
    log->Fatalf("the end");
  }
  pipe.CloseWrite();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(text, HasSubstr("\"msg\":\"filler 99\""));
  EXPECT_THAT(text, HasSubstr("\"level\":\"[FATAL]\""));
}

}  // namespace
}  // namespace kms::logger
