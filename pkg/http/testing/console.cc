/*
 * A pipe captures what the logger writes. Fill drains the pipe into text_ without blocking; Read
 * then takes everything from text_, and Line takes one terminated line.
 */
#include "pkg/http/testing/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "gtest/gtest.h"

namespace kms::http::testing {

// The non-blocking read end lets Fill stop when the pipe is empty instead of waiting.
Console::Console() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }

Console::~Console() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

void Console::Fill() {
  char buf[8192];
  for (ssize_t n; (n = read(fds_[0], buf, sizeof(buf))) > 0;) text_.append(buf, n);
}

std::string Console::Read() {
  Fill();
  return std::exchange(text_, {});
}

std::string Console::Line() {
  Fill();
  const size_t nl = text_.find('\n');
  if (nl == std::string::npos) return "";
  std::string line = text_.substr(0, nl + 1);
  text_.erase(0, nl + 1);
  return line;
}

}  // namespace kms::http::testing
