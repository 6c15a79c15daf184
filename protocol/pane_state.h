#pragma once

// The per-session record that attachments bind to. Its input part is here;
// the pane senders add theirs.

#include <cstdint>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/pane_binding.h"
#include "protocol/pane_input.h"

namespace talvenrik {

class PtyInputEncoder;

struct PaneState {
  static constexpr uint64_t kSettleWindowMicros = 50000;

  U128 paneIdentity;
  EffectCursorSlots effectSlots;
  InputReceiptTable receipts;
  uint64_t flushSerial = 0;  // one more for every flush of queued input
  PaneViewerSet viewers;
  ClientItemQueue queue;
  // Installed by the session once the program takes input; until then items
  // only wait.
  PtyInputEncoder* encoder = nullptr;
  std::vector<U128> focusOwners;
  std::vector<U128> activeFocusOwners;  // the non-passive ones
  uint64_t focusGrants = 0;
  uint64_t latestInputMicros = 0;
  uint64_t settleWindowMicros = kSettleWindowMicros;
  uint64_t frameGeneration = 0;
  // The generation that first shows the effect of delivered input; the
  // sender serves bindings that have not seen it first.
  uint64_t inputEchoGeneration = 0;

  void raiseInputTime(uint64_t nowMicros) {
    if (nowMicros > latestInputMicros) latestInputMicros = nowMicros;
  }
  void drainInput(uint64_t nowMicros);
  void setInputFocus(U128 attachmentIdentity, bool focused, bool passive);
};

[[nodiscard]] InputVerdict applyClientInput(PaneState& pane, U128 clientIdentity, uint64_t sequence,
                                            ProtocolValue&& event, uint64_t nowMicros, U128 attachmentIdentity);
// A client gave up its paste: what is queued of it goes, and the program
// sees the paste closed. Never fails.
void abortPaste(PaneState& pane, U128 clientIdentity, U128 attachmentIdentity, uint64_t sequence,
                uint64_t nowMicros);

}  // namespace talvenrik
