// Links, pointer shapes, background fit, status indicator, application id
// and font requests: OSC bytes in, terminal state, host calls and replies out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// The buffer's size counts one byte past the text, so size 5 around "Mono" gives the four letters.
// An empty buffer gives an empty string without its data being read.
std::string text(const TextBuffer& b) { return b.size > 0 ? std::string(b.data, b.size - 1) : std::string(); }

// Keeps the host calls in order, so a test can check their number as well as their values. Tests
// declare it after the Terminal, which means it is destroyed first; they detach it with
// installHost(nullptr) while both are still alive.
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
  // The fit comes as an untyped pointer and is copied here, so the record does not depend on what
  // the pointer refers to after the call.
  void backgroundFitChanged(const void* fit) override { fits.push_back(*static_cast<const BackgroundFit*>(fit)); }
  void statusChanged() override { ++statusChanges; }
  bool fontChange(size_t n, const char* name, double size, double change) override {
    fonts.push_back({std::string(name, n), size, change});
    return true;
  }
  void fontSizeReset() override { ++resets; }
};

// Refuses whatever it is asked. Installed only for one step, and removed before it goes out of
// scope ahead of the terminal.
struct RefuseHook : TerminalPolicyHook {
  int32_t allow(uint16_t, uint8_t, int32_t, const void*) override { return 0; }
};

