#include "pkg/rpc/http2_session.h"

#include <algorithm>
#include <memory>

#include "pkg/rpc/wire.h"
#include "pkg/text/percent.h"

namespace kms::rpc::internal {
namespace {

// The connection-level receive window. Connection credit is returned as soon as bytes arrive
// (memory is bounded per stream, see ServerOptions), so this only limits bytes in flight.
constexpr int32_t kConnectionWindow = 1 << 20;

// A header block up to this multiple of max_header_list_size is answered 8 ResourceExhausted,
// as a gRPC client that sent too much metadata expects; beyond it the block is abuse, not a
// mistake, and decoding it further would cost without limit.
constexpr uint64_t kCutOffHeaderListFactor = 2;
// Oversized blocks a connection may send and still be answered: this bounds the decoding a
// connection can waste to a few times the limit, after which the peer has to connect again.
constexpr int kOversizedBlocksPerConnection = 4;
// Reply bytes a connection may have queued before they count against the process budget:
// a connection's usual few replies in flight cost no shared counter.
constexpr size_t kFreeReplyBytes = 32 * 1024;
// Frames a connection may have queued per stream it may open (a reply's headers and trailers,
// a reset, with room to spare) before the client counts as not reading.
constexpr size_t kQueuedFramesPerStream = 4;
// Received bytes handed to nghttp2 at once, between looks at the client's unread replies: a
// DATA frame of the default size, or about 300 of the smallest requests.
constexpr size_t kInputSlice = 16 * 1024;
// What a successful reply's header blocks cost beyond its message, roughly.
constexpr size_t kOkReplyOverhead = 128;
// What a stream costs beyond its request bytes (its call, nghttp2's stream, header strings),
// roughly: charged once its request outlasts the read it began in, so streams that stall
// before sending anything count against the budget too.
constexpr size_t kStreamOverhead = 1024;

nghttp2_nv Nv(std::string_view name, std::string_view value, uint8_t flags) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          flags};
}

constexpr uint8_t kStatic = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;

// Header blocks every successful call sends; static, so the session need not copy them.
const nghttp2_nv kOkHeaders[] = {
    Nv(":status", "200", kStatic),
    Nv("content-type", "application/grpc", kStatic),
    Nv("grpc-accept-encoding", "identity", kStatic),
};
const nghttp2_nv kOkTrailers[] = {Nv("grpc-status", "0", kStatic)};

