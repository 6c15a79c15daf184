/*
 * Checks that scrollback history survives being encoded into a section and rebuilt in another
 * terminal, and that bad sections and terminals that cannot be carried are refused. Round trips
 * feed program output, encode, apply, compare, then encode again and expect the same bytes. Tests
 * built on feedRuns also compare memoryFootprint, because neither encoding nor rebuilding may
 * leave history expanded into cells. Refusal tests patch bytes at fixed offsets and call
 * refreshDigest before reading; without that step a digest mismatch would hide the field check
 * under test.
 */
#include "handover/terminal/scrollback_section.h"

#include <gtest/gtest.h>

#include <string>

#include "handover/records/state_cell.h"
#include "handover/terminal/hyperlink_section.h"
#include "handover/terminal/tests/section_test_support.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using section_test::Bytes;
using section_test::bytesOf;
using section_test::feedOutput;
using section_test::refreshDigest;

constexpr ScrollbackLimits kHandoverScrollback{0x4000000, 1000000, 1000000, 0x1000000};

std::string numberedLines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\r\n";
  return out;
}

// A terminal with wrapped, styled and wide lines in its scrollback.
void fillScrollback(Terminal& t) {
  feedOutput(t, numberedLines(200));
  feedOutput(t, std::string(250, 'w') + "\r\n\xe4\xb8\xad\xe6\x96\x87\r\n");
  // Fed last to push the wrapped and wide rows off the screen and into the history.
  feedOutput(t, numberedLines(30));
}

TEST(ScrollbackSection, EncodesRebuildsAndEncodesToTheSameBytes) {
  Terminal t;
  fillScrollback(t);
  ASSERT_TRUE(t.scrollback);
  ASSERT_GT(t.scrollback->lineCount, 200);
  const StateRecordBytes record = encodeScrollbackSection(t, kHandoverScrollback);
  ASSERT_TRUE(record.ok) << int(record.status);

  const ScrollbackSectionRead read = readScrollbackSection(record.bytes(), kHandoverScrollback);
  ASSERT_TRUE(read.ok) << int(read.status);
  EXPECT_EQ(read.header.lineCount, static_cast<uint32_t>(t.scrollback->lineCount));
  EXPECT_EQ(read.plan.rows, read.header.lineCount);
  EXPECT_GE(read.plan.chunks, 1u);
  EXPECT_EQ(read.plan.cells, read.header.cellCount);

  Terminal rebuilt;
  ASSERT_EQ(applyScrollbackSection(rebuilt, record.bytes(), kHandoverScrollback), kStateRecordDone);
  ASSERT_TRUE(rebuilt.scrollback);
  EXPECT_EQ(rebuilt.scrollbackCount, t.scrollbackCount);
  EXPECT_EQ(rebuilt.scrollbackCapacity, t.scrollbackCapacity);
  EXPECT_EQ(rebuilt.firstAbsoluteLine, t.firstAbsoluteLine);
  // Equal bytes alone would not prove the rebuild, since an encoder that left something out would
  // leave it out both times. Comparing the cells closes that gap and names the row and column that
  // differ.
  for (int32_t i = 0; i < t.scrollback->lineCount; ++i) {
    const ScrollbackLine* a = t.scrollback->lineAt(i);
    const ScrollbackLine* b = rebuilt.scrollback->lineAt(i);
    ASSERT_EQ(a->cellCount, b->cellCount) << i;
    EXPECT_EQ(a->wrapped, b->wrapped) << i;
    for (int32_t c = 0; c < a->cellCount; ++c) ASSERT_EQ(a->cells[c], b->cells[c]) << i << ":" << c;
  }
  const StateRecordBytes again = encodeScrollbackSection(rebuilt, kHandoverScrollback);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), bytesOf(record));
}

