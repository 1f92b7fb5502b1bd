// The socket of one accepted HTTP/1.x connection: reads into its ConnectionProtocol, writes
// what that hands out, and closes when it says so. A close after a reply first ends sending and
// drains what the peer still sends (bounded in bytes and time), so the reply is not lost to a
// reset.
//
// Every wait is bounded: one timer per connection follows the protocol's deadline (and the
// drain's), and when it passes the pending read is cancelled and the protocol's Expire decides
// what is sent before the close. The registry may shed the connection from any thread: for
// descriptors it closes at once, for memory the protocol drops what it holds and answers 503.
//
// Ownership and threads: a Session owns its socket and keeps itself alive through the
// asynchronous operations it has pending (shared_ptr); the registry holds it weakly. It runs on
// the socket's strand, so one connection never runs on two threads at once, and an idle
// connection holds no thread. The router, logger, limits and registry must outlive every
// session.
#ifndef KMS_PKG_HTTP_SESSION_H_
#define KMS_PKG_HTTP_SESSION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "pkg/http/close_reason.h"
#include "pkg/http/connection_protocol.h"
#include "pkg/http/connection_registry.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/router.h"

namespace kms::http {

class Session : public ConnectionRegistry::Member, public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // Use Start.
  Session(boost::asio::ip::tcp::socket socket, const Router& router, FrameworkLogger& logger,
          const ConnectionLimits& limits, ConnectionRegistry& registry);
  ~Session() override;

  // Registers `socket` with `registry` and serves it until the connection ends; returns at
  // once.
  static void Start(boost::asio::ip::tcp::socket socket, const Router& router,
                    FrameworkLogger& logger, const ConnectionLimits& limits,
                    ConnectionRegistry& registry);

  void Shed(CloseReason reason) override;
  void StopKeepAlive() override;

 private:
  // Does what the protocol asks next.
  void Advance();
  // Does `action`, which the protocol returned.
  void Act(ConnectionProtocol::Action action);
  void Read();
  void OnRead(boost::system::error_code ec, size_t n);
  // Writes the protocol's output, then advances or closes.
  void Write(bool then_close);
  // Ends sending, then drains unread input before closing.
  void LingerClose();
  void Drain();
  void Close();
  void OnShed(CloseReason reason);
  void OnStopKeepAlive();
  // Makes sure the timer fires no later than `deadline`.
  void ArmTimer(Clock::time_point deadline);
  void OnTimer(boost::system::error_code ec);
  // The deadline of what the connection waits for now.
  Clock::time_point Deadline() const;

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  ConnectionRegistry& registry_;
  ConnectionProtocol protocol_;
  bool reading_ = false;    // a read is pending
  bool expired_ = false;    // the deadline passed while reading: the read was cancelled
  bool lingering_ = false;  // draining before the close
  bool closed_ = false;
  bool timer_armed_ = false;
  Clock::time_point armed_for_;
  Clock::time_point linger_deadline_;
  std::optional<CloseReason> shed_;    // a memory shed waits for the cancelled read
  std::optional<CloseReason> reason_;  // why the session itself ended the connection
  std::unique_ptr<char[]> scratch_;    // only while draining before a close
  size_t drained_ = 0;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_SESSION_H_
