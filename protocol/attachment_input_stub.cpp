// Stand-ins for the client input code until it joins this tree.

#include <algorithm>

#include "protocol/attachment.h"

namespace talvenrik {

void Attachment::handleInput(const AttachmentFrame& frame, bool inDatagram, uint64_t) {
  // The carrier is checked first, so a datagram naming an unbound pane ends the connection with
  // code 2, not 5.
  if (inDatagram) return fail(2, "a stream-only frame in a datagram");
  if (!namesBinding(frame.paneReference)) return fail(5, "input for an unbound pane");
}

// Keeps each identity at most once: repeated focus adds nothing and clearing an absent one is
// harmless, so releaseBindings may clear every bound pane.
void PaneState::setInputFocus(U128 attachmentIdentity, bool focused, bool) {
  const auto at = std::find(focusOwners.begin(), focusOwners.end(), attachmentIdentity);
  if (focused && at == focusOwners.end()) focusOwners.push_back(attachmentIdentity);
  if (!focused && at != focusOwners.end()) focusOwners.erase(at);
}

HighestTaken InputReceiptTable::highestTaken(U128) const { return {}; }

}  // namespace talvenrik
