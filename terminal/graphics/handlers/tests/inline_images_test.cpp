// OSC 1337 (its reports, variables, badge and inline images) and sixel images,
// fed as a program would send them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "terminal/blocks/typography_facts.h"
#include "terminal/graphics/tests/png_builder.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using namespace test_images;
using testing_support::feed;

// Ends the string with ST (ESC and a backslash). The tests that need the BEL ending write the
// sequence out by hand.
std::string osc1337(const std::string& text) { return "\x1b]1337;" + text + "\x1b\\"; }

// Takes the used slot with the lowest index, or null if there is none. The pointer leads into the
// terminal's own store, so it must not outlive the terminal.
const ImageSlot* firstImage(const Terminal& t) {
  for (const ImageSlot& s : t.imageStore.slots) {
    if (s.used) return &s;
  }
  return nullptr;
}

int imageCount(const Terminal& t) {
  int n = 0;
  for (const ImageSlot& s : t.imageStore.slots) n += s.used ? 1 : 0;
  return n;
}

TEST(ExtendedCommands, ReportsAndVariables) {
  Terminal t;
  // The reply gives the height before the width, and it ends the way the request did: ST here, BEL
  // in the next check.
  EXPECT_EQ(feed(t, osc1337("ReportCellSize")), "\x1b]1337;ReportCellSize=16;8\x1b\\");
  EXPECT_EQ(feed(t, "\x1b]1337;ReportCellSize\x07"), "\x1b]1337;ReportCellSize=16;8\x07");
  // The key has to match whole and in its exact case. A longer or lower-case key gets no reply at
  // all.
  EXPECT_EQ(feed(t, osc1337("ReportCellSizeX") + osc1337("reportcellsize")), "");
  // Values travel as base64 in both directions: MjQ= is "24", and ODA= below is "80".
  EXPECT_EQ(feed(t, osc1337("ReportVariable=" + base64({'r', 'o', 'w', 's'}))),
            "\x1b]1337;ReportVariable=MjQ=\x1b\\");
  const std::string session = "session.columns";
  EXPECT_EQ(feed(t, osc1337("ReportVariable=" + base64({session.begin(), session.end()}))),
            "\x1b]1337;ReportVariable=ODA=\x1b\\");
  EXPECT_EQ(feed(t, osc1337("ReportVariable=" + base64({'n', 'a', 'm', 'e'}))),
            "\x1b]1337;ReportVariable=VGFsdmVucmlr\x1b\\");  // "Talvenrik"
  // An unknown name is still answered, with an empty value, so a program waiting for the reply is
  // not left hanging.
  EXPECT_EQ(feed(t, osc1337("ReportVariable=" + base64({'z'}))), "\x1b]1337;ReportVariable=\x1b\\");

  // Set under the bare name, read back under the "user." prefix; eHk= is "xy" again.
  feed(t, osc1337("SetUserVar=a=" + base64({'x', 'y'})));
  EXPECT_EQ(feed(t, osc1337("ReportVariable=" + base64({'u', 's', 'e', 'r', '.', 'a'}))),
            "\x1b]1337;ReportVariable=eHk=\x1b\\");
  feed(t, osc1337("SetUserVar=a="));
  EXPECT_EQ(feed(t, osc1337("ReportVariable=" + base64({'u', 's', 'e', 'r', '.', 'a'}))),
            "\x1b]1337;ReportVariable=\x1b\\");
  // One more variable than the table holds. v0 to v31 fill the 32 entries, so the emptied "a" must
  // have given its entry back, and v32 does not push v31 out.
  for (int i = 0; i < 33; ++i) feed(t, osc1337("SetUserVar=v" + std::to_string(i) + "=" + base64({'1'})));
  int inUse = 0;
  for (const UserVariable& v : t.extendedCommands.userVariables) inUse += v.inUse;
  EXPECT_EQ(inUse, 32);
  EXPECT_EQ(t.extendedCommands.userVariables[31].name, "v31");

  // With window operations off, both reports stay silent; not even an empty reply is sent.
  t.policy.allowWindowOps = 0;
  EXPECT_EQ(feed(t, osc1337("ReportVariable=" + base64({'r', 'o', 'w', 's'})) + osc1337("ReportCellSize")), "");
}

