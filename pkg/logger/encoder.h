// The line format of the structured log: levels, the four field encoders and the JSON line.
//
// Every entry becomes one compact JSON object on one line:
//   {"level":"[INFO]","ts":"[2024-03-05 14:07:21.093+03:00]","logger":"[A.B]",
//    "caller":"[proto/server.cc:41]","msg":"..."}
// followed by a single line feed. "logger" is left out for an unnamed handle and "caller" when
// the calling statement is unknown.
//
// The encoders take explicit values (a broken-down time, a level, a name, a source position) so
// that each can be checked on its own; they append raw text to a caller-owned string and never
// allocate beyond growing it. Everything here is stateless and safe from any thread, except that
// SyslogTimeEncoder(time_point) asks the C library for the local zone (localtime_r, TZ honoured).
#ifndef KMS_PKG_LOGGER_ENCODER_H_
#define KMS_PKG_LOGGER_ENCODER_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kms::logger {

// Severity of an entry. The numbers are the ones the configuration holds; any other int8 value
// is a valid level too and prints as "LEVEL(n)".
enum class Level : std::int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// Where an entry was logged from. `defined` is false when the position is unknown.
struct Caller {
  bool defined = false;
  std::string_view file;  // the source path as the build recorded it, '/'-separated
  std::uint32_t line = 0;
};

// Appends "[YYYY-MM-DD hh:mm:ss.mmm±hh:mm]" (or "...mmmZ]" for a zero offset) for the local time
// `local` and `millisecond` (0..999). The zone offset is `local.tm_gmtoff` seconds east of UTC;
// seconds of the offset are not printed.
void SyslogTimeEncoder(const std::tm& local, int millisecond, std::string& out);

// Appends the text above for the instant `t` in the process's local zone, as localtime_r resolves
// it. Milliseconds are truncated, not rounded.
void SyslogTimeEncoder(std::chrono::system_clock::time_point t, std::string& out);

// Appends "[" + the printed level name + "]", e.g. "[INFO]", or "[LEVEL(9)]" off the scale.
void CustomLevelEncoder(Level level, std::string& out);

// Appends "[" + `name` + "]".
void CustomNameEncoder(std::string_view name, std::string& out);

// Appends "[" + the trimmed path + ":" + line + "]", or "[undefined]" for an unknown caller.
// The trimmed path keeps the last directory and the file name ("proto/server.cc") when the path
// holds at least two slashes, and the whole path otherwise.
void CustomEncodeCaller(const Caller& caller, std::string& out);

// Appends `text` escaped for a JSON string (without quotes): backslash and double quote get a
// backslash; line feed, carriage return and tab become \n \r \t; other bytes below 0x20 become
// \u00xx (lowercase hex); each byte that is not part of valid UTF-8 becomes \ufffd; everything
// else, including '<', '>', '&' and non-ASCII characters, is copied unchanged.
void AppendJsonEscaped(std::string_view text, std::string& out);

// One entry, as handed to EncodeEntry. Views must outlive the call.
struct Entry {
  Level level = Level::kInfo;
  std::tm local{};  // local time of the entry, with tm_gmtoff set
  int millisecond = 0;
  std::string_view name;  // empty for the root handle
  Caller caller;
  std::string_view message;
};

// Appends the complete line for `entry`, ending with one line feed. `scratch` is working space
// whose contents are replaced; reusing it (and `line`) across entries avoids allocation.
void EncodeEntry(const Entry& entry, std::string& scratch, std::string& line);

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_ENCODER_H_
