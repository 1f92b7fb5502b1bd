#include "pkg/rpc/http2_session.h"

#include <algorithm>
#include <memory>

#include "pkg/rpc/wire.h"

namespace kms::rpc::internal {
namespace {

// A header block up to this multiple of max_header_list_size is answered 8 ResourceExhausted,
// as a gRPC client that sent too much metadata expects; beyond it the block is abuse, not a
// mistake, and decoding it further would cost without limit.
constexpr uint64_t kCutOffHeaderListFactor = 2;
// Oversized blocks a connection may send and still be answered: this bounds the decoding a
// connection can waste to a few times the limit, after which the peer has to connect again.
constexpr int kOversizedBlocksPerConnection = 4;
// Received bytes handed to nghttp2 at once, between looks at the client's unread replies: a
// DATA frame of the default size, or about 300 of the smallest requests.
constexpr size_t kInputSlice = 16 * 1024;

}  // namespace

Http2Session::Http2Session(const ServerOptions& options, const MethodTable& methods, CallPool& pool,
                           BufferBudget* process_budget, LoopObserver* observer, Events* events)
    : options_(options),
      methods_(methods),
      pool_(pool),
      observer_(observer),
      events_(events),
      own_budget_(process_budget == nullptr ? NewBufferBudget(options) : nullptr),
      process_budget_(process_budget != nullptr ? *process_budget : *own_budget_),
      credit_(options.connection_buffer_budget, process_budget_) {}

Http2Session::~Http2Session() {
  while (Call* c = calls_.front()) {
    calls_.Remove(c);
    ForgetReply(c);
    // The peer is gone: nothing is granted any more.
    credit_.Forget(&c->credit(), [](int32_t, size_t) {});
    pool_.Free(std::unique_ptr<Call>(c));
  }
  credit_.SetReplyBytes(0);
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Session::Receive(const uint8_t* data, size_t len) {
  if (cut_off_) {
    TellOwner(true);
    return !drop_;
  }
  if (!held_input_.empty()) {
    held_input_.append(reinterpret_cast<const char*>(data), len);
    return ResumeInput();
  }
  const bool ok = Feed(data, len);
  TellOwner(true);
  return ok;
}

bool Http2Session::ResumeInput() {
  if (held_input_.empty() || RepliesOverShare()) return true;
  std::string input;
  input.swap(held_input_);
  const bool ok = Feed(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  TellOwner(true);
  return ok;
}

void Http2Session::TellOwner(bool input) {
  if (events_ == nullptr) return;
  if (streams_opened_) {
    streams_opened_ = false;
    events_->RequestStreamsOpened();
  }
  if (credit_.waits_for_process()) events_->CreditWithheld();
  if (credit_.receiving()) events_->ReceiveDeadline(next_deadline_);
  // A session that ended (the client's GOAWAY, a cut-off connection with its replies out) has
  // nothing to send, yet its owner must learn it at the next flush.
  if (input || WantsWrite() || !Alive()) events_->OutputQueued();
}

bool Http2Session::Feed(const uint8_t* data, size_t len) {
  bool ok = true;
  // In slices, so a read full of tiny requests cannot queue more than a slice's replies past
  // the client's share; the rest waits until the client takes them.
  while (ok && len > 0 && !cut_off_) {
    if (RepliesOverShare()) {
      held_input_.assign(reinterpret_cast<const char*>(data), len);
      break;
    }
    const size_t n = std::min(len, kInputSlice);
    ok = nghttp2_session_mem_recv(session_, data, n) >= 0 && !drop_;
    data += n;
    len -= n;
  }
  // Requests outlasting the read they began in get their receive deadline; the others never
  // cost a look at the clock.
  if (credit_.receiving()) {
    StampDeadlines();
    ShedOverShare();
  }
  SyncReplyBytes();
  return ok;
}

bool Http2Session::CountHeaderField(size_t name_len, size_t value_len) {
  if (cut_off_) return false;
  const uint64_t limit = options_.max_header_list_size;
  const bool was_over = block_bytes_ > limit;
  block_bytes_ += wire::HeaderFieldSize(name_len, value_len);
  if (block_bytes_ <= limit) return true;
  if (!was_over) ++oversized_blocks_;
  if (block_bytes_ > limit * kCutOffHeaderListFactor ||
      oversized_blocks_ > kOversizedBlocksPerConnection) {
    CutOff();
    return false;
  }
  return true;
}

void Http2Session::CutOff() {
  cut_off_ = true;
  // Not nghttp2_session_terminate_session: that would drop the replies already queued for
  // earlier calls. The GOAWAY goes after them, and Alive ends the connection once all is out.
  if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0) != 0) {
    drop_ = true;
  }
}

bool Http2Session::Send(std::string& out, size_t limit) {
  if (final_goaway_due_) SubmitFinalGoAway();
  if (drop_) return false;
  while (out.size() < limit) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  SyncReplyBytes();
  return true;
}

bool Http2Session::Alive() const {
  if (drop_) return false;
  if (cut_off_) return nghttp2_session_want_write(session_) != 0;
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

void Http2Session::GoAway() {
  if (cut_off_ || drop_) return;
  if (nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) != 0) drop_ = true;
  TellOwner();
}

void Http2Session::BeginDrain() {
  if (cut_off_ || drop_ || draining_) return;
  draining_ = true;
  // A GOAWAY naming the last stream seen so far would refuse the streams the client sent before
  // it arrived; the notice stops new ones, and the PING's answer tells when the rest are in.
  if (nghttp2_submit_shutdown_notice(session_) != 0 ||
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kDrainPing) != 0) {
    QueueFinalGoAway();
  }
  TellOwner();
}

