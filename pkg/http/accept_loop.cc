#include "pkg/http/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/http/session.h"
#include "pkg/net/accept_errors.h"
#include "pkg/net/socket_options.h"

namespace kms::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Idle time before the first TCP keep-alive probe on an accepted connection.
constexpr std::chrono::seconds kKeepAliveIdle{180};
// Fewest idle connections closed when accepting fails for want of descriptors.
constexpr size_t kShedOnExhaustion = 4;
// The pause before accepting again once idle connections were closed to make room.
constexpr std::chrono::milliseconds kRoomComingRetry{1};

std::string FormatBackoff(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

AcceptLoop::AcceptLoop(asio::io_context& ioc, const Router& router, FrameworkLogger& logger,
                       const ConnectionLimits& limits, ConnectionRegistry& registry)
    : ioc_(ioc),
      strand_(asio::make_strand(ioc)),
      router_(router),
      logger_(logger),
      limits_(limits),
      registry_(registry),
      acceptor_(strand_),
      backoff_timer_(strand_) {}

absl::Status AcceptLoop::Adopt(net::Listener listener) {
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return absl::UnknownError(
        fmt::format("listen tcp {}: getsockname: {}", listener.Addr(), errors::ErrnoText(errno)));
  }
  std::string addr = listener.Addr();
  const int fd = listener.Release();
  boost::system::error_code ec;
  acceptor_.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return absl::InternalError(fmt::format("listen tcp {}: {}", addr, ec.message()));
  }
  addr_ = std::move(addr);
  return absl::OkStatus();
}

void AcceptLoop::Start(std::function<void(absl::Status)> on_failure) {
  on_failure_ = std::move(on_failure);
  asio::post(acceptor_.get_executor(), [this] { AcceptNext(); });
}

void AcceptLoop::Drain() {
  asio::post(strand_, [this] { OnDrain(); });
}

void AcceptLoop::OnDrain() {
  if (draining_) return;
  draining_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  backoff_timer_.cancel();
  // Every connection accepted so far is registered: OnAccept registers on this strand.
  registry_.DrainAll();
}

void AcceptLoop::AcceptNext() {
  if (draining_) return;
  // Each connection gets a strand of its own: its handlers never run on two threads at once.
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [this](boost::system::error_code ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket));
                         });
}

void AcceptLoop::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || draining_) return;
  if (!ec) {
    backoff_ = std::chrono::milliseconds(0);
    net::ConfigureAcceptedTcp(socket.native_handle(), kKeepAliveIdle);
    Session::Start(std::move(socket), router_, logger_, limits_, registry_);
    return AcceptNext();
  }
  const bool is_errno = ec.category() == boost::system::system_category();
  const int err = is_errno ? ec.value() : 0;
  if (is_errno && (err == EAGAIN || net::IsPerConnectionAcceptError(err))) return AcceptNext();
  const std::string text = fmt::format("accept tcp {}: accept4: {}", addr_,
                                       is_errno ? errors::ErrnoText(err) : ec.message());
  if (is_errno && net::IsResourceAcceptError(err)) {
    // Out of descriptors or memory: keep the service up and retry as they free up. Connections
    // that have done nothing for longest give theirs back, so new callers are not locked out.
    const size_t shed =
        registry_.ShedIdlest(std::max<size_t>(kShedOnExhaustion, registry_.size() / 64));
    // Descriptors of connections being closed come back within moments, and other parts of the
    // process compete for them: retry soon rather than after a pause that grows to a second.
    backoff_ = shed > 0 ? kRoomComingRetry : net::NextAcceptBackoff(backoff_);
    logger_.Diagnostic(
        fmt::format("Accept error: {}; retrying in {}", text, FormatBackoff(backoff_)));
    backoff_timer_.expires_after(backoff_);
    backoff_timer_.async_wait([this](boost::system::error_code) { AcceptNext(); });
    return;
  }
  on_failure_(absl::UnavailableError(text));
}

}  // namespace kms::http
