// The plain line logger and the process-exit helper.
//
// Messages written here go to standard error, one line per message, after the local date and
// time ("2006/01/02 15:04:05 "). It serves the start-up messages of the service and the few
// texts that must appear before or outside the structured logger. It knows nothing of the
// service itself.
//
// Thread-safety: every function may be called from any thread at any time. Each message is
// written with one write(2) call on file descriptor 2 while the reader keeps up, so lines of
// concurrent writers do not interleave; a reader that stops costs a caller at most kStderrWait. The
// module holds no state of its own.
//
// Every way the process ends on purpose goes through Exit, which flushes the C streams and
// leaves with _exit: other threads (servers, timers) may still be running, and running static
// destructors under them would race.
#ifndef KMS_PKG_LINELOG_LINELOG_H_
#define KMS_PKG_LINELOG_LINELOG_H_

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "fmt/core.h"

namespace kms::linelog {

// Returns the line written for `msg` at time `t`: the local date and time as
// "YYYY/MM/DD hh:mm:ss", a blank, then `msg`, plus a line feed unless `msg` already ends with
// one. The local zone is the C library's (TZ honoured).
std::string FormatLine(std::time_t t, std::string_view msg);

// The longest Print waits for standard error to take a line. A reader that has stopped (a full
// pipe) must not hold the thread that prints, the Consul re-registration or the shutdown; the
// line is lost instead.
inline constexpr std::chrono::milliseconds kStderrWait{1000};

// Writes `msg` as one line on standard error with the current local date and time in front.
// A write failure is not reported: there is nowhere left to report it.
void Print(std::string_view msg);

// Formats with fmt (`{}` placeholders) and writes the result as Print does.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `msg` as Print does, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view msg);

// Ends the process with exit status `code`: flushes stdout and stderr, then calls _exit, so
// no static destructor or atexit handler runs while other threads are still alive.
[[noreturn]] void Exit(int code);

}  // namespace kms::linelog

#endif  // KMS_PKG_LINELOG_LINELOG_H_
