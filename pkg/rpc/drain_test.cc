// Draining the server over real loopback sockets: streams opened before the drain are answered,
// connections close once they are, the listener refuses new callers, Serve returns by itself,
// and a client that never answers the drain's PING still gets the final GOAWAY and is closed.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/net/listener.h"
#include "pkg/rpc/server.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/h2_test_frames.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace kms::rpc {
namespace {

using rpctest::kSayPath;
using rpctest::SayRequest;
using testing::ConnectLoopback;
using testing::GrpcFrame;
using testing::GrpcRequestHeaders;
using testing::H2Client;
using testing::H2Reply;

// A server on 127.0.0.1 serving Echo from a thread of its own; Serve's result is a future, so a
// test can tell whether it returned by itself.
class DrainingServer {
 public:
  DrainingServer() {
    rpctest::RegisterEchoServer(server_, &impl_);
    absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(lis.ok()) << lis.status();
    const std::string addr = lis->Addr();
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    served_ = std::async(std::launch::async,
                         [this, l = std::make_shared<net::Listener>(*std::move(lis))]() mutable {
                           return server_.Serve(std::move(*l));
                         });
  }
  ~DrainingServer() {
    server_.Shutdown();
    if (served_.valid()) served_.wait();
  }
  uint16_t port() const { return port_; }
  Server& server() { return server_; }
  // Whether Serve returned OK within `guard`.
  bool ServeEnded(std::chrono::seconds guard) {
    if (served_.wait_for(guard) != std::future_status::ready) return false;
    absl::Status s = served_.get();
    EXPECT_TRUE(s.ok()) << s;
    return true;
  }

 private:
  rpctest::CountingEchoServer impl_;
  Server server_;
  uint16_t port_ = 0;
  std::future<absl::Status> served_;
};

TEST(RpcDrain, StreamsInFlightAreAnsweredThenEverythingCloses) {
  DrainingServer server;
  auto busy = H2Client::Connect(server.port());
  ASSERT_TRUE(busy.ok()) << busy.status();
  auto idle = H2Client::Connect(server.port());
  ASSERT_TRUE(idle.ok()) << idle.status();
  // A call whose request has begun but not ended, and a connection with nothing in flight.
  const std::string body = GrpcFrame(SayRequest("still wanted"));
  const int32_t id =
      (*busy)->Start(GrpcRequestHeaders(kSayPath), body.substr(0, body.size() / 2), false);
  ASSERT_TRUE((*busy)->RoundTrip().ok());
  ASSERT_TRUE((*idle)->RoundTrip().ok());

  server.server().Drain();

  (*busy)->Send(id, body.substr(body.size() / 2), true);
  absl::StatusOr<H2Reply> reply = (*busy)->Wait(id);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->Trailer("grpc-status"), "0");
  EXPECT_TRUE((*busy)->got_goaway());
  EXPECT_EQ((*busy)->goaway_code(), NGHTTP2_NO_ERROR);
  EXPECT_TRUE((*busy)->WaitClosed().ok());
  EXPECT_TRUE((*idle)->WaitClosed().ok());
  EXPECT_TRUE((*idle)->got_goaway());
  // New callers are refused rather than left waiting in the listener's queue.
  EXPECT_LT(ConnectLoopback(server.port(), std::chrono::seconds(2)), 0);
  EXPECT_TRUE(server.ServeEnded(std::chrono::seconds(10)));
}

TEST(RpcDrain, ClientThatNeverAnswersThePingIsStillClosed) {
  DrainingServer server;
  const int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // The preface and an empty SETTINGS frame; nothing after, not even the SETTINGS ACK or the
  // answer to the drain's PING.
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                            std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  // Let the server take the preface before it drains.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.server().Drain();
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);  // ConnectLoopback's 10 s timeout bounds it
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // A notice that promises nothing, then the last stream served: none.
  EXPECT_EQ(testing::GoAwayLastStreamIds(got), (std::vector<int32_t>{0x7fffffff, 0}));
  EXPECT_TRUE(server.ServeEnded(std::chrono::seconds(10)));
}

TEST(RpcDrain, DrainBeforeServeReturnsAtOnce) {
  Server server;
  rpctest::CountingEchoServer impl;
  rpctest::RegisterEchoServer(server, &impl);
  server.Drain();
  absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis.ok());
  EXPECT_TRUE(server.Serve(std::move(*lis)).ok());
}

}  // namespace
}  // namespace kms::rpc
