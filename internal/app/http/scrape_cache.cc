#include "internal/app/http/scrape_cache.h"

#include <utility>

namespace kms::app::endpoint {

ScrapeCache::ScrapeCache(std::function<std::string()> render, Clock::duration interval,
                         std::function<Clock::time_point()> now)
    : render_(std::move(render)), interval_(interval), now_(std::move(now)) {}

std::shared_ptr<const std::string> ScrapeCache::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  if (text_ == nullptr || now_() - rendered_at_ >= interval_) {
    text_ = std::make_shared<const std::string>(render_());
    // Stamped after rendering: a slow rendering is not stale the moment it is made.
    rendered_at_ = now_();
  }
  return text_;
}

}  // namespace kms::app::endpoint
