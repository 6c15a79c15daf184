// Regions of scrollback lines as clients receive them: which lines a region
// takes, in which order, where a budget or a bad line ends it, and when the
// one-entry cache answers instead of the scrollback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/codec/tests/codec_fixture.h"

namespace talvenrik {
namespace {

using codec_test::feed;
using codec_test::makeTerminal;

// A terminal whose scrollback holds "line 0" .. "line 9" from `first` on.
struct TenLines {
  std::unique_ptr<Terminal> t = makeTerminal(20, 3);
  uint64_t first = 0;

  TenLines() {
    std::string out;
    for (int i = 0; i < 10; ++i) out += "line " + std::to_string(i) + "\r\n";
    feed(*t, out + "\n\n\n");
    first = codec_test::heldLines(*t).first;
  }
  Cell& firstCell(uint64_t absolute) {
    const LineSpan span = t->scrollback->indexOfAbsoluteLine(absolute);
    return t->scrollback->lineAt(span.index)->cells[0];
  }
};

std::string textOf(const CheckpointLine& line) {
  std::string text;
  for (const Cell& cell : line.cells) text += cell.codePoint == 0 ? ' ' : static_cast<char>(cell.codePoint);
  return text;
}

std::vector<std::string> decodedTexts(const std::vector<uint8_t>& region) {
  std::vector<CheckpointLine> lines;
  if (!ScreenCheckpoint::decodeCells(region.data(), region.size(), 0, false,
                                     {kRegionMaxLines, kLogicalLineCells, 65535}, lines)) {
    return {"unreadable"};
  }
  std::vector<std::string> texts;
  for (const CheckpointLine& line : lines) texts.push_back(textOf(line));
  return texts;
}

TEST(RegionEncoder, LinesTakenAndTheirOrder) {
  struct Case {
    const char* what;
    uint64_t from;  // relative to the first held line
    uint64_t to;
    uint8_t direction;
    int badLine;  // relative line given a surrogate, or -1
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"upwards, oldest first", 0, 3, kRegionUpwards, -1, {"line 0", "line 1", "line 2"}},
      {"downwards, newest first", 7, 10, kRegionDownwards, -1, {"line 9", "line 8", "line 7"}},
      {"a surrogate in the third line ends it", 0, 10, kRegionUpwards, 2, {"line 0", "line 1"}},
      {"downwards it ends above the bad line", 0, 10, kRegionDownwards, 7, {"line 9", "line 8"}},
      {"a bad first line gives nothing", 0, 10, kRegionUpwards, 0, {}},
  };
  for (const Case& c : cases) {
    TenLines ten;
    if (c.badLine >= 0) ten.firstCell(ten.first + static_cast<uint64_t>(c.badLine)).codePoint = 0xD800;
    RegionEncodeCache cache;
    std::vector<uint8_t> region;
    const uint64_t count =
        ScreenCheckpoint::encodeRegion(cache, *ten.t, ten.first + c.from, ten.first + c.to, c.direction, 65535, region);
    EXPECT_EQ(count, c.texts.size()) << c.what;
    if (c.texts.empty()) {
      EXPECT_TRUE(region.empty()) << c.what;
    } else {
      EXPECT_EQ(decodedTexts(region), c.texts) << c.what;
    }
  }
}

// A range reaching past the held lines is cut to them; one wholly outside
// them gives nothing.
TEST(RegionEncoder, TheRangeIsClampedToTheHeldLines) {
  TenLines ten;
  const uint64_t end = codec_test::heldLines(*ten.t).end;
  RegionEncodeCache cache;
  std::vector<uint8_t> region;
  EXPECT_EQ(ScreenCheckpoint::encodeRegion(cache, *ten.t, 0, ten.first + 2, kRegionUpwards, 65535, region), 2u);
  EXPECT_EQ(decodedTexts(region), (std::vector<std::string>{"line 0", "line 1"}));
  region.clear();
  EXPECT_EQ(ScreenCheckpoint::encodeRegion(cache, *ten.t, end, end + 5, kRegionUpwards, 65535, region), 0u);
  EXPECT_TRUE(region.empty());
}

// The first line is taken exactly when its bytes, the table estimate and the
// 20 bytes of counts fit.
TEST(RegionEncoder, TheBudgetIsCheckedAgainstTheEstimates) {
  TenLines ten;
  CheckpointTables tables(*ten.t);
  RegionSizedRuns runs;
  std::vector<uint8_t> line;
  ASSERT_TRUE(ScreenCheckpoint::encodeHistoryLine(*ten.t, ten.first, 0, tables, runs, line));
  const uint64_t least = line.size() + tables.estimate + 20;
  for (const uint64_t budget : {least - 1, least}) {
    RegionEncodeCache cache;
    std::vector<uint8_t> region;
    const uint64_t count =
        ScreenCheckpoint::encodeRegion(cache, *ten.t, ten.first, ten.first + 10, kRegionUpwards, budget, region);
    EXPECT_EQ(count, budget < least ? 0u : 1u) << budget;
    EXPECT_EQ(region.empty(), budget < least) << budget;
    EXPECT_LE(region.size(), budget);
  }
}

// The cache answers only an upward request for exactly its range with room
// for its bytes.
TEST(RegionEncoder, TheCacheAnswersOnlyItsOwnRequest) {
  TenLines ten;
  RegionEncodeCache cache;
  cache.firstLine = ten.first;
  cache.endLine = ten.first + 3;
  cache.bytes = {0xAA, 0xBB};
  cache.lineCount = 3;
  struct Case {
    const char* what;
    uint64_t to;
    uint8_t direction;
    uint64_t budget;
    bool cached;
  };
  const Case cases[] = {
      {"the cached range", ten.first + 3, kRegionUpwards, 2, true},
      {"downwards", ten.first + 3, kRegionDownwards, 65535, false},
      {"another range", ten.first + 2, kRegionUpwards, 65535, false},
      {"a budget below the cached bytes", ten.first + 3, kRegionUpwards, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> region;
    const uint64_t count =
        ScreenCheckpoint::encodeRegion(cache, *ten.t, ten.first, c.to, c.direction, c.budget, region);
    if (c.cached) {
      EXPECT_EQ(count, 3u) << c.what;
      EXPECT_EQ(region, cache.bytes) << c.what;
    } else {
      EXPECT_NE(region, cache.bytes) << c.what;
    }
  }
}

// The cache keeps only a region that covers its whole range: a cut one would
// answer a later request for the range, with a larger budget, short.
TEST(RegionEncoder, TheCacheKeepsOnlyWholeRanges) {
  TenLines ten;
  RegionEncodeCache cache;
  EXPECT_EQ(cache.encode(*ten.t, ten.first, ten.first + 4), 4u);
  EXPECT_EQ(cache.lineCount, 4u);
  EXPECT_EQ(cache.firstLine, ten.first);
  EXPECT_EQ(cache.endLine, ten.first + 4);

  ten.firstCell(ten.first + 6).codePoint = 0xD800;
  EXPECT_EQ(cache.encode(*ten.t, ten.first, ten.first + 10), 6u);
  EXPECT_EQ(cache.lineCount, 0u);
  // Mended, the line is taken: nothing cut stood in for the range.
  ten.firstCell(ten.first + 6).codePoint = 'l';
  std::vector<uint8_t> region;
  EXPECT_EQ(ScreenCheckpoint::encodeRegion(cache, *ten.t, ten.first, ten.first + 10, kRegionUpwards, 65535, region),
            10u);
}

}  // namespace
}  // namespace talvenrik
