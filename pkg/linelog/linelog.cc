#include "pkg/linelog/linelog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace kms::linelog {
namespace {

// localtime_r need not read TZ by itself; do it once before the first conversion.
void initTimeZone() {
  static std::once_flag once;
  std::call_once(once, [] { ::tzset(); });
}

// Writes all of `data` to `fd`. A pipe or terminal takes a whole line in one call; the loop
// only covers a partial write or an interrupted call.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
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
  initTimeZone();
  writeAll(STDERR_FILENO, FormatLine(std::time(nullptr), msg));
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
