// Test support: the framework's console as a pipe the test reads back without waiting. The
// logger writes a line at once while the pipe has room, so a line is there when the request
// that reported it has been answered.
//
// Not thread-safe; one test thread reads.
#ifndef KMS_PKG_HTTP_TESTING_CONSOLE_H_
#define KMS_PKG_HTTP_TESTING_CONSOLE_H_

#include <string>

namespace kms::http::testing {

class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The descriptor to hand the framework's logger (owned by the Console).
  int write_fd() const { return fds_[1]; }
  // Everything written and not yet read.
  std::string Read();
  // The next whole line written (with its line feed); "" when there is none.
  std::string Line();

 private:
  // Moves what the pipe holds into text_.
  void Fill();

  int fds_[2] = {-1, -1};
  std::string text_;
};

}  // namespace kms::http::testing

#endif  // KMS_PKG_HTTP_TESTING_CONSOLE_H_
