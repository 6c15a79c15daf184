// Pane metadata: the caps and consistency rules of a published record, the
// record built from a live terminal, and its byte layout.

#include "workspace/pane_metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"
#include "workspace/tests/encoded_metadata.h"

namespace talvenrik {
namespace {

using testing_support::feed;

using test_support::encoded;

TEST(PaneMetadataClamp, EveryTextIsCutToItsCapBetweenCharacters) {
  struct Case {
    const char* name;
    std::string PaneMetadata::*member;
    std::size_t cap;
  } const cases[] = {
      {"title", &PaneMetadata::title, 4096},
      {"directory", &PaneMetadata::directory, 4096},
      {"document", &PaneMetadata::document, 4096},
      {"homeDirectory", &PaneMetadata::homeDirectory, 1024},
      {"processTitle", &PaneMetadata::processTitle, 1024},
      {"processTitleAlt", &PaneMetadata::processTitleAlt, 2048},
      {"programName", &PaneMetadata::programName, 255},
      {"ttyName", &PaneMetadata::ttyName, 255},
      {"hostName", &PaneMetadata::hostName, 255},
      {"foregroundName", &PaneMetadata::foregroundName, 255},
      {"badge", &PaneMetadata::badge, 256},
  };
  // Pointers to members let one loop run the same two checks on each text, with the cap as the
  // only difference.
  for (const Case& c : cases) {
    PaneMetadata exact;
    exact.*c.member = std::string(c.cap, 'x');
    EXPECT_EQ((PaneMetadata::clamp(exact).*c.member).size(), c.cap) << c.name;
    // One byte over, the last character a two-byte sequence across the cap:
    // the whole character goes.
    PaneMetadata over;
    // For the badge, with a cap of 256, this is 255 + 2 = 257 bytes. Cutting at 256 would leave
    // the first half of the two-byte character, so 255 bytes remain.
    over.*c.member = std::string(c.cap - 1, 'x') + "\xc3\xa9";
    EXPECT_EQ(PaneMetadata::clamp(over).*c.member, std::string(c.cap - 1, 'x')) << c.name;
  }
  PaneMetadata indicator;
  // The indicator's text sits inside an optional struct, so the table above cannot reach it. Its
  // cap is 48 bytes.
  indicator.indicator = MetadataIndicator{1, 2, 3, std::string(60, 's')};
  EXPECT_EQ(PaneMetadata::clamp(indicator).indicator->indicatorStatus.size(), 48u);
}

TEST(PaneMetadataClamp, RangesAndConsistencyRules) {
  PaneMetadata m;
  // Clamping lowers values to the nearest valid one, here 9 to 4 and 250 to 100, where decoding a
  // record with such values refuses it.
  m.progressState = 9;
  m.progressPercent = 250;
  m.pinnedBy = U128{1, 2};  // without a pin
  m.notificationTitle = "stale";
  m.notificationBody = "stale";
  const PaneMetadata clamped = PaneMetadata::clamp(m);
  EXPECT_EQ(clamped.progressState, 4);
  EXPECT_EQ(clamped.progressPercent, 100);
  EXPECT_FALSE(clamped.pinnedBy.has_value());
  EXPECT_EQ(clamped.notificationTitle, "");
  EXPECT_EQ(clamped.notificationBody, "");

  // clamp returned a new record and left m alone, so the pinnedBy and the "stale" body set earlier
  // are still there. With the pin and the notification now set, they are kept.
  m.geometryPinned = true;
  m.hasNotification = true;
  m.notificationTitle = std::string(300, 't');
  const PaneMetadata pinned = PaneMetadata::clamp(m);
  EXPECT_EQ(pinned.pinnedBy, (U128{1, 2}));
  EXPECT_EQ(pinned.notificationTitle.size(), 255u);
  EXPECT_EQ(pinned.notificationBody, "stale");
}

TEST(PaneMetadataClamp, UserVariablesKeepTheFirstOfEachKeyWithinTheirCaps) {
  PaneMetadata m;
  // Covers the ways an entry can be treated: the second "a" is dropped, the value of "b" is cut
  // from 1030 to 1024 bytes, and entries with an overlong or empty key are dropped whole, since a
  // shortened key would be a different key.
  m.userVariables = {{"a", "first"}, {"b", std::string(1030, 'v')}, {"a", "second"}, {std::string(129, 'k'), "long"},
                     {"", "empty key"}};
  // Dropped entries do not use up places: "a" and "b" take two of the 32, which leaves 30 for k0
  // to k29.
  for (int i = 0; i < 40; ++i) m.userVariables.push_back({std::string("k").append(std::to_string(i)), "v"});
  const std::vector<MetadataEntry> kept = PaneMetadata::clamp(m).userVariables;
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept[0], (MetadataEntry{"a", "first"}));
  EXPECT_EQ(kept[1].key, "b");
  EXPECT_EQ(kept[1].value.size(), 1024u);
  EXPECT_EQ(kept[2].key, "k0");
  EXPECT_EQ(kept[31].key, "k29");  // the 33rd distinct key is dropped
}

TEST(PaneMetadataEncoding, AnEmptyRecordHasItsFixedSize) {
  // The sum is 4 for the revision, 9 empty texts, 4 for rows and columns, 11 up to the second flag
  // byte, then that byte, 2 for progress, 1 for the badge, 1 for the entry count, 8 for cell
  // sizes, 1 flag byte, 24 for stamps, the bell flag and 2 empty texts: 69.
  EXPECT_EQ(encoded(PaneMetadata{}).size(), 69u);
  // With the shell in front the flag byte after the change count is 1 and no
  // colour, status or exit bytes follow.
  PaneMetadata shell;
  shell.shellInForeground = true;
  const std::vector<std::uint8_t> bytes = encoded(shell);
  ASSERT_EQ(bytes.size(), 69u);
  // The terms add up to 28, the offset of the flag byte that follows the change count.
  EXPECT_EQ(bytes[4 + 9 + 4 + 1 + 1 + 4 + 1 + 4], 1);
}

TEST(PaneMetadataEncoding, ASmallRecordByteByByte) {
  PaneMetadata m;
  m.revision = 0x01020304;
  m.title = "hi";
  m.ttyName = "pts/3";
  m.rows = 24;
  // 0x150 fills both bytes of the field, so the expected 0x50, 0x01 shows that the low byte comes
  // first.
  m.columns = 0x150;
  m.programExit = {1, 1, 0, -3};
  m.foregroundProcessGroup = 0x0708;
  m.foregroundName = "sh";
  m.processChangeCount = 2;
  m.shellInForeground = true;
  m.progressState = 1;
  m.progressPercent = 40;
  m.tabColour = MetadataColour{0xAA, 0xBB, 0xCC};
  m.userVariables = {{"k", "v"}};
  m.lastExitStatus = 1;
  m.cellWidth = 9;
  m.cellHeight = 18;
  m.reportedCellWidth = 8;
  m.reportedCellHeight = 16;
  m.sizeClient = U128{5, 6};
  m.geometryOverridden = true;
  m.activityStamp = 0x11;
  m.sessionStamp2 = 0x22;
  m.sessionStamp3 = 0x33;
  m.bell = true;
  // Numbers of fixed width are written low byte first, and texts start with their length. Zigzag
  // maps small negative and positive numbers to small unsigned ones: -3 becomes 2 * 3 - 1 = 5 and
  // 1 becomes 2. Flag bytes add up their bits, so 0x0D is 1 for the shell in front, 4 for the tab
  // colour and 8 for the exit status, and 0x05 is 1 for the size client and 4 for overridden.
  const std::vector<std::uint8_t> expected = {
      0x04, 0x03, 0x02, 0x01,                    // revision
      2, 'h', 'i', 0, 0, 0, 0, 0, 0,             // title, directory .. programName
      5, 'p', 't', 's', '/', '3', 0,             // ttyName, hostName
      24, 0, 0x50, 0x01,                         // rows, columns
      0x03, 5,                                   // exited and known; code -3 zigzag
      0x08, 0x07, 0, 0,                          // foreground group
      2, 's', 'h',                               // foregroundName
      2, 0, 0, 0,                                // change count
      0x0D,                                      // shell in front, tab colour, exit status
      1, 40,                                     // progress
      0xAA, 0xBB, 0xCC,                          // tab colour
      0,                                         // badge
      1, 1, 'k', 1, 'v',                         // one user variable
      2,                                         // last exit status 1
      9, 0, 18, 0, 8, 0, 16, 0,                  // cell sizes
      0x05,                                      // size client, overridden
      5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,
      0x11, 0, 0, 0, 0, 0, 0, 0,                 // stamps
      0x22, 0, 0, 0, 0, 0, 0, 0,
      0x33, 0, 0, 0, 0, 0, 0, 0,
      0x01,                                      // bell
      0, 0,                                      // notification texts
  };
  EXPECT_EQ(encoded(m), expected);
}

TEST(PaneMetadataEncoding, TheLastExitStatusIsPresentFromZero) {
  struct Case {
    std::int32_t status;
    // Status 0 is a real result, so it sets bit 0x08 and adds a byte, just as 1 does with its
    // zigzag value 2. Negative statuses are treated as absent and add nothing.
    std::vector<std::uint8_t> tail;  // the flag byte, then what the status adds
  } const cases[] = {{-1, {0x00}}, {0, {0x08, 0}}, {1, {0x08, 2}}, {-2, {0x00}}};
  for (const Case& c : cases) {
    Terminal t;
    t.shellIntegrationState.commandStatus = c.status;
    const PaneMetadata m = buildPaneMetadata(t, PaneSessionFacts{});
    EXPECT_EQ(m.lastExitStatus.has_value(), c.status >= 0) << c.status;
    const std::vector<std::uint8_t> bytes = encoded(m);
    const std::size_t flags = 4 + 9 + 4 + 1 + 1 + 4 + 1 + 4;
    const std::vector<std::uint8_t> flagByte = {bytes[flags]};
    std::vector<std::uint8_t> tail = flagByte;
    // Offset 28 + 1 + 2 + 1 + 1 = 33. This holds because a new terminal has no indicator, tab
    // colour, badge text or user variables, which would come before the status and push it further
    // back.
    if (c.status >= 0) tail.push_back(bytes[flags + 1 + 2 + 1 + 1]);  // after progress, badge and entries
    EXPECT_EQ(tail, c.tail) << c.status;
  }
}

TEST(PaneMetadataBuild, FromATerminalAndTheSessionFacts) {
  Terminal t;
  (void)t.resize(30, 100, false);
  // The title, tab colour and indicator reach the terminal as escape sequences, each ended by BEL,
  // so the record is built from parsed state. What the terminal does not know comes from the
  // session facts below.
  feed(t, "\x1b]2;build log\x07");
  feed(t, "\x1b]6;1;bg;red;brightness;200\x07");
  feed(t, "\x1b]21337;indicator=#102030;status=busy\x07");
  PaneSessionFacts facts;
  facts.directory = "/home/u/work";
  facts.homeDirectory = "/home/u";
  facts.hostName = "box";
  facts.processTitle = "make";
  facts.foregroundName = "make";
  facts.programExit = {1, 1, 1, 9};
  facts.shellInForeground = true;
  facts.reportedCellWidth = 8;
  facts.reportedCellHeight = 16;
  facts.activityStamp = 77;
  facts.sessionLocal = true;
  const PaneMetadata m = buildPaneMetadata(t, facts);
  EXPECT_EQ(m.title, "build log");
  EXPECT_EQ(m.directory, "/home/u/work");  // nothing reported: the foreground's
  EXPECT_EQ(m.homeDirectory, "/home/u");
  EXPECT_EQ(m.hostName, "box");
  EXPECT_EQ(m.processTitle, "make");
  EXPECT_EQ(m.rows, 30);
  EXPECT_EQ(m.columns, 100);
  EXPECT_EQ(m.programExit, (ProgramExit{1, 1, 1, 9}));
  ASSERT_TRUE(m.tabColour.has_value());
  // The sequence set just the red part of the colour, so that is the part checked.
  EXPECT_EQ(m.tabColour->red, 200);
  ASSERT_TRUE(m.indicator.has_value());
  EXPECT_EQ(*m.indicator, (MetadataIndicator{0x10, 0x20, 0x30, "busy"}));
  EXPECT_TRUE(m.shellInForeground);
  EXPECT_EQ(m.activityStamp, 77u);
  EXPECT_TRUE(m.sessionLocal);
  // The facts name no size client, so it stays absent instead of being filled with zeros.
  EXPECT_FALSE(m.sizeClient.has_value());
  // Building a record does not number it; the revision stays at its default.
  EXPECT_EQ(m.revision, 0u);

  // A directory the program reported wins over the foreground's.
  (void)t.shellIntegrationState.workingDirectory.assign(9, "/reported");
  // The same facts as before, so the reported path alone accounts for the change.
  EXPECT_EQ(buildPaneMetadata(t, facts).directory, "/reported");
}

TEST(PaneMetadataBuild, PendingAlertsAndTheirTexts) {
  Terminal t;
  (void)t.notificationTitle.assign(5, "title");
  (void)t.notificationBody.assign(4, "body");
  // Texts left from an alert already published are not carried.
  EXPECT_EQ(buildPaneMetadata(t, {}).notificationTitle, "");
  // The texts were already in place and had been left out; this flag is what makes the next record
  // carry them.
  t.notificationPending = 1;
  t.ringBell();
  // The bell and the notification are separate flags, and both can be pending in one record.
  const PaneMetadata m = buildPaneMetadata(t, {});
  EXPECT_TRUE(m.bell);
  EXPECT_TRUE(m.hasNotification);
  EXPECT_EQ(m.notificationTitle, "title");
  EXPECT_EQ(m.notificationBody, "body");
}

TEST(PaneMetadataBuild, TheBadgeAndUserVariablesAProgramSet) {
  Terminal t;
  // SetBadgeFormat and SetUserVar carry their values in base64.
  testing_support::feed(t, "\x1b]1337;SetBadgeFormat=YnVpbGQ=\x07"         // "build"
                           "\x1b]1337;SetUserVar=host=d2ViLTE=\x07"          // "web-1"
                           "\x1b]1337;SetUserVar=stage=cHJvZA==\x07"         // "prod"
                           "\x1b]1337;SetUserVar=host=d2ViLTI=\x07");        // "web-2" replaces
  const PaneMetadata m = buildPaneMetadata(t, {});
  EXPECT_EQ(m.badge, "build");
  // Three assignments give two variables, because the second value for "host" replaces the first.
  // It also keeps its place ahead of "stage", so the order is that of first assignment.
  ASSERT_EQ(m.userVariables.size(), 2u);
  EXPECT_EQ(m.userVariables[0], (MetadataEntry{"host", "web-2"}));
  EXPECT_EQ(m.userVariables[1], (MetadataEntry{"stage", "prod"}));
}

}  // namespace
}  // namespace talvenrik
