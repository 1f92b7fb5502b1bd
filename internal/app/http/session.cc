/*
 * Drives one accepted connection. Start wraps the socket in a shared Session and queues its first
 * read, and every pending handler holds a shared_ptr, so the session lives exactly as long as an
 * operation is outstanding. Reads feed the protocol through Prepare and Commit, and Advance asks
 * it what to do next until it says close. A reply that ends the connection half-closes the socket
 * and drains bounded input before Close.
 */
#include "internal/app/http/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

namespace kms::app::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Read size while draining input before a close.
constexpr size_t kDrainScratchBytes = 8192;
// After a reply that ends the connection, unread input is drained up to this much so the
// close does not turn into a reset that destroys the reply in flight.
constexpr size_t kLingerDrainBytes = 256 * 1024;

}  // namespace

Session::Session(tcp::socket socket, const Router& router, FrameworkLogger& logger)
    : socket_(std::move(socket)), protocol_(router, logger) {}

void Session::Start(tcp::socket socket, const Router& router, FrameworkLogger& logger) {
  // The handlers call shared_from_this, so the session must be owned by a shared_ptr before Read
  // runs.
  auto self = std::make_shared<Session>(std::move(socket), router, logger);
  asio::dispatch(self->socket_.get_executor(), [self] { self->Read(); });
}

void Session::Advance() {
  switch (protocol_.Next()) {
    case ConnectionProtocol::Action::kRead:
      return Read();
    case ConnectionProtocol::Action::kWrite:
      return Write(/*then_close=*/false);
    case ConnectionProtocol::Action::kWriteAndClose:
      return Write(/*then_close=*/true);
    case ConnectionProtocol::Action::kClose:
      return Close();
  }
}

void Session::Read() {
  socket_.async_read_some(
      protocol_.Prepare(),
      [self = shared_from_this()](boost::system::error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Session::OnRead(boost::system::error_code ec, size_t n) {
  // Bytes that arrive together with EOF or an error are committed first, so none are lost before
  // the end is reported.
  protocol_.Commit(n);
  if (ec == asio::error::eof) {
    protocol_.ReceiveEOF();
  } else if (ec) {
    return Close();  // the peer went away
  }
  Advance();
}

void Session::Write(bool then_close) {
  const std::string_view out = protocol_.output();
  // `out` is a view of the protocol's buffer, so it must stay unchanged until this write
  // completes; nothing advances the protocol in between.
  asio::async_write(socket_, asio::buffer(out.data(), out.size()),
                    [self = shared_from_this(), then_close](boost::system::error_code ec, size_t) {
                      if (ec) return self->Close();
                      if (then_close) return self->LingerClose();
                      self->Advance();
                    });
}

void Session::LingerClose() {
  boost::system::error_code ignored;
  // Half-closes so the peer sees the end of the reply while whatever it still sends is read and
  // thrown away.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  scratch_ = std::make_unique<char[]>(kDrainScratchBytes);
  Drain();
}

void Session::Drain() {
  socket_.async_read_some(asio::buffer(scratch_.get(), kDrainScratchBytes),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            self->drained_ += n;
                            // Stops on EOF or any error, or after at most 32 full 8192-byte reads,
                            // which reach the 262144-byte limit.
                            if (ec || self->drained_ >= kLingerDrainBytes) return self->Close();
                            self->Drain();
                          });
}

void Session::Close() {
  boost::system::error_code ignored;
  // Errors are ignored because the connection is over either way; once the calling handler
  // returns, no handler holds the session and it is destroyed.
  socket_.close(ignored);
}

}  // namespace kms::app::http
