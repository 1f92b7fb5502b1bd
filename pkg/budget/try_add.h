// Charging a shared byte budget from many threads at once without a lock.
#ifndef KMS_PKG_BUDGET_TRY_ADD_H_
#define KMS_PKG_BUDGET_TRY_ADD_H_

#include <atomic>
#include <cstddef>

namespace kms::budget {

// Adds `bytes` to `used` only if the sum stays within `limit`; returns whether it did. The
// check and the add are one step, so concurrent callers can never together pass the limit.
inline bool TryAdd(std::atomic<size_t>& used, size_t bytes, size_t limit) {
  size_t now = used.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || now > limit - bytes) return false;
  } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace kms::budget

#endif  // KMS_PKG_BUDGET_TRY_ADD_H_
