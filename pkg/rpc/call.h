// One unary gRPC call (one HTTP/2 stream) without the session or the socket: the request
// headers as they arrive and their checks, the framing of the request message, the run of the
// method and the serialized response. The HTTP/2 session adapter feeds it; a test can feed it
// header fields and DATA bytes directly.
//
// A call belongs to one connection and is used on that connection's loop thread only. Calls are
// pooled per loop (CallPool) and reused, keeping small buffers, so a call allocates nothing
// beyond its request and response bytes.
#ifndef KMS_PKG_RPC_CALL_H_
#define KMS_PKG_RPC_CALL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "pkg/rpc/flow_credit.h"
#include "pkg/rpc/intrusive_list.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/server_options.h"

namespace kms::rpc::internal {

// How a call is answered before (or instead of) running its method.
struct Refusal {
  absl::Status status;                   // OK: not refused
  std::string_view http_status = "200";  // 415 for a request that is not gRPC at all
  bool accept_identity = false;          // also send grpc-accept-encoding: identity
};

class Call {
 public:
  // A call served under `options` for the methods of `methods` (both must outlive it); the
  // pool binds each call it hands out to its session's.
  Call(const ServerOptions& options, const MethodTable& methods)
      : options_(&options), methods_(&methods) {}
  void Bind(const ServerOptions& options, const MethodTable& methods) {
    options_ = &options;
    methods_ = &methods;
  }
  // Clears the call for reuse by another stream.
  void Reset();

  int32_t stream_id() const { return credit_.stream_id; }
  void set_stream_id(int32_t id) { credit_.stream_id = id; }
  // What the call holds against its connection's flow-control budget.
  StreamCredit& credit() { return credit_; }

  // When the request headers began to arrive; set only for a session with an observer.
  std::chrono::steady_clock::time_point started() const { return started_; }
  void set_started(std::chrono::steady_clock::time_point t) { started_ = t; }
  // When the request must have arrived: its grpc-timeout deadline or the receive time limit,
  // whichever is sooner. Set by the session once the request outlasts the read it began in.
  std::chrono::steady_clock::time_point receive_by() const { return receive_by_; }
  bool receive_by_set() const { return receive_by_set_; }
  // Sets receive_by from `now`: at most `limit` away, and no later than the client's deadline.
  void SetReceiveBy(std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration limit) {
    receive_by_ = std::min(deadline_, now + limit);
    receive_by_set_ = true;
  }
  // Whether the request message's prefix has arrived.
  bool message_started() const { return in_message_ || messages_ > 0; }
  // Request message bytes announced by its prefix and not yet arrived.
  uint32_t message_remaining() const { return in_message_ ? need_ : 0; }
  // One whole message has arrived and nothing after it.
  bool message_complete() const { return messages_ == 1 && !in_message_ && prefix_have_ == 0; }
  // Bytes of the reply queued for the client, counted by the session; `status_reply`: a status
  // alone, which no flow control holds back.
  size_t reply_bytes() const { return reply_bytes_; }
  bool status_reply() const { return status_reply_; }
  void set_reply_bytes(size_t n, bool status_reply) {
    reply_bytes_ = n;
    status_reply_ = status_reply;
  }

  // The registered method the request names, or null (unknown, or not yet seen).
  const Method* method() const { return method_; }

  // Whether the call has been answered (its reply submitted); later request bytes are dropped.
  bool answered() const { return answered_; }
  void MarkAnswered() { answered_ = true; }
  // Answered before the client finished sending: the stream is reset once the reply is out.
  bool reset_after_reply() const { return reset_after_reply_; }
  void set_reset_after_reply(bool reset) { reset_after_reply_ = reset; }

  // Takes one request header field. Fields past the options' `max_header_list_size` (counted
  // as HTTP/2 does) are not looked at; the call is then refused by CheckHeaders.
  void OnHeader(std::string_view name, std::string_view value);

  // After the request header block: why the call cannot go on, or OK.
  Refusal CheckHeaders() const;

  // Takes request DATA bytes, framing the message. Returns a refusal when the framing is
  // refused (a second message, compression, a bad prefix, a message over the size limit); the
  // remaining bytes are then not looked at.
  Refusal OnData(const uint8_t* data, size_t len);

  // At the end of the request: runs the method when the request is one complete message within
  // its deadline, and returns the call's status. On OK `response()` holds the framed reply.
  // A handler that throws, or returns a response larger than protocol buffers can serialize
  // (2 GiB - 1; "Failed to serialize message"), fails its call with 13 Internal and is
  // reported to the options' `error_log`.
  absl::Status Finish();

  // Copies up to `len` bytes of the framed response to `out`; sets `*done` once all is copied.
  size_t ReadResponse(uint8_t* out, size_t len, bool* done);

  // The framed response (prefix and message).
  const std::string& response() const { return response_; }
  // Frees the request message bytes; a large buffer goes now, not when the stream closes after
  // its reply.
  void DropBody();

 private:
  absl::Status Invoke();

  const ServerOptions* options_;
  const MethodTable* methods_;
  bool answered_ = false;
  bool reset_after_reply_ = false;
  StreamCredit credit_;  // the stream id and what the call holds against its connection
  Hook<Call> live_;      // in its session's LiveList
  std::chrono::steady_clock::time_point started_{};

  // Request headers.
  const Method* method_ = nullptr;
  uint32_t header_bytes_ = 0;
  bool headers_too_large_ = false;
  bool post_ = false;
  bool te_seen_ = false;
  bool te_trailers_ = false;
  bool content_type_ok_ = false;
  std::string content_type_;  // kept only when it is not acceptable, for the error text (cut)
  std::string path_error_;    // why nothing serves the path, with the path's text cut
  std::string encoding_;      // grpc-encoding, when sent
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point receive_by_ = std::chrono::steady_clock::time_point::max();
  bool receive_by_set_ = false;
  size_t reply_bytes_ = 0;
  bool status_reply_ = false;
  // Request message framing.
  uint8_t prefix_[5] = {};
  uint8_t prefix_have_ = 0;
  bool in_message_ = false;
  uint32_t need_ = 0;  // message bytes still to come
  int messages_ = 0;   // complete messages received
  std::string body_;   // the message bytes
  // The serialized response (prefix + message) and how much has been read out.
  std::string response_;
  size_t response_off_ = 0;

 public:
  // The list a session keeps its calls in, linked through each call's own hook, so that adding
  // and removing a call never allocates.
  using LiveList = IntrusiveList<Call, &Call::live_>;
};

// Cleared calls kept for reuse by one loop. Loop thread only.
class CallPool {
 public:
  // A cleared call bound to `options` and `methods`: a reused one when available.
  std::unique_ptr<Call> New(const ServerOptions& options, const MethodTable& methods);
  // Takes a finished call back; keeps it (cleared) for reuse unless the pool is full.
  void Free(std::unique_ptr<Call> call);

 private:
  std::vector<std::unique_ptr<Call>> free_;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_CALL_H_
