// Test support: a named pipe that a faulty reader may block on in open, and a guard that frees
// such a reader after a deadline by opening the pipe's write end for a moment, so that a
// regression fails its test instead of hanging the run. For tests only.
//
// Threads: the guard runs one thread of its own, stopped and joined by the destructor.
#ifndef KMS_PKG_FILES_FIFO_RELEASER_H_
#define KMS_PKG_FILES_FIFO_RELEASER_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kms::files::testing {

class FifoReleaser {
 public:
  // Makes a named pipe at `path` (false from ok() when that fails) and, from `deadline` on,
  // keeps opening and closing its write end until destroyed.
  explicit FifoReleaser(std::string path,
                        std::chrono::milliseconds deadline = std::chrono::seconds(5))
      : path_(std::move(path)), ok_(::mkfifo(path_.c_str(), 0600) == 0) {
    if (!ok_) return;
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, deadline, [this] { return stop_; })) return;
      // Bounded: the destructor sets stop_ once the reader under test has returned.
      while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  ~FifoReleaser() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  FifoReleaser(const FifoReleaser&) = delete;
  FifoReleaser& operator=(const FifoReleaser&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const bool ok_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kms::files::testing

#endif  // KMS_PKG_FILES_FIFO_RELEASER_H_
