// Header blocks that abuse HPACK, over real loopback sockets: a few bytes of references to a
// large dynamic-table entry stand for megabytes of header fields. The connection that sends
// them is cut off at once, and other clients keep being served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/h2_test_frames.h"
#include "pkg/rpc/testing/test_server.h"
#include "pkg/rpc/testing/testdata/echo.pb.h"

namespace kms::rpc {
namespace {

using testing::AppendFrameHeader;
using testing::AppendHpackString;
using testing::ConnectLoopback;
using testing::GrpcFrame;
using testing::GrpcRequestHeaders;
using testing::H2Client;
using testing::H2Reply;
using testing::kClientPreface;
using testing::ReadUntilClosed;
using testing::TestServer;

constexpr uint8_t kHeaders = 0x1, kSettings = 0x4, kGoaway = 0x7;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kEnhanceYourCalm = 0xb;
constexpr size_t kMaxFramePayload = 16384;

// A request HEADERS frame on `stream` for the Echo method: :method POST and :scheme http from
// the static table, the rest as literals kept out of the dynamic table; then, unless `entry` is
// empty, the field "x-pad: `entry`" added to the dynamic table (index 62); then one-byte
// references to that entry (0xbe) up to the largest frame a client may send unasked.
std::string AbusiveHeadersFrame(uint32_t stream, std::string_view entry) {
  std::string block = "\x83\x86";
  block += '\x04';  // :path, literal value
  AppendHpackString(block, "/rpctest.Echo/Say");
  block += '\x0f';  // content-type (static index 31), literal value
  block += '\x10';
  AppendHpackString(block, "application/grpc");
  block += '\x00';
  AppendHpackString(block, "te");
  AppendHpackString(block, "trailers");
  if (!entry.empty()) {
    block += '\x40';
    AppendHpackString(block, "x-pad");
    AppendHpackString(block, entry);
  }
  block.append(kMaxFramePayload - block.size(), '\xbe');
  std::string frame;
  AppendFrameHeader(frame, block.size(), kHeaders, kEndHeaders | kEndStream, stream);
  return frame + block;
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
    std::string out(kClientPreface);
    AppendFrameHeader(out, 0, kSettings, 0, 0);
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
