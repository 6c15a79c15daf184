#include "terminal/codec/terminal_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/parser/terminal.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/parser/tests/terminal_fixture.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/row_encoding/style_table.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::feed;

struct StateTest : ::testing::Test {
  std::unique_ptr<Terminal> t = std::make_unique<Terminal>();
  StyleTable styles;
  TerminalStateParts parts;

  void encode() { ASSERT_TRUE(encodeState(*t, styles, parts)); }

  // Where the status line's presence byte sits in part 4: the part as it is
  // without the status line, less that byte.
  size_t statusLineOffset() {
    std::unique_ptr<Cell[]> held = std::move(t->statusLine);
    StyleTable scratch;
    TerminalStateParts without;
    const bool ok = encodeState(*t, scratch, without);
    t->statusLine = std::move(held);
    EXPECT_TRUE(ok);
    EXPECT_EQ(without.parts[4].back(), 0);
    return without.parts[4].size() - 1;
  }
};

TEST_F(StateTest, AFreshTerminalHasItsFixedParts) {
  feed(*t, "\033[3;6H");  // row 2, column 5
  encode();
  EXPECT_EQ(parts.parts[0], (Bytes{0x0a, 0x04, 0x00, 0x00}));
  EXPECT_EQ(parts.parts[5], (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(parts.parts[6], (Bytes{0x00}));
  // Colours: no palette entry differs, the three fixed colours, no mark,
  // the five specials and their flags; twice.
  const Bytes& colours = parts.parts[2];
  ASSERT_GE(colours.size(), 2u * (1 + 18 + 1 + 30 + 5));
  EXPECT_EQ(colours[0], 0);
  EXPECT_EQ(colours[19], 0);
  EXPECT_EQ(colours[55], 0);
  EXPECT_EQ(colours[55 + 19], 0);
  // Part 4 ends with no user keys, the text-size slots and no status line.
  const Bytes& settings = parts.parts[4];
  ASSERT_GE(settings.size(), 184u);
  EXPECT_EQ(settings[settings.size() - 184], 0);
  EXPECT_EQ(settings.back(), 0);
  EXPECT_TRUE(styles.links.empty());
}

TEST_F(StateTest, EncodingTwiceGivesTheSameParts) {
  feed(*t, "\033]0;title\007\033[?1049h\033[5;7H\033[1;31mX\033]8;;http://a\033\\L");
  encode();
  const TerminalStateParts first = parts;
  encode();
  for (int i = 0; i < kStateParts; ++i) EXPECT_EQ(parts.parts[i], first.parts[i]) << i;
}

TEST_F(StateTest, TheAlternateScreensCursorLeadsAndThePrimaryCarriesItsPosition) {
  feed(*t, "\033[4;9H\033[?1049h\033[2;3H");
  encode();
  EXPECT_EQ(parts.parts[0], (Bytes{0x04, 0x02, 0x00, 0x00}));
  // The primary state comes first, inactive: its own column 8, row 3 and wrap.
  EXPECT_EQ((Bytes{parts.parts[3].begin(), parts.parts[3].begin() + 3}), (Bytes{0x10, 0x06, 0x00}));
}

TEST_F(StateTest, TheLinkThePenWritesIsRegistered) {
  feed(*t, "\033]8;;http://example.com\033\\");
  ASSERT_NE(t->currentLinkId, 0);
  encode();
  ASSERT_EQ(styles.links.size(), 1u);
  EXPECT_EQ(styles.links[0].id, t->currentLinkId);
  EXPECT_EQ(styles.links[0].uri, "http://example.com");
  // Encoding again registers nothing new.
  encode();
  EXPECT_EQ(styles.links.size(), 1u);
}

// The status line is one row of the snapshot's rows: three zero tag bytes
// and the row encoding, as a text, decoding back to the cells it holds.
TEST_F(StateTest, TheStatusLineIsARowOfTheSnapshot) {
  feed(*t, "\033[2$~\033[1$}\033[1;31mab\033]8;;http://status.example\033\\c\033]8;;\033\\\033[0m\xc3\xa9\033[0$}");
  ASSERT_TRUE(t->statusLine);
  ASSERT_EQ(t->statusLine[2].codePoint, uint32_t{'c'});
  ASSERT_NE(t->statusLine[2].linkId, 0);
  const size_t offset = statusLineOffset();
  encode();
  const Bytes& settings = parts.parts[4];
  ASSERT_GT(settings.size(), offset);
  ByteReader reader(std::span<const uint8_t>(settings.data() + offset, settings.size() - offset));
  EXPECT_EQ(reader.readU8(), 1);
  const uint64_t length = reader.readVarint();
  EXPECT_EQ(length, reader.remaining());
  EXPECT_EQ(reader.readU8(), 0);
  EXPECT_EQ(reader.readU8(), 0);
  EXPECT_EQ(reader.readU8(), 0);
  // Only the four written cells are kept: the rest is default blank.
  EXPECT_EQ(ByteReader(reader).readVarint(), 4u);
  std::vector<Cell> decoded(kMaxScreenSide);
  LineDecodeScratch scratch;
  ASSERT_TRUE(decodeCellRow(reader, styles.styles, decoded.data(), kMaxScreenSide, scratch));
  EXPECT_TRUE(reader.ok);
  EXPECT_EQ(reader.remaining(), 0u);
  for (int32_t i = 0; i < kMaxScreenSide; ++i) EXPECT_EQ(decoded[i], t->statusLine[i]) << i;
  // The link the status line carries travels with the table.
  ASSERT_EQ(styles.links.size(), 1u);
  EXPECT_EQ(styles.links[0].id, t->statusLine[2].linkId);
  EXPECT_EQ(styles.links[0].uri, "http://status.example");
  // A status line that cannot be encoded fails the whole encoding.
  t->statusLine[1].codePoint = 0xD800;
  EXPECT_FALSE(encodeState(*t, styles, parts));
}

TEST_F(StateTest, UserKeysAreMarkedOnlyByTheTable) {
  t->userKeys = std::make_unique<UserKeyDefinitions>();
  t->userKeys->locked = 1;
  encode();
  const Bytes& settings = parts.parts[4];
  EXPECT_EQ((Bytes{settings.end() - 186, settings.end() - 183}), (Bytes{1, 1, 0}));
}

TEST(StateBitset, EmptyAndTwoStops) {
  uint64_t words[16] = {};
  Bytes bytes;
  ByteWriter writer{bytes};
  encodeBitset1024(writer, words);
  EXPECT_EQ(bytes, Bytes{0});
  bytes.clear();
  words[0] = (uint64_t{1} << 8) | (uint64_t{1} << 16);
  encodeBitset1024(writer, words);
  EXPECT_EQ(bytes, (Bytes{0x02, 0x08, 0x01, 0x08, 0x01}));
  bytes.clear();
  words[0] = 0;
  words[15] = uint64_t{1} << 63;  // bit 1023
  encodeBitset1024(writer, words);
  EXPECT_EQ(bytes, (Bytes{0x01, 0xFF, 0x07, 0x01}));
}

TEST(StateColours, AMarkOf200TakesTwoBytes) {
  ColourSet set = builtInColourSet();
  set.tags[4] = 200;
  Bytes bytes;
  ByteWriter writer{bytes};
  ColourSet::encodeDifference(writer, set, builtInColourSet());
  // No palette entry, the three colours, then one mark: gap 4, 200.
  EXPECT_EQ((Bytes{bytes.begin() + 19, bytes.begin() + 23}), (Bytes{0x01, 0x04, 0xC8, 0x01}));
  ByteReader reader(bytes);
  ColourSet back{};
  ColourSet::readDifference(reader, back, builtInColourSet());
  EXPECT_TRUE(reader.ok && reader.remaining() == 0);
  EXPECT_EQ(back, set);
}

}  // namespace
}  // namespace talvenrik
