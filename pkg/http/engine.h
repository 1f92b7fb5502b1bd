// The HTTP framework's engine: opens the listener, prints the start line, and runs the event
// loop that accepts connections (AcceptLoop) and serves them (Session) through the Router.
//
// Ownership and threads: an Engine owns its router (read-only once the engine exists), the
// io_context, the listener and through them every connection. Listen is called once, then Serve
// once (possibly on another thread); Serve runs the event loop on the calling thread plus
// `threads - 1` threads of its own until the listener fails or Stop is called. Stop may be
// called from any thread at any time, Addr from any thread after Listen. The connection registry
// outlives the event loop, so connections destroyed with it can still leave the registry.
#ifndef KMS_PKG_HTTP_ENGINE_H_
#define KMS_PKG_HTTP_ENGINE_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/http/accept_loop.h"
#include "pkg/http/close_reason.h"
#include "pkg/http/connection_protocol.h"
#include "pkg/http/connection_registry.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/router.h"

namespace kms::http {

// How the engine treats its connections; the defaults are production's.
struct ConnectionPolicy {
  // Deadlines of every wait on a peer.
  ConnectionLimits limits;
  // Most connections open at once (past it the ones idle longest are closed); 0: an eighth of the
  // descriptor limit at construction (at least 64), the rest being the process's other work.
  size_t max_connections = 0;
  // Request bytes all connections together may hold beyond kConnectionAllowance each. An
  // ordinary request needs none of it; 16 MiB holds about 290 header sections at the limit.
  size_t request_memory_budget = size_t{16} << 20;
  // Told each connection the endpoint ends on its own (deadline, shedding), when set.
  CloseObserver on_close;
};

// The default connection limit for a descriptor limit of `descriptors`.
size_t DefaultMaxConnections(size_t descriptors);

class Engine {
 public:
  // `out_fd` receives the start line, diagnostics and panic reports (not owned).
  // `threads` (at least 1) is how many threads Serve runs the event loop on.
  Engine(Router router, int out_fd, int threads, ConnectionPolicy policy = {});
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens a TCP listener on "host:port" (empty host, "0.0.0.0" or "::": every IPv6 and IPv4
  // address) and prints "⇨ http server started on ADDR" with the bound address, green when the
  // output is a terminal. Errors read like "listen tcp 127.0.0.1:8080: bind: address already
  // in use"; nothing is printed then.
  absl::Status Listen(std::string_view address);
  // The bound address ("[::]:41234", "127.0.0.1:8080") after a successful Listen, else empty.
  std::string Addr() const;
  // Serves connections until the listener fails (returns that error) or Stop is called
  // (returns OK). Requires a successful Listen.
  absl::Status Serve();
  // Makes Serve return; any thread, any time (also before Serve starts).
  void Stop();
  // Makes Serve return once the connections are done: the listener closes now (callers are
  // refused), connections waiting for a next request close, and those with a request under way
  // close after its reply, which carries "Connection: close". Returns at once; the caller bounds
  // the wait (Stop ends it). Any thread, after Listen.
  void Drain();

  FrameworkLogger& logger() { return logger_; }

 private:
  // Runs the event loop on the calling thread until it stops; an exception escaping a handler
  // costs its connection, not the loop.
  void RunEventLoop();

  FrameworkLogger logger_;
  const Router router_;
  const int threads_;
  const ConnectionLimits limits_;
  ConnectionRegistry registry_;
  boost::asio::io_context ioc_;
  AcceptLoop accept_loop_;
  std::string addr_;  // written by Listen only, before serving
  std::atomic<bool> serving_{false};
  std::mutex mu_;
  absl::Status serve_error_;  // guarded by mu_
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_ENGINE_H_
