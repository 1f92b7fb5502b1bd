// TCP listening sockets for the gRPC server, opened the way Go's net.Listen("tcp", address) opens
// them, with the same error texts, so the key server's start-up errors read the same whatever
// the transport: "listen tcp 127.0.0.1:9090: bind: address already in use".
//
// A Listener owns its socket and closes it when destroyed. It is moved into Server::Serve, which
// then accepts on it from every event loop; nothing else may use it meanwhile.
#ifndef KMS_PKG_RPC_LISTENER_H_
#define KMS_PKG_RPC_LISTENER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kms::rpc {

// A non-blocking TCP socket listening on one local address.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the socket.
  ~Listener();

  // The bound address as Go prints it: "127.0.0.1:40123", "[::]:9090".
  const std::string& Addr() const { return addr_; }
  // The bound port; the one the system picked when port 0 was asked for.
  uint16_t Port() const { return port_; }
  // The socket descriptor; -1 after Close or a move.
  int fd() const { return fd_; }
  // Closes the socket now; later accepts fail.
  void Close();

 private:
  friend absl::StatusOr<Listener> Listen(std::string_view address);
  Listener(int fd, std::string addr, uint16_t port);

  int fd_ = -1;
  std::string addr_;
  uint16_t port_ = 0;
};

// Opens a TCP listener on "host:port". An empty host listens on every local address (IPv6 and
// IPv4 on one socket when the system has IPv6); an IPv6 literal is written in brackets
// ("[::1]:9090"); a host name is resolved and the first address (IPv4 preferred) is used;
// port 0 or an empty port lets the system pick a free port (an empty address is ":0"); a service
// name ("http") is accepted as a port. Errors read like Go's, e.g. "listen tcp: lookup nosuchhost:
// no such host", "listen tcp: address 70000: invalid port".
absl::StatusOr<Listener> Listen(std::string_view address);

// The error text for a failed host lookup (getaddrinfo result `gai_error`, errno `err` for
// EAI_SYSTEM): "listen tcp: lookup HOST: no such host" and the like.
std::string LookupErrorText(std::string_view host, int gai_error, int err);

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_LISTENER_H_
