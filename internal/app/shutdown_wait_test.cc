#include "internal/app/shutdown_wait.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"

namespace kms::app {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A deadline never wraps: a period too long for the clock is "no limit", a negative one none.
TEST(SaturatingDeadlineTest, NeverWraps) {
  const ShutdownClock::time_point now = ShutdownClock::now();
  const ShutdownClock::time_point late = ShutdownClock::time_point::max() - seconds(1);
  struct Case {
    const char* name;
    ShutdownClock::time_point start;
    nanoseconds period;
    ShutdownClock::time_point want;
  };
  const Case cases[] = {
      {"ordinary", now, seconds(5), now + seconds(5)},
      {"zero", now, nanoseconds(0), now},
      {"negative counts as zero", now, seconds(-5), now},
      {"longest period", now, nanoseconds::max(), ShutdownClock::time_point::max()},
      {"just past the end", late, seconds(1), ShutdownClock::time_point::max()},
      {"just before the end", late, seconds(1) - nanoseconds(1),
       ShutdownClock::time_point::max() - nanoseconds(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingDeadline(c.start, c.period), c.want) << c.name;
  }
}

// Pipe ends closed by the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(WaitUntilTest, EndsOnWhatComesFirst) {
  // Done already: no wait at all, even against an endless deadline.
  EXPECT_EQ(WaitUntil(ShutdownClock::time_point::max(), -1, [] { return true; }),
            WaitOutcome::kDone);
  // A passed deadline without `done`.
  EXPECT_EQ(WaitUntil(ShutdownClock::now(), -1), WaitOutcome::kDeadline);
  // Done after a while, checked before the deadline it meets at the same time.
  std::atomic<int> calls{0};
  EXPECT_EQ(WaitUntil(ShutdownClock::time_point::max(), -1, [&] { return ++calls >= 3; }),
            WaitOutcome::kDone);

  // A second signal ends an endless wait, and stays visible to the next wait.
  Pipe p;
  std::thread signal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(p.fds[1], "x", 1), 1);
  });
  EXPECT_EQ(WaitUntil(ShutdownClock::time_point::max(), p.fds[0]), WaitOutcome::kInterrupted);
  signal.join();
  EXPECT_EQ(WaitUntil(ShutdownClock::time_point::max(), p.fds[0]), WaitOutcome::kInterrupted);
  // `done` still wins over a pending signal.
  EXPECT_EQ(WaitUntil(ShutdownClock::time_point::max(), p.fds[0], [] { return true; }),
            WaitOutcome::kDone);
}

}  // namespace
}  // namespace kms::app
