/*
 * Checks that packing old scrollback blocks into bytes gives back the same cells, and that a block
 * which cannot be packed stays readable as plain cells. Some tests run one line through the
 * encoder and decoder and look at the bytes; others append lines until several blocks exist, call
 * compact and read back through lineAt. The argument of compact is how many blocks it may pack, 0
 * merely asks, and true means that blocks are still due. The newest two blocks stay plain, so
 * there is no work before a third exists. A block holds 8192 cells, thus eight lines of 1000.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/history/scrollback.h"

namespace talvenrik {
namespace {

// Uses EXPECT because a function that returns a value cannot hold an ASSERT; a failed reset is
// reported and the test carries on with the object.
std::unique_ptr<Scrollback> emptyScrollback(int32_t capacity) {
  auto sb = std::make_unique<Scrollback>();
  EXPECT_TRUE(sb->resetShared(capacity));
  return sb;
}

// Starts from the default blank so that the fields not named here hold known values and two cells
// built alike compare equal.
Cell plain(uint32_t cp, uint16_t foreground = ColorDefault) {
  Cell cell = defaultBlankCell;
  cell.codePoint = cp;
  cell.foreground = foreground;
  return cell;
}

// Gives the first half of a pair alone; the caller puts its exactContinuation in the next cell to
// make the pair whole.
Cell compactWideLead(uint32_t cp, uint16_t foreground = ColorDefault) {
  Cell cell = plain(cp, foreground);
  cell.flags = CellFlag::WideLead;
  return cell;
}

// Fills lines of `width` cells until the scrollback has `blocks` blocks, the
// newest holding a single line.
void fillBlocks(Scrollback& sb, int blocks, const std::vector<Cell>& line) {
  // Stops on the append that opens the last block. The line must have cells, since an empty one
  // takes no block space and the loop would not end, and the ring must be large enough that no
  // block drops out before the target is reached.
  while (sb.blockCount < static_cast<uint64_t>(blocks)) {
    sb.appendLines(static_cast<int32_t>(line.size()), 0, 0, false, false, line.data());
  }
}

std::vector<uint8_t> encodeOne(const std::vector<Cell>& cells, CompactedBlock& form) {
  // A fresh encoder with its styles reset keeps the expected bytes independent of earlier lines.
  // The form should be new too, as the whole of its encoded bytes is returned.
  CompactLineEncoder encoder;
  encoder.styles.reset();
  EXPECT_TRUE(encodeCompactLine(cells.data(), static_cast<int32_t>(cells.size()), form, encoder));
  return form.encoded;
}

std::vector<Cell> decodeOne(const CompactedBlock& form, int32_t n, bool* ok) {
  // The question marks mark cells the decoder has yet to write: a trailing blank it left out would
  // come back as '?' and fail the comparison.
  std::vector<Cell> out(static_cast<size_t>(n), plain('?'));
  LineDecodeScratch scratch;
  *ok = decodeCompactLine(form.encoded.data(), form.encoded.size(), form.styles.data(), form.styles.size(),
                          out.data(), n, scratch);
  return out;
}

TEST(ScrollbackCompactionTest, TwoBlocksAreNeverCompacted) {
  auto sb = emptyScrollback(1000);
  // Two blocks take nine lines, eight in the first and one in the second. Both are among the
  // newest two, so neither the bare question (0) nor a request for five finds work.
  fillBlocks(*sb, 2, std::vector<Cell>(1000, plain('a')));
  EXPECT_FALSE(sb->compact(0));
  EXPECT_FALSE(sb->compact(5));
  EXPECT_FALSE(sb->blockAt(0).compacted);
}

// Compaction falls behind only in a full ring whose oldest block still due
// lies in the older half: there the coming lines drop it before long.
TEST(ScrollbackCompactionTest, FallsBehindWhereTheOldestBlockDueIsAboutToBeDropped) {
  const std::vector<Cell> line(800, plain('a', 3));  // ten lines a block
  struct Case {
    const char* name;
    int32_t capacity;
    int lines;
    int compactedFirst;  // blocks compacted before the question
    bool behind;
  };
  // With ten lines to a block, 150 lines in a ring of 100 leave ten blocks, of which the oldest
  // eight may be compacted. After 6 the oldest block due is index 6, in the newer half, so the
  // pass keeps up; after 4 it is index 4, in the older half, so it is behind. Asking for 100 does
  // all eight and leaves none due.
  const Case cases[] = {
      {"a ring not yet full", 100, 90, 0, false},
      {"a full ring, nothing compacted", 100, 150, 0, true},
      {"a full ring compacted into its newer half", 100, 150, 6, false},
      {"a full ring compacted up to its middle", 100, 150, 4, true},
      {"a full ring compacted as far as it can be", 100, 150, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = emptyScrollback(c.capacity);
    for (int n = 0; n < c.lines; ++n) sb->appendLines(800, 0, 0, false, false, line.data());
    (void)sb->compact(c.compactedFirst);
    EXPECT_EQ(sb->compactionFallsBehind(), c.behind);
  }
}

TEST(ScrollbackCompactionTest, ABlankLineIsACountOfZeroAndEmptyFields) {
  CompactedBlock form;
  // Trailing blanks are not stored, so 80 blank cells shrink to seven zero bytes. The decoder
  // learns the width from its own argument and fills up to it.
  const std::vector<uint8_t> bytes = encodeOne(std::vector<Cell>(80, defaultBlankCell), form);
  // The count, then the text, both run lists and the three sparse lists, each empty.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0}));
  bool ok = false;
  const std::vector<Cell> cells = decodeOne(form, 80, &ok);
  ASSERT_TRUE(ok);
  for (const Cell& cell : cells) EXPECT_EQ(cell, defaultBlankCell);
}

TEST(ScrollbackCompactionTest, AnExactWidePairIsOneEntryAndABrokenOneIsListed) {
  const Cell lead = compactWideLead(0x4E2D, 3);
  // The tail follows wholly from its lead, which is why the encoder can leave it out and the
  // decoder can rebuild it.
  const Cell tail = exactContinuation(lead);
  EXPECT_EQ(tail.flags, CellFlag::WideTail);
  EXPECT_EQ(tail.codePoint, 0u);

  CompactedBlock exact;
  const std::vector<uint8_t> bytes = encodeOne({plain('a'), lead, tail, plain('b')}, exact);
  // k = 4 cells in three entries (a, the pair, b): text "a" U+4E2D "b" in 5
  // bytes, style runs 0, 1, 0, and four empty lists.
  const std::vector<uint8_t> expected = {4, 5, 'a', 0xE4, 0xB8, 0xAD, 'b', 3, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  bool ok = false;
  EXPECT_EQ(decodeOne(exact, 4, &ok), (std::vector<Cell>{plain('a'), lead, tail, plain('b')}));
  EXPECT_TRUE(ok);

  Cell recoloured = tail;
  // One differing field is enough: this tail can no longer be derived from its lead, so it needs
  // an entry of its own.
  recoloured.foreground = 5;
  CompactedBlock broken;
  const std::vector<uint8_t> brokenBytes = encodeOne({lead, recoloured}, broken);
  // Two entries now: text U+4E2D and U+0000; the broken list names entry 0.
  const std::vector<uint8_t> brokenExpected = {2, 4, 0xE4, 0xB8, 0xAD, 0x00, 2, 1, 0, 1, 1, 0, 0, 0, 1, 0};
  EXPECT_EQ(brokenBytes, brokenExpected);
  const std::vector<Cell> back = decodeOne(broken, 2, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back[0], lead);
  EXPECT_EQ(back[1], recoloured);
}

TEST(ScrollbackCompactionTest, MoreThan1024StylesKeepTheBlockPlainForGood) {
  // 256 foregrounds on each line, on a background of the line's own: the
  // first block's 8 lines need 2048 styles.
  auto sb = emptyScrollback(1000);
  std::vector<Cell> line(1000, defaultBlankCell);
  // Ends with the 17th line, which opens the third block and so makes the first one due.
  for (uint16_t n = 0; sb->blockCount < 3; ++n) {
    for (int i = 0; i < 1000; ++i) {
      line[static_cast<size_t>(i)] = plain('x', static_cast<uint16_t>(i % 256));
      line[static_cast<size_t>(i)].background = static_cast<uint16_t>(n % 256);
    }
    sb->appendLines(1000, 0, 0, false, false, line.data());
  }
  EXPECT_TRUE(sb->compact(0));
  // The attempt gives up on the block and marks it. The other two are exempt as the newest, so
  // nothing is due and the answer is false; the last call checks that the answer stays so.
  EXPECT_FALSE(sb->compact(1));
  EXPECT_TRUE(sb->blockAt(0).notCompactable);
  EXPECT_FALSE(sb->blockAt(0).compacted);
  EXPECT_NE(sb->lineAt(0)->cells, nullptr);
  EXPECT_FALSE(sb->compact(1));
}

TEST(ScrollbackCompactionTest, CodePointsThatAreNotScalarValuesKeepTheBlockPlain) {
  struct Case {
    const char* name;
    Cell cell;
  };
  // Text is stored as UTF-8, which has no form for surrogates or for values past U+10FFFF. The
  // flag is set so that the bad mark counts as present.
  Cell badMark = plain('e');
  badMark.combining = 0xDC00;
  badMark.extraRef = CellBits::HasCombining;
  const Case cases[] = {{"lone surrogate", plain(0xD800)}, {"past U+10FFFF", plain(0x110000)}, {"mark", badMark}};
  for (const Case& c : cases) {
    auto sb = emptyScrollback(1000);
    std::vector<Cell> line(1000, plain('a'));
    line[3] = c.cell;
    fillBlocks(*sb, 3, line);
    EXPECT_FALSE(sb->compact(1)) << c.name;
    EXPECT_TRUE(sb->blockAt(0).notCompactable) << c.name;
    EXPECT_EQ(sb->lineAt(0)->cells[3], c.cell) << c.name;
  }
}

TEST(ScrollbackCompactionTest, CellsTheFormCannotCarryFailTheCheck) {
  // A combining field without its flag is not carried; the check catches it.
  auto sb = emptyScrollback(1000);
  std::vector<Cell> line(1000, plain('a'));
  line[7].combining = 0x301;
  fillBlocks(*sb, 3, line);
  EXPECT_FALSE(sb->compact(1));
  EXPECT_TRUE(sb->blockAt(0).notCompactable);
  // The block keeps its plain cells, so even the field that the form would have lost reads back.
  EXPECT_EQ(sb->lineAt(0)->cells[7], line[7]);
}

TEST(ScrollbackCompactionTest, ARegisteredReaderHoldsThePassBack) {
  auto sb = emptyScrollback(1000);
  fillBlocks(*sb, 4, std::vector<Cell>(1000, plain('a')));
  // With a reader registered the pass packs nothing yet answers true, because two of the four
  // blocks are still due. Once the count is back at 0, the next call takes up the oldest.
  sb->readerLink->readerCount = 1;
  EXPECT_TRUE(sb->compact(1));
  EXPECT_FALSE(sb->blockAt(0).compacted);
  sb->readerLink->readerCount = 0;
  EXPECT_TRUE(sb->compact(1));  // one done, one left
  EXPECT_TRUE(sb->blockAt(0).compacted);
  EXPECT_FALSE(sb->compact(1));
  EXPECT_TRUE(sb->blockAt(1).compacted);
  EXPECT_FALSE(sb->blockAt(2).compacted);
}

// A random line of everything the form carries: wide pairs (exact and not),
// inline marks, cluster ids, links and many styles, with blank tails.
std::vector<Cell> randomLine(std::mt19937& random) {
  const int32_t n = static_cast<int32_t>(random() % 200);
  std::vector<Cell> cells(static_cast<size_t>(n), defaultBlankCell);
  // The used part is between 0 and n cells long, both included; the cells after it stay blank and
  // exercise the dropping of trailing blanks.
  const int32_t used = n == 0 ? 0 : static_cast<int32_t>(random() % static_cast<uint32_t>(n + 1));
  for (int32_t i = 0; i < used; ++i) {
    Cell cell = defaultBlankCell;
    const uint32_t kind = random() % 16;
    // One kind in sixteen is code point 0, nine are printable ASCII and six range from U+00A0 to
    // U+2F09F. That last range crosses the surrogates, which would keep the whole block plain, so
    // the next line replaces them.
    cell.codePoint = kind == 0 ? 0 : kind < 10 ? 0x20 + random() % 95 : 0xA0 + random() % 0x2F000;
    if (cell.codePoint >= 0xD800 && cell.codePoint <= 0xDFFF) cell.codePoint = 'S';
    // Few enough renditions that a block stays within its 1024 styles.
    static constexpr uint16_t kFlags[] = {CellFlag::Bold, CellFlag::Italic | CellFlag::Underline, CellFlag::Inverse,
                                          CellFlag::Protected | CellFlag::Strike};
    // At most 16 foregrounds (default, twelve indexed, three direct), 5 flag sets and 4 values of
    // styleBits make 320 renditions before wide pairs add theirs.
    if (random() % 4 == 0) cell.foreground = static_cast<uint16_t>(random() % 12);
    if (random() % 20 == 0) {
      cell.foreground = ColorDirect;
      cell.foregroundRgb[0] = static_cast<uint8_t>(random() % 3);
    }
    if (random() % 8 == 0) cell.flags = kFlags[random() % 4];
    if (random() % 10 == 0) cell.styleBits = static_cast<uint8_t>(1 + random() % 3);
    if (random() % 6 == 0) cell.linkId = static_cast<uint16_t>(1 + random() % 3);
    if (random() % 7 == 0) {
      cell.combining = 0x300 + random() % 0x70;
      cell.extraRef = CellBits::HasCombining;
    }
    if (random() % 9 == 0) cell.setExtraId(static_cast<uint16_t>(1 + random() % 0x7fff));
    // The tail must fit in the used part, hence i + 1 < used. The lead is finished before the tail
    // is derived from it, since a later change would break the match, and ++i steps past the tail
    // so that the loop does not overwrite it.
    if (random() % 6 == 0 && i + 1 < used) {
      cell.flags = static_cast<uint16_t>((cell.flags & ~CellFlag::WideTail) | CellFlag::WideLead);
      cells[static_cast<size_t>(i)] = cell;
      Cell tail = exactContinuation(cell);
      if (random() % 4 == 0) tail.background = 4;  // a broken pair
      cells[static_cast<size_t>(++i)] = tail;
      continue;
    }
    cells[static_cast<size_t>(i)] = cell;
  }
  return cells;
}

TEST(ScrollbackCompactionTest, EveryLineReadsBackExactlyAfterCompaction) {
  std::mt19937 random(2024);
  for (int round = 0; round < 3; ++round) {
    // Round 0 keeps all 2000 lines, round 1 drops the oldest 1100, and round 2 does the same with
    // compaction running between the appends.
    auto sb = emptyScrollback(round == 0 ? 5000 : 900);
    std::vector<std::vector<Cell>> written;
    std::vector<ScrollbackLine> meta;
    for (int i = 0; i < 2000; ++i) {
      std::vector<Cell> line = randomLine(random);
      ScrollbackLine m;
      m.wrapped = static_cast<uint8_t>(random() % 3 == 0);
      m.lineAttribute = static_cast<uint8_t>(random() % 4);
      m.promptMarks = static_cast<uint8_t>(random() % 16);
      m.hasRtl = static_cast<uint8_t>(random() % 2);
      sb->appendLines(static_cast<int32_t>(line.size()), m.lineAttribute, m.promptMarks, m.wrapped, m.hasRtl,
                      line.data());
      written.push_back(std::move(line));
      meta.push_back(m);
      if (round == 2 && i % 97 == 0) (void)sb->compact(1);
    }
    while (sb->compact(1)) {
    }
    uint64_t compacted = 0;
    for (uint64_t b = 0; b < sb->blockCount; ++b) {
      EXPECT_FALSE(sb->blockAt(b).notCompactable) << b;
      compacted += sb->blockAt(b).compacted;
    }
    EXPECT_EQ(compacted, sb->blockCount - 2);
    // Index 0 is the oldest line kept: with 2000 written and 900 held it is written[1100].
    const size_t firstKept = written.size() - static_cast<size_t>(sb->lineCount);
    // Read forwards, backwards and by stride so the four decode slots are
    // evicted and refilled.
    std::vector<int32_t> order;
    for (int32_t i = 0; i < sb->lineCount; ++i) order.push_back(i);
    for (int32_t i = sb->lineCount - 1; i >= 0; --i) order.push_back(i);
    for (int32_t i = 0; i < sb->lineCount; i += 37) order.push_back(i);
    for (const int32_t i : order) {
      const std::vector<Cell>& expected = written[firstKept + static_cast<size_t>(i)];
      // The cells may lie in a decode slot that a later lineAt refills, so they are compared
      // before the next line is asked for.
      const ScrollbackLine* line = sb->lineAt(i);
      ASSERT_NE(line, nullptr);
      ASSERT_EQ(line->cellCount, static_cast<int32_t>(expected.size()));
      if (expected.empty()) continue;
      ASSERT_NE(line->cells, nullptr) << i;
      for (size_t c = 0; c < expected.size(); ++c) {
        ASSERT_EQ(line->cells[c], expected[c]) << "line " << i << " cell " << c;
      }
      const ScrollbackLine& m = meta[firstKept + static_cast<size_t>(i)];
      EXPECT_EQ(line->wrapped, m.wrapped);
      EXPECT_EQ(line->promptMarks, m.promptMarks);
    }
    int holding = 0;
    // Block ids start at 1, so 0 marks a slot that holds nothing.
    for (const DecodeSlot& slot : sb->decodeSlots) holding += slot.blockId != 0;
    EXPECT_LE(holding, kScrollbackDecodeSlots);
  }
}

TEST(ScrollbackCompactionTest, PoppingIntoACompactedBlockCutsItsEncoding) {
  auto sb = emptyScrollback(1000);
  std::vector<Cell> line(1000, plain('a'));
  fillBlocks(*sb, 3, line);  // blocks of 8, 8 and 1 lines
  ASSERT_FALSE(sb->compact(1));
  ASSERT_TRUE(sb->blockAt(0).compacted);
  (void)sb->popNewest(12);  // the newest block, the middle one and 3 of the compacted one
  ASSERT_EQ(sb->blockCount, 1u);
  EXPECT_EQ(sb->lineCount, 5);
  // Popping 12 of the 17 lines leaves 5 of the first block's 8, and its encoded form must list
  // just those.
  EXPECT_EQ(sb->blockAt(0).compactedForm->lines.size(), 5u);
  line[0] = plain('z');
  sb->appendLines(1000, 0, 0, false, false, line.data());
  EXPECT_EQ(sb->blockCount, 2u);  // a compacted block takes no more lines
  EXPECT_EQ(sb->lineAt(4)->cells[0], plain('a'));
  EXPECT_EQ(sb->lineAt(5)->cells[0], plain('z'));
}

TEST(ScrollbackCompactionTest, DroppedCompactedBlocksFreeTheirDecodeSlots) {
  auto sb = emptyScrollback(40);
  std::vector<Cell> line(1000, plain('q'));
  // 40 lines fill five blocks of eight, and the oldest three get compacted. Eight further lines
  // then push out exactly the first block.
  for (int i = 0; i < 40; ++i) sb->appendLines(1000, 0, 0, false, false, line.data());
  while (sb->compact(1)) {
  }
  ASSERT_NE(sb->lineAt(0)->cells, nullptr);
  const int32_t decodedId = sb->decodeSlots[0].blockId;
  EXPECT_EQ(decodedId, sb->blockAt(0).blockId);
  for (int i = 0; i < 8; ++i) sb->appendLines(1000, 0, 0, false, false, line.data());
  EXPECT_NE(sb->blockAt(0).blockId, decodedId);
  // A slot that still named the dropped block would keep a buffer for lines that can no longer be
  // read.
  for (const DecodeSlot& slot : sb->decodeSlots) EXPECT_NE(slot.blockId, decodedId);
  EXPECT_EQ(sb->lineAt(0)->cells[999], plain('q'));
}

TEST(ScrollbackCompactionTest, CompactionShrinksColouredTextAtLeastFourfold) {
  auto sb = emptyScrollback(3000);
  std::vector<Cell> line(80, defaultBlankCell);
  for (int n = 0; n < 3000; ++n) {
    // Ten colours in runs of eight cells, with no blank in the line, so the saving has to come
    // from text and style runs and not from dropped tails.
    for (int c = 0; c < 80; ++c) line[static_cast<size_t>(c)] = plain(static_cast<uint32_t>('!' + (n + c) % 94),
                                                                       static_cast<uint16_t>((n + c / 8) % 10));
    sb->appendLines(80, 0, 0, false, false, line.data());
  }
  const ScrollbackFootprint plainBytes = sb->memoryFootprint();
  while (sb->compact(1)) {
  }
  const ScrollbackFootprint compactBytes = sb->memoryFootprint();
  ASSERT_TRUE(plainBytes.ok && compactBytes.ok);
  // At 102 lines to a block, 3000 lines make 30 blocks. Two of them stay plain and count in full,
  // so the other 28 must shrink by more than fourfold to reach the bound.
  EXPECT_GE(plainBytes.bytes, 4 * compactBytes.bytes) << plainBytes.bytes << " vs " << compactBytes.bytes;
}

// Damaged encodings are refused without reading past the line's bytes (the
// sanitizer build catches any overread).
TEST(ScrollbackCompactionTest, DamagedEncodingsAreRefusedSafely) {
  std::mt19937 random(99);
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<Cell> line = randomLine(random);
    if (line.empty()) continue;
    CompactedBlock form;
    CompactLineEncoder encoder;
    encoder.styles.reset();
    ASSERT_TRUE(encodeCompactLine(line.data(), static_cast<int32_t>(line.size()), form, encoder));
    std::vector<uint8_t> damaged = form.encoded;
    const uint32_t how = random() % 3;
    // The damage is a cut to a shorter length, one changed byte (XOR with 1 to 255 cannot leave it
    // as it was) or one byte too many.
    if (how == 0) damaged.resize(random() % damaged.size());
    if (how == 1) damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    if (how == 2) damaged.push_back(0);
    // Copied into a vector of its own size: after a cut, damaged keeps its old capacity, and a
    // read past its end would stay inside that memory unnoticed.
    std::vector<uint8_t> exact(damaged.begin(), damaged.end());
    std::vector<Cell> out(line.size());
    LineDecodeScratch scratch;
    const bool ok = decodeCompactLine(exact.data(), exact.size(), form.styles.data(), form.styles.size(), out.data(),
                                      static_cast<int32_t>(out.size()), scratch);
    refused += !ok;
    // A changed byte can still spell a valid line, such as one letter turned into another, so
    // refusal is required just for cut and extended bytes.
    if (how != 1) {
      EXPECT_FALSE(ok);
    }
  }
  // Two kinds of damage in three must fail, about 267 of 400 rounds before empty lines are taken
  // off, so 200 leaves room for chance.
  EXPECT_GT(refused, 200);
}

}  // namespace
}  // namespace talvenrik
