/*
 * Checks how a growing byte buffer picks its capacity, refuses appends and hands over its storage.
 * Each append carries its own maximum length, and the capacity has to hold the content and a
 * closing NUL, so it never needs to exceed the maximum plus one. The tests compare content,
 * capacity and NUL after appends, and the storage pointer where nothing may move.
 */
#include "core/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {
namespace {

std::string_view contentOf(const ByteBuffer& b) { return {b.data, static_cast<size_t>(b.length)}; }

TEST(ByteBufferAppend, GrowthFollowsTheMaximum) {
  struct Step {
    size_t count;
    int32_t maximum;
    int32_t capacity;  // expected after the append
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the row that stops at the maximum plus one, 10 + 2000 bytes and the NUL need 2011, so 1024
  // doubles to 2048. The next 990 bytes need 3001, where doubling would give 4096 but the maximum
  // of 3000 caps it at 3001.
  const Case cases[] = {
      {"small maximum caps the first block", {{10, 100, 101}}},
      {"large maximum starts at 1024", {{10, 100000, 1024}}},
      {"maximum just below the first block", {{10, 1022, 1023}, {1012, 1022, 1023}}},
      {"first append of 1024 doubles at once", {{1024, 100000, 2048}}},
      {"doubling past the new length", {{10, 100000, 1024}, {1014, 100000, 2048}, {3100, 100000, 8192}}},
      {"doubling stops at maximum plus one", {{10, 3000, 1024}, {2000, 3000, 2048}, {990, 3000, 3001}}},
      {"room left means no growth", {{10, 100000, 1024}, {1013, 100000, 1024}}},
      {"last byte before the NUL forces growth", {{1023, 100000, 1024}, {1, 100000, 2048}}},
      {"empty append still keeps a NUL", {{0, 100, 101}}},
  };
  for (const Case& c : cases) {
    ByteBuffer b;
    std::string expected;
    for (const Step& step : c.steps) {
      // The letter depends on the length so far, so bytes copied to the wrong offset show up in
      // the comparison.
      const std::string bytes(step.count, static_cast<char>('a' + expected.size() % 26));
      ASSERT_TRUE(b.append(bytes.size(), bytes.data(), step.maximum)) << c.name;
      expected += bytes;
      EXPECT_EQ(b.capacity, step.capacity) << c.name;
      ASSERT_EQ(contentOf(b), expected) << c.name;
      EXPECT_EQ(b.data[b.length], '\0') << c.name;
    }
  }
}

TEST(ByteBufferAppend, RefusalLeavesTheBufferUnchanged) {
  struct Case {
    size_t count;
    int32_t maximum;
  };
  // The buffer holds 60 bytes when each of these is tried.
  const Case refused[] = {{41, 100}, {101, 100}, {1, 59}, {std::numeric_limits<size_t>::max(), 100}, {1, -1}};
  for (const Case& c : refused) {
    ByteBuffer b;
    const std::string start(60, 's');
    ASSERT_TRUE(b.append(start.size(), start.data(), 100));
    char* storage = b.data;
    // The largest size_t gets a one-byte source, so it must be refused before any byte is read.
    // Added to 60 it would wrap to 59 and seem to fit under 100.
    const std::string more(c.count < 1000 ? c.count : 1, 'm');
    EXPECT_FALSE(b.append(c.count, more.data(), c.maximum)) << c.count << " under " << c.maximum;
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(b.capacity, 101);
    EXPECT_EQ(contentOf(b), start);
    EXPECT_EQ(b.data[b.length], '\0');
  }
}

TEST(ByteBufferAppend, FillsExactlyToTheMaximum) {
  ByteBuffer b;
  const std::string bytes(100, 'x');
  ASSERT_TRUE(b.append(60, bytes.data(), 100));
  ASSERT_TRUE(b.append(40, bytes.data(), 100));
  EXPECT_EQ(b.length, 100);
  EXPECT_EQ(b.capacity, 101);
  EXPECT_EQ(b.data[100], '\0');
  EXPECT_FALSE(b.append(1, bytes.data(), 100));
}

TEST(ByteBufferAppend, LargestMaximumKeepsCapacityAnInt32) {
  ByteBuffer b;
  // The maximum plus one does not fit an int32 here, so the cap must be worked out without that
  // overflow.
  ASSERT_TRUE(b.append(5, "hello", std::numeric_limits<int32_t>::max()));
  EXPECT_EQ(b.capacity, 1024);
  EXPECT_EQ(contentOf(b), "hello");
}

TEST(ByteBufferMove, TakesTheStorage) {
  ByteBuffer a;
  ASSERT_TRUE(a.append(3, "abc", 10));
  char* storage = a.data;
  ByteBuffer b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.length, 0);
  EXPECT_EQ(b.data, storage);
  ByteBuffer c;
  // Gives the target a block of its own, so the assignment has to replace existing storage.
  ASSERT_TRUE(c.append(1, "z", 10));
  c = std::move(b);
  EXPECT_EQ(contentOf(c), "abc");
  EXPECT_EQ(c.capacity, 11);
}

}  // namespace
}  // namespace talvenrik