// The cell size comes from the driving client's typography facts, in exact
// 64ths of a pixel; a zero in the facts falls back to that side's default.
TEST(ExtendedCommands, CellSizeReportFollowsTheClientsFacts) {
  Terminal t;
  struct Case {
    uint16_t width, height;
    const char* reply;
  };
  // The facts are in 64ths, width first, while the reply puts the height first. So {577, 1025}
  // gives 1025 / 64 = 16.015625 and then 577 / 64 = 9.015625. A zero width falls back to 8 and a
  // zero height to 16, each without touching the other side.
  const Case cases[] = {
      {512, 1000, "15.625;8"},
      {577, 1025, "16.015625;9.015625"},
      {0, 1280, "20;8"},
      {640, 0, "16;10"},
  };
  for (const Case& c : cases) {
    auto facts = std::make_shared<TypographyFacts>();
    facts->cellWidth = c.width;
    facts->cellHeight = c.height;
    // Whatever the terminal has queued by now is drained after this call, so that the comparison
    // sees the report alone.
    t.installTypographyFacts(facts);
    (void)testing_support::drainReplies(t);
    EXPECT_EQ(feed(t, osc1337("ReportCellSize")), std::string("\x1b]1337;ReportCellSize=") + c.reply + "\x1b\\")
        << c.width << "x" << c.height;
  }
  // Without facts both sides go back to their defaults.
  t.installTypographyFacts(nullptr);
  EXPECT_EQ(feed(t, "\x1b]1337;ReportCellSize\x07"), "\x1b]1337;ReportCellSize=16;8\x07");
}

TEST(ExtendedCommands, BadgeCursorShapeAndMarks) {
  Terminal t;
  // The line break at the end of the decoded text does not reach the badge.
  feed(t, osc1337("SetBadgeFormat=" + base64({'o', 'n', 'e', '\n'})));
  EXPECT_EQ(t.extendedCommands.badge, "one");
  EXPECT_EQ(t.extendedCommands.badgeGeneration, 1u);
  feed(t, osc1337("SetBadgeFormat=" + base64({'o', 'n', 'e'})));
  EXPECT_EQ(t.extendedCommands.badgeGeneration, 1u);  // unchanged text: no new generation
  // Text that is not base64 leaves the old badge standing instead of clearing it.
  feed(t, osc1337("SetBadgeFormat=!!"));
  EXPECT_EQ(t.extendedCommands.badge, "one");

  struct Case {
    uint8_t before;
    const char* shape;
    uint8_t after;
  };
  // The shape changes but the blinking stays as it was. Styles are numbered as in DECSCUSR, where
  // even ones are steady and odd ones blink: a steady block (2) asked for shape 1 becomes a steady
  // bar (6). Style 0 counts as blinking, so it becomes 5. An unknown or empty shape changes
  // nothing.
  const Case cases[] = {{2, "1", 6}, {0, "1", 5}, {3, "0", 1}, {6, "2", 4}, {2, "7", 2}, {2, "", 2}};
  for (const Case& c : cases) {
    t.cursorStyle = c.before;
    feed(t, osc1337(std::string("CursorShape=") + c.shape));
    EXPECT_EQ(t.cursorStyle, c.after) << int(c.before) << " " << c.shape;
  }

  feed(t, "ab" + osc1337("RemoteHost=user@example") + osc1337("SetMark"));
  EXPECT_EQ(t.shellIntegrationState.remoteHost.text(), "user@example");
  // SetMark sets bit 0 on the row the cursor is in; the other bits are masked out because this
  // test makes no claim about them.
  EXPECT_EQ(t.cursorRowMeta()->promptMarks & 0x01, 0x01);
}

