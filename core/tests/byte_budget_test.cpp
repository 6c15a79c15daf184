/*
 * Checks that a charge takes bytes from a client budget and an aggregate budget together or from
 * neither, and gives them back exactly once. The tests watch the used counters and the shared_ptr
 * reference counts through charge, move, release and destruction.
 */
#include "core/byte_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace talvenrik {
namespace {

std::shared_ptr<ByteBudget> budget(std::uint64_t limit, std::uint64_t used) {
  return std::make_shared<ByteBudget>(ByteBudget{limit, used});
}

TEST(ByteBudgetTest, ChargeKeepsEachReserveFree) {
  struct Case {
    std::uint64_t n;
    bool charged;
  };
  // With 80 of 100 used and a reserve of 10, ten bytes can still be charged. Eleven would cut into
  // the reserve, and a charge of zero is refused although there is room.
  for (const Case c : {Case{10, true}, Case{11, false}, Case{0, false}}) {
    auto client = budget(100, 80);
    auto aggregate = budget(100, 80);
    BudgetCharge charge;
    EXPECT_EQ(charge.charge(client, 10, aggregate, 10, c.n), c.charged) << c.n;
    EXPECT_EQ(charge.held(), c.charged);
    EXPECT_EQ(client->used, c.charged ? 90u : 80u);
    EXPECT_EQ(aggregate->used, c.charged ? 90u : 80u);
  }
}

TEST(ByteBudgetTest, ChargeRefusesMissingSharedOrInconsistentBudgets) {
  auto one = budget(100, 0);
  BudgetCharge charge;
  // One object may not stand on both sides of a charge.
  EXPECT_FALSE(charge.charge(one, 0, one, 0, 1));
  EXPECT_FALSE(charge.charge(one, 0, nullptr, 0, 1));
  EXPECT_FALSE(charge.charge(nullptr, 0, one, 0, 1));
  // A reserve above the limit, or more used than the limit allows.
  EXPECT_FALSE(charge.charge(budget(10, 0), 11, budget(100, 0), 0, 1));
  // Here 95 used plus a reserve of 10 passes the limit of 100, so an unsigned 100 - 10 - 95 would
  // wrap to a huge amount of room.
  EXPECT_FALSE(charge.charge(budget(100, 95), 10, budget(100, 0), 0, 1));
  EXPECT_EQ(one->used, 0u);
  EXPECT_FALSE(charge.held());
}

TEST(ByteBudgetTest, ReleaseGivesBytesBackOnceAndDropsReferences) {
  auto client = budget(1000, 0);
  auto aggregate = budget(1000, 100);
  {
    BudgetCharge charge;
    ASSERT_TRUE(charge.charge(client, 0, aggregate, 0, 300));
    // Held: a second charge on the same record is refused rather than lost.
    EXPECT_FALSE(charge.charge(client, 0, aggregate, 0, 1));
    EXPECT_EQ(client.use_count(), 2);
    BudgetCharge moved = std::move(charge);
    EXPECT_FALSE(charge.held());
    moved.release();
    EXPECT_EQ(client->used, 0u);
    EXPECT_EQ(aggregate->used, 100u);
    EXPECT_EQ(client.use_count(), 1);
    moved.release();
    EXPECT_EQ(aggregate->used, 100u);

    // Left held on purpose, so that the closing brace has 50 bytes to return.
    ASSERT_TRUE(moved.charge(client, 0, aggregate, 0, 50));
  }
  // Destroying a held charge gives its bytes back.
  EXPECT_EQ(client->used, 0u);
  EXPECT_EQ(aggregate->used, 100u);
}

TEST(ByteBudgetTest, SingleChargeReleasesItsOneBudget) {
  auto terminalBudget = budget(1000, 400);
  {
    // The 400 bytes are already in the used counter, and the charge only takes over the duty to
    // give them back.
    SingleBudgetCharge charge(terminalBudget, 400);
    SingleBudgetCharge other = std::move(charge);
    EXPECT_EQ(charge.amount(), 0u);
    // One reference is the test's own and the other is held by the new owner. The moved-from
    // charge keeps none.
    EXPECT_EQ(terminalBudget.use_count(), 2);
  }
  EXPECT_EQ(terminalBudget->used, 0u);
  EXPECT_EQ(terminalBudget.use_count(), 1);
}

}  // namespace
}  // namespace talvenrik
