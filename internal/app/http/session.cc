#include "internal/app/http/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/app/http/context.h"
#include "internal/app/http/request_target.h"
#include "internal/app/http/response_serializer.h"

namespace kms::app::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Read size while draining input before a close.
constexpr size_t kDrainScratchBytes = 8192;
// After a reply that ends the connection, unread input is drained up to this much so the
// close does not turn into a reset that destroys the reply in flight.
constexpr size_t kLingerDrainBytes = 256 * 1024;

}  // namespace

Session::Session(tcp::socket socket, const Router& router, FrameworkLogger& logger)
    : socket_(std::move(socket)), router_(router), logger_(logger) {}

void Session::Start(tcp::socket socket, const Router& router, FrameworkLogger& logger) {
  auto self = std::make_shared<Session>(std::move(socket), router, logger);
  asio::dispatch(self->socket_.get_executor(), [self] { self->ReadHeader(); });
}

void Session::ReadHeader() {
  parser_.emplace();
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  if (parser_->is_done()) return Respond();
  if (parser_->version() >= 11 && parser_->expects_continue()) {
    // The client waits for this before sending the body.
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->OnReadError(ec);
                      self->Respond();
                    });
}

void Session::OnReadError(beast::error_code ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Close();
  if (ec == bhttp::error::header_limit) return RejectAndClose(431);
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return RejectAndClose(400);
  }
  Close();  // the peer went away
}

void Session::Respond() {
  keep_alive_ = parser_->keep_alive();
  const std::optional<Target> target = SplitTarget(parser_->target());
  if (!target) return RejectAndClose(400);
  std::optional<std::string> path = RoutingPath(target->path);
  if (!path) return RejectAndClose(400);
  const std::string& method = parser_->method();
  Context c(method, std::move(*path), target->raw_query, logger_);
  router_.Handle(c);
  out_ = SerializeResponse(c.response(), method == "HEAD", keep_alive_,
                           static_cast<unsigned>(parser_->version()));
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->Close();
                      if (!self->keep_alive_) return self->LingerClose();
                      self->ReadHeader();
                    });
}

void Session::RejectAndClose(int code) {
  out_ = SerializeRejection(code);
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->Close();
                      self->LingerClose();
                    });
}

void Session::LingerClose() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  scratch_ = std::make_unique<char[]>(kDrainScratchBytes);
  Drain();
}

void Session::Drain() {
  socket_.async_read_some(asio::buffer(scratch_.get(), kDrainScratchBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ >= kLingerDrainBytes) return self->Close();
                            self->Drain();
                          });
}

void Session::Close() {
  beast::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kms::app::http
