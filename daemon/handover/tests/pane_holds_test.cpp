// What keeps a pane from a handover: one row for each condition a terminal
// can hold, the rows the drain, the note to the newer host and the README
// all use.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/handover/pane_holds.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

TEST(PaneHolds, EveryConditionHasExactlyOneRow) {
  uint32_t covered = 0;
  for (const PaneHold& hold : kPaneHolds) {
    SCOPED_TRACE(hold.key);
    EXPECT_NE(hold.features, 0u);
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
    if (!hold.waitingEnds) {
      EXPECT_EQ(std::string(hold.ends).find("wait"), std::string::npos);
    }
  }
  // Bits 0 to 16 are the conditions a terminal sets.
  EXPECT_EQ(covered, 0x1FFFFu);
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
  };
  for (const auto& c : cases) {
    const PaneHold* held = heldBeyondWaiting(c.mask);
    EXPECT_STREQ(held != nullptr ? held->key : nullptr, c.key) << std::hex << c.mask;
    const PaneHold* until = heldUntilOutput(c.mask);
    EXPECT_STREQ(until != nullptr ? until->key : nullptr, c.until) << std::hex << c.mask;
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
