// The project's unary gRPC server: HTTP/2 (libnghttp2) over TCP, plain or with mutual TLS
// (OpenSSL), serving the unary methods of the services registered with it.
//
// Threads and ownership: Serve runs one event loop per CPU the process may use (the calling
// thread runs the first, the others get a thread each). Every accepted connection belongs to the
// loop that accepted it for its whole life: its socket, TLS session, HTTP/2 session and calls are
// touched by that loop's thread only, so the call path takes no lock and hands nothing to another
// thread. Method handlers run inline on the loop, so they must be quick and must not block.
// Registered services and the options are read-only once Serve has started and are shared by all
// loops. Shutdown and Drain may be called from any thread. SIGPIPE is blocked on every loop thread
// while it serves, so a client that hangs up fails a write, not the process.
//
// Typical use:
//   absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:9090");
//   if (!lis.ok()) return errors::Wrap(lis.status(), "create grpc listener");
//   rpc::Server server(rpc::ServerOptions{.credentials = creds});  // creds may be null
//   RegisterFooServer(server, &impl);
//   return server.Serve(std::move(*lis));   // blocks until the listener fails
#ifndef KMS_PKG_RPC_SERVER_H_
#define KMS_PKG_RPC_SERVER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "pkg/net/listener.h"
#include "pkg/rpc/server_options.h"
#include "pkg/rpc/service.h"

namespace kms::rpc {

namespace internal {
class EventLoop;
class MethodTable;
}  // namespace internal

// A unary gRPC server. See the file comment for threads and ownership.
class Server final : public ServiceRegistrar {
 public:
  explicit Server(ServerOptions options = {});
  // Stops serving (as Shutdown) and waits for Serve to return.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `listener` and serves calls until the listener fails or Shutdown is
  // called. Returns the accept error ("accept tcp [::]:9090: ..."), or OK after Shutdown; fails
  // at once on options no call could work with or a duplicate registration. Called at most once.
  absl::Status Serve(net::Listener listener);

  // Makes Serve stop: loops close their connections and Serve returns OK. Calls in flight are
  // cut off. Safe from any thread, any number of times, before or during Serve.
  void Shutdown();

  // Makes Serve stop gracefully and returns at once: the listening socket is shut (new callers
  // are refused), connections still in their handshake close, every other connection gets
  // GOAWAY, first as a notice, then, a round trip later (at most 1 s), naming the last stream
  // it will serve, and closes once those streams are answered. Serve returns OK when no
  // connection is left. The caller bounds the wait: Shutdown cuts off what is left. Safe from
  // any thread, any number of times, before or during Serve.
  void Drain();

 private:
  // Takes a registered service's bound methods (see ServiceRegistrar::RegisterService) and tells
  // the observer, if any, every method served so far. Must be called before Serve (later calls
  // are ignored). A second registration of the same service name makes Serve fail.
  void AddService(std::string_view service_name, std::vector<BoundMethod> methods) override;

  ServerOptions options_;
  std::unique_ptr<internal::MethodTable> methods_;
  absl::Status registration_error_;

  std::mutex mu_;  // guards the fields below against Shutdown from another thread
  bool serving_ = false;
  bool done_ = false;
  bool shutdown_ = false;
  bool drain_ = false;
  std::vector<internal::EventLoop*> loops_;
  std::condition_variable serve_done_;
};

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_SERVER_H_
