// The checked readers of a terminal snapshot's state pieces and placed
// blocks, and the round trips with their writers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/placed_block_records.h"
#include "terminal/codec/snapshot_tables.h"
#include "terminal/osc/context_record.h"
#include "terminal/parser/print_records.h"
#include "terminal/screen/cursor_state.h"
#include "terminal/side_tables/text_size.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds content that passes the reader's rules, so a test can break one rule at a time. The text
// has four code points and the two runs cover it without a gap: bold takes 0 and 1, plain takes 2
// and 3. Callers vary the first code point to tell one block's content from another's.
BlockContent sampleContent(uint32_t first = 'a') {
  BlockContent content;
  content.text = {first, 'b', 0x1F600, 'd'};
  BlockStyleRun bold;
  bold.length = 2;
  bold.style = 1;
  // Names colour 1, which is set further down. That link is why marking colours[1] as unset makes
  // the content unreadable in the case "an unset colour named".
  bold.foreground = 1;
  BlockStyleRun plain;
  plain.start = 2;
  plain.length = 2;
  plain.font = 0;
  plain.lineSpacingMode = 3;
  // 2400 is the highest value accepted for spacing unit 3; the case with 2401 is refused.
  plain.lineSpacing = 2400;
  // A negative first-line indent is allowed, unlike a negative left indent, which the cases below
  // refuse.
  plain.firstLineIndent = -20;
  content.runs = {bold, plain};
  content.fontCount = 1;
  content.fonts[0] = BlockFont{{'M', 'o', 'n', 'o'}, 4, 2};
  content.colourCount = 2;
  content.colours[1] = BlockColour{10, 20, 30, 0};
  return content;
}

// Builds a placement that sits right at several limits of an 80-column screen. Column 70 plus
// width 10 ends exactly at column 80, so a width of 11 is refused. The content stays empty here;
// sampleBlocks fills it in.
PlacedBlock sampleBlock(uint32_t serial, int32_t row) {
  PlacedBlock block;
  block.serial = serial;
  block.id = 7;
  block.row = row;
  block.column = 70;
  block.widthColumns = 10;
  block.heightRows = 5;
  block.alignment = 2;
  block.gridMetrics = 1;
  // Scroll lines need gridMetrics to be set: the case that puts gridMetrics back to 0 and keeps
  // these 3 lines is refused.
  block.scrollLines = 3;
  // Equal to the number of code points in sampleContent, the largest count accepted there; 5 is
  // refused, while 0xFFFF stands for unset.
  block.leastCharacters = 4;
  block.padding[2] = 9;
  block.rects = {{0, 0, 2, 2}, {4, 0, 1, 1}};
  return block;
}

// Runs one encoder over an empty buffer and returns what it wrote. The writer refers to the local
// vector, so the bytes are complete as soon as the callback returns.
Bytes bytesOf(const std::function<void(ByteWriter&)>& write) {
  Bytes bytes;
  ByteWriter writer{bytes};
  write(writer);
  return bytes;
}

// Holds both sides of a placement round trip. tables[0] is the primary screen and tables[1] the
// alternate one. The contents are kept apart because the decoder takes them as a separate list,
// matched to the placements by serial.
struct Blocks {
  PlacedBlockTable tables[2];
  std::vector<BlockContentEntry> contents;
};

// Two primary blocks, one scrolled above the screen, and one alternate block.
std::unique_ptr<Blocks> sampleBlocks() {
  auto blocks = std::make_unique<Blocks>();
  blocks->tables[0].records.push_back(sampleBlock(3, -2));
  blocks->tables[0].records.push_back(sampleBlock(9, 10));
  blocks->tables[1].records.push_back(sampleBlock(4, 0));
  // The contents end up in table order: entry 0 for serial 3, entry 1 for serial 9 and entry 2 for
  // serial 4. The cases that change a serial rely on these positions. Each text starts with
  // another letter, such as 3 + 'a' = 'd', so a content given to the wrong block would show.
  for (auto& table : blocks->tables) {
    for (PlacedBlock& block : table) {
      block.content = sampleContent(block.serial + 'a');
      blocks->contents.push_back({block.serial, block.content});
    }
  }
  return blocks;
}

constexpr uint32_t kRows = 24;
constexpr uint32_t kColumns = 80;

