// Header blocks that abuse HPACK, over real loopback sockets: a few bytes of references to a
// large dynamic-table entry stand for megabytes of header fields. The connection that sends
// them is cut off at once, and other clients keep being served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/rpc/h2_test_client.h"
#include "pkg/rpc/test_server.h"
#include "pkg/rpc/testdata/echo.pb.h"

namespace kms::rpc {
namespace {

using testing::ConnectLoopback;
using testing::GrpcFrame;
using testing::GrpcRequestHeaders;
using testing::H2Client;
using testing::H2Reply;
using testing::TestServer;

constexpr uint8_t kHeaders = 0x1, kSettings = 0x4, kGoaway = 0x7;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kEnhanceYourCalm = 0xb;
constexpr size_t kMaxFramePayload = 16384;

void PutFrameHeader(std::string& out, size_t length, uint8_t type, uint8_t flags, uint32_t id) {
  const uint8_t h[9] = {static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(length),
                        type,
                        flags,
                        static_cast<uint8_t>(id >> 24),
                        static_cast<uint8_t>(id >> 16),
                        static_cast<uint8_t>(id >> 8),
                        static_cast<uint8_t>(id)};
  out.append(reinterpret_cast<const char*>(h), sizeof h);
}

// An HPACK string literal (no Huffman coding) of up to 16510 bytes.
void PutString(std::string& out, std::string_view s) {
  if (s.size() < 127) {
    out.push_back(static_cast<char>(s.size()));
  } else {
    const size_t rest = s.size() - 127;
    out.push_back(0x7f);
    out.push_back(static_cast<char>(0x80 | (rest & 0x7f)));
    out.push_back(static_cast<char>(rest >> 7));
  }
  out.append(s);
}

// A request HEADERS frame on `stream` for the Echo method: :method POST and :scheme http from
// the static table, the rest as literals kept out of the dynamic table; then, unless `entry` is
// empty, the field "x-pad: `entry`" added to the dynamic table (index 62); then one-byte
// references to that entry (0xbe) up to the largest frame a client may send unasked.
std::string AbusiveHeadersFrame(uint32_t stream, std::string_view entry) {
  std::string block = "\x83\x86";
  block += '\x04';  // :path, literal value
  PutString(block, "/rpctest.Echo/Say");
  block += '\x0f';  // content-type (static index 31), literal value
  block += '\x10';
  PutString(block, "application/grpc");
  block += '\x00';
  PutString(block, "te");
  PutString(block, "trailers");
  if (!entry.empty()) {
    block += '\x40';
    PutString(block, "x-pad");
    PutString(block, entry);
  }
  block.append(kMaxFramePayload - block.size(), '\xbe');
  std::string frame;
  PutFrameHeader(frame, block.size(), kHeaders, kEndHeaders | kEndStream, stream);
  return frame + block;
}

// Everything the server sends until it closes the connection; `closed` is false when it was
// still open when the receive timeout passed.
std::string ReadUntilClosed(int fd, bool* closed) {
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    *closed = n == 0 || errno == ECONNRESET;
    return in;
  }
}

// The error code of the first GOAWAY among the frames in `in`, or -1 when there is none.
int64_t GoawayCode(std::string_view in) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  size_t off = 0;
  while (off + 9 <= in.size()) {
    const size_t length = (size_t{byte(off)} << 16) | (size_t{byte(off + 1)} << 8) | byte(off + 2);
    if (byte(off + 3) == kGoaway && off + 9 + 8 <= in.size()) {
      const size_t c = off + 9 + 4;
      return (int64_t{byte(c)} << 24) | (byte(c + 1) << 16) | (byte(c + 2) << 8) | byte(c + 3);
    }
    off += 9 + length;
  }
  return -1;
}

TEST(RpcHeaderLimit, IndexedReferenceFloodIsCutOffAndOthersAreServed) {
  struct Case {
    std::string name, entry;
  };
  const Case cases[] = {
      {"references to a valid field", std::string(4000, 'a')},
      // HTTP forbids the control character, so each reference is checked, then left out of the
      // request: it costs as much as a valid one.
      {"references to a field HTTP forbids", std::string(3999, 'a') + '\x01'},
  };
  // One loop: had a flood kept it decoding, the well-formed call would wait behind it.
  TestServer server(ServerOptions{.event_loops = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectLoopback(server.port(), std::chrono::seconds(5));
    ASSERT_GE(fd, 0);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    PutFrameHeader(out, 0, kSettings, 0, 0);
    // Each frame decodes to about 64 MB of header fields, all of them to about 1 GB.
    for (uint32_t i = 0; i < 16; ++i) {
      out += AbusiveHeadersFrame(2 * i + 1, i == 0 ? std::string_view(c.entry) : "");
    }
    // The server may close the connection before it has taken all of it.
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    bool closed = false;
    const std::string in = ReadUntilClosed(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_EQ(GoawayCode(in), kEnhanceYourCalm);

    auto good = H2Client::Connect(server.port());
    ASSERT_TRUE(good.ok()) << good.status();
    rpctest::EchoRequest req;
    req.set_text("still serving");
    absl::StatusOr<H2Reply> r = (*good)->Wait((*good)->Start(
        GrpcRequestHeaders("/rpctest.Echo/Say"), GrpcFrame(req.SerializeAsString()), true));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->Trailer("grpc-status"), "0");
  }
}

}  // namespace
}  // namespace kms::rpc
