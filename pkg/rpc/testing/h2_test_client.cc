/*
 * Drives a raw HTTP/2 client connection with nghttp2, so tests can send gRPC requests frame by
 * frame and inspect exactly what the server answers. Connect opens a loopback socket, installs
 * static callbacks bound to the client object and writes the opening SETTINGS. After that, Start,
 * Send and Reset only queue work; Wait, WaitHeaders and RoundTrip alternate Flush and ReadOnce
 * until a condition set by the callbacks holds. The callbacks fill replies_ per stream: the first
 * header block goes to headers, later blocks to trailers, DATA is appended, and a stream close
 * marks the reply done.
 */
#include "pkg/rpc/testing/h2_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "pkg/errors/errors.h"
#include "pkg/files/write_all.h"

namespace kms::rpc::testing {
namespace {

// Names are compared exactly, so callers pass the lowercase names HTTP/2 uses. The first match
// wins, and a missing header gives an empty string.
std::string Lookup(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

// When TrailersOnly() holds, the status fields arrive in the stream's only header block, so the
// lookup goes to headers instead.
std::string H2Reply::Trailer(std::string_view name) const {
  return TrailersOnly() ? Lookup(headers, name) : Lookup(trailers, name);
}

std::string H2Reply::Header(std::string_view name) const { return Lookup(headers, name); }

// HTTP/2 requires pseudo-headers before regular ones, so extra is appended after them and cannot
// override :path or content-type in place.
HeaderList GrpcRequestHeaders(std::string_view path, const HeaderList& extra) {
  HeaderList h = {{":method", "POST"},
                  {":scheme", "http"},
                  {":path", std::string(path)},
                  {":authority", "localhost"},
                  {"content-type", "application/grpc"},
                  {"te", "trailers"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// The 5-byte gRPC message prefix is a compression flag byte followed by the length in big-endian
// order; for example, length 300 gives 00 00 00 01 2C. A caller may state a length that differs
// from the bytes actually sent.
std::string GrpcPrefix(uint32_t length, bool compressed) {
  std::string out(5, '\0');
  out[0] = compressed ? 1 : 0;
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
  return out;
}

std::string GrpcFrame(std::string_view message, bool compressed) {
  return GrpcPrefix(static_cast<uint32_t>(message.size()), compressed) + std::string(message);
}

// Returns -1 and closes the socket when socket or connect fails. The timeout bounds each blocking
// recv and send, so a silent server makes a read fail instead of hanging the test.
int ConnectLoopback(uint16_t port, std::chrono::seconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

// Reads until an orderly close, a reset or a read error, which includes the receive timeout. It
// keeps at most keep bytes and discards the rest, so the peer never stalls on a full window.
// closed is true only for a close or a reset, not for a timeout; keep 0 keeps nothing.
std::string ReadUntilClosed(int fd, bool* closed, size_t keep) {
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      in.append(buf, std::min(static_cast<size_t>(n), keep - in.size()));
      continue;
    }
    *closed = n == 0 || errno == ECONNRESET;
    return in;
  }
}

// Drains all incoming bytes and tells apart a peer that closed from a read that timed out.
bool WaitPeerClosed(int fd) {
  bool closed = false;
  ReadUntilClosed(fd, &closed, 0);
  return closed;
}

absl::StatusOr<std::unique_ptr<H2Client>> H2Client::Connect(uint16_t port,
                                                            H2ClientOptions options) {
  // Writes go through the process's one write loop, which cannot pass MSG_NOSIGNAL: a server
  // that closed the connection must fail the write, not kill the test.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::OpError("socket", errno);
  // Set before connect so that the smaller buffer already shapes the window the connection
  // advertises.
  if (options.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                 sizeof(options.receive_buffer));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return errors::OpError("dial tcp", err);
  }
  // A fixed 10-second bound on each read and write; ReadOnce reports a timed-out read as
  // DeadlineExceeded.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // Disables Nagle's algorithm so that small frames such as PING or a lone HEADERS leave
  // immediately instead of waiting to coalesce.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  std::unique_ptr<H2Client> client(new H2Client(fd));
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  // The session's user data is the H2Client, which each static callback casts back. The callbacks
  // object can be deleted right away because the session keeps its own copy.
  nghttp2_session_client_new(&client->session_, cbs, client.get());
  nghttp2_session_callbacks_del(cbs);
  // options.initial_window sets the per-stream window for the server's sends. The connection
  // window is raised separately to 2^28 bytes, so only the stream windows limit the server.
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options.initial_window)}};
  nghttp2_submit_settings(client->session_, NGHTTP2_FLAG_NONE, iv, 1);
  nghttp2_session_set_local_window_size(client->session_, NGHTTP2_FLAG_NONE, 0, 1 << 28);
  // Writes the connection preface and SETTINGS now, so a write error fails Connect instead of the
  // first call.
  if (absl::Status s = client->Flush(); !s.ok()) return s;
  return client;
}

H2Client::H2Client(int fd) : fd_(fd) {}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  ::close(fd_);
}

