/*
 * Checks the window operations: size and position reports, resizing, title reports and the title
 * stack. Without a host the terminal applies a resize itself, and with one it passes the request
 * on. Title reports also need a policy switch that starts off, and their text is stripped of
 * control characters. Where a test needs a particular title, it often assigns the title directly
 * rather than sending an OSC.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// An ASSERT in a helper returns from the helper alone, so after a failed assignment the calling
// test carries on with the old title.
void setTitle(Terminal& t, std::string_view text) { ASSERT_EQ(t.windowTitle.assign(text.size(), text.data()).ok, 1); }
// The size is checked first, so data is not read for an empty title.
std::string titleOf(const Terminal& t) { return t.windowTitle.size > 0 ? std::string(t.windowTitle.data) : ""; }

struct WindowCase {
  const char* name;
  std::string setup;
  std::string query;
  std::string reply;
};

TEST(WindowOperations, ReportsOnA24By80Screen) {
  // Cells are 16 high and 8 wide, so 24 rows give 384 and 80 columns give 640; replies put height
  // first. The resize rows read the result back with 18t: 5000 is cut to 1024, and a missing width
  // leaves the screen as it was. DECSCPP takes 132 but ignores 100. Two pushes show as 2 of the 10
  // title slots.
  const WindowCase cases[] = {
      {"text area in pixels", "", "\x1b[14t", "\x1b[4;384;640t"},
      {"screen in pixels", "", "\x1b[15t", "\x1b[5;384;640t"},
      {"cell size", "", "\x1b[16t", "\x1b[6;16;8t"},
      {"text area in characters", "", "\x1b[18t", "\x1b[8;24;80t"},
      {"screen in characters", "", "\x1b[19t", "\x1b[9;24;80t"},
      {"window state", "", "\x1b[11t", "\x1b[1t"},
      {"window position", "", "\x1b[13t", "\x1b[3;0;0t"},
      {"title position", "\x1b[22t\x1b[22t", "\x1b[#S", "\x1b[2;10#S"},
      {"ignored operations", "", "\x1b[0t\x1b[12t\x1b[17t\x1b[t", ""},
      {"after DECSLPP", "\x1b[30t", "\x1b[18t", "\x1b[8;30;80t"},
      {"resize in characters", "\x1b[8;30;100t", "\x1b[18t", "\x1b[8;30;100t"},
      {"resize needs both sizes", "\x1b[8;30t", "\x1b[18t", "\x1b[8;24;80t"},
      {"resize is bounded", "\x1b[8;5000;5000t", "\x1b[18t", "\x1b[8;1024;1024t"},
      {"DECSNLS", "\x1b[40*|", "\x1b[18t", "\x1b[8;40;80t"},
      {"DECSNLS below level 64", "\x1b[63;1\"p\x1b[40*|", "\x1b[18t", "\x1b[8;24;80t"},
      {"DECSCPP 132", "\x1b[132$|", "\x1b[18t", "\x1b[8;24;132t"},
      {"DECSCPP 100", "\x1b[100$|", "\x1b[18t", "\x1b[8;24;80t"},
      {"DECSCPP at level 62", "\x1b[62;1\"p\x1b[132$|", "\x1b[18t", "\x1b[8;24;80t"},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, c.setup);
    EXPECT_EQ(feed(t, c.query), c.reply) << c.name;
  }
}

TEST(WindowOperations, WindowOpsOffStillLetsDecslppResize) {
  Terminal t;
  t.policy.allowWindowOps = 0;
  // The 18t report is silenced with the other operations, so the new height has to be read from
  // the field.
  EXPECT_EQ(feed(t, "\x1b[30t\x1b[18t"), "");
  EXPECT_EQ(t.rows, 30);
}

// A title report puts program-chosen text into the program's input, where a
// shell takes it as typed: "lx;touch x;" then runs on the next Enter. The
// reports answer only when the owner turns them on.
TEST(WindowOperations, TitleReportsAnswerOnlyWhenTheOwnerAllowsThem) {
  // The third row turns on hex titles before asking: 6c783b is "lx;". The mode is set again each
  // time the query is fed, which changes nothing.
  const struct {
    const char* query;
    std::string reply;
  } cases[] = {
      {"\x1b[21t", "\x1b]llx;touch x;\x1b\\"},
      {"\x1b[20t", "\x1b]Licon\x1b\\"},
      {"\x1b[>1t\x1b[21t", "\x1b]l6c783b746f75636820783b\x1b\\"},
      {"\x1b]176;?\x07", "\x1b]176;app\x1b\\"},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, "\x1b]2;lx;touch x;\x07\x1b]1;icon\x07\x1b]176;app\x07");
    EXPECT_EQ(feed(t, c.query), "") << c.query;
    t.policy.allowTitleReports = 1;
    EXPECT_EQ(feed(t, c.query), c.reply) << c.query;
    // Both switches have to be on: allowTitleReports alone does not bring the answer back.
    t.policy.allowWindowOps = 0;
    EXPECT_EQ(feed(t, c.query), "") << c.query;
  }
}

TEST(WindowOperations, TitleReportsDropControls) {
  struct Case {
    const char* name;
    std::string title;
    std::string reported;
  };
  // Bytes 0x80 to 0x9F are dropped when they stand alone, but kept inside a complete UTF-8
  // character such as E2 82 AC. C2 9B encodes the control U+009B, so both its bytes go. In the cut
  // sequence E2 82 the lead byte stays and 82 counts as a lone control. Removing ESC leaves "[31m"
  // behind as harmless text.
  const Case cases[] = {
      {"plain", "ab", "ab"},
      {"C0 and DEL", "a\x1b[31mb\x7f", "a[31mb"},
      {"UTF-8 C1", "a\xc2\x9b" "b", "ab"},
      {"lone C1 bytes", "a\x9b" "2J\x9d" "b", "a2Jb"},
      {"UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"continuation bytes after a cut lead", "\xe2\x82" "x", "\xe2x"},
      {"lone high bytes kept", "\xa0\xff", "\xa0\xff"},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.policy.allowTitleReports = 1;
    setTitle(t, c.title);
    EXPECT_EQ(feed(t, "\x1b[21t"), "\x1b]l" + c.reported + "\x1b\\") << c.name;
  }
}

TEST(WindowOperations, HexTitleReportsAfterXtsmtitle) {
  Terminal t;
  t.policy.allowTitleReports = 1;
  setTitle(t, "ab");
  // The upper-case T in the next query takes back the mode that the lower-case t sets here.
  EXPECT_EQ(feed(t, "\x1b[>1t\x1b[21t"), "\x1b]l6162\x1b\\");
  EXPECT_EQ(feed(t, "\x1b[>1T\x1b[21t"), "\x1b]lab\x1b\\");
}

TEST(TitleStack, ElevenPushesDropTheFirst) {
  Terminal t;
  // The stack holds ten titles, so the eleventh push discards t1 and leaves t2 to t11.
  for (int i = 1; i <= 11; ++i) {
    std::string title(1, 't');
    title += std::to_string(i);
    setTitle(t, title);
    (void)feed(t, "\x1b[22t");
  }
  setTitle(t, "other");
  (void)feed(t, "\x1b[23t");
  EXPECT_EQ(titleOf(t), "t11");
  // Nine of these pops restore t10 down to t2. The tenth finds the stack empty and must leave both
  // the title and the depth alone.
  for (int i = 0; i < 10; ++i) (void)feed(t, "\x1b[23t");
  EXPECT_EQ(titleOf(t), "t2");
  EXPECT_EQ(t.titleStackDepth, 0);
}

TEST(TitleStack, SelectsWhatMovesAndExplicitSlots) {
  Terminal t;
  setTitle(t, "first");
  ASSERT_EQ(t.iconName.assign(4, "icon").ok, 1);
  (void)feed(t, "\x1b[22;0t");  // slot 0: both
  setTitle(t, "second");
  (void)feed(t, "\x1b[22;2t");  // slot 1: the title only
  // Overwritten so that the icon name restored by the next pop can be told from the current one.
  ASSERT_EQ(t.iconName.assign(5, "other").ok, 1);
  (void)feed(t, "\x1b[23;1t");  // the icon search passes slot 1 and finds slot 0
  EXPECT_EQ(std::string(t.iconName.data), "icon");
  // The pop lowers the depth from 2 to 1, even though the icon name came from slot 0 and not from
  // the top.
  EXPECT_EQ(t.titleStackDepth, 1);

  setTitle(t, "third");
  (void)feed(t, "\x1b[22;0;3t");  // slot 2, depth unchanged
  // Replaced before the pop, so "third" can come only from the slot. The slot number in the
  // sequence is one-based, so 3 means slot 2.
  setTitle(t, "x");
  (void)feed(t, "\x1b[23;0;3t");
  EXPECT_EQ(titleOf(t), "third");
  EXPECT_EQ(t.titleStackDepth, 1);
  (void)feed(t, "\x1b[22;3t\x1b[23;3t");  // a selector of 3 does nothing
  EXPECT_EQ(t.titleStackDepth, 1);
}

// Records the calls in order and does nothing else, so any change in the terminal's size would be
// the terminal's own doing.
class RecordingHost final : public TerminalHost {
 public:
  std::string calls;
  void windowOperation(int32_t operation, int32_t first, int32_t second) override {
    calls += "op " + std::to_string(operation) + " " + std::to_string(first) + " " + std::to_string(second) + ";";
  }
  void resizeRequest(int32_t rows, int32_t columns) override {
    calls += "resize " + std::to_string(rows) + " " + std::to_string(columns) + ";";
  }
};

TEST(WindowOperations, HostOperationsTakeTheirArguments) {
  RecordingHost host;
  Terminal t;
  t.installHost(&host);
  (void)feed(t, "\x1b[2t\x1b[3t\x1b[4;;600t\x1b[8;30;100t");
  // A missing argument arrives as -1 for operations 2 and 4 but as 0 for operation 3. Operation 8
  // comes through resizeRequest instead of windowOperation.
  EXPECT_EQ(host.calls, "op 2 -1 -1;op 3 0 0;op 4 -1 600;resize 30 100;");
  // With a host installed the request is only passed on, and the size stays at 24 rows until the
  // owner acts.
  EXPECT_EQ(t.rows, 24);
  t.installHost(nullptr);
}

}  // namespace
}  // namespace talvenrik
