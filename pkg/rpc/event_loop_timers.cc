// EventLoop's deadlines and periodic work: handshake and idle deadlines, the end of an accept
// back-off, retries of credit waiting for the shared budget, ticks of watched connections, and
// the one timer that wakes the loop for the earliest of them.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/rpc/connection.h"
#include "pkg/rpc/event_loop.h"

namespace kms::rpc::internal {
namespace {

// How often credit withheld for the shared request budget is retried: room freed by another
// loop is not announced. A retry round runs only when at least kBudgetRetryRoom bytes or a pass
// are free, so a budget held full costs a couple of loads per period, not a walk over every
// waiting connection.
constexpr std::chrono::milliseconds kBudgetRetry(2);
constexpr size_t kBudgetRetryRoom = 4096;
// How often connections holding bytes are asked to shed while the shared budget is over its
// limit: other loops' connections may hold the excess, and only their own loop can shed it.
constexpr std::chrono::milliseconds kShedInterval(10);
// How often connections with calls still receiving are looked at otherwise: the budget may go
// over its limit through another loop's connections, which does not wake this one.
constexpr std::chrono::milliseconds kWatchInterval(100);

}  // namespace

void EventLoop::WaitForBudget(Connection* c) {
  if (budget_waiters_.empty()) next_budget_retry_ = std::chrono::steady_clock::now() + kBudgetRetry;
  budget_waiters_.push_back(c);
}

void EventLoop::RetryBudgetWaiters() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_budget_retry_) return;
  next_budget_retry_ = now + kBudgetRetry;
  if (!shared_->budget->HasRoom(kBudgetRetryRoom)) return;
  // Oldest waiter first, so the room goes to connections in the order they began waiting.
  std::erase_if(budget_waiters_, [](Connection* c) { return !c->RetryCredit(); });
}

void EventLoop::TickBy(std::chrono::steady_clock::time_point deadline) {
  if (deadline < next_tick_) next_tick_ = deadline;
  const bool over = shared_->budget->Over();
  if (over || next_tick_ == std::chrono::steady_clock::time_point::max()) {
    next_tick_ = std::min(
        next_tick_, std::chrono::steady_clock::now() + (over ? kShedInterval : kWatchInterval));
  }
}

void EventLoop::TickWatched() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_tick_) return;
  next_tick_ = std::chrono::steady_clock::time_point::max();
  // Ticking may close a connection or watch it again: go over the list as it was. Both vectors
  // keep their capacity, so a tick allocates nothing.
  ticking_.swap(watched_);
  for (Connection* c : ticking_) c->Tick(now);
  ticking_.clear();
}

void EventLoop::OnTimer() {
  uint64_t expirations;
  [[maybe_unused]] ssize_t r = ::read(timerfd_, &expirations, sizeof(expirations));
  timer_armed_for_ = {};
  auto now = std::chrono::steady_clock::now();
  const auto handshake = shared_->options->handshake_timeout;
  while (!handshaking_.empty() && handshaking_.front()->since() + handshake <= now) {
    Reclaim(handshaking_.front(), ReclaimReason::kHandshakeTimeout);
  }
  const auto idle = shared_->options->idle_timeout;
  while (fresh_.front() != nullptr && fresh_.front()->since() + idle <= now) {
    Reclaim(fresh_.front(), ReclaimReason::kIdle);
  }
  if (!fatal_) acceptor_->ResumeIfDue(now);
  if (draining_ && !drain_finished_ && drain_finish_at_ <= now) FinishDrain();
}

void EventLoop::UpdateTimer() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::time_point::max();
  if (Connection* h = handshaking_.front(); h != nullptr) {
    next = h->since() + shared_->options->handshake_timeout;
  }
  if (Connection* f = fresh_.front(); f != nullptr) {
    next = std::min(next, f->since() + shared_->options->idle_timeout);
  }
  next = std::min(next, acceptor_->resume_at());
  if (draining_ && !drain_finished_) next = std::min(next, drain_finish_at_);
  if (!budget_waiters_.empty() && next_budget_retry_ < next) next = next_budget_retry_;
  if (!watched_.empty() && next_tick_ < next) next = next_tick_;
  // A trim already allowed waits only for the loop to go idle, which needs no timer.
  if (trimmer_.Pending() && trimmer_.next_allowed() < next &&
      trimmer_.next_allowed() > Clock::now()) {
    next = trimmer_.next_allowed();
  }
  if (next == timer_armed_for_) return;
  itimerspec when{};
  if (next != Clock::time_point::max()) {
    // steady_clock is CLOCK_MONOTONIC on Linux, so its epoch is the timer's.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    if (ns <= 0) ns = 1;
    when.it_value.tv_sec = ns / 1000000000;
    when.it_value.tv_nsec = ns % 1000000000;
  }
  ::timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &when, nullptr);
  timer_armed_for_ = next;
}

}  // namespace kms::rpc::internal
