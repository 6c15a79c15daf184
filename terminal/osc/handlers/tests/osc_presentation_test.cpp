// Links, pointer shapes, background fit, status indicator, application id
// and font requests: OSC bytes in, terminal state, host calls and replies out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/parser/tests/terminal_fixture.h"
#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {
namespace {

using testing_support::feed;

struct PresentationHost : TerminalHost {
  std::vector<int32_t> shapes;
  std::vector<BackgroundFit> fits;
  int32_t statusChanges = 0;
  struct Font {
    std::string name;
    double size, change;
    bool operator==(const Font&) const = default;
  };
  std::vector<Font> fonts;
  int32_t resets = 0;
  void pointerShapeChanged(int32_t shape) override { shapes.push_back(shape); }
  void backgroundFitChanged(const void* fit) override { fits.push_back(*static_cast<const BackgroundFit*>(fit)); }
  void statusChanged() override { ++statusChanges; }
  bool fontChange(size_t n, const char* name, double size, double change) override {
    fonts.push_back({std::string(name, n), size, change});
    return true;
  }
  void fontSizeReset() override { ++resets; }
};

struct RefuseHook : TerminalPolicyHook {
  int32_t allow(uint16_t, uint8_t, int32_t, const void*) override { return 0; }
};

TEST(OscHyperlink, NumbersCellsAndReuse) {
  Terminal t;
  feed(t, "\x1b]8;;http://a\x1b\\ab\x1b]8;;\x1b\\c");
  const uint16_t first = t.grid->cellAt(0, 0)->linkId;
  EXPECT_NE(first, 0);
  EXPECT_EQ(t.grid->cellAt(0, 1)->linkId, first);
  EXPECT_EQ(t.grid->cellAt(0, 2)->linkId, 0);
  feed(t, "\x1b]8;;http://b\x1b\\\x1b]8;;http://a\x1b\\");
  EXPECT_EQ(t.currentLinkId, first);
  feed(t, "\x1b]8;id=x;http://c\x1b\\");
  const uint16_t withId = t.currentLinkId;
  feed(t, "\x1b]8;;\x1b\\\x1b]8;foo=1:id=x;http://d\x1b\\");
  EXPECT_EQ(t.currentLinkId, withId);
  RefuseHook refuse;
  t.installPolicyHook(&refuse);
  feed(t, "\x1b]8;;http://e\x1b\\");
  EXPECT_EQ(t.currentLinkId, withId);
  t.installPolicyHook(nullptr);
}

TEST(OscHyperlink, NumbersComeFromTheSweepAfterWrapping) {
  Terminal t;
  t.linkNumbers.counter = 65535;
  feed(t, "\x1b]8;;http://last\x1b\\x\x1b]8;;http://swept\x1b\\");
  // The counter wrapped: the sweep hands out the lowest number not in use.
  EXPECT_EQ(t.grid->cellAt(0, 0)->linkId, 65535);
  EXPECT_EQ(t.currentLinkId, 1);
  // With every number in use, links stay off for the next 4096 commands.
  t.linkNumbers.freeCount = 0;
  t.linkNumbers.sweepBudget = 2;
  feed(t, "\x1b]8;;http://n1\x1b\\");
  EXPECT_EQ(t.currentLinkId, 0);
  EXPECT_EQ(t.linkNumbers.sweepBudget, 1);
}

TEST(OscPointerShape, StackAndQuery) {
  Terminal t;
  PresentationHost host;
  t.installHost(&host);
  feed(t, "\x1b]22;pointer\x07");
  EXPECT_EQ(feed(t, "\x1b]22;?__current__\x07"), "\x1b]22;pointer\x07");
  feed(t, "\x1b]22;<\x07");
  EXPECT_EQ(feed(t, "\x1b]22;?__current__,text,foo\x1b\\"), "\x1b]22;0,1,0\x1b\\");
  for (int i = 0; i < 17; ++i) feed(t, i % 2 ? "\x1b]22;>hand1\x07" : "\x1b]22;>xterm,nope\x07");
  EXPECT_EQ(t.pointerStacks.depth[0], 16);
  EXPECT_EQ(t.pointerStacks.shapes[0][0], 1);
  feed(t, "\x1b]22;=wait\x07");
  EXPECT_EQ(t.pointerStacks.depth[0], 1);
  EXPECT_EQ(host.shapes.back(), 15);
  EXPECT_EQ(host.shapes.front(), 1);
  t.installHost(nullptr);
}

TEST(OscBackgroundFit, Forms) {
  const struct {
    const char* text;
    bool applied;
    uint8_t fit, scale;
    uint16_t w, h;
  } cases[] = {
      {"fit=stretch;ar=16:9", true, 1, 0, 16, 9}, {"fit=stretch", false, 0, 0, 0, 0},
      {"fit=stretch;ar=1:9", false, 0, 0, 0, 0},  {"fit=scale;scale=200", true, 3, 64, 0, 0},
      {"fit=native;fill=pass", true, 2, 0, 0, 0}, {"fit=native;;", false, 0, 0, 0, 0},
      {"fit=native;fill=12345g", false, 0, 0, 0, 0}, {"fit=contain;other=1", true, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Terminal t;
    PresentationHost host;
    t.installHost(&host);
    feed(t, std::string("\x1b]7402;") + c.text + "\x07");
    ASSERT_EQ(host.fits.size(), c.applied ? 1u : 0u) << c.text;
    if (c.applied) {
      EXPECT_EQ(host.fits[0].fit, c.fit) << c.text;
      EXPECT_EQ(host.fits[0].scale, c.scale) << c.text;
      EXPECT_EQ(host.fits[0].aspectWidth, c.w) << c.text;
      EXPECT_EQ(host.fits[0].aspectHeight, c.h) << c.text;
    }
    t.installHost(nullptr);
  }
}

TEST(OscStatusIndicator, SetRepeatAndClear) {
  Terminal t;
  PresentationHost host;
  t.installHost(&host);
  feed(t, "\x1b]21337;status=busy\x07");
  EXPECT_EQ(host.statusChanges, 0);
  feed(t, "\x1b]21337;indicator=#ff0000;status=bu\\;sy\x07");
  EXPECT_EQ(host.statusChanges, 1);
  EXPECT_EQ(std::string(t.statusIndicator.text, t.statusIndicator.textLength), "bu;sy");
  EXPECT_EQ(t.statusIndicator.red, 0xff);
  feed(t, "\x1b]21337;indicator=#ff0000;status=bu\\;sy\x07");
  EXPECT_EQ(host.statusChanges, 1);
  feed(t, "\x1b]21337;indicator=\x07");
  EXPECT_EQ(host.statusChanges, 2);
  EXPECT_EQ(t.statusIndicator.set, 0);
  EXPECT_EQ(t.statusIndicator.textLength, 0);
  t.installHost(nullptr);
}

// Program-set text typed back by a query loses every byte that could read
// as a control, C1 bytes outside UTF-8 included.
TEST(OscApplicationId, QueryDropsControls) {
  Terminal t;
  t.policy.allowTitleReports = 1;
  feed(t, "\x1b]176;app\xc2\x9b\x9b" "b\xc3\xa9" "c\x1b\\");
  EXPECT_EQ(feed(t, "\x1b]176;?\x07"), "\x1b]176;app" "b\xc3\xa9" "c\x1b\\");
  feed(t, "\x1b]176;" + std::string(256, 'x') + "\x07");
  EXPECT_EQ(std::string(t.applicationId.text()), "app\xc2\x9b\x9b" "b\xc3\xa9" "c");
  t.policy.allowWindowOps = 0;
  EXPECT_EQ(feed(t, "\x1b]176;?\x07"), "");
}

TEST(OscFonts, RequestsAndCursorShape) {
  const struct {
    const char* osc;
    PresentationHost::Font expected;
  } cases[] = {
      {"50;Monospace:size=14", {"Monospace", 14, 0}}, {"50;Monospace:size=-3", {"Monospace", 0, 0}},
      {"50;#+2", {"", 0, 2}},                         {"50;#12", {"", 12, 0}},
      {"7770;+1.5", {"", 0, 1.5}},                    {"7777;-2", {"", 0, -2}},
      {"7770;11.5", {"", 11.5, 0}},
  };
  for (const auto& c : cases) {
    Terminal t;
    PresentationHost host;
    t.installHost(&host);
    feed(t, std::string("\x1b]") + c.osc + "\x07");
    ASSERT_EQ(host.fonts.size(), 1u) << c.osc;
    EXPECT_EQ(host.fonts[0], c.expected) << c.osc;
    t.installHost(nullptr);
  }
  for (const char* nothing : {"7770;0", "7770;-0", "7770;1.2.3", "7770;+", "7770;12345678901234567"}) {
    Terminal t;
    PresentationHost host;
    t.installHost(&host);
    feed(t, std::string("\x1b]") + nothing + "\x07");
    EXPECT_TRUE(host.fonts.empty()) << nothing;
    t.installHost(nullptr);
  }
  Terminal t;
  t.cursorStyle = 1;
  feed(t, "\x1b]50;CursorShape=1\x07");
  EXPECT_EQ(t.cursorStyle, 5);
  feed(t, "\x1b]50;CursorShape=3\x07");
  EXPECT_EQ(t.cursorStyle, 5);
}

TEST(OscFonts, QueueQueriesAndReportedName) {
  Terminal t;
  feed(t, "\x1b]50;Mono\x07");
  EXPECT_EQ(std::string(t.policy.fontName.text()), "Mono");
  EXPECT_EQ(t.policy.fonts.requestCount, 1);
  for (int i = 0; i < 10; ++i) feed(t, "\x1b]7777;+1\x07");
  EXPECT_EQ(t.policy.fonts.requestCount, 8);
  EXPECT_EQ(t.policy.fonts.requests[7].serial, 8u);
  feed(t, "\x1b]7770;\x07");
  EXPECT_EQ(t.policy.fonts.requestCount, 8);
  t.policy.fonts.reportedSize = 13.5;
  EXPECT_EQ(feed(t, "\x1b]7777;?\x1b\\"), "\x1b]7777;13.5\x1b\\");
  EXPECT_EQ(feed(t, "\x1b]7770;?\x07"), "\x1b]7770;13.5\x07");
  EXPECT_EQ(feed(t, "\x1b]50;?\x07"), "\x1b]50;Mono\x07");
  (void)t.policy.fonts.reportedName.assign(9, "A\x01\x9b" "B\xc2\x85" "C\x7f");
  EXPECT_EQ(feed(t, "\x1b]50;?\x1b\\"), "\x1b]50;ABC\x1b\\");
}

TEST(OscFonts, TakenRequestsMakeRoomAndLeaveTheTerminalAtRest) {
  Terminal t;
  feed(t, "\x1b]50;Mono:size=14\x07");
  for (int i = 0; i < 8; ++i) feed(t, "\x1b]7777;+1\x07");
  ASSERT_EQ(t.policy.fonts.requestCount, 8);
  EXPECT_EQ(t.stateFeatureMask(), uint32_t{kFeatureFontRequests});
  EXPECT_EQ(t.takeFontRequests(), 8);
  EXPECT_EQ(t.policy.fonts.requestCount, 0);
  EXPECT_EQ(t.policy.fonts.requestPending, 0);
  EXPECT_EQ(t.stateFeatureMask(), 0u);
  // The name the program set stays, and the queue has room again.
  EXPECT_EQ(feed(t, "\x1b]50;?\x07"), "\x1b]50;Mono\x07");
  feed(t, "\x1b]7770;\x07");
  ASSERT_EQ(t.policy.fonts.requestCount, 1);
  EXPECT_EQ(t.policy.fonts.requests[0].reset, 1);
  EXPECT_EQ(t.policy.fonts.requests[0].serial, 9u);
  EXPECT_EQ(t.takeFontRequests(), 1);
  EXPECT_EQ(t.takeFontRequests(), 0);
}

TEST(OscTextSize, QueryAndMalformedCommands) {
  Terminal t;
  t.sizedTextEnabled = 1;
  t.sizedStringsEnabled = 1;
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1:i=7;abc\x1b\\"), "\x1b]66;i=7:c=3\x1b\\");
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1;\xe4\xb8\x80" "a\x07"), "\x1b]66;i=0:c=3\x07");
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1;" + std::string(5000, 'x') + "\x07"), "");
  // Each of these is ignored: nothing printed, nothing answered.
  for (const char* ignored : {"66;abc", "66;n=1;x", "66;n=3:d=2;x", "66;h=3;x", "66;c=5;x", "66;p=1;x", "66;s=8;x",
                              "66;w=8;x", "66;s=0001;x", "66;s=2:;x", "66;s=2:s=2;x", "66;z=1;x", "66;p=1:q=1:w=1;x"}) {
    Terminal u;
    u.sizedStringsEnabled = 1;
    EXPECT_EQ(feed(u, std::string("\x1b]") + ignored + "\x07"), "") << ignored;
    EXPECT_EQ(u.activeCursor->column, 0) << ignored;
  }
  // Accepted commands print their text.
  Terminal u;
  feed(u, "\x1b]66;n=1:d=2;ab\x07\x1b]66;s=2;\x07");
  EXPECT_EQ(u.activeCursor->column, 2);
  t.sizedStringsEnabled = 0;
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1;abc\x07"), "");
}

