// What keeps a pane from a handover: one row for each condition a terminal
// can hold, the rows the drain, the note to the newer host and the README
// all use.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/handover/pane_holds.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

TEST(PaneHolds, EveryConditionHasExactlyOneRow) {
  uint32_t covered = 0;
  for (const PaneHold& hold : kPaneHolds) {
    SCOPED_TRACE(hold.key);
    // A question is the daemon's, every other row a terminal's condition.
    EXPECT_EQ(hold.features == 0, hold.end == HoldEnd::Answer);
    EXPECT_EQ(covered & hold.features, 0u) << "a condition in two rows";
    covered |= hold.features;
    // A key travels in a note after a control separator and is shown when
    // it is not known: letters and '-' only.
    const std::string key = hold.key;
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
    EXPECT_EQ(paneHoldNamed(key), &hold);
    EXPECT_NE(std::string(hold.holds), "");
    EXPECT_NE(std::string(hold.ends), "");
    // A refusal that waiting cannot end never tells the person to wait, and
    // none calls the pane busy.
    EXPECT_EQ(std::string(hold.holds).find("busy"), std::string::npos);
    if (!hold.waitingEnds()) {
      EXPECT_EQ(std::string(hold.ends).find("wait"), std::string::npos);
    }
  }
  // Bits 0 to 16 are the conditions a terminal sets, with placed blocks
  // told apart by screen.
  EXPECT_EQ(covered, 0x1FFFFu | kHoldBlocksOnFullScreen | kHoldBlocksBehindFullScreen);
  EXPECT_EQ(paneHoldNamed("no-such-condition"), nullptr);
  EXPECT_EQ(paneHoldNamed(""), nullptr);
}

TEST(PaneHolds, WhatWaitingCannotEndIsFoundFirst) {
  const struct {
    uint32_t mask;
    const char* key;    // none: waiting can end all of it
    const char* until;  // the first row more output can end; none: no such row
  } cases[] = {
      {0, nullptr, nullptr},
      {kFeatureInSequence, nullptr, "sequence"},
      {kFeatureInSequence | kFeatureSynchronizedOutput | kFeatureImageDecoding, nullptr, "sequence"},
      {kFeaturePlacedBlocks, "placed-block", nullptr},
      {kFeatureControlMode, "tmux-control-mode", nullptr},
      {kFeatureOutputFiles, "printer-controller", nullptr},
      // Still inside a sequence, yet held by what output does not end.
      {kFeatureInSequence | kFeatureOutputFiles, "printer-controller", "sequence"},
      {kFeaturePendingDamage | kFeaturePlacedBlocks | kFeatureControlMode, "placed-block", "screen-changes"},
      // An image whose last chunk has not come, and a clipboard write in
      // pieces, have rows of their own.
      {kFeatureGraphicsChunks, nullptr, "image-in-pieces"},
      {kFeatureGraphicsChunks | kFeaturePendingDamage, nullptr, "image-in-pieces"},
      {kFeatureClipboardTransfer, nullptr, "transfer-in-pieces"},
      // Leaving the program ends its own screen's blocks, not those behind.
      {kHoldBlocksOnFullScreen, "placed-block-full-screen", nullptr},
      {kHoldBlocksOnFullScreen | kHoldBlocksBehindFullScreen, "placed-block-behind", nullptr},
  };
  for (const auto& c : cases) {
    const PaneHold* held = heldBeyondWaiting(c.mask);
    EXPECT_STREQ(held != nullptr ? held->key : nullptr, c.key) << std::hex << c.mask;
    const PaneHold* until = heldUntilOutput(c.mask);
    EXPECT_STREQ(until != nullptr ? until->key : nullptr, c.until) << std::hex << c.mask;
  }
}

