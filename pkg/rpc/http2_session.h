// The HTTP/2 session adapter of one connection: it feeds received bytes to libnghttp2, turns
// each request stream into a Call, answers it (a response message with "grpc-status: 0" in
// trailers, or a status alone in one header block) and hands out the frames to send. It knows
// nothing of sockets or TLS: bytes come in through Receive and go out through Send, so a test
// can drive it from memory. What its owner must act on (the preface, a new request stream,
// credit withheld, a receive deadline, frames to send) it raises as Events when it happens.
//
// Budgets: the session keeps its connection's request bytes, stream credit and queued replies
// within the buffer budget scheme (buffer_budget.h): connection credit goes back as bytes
// arrive, stream credit through ConnectionCredit, Tick sheds what the scheme asks, and
// RepliesOverShare tells the owner to stop reading. Error replies echo at most 128 bytes of the
// client's own text.
//
// Deadlines: a request still arriving after the read it began in gets a receive deadline, its
// grpc-timeout or ServerOptions::request_receive_timeout, whichever is sooner; Tick answers the
// expired ones 4 DeadlineExceeded and resets them, freeing their bytes.
//
// Header blocks: header compression lets a one-byte reference stand for a table entry of
// kilobytes, so what a block costs to decode is bounded by its decoded size, never by the bytes
// received. A block over ServerOptions::max_header_list_size is answered 8 ResourceExhausted;
// one over twice the limit, or a connection's fifth block over it, cuts the connection off at
// once: no further byte of it is decoded, GOAWAY ENHANCE_YOUR_CALM is queued after the replies
// already made, and the session is done once they are out.
//
// Draining (the server is stopping): BeginDrain sends GOAWAY with the highest stream id, so the
// client opens no new streams, and a PING; once the client acknowledges it (every stream it sent
// before has then arrived), or FinishDrain is called, a second GOAWAY names the last stream that
// will be served, counted when the frames are next handed out (Send), so a stream read in the
// same turn is included. Streams up to it are answered; the session is done once they are.
//
// One connection owns the session; everything runs on its loop thread. Method handlers run
// inline, inside Receive.
#ifndef KMS_PKG_RPC_HTTP2_SESSION_H_
#define KMS_PKG_RPC_HTTP2_SESSION_H_

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/rpc/buffer_budget.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/flow_credit.h"
#include "pkg/rpc/intrusive_list.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/observer.h"
#include "pkg/rpc/server_options.h"

namespace kms::rpc::internal {

class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;

  // What the session tells its owner, as it happens. Events are raised from inside the
  // session's own operations (Receive, Tick, ...), so the owner must not destroy the session
  // from one. The server's Connection is the owner; a test records them.
  class Events {
   public:
    // The client's preface and first SETTINGS frame have arrived; raised once.
    virtual void PrefaceReceived() = 0;
    // The client opened request streams; raised once after the input that opened them.
    virtual void RequestStreamsOpened() = 0;
    // Request credit is withheld for want of room in the process budget: RetryCredit must be
    // called now and again until WaitsForBudget is false, as other connections free room
    // without telling this one.
    virtual void CreditWithheld() = 0;
    // Requests are still arriving: Tick must be called by `deadline`, the earliest receive
    // deadline among them, and while the process budget is over its limit (to shed).
    virtual void ReceiveDeadline(Clock::time_point deadline) = 0;
    // Frames are queued, or the session has ended (Alive is false): Send soon. Raised after
    // every input as well, which nearly always queues frames (replies, acknowledgements).
    virtual void OutputQueued() = 0;

   protected:
    ~Events() = default;
  };

  // `options`, `methods`, `pool`, `process_budget`, `observer` and `events` must outlive the
  // session. Without a shared `process_budget` the session has one of its own, as
  // options.process_buffer_budget asks. `observer`, when not null, is told of every answered
  // call and refused oversized message; `events`, when not null, of what its owner must act on.
  Http2Session(const ServerOptions& options, const MethodTable& methods, CallPool& pool,
               BufferBudget* process_budget = nullptr, LoopObserver* observer = nullptr,
               Events* events = nullptr);
  // Gives every call back to the pool.
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Creates the session and queues the server's SETTINGS. False when that fails. `mem`, when
  // not null, is the allocator libnghttp2 uses (it must outlive the session); tests make it
  // fail on demand.
  bool Start(nghttp2_mem* mem = nullptr);
  // Processes received bytes, running the calls they complete. False when the connection must
  // be dropped (bad client preface, or a failure the session cannot report to the peer). Once
  // the connection is cut off, received bytes are ignored. Bytes left when the client's unread
  // replies pass its share (RepliesOverShare) are kept for ResumeInput.
  bool Receive(const uint8_t* data, size_t len);
  // Processes the bytes kept back, once the client has taken enough replies. False as Receive.
  bool ResumeInput();
  // Appends queued frames to `out` until it holds at least `limit` bytes or nothing is queued.
  // False on a session failure (drop the connection).
  bool Send(std::string& out, size_t limit);
  // False once the session has neither anything to read nor to write: the connection is done.
  bool Alive() const;
  // Answers the calls whose receive deadline has passed at `now` and sheds calls while the
  // process budget is over its limit and the connection over its share. Returns the earliest
  // receive deadline still pending, or Clock::time_point::max() for none.
  Clock::time_point Tick(Clock::time_point now);
  // The earliest receive deadline pending (it may have been met since), or max() for none.
  Clock::time_point next_deadline() const { return next_deadline_; }
  // Whether the session has frames to send.
  bool WantsWrite() const { return final_goaway_due_ || nghttp2_session_want_write(session_) != 0; }
  // Whether some call is still receiving its request.
  bool Receiving() const { return credit_.receiving(); }
  // True while what the client left unread (status replies past its share, or more frames than
  // its streams could need) says it is not reading: stop reading it until they drain.
  bool RepliesOverShare() const;
  // Calls whose reply is queued and not yet sent.
  size_t UnsentReplies() const;
  // True while request credit is withheld for want of room in the process budget (see
  // Events::CreditWithheld).
  bool WaitsForBudget() const { return credit_.waits_for_process(); }
  // Grants the withheld request credit the process budget now has room for (raising
  // OutputQueued when it granted some).
  void RetryCredit();
  // True once the client's preface and first SETTINGS frame have arrived.
  bool preface_received() const { return preface_received_; }

