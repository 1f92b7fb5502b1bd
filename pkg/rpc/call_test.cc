// A call without a session or a socket: header fields and DATA bytes fed to it directly.
#include "pkg/rpc/call.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

class CallTest : public testing::EchoTableTest {
 protected:
  static std::string Echo(std::string_view text) { return GrpcFrame(rpctest::SayRequest(text)); }
};

TEST_F(CallTest, FramesItsRequest) {
  auto feed_headers = [](Call& call, const HeaderList& headers) {
    for (const auto& [k, v] : headers) call.OnHeader(k, v);
  };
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
  const std::string msg = Echo("split");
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
    Call call(options_, table_);
    feed_headers(call, GrpcRequestHeaders("/rpctest.Echo/Say"));
    ASSERT_TRUE(call.CheckHeaders().status.ok());
    Refusal refusal;
    for (const std::string& chunk : c.chunks) {
      refusal = feed(call, chunk);
      if (!refusal.status.ok()) break;
    }
    EXPECT_EQ(refusal.status.code(), c.want_refusal) << refusal.status;
    EXPECT_EQ(refusal.accept_identity, c.want_accept_identity);
    if (c.want_refusal != absl::StatusCode::kOk) continue;
    EXPECT_EQ(call.Finish(), c.want_finish);
    if (c.want_finish.ok()) {
      rpctest::EchoResponse resp;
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
      {"long malformed path", GrpcRequestHeaders("/" + std::string(300, 'p')),
       absl::UnimplementedError("malformed method name: \"/" + std::string(127, 'p') + "...\"")},
      {"header list too large",
       GrpcRequestHeaders("/rpctest.Echo/Say", {{"x-big", std::string(9000, 'a')}}),
       absl::ResourceExhaustedError("received initial metadata size exceeds limit")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(options_, table_);
    for (const auto& [k, v] : c.headers) call.OnHeader(k, v);
    EXPECT_EQ(call.CheckHeaders().status, c.want);
  }
}

}  // namespace
}  // namespace kms::rpc::internal