// What holds a terminal, from the bytes its program printed, with the
// words the person reads: the row that waiting cannot end, else the one
// more output ends.
TEST(PaneHolds, WhatAPaneHoldsAndTheWordsThatEndIt) {
  const std::string block = "\x1b]7404;a=p:i=7:w=10:h=2;{\\rtf1 Held}\x1b\\";
  const struct {
    const char* name;
    std::string bytes;
    const char* beyond;  // the row waiting does not end; none
    const char* until;   // else the row more output ends; none
    const char* ends;    // what the first of them says ends it
  } cases[] = {
      {"a block on the main screen", block, "placed-block", nullptr, "delete the block, or clear the screen"},
      {"a block on a full-screen program's screen", "\x1b[?1049h" + block, "placed-block-full-screen", nullptr,
       "leave that program, whose blocks go with its screen"},
      {"a block behind a full-screen program", block + "\x1b[?1049h", "placed-block-behind", nullptr,
       "leave that program, then delete the block"},
      {"blocks on both screens", block + "\x1b[?1049h" + block, "placed-block-behind", nullptr,
       "leave that program, then delete the block"},
      // Its program left the alternate screen: nothing holds the pane.
      {"a full-screen program's block after it left", "\x1b[?1049h" + block + "\x1b[?1049l", nullptr, nullptr,
       nullptr},
      {"a block behind, the program gone", block + "\x1b[?1049h\x1b[?1049l", "placed-block", nullptr,
       "delete the block, or clear the screen"},
      // tmux -CC opens its exchange with this DCS and stays inside it.
      {"tmux -CC", "\x1bP1000p", "tmux-control-mode", nullptr, "`tmux detach-client` from another pane"},
      {"tmux -CC in its exchange", "\x1bP1000p%begin 1 2 0\r\n%end 1 2 0\r\n%output %1 hi\\015\r\n",
       "tmux-control-mode", nullptr, "`tmux detach-client` from another pane"},
      {"tmux -CC at an ESC", "\x1bP1000p%exit\r\n\x1b", "tmux-control-mode", nullptr, "`tmux detach-client`"},
      {"tmux -CC left", "\x1bP1000p%exit\r\n\x1b\\", nullptr, nullptr, nullptr},
      {"another DCS ending in p", "\x1bP1001p", nullptr, "sequence", "run `reset` there"},
      {"DCS 1000 with another final", "\x1bP1000q", nullptr, "sequence", "run `reset` there"},
      {"DCS 1000 not yet final", "\x1bP1000", nullptr, "sequence", "run `reset` there"},
      {"a sixel half sent", "\x1bPq#0;2;0;0;0#0~~", nullptr, "sequence", "run `reset` there"},
      {"printer controller", "\x1b[5i", "printer-controller", nullptr, "CSI 4 i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    terminal.resize(24, 80, false);
    (void)testing_support::feed(terminal, c.bytes);
    pruneBlocksAfterScreenChange(terminal);
    const uint32_t features = paneHoldFeatures(terminal);
    const PaneHold* beyond = heldBeyondWaiting(features);
    EXPECT_STREQ(beyond != nullptr ? beyond->key : nullptr, c.beyond);
    const PaneHold* until = beyond != nullptr ? nullptr : heldUntilOutput(features & kHandoverFeedableFeatures);
    EXPECT_STREQ(until != nullptr ? until->key : nullptr, c.until);
    const PaneHold* first = beyond != nullptr ? beyond : until;
    if (c.ends == nullptr) {
      EXPECT_EQ(first, nullptr);
    } else if (first != nullptr) {
      EXPECT_NE(std::string(first->ends).find(c.ends), std::string::npos) << first->ends;
    }
    // Only the person ends what the drain does not feed.
    EXPECT_EQ((features & kHandoverStuckFeatures) != 0, beyond != nullptr);
  }
}

std::string collapsedSpaces(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The README's list of what stops a take-over says each row's words as the
// host says them.
TEST(PaneHolds, TheReadmeListsEveryRow) {
  std::ifstream file(std::string(TALVENRIK_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = collapsedSpaces(text.str());
  for (const PaneHold& hold : kPaneHolds) {
    EXPECT_NE(readme.find(hold.holds), std::string::npos) << hold.key << ": " << hold.holds;
    EXPECT_NE(readme.find(hold.ends), std::string::npos) << hold.key << ": " << hold.ends;
  }
}

}  // namespace
}  // namespace talvenrik
