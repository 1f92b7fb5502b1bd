// HTTP/2 frames and HPACK fields written byte by byte, for the raw clients of the transport's
// tests and of the load programs in bench/: they send what no well-behaved client library would
// (header blocks built to be dear to decode, requests that are never read), so they cannot go
// through one; and the GOAWAY frames in what a server sent back. Header-only and free of the
// service's libraries, so a load program can include it without linking anything; stateless, safe
// from any thread.
#ifndef KMS_PKG_RPC_TESTING_H2_TEST_FRAMES_H_
#define KMS_PKG_RPC_TESTING_H2_TEST_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kms::rpc::testing {

// What every client connection starts with, before its first SETTINGS frame.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Appends the 9-byte header of a frame of `length` payload bytes on `stream`.
inline void AppendFrameHeader(std::string& out, size_t length, uint8_t type, uint8_t flags,
                              uint32_t stream) {
  const uint8_t h[9] = {static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(length),
                        type,
                        flags,
                        static_cast<uint8_t>(stream >> 24),
                        static_cast<uint8_t>(stream >> 16),
                        static_cast<uint8_t>(stream >> 8),
                        static_cast<uint8_t>(stream)};
  out.append(reinterpret_cast<const char*>(h), sizeof h);
}

// Appends a whole frame: its header, then `payload`.
inline void AppendFrame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream,
                        std::string_view payload) {
  AppendFrameHeader(out, payload.size(), type, flags, stream);
  out.append(payload);
}

// Appends an HPACK integer with a `prefix_bits`-bit prefix whose high bits are `first`.
inline void AppendHpackInt(std::string& out, uint8_t first, int prefix_bits, size_t v) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
}

// Appends an HPACK string literal without Huffman coding.
inline void AppendHpackString(std::string& out, std::string_view s) {
  AppendHpackInt(out, 0x00, 7, s.size());
  out.append(s);
}

// Appends the fields of a gRPC request that follow its pseudo-headers :method, :scheme and
// :path: ":authority: localhost", "content-type: application/grpc" and "te: trailers", as
// literals kept out of the dynamic table.
inline void AppendGrpcTrailingFields(std::string& block) {
  AppendHpackInt(block, 0x00, 4, 1);  // :authority (static index 1)
  AppendHpackString(block, "localhost");
  AppendHpackInt(block, 0x00, 4, 31);  // content-type (static index 31)
  AppendHpackString(block, "application/grpc");
  block.push_back(0x00);  // te, a new name
  AppendHpackString(block, "te");
  AppendHpackString(block, "trailers");
}

// The last stream ids of the GOAWAY frames in `bytes`, the frames a server sent, in order; a
// frame cut short at the end is left out. (A client session that has seen one GOAWAY and has
// nothing left to do ignores the rest, so tests read them here.)
inline std::vector<int32_t> GoAwayLastStreamIds(std::string_view bytes) {
  constexpr uint8_t kGoAway = 0x7;
  std::vector<int32_t> ids;
  size_t off = 0;
  while (off + 9 <= bytes.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + off);
    const size_t len = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
    if (off + 9 + len > bytes.size()) break;
    if (p[3] == kGoAway && len >= 8) {
      ids.push_back(static_cast<int32_t>(((uint32_t{p[9]} & 0x7f) << 24) | (uint32_t{p[10]} << 16) |
                                         (uint32_t{p[11]} << 8) | p[12]));
    }
    off += 9 + len;
  }
  return ids;
}

}  // namespace kms::rpc::testing

#endif  // KMS_PKG_RPC_TESTING_H2_TEST_FRAMES_H_
