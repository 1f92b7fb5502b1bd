// Flow-control credit of one HTTP/2 connection's request streams, without the session or the
// socket: it decides whether a new stream may be served and whether received request bytes may
// be acknowledged (their stream window credit returned) at once or must wait, so the request
// bytes held by one connection, and by all connections of the process, stay bounded.
//
// Two budgets apply. The connection's own counts the bytes its calls hold buffered: within it
// every stream gets its credit back as bytes arrive; past it only the oldest stream still
// receiving its request does. The process budget (BufferBudget, shared by every connection)
// counts what the connection's streams hold plus the credit their clients still have: a new
// stream is admitted only when its initial window fits, and credit goes back only when it fits,
// or to the oldest stream of the connection while it holds one of the process budget's passes.
// So some call can always complete and release what it holds. Withheld credit is granted as
// soon as both budgets allow again: the connection notices its own releases; room freed in the
// process budget by other connections is noticed when the owner calls Retry.
//
// Owned by one connection and used on its loop thread only (the process budget is thread-safe).
// Granting goes through a callback, so nothing here allocates.
#ifndef KMS_PKG_RPC_FLOW_CREDIT_H_
#define KMS_PKG_RPC_FLOW_CREDIT_H_

#include <cstddef>
#include <cstdint>

#include "absl/functional/function_ref.h"
#include "pkg/rpc/buffer_budget.h"
#include "pkg/rpc/intrusive_list.h"

namespace kms::rpc::internal {

// What one request stream holds against its connection's and the process budget.
struct StreamCredit {
  int32_t stream_id = 0;
  size_t held = 0;     // request bytes buffered for the stream
  size_t owed = 0;     // stream window credit withheld while a budget is exhausted
  size_t window = 0;   // credit the client still has: bytes it may send unasked
  size_t charged = 0;  // bytes charged to the process budget (held + window once admitted)
  bool pass = false;   // holds one of the process budget's passes
  Hook<StreamCredit> receiving;
};

class ConnectionCredit {
 public:
  // Returns `bytes` of stream window credit to the peer for `stream_id`.
  using GrantFunc = absl::FunctionRef<void(int32_t stream_id, size_t bytes)>;

  // `process` is shared with the other connections and must outlive this.
  ConnectionCredit(size_t budget, BufferBudget& process) : budget_(budget), process_(process) {}
  // Gives back everything its streams still have charged to the process budget.
  ~ConnectionCredit();
  ConnectionCredit(const ConnectionCredit&) = delete;
  ConnectionCredit& operator=(const ConnectionCredit&) = delete;

  // `stream` starts receiving its request; it queues behind the streams already receiving.
  void StartReceiving(StreamCredit* stream) { receiving_.PushBack(stream); }

  // Charges the `window` bytes the client may already send on `stream` to the process budget.
  // False when they do not fit: nothing is charged and the stream must be refused.
  bool Admit(StreamCredit* stream, size_t window);

  // Counts `bytes` of request data buffered for `stream`. Returns true when their credit may go
  // back now; otherwise it is withheld until a grant finds room.
  bool Receive(StreamCredit* stream, size_t bytes);

  // `stream` has its whole request or was answered early: it leaves the queue, its withheld
  // credit is dropped and its unused window given back (the stream is ending). Grants what the
  // budgets now allow to the others.
  void StopReceiving(StreamCredit* stream, GrantFunc grant);

  // The bytes `stream` held are freed. Grants what the budgets now allow.
  void Release(StreamCredit* stream, GrantFunc grant);

  // `stream` is gone: StopReceiving and Release at once.
  void Forget(StreamCredit* stream, GrantFunc grant);

  // Grants withheld credit the process budget has room for now.
  void Retry(GrantFunc grant) { Grant(grant); }

  // True while a stream's credit is withheld for want of room in the process budget, which only
  // Retry notices once other connections free it.
  bool waits_for_process() const { return waits_for_process_; }

  // Request bytes held by the connection's streams.
  size_t buffered() const { return buffered_; }
  // Streams with withheld credit.
  size_t stalled() const { return stalled_; }

 private:
  // Whether `bytes` of credit may go to `stream` now; charges them to the process budget if so.
  bool MayGrant(StreamCredit* stream, size_t bytes);
  void Grant(GrantFunc grant);
  // Ends `stream`'s receiving: drops its debt, gives back its window and pass.
  void EndReceiving(StreamCredit* stream);
  void Uncharge(StreamCredit* stream, size_t bytes);

  const size_t budget_;
  BufferBudget& process_;
  size_t buffered_ = 0;
  size_t stalled_ = 0;
  bool waits_for_process_ = false;
  IntrusiveList<StreamCredit, &StreamCredit::receiving> receiving_;  // oldest first
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_FLOW_CREDIT_H_
