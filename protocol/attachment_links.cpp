// How an attachment queues frames, binds and releases panes, and ends: the
// Farewells, the silent close, notices, the client states kept for a resume,
// and the byte counts the budgets read.

#include <algorithm>

#include "protocol/attachment.h"
#include "protocol/notices/consent_notice.h"

namespace talvenrik {

namespace {


void freeEffectSlot(PaneState& pane, U128 holder) {
  for (EffectCursorSlot& slot : pane.effectLog.readers.slots) {
    if (slot.holder == holder && slot.state != static_cast<uint8_t>(EffectCursorSlot::State::Free)) {
      slot.state = static_cast<uint8_t>(EffectCursorSlot::State::Free);
    }
  }
}

}  // namespace

FarewellRecord buildFarewellRecord(uint16_t protocol, std::string_view version, std::string_view hostText,
                                   uint8_t code, std::string_view text) {
  return FarewellRecord{code, std::string(text), FarewellVersion{1, protocol, std::string(version), std::string(hostText)}};
}

// ------------------------------------------------------------ frames

uint64_t Attachment::sendFrame(uint8_t k, uint32_t paneReference, std::span<const uint8_t> payload) {
  budgetAllows(frameSize(paneReference, payload.size()));
  return queue.pushFrame(k, paneReference, payload.data(), payload.size(), 0);
}

void Attachment::budgetAllows(uint64_t n) {
  if (n == 0 || !hooks.budgetSource || abandoningTransfers) return;
  const OutboundBudget budget = hooks.budgetSource();
  // Without both counters the daemon enforces no budget.
  if (budget.client == nullptr || budget.global == nullptr) return;
  if (counterRoom(*budget.client, budget.clientUse) >= n && counterRoom(*budget.global, budget.totalUse) >= n) return;
  if (hooks.overBudget) {
    hooks.overBudget();
  } else {
    abandonQueuedTransfers();
  }
}

bool Attachment::budgetRoomFor(uint64_t n) const {
  if (!hooks.budgetSource) return true;
  const OutboundBudget budget = hooks.budgetSource();
  if (budget.client == nullptr || budget.global == nullptr) return true;
  return counterRoom(*budget.client, budget.clientUse) >= n && counterRoom(*budget.global, budget.totalUse) >= n;
}

void Attachment::sendTransferCancel(uint32_t transferId) {
  std::vector<uint8_t> payload;
  ByteWriter{payload}.putU32(transferId);
  (void)sendFrame(kind(FrameKind::TransferCancel), 0, payload);
  ++transferCancels;
}

void Attachment::abandonQueuedTransfers() {
  const bool was = abandoningTransfers;
  abandoningTransfers = true;
  for (PaneBinding& each : paneBindings) {
    const bool queued = std::any_of(each.imageSlots.begin(), each.imageSlots.end(), [&](const ImageSourceSlot& s) {
      return s.used && s.transferId != 0 && queue.hasBulkTransfer(s.transferId);
    });
    if (!queued) continue;
    ++abandonments;
    abandonBindingTransfers(each);
  }
  abandoningTransfers = was;
}

// ------------------------------------------------------------ panes

ViewerEntry* Attachment::noteViewer(PaneState& pane) {
  const bool passive = !(role != static_cast<uint8_t>(AttachmentRole::Viewer) &&
                         clientKind == static_cast<uint8_t>(ClientKind::App) && mayDrive != 0 && isAgent == 0);
  if (clientFacts.rows == 0 || clientFacts.columns == 0) return nullptr;
  PaneViewerSet& set = pane.viewers;
  ViewerEntry& entry = set.update(attachmentIdentity(), passive, greetedAtMicros);
  const uint32_t size = packSize(clientFacts.rows, clientFacts.columns);
  if (entry.hasWindowSize && entry.windowSize == size) return &entry;
  if (!passive && !set.sharesTab && set.hasExplicitSize) set.hasExplicitSize = false;
  entry.hasWindowSize = true;
  entry.windowSizeTime = greetedAtMicros;
  entry.windowSize = size;
  return &entry;
}

uint32_t Attachment::bindPane(PaneState& pane) {
  std::unique_ptr<ClientFrameState> own;
  ClientFrameState* state = nullptr;
  bool created = false;
  if (attachmentRecord != nullptr) {
    state = attachmentRecord->findRetained(pane.paneIdentity);
    if (state == nullptr) {
      auto fresh = std::make_unique<ClientFrameState>();
      fresh->paneIdentity = pane.paneIdentity;
      state = fresh.get();
      attachmentRecord->retainedPanes.push_back(std::move(fresh));
      created = true;
    }
    state->retained = true;
  } else {
    own = std::make_unique<ClientFrameState>();
    own->paneIdentity = pane.paneIdentity;
    state = own.get();
  }
  const U128 holder = attachmentIdentity();
  // The client keeps its identity across connections, so a resumed cursor
  // is recognised by it.
  const U128 stream = clientIdentity;
  uint64_t cursor = 0;
  bool claimed = false;
  bool placeLost = false;
  if (state->hasCursor) {
    const Comeback back = pane.effectLog.readers.comeback(holder, stream, state->savedCursor);
    if (back.terms == Comeback::Terms::ItsPlace) {
      back.place->first = back.cursor;
      back.place->state = static_cast<uint8_t>(EffectCursorSlot::State::Active);
      back.place->pending = 0;
      cursor = back.cursor;
      claimed = true;
    } else {
      // Its place went to a newer client (or its time ran out): it takes a
      // new one as any binding does, and the pane goes to it whole.
      if (back.place != nullptr) back.place->state = static_cast<uint8_t>(EffectCursorSlot::State::Free);
      state->hasCursor = false;
      placeLost = true;
    }
  }
  if (!state->hasCursor) {
    cursor = pane.effectLog.readers.latest;
    std::shared_ptr<const void> token;
    if (attachmentTable == nullptr) {
      if (!connectionToken_) connectionToken_ = std::make_shared<const uint32_t>(clientId);
      token = connectionToken_;
    }
    claimed = pane.effectLog.readers.claim(holder, stream, cursor, token) == ClaimResult::Claimed;
    if (claimed) {
      state->hasCursor = true;
      state->savedCursor = cursor;
      state->cursor = cursor;
    }
  }
  if (!claimed) {
    if (created) attachmentRecord->forgetCursor(state);
    return 0;
  }
  if (placeLost && hooks.placeLost) hooks.placeLost(pane);
  state->live = true;
  if (attachmentRecord != nullptr && attachmentTable != nullptr) ++attachmentTable->changeCount;

  PaneBinding fresh;
  fresh.pane = &pane;
  fresh.paneIdentity = pane.paneIdentity;
  fresh.bindingState = clientKind == static_cast<uint8_t>(ClientKind::Agent) ? 2 : 1;
  fresh.ownClientState = std::move(own);
  fresh.clientState = state;
  // A state the record kept from an earlier binding tells what that binding
  // was sent, not what the client holds under this one: the new binding
  // starts empty and gets the pane whole. Without this, a pane whose
  // generation had not moved since was sent nothing until it printed again.
  // A resume that finds the client holding the frame it named clears it.
  fresh.needsPaneState = !created && attachmentRecord != nullptr;
  fresh.effectCursor = cursor;
  // A released number is taken again only once the client has acknowledged
  // the stream up to its PaneUnbound. Before that the client may still send
  // under the number what it meant for the pane that went: an Ack naming
  // that pane's effects, typing, a Viewport. Sent while the host already
  // holds the number for another pane, each would land on the wrong one (an
  // Ack for effects the new binding never emitted ends the connection).
  const uint64_t acknowledged = pacer.acknowledgedBytes;
  const auto reusable = std::find_if(paneBindings.begin(), paneBindings.end(), [&](const PaneBinding& b) {
    return b.pane == nullptr && b.released && b.unboundSent && b.unboundAt <= acknowledged;
  });
  const uint32_t number = reusable != paneBindings.end()
                              ? static_cast<uint32_t>(reusable - paneBindings.begin()) + 1
                              : static_cast<uint32_t>(paneBindings.size()) + 1;
  fresh.number = number;
  std::vector<uint8_t> bound;
  encodePaneBound(bound, number, pane.paneIdentity);
  (void)sendFrame(kind(FrameKind::PaneBound), 0, bound);
  (void)noteViewer(pane);
  if (reusable != paneBindings.end()) {
    *reusable = std::move(fresh);
  } else {
    paneBindings.push_back(std::move(fresh));
  }
  return number;
}

// ------------------------------------------------------------ ending

void Attachment::fail(uint8_t code, std::string_view text) {
  sendFarewell(buildFarewellRecord(host.protocolNumber, host.version, grantedTarget.hostName, code, text));
}

void Attachment::failSuperseded() {
  saveResumeCursors();
  fail(codeOf(FarewellCode::Moved), {});
}

void Attachment::sendFarewell(const FarewellRecord& record) {
  queue = OutboundQueue{};
  clearClipboardRequests();
  releaseBindings();
  if (attachmentTable == nullptr) {
    // No resume can come back for the effects this attachment read.
    const U128 identity = attachmentIdentity();
    for (PaneBinding& each : paneBindings) {
      if (each.pane != nullptr) freeEffectSlot(*each.pane, identity);
    }
  }
  Farewell farewell{record.code, record.text, record.host};
  std::vector<uint8_t> payload;
  encodeFarewell(payload, farewell);
  if (payload.empty()) {
    // A text too long to carry: the code alone still ends the connection.
    farewell.reason.clear();
    encodeFarewell(payload, farewell);
  }
  (void)sendFrame(kind(FrameKind::Farewell), 0, payload);
  farewellSent = true;
  state = AttachmentState::Closing;
  farewellCode = record.code;
}

void Attachment::close() {
  state = AttachmentState::Closing;
  releaseBindings();
  queue = OutboundQueue{};
  clearClipboardRequests();
  paneBindings.clear();
  attachmentRecord = nullptr;
}

void Attachment::releaseBindings() {
  const U128 identity = attachmentIdentity();
  for (PaneBinding& each : paneBindings) {
    if (each.pane == nullptr) continue;
    each.pane->setInputFocus(identity, false, effectiveKind() != 0);
    // A client that may resume keeps its effects for the log's time limit.
    if (attachmentTable != nullptr) each.pane->effectLog.detachReader(identity, nowMicros);
  }
}

bool Attachment::queuePaneUnbound(uint32_t number, uint8_t reason) {
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putVarint(number);
  writer.putU8(reason);
  return sendFrame(kind(FrameKind::PaneUnbound), 0, payload) != 0;
}

void Attachment::releaseBinding(uint32_t number, bool withdrawn) {
  if (!withdrawn) std::erase_if(withdrawnPanes, [number](const WithdrawnPane& w) { return w.binding == number; });
  PaneBinding* bound = binding(number);
  if (bound == nullptr || bound->pane == nullptr) return;
  for (ClipboardRequestSlot& slot : clipboardSlots) {
    if (slot.present && slot.binding == number) slot = ClipboardRequestSlot{};
  }
  (void)queue.dropPaneFrames(kind(FrameKind::Osc72Command), number);
  std::erase_if(nativeDragQueue, [number](const NativeDragEntry& e) { return e.binding == number; });
  std::erase_if(richTextAssemblies, [number](const RichTextAssembly& a) { return a.binding == number; });
  if (attachmentRecord != nullptr && attachmentTable != nullptr && bound->clientState != nullptr) {
    bound->clientState->retained = false;
    ++attachmentTable->changeCount;
  }
  // Its effect slot is freed below: a later binding claims a new one.
  if (bound->clientState != nullptr) bound->clientState->hasCursor = false;
  const bool attached = state == AttachmentState::Attached;
  // None of the binding's transfers goes on once it is released: the
  // client hears of each one already under way, and no more of its bytes
  // follow the PaneUnbound (a closed pane's checkpoint went out whole).
  const auto cancel = [&](uint32_t id) {
    if (id == 0) return;
    if (attached) {
      (void)cancelTransfer(id);
    } else {
      (void)queue.cancelBulkTransfer(id);
    }
  };
  if (bound->stateTransfer.set) cancel(bound->stateTransfer.id);
  for (ImageSourceSlot& slot : bound->imageSlots) {
    cancel(slot.transferId);
    slot = ImageSourceSlot{};
  }
  for (const uint32_t id : collectRegionTransferIds(*bound)) cancel(id);
  std::vector<uint32_t> effectTransfers;
  for (const SampleSlot& slot : bound->sampleSlots) {
    if (slot.valid) effectTransfers.push_back(slot.transferId);
  }
  if (bound->awaitedTransfer.waiting) effectTransfers.push_back(bound->awaitedTransfer.id);
  const U128 identity = attachmentIdentity();
  bound->pane->setInputFocus(identity, false, effectiveKind() != 0);
  freeEffectSlot(*bound->pane, identity);
  (void)queue.dropPaneFrames(kind(FrameKind::EffectPacket), number);
  PaneBinding empty;
  empty.number = number;
  empty.ownClientState = std::make_unique<ClientFrameState>();
  empty.clientState = empty.ownClientState.get();
  empty.released = true;
  *bound = std::move(empty);
  const bool told = attached && queuePaneUnbound(number, withdrawn ? 1 : 0);
  for (const uint32_t id : effectTransfers) cancel(id);
  if (told) releasedBindingNumbers.push_back(number);
}

void Attachment::unbindPane(uint32_t number) {
  // A number names either an announced pane or a followed session's
  // reference; whichever it is goes, and the client hears of it once.
  const auto announced = std::find(announcedPanes.begin(), announcedPanes.end(), number);
  const auto followed = std::find_if(paneRefs.begin(), paneRefs.end(), [number](const FollowedPaneReference& r) {
    return r.reference > 0 && static_cast<uint32_t>(r.reference) == number;
  });
  const bool held = announced != announcedPanes.end() || followed != paneRefs.end();
  if (announced != announcedPanes.end()) announcedPanes.erase(announced);
  if (followed != paneRefs.end()) paneRefs.erase(followed);
  // Its PaneUnbound releases no binding, but it holds its place among the
  // releases that go out, so that each binding's release is paired with its
  // own frame as they are written.
  if (held && state == AttachmentState::Attached && queuePaneUnbound(number, 0)) {
    releasedBindingNumbers.push_back(kNoBindingReleased);
  }
}

bool Attachment::sendNotice(std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxFramePayload || state != AttachmentState::Attached ||
      queuedBytes() > sendConfig.outboundCap) {
    return false;
  }
  (void)sendFrame(kind(FrameKind::Notice), 0, payload);
  return true;
}

