#include "pkg/http/framework_logger.h"

#include <ctime>
#include <iterator>

#include "fmt/format.h"
#include "pkg/http/json_writer.h"

namespace kms::http {

FrameworkLogger::FrameworkLogger(int fd)
    : fd_(fd), sink_(fd, fmt::format("console (fd {})", fd), [](std::string_view, uint64_t n) {
        return fmt::format("{}: console dropped {} lines\n", kFrameworkName, n);
      }) {}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  if (nanos < 0) {  // times before 1970 still print a forward fraction
    nanos += 1'000'000'000;
    secs -= std::chrono::seconds(1);
  }
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long abs_min = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs_min / 60,
                   abs_min % 60);
  }
  return out;
}

std::string FormatPrintLine(std::chrono::system_clock::time_point t, std::string_view file,
                            unsigned line, std::string_view message) {
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out;
  out.reserve(message.size() + 160);
  out += "{\"time\":";
  AppendJSONString(out, FormatRFC3339Nano(t), false);
  out += ",\"level\":\"-\",\"prefix\":";
  AppendJSONString(out, kFrameworkName, false);
  out += ",\"file\":";
  AppendJSONString(out, file, false);
  out += ",\"line\":";
  AppendJSONString(out, std::to_string(line), false);
  out += ",\"message\":";
  AppendJSONString(out, message, false);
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
