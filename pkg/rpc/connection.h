// One accepted client connection: its byte transport (plain or TLS), the TLS handshake and the
// HTTP/2 preface under a deadline, reading into its session and writing out what the session
// queued, the epoll interest that goes with it, and the loop's bookkeeping of it (which of the
// loop's queues it is in, its place in the loop's lists by age).
//
// The connection holds the event loop that accepted it and is owned by it; every method runs on
// that loop's thread, so whatever a connection keeps (its session, its calls, what its
// handshake established) is read there without a lock. Its session raises what the loop must
// act on (Http2Session::Events) as it happens; the connection hands each on to the loop's
// queues and lists.
//
// Output is batched: reading only queues frames and queues the connection for the loop's
// end-of-iteration flush, which serializes what is queued and writes it, one write per 64 KiB
// of frames, until the socket takes no more.
#ifndef KMS_PKG_RPC_CONNECTION_H_
#define KMS_PKG_RPC_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/rpc/http2_session.h"
#include "pkg/rpc/intrusive_list.h"
#include "pkg/rpc/transport.h"

namespace kms::rpc::internal {

class EventLoop;

class Connection final : private Http2Session::Events {
 public:
  using Clock = std::chrono::steady_clock;

  // How far the connection has come; each phase has its list in the loop, oldest first.
  enum class Phase {
    kHandshake,  // TLS handshake or HTTP/2 preface still to come
    kFresh,      // past its preface, no request stream yet
    kUsed,       // has opened request streams
  };

  // Serves `transport` for `loop`, which owns it; accepted at `now`, in the loop's `turn`.
  Connection(EventLoop& loop, std::unique_ptr<Transport> transport, Clock::time_point now,
             uint64_t turn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the socket with the loop and begins the handshake (at once complete without TLS,
  // which starts the HTTP/2 session). Closes the connection when it cannot be served.
  void Start();
  // Handles readiness reported by epoll.
  void OnEvents(uint32_t events);

  // What the loop runs for the queues the connection put itself in: the end-of-iteration flush
  // (writes what the session queued; closes the connection once the session is finished), a
  // read of what the transport holds beyond what epoll reports, a retry of credit withheld for
  // the shared budget (returns whether some is still withheld), and a tick at its receive
  // deadline or while the budget is over its limit (Http2Session::Tick; closes the connection
  // when the budget is over its limit and the client leaves more replies unread than its share).
  void FlushQueued();
  void ReadQueued();
  bool RetryCredit();
  void Tick(Clock::time_point now);

  // Ends the connection politely: GOAWAY NO_ERROR once its session has begun, written if the
  // socket takes it at once; closed either way.
  void GoAway();
  // Ends the connection now: frees its session with its calls and closes its transport; the
  // loop frees the connection at the end of its iteration.
  void Close();
  // The server is stopping: the session drains (Http2Session::BeginDrain) and the connection
  // closes once its calls are answered; one still in its handshake closes at once.
  void Drain();
  // Names the last stream served to a client that did not acknowledge the drain's PING in time.
  void FinishDrain();

  bool dead() const { return dead_; }
  // True while some call is unanswered or its reply not yet all written.
  bool busy() const;
  Phase phase() const { return phase_; }
  // When it last progressed: accepted (in its handshake) or its preface (past it).
  Clock::time_point since() const { return since_; }
  // The loop turn that accepted it.
  uint64_t accepted_turn() const { return accepted_turn_; }
  // The loop's queues it is in, for the loop to take it out when it closes.
  bool read_queued() const { return read_queued_; }
  bool waits_for_budget() const { return waits_for_budget_; }
  bool watched() const { return watched_; }

 private:
  // Http2Session::Events.
  void PrefaceReceived() override;
  void RequestStreamsOpened() override;
  void CreditWithheld() override;
  void ReceiveDeadline(Clock::time_point deadline) override;
  void OutputQueued() override;

  void DoHandshake();
  // The handshake is done: the HTTP/2 session starts.
  void StartSession();
  void DoRead();
  bool Feed(const uint8_t* data, size_t len);
  void Flush();
  // Sets the epoll interest: reading normally, writing while output is blocked.
  void SetInterest(bool want_write);
  // Stops reading while the client leaves more replies unread than its share.
  void PauseReading();
  // Puts the connection in the loop's queues, once each.
  void QueueFlush();
  void QueueRead();
  // Has the loop tick it by `deadline`.
  void WatchUntil(Clock::time_point deadline);

  EventLoop& loop_;
  std::unique_ptr<Transport> transport_;
  std::optional<Http2Session> session_;  // from the end of the handshake
  std::string out_;                      // serialized frames not yet written
  size_t out_off_ = 0;
  Clock::time_point since_;
  const uint64_t accepted_turn_;
  Hook<Connection> age_link_;  // in the loop's list for its phase
  Phase phase_ = Phase::kHandshake;
  bool handshaking_ = true;
  bool dead_ = false;
  bool write_blocked_ = false;
  bool read_wants_write_ = false;
  bool reading_paused_ = false;  // until the client takes its replies
  // The loop's queues it is in.
  bool flush_queued_ = false;
  bool read_queued_ = false;
  bool waits_for_budget_ = false;
  bool watched_ = false;

 public:
  // The loop's lists of its connections by phase, linked through each connection's own hook, so
  // that accepting and moving a connection never allocates.
  using AgeList = IntrusiveList<Connection, &Connection::age_link_>;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_CONNECTION_H_
