// The in-flight conditions a state record cannot carry, as the parser
// leaves them between two chunks of program output.

#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

TEST(StateFeatureMask, OutputThatStopsMidwayIsInFlightUntilItEnds) {
  struct Case {
    const char* name;
    std::string started;   // leaves the condition
    uint32_t bits;         // bits that must be set after it
    std::string finished;  // ends it
  };
  const Case cases[] = {
      {"CSI", "\x1b[", kFeatureInSequence, "1m"},
      {"UTF-8 character", "\xe2\x82", kFeatureInCharacter, "\xac"},
      {"OSC string", "\x1b]2;title", kFeatureInSequence, "\x07"},
      {"DCS string", "\x1bP$q", kFeatureInSequence, "m\x1b\\"},
      {"synchronized output", "\x1b[?2026h", kFeatureSynchronizedOutput, "\x1b[?2026l"},
      {"printer controller", "\x1b[5i", kFeatureOutputFiles, "\x1b[4i"},
      {"VT52 cursor address", "\x1b[?2l\x1bY", kFeatureInSequence | kFeatureVt52Escape, "  \x1b<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    ASSERT_EQ(t.stateFeatureMask(), 0u);
    feed(t, c.started);
    EXPECT_EQ(t.stateFeatureMask() & c.bits, c.bits);
    feed(t, c.finished);
    EXPECT_EQ(t.stateFeatureMask(), 0u);
  }
}

// Switches the records carry leave a terminal at rest: auto print and
// program logging open nothing that would have to travel.
TEST(StateFeatureMask, AutoPrintAndLoggingAreAtRest) {
  const struct {
    const char* name;
    std::string on;
  } cases[] = {
      {"auto print", "\x1b[?5i"},
      {"program logging", "\x1b[?46h"},
      {"both", "\x1b[?5i\x1b[?46h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    feed(t, c.on + "text\r\n");
    EXPECT_TRUE(t.printer.autoPrint != 0 || t.modes.logging != 0);
    EXPECT_EQ(t.stateFeatureMask(), 0u);
  }
}

TEST(StateFeatureMask, Vt52GroundIsAtRest) {
  Terminal t;
  feed(t, "\x1b[?2l");
  EXPECT_EQ(t.sequence.parserState, 21);
  EXPECT_EQ(t.stateFeatureMask(), 0u);
  t.sequence.parserState = 1;
  EXPECT_EQ(t.stateFeatureMask() & kFeatureInSequence, kFeatureInSequence);
}

TEST(StateFeatureMask, PlacedBlocksAndQueuedFontRequestsCannotTravel) {
  Terminal t;
  t.placedBlocks[0].records.emplace_back();
  EXPECT_EQ(t.stateFeatureMask(), uint32_t{kFeaturePlacedBlocks});
  t.placedBlocks[0].records.clear();
  EXPECT_EQ(t.stateFeatureMask(), 0u);
  t.policy.fonts.requestCount = 1;
  EXPECT_EQ(t.stateFeatureMask(), uint32_t{kFeatureFontRequests});
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST(StateFeatureMask, TmuxControlModeIsNotCarried) {
  Terminal t;
  t.controlModeParser.recognizeStart = 1;
  t.controlModeParser.recognizeStartAllowed = 1;
  testing_support::feed(t, "\033P1000p");
  ASSERT_EQ(t.controlModeParser.controlState, 1u);
  EXPECT_EQ(t.stateFeatureMask() & kFeatureControlMode, uint32_t{kFeatureControlMode});
  testing_support::feed(t, "%exit\n\033\\");
  EXPECT_EQ(t.stateFeatureMask() & kFeatureControlMode, 0u);
}

}  // namespace
}  // namespace talvenrik