TEST(OscHyperlink, NumbersCellsAndReuse) {
  Terminal t;
  feed(t, "\x1b]8;;http://a\x1b\\ab\x1b]8;;\x1b\\c");
  // The exact number is left open: the test needs a non-zero one, since 0 marks a cell without a
  // link, as cell 2 shows after the empty link command.
  const uint16_t first = t.grid->cellAt(0, 0)->linkId;
  EXPECT_NE(first, 0);
  EXPECT_EQ(t.grid->cellAt(0, 1)->linkId, first);
  EXPECT_EQ(t.grid->cellAt(0, 2)->linkId, 0);
  // Another link is opened in between, so finding the first number again shows a lookup by address
  // and not just a repeat of the current link.
  feed(t, "\x1b]8;;http://b\x1b\\\x1b]8;;http://a\x1b\\");
  EXPECT_EQ(t.currentLinkId, first);
  feed(t, "\x1b]8;id=x;http://c\x1b\\");
  const uint16_t withId = t.currentLinkId;
  feed(t, "\x1b]8;;\x1b\\\x1b]8;foo=1:id=x;http://d\x1b\\");
  EXPECT_EQ(t.currentLinkId, withId);
  RefuseHook refuse;
  t.installPolicyHook(&refuse);
  // A refused command leaves the current link open; it does not close it.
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
  // 1 is the lowest candidate: 0 means no link, and 65535 is still held by the cell just printed.
  EXPECT_EQ(t.currentLinkId, 1);
  // With every number in use, links stay off for the next 4096 commands.
  t.linkNumbers.freeCount = 0;
  // A budget of 2 shows a single step of the countdown: one command lowers it to 1 and leaves the
  // current link at 0.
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
  // The pop took the pointer shape away, so the current shape answers 0, the known name text
  // answers 1 and the unknown foo answers 0. The reply ends with the terminator of its query, BEL
  // above and ST here.
  EXPECT_EQ(feed(t, "\x1b]22;?__current__,text,foo\x1b\\"), "\x1b]22;0,1,0\x1b\\");
  // Seventeen pushes meet a stack of sixteen. The bottom entry is then the hand1 of i = 1, with
  // the same number 1 as pointer, and no longer the xterm of i = 0.
  for (int i = 0; i < 17; ++i) feed(t, i % 2 ? "\x1b]22;>hand1\x07" : "\x1b]22;>xterm,nope\x07");
  EXPECT_EQ(t.pointerStacks.depth[0], 16);
  EXPECT_EQ(t.pointerStacks.shapes[0][0], 1);
  // The = form replaces the top and drops the rest, from sixteen entries to one.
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
  // One bad part refuses the whole command: a stretch without a ratio, a ratio of 1:9, an empty
  // field or a malformed fill gives no host call. An unknown key such as other=1 is passed over.
  for (const auto& c : cases) {
    Terminal t;
    PresentationHost host;
    t.installHost(&host);
    feed(t, std::string("\x1b]7402;") + c.text + "\x07");
    // Stops the test here on a wrong count, because the checks below read fits[0].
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
  // The terminal receives bu\;sy: the backslash keeps the semicolon in the text where it would
  // otherwise end the field. The earlier status without an indicator reported no change, so this
  // is the first.
  feed(t, "\x1b]21337;indicator=#ff0000;status=bu\\;sy\x07");
  EXPECT_EQ(host.statusChanges, 1);
  EXPECT_EQ(std::string(t.statusIndicator.text, t.statusIndicator.textLength), "bu;sy");
  EXPECT_EQ(t.statusIndicator.red, 0xff);
  // The same values again must not call the host a second time.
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
  // The id holds U+009B as C2 9B and then a lone 9B. The literal is split because b and c are hex
  // digits and would be read into the escape before them.
  feed(t, "\x1b]176;app\xc2\x9b\x9b" "b\xc3\xa9" "c\x1b\\");
  EXPECT_EQ(feed(t, "\x1b]176;?\x07"), "\x1b]176;app" "b\xc3\xa9" "c\x1b\\");
  // 256 bytes are too many, so the earlier id stays. It is stored with its control bytes: the
  // filter works on the reply and not on the stored text.
  feed(t, "\x1b]176;" + std::string(256, 'x') + "\x07");
  EXPECT_EQ(text(t.applicationId), "app\xc2\x9b\x9b" "b\xc3\xa9" "c");
  t.allowWindowOps = 0;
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
  // A signed number fills change and a bare one fills size, so 7770;+1.5 gives {0, 1.5} and
  // 7770;11.5 gives {11.5, 0}. A size of -3 becomes 0 while the name is kept.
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
  EXPECT_EQ(text(t.fontName), "Mono");
  EXPECT_EQ(t.fonts.requestCount, 1);
  // With no host attached the requests wait in a queue. Eleven are made and eight kept; serial 8
  // in the last slot shows that the later ones are dropped, not the oldest.
  for (int i = 0; i < 10; ++i) feed(t, "\x1b]7777;+1\x07");
  EXPECT_EQ(t.fonts.requestCount, 8);
  EXPECT_EQ(t.fonts.requests[7].serial, 8u);
  feed(t, "\x1b]7770;\x07");
  EXPECT_EQ(t.fonts.requestCount, 8);
  t.fonts.reportedSize = 13.5;
  EXPECT_EQ(feed(t, "\x1b]7777;?\x1b\\"), "\x1b]7777;13.5\x1b\\");
  EXPECT_EQ(feed(t, "\x1b]7770;?\x07"), "\x1b]7770;13.5\x07");
  EXPECT_EQ(feed(t, "\x1b]50;?\x07"), "\x1b]50;Mono\x07");
  (void)t.fonts.reportedName.assign(9, "A\x01\x9b" "B\xc2\x85" "C\x7f");
  // A reported name goes ahead of the requested Mono. The assigned 9 bytes are eight of name and
  // the terminator; 01, the lone 9B, C2 85 and 7F are left out of the reply.
  EXPECT_EQ(feed(t, "\x1b]50;?\x1b\\"), "\x1b]50;ABC\x1b\\");
}

TEST(OscTextSize, QueryAndMalformedCommands) {
  Terminal t;
  t.sizedTextEnabled = 1;
  t.sizedStringsEnabled = 1;
  // p=1:q=1 asks for the width and prints nothing. Three letters give c=3, and so does the next
  // query, with one ideograph of two columns and one letter; a missing i is answered as 0.
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1:i=7;abc\x1b\\"), "\x1b]66;i=7:c=3\x1b\\");
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1;\xe4\xb8\x80" "a\x07"), "\x1b]66;i=0:c=3\x07");
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1;" + std::string(5000, 'x') + "\x07"), "");
  // Each of these is ignored: nothing printed, nothing answered.
  for (const char* ignored : {"66;abc", "66;n=1;x", "66;n=3:d=2;x", "66;h=3;x", "66;c=5;x", "66;p=1;x", "66;s=8;x",
                              "66;w=8;x", "66;s=0001;x", "66;s=2:;x", "66;s=2:s=2;x", "66;z=1;x", "66;p=1:q=1:w=1;x"}) {
    Terminal u;
    // Switched on so that silence below comes from the command itself and not from the disabled
    // feature.
    u.sizedStringsEnabled = 1;
    EXPECT_EQ(feed(u, std::string("\x1b]") + ignored + "\x07"), "") << ignored;
    EXPECT_EQ(u.activeCursor->column, 0) << ignored;
  }
  // Accepted commands print their text.
  Terminal u;
  feed(u, "\x1b]66;n=1:d=2;ab\x07\x1b]66;s=2;\x07");
  // The two half-size letters move the cursor two columns, and the second command, whose text is
  // empty, adds nothing.
  EXPECT_EQ(u.activeCursor->column, 2);
  t.sizedStringsEnabled = 0;
  EXPECT_EQ(feed(t, "\x1b]66;p=1:q=1;abc\x07"), "");
}

}  // namespace
}  // namespace talvenrik
