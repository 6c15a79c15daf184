/*
 * Checks the road from UTF-8 bytes to grid cells one stage at a time: decoding, collecting a run,
 * measuring a wide run, building cells and writing them. Decoding and writing are also held
 * against slow references, one character at a time, so that the fast forms may differ in speed but
 * not in result. Two helpers serve the tables: collect runs the collector over a whole string, and
 * describe turns built cells into a short string of letters. The table tests print the name of the
 * failing case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/char_width.h"
#include "terminal/print/ascii_run_writer.h"
#include "terminal/print/unicode_run_writer.h"
#include "terminal/decoding/utf8_run.h"
#include "core/tests/test_bytes.h"

namespace talvenrik {
namespace {

using test_support::rawBytes;

// A sequence the decoder refuses ends the run without an error, and consumed counts just the bytes
// of the characters delivered. In "cut by the end" five bytes go in, U+3042 comes out and consumed
// is 3, so the two bytes of the unfinished character stay for the caller.
TEST(DecodeUtf8Run, DecodesUntilASequenceItCannotTake) {
  struct Case {
    const char* name;
    std::string text;
    // Code points the output may take. The "room" case has three characters of three bytes and
    // room for 2, so 6 of its 9 bytes are consumed.
    int32_t room;
    std::vector<uint32_t> expected;
    int32_t consumed;
  };
  const Case cases[] = {
      {"two byte", "\xc3\xa9\xc3\xa8", 8, {0xE9, 0xE8}, 4},
      {"three byte", "\xe3\x81\x82\xe4\xb8\x80", 8, {0x3042, 0x4E00}, 6},
      {"four byte", "\xf0\x9f\x98\x80", 8, {0x1F600}, 4},
      {"mixed lengths", "\xc2\xa0\xe2\x94\x80\xf4\x8f\xbf\xbf", 8, {0xA0, 0x2500, 0x10FFFF}, 9},
      {"stops at ascii", "\xc3\xa9x\xc3\xa9", 8, {0xE9}, 2},
      {"overlong three byte", "\xe0\x80\x80", 8, {}, 0},
      {"overlong two byte lead", "\xc1\xbf", 8, {}, 0},
      {"surrogate", "\xc3\xa9\xed\xa0\x80", 8, {0xE9}, 2},
      {"above the last scalar", "\xf4\x90\x80\x80", 8, {}, 0},
      {"overlong four byte", "\xf0\x8f\xbf\xbf", 8, {}, 0},
      {"stray continuation", "\x80\xc3\xa9", 8, {}, 0},
      {"cut by the end", "\xe3\x81\x82\xe3\x81", 8, {0x3042}, 3},
      {"bad continuation", "\xe3\x81\x82\xe3\x41\x82", 8, {0x3042}, 3},
      {"room", "\xe3\x81\x82\xe3\x81\x82\xe3\x81\x82", 2, {0x3042, 0x3042}, 6},
  };
  for (const Case& c : cases) {
    // Eight entries match the largest room in the table; a case with more room needs a larger
    // array.
    uint32_t out[8] = {};
    // Starts at a value no case expects, so a decoder that leaves it unset fails even where 0 is
    // the right answer.
    int32_t consumed = -1;
    const int32_t n = decodeUtf8Run(rawBytes(c.text), static_cast<int32_t>(c.text.size()), out, c.room, &consumed);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.expected) << c.name;
    EXPECT_EQ(consumed, c.consumed) << c.name;
  }
}

// Long runs take the bulk road (validated whole, converted unchecked) once
// they have gone some characters: whatever the text, the result is what a
// character at a time gives.
TEST(DecodeUtf8Run, ALongRunDecodesAsOneCharacterAtATime) {
  // Builds long texts from a short piece, since a run must go on for a while before the bulk road
  // is tried.
  auto repeat = [](const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::string cyrillic = repeat("\xd0\x96", 200);      // U+0416
  const std::string cjk = repeat("\xe4\xb8\x80", 200);      // U+4E00
  const std::string emoji = repeat("\xf0\x9f\x98\x80", 80);  // U+1F600
  struct Case {
    const char* name;
    std::string text;
    int32_t room;
  };
  // The bad sequences sit after 50 or 200 good characters, when a long stretch is already under
  // way. cyrillic.substr(0, 100) is 50 characters of two bytes, so the cut falls between
  // characters.
  const Case cases[] = {
      {"cyrillic", cyrillic, 1024},
      {"cyrillic, room of a row", cyrillic, 80},
      {"cjk", cjk, 1024},
      {"four byte", emoji, 1024},
      {"mixed lengths", repeat("\xc3\xa9\xe2\x94\x80\xf4\x8f\xbf\xbf", 40), 1024},
      {"ends at ascii", cyrillic + "x" + cyrillic, 1024},
      {"cut by the end", cjk + "\xe4\xb8", 1024},
      {"cut by the room", cjk, 100},
      {"overlong inside", cyrillic + "\xe0\x80\x80" + cyrillic, 1024},
      {"surrogate inside", cjk + "\xed\xa0\x80" + cjk, 1024},
      {"above the last scalar inside", cjk + "\xf4\x90\x80\x80" + cjk, 1024},
      {"stray continuation inside", cyrillic.substr(0, 100) + "\x80" + cyrillic, 1024},
      {"lead without continuation inside", cyrillic.substr(0, 100) + "\xd0\xd0" + cyrillic, 1024},
  };
  for (const Case& c : cases) {
    const auto length = static_cast<int32_t>(c.text.size());
    // The reference result: single characters until the room is full, the bytes run out or one is
    // refused. Afterwards at holds the bytes this took.
    std::vector<uint32_t> expected;
    int32_t at = 0;
    uint32_t cp = 0;
    while (static_cast<int32_t>(expected.size()) < c.room && at < length) {
      const int32_t used = decodeUtf8Character(rawBytes(c.text) + at, length - at, &cp);
      if (used == 0) break;
      expected.push_back(cp);
      at += used;
    }
    // One call may take less than the room (the bulk road looks at most
    // twice the room in bytes); the collector calls again for the rest.
    std::vector<uint32_t> decoded;
    int32_t consumed = 0;
    while (static_cast<int32_t>(decoded.size()) < c.room) {
      const int32_t room = c.room - static_cast<int32_t>(decoded.size());
      // Sized to the room that is left, which shrinks with each round, so the decoder is told the
      // exact size of its output.
      std::vector<uint32_t> out(static_cast<size_t>(room));
      int32_t used = -1;
      const int32_t n = decodeUtf8Run(rawBytes(c.text) + consumed, length - consumed, out.data(), room, &used);
      // Must hold before the insert below, which reads n elements of out.
      ASSERT_LE(n, room) << c.name;
      // A call that yields no character must not claim bytes either, or the caller would skip text
      // it had not seen. This also ends the loop at a refused sequence, where more calls would
      // make no progress.
      if (n == 0) {
        EXPECT_EQ(used, 0) << c.name;
        break;
      }
      decoded.insert(decoded.end(), out.begin(), out.begin() + n);
      consumed += used;
    }
    EXPECT_EQ(decoded, expected) << c.name;
    EXPECT_EQ(consumed, at) << c.name;
    // The run collector takes the same characters, its long stretches by
    // the bulk road, up to its limit (half the cells for a CJK run).
    const int32_t cells = std::min(c.room, kMaxRunCodePoints);
    // Given the collector's full cap and cut to the run's count afterwards, so that the comparison
    // sees just what was collected.
    std::vector<uint32_t> collected(static_cast<size_t>(kMaxRunCodePoints));
    const UnicodeRun run = collectUnicodeRun(rawBytes(c.text), 0, length, cells, collected.data());
    collected.resize(static_cast<size_t>(run.count));
    // The collector halves its limit for a run that starts with a CJK character, so the reference
    // is trimmed the same way. For "cut by the room" cells is 100 and the limit 50, so 50 of the
    // 100 reference characters remain. With cells at 1024 the limit is 512 and all 200 stay.
    const auto limit = static_cast<size_t>(!expected.empty() && isCjkWide(expected[0]) ? cells / 2 : cells);
    expected.resize(std::min(expected.size(), limit));
    EXPECT_EQ(collected, expected) << c.name;
  }
}

// Collects from the start of text. The buffer has the collector's own cap, kMaxRunCodePoints, so
// any value of cells fits it.
UnicodeRun collect(const std::string& text, int32_t cells, std::vector<uint32_t>* codePoints = nullptr) {
  std::vector<uint32_t> out(kMaxRunCodePoints);
  const UnicodeRun run = collectUnicodeRun(rawBytes(text), 0, static_cast<int32_t>(text.size()), cells, out.data());
  if (codePoints) codePoints->assign(out.begin(), out.begin() + run.count);
  return run;
}

// Spaces join a run when there are at most four of them and a lead byte from 0xC2 follows. Three
// between two characters give 1 + 3 + 1 = 5 code points.
TEST(CollectUnicodeRun, TakesShortRunsOfSpacesBetweenCharacters) {
  const std::string cjk = "\xe4\xb8\x80";  // U+4E00
  EXPECT_EQ(collect(cjk + "   " + cjk, 80).count, 5);
  // Five spaces are one too many, and then none are taken, not even the first four: the run is the
  // first character with its 3 bytes.
  const UnicodeRun five = collect(cjk + "     " + cjk, 80);
  EXPECT_EQ(five.count, 1);
  EXPECT_EQ(five.bytes, 3);
  EXPECT_EQ(collect(cjk + "  x", 80).count, 1);   // spaces then ASCII
  EXPECT_EQ(collect(cjk + "  ", 80).count, 1);    // spaces at the end of the data
  EXPECT_EQ(collect(cjk + "\n" + cjk, 80).count, 1);
  EXPECT_EQ(collect("\xc3\xa9\xc3\xa8\xe0\x80\x80", 80).count, 2);  // stops at the overlong form
  // ASCII in front gives an empty run, although a character the collector could take comes next.
  EXPECT_EQ(collect("x\xc3\xa9", 80).count, 0);
}

// Ten cells hold five wide characters, so the collector stops there and decodes none that cannot
// fit. One cell would halve to 0, but the limit is kept at 1 or more.
TEST(CollectUnicodeRun, ACjkRunStopsAtHalfTheCells) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "\xe4\xb8\x80";
  EXPECT_EQ(collect(text, 10).count, 5);
  EXPECT_EQ(collect(text, 80).count, 20);
  EXPECT_EQ(collect(text, 1).count, 1);
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(collect(accents, 10).count, 10);  // not CJK: one cell each
}

// The answer covers min(count, cells / 2) characters or is 0; a shorter wide prefix is not
// reported. With 4 cells, two of three characters count. With 3 cells just one fits, which is
// below the minimum of two, so the result is 0.
TEST(WideRunLength, TakesOnlyRunsThatAreWideThroughout) {
  struct Case {
    const char* name;
    std::vector<uint32_t> codePoints;
    int32_t cells;
    // Columns an ambiguous-width character takes, 1 or 2. U+B1 passes as wide with 2 and spoils
    // the run with 1.
    int ambiguous;
    int32_t expected;
  };
  const Case cases[] = {
      {"cjk", {0x4E00, 0xAC00, 0x3400, 0xF900, 0x20000}, 80, 1, 5},
      {"bounded by cells", {0x4E00, 0x4E01, 0x4E02}, 4, 1, 2},
      {"one is not a run", {0x4E00}, 80, 1, 0},
      {"two columns left", {0x4E00, 0x4E01}, 3, 1, 0},
      {"kana by width", {0x3042, 0x3044}, 80, 1, 2},
      {"a narrow one spoils it", {0x4E00, 0xE9, 0x4E01}, 80, 1, 0},
      {"ambiguous narrow", {0x4E00, 0xB1}, 80, 1, 0},
      {"ambiguous wide", {0x4E00, 0xB1}, 80, 2, 2},
      {"emoji is not plainly wide", {0x4E00, 0x1F600}, 80, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wideRunLength(c.codePoints.data(), static_cast<int32_t>(c.codePoints.size()), c.cells, c.ambiguous),
              c.expected)
        << c.name;
  }
}

// One letter per cell: E> is a wide character with emoji presentation, W> any other wide one, _ a
// space and n anything else. U+4E00 followed by a space reads "W>_".
std::string describe(const Cell* cells, int32_t n) {
  std::string text;
  for (int32_t i = 0; i < n; ++i) {
    if (cells[i].flags & CellFlag::WideLead) {
      text += (cells[i].flags & CellFlag::EmojiPresentation) ? 'E' : 'W';
    } else if (cells[i].flags & CellFlag::WideTail) {
      text += '>';
    } else {
      text += cells[i].codePoint == ' ' ? '_' : 'n';
    }
  }
  return text;
}

// The right edge is column 79 in each case. From column 77 the first wide character takes 77 and
// 78, and the second would need 79 and 80, so building stops there with column 79 unused.
TEST(BuildUnicodeCells, TurnsCharactersIntoCellsUntilOneNeedsAnotherRoad) {
  struct Case {
    const char* name;
    std::vector<uint32_t> codePoints;
    int32_t column;
    int ambiguous;
    // Code points consumed, which can be fewer than the cells: two ambiguous characters of width 2
    // make four.
    int32_t characters;
    const char* cells;
  };
  const Case cases[] = {
      {"narrow and wide", {0xE9, 0x4E00, ' ', 0x3042}, 0, 1, 4, "nW>_W>"},
      {"box drawing", {0x2500, 0x2502}, 0, 1, 2, "nn"},
      {"c1 control", {0xE9, 0x85, 0xE9}, 0, 1, 1, "n"},
      {"combining mark", {0xE9, 0x301}, 0, 1, 1, "n"},
      {"zero width", {0xE9, 0x200B, 0xE9}, 0, 1, 1, "n"},
      {"emoji last", {0xE9, 0x1F600}, 0, 1, 1, "n"},
      {"emoji then text", {0x1F600, 0xE9}, 0, 1, 2, "E>n"},
      {"emoji joined by a skin tone", {0x1F44D, 0x1F3FB}, 0, 1, 0, ""},
      {"regional indicators pair", {0x1F1EB, 0x1F1F7}, 0, 1, 0, ""},
      {"ambiguous narrow", {0xB1, 0xB1}, 0, 1, 2, "nn"},
      {"ambiguous wide", {0xB1, 0xB1}, 0, 2, 2, "W>W>"},
      {"wide stops before the edge", {0x4E00, 0x4E01}, 77, 1, 1, "W>"},
      {"cut exactly at the edge", {0xE9, 0x4E00}, 78, 1, 1, "n"},
  };
  for (const Case& c : cases) {
    // The builder may write two cells per code point; the longest case has four code points and
    // needs at most 8.
    Cell cells[16];
    const UnicodeCells built = buildUnicodeCells(c.codePoints.data(), static_cast<int32_t>(c.codePoints.size()),
                                                 c.column, 79, defaultBlankCell, c.ambiguous, cells);
    EXPECT_EQ(built.characters, c.characters) << c.name;
    EXPECT_EQ(describe(cells, built.cells), c.cells) << c.name;
    // Summed over the characters built, not over the whole input, since the caller moves on by
    // this many bytes and must find the refused character next.
    int32_t bytes = 0;
    for (int32_t i = 0; i < built.characters; ++i) bytes += utf8Length(c.codePoints[static_cast<size_t>(i)]);
    EXPECT_EQ(built.bytes, bytes) << c.name;
  }
}

TEST(BuildUnicodeCells, TheCheckedFormCanLeaveTheLastCharacterOut) {
  const uint32_t text[] = {0xE9, 0x4E00, 0x4E01};
  // Two cells for each of the three code points, as buildUnicodeCells asks of its output.
  Cell cells[6];
  UnicodeCells built = buildUnicodeCells(text, 3, 0, 79, defaultBlankCell, 1, cells);
  // One narrow and two wide characters make 1 + 2 + 2 cells and 2 + 3 + 3 bytes. Leaving out the
  // last takes off 2 cells and 3 bytes, which gives the 3 and 5 below.
  ASSERT_EQ(built.cells, 5);
  leaveOutLastCharacter(built, text, cells);
  EXPECT_EQ(built.characters, 2);
  EXPECT_EQ(built.cells, 3);
  EXPECT_EQ(built.bytes, 5);
  // Two characters are left for three calls, so the last call meets an empty result and must keep
  // the counts at zero.
  leaveOutLastCharacter(built, text, cells);
  leaveOutLastCharacter(built, text, cells);
  leaveOutLastCharacter(built, text, cells);
  EXPECT_EQ(built.characters, 0);
  EXPECT_EQ(built.cells, 0);
  EXPECT_EQ(built.bytes, 0);
}

// With two cells left the collector's limit is 2 / 2 = 1, so one of the four characters is taken.
// That is too few for the wide path, and the general path must place it on columns 78 and 79.
TEST(UnicodeRunWriter, ACjkRunTwoColumnsBeforeTheEdgeWritesOneCharacter) {
  Grid grid;
  grid.allocate(2, 80);
  std::string text;
  for (int i = 0; i < 4; ++i) text += "\xe4\xb8\x80";
  uint32_t codePoints[kMaxRunCodePoints];
  const int32_t column = 78;
  const int32_t cells = 80 - column;
  const UnicodeRun run = collectUnicodeRun(rawBytes(text), 0, static_cast<int32_t>(text.size()), cells, codePoints);
  ASSERT_EQ(run.count, 1);
  EXPECT_EQ(wideRunLength(codePoints, run.count, cells, 1), 0);
  Cell built[2 * kMaxRunCodePoints];
  const UnicodeCells out = buildUnicodeCells(codePoints, run.count, column, 79, defaultBlankCell, 1, built);
  ASSERT_EQ(out.characters, 1);
  writeUnicodeCells(grid, 0, column, built, out.cells, defaultBlankCell);
  // The last cell written is the right edge, so the wrap is left pending and the cursor rests on
  // the lead at column 78, not on the tail.
  const RunCursor cursor = cursorAfterRun(column + out.cells - 1, 79, column);
  EXPECT_EQ(cursor.column, 78);
  EXPECT_TRUE(cursor.wrapPending);
  EXPECT_EQ(grid.readCell(0, 78).cell.codePoint, 0x4E00u);
  EXPECT_TRUE(grid.readCell(0, 79).cell.flags & CellFlag::WideTail);
}

// Three wide characters lie on columns 0-1, 2-3 and 4-5, and two narrow ones go over columns 1 and
// 2. The halves left at 0 and 3 must turn blank, while the character at 4 lies outside the span
// and stays.
TEST(UnicodeRunWriter, WritingOverHalfAWideCharacterBlanksItsOtherHalf) {
  Grid grid;
  grid.allocate(2, 10);
  const uint32_t wide[] = {0x4E00, 0x4E01, 0x4E02};
  ASSERT_EQ(grid.putWideRun(0, 0, defaultBlankCell, wide, 3), 1);  // columns 0..5
  Cell built[4];
  const uint32_t text[] = {0xE9, 0xE8};
  const UnicodeCells out = buildUnicodeCells(text, 2, 1, 9, defaultBlankCell, 1, built);
  writeUnicodeCells(grid, 0, 1, built, out.cells, defaultBlankCell);  // over 0's tail and 1's lead
  EXPECT_EQ(grid.readCell(0, 0).cell, defaultBlankCell);
  EXPECT_EQ(grid.readCell(0, 1).cell.codePoint, 0xE9u);
  EXPECT_EQ(grid.readCell(0, 2).cell.codePoint, 0xE8u);
  EXPECT_EQ(grid.readCell(0, 3).cell, defaultBlankCell);
  EXPECT_EQ(grid.readCell(0, 4).cell.codePoint, 0x4E02u);
}

// The run's cells against the same characters written one at a time, each
// with its own span preparation, over rows of narrow, styled and wide text.
TEST(UnicodeRunWriter, WritesExactlyWhatCharacterByCharacterWritesWould) {
  constexpr int32_t kColumns = 24;
  // A fixed seed makes a failing round repeat. The remainder in pick is used instead of a standard
  // distribution, whose results may differ between libraries.
  std::mt19937 random(808);
  auto pick = [&](int n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
  for (int round = 0; round < 400; ++round) {
    Grid runGrid;
    Grid charGrid;
    runGrid.allocate(2, kColumns);
    charGrid.allocate(2, kColumns);
    // Runs the action once on each grid, so random values must be drawn before it; a draw inside
    // would give the grids different content.
    auto both = [&](auto&& action) {
      action(runGrid);
      action(charGrid);
    };
    for (int32_t c = 0; c < kColumns; ++c) {
      // Kind 0 leaves the cell unwritten, 1 and 2 give a narrow letter, and 3 a wide character. In
      // the last column there is no place for a tail, so 3 gives a letter there too.
      const int kind = pick(4);
      if (kind == 0) continue;
      Cell cell = defaultBlankCell;
      if (kind == 3 && c + 1 < kColumns) {
        // The code point depends on the column, so a wide character that ends up elsewhere shows
        // in the comparison.
        cell.codePoint = 0xAC00 + static_cast<uint32_t>(c);
        cell.flags = CellFlag::WideLead;
        Cell tail = defaultBlankCell;
        tail.flags = CellFlag::WideTail;
        both([&](Grid& g) {
          g.setCell(0, c, cell);
          g.setCell(0, c + 1, tail);
        });
        // Steps over the tail just written, so that the next round does not overwrite half of this
        // character.
        ++c;
        continue;
      }
      cell.codePoint = 'a' + static_cast<uint32_t>(pick(26));
      cell.foreground = static_cast<uint16_t>(pick(2) == 0 ? ColorDefault : 1);
      both([&](Grid& g) { g.setCell(0, c, cell); });
    }
    // One to twelve characters need at most 24 cells, which the array of 32 below holds.
    std::vector<uint32_t> text(static_cast<size_t>(1 + pick(12)));
    for (uint32_t& cp : text) cp = pick(2) == 0 ? 0x4E00 + static_cast<uint32_t>(pick(100)) : 0xE0 + static_cast<uint32_t>(pick(16));
    Cell style = defaultBlankCell;
    if (pick(2) == 0) style.background = 5;
    const Cell blank = spanBlankCell(style);
    // Any column may be the start, so text is often cut at the edge. A wide character first in the
    // last column builds no cells, and then neither grid is written.
    const int32_t column = pick(kColumns);
    Cell cells[32];
    const UnicodeCells built = buildUnicodeCells(text.data(), static_cast<int32_t>(text.size()), column,
                                                 kColumns - 1, style, 1, cells);
    // Clears the marks left by the filling above, so that the rowDirty comparison at the end
    // concerns the write alone.
    both([&](Grid& g) {
      g.dirty = 0;
      g.rowDirty[0] = 0;
    });
    writeUnicodeCells(runGrid, 0, column, cells, built.cells, blank);
    // The reference: each character prepares its own one or two columns and then sets its cells.
    for (int32_t at = 0; at < built.cells;) {
      const int32_t width = (cells[at].flags & CellFlag::WideLead) ? 2 : 1;
      charGrid.prepareSpanForWrite(0, column + at, column + at + width - 1, blank);
      for (int32_t k = 0; k < width; ++k) charGrid.setCell(0, column + at + k, cells[at + k]);
      at += width;
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << " column " << column);
    for (int32_t c = 0; c < kColumns; ++c) {
      ASSERT_EQ(runGrid.readCell(0, c).cell, charGrid.readCell(0, c).cell) << "column " << c;
    }
    // Equal cells are not enough: the row's length and its dirty mark must also come out the same.
    ASSERT_EQ(runGrid.rowLength(0), charGrid.rowLength(0));
    ASSERT_EQ(runGrid.rowDirty[0], charGrid.rowDirty[0]);
  }
}

}  // namespace
}  // namespace talvenrik