TEST(ScrollbackSection, CompactedLinesAreDecodedToBeWritten) {
  Terminal t;
  std::string wide;
  // Neighbouring lines differ in both colour and letter, so a line decoded from the wrong place
  // shows up in the cell comparison.
  for (int i = 0; i < 700; ++i) wide += "\x1b[3" + std::to_string(i % 8) + "m" + std::string(79, static_cast<char>('a' + i % 26)) + "\r\n";
  feedOutput(t, wide);
  ASSERT_TRUE(t.scrollback);
  (void)t.scrollback->compact(64);
  bool anyCompacted = false;
  for (uint64_t b = 0; b < t.scrollback->blockCount; ++b) anyCompacted |= t.scrollback->blockAt(b).compacted != 0;
  // Without a compacted block the test would pass while never reaching the decoding it is about.
  ASSERT_TRUE(anyCompacted);
  const StateRecordBytes record = encodeScrollbackSection(t, kHandoverScrollback);
  ASSERT_TRUE(record.ok) << int(record.status);
  Terminal rebuilt;
  ASSERT_EQ(applyScrollbackSection(rebuilt, record.bytes(), kHandoverScrollback), kStateRecordDone);
  ASSERT_EQ(rebuilt.scrollback->lineCount, t.scrollback->lineCount);
  for (int32_t i = 0; i < t.scrollback->lineCount; ++i) {
    const ScrollbackLine* a = t.scrollback->lineAt(i);
    const ScrollbackLine* b = rebuilt.scrollback->lineAt(i);
    ASSERT_EQ(a->cellCount, b->cellCount) << i;
    for (int32_t c = 0; c < a->cellCount; ++c) ASSERT_EQ(a->cells[c], b->cells[c]) << i << ":" << c;
  }
}

// 3000 lines of 70 characters in runs of 250, all kept: plain runs (held
// as text from the first store once a block fills) and green runs (held as
// cells).
bool runIsStyled(int line) { return (line / 250) % 2 == 1; }

void feedRuns(Terminal& t) {
  // Has to be set before feeding and stay above 3000, so that no line is dropped and index i in
  // the scrollback remains line i of the output.
  t.scrollbackLimit = 4000;
  std::string output;
  for (int i = 0; i < 3000; ++i) {
    // The reset comes before the line end so that no green carries over into a plain run.
    output += runIsStyled(i) ? "\x1b[32m" + std::string(70, static_cast<char>('a' + i % 26)) + "\x1b[m\r\n"
                             : std::string(70, static_cast<char>('A' + i % 26)) + "\r\n";
  }
  feedOutput(t, output);
}

// Every line of a scrollback filled by feedRuns reads as written.
void expectRunsReadBack(Scrollback& sb) {
  // The last lines fed are still on the screen, so the count falls short of 3000. A first absolute
  // line of 0 shows that nothing was dropped, which the use of `i` as the fed line number depends
  // on.
  ASSERT_GT(sb.lineCount, 2900);
  ASSERT_EQ(sb.firstAbsoluteLine, 0u);
  for (int32_t i = 0; i < sb.lineCount; ++i) {
    const ScrollbackLine* line = sb.lineAt(i);
    ASSERT_TRUE(line != nullptr && line->cells != nullptr && line->cellCount >= 70) << i;
    const char expected = static_cast<char>((runIsStyled(i) ? 'a' : 'A') + i % 26);
    // Cell 69 is the last of the 70 written, so a line cut short or shifted fails here.
    ASSERT_EQ(line->cells[69].codePoint, static_cast<uint32_t>(expected)) << i;
    ASSERT_EQ(line->cells[0].foreground != defaultBlankCell.foreground, runIsStyled(i)) << i;
  }
}

