// Flow-control credit of one HTTP/2 connection's request streams, without the session or the
// socket: it decides whether received request bytes may be acknowledged (their stream window
// credit returned) at once or must wait, so a connection's buffered request bytes stay bounded.
//
// Rule: while the bytes held by the connection's calls stay within the budget every stream gets
// its credit back as bytes arrive; past it only the oldest stream still receiving its request
// does, so some call can always complete and release what it holds. Withheld credit is granted
// as soon as the budget allows again.
//
// Owned by one connection and used on its loop thread only. Granting goes through a callback,
// so nothing here allocates.
#ifndef KMS_PKG_RPC_FLOW_CREDIT_H_
#define KMS_PKG_RPC_FLOW_CREDIT_H_

#include <cstddef>
#include <cstdint>

#include "absl/functional/function_ref.h"
#include "pkg/rpc/intrusive_list.h"

namespace kms::rpc::internal {

// What one request stream holds against its connection's budget.
struct StreamCredit {
  int32_t stream_id = 0;
  size_t held = 0;  // request bytes buffered for the stream
  size_t owed = 0;  // stream window credit withheld while the budget is exhausted
  Hook<StreamCredit> receiving;
};

class ConnectionCredit {
 public:
  // Returns `bytes` of stream window credit to the peer for `stream_id`.
  using GrantFunc = absl::FunctionRef<void(int32_t stream_id, size_t bytes)>;

  explicit ConnectionCredit(size_t budget) : budget_(budget) {}

  // `stream` starts receiving its request; it queues behind the streams already receiving.
  void StartReceiving(StreamCredit* stream) { receiving_.PushBack(stream); }

  // Counts `bytes` of request data buffered for `stream`. Returns true when their credit may go
  // back now; otherwise it is withheld until Grant finds room.
  bool Receive(StreamCredit* stream, size_t bytes);

  // `stream` has its whole request or was answered early: it leaves the queue and its withheld
  // credit is dropped (the stream is ending). Grants what the budget now allows to the others.
  void StopReceiving(StreamCredit* stream, GrantFunc grant);

  // The bytes `stream` held are freed. Grants what the budget now allows.
  void Release(StreamCredit* stream, GrantFunc grant);

  // `stream` is gone: StopReceiving and Release at once.
  void Forget(StreamCredit* stream, GrantFunc grant);

  // Request bytes held by the connection's streams.
  size_t buffered() const { return buffered_; }
  // Streams with withheld credit.
  size_t stalled() const { return stalled_; }

 private:
  void Grant(GrantFunc grant);
  void DropOwed(StreamCredit* stream);

  const size_t budget_;
  size_t buffered_ = 0;
  size_t stalled_ = 0;
  IntrusiveList<StreamCredit, &StreamCredit::receiving> receiving_;  // oldest first
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_FLOW_CREDIT_H_
