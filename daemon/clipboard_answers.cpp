// Clipboard answers a client sent for a pane's clipboard requests, handed
// on to the clients that wait for them. No client is asked for its
// clipboard yet (the local clipboard asks, once it exists): until then no
// answer is admitted and none is waited for.

#include <algorithm>

#include "daemon/daemon.h"

namespace talvenrik {

namespace {

constexpr uint64_t kAnswerDataBound = 4194304;
constexpr std::size_t kClipboardSlots = 8;

}  // namespace

bool Daemon::mayAnswerClipboard(std::size_t index, uint32_t binding, uint32_t request) const {
  // An answer is admitted only for a request this client was asked and
  // still owes; nothing asks yet, so nothing is owed.
  (void)index;
  (void)binding;
  (void)request;
  return false;
}

void Daemon::answerClipboardRequest(std::size_t waiting, bool noItems, const ClipboardItems& items) {
  (void)waiting;
  (void)noItems;
  (void)items;
}

bool Daemon::deliverClipboardAnswer(std::size_t index, uint32_t binding, uint32_t request, bool noItems,
                                    const ClipboardItems& items) {
  if (!mayAnswerClipboard(index, binding, request)) return false;
  const ClipboardItems copy = items;
  // The waiting client is found among those that addressed this one with
  // this request number; none waits while nobody asks.
  (void)copy;
  (void)noItems;
  return index < clients.size() && !clients[index].closing;
}

void Daemon::deliverClipboardAnswers(std::size_t index) {
  if (index >= clients.size() || !clients[index].attachment) return;
  if (clients[index].attachment->clipboardDelivering) return;
  const uint32_t clientId = clients[index].clientId;
  // A delivery may lead back into this client: it is found anew each time.
  const auto current = [&]() -> Attachment* {
    const std::optional<std::size_t> again = indexOfClient(*this, clientId);
    if (!again || clients[*again].closing || !clients[*again].attachment) return nullptr;
    index = *again;
    return clients[*again].attachment.get();
  };
  current()->clipboardDelivering = true;
  for (std::size_t s = 0; s < kClipboardSlots; ++s) {
    Attachment* attachment = current();
    if (attachment == nullptr || attachment->state != AttachmentState::Attached) break;
    ClipboardRequestSlot& slot = attachment->clipboardSlots[s];
    if (!slot.present || !slot.ready || !slot.done) continue;
    slot.ready = false;
    const ClipboardRequest request = decodeClipboardRequest(slot.requestBytes);
    const bool noItems = slot.status != 0;
    DecodedClipboardItems items;
    if (noItems) {
      items.ok = true;
    } else {
      items = decodeClipboardItems(slot.answer, kAnswerDataBound);
    }
    const uint32_t binding = slot.binding;
    const PaneBinding* bound = attachment->binding(binding);
    const bool admitted = bound != nullptr && bound->pane != nullptr && request.ok && items.ok &&
                          mayAnswerClipboard(index, binding, slot.request);
    if (!admitted) {
      // The answers behind it wait for the next receive.
      slot = ClipboardRequestSlot{};
      break;
    }
    const bool open = deliverClipboardAnswer(index, binding, request.requestId, noItems, items.items);
    if (Attachment* again = current()) again->clipboardSlots[s] = ClipboardRequestSlot{};
    if (!open) break;
  }
  if (Attachment* attachment = current()) attachment->clipboardDelivering = false;
}

}  // namespace talvenrik
