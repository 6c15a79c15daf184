/*
 * Checks the bookkeeping that outlives a single connection: the table of attachment records with
 * its grace period, the list of sent batches awaiting acknowledgement, and the order in which
 * bindings are served. The tests fill the structures directly and pass the clock in as a number,
 * so each boundary can be hit exactly.
 */
#include "protocol/attachment_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace talvenrik {
namespace {

// Builds a record with one retained pane. The client identity is the record's plus 100, so a
// mix-up of the two would show.
std::unique_ptr<AttachmentRecord> record(U128 identity, AttachmentRecord::LinkState state, uint64_t since) {
  auto r = std::make_unique<AttachmentRecord>();
  r->identity = identity;
  r->clientIdentity = {identity.low + 100, 0};
  r->linkState = state;
  r->awaitingSince = since;
  r->retainedPanes.push_back(std::make_unique<ClientFrameState>());
  return r;
}

TEST(AttachmentTable, ExpireAwaitingAndRemove) {
  AttachmentTable table;
  table.gracePeriod = 100;
  using S = AttachmentRecord::LinkState;
  table.records.push_back(record({1, 0}, S::Awaiting, 900));   // exactly the grace period ago
  table.records.push_back(record({2, 0}, S::Awaiting, 1200));  // stamped in the future
  table.records.push_back(record({3, 0}, S::Live, 0));         // not awaiting, however old
  table.records.push_back(record({4, 0}, S::Awaiting, 901));   // one microsecond short
  // With a grace period of 100, the record stamped 900 has waited 100 and goes, while 901 has
  // waited 99 and stays. The stamp 1200 lies ahead of the clock: a plain unsigned subtraction
  // would wrap to a huge age and expire it.
  table.expireAwaiting(1000);
  ASSERT_EQ(table.removed.size(), 1u);
  EXPECT_EQ(table.removed[0].identity, (U128{1, 0}));
  EXPECT_EQ(table.removed[0].clientIdentity, (U128{101, 0}));
  EXPECT_EQ(table.expiredCount, 1u);
  EXPECT_EQ(table.changeCount, 1u);
  ASSERT_EQ(table.records.size(), 3u);
  EXPECT_EQ(table.records[0]->identity, (U128{2, 0}));

  table.remove({3, 1});  // one half only
  EXPECT_EQ(table.records.size(), 3u);
  table.remove({3, 0});
  EXPECT_EQ(table.records.size(), 2u);
  // A removal by hand joins the same list as an expiry but leaves the expiry count alone.
  EXPECT_EQ(table.removed.size(), 2u);
  EXPECT_EQ(table.expiredCount, 1u);

  AttachmentRecord& r = *table.records[0];
  r.retainedPanes.push_back(std::make_unique<ClientFrameState>());
  // The retained state is picked by its address, so just one of the two entries goes.
  r.forgetCursor(r.retainedPanes[0].get());
  EXPECT_EQ(r.retainedPanes.size(), 1u);
}

TEST(SentBatches, DropAcknowledged) {
  SentBatches sent;
  for (uint64_t end : {10, 20, 30}) sent.batches.push_back({end, {1, 2}});
  sent.dropAcknowledged(5);
  EXPECT_EQ(sent.batches.size(), 3u);
  // The mark is inclusive: an acknowledgement of 20 drops the batch that ends at 20.
  sent.dropAcknowledged(20);
  ASSERT_EQ(sent.batches.size(), 1u);
  EXPECT_EQ(sent.batches[0].endMark, 30u);
}

TEST(BindingServiceOrder, GathersAfterTheLastAndSortsStably) {
  std::vector<uint64_t> sent = {500, 100, 100, 900};
  const bool work[] = {true, true, true, false};
  // After binding 2: 3, 4 (no work), 1, 2; ordered by sent bytes, ties keep order.
  EXPECT_EQ(bindingServiceOrder(sent, work, 2), (std::vector<uint32_t>{3, 2, 1}));
  // An idle binding is raised to within one largest frame of the busiest.
  std::vector<uint64_t> skewed = {10, 1'000'000};
  const bool both[] = {true, true};
  EXPECT_EQ(bindingServiceOrder(skewed, both, 0), (std::vector<uint32_t>{1, 2}));
  // Raised to 1,000,000 - 65,544 = 934,456, in the caller's own vector. It stays below the busy
  // binding, so binding 1 is still served first.
  EXPECT_EQ(skewed[0], 1'000'000u - 65544);
}

}  // namespace
}  // namespace talvenrik
