// One accepted client connection: its byte transport (plain or TLS), the TLS handshake and the
// HTTP/2 preface under a deadline, reading into the session and writing out what the session
// queued, and the epoll interest that goes with it.
//
// Owned by the event loop that accepted it, which it reaches through its ConnectionHost only;
// every method runs on that loop's thread. Output is batched: reading only queues frames and
// marks the connection dirty; the loop calls Flush once per iteration, which serializes what is
// queued and writes it with one system call when the socket takes it all.
#ifndef KMS_PKG_RPC_CONNECTION_H_
#define KMS_PKG_RPC_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/rpc/connection_host.h"
#include "pkg/rpc/http2_session.h"
#include "pkg/rpc/transport.h"

namespace kms::rpc::internal {

class Connection {
 public:
  // Serves `transport` for `host`, which must outlive it.
  Connection(ConnectionHost* host, std::unique_ptr<Transport> transport);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the socket with the loop and begins the handshake (at once complete without TLS,
  // which starts the HTTP/2 session). False when the connection cannot be served.
  bool Start();
  // Handles readiness reported by epoll.
  void OnEvents(uint32_t events);
  // Reads what the transport holds beyond what epoll reports.
  void ReadPending() { DoRead(); }
  // Writes what the session queued; closes the connection once the session is finished.
  void Flush();
  // Frees the session with its calls and closes the transport (the loop calls this when
  // closing).
  void Shutdown();
  // Grants the request credit the shared budget now has room for. True while some is still
  // withheld for want of it.
  bool RetryCredit();
  // Answers the calls whose receive deadline passed and sheds what the shared budget asks
  // (Http2Session::Tick); closes the connection when the budget is over its limit and the client
  // leaves more replies unread than its share. Returns whether it needs ticks still (calls
  // receiving, or reading paused), with `*next` its earliest receive deadline.
  bool Tick(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point* next);

  // Ends the connection politely: GOAWAY NO_ERROR once its session has begun, written if the
  // socket takes it at once; the loop closes it either way.
  void GoAway();

  // The server is stopping: the session drains (Http2Session::BeginDrain) and the connection
  // closes once its calls are answered; one still in its handshake closes at once.
  void Drain();
  // Names the last stream served to a client that did not acknowledge the drain's PING in time.
  void FinishDrain();

  bool dead() const { return dead_; }
  // True while some call is unanswered or its reply not yet all written.
  bool busy() const;

 private:
  void DoHandshake();
  void DoRead();
  bool Feed(const uint8_t* data, size_t len);
  // Sets the epoll interest: reading normally, writing while output is blocked.
  void SetInterest(bool want_write);
  // Stops reading while the client leaves more replies unread than its share.
  void PauseReading();

  ConnectionHost* const host_;
  std::unique_ptr<Transport> transport_;
  std::optional<Http2Session> session_;  // from the end of the handshake
  bool handshaking_ = true;
  bool dead_ = false;
  bool write_blocked_ = false;
  bool read_wants_write_ = false;
  bool reading_paused_ = false;  // until the client takes its replies
  std::string out_;              // serialized frames not yet written
  size_t out_off_ = 0;

  int32_t last_request_ = 0;  // the last request stream the host was told of
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_CONNECTION_H_