// Returns the stream id nghttp2 assigns. With an empty body and end_stream, the HEADERS frame ends
// the stream and no data provider is set. Otherwise ReadBody feeds the body from outgoing_, and
// end_stream false keeps the stream open for Send. nghttp2 copies the header block at submit, so
// nva may point into headers.
int32_t H2Client::Start(const HeaderList& headers, std::string body, bool end_stream) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  if (body.empty() && end_stream) {
    int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    // Creating the reply entry here gives the stream a record before any callback fires for it.
    replies_[id];
    return id;
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &ReadBody;
  int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  // The fields are the pending bytes, the read offset into them, whether to end the stream,
  // whether ReadBody deferred, and the total bytes sent.
  outgoing_[id] = Outgoing{std::move(body), 0, end_stream, false, 0};
  replies_[id];
  return id;
}

// Appends to the pending bytes; end can only be switched on, never off. If ReadBody had deferred
// for lack of data, the stream is resumed so that the next Flush sends the new bytes; nothing is
// written before then.
void H2Client::Send(int32_t stream_id, std::string body, bool end_stream) {
  Outgoing& out = outgoing_[stream_id];
  out.pending += body;
  out.end = out.end || end_stream;
  if (out.deferred) {
    out.deferred = false;
    nghttp2_session_resume_data(session_, stream_id);
  }
}

void H2Client::Reset(int32_t stream_id, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code);
}

// Gives nghttp2 up to length pending bytes. With nothing pending and no end requested it defers
// until Send resumes it. EOF is flagged only once the buffer drains with end set; for example, 10
// pending bytes with length 4 go out as 4, 4, then 2 with EOF.
ssize_t H2Client::ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Client*>(user);
  Outgoing& out = self->outgoing_[stream_id];
  size_t n = std::min(length, out.pending.size() - out.off);
  if (n == 0 && !out.end) {
    out.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, out.pending.data() + out.off, n);
  out.off += n;
  out.sent += n;
  if (out.off == out.pending.size()) {
    out.pending.clear();
    out.off = 0;
    if (out.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

// nghttp2_session_mem_send returns the next run of serialized frames and pulls body bytes through
// ReadBody. Looping until it returns 0 writes everything that flow control currently allows.
absl::Status H2Client::Flush() {
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return absl::InternalError(nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) return absl::OkStatus();
    absl::Status written = files::WriteAll(
        fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)),
        "h2 test connection");
    if (!written.ok()) return written;
  }
}

// One blocking recv, retried on EINTR. EOF and reset set eof_ so that later calls fail
// immediately, and the receive timeout shows up as EAGAIN. nghttp2 runs the callbacks
// synchronously inside mem_recv, so replies_ is up to date when this returns.
absl::Status H2Client::ReadOnce() {
  if (eof_) return absl::UnavailableError("connection closed by server");
  uint8_t buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    eof_ = true;
    return absl::UnavailableError("connection closed by server");
  }
  if (n < 0) {
    if (errno == ECONNRESET) {
      eof_ = true;
      return absl::UnavailableError("connection reset by server");
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return absl::DeadlineExceededError("no reply from server");
    }
    return errors::OpError("read", errno);
  }
  ssize_t r = nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n));
  if (r < 0) return absl::InternalError(nghttp2_strerror(static_cast<int>(r)));
  return absl::OkStatus();
}

