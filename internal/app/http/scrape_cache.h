// One rendering of the metrics text, served to every scrape within a short interval of it, so a
// scraper polling in a tight loop costs one rendering per interval, not one per request.
//
// Threads: Get may be called from any thread at once. A lock of its own guards the text; a
// scrape that finds it stale renders while holding it, so scrapes arriving meanwhile wait for
// that rendering instead of making their own. Counting (the gRPC call path) takes no part.
#ifndef KMS_INTERNAL_APP_HTTP_SCRAPE_CACHE_H_
#define KMS_INTERNAL_APP_HTTP_SCRAPE_CACHE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kms::app::endpoint {

class ScrapeCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Serves what `render` returns for `interval` after each rendering; `now` tells the time.
  ScrapeCache(std::function<std::string()> render, Clock::duration interval,
              std::function<Clock::time_point()> now = Clock::now);

  // The latest rendering, made now when none is younger than the interval.
  std::shared_ptr<const std::string> Get();

 private:
  const std::function<std::string()> render_;
  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::shared_ptr<const std::string> text_;  // guarded by mu_
  Clock::time_point rendered_at_;            // guarded by mu_
};

}  // namespace kms::app::endpoint

#endif  // KMS_INTERNAL_APP_HTTP_SCRAPE_CACHE_H_
