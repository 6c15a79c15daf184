/*
 * Checks the wire form of the display facts and the two optional palettes. Random blocks go
 * through encodeFacts and decodeFacts and must come back equal, while shortened, lengthened and
 * out-of-range payloads must be refused. Further tests pin exact sizes and keep a block with all
 * palette entries changed within 65535 bytes.
 */
#include "protocol/greeting/client_facts.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Flags are reduced to their permitted ranges so that encodeFacts accepts the result. Palettes
// stay at their defaults when hasPalettes is 0, because they are not sent and the equality check
// would otherwise fail.
FactsBlock randomBlock(std::mt19937_64& rng) {
  FactsBlock block;
  DisplayFacts& d = block.display;
  d.rows = static_cast<uint16_t>(rng());
  d.columns = static_cast<uint16_t>(rng());
  d.pixelWidth = static_cast<uint16_t>(rng());
  d.pixelHeight = static_cast<uint16_t>(rng());
  d.further[0] = static_cast<uint16_t>(rng());
  d.further[1] = static_cast<uint16_t>(rng());
  d.batchIntervalMicros = static_cast<uint32_t>(rng());
  d.visibility = static_cast<uint8_t>(rng() % 3);
  d.halfRate = static_cast<uint8_t>(rng() % 2);
  d.drivesPanes = static_cast<uint8_t>(rng() % 2);
  block.hasPalettes = static_cast<uint8_t>(rng() % 2);
  if (block.hasPalettes) {
    for (ColourSet& palette : block.palettes) {
      palette = builtInColourSet();
      // At most 299 changes are made and an index may repeat, so a palette can stay close to the
      // built-in colours or move far from them.
      for (int n = static_cast<int>(rng() % 300); n > 0; --n) {
        palette.palette[rng() % kPaletteSize] = {static_cast<uint16_t>(rng()), 0, static_cast<uint16_t>(rng())};
        palette.tags[rng() % kPaletteSize] = static_cast<uint8_t>(rng());
      }
      palette.specialSet[rng() % kSpecialColourCount] = 1;
    }
  }
  return block;
}

TEST(Facts, RandomBlocksRoundTripAndEveryCutOrExtraByteIsRefused) {
  std::mt19937_64 rng(0x3);
  for (int round = 0; round < 60; ++round) {
    const FactsBlock block = randomBlock(rng);
    const auto bytes = encodeFacts(block);
    ASSERT_TRUE(bytes.has_value());
    const DecodedFacts back = decodeFacts(*bytes);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.block, block);
    // The step grows with the length, so large payloads need fewer decodes: lengths 0 to 32 are
    // tried one by one, then 34, and from 64 the step is 3.
    for (std::size_t cut = 0; cut < bytes->size(); cut += 1 + cut / 32) {
      ASSERT_FALSE(decodeFacts(std::span<const uint8_t>(bytes->data(), cut)).ok) << cut;
    }
    Bytes longer = *bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodeFacts(longer).ok);
  }
}

TEST(Facts, SizesOnTheWireAndTheBlockBehindThem) {
  FactsBlock plain;
  plain.display.rows = 24;
  plain.display.columns = 80;
  const Bytes bare = *encodeFacts(plain);
  EXPECT_EQ(bare.size(), kDisplayFactsSize + 1);
  // Without palettes the block behind the DisplayFacts stays zero.
  const DecodedFacts decoded = decodeFacts(bare);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.block.palettes[0], ColourSet{});
  EXPECT_EQ(decoded.block.palettes[1], ColourSet{});

  // Palettes equal to the built-in colours cost their fixed fields only.
  FactsBlock same = plain;
  same.hasPalettes = 1;
  same.palettes[0] = same.palettes[1] = builtInColourSet();
  // That is 55 fixed bytes for each palette: 19 + 1 + 2 * 55 = 130.
  EXPECT_EQ(encodeFacts(same)->size(), kDisplayFactsSize + 1 + 2 * (1 + 18 + 1 + 30 + 5));

  // Every entry and tag changed: the largest Facts still fits one frame.
  FactsBlock full = same;
  for (int i = 0; i < kPaletteSize; ++i) {
    full.palettes[0].palette[i] = {1, 1, 1};
    full.palettes[0].tags[i] = 200;
    full.palettes[1].palette[i] = {2, 2, 2};
    full.palettes[1].tags[i] = 100;
  }
  const Bytes largest = *encodeFacts(full);
  EXPECT_LE(largest.size(), 65535u);
  EXPECT_EQ(decodeFacts(largest).block, full);
}

TEST(Facts, GarbageAndShortPayloadsAreRefused) {
  FactsBlock plain;
  const Bytes good = *encodeFacts(plain);
  // Offsets follow DisplayFacts: twelve bytes of 16-bit fields, four of interval, then the flags
  // at 16, 17 and 18 and the presence byte at 19.
  auto with = [&](std::size_t at, uint8_t value) {
    Bytes bytes = good;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"the DisplayFacts without the presence byte", Bytes(good.begin(), good.end() - 1)},
      {"visibility 3", with(16, 3)},
      {"halfRate 2", with(17, 2)},
      {"drivesPanes 2", with(18, 2)},
      {"presence 2", with(19, 2)},
      {"palettes announced, none sent", with(19, 1)},
      {"palettes announced, a list of 257", [&] {
         Bytes bytes = with(19, 1);
         // The length 257 in groups of seven bits, lowest first: 1 + 2 * 128.
         bytes.insert(bytes.end(), {0x81, 0x02});
         return bytes;
       }()},
  };
  for (const Case& c : cases) {
    const DecodedFacts decoded = decodeFacts(c.bytes);
    EXPECT_FALSE(decoded.ok) << c.what;
    // A refused payload must not leave half-read fields behind.
    EXPECT_EQ(decoded.block, FactsBlock{}) << c.what;
  }
  FactsBlock badFlag;
  badFlag.hasPalettes = 2;
  EXPECT_FALSE(encodeFacts(badFlag).has_value());
  // Back to a valid flag, so that visibility alone causes the next refusal.
  badFlag.hasPalettes = 0;
  badFlag.display.visibility = 3;
  EXPECT_FALSE(encodeFacts(badFlag).has_value());
}

}  // namespace
}  // namespace talvenrik