// Each pass flushes first, so frames queued by callbacks, such as acks nghttp2 owes the server, go
// out before the next wait. done is checked before blocking, so a condition that already holds
// returns without reading.
template <typename Done>
absl::Status H2Client::PumpUntil(Done done) {
  for (;;) {
    if (absl::Status s = Flush(); !s.ok()) return s;
    if (done()) return absl::OkStatus();
    if (absl::Status s = ReadOnce(); !s.ok()) return s;
  }
}

absl::StatusOr<H2Reply> H2Client::Wait(int32_t stream_id) {
  absl::Status s = PumpUntil([&] { return replies_[stream_id].closed; });
  if (!s.ok()) return s;
  return replies_[stream_id];
}

// Any header block ends the wait, including a trailers-only one; a stream closed with no headers
// also ends it.
absl::StatusOr<H2Reply> H2Client::WaitHeaders(int32_t stream_id) {
  absl::Status s =
      PumpUntil([&] { return header_blocks_[stream_id] > 0 || replies_[stream_id].closed; });
  if (!s.ok()) return s;
  return replies_[stream_id];
}

// HTTP/2 handles frames in order, so the PING ack shows that the server has read everything sent
// before it.
absl::Status H2Client::RoundTrip() {
  ping_acked_ = false;
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  return PumpUntil([&] { return ping_acked_; });
}

// Reads until the server closes the connection. Errors other than a timeout, such as nghttp2
// rejecting frames, are ignored and reading continues.
absl::Status H2Client::WaitClosed() {
  for (;;) {
    if (eof_) return absl::OkStatus();
    absl::Status s = ReadOnce();
    if (eof_) return absl::OkStatus();
    if (absl::IsDeadlineExceeded(s)) return s;
    // Protocol errors after the server gave up on us are fine; keep reading until EOF.
  }
}

// The per-stream count of header blocks lets OnHeader send the second and later blocks to
// trailers.
int H2Client::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Client*>(user);
  self->header_blocks_[frame->hd.stream_id]++;
  return 0;
}

int H2Client::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Client*>(user);
  int32_t id = frame->hd.stream_id;
  H2Reply& reply = self->replies_[id];
  // For example, the response HEADERS raise the count to 1 and fill headers; trailing HEADERS
  // raise it to 2 and fill trailers.
  HeaderList& target = self->header_blocks_[id] > 1 ? reply.trailers : reply.headers;
  target.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                      std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int H2Client::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Client*>(user);
  switch (frame->hd.type) {
    // Only the server's own SETTINGS are recorded, keyed by id, and a later value overwrites an
    // earlier one; acks carry no entries.
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          self->settings_[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
        }
      }
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) self->ping_acked_ = true;
      break;
    case NGHTTP2_RST_STREAM: {
      H2Reply& reply = self->replies_[frame->hd.stream_id];
      reply.reset = true;
      reply.reset_code = frame->rst_stream.error_code;
      break;
    }
    case NGHTTP2_GOAWAY:
      self->got_goaway_ = true;
      self->goaway_code_ = frame->goaway.error_code;
      break;
    default:
      break;
  }
  return 0;
}

int H2Client::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                          size_t len, void* user) {
  auto* self = static_cast<H2Client*>(user);
  self->replies_[stream_id].data.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// A close with a nonzero code and no RST_STREAM seen, such as one nghttp2 raises itself, is
// recorded as a reset with that code. A code from an earlier RST_STREAM is kept.
int H2Client::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Client*>(user);
  H2Reply& reply = self->replies_[stream_id];
  reply.closed = true;
  if (error_code != NGHTTP2_NO_ERROR && !reply.reset) {
    reply.reset = true;
    reply.reset_code = error_code;
  }
  return 0;
}

}  // namespace kms::rpc::testing
