// The HTTP/1.x protocol of one connection, without the socket: received bytes go in, the bytes
// to send, what to do with the connection and until when to wait come out. It parses each
// request, refuses the ones the HTTP layer rejects before routing (plain-text replies, then the
// connection ends), routes the others, sends "100 Continue" when the client waits for it, and
// keeps the connection for the next request or ends it (HTTP/1.0 without keep-alive,
// "Connection: close"). Request bodies are read and dropped. Pipelined requests are answered
// one after the other, in order.
//
// Time: every wait has a deadline (ConnectionLimits): for a new connection's first byte and for
// more of a started request (`read`), for a whole header section (`header`) and body (`body`),
// between requests (`idle`) and for a reply to be taken (`write`). Past it, Expire ends the
// connection: a started request first gets "408 Request Timeout". A peer that keeps sending a
// request keeps it alive up to the header and body limits, however slowly it sends.
//
// Memory: received bytes are held only until parsed. A header section is bounded by
// kMaxHeaderBytes (431); any other part of a request that must be whole before it parses (a
// chunk-size line, the trailer section) is refused with 400 once kMaxHeaderBytes of it are held
// unfinished, so a connection's buffer stays below kMaxHeaderBytes plus one read, and shrinks
// back once a request is answered. What the buffer holds beyond kConnectionAllowance is charged
// to a RequestMemory; when that refuses, the request is refused with "503 Service Unavailable".
// Shed ends the connection from outside (the endpoint ran short of descriptors or memory).
//
// Ownership and threads: owned by one connection and used by one thread at a time. The router,
// logger and RequestMemory must outlive it.
#ifndef KMS_PKG_HTTP_CONNECTION_PROTOCOL_H_
#define KMS_PKG_HTTP_CONNECTION_PROTOCOL_H_

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/http/close_reason.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/request_memory.h"
#include "pkg/http/request_parser.h"
#include "pkg/http/router.h"

namespace kms::http {

// Buffered request bytes a connection holds without charge: room for any ordinary request
// (probes and curl send a few hundred bytes), so small requests never wait on the budget.
inline constexpr size_t kConnectionAllowance = 8 * 1024;

// How long a connection may wait for its peer. The defaults leave honest clients on slow links
// ample time and let a silent or stalled one hold its descriptor for seconds, not for ever.
struct ConnectionLimits {
  // For a new connection's first request to begin, and for more of a started request (header or
  // body) while its peer sends nothing.
  std::chrono::milliseconds read{std::chrono::seconds(10)};
  // For a request's whole header section, from its first byte, however steadily it arrives.
  std::chrono::milliseconds header{std::chrono::seconds(30)};
  // For a request's whole body, from the end of its header section (bodies are dropped: no
  // handler of this framework reads one).
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // For the next request on a kept connection, from the end of the last reply.
  std::chrono::milliseconds idle{std::chrono::seconds(75)};
  // For the peer to take a whole reply.
  std::chrono::milliseconds write{std::chrono::seconds(10)};
};

class ConnectionProtocol {
 public:
  using Clock = std::chrono::steady_clock;

  // What the connection does after Next, Expire or Shed.
  enum class Action {
    kRead,           // read more and pass it in (Prepare/Commit or Receive), then call Next
    kWrite,          // send output() whole, then call Next
    kWriteAndClose,  // send output() whole, then end the connection
    kClose,          // end the connection now (the peer went away, or ended mid-request)
  };

  // A connection opened at `now`. Without `memory` nothing is charged.
  ConnectionProtocol(const Router& router, FrameworkLogger& logger,
                     const ConnectionLimits& limits = {}, RequestMemory* memory = nullptr,
                     Clock::time_point now = Clock::now());
  ~ConnectionProtocol();

  ConnectionProtocol(const ConnectionProtocol&) = delete;
  ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

  // Room for the next read (after Next said kRead); Commit(n) after n bytes were read into it.
  boost::asio::mutable_buffer Prepare();
  void Commit(size_t n);
  // Copies `bytes` in, as Prepare and Commit would.
  void Receive(std::string_view bytes);
  // The peer has finished sending.
  void ReceiveEof();

  // Advances over what was received as far as it goes at `now`: answers complete requests one
  // at a time. After a kWrite, the next call means the output was sent.
  Action Next(Clock::time_point now);
  Action Next() { return Next(Clock::now()); }
  // The bytes to send after kWrite or kWriteAndClose; valid until the next call of Next.
  std::string_view output() const { return out_; }
  // Until when the wait that the last action began may last.
  Clock::time_point deadline() const { return deadline_; }

  // Ends the connection because deadline() passed at `now`: kWriteAndClose with a 408 reply when
  // a request was started, else kClose. The output's own wait gets a fresh write deadline.
  Action Expire(Clock::time_point now);
  // Ends the connection for `reason` (descriptor or memory pressure), dropping what it holds:
  // under memory pressure a started request gets a 503 reply first.
  Action Shed(CloseReason reason, Clock::time_point now);
  // The endpoint is stopping: the request being read (if any) is still answered, its reply and
  // any later one carry "Connection: close", and the connection ends instead of waiting for a
  // next request.
  void StopKeepAlive() { stop_keep_alive_ = true; }
  // Whether no byte of a next request is held or expected to complete: closing now loses
  // nothing.
  bool BetweenRequests() const { return !writing_ && !done_ && !RequestStarted(); }

  // Why Expire or Shed ended the connection; nullopt while neither did.
  std::optional<CloseReason> close_reason() const { return close_reason_; }

  // Bytes held for requests now (the input buffer's capacity).
  size_t held_bytes() const { return in_.capacity(); }
  // Requests answered so far.
  size_t requests_answered() const { return answered_; }

 private:
  // Routes the parsed request and stages its reply.
  Action Respond();
  // Stages the HTTP layer's own reply for `status`; the connection then ends.
  Action Reject(int status);
  // Stages a read after making sure the buffer may grow for it; refuses the request with 503
  // when the memory budget will not have it.
  Action ReadMore();
  // Drops all input and the buffer holding it.
  void DropInput();
  // Brings the charge up or down to what the buffer holds beyond the allowance.
  void Account();
  // Whether bytes of a request not yet answered were received.
  bool RequestStarted() const;

  const Router& router_;
  FrameworkLogger& logger_;
  const ConnectionLimits limits_;
  RequestMemory* const memory_;
  boost::beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  size_t charged_ = 0;   // bytes charged to memory_
  size_t received_ = 0;  // bytes received since the last Next
  bool eof_ = false;
  bool continue_sent_ = false;
  bool writing_ = false;  // the last action handed out output
  bool done_ = false;     // the connection ends: no more requests
  bool stop_keep_alive_ = false;
  size_t answered_ = 0;
  Clock::time_point now_;                           // of the running call
  Clock::time_point last_progress_;                 // bytes received, or a reply sent
  std::optional<Clock::time_point> request_start_;  // first byte of the request being read
  Clock::time_point body_start_;                    // end of its header section
  Clock::time_point deadline_;
  std::optional<CloseReason> close_reason_;
  std::string out_;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_CONNECTION_PROTOCOL_H_
