// A call without a session or a socket: header fields and DATA bytes fed to it directly.
#include "pkg/rpc/call.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/message_lite.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/test_registrar.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace kms::rpc::internal {
namespace {

using testing::GrpcFrame;
using testing::GrpcPrefix;
using testing::GrpcRequestHeaders;
using testing::HeaderList;

// Each test builds calls against the fixture's `options_` and `table_`, which serve the
// rpctest.Echo service; a test may change either before building its calls.
class CallTest : public testing::EchoTableTest {
 protected:
  // Frames a SayRequest carrying `text` as one gRPC message: the 5-byte prefix, then the
  // serialized bytes.
  static std::string Echo(std::string_view text) { return GrpcFrame(rpctest::SayRequest(text)); }
};

TEST_F(CallTest, FramesItsRequest) {
  auto feed_headers = [](Call& call, const HeaderList& headers) {
    for (const auto& [k, v] : headers) call.OnHeader(k, v);
  };
  // Passes one whole chunk to OnData, as one DATA frame would, and hands back its refusal.
  auto feed = [](Call& call, const std::string& bytes) {
    return call.OnData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };

  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // DATA as it arrives
    absl::StatusCode want_refusal;    // kOk: framing accepted
    bool want_accept_identity;
    absl::Status want_finish;  // when the framing was accepted
  };
  // With "prefix split across chunks" this is cut 2, 4 and the rest: the first chunk leaves the
  // prefix at 2 of 5 bytes, and the second completes it and brings the first message byte, so the
  // framing must carry a partial prefix across calls.
  const std::string msg = Echo("split");
  // The "over the size limit" case sends only a prefix announcing one byte more than the limit, so
  // the refusal has to come from the prefix alone, before any message byte arrives; "bad flag"
  // sends a flag byte of 2, which gRPC framing does not define.
  const std::vector<Case> cases = {
      {"prefix split across chunks",
       {msg.substr(0, 2), msg.substr(2, 4), msg.substr(6)},
       absl::StatusCode::kOk,
       false,
       absl::OkStatus()},
      {"no message",
       {},
       absl::StatusCode::kOk,
       false,
       absl::InternalError("unary request has no message")},
      {"ends inside the prefix",
       {msg.substr(0, 3)},
       absl::StatusCode::kOk,
       false,
       absl::InternalError("request ended inside a message")},
      {"ends inside the message",
       {msg.substr(0, msg.size() - 1)},
       absl::StatusCode::kOk,
       false,
       absl::InternalError("request ended inside a message")},
      {"compressed", {GrpcPrefix(1, true) + "x"}, absl::StatusCode::kUnimplemented, true, {}},
      {"bad flag", {std::string("\x02\0\0\0\0", 5)}, absl::StatusCode::kInternal, false, {}},
      {"over the size limit",
       {GrpcPrefix(options_.max_receive_message_size + 1)},
       absl::StatusCode::kResourceExhausted,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh call for each case, so no framing state carries over from the case before.
    Call call(options_, table_);
    feed_headers(call, GrpcRequestHeaders("/rpctest.Echo/Say"));
    // The headers must pass before DATA means anything; a failure here would make every framing
    // result meaningless.
    ASSERT_TRUE(call.CheckHeaders().status.ok());
    // A default Refusal is OK, so the "no message" case, which has no chunks, reports an accepted
    // framing and fails only in Finish.
    Refusal refusal;
    for (const std::string& chunk : c.chunks) {
      refusal = feed(call, chunk);
      // OnData does not look at bytes after a refusal, so later chunks are not fed.
      if (!refusal.status.ok()) break;
    }
    EXPECT_EQ(refusal.status.code(), c.want_refusal) << refusal.status;
    EXPECT_EQ(refusal.accept_identity, c.want_accept_identity);
    // Finish is checked only for accepted framing; a refused call is answered by its refusal
    // instead.
    if (c.want_refusal != absl::StatusCode::kOk) continue;
    EXPECT_EQ(call.Finish(), c.want_finish);
    if (c.want_finish.ok()) {
      rpctest::EchoResponse resp;
      // The first 5 bytes are the response's gRPC prefix; the rest is the serialized EchoResponse.
      ASSERT_TRUE(resp.ParseFromString(call.response().substr(5)));
      EXPECT_EQ(resp.text(), "split");
    }
  }
}

TEST_F(CallTest, ChecksItsHeaders) {
  struct Case {
    std::string name;
    HeaderList headers;
    absl::Status want;
  };
  // In the cut cases, 300 bytes of client text become 128 and "...". In the UTF-8 case the
  // three-byte character starts at byte 128 and would end at byte 130, so the cut falls inside it
  // and only the 127 bytes before it are kept.
  const std::vector<Case> cases = {
      {"well-formed", GrpcRequestHeaders("/rpctest.Echo/Say"), absl::OkStatus()},
      {"GET",
       {{":method", "GET"},
        {":path", "/rpctest.Echo/Say"},
        {"te", "trailers"},
        {"content-type", "application/grpc"}},
       absl::UnknownError("Bad method header")},
      {"no te",
       {{":method", "POST"}, {":path", "/rpctest.Echo/Say"}, {"content-type", "application/grpc"}},
       absl::UnknownError("Missing :te header")},
      {"unknown service", GrpcRequestHeaders("/other.Svc/Say"),
       absl::UnimplementedError("unknown service other.Svc")},
      {"malformed path", GrpcRequestHeaders("/nope"),
       absl::UnimplementedError("malformed method name: \"/nope\"")},
      // Long client text is classified whole and echoed cut to 128 bytes and "...".
      {"long method of a served service",
       GrpcRequestHeaders("/rpctest.Echo/" + std::string(300, 'm')),
       absl::UnimplementedError("unknown method " + std::string(128, 'm') +
                                "... for service rpctest.Echo")},
      // A character the cut would split is left out whole: the echo stays valid UTF-8.
      {"long method with a character across the cut",
       GrpcRequestHeaders("/rpctest.Echo/" + std::string(127, 'm') + "\xe2\x82\xac" +
                          std::string(100, 'm')),
       absl::UnimplementedError("unknown method " + std::string(127, 'm') +
                                "... for service rpctest.Echo")},
      {"long malformed path", GrpcRequestHeaders("/" + std::string(300, 'p')),
       absl::UnimplementedError("malformed method name: \"/" + std::string(127, 'p') + "...\"")},
      {"header list too large",
       GrpcRequestHeaders("/rpctest.Echo/Say", {{"x-big", std::string(9000, 'a')}}),
       absl::ResourceExhaustedError("received initial metadata size exceeds limit")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(options_, table_);
    // Only OnHeader and CheckHeaders are used here; no DATA is fed.
    for (const auto& [k, v] : c.headers) call.OnHeader(k, v);
    EXPECT_EQ(call.CheckHeaders().status, c.want);
  }
}

// A response that claims more bytes than protocol buffers can serialize, without holding them.
class HugeResponse final : public google::protobuf::MessageLite {
 public:
  std::string GetTypeName() const override { return "rpctest.Huge"; }
  MessageLite* New(google::protobuf::Arena*) const override { return nullptr; }
  void Clear() override {}
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  // 3 << 30 is 3221225472 bytes, past the 2147483647 a protocol buffers message may serialize to,
  // so the call has to refuse it from the reported size alone.
  size_t ByteSizeLong() const override { return size_t{3} << 30; }
  int GetCachedSize() const override { return 0; }
  uint8_t* _InternalSerialize(uint8_t* ptr,
                              google::protobuf::io::EpsCopyOutputStream*) const override {
    // Reaching this means the call serialized without checking the size first, and that alone
    // fails the test.
    ADD_FAILURE() << "an oversized response was serialized";
    return ptr;
  }
};

// Succeeds with a HugeResponse.
class HugeHandler final : public MethodHandler {
 public:
  absl::Status Run(const CallContext&, DecodeFunc, const UnaryServerInterceptor*,
                   EncodeFunc encode) const override {
    // The response is handed to `encode` and the handler still returns OK, so the failure must
    // come from the call's own size check.
    encode(HugeResponse());
    return absl::OkStatus();
  }
};

// A handler's response larger than a message can be is the server's fault: the call fails with
// 13 Internal, as grpc++ fails a response it cannot serialize, instead of an empty OK reply,
// and the operator is told.
TEST_F(CallTest, FailsAResponseTooLargeToSend) {
  std::vector<BoundMethod> methods;
  methods.push_back(BoundMethod{"/rpctest.Huge/Get", std::make_unique<HugeHandler>()});
  // Registers a second service on the fixture's table so that a call can reach HugeHandler by its
  // path.
  ASSERT_TRUE(table_.Add("rpctest.Huge", std::move(methods)).ok());
  std::vector<std::string> logged;
  // Collects what the call reports to the operator, so the test can check that exactly one message
  // was logged.
  options_.error_log = [&logged](std::string_view m) { logged.emplace_back(m); };

  Call call(options_, table_);
  for (const auto& [k, v] : GrpcRequestHeaders("/rpctest.Huge/Get")) call.OnHeader(k, v);
  ASSERT_TRUE(call.CheckHeaders().status.ok());
  // An empty message is a prefix with a length of zero; HugeHandler never decodes it, so the
  // request content does not matter.
  const std::string empty = GrpcFrame("");
  ASSERT_TRUE(
      call.OnData(reinterpret_cast<const uint8_t*>(empty.data()), empty.size()).status.ok());
  EXPECT_EQ(call.Finish(), absl::InternalError("Failed to serialize message"));
  // A failed call leaves no framed reply behind, not even an empty one.
  EXPECT_TRUE(call.response().empty());
  ASSERT_EQ(logged.size(), 1u);
  // The logged text names the method and gives both the response size and the limit in bytes.
  EXPECT_EQ(logged[0],
            "handler /rpctest.Huge/Get returned a response of 3221225472 bytes; at most "
            "2147483647 can be sent");
}

}  // namespace
}  // namespace kms::rpc::internal
