// The HTTP framework's own console logger: the start line, diagnostics of the HTTP layer and
// panic reports. It is separate from the process's structured logger but may share its output
// (standard output), so every line is handed to the OS whole.
//
// Writing never waits on a reader: lines go through a logger::StreamSink, so while the console
// is not read (a full pipe) a serving thread that reports something goes on at once; lines that
// do not fit the sink's bounded backlog are dropped, counted, and announced by one line
// ("http: console dropped N lines") once the console takes output again.
//
// Thread-safe: the sink serialises lines under a lock of its own, so a panic report is never
// interleaved with another of its lines. The logger does not own its file descriptor.
#ifndef KMS_PKG_HTTP_FRAMEWORK_LOGGER_H_
#define KMS_PKG_HTTP_FRAMEWORK_LOGGER_H_

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/logger/stream_sink.h"

namespace kms::http {

// The framework's name: the "prefix" of its JSON lines and the prefix of its diagnostics.
inline constexpr std::string_view kFrameworkName = "http";

class FrameworkLogger {
 public:
  // Writes to `fd` (not owned; must stay open for the logger's life).
  explicit FrameworkLogger(int fd);

  FrameworkLogger(const FrameworkLogger&) = delete;
  FrameworkLogger& operator=(const FrameworkLogger&) = delete;

  // A plain print, never filtered: one JSON line {"time","level":"-","prefix","file","line",
  // "message"} naming the caller's source file (base name) and line. (The builtins give the
  // caller's place like std::source_location, which clang 14 lacks with this libstdc++; the
  // fuzz build uses clang 14.)
  void Print(std::string_view message, const char* file = __builtin_FILE(),
             unsigned line = __builtin_LINE());

  // A diagnostic of the HTTP layer: "<framework name>: <text>" on a line of its own.
  void Diagnostic(std::string_view text);

  // Writes `text` unchanged (the caller supplies the line feed) as one whole line, or queues or
  // drops it when the console is behind; never blocks.
  void Write(std::string_view text);

  // The output descriptor, e.g. for terminal detection.
  int fd() const { return fd_; }

 private:
  const int fd_;
  logger::StreamSink sink_;
};

// `t` in local time as RFC 3339 with up to nine fractional digits, trailing zeros (and a bare
// ".") dropped, "Z" for a zero offset: "2026-12-14T08:07:27.1234+01:00".
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);

// The same line Print writes for `message` at `t` from `file`:`line`, without the lock or write.
std::string FormatPrintLine(std::chrono::system_clock::time_point t, std::string_view file,
                            unsigned line, std::string_view message);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_FRAMEWORK_LOGGER_H_