void Http2Session::FinishDrain() {
  QueueFinalGoAway();
  TellOwner();
}

void Http2Session::QueueFinalGoAway() {
  if (cut_off_ || drop_ || drain_final_) return;
  draining_ = true;
  drain_final_ = true;
  // Submitted by Send, just before the frames are serialized: a stream whose headers arrive
  // later in the same read is then counted in the last stream id, not answered beyond it.
  final_goaway_due_ = true;
}

void Http2Session::SubmitFinalGoAway() {
  final_goaway_due_ = false;
  if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0) != 0) {
    drop_ = true;
  }
}

void Http2Session::StreamCreditGrant::operator()(int32_t stream_id, size_t bytes) const {
  nghttp2_session_consume_stream(self->session_, stream_id, bytes);
}

void Http2Session::RetryCredit() {
  bool granted = false;
  credit_.Retry([this, &granted](int32_t id, size_t n) {
    grant_(id, n);
    granted = true;
  });
  // Whether credit is still withheld the owner asks (WaitsForBudget): it is retrying.
  if (granted && events_ != nullptr) events_->OutputQueued();
}

void Http2Session::OnRequestHeaders(Call* call, bool end_stream) {
  // Answered while its header block was still arriving (a deadline): nothing more to do.
  if (call->answered()) return;
  // Every stream is taken: it costs the budgets only what it sends, and a small complete call
  // must be served however full they are. Until its message prefix tells, it may still send
  // the largest message allowed.
  call->credit().remaining = options_.max_receive_message_size;
  Refusal refusal = call->CheckHeaders();
  if (!refusal.status.ok()) {
    EndEarly(call, refusal, end_stream);
  } else if (end_stream) {
    OnRequestEnd(call);
  }
}

void Http2Session::OnData(Call* call, const uint8_t* data, size_t len) {
  if (call->answered()) {
    nghttp2_session_consume_stream(session_, call->stream_id(), len);
    return;
  }
  Refusal refusal = call->OnData(data, len);
  if (!refusal.status.ok()) {
    // The size limit is the only refusal of request data with this code.
    if (observer_ != nullptr && refusal.status.code() == absl::StatusCode::kResourceExhausted) {
      observer_->MessageTooLarge();
    }
    nghttp2_session_consume_stream(session_, call->stream_id(), len);
    EndEarly(call, refusal, data_ends_stream_);
    return;
  }
  // The request ends with this frame and its message is whole: it is served at once and
  // frees what it holds, so it needs no credit and costs the budgets nothing.
  if (data_ends_stream_ && call->message_complete()) return;
  if (call->message_started()) call->credit().remaining = call->message_remaining();
  if (credit_.Receive(&call->credit(), len)) {
    nghttp2_session_consume_stream(session_, call->stream_id(), len);
  }
}

void Http2Session::OnRequestEnd(Call* call) {
  if (call->answered()) return;
  credit_.StopReceiving(&call->credit(), grant_);
  absl::Status status = call->Finish();
  call->DropBody();
  credit_.Release(&call->credit(), grant_);
  Respond(call, status, "200", false);
}

void Http2Session::EndEarly(Call* call, const Refusal& refusal, bool request_ended) {
  credit_.StopReceiving(&call->credit(), grant_);
  call->DropBody();
  credit_.Release(&call->credit(), grant_);
  // The client is still sending: once the reply is out, tell it to stop and free the stream
  // on both sides.
  call->set_reset_after_reply(!request_ended);
  Respond(call, refusal.status, refusal.http_status, refusal.accept_identity);
}

void Http2Session::Destroy(Call* call) {
  if (current_ == call) current_ = nullptr;
  calls_.Remove(call);
  ForgetReply(call);
  credit_.Forget(&call->credit(), grant_);
  pool_.Free(std::unique_ptr<Call>(call));
}

}  // namespace kms::rpc::internal
