// Cost of one log call: a debug call below the threshold, an info entry written to standard
// output on /dev/null, and the same entry with the log file added (in a temporary directory).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "benchmark/benchmark.h"
#include "fmt/format.h"
#include "pkg/logger/encoder.h"
#include "pkg/logger/logger.h"

namespace kms::logger {
namespace {

namespace fs = std::filesystem;

// Points standard output at /dev/null while alive, so entries cost what the logger costs, not
// what a terminal costs. The benchmark report is written after it is restored.
class StdoutToDevNull {
 public:
  StdoutToDevNull() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutToDevNull() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kms-logger-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

Logger MustLogger(const LoggerConfig& config) {
  absl::StatusOr<Logger> log = NewLogger(config);
  if (!log.ok()) {
    std::cerr << "logger: " << log.status() << "\n";
    std::exit(1);
  }
  return *log;
}

// Standard output is bound when the logger is built: build it with standard output on /dev/null.
Logger MustLoggerOnDevNull(const LoggerConfig& config) {
  StdoutToDevNull redirect;
  return MustLogger(config);
}

void BM_DebugBelowThreshold(benchmark::State& state) {
  LoggerConfig config;
  config.level = 0;
  const Logger log = MustLogger(config);
  const std::string dcs = "[dc1 dc2]";
  for (auto _ : state) {
    benchmark::DoNotOptimize(&log);
    log.Debugf("availableDataCenters updated: {}", dcs);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DebugBelowThreshold);

// The logger's own work for one entry, without any system call: format the message, stamp it
// and encode the line into reused buffers.
void BM_FormatAndEncode(benchmark::State& state) {
  const std::string addr = "0.0.0.0:9090";
  std::tm local{};
  local.tm_year = 124;
  local.tm_mday = 5;
  local.tm_gmtoff = 3 * 3600;
  std::string message, scratch, line;
  for (auto _ : state) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    message.clear();
    fmt::format_to(std::back_inserter(message), "Start serve GRPC at {}", addr);
    Entry entry;
    entry.level = Level::kInfo;
    entry.local = local;
    entry.millisecond = static_cast<int>(now.tv_nsec / 1000000);
    entry.caller = {true, __FILE__, __LINE__};
    entry.message = message;
    line.clear();
    EncodeEntry(entry, scratch, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatAndEncode);

// The floor set by the machine: one write(2) of an entry-sized line to /dev/null.
void BM_BareWriteToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line(130, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
}
BENCHMARK(BM_BareWriteToDevNull);

void BM_InfoToStdout(benchmark::State& state) {
  static const Logger log = MustLoggerOnDevNull(LoggerConfig{});
  const std::string addr = "0.0.0.0:9090";
  std::optional<StdoutToDevNull> redirect;
  if (state.thread_index() == 0) redirect.emplace();
  for (auto _ : state) {
    log.Infof("Start serve GRPC at {}", addr);
  }
}
BENCHMARK(BM_InfoToStdout)->ThreadRange(1, 2)->UseRealTime();

void BM_InfoToStdoutAndFile(benchmark::State& state) {
  static const TempDir dir;
  LoggerConfig config;
  config.write_to_file = true;
  config.file_path = (dir.path / "logs" / "kms.log").string();
  static const Logger log = MustLoggerOnDevNull(config);
  const std::string addr = "0.0.0.0:9090";
  std::optional<StdoutToDevNull> redirect;
  if (state.thread_index() == 0) redirect.emplace();
  for (auto _ : state) {
    log.Infof("Start serve GRPC at {}", addr);
  }
  if (state.thread_index() == 0) {
    // The file grows with every iteration; start each run from an empty one.
    fs::remove(config.file_path);
  }
}
BENCHMARK(BM_InfoToStdoutAndFile)->ThreadRange(1, 2)->UseRealTime();

}  // namespace
}  // namespace kms::logger
