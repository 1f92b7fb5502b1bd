// ConnectionProtocol driven from memory on a clock of the test's own: the deadline of every
// wait, what Expire and Shed leave on the wire, the header limit and the request-memory budget.
#include "pkg/http/connection_protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/http/connection_registry.h"
#include "pkg/http/testing/probe_router.h"

namespace kms::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Action = ConnectionProtocol::Action;
using Clock = ConnectionProtocol::Clock;

constexpr char kNodeId[] = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
const Clock::time_point kT0 = Clock::time_point() + 1000h;

// A router shaped like a service endpoint and a logger that drops what it is given.
struct Endpoint {
  Router router;
  int null_fd;
  FrameworkLogger logger;

  Endpoint()
      : router(testing::ProbeRouter()),
        null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        logger(null_fd) {}
  ~Endpoint() { ::close(null_fd); }
};

ConnectionLimits ShortLimits() {
  ConnectionLimits l;
  l.read = 2s;
  l.header = 5s;
  l.idle = 7s;
  l.write = 3s;
  return l;
}

// Passes `bytes` in through Prepare and Commit, as a socket would, calling Next at `now` after
// each read; returns the first action other than a read, or kRead once everything is in.
Action Feed(ConnectionProtocol& p, std::string_view bytes, Clock::time_point now) {
  for (;;) {
    const Action a = p.Next(now);
    if (a != Action::kRead || bytes.empty()) return a;
    const boost::asio::mutable_buffer room = p.Prepare();
    const size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    p.Commit(n);
    bytes.remove_prefix(n);
  }
}

const std::string kPing =
    std::string("GET /ping?service_node_id=") + kNodeId + " HTTP/1.1\r\nHost: a\r\n\r\n";

// Each wait gets its own deadline, and what passing it does depends on what was being waited
// for: nothing owed to a peer that never started a request, a 408 to one that did.
TEST(ConnectionProtocolTest, EveryWaitHasItsDeadline) {
  struct Case {
    std::string name;
    std::string input;          // received at kT0
    bool reply_sent;            // a reply went out at kT0 + 1s (Next called again)
    Action want_action;         // what the connection waits on afterwards
    Clock::duration want_wait;  // from the last event to the deadline
    Action want_expiry;         // what Expire returns
    std::string want_output;    // start of what Expire hands out
    CloseReason want_reason;
  };
  const std::vector<Case> cases = {
      {"a new connection that sends nothing", "", false, Action::kRead, 2s, Action::kClose, "",
       CloseReason::kHeaderTimeout},
      {"half a header section", "GET /ping HTTP/1.1\r\nHost: a\r\n", false, Action::kRead, 2s,
       Action::kWriteAndClose, "HTTP/1.1 408 Request Timeout\r\n", CloseReason::kHeaderTimeout},
      {"a body that stops", "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
       false, Action::kRead, 2s, Action::kWriteAndClose, "HTTP/1.1 408 Request Timeout\r\n",
       CloseReason::kBodyTimeout},
      {"a kept connection between requests", kPing, true, Action::kRead, 7s, Action::kClose, "",
       CloseReason::kIdleTimeout},
      {"a reply the peer does not take", kPing, false, Action::kWrite, 3s, Action::kClose, "",
       CloseReason::kWriteTimeout},
  };
  Endpoint e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionProtocol p(e.router, e.logger, ShortLimits(), nullptr, kT0);
    p.Receive(c.input);
    Action a = p.Next(kT0);
    Clock::time_point last = kT0;
    if (c.reply_sent) {
      ASSERT_EQ(a, Action::kWrite);
      last = kT0 + 1s;
      a = p.Next(last);
    }
    EXPECT_EQ(a, c.want_action);
    EXPECT_EQ(p.deadline() - last, c.want_wait);
    EXPECT_EQ(p.close_reason(), std::nullopt);
    EXPECT_EQ(p.Expire(p.deadline()), c.want_expiry);
    EXPECT_THAT(std::string(p.output()), StartsWith(c.want_output));
    EXPECT_EQ(p.close_reason(), c.want_reason);
    EXPECT_EQ(p.held_bytes(), 0u) << "an ended connection holds no request bytes";
    EXPECT_EQ(p.Next(p.deadline() + 1s), Action::kClose);
  }
}

