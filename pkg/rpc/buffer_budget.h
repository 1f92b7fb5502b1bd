// The process-wide budget for bytes a server holds for its clients: request bytes its calls hold
// buffered, the flow-control credit granted beyond the initial window (bytes clients may send
// unasked), and reply bytes queued for clients that do not read. Shared by every event loop of
// one server, so the sum over all connections stays bounded however many there are.
//
// Credit is granted only within the limit, except to a call holding a pass: a few calls at a
// time (each the oldest still receiving on its connection) keep receiving past it until their
// request ends, so some call can always complete and release what it holds. Bytes that arrive
// within a stream's initial window are charged whatever the limit: they are already read. Past
// the limit, connections holding more than their fair share (the limit divided among the
// connections holding bytes) shed calls until they are back within it.
//
// Thread-safe without a lock: atomic counters of charged bytes, passes and holders, updated
// with relaxed operations (they order nothing else). Holds no memory itself.
#ifndef KMS_PKG_RPC_BUFFER_BUDGET_H_
#define KMS_PKG_RPC_BUFFER_BUDGET_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "pkg/rpc/server_options.h"

namespace kms::rpc::internal {

class BufferBudget {
 public:
  // `limit` bytes may be charged; `passes` calls at a time may charge past it (at least one).
  BufferBudget(size_t limit, size_t passes);
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Charges `bytes` when they fit within the limit; false (nothing charged) otherwise.
  bool TryCharge(size_t bytes);
  // Charges `bytes` even past the limit: bytes already let in (received data, a stream's
  // overhead, queued replies) and credit for a call holding a pass.
  void Charge(size_t bytes);
  // Gives back `bytes` charged earlier.
  void Credit(size_t bytes);

  // A connection begins / stops holding bytes: the fair share is divided among the holders.
  void AddHolder() { holders_.fetch_add(1, std::memory_order_relaxed); }
  void RemoveHolder() { holders_.fetch_sub(1, std::memory_order_relaxed); }
  // What one connection may hold while the budget is over its limit.
  size_t FairShare() const {
    return limit_ / std::max<size_t>(holders_.load(std::memory_order_relaxed), 1);
  }
  // Whether more is charged than the limit: connections over their share must shed.
  bool Over() const { return used() > limit_; }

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
  std::atomic<size_t> holders_{0};
};

// The budget `options` ask for: `process_buffer_budget` bytes, with as many passes as
// maximum-size messages fit in it, so calls past the limit hold about as much again at most.
std::unique_ptr<BufferBudget> NewBufferBudget(const ServerOptions& options);

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_BUFFER_BUDGET_H_
