// Tests of the whole logger. Every test that logs does so in a forked child whose standard
// output and error are captured, so the test runner's own output stays clean and exit statuses
// can be observed. The parent process itself never logs.
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/support/temp_dir.h"

// Configurations below name only the fields that matter to each case; the others keep their
// declared defaults, which this warning of GCC 12 does not take into account.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kms::logger {
namespace {

namespace fs = std::filesystem;
using kms::testing::ReadFile;
using kms::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Splits on '\n' and drops the separators; a final newline adds no empty element and an empty text
// gives no lines, so a count of lines is a count of entries. Trace for "a\nb\n" (size 4): start 0
// finds 1 and takes "a", start 2 finds 3 and takes "b", start 4 ends the loop. An empty line
// between two newlines is kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What a child process left behind.
struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  // The signal that ended the child, or 0 when it exited; the child's alarm shows up here as
  // SIGALRM.
  int signal = 0;
  std::string out;  // standard output (pipe or file)
  std::string err;  // standard error
};

// kFile exists for Sync, whose flush of standard output succeeds only on a regular file and fails
// on a pipe.
enum class StdoutTo { kPipe, kFile };

// Runs `body` in a forked child with standard output on a pipe or a regular file and standard
// error on a pipe; the child exits with the value `body` returns. A child that hangs is ended by
// an alarm so that the test fails instead of waiting forever.
ChildResult RunChild(StdoutTo where, const std::function<int()>& body) {
  ChildResult result;
  // The read end stays -1 when standard output goes to a file, which keeps it out of the poll set
  // below.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  std::string out_file;
  if (where == StdoutTo::kPipe) {
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  } else {
    // mkstemp overwrites the XXXXXX in place, so out_file holds the real name afterwards, which is
    // used for reading it back and unlinking it.
    out_file = (fs::temp_directory_path() / "kms-logger-stdout-XXXXXX").string();
    const int fd = ::mkstemp(out_file.data());
    EXPECT_GE(fd, 0);
    // The file descriptor takes the place of the pipe's write end, so the child's dup2 and the
    // parent's close treat both cases alike.
    out_pipe[1] = fd;
  }
  // Pending stdio text is flushed before fork so that the child does not inherit copies of it:
  // Fatalf's exit path flushes the C streams, which would put the parent's leftover text into the
  // captured output.
  std::fflush(stdout);
  std::fflush(stderr);
  // The child sets a 60-second alarm, moves its standard output and error onto the capture ends,
  // and leaves with _exit so that the parent's copied atexit handlers and static destructors never
  // run in it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::_exit(body());
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // Drain both pipes at once: a child blocked on a full pipe would never exit.
  std::vector<pollfd> fds;
  // Reads end with end of file only after the parent has closed its own copies of the write ends
  // and the child's copies are gone.
  if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  char buf[65536];
  // The loop runs until each pipe has reached end of file; an entry is removed only on end of file
  // or on a read error other than EINTR.
  while (!fds.empty()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed";
      break;
    }
    // i advances only when the current entry stays; after an erase, the next entry has moved into
    // slot i.
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      // A hangup with nothing left to read makes read return 0, which takes the close branch
      // below.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (fds[i].fd == err_pipe[0] ? result.err : result.out).append(buf, static_cast<size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
      }
    }
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the status is always that of the reaped
  // child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For a reaped child exactly one of the two holds, so a killed child keeps exit_code -1 and an
  // exited one keeps signal 0.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // The file is read only after the child has been reaped, when none of its writes is still
  // pending.
  if (!out_file.empty()) {
    result.out = ReadFile(out_file);
    ::unlink(out_file.c_str());
  }
  return result;
}

// Reports a failed step of a child on its standard error and gives the exit code for it.
int ChildFailure(const std::string& what) {
  // The text is written with a raw write rather than stdio because the child leaves with _exit,
  // which flushes no stdio buffer.
  const std::string text = "child: " + what + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  // The code 3 differs from 0 (success) and from 1 (Fatalf), so a failed setup in a child cannot
  // pass for either outcome.
  return 3;
}

using LoggerTest = kms::testing::TempDirTest;

