// The connection's flow-control credit, fed byte counts directly.
#include "pkg/rpc/flow_credit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/rpc/buffer_budget.h"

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
  BufferBudget process(SIZE_MAX, 1);
  ConnectionCredit credit(10, process);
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
  BufferBudget process(SIZE_MAX, 1);
  ConnectionCredit credit(4, process);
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

TEST(ConnectionCreditTest, ProcessBudgetAdmitsWindowsAndLetsOnePassHolderThrough) {
  BufferBudget process(40, 1);
  Grants grants;
  {
    // Two connections share the process budget; their own budgets never bind here.
    ConnectionCredit x(1000, process), y(1000, process);
    StreamCredit a = Stream(1), b = Stream(3), c = Stream(1), d = Stream(3), e = Stream(5);
    x.StartReceiving(&a);
    x.StartReceiving(&b);
    y.StartReceiving(&c);
    y.StartReceiving(&d);
    y.StartReceiving(&e);
    EXPECT_TRUE(x.Admit(&a, 10));
    EXPECT_TRUE(x.Admit(&b, 10));
    EXPECT_TRUE(y.Admit(&c, 10));
    EXPECT_TRUE(y.Admit(&d, 10));
    EXPECT_FALSE(y.Admit(&e, 10));  // its window does not fit: refused, nothing charged
    EXPECT_EQ(process.used(), 40u);
    y.StopReceiving(&e, grants.Func());

    // The budget is full: only the oldest stream of a connection holding the one pass gets
    // credit, past the limit.
    EXPECT_TRUE(x.Receive(&a, 10));
    EXPECT_TRUE(a.pass);
    EXPECT_FALSE(x.Receive(&b, 10));  // not the oldest of x
    EXPECT_FALSE(y.Receive(&c, 10));  // the oldest of y, but the pass is taken
    EXPECT_TRUE(x.waits_for_process());
    EXPECT_TRUE(y.waits_for_process());
    EXPECT_EQ(process.used(), 50u);

    // a has its request: its pass and unused window go back, and b, now the oldest, takes the
    // pass at once; then a's bytes are freed.
    x.StopReceiving(&a, grants.Func());
    EXPECT_THAT(grants.got, ::testing::ElementsAre(std::make_pair(3, size_t{10})));
    EXPECT_TRUE(b.pass);
    x.Release(&a, grants.Func());
    EXPECT_EQ(process.used(), 40u);
    // y learns of room only by retrying: none yet (full, pass taken).
    y.Retry(grants.Func());
    EXPECT_TRUE(y.waits_for_process());
    EXPECT_EQ(grants.got.size(), 1u);

    // b is done and freed: room for c without a pass.
    x.Forget(&b, grants.Func());
    EXPECT_EQ(process.used(), 20u);
    EXPECT_EQ(process.passes_used(), 0u);
    y.Retry(grants.Func());
    EXPECT_THAT(grants.got.back(), ::testing::Pair(1, size_t{10}));
    EXPECT_FALSE(c.pass);
    EXPECT_FALSE(y.waits_for_process());
    EXPECT_EQ(process.used(), 30u);
    // y goes away with c and d still receiving.
  }
  EXPECT_EQ(process.used(), 0u);
  EXPECT_EQ(process.passes_used(), 0u);
}

TEST(BufferBudgetTest, ChargesUpToTheLimitAndPassesUpToTheirCount) {
  BufferBudget budget(100, 2);
  EXPECT_TRUE(budget.TryCharge(60));
  EXPECT_FALSE(budget.TryCharge(41));
  EXPECT_TRUE(budget.TryCharge(40));
  EXPECT_FALSE(budget.TryCharge(1));
  EXPECT_FALSE(budget.TryCharge(SIZE_MAX));  // no overflow past the limit
  budget.Charge(5);                          // a pass holder's
  EXPECT_EQ(budget.used(), 105u);
  budget.Credit(105);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(budget.TryTakePass());
  EXPECT_TRUE(budget.TryTakePass());
  EXPECT_FALSE(budget.TryTakePass());
  budget.ReturnPass();
  EXPECT_TRUE(budget.TryTakePass());
}

}  // namespace
}  // namespace kms::rpc::internal
