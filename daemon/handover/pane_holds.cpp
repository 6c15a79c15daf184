#include "daemon/handover/pane_holds.h"

#include "terminal/parser/parser.h"

namespace talvenrik {

namespace {

// tmux -CC opens its exchange with the DCS ESC P 1000 p and stays inside
// that string until it leaves control mode (ESC \). Nothing reads the
// exchange as tmux's here, so to the parser it is a DCS string that never
// ends: only this tells it from one a program left unfinished.
bool insideTmuxControlDcs(const Terminal& t) {
  const int32_t state = t.sequence.parserState;
  return (state == kStateDcsData || state == kStateDcsEscape) && t.dcsHooked != 0 && t.dcsIntermediate == 0 &&
         t.dcsFinal == 'p' && t.dcsParamCount == 1 && t.dcsParams[0] == 1000;
}

}  // namespace

uint32_t paneHoldFeatures(const Terminal& terminal) {
  uint32_t features = terminal.stateFeatureMask();
  // Delete and erase act on the screen in view, and leaving the alternate
  // screen drops its blocks: with a full-screen program showing, what ends
  // a block depends on the screen that holds it.
  if ((features & kFeaturePlacedBlocks) != 0 && terminal.activeBuffer == 1) {
    features &= ~kFeaturePlacedBlocks;
    if (!terminal.placedBlocks[1].empty() || !terminal.blockLayouts.pending.empty()) {
      features |= kHoldBlocksOnFullScreen;
    }
    if (!terminal.placedBlocks[0].empty()) features |= kHoldBlocksBehindFullScreen;
  }
  if (insideTmuxControlDcs(terminal)) features |= kFeatureControlMode;
  return features;
}

const PaneHold* heldBeyondWaiting(uint32_t features) {
  for (const PaneHold& hold : kPaneHolds) {
    if (!hold.waitingEnds() && (features & hold.features) != 0) return &hold;
  }
  return nullptr;
}

const PaneHold* heldUntilOutput(uint32_t features) {
  for (const PaneHold& hold : kPaneHolds) {
    if (hold.waitingEnds() && (features & hold.features) != 0) return &hold;
  }
  return nullptr;
}

const PaneHold* paneHoldNamed(std::string_view key) {
  const std::size_t index = paneHoldIndex(key);
  return index < kPaneHolds.size() ? &kPaneHolds[index] : nullptr;
}

}  // namespace talvenrik