// The cases include -128 and 127, the ends of the int8 range. Enabled compares the level as int8
// against the threshold, so threshold 5 hides all four calls (error is 2), and 6 or above would
// hide even fatal.
TEST_F(LoggerTest, ThresholdDecidesWhatIsWritten) {
  struct Case {
    int threshold;
    std::vector<std::string> want_levels;
  };
  const Case cases[] = {
      {-128, {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"}},
      {-1, {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"}},
      {0, {"[INFO]", "[WARN]", "[ERROR]"}},
      {1, {"[WARN]", "[ERROR]"}},
      {2, {"[ERROR]"}},
      {5, {}},
      {6, {}},
      {127, {}},
  };
  for (const Case& c : cases) {
    ChildResult r = RunChild(StdoutTo::kPipe, [&] {
      // Each case builds its logger in a fresh child, so no threshold carries over from one case
      // to the next.
      absl::StatusOr<Logger> log = NewLogger({.level = static_cast<std::int8_t>(c.threshold)});
      if (!log.ok()) return ChildFailure(std::string(log.status().message()));
      log->Debugf("d");
      log->Infof("i {}", 1);
      log->Warnf("w {}", "x");
      log->Errorf("e");
      return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> levels;
    for (const std::string& line : SplitLines(r.out)) {
      levels.push_back(nlohmann::json::parse(line)["level"]);
    }
    EXPECT_THAT(levels, ElementsAreArray(c.want_levels)) << "threshold " << c.threshold;
    // Every write succeeds, so nothing reaches standard error, which receives only reports of
    // failed writes.
    EXPECT_THAT(r.err, IsEmpty());
  }
}

// The two example entries of the line format. The statements' line numbers are recorded beside
// them, as the caller member must show them.
const int kInfoLine = __LINE__ + 3;
// Both constants count forward to the statements in LogExamples: the line of kInfoLine plus three
// is the Infof call, and this line plus three is the Debugf call. Adding or removing a line
// anywhere between them breaks the expected caller members.
const int kDebugLine = __LINE__ + 3;
void LogExamples(const Logger& root) {
  root.Infof("Start serve GRPC at {}", "0.0.0.0:9090");
  // Only this entry carries the "logger" member, because only it is made through a named handle.
  root.Named("ConsulService").Debugf("availableDataCenters updated: {}", "[dc1 dc2]");
}

TEST_F(LoggerTest, LineFormatAndCaller) {
  // The seconds carry exactly three fraction digits, the milliseconds of the entry; the zone
  // suffix is appended per case.
  const std::string date = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})";
  struct Case {
    std::string name;
    const char* tz;
    std::string zone_pattern;
  };
  // POSIX TZ strings count west as positive, so "-3" is three hours east (expected "+03:00") and
  // "3:30" is three and a half hours west (expected "-03:30"); UTC is shown as "Z".
  const Case cases[] = {
      {"utc", "UTC0", "Z"},
      {"three hours east", "<+03>-3", R"(\+03:00)"},
      {"half hour west", "<-0330>3:30", "-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TZ is set and tzset is called inside the child before the logger exists, so localtime_r uses
    // that zone and the parent's zone is untouched.
    ChildResult r = RunChild(StdoutTo::kPipe, [&] {
      ::setenv("TZ", c.tz, 1);
      ::tzset();
      absl::StatusOr<Logger> log = NewLogger({.level = -1});
      if (!log.ok()) return ChildFailure(std::string(log.status().message()));
      LogExamples(*log);
      return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.back(), '\n');
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;

    // The ts member is captured whole, brackets included, so the exact comparisons below fix every
    // other byte of the line, including member order: level, ts, logger when named, caller, msg.
    const std::regex ts_member("\"ts\":\"(\\[" + date + c.zone_pattern + "\\])\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, ts_member)) << lines[0];
    const std::string ts0 = m[1];
    ASSERT_TRUE(std::regex_search(lines[1], m, ts_member)) << lines[1];
    const std::string ts1 = m[1];

    EXPECT_EQ(lines[0], R"({"level":"[INFO]","ts":")" + ts0 +
                            R"(","caller":"[logger/logger_test.cc:)" + std::to_string(kInfoLine) +
                            R"(]","msg":"Start serve GRPC at 0.0.0.0:9090"})");
    EXPECT_EQ(lines[1], R"({"level":"[DEBUG]","ts":")" + ts1 +
                            R"(","logger":"[ConsulService]","caller":"[logger/logger_test.cc:)" +
                            std::to_string(kDebugLine) +
                            R"(]","msg":"availableDataCenters updated: [dc1 dc2]"})");
  }
}

TEST_F(LoggerTest, NamedHandles) {
  ChildResult r = RunChild(StdoutTo::kPipe, [&] {
    absl::StatusOr<Logger> root = NewLogger({});
    if (!root.ok()) return ChildFailure(std::string(root.status().message()));
    const Logger a = root->Named("A");
    const Logger ab = a.Named("B");
    // Named("") returns a copy that shares the core, and operator== compares core pointers, so
    // each must equal the handle it came from.
    if (!(root->Named("") == *root) || !(a.Named("") == a)) return ChildFailure("empty name");
    // A non-empty name always makes a new core, so a child never equals its parent.
    if (a == *root || ab == a) return ChildFailure("named child is the same handle");
    root->Infof("root");
    a.Infof("a");
    ab.Infof("ab");
    a.Named("").Infof("a again");
    // Naming from the root gives "C", not "A.C": names join only along the chain of handles.
    root->Named("C").Infof("c");
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(r.out)) {
    const auto entry = nlohmann::json::parse(line);
    names.push_back(entry["msg"].get<std::string>() + "=" + entry.value("logger", "<none>"));
  }
  EXPECT_THAT(names, ElementsAre("root=<none>", "a=[A]", "ab=[A.B]", "a again=[A]", "c=[C]"));
}

TEST_F(LoggerTest, MessageStaysOnOneLine) {
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"quote line feed tab", "say \"hi\"\nthen\tleave"},
      {"html and unicode", "<b>&</b> \xe2\x82\xac"},
      {"control bytes", std::string("a\0b\x1b\r", 5)},
      {"braces are not placeholders in arguments", "{} {0} {:x}"},
  };
  for (const Case& c : cases) {
    ChildResult r = RunChild(StdoutTo::kPipe, [&] {
      absl::StatusOr<Logger> log = NewLogger({});
      if (!log.ok()) return ChildFailure(std::string(log.status().message()));
      // The text goes in as an argument to "{}", so braces inside it are written literally and
      // never parsed as placeholders.
      log->Warnf("{}", c.message);
      return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first newline is the last byte, so the encoder escaped every newline and carriage return
    // inside the message.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << c.name << ": " << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)["msg"], c.message) << c.name;
  }
}

TEST_F(LoggerTest, InvalidUTF8InMessage) {
  ChildResult r = RunChild(StdoutTo::kPipe, [&] {
    absl::StatusOr<Logger> log = NewLogger({});
    if (!log.ok()) return ChildFailure(std::string(log.status().message()));
    log->Infof("bad {} bytes", "\xff\xe2\x82");
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"bad \ufffd\ufffd\ufffd bytes"})"));
}

TEST_F(LoggerTest, FatalExitsWithStatusOne) {
  struct Case {
    std::string name;
    int threshold;
    bool want_line;
  };
  const Case cases[] = {
      {"written", 0, true},
      {"fatal threshold", 5, true},
      {"hidden by the threshold", 6, false},
  };
  // Threshold 5 still writes the fatal entry, while 6 hides it; the exit status is 1 in every
  // case.
  for (const Case& c : cases) {
    ChildResult r = RunChild(StdoutTo::kPipe, [&] {
      absl::StatusOr<Logger> log = NewLogger({.level = static_cast<std::int8_t>(c.threshold)});
      if (!log.ok()) return ChildFailure(std::string(log.status().message()));
      // A thread that never finishes must not keep the process alive.
      std::thread([] {
        std::mutex mu;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is always false, so the thread never leaves its wait, even after spurious
        // wakeups; only the process exit ends it.
        never.wait(lock, [] { return false; });
      }).detach();
      // Fatalf never returns, so the lambda needs no return statement after it.
      log->Named("srv").Fatalf("failed to start grpc server: {}", "listen tcp :1: bind: denied");
    });
    EXPECT_EQ(r.exit_code, 1) << c.name << " signal " << r.signal << " err " << r.err;
    if (c.want_line) {
      const std::vector<std::string> lines = SplitLines(r.out);
      ASSERT_EQ(lines.size(), 1u) << c.name;
      const auto entry = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(entry["level"], "[FATAL]") << c.name;
      EXPECT_EQ(entry["logger"], "[srv]") << c.name;
      EXPECT_EQ(entry["msg"], "failed to start grpc server: listen tcp :1: bind: denied");
    } else {
      EXPECT_THAT(r.out, IsEmpty()) << c.name;
    }
    // Standard error stays empty because every write succeeded, even though no destructor ran at
    // exit.
    EXPECT_THAT(r.err, IsEmpty()) << c.name;
  }
}

TEST_F(LoggerTest, SyncDependsOnWhereStdoutGoes) {
  struct Case {
    std::string name;
    StdoutTo where;
    bool with_file;
    std::string want;
  };
  // The file sink adds no failure of its own, so each result depends only on where standard output
  // goes: a pipe makes its fsync fail, while a regular file succeeds.
  const Case cases[] = {
      {"pipe", StdoutTo::kPipe, false, "sync /dev/stdout: invalid argument"},
      {"pipe with a file sink", StdoutTo::kPipe, true, "sync /dev/stdout: invalid argument"},
      {"regular file", StdoutTo::kFile, false, "OK"},
      {"regular file with a file sink", StdoutTo::kFile, true, "OK"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir() / "sync.log").string();
    ChildResult r = RunChild(c.where, [&] {
      absl::StatusOr<Logger> log = NewLogger({.write_to_file = c.with_file, .file_path = path});
      if (!log.ok()) return ChildFailure(std::string(log.status().message()));
      log->Infof("before sync");
      const absl::Status synced = log->Sync();
      const std::string text = synced.ok() ? "OK" : std::string(synced.message());
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.err, c.want) << c.name;
    EXPECT_THAT(r.out, HasSubstr("before sync")) << c.name;
  }
}

// The file sink fails while standard output keeps working: the entry still reaches standard
// output, one report per failed entry goes to standard error, and a later entry is tried on the
// file again.
TEST_F(LoggerTest, FailingSinkDoesNotStopTheOthers) {
  const fs::path logs = dir() / "logs";
  const fs::path path = logs / "app.log";
  ChildResult r = RunChild(StdoutTo::kPipe, [&] {
    absl::StatusOr<Logger> log = NewLogger({.write_to_file = true, .file_path = path.string()});
    if (!log.ok()) return ChildFailure(std::string(log.status().message()));
    log->Infof("one");
    // The directory holding the open log file is moved away, so the path no longer names the file
    // that received "one".
    fs::rename(logs, dir() / "saved");
    // A regular file now stands where the directory was, so opening the path fails with "not a
    // directory".
    WriteFile(logs, "plain file in the way");
    log->Infof("two");
    log->Warnf("three");
    // With the plain file gone, the expectations require the directory and file to be made again,
    // so "four" lands at the original path.
    fs::remove(logs);
    log->Infof("four");
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out_msgs;
  for (const std::string& line : SplitLines(r.out)) {
    out_msgs.push_back(nlohmann::json::parse(line)["msg"]);
  }
  EXPECT_THAT(out_msgs, ElementsAre("one", "two", "three", "four"));

  const std::vector<std::string> reports = SplitLines(r.err);
  // Exactly two reports are expected, one for "two" and one for "three", each written as one line
  // ending in a newline.
  ASSERT_EQ(reports.size(), 2u) << r.err;
  for (const std::string& report : reports) {
    // The report time is the date and time, an optional fraction, a numeric offset and a zone
    // abbreviation, followed by the failure text.
    EXPECT_THAT(report, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                     "(\\.[0-9]+)? [+-][0-9]{4} [^ ]* write error: open " +
                                     path.string() + ": not a directory"));
  }
  EXPECT_EQ(r.err.back(), '\n');

  const std::vector<std::string> file_lines = SplitLines(ReadFile(path));
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(file_lines[0])["msg"], "four");
  // "one" went to the file that moved along with its directory.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(dir() / "saved" / "app.log"))["msg"], "one");
}

TEST_F(LoggerTest, DeletedFileIsRecreatedWithTheNextEntryFirst) {
  const fs::path path = dir() / "app.log";
  ChildResult r = RunChild(StdoutTo::kPipe, [&] {
    absl::StatusOr<Logger> log = NewLogger({.write_to_file = true, .file_path = path.string()});
    if (!log.ok()) return ChildFailure(std::string(log.status().message()));
    log->Infof("before");
    fs::remove(path);
    log->Infof("after");
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An empty standard error shows that the recreation succeeded within the write itself, with no
  // failure reported.
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_EQ(SplitLines(r.out).size(), 2u);
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "after");
}

// Many threads log at once, with lines far longer than a pipe takes in one piece. Every line on
// standard output and in the file must be one whole entry, and each thread's entries must appear
// at most once and in order: all of them in the file, and on standard output all but those it
// reports as dropped.
TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  // 8 threads of 150 entries each make 1200 entries per sink.
  constexpr int kThreads = 8;
  constexpr int kEntries = 150;
  const auto message = [](int thread, int seq) {
    static const size_t kSizes[] = {0, 40, 900, 5000, 70000};
    // The size cycles with thread plus sequence, so every thread writes every size. Example:
    // thread 3, entry 1 gives index 4 and 70000 bytes. A message is at least its "t=.. n=.. "
    // prefix, so size 0 gives the prefix alone.
    const size_t size = kSizes[(thread + seq) % 5];
    std::string text = "t=" + std::to_string(thread) + " n=" + std::to_string(seq) + " ";
    for (size_t i = 0; text.size() < size; ++i) text += "ab\"\n\xc3\xa9<&>"[i % 10];
    return text;
  };
  const fs::path path = dir() / "concurrent" / "app.log";
  ChildResult r = RunChild(StdoutTo::kPipe, [&] {
    absl::StatusOr<Logger> log =
        NewLogger({.level = -1, .write_to_file = true, .file_path = path.string()});
    if (!log.ok()) return ChildFailure(std::string(log.status().message()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread logs through its own named handle, so the logger member can be checked
        // against the thread number parsed from the message.
        const Logger named = log->Named("T" + std::to_string(t));
        for (int n = 0; n < kEntries; ++n) {
          if (n % 2 == 0) {
            named.Infof("{}", message(t, n));
          } else {
            named.Debugf("{}", message(t, n));
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
  EXPECT_THAT(r.err, IsEmpty());

  for (const auto& [sink, text] :
       {std::pair<std::string, std::string>{"stdout", r.out}, {"file", ReadFile(path)}}) {
    SCOPED_TRACE(sink);
    // operator[] starts an unseen thread at 0, so its first entry may carry any sequence number of
    // at least 0.
    std::map<int, int> next;  // thread -> lowest sequence number still to come
    uint64_t received = 0;
    uint64_t reported = 0;  // entries the sink says it dropped
    for (const std::string& line : SplitLines(text)) {
      nlohmann::json entry;
      ASSERT_NO_THROW(entry = nlohmann::json::parse(line)) << line.substr(0, 200);
      const std::string msg = entry["msg"];
      unsigned long long dropped = 0;
      // sscanf returns 1 only when the whole literal prefix matches and a number follows, which is
      // how drop notices are told apart from entries.
      if (std::sscanf(msg.c_str(), "log sink /dev/stdout dropped %llu entries", &dropped) == 1) {
        EXPECT_EQ(sink, "stdout");
        EXPECT_EQ(entry["level"], "[WARN]");
        reported += dropped;
        continue;
      }
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(msg.c_str(), "t=%d n=%d", &t, &n), 2) << msg.substr(0, 100);
      EXPECT_EQ(entry["logger"], "[T" + std::to_string(t) + "]");
      // The bound is at least, not equal, because standard output may skip dropped entries;
      // raising it past each entry read still rejects repeats and entries out of order.
      EXPECT_GE(n, next[t]) << "thread " << t;
      EXPECT_EQ(msg, message(t, n));
      next[t] = n + 1;
      ++received;
    }
    // The file takes everything; standard output may drop entries of a burst larger than its
    // backlog while the reader falls behind, and then says how many.
    if (sink == "file") {
      EXPECT_EQ(reported, 0u);
      EXPECT_EQ(received, uint64_t{kThreads} * kEntries);
    } else {
      // On standard output, the entries received plus those reported as dropped must account for
      // all 1200.
      EXPECT_EQ(received + reported, uint64_t{kThreads} * kEntries);
    }
  }
}

class UdpReceiver {
 public:
  UdpReceiver() {
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back
    // for the child's address.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }

  int port() const { return port_; }

  // The datagrams already queued, without waiting.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    std::string buf(65536, '\0');
    for (;;) {
      // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop; a 65536-byte
      // buffer holds any UDP datagram whole.
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      got.push_back(buf.substr(0, static_cast<size_t>(n)));
    }
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(LoggerTest, UDPSinkGetsTheSameLines) {
  UdpReceiver receiver;
  const fs::path path = dir() / "udp.log";
  ChildResult r = RunChild(StdoutTo::kPipe, [&] {
    absl::StatusOr<Logger> log =
        NewLogger({.udp_address = "127.0.0.1:" + std::to_string(receiver.port()),
                   .write_to_file = true,
                   .file_path = path.string()});
    if (!log.ok()) return ChildFailure(std::string(log.status().message()));
    log->Infof("first {}", 1);
    log->Named("ConsulService").Warnf("second");
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());
  // Drain does not wait, so the check expects both datagrams to be queued by the time the child
  // has been reaped.
  const std::vector<std::string> datagrams = receiver.Drain();
  ASSERT_EQ(datagrams.size(), 2u);
  // Each datagram carries one whole line with its newline, so joined in order they equal standard
  // output byte for byte.
  EXPECT_EQ(datagrams[0] + datagrams[1], r.out);
  EXPECT_EQ(ReadFile(path), r.out);
}

TEST_F(LoggerTest, NewLoggerErrors) {
  // The regular file "plain" serves as a path component that is not a directory.
  WriteFile(dir() / "plain", "x");
  struct Case {
    std::string name;
    LoggerConfig config;
    std::string want;
  };
  const Case cases[] = {
      {"file without path", {.write_to_file = true}, "empty logs file path"},
      {"file below a plain file",
       {.write_to_file = true, .file_path = (dir() / "plain" / "sub" / "app.log").string()},
       "stat " + (dir() / "plain" / "sub").string() + ": not a directory"},
      {"file path is a directory",
       {.write_to_file = true, .file_path = dir().string()},
       "open " + dir().string() + ": is a directory"},
      {"udp without port",
       {.udp_address = "127.0.0.1"},
       "dial udp: address 127.0.0.1: missing port in address"},
      {"udp too many colons",
       {.udp_address = "::1:514"},
       "dial udp: address ::1:514: too many colons in address"},
      {"udp unclosed bracket",
       {.udp_address = "[::1:514"},
       "dial udp: address [::1:514: missing ']' in address"},
      {"udp bracket without port",
       {.udp_address = "[::1]"},
       "dial udp: address [::1]: missing port in address"},
      {"udp stray bracket",
       {.udp_address = "a]b:514"},
       "dial udp: address a]b:514: unexpected ']' in address"},
      {"udp port out of range",
       {.udp_address = "127.0.0.1:65536"},
       "dial udp: address 65536: invalid port"},
      {"udp empty port", {.udp_address = "127.0.0.1:"}, "dial udp: address : invalid port"},
      {"udp unknown service name",
       {.udp_address = "127.0.0.1:no-such-service-name"},
       "dial udp: lookup udp/no-such-service-name: unknown port"},
      {"udp NUL in host",
       {.udp_address = std::string("127.0.0.1\0evil:514", 18)},
       std::string("dial udp: lookup 127.0.0.1\0evil: no such host", 45)},
      // The UDP sink is opened before the file: its error wins.
      {"udp before file",
       {.udp_address = "x", .write_to_file = true},
       "dial udp: address x: missing port in address"},
  };
  for (const Case& c : cases) {
    // No child is needed here: each case fails while the logger is being built, before anything is
    // written.
    absl::StatusOr<Logger> log = NewLogger(c.config);
    ASSERT_FALSE(log.ok()) << c.name;
    EXPECT_EQ(log.status().message(), c.want) << c.name;
  }
}

TEST_F(LoggerTest, NewLoggerOpensOnlyWhatIsAskedFor) {
  struct Case {
    std::string name;
    LoggerConfig config;
    bool want_file;
  };
  const std::string nested = (dir() / "a" / "b" / "app.log").string();
  const Case cases[] = {
      {"file path ignored without WriteToFile", {.file_path = nested}, false},
      {"missing directory chain created", {.write_to_file = true, .file_path = nested}, true},
      {"udp numeric loopback", {.udp_address = "127.0.0.1:9"}, false},
      {"udp ipv6 loopback", {.udp_address = "[::1]:9"}, false},
      {"udp empty host", {.udp_address = ":9"}, false},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Logger> log = NewLogger(c.config);
    // Only the IPv6 case may fail, and only with an error that mentions connect; any other failure
    // still fails the test below.
    if (!log.ok() && c.config.udp_address == "[::1]:9" &&
        log.status().message().find("connect") != absl::string_view::npos) {
      continue;  // a host without IPv6
    }
    ASSERT_TRUE(log.ok()) << c.name << ": " << log.status();
    EXPECT_EQ(fs::exists(nested), c.want_file) << c.name;
    // The top directory is checked too, because creating only part of the chain would leave it
    // behind.
    EXPECT_EQ(fs::exists(dir() / "a"), c.want_file) << c.name;
    std::error_code ignored;
    // The error_code overload keeps a missing directory from being an error, and each case starts
    // without "a".
    fs::remove_all(dir() / "a", ignored);
  }
}

}  // namespace
}  // namespace kms::logger
