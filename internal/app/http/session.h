// The socket of one accepted HTTP/1.x connection: reads into its ConnectionProtocol, writes
// what that hands out, and closes when it says so. A close after a reply first ends sending and
// drains what the peer still sends (bounded), so the reply is not lost to a reset.
//
// Ownership and threads: a Session owns its socket and keeps itself alive through the
// asynchronous operations it has pending (shared_ptr); it runs on the socket's strand, so one
// connection never runs on two threads at once, and an idle connection holds no thread. The
// router and logger must outlive every session.
#ifndef KMS_INTERNAL_APP_HTTP_SESSION_H_
#define KMS_INTERNAL_APP_HTTP_SESSION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#include "internal/app/http/connection_protocol.h"
#include "internal/app/http/framework_logger.h"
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
  // Does what the protocol asks next.
  void Advance();
  void Read();
  void OnRead(boost::system::error_code ec, size_t n);
  // Writes the protocol's output, then advances or closes.
  void Write(bool then_close);
  // Ends sending, then drains unread input before closing.
  void LingerClose();
  void Drain();
  void Close();

  boost::asio::ip::tcp::socket socket_;
  ConnectionProtocol protocol_;
  std::unique_ptr<char[]> scratch_;  // only while draining before a close
  size_t drained_ = 0;
};

}  // namespace kms::app::http

#endif  // KMS_INTERNAL_APP_HTTP_SESSION_H_
