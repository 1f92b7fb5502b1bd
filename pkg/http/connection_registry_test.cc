#include "pkg/http/connection_registry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kms::http {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRegistry::Clock;

const Clock::time_point kT0 = Clock::time_point() + 1000h;

// Records being shed; the test plays the connection.
class Recorder : public ConnectionRegistry::Member {
 public:
  explicit Recorder(ConnectionRegistry& r) : registry_(r) {}
  ~Recorder() override { registry_.Remove(*this); }
  void Shed(CloseReason reason) override { shed.push_back(reason); }

  std::vector<CloseReason> shed;

 private:
  ConnectionRegistry& registry_;
};

// Past the connection limit, and when asked outright (accept out of descriptors), the
// connections that have done nothing for longest are shed, each once, never the newcomer.
TEST(ConnectionRegistryTest, DescriptorPressureShedsTheIdlest) {
  ConnectionRegistry registry(/*max_connections=*/3, /*memory_budget=*/0);
  std::vector<std::shared_ptr<Recorder>> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(std::make_shared<Recorder>(registry));
    registry.Add(c.back(), kT0 + std::chrono::seconds(i));
  }
  c[0]->Touch(kT0 + 10s);  // the oldest became active again: c[1] is now the idlest
  c.push_back(std::make_shared<Recorder>(registry));
  registry.Add(c.back(), kT0 + 11s);
  const std::vector<CloseReason> shed = {CloseReason::kDescriptorPressure};
  EXPECT_EQ(c[1]->shed, shed);
  for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(c[i]->shed.empty()) << i;

  // c[1] is on its way out and counts as one of the two: only the next idlest, c[2], follows.
  EXPECT_EQ(registry.ShedIdlest(2), 1u);
  EXPECT_EQ(c[1]->shed, shed);
  EXPECT_EQ(c[2]->shed, shed);
  EXPECT_TRUE(c[0]->shed.empty());
  EXPECT_TRUE(c[3]->shed.empty());
  // Nothing more while those two have not let go; once they have, c[0] is the idlest.
  EXPECT_EQ(registry.ShedIdlest(1), 0u);
  c.erase(c.begin() + 1, c.begin() + 3);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.ShedIdlest(1), 1u);
  EXPECT_EQ(c[0]->shed, shed);
  EXPECT_TRUE(c[1]->shed.empty());
}

// Bytes held by a member are charged while it lives and given back when it goes, whatever it
// still held; a connection being shed counts as freeing what it holds.
TEST(ConnectionRegistryTest, MemoryIsGivenBackByLeavingMembers) {
  ConnectionRegistry registry(100, 1000);
  auto a = std::make_shared<Recorder>(registry);
  auto b = std::make_shared<Recorder>(registry);
  registry.Add(a, kT0);
  registry.Add(b, kT0);
  ASSERT_TRUE(a->Acquire(700));
  ASSERT_TRUE(b->Acquire(200));
  EXPECT_EQ(registry.memory_used(), 900u);
  // b needs 300 more: a holds more than b would, so a is shed and b charged meanwhile.
  ASSERT_TRUE(b->Acquire(300));
  EXPECT_EQ(a->shed, std::vector<CloseReason>{CloseReason::kMemoryBudget});
  EXPECT_EQ(registry.memory_used(), 1200u);
  // More for b while a's bytes are still on their way back: they cover it.
  EXPECT_TRUE(b->Acquire(100));
  EXPECT_EQ(a->shed.size(), 1u);
  a.reset();
  EXPECT_EQ(registry.memory_used(), 600u);
  // b alone holds the most: it is refused, and nothing is charged.
  EXPECT_FALSE(b->Acquire(500));
  EXPECT_EQ(registry.memory_used(), 600u);
  b->Release(600);
  EXPECT_EQ(registry.memory_used(), 0u);
}

// Connections touch themselves on their own threads while another thread picks the idlest: the
// choice must stay safe however the times move under it (a sort over values that change while
// it runs can walk off the ends of its range).
TEST(ConnectionRegistryTest, PickingTheIdlestIsSafeWhileConnectionsTouchThemselves) {
  constexpr int kMembers = 3000;
  constexpr int kPicks = 1500;
  // Leaves at once when shed, as a closed connection does, so every pick sheds another.
  class Leaver : public Recorder {
   public:
    explicit Leaver(ConnectionRegistry& r) : Recorder(r), registry_(r) {}
    void Shed(CloseReason reason) override {
      Recorder::Shed(reason);
      registry_.Remove(*this);
    }

   private:
    ConnectionRegistry& registry_;
  };
  ConnectionRegistry registry(/*max_connections=*/kMembers + 1, /*memory_budget=*/0);
  std::vector<std::shared_ptr<Leaver>> c;
  for (int i = 0; i < kMembers; ++i) {
    c.push_back(std::make_shared<Leaver>(registry));
    registry.Add(c.back(), kT0);
  }
  std::atomic<bool> done{false};
  std::thread toucher([&] {
    uint64_t x = 88172645463325252ull;  // xorshift: cheap, deterministic times in any order
    while (!done.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 1000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c[x % kMembers]->Touch(kT0 + std::chrono::microseconds(x % 1000000));
      }
    }
  });
  size_t shed = 0;
  for (int i = 0; i < kPicks; ++i) shed += registry.ShedIdlest(1);
  done = true;
  toucher.join();
  EXPECT_EQ(shed, static_cast<size_t>(kPicks));
  size_t recorded = 0;
  for (const auto& r : c) recorded += r->shed.size();
  EXPECT_EQ(recorded, static_cast<size_t>(kPicks)) << "each member shed at most once";
  EXPECT_EQ(registry.size(), static_cast<size_t>(kMembers - kPicks));
}

}  // namespace
}  // namespace kms::http
