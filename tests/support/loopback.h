// Loopback sockets for process-level tests: a descriptor that closes itself, a free port, a
// listener that never answers and a bounded connection to a port on 127.0.0.1.
#ifndef KMS_TESTS_SUPPORT_LOOPBACK_H_
#define KMS_TESTS_SUPPORT_LOOPBACK_H_

#include <utility>

namespace kms::testing {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, or -1.
int FreePort();

// A socket listening on 127.0.0.1:`port` (0: a free one) that nobody accepts from: connections
// complete in its backlog and are never answered, and the port stays taken while it is open.
// Sets `*bound` to the port; an empty Fd when the port cannot be had.
Fd Listen(int port, int* bound);

// A TCP connection to 127.0.0.1:`port`, or an empty Fd when nothing accepts there. The connect
// and every later send and receive give up after 2 s, so a silent peer cannot hang a test.
Fd Connect(int port);

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_LOOPBACK_H_
