#include "pkg/http/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

namespace kms::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Read size while draining input before a close.
constexpr size_t kDrainScratchBytes = 8192;
// After a reply that ends the connection, unread input is drained up to this much and for up
// to this long, so the close does not turn into a reset that destroys the reply in flight.
constexpr size_t kLingerDrainBytes = 256 * 1024;
constexpr std::chrono::seconds kLingerTimeout{2};

}  // namespace

Session::Session(tcp::socket socket, const Router& router, FrameworkLogger& logger,
                 const ConnectionLimits& limits, ConnectionRegistry& registry)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      registry_(registry),
      protocol_(router, logger, limits, this, Clock::now()) {}

Session::~Session() { registry_.Remove(*this); }

void Session::Start(tcp::socket socket, const Router& router, FrameworkLogger& logger,
                    const ConnectionLimits& limits, ConnectionRegistry& registry) {
  auto self = std::make_shared<Session>(std::move(socket), router, logger, limits, registry);
  registry.Add(self, Clock::now());
  asio::dispatch(self->socket_.get_executor(), [self] { self->Advance(); });
}

void Session::Shed(CloseReason reason) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), reason] { self->OnShed(reason); });
}

void Session::StopKeepAlive() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnStopKeepAlive(); });
}

void Session::OnStopKeepAlive() {
  if (closed_ || lingering_) return;
  protocol_.StopKeepAlive();
  // Waiting for a next request that will not be served: end now. A request under way is
  // answered first, with "Connection: close".
  if (reading_ && protocol_.BetweenRequests()) Close();
}

void Session::OnShed(CloseReason reason) {
  if (closed_ || lingering_) return;
  if (reason == CloseReason::kMemoryBudget && reading_) {
    // The buffer is the pending read's until it is cancelled; the protocol drops it after.
    shed_ = reason;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  // Out of descriptors (or a reply is on its way): this one is freed now, with no reply to wait
  // on.
  reason_ = reason;
  Close();
}

void Session::Advance() { Act(protocol_.Next(Clock::now())); }

void Session::Act(ConnectionProtocol::Action action) {
  switch (action) {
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
  reading_ = true;
  ArmTimer(protocol_.deadline());
  socket_.async_read_some(
      protocol_.Prepare(),
      [self = shared_from_this()](boost::system::error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Session::OnRead(boost::system::error_code ec, size_t n) {
  reading_ = false;
  protocol_.Commit(n);
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  if (n != 0) Touch(now);
  if (shed_) return Act(protocol_.Shed(*shed_, now));
  if (expired_) {
    expired_ = false;
    // Bytes that came with the cancellation are progress: the wait starts over.
    if (n == 0) return Act(protocol_.Expire(now));
    return Advance();
  }
  if (ec == asio::error::eof) {
    protocol_.ReceiveEof();
  } else if (ec) {
    return Close();  // the peer went away
  }
  Advance();
}

void Session::Write(bool then_close) {
  ArmTimer(protocol_.deadline());
  const std::string_view out = protocol_.output();
  asio::async_write(socket_, asio::buffer(out.data(), out.size()),
                    [self = shared_from_this(), then_close](boost::system::error_code ec, size_t) {
                      if (ec || self->closed_) return self->Close();
                      self->Touch(Clock::now());
                      if (then_close) return self->LingerClose();
                      self->Advance();
                    });
}

void Session::LingerClose() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  lingering_ = true;
  linger_deadline_ = Clock::now() + kLingerTimeout;
  ArmTimer(linger_deadline_);
  scratch_ = std::make_unique<char[]>(kDrainScratchBytes);
  Drain();
}

void Session::Drain() {
  socket_.async_read_some(asio::buffer(scratch_.get(), kDrainScratchBytes),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->closed_ || self->drained_ >= kLingerDrainBytes) {
                              return self->Close();
                            }
                            self->Drain();
                          });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  if (!reason_) reason_ = protocol_.close_reason();
  if (reason_) registry_.CountClose(*reason_);
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

Session::Clock::time_point Session::Deadline() const {
  return lingering_ ? linger_deadline_ : protocol_.deadline();
}

void Session::ArmTimer(Clock::time_point deadline) {
  // An earlier wait re-checks the deadline when it fires, so only an earlier one needs a new
  // wait: a connection re-arms rarely, not once per read.
  if (closed_ || (timer_armed_ && armed_for_ <= deadline)) return;
  timer_armed_ = true;
  armed_for_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait(
      [self = shared_from_this()](boost::system::error_code ec) { self->OnTimer(ec); });
}

void Session::OnTimer(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed, or closed
  timer_armed_ = false;
  if (closed_) return;
  const Clock::time_point deadline = Deadline();
  if (Clock::now() < deadline) return ArmTimer(deadline);
  if (lingering_) return Close();
  if (!reading_) {
    // A reply is not taken: nothing more is owed to this peer.
    if (!protocol_.close_reason()) reason_ = CloseReason::kWriteTimeout;
    return Close();
  }
  // The read owns the buffer until its handler runs; Expire follows there.
  expired_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace kms::http
