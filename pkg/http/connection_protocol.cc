#include "pkg/http/connection_protocol.h"

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "pkg/http/context.h"
#include "pkg/http/request_target.h"
#include "pkg/http/response_serializer.h"

namespace kms::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Largest single read; a header section arrives over several.
constexpr size_t kMaxReadBytes = 64 * 1024;
// Smallest read room; also what the buffer may hold past the header limit, since the read that
// crosses the limit is refused only once it is in.
constexpr size_t kMinReadBytes = 512;
constexpr size_t kMaxBufferBytes = kMaxHeaderBytes + 4 * kMinReadBytes;

// What a buffer of `capacity` bytes costs the budget.
size_t Chargeable(size_t capacity) {
  return capacity > kConnectionAllowance ? capacity - kConnectionAllowance : 0;
}

}  // namespace

ConnectionProtocol::ConnectionProtocol(const Router& router, FrameworkLogger& logger,
                                       const ConnectionLimits& limits, RequestMemory* memory,
                                       Clock::time_point now)
    : router_(router),
      logger_(logger),
      limits_(limits),
      memory_(memory),
      in_(kMaxBufferBytes),
      now_(now),
      last_progress_(now),
      deadline_(now + limits.read) {
  parser_.emplace();
}

ConnectionProtocol::~ConnectionProtocol() { DropInput(); }

boost::asio::mutable_buffer ConnectionProtocol::Prepare() {
  // Never a read of nothing, which would complete at once and spin.
  if (in_.max_size() - in_.size() < kMinReadBytes) in_.max_size(in_.size() + kMinReadBytes);
  const boost::asio::mutable_buffer room = in_.prepare(beast::read_size(in_, kMaxReadBytes));
  Account();
  return room;
}

void ConnectionProtocol::Commit(size_t n) {
  in_.commit(n);
  received_ += n;
}

void ConnectionProtocol::Receive(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > in_.max_size() - in_.size()) in_.max_size(in_.size() + bytes.size());
  std::memcpy(in_.prepare(bytes.size()).data(), bytes.data(), bytes.size());
  Commit(bytes.size());
  Account();
}

void ConnectionProtocol::ReceiveEof() { eof_ = true; }

ConnectionProtocol::Action ConnectionProtocol::Next(Clock::time_point now) {
  now_ = now;
  out_.clear();
  if (writing_) {  // the output went out
    writing_ = false;
    last_progress_ = now;
  }
  if (received_ != 0) {
    received_ = 0;
    last_progress_ = now;
    if (!request_start_) request_start_ = now;
  }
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
      if (stop_keep_alive_ && in_.size() == 0 && !RequestStarted()) {
        done_ = true;
        DropInput();
        return Action::kClose;
      }
      if (eof_) {  // the peer left between requests or in the middle of one
        done_ = true;
        DropInput();
        return Action::kClose;
      }
      if (!p.is_header_done() && in_.size() > kMaxHeaderBytes) return Reject(431);
      // Past the header only a chunk-size line or the trailer section waits for more; the
      // header's own limit holds for them too.
      if (p.is_header_done() && in_.size() >= kMaxHeaderBytes) return Reject(400);
      return ReadMore();
    }
    if (p.is_header_done() && !continue_sent_) {
      continue_sent_ = true;
      body_start_ = now_;
      p.eager(true);  // the body is dropped: take all of it that is here
      if (p.version() >= 11 && p.expects_continue()) {
        // The client waits for this before sending the body.
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        writing_ = true;
        deadline_ = now_ + limits_.write;
        return Action::kWrite;
      }
    }
  }
}

