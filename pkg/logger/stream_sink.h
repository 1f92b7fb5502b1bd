// A log sink on a stream that may stop taking data (standard output or error on a pipe, a
// terminal or a socket) and must never stall the thread that logs.
//
// Every line is first tried with a non-blocking write from the logging thread, so while the
// reader keeps up a line is on the stream when Write returns. What the stream does not take at
// once (the rest of a line, and every later line until the stream catches up) goes to a backlog
// of at most kBacklogLimit bytes that a writer thread of the sink's own feeds to the stream as
// it drains. A line that does not fit in the backlog is dropped and counted; once the backlog
// has drained, the sink writes the line its DropReport makes for that count. Bytes of one line
// are never separated by bytes of another: a line once started is always finished first.
//
// A regular file or block device never blocks and is written directly, as before. The stream is
// bound when the sink is made, as files::NonBlockingStream binds it.
//
// Threads: Write and Sync may be called from any number of threads; one lock of the sink's own
// covers the direct write and the backlog, held only for non-blocking work. The writer thread
// starts at the first line the stream does not take and ends with the sink. Sync and the
// destructor wait for the backlog for at most kDrainWait each, so shutdown is bounded.
#ifndef KMS_PKG_LOGGER_STREAM_SINK_H_
#define KMS_PKG_LOGGER_STREAM_SINK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "pkg/files/nonblocking_stream.h"
#include "pkg/logger/sinks.h"

namespace kms::logger {

class StreamSink final : public Sink {
 public:
  // Bytes held for a stream that is behind; beyond it, new lines are dropped.
  static constexpr size_t kBacklogLimit = 4 << 20;
  // The longest that Sync and the destructor wait for the backlog to drain.
  static constexpr std::chrono::milliseconds kDrainWait{1000};

  // Writes to `fd` (not owned, must stay open for the sink's life), named `name` in errors
  // ("write /dev/stdout: broken pipe"). `report` makes the line announcing dropped lines.
  StreamSink(int fd, std::string name, DropReport report);
  ~StreamSink() override;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  // Writes `line` or queues it, without waiting on the stream. Errors of the stream itself
  // (a closed pipe, a bad descriptor) are returned; a dropped line is not an error.
  absl::Status Write(std::string_view line) override;

  // Waits up to kDrainWait for the backlog to reach the stream, then fsyncs the descriptor:
  // on a pipe or terminal that fails with "sync <name>: invalid argument".
  absl::Status Sync() override;

  // Lines dropped and not yet reported.
  uint64_t dropped() const;
  uint64_t dropped_total() const override { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  // Queues `data` and wakes the writer thread, starting it when needed.
  void Enqueue(std::string_view data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True when nothing waits for the stream.
  bool Idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return backlog_.empty() && !writing_; }
  // Waits until Idle or `deadline`; true when Idle.
  bool WaitIdle(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WriterLoop();

  const int fd_;  // the descriptor as given, for fsync
  const files::NonBlockingStream stream_;
  const std::string name_;
  const DropReport report_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the writer thread: backlog or stop
  std::condition_variable idle_;  // Sync: the backlog has drained
  std::string backlog_ ABSL_GUARDED_BY(mu_);
  size_t in_flight_ ABSL_GUARDED_BY(mu_) = 0;  // bytes the writer thread holds
  bool writing_ ABSL_GUARDED_BY(mu_) = false;  // the writer thread holds bytes
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> dropped_total_{0};  // every line ever dropped; read without mu_
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point stop_deadline_ ABSL_GUARDED_BY(mu_);
  std::thread writer_;  // started under mu_, joined by the destructor
};

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_STREAM_SINK_H_
