/*
 * Renders a log entry as one JSON line whose members hold bracketed text for the level, the local
 * timestamp, an optional logger name and caller position, and finally the message. The field
 * encoders append raw text to a caller-owned string. EncodeEntry clears one scratch string before
 * each encoder, then copies the scratch into the line as an escaped member through AppendMember.
 */
#include "pkg/logger/encoder.h"

#include <iterator>

#include "fmt/format.h"
#include "pkg/text/json_string.h"
#include "pkg/timefmt/local_time.h"

namespace kms::logger {
namespace {

// Values without a case return an empty view, which CustomLevelEncoder takes as off the scale.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  return {};
}

void AppendMember(std::string_view key, std::string_view value, std::string& line) {
  line.push_back('"');
  line.append(key);
  line.append("\":\"");
  AppendJsonEscaped(value, line);
  line.push_back('"');
}

}  // namespace

void SyslogTimeEncoder(const std::tm& local, int millisecond, std::string& out) {
  // Two extra bytes leave room for the brackets around the longest text WriteLocalTime can write.
  char buf[timefmt::kMaxWrittenSize + 2];
  char* p = buf;
  *p++ = '[';
  // Milliseconds are scaled by a million into nanoseconds, so 93 ms is passed as 93000000.
  p = timefmt::WriteLocalTime<timefmt::kLogStamp>(local, millisecond * 1'000'000L, p);
  *p++ = ']';
  out.append(buf, static_cast<size_t>(p - buf));
}

void SyslogTimeEncoder(std::chrono::system_clock::time_point t, std::string& out) {
  using std::chrono::floor;
  const auto seconds = floor<std::chrono::seconds>(t);
  // Flooring to whole seconds first keeps the fraction non-negative before the epoch: -500 ms
  // floors to -1 s, leaving 500 ms, printed as 23:59:59.500.
  const auto millis = floor<std::chrono::milliseconds>(t - seconds).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&tt, &local);
  SyslogTimeEncoder(local, static_cast<int>(millis), out);
}

void CustomLevelEncoder(Level level, std::string& out) {
  out.push_back('[');
  if (std::string_view name = LevelName(level); !name.empty()) {
    out.append(name);
  } else {
    fmt::format_to(std::back_inserter(out), "LEVEL({})", static_cast<int>(level));
  }
  out.push_back(']');
}

void CustomNameEncoder(std::string_view name, std::string& out) {
  out.push_back('[');
  out.append(name);
  out.push_back(']');
}

void CustomEncodeCaller(const Caller& caller, std::string& out) {
  out.push_back('[');
  if (!caller.defined) {
    out.append("undefined");
  } else {
    std::string_view path = caller.file;
    // Keeps the last directory and the file name. In /a/b/c.cc the last slash is at 4 and the one
    // before it at 2, so b/c.cc remains. The last > 0 test keeps /server.cc whole.
    if (size_t last = path.rfind('/'); last != std::string_view::npos && last > 0) {
      if (size_t prev = path.rfind('/', last - 1); prev != std::string_view::npos) {
        path.remove_prefix(prev + 1);
      }
    }
    out.append(path);
    out.push_back(':');
    fmt::format_int line(caller.line);
    out.append(line.data(), line.size());
  }
  out.push_back(']');
}

void AppendJsonEscaped(std::string_view text, std::string& out) {
  text::AppendJsonEscaped(out, text, text::JsonEscapeOptions{});
}

void EncodeEntry(const Entry& entry, std::string& scratch, std::string& line) {
  line.push_back('{');
  scratch.clear();
  CustomLevelEncoder(entry.level, scratch);
  AppendMember("level", scratch, line);

  line.push_back(',');
  scratch.clear();
  SyslogTimeEncoder(entry.local, entry.millisecond, scratch);
  AppendMember("ts", scratch, line);

  // The logger and caller members appear only for a non-empty name and a defined caller.
  if (!entry.name.empty()) {
    line.push_back(',');
    scratch.clear();
    CustomNameEncoder(entry.name, scratch);
    AppendMember("logger", scratch, line);
  }
  if (entry.caller.defined) {
    line.push_back(',');
    scratch.clear();
    CustomEncodeCaller(entry.caller, scratch);
    AppendMember("caller", scratch, line);
  }
  line.push_back(',');
  AppendMember("msg", entry.message, line);
  line.append("}\n");
}

}  // namespace kms::logger
