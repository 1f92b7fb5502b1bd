// The process-wide budget for request bytes a server has let in: what its calls hold buffered
// plus the flow-control credit their clients still have (bytes they may send unasked). Shared
// by every event loop of one server, so the sum over all connections stays bounded however many
// there are.
//
// Past the limit nothing more is charged, except by a call holding a pass: a few calls at a
// time (each the oldest still receiving on its connection) keep receiving past it until their
// request ends, so some call can always complete and release what it holds.
//
// Thread-safe without a lock: one atomic counter of charged bytes and one of passes, updated
// with relaxed compare-and-swap (they order nothing else). Holds no memory itself.
#ifndef KMS_PKG_RPC_BUFFER_BUDGET_H_
#define KMS_PKG_RPC_BUFFER_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <memory>

#include "pkg/rpc/server.h"

namespace kms::rpc::internal {

class BufferBudget {
 public:
  // `limit` bytes may be charged; `passes` calls at a time may charge past it (at least one).
  BufferBudget(size_t limit, size_t passes);
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Charges `bytes` when they fit within the limit; false (nothing charged) otherwise.
  bool TryCharge(size_t bytes);
  // Charges `bytes` even past the limit: for a call holding a pass.
  void Charge(size_t bytes);
  // Gives back `bytes` charged earlier.
  void Credit(size_t bytes);

  // Takes a pass when one is free.
  bool TryTakePass();
  // Gives back a pass taken earlier.
  void ReturnPass();

  // Whether `bytes` would be charged now, or a pass is free: a cheap look, not a promise.
  bool HasRoom(size_t bytes) const { return used() + bytes <= limit_ || passes_used() < passes_; }

  size_t limit() const { return limit_; }
  // Bytes charged now (may exceed the limit while passes are used).
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Passes taken now.
  size_t passes_used() const { return passes_used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  const size_t passes_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> passes_used_{0};
};

// The budget `options` ask for: `process_buffer_budget` bytes, with as many passes as
// maximum-size messages fit in it, so calls past the limit hold about as much again at most.
std::unique_ptr<BufferBudget> NewBufferBudget(const ServerOptions& options);

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_BUFFER_BUDGET_H_
