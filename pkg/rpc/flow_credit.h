// Flow-control credit of one HTTP/2 connection's request streams, without the session or the
// socket: the connection's part of the buffer budget scheme (buffer_budget.h). It decides whether
// received request bytes may be acknowledged (their stream window credit returned) at once or
// must wait, grants withheld credit as the budgets allow, charges the process budget for what the
// connection's streams and replies hold, and picks the calls to shed.
//
// Owned by one connection and used on its loop thread only (the process budget is thread-safe).
// Granting and shedding go through callbacks, so nothing here allocates.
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
  size_t held = 0;       // request bytes buffered for the stream
  size_t owed = 0;       // stream window credit withheld while a budget is exhausted
  size_t window = 0;     // credit granted and not yet used: bytes the client may send on it
  size_t charged = 0;    // bytes charged to the process budget (held + window + overhead)
  size_t overhead = 0;   // what the stream's call and HTTP/2 state cost beyond its bytes
  size_t remaining = 0;  // message bytes still to come, as far as known
  bool pass = false;     // holds one of the process budget's passes
  Hook<StreamCredit> receiving;
};

class ConnectionCredit {
 public:
  // Returns `bytes` of stream window credit to the peer for `stream_id`.
  using GrantFunc = absl::FunctionRef<void(int32_t stream_id, size_t bytes)>;
  // Gives up the call of `stream`: it must end its receiving (StopReceiving or Forget) and free
  // what it holds before returning.
  using ShedFunc = absl::FunctionRef<void(StreamCredit* stream)>;

  // `process` is shared with the other connections and must outlive this.
  ConnectionCredit(size_t budget, BufferBudget& process) : budget_(budget), process_(process) {}
  // Gives back everything its streams and replies still have charged to the process budget.
  ~ConnectionCredit();
  ConnectionCredit(const ConnectionCredit&) = delete;
  ConnectionCredit& operator=(const ConnectionCredit&) = delete;

  // `stream` starts receiving its request; it queues behind the streams already receiving.
  void StartReceiving(StreamCredit* stream) { receiving_.PushBack(stream); }

  // Counts `bytes` of request data buffered for `stream`. Returns true when their credit may go
  // back now; otherwise it is withheld until a grant finds room.
  bool Receive(StreamCredit* stream, size_t bytes);

  // `stream` has its whole request or was answered early: it leaves the queue, its withheld
  // credit is dropped and its unused window given back (the stream is ending). Grants what the
  // budgets now allow to the others.
  void StopReceiving(StreamCredit* stream, GrantFunc grant);

  // Charges `bytes` for what `stream` costs beyond its request bytes (its call and HTTP/2
  // state) while it receives, whatever the limit: stalled streams that send nothing count too.
  void ChargeOverhead(StreamCredit* stream, size_t bytes);

  // The bytes `stream` held, and its overhead, are freed. Grants what the budgets now allow.
  void Release(StreamCredit* stream, GrantFunc grant);

  // `stream` is gone: StopReceiving and Release at once.
  void Forget(StreamCredit* stream, GrantFunc grant);

  // Grants withheld credit the process budget has room for now.
  void Retry(GrantFunc grant) { Grant(grant); }

  // While the process budget is over its limit and this connection's streams (those without a
  // pass) hold more than the fair share, hands `shed` the call to give up: holding the most and
  // furthest from complete first. Returns how many were shed.
  size_t Shed(ShedFunc shed);

  // Sets the reply bytes the connection has queued and charges them to the process budget.
  void SetReplyBytes(size_t bytes);

  // True while a stream's credit is withheld for want of room in the process budget, which only
  // Retry notices once other connections free it.
  bool waits_for_process() const { return waits_for_process_; }

  // Request bytes held by the connection's streams.
  size_t buffered() const { return buffered_; }
  // Streams with withheld credit.
  size_t stalled() const { return stalled_; }
  // Streams still receiving their request.
  bool receiving() const { return !receiving_.empty(); }
  // Bytes charged to the process budget for this connection: streams and replies.
  size_t charged() const { return charged_; }

 private:
  // Whether `bytes` of credit may go to `stream` now; charges them to the process budget if so.
  bool MayGrant(StreamCredit* stream, size_t bytes);
  void Grant(GrantFunc grant);
  // Ends `stream`'s receiving: drops its debt, gives back its window and pass.
  void EndReceiving(StreamCredit* stream);
  void Uncharge(StreamCredit* stream, size_t bytes);
  // Counts `bytes` more or less against the connection, telling the process budget when the
  // connection begins or stops holding anything.
  void AddCharged(size_t bytes);
  void SubCharged(size_t bytes);

  const size_t budget_;
  BufferBudget& process_;
  size_t buffered_ = 0;
  size_t stalled_ = 0;
  size_t charged_ = 0;        // streams' charged plus reply_charged_
  size_t reply_charged_ = 0;  // reply bytes charged to the process budget
  bool waits_for_process_ = false;
  IntrusiveList<StreamCredit, &StreamCredit::receiving> receiving_;  // oldest first
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_FLOW_CREDIT_H_
