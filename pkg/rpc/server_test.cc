// The server over real loopback sockets: calls from the grpc++ client stub, and what a raw
// HTTP/2 client can do to a connection (resets, garbage, silence, flooding a connection's memory).
#include "pkg/rpc/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/stubs/logging.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/test_server.h"
#include "pkg/rpc/testing/testdata/echo.grpc.pb.h"

namespace kms::rpc {
namespace {

using testing::ConnectLoopback;
using testing::GrpcFrame;
using testing::GrpcPrefix;
using testing::GrpcRequestHeaders;
using testing::H2Client;
using testing::H2Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;
using testing::WaitPeerClosed;

constexpr char kSay[] = "/rpctest.Echo/Say";

std::shared_ptr<grpc::Channel> NewChannel(uint16_t port) {
  grpc::ChannelArguments args;
  // Every test gets its own connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

grpc::Status Say(rpctest::Echo::Stub& stub, const rpctest::EchoRequest& req,
                 rpctest::EchoResponse* resp) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return stub.Say(&ctx, req, resp);
}

rpctest::EchoRequest Text(std::string text) {
  rpctest::EchoRequest req;
  req.set_text(std::move(text));
  return req;
}

// Collects the server's error-log messages; waits for one to arrive.
class LogSink {
 public:
  std::function<void(std::string_view)> Func() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(m);
      cv_.notify_all();
    };
  }
  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& m : messages_) {
        if (m.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

TEST(RpcServer, CallsSucceed) {
  TestServer server;
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  struct Case {
    std::string name;
    rpctest::EchoRequest req;
    size_t want_payload;
  };
  rpctest::EchoRequest big;  // past the initial flow-control window
  big.set_payload(std::string(200 * 1024, 'p'));
  rpctest::EchoRequest big_reply;
  big_reply.set_response_size(300 * 1024);
  rpctest::EchoRequest max_size;  // exactly the 4 MiB receive limit
  max_size.set_response_size(1);
  max_size.set_payload(std::string(4 * 1024 * 1024 - 7, 'm'));
  ASSERT_EQ(max_size.ByteSizeLong(), 4u * 1024 * 1024);
  const std::vector<Case> cases = {
      {"text", Text("org-123"), 0},
      {"empty request", rpctest::EchoRequest(), 0},
      {"utf8 text", Text("caf\xc3\xa9 \xe2\x82\xac"), 0},
      {"request over 64 KiB", big, big.payload().size()},
      {"response over 64 KiB", big_reply, 300 * 1024},
      {"request of exactly 4 MiB", max_size, 1},
  };
  for (const Case& c : cases) {
    rpctest::EchoResponse resp;
    grpc::Status s = Say(*stub, c.req, &resp);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error_code() << " " << s.error_message();
    EXPECT_EQ(resp.text(), c.req.text()) << c.name;
    EXPECT_EQ(resp.payload().size(), c.want_payload) << c.name;
    EXPECT_EQ(resp.method(), kSay) << c.name;
  }
  EXPECT_EQ(server.calls(), static_cast<int>(cases.size()));
}

TEST(RpcServer, EveryStatusCodeAndMessageReachesTheClient) {
  TestServer server;
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  for (int code = 1; code <= 16; ++code) {
    rpctest::EchoRequest req;
    req.set_fail_code(code);
    req.set_fail_message("failed 100% \xe2\x80\x94 line1\nline2 " + std::to_string(code));
    rpctest::EchoResponse resp;
    grpc::Status s = Say(*stub, req, &resp);
    EXPECT_EQ(static_cast<int>(s.error_code()), code);
    EXPECT_EQ(s.error_message(), req.fail_message()) << code;
  }
}

TEST(RpcServer, UnservedPathsAreUnimplemented) {
  TestServer server;
  auto channel = NewChannel(server.port());
  grpc::GenericStub generic(channel);
  struct Case {
    std::string path, want_message;
  };
  const Case cases[] = {
      {"/rpctest.Echo/Shout", "unknown method Shout for service rpctest.Echo"},
      {"/rpctest.Nope/Say", "unknown service rpctest.Nope"},
      {"/kms.KmsService/GetRecordsMasterKey", "unknown service kms.KmsService"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::ByteBuffer request, response;
    std::string body = Text("x").SerializeAsString();
    grpc::Slice slice(body);
    request = grpc::ByteBuffer(&slice, 1);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    generic.UnaryCall(&ctx, c.path, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      status = s;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
    EXPECT_EQ(status.error_message(), c.want_message) << c.path;
  }
  EXPECT_EQ(server.calls(), 0);
}

TEST(RpcServer, OversizedRequestIsRefusedAndTheConnectionServesOn) {
  TestServer server;
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  rpctest::EchoRequest req;
  req.set_payload(std::string(4 * 1024 * 1024 - 4, 'x'));  // 4 MiB + 1 encoded
  rpctest::EchoResponse resp;
  grpc::Status s = Say(*stub, req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "received message larger than max (4194305 vs. 4194304)");
  EXPECT_TRUE(Say(*stub, Text("after"), &resp).ok());
  EXPECT_EQ(server.calls(), 1);
}

TEST(RpcServer, CompressedRequestIsUnimplemented) {
  TestServer server;
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  grpc::ClientContext ctx;
  ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  rpctest::EchoResponse resp;
  grpc::Status s = stub->Say(&ctx, Text(std::string(1000, 'z')), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(s.error_message(), HasSubstr("only identity"));
  EXPECT_EQ(server.calls(), 0);
}

TEST(RpcServer, HandlerSeesTheCallersDeadline) {
  TestServer server;
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  rpctest::EchoResponse resp;
  ASSERT_TRUE(Say(*stub, Text("d"), &resp).ok());
  EXPECT_TRUE(resp.has_deadline());
  grpc::ClientContext no_deadline;
  ASSERT_TRUE(stub->Say(&no_deadline, Text("n"), &resp).ok());
  EXPECT_FALSE(resp.has_deadline());
}

TEST(RpcServer, ManyConcurrentCallsOnOneConnection) {
  TestServer server;
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  constexpr int kCalls = 2000;
  grpc::CompletionQueue cq;
  struct Pending {
    grpc::ClientContext ctx;
    rpctest::EchoResponse resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<rpctest::EchoResponse>> reader;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_unique<Pending>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    p->reader = stub->AsyncSay(&p->ctx, Text("call-" + std::to_string(i)), &cq);
    p->reader->Finish(&p->resp, &p->status, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    calls.push_back(std::move(p));
  }
  int finished = 0;
  void* tag;
  bool ok;
  while (finished < kCalls && cq.Next(&tag, &ok)) {
    int i = static_cast<int>(reinterpret_cast<intptr_t>(tag));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(calls[i]->status.ok()) << i << ": " << calls[i]->status.error_message();
    EXPECT_EQ(calls[i]->resp.text(), "call-" + std::to_string(i));
    finished++;
  }
  EXPECT_EQ(finished, kCalls);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  EXPECT_EQ(server.calls(), kCalls);
}

TEST(RpcServer, InterceptorWrapsEveryCall) {
  std::mutex mu;
  std::vector<std::string> seen;
  ServerOptions options;
  options.interceptor = [&](const CallContext& ctx, const google::protobuf::MessageLite& request,
                            google::protobuf::MessageLite& response, const UnaryServerInfo& info,
                            UnaryHandlerFunc handler) -> absl::Status {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(info.full_method);
    }
    if (static_cast<const rpctest::EchoRequest&>(request).text() == "deny") {
      return absl::PermissionDeniedError("denied by interceptor");
    }
    return handler(ctx, request, response);
  };
  TestServer server(std::move(options));
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  rpctest::EchoResponse resp;
  ASSERT_TRUE(Say(*stub, Text("allow"), &resp).ok());
  EXPECT_EQ(resp.text(), "allow");
  grpc::Status s = Say(*stub, Text("deny"), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), "denied by interceptor");
  EXPECT_EQ(server.calls(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{kSay, kSay}));
}

class ThrowingEcho : public rpctest::UnimplementedEchoServer {
 public:
  absl::Status Say(const CallContext& ctx, const rpctest::EchoRequest& request,
                   rpctest::EchoResponse* response) override {
    if (request.text() == "throw") throw std::runtime_error("boom");
    return rpctest::EchoReply(request, ctx.method, false, response);
  }
};

TEST(RpcServer, ThrowingHandlerFailsOnlyItsCall) {
  LogSink log;
  ThrowingEcho impl;
  TestServer server(ServerOptions{.error_log = log.Func()}, &impl);
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  rpctest::EchoResponse resp;
  grpc::Status s = Say(*stub, Text("throw"), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(log.WaitFor("handler /rpctest.Echo/Say threw: boom"));
  EXPECT_TRUE(Say(*stub, Text("fine"), &resp).ok());
}

TEST(RpcServer, UnimplementedDefaultAnswersTwelve) {
  rpctest::UnimplementedEchoServer impl;
  TestServer server(ServerOptions{}, &impl);
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  rpctest::EchoResponse resp;
  grpc::Status s = Say(*stub, Text("x"), &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "method Say not implemented");
}

TEST(RpcServer, InvalidUtf8IsInternalWithoutStderrNoise) {
  TestServer server;
  auto client = H2Client::Connect(server.port());
  ASSERT_TRUE(client.ok()) << client.status();
  // Field 1 (string) holding the bytes c3 28: not UTF-8.
  std::string bad("\x0a\x02\xc3\x28", 4);
  ::testing::internal::CaptureStderr();
  absl::StatusOr<H2Reply> r =
      (*client)->Wait((*client)->Start(GrpcRequestHeaders(kSay), GrpcFrame(bad), true));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->Trailer("grpc-status"), "13");
  EXPECT_EQ(err, "");
  EXPECT_EQ(server.calls(), 0);
}

TEST(RpcServer, ProtobufLogFilterKeepsOtherMessages) {
  Server server;  // installs the filter
  ::testing::internal::CaptureStderr();
  GOOGLE_LOG(ERROR) << "some other protobuf error";
  // A string this process would send is its own bug: still reported.
  rpctest::EchoResponse bad;
  bad.set_text(std::string("\xc3\x28", 2));
  EXPECT_FALSE(bad.SerializeAsString().empty());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("some other protobuf error"));
  EXPECT_THAT(err, HasSubstr("when serializing"));
}

TEST(RpcServer, ClientResetMidCallLeavesTheConnectionServing) {
  TestServer server;
  auto client = H2Client::Connect(server.port());
  ASSERT_TRUE(client.ok()) << client.status();
  H2Client& c = **client;
  // Announce 100 bytes, send 10, then cancel.
  int32_t id = c.Start(GrpcRequestHeaders(kSay), GrpcPrefix(100) + std::string(10, 'a'), false);
  ASSERT_TRUE(c.RoundTrip().ok());
  c.Reset(id, NGHTTP2_CANCEL);
  ASSERT_TRUE(c.RoundTrip().ok());
  // Cancel one whose headers only were sent.
  int32_t id2 = c.Start(GrpcRequestHeaders(kSay), "", false);
  c.Reset(id2, NGHTTP2_CANCEL);
  ASSERT_TRUE(c.RoundTrip().ok());
  absl::StatusOr<H2Reply> r =
      c.Wait(c.Start(GrpcRequestHeaders(kSay), GrpcFrame(Text("ok").SerializeAsString()), true));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->Trailer("grpc-status"), "0");
  EXPECT_FALSE(c.got_goaway());
  EXPECT_EQ(server.calls(), 1);
}

TEST(RpcServer, GarbageAndSilentClientsDoNotDisturbOthers) {
  // One loop: a stuck connection would stall everyone.
  TestServer server(ServerOptions{.event_loops = 1});
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));

  int half_preface = ConnectLoopback(server.port());
  ASSERT_GE(half_preface, 0);
  ASSERT_GT(::send(half_preface, "PRI * HTTP/2.0\r\n", 16, MSG_NOSIGNAL), 0);
  int silent = ConnectLoopback(server.port());
  ASSERT_GE(silent, 0);

  struct Case {
    std::string name, bytes;
  };
  const Case garbage[] = {
      {"http/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"random bytes", std::string("\x00\xff\x13\x37garbage\r\n\r\n", 15)},
      // A valid preface, then DATA on stream 0: a connection error.
      {"bad frame after preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                      std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
                                      std::string("\x00\x00\x04\x00\x00\x00\x00\x00\x00", 9) +
                                      "abcd"},
  };
  for (const Case& g : garbage) {
    int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0) << g.name;
    ASSERT_GT(::send(fd, g.bytes.data(), g.bytes.size(), MSG_NOSIGNAL), 0) << g.name;
    EXPECT_TRUE(WaitPeerClosed(fd)) << g.name << ": server kept a garbage connection open";
    ::close(fd);
    rpctest::EchoResponse resp;
    EXPECT_TRUE(Say(*stub, Text(g.name), &resp).ok()) << g.name;
  }
  ::close(half_preface);
  ::close(silent);
  rpctest::EchoResponse resp;
  EXPECT_TRUE(Say(*stub, Text("still serving"), &resp).ok());
}