// Receives one decode. The starting nextId of 77 and the block put in by decodePart are markers:
// finding both afterwards shows that a refused part changed nothing.
struct Decoding {
  PlacedBlockTable target[2];
  uint32_t nextId = 77;
  PlacedBlockRecords::Decoded result;
};

// Decodes a part into a target that already holds block 500, so success has to replace that block
// and failure has to keep it. Tests with many rows pass a taller screen, as a block below the last
// row is refused.
std::unique_ptr<Decoding> decodePart(const Bytes& part, const std::vector<BlockContentEntry>& contents,
                                     uint32_t rows = kRows) {
  static const PlacedBlockTable kNone[2];
  auto d = std::make_unique<Decoding>();
  d->target[0].records.push_back(sampleBlock(500, 0));  // what the terminal had
  d->result = PlacedBlockRecords::decode(part, rows, kColumns, contents, kNone, d->target, d->nextId);
  return d;
}

TEST(PlacedBlockRecords, TheTablesComeBackWithTheirContents) {
  const auto blocks = sampleBlocks();
  const Bytes part = bytesOf([&](ByteWriter& w) { PlacedBlockRecords::encode(w, blocks->tables); });
  // Measuring takes the same part, size and contents but no target, so the counts of both screens
  // can be had without changing a terminal.
  const PlacedBlockRecords::Measure measure = PlacedBlockRecords::measure(part, kRows, kColumns, blocks->contents);
  EXPECT_TRUE(measure.ok);
  EXPECT_EQ(measure.counts[0], 2u);
  EXPECT_EQ(measure.counts[1], 1u);
  const auto d = decodePart(part, blocks->contents);
  ASSERT_TRUE(d->result.success);
  EXPECT_EQ(d->result.status, 0);
  EXPECT_EQ(d->target[0].records, blocks->tables[0].records);
  EXPECT_EQ(d->target[1].records, blocks->tables[1].records);
  // The next id is one past the highest serial on either screen: 9 + 1 = 10. The block read last
  // has serial 4, so taking the last serial would give 5.
  EXPECT_EQ(d->nextId, 10u);
}

TEST(PlacedBlockRecords, NoBlocksIsOneZeroByte) {
  const PlacedBlockTable none[2];
  const Bytes part = bytesOf([&](ByteWriter& w) { PlacedBlockRecords::encode(w, none); });
  EXPECT_EQ(part, Bytes{0});
  const auto d = decodePart(part, {});
  ASSERT_TRUE(d->result.success);
  // Success with no blocks still replaces the target, so block 500 is gone, and with no serial to
  // pass the next id starts at 1.
  EXPECT_TRUE(d->target[0].empty());
  EXPECT_TRUE(d->target[1].empty());
  EXPECT_EQ(d->nextId, 1u);
}

