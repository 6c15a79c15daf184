#include "handover/records/handover_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {
namespace {

// Runs `write` in a sizing pass under `limit` and, when that succeeds, into
// a buffer of exactly the counted size; returns the bytes or nothing.
template <typename Write>
std::optional<std::vector<uint8_t>> twoPass(uint64_t limit, Write write) {
  HandoverWriter sizing{.limit = limit};
  write(sizing);
  if (sizing.failed) return std::nullopt;
  std::vector<uint8_t> out(sizing.length);
  HandoverWriter writing{.limit = sizing.length, .buffer = out.data(), .bufferSize = out.size()};
  write(writing);
  EXPECT_FALSE(writing.failed);
  EXPECT_EQ(writing.length, out.size());
  return out;
}

TEST(HandoverWriter, WritesLittleEndianFieldsThatTheReaderReadsBack) {
  const std::vector<std::string> list = {"", "ab"};
  const auto write = [&](HandoverWriter& w) {
    w.writeU16(0x0102);
    w.writeBytes(uint8_t{7});
    w.writeU32(0xA1B2C3D4);
    w.writeU64(0x1122334455667788);
    w.writeString("hey");
    w.writeString(2, "xyz");
    w.writeStringList(list);
  };
  const auto bytes = twoPass(1000, write);
  ASSERT_TRUE(bytes.has_value());
  ByteReader r(*bytes);
  EXPECT_EQ(r.readU16(), 0x0102);
  EXPECT_EQ(r.readU8(), 7);
  EXPECT_EQ(r.readU32(), 0xA1B2C3D4);
  EXPECT_EQ(r.readU64(), 0x1122334455667788u);
  EXPECT_EQ(r.readString32(), "hey");
  EXPECT_EQ(r.readString32(), "xy");
  EXPECT_EQ(r.readU32(), 2u);
  EXPECT_EQ(r.readString32(), "");
  EXPECT_EQ(r.readString32(), "ab");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(HandoverWriter, LimitIsExactAndFailureSticks) {
  const auto write = [](HandoverWriter& w) {
    w.writeU32(1);
    w.writeString("");  // only its four length bytes
  };
  EXPECT_TRUE(twoPass(8, write).has_value());
  EXPECT_FALSE(twoPass(7, write).has_value());

  HandoverWriter w{.limit = 5};
  w.writeU64(1);
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(w.length, 0u);
  w.writeBytes(uint8_t{1});  // would fit, but the failure sticks
  EXPECT_EQ(w.length, 0u);

  // A text that does not fit may leave its length written.
  HandoverWriter text{.limit = 6};
  text.writeString("abc");
  EXPECT_TRUE(text.failed);
  EXPECT_EQ(text.length, 4u);
}

}  // namespace
}  // namespace talvenrik
