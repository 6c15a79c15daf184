/*
 * Checks the queue of input waiting for the terminal, where bytes lie in sending order and a
 * parallel list of runs says which key owns how many of them. Reserving makes room, consuming
 * takes bytes from the front, and withdrawing or replacing edits the bytes of one key in the
 * middle. After each step the tests compare both the text and the runs, since the two must agree
 * and neighbouring runs must not share a key. Snapshots are checked against the same rules.
 */
#include "pty/pending_input_queue.h"
#include "core/tests/test_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talvenrik {
namespace {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

using test_support::rawBytes;

std::string unsentText(const PendingInputQueue& queue) {
  return std::string(reinterpret_cast<const char*>(queue.data.get()) + queue.readOffset, queue.unsent());
}

Runs runsOf(const PendingInputQueue& queue) {
  Runs runs;
  // Only the first segmentCount entries are in use.
  for (std::size_t i = 0; i < queue.segmentCount; ++i) runs.emplace_back(queue.segments[i].key, queue.segments[i].bytes);
  return runs;
}

// Appends each (key, text) in order.
PendingInputQueue queueOf(const std::vector<std::pair<std::uint64_t, std::string>>& parts) {
  PendingInputQueue queue;
  // EXPECT is used because ASSERT returns without a value, which a function that returns a queue
  // does not allow.
  for (const auto& [key, text] : parts) EXPECT_TRUE(queue.append(rawBytes(text), text.size(), key));
  return queue;
}

TEST(PendingInputQueueTest, ReserveRefusesPastTheByteAndRunLimits) {
  PendingInputQueue queue;
  EXPECT_TRUE(queue.reserve(0, 9));
  EXPECT_TRUE(queue.reserve(PendingInputQueue::kMaxBytes, 1));
  EXPECT_FALSE(queue.reserve(PendingInputQueue::kMaxBytes + 1, 1));
  for (std::uint64_t key = 1; key <= PendingInputQueue::kMaxSegments; ++key) {
    ASSERT_TRUE(queue.append(rawBytes("x"), 1, key));
  }
  EXPECT_FALSE(queue.reserve(1, 999));                                 // a 129th run
  EXPECT_TRUE(queue.reserve(1, PendingInputQueue::kMaxSegments));       // joins the last run
  // Key 128 owns the last run, so the run limit is no obstacle here. The bytes are: 128 waiting
  // plus the limit less 127 is one too many.
  EXPECT_FALSE(queue.reserve(PendingInputQueue::kMaxBytes - 127, 128));  // 128 bytes already wait
}

TEST(PendingInputQueueTest, ReserveGrowsByDoublingFrom256AndReusesSentSpace) {
  PendingInputQueue queue;
  ASSERT_TRUE(queue.reserve(1, 1));
  EXPECT_EQ(queue.capacity, 256u);
  ASSERT_TRUE(queue.append(rawBytes(std::string(200, 'a')), 200, 1));
  queue.consume(150);
  // 50 unsent bytes plus 200 make 250, which fits in 256, but only 56 bytes are free behind them.
  // The unsent bytes therefore move to the front.
  ASSERT_TRUE(queue.reserve(200, 1));  // fits once the sent 150 bytes are reused
  EXPECT_EQ(queue.capacity, 256u);
  EXPECT_EQ(queue.readOffset, 0u);
  ASSERT_TRUE(queue.reserve(1000, 1));
  // 50 + 1000 = 1050, so the capacity doubles from 256 past 512 and 1024 to 2048.
  EXPECT_EQ(queue.capacity, 2048u);
  EXPECT_EQ(unsentText(queue), std::string(50, 'a'));
}

// Consuming 4 bytes uses up "abc" and one byte of the next run, leaving one byte each for keys 2
// and 1. Once all is consumed, offset and size return to 0, which makes the whole buffer usable
// again.
TEST(PendingInputQueueTest, ConsumeCreditsRunsInOrderAndResetsWhenEmpty) {
  PendingInputQueue queue = queueOf({{1, "abc"}, {2, "de"}, {1, "f"}});
  queue.consume(4);
  EXPECT_EQ(unsentText(queue), "ef");
  EXPECT_EQ(runsOf(queue), (Runs{{2, 1}, {1, 1}}));
  queue.consume(2);
  EXPECT_EQ(queue.unsent(), 0u);
  EXPECT_EQ(queue.readOffset, 0u);
  EXPECT_EQ(queue.size, 0u);
  EXPECT_EQ(queue.segmentCount, 0u);
}

TEST(PendingInputQueueTest, WithdrawRemovesOneKeyAndJoinsTheRunsAroundIt) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::string>> parts;
    std::uint64_t key;
    std::uint64_t removed;
    std::string left;
    Runs runs;
  };
  // Taking out "XY" brings two runs of key 1 together, and they must become one run of 4 bytes.
  // Key 0 follows the same rule, and a key without a run removes 0 bytes.
  const std::vector<Case> cases = {
      {{{1, "ab"}, {2, "XY"}, {1, "cd"}}, 2, 2, "abcd", {{1, 4}}},
      {{{1, "ab"}, {2, "XY"}, {1, "cd"}}, 1, 4, "XY", {{2, 2}}},
      {{{1, "ab"}, {2, "XY"}}, 3, 0, "abXY", {{1, 2}, {2, 2}}},
      {{{0, "h"}, {2, "XY"}, {0, "i"}, {3, "z"}}, 2, 2, "hiz", {{0, 2}, {3, 1}}},
  };
  for (const Case& c : cases) {
    PendingInputQueue queue = queueOf(c.parts);
    EXPECT_EQ(queue.withdraw(c.key), c.removed);
    EXPECT_EQ(unsentText(queue), c.left);
    EXPECT_EQ(runsOf(queue), c.runs);
  }
}

