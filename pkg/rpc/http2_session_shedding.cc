// Http2Session's deadlines, shedding and reply accounting: what keeps the bytes a connection
// holds for its clients within its share of the process budget.
#include <algorithm>

#include "pkg/rpc/http2_session.h"

namespace kms::rpc::internal {
namespace {

// Reply bytes a connection may have queued before they count against the process budget:
// a connection's usual few replies in flight cost no shared counter.
constexpr size_t kFreeReplyBytes = 32 * 1024;
// Frames a connection may have queued per stream it may open (a reply's headers and trailers,
// a reset, with room to spare) before the client counts as not reading.
constexpr size_t kQueuedFramesPerStream = 4;

}  // namespace

void Http2Session::ForgetReply(Call* call) {
  if (call->reply_bytes() == 0) return;
  reply_bytes_ -= call->reply_bytes();
  // Only status replies have no message: their count is what the client left unread.
  if (call->status_reply()) status_reply_bytes_ -= call->reply_bytes();
  call->set_reply_bytes(0, false);
}

void Http2Session::Shed(Call* call, ShedReason reason) {
  if (observer_ != nullptr) observer_->StreamShed(reason);
  if (reason == ShedReason::kDeadline) {
    EndEarly(call, {absl::DeadlineExceededError("Deadline Exceeded")}, false);
  } else {
    EndEarly(call, {absl::ResourceExhaustedError("server request buffers exhausted; retry later")},
             false);
  }
}

void Http2Session::ShedOverShare() {
  // What the connection holds in all bounds what it could shed: most ticks end here.
  if (!process_budget_.Over() || credit_.charged() <= process_budget_.FairShare()) return;
  credit_.Shed([this](StreamCredit* s) {
    // Every receiving stream's call is the stream's user data.
    Shed(static_cast<Call*>(nghttp2_session_get_stream_user_data(session_, s->stream_id)),
         ShedReason::kBudget);
  });
}

Http2Session::Clock::time_point Http2Session::Tick(Clock::time_point now) {
  // Ticked often while the budget is over its limit: the calls are looked at only when one is
  // due.
  if (now < next_deadline_) {
    ShedOverShare();
    SyncReplyBytes();
    TellOwner();
    return next_deadline_;
  }
  Clock::time_point next = Clock::time_point::max();
  for (Call* c = calls_.front(); c != nullptr;) {
    Call* following = decltype(calls_)::Next(c);
    // A call whose header block is still arriving cannot be answered yet; it holds the
    // connection's input until the block ends, bounded by max_header_list_size.
    if (!c->answered() && c->receive_by_set() && c != current_) {
      if (c->receive_by() <= now) {
        Shed(c, ShedReason::kDeadline);
      } else {
        next = std::min(next, c->receive_by());
      }
    }
    c = following;
  }
  next_deadline_ = next;
  ShedOverShare();
  SyncReplyBytes();
  TellOwner();
  return next;
}

void Http2Session::StampDeadlines() {
  // New calls are at the back; those stamped earlier are in front of them.
  Clock::time_point now{};
  for (Call* c = calls_.back(); c != nullptr && !c->receive_by_set();
       c = decltype(calls_)::Prev(c)) {
    if (now == Clock::time_point{}) now = Clock::now();
    c->SetReceiveBy(now, options_.request_receive_timeout);
    if (c->answered()) continue;
    next_deadline_ = std::min(next_deadline_, c->receive_by());
    credit_.ChargeOverhead(&c->credit(), kStreamOverhead);
  }
}

void Http2Session::SyncReplyBytes() {
  credit_.SetReplyBytes(reply_bytes_ > kFreeReplyBytes ? reply_bytes_ : 0);
}

bool Http2Session::RepliesOverShare() const {
  if (status_reply_bytes_ > options_.connection_buffer_budget) return true;
  // Frames nghttp2 queued on its own count too: a client that never reads and keeps opening
  // streams past the concurrency limit would otherwise pile up their resets. None of them
  // waits for the client's flow control, so they drain as soon as it reads.
  if (nghttp2_session_get_outbound_queue_size(session_) >
      kQueuedFramesPerStream * std::max<size_t>(options_.max_concurrent_streams, 16)) {
    return true;
  }
  return status_reply_bytes_ > kFreeReplyBytes && process_budget_.Over() &&
         status_reply_bytes_ > process_budget_.FairShare();
}

size_t Http2Session::UnsentReplies() const {
  size_t n = 0;
  for (Call* c = calls_.front(); c != nullptr; c = decltype(calls_)::Next(c)) {
    if (c->reply_bytes() > 0) n++;
  }
  return n;
}

}  // namespace kms::rpc::internal
