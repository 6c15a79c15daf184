#pragma once

// What keeps a pane from coming to rest for a handover: one row for each
// condition of Terminal::stateFeatureMask, and for each question the pane
// waits to have answered, saying what ends it (the person, a person's
// answer, the program's own output, more time) and the words for it. The
// running host's drain refuses at once for a row that waiting cannot end,
// feeds a pane whose rows its program's output ends, the note it leaves the
// newer host names the row by its key, and the newer host says the row's
// words; the README's list of refusals gives the same words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "terminal/parser/terminal.h"

namespace talvenrik {

// What ends a hold, and so what the handover does with a pane that has it.
enum class HoldEnd : uint8_t {
  Person,  // only the person: the pane is refused once its output is read
  Answer,  // a person's answer to a question: the host is refused at once
  Output,  // more of the program's output: the drain keeps feeding the pane
  Time,    // the host's own work or an app's answer: the drain waits
};

// Conditions a single bit of the state mask holds that a person ends in
// different ways, told apart by paneHoldFeatures: placed blocks on the
// alternate screen a full-screen program shows, and placed blocks on the
// main screen behind it (bit 15 then means blocks on the main screen in
// view). Above the bits a terminal sets.
inline constexpr uint32_t kHoldBlocksOnFullScreen = 1u << 24;
inline constexpr uint32_t kHoldBlocksBehindFullScreen = 1u << 25;

struct PaneHold {
  // The conditions of this row: bits of the state mask or of the two
  // above; 0 for a question, which the daemon holds, not the terminal.
  uint32_t features;
  // The row's name in the note to the newer host: letters and '-' only.
  const char* key;
  HoldEnd end;
  // What holds the pane, following the pane's name ("pane 3 of workspace 1
  // ... holds a placed block ...").
  const char* holds;
  // What ends it, as the person does it.
  const char* ends;