bool Attachment::sendConsentNotice(uint32_t request, uint32_t secondRequest, uint8_t decision) {
  const bool waiting = state == AttachmentState::AwaitingConsent || state == AttachmentState::ConsentAsked;
  const bool asked = decision == static_cast<uint8_t>(ConsentDecision::Asked);
  const bool refused = decision == static_cast<uint8_t>(ConsentDecision::Refused);
  const bool timedOut = decision == static_cast<uint8_t>(ConsentDecision::TimedOut);
  if (!waiting || !pendingConsent || request != consentRequest[0] || secondRequest != consentRequest[1] ||
      !(asked || refused || timedOut) || dispatching != 0 || assembler.receiving != 0) {
    return false;
  }
  if (asked == consentNoticeSent) return false;
  std::optional<std::vector<uint8_t>> encoded = encodeConsentNotice({request, secondRequest, decision});
  if (!encoded) return false;
  const std::vector<uint8_t>& notice = *encoded;
  // A refusal says which it was: a person said no, or nobody answered.
  std::vector<uint8_t> farewell;
  if (!asked) {
    const std::string_view reason = refused ? "A person on the host refused access to this session."
                                            : "Nobody on the host answered the request for access in time.";
    encodeFarewell(farewell, Farewell{codeOf(FarewellCode::ConsentRefused), std::string(reason), hostVersionBlock()});
  }
  uint64_t needed = frameSize(0, notice.size());
  if (!asked) needed += frameSize(0, farewell.size());
  const uint64_t queued = queuedBytes();
  if (queued > sendConfig.outboundCap || sendConfig.outboundCap - queued < needed) return false;
  (void)sendFrame(kind(FrameKind::Notice), 0, notice);
  if (asked) {
    consentNoticeSent = true;
    return true;
  }
  if (attachmentTable != nullptr && attachmentRecord != nullptr) {
    const U128 identity = attachmentRecord->identity;
    saveResumeCursors();
    attachmentTable->remove(identity);
  }
  // The notice stays ahead of the Farewell.
  clearClipboardRequests();
  releaseBindings();
  (void)sendFrame(kind(FrameKind::Farewell), 0, farewell);
  farewellSent = true;
  farewellCode = codeOf(FarewellCode::ConsentRefused);
  state = AttachmentState::Closing;
  return true;
}

