#include "pkg/timefmt/go_duration.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::timefmt {
namespace {

using namespace std::chrono_literals;

// The two spellings differ only in the zero parts from one second on; both read back to the
// same value in Go.
TEST(GoDurationTextTest, ShortestAndStringSpellings) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string shortest;
    std::string string;
  };
  const std::vector<Case> cases = {
      {0ns, "0s", "0s"},
      {7ns, "7ns", "7ns"},
      {1500ns, "1.5us", "1.5us"},
      {-500ms, "-500ms", "-500ms"},
      {1s, "1s", "1s"},
      {1500ms, "1.5s", "1.5s"},
      {1min, "1m", "1m0s"},
      {1min + 500ms, "1m0.5s", "1m0.5s"},
      {1h, "1h", "1h0m0s"},
      {1h + 5s, "1h5s", "1h0m5s"},
      {-(1h + 30min), "-1h30m", "-1h30m0s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s", "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GoDurationText(c.d, GoDurationStyle::kShortest), c.shortest) << c.d.count();
    EXPECT_EQ(GoDurationText(c.d, GoDurationStyle::kString), c.string) << c.d.count();
  }
}

}  // namespace
}  // namespace kms::timefmt
