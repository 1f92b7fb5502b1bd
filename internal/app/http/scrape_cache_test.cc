#include "internal/app/http/scrape_cache.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kms::app::endpoint {
namespace {

using namespace std::chrono_literals;
using Clock = ScrapeCache::Clock;

// Scrapes within the interval of a rendering get that rendering; the first one after it renders
// again.
TEST(ScrapeCacheTest, OneRenderingPerInterval) {
  Clock::time_point now = Clock::time_point() + 1000h;
  int renders = 0;
  ScrapeCache cache([&] { return "rendering " + std::to_string(++renders); }, 1s,
                    [&] { return now; });
  EXPECT_EQ(*cache.Get(), "rendering 1");
  now += 999ms;
  EXPECT_EQ(*cache.Get(), "rendering 1");
  now += 1ms;
  EXPECT_EQ(*cache.Get(), "rendering 2");
  now += 10s;
  EXPECT_EQ(*cache.Get(), "rendering 3");
  EXPECT_EQ(renders, 3);
}

// Scrapes arriving together share one rendering instead of each making its own.
TEST(ScrapeCacheTest, ConcurrentScrapesShareOneRendering) {
  std::atomic<int> renders{0};
  ScrapeCache cache(
      [&] {
        ++renders;
        std::this_thread::sleep_for(20ms);  // a rendering others arrive during
        return std::string("text");
      },
      1h);
  std::vector<std::thread> scrapers;
  std::atomic<int> served{0};
  for (int i = 0; i < 8; ++i) {
    scrapers.emplace_back([&] {
      if (*cache.Get() == "text") ++served;
    });
  }
  for (std::thread& t : scrapers) t.join();
  EXPECT_EQ(served.load(), 8);
  EXPECT_EQ(renders.load(), 1);
}

}  // namespace
}  // namespace kms::app::endpoint
