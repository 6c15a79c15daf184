/*
 * Checks how append stores bytes: which ones share a run, when sent space is reused before the
 * buffer grows, and where the run and byte limits stop it. The tests read the queue's fields
 * directly and compare the unsent text, which starts at readOffset.
 */
#include "pty/pending_input_queue.h"
#include "core/tests/test_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenrik {
namespace {

using test_support::rawBytes;

std::string unsentOf(const PendingInputQueue& table) {
  return std::string(reinterpret_cast<const char*>(table.data.get()) + table.readOffset, table.unsent());
}

// Only neighbouring bytes of one key share a run. "ab" and "cd" make one run of 4, but "e" of key
// 2 lies between them and "f", so "f" needs a third run to keep the order.
TEST(PendingInputQueueAppendTest, RunsOfOneKeyShareAnEntry) {
  PendingInputQueue table;
  ASSERT_TRUE(table.append(rawBytes("ab"), 2, 1));
  ASSERT_TRUE(table.append(rawBytes("cd"), 2, 1));
  ASSERT_TRUE(table.append(rawBytes("e"), 1, 2));
  ASSERT_TRUE(table.append(rawBytes("f"), 1, 1));
  EXPECT_EQ(unsentOf(table), "abcdef");
  ASSERT_EQ(table.segmentCount, 3u);
  EXPECT_EQ(table.segments[0].key, 1u);
  EXPECT_EQ(table.segments[0].bytes, 4u);
  EXPECT_EQ(table.segments[1].bytes, 1u);
  EXPECT_EQ(table.segments[2].key, 1u);
  EXPECT_EQ(table.capacity, PendingInputQueue::kInitialCapacity);
}

TEST(PendingInputQueueAppendTest, RefusesAnEntryBeyond128ButExtendsTheLast) {
  PendingInputQueue table;
  for (std::uint64_t key = 0; key < PendingInputQueue::kMaxSegments; ++key) ASSERT_TRUE(table.append(rawBytes("x"), 1, key));
  EXPECT_FALSE(table.append(rawBytes("y"), 1, 1000));
  EXPECT_EQ(table.unsent(), 128u);
  // The last run has key 127, so "z" needs no new entry and is accepted although the list is full.
  EXPECT_TRUE(table.append(rawBytes("z"), 1, PendingInputQueue::kMaxSegments - 1));
  EXPECT_EQ(table.segments[127].bytes, 2u);
}

TEST(PendingInputQueueAppendTest, MovesUnsentBytesForwardBeforeGrowingAndStopsAt32MiB) {
  PendingInputQueue table;
  const std::string block(200, 'a');
  ASSERT_TRUE(table.append(rawBytes(block), block.size(), 0));
  table.readOffset = 150;  // 150 bytes were sent
  // Changed together with readOffset, because the run lengths must add up to the unsent bytes: 200
  // - 150 = 50.
  table.segments[0].bytes = 50;
  ASSERT_TRUE(table.append(rawBytes(std::string(100, 'b')), 100, 0));
  EXPECT_EQ(table.capacity, 256u);  // reused the sent space instead of growing
  EXPECT_EQ(table.readOffset, 0u);
  EXPECT_EQ(unsentOf(table), std::string(50, 'a') + std::string(100, 'b'));

  ASSERT_TRUE(table.append(rawBytes(std::string(300, 'c')), 300, 0));
  // 150 unsent bytes and 300 new ones make 450, more than 256, so the capacity doubles once.
  EXPECT_EQ(table.capacity, 512u);

  std::vector<std::uint8_t> big(PendingInputQueue::kMaxBytes - table.unsent(), 0x11);
  ASSERT_TRUE(table.append(big.data(), big.size(), 0));
  EXPECT_EQ(table.capacity, PendingInputQueue::kMaxBytes);
  EXPECT_FALSE(table.append(rawBytes("!"), 1, 0));
  EXPECT_EQ(table.unsent(), PendingInputQueue::kMaxBytes);
}

}  // namespace
}  // namespace talvenrik