// A peer that keeps sending keeps its request alive, however slowly, up to the limit of the
// header section or of the body; one that trickles past it is cut off there.
TEST(ConnectionProtocolTest, SteadySendersAreServedWithinTheirLimits) {
  struct Case {
    std::string name;
    std::string head;     // sent at once first
    std::string trickle;  // then one byte per gap
    Clock::duration gap;
    std::string want;  // start of the reply
    std::optional<CloseReason> reason;
  };
  // 41 bytes, so 40 gaps: 4.8 s at 120 ms (inside the 5 s limits), 6 s at 150 ms.
  const std::string request = "GET /service-info HTTP/1.1\r\nHost: abc\r\n\r\n";
  ASSERT_EQ(request.size(), 41u);
  const std::string post = "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 41\r\n\r\n";
  const std::string body(41, 'b');
  const std::vector<Case> cases = {
      {"a header section within its limit", "", request, 120ms, "HTTP/1.1 200 OK\r\n",
       std::nullopt},
      {"a header section past its limit", "", request, 150ms, "HTTP/1.1 408 Request Timeout\r\n",
       CloseReason::kHeaderTimeout},
      {"a body within its limit", post, body, 120ms, "HTTP/1.1 405 Method Not Allowed\r\n",
       std::nullopt},
      {"a body past its limit", post, body, 150ms, "HTTP/1.1 408 Request Timeout\r\n",
       CloseReason::kBodyTimeout},
  };
  Endpoint e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits = ShortLimits();
    limits.body = 5s;
    ConnectionProtocol p(e.router, e.logger, limits, nullptr, kT0);
    Clock::time_point now = kT0;
    p.Receive(c.head);
    Action a = p.Next(now);
    for (size_t i = 0; i < c.trickle.size() && a == Action::kRead; ++i) {
      if (i != 0) now += c.gap;
      if (now >= p.deadline()) {
        a = p.Expire(now);
        break;
      }
      p.Receive(c.trickle.substr(i, 1));
      a = p.Next(now);
    }
    EXPECT_THAT(std::string(p.output()), StartsWith(c.want));
    EXPECT_EQ(p.close_reason(), c.reason);
    if (c.reason) {
      EXPECT_EQ(a, Action::kWriteAndClose);
      EXPECT_EQ(p.deadline(), now + 3s) << "the 408 itself gets the write deadline";
    } else {
      EXPECT_EQ(a, Action::kWrite);
    }
  }
}

