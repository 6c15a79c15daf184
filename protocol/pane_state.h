#pragma once

// The part of a pane's published state that attachments bind to: its
// identity, its effect cursor slots and the set of attachments viewing it,
// with the input focus and receipts that client input keeps there.

#include <cstdint>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/pane_binding.h"

namespace talvenrik {

struct HighestTaken {
  uint64_t value = 0;
  bool found = false;
};

struct InputReceiptTable {
  // How far the pane took the input numbered by this client.
  [[nodiscard]] HighestTaken highestTaken(U128 clientIdentity) const;
};

struct PaneState {
  U128 paneIdentity;
  EffectCursorSlots effectSlots;
  InputReceiptTable receipts;
  PaneViewerSet viewers;
  std::vector<U128> focusOwners;
  uint64_t frameGeneration = 0;

  // Enters or drops the attachment among the pane's focus owners.
  void setInputFocus(U128 attachmentIdentity, bool focused, bool passive);
};

}  // namespace talvenrik
