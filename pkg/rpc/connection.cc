// One client connection: socket and TLS I/O, the HTTP/2 session, and the unary gRPC call
// semantics on top of it.
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "fmt/format.h"
#include "google/protobuf/message_lite.h"
#include "pkg/rpc/event_loop.h"
#include "pkg/rpc/wire.h"

namespace kms::rpc::internal {
namespace {

// Bytes serialized from the session before they are written; one write per flush normally.
constexpr size_t kFlushChunk = 64 * 1024;
// The connection-level receive window. Connection credit is returned as soon as bytes arrive
// (memory is bounded per stream, see ServerOptions), so this only limits bytes in flight.
constexpr int32_t kConnectionWindow = 1 << 20;
// TLS records decrypted per readiness event before other connections get their turn.
constexpr int kTlsReadsPerEvent = 16;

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

}  // namespace

Connection::Connection(EventLoop* loop, int fd, SSL_CTX* tls)
    : loop_(loop), fd_(fd), tls_(tls != nullptr) {
  if (tls_) {
    ssl_ = SSL_new(tls);
    if (ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1) {
      SSL_set_accept_state(ssl_);
      handshaking_ = true;
    }
  }
}

Connection::~Connection() { Shutdown(); }

bool Connection::Start() {
  if (tls_ && !handshaking_) return false;  // no TLS session could be made
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (::epoll_ctl(loop_->epoll_fd(), EPOLL_CTL_ADD, fd_, &ev) != 0) return false;
  if (ssl_ == nullptr) return StartSession();
  return true;
}

// Callbacks and options are the same for every session: built once, never changed.
const Connection::SessionSetup& Connection::Setup() {
  static const SessionSetup setup = [] {
    SessionSetup s;
    nghttp2_session_callbacks_new(&s.callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(s.callbacks, &OnBeginHeadersCb);
    nghttp2_session_callbacks_set_on_header_callback(s.callbacks, &OnHeaderCb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(s.callbacks, &OnFrameRecvCb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(s.callbacks, &OnDataChunkCb);
    nghttp2_session_callbacks_set_on_stream_close_callback(s.callbacks, &OnStreamCloseCb);
    nghttp2_session_callbacks_set_on_begin_frame_callback(s.callbacks, &OnBeginFrameCb);
    nghttp2_session_callbacks_set_on_frame_send_callback(s.callbacks, &OnFrameSendCb);
    nghttp2_option_new(&s.option);
    // Flow-control credit is returned by hand, so buffered request bytes stay bounded.
    nghttp2_option_set_no_auto_window_update(s.option, 1);
    nghttp2_option_set_no_closed_streams(s.option, 1);
    return s;
  }();
  return setup;
}

bool Connection::StartSession() {
  const SessionSetup& setup = Setup();
  if (nghttp2_session_server_new2(&session_, setup.callbacks, this, setup.option) != 0) {
    session_ = nullptr;
    return false;
  }
  const ServerOptions& o = *loop_->shared().options;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.max_header_list_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.initial_stream_window},
      // Calls are answered as they complete; stream priorities would only cost time.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0) {
    return false;
  }
  loop_->MarkDirty(this);
  return true;
}

void Connection::Shutdown() {
  if (dead_) return;
  dead_ = true;
  while (Call* c = calls_.front()) {
    calls_.remove(c);
    receiving_.remove(c);
    loop_->FreeCall(std::unique_ptr<Call>(c));
  }
  current_ = nullptr;
  if (session_ != nullptr) nghttp2_session_del(session_);
  session_ = nullptr;
  // No close_notify: the connection is being dropped, not finished.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  // Closing the only descriptor of the socket also removes it from epoll.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::SetInterest(bool want_write) {
  if (want_write == write_blocked_) return;
  epoll_event ev{};
  ev.events = want_write ? EPOLLOUT : EPOLLIN;
  ev.data.ptr = this;
  ::epoll_ctl(loop_->epoll_fd(), EPOLL_CTL_MOD, fd_, &ev);
  write_blocked_ = want_write;
}

void Connection::OnEvents(uint32_t events) {
  if (handshaking_) {
    DoHandshake();
    return;
  }
  if (events & EPOLLOUT) {
    if (read_wants_write_) {
      read_wants_write_ = false;
      DoRead();
      if (dead_) return;
    }
    loop_->MarkDirty(this);
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) DoRead();
}

void Connection::DoHandshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    handshaking_ = false;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0) {
      loop_->Close(this);
      return;
    }
    SetInterest(false);
    if (!StartSession()) {
      loop_->Close(this);
      return;
    }
    // The client's preface may already sit decrypted-ready in the TLS buffers.
    DoRead();
    return;
  }
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      SetInterest(false);
      return;
    case SSL_ERROR_WANT_WRITE:
      SetInterest(true);
      return;
    default:
      // A refused or broken handshake ends this connection only; OpenSSL has sent the alert.
      ERR_clear_error();
      loop_->Close(this);
      return;
  }
}

