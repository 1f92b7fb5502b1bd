#include "internal/app/shutdown_wait.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace kms::app {

ShutdownClock::time_point SaturatingDeadline(ShutdownClock::time_point start,
                                             std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return start;
  // Compared in the clock's own unit, where the room left cannot overflow.
  const ShutdownClock::duration room = ShutdownClock::time_point::max() - start;
  if (period >= room) return ShutdownClock::time_point::max();
  return start + std::chrono::duration_cast<ShutdownClock::duration>(period);
}

WaitOutcome WaitUntil(ShutdownClock::time_point deadline, int interrupt_fd,
                      const std::function<bool()>& done) {
  // Short steps keep `done`, the deadline and the descriptor in view without another thread.
  constexpr auto kStep = std::chrono::milliseconds(5);
  for (;;) {
    if (done && done()) return WaitOutcome::kDone;
    const ShutdownClock::time_point now = ShutdownClock::now();
    if (now >= deadline) return WaitOutcome::kDeadline;
    const auto step = std::min<ShutdownClock::duration>(kStep, deadline - now);
    if (interrupt_fd < 0) {
      std::this_thread::sleep_for(step);
      continue;
    }
    const int timeout_ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(step).count()));
    pollfd p{interrupt_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0) return WaitOutcome::kInterrupted;
  }
}

}  // namespace kms::app