TEST(PendingInputQueueTest, WithdrawAfterPartialSendKeepsOnlyUnsentBytes) {
  PendingInputQueue queue = queueOf({{1, "abc"}, {2, "XY"}, {1, "d"}});
  queue.consume(2);  // "ab" went out
  EXPECT_EQ(queue.withdraw(2), 2u);
  EXPECT_EQ(unsentText(queue), "cd");
  // One byte of "abc" is left after the send; it joins "d" in a run of 2.
  EXPECT_EQ(runsOf(queue), (Runs{{1, 2}}));
}

TEST(PendingInputQueueTest, ReplacePutsHostBytesAtTheKeysFirstRun) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::string>> parts;
    std::string replacement;
    bool ok;
    std::string left;
    Runs runs;
  };
  // In the first case both runs of key 7 go, and the six new bytes take the place of the first
  // under key 0. "c" keeps its own run because key 0 now separates it from "ab".
  const std::vector<Case> cases = {
      {{{1, "ab"}, {7, "PASTE"}, {1, "c"}, {7, "MORE"}}, "\x1b[201~", true, "ab\x1b[201~c", {{1, 2}, {0, 6}, {1, 1}}},
      {{{1, "ab"}}, "END123", true, "abEND123", {{1, 2}, {0, 6}}},     // no run of the key: at the end
      {{{0, "h"}, {7, "xx"}}, "e", true, "he", {{0, 2}}},              // joins a host run before it
      {{{1, "ab"}, {7, "xx"}}, "", true, "ab", {{1, 2}}},              // empty replacement withdraws
      {{{7, "xx"}}, std::string(13, 'z'), false, "xx", {{7, 2}}},      // more than 12 bytes
  };
  for (const Case& c : cases) {
    PendingInputQueue queue = queueOf(c.parts);
    EXPECT_EQ(queue.replace(7, rawBytes(c.replacement), c.replacement.size()), c.ok) << c.left;
    // Checked for refused replacements too, which must leave text and runs as they were.
    EXPECT_EQ(unsentText(queue), c.left);
    EXPECT_EQ(runsOf(queue), c.runs);
  }
  PendingInputQueue queue = queueOf({{1, "a"}});
  EXPECT_FALSE(queue.replace(0, rawBytes("x"), 1));  // the host's own key
}

TEST(PendingInputQueueTest, ReplaceRefusesAListPast128RunsAndLeavesTheQueue) {
  PendingInputQueue queue;
  for (std::uint64_t key = 1; key <= PendingInputQueue::kMaxSegments; ++key) {
    ASSERT_TRUE(queue.append(rawBytes("x"), 1, key));
  }
  // Key 500 has no run: its replacement would be a 129th run at the end.
  EXPECT_FALSE(queue.replace(500, rawBytes("r"), 1));
  EXPECT_EQ(queue.segmentCount, PendingInputQueue::kMaxSegments);
  EXPECT_EQ(queue.unsent(), 128u);
  // Key 5's own run is replaced in place.
  EXPECT_TRUE(queue.replace(5, rawBytes("RR"), 2));
  EXPECT_EQ(queue.unsent(), 129u);
  EXPECT_EQ(queue.segments[4].key, 0u);
  EXPECT_EQ(queue.segments[4].bytes, 2u);
}

// A snapshot is valid only if its runs are not empty, neighbours have different keys, and the
// lengths add up exactly to the given length. With no runs, only length 0 fits.
TEST(PendingInputQueueTest, SnapshotsAreCheckedWhole) {
  const std::string bytes = "abcdef";
  using Entry = PendingInputQueue::Segment;
  struct Case {
    std::vector<Entry> segments;
    std::uint64_t length;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{{1, 3}, {2, 3}}, 6, true},
      {{{1, 3}, {2, 2}}, 6, false},  // one byte short of the length
      {{{1, 3}, {1, 3}}, 6, false},  // neighbours of one key
      {{{1, 0}, {2, 6}}, 6, false},  // an empty run
      {{{1, 7}}, 6, false},          // past the length
      {{}, 0, true},
      {{}, 6, false},
  };
  for (const Case& c : cases) {
    const InputQueueSnapshot snapshot =
        makeInputQueueSnapshot(rawBytes(bytes), c.length, c.segments.data(), c.segments.size());
    EXPECT_EQ(snapshot.valid, c.valid) << c.segments.size() << " runs, length " << c.length;
  }
  // 129 runs of one byte; the list is one entry longer than a queue can hold.
  std::vector<Entry> tooMany(PendingInputQueue::kMaxSegments + 1, Entry{1, 1});
  EXPECT_FALSE(makeInputQueueSnapshot(rawBytes(bytes), 129, tooMany.data(), tooMany.size()).valid);
  // The temporary vector lives until the end of this statement, so its pointer is good only for
  // the call itself.
  const InputQueueSnapshot good = makeInputQueueSnapshot(rawBytes(bytes), 6, std::vector<Entry>{{4, 6}}.data(), 1);
  ASSERT_TRUE(good.valid);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(good.bytes.get()), 6), bytes);
}

}  // namespace
}  // namespace talvenrik
