// The process-wide structured logger: levelled, fmt-formatted entries written as one JSON line
// each (see encoder.h for the line) to standard output and, when configured, to a UDP collector
// and a self-repairing log file (file_writer.h).
//
// Usage:
//   absl::StatusOr<kms::logger::Logger> log = kms::logger::NewLogger(config);
//   if (!log.ok()) return kms::errors::Wrap(log.status(), "init logger");
//   log->Infof("Start serve GRPC at {}", addr);
//   kms::logger::Logger consul = log->Named("ConsulService");
//
// Formats are fmt's, checked at compile time against the argument types: where a message of the
// service is written with "%v", "%s" or "%d", the same text is used here with "{}" in their place.
// The format must be a literal; a text known only at run time is passed as an argument
// (`Infof("{}", text)`). An error is passed as its text: `std::string(status.message())`
// (fmt knows neither absl::Status nor absl::string_view). Each call records the file and line of
// the statement that makes it.
//
// Ownership and threads: a Logger is a small value handle onto an immutable core shared by all
// its copies and named children; the sinks live as long as any handle does and are never closed
// before that. Every method may be called from any number of threads at once without outside
// locking. Each entry is encoded in a per-thread buffer and handed whole to each sink, so
// concurrent lines never interleave; the file sink and the error output (standard error) each
// take a lock of their own. A call below the threshold costs one comparison: nothing is formatted,
// no clock is read and no caller is taken.
//
// No call waits on a reader of the output. Standard output and error go to where they pointed
// when the logger was built, written without blocking; what a full pipe, terminal or socket does
// not take waits in a bounded backlog fed to it by a writer thread, and past that bound entries
// are dropped and counted (the UDP socket drops at once). Once the output takes data again it
// gets the warn entry "log sink /dev/stdout dropped N entries" (standard error a plain line of
// the same words). Entries above error level and Sync wait at most one second per output for
// its backlog, so a fatal entry reaches every sink that can take it and shutdown stays bounded.
#ifndef KMS_PKG_LOGGER_LOGGER_H_
#define KMS_PKG_LOGGER_LOGGER_H_

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "fmt/core.h"
#include "pkg/logger/encoder.h"

namespace kms::logger {

// What NewLogger builds from.
struct LoggerConfig {
  // The lowest level written: -1 debug, 0 info, 1 warn, 2 error, 3 dpanic, 4 panic, 5 fatal;
  // 6 or more writes nothing.
  std::int8_t level = 0;
  // "host:port" of a UDP log collector; empty means no UDP sink.
  std::string udp_address;
  // Adds the log file at file_path as a sink.
  bool write_to_file = false;
  // Path of the log file; read only when write_to_file is set.
  std::string file_path;
};

// A compile-time checked fmt format string together with the position of the statement that
// passes it. Made implicitly from a string literal at the call site; never spelled out.
template <typename... Args>
struct FormatString {
  template <typename S>
  requires std::is_convertible_v<const S&, fmt::string_view>
  consteval FormatString(const S& text,
                         std::source_location location = std::source_location::current())
      : text(text), location(location) {}

  fmt::format_string<Args...> text;
  std::source_location location;
};

// A handle on the logger. Cheap to copy (one shared pointer); immutable once made.
class Logger {
 public:
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

  // Writes a debug entry. `format` uses fmt syntax ("{}") and is checked against `args`.
  template <typename... Args>
  void Debugf(FormatString<std::type_identity_t<Args>...> format, Args&&... args) const {
    if (Enabled(Level::kDebug)) Log(Level::kDebug, format.location, format.text, MakeArgs(args...));
  }

  // Writes an info entry.
  template <typename... Args>
  void Infof(FormatString<std::type_identity_t<Args>...> format, Args&&... args) const {
    if (Enabled(Level::kInfo)) Log(Level::kInfo, format.location, format.text, MakeArgs(args...));
  }

  // Writes a warn entry.
  template <typename... Args>
  void Warnf(FormatString<std::type_identity_t<Args>...> format, Args&&... args) const {
    if (Enabled(Level::kWarn)) Log(Level::kWarn, format.location, format.text, MakeArgs(args...));
  }

  // Writes an error entry.
  template <typename... Args>
  void Errorf(FormatString<std::type_identity_t<Args>...> format, Args&&... args) const {
    if (Enabled(Level::kError)) Log(Level::kError, format.location, format.text, MakeArgs(args...));
  }

  // Writes a fatal entry (when the threshold allows it), flushes the sinks and ends the process
  // with exit status 1 (always, even when nothing was written). No destructors run; other
  // threads are not stopped first.
  template <typename... Args>
  [[noreturn]] void Fatalf(FormatString<std::type_identity_t<Args>...> format,
                           Args&&... args) const {
    if (Enabled(Level::kFatal)) Log(Level::kFatal, format.location, format.text, MakeArgs(args...));
    ExitProcess(1);
  }

  // A handle whose entries carry the name `name`, or "<this name>.<name>" when this handle is
  // named already. An empty `name` returns this same handle. This handle is not changed.
  Logger Named(std::string_view name) const;

  // Flushes every sink in order (standard output, UDP, file) and returns the failures joined by
  // "; ", or OK. Waits at most one second for standard output's backlog. Only standard output
  // has a real flush (fsync); on a pipe or terminal it fails with
  // "sync /dev/stdout: invalid argument".
  absl::Status Sync() const;

  // True when an entry at `level` is written; the threshold is fixed when the logger is built.
  bool Enabled(Level level) const { return static_cast<std::int8_t>(level) >= threshold_; }

  // Entries that any output (standard output and error, UDP) has dropped since the logger was
  // built because it could not take them. Cheap; any thread.
  uint64_t DroppedEntries() const;

  // The handle's name; empty for the root handle.
  const std::string& name() const;

  // True when both refer to the same handle (one is a copy of the other).
  friend bool operator==(const Logger& a, const Logger& b) { return a.core_ == b.core_; }

 private:
  struct Output;
  struct Core;
  friend absl::StatusOr<Logger> NewLogger(const LoggerConfig& config);

  // What NewLogger checks of `config` before it opens anything: "empty logs file path" when a file
  // is asked for without a path.
  absl::Status CheckLoggerConfig(const LoggerConfig& config);

  Logger(std::int8_t threshold, std::shared_ptr<const Core> core)
      : threshold_(threshold), core_(std::move(core)) {}

  template <typename... Args>
  static auto MakeArgs(Args&... args) {
    return fmt::make_format_args(args...);
  }

  // Formats, stamps, encodes and writes one entry at an enabled `level`.
  void Log(Level level, const std::source_location& location, fmt::string_view format,
           fmt::format_args args) const;

  // Flushes the C streams and leaves with _exit: static destructors must not run while other
  // threads are still using what they would destroy.
  [[noreturn]] static void ExitProcess(int code);

  std::int8_t threshold_;
  std::shared_ptr<const Core> core_;
};

// Builds the logger: standard output always; a UDP socket connected to config.udp_address when it
// is set; the log file at config.file_path when config.write_to_file is set. Errors: "empty logs
// file path" when a file is asked for without a path, otherwise the error of opening a sink
// unchanged (e.g. "stat /x/y: not a directory", "dial udp: address x: missing port in address").
absl::StatusOr<Logger> NewLogger(const LoggerConfig& config);

// What NewLogger checks of `config` before it opens anything: "empty logs file path" when a file
// is asked for without a path.
absl::Status CheckLoggerConfig(const LoggerConfig& config);

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_LOGGER_H_
