/*
 * Formats the framework's console output and hands every line to one StreamSink; Print builds a
 * JSON object line, Diagnostic prefixes the framework name, and both end in Write.
 */
#include "pkg/http/framework_logger.h"

#include "fmt/format.h"
#include "pkg/http/json_writer.h"
#include "pkg/timefmt/local_time.h"

namespace kms::http {

FrameworkLogger::FrameworkLogger(int fd)
    : fd_(fd), sink_(fd, fmt::format("console (fd {})", fd), [](std::string_view, uint64_t n) {
        return fmt::format("{}: console dropped {} lines\n", kFrameworkName, n);
      }) {}

std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t) {
  return timefmt::FormatLocalTime(t, timefmt::kRfc3339Nano);
}

std::string FormatPrintLine(std::chrono::system_clock::time_point t, std::string_view file,
                            unsigned line, std::string_view message) {
  // Only the base name is kept: "/src/pkg/http/middleware.cc" becomes "middleware.cc"; a name
  // without a slash stays whole.
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out;
  out.reserve(message.size() + 160);
  out += "{\"time\":";
  AppendJsonString(out, FormatRfc3339Nano(t), false);
  out += ",\"level\":\"-\",\"prefix\":";
  AppendJsonString(out, kFrameworkName, false);
  out += ",\"file\":";
  AppendJsonString(out, file, false);
  out += ",\"line\":";
  // The line number is written as a JSON string, e.g. "42", not as a number.
  AppendJsonString(out, std::to_string(line), false);
  out += ",\"message\":";
  AppendJsonString(out, message, false);
  out += "}\n";
  return out;
}

void FrameworkLogger::Print(std::string_view message, const char* file, unsigned line) {
  Write(FormatPrintLine(std::chrono::system_clock::now(), file, line, message));
}

void FrameworkLogger::Diagnostic(std::string_view text) {
  Write(fmt::format("{}: {}\n", kFrameworkName, text));
}

void FrameworkLogger::Write(std::string_view text) {
  // A failure is dropped: a broken console leaves nowhere to report it.
  (void)sink_.Write(text);
}

}  // namespace kms::http
