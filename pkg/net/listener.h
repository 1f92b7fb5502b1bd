// TCP listening sockets for every server of the process, opened alike (non-blocking,
// close-on-exec, reuse-address, a deep backlog) and failing with the same texts:
// "listen tcp 127.0.0.1:9090: bind: address already in use".
//
// A Listener owns its socket and closes it when destroyed. A server takes it over (the gRPC
// transport polls it from every event loop, the HTTP endpoint adopts the descriptor); nothing
// else may use it meanwhile.
#ifndef KMS_PKG_NET_LISTENER_H_
#define KMS_PKG_NET_LISTENER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kms::net {

// A non-blocking TCP socket listening on one local address.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the socket.
  ~Listener();

  // The bound address as the service prints it: "127.0.0.1:40123", "[::]:9090".
  const std::string& Addr() const { return addr_; }
  // The bound port; the one the system picked when port 0 was asked for.
  uint16_t Port() const { return port_; }
  // The socket descriptor; -1 after Close or a move.
  int fd() const { return fd_; }
  // Closes the socket now; later accepts fail.
  void Close();
  // Hands the descriptor to the caller, who closes it from then on; the Listener is left empty.
  int Release();

 private:
  friend absl::StatusOr<Listener> Listen(std::string_view address);
  Listener(int fd, std::string addr, uint16_t port);

  int fd_ = -1;
  std::string addr_;
  uint16_t port_ = 0;
};

// Opens a TCP listener on "host:port". A wildcard host ("", "0.0.0.0", "::") listens on every
// local address, IPv6 and IPv4 alike on one socket (IPv4 only when the system has no IPv6); an
// IPv6 literal is written in brackets ("[::1]:9090"); a host name is resolved and its first
// IPv4 address (else its first IPv6 address) is used; port 0 or an empty port lets the system
// pick a free port (an empty address is ":0"); a service name ("http") is accepted as a port.
// Errors: "listen tcp: lookup nosuchhost: no such host", "listen tcp: address 70000: invalid
// port", "listen tcp [::]:80: bind: permission denied".
absl::StatusOr<Listener> Listen(std::string_view address);

}  // namespace kms::net

#endif  // KMS_PKG_NET_LISTENER_H_
