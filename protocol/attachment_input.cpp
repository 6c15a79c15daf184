// Client input on a connection: the five input frames, decoded whole and
// checked in a fixed order (the payload and the carrier, the right to drive,
// the binding, then the pane's verdict) before the pane takes the item.

#include <span>
#include <string_view>
#include <utility>

#include "protocol/attachment.h"
#include "protocol/frames/input_payloads.h"
#include "protocol/panes/pane_state.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

namespace {

constexpr uint8_t kViewerRole = 2;
constexpr uint8_t kWatchingClient = 2;


}  // namespace

void Attachment::handleInput(const AttachmentFrame& frame, bool inDatagram, uint64_t nowMicros) {
  const std::span<const uint8_t> payload(frame.payload, frame.length);
  const bool isAbort = frame.kind == kind(FrameKind::PasteAbort);

  DecodedInput decoded;
  if (isAbort) {
    decoded.sequence = decodePasteAbort(payload);
    decoded.ok = decoded.sequence != 0;
  } else {
    decoded = decodeInputPayload(frame.kind, payload);
  }
  if (!decoded.ok || inDatagram) {
    fail(codeOf(FarewellCode::Malformed), isAbort ? "an unreadable PasteAbort, or one in a datagram"
                                                  : "an unreadable input frame, or one in a datagram");
    return;
  }
  if (role == kViewerRole || clientKind == kWatchingClient || mayDrive == 0) {
    fail(codeOf(FarewellCode::Malformed), "input from a client that may not drive");
    return;
  }
  if (frame.paneReference == 0 || frame.paneReference > paneBindings.size()) {
    fail(codeOf(FarewellCode::UnboundPane),
         isAbort ? "a PasteAbort for an unbound pane" : "input for an unbound pane");
    return;
  }
  PaneState* pane = paneBindings[frame.paneReference - 1].pane;
  if (pane == nullptr) return;  // the pane went away: the input is out of date, not wrong

  const U128 owner = attachmentIdentity();
  if (isAbort) {
    abortPaste(*pane, clientIdentity, owner, decoded.sequence, nowMicros);
  } else {
    switch (applyClientInput(*pane, clientIdentity, decoded.sequence, std::move(decoded.item), nowMicros, owner)) {
      case InputVerdict::Refused:
        fail(codeOf(FarewellCode::TooLarge), "input past the pane's bound, or for a program that is gone");
        return;
      case InputVerdict::PasteGap:
        fail(codeOf(FarewellCode::Malformed), "a paste piece past what was taken of the paste");
        return;
      case InputVerdict::AlreadyTaken:
        ++duplicateInputs;
        break;
      case InputVerdict::Taken:
        break;
    }
    if (frame.kind != kind(FrameKind::PointerInput)) {
      // A passive viewer is recorded but never chosen to size the pane.
      const bool passive = isAgent != 0 || clientKind != 0;
      ViewerEntry& viewer = pane->viewers.update(owner, passive, nowMicros);
      if (!passive) {
        viewer.focusTime = nowMicros;
        viewer.focused = true;
        pane->viewers.heldSizeMark = 0;
      }
    }
  }
  probesSinceInput = 0;
  lastInputMicros = nowMicros;
}

}  // namespace talvenrik