TEST(ExtendedCommands, InlineImagesAreSizedInCellsAndMoveTheCursor) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::string arguments;
    // A 0 in columns or rows is a side the request left to the aspect ratio. A 0 in the display
    // sizes means that the placement is measured in cells alone.
    uint16_t columns, rows, displayWidth, displayHeight;
    int cursorColumn, cursorRow;
  };
  const std::vector<uint8_t> tall = makePng(pattern(16 * 32 * 4), 16, 32, true);
  const std::vector<uint8_t> wide = makePng(pattern(4000 * 10 * 3), 4000, 10, false);
  // Cells are 8 × 16 pixels on an 80 × 24 screen. The 4000 × 10 image shrinks to 640 wide and 1.6
  // high, which becomes 2. With width=4 the tall image is 32 × 64 pixels, so the cursor ends on
  // its fourth row, row 3. With width=1;height=10 the cursor still passes the ten rows asked for
  // and ends on row 9. 50% of 24 rows is 12 rows or 192 pixels, hence 96 pixels or 12 columns
  // across.
  const Case cases[] = {
      {"no size", tall, "", 2, 2, 16, 32, 2, 1},
      {"wider than the room: fitted to 80 columns", wide, "", 80, 1, 640, 2, 0, 1},
      {"width in cells", tall, "width=4", 4, 0, 0, 0, 4, 3},
      {"height in pixels", tall, "height=64px", 4, 4, 32, 64, 4, 3},
      {"both in cells, the width binds", tall, "width=1;height=10", 1, 0, 0, 0, 1, 9},
      {"both, aspect ignored", tall, "width=1;height=1;preserveAspectRatio=0", 1, 1, 0, 0, 1, 0},
      {"percent of the rows", tall, "height=50%", 0, 12, 0, 0, 12, 11},
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, osc1337("File=" + c.arguments + ":" + base64(c.file)));
    ASSERT_EQ(t.imageStore.placementCount, 1) << c.what;
    const Placement& p = t.imageStore.placements[0];
    // The file names no image id, so the terminal picks one, and the first has the top bit set.
    EXPECT_EQ(p.imageId, 0x80000001u) << c.what;
    EXPECT_EQ(p.columns, c.columns) << c.what;
    EXPECT_EQ(p.rows, c.rows) << c.what;
    EXPECT_EQ(p.displayWidth, c.displayWidth) << c.what;
    EXPECT_EQ(p.displayHeight, c.displayHeight) << c.what;
    EXPECT_EQ(t.activeCursor->column, c.cursorColumn) << c.what;
    EXPECT_EQ(t.activeCursor->row, c.cursorRow) << c.what;
    EXPECT_TRUE(t.imageStore.checkInvariants()) << c.what;
  }
}

TEST(ExtendedCommands, InlineFilesAreStoredAsRgba) {
  const std::vector<uint8_t> rgb = pattern(5 * 3 * 3, 2);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool stored;
  };
  // The decoder reads TIFF strips uncompressed, which rules out the LZW file. The 16385-pixel row
  // is within the decoder's own limits, so it is turned away later, on the way into the store.
  const Case cases[] = {
      {"an RGB PNG", makePng(rgb, 5, 3, false), true},
      {"an RGB TIFF", makeTiff(rgb, 5, 3, 3), true},
      {"an LZW TIFF", makeTiff(rgb, 5, 3, 3, 5), false},
      {"not an image", rgb, false},
      {"wider than a stored image may be", makePng(pattern(16385 * 3), 16385, 1, false), false},
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, osc1337("File=:" + base64(c.file)));
    const ImageSlot* image = firstImage(t);
    ASSERT_EQ(image != nullptr, c.stored) << c.what;
    if (image == nullptr) continue;
    EXPECT_EQ(image->format, 32) << c.what;
    ASSERT_EQ(image->byteSize, 5u * 3 * 4) << c.what;
    // Byte 1 of each 3-byte pixel must land in byte 1 of a 4-byte one, so a slip in the widening
    // would show from the second pixel on. The files carry no alpha, so it has to be 255.
    for (size_t i = 0; i < 15; ++i) {
      EXPECT_EQ(image->pixels[i * 4 + 1], rgb[i * 3 + 1]) << c.what;
      EXPECT_EQ(image->pixels[i * 4 + 3], 255) << c.what;
    }
  }
  Terminal t;
  // Neither an empty payload nor a command without the colon before the payload may leave an image
  // behind.
  feed(t, osc1337("File=width=2:") + osc1337("File=width=2"));
  EXPECT_EQ(imageCount(t), 0);
}

