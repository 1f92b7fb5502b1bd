// The HTTP/2 session adapter without a socket: driven from memory by an nghttp2 client, with
// the reply frames checked as the client decodes them.
#include "pkg/rpc/http2_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rpc/buffer_budget.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/observer.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/h2_test_frames.h"
#include "pkg/rpc/testing/test_registrar.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace kms::rpc::internal {
namespace {

using testing::GrpcFrame;
using testing::GrpcPrefix;
using testing::GrpcRequestHeaders;
using testing::H2Reply;
using testing::HeaderList;

// An nghttp2 client session in memory: requests are submitted to it, its output is fed to the
// server session and the server's output back to it, until neither has anything to send.
class MemoryClient {
 public:
  MemoryClient() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnClose);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~MemoryClient() { nghttp2_session_del(session_); }

  // Submits a request with `body` as its DATA, then `trailers` when not empty; returns the
  // stream id.
  int32_t Request(const HeaderList& headers, std::string body, HeaderList trailers = {}) {
    std::vector<nghttp2_nv> nva = Nva(headers);
    bodies_.push_back(std::make_unique<Body>(Body{std::move(body), 0, std::move(trailers)}));
    nghttp2_data_provider provider{};
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = &ReadBody;
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  }

  // Submits a request that sends `body` and then stalls, never ending; returns the stream id.
  int32_t Stall(const HeaderList& headers, std::string body) {
    std::vector<nghttp2_nv> nva = Nva(headers);
    bodies_.push_back(std::make_unique<Body>(Body{std::move(body), 0, {}, true}));
    nghttp2_data_provider provider{};
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = &ReadBody;
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  }

  // The client's pending output (the preface first).
  std::string Output() {
    std::string out;
    const uint8_t* p;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &p)) > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    return out;
  }

  // Exchanges bytes with `server` until both are quiet (bounded).
  void Exchange(Http2Session& server) {
    for (int round = 0; round < 50; ++round) {
      std::string up = Output();
      if (!up.empty()) {
        ASSERT_TRUE(server.Receive(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
      }
      std::string down;
      ASSERT_TRUE(server.Send(down, 1 << 20));
      received += down;
      if (!down.empty()) {
        ASSERT_GE(nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(down.data()),
                                           down.size()),
                  0);
      }
      if (up.empty() && down.empty()) return;
    }
    FAIL() << "the sessions kept talking";
  }

  std::map<int32_t, H2Reply> replies;
  bool got_goaway = false;
  uint32_t goaway_code = 0;
  std::string received;  // every byte the server sent

 private:
  struct Body {
    std::string bytes;
    size_t off;
    HeaderList trailers;
    bool stall = false;  // once sent, the request neither ends nor sends more
  };

  static std::vector<nghttp2_nv> Nva(const HeaderList& headers) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : headers) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* b = static_cast<Body*>(source->ptr);
    if (b->stall && b->off == b->bytes.size()) return NGHTTP2_ERR_DEFERRED;
    size_t n = std::min(length, b->bytes.size() - b->off);
    std::memcpy(buf, b->bytes.data() + b->off, n);
    b->off += n;
    if (b->off == b->bytes.size() && !b->stall) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!b->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva = Nva(b->trailers);
        if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) != 0) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
      }
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<MemoryClient*>(user);
    H2Reply& r = self->replies[frame->hd.stream_id];
    auto field = std::make_pair(std::string(reinterpret_cast<const char*>(name), namelen),
                                std::string(reinterpret_cast<const char*>(value), valuelen));
    (frame->headers.cat == NGHTTP2_HCAT_HEADERS ? r.trailers : r.headers).push_back(field);
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    static_cast<MemoryClient*>(user)->replies[stream_id].data.append(
        reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<MemoryClient*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->got_goaway = true;
      self->goaway_code = frame->goaway.error_code;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      H2Reply& r = static_cast<MemoryClient*>(user)->replies[frame->hd.stream_id];
      r.reset = true;
      r.reset_code = frame->rst_stream.error_code;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    static_cast<MemoryClient*>(user)->replies[stream_id].closed = true;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Body>> bodies_;
};

