// The replies and connection handling of the HTTP layer for each shape of request a client can
// send: keep-alive and close, pipelining, bodies and their framing, refusals before routing.
// ConnectionProtocol is driven from memory with a router shaped like a service endpoint; what a
// socket adds (accepting, deadlines, descriptors) is tested over loopback with the service.
#include <string>
#include <vector>

#include "fmt/format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/http/connection_protocol.h"
#include "pkg/http/framework_logger.h"
#include "pkg/http/request_parser.h"
#include "pkg/http/router.h"
#include "pkg/http/status_codes.h"
#include "pkg/http/testing/memory_connection.h"
#include "pkg/http/testing/probe_router.h"

namespace kms::http::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNodeId[] = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";

class RequestShapesTest : public ::testing::Test {
 protected:
  MemoryConnection Connect() { return MemoryConnection(router_, logger_); }

  const Router router_ = ProbeRouter();
  FrameworkLogger logger_{-1};
};

TEST_F(RequestShapesTest, LengthHeaders) {
  MemoryConnection conn = Connect();
  const Reply none = conn.Do("GET", std::string("/ping?service_node_id=") + kNodeId);
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.Has("Content-Length")) << "204 admits no body and no length";

  const Reply get = conn.Do("GET", "/nowhere");
  EXPECT_EQ(get.Header("Content-Length"), std::to_string(kNotFoundBody.size()));
  const Reply head = conn.Do("HEAD", "/nowhere");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kNotFoundBody.size()))
      << "HEAD announces what GET would send";
  const Reply head405 = conn.Do("HEAD", "/ping");
  EXPECT_EQ(head405.status, 405);
  EXPECT_FALSE(head405.Has("Content-Length"));
  // The connection is still in step after the body-less replies.
  EXPECT_EQ(conn.Do("GET", "/service-info").body, kInfoBody);
}

