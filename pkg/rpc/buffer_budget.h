// The buffer budget scheme: how the bytes a server holds for its clients stay bounded, per
// connection and for the whole process, however many connections there are, without giving up a
// call whose request has arrived. This is its one description; the pieces that carry it out
// (ConnectionCredit, Http2Session, the event loop, ServerOptions) refer to it.
//
// What counts. Against a connection's connection_buffer_budget: the request bytes its calls hold
// buffered, and the status replies its client leaves unread. Against process_buffer_budget, this
// class, shared by every event loop: the request bytes buffered, the flow-control credit granted
// beyond a stream's initial window (bytes clients may send unasked), about 1 KiB per stream still
// receiving after the read it began in (its call and HTTP/2 state, so streams that stall before
// sending anything count too), and a connection's queued reply bytes, all of them once they pass
// 32 KiB. A request that arrives whole in the DATA frame ending its stream is served at once and
// costs neither budget anything.
//
// Credit. A stream's credit goes back as its bytes arrive while both budgets have room. Past its
// connection's budget only the oldest stream still receiving there gets credit. Past the process
// budget credit is withheld, except for the oldest receiving stream of a connection while it
// holds a pass: as many calls at a time as messages of the largest size fit in the budget (at
// least one) keep receiving past the limit until their request ends, so some call can always
// complete and release what it holds. Withheld credit is granted, oldest stream first, as soon as
// the budgets allow: a connection notices its own releases at once, room freed by others when its
// loop retries (every few milliseconds). Bytes within a stream's initial window arrive unasked
// and are charged whatever the limit.
//
// Shedding. While the process budget is over its limit, a connection whose streams (those
// without a pass) hold more than its fair share, the limit divided among the connections holding
// bytes, sheds calls until it is back within it: the one holding the most, weighted by the
// fraction of its message still to come, first (the younger of equals). A shed call is answered
// 8 ResourceExhausted and its stream reset once the reply is out. A connection within its share
// keeps what it holds.
//
// Replies. A client that leaves more status replies unread than its connection's budget (or,
// while the process budget is over its limit, more than its fair share beyond the 32 KiB), or
// more frames queued than its streams could need, is not read until it takes them; still over
// its share while the process budget is over its limit, its connection is closed.
//
// The promise: a call whose request message has fully arrived, or that holds a pass, is never
// shed; it is lost only with its connection (a client that does not read its replies, as above,
// or a connection cut off for abuse). The process's buffers stay below about twice
// process_buffer_budget: the limit plus what the passes let in past it, which is at most the
// budget again because it must hold at least one message of the largest size.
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
