#include "handover/state_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {
namespace {

TEST(StateWriterBlob32, WritesLengthThenBytesAndReadsBack) {
  std::vector<uint8_t> out;
  StateWriter writer{.limit = 100, .buffer = &out};
  const uint8_t bytes[] = {7, 8, 9};
  writer.writeBlob32(bytes, 3);
  EXPECT_EQ(writer.status, 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 0, 0, 0, 7, 8, 9}));
  ByteReader reader(out);
  EXPECT_EQ(reader.readBlob32(), "\x07\x08\x09");
  EXPECT_TRUE(reader.ok);

  // A sizing pass counts the same length.
  StateWriter sizing{.limit = 100};
  sizing.writeBlob32(bytes, 3);
  EXPECT_EQ(sizing.length, out.size());
}

TEST(StateWriterBlob32, OutOfRoomStopsAndSticks) {
  std::vector<uint8_t> out;
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  // Three bytes of room: nothing is written.
  StateWriter writer{.limit = 3, .buffer = &out};
  writer.writeBlob32(bytes, 0);
  EXPECT_EQ(writer.status, StateWriter::kOutOfRoom);
  EXPECT_TRUE(out.empty());
  // Once failed, later calls write nothing either.
  writer.limit = 100;
  writer.writeBlob32(bytes, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(writer.length, 0u);

  // Room for the length but not for the bytes: the length stays written.
  StateWriter tight{.limit = 8, .buffer = &out};
  tight.writeBlob32(bytes, 5);
  EXPECT_EQ(tight.status, StateWriter::kOutOfRoom);
  EXPECT_EQ(out.size(), 4u);
  StateWriter tightSizing{.limit = 8};
  tightSizing.writeBlob32(bytes, 5);
  EXPECT_EQ(tightSizing.status, StateWriter::kOutOfRoom);
  EXPECT_EQ(tightSizing.length, 4u);
}

}  // namespace
}  // namespace talvenrik