TEST(ScrollbackSection, ReadingTheWholeHistoryToEncodeItKeepsNoDecodedBlocks) {
  // Runs of plain lines held as text from the first store and runs of
  // styled lines compacted: both encoders read every line, which decodes
  // block after block into the scrollback's decode slots. Left filled, four
  // blocks of cells a pane stayed with the host after every handover or
  // record.
  const struct {
    const char* name;
    bool (*encode)(Terminal&);
  } encoders[] = {
      {"scrollback section", [](Terminal& t) { return encodeScrollbackSection(t, kHandoverScrollback).ok; }},
      {"hyperlink section", [](Terminal& t) { return encodeHyperlinkSection(t, 0x10000).ok; }},
  };
  for (const auto& encoder : encoders) {
    SCOPED_TRACE(encoder.name);
    Terminal t;
    feedRuns(t);
    ASSERT_TRUE(t.scrollback);
    (void)t.scrollback->compact(1000);
    // Taken after compacting, so that any growth measured later comes from the encoder alone.
    const ScrollbackFootprint before = t.scrollback->memoryFootprint();
    ASSERT_TRUE(before.ok);
    ASSERT_TRUE(encoder.encode(t));
    const ScrollbackFootprint after = t.scrollback->memoryFootprint();
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.bytes, before.bytes);
    // Must follow the second footprint, because reading the lines decodes blocks again and could
    // change what is measured.
    expectRunsReadBack(*t.scrollback);
  }
}

TEST(ScrollbackSection, ARestoredPlainLineIsHeldAsTextAgain) {
  // Rebuilt as cells, the plain runs would cost 32 bytes a cell on the
  // host that takes the pane over until compaction reached them: a full
  // host's history many times over while the panes arrive.
  Terminal t;
  feedRuns(t);
  ASSERT_TRUE(t.scrollback);
  const StateRecordBytes record = encodeScrollbackSection(t, kHandoverScrollback);
  ASSERT_TRUE(record.ok) << int(record.status);
  Terminal rebuilt;
  ASSERT_EQ(applyScrollbackSection(rebuilt, record.bytes(), kHandoverScrollback), kStateRecordDone);
  ASSERT_TRUE(rebuilt.scrollback);
  // `t` has been encoded by now, but as the test above requires, that leaves its footprint as it
  // was, so this is still the cost of the history at rest.
  const ScrollbackFootprint held = t.scrollback->memoryFootprint();
  const ScrollbackFootprint restored = rebuilt.scrollback->memoryFootprint();
  ASSERT_TRUE(held.ok && restored.ok);
  // Its blocks may fall a little differently, never by a block of cells.
  EXPECT_LT(restored.bytes, held.bytes + kScrollbackBlockBytes);
  // Nothing calls compact on `rebuilt`, so a block found compacted here was stored that way during
  // the apply.
  uint64_t textBlocks = 0;
  for (uint64_t b = 0; b < rebuilt.scrollback->blockCount; ++b) {
    textBlocks += rebuilt.scrollback->blockAt(b).compacted != 0 ? 1 : 0;
  }
  EXPECT_GT(textBlocks, 0u);
  expectRunsReadBack(*rebuilt.scrollback);
  const StateRecordBytes again = encodeScrollbackSection(rebuilt, kHandoverScrollback);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), bytesOf(record));
}

TEST(ScrollbackSection, WithoutScrollbackTheSectionIsNineteenBytesBeforeItsDigest) {
  Terminal t;
  const StateRecordBytes record = encodeScrollbackSection(t, kHandoverScrollback);
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.size, 19u + 16u);

  // The rebuild drops the scrollback a snapshot apply may have made.
  Terminal rebuilt;
  fillScrollback(rebuilt);
  ASSERT_EQ(applyScrollbackSection(rebuilt, record.bytes(), kHandoverScrollback), kStateRecordDone);
  EXPECT_FALSE(rebuilt.scrollback);
  EXPECT_EQ(rebuilt.scrollbackCapacity, 0);
  EXPECT_EQ(rebuilt.scrollbackCount, 0);

  Bytes longer = bytesOf(record);
  // The extra byte goes in front of the 16-byte digest, which is then made again, so the refusal
  // is for leftover data and not for a mismatch.
  longer.insert(longer.end() - 16, 0);
  refreshDigest(longer);
  EXPECT_EQ(readScrollbackSection(longer, kHandoverScrollback).status, kStateRecordMalformed);
}