// Applies one change per case to valid blocks and decodes the result. A refusal must report
// kMalformed and leave the block, the table size and the next id as they were.
TEST(PlacedBlockRecords, RecordsOutsideTheirBoundsAreRefusedAndTheTerminalKeepsItsBlocks) {
  struct Case {
    const char* what;
    std::function<void(Blocks&)> change;
    bool ok;
  };
  // Row -5 with height 5 is accepted on the primary screen, while row 20 with height 5 needs 25
  // rows of 24. The cases that change a serial change the content's id with it; otherwise the
  // block would be refused for lacking a content and not for the duplicate or zero id. For the
  // rectangles, 6 + 5 = 11 passes the width of 10, and 5 + 5 = 10 just fits.
  const Case cases[] = {
      {"as built", [](Blocks&) {}, true},
      {"a primary block from row -5, 5 high", [](Blocks& b) { b.tables[0][0].row = -5; }, true},
      {"an alternate block above the screen", [](Blocks& b) { b.tables[1][0].row = -1; }, false},
      {"below the last row", [](Blocks& b) { b.tables[0][1].row = 20; }, false},
      {"past the last column", [](Blocks& b) { b.tables[0][0].widthColumns = 11; }, false},
      {"width 0", [](Blocks& b) { b.tables[0][0].widthColumns = 0; }, false},
      {"one id on both screens", [](Blocks& b) { b.tables[1][0].serial = b.contents[2].id = 3; }, false},
      {"id 0", [](Blocks& b) { b.tables[0][0].serial = b.contents[0].id = 0; }, false},
      {"33 rectangles", [](Blocks& b) { b.tables[0][0].rects.assign(33, BlockRect{0, 0, 1, 1}); }, false},
      {"overlapping rectangles", [](Blocks& b) { b.tables[0][0].rects = {{0, 0, 2, 2}, {1, 1, 1, 1}}; }, false},
      // The block is 10 x 5: a rectangle inside the screen but outside the
      // block is refused, one at its edges is not.
      {"a rectangle below the block", [](Blocks& b) { b.tables[0][0].rects = {{0, 5, 1, 1}}; }, false},
      {"a rectangle past the block's right edge", [](Blocks& b) { b.tables[0][0].rects = {{6, 0, 5, 1}}; }, false},
      {"a rectangle to the block's edges", [](Blocks& b) { b.tables[0][0].rects = {{5, 4, 5, 1}}; }, true},
      {"scroll lines without grid metrics", [](Blocks& b) { b.tables[0][0].gridMetrics = 0; }, false},
      {"alignment 0", [](Blocks& b) { b.tables[0][0].alignment = 0; }, false},
      {"overflow 3", [](Blocks& b) { b.tables[0][0].overflow = 3; }, false},
      {"least characters past the text", [](Blocks& b) { b.tables[0][0].leastCharacters = 5; }, false},
      {"least characters unset", [](Blocks& b) { b.tables[0][0].leastCharacters = 0xFFFF; }, true},
      {"no content", [](Blocks& b) { b.contents.pop_back(); }, false},
      {"vertical alignment 3", [](Blocks& b) { b.tables[1][0].verticalAlignment = 3; }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the change edits the blocks in place and would carry over
    // into the next one.
    auto blocks = sampleBlocks();
    c.change(*blocks);
    const Bytes part = bytesOf([&](ByteWriter& w) { PlacedBlockRecords::encode(w, blocks->tables); });
    const auto d = decodePart(part, blocks->contents);
    EXPECT_EQ(d->result.success, c.ok) << c.what;
    if (c.ok) continue;
    EXPECT_EQ(d->result.status, PlacedBlockRecords::kMalformed) << c.what;
    // An assertion, because the next line reads the first block and needs it to exist.
    ASSERT_EQ(d->target[0].size(), 1u) << c.what;
    EXPECT_EQ(d->target[0][0].serial, 500u) << c.what;
    EXPECT_EQ(d->nextId, 77u) << c.what;
  }
}

TEST(PlacedBlockRecords, CountsBeyondTheLimitsAreRefusedBeforeAnyRecord) {
  EXPECT_FALSE(decodePart({0x80, 0x00}, {})->result.success);  // a zero byte ending a longer varint
  // The varint is 1 + 4 * 128 = 513, one more than two screens of 256 blocks can hold.
  EXPECT_FALSE(decodePart({0x81, 0x04}, {})->result.success);  // 513
  // The first byte is the count, 2, which leaves 16 bytes for records that need at least 17 each.
  EXPECT_FALSE(decodePart(Bytes(17, 0x02), {})->result.success);  // two records need 34 bytes

  // 257 placements of one screen, each 1 x 1 on a screen tall enough.
  auto blocks = std::make_unique<Blocks>();
  // Serials start at 1 because 0 is refused. Each block has a row of its own, so the last one sits
  // on row 256 and the blocks do not overlap.
  for (uint32_t i = 0; i < 257; ++i) {
    PlacedBlock block;
    block.serial = i + 1;
    block.row = static_cast<int32_t>(i);
    block.widthColumns = block.heightRows = 1;
    blocks->tables[0].records.push_back(block);
    blocks->contents.push_back({block.serial, {}});
  }
  const Bytes part = bytesOf([&](ByteWriter& w) { PlacedBlockRecords::encode(w, blocks->tables); });
  // With 1024 rows each position is valid, which leaves the count of 257 as the reason for
  // refusal. On the usual 24 rows the blocks would be refused for their place.
  EXPECT_FALSE(decodePart(part, blocks->contents, 1024)->result.success);
  // Removing one block gives 256, the most one screen may have. Its content stays in the list,
  // which shows that a content no block uses is accepted.
  blocks->tables[0].records.pop_back();
  const Bytes fewer = bytesOf([&](ByteWriter& w) { PlacedBlockRecords::encode(w, blocks->tables); });
  EXPECT_TRUE(decodePart(fewer, blocks->contents, 1024)->result.success);
}

// Changes one rule at a time in a valid content and reads it back. An accepted content must also
// be equal to what was written.
TEST(BlockContent, ContentsComeBackAndRefuseWhatBreaksTheirRules) {
  struct Case {
    const char* what;
    std::function<void(BlockContent&)> change;
    bool ok;
  };
  // The repeated run keeps start 2 and length 2, so the text is still covered and the equal format
  // is what is wrong. Dropping the second run instead leaves two of the four code points without
  // one. Spacing unit 0 refuses a value of 1, while unit 1 refuses a value of 0.
  const Case cases[] = {
      {"as built", [](BlockContent&) {}, true},
      {"4097 code points", [](BlockContent& c) { c.text.assign(4097, 'x'), c.runs.clear(); }, false},
      {"code point 0x110000", [](BlockContent& c) { c.text[0] = 0x110000; }, false},
      {"a surrogate", [](BlockContent& c) { c.text[0] = 0xD800; }, false},
      {"runs short of the text", [](BlockContent& c) { c.runs.pop_back(); }, false},
      {"a run repeating the format before it", [](BlockContent& c) { c.runs[1] = c.runs[0], c.runs[1].start = 2; }, false},
      {"font kind 3", [](BlockContent& c) { c.fonts[0].family = 3; }, false},
      {"colour flag 2", [](BlockContent& c) { c.colours[1].unset = 2; }, false},
      {"an unset colour named", [](BlockContent& c) { c.colours[1].unset = 1; }, false},
      {"spacing unit 3 of 2401", [](BlockContent& c) { c.runs[1].lineSpacing = 2401; }, false},
      {"spacing unit 0 of 1", [](BlockContent& c) { c.runs[1].lineSpacingMode = 0, c.runs[1].lineSpacing = 1; }, false},
      {"spacing unit 1 of 0", [](BlockContent& c) { c.runs[1].lineSpacingMode = 1, c.runs[1].lineSpacing = 0; }, false},
      {"a negative indent", [](BlockContent& c) { c.runs[1].leftIndent = -1; }, false},
      {"a first-line indent of -32768", [](BlockContent& c) { c.runs[1].firstLineIndent = -32768; }, false},
  };
  for (const Case& c : cases) {
    BlockContent content = sampleContent();
    c.change(content);
    const Bytes bytes = bytesOf([&](ByteWriter& w) { BlockContent::encode(w, content); });
    ByteReader reader(bytes);
    BlockContent back;
    const bool verdict = BlockContent::read(reader, back);
    // A content counts as read when the return value is true, the reader has not failed and no
    // byte is left over.
    EXPECT_EQ(verdict && reader.ok && reader.remaining() == 0, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(back, content) << c.what;
    }
  }
  // A font name of 48 bytes, and one that is not UTF-8.
  for (const auto& [length, byte] : {std::pair<uint8_t, uint8_t>{48, 'a'}, {47, 'a'}, {2, 0xC0}}) {
    // Written by hand: no text, no runs and one font, whose name length is the last byte here. 47
    // bytes of name are accepted and 48 are not, and 0xC0 cannot occur in valid UTF-8.
    Bytes bytes = {0, 0, 1, 0, length};
    bytes.insert(bytes.end(), length, byte);
    bytes.push_back(0);
    ByteReader reader(bytes);
    BlockContent back;
    EXPECT_EQ(BlockContent::read(reader, back) && reader.ok, length == 47) << int{length};
  }
  // 513 runs cannot be counted in.
  const Bytes manyRuns = {0, 0x81, 0x04};
  ByteReader reader(manyRuns);
  BlockContent back;
  EXPECT_FALSE(BlockContent::read(reader, back));
  EXPECT_FALSE(reader.ok);
}

// Checks the fixed layout of two mask bytes followed by 15 slots of 12 bytes, 182 bytes in all,
// and then breaks single bytes of it.
TEST(TextSizeSlots, SlotsComeBackAndBadFieldsAreRefused) {
  TextSizeSlots slots;
  slots.textSizeSpecs[2].s = 3;
  slots.textSizeSpecs[2].q = 1;
  slots.textSizeSpecs[14].p = 1;
  slots.textSizeSpecs[14].c = 300;
  slots.textSizeActive[2] = slots.textSizeActive[14] = 1;
  const Bytes bytes = bytesOf([&](ByteWriter& w) { TextSizeSlots::encode(w, slots); });
  ASSERT_EQ(bytes.size(), 2u + 15 * 12);
  // The mask is little-endian with one bit per slot: slot 2 sets 0x04 in the first byte, and slot
  // 14 sets 0x4000, which is 0x40 in the second.
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[1], 0x40);
  TextSizeSlots back;
  ByteReader reader(bytes);
  TextSizeSlots::read(reader, back);
  ASSERT_TRUE(reader.ok && reader.remaining() == 0);
  for (int i = 0; i < kTextSizeSlots; ++i) {
    EXPECT_TRUE(back.textSizeSpecs[i].sameAs(slots.textSizeSpecs[i])) << i;
    EXPECT_EQ(back.textSizeActive[i], slots.textSizeActive[i]) << i;
  }
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // Offsets count from the start of the piece, so 2 + 6 and 2 + 11 are bytes of slot 0, after the
  // mask. Bit 15 of the mask is refused because the slots end at 14.
  const Case cases[] = {{"mask 0x8000", 1, 0x80}, {"flags 3", 2 + 6, 3}, {"last byte 2", 2 + 11, 2}};
  for (const Case& c : cases) {
    Bytes bad = bytes;
    bad[c.at] = c.value;
    ByteReader badReader(bad);
    // The target is the one filled by the good read, where slot 14 was active. The 0 expected
    // after a failure therefore shows that the read clears old values.
    TextSizeSlots::read(badReader, back);
    EXPECT_FALSE(badReader.ok) << c.what;
    EXPECT_EQ(back.textSizeActive[14], 0) << c.what;  // the later slots are 0
  }
}

