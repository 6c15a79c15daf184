#pragma once

// What keeps a pane from coming to rest for a handover: one row for each
// condition of Terminal::stateFeatureMask, saying whether more time (the
// program's own output, the host's own work, an app's answer) can end it,
// what ends it and the words for it. The running host's drain refuses at
// once for a row that waiting cannot end, the note it leaves the newer host
// names the row by its key, and the newer host says the row's words; the
// README's list of refusals gives the same words.

#include <array>
#include <cstdint>
#include <string_view>

#include "terminal/parser/terminal.h"

namespace talvenrik {

struct PaneHold {
  uint32_t features;  // the mask bits of this condition
  // The row's name in the note to the newer host: letters and '-' only.
  const char* key;
  bool waitingEnds;  // whether more time can end it without the person
  // What holds the pane, following the pane's name ("pane 3 of workspace 1
  // ... holds a placed block ...").
  const char* holds;
  // What ends it, as the person does it.
  const char* ends;
};

inline constexpr std::array<PaneHold, 12> kPaneHolds = {{
    {kFeaturePlacedBlocks, "placed-block", false,
     "holds a placed block (OSC 7404), which a handover cannot record",
     "delete the block, or clear the screen (`clear` in that pane)"},
    {kFeatureControlMode, "tmux-control-mode", false,
     "runs tmux in control mode (tmux -CC), whose exchange a handover cannot record",
     "detach tmux (`tmux detach-client` from another pane) and attach it again after the upgrade"},
    {kFeatureOutputFiles, "printer-controller", false,
     "is in printer controller mode (CSI 5 i), which passes its output to a printer, not the screen",
     "end it with CSI 4 i (`printf '\\033[4i'` in that pane)"},
    {kFeatureInSequence | kFeatureInCharacter | kFeatureVt52Escape | kFeatureDcsString, "sequence", true,
     "stopped inside an unfinished control sequence or character",
     "press Ctrl-C in that pane if a program still runs there, then run `reset` there"},
    {kFeatureClipboardPieces | kFeatureClipboardTransfer | kFeatureNotificationChunks, "transfer-in-pieces", true,
     "is receiving a clipboard write or a notification in pieces",
     "its program sending the rest, or `reset` in that pane"},
    // A program that sends an image in chunks says with m=1 that more
    // follow: the image is not whole until its last chunk (m=0).
    {kFeatureGraphicsChunks, "image-in-pieces", true,
     "is receiving an image in pieces (its last chunk, m=0, has not come)",
     "its program sending the last chunk or another image command, or press Ctrl-C in that pane if a program "
     "still runs there, then run `reset` there"},
    {kFeatureClipboardRequest, "clipboard-read", true, "waits for an app to answer a clipboard read",
     "the app's answer"},
    {kFeatureImageDecoding, "image-decoding", true, "is decoding an image", "the decoding finishing"},
    {kFeatureSynchronizedOutput, "synchronized-update", true, "is inside a synchronized update (mode 2026)",
     "the handover ending the update, which it turns back on if the pane stays"},
    {kFeaturePendingDamage, "screen-changes", true, "has screen changes not yet published",
     "the host publishing them"},
    {kFeatureFontRequests, "font-requests", true, "has font requests not yet delivered to its app",
     "their delivery"},
    {kFeatureEffectExchange, "effect-exchange", true, "is in an OSC 72 effect exchange",
     "its program finishing the exchange"},
}};

// The first row whose condition the mask holds and that waiting cannot end;
// none when more time can end every condition held.
[[nodiscard]] const PaneHold* heldBeyondWaiting(uint32_t mask);

// The first row whose condition the mask holds and that more of the
// program's output can end; none when the mask holds no such condition.
[[nodiscard]] const PaneHold* heldUntilOutput(uint32_t mask);

// The row of that key; none for a key this build does not know.
[[nodiscard]] const PaneHold* paneHoldNamed(std::string_view key);

}  // namespace talvenrik