  // Whether more time can end it without the person.
  [[nodiscard]] constexpr bool waitingEnds() const { return end == HoldEnd::Output || end == HoldEnd::Time; }
};

inline constexpr std::array<PaneHold, 17> kPaneHolds = {{
    // Blocks behind a full-screen program first: leaving the program does
    // not end them, while it ends those on its own screen.
    {kHoldBlocksBehindFullScreen, "placed-block-behind", HoldEnd::Person,
     "holds a placed block (OSC 7404) on its main screen, behind the full-screen program it runs, which a handover "
     "cannot record",
     "leave that program, then delete the block, or clear the screen (`clear` in that pane)"},
    {kHoldBlocksOnFullScreen, "placed-block-full-screen", HoldEnd::Person,
     "holds a placed block (OSC 7404) on the screen of the full-screen program it runs, which a handover cannot "
     "record",
     "leave that program, whose blocks go with its screen"},
    {kFeaturePlacedBlocks, "placed-block", HoldEnd::Person,
     "holds a placed block (OSC 7404), which a handover cannot record",
     "delete the block, or clear the screen (`clear` in that pane)"},
    {kFeatureControlMode, "tmux-control-mode", HoldEnd::Person,
     "runs tmux in control mode (tmux -CC), whose exchange a handover cannot record",
     "detach tmux (`tmux detach-client` from another pane) and attach it again after the upgrade"},
    {kFeatureOutputFiles, "printer-controller", HoldEnd::Person,
     "is in printer controller mode (CSI 5 i), which passes its output to a printer, not the screen",
     "end it with CSI 4 i (`printf '\\033[4i'` in that pane)"},
    {kFeatureInSequence | kFeatureInCharacter | kFeatureVt52Escape | kFeatureDcsString, "sequence", HoldEnd::Output,
     "stopped inside an unfinished control sequence or character",
     "press Ctrl-C in that pane if a program still runs there, then run `reset` there"},
    {kFeatureClipboardPieces | kFeatureClipboardTransfer | kFeatureNotificationChunks, "transfer-in-pieces",
     HoldEnd::Output, "is receiving a clipboard write or a notification in pieces",
     "its program sending the rest, or `reset` in that pane"},
    // A program that sends an image in chunks says with m=1 that more
    // follow: the image is not whole until its last chunk (m=0).
    {kFeatureGraphicsChunks, "image-in-pieces", HoldEnd::Output,
     "is receiving an image in pieces (its last chunk, m=0, has not come)",
     "its program sending the last chunk or another image command, or press Ctrl-C in that pane if a program "
     "still runs there, then run `reset` there"},
    {kFeatureClipboardRequest, "clipboard-read", HoldEnd::Time, "waits for an app to answer a clipboard read",
     "the app's answer"},
    {kFeatureImageDecoding, "image-decoding", HoldEnd::Time, "is decoding an image", "the decoding finishing"},
    // The program's own output may end the update as well.
    {kFeatureSynchronizedOutput, "synchronized-update", HoldEnd::Output, "is inside a synchronized update (mode 2026)",
     "the handover ending the update, which it turns back on if the pane stays"},
    {kFeaturePendingDamage, "screen-changes", HoldEnd::Time, "has screen changes not yet published",
     "the host publishing them"},
    {kFeatureFontRequests, "font-requests", HoldEnd::Time, "has font requests not yet delivered to its app",
     "their delivery"},
    {kFeatureEffectExchange, "effect-exchange", HoldEnd::Time, "is in an OSC 72 effect exchange",
     "its program finishing the exchange"},
    // Questions the daemon put to a person on a pane's behalf: the whole
    // host waits for the answer, which no amount of asking again brings.
    {0, "clipboard-question", HoldEnd::Answer,
     "waits for a person to answer whether its program may read the clipboard", "answer it in the app"},
    {0, "question", HoldEnd::Answer, "waits for a person to answer whether its program may use a capability",
     "answer it in the app"},
    {0, "call", HoldEnd::Answer,
     "waits for a person to answer a call about it (a client asking to attach to it or to end it)",
     "answer it in the app"},
}};

// The index of the row of that key; the table's size for none.
[[nodiscard]] constexpr std::size_t paneHoldIndex(std::string_view key) {
  for (std::size_t i = 0; i < kPaneHolds.size(); ++i) {
    if (!key.empty() && key == kPaneHolds[i].key) return i;
  }
  return kPaneHolds.size();
}

// The features of the rows that end alike.
[[nodiscard]] constexpr uint32_t holdFeaturesEndedBy(HoldEnd end) {
  uint32_t features = 0;
  for (const PaneHold& hold : kPaneHolds) {
    if (hold.end == end) features |= hold.features;
  }
  return features;
}

// Conditions that more program output can end (a sequence, a character or
// a transfer half read, a synchronized update): the handover keeps feeding
// such a pane.
inline constexpr uint32_t kHandoverFeedableFeatures = holdFeaturesEndedBy(HoldEnd::Output);
// Conditions that only the person ends (a placed block, printer controller
// mode, tmux control mode): feeding such a pane more output ends nothing.
inline constexpr uint32_t kHandoverStuckFeatures = holdFeaturesEndedBy(HoldEnd::Person);
static_assert(kHandoverFeedableFeatures == 0x6DF, "bits 0 to 4, 6, 7, 9 and 10 are fed");
static_assert(kHandoverStuckFeatures == (kFeatureOutputFiles | kFeatureControlMode | kFeaturePlacedBlocks |
                                         kHoldBlocksOnFullScreen | kHoldBlocksBehindFullScreen));
static_assert((kHandoverFeedableFeatures & kHandoverStuckFeatures) == 0);

// The conditions a terminal holds as the rows name them: its state mask,
// with its placed blocks told apart by screen while a full-screen program
// shows the alternate one, and tmux control mode when its output stopped
// inside tmux's opening DCS (ESC P 1000 p), which tmux stays inside for as
// long as it runs in control mode.
[[nodiscard]] uint32_t paneHoldFeatures(const Terminal& terminal);

// The first row whose condition the features hold and that waiting cannot
// end; none when more time can end every condition held.
[[nodiscard]] const PaneHold* heldBeyondWaiting(uint32_t features);

// The first row whose condition the features hold and that more of the
// program's output can end; none when they hold no such condition.
[[nodiscard]] const PaneHold* heldUntilOutput(uint32_t features);

// The row of that key; none for a key this build does not know.
[[nodiscard]] const PaneHold* paneHoldNamed(std::string_view key);

}  // namespace talvenrik
