#include "pkg/linelog/linelog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "pkg/files/write_all.h"

namespace kms::linelog {
namespace {

// localtime_r need not read TZ by itself; do it once before the first conversion.
void InitTimeZone() {
  static std::once_flag once;
  std::call_once(once, [] { ::tzset(); });
}

}  // namespace

std::string FormatLine(std::time_t t, std::string_view msg) {
  std::tm tm{};
  char prefix[64];
  size_t len = 0;
  if (::localtime_r(&t, &tm) != nullptr) {
    len = std::strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
  }
  std::string line;
  line.reserve(len + msg.size() + 1);
  line.append(prefix, len);
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view msg) {
  InitTimeZone();
  // Nowhere is left to report a failing standard error.
  files::WriteAllWithin(STDERR_FILENO, FormatLine(std::time(nullptr), msg), "/dev/stderr",
                        kStderrWait)
      .IgnoreError();
}

void Fatal(std::string_view msg) {
  Print(msg);
  Exit(1);
}

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace kms::linelog