// A terminal that shows sized text, as a session's does.
struct SizedTerminal : Terminal {
  SizedTerminal() {
    sizedTextEnabled = 1;
    sizedStringsEnabled = 1;
  }
  const TextSizeSpec* specAt(int32_t row, int32_t column) const {
    const int slot = grid->cellAt(row, column)->textSizeSlot();
    return slot == 0 ? nullptr : &textSizeSlots.textSizeSpecs[slot - 1];
  }
  std::vector<uint32_t> stringAt(int32_t row, int32_t column) const {
    const CodepointString* entry = codepointStrings.find(grid->cellAt(row, column)->extraId());
    if (entry == nullptr || entry->codePoints == nullptr) return {};
    return std::vector<uint32_t>(entry->codePoints, entry->codePoints + entry->count);
  }
  // The cell's whole text as every reader of a cell takes it.
  std::vector<uint32_t> textAt(int32_t row, int32_t column) const {
    const Cell& cell = *grid->cellAt(row, column);
    uint32_t text[kClusterMaxCodePoints];
    const int32_t n = cellCodePoints(clusterTable, &textSizeSlots, codepointStrings, cell, text);
    if (n < 0) return cell.hasCombining() ? std::vector<uint32_t>{cell.codePoint, cell.combining}
                                          : std::vector<uint32_t>{cell.codePoint};
    return std::vector<uint32_t>(text, text + n);
  }
};

