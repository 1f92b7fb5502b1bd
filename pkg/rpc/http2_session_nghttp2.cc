// Http2Session's side of libnghttp2: the callbacks every session shares, the session's
// creation with its SETTINGS, and the reply frames it submits.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <iterator>

#include "pkg/rpc/http2_session.h"
#include "pkg/rpc/wire.h"
#include "pkg/text/percent.h"

namespace kms::rpc::internal {
namespace {

// The connection-level receive window. Connection credit is returned as soon as bytes arrive
// (memory is bounded per stream, see ServerOptions), so this only limits bytes in flight.
constexpr int32_t kConnectionWindow = 1 << 20;
// What a successful reply's header blocks cost beyond its message, roughly.
constexpr size_t kOkReplyOverhead = 128;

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
    // Told once the input is processed: one event for all the streams a read opens.
    self->streams_opened_ = true;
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
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !self->preface_received_) {
          self->preface_received_ = true;
          if (self->events_ != nullptr) self->events_->PrefaceReceived();
        }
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
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->draining_ &&
            std::memcmp(frame->ping.opaque_data, kDrainPing, sizeof(kDrainPing)) == 0) {
          self->QueueFinalGoAway();
        }
        break;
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

bool Http2Session::Start(nghttp2_mem* mem) {
  const Callbacks::Setup& setup = Callbacks::Shared();
  if (nghttp2_session_server_new3(&session_, setup.callbacks, this, setup.option, mem) != 0) {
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
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0) {
    return false;
  }
  TellOwner();
  return true;
}

void Http2Session::Respond(Call* call, const absl::Status& status, std::string_view http_status,
                           bool accept_identity) {
  call->MarkAnswered();
  absl::StatusCode code = absl::StatusCode::kOk;
  if (status.ok()) {
    nghttp2_data_provider provider{};
    provider.source.ptr = call;
    provider.read_callback = &Callbacks::ReadResponse;
    if (nghttp2_submit_response(session_, call->stream_id(), kOkHeaders, std::size(kOkHeaders),
                                &provider) == 0) {
      call->set_reply_bytes(call->response().size() + kOkReplyOverhead + kStreamOverhead, false);
      reply_bytes_ += call->reply_bytes();
    } else {
      ReplyFailed(call);
      code = absl::StatusCode::kInternal;
    }
  } else {
    // A status without a message: one header block that ends the stream. The session copies
    // these values.
    code = status.code();
    std::string message =
        text::PercentEncode(std::string_view(status.message().data(), status.message().size()),
                            text::PercentSet::kPrintable);
    std::string_view code_text = wire::StatusCodeText(static_cast<int>(code));
    nghttp2_nv nva[5];
    size_t n = 0;
    nva[n++] = Nv(":status", http_status, NGHTTP2_NV_FLAG_NONE);
    nva[n++] = Nv("content-type", "application/grpc", NGHTTP2_NV_FLAG_NONE);
    nva[n++] = Nv("grpc-status", code_text, NGHTTP2_NV_FLAG_NONE);
    if (!message.empty()) nva[n++] = Nv("grpc-message", message, NGHTTP2_NV_FLAG_NONE);
    if (accept_identity) nva[n++] = Nv("grpc-accept-encoding", "identity", NGHTTP2_NV_FLAG_NONE);
    if (nghttp2_submit_response(session_, call->stream_id(), nva, n, nullptr) == 0) {
      // What the session keeps until the block is sent: the copied fields, and the call and
      // stream.
      size_t bytes = kStreamOverhead;
      for (size_t i = 0; i < n; ++i)
        bytes += wire::HeaderFieldSize(nva[i].namelen, nva[i].valuelen);
      call->set_reply_bytes(bytes, true);
      reply_bytes_ += bytes;
      status_reply_bytes_ += bytes;
    } else {
      ReplyFailed(call);
      code = absl::StatusCode::kInternal;
    }
  }
  if (observer_ != nullptr) {
    observer_->CallEnded(call->method() != nullptr ? &call->method()->observed : nullptr, code,
                         std::chrono::steady_clock::now() - call->started());
  }
}

void Http2Session::ReplyFailed(Call* call) {
  // nghttp2 refuses a submission only when it runs out of memory. The client must not wait for
  // a reply that never comes, nor the stream hold its bytes: RST_STREAM INTERNAL_ERROR ends the
  // call (a gRPC client reports 13 Internal) and closes the stream, which frees the call.
  call->set_reset_after_reply(false);
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id(),
                                NGHTTP2_INTERNAL_ERROR) != 0) {
    drop_ = true;
  }
}

}  // namespace kms::rpc::internal