// Records the calls a session sheds, and the codes of the calls it answers.
class ShedLog : public LoopObserver {
 public:
  void ConnectionOpened(bool) override {}
  void ConnectionClosed(bool) override {}
  void HandshakeFailed(HandshakeFailure) override {}
  void MessageTooLarge() override {}
  void CallEnded(const ObservedMethod*, absl::StatusCode code,
                 std::chrono::steady_clock::duration) override {
    ended.push_back(code);
  }
  void StreamShed(ShedReason reason) override { shed.push_back(reason); }

  std::vector<absl::StatusCode> ended;
  std::vector<ShedReason> shed;
};

class Http2SessionTest : public testing::EchoTableTest {
 protected:
  static std::string Echo(std::string_view text, int fail_code = 0,
                          std::string_view fail_message = "") {
    rpctest::EchoRequest req;
    req.set_text(std::string(text));
    req.set_fail_code(fail_code);
    req.set_fail_message(std::string(fail_message));
    return GrpcFrame(req.SerializeAsString());
  }

  // Opens a stream on `client` for a message of `announced` bytes and sends one stream window
  // of it (the prefix, then `fill` bytes), so the stream holds a window's worth and stalls.
  int32_t StallOneWindow(MemoryClient& client, uint32_t announced, char fill) const {
    return client.Stall(
        GrpcRequestHeaders("/rpctest.Echo/Say"),
        GrpcPrefix(announced) + std::string(options_.initial_stream_window - 5, fill));
  }

  CallPool pool_;
};

TEST_F(Http2SessionTest, AnswersACallFedFromMemory) {
  Http2Session session(options_, table_, pool_);
  ASSERT_TRUE(session.Start());
  MemoryClient client;
  int32_t id = client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("hello"));
  EXPECT_FALSE(session.preface_received());
  client.Exchange(session);
  EXPECT_TRUE(session.preface_received());

  const H2Reply& r = client.replies[id];
  EXPECT_EQ(r.Header(":status"), "200");
  EXPECT_EQ(r.Header("content-type"), "application/grpc");
  EXPECT_EQ(r.Header("grpc-accept-encoding"), "identity");
  ASSERT_EQ(r.trailers.size(), 1u);
  EXPECT_EQ(r.Trailer("grpc-status"), "0");
  ASSERT_GE(r.data.size(), 5u);
  EXPECT_EQ(r.data.substr(0, 5), GrpcPrefix(static_cast<uint32_t>(r.data.size() - 5)));
  rpctest::EchoResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r.data.substr(5)));
  EXPECT_EQ(resp.text(), "hello");
  EXPECT_EQ(resp.method(), "/rpctest.Echo/Say");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(echo_.calls(), 1);
  // The stream is gone and the session still serves.
  EXPECT_TRUE(session.Alive());
}

