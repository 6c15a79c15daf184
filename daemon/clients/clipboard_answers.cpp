// Answers to clipboard helpers: the app client's clipboard answer, taken
// only from the driver that was asked and still owes it, turned into the
// helper's one reply; a deadline, a change of driver or the app's removal
// answers the helper instead.

#include <algorithm>

#include "core/host_helpers.h"
#include "daemon/daemon.h"

namespace talvenrik {

namespace {

constexpr uint64_t kAnswerDataBound = 4194304;
// The delivery loop below indexes clipboardSlots up to this count, so the slot array must have at
// least this many entries.
constexpr std::size_t kClipboardSlots = 8;
constexpr uint64_t kHelperDrainAfterAnswerMs = 1000;

// Frees what the app holds for the helper's transfer: the id it owes and
// the request slot that carries it.
void releaseHelperTransfer(Client& app, uint32_t transferId) {
  // Both traces have to go: the pending ids count against the limit checked in
  // serveClipboardRequest, and a slot still marked present is passed over when a new request looks
  // for a free one. An id that is not held changes nothing.
  std::erase(app.pendingHelperTransfers, transferId);
  if (!app.attachment) return;
  for (ClipboardRequestSlot& slot : app.attachment->clipboardSlots) {
    if (slot.present && slot.request == transferId) slot = ClipboardRequestSlot{};
  }
}

}  // namespace

// Changes nothing and only decides. The app must still owe the id, its binding must lead to a pane
// of a session it drives right now, and a helper must still be waiting for exactly this app,
// transfer and session.
bool Daemon::acceptHelperAnswer(std::size_t index, uint32_t binding, uint32_t transferId) const {
  if (index >= clientTable.clients.size()) return false;
  const Client& app = clientTable.clients[index];
  if (!app.greeted || app.closing || app.stallDeadline != 0 || tokenExpiredNow(app) || !app.attachment) return false;
  if (std::find(app.pendingHelperTransfers.begin(), app.pendingHelperTransfers.end(), transferId) ==
      app.pendingHelperTransfers.end()) {
    return false;
  }
  const PaneBinding* bound = app.attachment->binding(binding);
  if (bound == nullptr || bound->pane == nullptr) return false;
  // A binding knows its pane but not its session, so the session is found by comparing pane
  // pointers.
  const auto owner = std::find_if(sessionTable.sessions.begin(), sessionTable.sessions.end(),
                                  [&](const std::unique_ptr<Session>& s) { return s->paneState.get() == bound->pane; });
  if (owner == sessionTable.sessions.end() || drivingClientIndex((*owner)->id) != index) return false;
  const uint32_t sessionId = (*owner)->id;
  const uint64_t now = monotonicMilliseconds();
  // The deadline must lie strictly ahead: with a deadline of 30000, an answer at 29999 is taken
  // and one at 30000 is not, which matches answerExpiredHelpers refusing at 30000. A helper
  // already answered has deadline 0 and fails here too.
  return std::any_of(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& helper) {
    return !helper.closing && helper.helperAnswerer == app.clientId && helper.helperTransferId == transferId &&
           helper.helperSessionId == sessionId && helper.answerDeadline > now && !tokenExpiredNow(helper);
  });
}

void Daemon::answerHelperWithItems(std::size_t helper, uint8_t status, std::span<const ClipboardItem> items) {
  if (items.size() > kMaxClipboardItems) {
    answerHelper(helper, 3, {});
    return;
  }
  answerHelper(helper, status, items);
}

