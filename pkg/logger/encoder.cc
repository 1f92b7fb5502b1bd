#include "pkg/logger/encoder.h"

#include <array>
#include <iterator>

#include "fmt/format.h"

namespace kms::logger {
namespace {

// Writes `value` (>= 0) as exactly `width` decimal digits at `p` and returns the end.
char* PutDigits(char* p, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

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

// Length of the valid UTF-8 sequence starting at s[0], or 0 when s[0] does not start one. The
// ranges reject overlong forms, surrogates and code points above U+10FFFF, so a bad sequence is
// replaced byte by byte.
size_t ValidUTF8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < need) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < need; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return need;
}

void AppendMember(std::string_view key, std::string_view value, std::string& line) {
  line.push_back('"');
  line.append(key);
  line.append("\":\"");
  AppendJSONEscaped(value, line);
  line.push_back('"');
}

}  // namespace

void SyslogTimeEncoder(const std::tm& local, int millisecond, std::string& out) {
  char buf[48];
  char* p = buf;
  *p++ = '[';
  const long year = local.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    p = PutDigits(p, year, 4);
  } else {
    p = fmt::format_to(p, "{}", year);
  }
  *p++ = '-';
  p = PutDigits(p, local.tm_mon + 1, 2);
  *p++ = '-';
  p = PutDigits(p, local.tm_mday, 2);
  *p++ = ' ';
  p = PutDigits(p, local.tm_hour, 2);
  *p++ = ':';
  p = PutDigits(p, local.tm_min, 2);
  *p++ = ':';
  p = PutDigits(p, local.tm_sec, 2);
  *p++ = '.';
  p = PutDigits(p, millisecond, 3);
  if (local.tm_gmtoff == 0) {
    *p++ = 'Z';
  } else {
    const long minutes = local.tm_gmtoff / 60;
    const long abs_minutes = minutes < 0 ? -minutes : minutes;
    *p++ = minutes < 0 ? '-' : '+';
    p = PutDigits(p, abs_minutes / 60 % 100, 2);
    *p++ = ':';
    p = PutDigits(p, abs_minutes % 60, 2);
  }
  *p++ = ']';
  out.append(buf, static_cast<size_t>(p - buf));
}

void SyslogTimeEncoder(std::chrono::system_clock::time_point t, std::string& out) {
  using std::chrono::floor;
  const auto seconds = floor<std::chrono::seconds>(t);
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

void AppendJSONEscaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr auto kNeedsEscape = [] {
    std::array<bool, 0x80> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
  }();
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no escaping in one append.
    size_t start = i;
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        if (kNeedsEscape[c]) break;
        ++i;
      } else {
        const size_t n = ValidUTF8Length(text.substr(i));
        if (n == 0) break;
        i += n;
      }
    }
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append("\\ufffd");  // one replacement per byte that is not valid UTF-8
        }
    }
    ++i;
  }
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
