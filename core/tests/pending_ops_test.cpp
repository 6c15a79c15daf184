/*
 * Exercises a table of limited size that files requests and tracks pending operations. Adding a
 * request calls a start handler and hands back an index and a generation; completing takes that
 * pair back and lets another handler decide the result and free the slot. Expiry and lookup work
 * on a separate operations array, which the tests fill by hand. Stub handlers count calls, refuse,
 * or call back into the table, so their counters show which refusals came before a handler ran.
 */
#include "core/pending_ops.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace talvenrik {
namespace {

constexpr std::uint64_t kOwner = 0xA11CE;

// The three numbers act as the key and body fills the rest, so two requests differing only in body
// share a key yet count as different requests.
PendingRequest request(std::int32_t first, std::uint64_t second, std::uint64_t third, std::uint8_t body = 0) {
  PendingRequest r;
  r.first = first;
  r.second = second;
  r.third = third;
  r.rest.fill(body);
  return r;
}

// Counts the operations it was asked to start; refuses with a set code.
class CountingStart final : public PendingStartHandler {
 public:
  int started = 0;
  std::uint8_t refusal = 0;
  // The status holds the code first and the ok flag second: a refusal is {42, 0}, a success {0,
  // 1}. Refused starts are not counted.
  PendingStatus start(const PendingRequest&) override {
    if (refusal != 0) return {refusal, 0};
    ++started;
    return {0, 1};
  }
};

class PendingOpTableTest : public ::testing::Test {
 protected:
  // Two request slots and four operations, small enough for a third distinct request to find the
  // table full.
  std::unique_ptr<PendingOpTable> table = PendingOpTable::create(kOwner, 2, 4);
  CountingStart start;
};

TEST_F(PendingOpTableTest, AddHandsOutSlotsWithFreshGenerations) {
  ASSERT_NE(table, nullptr);
  const PendingAdded first = table->add(request(1, 10, 20), start);
  const PendingAdded second = table->add(request(2, 10, 20), start);
  EXPECT_TRUE(first.status.ok);
  EXPECT_TRUE(second.status.ok);
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(second.index, 1u);
  // Generations count up across the whole table, not per slot, so the second slot starts at 2.
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(start.started, 2);
}

// The start handler runs only for an add the table will keep: a refused add
// must not leave a started operation behind, and a repeat must not start
// the same work twice.
TEST_F(PendingOpTableTest, StartRunsOnlyAfterEveryCheckPasses) {
  struct Case {
    PendingRequest request;
    std::uint8_t code;
    bool ok;
  };
  ASSERT_TRUE(table->add(request(1, 10, 20, 0xAA), start).status.ok);
  const Case cases[] = {
      {request(0, 1, 1), kPendingBadRequest, false},
      {request(-5, 1, 1), kPendingBadRequest, false},
      {request(1, 10, 20, 0xBB), kPendingConflict, false},  // same key, different request
      {request(1, 10, 20, 0xAA), 0, true},                  // the same request again
  };
  for (const Case& c : cases) {
    const PendingAdded added = table->add(c.request, start);
    EXPECT_EQ(added.status.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(added.status.code, c.code);
    }
  }
  // Still 1 from the first add: the three refusals and the accepted repeat never reached the
  // handler.
  EXPECT_EQ(start.started, 1);

  ASSERT_TRUE(table->add(request(2, 0, 0), start).status.ok);
  const PendingAdded full = table->add(request(3, 0, 0), start);
  EXPECT_FALSE(full.status.ok);
  EXPECT_EQ(full.status.code, kPendingNoSlot);
  EXPECT_EQ(start.started, 2);

  // A table with no slots can still be created; it just refuses every valid request.
  auto empty = PendingOpTable::create(kOwner, 0, 0);
  EXPECT_EQ(empty->add(request(1, 0, 0), start).status.code, kPendingNoSlot);
  EXPECT_EQ(start.started, 2);
}

TEST_F(PendingOpTableTest, AStartRefusalIsPassedOnAndNothingIsFiled) {
  start.refusal = 42;
  const PendingAdded refused = table->add(request(1, 1, 1), start);
  EXPECT_FALSE(refused.status.ok);
  EXPECT_EQ(refused.status.code, 42);
  // Generation 0 marks a free slot, so a refused start must leave it at 0.
  EXPECT_EQ(table->requests()[0].generation, 0u);
  start.refusal = 0;
  EXPECT_EQ(table->add(request(1, 1, 1), start).generation, 1u);  // the generation was not spent
}

struct CompleteWith final : PendingCompleteHandler {
  std::uint16_t result = 0x100;
  bool freeSlot = false;
  int calls = 0;
  // The handler frees the slot itself by zeroing its generation. Its result packs ok into bit 8
  // and the code into the low byte, so 0x100 is success with code 0.
  std::uint16_t complete(PendingRequestSlot& slot) override {
    ++calls;
    if (freeSlot) slot.generation = 0;
    return result;
  }
};

TEST_F(PendingOpTableTest, CompleteChecksTheHandleGeneration) {
  const PendingAdded added = table->add(request(1, 1, 1), start);
  CompleteWith handler;
  struct Case {
    std::uint32_t index;
    std::uint64_t generation;
  };
  // In turn: generation 0, a generation not yet issued, an index past the two slots, and a slot
  // that was never filled.
  for (const Case c : {Case{added.index, 0}, Case{added.index, added.generation + 1}, Case{7, added.generation},
                       Case{1, added.generation}}) {
    const PendingStatus stale = table->complete(c.index, c.generation, handler);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.code, kPendingStale);
  }
  EXPECT_EQ(handler.calls, 0);

