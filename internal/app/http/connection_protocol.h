// The HTTP/1.x protocol of one connection, without the socket: received bytes go in, the bytes
// to send and what to do with the connection come out. It parses each request, refuses the
// ones the HTTP layer rejects before routing (plain-text replies, then the connection ends),
// routes the others, sends "100 Continue" when the client waits for it, and keeps the
// connection for the next request or ends it (HTTP/1.0 without keep-alive, "Connection:
// close"). Request bodies are read and dropped. Pipelined requests are answered one after the
// other, in order.
//
// Memory: received bytes are held only until parsed. A header section is bounded by
// kMaxHeaderBytes (431); any other part of a request that must be whole before it parses (a
// chunk-size line, the trailer section) is refused with 400 once kMaxHeaderBytes of it are held
// unfinished, so a connection holds at most that plus one read.
//
// Ownership and threads: owned by one connection and used by one thread at a time. The router
// and logger must outlive it.
#ifndef KMS_INTERNAL_APP_HTTP_CONNECTION_PROTOCOL_H_
#define KMS_INTERNAL_APP_HTTP_CONNECTION_PROTOCOL_H_

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/http/framework_logger.h"
#include "internal/app/http/request_parser.h"
#include "internal/app/http/router.h"

namespace kms::app::http {

class ConnectionProtocol {
 public:
  // What the connection does after Next.
  enum class Action {
    kRead,           // read more and pass it in (Prepare/Commit or Receive), then call Next
    kWrite,          // send output() whole, then call Next
    kWriteAndClose,  // send output() whole, then end the connection
    kClose,          // end the connection now (the peer went away, or ended mid-request)
  };

  ConnectionProtocol(const Router& router, FrameworkLogger& logger);

  ConnectionProtocol(const ConnectionProtocol&) = delete;
  ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

  // Room for the next read; Commit(n) after n bytes were read into it.
  boost::asio::mutable_buffer Prepare();
  void Commit(size_t n);
  // Copies `bytes` in, as Prepare and Commit would.
  void Receive(std::string_view bytes);
  // The peer has finished sending.
  void ReceiveEOF();

  // Advances over what was received as far as it goes: answers complete requests one at a time.
  Action Next();
  // The bytes to send after kWrite or kWriteAndClose; valid until the next call of Next.
  std::string_view output() const { return out_; }

 private:
  // Routes the parsed request and stages its reply.
  Action Respond();
  // Stages the HTTP layer's own reply for `status`; the connection then ends.
  Action Reject(int status);

  const Router& router_;
  FrameworkLogger& logger_;
  boost::beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  bool eof_ = false;
  bool continue_sent_ = false;
  bool done_ = false;  // the connection ends: no more requests
  std::string out_;
};

}  // namespace kms::app::http

#endif  // KMS_INTERNAL_APP_HTTP_CONNECTION_PROTOCOL_H_
