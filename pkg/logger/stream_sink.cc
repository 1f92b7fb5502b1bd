#include "pkg/logger/stream_sink.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/errors/errors.h"

namespace kms::logger {
namespace {

using Clock = std::chrono::steady_clock;

// How long the writer thread sleeps in one poll, so that a stop is noticed soon.
constexpr int kPollSliceMs = 100;
// Buffer capacity kept between bursts.
constexpr size_t kKeptCapacity = 64 * 1024;

uint64_t CountLines(std::string_view data) {
  return static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
}

}  // namespace

StreamSink::StreamSink(int fd, std::string name, DropReport report)
    : fd_(fd), stream_(fd), name_(std::move(name)), report_(std::move(report)) {}

StreamSink::~StreamSink() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    stop_deadline_ = Clock::now() + kDrainWait;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

absl::Status StreamSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Idle()) {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = stream_.TryWrite(line.substr(done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      if (n == 0) return absl::UnknownError("write " + name_ + ": short write");
      return errors::PathError("write", name_, errno);
    }
    if (done == line.size()) return absl::OkStatus();
    // The rest of a started line is always kept, whatever the backlog holds, so the next line
    // never lands in the middle of this one.
    Enqueue(line.substr(done));
  } else if (backlog_.size() + in_flight_ + line.size() > kBacklogLimit) {
    ++dropped_;
    dropped_total_.fetch_add(1, std::memory_order_relaxed);
    return absl::OkStatus();
  } else {
    Enqueue(line);
  }
  return absl::OkStatus();
}

void StreamSink::Enqueue(std::string_view data) {
  backlog_.append(data);
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { WriterLoop(); });
    } catch (const std::system_error&) {
      // No thread to feed the stream: the backlog is lost, and reported as such when a later
      // line finds the stream taking data again.
      const uint64_t lost = std::max<uint64_t>(1, CountLines(backlog_));
      dropped_ += lost;
      dropped_total_.fetch_add(lost, std::memory_order_relaxed);
      backlog_.clear();
      return;
    }
  }
  wake_.notify_one();
}

bool StreamSink::WaitIdle(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  return idle_.wait_until(lock, deadline, [this] { return Idle(); });
}

absl::Status StreamSink::Sync() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    WaitIdle(lock, Clock::now() + kDrainWait);
  }
  if (::fsync(fd_) != 0) return errors::PathError("sync", name_, errno);
  return absl::OkStatus();
}

uint64_t StreamSink::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void StreamSink::WriterLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  std::string chunk;
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !backlog_.empty(); });
    if (backlog_.empty() || (stop_ && Clock::now() >= stop_deadline_)) break;
    chunk.clear();
    chunk.swap(backlog_);
    in_flight_ = chunk.size();
    writing_ = true;
    lock.unlock();

    size_t done = 0;
    bool failed = false;
    while (done < chunk.size()) {
      const ssize_t n = stream_.TryWrite(std::string_view(chunk).substr(done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        {
          std::lock_guard<std::mutex> check(mu_);
          if (stop_ && Clock::now() >= stop_deadline_) break;
        }
        pollfd p{stream_.poll_fd(), POLLOUT, 0};
        ::poll(&p, 1, kPollSliceMs);
        continue;
      }
      // The stream is gone (closed pipe, bad descriptor): what was queued cannot reach it.
      failed = true;
      break;
    }

    lock.lock();
    writing_ = false;
    in_flight_ = 0;
    if (done < chunk.size()) {
      const uint64_t lost = std::max<uint64_t>(1, CountLines(std::string_view(chunk).substr(done)));
      dropped_ += lost;
      dropped_total_.fetch_add(lost, std::memory_order_relaxed);
    } else if (dropped_ != 0 && !failed) {
      // The stream takes data again: say first how much it missed.
      backlog_.insert(0, report_(name_, dropped_));
      dropped_ = 0;
    }
    if (done < chunk.size() && !failed) break;  // stopped with the stream still full
    if (Idle()) {
      // A burst should not pin its buffers once the stream has caught up.
      if (backlog_.capacity() > kKeptCapacity) std::string().swap(backlog_);
      if (chunk.capacity() > kKeptCapacity) std::string().swap(chunk);
      idle_.notify_all();
    }
  }
  writing_ = false;
  idle_.notify_all();
}

}  // namespace kms::logger
