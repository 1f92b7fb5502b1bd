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

TEST(ConnectionCreditTest, ProcessBudgetGrantsWithinItsLimitAndLetsOnePassHolderThrough) {
  BufferBudget process(40, 1);
  Grants grants;
  {
    // Two connections share the process budget; their own budgets never bind here.
    ConnectionCredit x(1000, process), y(1000, process);
    StreamCredit a = Stream(1), b = Stream(3), c = Stream(1), d = Stream(3);
    x.StartReceiving(&a);
    x.StartReceiving(&b);
    y.StartReceiving(&c);
    y.StartReceiving(&d);
    // What arrives within the initial window is charged, and credit for it fits: 10 + 10 each.
    EXPECT_TRUE(x.Receive(&a, 10));
    EXPECT_TRUE(y.Receive(&c, 10));
    EXPECT_EQ(process.used(), 40u);

    // The budget is full: only the oldest stream of a connection holding the one pass gets
    // credit, past the limit. Bytes sent unasked are charged all the same: they are read.
    EXPECT_TRUE(x.Receive(&a, 10));
    EXPECT_TRUE(a.pass);
    EXPECT_FALSE(x.Receive(&b, 10));  // not the oldest of x
    EXPECT_FALSE(y.Receive(&c, 10));  // the oldest of y, but the pass is taken
    EXPECT_TRUE(x.waits_for_process());
    EXPECT_TRUE(y.waits_for_process());
    EXPECT_EQ(process.used(), 60u);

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

// Over the process limit, a connection over its fair share gives up the calls holding the most
// and furthest from complete, never a whole message nor the pass holder; one within its share
// keeps all it holds.
TEST(ConnectionCreditTest, ShedsTheCostliestLeastCompleteWhileOverTheLimitAndItsShare) {
  BufferBudget process(40, 1);
  Grants grants;
  ConnectionCredit x(1000, process), y(1000, process);
  StreamCredit a = Stream(1), b = Stream(3), c = Stream(5), d = Stream(7), e = Stream(1);
  for (StreamCredit* s : {&a, &b, &c, &d}) x.StartReceiving(s);
  y.StartReceiving(&e);
  EXPECT_TRUE(y.Receive(&e, 5));    // 5 held + 5 credit
  EXPECT_TRUE(x.Receive(&a, 10));   // 10 + 10
  EXPECT_FALSE(x.Receive(&b, 10));  // full from here: charged as read, credit withheld
  EXPECT_FALSE(x.Receive(&c, 10));
  EXPECT_FALSE(x.Receive(&d, 20));
  EXPECT_TRUE(x.Receive(&a, 10));  // the oldest takes the pass
  ASSERT_TRUE(a.pass);
  EXPECT_EQ(process.used(), 80u);
  EXPECT_EQ(process.FairShare(), 20u);  // two connections hold bytes

  a.remaining = 900;  // furthest of all, but it holds the pass
  b.remaining = 0;    // its whole message is here: it is served, whatever it holds
  c.remaining = 1000;
  d.remaining = 5;  // holds more than c, but is nearly complete
  std::vector<int32_t> shed;
  auto end = [&](StreamCredit* s) {
    shed.push_back(s->stream_id);
    x.Forget(s, grants.Func());
  };
  // x holds 40 without its pass holder: c goes first (far from complete), then d; then 10 is
  // left, within the share.
  EXPECT_EQ(x.Shed(end), 2u);
  EXPECT_THAT(shed, ::testing::ElementsAre(5, 7));
  EXPECT_EQ(x.charged(), 40u);  // a's 30 (pass) and b's 10
  // y holds 10, within its share: nothing to shed however far e is from complete.
  e.remaining = 10000;
  EXPECT_EQ(y.Shed([](StreamCredit*) { ADD_FAILURE() << "y shed a stream"; }), 0u);

  // Under the limit nobody sheds, whatever it holds.
  x.Forget(&a, grants.Func());
  EXPECT_FALSE(process.Over());
  EXPECT_EQ(x.Shed([](StreamCredit*) { ADD_FAILURE() << "shed under the limit"; }), 0u);
  x.Forget(&b, grants.Func());
  y.Forget(&e, grants.Func());
  EXPECT_EQ(process.used(), 0u);
  EXPECT_EQ(process.FairShare(), 40u);  // nobody holds anything
}

// What a stalled stream costs beyond its bytes and the replies a connection has queued are
// charged too, and given back: by Release, by SetReplyBytes, and when the connection goes.
TEST(ConnectionCreditTest, ChargesStreamOverheadAndQueuedReplies) {
  BufferBudget process(1000, 1);
  Grants grants;
  StreamCredit a = Stream(1), b = Stream(3);
  {
    ConnectionCredit x(1000, process);
    x.StartReceiving(&a);
    x.StartReceiving(&b);
    x.ChargeOverhead(&a, 100);
    x.SetReplyBytes(300);
    EXPECT_EQ(process.used(), 400u);
    EXPECT_EQ(process.FairShare(), 1000u);  // one holder
    x.StopReceiving(&a, grants.Func());
    x.Release(&a, grants.Func());
    EXPECT_EQ(process.used(), 300u);
    x.SetReplyBytes(50);
    EXPECT_EQ(process.used(), 50u);
    x.ChargeOverhead(&b, 100);
    EXPECT_EQ(x.charged(), 150u);
  }
  EXPECT_EQ(process.used(), 0u);
  EXPECT_EQ(process.FairShare(), 1000u);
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