  // A failed completion keeps the request filed, which is why the same handle works again in the
  // next call.
  handler.result = 0x0005;  // not ok: the low byte is the code
  EXPECT_EQ(table->complete(added.index, added.generation, handler).code, 5);
  handler.result = 0x0100;
  handler.freeSlot = true;
  EXPECT_TRUE(table->complete(added.index, added.generation, handler).ok);
  // Freed: the old handle is stale now, and the slot is reused under a new
  // generation.
  EXPECT_EQ(table->complete(added.index, added.generation, handler).code, kPendingStale);
  const PendingAdded reused = table->add(request(9, 9, 9), start);
  EXPECT_EQ(reused.index, added.index);
  EXPECT_NE(reused.generation, added.generation);
}

// Calls add and expire from inside a completion, while the table is still working on the outer
// call.
struct ReenteringComplete final : PendingCompleteHandler {
  PendingOpTable* table = nullptr;
  CountingStart* start = nullptr;
  std::uint8_t seenCode = 0;
  std::uint16_t complete(PendingRequestSlot&) override {
    const PendingAdded nested = table->add(request(5, 5, 5), *start);
    seenCode = nested.status.code;
    // One field covers both nested calls: it keeps the busy code from add only if expire was
    // refused as busy too.
    if (table->expire(100).code != kPendingBusy) seenCode = 0;
    return 0x100;
  }
};

TEST_F(PendingOpTableTest, ReentryIsRefusedAsBusy) {
  const PendingAdded added = table->add(request(1, 1, 1), start);
  ReenteringComplete handler;
  handler.table = table.get();
  handler.start = &start;
  EXPECT_TRUE(table->complete(added.index, added.generation, handler).ok);
  EXPECT_EQ(handler.seenCode, kPendingBusy);
  EXPECT_EQ(start.started, 1);
  EXPECT_TRUE(table->add(request(5, 5, 5), start).status.ok);  // busy is cleared again
}

struct CountingCompletion final : PendingCompletion {
  // The count lives outside the object because the table destroys a completion once it has
  // expired.
  int* expired;
  explicit CountingCompletion(int* counter) : expired(counter) {}
  void expire(std::uint64_t) override { ++*expired; }
};

TEST_F(PendingOpTableTest, ExpireRunsDueWaitersOnceAndRefusesAClockGoingBack) {
  int expired = 0;
  auto operations = table->operations();
  // With the clock at 100, the deadlines 50 and 100 are both due, since a deadline equal to the
  // current time counts; 200 keeps waiting.
  const std::uint64_t deadlines[] = {50, 100, 200};
  for (std::size_t i = 0; i < 3; ++i) {
    operations[i].inUse = true;
    operations[i].state = kPendingWaiting;
    operations[i].deadline = deadlines[i];
    operations[i].completion = std::make_unique<CountingCompletion>(&expired);
  }
  operations[3].inUse = false;  // a free slot is never touched
  operations[3].state = kPendingWaiting;

  EXPECT_TRUE(table->expire(100).ok);
  EXPECT_EQ(expired, 2);
  EXPECT_EQ(operations[0].state, kPendingExpired);
  EXPECT_EQ(operations[0].completion, nullptr);
  EXPECT_EQ(operations[2].state, kPendingWaiting);

  EXPECT_TRUE(table->expire(100).ok);  // the same time again expires nothing
  EXPECT_EQ(expired, 2);
  // The table remembers the latest time it was given: 100 may be repeated, but 99 is refused.
  const PendingStatus backwards = table->expire(99);
  EXPECT_FALSE(backwards.ok);
  EXPECT_EQ(backwards.code, kPendingClockBackwards);
  EXPECT_TRUE(table->expire(200).ok);
  EXPECT_EQ(expired, 3);
}

TEST_F(PendingOpTableTest, FindMatchesHandleOwnerAndKey) {
  auto operations = table->operations();
  operations[2].inUse = true;
  operations[2].handle = {7, 8, kOwner};
  operations[2].key = {1, 2};

  const PendingFound found = table->find({7, 8, kOwner}, {1, 2});
  EXPECT_TRUE(found.status.ok);
  EXPECT_EQ(found.operation, &operations[2]);

  // A known handle with the wrong key is a conflict, not a miss.
  const PendingFound otherKey = table->find({7, 8, kOwner}, {1, 3});
  EXPECT_FALSE(otherKey.status.ok);
  EXPECT_EQ(otherKey.status.code, kPendingConflict);

  // An unknown handle of the right owner is no error: the status is ok and the operation is null,
  // so callers must check both.
  const PendingFound none = table->find({7, 9, kOwner}, {1, 2});
  EXPECT_TRUE(none.status.ok);
  EXPECT_EQ(none.operation, nullptr);

  // An all-zero handle and handles naming another owner are refused outright, even though 7, 8
  // matches a filed operation.
  for (const PendingHandle foreign : {PendingHandle{0, 0, kOwner}, PendingHandle{7, 8, 0}, PendingHandle{7, 8, 1}}) {
    const PendingFound refused = table->find(foreign, {1, 2});
    EXPECT_FALSE(refused.status.ok);
    EXPECT_EQ(refused.operation, nullptr);
  }
}

}  // namespace
}  // namespace talvenrik