// An endless header section is refused at the limit, and the connection never holds more than
// the limit and one read of it.
TEST(ConnectionProtocolTest, HeaderSectionOverTheLimitGets431) {
  Endpoint e;
  ConnectionProtocol p(e.router, e.logger, ShortLimits(), nullptr, kT0);
  std::string section = "GET /ping HTTP/1.1\r\nHost: a\r\nX-Big: ";
  section.resize(1 << 20, 'a');  // 1 MiB, never finished
  std::string_view rest = section;
  size_t most_held = 0;
  Action a = p.Next(kT0);
  while (a == Action::kRead && !rest.empty()) {
    const boost::asio::mutable_buffer room = p.Prepare();
    most_held = std::max(most_held, p.held_bytes());
    const size_t n = std::min(room.size(), rest.size());
    std::memcpy(room.data(), rest.data(), n);
    p.Commit(n);
    rest.remove_prefix(n);
    a = p.Next(kT0);
  }
  ASSERT_EQ(a, Action::kWriteAndClose);
  EXPECT_THAT(std::string(p.output()),
              StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_GT(rest.size(), section.size() / 2) << "refused long before the section ended";
  EXPECT_LE(most_held, kMaxHeaderBytes + 4096);
  EXPECT_EQ(p.held_bytes(), 0u);
}

// A member of a registry around a protocol, as a session is; records being shed instead of
// acting on it, so the test decides when.
class MemoryConnection : public ConnectionRegistry::Member {
 public:
  MemoryConnection(Endpoint& e, ConnectionRegistry& r)
      : registry_(r), protocol(e.router, e.logger, ShortLimits(), this, kT0) {}
  ~MemoryConnection() override { registry_.Remove(*this); }
  void Shed(CloseReason reason) override { shed.push_back(reason); }

 private:
  ConnectionRegistry& registry_;

 public:
  ConnectionProtocol protocol;
  std::vector<CloseReason> shed;
};

// When the budget is spent, the connection holding the most gives way: shed when another asks,
// refused with 503 when it asks itself. A small complete request never waits on the budget.
TEST(ConnectionProtocolTest, SpentBudgetShedsTheBiggestHolder) {
  struct Case {
    std::string name;
    size_t big_bytes;    // unfinished header bytes the big holder sends first
    size_t small_bytes;  // then the other one
    bool big_asks_last;  // the big holder sends more after the other one
  };
  const std::vector<Case> cases = {
      {"another connection needs room", 40 * 1024, 20 * 1024, false},
      {"the biggest holder needs more", 20 * 1024, 16 * 1024, true},
  };
  Endpoint e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRegistry registry(100, 48 * 1024);
    auto big = std::make_shared<MemoryConnection>(e, registry);
    auto other = std::make_shared<MemoryConnection>(e, registry);
    auto prober = std::make_shared<MemoryConnection>(e, registry);
    for (const auto& m : {big, other, prober}) registry.Add(m, kT0);
    const std::string head = "GET /service-info HTTP/1.1\r\nHost: a\r\nX-Pad: ";

    ASSERT_EQ(Feed(big->protocol, head + std::string(c.big_bytes, 'b'), kT0), Action::kRead);
    ASSERT_EQ(Feed(other->protocol, head + std::string(c.small_bytes, 'o'), kT0), Action::kRead);
    if (!c.big_asks_last) {
      // The big holder was shed to make room; the other one goes on.
      ASSERT_EQ(big->shed, std::vector<CloseReason>{CloseReason::kMemoryBudget});
      EXPECT_EQ(big->protocol.Shed(CloseReason::kMemoryBudget, kT0), Action::kWriteAndClose);
      EXPECT_THAT(std::string(big->protocol.output()),
                  StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    } else {
      EXPECT_TRUE(big->shed.empty());
      const Action a = Feed(big->protocol, std::string(20 * 1024, 'b'), kT0);
      ASSERT_EQ(a, Action::kWriteAndClose) << "the biggest holder gives its request up";
      EXPECT_THAT(std::string(big->protocol.output()),
                  StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
      EXPECT_EQ(big->protocol.close_reason(), CloseReason::kMemoryBudget);
    }
    EXPECT_EQ(big->held(), 0u);
    EXPECT_TRUE(other->shed.empty());
    EXPECT_LE(registry.memory_used(), registry.memory_budget());

    // The other one finishes its request, and a small one is served throughout.
    ASSERT_EQ(Feed(other->protocol, "\r\n\r\n", kT0), Action::kWrite);
    EXPECT_THAT(std::string(other->protocol.output()), StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_EQ(Feed(prober->protocol, kPing, kT0), Action::kWrite);
    EXPECT_THAT(std::string(prober->protocol.output()), StartsWith("HTTP/1.1 204 No Content\r\n"));
    EXPECT_TRUE(prober->shed.empty());
    // Answered requests give their buffers back.
    EXPECT_EQ(registry.memory_used(), 0u);
  }
}

// The endpoint is stopping: a connection between requests ends now; a request under way, and
// requests already received behind it, are answered with "Connection: close" and then the
// connection ends.
TEST(ConnectionProtocolTest, StopKeepAliveEndsAfterTheCurrentReply) {
  Endpoint e;
  {
    ConnectionProtocol p(e.router, e.logger, ShortLimits(), nullptr, kT0);
    ASSERT_EQ(Feed(p, kPing, kT0), Action::kWrite);
    EXPECT_THAT(std::string(p.output()), Not(HasSubstr("Connection: close")));
    ASSERT_EQ(p.Next(kT0), Action::kRead);
    EXPECT_TRUE(p.BetweenRequests());
    p.StopKeepAlive();
    EXPECT_EQ(p.Next(kT0), Action::kClose);
  }
  {
    ConnectionProtocol p(e.router, e.logger, ShortLimits(), nullptr, kT0);
    ASSERT_EQ(Feed(p, kPing.substr(0, 20), kT0), Action::kRead);
    EXPECT_FALSE(p.BetweenRequests());
    p.StopKeepAlive();
    ASSERT_EQ(Feed(p, kPing.substr(20), kT0), Action::kWriteAndClose);
    EXPECT_THAT(std::string(p.output()), StartsWith("HTTP/1.1 204 "));
    EXPECT_THAT(std::string(p.output()), HasSubstr("\r\nConnection: close\r\n"));
  }
}

}  // namespace
}  // namespace kms::http
