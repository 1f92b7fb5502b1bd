// What a Connection asks of the event loop that owns it, and all it knows of that loop: the
// read-only settings its session is made with, and the few events the loop acts on (a flush to
// schedule, a read to repeat, credit to retry, ticks to give, the end of its handshake, a new
// request, its close). The loop gives each connection a host of its own, so the connection
// never names itself in a call and holds none of the loop's bookkeeping.
//
// Every method runs on the loop's thread.
#ifndef KMS_PKG_RPC_CONNECTION_HOST_H_
#define KMS_PKG_RPC_CONNECTION_HOST_H_

#include <chrono>
#include <cstdint>
#include <span>

#include "pkg/rpc/buffer_budget.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/observer.h"
#include "pkg/rpc/server_options.h"

namespace kms::rpc::internal {

class ConnectionHost {
 public:
  // What the connection's session is made with; they outlive the connection.
  virtual const ServerOptions& options() const = 0;
  virtual const MethodTable& methods() const = 0;
  // The request budget every connection of the server shares.
  virtual BufferBudget* budget() const = 0;
  virtual CallPool& call_pool() = 0;
  // The loop's observer, or null.
  virtual LoopObserver* observer() const = 0;
  // The loop's epoll instance, with which the connection registers its socket.
  virtual int epoll_fd() const = 0;
  // Where the connection reads into; shared by the loop's connections, valid during a read.
  virtual std::span<uint8_t> read_buffer() = 0;

  // Queues the connection for the end-of-iteration flush.
  virtual void MarkDirty() = 0;
  // Its handshake and preface are done: its handshake timeout no longer applies, its idle
  // deadline starts.
  virtual void HandshakeDone() = 0;
  // Its client opened a new request stream.
  virtual void RequestSeen() = 0;
  // Closes it now (Connection::Shutdown) and frees it at the end of the iteration.
  virtual void Close() = 0;
  // Has it read again this iteration: TLS holds data epoll does not report.
  virtual void ReadAgain() = 0;
  // It has request credit withheld for want of room in the shared budget: RetryCredit is
  // called until none is.
  virtual void WaitForBudget() = 0;
  // It has calls still receiving or its reading paused: Tick is called at `deadline`, and every
  // few milliseconds while the shared budget is over its limit.
  virtual void Watch(std::chrono::steady_clock::time_point deadline) = 0;

 protected:
  ~ConnectionHost() = default;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_CONNECTION_HOST_H_
