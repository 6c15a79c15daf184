/*
 * Checks the difference coding of colour sets from both ends. Random sets are encoded against the
 * built-in set, read back and compared, and then read again from shortened input. Hand-built byte
 * strings go straight to the reader to probe list, tag and flag limits, and to show what the
 * target holds after a fault.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Starts from a copy of the given set, so entries that no draw hits stay equal to it and drop out
// of the sparse lists.
ColourSet randomSet(std::mt19937_64& rng, const ColourSet& from) {
  ColourSet set = from;
  auto colour = [&] {
    return RgbColour{static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
  };
  // Gives 0 to 256 draws. Indices can repeat, so fewer entries than that may differ.
  const int changes = static_cast<int>(rng() % 257);
  for (int n = 0; n < changes; ++n) set.palette[rng() % kPaletteSize] = colour();
  for (int n = 0; n < changes; ++n) set.tags[rng() % kPaletteSize] = static_cast<uint8_t>(rng());
  set.dynamicColours = {colour(), colour(), colour()};
  for (RgbColour& c : set.special) c = colour();
  for (uint8_t& flag : set.specialSet) flag = static_cast<uint8_t>(rng() % 2);
  return set;
}

TEST(ColourSetDifference, RoundTripsAndEveryCutIsRefused) {
  // The fixed seed gives the same sets on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(0x10108);
  const ColourSet reference = builtInColourSet();
  for (int round = 0; round < 40; ++round) {
    const ColourSet set = randomSet(rng, reference);
    Bytes bytes;
    ByteWriter writer{bytes};
    ColourSet::encodeDifference(writer, set, reference);
    ByteReader reader(bytes);
    ColourSet back{};
    ColourSet::readDifference(reader, back, reference);
    ASSERT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(back, set);
    // Tries each length up to 16, then takes wider steps to save time. The flags come last and
    // have no default, so a shortened input leaves the reader without bytes it needs.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16) {
      ByteReader shorter(std::span<const uint8_t>(bytes.data(), cut));
      ColourSet partial{};
      ColourSet::readDifference(shorter, partial, reference);
      ASSERT_FALSE(shorter.ok) << cut;
    }
  }
  // An unchanged set costs two empty lists and the fixed fields.
  Bytes same;
  ByteWriter writer{same};
  ColourSet::encodeDifference(writer, reference, reference);
  // One byte for each zero count, three and five colours of six bytes, and five flag bytes: 55 in
  // all.
  EXPECT_EQ(same.size(), 1 + 18 + 1 + 30 + 5u);
}

// Bytes of a difference: the palette list, the three colours, the tag list,
// the specials and their flags.
Bytes difference(const Bytes& paletteList, const Bytes& tagList, uint8_t lastFlag = 0) {
  Bytes bytes = paletteList;
  bytes.insert(bytes.end(), 18, 0x11);
  bytes.insert(bytes.end(), tagList.begin(), tagList.end());
  bytes.insert(bytes.end(), 30, 0x22);
  // These four flags are valid, so lastFlag alone decides whether the flags pass.
  bytes.insert(bytes.end(), 4, 1);
  bytes.push_back(lastFlag);
  return bytes;
}

TEST(ColourSetDifference, ListsAndFlagsOutsideTheRulesAreRefused) {
  // Read as little-endian pairs, this is the colour 1, 2, 3.
  const Bytes entry = {1, 0, 2, 0, 3, 0};
  auto list = [&](std::vector<uint8_t> gaps) {
    Bytes bytes;
    ByteWriter writer{bytes};
    writer.putVarint(gaps.size());
    for (const uint8_t gap : gaps) {
      writer.putVarint(gap);
      writer.putRaw(entry);
    }
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  // List values are gaps, not indices: {255, 1} means 255 and then 256, one past the end, and {3,
  // 0} would name index 3 twice. A varint holds seven bits per byte, low bits first, so 0x81 0x02
  // is 1 + 2 * 128 = 257 and 0xFF 0x01 is 127 + 128 = 255.
  const Case cases[] = {
      {"index 0 first", difference(list({0}), {0}), true},
      {"indices 3 and 3", difference(list({3, 0}), {0}), false},
      {"index 255", difference(list({255}), {0}), true},
      {"index 256", difference(list({255, 1}), {0}), false},
      {"a count of 257", difference({0x81, 0x02}, {0}), false},
      {"more entries than half the bytes left", difference({200}, {0}), false},
      {"a tag of 255", difference({0}, {1, 7, 0xFF, 0x01}), true},
      {"a tag of 256", difference({0}, {1, 7, 0x80, 0x02}), false},
      {"a special flag of 2", difference({0}, {0}, 2), false},
  };
  const ColourSet reference = builtInColourSet();
  for (const Case& c : cases) {
    ByteReader reader(c.bytes);
    ColourSet target{};
    ColourSet::readDifference(reader, target, reference);
    // An accepted input must also be used up, so leftover bytes count as a refusal.
    EXPECT_EQ(reader.ok && reader.remaining() == 0, c.ok) << c.what;
  }
}

TEST(ColourSetDifference, AFaultZeroesTheFixedFieldsNotYetRead) {
  // Index 3 changed, then a tag list with a gap of 0 after the first.
  const Bytes bytes = difference({1, 3, 1, 0, 2, 0, 3, 0}, {2, 5, 9, 0, 9});
  const ColourSet reference = builtInColourSet();
  ByteReader reader(bytes);
  ColourSet target{};
  ColourSet::readDifference(reader, target, reference);
  // The second tag gap is 0, which only a first entry may have. What was read before it stays, and
  // the specials and flags after it come out 0 although their bytes are 0x22 and 1.
  EXPECT_FALSE(reader.ok);
  EXPECT_EQ(target.palette[3], (RgbColour{1, 2, 3}));
  EXPECT_EQ(target.palette[4], reference.palette[4]);
  EXPECT_EQ(target.dynamicColours.cursor, (RgbColour{0x1111, 0x1111, 0x1111}));
  EXPECT_EQ(target.tags[5], 9);  // listed before the fault
  EXPECT_EQ(target.tags[6], reference.tags[6]);
  EXPECT_EQ(target.special[0], RgbColour{});
  EXPECT_EQ(target.specialSet[0], 0);
}

}  // namespace
}  // namespace talvenrik
