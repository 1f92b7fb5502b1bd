#include "pkg/consul/request_bounds.h"

#include <curl/curl.h>

#include <algorithm>

namespace kms::consul {

void Interrupt::Trip() {
  std::lock_guard<std::mutex> lock(mu_);
  tripped_ = true;
  WakeLocked();
}

bool Interrupt::Tripped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tripped_;
}

bool Interrupt::Enter(CURLM* multi) {
  std::lock_guard<std::mutex> lock(mu_);
  if (tripped_) return false;
  active_.push_back(multi);
  return true;
}

void Interrupt::Leave(CURLM* multi) {
  std::lock_guard<std::mutex> lock(mu_);
  active_.erase(std::remove(active_.begin(), active_.end(), multi), active_.end());
}

void Interrupt::WakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  WakeLocked();
}

void Interrupt::WakeLocked() {
  // Under the lock, so no handle can leave (and be reused or freed) while it is woken.
  for (CURLM* m : active_) curl_multi_wakeup(m);
}

}  // namespace kms::consul
