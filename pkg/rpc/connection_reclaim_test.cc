// Connections the server closes of its own accord over real loopback sockets: those that never
// make a call, after their idle deadline, and the idlest ones when descriptors run out, so that
// a new caller gets in while connections with calls in flight are left alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/observer.h"
#include "pkg/rpc/server.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/test_server.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace kms::rpc {
namespace {

using namespace std::chrono_literals;
using rpctest::kSayPath;
using rpctest::SayRequest;
using testing::ConnectLoopback;
using testing::GrpcFrame;
using testing::GrpcRequestHeaders;
using testing::H2Client;
using testing::H2Reply;
using testing::TestServer;
using testing::WaitPeerClosed;

// One complete call on `client`, answered OK.
::testing::AssertionResult Calls(H2Client& client) {
  absl::StatusOr<H2Reply> r =
      client.Wait(client.Start(GrpcRequestHeaders(kSayPath), GrpcFrame(SayRequest("x")), true));
  if (!r.ok()) return ::testing::AssertionFailure() << r.status();
  if (r->Trailer("grpc-status") != "0") {
    return ::testing::AssertionFailure() << "grpc-status " << r->Trailer("grpc-status");
  }
  return ::testing::AssertionSuccess();
}

// Counts the connections each loop reclaims, by reason.
class ReclaimCounter final : public ServerObserver {
 public:
  LoopObserver* NewLoop() override {
    std::lock_guard lock(mu_);
    loops_.push_back(std::make_unique<Loop>(this));
    return loops_.back().get();
  }
  int count(ReclaimReason r) {
    std::lock_guard lock(mu_);
    return counts_[static_cast<size_t>(r)];
  }
  // Waits (bounded) until the server has accepted `n` connections in all.
  bool WaitOpened(int n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (opened_ >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  class Loop final : public LoopObserver {
   public:
    explicit Loop(ReclaimCounter* owner) : o_(owner) {}
    void ConnectionOpened(bool) override {
      std::lock_guard lock(o_->mu_);
      ++o_->opened_;
    }
    void ConnectionClosed(bool) override {}
    void HandshakeFailed(HandshakeFailure) override {}
    void MessageTooLarge() override {}
    void CallEnded(const ObservedMethod*, absl::StatusCode,
                   std::chrono::steady_clock::duration) override {}
    void ConnectionReclaimed(ReclaimReason r) override {
      std::lock_guard lock(o_->mu_);
      ++o_->counts_[static_cast<size_t>(r)];
    }

   private:
    ReclaimCounter* o_;
  };

  std::mutex mu_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::array<int, 3> counts_{};
  int opened_ = 0;
};

// Restores the process's descriptor limit when the test ends, however it ends.
class ScopedDescriptorLimit {
 public:
  ScopedDescriptorLimit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0; }
  ~ScopedDescriptorLimit() { Restore(); }
  // Leaves room for exactly one more descriptor: the lowest free one is the only one below
  // the limit.
  bool TightenToOne() {
    int probe = ::dup(0);
    if (!ok_ || probe < 0) return false;
    ::close(probe);
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(probe + 1);
    return ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  void Restore() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST(ConnectionReclaim, IdleDeadlineClosesOnlyConnectionsThatNeverCalled) {
  ReclaimCounter counter;
  TestServer server(
      ServerOptions{.handshake_timeout = 300ms, .idle_timeout = 200ms, .observer = &counter});
  auto caller = H2Client::Connect(server.port());
  auto idle = H2Client::Connect(server.port());
  ASSERT_TRUE(caller.ok() && idle.ok());
  ASSERT_TRUE(Calls(**caller));
  ASSERT_TRUE((*idle)->RoundTrip().ok());
  int silent = ConnectLoopback(server.port());
  ASSERT_GE(silent, 0);

  // Past its preface, no request: told GOAWAY NO_ERROR, then closed.
  ASSERT_TRUE((*idle)->WaitClosed().ok());
  EXPECT_TRUE((*idle)->got_goaway());
  EXPECT_EQ((*idle)->goaway_code(), NGHTTP2_NO_ERROR);
  // No preface at all: the handshake deadline applies.
  EXPECT_TRUE(WaitPeerClosed(silent));
  ::close(silent);

  // Well past both deadlines the connection that made a call is still served.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(Calls(**caller));
  EXPECT_FALSE((*caller)->got_goaway());
  EXPECT_EQ(counter.count(ReclaimReason::kIdle), 1);
  EXPECT_EQ(counter.count(ReclaimReason::kHandshakeTimeout), 1);
  EXPECT_EQ(counter.count(ReclaimReason::kPressure), 0);
}

// Every descriptor in use: each new caller gets in by closing the connection that did least,
// in order: still in handshake or past the preface without a call (the one waiting longest
// first), then the one whose last call began longest ago; never one with a call in flight.
TEST(ConnectionReclaim, OutOfDescriptorsTheIdlestMakesRoomForANewCaller) {
  ReclaimCounter counter;
  TestServer server(ServerOptions{.event_loops = 1, .observer = &counter});
  auto used = H2Client::Connect(server.port());
  ASSERT_TRUE(used.ok());
  ASSERT_TRUE(Calls(**used));
  int silent = ConnectLoopback(server.port());
  ASSERT_GE(silent, 0);
  auto preface = H2Client::Connect(server.port());
  ASSERT_TRUE(preface.ok());
  ASSERT_TRUE((*preface)->RoundTrip().ok());
  auto busy = H2Client::Connect(server.port());
  ASSERT_TRUE(busy.ok());
  const int32_t open_call = (*busy)->Start(GrpcRequestHeaders(kSayPath), "", false);
  ASSERT_TRUE((*busy)->RoundTrip().ok());  // the server holds the unfinished call

  // This process is client and server: each caller's socket takes the one free descriptor, so
  // the server's accept fails until it closes a connection. The client end of the connection
  // it closed is then closed too, which leaves one free descriptor for the next caller.
  ScopedDescriptorLimit limit;
  ASSERT_TRUE(limit.TightenToOne());
  std::vector<std::unique_ptr<H2Client>> callers;
  auto next_caller = [&](const std::string& victim) {
    SCOPED_TRACE("making room by closing " + victim);
    auto c = H2Client::Connect(server.port());
    ASSERT_TRUE(c.ok()) << c.status();
    EXPECT_TRUE(Calls(**c));
    callers.push_back(std::move(*c));
  };

  next_caller("the connection without a preface");
  EXPECT_TRUE(WaitPeerClosed(silent));
  ::close(silent);

  next_caller("the connection that only sent its preface");
  ASSERT_TRUE((*preface)->WaitClosed().ok());
  EXPECT_TRUE((*preface)->got_goaway());
  preface->reset();

  next_caller("the connection whose call ended longest ago");
  ASSERT_TRUE((*used)->WaitClosed().ok());
  EXPECT_TRUE((*used)->got_goaway());
  EXPECT_EQ((*used)->goaway_code(), NGHTTP2_NO_ERROR);
  used->reset();
  limit.Restore();

  // The call in flight was never a victim, nor were the callers let in.
  (*busy)->Send(open_call, GrpcFrame(SayRequest("late")), true);
  absl::StatusOr<H2Reply> r = (*busy)->Wait(open_call);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->Trailer("grpc-status"), "0");
  for (size_t i = 0; i < callers.size(); ++i) EXPECT_TRUE(Calls(*callers[i])) << "caller " << i;
  EXPECT_EQ(counter.count(ReclaimReason::kPressure), 3);
  EXPECT_EQ(counter.count(ReclaimReason::kIdle), 0);
}

// Past max_connections each new connection closes one that never made a call, the one waiting
// longest; connections that made calls keep theirs, and so does the newcomer.
TEST(ConnectionReclaim, ConnectionMarkClosesOnlyConnectionsThatNeverCalled) {
  ReclaimCounter counter;
  TestServer server(ServerOptions{.max_connections = 3, .event_loops = 1, .observer = &counter});
  std::vector<std::unique_ptr<H2Client>> callers;
  for (int i = 0; i < 3; ++i) {
    auto c = H2Client::Connect(server.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(Calls(**c));
    callers.push_back(std::move(*c));
  }
  // Over the mark, but every other connection made calls: nothing is closed.
  int silent = ConnectLoopback(server.port());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(counter.WaitOpened(4));
  EXPECT_EQ(counter.count(ReclaimReason::kPressure), 0);
  // The next newcomer closes the silent connection.
  auto late = H2Client::Connect(server.port());
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(Calls(**late));
  EXPECT_TRUE(WaitPeerClosed(silent));
  ::close(silent);
  for (size_t i = 0; i < callers.size(); ++i) EXPECT_TRUE(Calls(*callers[i])) << "caller " << i;
  EXPECT_EQ(counter.count(ReclaimReason::kPressure), 1);
}

}  // namespace
}  // namespace kms::rpc