// Each case changes a default state and judges it on a screen of 24 rows and 80 columns. The
// default has to be valid itself, or the other cases would prove nothing.
TEST(CursorState, ValidityAgainstTheScreen) {
  struct Case {
    const char* what;
    std::function<void(CursorState&)> change;
    bool ok;
  };
  // Margins are inclusive, so a bottom margin equal to the top one is accepted and column 80 is
  // one too far. Saved positions have a fixed limit instead of the screen's: a saved bottom margin
  // of 1023 is accepted on 24 rows, and a saved row of 1024 is not.
  const Case cases[] = {
      {"as built", [](CursorState&) {}, true},
      {"bottom margin above the top", [](CursorState& c) { c.topMargin = 5, c.bottomMargin = 4; }, false},
      {"bottom margin at the top", [](CursorState& c) { c.topMargin = c.bottomMargin = 5; }, true},
      {"right margin at the column count", [](CursorState& c) { c.rightMargin = 80; }, false},
      {"column at the column count", [](CursorState& c) { c.column = 80; }, false},
      {"row -1", [](CursorState& c) { c.row = -1; }, false},
      {"nine recent margins", [](CursorState& c) { c.recentMarginCount = 9; }, false},
      {"saved G0 255", [](CursorState& c) { c.saved.charsetDesignation[0] = 255; }, true},
      {"saved G0 256", [](CursorState& c) { c.saved.charsetDesignation[0] = 256; }, false},
      {"saved GR 4", [](CursorState& c) { c.saved.rightLockingShift = 4; }, false},
      {"saved row 1024", [](CursorState& c) { c.saved.row = 1024; }, false},
      {"saved bottom margin 1023", [](CursorState& c) { c.saved.bottomMargin = 1023; }, true},
  };
  for (const Case& c : cases) {
    CursorState state;
    c.change(state);
    EXPECT_EQ(CursorState::isValid(state, 24, 80), c.ok) << c.what;
  }
}

