// Test support: one HTTP/1.x connection driven from memory, as a socket would drive it, and the
// replies read back off its wire. No socket, no thread, no clock of its own: a test of the
// framework's answers to request shapes runs in microseconds and never waits.
//
// Not thread-safe; one test thread. The router and logger must outlive the connection.
#ifndef KMS_PKG_HTTP_TESTING_MEMORY_CONNECTION_H_
#define KMS_PKG_HTTP_TESTING_MEMORY_CONNECTION_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/connection_protocol.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/router.h"

namespace kms::http::testing {

// One reply as a client reads it.
struct Reply {
  bool ok = false;  // a complete reply was read
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // why the bytes are no reply (a test failure was added); empty otherwise

  // The value of header `name` (any case); empty when absent.
  std::string Header(std::string_view name) const;
  // Whether header `name` (any case) is present.
  bool Has(std::string_view name) const;
};

// A connection whose peer is the test: what it sends goes through the protocol in reads of the
// size the protocol asks for; what the protocol sends back waits to be read.
class MemoryConnection {
 public:
  MemoryConnection(const Router& router, FrameworkLogger& logger,
                   const ConnectionLimits& limits = {});

  // Sends `raw` and lets the protocol answer what it can. Bytes after the protocol ended the
  // connection are not taken (a socket would refuse them); returns false then, as a failed send.
  bool Send(std::string_view raw);
  // Parses the next reply sent; `head` when it answers a HEAD request (no body follows). Not ok
  // when no whole reply was sent (see TakeReply).
  Reply Read(bool head = false);
  // Sends one request with a Host field and the header lines `extra`, and reads its reply.
  Reply Do(std::string_view method, std::string_view target, std::string_view extra = "");
  // Everything sent and not yet read. The client does not end its side: whether the connection
  // ended is the protocol's own decision (PeerClosed).
  std::string ReadToEof();
  // True when the protocol has ended the connection and everything it sent was read.
  bool PeerClosed() const { return ended_ && pending_.empty(); }

 private:
  // Takes the protocol's output until it wants to read or ends the connection.
  ConnectionProtocol::Action Drain(ConnectionProtocol::Action a);

  ConnectionProtocol protocol_;
  bool ended_ = false;
  std::string pending_;  // sent by the protocol, not yet read
};

// Takes one reply off the front of `wire`, bytes a server sent: `head` when it answers a HEAD
// request (no body follows), `ended` when no more bytes will come (a reply without a length ends
// there). The reply is not ok, and `wire` is left as it was, while it is incomplete or malformed;
// a malformed one also fails the running test and says why in `error`.
Reply TakeReply(std::string& wire, bool head, bool ended);

// `n` distinct header field lines ("X-F0: v\r\n"...).
std::string ManyFields(size_t n);

}  // namespace kms::http::testing

#endif  // KMS_PKG_HTTP_TESTING_MEMORY_CONNECTION_H_
