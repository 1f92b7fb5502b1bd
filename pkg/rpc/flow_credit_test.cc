// The connection's flow-control credit, fed byte counts directly.
#include "pkg/rpc/flow_credit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kms::rpc::internal {
namespace {

StreamCredit Stream(int32_t id) {
  StreamCredit s;
  s.stream_id = id;
  return s;
}

// Grants as the credit hands them out.
struct Grants {
  std::vector<std::pair<int32_t, size_t>> got;
  auto Func() {
    return [this](int32_t id, size_t n) { got.emplace_back(id, n); };
  }
};

TEST(ConnectionCreditTest, WithholdsPastTheBudgetExceptForTheOldestStream) {
  ConnectionCredit credit(10);
  StreamCredit a = Stream(1), b = Stream(3), c = Stream(5);
  credit.StartReceiving(&a);
  credit.StartReceiving(&b);
  credit.StartReceiving(&c);
  Grants grants;

  EXPECT_TRUE(credit.Receive(&a, 8));   // within the budget
  EXPECT_FALSE(credit.Receive(&b, 4));  // 12 > 10 and b is not the oldest
  EXPECT_FALSE(credit.Receive(&c, 2));
  EXPECT_FALSE(credit.Receive(&b, 1));  // more owed to the same stream
  EXPECT_TRUE(credit.Receive(&a, 5));   // the oldest always gets its credit
  EXPECT_EQ(credit.buffered(), 20u);
  EXPECT_EQ(credit.stalled(), 2u);
  EXPECT_EQ(b.owed, 5u);

  // a completes: it leaves the queue (b becomes the oldest and gets its credit even though the
  // connection is still over budget), then frees its 13 bytes (back within: c gets its credit).
  credit.StopReceiving(&a, grants.Func());
  EXPECT_THAT(grants.got, ::testing::ElementsAre(std::make_pair(3, size_t{5})));
  credit.Release(&a, grants.Func());
  EXPECT_THAT(grants.got,
              ::testing::ElementsAre(std::make_pair(3, size_t{5}), std::make_pair(5, size_t{2})));
  EXPECT_EQ(credit.buffered(), 7u);
  EXPECT_EQ(credit.stalled(), 0u);
}

TEST(ConnectionCreditTest, ForgettingAStalledStreamDropsItsDebt) {
  ConnectionCredit credit(4);
  StreamCredit a = Stream(1), b = Stream(3);
  credit.StartReceiving(&a);
  credit.StartReceiving(&b);
  Grants grants;
  EXPECT_TRUE(credit.Receive(&a, 4));
  EXPECT_FALSE(credit.Receive(&b, 3));
  EXPECT_EQ(credit.stalled(), 1u);
  // b is reset by the client: nothing is granted to a stream that is gone.
  credit.Forget(&b, grants.Func());
  EXPECT_EQ(credit.stalled(), 0u);
  EXPECT_EQ(credit.buffered(), 4u);
  EXPECT_TRUE(grants.got.empty());
  credit.Forget(&a, grants.Func());
  EXPECT_EQ(credit.buffered(), 0u);
}

}  // namespace
}  // namespace kms::rpc::internal
