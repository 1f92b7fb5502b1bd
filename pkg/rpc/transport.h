// The byte transport under an HTTP/2 connection: a connected non-blocking socket, plain or
// wrapped in a TLS session, seen as a handshake, reads and writes that never block. Knows
// nothing of HTTP/2 or gRPC.
//
// A transport owns its socket (and TLS session) and closes it when destroyed. One connection
// uses it on its loop thread only.
#ifndef KMS_PKG_RPC_TRANSPORT_H_
#define KMS_PKG_RPC_TRANSPORT_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkg/rpc/credentials.h"
#include "pkg/rpc/observer.h"

namespace kms::rpc::internal {

// The outcome of one transport operation.
enum class IoStatus {
  kOk,         // done (for reads and writes: `bytes` moved, at least one)
  kWantRead,   // try again once the socket is readable
  kWantWrite,  // try again once the socket is writable
  kClosed,     // the peer closed, the connection broke or the handshake was refused: drop it
};

struct IoResult {
  IoStatus status;
  size_t bytes = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The socket, for readiness polling.
  virtual int fd() const = 0;
  // Advances the handshake; kOk once the connection can carry HTTP/2 bytes.
  virtual IoStatus Handshake() = 0;
  // Reads up to `len` bytes into `buf`.
  virtual IoResult Read(uint8_t* buf, size_t len) = 0;
  // Writes up to `len` bytes of `data`; a partial write is kOk with fewer bytes.
  virtual IoResult Write(const char* data, size_t len) = 0;
  // True when received bytes wait inside the transport, where readiness polling cannot see them.
  virtual bool HasPending() const = 0;
  // Reads one readiness event may do before other connections get their turn.
  virtual int ReadsPerEvent() const = 0;
  // After Handshake returned kClosed: why the handshake failed.
  virtual HandshakeFailure handshake_failure() const { return HandshakeFailure::kOther; }
};

// Wraps the connected non-blocking socket `fd`, taking ownership: plain when `tls` is null,
// otherwise a server-side TLS session made from `tls`'s current context. Returns null (having
// closed `fd`) when no TLS session can be made.
std::unique_ptr<Transport> NewTransport(int fd, const ServerCredentials* tls);

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_TRANSPORT_H_
