// A thread that runs one step again and again with a fixed pause between the end of one run and
// the start of the next, until it is stopped. Used for re-registration.
//
// Threads: the step runs on the task's own thread only, so two runs never overlap. Stop may be
// called from any thread (not from the step itself); it wakes the pause at once, waits for a
// run in progress to finish, and joins the thread. The destructor stops the task.
#ifndef KMS_PKG_CONSUL_REPEATING_TASK_H_
#define KMS_PKG_CONSUL_REPEATING_TASK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "absl/status/statusor.h"

namespace kms::consul {

class RepeatingTask {
 public:
  // Starts the thread: pause `interval`, run `step`, and again. `interval` must be positive.
  // Fails only when no thread can be created.
  static absl::StatusOr<std::unique_ptr<RepeatingTask>> Start(std::chrono::nanoseconds interval,
                                                              std::function<void()> step);
  ~RepeatingTask();
  RepeatingTask(const RepeatingTask&) = delete;
  RepeatingTask& operator=(const RepeatingTask&) = delete;

  // Ends the loop: no run starts after Stop returns. Idempotent.
  void Stop();

 private:
  RepeatingTask(std::chrono::nanoseconds interval, std::function<void()> step);
  void Loop();

  const std::chrono::nanoseconds interval_;
  const std::function<void()> step_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::mutex join_mu_;     // one joiner at a time
  std::thread thread_;
};

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_REPEATING_TASK_H_