Call* StreamCall(nghttp2_session* session, int32_t stream_id) {
  return static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

bool IsRequestHeaders(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

// The nghttp2 callbacks. They run inside nghttp2_session_mem_recv/mem_send and never end the
// session themselves (it must outlive them); the owner drops the connection on a false return.
struct Http2Session::Callbacks {
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    if (hd->type == NGHTTP2_DATA) {
      self->data_ends_stream_ = (hd->flags & NGHTTP2_FLAG_END_STREAM) != 0;
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    self->block_bytes_ = 0;
    if (!IsRequestHeaders(frame)) return 0;
    Call* call = self->pool_.New(self->options_, self->methods_).release();
    call->set_stream_id(frame->hd.stream_id);
    // The clock is read only for an observer, which takes the call's duration.
    if (self->observer_ != nullptr) call->set_started(std::chrono::steady_clock::now());
    self->calls_.PushBack(call);
    // Never shed before its header block is complete (remaining stays 0 until then).
    self->credit_.StartReceiving(&call->credit());
    self->current_ = call;
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, call);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    // Trailers count too: they cost as much to decode. Pausing makes nghttp2 return at once,
    // with the rest of the input undecoded.
    if (!self->CountHeaderField(namelen, valuelen)) return NGHTTP2_ERR_PAUSE;
    if (!IsRequestHeaders(frame)) return 0;
    Call* call = self->current_;
    if (call == nullptr || call->stream_id() != frame->hd.stream_id) return 0;
    call->OnHeader(std::string_view(reinterpret_cast<const char*>(name), namelen),
                   std::string_view(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  // A field HTTP forbids, which nghttp2 leaves out of the request. It cost as much to decode as
  // any other, so it counts against the block's limits too.
  static int OnInvalidHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t namelen,
                             const uint8_t*, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    return self->CountHeaderField(namelen, valuelen) ? 0 : NGHTTP2_ERR_PAUSE;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->preface_received_ = true;
        break;
      case NGHTTP2_HEADERS: {
        Call* call = StreamCall(session, frame->hd.stream_id);
        if (call == nullptr) break;
        bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          self->current_ = nullptr;
          self->OnRequestHeaders(call, end);
        } else if (end) {
          self->OnRequestEnd(call);
        }
        break;
      }
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (Call* call = StreamCall(session, frame->hd.stream_id)) self->OnRequestEnd(call);
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    // Connection credit goes back at once; memory is bounded through stream credit.
    nghttp2_session_consume_connection(session, len);
    Call* call = StreamCall(session, stream_id);
    if (call == nullptr) {
      nghttp2_session_consume_stream(session, stream_id, len);
      return 0;
    }
    self->OnData(call, data, len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    if (Call* call = StreamCall(session, stream_id)) self->Destroy(call);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Call* call = StreamCall(session, frame->hd.stream_id);
    // Only now: a reset queued earlier would have cancelled the reply itself.
    if (call != nullptr && call->reset_after_reply()) {
      call->set_reset_after_reply(false);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t ReadResponse(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                              size_t length, uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* call = static_cast<Call*>(source->ptr);
    bool done = false;
    size_t n = call->ReadResponse(buf, length, &done);
    if (done) {
      // The status goes in trailers after the message, closing the stream.
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      if (nghttp2_submit_trailer(session, stream_id, kOkTrailers, std::size(kOkTrailers)) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Callbacks and options are the same for every session: built once, never changed.
  struct Setup {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
  };
  static const Setup& Shared() {
    static const Setup setup = [] {
      Setup s;
      nghttp2_session_callbacks_new(&s.callbacks);
      nghttp2_session_callbacks_set_on_begin_headers_callback(s.callbacks, &OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(s.callbacks, &OnHeader);
      nghttp2_session_callbacks_set_on_invalid_header_callback(s.callbacks, &OnInvalidHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(s.callbacks, &OnFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(s.callbacks, &OnDataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(s.callbacks, &OnStreamClose);
      nghttp2_session_callbacks_set_on_begin_frame_callback(s.callbacks, &OnBeginFrame);
      nghttp2_session_callbacks_set_on_frame_send_callback(s.callbacks, &OnFrameSend);
      nghttp2_option_new(&s.option);
      // Flow-control credit is returned by hand, so buffered request bytes stay bounded.
      nghttp2_option_set_no_auto_window_update(s.option, 1);
      nghttp2_option_set_no_closed_streams(s.option, 1);
      return s;
    }();
    return setup;
  }
};

Http2Session::Http2Session(const ServerOptions& options, const MethodTable& methods, CallPool& pool,
                           BufferBudget* process_budget, LoopObserver* observer)
    : options_(options),
      methods_(methods),
      pool_(pool),
      observer_(observer),
      own_budget_(process_budget == nullptr ? NewBufferBudget(options) : nullptr),
      process_budget_(process_budget != nullptr ? *process_budget : *own_budget_),
      credit_(options.connection_buffer_budget, process_budget_) {}

void Http2Session::ForgetReply(Call* call) {
  if (call->reply_bytes() == 0) return;
  reply_bytes_ -= call->reply_bytes();
  // Only status replies have no message: their count is what the client left unread.
  if (call->status_reply()) status_reply_bytes_ -= call->reply_bytes();
  call->set_reply_bytes(0, false);
}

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

bool Http2Session::Start() {
  const Callbacks::Setup& setup = Callbacks::Shared();
  if (nghttp2_session_server_new2(&session_, setup.callbacks, this, setup.option) != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.max_header_list_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_stream_window},
      // Calls are answered as they complete; stream priorities would only cost time.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) ==
             0;
}

bool Http2Session::Receive(const uint8_t* data, size_t len) {
  if (cut_off_) return !drop_;
  if (!held_input_.empty()) {
    held_input_.append(reinterpret_cast<const char*>(data), len);
    return ResumeInput();
  }
  return Feed(data, len);
}

bool Http2Session::ResumeInput() {
  if (held_input_.empty() || RepliesOverShare()) return true;
  std::string input;
  input.swap(held_input_);
  return Feed(reinterpret_cast<const uint8_t*>(input.data()), input.size());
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
  if (cut_off_) return !drop_ && nghttp2_session_want_write(session_) != 0;
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

int32_t Http2Session::last_request_stream() const {
  return nghttp2_session_get_last_proc_stream_id(session_);
}

void Http2Session::GoAway() {
  if (cut_off_ || drop_) return;
  if (nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) != 0) drop_ = true;
}

void Http2Session::StreamCreditGrant::operator()(int32_t stream_id, size_t bytes) const {
  nghttp2_session_consume_stream(self->session_, stream_id, bytes);
}

bool Http2Session::RetryCredit() {
  bool granted = false;
  credit_.Retry([this, &granted](int32_t id, size_t n) {
    grant_(id, n);
    granted = true;
  });
  return granted;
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
  Respond(call, refusal.status, refusal.http_status, refusal.accept_identity);
  // The client is still sending: once the reply is out, tell it to stop and free the stream
  // on both sides.
  call->set_reset_after_reply(!request_ended);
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
    Shed(StreamCall(session_, s->stream_id), ShedReason::kBudget);
  });
}

Http2Session::Clock::time_point Http2Session::Tick(Clock::time_point now) {
  // Ticked often while the budget is over its limit: the calls are looked at only when one is
  // due.
  if (now < next_deadline_) {
    ShedOverShare();
    SyncReplyBytes();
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

void Http2Session::Respond(Call* call, const absl::Status& status, std::string_view http_status,
                           bool accept_identity) {
  call->MarkAnswered();
  if (observer_ != nullptr) {
    observer_->CallEnded(call->method() != nullptr ? std::string_view(call->method()->path) : "",
                         status.code(), std::chrono::steady_clock::now() - call->started());
  }
  if (status.ok()) {
    nghttp2_data_provider provider{};
    provider.source.ptr = call;
    provider.read_callback = &Callbacks::ReadResponse;
    nghttp2_submit_response(session_, call->stream_id(), kOkHeaders, std::size(kOkHeaders),
                            &provider);
    call->set_reply_bytes(call->response().size() + kOkReplyOverhead + kStreamOverhead, false);
    reply_bytes_ += call->reply_bytes();
    return;
  }
  // A status without a message: one header block that ends the stream. The session copies
  // these values.
  std::string message =
      text::PercentEncode(std::string_view(status.message().data(), status.message().size()),
                          text::PercentSet::kPrintable);
  std::string_view code = wire::StatusCodeText(static_cast<int>(status.code()));
  nghttp2_nv nva[5];
  size_t n = 0;
  nva[n++] = Nv(":status", http_status, NGHTTP2_NV_FLAG_NONE);
  nva[n++] = Nv("content-type", "application/grpc", NGHTTP2_NV_FLAG_NONE);
  nva[n++] = Nv("grpc-status", code, NGHTTP2_NV_FLAG_NONE);
  if (!message.empty()) nva[n++] = Nv("grpc-message", message, NGHTTP2_NV_FLAG_NONE);
  if (accept_identity) nva[n++] = Nv("grpc-accept-encoding", "identity", NGHTTP2_NV_FLAG_NONE);
  nghttp2_submit_response(session_, call->stream_id(), nva, n, nullptr);
  // What the session keeps until the block is sent: the copied fields, and the call and stream.
  size_t bytes = kStreamOverhead;
  for (size_t i = 0; i < n; ++i) bytes += wire::HeaderFieldSize(nva[i].namelen, nva[i].valuelen);
  call->set_reply_bytes(bytes, true);
  reply_bytes_ += bytes;
  status_reply_bytes_ += bytes;
}

void Http2Session::Destroy(Call* call) {
  if (current_ == call) current_ = nullptr;
  calls_.Remove(call);
  ForgetReply(call);
  credit_.Forget(&call->credit(), grant_);
  pool_.Free(std::unique_ptr<Call>(call));
}

}  // namespace kms::rpc::internal
