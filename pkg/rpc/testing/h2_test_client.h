// A raw HTTP/2 client for the transport's tests: it sends exactly the headers, DATA bytes and
// resets a test asks for (things a real gRPC client never sends) and records every frame the
// server answers with, so tests can check the wire form of replies, not only their meaning.
//
// Blocking and single-threaded: one test thread owns a client. Every wait is bounded by a
// socket receive timeout, so a server that never answers fails the test instead of hanging it.
#ifndef KMS_PKG_RPC_TESTING_H2_TEST_CLIENT_H_
#define KMS_PKG_RPC_TESTING_H2_TEST_CLIENT_H_

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kms::rpc::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Everything the server sent on one stream.
struct H2Reply {
  HeaderList headers;   // the first header block
  HeaderList trailers;  // the second header block; empty for a trailers-only reply
  std::string data;     // the concatenated DATA payload
  bool reset = false;   // the server sent RST_STREAM (possibly NO_ERROR after a full reply)
  uint32_t reset_code = 0;
  bool closed = false;  // the stream is closed (normally or by reset)

  // The value of `name` in the trailers, or in the headers of a trailers-only reply;
  // empty when absent.
  std::string Trailer(std::string_view name) const;
  // The value of `name` in the first header block; empty when absent.
  std::string Header(std::string_view name) const;
  // True when the reply was a single header block carrying the status.
  bool TrailersOnly() const { return trailers.empty() && !headers.empty(); }
};

// The request headers of a well-formed gRPC call to `path`, with `extra` appended.
HeaderList GrpcRequestHeaders(std::string_view path, const HeaderList& extra = {});

// A gRPC length-prefixed message: the compressed flag, the big-endian length, the bytes.
std::string GrpcFrame(std::string_view message, bool compressed = false);

// A gRPC prefix announcing `length` bytes with no message bytes after it.
std::string GrpcPrefix(uint32_t length, bool compressed = false);

// A plain TCP connection to 127.0.0.1:`port` for tests that write raw bytes; every send and
// receive on it gives up after `timeout`. Returns the descriptor, or -1.
int ConnectLoopback(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10));

// Reads from `fd` until the peer closes it (or resets it) and returns the first `keep` bytes
// of what arrived; `closed` is false when the socket's receive timeout passed first.
std::string ReadUntilClosed(int fd, bool* closed, size_t keep = SIZE_MAX);

// True once the peer has closed `fd`; false when the socket's receive timeout passes first.
bool WaitPeerClosed(int fd);

// How a test client connects.
struct H2ClientOptions {
  // The client's HTTP/2 initial stream window (what the server may send per stream unasked).
  int32_t initial_window = 1 << 24;
  // The socket's kernel receive buffer when positive; small values make the server's writes block.
  int receive_buffer = 0;
};

class H2Client {
 public:
  // Connects to 127.0.0.1:`port` over plain TCP and sends the client preface and SETTINGS.
  static absl::StatusOr<std::unique_ptr<H2Client>> Connect(uint16_t port,
                                                           H2ClientOptions options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream with `headers` and queues `body` as its DATA; ends the request stream after
  // the body when `end_stream`. Returns the stream id. Nothing is sent until a Wait* call.
  int32_t Start(const HeaderList& headers, std::string body, bool end_stream);
  // Queues more DATA on an open stream; ends the request stream when `end_stream`.
  void Send(int32_t stream_id, std::string body, bool end_stream);
  // Queues RST_STREAM with `code` on the stream.
  void Reset(int32_t stream_id, uint32_t code);

  // Sends what is queued and reads until the stream is closed. Fails when the connection ends
  // first or nothing arrives within the receive timeout.
  absl::StatusOr<H2Reply> Wait(int32_t stream_id);
  // Sends what is queued and reads until the stream has received its first header block or is
  // closed; returns what has arrived so far.
  absl::StatusOr<H2Reply> WaitHeaders(int32_t stream_id);
  // Sends a PING and reads until its ACK, so everything sent before it has been processed.
  absl::Status RoundTrip();
  // What has arrived on the stream so far, without sending or reading.
  const H2Reply& Peek(int32_t stream_id) { return replies_[stream_id]; }
  // Reads until the server closes the connection; fails on timeout.
  absl::Status WaitClosed();

  // Bytes the server currently lets this client send on the stream (its flow-control credit).
  int32_t SendWindow(int32_t stream_id) const {
    return nghttp2_session_get_stream_remote_window_size(session_, stream_id);
  }

  // DATA bytes handed to the session for sending on the stream so far.
  size_t BytesSent(int32_t stream_id) const {
    auto it = outgoing_.find(stream_id);
    return it == outgoing_.end() ? 0 : it->second.sent;
  }

  // The server's SETTINGS as received (id -> value).
  const std::map<int32_t, uint32_t>& server_settings() const { return settings_; }
  // Whether a GOAWAY arrived and its error code.
  bool got_goaway() const { return got_goaway_; }
  uint32_t goaway_code() const { return goaway_code_; }

 private:
  struct Outgoing {
    std::string pending;
    size_t off = 0;  // bytes of `pending` already handed to the session
    bool end = false;
    bool deferred = false;
    size_t sent = 0;
  };
  explicit H2Client(int fd);
  absl::Status Flush();
  // One read from the socket into the session; false with status on error/EOF/timeout.
  absl::Status ReadOnce();
  template <typename Done>
  absl::Status PumpUntil(Done done);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, H2Reply> replies_;
  std::map<int32_t, int> header_blocks_;
  std::map<int32_t, Outgoing> outgoing_;
  std::map<int32_t, uint32_t> settings_;
  bool got_goaway_ = false;
  uint32_t goaway_code_ = 0;
  bool ping_acked_ = false;
  bool eof_ = false;
};

}  // namespace kms::rpc::testing

#endif  // KMS_PKG_RPC_TESTING_H2_TEST_CLIENT_H_
