// The server's event loop: one epoll instance per loop thread, accepting connections and driving
// the ones it accepted. Each accepted connection (transport, HTTP/2 session, calls) belongs to
// the loop that accepted it and is touched by that thread only. Loops share only read-only data
// (options, method table, TLS context), the request budget and the listening socket, which each
// loop polls with EPOLLEXCLUSIVE so one idle loop wakes per new connection.
//
// A connection holds its loop and puts itself in the loop's queues as its session raises events
// (Connection); the loop owns its connections in three lists by phase (in handshake, past their
// preface without a request, and those that made calls) and runs its queues once per iteration:
// reads of what TLS holds beyond what epoll reports, retries of credit withheld for the budget,
// ticks, and last the flush of every connection with frames to send (one write per 64 KiB of
// frames until the socket takes no more).
//
// Memory (the buffer budget scheme is described in buffer_budget.h): connections whose request
// credit waits for room in the shared budget are retried every few milliseconds (other loops
// free room without telling this one), and a loop that goes idle after much was freed gives the
// free heap back to the system (HeapTrimmer). Connections with requests still arriving, or paused
// for unread replies, are ticked at their receive deadlines, every 10 ms while the shared budget
// is over its limit (to shed) and every 100 ms otherwise.
//
// Descriptors: a connection that never made a call is closed (GOAWAY) idle_timeout after its
// preface. When accepting fails for want of descriptors, or the server holds max_connections,
// room is made for the waiting caller by closing the connection that has done nothing longest:
// first among those still in handshake or that never made a call (oldest first, never one
// accepted in the same loop turn, which had no chance to speak), then, when descriptors have
// run out, the one whose last call began longest ago and that has none in flight. A loop with
// no such connection asks the loop that has the oldest one, through its wake-up event and an
// atomic flag, and lets the caller in on its reserve descriptor (/dev/null, kept open for
// this); only when nothing can be closed and the reserve is spent does accepting back off.
// Accepting (with its back-off and reserve descriptor) is the Acceptor's.
//
// Draining: once Drain is asked, the loop stops accepting (the last loop to stop shuts the
// listening socket, so callers are refused rather than left waiting), closes its connections
// still in handshake and drains the others (Connection::Drain): each gets a GOAWAY notice and a
// PING, then, once the client answers it or after kDrainAckTimeout, the GOAWAY naming the last
// stream served, and closes once its calls are answered. Run returns when none is left.
//
// Errors: accepting that fails for good (not a dropped connection, not a shortage of descriptors
// or memory, which back off 5 ms doubling to 1 s) ends Run and is reported through on_fatal.
#ifndef KMS_PKG_RPC_EVENT_LOOP_H_
#define KMS_PKG_RPC_EVENT_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/rpc/acceptor.h"
#include "pkg/rpc/buffer_budget.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/heap_trimmer.h"
#include "pkg/rpc/intrusive_list.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/observer.h"
#include "pkg/rpc/server_options.h"

namespace kms::rpc::internal {

class EventLoop;

// What every loop of one server reads: set before the loops run, then never written while
// serving, except the connection count, which every loop keeps up to date.
struct LoopShared {
  const ServerOptions* options = nullptr;
  const MethodTable* methods = nullptr;
  // The request-byte budget all connections share (thread-safe).
  BufferBudget* budget = nullptr;
  int listen_fd = -1;
  std::string listen_addr;
  // Called (from the failing loop's thread) when accepting fails for good.
  std::function<void(absl::Status)> on_fatal;
  // Every loop of the server, so that one short of descriptors can ask another to make room.
  std::vector<EventLoop*> loops;
  // Open connections from which accepting first closes one that never made a call (resolved
  // from ServerOptions::max_connections).
  size_t max_connections = 0;
  // Connections open in all loops together.
  mutable std::atomic<size_t> open_connections{0};
  // Loops still polling the listening socket; the last one to stop for a drain shuts it.
  mutable std::atomic<size_t> loops_listening{0};
};

class EventLoop {
 public:
  // Creates the loop's epoll instance, wake-up event and timer.
  static absl::StatusOr<std::unique_ptr<EventLoop>> Create(const LoopShared* shared);
  // Closes every connection the loop still owns.
  ~EventLoop();

  // Serves until Stop or until accepting fails for good (reported through on_fatal).
  void Run();
  // Makes Run return soon. Safe from any thread.
  void Stop();
  // Makes the loop drain (see the file comment); Run returns once it holds no connection.
  // Safe from any thread.
  void Drain();
  // Whether Run returned because the loop drained.
  bool drained() const { return drained_.load(std::memory_order_acquire); }
  // Asks the loop to close its idlest connection (see the file comment) to make room for a
  // caller; `any_idle`: also one that has made calls. Safe from any thread.
  void RequestRoom(bool any_idle);
  // When the loop's oldest connection that never made a call last progressed (accepted, or
  // sent its preface), in steady-clock nanoseconds; INT64_MAX when it has none. Any thread.
  int64_t oldest_unproven() const { return oldest_unproven_.load(std::memory_order_relaxed); }

