/*
 * Checks that a tri-state value takes four bytes, that 3 is refused without advancing, and that a
 * writer without a buffer still counts.
 */
#include <gtest/gtest.h>

#include <span>

#include "core/record_codec.h"

namespace talvenrik {
namespace {

TEST(PutTriState, WritesAU32AndRefusesLargerValues) {
  RecordLimits limits;
  limits.maxRecordBytes = 6;
  uint8_t bytes[6] = {};
  RecordWriter writer(limits, std::span<uint8_t>(bytes));
  writer.putTriState(2);
  EXPECT_FALSE(writer.failed());
  EXPECT_EQ(writer.pos, 4u);
  EXPECT_EQ(bytes[0], 2);
  // Only two of the six bytes remain, too few for another four.
  writer.putTriState(1);
  EXPECT_EQ(writer.status, kRecordNoRoom);

  RecordWriter bad(limits, std::span<uint8_t>(bytes));
  bad.putTriState(3);
  EXPECT_EQ(bad.status, kRecordMalformed);
  EXPECT_EQ(bad.pos, 0u);

  RecordWriter sizing(limits);
  sizing.putTriState(0);
  EXPECT_EQ(sizing.pos, 4u);
}

}  // namespace
}  // namespace talvenrik
