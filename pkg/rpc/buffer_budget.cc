/*
 * BufferBudget's counters. TryCharge and TryTakePass go through budget::TryAdd against limit_ and
 * passes_, while Charge, Credit and ReturnPass adjust the counters unconditionally with relaxed
 * atomics.
 */
#include "pkg/rpc/buffer_budget.h"

#include <algorithm>

#include "pkg/budget/try_add.h"

namespace kms::rpc::internal {

// Passes are raised to at least 1, so even a budget smaller than one message lets one call receive
// past the limit.
BufferBudget::BufferBudget(size_t limit, size_t passes)
    : limit_(limit), passes_(std::max<size_t>(passes, 1)) {}

bool BufferBudget::TryCharge(size_t bytes) { return budget::TryAdd(used_, bytes, limit_); }

void BufferBudget::Charge(size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }

void BufferBudget::Credit(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

bool BufferBudget::TryTakePass() { return budget::TryAdd(passes_used_, 1, passes_); }

void BufferBudget::ReturnPass() { passes_used_.fetch_sub(1, std::memory_order_relaxed); }

std::unique_ptr<BufferBudget> NewBufferBudget(const ServerOptions& options) {
  // The size is clamped to 1 so the division below cannot divide by zero. A 64 MiB budget with a 4
  // MiB maximum gives 16 passes; with an 8 MiB budget and a 16 MiB maximum it gives 0, which the
  // constructor raises to 1.
  size_t message = std::max<size_t>(options.max_receive_message_size, 1);
  return std::make_unique<BufferBudget>(options.process_buffer_budget,
                                        options.process_buffer_budget / message);
}

}  // namespace kms::rpc::internal