// Settles a status and item list that agree, queues the reply, then ends the transfer on both
// sides. The helper is found again by its id after queueing, because neither its index nor the
// reference taken before is relied on past that point.
void Daemon::answerHelper(std::size_t helper, uint8_t status, std::span<const ClipboardItem> items) {
  if (helper >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[helper];
  const auto requested = std::string_view(reinterpret_cast<const char*>(client.helperText.data()), client.helperText.size());
  if (items.size() > kMaxClipboardItems) {
    status = 3;
    items = {};
  } else if (status != 0) {
    items = {};
  } else {
    // A type list (operation 0) may carry no data in any item, and an empty list passes. A read
    // (operation 1) needs exactly one item of the requested type: a helper that asked for
    // text/plain and is offered text/html gets status 2 and no items.
    const bool answers =
        client.helperOperation == 0
            ? std::none_of(items.begin(), items.end(), [](const ClipboardItem& item) { return !item.data.empty(); })
            : client.helperOperation == 1 && items.size() == 1 && items[0].type == requested;
    if (!answers) {
      status = 2;
      items = {};
    }
  }
  const uint32_t helperId = client.clientId;
  bool queued = queueClipboardAnswer(helper, {client.helperKey, hostFacts.instanceId, status, false, items});
  // Items that cannot be encoded or do not fit the helper's output are replaced by an empty status
  // 2 reply, which needs far less room.
  if (!queued) queued = queueClipboardAnswer(helper, {client.helperKey, hostFacts.instanceId, 2, false, {}});
  const std::optional<std::size_t> again = indexOfClient(*this, helperId);
  if (!again) return;
  Client& answered = clientTable.clients[*again];
  for (Client& app : clientTable.clients) {
    if (answered.helperAnswerer != 0 && app.clientId == answered.helperAnswerer) {
      releaseHelperTransfer(app, answered.helperTransferId);
    }
  }
  answered.helperTransferId = 0;
  answered.helperAnswerer = 0;
  // Kept after the transfer is cleared, so that cancelHelperRequestsOf can still drop unsent bytes
  // of this answer when the driver changes.
  answered.helperAnsweredBy = answered.helperRoutedTo;
  // Without this reset answerExpiredHelpers would answer the helper a second time; from here the
  // stall deadline set below limits the connection instead.
  answered.answerDeadline = 0;
  answered.helperAwaitingConsent = false;
  answered.stallDeadline = monotonicMilliseconds() + kHelperDrainAfterAnswerMs;
  // Neither reply could be queued, so the connection is dropped; the app's slot and id were
  // already released above.
  if (!queued) {
    removeClient(*again);
    return;
  }
  flushClientOutput(*again);
}

// A sessionId of 0 covers all sessions. Id 0 means no client in the routing fields, so it is
// turned away first; otherwise it would match helpers that have no answerer.
void Daemon::cancelHelperRequestsOf(uint32_t formerDriver, uint32_t sessionId) {
  if (formerDriver == 0) return;
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    Client& helper = clientTable.clients[i];
    if (sessionId != 0 && helper.helperSessionId != sessionId) continue;
    if (helper.helperAnsweredBy == formerDriver && helper.helperKey != 0) {
      // An answer routed through the former driver is dropped unsent.
      helper.outBuffer.clear();
      helper.outSent = 0;
      helper.outFrameMark = 0;
    }
    if (helper.helperAnswerer == formerDriver) {
      // The refusal carries nothing of the former driver's: it is written
      // whoever drives now.
      helper.helperRoutedTo = 0;
      // Both fields must be reset: helperAnswerMayBeWritten lets an answer with route 0 through
      // only while this flag is false.
      helper.helperRoutedWithoutDriver = false;
      answerHelperWithItems(i, 2, {});
    }
  }
}

// Returns whether the answering client is still present and open, not whether a helper got data;
// the delivery loop stops on false.
bool Daemon::deliverClipboardAnswer(std::size_t index, uint32_t binding, uint32_t request, uint8_t status,
                                    const ClipboardItems& items) {
  if (!acceptHelperAnswer(index, binding, request)) return false;
  const ClipboardItems copy = items;
  const uint32_t answering = clientTable.clients[index].clientId;
  const auto waiting = std::find_if(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& c) {
    return c.helperAnswerer == answering && c.helperTransferId == request;
  });
  if (waiting != clientTable.clients.end()) {
    answerHelperWithItems(static_cast<std::size_t>(waiting - clientTable.clients.begin()), status, copy.view());
  }
  const std::optional<std::size_t> again = indexOfClient(*this, answering);
  return again && !clientTable.clients[*again].closing;
}

// Walks the slots in index order and hands over the finished ones. The delivering flag makes a
// nested call for the same attachment return at once, leaving the remaining slots to the outer
// loop.
void Daemon::deliverClipboardAnswers(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  const uint32_t clientId = clientTable.clients[index].clientId;
  // A delivery may lead back into this client: it is found anew each time.
  const auto current = [&]() -> Attachment* {
    const std::optional<std::size_t> again = indexOfClient(*this, clientId);
    if (!again || clientTable.clients[*again].closing || !clientTable.clients[*again].attachment) return nullptr;
    index = *again;
    return clientTable.clients[*again].attachment.get();
  };
  // A connection the host is closing (cut during the receive that led
  // here) is delivered nothing.
  Attachment* first = current();
  if (first == nullptr || first->clipboardDelivering) return;
  first->clipboardDelivering = true;
  for (std::size_t s = 0; s < kClipboardSlots; ++s) {
    Attachment* attachment = current();
    if (attachment == nullptr || attachment->state != AttachmentState::Attached) break;
    ClipboardRequestSlot& slot = attachment->clipboardSlots[s];
    if (!slot.present || !slot.ready || !slot.done) continue;
    // Cleared before anything is delivered, so the same answer is not picked up twice.
    slot.ready = false;
    const ClipboardRequest request = decodeClipboardRequest(slot.requestBytes);
    const uint8_t status = slot.status;
    DecodedClipboardItems items;
    // A refusal carries no items, so its bytes are not decoded and the empty list counts as valid.
    if (status != 0) {
      items.ok = true;
    } else {
      items = decodeClipboardItems(slot.answer, kAnswerDataBound);
    }
    const uint32_t binding = slot.binding;
    const PaneBinding* bound = attachment->binding(binding);
    const bool admitted = bound != nullptr && bound->pane != nullptr && request.ok && items.ok &&
                          acceptHelperAnswer(index, binding, slot.request);
    // Only the slot is freed here. The owed id stays with the app until the waiting helper is
    // answered some other way, for instance by its deadline.
    if (!admitted) {
      // The answers behind it wait for the next receive.
      slot = ClipboardRequestSlot{};
      break;
    }
    const bool open = deliverClipboardAnswer(index, binding, request.requestId, status, items.items);
    if (Attachment* again = current()) again->clipboardSlots[s] = ClipboardRequestSlot{};
    if (!open) break;
  }
  // Every break above also ends here, so an attachment that is still current can deliver again at
  // the next receive.
  if (Attachment* attachment = current()) attachment->clipboardDelivering = false;
}

}  // namespace talvenrik