TEST(RpcServer, ConnectionsThatNeverFinishThePrefaceAreClosed) {
  TestServer server(ServerOptions{.handshake_timeout = std::chrono::milliseconds(50)});
  // A client that completed its preface before the timeout keeps its connection.
  auto good = H2Client::Connect(server.port());
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE((*good)->RoundTrip().ok());

  int silent = ConnectLoopback(server.port());
  int half = ConnectLoopback(server.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  ASSERT_GT(::send(half, "PRI * HTTP/2.0\r\n\r\nSM", 20, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(WaitPeerClosed(silent));
  EXPECT_TRUE(WaitPeerClosed(half));
  ::close(silent);
  ::close(half);

  absl::StatusOr<H2Reply> r = (*good)->Wait(
      (*good)->Start(GrpcRequestHeaders(kSay), GrpcFrame(Text("x").SerializeAsString()), true));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->Trailer("grpc-status"), "0");
}

TEST(RpcServer, RepliesHeldBackByTheClientStillArriveWhole) {
  TestServer server;
  rpctest::EchoRequest req;
  req.set_response_size(100 * 1024);
  std::string frame = GrpcFrame(req.SerializeAsString());
  struct Case {
    std::string name;
    testing::H2ClientOptions options;
    int calls;
  };
  const Case cases[] = {
      // The client's flow-control window is smaller than one reply: the server sends in pieces.
      {"small client window", {.initial_window = 1000, .receive_buffer = 0}, 4},
      // A tiny socket buffer: the server's writes block and resume many times.
      {"slow reader", {.initial_window = 1 << 24, .receive_buffer = 4096}, 100},
  };
  for (const Case& c : cases) {
    auto client = H2Client::Connect(server.port(), c.options);
    ASSERT_TRUE(client.ok()) << c.name;
    std::vector<int32_t> ids;
    for (int i = 0; i < c.calls; ++i) {
      ids.push_back((*client)->Start(GrpcRequestHeaders(kSay), frame, true));
    }
    for (int32_t id : ids) {
      absl::StatusOr<H2Reply> r = (*client)->Wait(id);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.status();
      EXPECT_EQ(r->Trailer("grpc-status"), "0") << c.name;
      rpctest::EchoResponse resp;
      ASSERT_GE(r->data.size(), 5u) << c.name;
      ASSERT_TRUE(resp.ParseFromString(r->data.substr(5))) << c.name;
      EXPECT_EQ(resp.payload().size(), 100u * 1024) << c.name;
    }
  }
}

TEST(RpcServer, BufferBudgetLimitsCreditWithoutDeadlock) {
  constexpr uint32_t kWindow = 16 * 1024;
  constexpr size_t kBudget = 32 * 1024;
  TestServer server(
      ServerOptions{.initial_stream_window = kWindow, .connection_buffer_budget = kBudget});
  auto client = H2Client::Connect(server.port());
  ASSERT_TRUE(client.ok());
  H2Client& c = **client;
  // Four large requests at once: all of them together are far over the budget.
  rpctest::EchoRequest req;
  req.set_payload(std::string(100 * 1024, 'b'));
  req.set_response_size(1);
  std::string frame = GrpcFrame(req.SerializeAsString());
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(c.Start(GrpcRequestHeaders(kSay), frame, true));

  // The oldest call always gets credit, so it completes...
  absl::StatusOr<H2Reply> first = c.Wait(ids[0]);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->Trailer("grpc-status"), "0");
  // ...while the others were held to their initial windows plus, together, the budget.
  size_t others = c.BytesSent(ids[1]) + c.BytesSent(ids[2]) + c.BytesSent(ids[3]);
  EXPECT_LE(others, 3 * kWindow + kBudget);
  EXPECT_LT(others, 3 * frame.size());
  // Each completion lets the next oldest through: all finish.
  for (int i = 1; i < 4; ++i) {
    absl::StatusOr<H2Reply> r = c.Wait(ids[i]);
    ASSERT_TRUE(r.ok()) << i << ": " << r.status();
    EXPECT_EQ(r->Trailer("grpc-status"), "0") << i;
  }
  EXPECT_EQ(server.calls(), 4);
}

// Streams that each announce a message twice `window` long and send exactly `window` bytes of
// it, then stall holding all the server let in. Returns how many the server left open and how
// many it shed (answered 8 ResourceExhausted and reset); any other ending fails the test.
struct FillResult {
  int open = 0;
  int shed = 0;
};
FillResult FillStalled(H2Client& c, int streams, uint32_t window) {
  const std::string half = GrpcPrefix(2 * window) + std::string(window - 5, 'h');
  std::vector<int32_t> ids;
  for (int i = 0; i < streams; ++i) ids.push_back(c.Start(GrpcRequestHeaders(kSay), half, false));
  // A reply is queued behind the first PING's answer at most: after two, it has arrived.
  EXPECT_TRUE(c.RoundTrip().ok());
  EXPECT_TRUE(c.RoundTrip().ok());
  FillResult r;
  for (int32_t id : ids) {
    const H2Reply& reply = c.Peek(id);
    if (!reply.closed && reply.headers.empty()) {
      r.open++;
    } else if (reply.Trailer("grpc-status") == "8") {
      r.shed++;
    } else {
      ADD_FAILURE() << "stream " << id << " ended with status \"" << reply.Trailer("grpc-status")
                    << "\", reset code " << reply.reset_code;
    }
  }
  return r;
}

// A client that has acknowledged the server's SETTINGS, so its streams get the configured
// window from the start.
std::unique_ptr<H2Client> SettledClient(uint16_t port) {
  absl::StatusOr<std::unique_ptr<H2Client>> c = H2Client::Connect(port);
  EXPECT_TRUE(c.ok()) << c.status();
  if (!c.ok()) return nullptr;
  EXPECT_TRUE((*c)->RoundTrip().ok());
  return *std::move(c);
}

TEST(RpcServer, ProcessBudgetShedsStalledStreamsAndServesCompleteCalls) {
  constexpr uint32_t kWindow = 16 * 1024;
  // Room for four windows, shared by two loops; two clients stall eight window-sized requests.
  TestServer server(ServerOptions{.max_receive_message_size = 4 * kWindow,
                                  .initial_stream_window = kWindow,
                                  .process_buffer_budget = 4 * kWindow,
                                  .event_loops = 2});
  std::unique_ptr<H2Client> first = SettledClient(server.port());
  std::unique_ptr<H2Client> second = SettledClient(server.port());
  ASSERT_TRUE(first && second);
  FillResult a = FillStalled(*first, 4, kWindow);
  FillResult b = FillStalled(*second, 4, kWindow);
  // The budget ran over: stalled streams were shed, not new ones refused, and some still hold.
  EXPECT_GT(a.shed + b.shed, 0);
  EXPECT_GT(a.open + b.open, 0);

  // A complete call on a fresh connection is served while the stalled streams hold the budget:
  // its bytes are all read, so serving it costs nothing more.
  std::string call = GrpcFrame(Text("x").SerializeAsString());
  std::unique_ptr<H2Client> fresh = SettledClient(server.port());
  ASSERT_TRUE(fresh);
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<H2Reply> r = fresh->Wait(fresh->Start(GrpcRequestHeaders(kSay), call, true));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_FALSE(r->reset && r->reset_code == NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(r->Trailer("grpc-status"), "0");
  }
  EXPECT_EQ(server.calls(), 3);

  // With the stallers gone the budget is free again: a lone staller keeps what it sent (its
  // stream and the credit it got back fit). The server notices the closes on its own time.
  first.reset();
  second.reset();
  FillResult again;
  for (int attempt = 0; attempt < 200 && again.open < 1; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_ptr<H2Client> c = SettledClient(server.port());
    ASSERT_TRUE(c);
    again = FillStalled(*c, 1, kWindow);
  }
  EXPECT_EQ(again.open, 1);
  EXPECT_EQ(again.shed, 0);
}

TEST(RpcServer, ProcessBudgetLetsTheOldestCallOfAConnectionFinish) {
  constexpr uint32_t kWindow = 16 * 1024;
  TestServer server(ServerOptions{.max_receive_message_size = 4 * kWindow,
                                  .initial_stream_window = kWindow,
                                  .process_buffer_budget = 4 * kWindow,
                                  .event_loops = 2});
  // One stalled stream holds two windows: what it sent, and the credit it got back for it...
  std::unique_ptr<H2Client> staller = SettledClient(server.port());
  ASSERT_TRUE(staller);
  EXPECT_EQ(FillStalled(*staller, 1, kWindow).open, 1);
  // ...and two requests each nearly twice the room left fill the rest with their windows. The
  // budget is then exhausted, yet each gets credit in turn and completes.
  std::unique_ptr<H2Client> big = SettledClient(server.port());
  ASSERT_TRUE(big);
  rpctest::EchoRequest req;
  req.set_payload(std::string(60 * 1024, 'b'));
  req.set_response_size(1);
  std::string frame = GrpcFrame(req.SerializeAsString());
  int32_t first = big->Start(GrpcRequestHeaders(kSay), frame, true);
  int32_t second = big->Start(GrpcRequestHeaders(kSay), frame, true);
  for (int32_t id : {first, second}) {
    absl::StatusOr<H2Reply> r = big->Wait(id);
    ASSERT_TRUE(r.ok()) << id << ": " << r.status();
    EXPECT_EQ(r->Trailer("grpc-status"), "0") << id;
  }
  EXPECT_EQ(server.calls(), 2);
}

// The budget must hold a message of the largest size (the bound on what passes let in past it
// needs that), not a stream's initial window: a budget below the window serves calls when the
// largest message fits in it.
TEST(RpcServer, ABudgetHoldingTheLargestMessageServes) {
  TestServer server(ServerOptions{.max_receive_message_size = 1024,
                                  .initial_stream_window = 16 * 1024,
                                  .process_buffer_budget = 4096});
  auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
  rpctest::EchoResponse resp;
  EXPECT_TRUE(Say(*stub, Text("small budget"), &resp).ok());
  EXPECT_EQ(resp.text(), "small budget");
  EXPECT_TRUE(server.Stop().ok());
}

TEST(RpcServer, AcceptBacksOffWhenOutOfDescriptorsAndRecovers) {
  LogSink log;
  TestServer server(ServerOptions{.event_loops = 1, .error_log = log.Func()});
  // Serving has begun (its loop holds its descriptors) once a client is answered. The client
  // keeps a call open, so the server has no idle connection to close for room, and no
  // descriptor of the server's is freed while the limit is tight.
  auto warm = H2Client::Connect(server.port());
  ASSERT_TRUE(warm.ok());
  const int32_t warm_call = (*warm)->Start(GrpcRequestHeaders(kSay), "", false);
  ASSERT_TRUE((*warm)->RoundTrip().ok());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for exactly one more descriptor, the first client's socket: the lowest free one is the
  // only one below the limit. `spare` is given back later for the second client's socket.
  int spare = ::dup(0);
  int probe = ::dup(0);
  ASSERT_GE(spare, 0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The server's accept fails; the first caller gets in on the descriptor the server keeps in
  // reserve for this, and keeps a call open too.
  auto first = H2Client::Connect(server.port());
  ASSERT_TRUE(first.ok()) << first.status();
  const int32_t first_call = (*first)->Start(GrpcRequestHeaders(kSay), "", false);
  absl::Status first_in = (*first)->RoundTrip();
  ::close(spare);
  // The reserve is spent and nothing can be closed: the second waits in the backlog.
  auto client = H2Client::Connect(server.port());
  bool backed_off = log.WaitFor("too many open files; retrying in");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(first_in.ok()) << first_in;
  ASSERT_TRUE(client.ok()) << client.status();
  EXPECT_TRUE(backed_off) << "no back-off reported";
  // Once descriptors are available again the waiting connection is accepted and served.
  absl::StatusOr<H2Reply> r = (*client)->Wait(
      (*client)->Start(GrpcRequestHeaders(kSay), GrpcFrame(Text("x").SerializeAsString()), true));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->Trailer("grpc-status"), "0");
  for (auto* c : {&*warm, &*first}) {
    const int32_t id = c == &*warm ? warm_call : first_call;
    (*c)->Send(id, GrpcFrame(Text("y").SerializeAsString()), true);
    absl::StatusOr<H2Reply> open = (*c)->Wait(id);
    ASSERT_TRUE(open.ok()) << open.status();
    EXPECT_EQ(open->Trailer("grpc-status"), "0");
  }
  // Back-off grows instead of retrying in a tight loop.
  for (const std::string& m : log.messages()) EXPECT_THAT(m, HasSubstr("retrying in")) << m;
}

TEST(RpcServer, ServeLifecycle) {
  // Shutdown before Serve: Serve returns at once.
  {
    Server server;
    rpctest::CountingEchoServer impl;
    rpctest::RegisterEchoServer(server, &impl);
    server.Shutdown();
    absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis.ok());
    EXPECT_TRUE(server.Serve(std::move(*lis)).ok());
  }
  // A second registration of a service makes Serve fail.
  {
    Server server;
    rpctest::CountingEchoServer impl;
    rpctest::RegisterEchoServer(server, &impl);
    rpctest::RegisterEchoServer(server, &impl);
    absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis.ok());
    absl::Status s = server.Serve(std::move(*lis));
    EXPECT_EQ(s.message(), "duplicate service registration for \"rpctest.Echo\"");
  }
  // Options no call could work with are refused.
  for (ServerOptions bad :
       {ServerOptions{.max_concurrent_streams = 0}, ServerOptions{.initial_stream_window = 0},
        ServerOptions{.initial_stream_window = 0x80000000u},
        ServerOptions{.process_buffer_budget = 1024},
        // Room for less than one message of the largest size.
        ServerOptions{.max_receive_message_size = 64 * 1024, .process_buffer_budget = 60 * 1024},
        ServerOptions{.handshake_timeout = std::chrono::milliseconds(0)},
        ServerOptions{.request_receive_timeout = std::chrono::milliseconds(0)},
        ServerOptions{.request_receive_timeout = std::chrono::milliseconds(-1)}}) {
    Server server(std::move(bad));
    absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis.ok());
    absl::Status s = server.Serve(std::move(*lis));
    EXPECT_TRUE(absl::IsInvalidArgument(s)) << s;
  }
  // A listener that fails makes Serve return the accept error.
  {
    Server server;
    absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis.ok());
    std::string addr = lis->Addr();
    lis->Close();
    absl::Status s = server.Serve(std::move(*lis));
    EXPECT_THAT(std::string(s.message()), StartsWith("accept tcp " + addr + ": "));
    // Serve runs once.
    absl::StatusOr<net::Listener> again = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(server.Serve(std::move(*again)).ok());
  }
  // Shutdown from another thread ends Serve with OK.
  {
    TestServer server;
    auto stub = rpctest::Echo::NewStub(NewChannel(server.port()));
    rpctest::EchoResponse resp;
    ASSERT_TRUE(Say(*stub, Text("x"), &resp).ok());
    EXPECT_TRUE(server.Stop().ok());
  }
}

}  // namespace
}  // namespace kms::rpc
