#include "pkg/logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "pkg/logger/file_writer.h"
#include "pkg/logger/sinks.h"
#include "pkg/logger/stream_sink.h"
#include "pkg/timefmt/local_time.h"

namespace kms::logger {

// The sinks and the error output shared by a root handle and all its named children.
struct Logger::Output {
  std::vector<std::unique_ptr<Sink>> sinks;  // in order: stdout, UDP, file
  std::unique_ptr<StreamSink> error_output;  // standard error, for reports of failed writes
};

struct Logger::Core {
  std::shared_ptr<Output> output;
  std::string name;
};

namespace {

// Working buffers of one thread, kept between entries so that a steady stream of entries does
// not allocate.
struct Buffers {
  std::string message;
  std::string scratch;
  std::string line;
  bool busy = false;  // set while an entry is being made on this thread
};

thread_local Buffers tls_buffers;

// The broken-down local time of the last second this thread logged in. The zone offset only
// changes on whole seconds, so reusing it within a second gives exactly what localtime_r would.
struct LocalTimeCache {
  std::time_t second = std::numeric_limits<std::time_t>::min();
  std::tm local{};
};

thread_local LocalTimeCache tls_local_time;

const std::tm& LocalTime(std::time_t second) {
  LocalTimeCache& cache = tls_local_time;
  if (cache.second != second) {
    localtime_r(&second, &cache.local);
    cache.second = second;
  }
  return cache.local;
}

// The entry time as the report of a failed write shows it:
// "2024-03-05 14:07:21.093512345 +0300 MSK" (fraction without trailing zeros).
std::string ReportTime(const timespec& now) {
  std::string text;
  timefmt::AppendLocalTime(LocalTime(now.tv_sec), now.tv_nsec, timefmt::kGoDefault, text);
  return text;
}

// The warn entry a sink writes once it takes lines again after dropping some.
std::string DropEntry(std::string_view sink, uint64_t dropped) {
  static constexpr std::source_location kHere = std::source_location::current();
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string message = fmt::format("log sink {} dropped {} entries", sink, dropped);
  Entry entry;
  entry.level = Level::kWarn;
  entry.local = LocalTime(now.tv_sec);
  entry.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  entry.caller = {true, kHere.file_name(), kHere.line()};
  entry.message = message;
  std::string scratch, line;
  EncodeEntry(entry, scratch, line);
  return line;
}

// The same news on standard error, in the form of its other reports.
std::string DropReportLine(std::string_view sink, uint64_t dropped) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return fmt::format("{} log sink {} dropped {} entries\n", ReportTime(now), sink, dropped);
}

absl::Status JoinErrors(const std::vector<absl::Status>& failures) {
  if (failures.empty()) return absl::OkStatus();
  std::string text;
  for (const absl::Status& failure : failures) {
    if (!text.empty()) text += "; ";
    text.append(failure.message().data(), failure.message().size());
  }
  return absl::UnknownError(text);
}

}  // namespace

void Logger::Log(Level level, const std::source_location& location, fmt::string_view format,
                 fmt::format_args args) const {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);

  // A formatter that itself logs would re-enter on this thread; it gets buffers of its own.
  std::optional<Buffers> own;
  Buffers* buffers = &tls_buffers;
  if (buffers->busy) buffers = &own.emplace();
  buffers->busy = true;

  std::string& message = buffers->message;
  message.clear();
  try {
    fmt::vformat_to(std::back_inserter(message), format, args);
  } catch (const std::exception& e) {
    // Keep what the caller meant to say rather than dropping the entry.
    message.assign(format.data(), format.size());
    message += " (format error: ";
    message += e.what();
    message += ")";
  }

  Entry entry;
  entry.level = level;
  entry.local = LocalTime(now.tv_sec);
  entry.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  entry.name = core_->name;
  entry.caller.defined = location.file_name() != nullptr && location.file_name()[0] != '\0';
  entry.caller.file = entry.caller.defined ? location.file_name() : "";
  entry.caller.line = location.line();
  entry.message = message;

  std::string& line = buffers->line;
  line.clear();
  EncodeEntry(entry, buffers->scratch, line);

  Output& output = *core_->output;
  std::vector<absl::Status> failures;
  for (const std::unique_ptr<Sink>& sink : output.sinks) {
    if (absl::Status written = sink->Write(line); !written.ok()) {
      failures.push_back(std::move(written));
    }
    if (level > Level::kError) sink->Sync().IgnoreError();
  }
  // A rare giant entry should not pin its buffers' memory in this thread for good.
  constexpr size_t kKeptCapacity = 64 * 1024;
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
  if (message.capacity() > kKeptCapacity) std::string().swap(message);
  buffers->busy = false;

  if (!failures.empty()) {
    const absl::Status failed = JoinErrors(failures);
    const std::string report =
        ReportTime(now) + " write error: " + std::string(failed.message()) + "\n";
    output.error_output->Write(report).IgnoreError();
  }
}

void Logger::ExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  auto core = std::make_shared<Core>();
  core->output = core_->output;
  core->name = core_->name.empty() ? std::string(name) : core_->name + "." + std::string(name);
  return Logger(threshold_, std::move(core));
}

absl::Status Logger::Sync() const {
  std::vector<absl::Status> failures;
  for (const std::unique_ptr<Sink>& sink : core_->output->sinks) {
    if (absl::Status synced = sink->Sync(); !synced.ok()) failures.push_back(std::move(synced));
  }
  return JoinErrors(failures);
}

uint64_t Logger::DroppedEntries() const {
  const Output& output = *core_->output;
  uint64_t total = output.error_output->dropped_total();
  for (const std::unique_ptr<Sink>& sink : output.sinks) total += sink->dropped_total();
  return total;
}

const std::string& Logger::name() const { return core_->name; }

absl::Status CheckLoggerConfig(const LoggerConfig& config) {
  if (config.write_to_file && config.file_path.empty()) {
    return absl::InvalidArgumentError("empty logs file path");
  }
  return absl::OkStatus();
}

absl::StatusOr<Logger> NewLogger(const LoggerConfig& config) {
  auto output = std::make_shared<Logger::Output>();
  output->error_output = std::make_unique<StreamSink>(STDERR_FILENO, "/dev/stderr", DropReportLine);
  output->sinks.push_back(NewStdoutSink(DropEntry));
  if (!config.udp_address.empty()) {
    absl::StatusOr<std::unique_ptr<Sink>> udp = DialUdp(config.udp_address, DropEntry);
    if (!udp.ok()) return udp.status();
    output->sinks.push_back(*std::move(udp));
  }
  if (config.write_to_file) {
    if (absl::Status s = CheckLoggerConfig(config); !s.ok()) return s;
    absl::StatusOr<std::unique_ptr<FileWriter>> writer = NewFileWriter(config.file_path);
    if (!writer.ok()) return writer.status();
    output->sinks.push_back(NewFileSink(*std::move(writer)));
  }
  auto core = std::make_shared<Logger::Core>();
  core->output = std::move(output);
  return Logger(config.level, std::move(core));
}

}  // namespace kms::logger
