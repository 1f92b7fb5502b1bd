// One gRPC call's side of an nghttp2 client session, for the well-behaved clients of the load
// programs: it hands the session the request's body and records the reply's grpc-status, its
// DATA and how the stream ended. Header-only, like the rest of bench/support. One call on one
// thread; the session must not outlive the exchange.
#ifndef KMS_BENCH_SUPPORT_UNARY_EXCHANGE_H_
#define KMS_BENCH_SUPPORT_UNARY_EXCHANGE_H_

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace kms::bench {

class UnaryExchange {
 public:
  // `request` is the framed request message and must outlive the exchange. DATA is kept until
  // it holds `max_data` bytes or more; later chunks are dropped.
  explicit UnaryExchange(std::string_view request,
                         size_t max_data = std::numeric_limits<size_t>::max())
      : request_(request), max_data_(max_data) {}
  UnaryExchange(const UnaryExchange&) = delete;
  UnaryExchange& operator=(const UnaryExchange&) = delete;

  // A new client session whose callbacks record into this exchange, or nullptr when nghttp2
  // cannot make one. The caller deletes it.
  nghttp2_session* NewClientSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnClose);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_client_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    return rv == 0 ? session : nullptr;
  }

  // The provider of the request's body, ending the request stream, for nghttp2_submit_request.
  nghttp2_data_provider Body() {
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadBody;
    return provider;
  }

  const std::string& status() const { return status_; }  // grpc-status; empty until received
  const std::string& data() const { return data_; }
  bool closed() const { return closed_; }
  uint32_t close_code() const { return close_code_; }  // the stream's error code once closed

 private:
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<UnaryExchange*>(user);
    const size_t n = std::min(length, self->request_.size() - self->sent_);
    std::memcpy(buf, self->request_.data() + self->sent_, n);
    self->sent_ += n;
    if (self->sent_ == self->request_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<UnaryExchange*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == "grpc-status") {
      self->status_.assign(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<UnaryExchange*>(user);
    if (self->data_.size() < self->max_data_) {
      self->data_.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t, uint32_t code, void* user) {
    auto* self = static_cast<UnaryExchange*>(user);
    self->closed_ = true;
    self->close_code_ = code;
    return 0;
  }

  std::string_view request_;
  size_t max_data_;
  size_t sent_ = 0;
  std::string status_;
  std::string data_;
  bool closed_ = false;
  uint32_t close_code_ = 0;
};

}  // namespace kms::bench

#endif  // KMS_BENCH_SUPPORT_UNARY_EXCHANGE_H_
