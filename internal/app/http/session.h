// One accepted HTTP/1.x connection: reads and parses each request, hands it to the router,
// writes the reply, and keeps the connection for the next request or closes it (HTTP/1.0
// without keep-alive, "Connection: close", a request rejected before routing). Sends
// "100 Continue" when the client waits for it; request bodies are read and dropped.
//
// Ownership and threads: a Session owns its socket and keeps itself alive through the
// asynchronous operations it has pending (shared_ptr); it runs on the socket's strand, so one
// connection never runs on two threads at once, and an idle connection holds no thread. The
// router and logger must outlive every session.
#ifndef KMS_INTERNAL_APP_HTTP_SESSION_H_
#define KMS_INTERNAL_APP_HTTP_SESSION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/http/framework_logger.h"
#include "internal/app/http/request_parser.h"
#include "internal/app/http/router.h"

namespace kms::app::http {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Use Start.
  Session(boost::asio::ip::tcp::socket socket, const Router& router, FrameworkLogger& logger);

  // Serves `socket` until the connection ends; returns at once.
  static void Start(boost::asio::ip::tcp::socket socket, const Router& router,
                    FrameworkLogger& logger);

 private:
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  void OnReadError(boost::beast::error_code ec);
  // Routes the parsed request and writes the reply.
  void Respond();
  // Writes the HTTP layer's own reply for `code` and closes.
  void RejectAndClose(int code);
  // Ends sending, then drains unread input before closing.
  void LingerClose();
  void Drain();
  void Close();

  boost::asio::ip::tcp::socket socket_;
  const Router& router_;
  FrameworkLogger& logger_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<char[]> scratch_;  // only while draining before a close
  std::string out_;
  bool keep_alive_ = true;
  size_t drained_ = 0;
};

}  // namespace kms::app::http

#endif  // KMS_INTERNAL_APP_HTTP_SESSION_H_
