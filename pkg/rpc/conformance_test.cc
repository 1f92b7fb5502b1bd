// The same raw HTTP/2 requests sent to this transport and to a grpc++ server of the same
// service, side by side: where the gRPC protocol leaves a choice the two must answer alike
// (status code, reply shape, status message); where this transport is deliberately stricter the
// case says what each one answers, so a change on either side shows up here.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/reference_server.h"
#include "pkg/rpc/testing/test_server.h"
#include "pkg/rpc/testing/testdata/echo.pb.h"

namespace kms::rpc {
namespace {

using testing::GrpcFrame;
using testing::GrpcPrefix;
using testing::GrpcRequestHeaders;
using testing::H2Client;
using testing::H2Reply;
using testing::HeaderList;

// What a client can tell about a reply.
struct Outcome {
  std::string http_status;
  std::string grpc_status;
  bool trailers_only = false;
  bool has_message = false;  // a response message was sent

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{:status " << o.http_status << ", grpc-status " << o.grpc_status
            << (o.trailers_only ? ", trailers-only" : ", headers+trailers")
            << (o.has_message ? ", message" : ", no message") << "}";
}

const Outcome kOk{"200", "0", false, true};
Outcome Status(std::string code) { return {"200", std::move(code), true, false}; }

Outcome OutcomeOf(const H2Reply& r) {
  return {r.Header(":status"), r.Trailer("grpc-status"), r.TrailersOnly(), !r.data.empty()};
}

std::string Message(std::string text) {
  rpctest::EchoRequest req;
  req.set_text(std::move(text));
  return req.SerializeAsString();
}

HeaderList WithHeader(std::string name, std::optional<std::string> value,
                      std::string path = "/rpctest.Echo/Say") {
  HeaderList h = GrpcRequestHeaders(path);
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it->first == name) {
      if (value) {
        it->second = *value;
      } else {
        h.erase(it);
      }
      return h;
    }
  }
  if (value) h.emplace_back(name, *value);
  return h;
}

struct Case {
  std::string name;
  HeaderList headers;
  std::string body;
  Outcome want;
  // grpc++'s answer where this transport deliberately differs; nullopt when both agree.
  std::optional<Outcome> reference;
  // The grpc-message both must send, when the protocol fixes it or grpc++'s text is kept.
  std::optional<std::string> same_message;
  // grpc++'s answer depends on timing or chance here, so it is not compared.
  bool reference_varies = false;
};

absl::StatusOr<H2Reply> Send(uint16_t port, const Case& c) {
  absl::StatusOr<std::unique_ptr<H2Client>> client = H2Client::Connect(port);
  if (!client.ok()) return client.status();
  // Settled settings first: grpc++ applies its metadata limit only once they are acknowledged.
  if (absl::Status s = (*client)->RoundTrip(); !s.ok()) return s;
  return (*client)->Wait((*client)->Start(c.headers, c.body, true));
}

TEST(RpcConformance, SideBySideWithGrpcpp) {
  testing::ReferenceServer reference;
  testing::TestServer ours;
  const std::string say = "/rpctest.Echo/Say";
  const std::string ok = GrpcFrame(Message("hello"));
  rpctest::EchoRequest fail;
  fail.set_fail_code(3);
  fail.set_fail_message("bad \xc3\xa9 100% \n done");

  const std::vector<Case> cases = {
      {"ok", GrpcRequestHeaders(say), ok, kOk, {}, {}},
      {"ok with timeout", WithHeader("grpc-timeout", "5S"), ok, kOk, {}, {}},
      {"ok, content-type +proto",
       WithHeader("content-type", "application/grpc+proto"),
       ok,
       kOk,
       {},
       {}},
      {"ok, content-type with parameter",
       WithHeader("content-type", "application/grpc;v=1"),
       ok,
       kOk,
       {},
       {}},
      {"ok, malformed timeout ignored", WithHeader("grpc-timeout", "soon"), ok, kOk, {}, {}},
      {"ok, encoding declared but message not compressed",
       WithHeader("grpc-encoding", "snappy"),
       ok,
       kOk,
       {},
       {}},
      {"empty message", GrpcRequestHeaders(say), GrpcFrame(""), kOk, {}, {}},
      {"handler status is percent-encoded",
       GrpcRequestHeaders(say),
       GrpcFrame(fail.SerializeAsString()),
       Status("3"),
       {},
       "bad %C3%A9 100%25 %0A done"},
      {"unknown method", GrpcRequestHeaders("/rpctest.Echo/Shout"), ok, Status("12"), {}, {}},
      {"unknown service", GrpcRequestHeaders("/rpctest.Other/Say"), ok, Status("12"), {}, {}},
      {"undecodable message",
       GrpcRequestHeaders(say),
       GrpcFrame("\xff\xff\xff"),
       Status("13"),
       {},
       {}},
      {"invalid UTF-8 in a string field",
       GrpcRequestHeaders(say),
       GrpcFrame(std::string("\x0a\x02\xc3\x28", 4)),
       Status("13"),
       {},
       {}},
      {"no message", GrpcRequestHeaders(say), "", Status("13"), {}, {}},
      {"message cut short",
       GrpcRequestHeaders(say),
       ok.substr(0, ok.size() - 1),
       Status("13"),
       {},
       {}},
      {"prefix cut short", GrpcRequestHeaders(say), ok.substr(0, 3), Status("13"), {}, {}},
      {"missing te", WithHeader("te", std::nullopt), ok, Status("2"), {}, "Missing :te header"},
      {"GET", WithHeader(":method", "GET"), ok, Status("2"), {}, "Bad method header"},
      {"PUT", WithHeader(":method", "PUT"), ok, Status("2"), {}, "Bad method header"},
      {"request metadata over 8 KiB",
       WithHeader("x-big", std::string(9000, 'a')),
       ok,
       Status("8"),
       {},
       "received initial metadata size exceeds limit"},
      // Deliberate differences: exactly one request message for a unary call...
      {"two messages", GrpcRequestHeaders(say), ok + ok, Status("13"), kOk, {}},
      // ...identity encoding only (grpc++ would try to decompress)...
      {"compressed flag with an unknown encoding",
       WithHeader("grpc-encoding", "snappy"),
       GrpcFrame("abc", true),
       Status("12"),
       Status("13"),
       {}},
      {"compressed flag without an encoding",
       GrpcRequestHeaders(say),
       GrpcFrame("abc", true),
       Status("12"),
       Status("13"),
       {}},
      // ...the caller's deadline is always checked before the handler runs (grpc++ may or may
      // not notice in time)...
      {"deadline already passed", WithHeader("grpc-timeout", "1n"), ok, Status("4"), {}, {}, true},
      // ...and what is not gRPC gets 415, as the protocol recommends.
      {"content-type not gRPC",
       WithHeader("content-type", "text/plain"),
       ok,
       {"415", "3", true, false},
       kOk,
       {}},
      {"content-type missing",
       WithHeader("content-type", std::nullopt),
       ok,
       {"415", "3", true, false},
       kOk,
       {}},
      {"content-type of another codec",
       WithHeader("content-type", "application/grpc+json"),
       ok,
       {"415", "3", true, false},
       kOk,
       {}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<H2Reply> mine = Send(ours.port(), c);
    ASSERT_TRUE(mine.ok()) << c.name << ": " << mine.status();
    EXPECT_EQ(OutcomeOf(*mine), c.want) << c.name;
    EXPECT_EQ(mine->Header("content-type"), "application/grpc") << c.name;
    if (c.same_message) {
      EXPECT_EQ(mine->Trailer("grpc-message"), *c.same_message) << c.name;
    }
    if (!c.reference_varies) {
      absl::StatusOr<H2Reply> theirs = Send(reference.port(), c);
      ASSERT_TRUE(theirs.ok()) << c.name << ": " << theirs.status();
      EXPECT_EQ(OutcomeOf(*theirs), c.reference.value_or(c.want)) << c.name << " (grpc++)";
      if (c.same_message) {
        EXPECT_EQ(theirs->Trailer("grpc-message"), *c.same_message) << c.name << " (grpc++)";
      }
    }
    if (c.want.grpc_status == "12" && c.want.trailers_only && c.name.find("compressed") == 0) {
      EXPECT_EQ(mine->Trailer("grpc-accept-encoding"), "identity") << c.name;
    }
  }
}

TEST(RpcConformance, OversizedMessageIsRefusedBeforeItArrives) {
  // grpc++ buffers the whole message before refusing it; this transport answers as soon as the
  // prefix announces too much, with nothing of the message sent.
  testing::TestServer ours;
  auto client = H2Client::Connect(ours.port());
  ASSERT_TRUE(client.ok());
  absl::StatusOr<H2Reply> r = (*client)->Wait(
      (*client)->Start(GrpcRequestHeaders("/rpctest.Echo/Say"), GrpcPrefix(5 << 20), false));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(OutcomeOf(*r), Status("8"));
  EXPECT_EQ(r->Trailer("grpc-message"), "received message larger than max (5242880 vs. 4194304)");
  // The stream is reset after the reply, so the client stops sending.
  EXPECT_TRUE(r->reset);
  EXPECT_EQ(r->reset_code, 0u);
}

TEST(RpcConformance, SettingsAdvertiseTheLimits) {
  testing::TestServer ours;
  auto client = H2Client::Connect(ours.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->RoundTrip().ok());
  const auto& s = (*client)->server_settings();
  EXPECT_EQ(s.at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_EQ(s.at(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 8192u);
  EXPECT_EQ(s.at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 16384u);
}

}  // namespace
}  // namespace kms::rpc