// Connection handling of the HTTP layer: keep-alive, close, pipelining, bodies.
TEST_F(RequestShapesTest, ConnectionHandling) {
  struct Case {
    std::string name;
    std::string request;            // raw bytes sent at once
    std::vector<int> statuses;      // replies expected, in order
    std::string connection_header;  // on the last reply
    bool closed;                    // server closes after the last reply
  };
  const std::string ping = std::string("GET /ping?service_node_id=") + kNodeId;
  const std::vector<Case> cases = {
      {"http/1.1 keeps alive", ping + " HTTP/1.1\r\nHost: a\r\n\r\n", {204}, "", false},
      {"http/1.1 close",
       ping + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {204},
       "close",
       true},
      {"http/1.0 closes", ping + " HTTP/1.0\r\n\r\n", {204}, "", true},
      {"http/1.0 keep-alive",
       ping + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {204},
       "keep-alive",
       false},
      {"pipelined",
       ping + " HTTP/1.1\r\nHost: a\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n" +
           "POST /ping HTTP/1.1\r\nHost: a\r\n\r\n",
       {204, 404, 405},
       "",
       false},
      {"body is drained",
       "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world" + ping +
           " HTTP/1.1\r\nHost: a\r\n\r\n",
       {404, 204},
       "",
       false},
      {"chunked body is drained",
       "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
           ping + " HTTP/1.1\r\nHost: a\r\n\r\n",
       {405, 204},
       "",
       false},  // Framing the layer accepts: one reading of where each body ends.
      {"chunked in capitals",
       "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n" + ping +
           " HTTP/1.1\r\nHost: a\r\n\r\n",
       {405, 204},
       "",
       false},
      {"registered coding before chunked, empty list elements, two lines",
       "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,gzip ,\r\n"
       "Transfer-Encoding: \tchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           ping + " HTTP/1.1\r\nHost: a\r\n\r\n",
       {405, 204},
       "",
       false},
      {"trailer fields are dropped, a Host among them too",
       "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: b\r\n"
       "X-Sum: 1\r\n\r\n" +
           ping + " HTTP/1.1\r\nHost: a\r\n\r\n",
       {405, 204},
       "",
       false},
      {"equal Content-Length values",
       "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 2, 2\r\n\r\nhi" + ping +
           " HTTP/1.1\r\nHost: a\r\n\r\n",
       {404, 204},
       "",
       false},
      {"as many header fields as allowed",
       ping + " HTTP/1.1\r\nHost: a\r\n" + ManyFields(kMaxHeaderFields - 1) + "\r\n",
       {204},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConnection conn = Connect();
    ASSERT_TRUE(conn.Send(c.request));
    Reply last;
    for (int status : c.statuses) {
      last = conn.Read();
      ASSERT_TRUE(last.ok);
      EXPECT_EQ(last.status, status);
    }
    EXPECT_EQ(last.Header("Connection"), c.connection_header);
    if (c.closed) {
      EXPECT_TRUE(conn.PeerClosed());
    } else {
      const Reply again = conn.Do("GET", "/service-info");
      EXPECT_EQ(again.status, 200) << "connection stays usable";
    }
  }
}

// Requests whose end could be read in more than one way, each followed by a request that would
// be answered if the first one's body were taken for it. Each gets one plain-text refusal, and
// the connection ends: no second response ever appears.
TEST_F(RequestShapesTest, AmbiguousFramingIsRefusedAndCloses) {
  struct Case {
    std::string name;
    std::string head;  // request line and fields, without the blank line
    std::string body;
    int status;
  };
  const std::string post = "POST /ping HTTP/1.1\r\nHost: a\r\n";
  const std::string smuggled = "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n";
  // Enough past the limit that the layer holds a full limit of it before the end arrives.
  const std::string oversized(kMaxHeaderBytes + 128 * 1024, 'a');
  const std::vector<Case> cases = {
      {"unknown coding", post + "Transfer-Encoding: xchunked", smuggled, 501},
      {"identity after chunked", post + "Transfer-Encoding: chunked, identity",
       "0\r\n\r\n" + smuggled, 501},
      {"identity alone", post + "Transfer-Encoding: identity", smuggled, 501},
      {"unknown coding on a second line",
       post + "Transfer-Encoding: xchunked\r\nTransfer-Encoding: chunked", "0\r\n\r\n" + smuggled,
       501},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip", "0\r\n\r\n" + smuggled, 400},
      {"registered coding without chunked", post + "Transfer-Encoding: gzip", smuggled, 400},
      {"chunked twice in one line", post + "Transfer-Encoding: chunked, chunked",
       "0\r\n\r\n" + smuggled, 400},
      {"chunked on two lines", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n" + smuggled, 400},
      {"coding with a parameter", post + "Transfer-Encoding: chunked;q=1", "0\r\n\r\n" + smuggled,
       400},
      {"quoted coding", post + "Transfer-Encoding: \"chunked\"", "0\r\n\r\n" + smuggled, 400},
      {"folded line", post + "Transfer-Encoding: xchunked\r\n chunked", "0\r\n\r\n" + smuggled,
       400},
      {"empty coding list", post + "Transfer-Encoding: , ", smuggled, 400},
      {"chunked and Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5",
       "0\r\n\r\n" + smuggled, 400},
      {"Content-Length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n" + smuggled, 400},
      {"unknown coding and Content-Length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: 0", smuggled, 400},
      {"chunked in HTTP/1.0", "POST /ping HTTP/1.0\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n" + smuggled, 400},
      {"two Content-Length values", post + "Content-Length: 0\r\nContent-Length: 5", smuggled, 400},
      {"no Host in HTTP/1.1", "GET /ping HTTP/1.1", smuggled, 400},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b", smuggled, 400},
      {"two Host fields in HTTP/1.0", "GET /ping HTTP/1.0\r\nHost: a\r\nHost: a", smuggled, 400},
      {"one header field too many",
       "GET /ping HTTP/1.1\r\nHost: a\r\n" + ManyFields(kMaxHeaderFields), smuggled, 431},
      {"chunk-size line over the header limit", post + "Transfer-Encoding: chunked",
       "5;" + oversized + "\r\nhello\r\n0\r\n\r\n" + smuggled, 400},
      {"trailer section over the header limit", post + "Transfer-Encoding: chunked",
       "0\r\nX-T: " + oversized + "\r\n\r\n" + smuggled, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConnection conn = Connect();
    conn.Send(c.head + "\r\n\r\n" + c.body);  // stops midway once the layer has answered
    const std::string all = conn.ReadToEof();
    const std::string text = fmt::format("{} {}", c.status, ReasonPhrase(c.status));
    EXPECT_EQ(all, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Connection: close\r\n\r\n{}",
                               text, text));
    EXPECT_TRUE(conn.PeerClosed()) << "the connection must end after the refusal";
  }
  // Other connections are unaffected.
  MemoryConnection conn = Connect();
  EXPECT_EQ(conn.Do("GET", "/service-info").status, 200);
}

TEST_F(RequestShapesTest, LargeBodyIsDrainedWithoutStoring) {
  MemoryConnection conn = Connect();
  const std::string body(3 << 20, 'x');  // past any header or body limit of the layer
  ASSERT_TRUE(conn.Send(
      fmt::format("POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", body.size())));
  ASSERT_TRUE(conn.Send(body));
  EXPECT_EQ(conn.Read().status, 404);
  EXPECT_EQ(conn.Do("GET", "/service-info").status, 200);
}

TEST_F(RequestShapesTest, ExpectContinue) {
  MemoryConnection conn = Connect();
  ASSERT_TRUE(conn.Send(
      "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  const Reply interim = conn.Read();
  ASSERT_TRUE(interim.ok);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(conn.Send("body"));
  const Reply r = conn.Read();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, kNotAllowedBody);
}

// Requests the HTTP layer refuses before routing get its plain-text replies and a close.
TEST_F(RequestShapesTest, RejectedBeforeRouting) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::string big_header(kMaxHeaderBytes, 'a');
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"relative target", "GET ping HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"header over the limit",
       "GET /ping HTTP/1.1\r\nHost: a\r\nX-Big: " + big_header + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConnection conn = Connect();
    conn.Send(c.request);  // stops midway once the layer has answered and closed
    const std::string all = conn.ReadToEof();
    EXPECT_THAT(all, StartsWith(c.status_line));
    EXPECT_THAT(all, HasSubstr("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"));
    const std::string text = c.status_line.substr(9, c.status_line.size() - 11);
    EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\n" + text));
  }
  // A header section just under the limit is fine.
  MemoryConnection conn = Connect();
  const std::string head = "GET /service-info HTTP/1.1\r\nHost: a\r\nX-Big: ";
  const std::string fill(kMaxHeaderBytes - head.size() - 4 - 16, 'b');
  ASSERT_TRUE(conn.Send(head + fill + "\r\n\r\n"));
  EXPECT_EQ(conn.Read().status, 200);
}

}  // namespace
}  // namespace kms::http::testing