void Attachment::saveResumeCursors() {
  if (attachmentRecord == nullptr) return;
  for (PaneBinding& each : paneBindings) {
    if (each.clientState == nullptr || each.ownClientState) continue;
    each.ownClientState = std::make_unique<ClientFrameState>(*each.clientState);
    each.clientState = each.ownClientState.get();
  }
  attachmentRecord = nullptr;
}

void Attachment::clearClipboardRequests() {
  for (ClipboardRequestSlot& slot : clipboardSlots) {
    if (slot.present) slot = ClipboardRequestSlot{};
  }
}

uint64_t Attachment::queuedBytes() const { return queue.queuedBytes(); }

uint64_t Attachment::outboundBytes() const {
  uint64_t total = creditedUploadBytes;
  for (const ClipboardRequestSlot& slot : clipboardSlots) {
    if (slot.present) total += slot.requestBytes.size() + slot.answer.size();
  }
  return total;
}

bool Attachment::hasOutboundRoom(uint64_t n) const {
  const uint64_t held = outboundBytes();
  if (held > kClipboardBudget || kClipboardBudget - held < n) return false;
  return hooks.budget ? hooks.budget(n) : true;
}

bool Attachment::queueClientBulk(std::vector<uint8_t>& buffer) {
  if (!queue.holdsOrdinaryFrames()) return false;
  const uint64_t start = buffer.size();
  if (queue.fill(buffer, true, kMaxFramePayload) == FillResult::Nothing || buffer.size() == start) return false;
  noteFrameWritten(buffer, start);
  return true;
}

void Attachment::noteFrameWritten(std::span<const uint8_t> buffer, uint64_t offset) {
  if (offset >= buffer.size()) return;
  pacer.noteSent(buffer.size() - offset);
  const uint8_t k = buffer[offset];
  if (k != kind(FrameKind::PaneUnbound) || releasedBindingNumbers.empty()) return;
  // Effect and bulk-chunk cursors move with the effect sender.
  const uint32_t number = releasedBindingNumbers.front();
  releasedBindingNumbers.pop_front();
  if (PaneBinding* bound = binding(number); bound != nullptr && bound->pane == nullptr) {
    // The stream position the client's Acks count, once it has read the
    // whole frame.
    bound->unboundAt = pacer.handedBytes;
    bound->unboundSent = true;
  }
}

}  // namespace talvenrik