// Builds a context from its id and from pairs of key index and text; keys that are not listed stay
// as constructed. Lengths come from strlen, so a text ends at its first zero byte.
OscContext context(const char* id, std::initializer_list<std::pair<int, const char*>> fields) {
  OscContext c;
  (void)c.identifier.assign(std::strlen(id), id);
  for (const auto& [index, text] : fields) (void)c.keys[index].assign(std::strlen(text), text);
  return c;
}

TEST(ContextRecord, ContextsComeBackAndBadOnesAreRefused) {
  struct Case {
    const char* what;
    OscContext context;
    bool ended;
    bool ok;
  };
  // The second and third cases write the same bytes; the exit in field 15 is refused for an open
  // context and accepted for an ended one. An id may have 1 to 64 bytes.
  const Case cases[] = {
      {"an open shell", context("ab1", {{0, "shell"}, {1, "me"}, {9, "ls -l"}}), false, true},
      {"an open context with an exit", context("ab1", {{0, "shell"}, {15, "success"}}), false, false},
      {"an ended context with an exit", context("ab1", {{0, "shell"}, {15, "success"}}), true, true},
      {"an ended context with a bad exit", context("ab1", {{15, "fine"}}), true, false},
      {"an unknown type", context("ab1", {{0, "teapot"}}), false, false},
      {"an id of 64 bytes", context(std::string(64, 'x').c_str(), {}), false, true},
      {"an id of 65 bytes", context(std::string(65, 'x').c_str(), {}), false, false},
      {"an empty id", context("", {}), false, false},
      {"an id holding 127", context("a\x7f", {}), false, false},
  };
  for (const Case& c : cases) {
    const Bytes bytes = bytesOf([&](ByteWriter& w) { ContextRecord::encode(w, c.context); });
    ByteReader reader(bytes);
    // Whether the context has ended is told by the caller and is not in the bytes, since encode
    // was not given it.
    const ContextRecord record = ContextRecord::read(reader, c.ended);
    EXPECT_EQ(reader.ok && reader.remaining() == 0, c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(record.id, c.context.identifier.text()) << c.what;
    // Compares every key, so a field that was not set must come back empty too.
    for (int i = 0; i < kContextKeyCount; ++i) EXPECT_EQ(record.fields[i], c.context.keys[i].text()) << c.what;
  }
}

TEST(LastActionRecord, Validity) {
  struct Case {
    const char* what;
    std::function<void(LastActionRecord&)> change;
    bool ok;
  };
  // Each limit is tried from both sides where it has two: 65535 and 65536 for the count, 30 and 31
  // parameters, 99999 and 100000 for a value. The last parameter slot is checked although those
  // cases do not raise parameterCount.
  const Case cases[] = {
      {"as built", [](LastActionRecord&) {}, true},
      {"count 0", [](LastActionRecord& r) { r.numbers[0] = 0; }, false},
      {"count 65535", [](LastActionRecord& r) { r.numbers[0] = 65535; }, true},
      {"count 65536", [](LastActionRecord& r) { r.numbers[0] = 65536; }, false},
      {"30 parameters", [](LastActionRecord& r) { r.parameterCount = 30; }, true},
      {"31 parameters", [](LastActionRecord& r) { r.parameterCount = 31; }, false},
      {"a parameter of 99999", [](LastActionRecord& r) { r.parameters[29] = 99999; }, true},
      {"a parameter of 100000", [](LastActionRecord& r) { r.parameters[29] = 100000; }, false},
      {"a flag of 2", [](LastActionRecord& r) { r.parameterFlags[3] = 2; }, false},
  };
  for (const Case& c : cases) {
    LastActionRecord record;
    c.change(record);
    EXPECT_EQ(LastActionRecord::isValid(record), c.ok) << c.what;
  }
}

// The arguments are the style count, the row counts of the two screens and the largest style count
// allowed.
TEST(SnapshotTables, CreationWithinTheBounds) {
  const SnapshotTables::Created empty = SnapshotTables::create(0, 0, 0, 0);
  ASSERT_TRUE(empty.tables);
  EXPECT_EQ(empty.tables->referenceCount, 1);
  EXPECT_EQ(empty.tables->totalSize, 72u);

  const SnapshotTables::Created made = SnapshotTables::create(3, 24, 1024, 10);
  ASSERT_TRUE(made.tables);
  EXPECT_EQ(made.tables->styleCount, 3u);
  EXPECT_EQ(made.tables->rowCounts[1], 1024u);
  EXPECT_EQ(made.tables->rowValues[1][1023], 0u);
  // 72 bytes of fixed part, 3 styles of 20 bytes and 8 bytes for each of 1048 rows: 72 + 60 + 8384
  // = 8516.
  EXPECT_EQ(made.tables->totalSize, 72u + 60 + 8 * (24 + 1024));

  EXPECT_EQ(SnapshotTables::create(0, 1025, 0, 0).refusal, SnapshotTables::Refusal::bounds);
  EXPECT_EQ(SnapshotTables::create(11, 0, 0, 10).refusal, SnapshotTables::Refusal::bounds);
  // The limit passed here would let this count through, but 20 bytes for each style would overflow
  // 64 bits. It must be refused and not wrap round to a small size.
  EXPECT_EQ(SnapshotTables::create(UINT64_MAX / 10, 0, 0, UINT64_MAX).refusal, SnapshotTables::Refusal::bounds);
}

// Every strict prefix and every one-byte extension of a valid piece is
// refused; the placement part leaves its target as it was.
TEST(StateReaders, PrefixesAndExtensionsAreRefused) {
  const auto blocks = sampleBlocks();
  TextSizeSlots slots;
  slots.textSizeActive[0] = 1;
  ColourSet colours = builtInColourSet();
  // One palette colour and one tag differ from the built-in set, so the encoded difference has
  // entries that can be cut short.
  colours.palette[9].blue = 1;
  colours.tags[200] = 3;
  // Pairs the bytes of a valid piece with a check that says whether its reader takes them whole,
  // leaving nothing over.
  struct Piece {
    const char* what;
    Bytes bytes;
    std::function<bool(const Bytes&)> accepts;
  };
  // The placement part is decoded from the whole byte list, so its own result has to cover bytes
  // left over. The others share a reader with what follows them in a stream, so their checks also
  // ask that nothing remains.
  const Piece pieces[] = {
      {"placement part", bytesOf([&](ByteWriter& w) { PlacedBlockRecords::encode(w, blocks->tables); }),
       [&](const Bytes& b) {
         const auto d = decodePart(b, blocks->contents);
         const bool untouched = d->target[0].size() == 1 && d->target[0][0].serial == 500 && d->nextId == 77;
         EXPECT_TRUE(d->result.success || untouched);
         return d->result.success;
       }},
      {"block content", bytesOf([&](ByteWriter& w) { BlockContent::encode(w, sampleContent()); }),
       [](const Bytes& b) {
         ByteReader r(b);
         BlockContent content;
         return BlockContent::read(r, content) && r.ok && r.remaining() == 0;
       }},
      {"colour set", bytesOf([&](ByteWriter& w) { ColourSet::encodeDifference(w, colours, builtInColourSet()); }),
       [](const Bytes& b) {
         ByteReader r(b);
         ColourSet set{};
         ColourSet::readDifference(r, set, builtInColourSet());
         return r.ok && r.remaining() == 0;
       }},
      {"text-size slots", bytesOf([&](ByteWriter& w) { TextSizeSlots::encode(w, slots); }),
       [](const Bytes& b) {
         ByteReader r(b);
         TextSizeSlots read;
         TextSizeSlots::read(r, read);
         return r.ok && r.remaining() == 0;
       }},
      {"context", bytesOf([&](ByteWriter& w) { ContextRecord::encode(w, context("c", {{0, "vm"}, {17, "SIGHUP"}})); }),
       [](const Bytes& b) {
         ByteReader r(b);
         (void)ContextRecord::read(r, true);
         return r.ok && r.remaining() == 0;
       }},
  };
  for (const Piece& piece : pieces) {
    EXPECT_TRUE(piece.accepts(piece.bytes)) << piece.what;
    // Starts at 0, so the empty piece is tried as well, and stops one byte short of the full
    // length.
    for (size_t n = 0; n < piece.bytes.size(); ++n) {
      EXPECT_FALSE(piece.accepts(Bytes(piece.bytes.begin(), piece.bytes.begin() + static_cast<ptrdiff_t>(n))))
          << piece.what << " cut to " << n;
    }
    // 0x00 and 0x01 are complete one-byte varints, while 0x80 announces a further byte that does
    // not come.
    for (const uint8_t extra : {0x00, 0x01, 0x80}) {
      Bytes longer = piece.bytes;
      longer.push_back(extra);
      EXPECT_FALSE(piece.accepts(longer)) << piece.what << " with " << int{extra};
    }
  }
}

}  // namespace
}  // namespace talvenrik