std::string dcsSixel(const std::string& params, const std::string& data) {
  return "\x1bP" + params + "q" + data + "\x1b\\";
}

// The RGBA bytes of the image's pixel (x, y).
std::vector<uint8_t> pixelAt(const ImageSlot& image, int x, int y) {
  // Rows are packed without padding: in an image 3 wide, pixel (2, 1) starts at (1 × 3 + 2) × 4 =
  // 20. The caller keeps x and y inside the image.
  const uint8_t* p = image.pixels.get() + (size_t{static_cast<size_t>(y)} * image.width + static_cast<size_t>(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(SixelImages, DecodedStoredAndPlacedAtTheStart) {
  Terminal t;
  // Cursor addresses count from 1, so this starts at row 2, column 4. Each "-" moves down a band
  // of six rows, and three bands make the 18 rows.
  feed(t, "\x1b[3;5H" + dcsSixel("", "#1;2;100;0;0#1~~~-~~~-~~~"));
  const ImageSlot* image = firstImage(t);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 36);  // 18 rows doubled: P1 0 is 2:1
  for (int y : {0, 35}) EXPECT_EQ(pixelAt(*image, 2, y), (std::vector<uint8_t>{255, 0, 0, 255}));
  const Placement& p = t.imageStore.placements[0];
  EXPECT_EQ(p.column, 4);
  EXPECT_EQ(p.row, 2);
  // No size in cells was asked for, so both stay 0 and the image keeps its pixel size.
  EXPECT_EQ(p.columns, 0);
  EXPECT_EQ(p.rows, 0);
  // Three 12-pixel rows: the cursor ends on the image's last row, in the start column.
  EXPECT_EQ(t.activeCursor->column, 4);
  EXPECT_EQ(t.activeCursor->row, 4);
  EXPECT_TRUE(t.imageStore.checkInvariants());
}

TEST(SixelImages, DataForms) {
  struct Case {
    const char* what;
    std::string params;
    std::string data;
    int width, height;  // 0 × 0: nothing stored
    int x, y;
    std::vector<uint8_t> rgba;
  };
  const std::vector<uint8_t> red = {255, 0, 0, 255};
  const std::vector<uint8_t> blue = {0, 0, 255, 255};
  // Register 1 of the starting palette; the cases that paint with #1 without defining it expect
  // this colour.
  const std::vector<uint8_t> vt340Blue = {0x33, 0x33, 0xCC, 255};
  const std::vector<uint8_t> black = {0, 0, 0, 255};
  // A "~" paints all six rows of a band, which the default 2:1 aspect doubles to 12. An "A" sets
  // the second row alone, so the image ends there, at 2 × 2 = 4 rows, and its top pixel is
  // background. In the raster case the data paints one column, so (9, 9) is background too. The
  // "$" after "!5" uses up the repeat, and the "~" paints once.
  const Case cases[] = {
      {"raster attributes at 1:1", "", "\"1;1;10;10#1~", 10, 10, 9, 9, black},
      {"a repeat", "", "#1!20~", 20, 12, 19, 0, vt340Blue},
      {"a repeat of 0 paints one", "", "#1!0~", 1, 12, 0, 0, vt340Blue},
      {"a repeat without its sixel", "", "#1!5$~", 1, 12, 0, 0, vt340Blue},
      {"HLS 120° is red", "", "#1;1;120;50;100~", 1, 12, 0, 0, red},
      {"HLS 0° is blue", "", "#1;1;0;50;100~", 1, 12, 0, 0, blue},
      {"a register past 255 is ignored", "", "#1;2;100;0;0#300;2;0;0;0~", 1, 12, 0, 0, red},
      {"P2 1 leaves unpainted pixels clear", "0;1", "#1A", 1, 4, 0, 0, {0, 0, 0, 0}},
      {"P2 0 shows register 0", "0;0", "#1A", 1, 4, 0, 0, black},
      {"P1 2 is 5:1", "2", "#1~", 1, 30, 0, 29, vt340Blue},
      {"aspect from the data", "", "\"3;1#1~", 1, 18, 0, 17, vt340Blue},
      {"16385 wide is refused", "", "!16385~", 0, 0, 0, 0, {}},
      {"more than 512 sixels a cell", "", [] {
         std::string data;
         // Each "$" goes back to the left edge, so all 513 sixels fall on the same cell and the
         // image never gets wider than one pixel.
         for (int i = 0; i < 513; ++i) data += "~$";
         return data;
       }(), 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, dcsSixel(c.params, c.data));
    const ImageSlot* image = firstImage(t);
    if (c.width == 0) {
      EXPECT_EQ(image, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(image, nullptr) << c.what;
    EXPECT_EQ(image->width, c.width) << c.what;
    EXPECT_EQ(image->height, c.height) << c.what;
    EXPECT_EQ(pixelAt(*image, c.x, c.y), c.rgba) << c.what;
  }
}

TEST(SixelImages, ModesAndTheCarriedPalette) {
  Terminal t;
  // Mode 8452 leaves the cursor to the right of the image. The start is row 1, column 2, and the
  // single 12-pixel row keeps it on row 1.
  feed(t, "\x1b[?8452h\x1b[2;3H" + dcsSixel("", "#1!16~"));
  EXPECT_EQ(t.activeCursor->column, 2 + 3);  // 16 pixels over 6-pixel cells
  EXPECT_EQ(t.activeCursor->row, 1);

  feed(t, "\x1b[?8452l\x1b[?80h\x1b[5;1H" + dcsSixel("", "~"));
  EXPECT_EQ(t.activeCursor->row, 4);  // DECSDM: the cursor stays at the start
  EXPECT_EQ(imageCount(t), 2);

  // Shared colours: a register one image defines is there for the next.
  Terminal shared;
  // Resetting mode 1070 makes the registers shared. The second image paints with register 7
  // without defining it, so both must come out green.
  feed(shared, "\x1b[?1070l" + dcsSixel("", "#7;2;0;100;0~") + dcsSixel("", "#7~"));
  int stored = 0;
  for (const ImageSlot& s : shared.imageStore.slots) {
    if (!s.used) continue;
    ++stored;
    EXPECT_EQ(pixelAt(s, 0, 0), (std::vector<uint8_t>{0, 255, 0, 255}));
  }
  EXPECT_EQ(stored, 2);
  // Private colours (the default) start each image from the VT340 set.
  Terminal privateColours;
  feed(privateColours, dcsSixel("", "#7;2;0;100;0~") + dcsSixel("", "#7~"));
  // The first image set this register to green, whose red part is 0. Finding 0x87 shows that the
  // second image started from a fresh set.
  EXPECT_EQ(privateColours.sixelPalette.entries[7][0], 0x87);
}

TEST(SixelImages, AShrinkWhileTheStringStreamsKeepsThePlacementOnTheScreen) {
  Terminal t;
  // The string stays open across the resize. It began at row 19, column 69, a place the smaller
  // screen no longer has when the terminator arrives, so the start must be brought back inside.
  feed(t, "\x1b[20;70H\x1bPq#1~~");
  t.resize(10, 40, false);
  feed(t, "~~\x1b\\");
  ASSERT_EQ(t.imageStore.placementCount, 1);
  const Placement& p = t.imageStore.placements[0];
  EXPECT_LE(p.row, 9);
  EXPECT_LE(p.column, 39);
  EXPECT_LT(t.activeCursor->row, 10);
  EXPECT_LT(t.activeCursor->column, 40);
  EXPECT_TRUE(t.imageStore.checkInvariants());
}

}  // namespace
}  // namespace talvenrik
