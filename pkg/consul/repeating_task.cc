/*
 * Runs one step repeatedly on a thread of its own. Loop waits on wake_ for the interval and
 * returns as soon as stopping_ is set. Stop sets that flag under mu_, wakes the wait and joins the
 * thread.
 */
#include "pkg/consul/repeating_task.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "pkg/errors/errors.h"

namespace kms::consul {
namespace {

// Far beyond any process lifetime, and small enough that "now + pause" cannot overflow.
constexpr std::chrono::nanoseconds kLongestPause = std::chrono::hours(24 * 365 * 100);

}  // namespace

absl::StatusOr<std::unique_ptr<RepeatingTask>> RepeatingTask::Start(
    std::chrono::nanoseconds interval, std::function<void()> step) {
  // The task is built before its thread, so the raw pointer the thread captures always refers to a
  // live object; the destructor's Stop joins before that object goes.
  std::unique_ptr<RepeatingTask> task(new RepeatingTask(interval, std::move(step)));
  try {
    task->thread_ = std::thread([t = task.get()] { t->Loop(); });
  } catch (const std::system_error& e) {
    // std::thread reports a failure to create a thread as std::system_error; its error code
    // becomes the status.
    return errors::OpError("start re-registration thread", e.code().value());
  }
  return task;
}

RepeatingTask::RepeatingTask(std::chrono::nanoseconds interval, std::function<void()> step)
    : interval_(std::min(interval, kLongestPause)), step_(std::move(step)) {}

RepeatingTask::~RepeatingTask() { Stop(); }

void RepeatingTask::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard<std::mutex> joining(join_mu_);
  // Called from the loop's own thread, join would throw, so it is skipped there.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RepeatingTask::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    // The lock is released around the step so Stop can set stopping_ while a run is in progress;
    // the next wait then returns at once.
    lock.unlock();
    step_();
    lock.lock();
  }
}

}  // namespace kms::consul