void Connection::DoRead() {
  if (dead_ || session_ == nullptr) return;
  uint8_t* buf = loop_->read_buffer();
  size_t size = loop_->read_buffer_size();
  if (ssl_ == nullptr) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) {
      Feed(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      loop_->Close(this);
    }
    return;
  }
  for (int i = 0; i < kTlsReadsPerEvent; ++i) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, static_cast<int>(size));
    if (n > 0) {
      if (!Feed(buf, static_cast<size_t>(n))) return;
      continue;
    }
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
        return;
      case SSL_ERROR_WANT_WRITE:
        read_wants_write_ = true;
        SetInterest(true);
        return;
      default:
        ERR_clear_error();
        loop_->Close(this);
        return;
    }
  }
  // Decrypted data may be left in OpenSSL's buffers where epoll cannot see it.
  if (SSL_has_pending(ssl_)) loop_->ReadAgain(this);
}

bool Connection::Feed(const uint8_t* data, size_t len) {
  ssize_t rv = nghttp2_session_mem_recv(session_, data, len);
  if (rv < 0) {
    // Bad client magic or a failure the session cannot report to the peer.
    loop_->Close(this);
    return false;
  }
  loop_->MarkDirty(this);
  return true;
}

void Connection::Flush() {
  if (dead_ || session_ == nullptr) return;
  for (;;) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      while (out_.size() < kFlushChunk) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &p);
        if (n < 0) {
          loop_->Close(this);
          return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      if (out_.empty()) break;
    }
    const char* data = out_.data() + out_off_;
    size_t len = out_.size() - out_off_;
    ssize_t written;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data, static_cast<int>(len));
      if (n > 0) {
        written = n;
      } else {
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          SetInterest(true);
          return;
        }
        ERR_clear_error();
        loop_->Close(this);
        return;
      }
    } else {
      written = ::send(fd_, data, len, MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          SetInterest(true);
          return;
        }
        loop_->Close(this);
        return;
      }
    }
    out_off_ += static_cast<size_t>(written);
    if (out_off_ < out_.size()) {
      // The socket buffer is full: stop reading new requests until the client takes replies.
      SetInterest(true);
      return;
    }
  }
  if (write_blocked_ && !read_wants_write_) {
    SetInterest(false);
    if (ssl_ != nullptr && SSL_has_pending(ssl_)) loop_->ReadAgain(this);
  }
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    loop_->Close(this);
  }
}

// ---- HTTP/2 callbacks. They run inside nghttp2_session_mem_recv/mem_send and never close the
// connection themselves (the session must outlive them).

int Connection::OnBeginFrameCb(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (hd->type == NGHTTP2_DATA)
    self->data_ends_stream_ = (hd->flags & NGHTTP2_FLAG_END_STREAM) != 0;
  return 0;
}

int Connection::OnBeginHeadersCb(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Call* call = self->loop_->NewCall().release();
  call->stream_id = frame->hd.stream_id;
  self->calls_.push_back(call);
  self->receiving_.push_back(call);
  self->current_ = call;
  nghttp2_session_set_stream_user_data(session, call->stream_id, call);
  return 0;
}