ConnectionProtocol::Action ConnectionProtocol::ReadMore() {
  if (parser_->is_header_done()) {
    deadline_ = std::min(last_progress_ + limits_.read, body_start_ + limits_.body);
  } else if (request_start_) {
    // However steadily a header section trickles in, it has one time limit as a whole.
    deadline_ = std::min(last_progress_ + limits_.read, *request_start_ + limits_.header);
  } else if (answered_ == 0) {
    deadline_ = last_progress_ + limits_.read;  // a new connection yet to send anything
  } else {
    deadline_ = last_progress_ + limits_.idle;
  }
  // The read Prepare stages grows the buffer when the room left is short; charge that first.
  const size_t len = in_.size();
  const size_t n = std::max(beast::read_size(in_, kMaxReadBytes), kMinReadBytes);
  if (n > in_.capacity() - len) {
    const size_t grown = std::min(in_.max_size(), std::max(2 * len, len + n));
    const size_t want = Chargeable(grown) > charged_ ? Chargeable(grown) - charged_ : 0;
    if (want != 0 && memory_ != nullptr) {
      if (!memory_->Acquire(want)) {
        close_reason_ = CloseReason::kMemoryBudget;
        return Reject(503);
      }
      charged_ += want;
    }
  }
  return Action::kRead;
}

void ConnectionProtocol::Account() {
  const size_t want = Chargeable(in_.capacity());
  if (memory_ == nullptr) {
    charged_ = want;
  } else if (want < charged_) {
    memory_->Release(charged_ - want);
    charged_ = want;
  } else if (want > charged_ && memory_->Acquire(want - charged_)) {
    charged_ = want;  // held anyway; counted when the budget has room
  }
}

void ConnectionProtocol::DropInput() {
  in_.clear();
  in_.shrink_to_fit();
  Account();
}

bool ConnectionProtocol::RequestStarted() const {
  return request_start_.has_value() || parser_->got_some();
}

ConnectionProtocol::Action ConnectionProtocol::Respond() {
  RequestParser& p = *parser_;
  const bool keep_alive = p.keep_alive() && !stop_keep_alive_;
  ++answered_;
  const std::optional<Target> target = SplitTarget(p.target());
  if (!target) return Reject(400);
  std::optional<std::string> path = RoutingPath(target->path);
  if (!path) return Reject(400);
  const std::string& method = p.method();
  Context c(method, std::move(*path), target->raw_query, logger_);
  router_.Handle(c);
  out_ = SerializeResponse(c.response(), method == "HEAD", keep_alive,
                           static_cast<unsigned>(p.version()));
  writing_ = true;
  deadline_ = now_ + limits_.write;
  if (!keep_alive) {
    done_ = true;
    DropInput();
    return Action::kWriteAndClose;
  }
  parser_.emplace();
  continue_sent_ = false;
  // Bytes already here belong to the next request; without them, a large request's buffer is
  // given back rather than kept for an idle connection.
  if (in_.size() != 0) {
    request_start_ = now_;
  } else {
    request_start_.reset();
    if (in_.capacity() > kConnectionAllowance) DropInput();
  }
  return Action::kWrite;
}

ConnectionProtocol::Action ConnectionProtocol::Reject(int status) {
  out_ = SerializeRejection(status);
  done_ = true;
  DropInput();
  writing_ = true;
  deadline_ = now_ + limits_.write;
  return Action::kWriteAndClose;
}

ConnectionProtocol::Action ConnectionProtocol::Expire(Clock::time_point now) {
  now_ = now;
  out_.clear();
  if (done_ && !writing_) return Action::kClose;
  if (writing_) {
    close_reason_ = CloseReason::kWriteTimeout;
    writing_ = false;
    done_ = true;
    DropInput();
    return Action::kClose;
  }
  const bool started = RequestStarted();
  if (parser_->is_header_done()) {
    close_reason_ = CloseReason::kBodyTimeout;
  } else if (started || answered_ == 0) {
    close_reason_ = CloseReason::kHeaderTimeout;
  } else {
    close_reason_ = CloseReason::kIdleTimeout;
  }
  if (!started) {
    done_ = true;
    DropInput();
    return Action::kClose;
  }
  return Reject(408);
}

ConnectionProtocol::Action ConnectionProtocol::Shed(CloseReason reason, Clock::time_point now) {
  now_ = now;
  out_.clear();
  close_reason_ = reason;
  if (reason == CloseReason::kMemoryBudget && !done_ && !writing_ && RequestStarted()) {
    return Reject(503);
  }
  done_ = true;
  writing_ = false;
  DropInput();
  return Action::kClose;
}

}  // namespace kms::http
