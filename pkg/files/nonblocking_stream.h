// A descriptor written without ever blocking the writer, for streams whose reader may stop
// (standard output or error on a pipe, a terminal, a socket).
//
// Bound once: a pipe, FIFO or terminal gets a non-blocking descriptor of its own on the same
// open object (the original descriptor's flags are left alone, as other processes may share
// them); a socket is written with MSG_DONTWAIT; where no descriptor of its own can be opened, a
// pipe is polled first and written PIPE_BUF bytes at a time. A regular file or block device
// never blocks for a reader and is written as it is.
//
// Threads: TryWrite may be called from any thread; the object is immutable after construction.
#ifndef KMS_PKG_FILES_NONBLOCKING_STREAM_H_
#define KMS_PKG_FILES_NONBLOCKING_STREAM_H_

#include <sys/types.h>

#include <string_view>

namespace kms::files {

class NonBlockingStream {
 public:
  // Binds to `fd` (not owned; must stay open for this object's life).
  explicit NonBlockingStream(int fd);
  ~NonBlockingStream();
  NonBlockingStream(const NonBlockingStream&) = delete;
  NonBlockingStream& operator=(const NonBlockingStream&) = delete;

  // Writes as much of `data` as the stream takes now. Returns the bytes written, or -1 with
  // errno set: EAGAIN when the stream is full, anything else when it is gone.
  ssize_t TryWrite(std::string_view data) const;

  // The descriptor written, to poll for POLLOUT.
  int poll_fd() const { return write_fd_; }

 private:
  enum class Mode { kAsIs, kNonBlocking, kSocket, kPollFirst };

  const int fd_;
  int write_fd_;
  Mode mode_ = Mode::kAsIs;
};

}  // namespace kms::files

#endif  // KMS_PKG_FILES_NONBLOCKING_STREAM_H_