TEST(ScrollbackSection, EveryPrefixAndChangedByteIsRefused) {
  Terminal t;
  // A short history keeps the record small. The helper reads it once for each prefix and each
  // changed byte, so the work grows with the square of its size.
  feedOutput(t, numberedLines(30));
  const StateRecordBytes record = encodeScrollbackSection(t, kHandoverScrollback);
  ASSERT_TRUE(record.ok);
  section_test::expectEveryDamageRefused(bytesOf(record), [](std::span<const uint8_t> bytes) -> uint16_t {
    const ScrollbackSectionRead read = readScrollbackSection(bytes, kHandoverScrollback);
    return read.ok ? kStateRecordDone : read.status;
  });
}

// Offsets in a section with a scrollback.
constexpr size_t kLineLimitAt = 14;
constexpr size_t kCapacityAt = 19;
constexpr size_t kNextLineAt = 44;
// Three 8-byte counters begin at kNextLineAt and end here: 44 + 24 = 68. These offsets follow the
// order of writes shown in PlanChunksRowsAsTheScrollbackWill and must change together with the
// layout.
constexpr size_t kFirstRowAt = 68;

// Low byte first, as the section stores its numbers: 1000001 is 0x000F4241 and becomes 41 42 0F
// 00.
void putU32At(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(ScrollbackSection, FieldChecksAfterTheDigest) {
  Terminal t;
  feedOutput(t, numberedLines(30));
  const Bytes record = bytesOf(encodeScrollbackSection(t, kHandoverScrollback));
  ASSERT_FALSE(record.empty());
  const uint32_t lines = static_cast<uint32_t>(t.scrollback->lineCount);
  // The first row: "1" then its cells; its cell count and the first cell's
  // cluster id.
  const size_t firstCellAt = kFirstRowAt + 8;
  // A `width` of 0 ignores `value` and adds one to the byte at `at`. The cluster id case writes a
  // single byte, the high one of a two-byte number, so 0x80 there gives 0x8000.
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    int width;  // 1 or 4
    uint8_t status;
  };
  const Case cases[] = {
      {"line limit 2^31", kLineLimitAt, 0x80000000u, 4, kStateRecordTooLarge},
      {"line limit above the limit", kLineLimitAt, 1000001, 4, kStateRecordTooLarge},
      {"capacity below the line count", kCapacityAt, lines - 1, 4, kStateRecordMalformed},
      {"row of 1025 cells", kFirstRowAt, 1025, 4, kStateRecordMalformed},
      {"continuation flag 2", kFirstRowAt + 4, 2, 1, kStateRecordMalformed},
      {"combining flag 2", firstCellAt + 30, 2, 1, kStateRecordMalformed},
      {"cluster id 0x8000", firstCellAt + 32, 0x80, 1, kStateRecordMalformed},
      {"one more logical line", kNextLineAt, 0, 0, kStateRecordMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = record;
    if (c.width == 4) {
      putU32At(changed, c.at, c.value);
    } else if (c.width == 1) {
      changed[c.at] = static_cast<uint8_t>(c.value);
    } else {
      ++changed[c.at];
    }
    refreshDigest(changed);
    const ScrollbackSectionRead read = readScrollbackSection(changed, kHandoverScrollback);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.status, c.status);
  }
  // Under limits that allow it, a line limit of 2^31 is malformed.
  Bytes wide = record;
  putU32At(wide, kLineLimitAt, 0x80000000u);
  refreshDigest(wide);
  // The handover limits would refuse this value as too large first. Raising maxLines takes that
  // check out of the way and leaves the one that holds under any limits.
  ScrollbackLimits unbounded = kHandoverScrollback;
  unbounded.maxLines = UINT32_MAX;
  EXPECT_EQ(readScrollbackSection(wide, unbounded).status, kStateRecordMalformed);
}

