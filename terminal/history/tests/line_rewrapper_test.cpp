#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/history/line_rewrapper.h"

namespace talvenrik {
namespace {

Cell narrow(char c) {
  Cell cell = defaultBlankCell;
  cell.codePoint = static_cast<uint32_t>(c);
  return cell;
}

// Cells from a pattern: a letter is a narrow cell, 'W' a wide lead with its
// tail, 't' a tail on its own.
std::vector<Cell> cells(const std::string& pattern) {
  std::vector<Cell> out;
  for (char c : pattern) {
    if (c == 'W') {
      Cell lead = narrow('W');
      lead.flags = CellFlag::WideLead;
      Cell tail = defaultBlankCell;
      tail.flags = CellFlag::WideTail;
      out.push_back(lead);
      out.push_back(tail);
    } else if (c == 't') {
      Cell tail = defaultBlankCell;
      tail.flags = CellFlag::WideTail;
      out.push_back(tail);
    } else {
      out.push_back(narrow(c));
    }
  }
  return out;
}

// The rows as text ('W' for a lead, '-' for its tail), with '+' after a
// wrapped row.
std::vector<std::string> rows(LineRewrapper& b) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < b.count; ++i) {
    const RewrapRow& row = b.rowAt(i);
    std::string text;
    for (int32_t k = 0; k < row.length; ++k) {
      text += (row.cells[k].flags & CellFlag::WideTail) ? '-' : static_cast<char>(row.cells[k].codePoint);
    }
    if (row.wrapped) text += '+';
    out.push_back(text);
  }
  return out;
}

void line(LineRewrapper& b, const std::string& pattern, uint8_t attribute = 0) {
  const std::vector<Cell> c = cells(pattern);
  b.appendCells(c.data(), static_cast<int32_t>(c.size()), 0, true, attribute);
  b.endLine();
}

TEST(LineRewrapper, WideCharactersNeverStraddleARow) {
  LineRewrapper b;
  ASSERT_TRUE(b.create(4, 16, nullptr, nullptr));
  line(b, "abcWd");
  EXPECT_EQ(rows(b), (std::vector<std::string>{"abc+", "W-d"}));
}

TEST(LineRewrapper, OrphanTailsAreDroppedAndTooWideGroupsToo) {
  LineRewrapper b;
  ASSERT_TRUE(b.create(3, 16, nullptr, nullptr));
  line(b, "tab");
  // A double-width line of three columns has room for one cell: a plain
  // wide character cannot be made narrower and is dropped.
  line(b, "xWy", 1);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"ab", "xy"}));
}

TEST(LineRewrapper, FullRingDropsTheOldestRowsAndCountsTheirLines) {
  LineRewrapper b;
  ASSERT_TRUE(b.create(2, 3, nullptr, nullptr));
  line(b, "abcde");  // three rows: ab+ cd+ e
  line(b, "xy");
  EXPECT_EQ(rows(b), (std::vector<std::string>{"cd+", "e", "xy"}));
  EXPECT_EQ(b.droppedLines, 0);
  EXPECT_EQ(b.lastDroppedWrapped, 1);
  line(b, "z");  // drops cd+, the rest of a line not yet ended
  EXPECT_EQ(b.droppedLines, 0);
  line(b, "q");  // drops e, which ends it
  EXPECT_EQ(b.droppedLines, 1);
  EXPECT_EQ(b.lastDroppedWrapped, 0);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"xy", "z", "q"}));
}

TEST(LineRewrapper, TheCursorOffsetResolvesToARowAndColumn) {
  LineRewrapper b;
  ASSERT_TRUE(b.create(4, 8, nullptr, nullptr));
  b.cursorOffset = 6;
  line(b, "abcdefg");
  ASSERT_TRUE(b.resolved);
  EXPECT_EQ(b.orderOf(b.resolvedIndex), 1);
  EXPECT_EQ(b.resolvedColumn, 2);
  // At the end of the last row the cursor stays on that row.
  LineRewrapper end;
  ASSERT_TRUE(end.create(4, 8, nullptr, nullptr));
  end.cursorOffset = 8;
  line(end, "abcdefgh");
  EXPECT_EQ(end.orderOf(end.resolvedIndex), 1);
  EXPECT_EQ(end.resolvedColumn, 3);
}

TEST(LineRewrapper, StringBlocksAreRemadeAtTheUsableWidth) {
  TextSizeSlots slots;
  slots.textSizeActive[0] = 1;
  slots.textSizeSpecs[0].p = 1;
  slots.textSizeSpecs[0].c = 4;
  CodepointStringTable strings;
  std::vector<Cell> block(4, narrow('S'));
  block[0].flags = CellFlag::WideLead;
  for (int i = 1; i < 4; ++i) block[i].flags = CellFlag::WideTail;
  for (Cell& c : block) c.setTextSizeSlot(1);
  LineRewrapper b;
  ASSERT_TRUE(b.create(3, 8, &slots, &strings));
  b.appendCells(block.data(), 4, 0, true, 0);
  b.endLine();
  ASSERT_EQ(b.count, 1);
  EXPECT_EQ(b.rowAt(0).length, 3);
  const int slot = b.rowAt(0).cells[0].textSizeSlot();
  ASSERT_GE(slot, 1);
  EXPECT_EQ(slots.textSizeSpecs[slot - 1].c, 3);
  // The block remembers its width whole, to be made whole again.
  EXPECT_EQ(slots.textSizeSpecs[slot - 1].unsplitWidth, 4);
  EXPECT_TRUE(b.rowAt(0).cells[2].flags & CellFlag::WideTail);

  // With every slot taken by other sizes there is none for the narrower
  // block: it is dropped rather than cut.
  for (int k = 0; k < kTextSizeSlots; ++k) {
    slots.textSizeActive[k] = 1;
    slots.textSizeSpecs[k].p = 1;
    slots.textSizeSpecs[k].c = static_cast<uint16_t>(k == 0 ? 4 : 20 + k);
  }
  LineRewrapper full;
  ASSERT_TRUE(full.create(3, 8, &slots, &strings));
  full.appendCells(block.data(), 4, 0, true, 0);
  full.endLine();
  ASSERT_EQ(full.count, 1);
  EXPECT_EQ(full.rowAt(0).length, 0);
}

}  // namespace
}  // namespace talvenrik
