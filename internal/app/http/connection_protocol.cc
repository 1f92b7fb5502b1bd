#include "internal/app/http/connection_protocol.h"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "internal/app/http/context.h"
#include "internal/app/http/request_target.h"
#include "internal/app/http/response_serializer.h"

namespace kms::app::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Largest single read; a header section arrives over several.
constexpr size_t kMaxReadBytes = 64 * 1024;

}  // namespace

ConnectionProtocol::ConnectionProtocol(const Router& router, FrameworkLogger& logger)
    : router_(router), logger_(logger) {
  parser_.emplace();
}

boost::asio::mutable_buffer ConnectionProtocol::Prepare() {
  return in_.prepare(beast::read_size(in_, kMaxReadBytes));
}

void ConnectionProtocol::Commit(size_t n) { in_.commit(n); }

void ConnectionProtocol::Receive(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(in_.prepare(bytes.size()).data(), bytes.data(), bytes.size());
  in_.commit(bytes.size());
}

void ConnectionProtocol::ReceiveEOF() { eof_ = true; }

ConnectionProtocol::Action ConnectionProtocol::Next() {
  out_.clear();
  if (done_) return Action::kClose;
  for (;;) {
    RequestParser& p = *parser_;
    beast::error_code ec = bhttp::error::need_more;
    size_t used = 0;
    if (in_.size() != 0) {
      used = p.put(in_.data(), ec);
      in_.consume(used);
    }
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) return Reject(431);
      return Reject(p.rejection_status().value_or(400));
    }
    if (p.is_done()) return Respond();
    if (ec == bhttp::error::need_more || used == 0) {
      if (eof_) {  // the peer left between requests or in the middle of one
        done_ = true;
        return Action::kClose;
      }
      // Past the header only a chunk-size line or the trailer section waits for more; the
      // header's own limit holds for them too.
      if (p.is_header_done() && in_.size() >= kMaxHeaderBytes) return Reject(400);
      return Action::kRead;
    }
    if (p.is_header_done() && !continue_sent_) {
      continue_sent_ = true;
      p.eager(true);  // the body is dropped: take all of it that is here
      if (p.version() >= 11 && p.expects_continue()) {
        // The client waits for this before sending the body.
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        return Action::kWrite;
      }
    }
  }
}

ConnectionProtocol::Action ConnectionProtocol::Respond() {
  RequestParser& p = *parser_;
  const bool keep_alive = p.keep_alive();
  const std::optional<Target> target = SplitTarget(p.target());
  if (!target) return Reject(400);
  std::optional<std::string> path = RoutingPath(target->path);
  if (!path) return Reject(400);
  const std::string& method = p.method();
  Context c(method, std::move(*path), target->raw_query, logger_);
  router_.Handle(c);
  out_ = SerializeResponse(c.response(), method == "HEAD", keep_alive,
                           static_cast<unsigned>(p.version()));
  if (!keep_alive) {
    done_ = true;
    return Action::kWriteAndClose;
  }
  parser_.emplace();
  continue_sent_ = false;
  return Action::kWrite;
}

ConnectionProtocol::Action ConnectionProtocol::Reject(int status) {
  out_ = SerializeRejection(status);
  done_ = true;
  return Action::kWriteAndClose;
}

}  // namespace kms::app::http