TEST(OscTextSize, ScaledClustersOccupyTheirBlocks) {
  struct Case {
    const char* command;
    int32_t cursorColumn;  // after the text
    int32_t blockWidth;    // cells across the first block; 0 = printed plainly
    uint8_t scale;
    uint32_t combining;    // second code point kept in the first cell
  };
  const Case cases[] = {
      {"s=2;a", 2, 2, 2, 0},
      {"s=2;ab", 4, 2, 2, 0},
      {"s=3;\xe4\xb8\x80", 6, 6, 3, 0},             // a wide character
      {"w=3:s=2;a", 6, 6, 2, 0},                    // explicit width per scale unit
      {"n=1:d=2;ab", 2, 1, 1, 0},                   // a fraction at scale 1
      {"s=2;e\xcc\x81", 2, 2, 2, 0x301},            // one cluster of two code points
      {"s=2;\xe2\x9d\xa4\xef\xb8\x8f", 4, 4, 2, 0xFE0F},  // emoji presentation widens it
      {"s=1;ab", 2, 0, 0, 0},                       // scale 1 without a fraction
      {"w=2;ab", 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SizedTerminal t;
    feed(t, std::string("\x1b]66;") + c.command + "\x07");
    EXPECT_EQ(t.activeCursor->column, c.cursorColumn) << c.command;
    EXPECT_EQ(t.activeCursor->row, 0) << c.command;
    const TextSizeSpec* spec = t.specAt(0, 0);
    if (c.blockWidth == 0) {
      EXPECT_EQ(spec, nullptr) << c.command;
      continue;
    }
    ASSERT_NE(spec, nullptr) << c.command;
    EXPECT_EQ(spec->s, c.scale) << c.command;
    const bool wide = c.blockWidth > 1;
    EXPECT_EQ((t.grid->cellAt(0, 0)->flags & CellFlag::WideLead) != 0, wide) << c.command;
    EXPECT_TRUE(t.grid->cellAt(0, c.blockWidth - 1)->flags & CellFlag::WideTail || !wide) << c.command;
    EXPECT_EQ(t.grid->cellAt(0, c.blockWidth)->textSizeSlot() == 0, c.cursorColumn == c.blockWidth) << c.command;
    for (int32_t row = 0; row < c.scale; ++row) {
      const Cell* cell = t.grid->cellAt(row, 0);
      EXPECT_EQ(cell->sizedRow(), row) << c.command;
      EXPECT_EQ(cell->hasCombining() ? cell->combining : 0u, c.combining) << c.command << " row " << row;
    }
    EXPECT_EQ(t.grid->cellAt(c.scale, 0)->textSizeSlot(), 0) << c.command;
  }
}

TEST(OscTextSize, FallsBackWhereTheSizeCannotBeShown) {
  // Two rows cannot hold a character three rows high.
  SizedTerminal low;
  ASSERT_TRUE(low.resize(2, 20, false));
  feed(low, "\x1b]66;s=3;ab\x07");
  EXPECT_EQ(low.activeCursor->column, 2);
  EXPECT_EQ(low.specAt(0, 0), nullptr);
  EXPECT_EQ(low.grid->cellAt(0, 1)->codePoint, uint32_t{'b'});

  // Fifteen sizes in use leave no slot for a sixteenth.
  SizedTerminal full;
  for (int d = 2; d <= 15; ++d) feed(full, "\x1b]66;n=1:d=" + std::to_string(d) + ";x\x07");
  feed(full, "\x1b]66;v=1:n=1:d=2;x\x07");
  ASSERT_NE(full.specAt(0, 14), nullptr);
  feed(full, "\x1b]66;s=2;y\x07");
  EXPECT_EQ(full.activeCursor->column, 16);
  EXPECT_EQ(full.grid->cellAt(0, 15)->codePoint, uint32_t{'y'});
  EXPECT_EQ(full.specAt(0, 15), nullptr);

  // Without the scaled-text switch the text keeps its plain size.
  SizedTerminal off;
  off.sizedTextEnabled = 0;
  feed(off, "\x1b]66;s=3;ab\x07");
  EXPECT_EQ(off.activeCursor->column, 2);
  EXPECT_EQ(off.specAt(0, 0), nullptr);
}

TEST(OscTextSize, ExplicitWidthWritesSeveralClustersAsOneBlock) {
  SizedTerminal t;
  feed(t, "\x1b]66;w=2:s=2;ab\x07");
  EXPECT_EQ(t.activeCursor->column, 4);
  const TextSizeSpec* spec = t.specAt(0, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->s, 2);
  EXPECT_EQ(spec->w, 2);
  EXPECT_EQ(t.grid->cellAt(0, 0)->codePoint, uint32_t{'a'});
  EXPECT_EQ(t.textAt(0, 0), (std::vector<uint32_t>{'a', 'b'}));
  EXPECT_EQ(t.textAt(1, 0), (std::vector<uint32_t>{'a', 'b'}));
  EXPECT_EQ(t.grid->cellAt(0, 4)->codePoint, 0u);

  // A block wider than the screen is dropped, not printed.
  SizedTerminal narrow;
  ASSERT_TRUE(narrow.resize(24, 10, false));
  feed(narrow, "\x1b]66;w=3:s=4;ab\x07");
  EXPECT_EQ(narrow.activeCursor->column, 0);
  EXPECT_EQ(narrow.grid->cellAt(0, 0)->codePoint, 0u);
}

// A block of several clusters with an explicit width reads as its own text
// wherever a cell's text is read, also after other clusters took ids, and a
// mark printed after it joins it.
TEST(OscTextSize, ABlockOfSeveralClustersReadsAsItsText) {
  struct Case {
    const char* command;
    int32_t height;
    std::vector<uint32_t> text;
  };
  const Case cases[] = {
      {"s=2:w=1;ab", 2, {'a', 'b'}},
      {"w=2:n=1:d=2;ab", 1, {'a', 'b'}},
      {"s=3:w=7;xy", 3, {'x', 'y'}},
  };
  const char* earlier[] = {"", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\r\n\r\n\r\n", "e\xcc\x81\xcc\x82\r\n\r\n\r\n"};
  for (const Case& c : cases) {
    for (const char* before : earlier) {
      SCOPED_TRACE(testing::PrintToString(std::string(before) + c.command));
      SizedTerminal t;
      feed(t, std::string(before) + "\x1b]66;" + c.command + "\x07");
      const int32_t row = t.activeCursor->row;
      for (int32_t k = 0; k < c.height; ++k) EXPECT_EQ(t.textAt(row + k, 0), c.text) << "row " << k;
      feed(t, "\xcc\x81");
      std::vector<uint32_t> joined = c.text;
      joined.push_back(0x301);
      EXPECT_EQ(t.textAt(row, 0), joined);
    }
  }
}

// Back and forward index shift the columns of the scrolling region only: a
// sized character that the region's top margin cuts in two loses the half
// left outside, as every other edit of its rows makes it.
TEST(OscTextSize, ColumnShiftsOfTheRegionLeaveNoHalfOfASizedCharacter) {
  struct Case {
    const char* name;
    const char* shift;  // cursor placed on the region's row 1, then the shift
  };
  const Case cases[] = {
      {"forward index at the right margin", "\x1b[2;80H\x1b" "9"},
      {"back index at the left margin", "\x1b[2;1H\x1b" "6"},
  };
  for (const Case& c : cases) {
    SizedTerminal t;
    feed(t, "\x1b]66;s=2;a\x07\x1b[2;24r");
    ASSERT_EQ(t.specAt(0, 0)->s, 2) << c.name;
    ASSERT_EQ(t.grid->cellAt(1, 0)->sizedRow(), 1) << c.name;
    feed(t, c.shift);
    for (int32_t row = 0; row < 2; ++row) {
      for (int32_t column = 0; column < 3; ++column) {
        EXPECT_EQ(t.grid->cellAt(row, column)->textSizeSlot(), 0) << c.name << " row " << row << " column " << column;
      }
    }
  }
  // One wholly inside the region moves whole.
  SizedTerminal t;
  feed(t, "\x1b[3;1H\x1b]66;s=2;a\x07\x1b[2;24r\x1b[3;1H\x1b" "6");
  for (int32_t row = 2; row < 4; ++row) {
    EXPECT_EQ(t.grid->cellAt(row, 0)->textSizeSlot(), 0) << "row " << row;
    ASSERT_NE(t.specAt(row, 1), nullptr) << "row " << row;
    EXPECT_EQ(t.grid->cellAt(row, 1)->sizedRow(), row - 2);
    EXPECT_EQ(t.grid->cellAt(row, 1)->codePoint, uint32_t{'a'});
  }
}

TEST(OscTextSize, WholeTextPlacement) {
  SizedTerminal t;
  feed(t, "\x1b]66;p=1:c=3;hello\x07");
  EXPECT_EQ(t.activeCursor->column, 3);
  const TextSizeSpec* spec = t.specAt(0, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->p, 1);
  EXPECT_EQ(spec->c, 3);
  EXPECT_EQ(t.stringAt(0, 0), (std::vector<uint32_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(t.grid->rowMeta(t.activeBuffer, 0)->rowFlags & RowFlag::HasSized);

  // At scale 2 the unit covers 2 rows and 2 x c columns.
  feed(t, "\x1b]66;p=1:c=2:s=2;hi\x07");
  EXPECT_EQ(t.activeCursor->column, 7);
  EXPECT_EQ(t.specAt(0, 3)->s, 2);
  EXPECT_EQ(t.stringAt(1, 3), (std::vector<uint32_t>{'h', 'i'}));
  EXPECT_TRUE(t.grid->rowMeta(t.activeBuffer, 1)->rowFlags & RowFlag::HasSized);

  // A unit that does not fit the rest of the line starts the next one.
  feed(t, "\x1b[1;79H\x1b]66;p=1:c=3;abc\x07");
  EXPECT_EQ(t.activeCursor->row, 1);
  EXPECT_EQ(t.activeCursor->column, 3);
  EXPECT_EQ(t.stringAt(1, 0), (std::vector<uint32_t>{'a', 'b', 'c'}));

  // Moved below the scroll region, the unit is held by the screen's bottom.
  SizedTerminal below;
  feed(below, "\x1b[1;5r\x1b[5;80H\x1b]66;p=1:c=3;abc\x07");
  EXPECT_EQ(below.activeCursor->row, 5);
  EXPECT_EQ(below.activeCursor->column, 3);
  EXPECT_EQ(below.stringAt(5, 0), (std::vector<uint32_t>{'a', 'b', 'c'}));

  // Whatever cannot be placed is printed character by character.
  struct Fallback {
    const char* setup;
    const char* command;
    int32_t cursorColumn;
  };
  const Fallback fallbacks[] = {
      {"", "p=1:c=100;abc", 3},               // wider than the line
      {"\x1b[24;1H", "p=1:c=2:s=2;abc", 3},   // would pass the bottom
      {"\x1b[?69h\x1b[1;10s", "p=1:c=11;ab", 2},  // wider than the margins
      {"\x1b[3;4r\x1b[2;80H", "p=1:c=1:s=3;abc", 2},  // moved into the region, passes its bottom
  };
  for (const Fallback& f : fallbacks) {
    SizedTerminal u;
    feed(u, std::string(f.setup) + "\x1b]66;" + f.command + "\x07");
    EXPECT_EQ(u.activeCursor->column, f.cursorColumn) << f.command;
    EXPECT_EQ(u.specAt(u.activeCursor->row, 0), nullptr) << f.command;
  }
  SizedTerminal off;
  off.sizedStringsEnabled = 0;
  feed(off, "\x1b]66;p=1:c=3;hello\x07");
  EXPECT_EQ(off.activeCursor->column, 5);
  EXPECT_EQ(off.specAt(0, 0), nullptr);
}

}  // namespace
}  // namespace talvenrik