  // For the owner's choice of connections to close when idle or short of descriptors: whether
  // some call is still unanswered or its reply not all handed out, and a polite end (GOAWAY
  // NO_ERROR, ending the session; only connections with nothing in flight are closed this way).
  bool busy() const { return !calls_.empty(); }
  void GoAway();
  // Starts draining (see the file comment); does nothing once the session is ending.
  void BeginDrain();
  // Queues the GOAWAY naming the last stream served (its id is taken at the next Send), unless
  // the answer to BeginDrain's PING did already: for a client that does not answer in time.
  void FinishDrain();

 private:
  struct Callbacks;  // the nghttp2 callbacks (http2_session_nghttp2.cc)

  // What a stream costs beyond its request bytes (its call, nghttp2's stream, header strings),
  // roughly: charged once its request outlasts the read it began in, so streams that stall
  // before sending anything count against the budget too.
  static constexpr size_t kStreamOverhead = 1024;
  // The payload of the PING sent with the drain notice, told apart from a client's own.
  static constexpr uint8_t kDrainPing[8] = {'k', 'm', 's', 'd', 'r', 'a', 'i', 'n'};

  // Counts one received header field against the limits of its block; false when the
  // connection has been cut off for it.
  bool CountHeaderField(size_t name_len, size_t value_len);
  // Stops decoding input and queues GOAWAY ENHANCE_YOUR_CALM.
  void CutOff();
  // FinishDrain without telling the owner (the PING's answer arrives inside Receive, which
  // tells it).
  void QueueFinalGoAway();
  // Queues the GOAWAY naming the last stream processed (FinishDrain's).
  void SubmitFinalGoAway();
  void OnRequestHeaders(Call* call, bool end_stream);
  void OnData(Call* call, const uint8_t* data, size_t len);
  void OnRequestEnd(Call* call);
  void EndEarly(Call* call, const Refusal& refusal, bool request_ended);
  // Hands `data` to nghttp2 in slices while the client's unread replies are within its share;
  // keeps the rest in held_input_.
  bool Feed(const uint8_t* data, size_t len);
  // Gives up `call` for `reason`: answers it (4 or 8), resets it once the reply is out.
  void Shed(Call* call, ShedReason reason);
  // Sheds calls while the process budget is over its limit and this connection over its share.
  void ShedOverShare();
  // Gives receive deadlines to the calls that have none yet.
  void StampDeadlines();
  // Charges all queued reply bytes to the process budget once they pass the free allowance.
  void SyncReplyBytes();
  // `call`'s reply is sent or dropped: it no longer counts.
  void ForgetReply(Call* call);
  void Respond(Call* call, const absl::Status& status, std::string_view http_status,
               bool accept_identity);
  // The reply of `call` could not be queued: its stream is reset instead, or, when even that
  // cannot be queued, the connection dropped.
  void ReplyFailed(Call* call);
  // Tells the owner what the operation just done left it to do: move the connection on (new
  // request streams), retry credit, tick by the earliest receive deadline, send frames;
  // `input`: the operation processed input, after which the owner flushes without a look at
  // what is queued.
  void TellOwner(bool input = false);
  void Destroy(Call* call);
  // Returns withheld stream credit to the peer: what credit_ is handed wherever it may grant.
  struct StreamCreditGrant {
    void operator()(int32_t stream_id, size_t bytes) const;
    Http2Session* self;
  };

  const ServerOptions& options_;
  const MethodTable& methods_;
  CallPool& pool_;
  LoopObserver* const observer_;
  Events* const events_;
  nghttp2_session* session_ = nullptr;
  bool preface_received_ = false;
  bool streams_opened_ = false;               // by the input being processed, not yet told
  bool data_ends_stream_ = false;             // the DATA frame being received carries END_STREAM
  Call* current_ = nullptr;                   // the call whose request headers are being received
  uint64_t block_bytes_ = 0;                  // header list size of the block being received
  int oversized_blocks_ = 0;                  // blocks over max_header_list_size so far
  bool cut_off_ = false;                      // input is ignored; done once the GOAWAY is out
  bool drop_ = false;                         // the GOAWAY could not be queued: drop the connection
  bool draining_ = false;                     // BeginDrain's notice is queued
  bool drain_final_ = false;                  // FinishDrain was called
  bool final_goaway_due_ = false;             // its GOAWAY is submitted at the next Send
  std::unique_ptr<BufferBudget> own_budget_;  // when no shared one was given
  BufferBudget& process_budget_;
  ConnectionCredit credit_;
  const StreamCreditGrant grant_{this};
  Clock::time_point next_deadline_ = Clock::time_point::max();
  size_t reply_bytes_ = 0;         // of replies queued and not yet sent
  size_t status_reply_bytes_ = 0;  // of those, status replies (no message, no flow control)
  std::string held_input_;         // received, not yet processed: the client is not reading
  Call::LiveList calls_;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_HTTP2_SESSION_H_