int Connection::OnHeaderCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Call* call = self->current_;
  if (call == nullptr || call->stream_id != frame->hd.stream_id) return 0;
  call->header_bytes += static_cast<uint32_t>(namelen + valuelen + 32);
  if (call->header_bytes > self->loop_->shared().options->max_header_list_size) {
    call->headers_too_large = true;
  }
  if (call->headers_too_large || namelen == 0) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n[0] == ':') {
    if (n == ":method") {
      call->post = v == "POST";
    } else if (n == ":path") {
      call->path_seen = true;
      call->method = self->loop_->shared().methods->Find(v);
      if (call->method == nullptr) call->bad_path = v;
    }
    return 0;
  }
  if (n == "content-type") {
    call->content_type_ok = wire::IsGrpcProtoContentType(v);
    if (!call->content_type_ok) call->content_type = v;
  } else if (n == "te") {
    call->te_seen = true;
    call->te_trailers = v == "trailers";
  } else if (n == "grpc-timeout") {
    // A malformed timeout is ignored, as gRPC servers do.
    if (std::optional<std::chrono::nanoseconds> t = wire::ParseTimeout(v)) {
      call->deadline = std::chrono::steady_clock::now() + *t;
    }
  } else if (n == "grpc-encoding") {
    call->encoding = v;
  }
  return 0;
}

int Connection::OnFrameRecvCb(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!self->preface_done_ && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->preface_done_ = true;
        self->loop_->HandshakeDone(self);
      }
      break;
    case NGHTTP2_HEADERS: {
      auto* call =
          static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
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
        auto* call =
            static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (call != nullptr) self->OnRequestEnd(call);
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::OnDataChunkCb(nghttp2_session* session, uint8_t, int32_t stream_id,
                              const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Connection credit goes back at once; memory is bounded through stream credit.
  nghttp2_session_consume_connection(session, len);
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) {
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  self->OnData(call, data, len);
  return 0;
}

int Connection::OnStreamCloseCb(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call != nullptr) self->DestroyCall(call);
  return 0;
}