  // For the loop's connections (loop thread only): what their sessions are made with, the
  // buffer they read into (valid during a read), and the events they hand on.
  const ServerOptions& options() const { return *shared_->options; }
  const MethodTable& methods() const { return *shared_->methods; }
  BufferBudget& budget() const { return *shared_->budget; }
  std::span<uint8_t> read_buffer() { return read_buffer_; }
  // The calls this loop's connections take and give back.
  CallPool& call_pool() { return call_pool_; }
  // This loop's observer, or null when the server has none.
  LoopObserver* observer() const { return observer_; }
  int epoll_fd() const { return epfd_; }
  // Queues `c` for the end-of-iteration flush, for a read of what its transport holds, for
  // retries of credit withheld for the shared budget (until Connection::RetryCredit says none
  // is), or for ticks (until Connection::Tick watches it no more). A connection queues itself
  // once per queue.
  void QueueFlush(Connection* c) { dirty_.push_back(c); }
  void QueueRead(Connection* c) { read_again_.push_back(c); }
  void WaitForBudget(Connection* c);
  void Watch(Connection* c) { watched_.push_back(c); }
  // Some watched connection must be ticked by `deadline`: at the latest 10 ms from now while the
  // shared budget is over its limit, 100 ms when no tick is due otherwise.
  void TickBy(std::chrono::steady_clock::time_point deadline);
  // `c` progressed from phase `from` (its preface, a request stream): it goes to the back of
  // the list of its phase now.
  void Progressed(Connection* c, Connection::Phase from) {
    // A pooled client's next call on the connection that called last moves nothing.
    if (from == Connection::Phase::kUsed && used_.back() == c) return;
    Move(c, from);
  }
  // `c` closed: it leaves the loop's lists and queues and is freed at the end of the iteration.
  void Closed(Connection* c);

 private:
  explicit EventLoop(const LoopShared* shared);
  // Whether this loop's connections speak TLS.
  bool tls() const { return shared_->options->credentials != nullptr; }
  // Writes a message to the error log option, if set.
  void Log(std::string_view message) const;
  // Wakes Run from another thread, to look at the flags set for it.
  void Wake();
  // Ends Run: accepting or waiting for events failed for good.
  void Fail(absl::Status status);
  // Serves a freshly accepted socket.
  void Adopt(int fd);
  // Closes the connection another loop asked for, if there is one.
  void OnRoomRequested();
  // Stops accepting and starts draining every connection (loop thread).
  void BeginDrain();
  // Names the last stream served on every connection whose client did not answer in time.
  void FinishDrain();

  // Deadlines and ticks (event_loop_timers.cc).
  void OnTimer();
  void UpdateTimer();
  // Retries the connections waiting for the shared budget when their time has come.
  void RetryBudgetWaiters();
  // Ticks the watched connections when their time has come.
  void TickWatched();

  // Making room (event_loop_room.cc).
  // What accepting does when descriptors ran short (`err`) or the connection mark is reached
  // (`err` 0): closes a connection here or asks another loop to. True when one was closed here,
  // so accepting again may succeed at once.
  bool MakeRoom(int err);
  // The connection this loop would close first to make room, or null: one that never made a
  // call, or else (`any_idle`) one without a call in flight.
  Connection* Victim(bool any_idle) const;
  // Closes `c` for `reason` and tells the observer: with GOAWAY when its session has begun, except
  // past the handshake deadline, where it is closed as it stands.
  void Reclaim(Connection* c, ReclaimReason reason);
  // Publishes oldest_unproven when it may have changed.
  void PublishOldest();
  // Counts a connection closed to make room and reports the count at most once per period;
  // `err`: the accept error, 0 for the connection mark, -1 when another loop asked.
  void LogReclaimed(int err);
  // Progressed: moves `c` from the list of `from` to the back of that of its phase.
  void Move(Connection* c, Connection::Phase from);
  // The list of the connections in `phase`.
  Connection::AgeList& ListOf(Connection::Phase phase);
  // Every connection of the loop, for a change that may close some.
  std::vector<Connection*> AllConnections();

  const LoopShared* shared_;
  LoopObserver* observer_ = nullptr;
  int epfd_ = -1;
  int wakefd_ = -1;
  int timerfd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drain_wanted_{false};
  std::atomic<bool> drained_{false};
  bool draining_ = false;
  bool drain_finished_ = false;  // every connection was sent its last stream
  std::chrono::steady_clock::time_point drain_finish_at_{};
  bool fatal_ = false;
  std::vector<uint8_t> read_buffer_;
  std::unique_ptr<Acceptor> acceptor_;

  // The loop's connections by phase; the loop owns them (taken from a unique_ptr when accepted,
  // given back to one when closed). Within each list the one that progressed longest ago comes
  // first: those in handshake and those past their preface all have the same deadline.
  Connection::AgeList handshaking_;
  Connection::AgeList fresh_;
  Connection::AgeList used_;  // by when their last request stream opened
  size_t connection_count_ = 0;
  // Connections closed in this iteration, freed at its end (a queue may still name them).
  std::vector<std::unique_ptr<Connection>> graveyard_;
  std::vector<Connection*> dirty_;
  std::vector<Connection*> read_again_;
  std::vector<Connection*> budget_waiters_;
  std::chrono::steady_clock::time_point next_budget_retry_{};
  std::vector<Connection*> watched_;
  std::vector<Connection*> ticking_;  // watched_ as TickWatched found it
  std::chrono::steady_clock::time_point next_tick_ = std::chrono::steady_clock::time_point::max();
  HeapTrimmer trimmer_;
  CallPool call_pool_;
  bool unproven_changed_ = false;
  std::atomic<int64_t> oldest_unproven_{INT64_MAX};
  std::atomic<int> room_wanted_{0};  // 1: one that never made a call; 2: any idle one
  // Counts loop turns, so that connections accepted in this one are spared.
  uint64_t turn_ = 0;
  uint64_t reclaimed_unlogged_ = 0;
  std::chrono::steady_clock::time_point next_reclaim_log_{};
  std::chrono::steady_clock::time_point timer_armed_for_{};
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_EVENT_LOOP_H_
