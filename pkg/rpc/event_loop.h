// The server's event loop: one epoll instance per loop thread, accepting connections and driving
// the ones it accepted. Each accepted connection (transport, HTTP/2 session, calls) belongs to
// the loop that accepted it and is touched by that thread only. Loops share only read-only data
// (options, method table, TLS context) and the listening socket, which each loop polls with
// EPOLLEXCLUSIVE so one idle loop wakes per new connection.
//
// Output is batched: reading only queues frames and marks a connection dirty; once per loop
// iteration every dirty connection flushes what is queued with one system call.
//
// Memory: connections whose request credit waits for room in the shared request budget are
// retried every few milliseconds (other loops free room without telling this one), and a loop
// that goes idle after much was freed gives the free heap back to the system (HeapTrimmer).
// Connections with requests still arriving, or paused for unread replies, are ticked at their
// receive deadlines, every 10 ms while the shared budget is over its limit (to shed) and every
// 100 ms otherwise.
//
// Errors: accepting that fails for good (not a dropped connection, not a shortage of descriptors
// or memory, which back off 5 ms doubling to 1 s) ends Run and is reported through on_fatal.
#ifndef KMS_PKG_RPC_EVENT_LOOP_H_
#define KMS_PKG_RPC_EVENT_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/rpc/buffer_budget.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/heap_trimmer.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/server.h"

namespace kms::rpc::internal {

class Connection;

// What every loop of one server reads: never written while serving.
struct LoopShared {
  const ServerOptions* options = nullptr;
  const MethodTable* methods = nullptr;
  // The request-byte budget all connections share (thread-safe).
  BufferBudget* budget = nullptr;
  int listen_fd = -1;
  std::string listen_addr;
  // Called (from the failing loop's thread) when accepting fails for good.
  std::function<void(absl::Status)> on_fatal;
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

  // For the loop's connections (loop thread only).
  const LoopShared& shared() const { return *shared_; }
  uint8_t* read_buffer() { return read_buffer_.data(); }
  size_t read_buffer_size() const { return read_buffer_.size(); }
  // Queues `c` for the end-of-iteration flush.
  void MarkDirty(Connection* c);
  // The connection finished its handshake and preface: its timeout no longer applies.
  void HandshakeDone(Connection* c);
  // Closes `c` now and frees it at the end of the iteration.
  void Close(Connection* c);
  // Has `c` read again this iteration: TLS holds data epoll does not report.
  void ReadAgain(Connection* c);
  // `c` has request credit withheld for want of room in the shared budget: retried until none.
  void WaitForBudget(Connection* c);
  // `c` has calls still receiving or its reading paused: ticked (Connection::Tick) at
  // `deadline`, and every few milliseconds while the shared budget is over its limit.
  void Watch(Connection* c, std::chrono::steady_clock::time_point deadline);
  // The calls this loop's connections take and give back.
  CallPool& call_pool() { return call_pool_; }
  // This loop's observer, or null when the server has none.
  LoopObserver* observer() const { return observer_; }
  // Whether this loop's connections speak TLS.
  bool tls() const { return shared_->options->credentials != nullptr; }
  int epoll_fd() const { return epfd_; }

 private:
  explicit EventLoop(const LoopShared* shared);
  // Writes a message to the error log option, if set.
  void Log(std::string_view message) const;
  void Accept();
  void OnTimer();
  void UpdateTimer();
  void AddListener();
  // Retries the connections waiting for the shared budget when their time has come.
  void RetryBudgetWaiters();
  // Ticks the watched connections when their time has come.
  void TickWatched();

  const LoopShared* shared_;
  LoopObserver* observer_ = nullptr;
  int epfd_ = -1;
  int wakefd_ = -1;
  int timerfd_ = -1;
  std::atomic<bool> stop_{false};
  bool fatal_ = false;
  std::vector<uint8_t> read_buffer_;

  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> graveyard_;
  std::vector<Connection*> dirty_;
  std::vector<Connection*> read_again_;
  std::vector<Connection*> budget_waiters_;
  std::chrono::steady_clock::time_point next_budget_retry_{};
  std::vector<Connection*> watched_;
  std::chrono::steady_clock::time_point next_tick_ = std::chrono::steady_clock::time_point::max();
  HeapTrimmer trimmer_;
  CallPool call_pool_;
  // Connections still in handshake, oldest first (they all have the same timeout).
  std::list<Connection*> handshaking_;

  bool listening_ = false;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point backoff_until_{};
  std::chrono::steady_clock::time_point timer_armed_for_{};
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_EVENT_LOOP_H_