TEST(ScrollbackSection, PlanChunksRowsAsTheScrollbackWill) {
  // Eight rows of 1024 cells share a chunk; a ninth of one cell opens
  // another; rows without cells open none.
  ScrollbackHeader h{.epoch = 1, .carriedLine = 0, .lineLimit = 100, .hasScrollback = 1, .capacity = 100,
                     .lineCount = 10, .cellCount = 8 * 1024 + 1, .firstLine = 0, .oldestContinues = 0,
                     .nextLine = 10, .lineHighWater = 10, .linesAppended = 10};
  const Cell blank = defaultBlankCell;
  // The header is fixed at 10 rows and 8 * 1024 + 1 cells, so the rows agree with it only when
  // `lastRowCells` is 1.
  const auto write = [&](uint32_t lastRowCells) {
    return encodeStateRecord(1 << 20, [&](StateWriter& w) {
      w.writeU32(h.epoch);
      w.writeU64(h.carriedLine);
      w.writeU32(h.lineLimit);
      w.writeU8(1);
      w.writeU32(h.capacity);
      w.writeU32(h.lineCount);
      w.writeU64(h.cellCount);
      w.writeU64(h.firstLine);
      w.writeU8(h.oldestContinues);
      w.writeU64(h.nextLine);
      w.writeU64(h.lineHighWater);
      w.writeU64(h.linesAppended);
      for (uint32_t row = 0; row < 10; ++row) {
        // Rows 0 to 7 are full, row 8 is empty and row 9 holds the remainder. The empty row sits
        // between them to show that it neither opens a chunk nor upsets the count.
        const uint32_t n = row < 8 ? 1024 : row == 8 ? 0 : lastRowCells;
        w.writeU32(n);
        w.writeU32(0);
        for (uint32_t c = 0; c < n; ++c) w.writeCell(blank);
      }
    });
  };
  const StateRecordBytes record = write(1);
  ASSERT_TRUE(record.ok);
  const ScrollbackSectionRead read = readScrollbackSection(record.bytes(), kHandoverScrollback);
  ASSERT_TRUE(read.ok) << int(read.status);
  EXPECT_EQ(read.plan.chunks, 2u);
  EXPECT_EQ(read.plan.cells, 8u * 1024 + 1);
  // The last term is two whole chunks of 8192 cells at 32 bytes: the second counts in full
  // although it holds one cell. The division is an integer one, so 100 / 64 adds a single 8. The
  // sum is 526264.
  EXPECT_EQ(read.plan.totalBytes, 100u * 16 + (100 / 64) * 8 + 16 + 2 * 48 + 256 + 2 * 262144);

  Terminal rebuilt;
  ASSERT_EQ(applyScrollbackSection(rebuilt, record.bytes(), kHandoverScrollback), kStateRecordDone);
  EXPECT_EQ(rebuilt.scrollback->lineCount, 10);
}

TEST(ScrollbackSection, WriterRefusesWhatItCannotCarry) {
  Terminal busy;
  // The unfinished CSI leaves the parser in the middle of a sequence, a state this section has no
  // field for.
  feedOutput(busy, numberedLines(30) + "\x1b[");
  EXPECT_EQ(encodeScrollbackSection(busy, kHandoverScrollback).status, kStateRecordCannotCarry);

  Terminal mismatched;
  feedOutput(mismatched, numberedLines(30));
  // The terminal's own capacity now differs from that of its scrollback, and the section has one
  // field for both.
  ++mismatched.scrollbackCapacity;
  EXPECT_EQ(encodeScrollbackSection(mismatched, kHandoverScrollback).status, kStateRecordMalformed);

  Terminal big;
  feedOutput(big, numberedLines(60));
  ScrollbackLimits small = kHandoverScrollback;
  // Sixty numbered lines leave far more than 10 cells in the history, so the cell limit is what
  // refuses them.
  small.maxCells = 10;
  EXPECT_EQ(encodeScrollbackSection(big, small).status, kStateRecordTooLarge);
}

}  // namespace
}  // namespace talvenrik
