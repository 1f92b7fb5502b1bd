// The request bytes the load programs send, built by hand so that each sends exactly what it is
// told (an empty identifier is the empty message, an attacker's path is sent as it is), and
// nghttp2 header fields over caller-owned text. Header-only: the load programs link nothing of
// the service.
#ifndef KMS_BENCH_SUPPORT_GRPC_REQUEST_H_
#define KMS_BENCH_SUPPORT_GRPC_REQUEST_H_

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kms::bench {

// Protocol-buffers field `number` of wire type 2 (length-delimited) holding `value`.
inline std::string ProtoStringField(int number, std::string_view value) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  for (uint64_t n = value.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out += value;
  return out;
}

// `message` behind gRPC's 5-byte prefix (not compressed, big-endian length).
inline std::string GrpcFrame(std::string_view message) {
  std::string out(5, '\0');
  const auto n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (8 * (3 - i)));
  out += message;
  return out;
}

// The framed GetRecordsMasterKey request for `org`; an empty `org` is the empty message.
inline std::string FramedKmsRequest(std::string_view org) {
  return GrpcFrame(org.empty() ? std::string() : ProtoStringField(1, org));
}

// A header field over `name` and `value`, which must outlive the submission that uses it.
inline nghttp2_nv HeaderField(std::string_view name, std::string_view value,
                              uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          flags};
}

}  // namespace kms::bench

#endif  // KMS_BENCH_SUPPORT_GRPC_REQUEST_H_
