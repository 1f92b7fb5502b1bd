// Accepts connections on the HTTP listener and starts a Session for each, with TCP keep-alive
// (first probe after 3 minutes idle) and no Nagle delay on every accepted socket; past the
// registry's connection limit the connections idle longest make room. Errors that concern one
// pending connection are skipped; running out of descriptors or memory is reported on the
// framework's console ("http: Accept error: ...; retrying in 5ms") and retried with a growing
// pause, after shedding the connections idle longest so the retry finds descriptors free; any
// other error ends accepting and is handed to the owner.
//
// Ownership and threads: an AcceptLoop owns the listening socket (adopted from a
// net::Listener) and runs on its io_context's threads, on a strand of its own, one accept at a
// time. The io_context,
// router and logger must outlive it, and the io_context must have stopped running before the
// loop is destroyed. The limits and registry must outlive every connection.
#ifndef KMS_PKG_HTTP_ACCEPT_LOOP_H_
#define KMS_PKG_HTTP_ACCEPT_LOOP_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "pkg/http/connection_protocol.h"
#include "pkg/http/connection_registry.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/router.h"
#include "pkg/net/listener.h"

namespace kms::http {

class AcceptLoop {
 public:
  AcceptLoop(boost::asio::io_context& ioc, const Router& router, FrameworkLogger& logger,
             const ConnectionLimits& limits, ConnectionRegistry& registry);

  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Takes over the socket of `listener`. Fails (closing it) only when the event loop cannot
  // adopt it: "listen tcp ADDR: CAUSE".
  absl::Status Adopt(net::Listener listener);
  // Whether a listener was adopted.
  bool listening() const { return acceptor_.is_open(); }

  // Starts accepting on the io_context; returns at once. `on_failure` runs once, on an event
  // loop thread, with the error that ended accepting ("accept tcp ADDR: accept4: CAUSE").
  void Start(std::function<void(absl::Status)> on_failure);
  // Closes the listener for good (callers are refused from now on) and asks every connection
  // to end after its current reply; returns at once. Any thread.
  void Drain();

 private:
  void AcceptNext();
  void OnDrain();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  // Accepting, its back-off and the drain run here, one at a time.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  const Router& router_;
  FrameworkLogger& logger_;
  const ConnectionLimits& limits_;
  ConnectionRegistry& registry_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  std::string addr_;  // the listener's address as accept errors name it
  std::function<void(absl::Status)> on_failure_;
  bool draining_ = false;  // on the strand
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_ACCEPT_LOOP_H_