// Draining: a call the client sent before the GOAWAY notice reached it is still served, since
// the GOAWAY naming the last stream waits for the answer to the drain's PING; once every call
// is answered the session is done.
TEST_F(Http2SessionTest, DrainServesCallsThatCrossedTheNotice) {
  Http2Session session(options_, table_, pool_);
  ASSERT_TRUE(session.Start());
  MemoryClient client;
  const int32_t first = client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("first"));
  client.Exchange(session);
  ASSERT_EQ(client.replies[first].Trailer("grpc-status"), "0");

  session.BeginDrain();
  const int32_t crossing =
      client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("crossing"));
  const std::string up = client.Output();
  ASSERT_TRUE(session.Receive(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
  client.Exchange(session);

  EXPECT_EQ(client.replies[crossing].Trailer("grpc-status"), "0");
  EXPECT_EQ(testing::GoAwayLastStreamIds(client.received),
            (std::vector<int32_t>{0x7fffffff, crossing}));
  EXPECT_EQ(client.goaway_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(echo_.calls(), 2);
  EXPECT_FALSE(session.Alive());
}

// Without the PING's answer, FinishDrain names the last stream processed when its GOAWAY goes
// out; streams arriving after it are not served (the client may retry them elsewhere), and the
// session is done.
TEST_F(Http2SessionTest, FinishDrainRefusesStreamsAfterItsGoAway) {
  Http2Session session(options_, table_, pool_);
  ASSERT_TRUE(session.Start());
  MemoryClient client;
  const int32_t first = client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("first"));
  client.Exchange(session);
  session.BeginDrain();
  session.FinishDrain();
  std::string down;
  ASSERT_TRUE(session.Send(down, 1 << 20));
  // The client has not read the GOAWAY frames yet when it sends another call.
  client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("late"));
  const std::string up = client.Output();
  ASSERT_TRUE(session.Receive(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
  EXPECT_EQ(testing::GoAwayLastStreamIds(down), (std::vector<int32_t>{0x7fffffff, first}));
  EXPECT_EQ(echo_.calls(), 1);
  EXPECT_FALSE(session.Alive());
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(Http2SessionTest, StatusOnlyReplies) {
  struct Case {
    std::string name;
    HeaderList headers;
    std::string body;
    std::string want_http_status, want_grpc_status, want_message;
  };
  const std::vector<Case> cases = {
      {"handler status, percent-encoded", GrpcRequestHeaders("/rpctest.Echo/Say"),
       Echo("", 9, "bad\n100%"), "200", "9", "bad%0A100%25"},
      {"unknown method", GrpcRequestHeaders("/rpctest.Echo/Shout"), Echo("x"), "200", "12",
       "unknown method Shout for service rpctest.Echo"},
      {"not gRPC",
       {{":method", "POST"},
        {":scheme", "http"},
        {":path", "/rpctest.Echo/Say"},
        {":authority", "localhost"},
        {"content-type", "text/plain"},
        {"te", "trailers"}},
       Echo("x"),
       "415",
       "3",
       "invalid gRPC request content-type \"text/plain\""},
      {"two messages", GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("a") + Echo("b"), "200", "13",
       "unary request has more than one message"},
      // The client's own text is echoed cut to 128 bytes, so a reply never costs much more
      // than its request.
      {"long unknown service, cut", GrpcRequestHeaders("/" + std::string(300, '%') + "/M"),
       Echo("x"), "200", "12", "unknown service " + Repeat("%25", 128) + "..."},
      {"long content-type, cut",
       {{":method", "POST"},
        {":scheme", "http"},
        {":path", "/rpctest.Echo/Say"},
        {":authority", "localhost"},
        {"content-type", "text/" + std::string(300, 'x')},
        {"te", "trailers"}},
       Echo("x"),
       "415",
       "3",
       "invalid gRPC request content-type \"text/" + std::string(123, 'x') + "...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Session session(options_, table_, pool_);
    ASSERT_TRUE(session.Start());
    MemoryClient client;
    int32_t id = client.Request(c.headers, c.body);
    client.Exchange(session);
    const H2Reply& r = client.replies[id];
    EXPECT_TRUE(r.TrailersOnly());
    EXPECT_EQ(r.Header(":status"), c.want_http_status);
    EXPECT_EQ(r.Trailer("grpc-status"), c.want_grpc_status);
    EXPECT_EQ(r.Trailer("grpc-message"), c.want_message);
    EXPECT_TRUE(r.data.empty());
  }
}

// A request still arriving when its grpc-timeout, or else the receive time limit, runs out is
// answered 4 DeadlineExceeded and reset; one that arrives in time is untouched.
TEST_F(Http2SessionTest, ExpiresRequestsStillArrivingAtTheirDeadline) {
  using Clock = std::chrono::steady_clock;
  options_.request_receive_timeout = std::chrono::seconds(30);
  ShedLog log;
  Http2Session session(options_, table_, pool_, nullptr, &log);
  ASSERT_TRUE(session.Start());
  MemoryClient client;
  const Clock::time_point before = Clock::now();
  const int32_t timed = client.Stall(
      GrpcRequestHeaders("/rpctest.Echo/Say", {{"grpc-timeout", "100m"}}), GrpcPrefix(100) + "abc");
  const int32_t untimed = client.Stall(GrpcRequestHeaders("/rpctest.Echo/Say"), GrpcPrefix(100));
  const int32_t prompt = client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("hi"));
  client.Exchange(session);
  const Clock::time_point after = Clock::now();
  EXPECT_EQ(client.replies[prompt].Trailer("grpc-status"), "0");
  EXPECT_TRUE(session.Receiving());
  EXPECT_LE(session.next_deadline(), after + std::chrono::milliseconds(100));

  // Nothing is due yet.
  EXPECT_LE(session.Tick(before), after + std::chrono::milliseconds(100));
  client.Exchange(session);
  EXPECT_FALSE(client.replies[timed].closed);
  EXPECT_FALSE(client.replies[untimed].closed);

  // Past the client's 100 ms: its call ends; the other keeps receiving until the limit.
  EXPECT_GE(session.Tick(after + std::chrono::milliseconds(200)),
            before + std::chrono::seconds(30));
  client.Exchange(session);
  EXPECT_EQ(client.replies[timed].Trailer("grpc-status"), "4");
  EXPECT_EQ(client.replies[timed].Trailer("grpc-message"), "Deadline Exceeded");
  EXPECT_TRUE(client.replies[timed].reset);
  EXPECT_TRUE(client.replies[timed].closed);
  EXPECT_FALSE(client.replies[untimed].closed);

  // Past the receive time limit the other ends too, and nothing is left to wait for.
  EXPECT_EQ(session.Tick(after + std::chrono::seconds(31)), Clock::time_point::max());
  client.Exchange(session);
  EXPECT_EQ(client.replies[untimed].Trailer("grpc-status"), "4");
  EXPECT_TRUE(client.replies[untimed].closed);
  EXPECT_FALSE(session.Receiving());
  EXPECT_THAT(log.shed, ::testing::ElementsAre(ShedReason::kDeadline, ShedReason::kDeadline));
  EXPECT_EQ(echo_.calls(), 1);
  EXPECT_TRUE(session.Alive());
}

// Stalled streams that run the shared budget over keep a fresh connection's complete call from
// nothing: it is served. The stalled connection sheds down to its share, the streams holding
// the most and furthest from complete first.
TEST_F(Http2SessionTest, ServesACompleteCallWhileStalledStreamsHoldTheBudget) {
  const uint32_t window = options_.initial_stream_window;
  BufferBudget budget(2 * window, 1);
  ShedLog log;
  Http2Session stalled(options_, table_, pool_, &budget, &log);
  ASSERT_TRUE(stalled.Start());
  MemoryClient staller;
  // Five streams announce 1 MB and send one window of it; the youngest is nearly complete.
  std::vector<int32_t> far;
  for (int i = 0; i < 5; ++i) {
    far.push_back(StallOneWindow(staller, 1 << 20, 'f'));
  }
  const int32_t near = StallOneWindow(staller, window + 100, 'n');
  staller.Exchange(stalled);
  // No room for another stream's window: the old refusal condition.
  EXPECT_GT(budget.used() + window, budget.limit());
  ASSERT_FALSE(log.shed.empty());
  EXPECT_THAT(log.shed, ::testing::Each(ShedReason::kBudget));
  int shed = 0;
  for (int32_t id : far) {
    const H2Reply& r = staller.replies[id];
    if (!r.closed) continue;
    EXPECT_EQ(r.Trailer("grpc-status"), "8") << id;
    EXPECT_TRUE(r.reset) << id;
    shed++;
  }
  EXPECT_EQ(shed, static_cast<int>(log.shed.size()));
  EXPECT_FALSE(staller.replies[near].closed);

  Http2Session fresh(options_, table_, pool_, &budget);
  ASSERT_TRUE(fresh.Start());
  MemoryClient good;
  const int32_t id = good.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("hello"));
  good.Exchange(fresh);
  EXPECT_EQ(good.replies[id].Trailer("grpc-status"), "0");
  EXPECT_FALSE(good.replies[id].reset);
  EXPECT_EQ(echo_.calls(), 1);
}

// A connection that took the whole budget while alone holds more than its share once another
// connection holds bytes too: its loop's next tick sheds it down, however silent it is.
TEST_F(Http2SessionTest, AConnectionOverItsShareShedsOnTickOnceOthersHoldBytes) {
  const uint32_t window = options_.initial_stream_window;
  BufferBudget budget(4 * window, 1);
  ShedLog first_log;
  Http2Session first(options_, table_, pool_, &budget, &first_log);
  ASSERT_TRUE(first.Start());
  MemoryClient hog;
  for (int i = 0; i < 6; ++i) {
    StallOneWindow(hog, 1 << 20, 'h');
  }
  hog.Exchange(first);
  const size_t shed_alone = first_log.shed.size();
  const size_t held_alone = budget.used();
  // Alone it keeps the whole budget, and a tick changes nothing.
  first.Tick(std::chrono::steady_clock::now());
  EXPECT_EQ(first_log.shed.size(), shed_alone);

  Http2Session second(options_, table_, pool_, &budget);
  ASSERT_TRUE(second.Start());
  MemoryClient other;
  StallOneWindow(other, 1 << 20, 'o');
  other.Exchange(second);
  ASSERT_TRUE(budget.Over());
  EXPECT_EQ(budget.FairShare(), 2u * window);

  first.Tick(std::chrono::steady_clock::now());
  hog.Exchange(first);
  EXPECT_GT(first_log.shed.size(), shed_alone);
  EXPECT_LT(budget.used(), held_alone);
  EXPECT_THAT(first_log.shed, ::testing::Each(ShedReason::kBudget));
}

// Status replies a client leaves unread count against its connection's share and the process
// budget; past the share the owner stops reading, and once the client takes them all is free.
TEST_F(Http2SessionTest, UnreadStatusRepliesAreBoundedAndCounted) {
  options_.connection_buffer_budget = 8 * 1024;
  BufferBudget budget(1 << 20, 1);
  Http2Session session(options_, table_, pool_, &budget);
  ASSERT_TRUE(session.Start());
  MemoryClient client;
  const std::string path = "/" + std::string(4000, '%') + "/M";
  std::vector<int32_t> ids;
  for (int i = 0; i < 90; ++i) ids.push_back(client.Request(GrpcRequestHeaders(path), ""));
  const std::string up = client.Output();
  ASSERT_TRUE(session.Receive(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
  // Each reply echoes at most 128 bytes of the 4,000-byte path (tripled by encoding); past the
  // connection's share the rest of the input waits, and the replies past the free allowance
  // are charged.
  EXPECT_TRUE(session.RepliesOverShare());
  EXPECT_GT(session.UnsentReplies(), 0u);
  EXPECT_LT(session.UnsentReplies(), ids.size());
  EXPECT_GT(budget.used(), 0u);
  EXPECT_LT(budget.used(), 64u * 1024);

  // The client reads: the replies go out, and the input kept back is taken up again, as the
  // connection does once the backlog is under its share.
  for (int round = 0; round < 20; ++round) {
    client.Exchange(session);
    ASSERT_TRUE(session.ResumeInput());
  }
  client.Exchange(session);
  for (int32_t id : ids) {
    EXPECT_EQ(client.replies[id].Trailer("grpc-status"), "12");
    EXPECT_LE(client.replies[id].Trailer("grpc-message").size(), 16 + 3 * 128 + 3u);
  }
  EXPECT_FALSE(session.RepliesOverShare());
  EXPECT_EQ(session.UnsentReplies(), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(Http2SessionTest, HeaderBlocksOverTheLimit) {
  // Sizes of an extra request header and of a trailer value; 0 sends none.
  struct Request {
    size_t metadata = 0;
    size_t trailer = 0;
  };
  struct Case {
    std::string name;
    std::vector<Request> requests;
    std::vector<std::string> want_status;  // grpc-status per request; "" for no reply
    bool want_cut_off;
  };
  // With the 8 KiB default: 9000 bytes are modestly over, 17000 over twice the limit.
  const std::vector<Case> cases = {
      {"modestly over is answered and the connection serves on",
       {{.metadata = 9000}, {}},
       {"8", "0"},
       false},
      {"far over is cut off unanswered", {{.metadata = 17000}}, {""}, true},
      {"four blocks over are answered, the fifth cuts off",
       {{.metadata = 9000},
        {.metadata = 9000},
        {.metadata = 9000},
        {.metadata = 9000},
        {.metadata = 9000}},
       {"8", "8", "8", "8", ""},
       true},
      {"trailers count like headers", {{.trailer = 17000}}, {""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls_before = echo_.calls();
    Http2Session session(options_, table_, pool_);
    ASSERT_TRUE(session.Start());
    MemoryClient client;
    std::vector<int32_t> ids;
    for (const Request& r : c.requests) {
      HeaderList extra;
      if (r.metadata > 0) extra.emplace_back("x-big", std::string(r.metadata, 'm'));
      HeaderList trailers;
      if (r.trailer > 0) trailers.emplace_back("x-trailer", std::string(r.trailer, 't'));
      ids.push_back(client.Request(GrpcRequestHeaders("/rpctest.Echo/Say", extra), Echo("hi"),
                                   std::move(trailers)));
    }
    client.Exchange(session);
    for (size_t i = 0; i < ids.size(); ++i) {
      const H2Reply& r = client.replies[ids[i]];
      if (c.want_status[i].empty()) {
        EXPECT_TRUE(r.headers.empty()) << "request " << i;
      } else {
        EXPECT_EQ(r.Trailer("grpc-status"), c.want_status[i]) << "request " << i;
      }
    }
    EXPECT_EQ(client.got_goaway, c.want_cut_off);
    if (c.want_cut_off) {
      EXPECT_EQ(client.goaway_code, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    EXPECT_EQ(session.Alive(), !c.want_cut_off);
    // Only the well-formed calls reached the method.
    const auto ok = std::count(c.want_status.begin(), c.want_status.end(), "0");
    EXPECT_EQ(echo_.calls() - calls_before, ok);
  }
}

// The session's owner as a test sees it: the events it was told of.
class EventLog final : public Http2Session::Events {
 public:
  void PrefaceReceived() override { prefaces++; }
  void RequestStreamsOpened() override { streams++; }
  void CreditWithheld() override { withheld++; }
  void ReceiveDeadline(Http2Session::Clock::time_point deadline) override {
    deadlines.push_back(deadline);
  }
  void OutputQueued() override { output++; }

  int prefaces = 0;
  int streams = 0;
  int withheld = 0;
  int output = 0;
  std::vector<Http2Session::Clock::time_point> deadlines;
};

// What the owner must act on is raised as it happens, never left for it to look up: the
// preface once, each request stream, frames to send, a request still arriving with its
// deadline, credit withheld for want of room in the process budget.
TEST_F(Http2SessionTest, RaisesWhatItsOwnerMustActOn) {
  using Clock = Http2Session::Clock;
  const uint32_t window = options_.initial_stream_window;
  // Room for one window: the first stalled stream takes the pass, the second must wait.
  BufferBudget budget(window, 1);
  EventLog events;
  Http2Session session(options_, table_, pool_, &budget, nullptr, &events);
  ASSERT_TRUE(session.Start());
  EXPECT_EQ(events.output, 1);  // the server's SETTINGS
  MemoryClient client;

  const int32_t id = client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("hello"));
  client.Exchange(session);
  EXPECT_EQ(client.replies[id].Trailer("grpc-status"), "0");
  EXPECT_EQ(events.prefaces, 1);
  EXPECT_EQ(events.streams, 1);
  EXPECT_GT(events.output, 1);
  // A call that arrived whole needs no tick and no credit.
  EXPECT_TRUE(events.deadlines.empty());
  EXPECT_EQ(events.withheld, 0);

  const Clock::time_point before = Clock::now();
  StallOneWindow(client, 1 << 20, 'a');
  client.Exchange(session);
  EXPECT_EQ(events.streams, 2);
  ASSERT_FALSE(events.deadlines.empty());
  EXPECT_GE(events.deadlines.back(), before);
  EXPECT_LE(events.deadlines.back(), Clock::now() + options_.request_receive_timeout);
  EXPECT_EQ(events.withheld, 0);

  client.Stall(GrpcRequestHeaders("/rpctest.Echo/Say"), GrpcPrefix(1 << 20) + "bb");
  client.Exchange(session);
  EXPECT_EQ(events.streams, 3);
  EXPECT_GT(events.withheld, 0);
  EXPECT_TRUE(session.WaitsForBudget());
  EXPECT_EQ(events.prefaces, 1);
}

// nghttp2's allocations, failing on demand: the next `failures` of them fail.
struct FlakyAllocator {
  static void* Malloc(size_t size, void* user) {
    auto* self = static_cast<FlakyAllocator*>(user);
    if (self->failures > 0) {
      self->failures--;
      return nullptr;
    }
    return std::malloc(size);
  }
  static void Free(void* p, void*) { std::free(p); }
  static void* Calloc(size_t n, size_t size, void* user) {
    void* p = Malloc(n * size, user);
    if (p != nullptr) std::memset(p, 0, n * size);
    return p;
  }
  static void* Realloc(void* p, size_t size, void* user) {
    auto* self = static_cast<FlakyAllocator*>(user);
    if (self->failures > 0) {
      self->failures--;
      return nullptr;
    }
    return std::realloc(p, size);
  }

  int failures = 0;
  nghttp2_mem mem{this, &Malloc, &Free, &Calloc, &Realloc};
};

// A reply that nghttp2 cannot queue (it is out of memory) must not leave the client waiting
// for ever nor its stream holding the call: the stream is reset, the call counted as 13
// Internal, and the connection serves on; when not even the reset can be queued, the connection
// is dropped.
TEST_F(Http2SessionTest, AReplyThatCannotBeQueuedResetsItsStream) {
  struct Case {
    std::string name;
    int failures;  // allocations failing once the handler has run
    bool want_alive;
  };
  const std::vector<Case> cases = {
      {"the reply fails, the reset goes", 1, true},
      {"the reply and the reset fail", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyAllocator allocator;
    bool armed = true;
    // The reply is submitted right after the handler: its first allocation is the reply's.
    options_.interceptor = [&](const CallContext& ctx, const google::protobuf::MessageLite& req,
                               google::protobuf::MessageLite& resp, const UnaryServerInfo&,
                               UnaryHandlerFunc handler) {
      absl::Status status = handler(ctx, req, resp);
      if (armed) allocator.failures = c.failures;
      armed = false;
      return status;
    };
    ShedLog log;
    Http2Session session(options_, table_, pool_, nullptr, &log);
    ASSERT_TRUE(session.Start(&allocator.mem));
    MemoryClient client;
    const int32_t failed = client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("one"));
    const std::string up = client.Output();
    EXPECT_EQ(session.Receive(reinterpret_cast<const uint8_t*>(up.data()), up.size()),
              c.want_alive);
    EXPECT_EQ(allocator.failures, 0);
    EXPECT_THAT(log.ended, ::testing::ElementsAre(absl::StatusCode::kInternal));
    if (!c.want_alive) continue;

    const int32_t next = client.Request(GrpcRequestHeaders("/rpctest.Echo/Say"), Echo("two"));
    client.Exchange(session);
    const H2Reply& r = client.replies[failed];
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.reset);
    EXPECT_EQ(r.reset_code, NGHTTP2_INTERNAL_ERROR);
    EXPECT_EQ(client.replies[next].Trailer("grpc-status"), "0");
    EXPECT_EQ(session.UnsentReplies(), 0u);
    EXPECT_FALSE(session.busy());
    EXPECT_TRUE(session.Alive());
  }
}

TEST_F(Http2SessionTest, RefusesABadPreface) {
  Http2Session session(options_, table_, pool_);
  ASSERT_TRUE(session.Start());
  const std::string bad = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_FALSE(session.Receive(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
}

}  // namespace
}  // namespace kms::rpc::internal