int Connection::OnFrameSendCb(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto* call =
      static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  // Only now: a reset queued earlier would have cancelled the reply itself.
  if (call != nullptr && call->reset_after_reply) {
    call->reset_after_reply = false;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Connection::ReadResponseCb(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                                   size_t length, uint32_t* flags, nghttp2_data_source* source,
                                   void*) {
  auto* call = static_cast<Call*>(source->ptr);
  size_t n = std::min(length, call->response.size() - call->response_off);
  std::memcpy(buf, call->response.data() + call->response_off, n);
  call->response_off += n;
  if (call->response_off == call->response.size()) {
    // The status goes in trailers after the message, closing the stream.
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    if (nghttp2_submit_trailer(session, stream_id, kOkTrailers, std::size(kOkTrailers)) != 0) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }
  return static_cast<ssize_t>(n);
}

// ---- gRPC call handling.

void Connection::OnRequestHeaders(Call* call, bool end_stream) {
  call->phase = Call::Phase::kBody;
  if (call->headers_too_large) {
    EndEarly(call, absl::ResourceExhaustedError("received initial metadata size exceeds limit"),
             end_stream);
  } else if (!call->post) {
    EndEarly(call, absl::UnknownError("Bad method header"), end_stream);
  } else if (!call->te_seen) {
    EndEarly(call, absl::UnknownError("Missing :te header"), end_stream);
  } else if (!call->te_trailers) {
    EndEarly(call, absl::UnknownError("Bad :te header"), end_stream);
  } else if (!call->content_type_ok) {
    // Not a gRPC request: 415 tells a plain HTTP client so, the status a gRPC client.
    EndEarly(call,
             absl::InvalidArgumentError(
                 fmt::format("invalid gRPC request content-type \"{}\"", call->content_type)),
             end_stream, "415");
  } else if (call->method == nullptr) {
    std::string_view service, method;
    absl::Status status;
    if (!wire::SplitMethodPath(call->bad_path, &service, &method)) {
      status =
          absl::UnimplementedError(fmt::format("malformed method name: \"{}\"", call->bad_path));
    } else if (loop_->shared().methods->HasService(service)) {
      status = absl::UnimplementedError(
          fmt::format("unknown method {} for service {}", method, service));
    } else {
      status = absl::UnimplementedError(fmt::format("unknown service {}", service));
    }
    EndEarly(call, status, end_stream);
  } else if (end_stream) {
    OnRequestEnd(call);
  }
}

void Connection::OnData(Call* call, const uint8_t* data, size_t len) {
  const size_t total = len;
  if (call->phase == Call::Phase::kAnswered) {
    nghttp2_session_consume_stream(session_, call->stream_id, total);
    return;
  }
  const ServerOptions& o = *loop_->shared().options;
  while (len > 0) {
    if (!call->in_message) {
      size_t take = std::min<size_t>(wire::kPrefixSize - call->prefix_have, len);
      std::memcpy(call->prefix + call->prefix_have, data, take);
      call->prefix_have = static_cast<uint8_t>(call->prefix_have + take);
      data += take;
      len -= take;
      if (call->prefix_have < wire::kPrefixSize) break;
      call->prefix_have = 0;
      absl::Status refusal;
      bool accept_identity = false;
      uint32_t length = wire::PrefixLength(call->prefix);
      if (call->messages > 0) {
        refusal = absl::InternalError("unary request has more than one message");
      } else if (call->prefix[0] == 1) {
        refusal = absl::UnimplementedError(fmt::format(
            "compressed request with grpc-encoding \"{}\" not supported; only identity is",
            call->encoding));
        accept_identity = true;
      } else if (call->prefix[0] != 0) {
        refusal = absl::InternalError("malformed message prefix");
      } else if (length > o.max_receive_message_size) {
        refusal = absl::ResourceExhaustedError(fmt::format(
            "received message larger than max ({} vs. {})", length, o.max_receive_message_size));
      }
      if (!refusal.ok()) {
        nghttp2_session_consume_stream(session_, call->stream_id, total);
        EndEarly(call, refusal, data_ends_stream_, "200", accept_identity);
        return;
      }
      call->need = length;
      call->in_message = length > 0;
      if (length == 0) call->messages++;
      continue;
    }
    size_t take = std::min<size_t>(call->need, len);
    call->body.append(reinterpret_cast<const char*>(data), take);
    call->need -= static_cast<uint32_t>(take);
    data += take;
    len -= take;
    if (call->need == 0) {
      call->in_message = false;
      call->messages++;
    }
  }
  call->held += total;
  buffered_ += total;
  // Past the budget only the oldest unfinished request gets more credit, so memory stays bounded
  // and some call can always complete.
  if (buffered_ <= o.connection_buffer_budget || call == receiving_.front()) {
    nghttp2_session_consume_stream(session_, call->stream_id, total);
  } else {
    if (call->owed == 0) stalled_++;
    call->owed += total;
  }
}

void Connection::OnRequestEnd(Call* call) {
  if (call->phase == Call::Phase::kAnswered) return;
  StopReceiving(call);
  absl::Status status;
  if (call->in_message || call->prefix_have > 0) {
    status = absl::InternalError("request ended inside a message");
  } else if (call->messages == 0) {
    status = absl::InternalError("unary request has no message");
  } else if (call->deadline != std::chrono::steady_clock::time_point::max() &&
             std::chrono::steady_clock::now() >= call->deadline) {
    status = absl::DeadlineExceededError("Deadline Exceeded");
  } else {
    status = Invoke(call);
  }
  Release(call);
  Respond(call, status, "200", false);
}

absl::Status Connection::Invoke(Call* call) {
  const Method* m = call->method;
  CallContext ctx{.deadline = call->deadline, .method = m->path};
  bool encoded = false;
  auto decode = [call](google::protobuf::MessageLite& message) -> absl::Status {
    if (!message.ParseFromArray(call->body.data(), static_cast<int>(call->body.size()))) {
      return absl::InternalError("error unmarshalling request");
    }
    return absl::OkStatus();
  };
  auto encode = [call, &encoded](const google::protobuf::MessageLite& response) {
    size_t n = response.ByteSizeLong();
    if (n > UINT32_MAX - wire::kPrefixSize) return;
    call->response.resize(wire::kPrefixSize + n);
    auto* out = reinterpret_cast<uint8_t*>(call->response.data());
    wire::PutPrefix(out, static_cast<uint32_t>(n));
    response.SerializeWithCachedSizesToArray(out + wire::kPrefixSize);
    encoded = true;
  };
  const ServerOptions& o = *loop_->shared().options;
  const UnaryServerInterceptor* interceptor = o.interceptor ? &o.interceptor : nullptr;
  absl::Status status;
  // The loop's outermost guard for a handler: a throwing handler fails its call, not the server.
  try {
    status = m->handler(m->impl, ctx, decode, interceptor, encode);
  } catch (const std::exception& e) {
    loop_->Log(fmt::format("handler {} threw: {}", m->path, e.what()));
    status = absl::InternalError("handler failed");
  } catch (...) {
    loop_->Log(fmt::format("handler {} threw", m->path));
    status = absl::InternalError("handler failed");
  }
  if (status.ok() && !encoded) {
    // Success without a response message: send the empty message, as for a default response.
    call->response.assign(wire::kPrefixSize, '\0');
  }
  return status;
}

void Connection::EndEarly(Call* call, const absl::Status& status, bool request_ended,
                          std::string_view http_status, bool accept_identity) {
  StopReceiving(call);
  Release(call);
  Respond(call, status, http_status, accept_identity);
  // The client is still sending: once the reply is out, tell it to stop and free the stream
  // on both sides.
  call->reset_after_reply = !request_ended;
}

void Connection::Respond(Call* call, const absl::Status& status, std::string_view http_status,
                         bool accept_identity) {
  call->phase = Call::Phase::kAnswered;
  if (status.ok()) {
    nghttp2_data_provider provider{};
    provider.source.ptr = call;
    provider.read_callback = &ReadResponseCb;
    nghttp2_submit_response(session_, call->stream_id, kOkHeaders, std::size(kOkHeaders),
                            &provider);
  } else {
    // A status without a message: one header block that ends the stream. The session copies
    // these values.
    std::string message = wire::PercentEncode(std::string(status.message()));
    std::string_view code = wire::StatusCodeText(static_cast<int>(status.code()));
    nghttp2_nv nva[5];
    size_t n = 0;
    nva[n++] = Nv(":status", http_status, NGHTTP2_NV_FLAG_NONE);
    nva[n++] = Nv("content-type", "application/grpc", NGHTTP2_NV_FLAG_NONE);
    nva[n++] = Nv("grpc-status", code, NGHTTP2_NV_FLAG_NONE);
    if (!message.empty()) nva[n++] = Nv("grpc-message", message, NGHTTP2_NV_FLAG_NONE);
    if (accept_identity) nva[n++] = Nv("grpc-accept-encoding", "identity", NGHTTP2_NV_FLAG_NONE);
    nghttp2_submit_response(session_, call->stream_id, nva, n, nullptr);
  }
  loop_->MarkDirty(this);
}

void Connection::Release(Call* call) {
  buffered_ -= call->held;
  call->held = 0;
  call->body.clear();
  GrantCredit();
}

void Connection::StopReceiving(Call* call) {
  if (call->owed > 0) {
    stalled_--;
    call->owed = 0;
  }
  receiving_.remove(call);
  GrantCredit();
}

void Connection::GrantCredit() {
  if (stalled_ == 0) return;
  const size_t budget = loop_->shared().options->connection_buffer_budget;
  Call* head = receiving_.front();
  for (Call* c = head; c != nullptr && stalled_ > 0; c = decltype(receiving_)::next(c)) {
    if (c->owed == 0) continue;
    if (c != head && buffered_ > budget) break;
    nghttp2_session_consume_stream(session_, c->stream_id, c->owed);
    c->owed = 0;
    stalled_--;
  }
  loop_->MarkDirty(this);
}

void Connection::DestroyCall(Call* call) {
  if (current_ == call) current_ = nullptr;
  if (call->owed > 0) stalled_--;
  call->owed = 0;
  receiving_.remove(call);
  calls_.remove(call);
  buffered_ -= call->held;
  call->held = 0;
  loop_->FreeCall(std::unique_ptr<Call>(call));
  GrantCredit();
}

}  // namespace kms::rpc::internal
