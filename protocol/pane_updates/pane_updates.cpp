// The pass in which an attachment sends what the host owes a client on its
// own initiative, and the Acks that pace it: a client that stops reading
// costs the host at most a pacing window, and one that stops answering is
// given up after the stall limit.

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "protocol/attachment.h"

namespace talvenrik {

namespace {

// Serves one attached client in ordered stages: checks that can end the attachment, small replies,
// the panes' own output, workspace records, announced panes, reports and finally a Probe.
// sendPaneUpdates runs the stages, runSenders serves one binding, and both stop early when a
// sender is refused room. handleAck works the other way, taking acknowledged output out of flight,
// measuring the round trip and lifting the pacer's block. nextSendTime names the next moment at
// which the clock alone makes a pass worthwhile, so its tests have to agree with those in the
// pass.
constexpr uint64_t kAnnounceInterval = 1000000;
// The hold is written in 32 bits, so a longer one is capped at this value rather than wrapping
// round to a small number.
constexpr uint64_t kMaxHold = 4294967295ULL;
// This comes to 65521: a workspace record of 65521 bytes still travels inside its frame, while one
// of 65522 goes as a bulk transfer.
constexpr uint64_t kInlineRecordLimit = 65535 - 14;

// Keeps a due time from wrapping into the past: a sum that would overflow becomes UINT64_MAX,
// which reads as never due.
uint64_t saturatingSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::vector<uint8_t> echoPayload(uint64_t value, uint64_t hold) {
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putU64(value);
  writer.putU32(static_cast<uint32_t>(std::min(hold, kMaxHold)));
  return payload;
}

std::vector<uint8_t> twoNumbers(uint64_t a, uint64_t b) {
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putU64(a);
  writer.putU64(b);
  return payload;
}

// Returns the first paste of this client that has delivered something, or null. A paste with
// nothing delivered is passed over, so it causes no report.
const PasteProgress* pasteOf(const PaneState& pane, U128 client) {
  for (const PasteProgress& each : pane.queue.pastes) {
    if (each.clientIdentity == client && each.delivered != 0) return &each;
  }
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------ status

PaneStatusRecord Attachment::paneStatusFor(const PaneState& pane) const {
  PaneStatusRecord record;
  record.valid = true;
  record.first = pane.status.first;
  record.second = pane.status.second;
  // Bit 0 is the first flag and bit 2 the second; bit 1 is set below when some other client is
  // listed. Both flags set and a second client present give 1 + 4 + 2 = 7.
  record.bits = static_cast<uint8_t>((pane.status.flags[0] & 1) | ((pane.status.flags[1] & 1) << 2));
  for (const U128& other : pane.status.clients) {
    if (other != clientIdentity) {
      record.bits |= 2;
      break;
    }
  }
  for (int i = 0; i < 4; ++i) {
    record.present[i] = pane.status.present[i];
    // An absent value is written as zero, so that leftovers in the pane's status cannot make two
    // equal records compare as different.
    record.optional[i] = pane.status.present[i] != 0 ? pane.status.optional[i] : 0;
  }
  return record;
}

// Compares a freshly built record with the one last sent, so a status that changed and changed
// back between passes causes no send. Without a valid sent record the answer is true, once the
// pane and its status are published.
bool Attachment::paneStatusChanged(const PaneBinding& bound) const {
  if ((clientCapabilities & 8) == 0 || bound.pane == nullptr) return false;
  const PaneState& pane = *bound.pane;
  if (pane.published == 0 || pane.statusPublished == 0) return false;
  if (!bound.statusSent.valid) return true;
  return !(paneStatusFor(pane) == bound.statusSent);
}

// Two things can make a receipt due: input taken beyond what was reported, after a delay, and a
// raised floor, at once. The floor counts only when the client has been sent the pane's current
// generation, and sendPaneUpdates repeats that test when it fills in the report.
ReceiptDue Attachment::inputReceiptDue(const PaneBinding& bound, uint64_t now) const {
  ReceiptDue answer;
  if (bound.pane == nullptr) return answer;
  const PaneState& pane = *bound.pane;
  const InputReceipt* receipt = pane.receipts.find(clientIdentity);
  if (receipt != nullptr && receipt->highest > bound.reportedTaken) {
    answer = {receipt->lastTime + sendConfig.receiptDelayMicros, true};
  }
  if (receipt != nullptr && pane.published != 0 && bound.clientState != nullptr &&
      bound.clientState->sentGeneration == pane.frameGeneration && !bound.needsPaneState &&
      receipt->floor > bound.reportedFloor) {
    // An answer already due is kept; one still in the future is brought forward to now, because
    // the floor does not wait for the delay.
    if (!(answer.due && answer.time <= now)) answer = {now, true};
  }
  return answer;
}

// ------------------------------------------------------------ transfers

CancelResult Attachment::cancelTransfer(uint32_t id) {
  const uint64_t before = queuedBytes();
  const CancelResult result = queue.cancelBulkTransfer(id);
  // Fewer queued bytes mean room was freed, so senders the pacer had turned away may try again.
  if (queuedBytes() < before) pacerBlocked = false;
  if (result == CancelResult::UnderWay) sendTransferCancel(id);
  return result;
}

void Attachment::abandonBindingTransfers(PaneBinding& bound) {
  // The earlier value is put back at the end, so a call made while the flag is already set does
  // not clear it for its caller. While it is set, the workspace stage does not call
  // abandonQueuedTransfers.
  const bool was = abandoningTransfers;
  abandoningTransfers = true;
  for (ImageSourceSlot& slot : bound.imageSlots) {
    if (slot.used && slot.transferId != 0) (void)cancelTransfer(slot.transferId);
    slot = ImageSourceSlot{};
  }
  abandoningTransfers = was;
  // With the slots emptied, the store version and list state go back to their starting values, so
  // the binding no longer counts those images as sent.
  bound.sentStoreVersion = 0;
  bound.initialList = true;
}

// ------------------------------------------------------------ Acks

void Attachment::handleAck(const Ack& ack, uint64_t now) {
  // Entries are applied one by one, so a failure in a later entry leaves the earlier ones applied.
  // It also returns before the stall clock is disarmed at the end.
  for (const AckEntry& entry : ack.entries) {
    // Binding numbers start at 1, and this check has to come before the number is turned into an
    // index.
    if (!namesBinding(entry.pane)) return fail(codeOf(FarewellCode::UnboundPane), "an Ack for an unbound pane");
    PaneBinding& bound = paneBindings[entry.pane - 1];
    if (bound.pane == nullptr) continue;
    const uint64_t effects = entry.effectsThrough;
    if (effects > bound.effectsEmitted) return fail(kMalformedFarewell, "an Ack for effects never emitted");
    // Acks may repeat or arrive late, so the marks only move forward.
    bound.ackedSequence = std::max(bound.ackedSequence, effects);
    ClientFrameState* held = bound.clientState;
    if (held != nullptr && effects > held->cursor) {
      EffectLog& log = bound.pane->effectLog;
      EffectCursorSlot* reader = log.findReader(attachmentIdentity());
      // The position must lie within what this reader was given, from first to last. Moving the
      // cursor outside that range would let trim work from a false position.
      if (reader == nullptr || reader->state != static_cast<uint8_t>(EffectCursorSlot::State::Active) ||
          effects < reader->first || effects > reader->last) {
        return fail(kMalformedFarewell, "an invalid effect Ack");
      }
      // The reader's slot and both cursors move together before trim runs, so the log sees how far
      // this client has come.
      reader->first = effects;
      held->cursor = effects;
      held->savedCursor = effects;
      log.trim(now);
    }
    bound.regionAckedLine = std::max(bound.regionAckedLine, entry.progressMark);
    if (held == nullptr) continue;
    auto& frames = held->framesInFlight;
    const auto found = std::find_if(frames.begin(), frames.end(), [&](const ClientFrameState::FrameRecord& f) {
      return f.generation == entry.appliedState;
    });
    // A generation no longer in flight, as with a repeated Ack, ends the entry here; its effect
    // position and region line have already been taken.
    if (found == frames.end()) continue;
    ackWindow.acknowledge(entry.pane, entry.appliedState, pacer);
    // The record is copied before the erase, which invalidates the iterator.
    held->acked = *found;
    // Older frames leave along with the acknowledged one: with 5, 6 and 7 in flight, an Ack for 6
    // leaves only 7.
    frames.erase(frames.begin(), found + 1);
    if (bound.checkpointAwaited && entry.appliedState >= bound.checkpointGeneration) bound.checkpointAwaited = false;
  }

  if (pacer.acknowledgeBytes(ack.receivedBytes)) {
    // The sent records up to the position left flight with it.
  }
  const uint64_t echo = ack.echoTime;
  // A zero echo carries no sample. The other two tests keep the unsigned subtraction from wrapping
  // when the echo lies in the future or the hold exceeds the time passed. A send at 1000000, an
  // Ack at 1050000 and a hold of 10000 give a round trip of 40000.
  if (echo > 0 && echo <= now && now - echo >= ack.holdTime) {
    const uint64_t sample = now - echo - ack.holdTime;
    pacer.noteRoundTrip(sample, now);
    roundTripMicros = pacer.smoothedRoundTrip;
    hasRoundTrip = true;
    roundTripAtMicros = now;
  }
  lastEchoMicros = now;
  // What the client took since the last Ack: stream bytes and the batch
  // datagrams this Ack took out of the window alike.
  const uint64_t delivered =
      pacer.acknowledgedSinceAck + (pacer.acknowledgedDatagramBytes - pacer.datagramBytesSampled);
  // Requiring an earlier Ack time also rules out a division by zero when two Acks share a
  // timestamp. 50000 bytes over 20000 microseconds make a rate of 2500000 bytes a second.
  if (pacer.hasLastAck && pacer.lastAckMicros < now && delivered > 0) {
    pacer.rateSamples.push_back({now, delivered * 1000000 / (now - pacer.lastAckMicros)});
  }
  // Samples are appended in time order, so the oldest is at the front and the loop can stop at the
  // first one still young enough.
  while (!pacer.rateSamples.empty() && now - pacer.rateSamples.front().time > pacer.estimateLifetime) {
    pacer.rateSamples.pop_front();
  }
  pacer.lastAckMicros = now;
  pacer.hasLastAck = true;
  pacer.acknowledgedSinceAck = 0;
  // The datagram total keeps running; storing its present value makes the next sample count only
  // what comes after this Ack.
  pacer.datagramBytesSampled = pacer.acknowledgedDatagramBytes;
  // Any Ack that passes the checks restarts the stall clock. The next pass arms it again if output
  // is still outstanding.
  stallArmed = false;
  pacerBlocked = false;
}

// Nothing acknowledges a frame sequence, so output is outstanding while
// bytes sent are unacknowledged, datagram frames are in flight or a Probe
// waits for its Echo.
bool Attachment::outputOutstanding() const {
  return pacer.unacknowledgedBytes() != 0 || pacer.datagramBytesAwaiting != 0 || probeOutstanding;
}

// ------------------------------------------------------------ timing

uint64_t Attachment::probeDueAt() const {
  // From the base interval, doubled once per Probe since the client's last
  // input, up to the cap.
  uint64_t interval = pacer.probeIntervalMicros;
  for (uint64_t k = 0; k < probesSinceInput && interval < pacer.probeIntervalCap; ++k) {
    interval = interval > UINT64_MAX / 2 ? UINT64_MAX : interval * 2;
  }
  // A cap below the base interval does not shorten the base. With base 10, cap 50 and three
  // Probes, doubling reaches 80 and is cut to 50; with base 10 and cap 5 it stays 10.
  interval = std::min(interval, std::max(pacer.probeIntervalMicros, pacer.probeIntervalCap));
  // Counting runs from the later of the last input and the last Probe, and the extra one puts the
  // Probe strictly after the interval.
  return saturatingSum(saturatingSum(std::max(lastInputMicros, lastProbeMicros), interval), 1);
}

// Twice the smoothed round trip, but never under the configured minimum, which stands alone until
// a round trip is known. With a minimum of 100000 and a round trip of 80000 the limit is 160000.
uint64_t Attachment::lossTimeout() const {
  uint64_t timeout = sendConfig.minLossTimeoutMicros;
  if (hasRoundTrip) timeout = std::max(timeout, 2 * roundTripMicros);
  return timeout;
}

// Gives the earliest due time, which may already have passed, or nothing when no timer is running.
// New frames, effects and images are not looked at here, as they depend on changes rather than on
// the clock.
std::optional<uint64_t> Attachment::nextSendTime(uint64_t now) const {
  if (state != AttachmentState::Attached) return std::nullopt;
  std::optional<uint64_t> earliest;
  const auto lowerTo = [&](uint64_t due) { earliest = earliest ? std::min(*earliest, due) : due; };
  // Output left unanswered: the pass gives the client up at the stall limit.
  if (stallArmed && outputOutstanding()) lowerTo(saturatingSum(echoAwaitedSince, sendConfig.stallLimitMicros));
  // A datagram frame not acknowledged in time is presumed lost, and its
  // pane is sent afresh.
  const uint64_t timeout = lossTimeout();
  for (const AckRecord& record : ackWindow.records) lowerTo(saturatingSum(record.timeSent, timeout));
  // Input receipts, each once its delay has passed; a settled floor at once.
  for (const PaneBinding& bound : paneBindings) {
    if (bound.pane == nullptr) continue;
    const ReceiptDue due = inputReceiptDue(bound, now);
    if (due.due) lowerTo(due.time);
  }
  // The Probe goes when its interval has passed and the pacer lets it: one
  // the pacer holds back waits for the Ack that opens the window.
  const bool fullBinding = std::any_of(paneBindings.begin(), paneBindings.end(),
                                       [](const PaneBinding& b) { return b.pane != nullptr && b.subscription == 0; });
  if (answersProbes != 0 && fullBinding) {
    const uint64_t probe = probeDueAt();
    // A Probe already due is named only if the pacer would take it; otherwise the answer would
    // stay in the past while the pass could send nothing.
    if (probe > now || pacer.allows(frameSize(0, sizeof(uint64_t)), now, pacedBytes())) lowerTo(probe);
  }
  // A pane withdrawn for its size is offered again after its back-off, once
  // its state changed. A retry already due that the pass could not bind
  // waits for the next change or pass instead.
  for (const WithdrawnPane& entry : withdrawnPanes) {
    const PaneState* pane = entry.pane;
    if (entry.rebound || pane == nullptr || pane->published == 0 || pane->frameGeneration <= entry.refusedGeneration) {
      continue;
    }
    if (entry.retryAt > now) lowerTo(entry.retryAt);
  }
  // An announced pane whose metadata moved is served at most once a
  // second; once that second is over the pass may still find no room, and
  // then waits for the client rather than trying again and again.
  for (const FollowedPaneReference& announced : paneRefs) {
    // A pane not yet served, or one in the middle of an inventory, is not held by the one-second
    // limit and so has no time to wait for.
    if (announced.pane == nullptr || announced.reference <= 0 || !announced.served ||
        announced.inventoryInProgress != 0) {
      continue;
    }
    const PaneState& pane = *announced.pane;
    const bool moved = (pane.metadataVersion != 0 && pane.metadataVersion != announced.sentMetadataVersion) ||
                       (pane.inventoryVersion != 0 && pane.inventoryVersion != announced.sentInventoryVersion);
    const uint64_t due = saturatingSum(announced.servedAt, kAnnounceInterval);
    if (moved && due > now) lowerTo(due);
  }
  return earliest;
}

// ------------------------------------------------------------ the pass

SendResult Attachment::runSenders(PaneBinding& bound, uint64_t now) {
  SendResult total;
  if (bound.pane == nullptr) return total;
  PaneState& pane = *bound.pane;
  if (bound.regionStale(pane.region.epoch)) restartRegionStream(bound);
  // Only a binding with a non-zero subscription that wants effects receives an inventory.
  const bool inventoryWanted = bound.effectsWanted && bound.subscription != 0 && pane.inventoryVersion != 0 &&
                               pane.inventoryVersion != bound.sentInventoryVersion;
  if ((pane.metadataVersion != 0 && pane.metadataVersion != bound.sentMetadataVersion) || inventoryWanted) {
    const SendResult meta = sendPaneMetadata(
        bound.number, pane,
        {bound.sentMetadataVersion, bound.sentInventoryVersion, bound.inventoryInProgress, bound.nextInventoryEntry},
        inventoryWanted, false, now);
    total.bytes += meta.bytes;
    if (meta.stop) return {total.bytes, true};
  }
  // Frames, effects and images wait until the inventory is whole.
  if (bound.inventoryInProgress != 0) return total;
  const SendResult frame = sendPaneFrame(bound, now);
  total.bytes += frame.bytes;
  if (frame.stop) return {total.bytes, true};
  // The attachment may have ended while the frame was being sent, and then nothing more goes out
  // for this binding.
  if (state != AttachmentState::Attached) return total;
  const SendResult effects = sendEffect(bound, now);
  total.bytes += effects.bytes;
  if (effects.stop) return {total.bytes, true};
  const SendResult images = sendImageSource(bound, now);
  total.bytes += images.bytes;
  return {total.bytes, images.stop};
}

namespace {

// Tells whether the fair pass should consider a binding. The caller must have checked that the
// pane is not null. Without a client state the sent generation counts as zero, so any published
// frame generation above zero is work.
bool bindingHasWork(const Attachment& a, const PaneBinding& b) {
  const PaneState& pane = *b.pane;
  const uint64_t sent = b.clientState != nullptr ? b.clientState->sentGeneration : 0;
  if (b.subscription == 0) {
    if (b.needsPaneState) {
      // A state withheld at some generation is not work again until the pane moves past it;
      // otherwise the binding would be picked each time with nothing to send.
      if (!(b.withheld && pane.frameGeneration == b.withheldGeneration)) return true;
    } else if (b.refreshNeeded || sent < pane.frameGeneration || a.paneStatusChanged(b)) {
      return true;
    }
  }
  if (b.subscription == 1 && !b.hintTransferWaiting && b.hintedGeneration < pane.hintGeneration) return true;
  if (b.regionStale(pane.region.epoch)) return true;
  if (pane.metadataVersion != 0 && pane.metadataVersion != b.sentMetadataVersion) return true;
  if (b.effectsWanted && b.subscription != 0 && pane.inventoryVersion != 0 &&
      pane.inventoryVersion != b.sentInventoryVersion) {
    return true;
  }
  return a.effectsPending(b) || a.paneImagesPending(b);
}

}  // namespace

// The stages up to the flush notices and the later reports do not consult the pacer here and run
// even when the paced stages stop early. The stopped flag holds back only the fair pass, the
// workspace records and the announced panes.
void Attachment::sendPaneUpdates(uint64_t now) {
  // This comes before the state checks, so assemblies expire whatever the state of the attachment.
  std::erase_if(richTextAssemblies, [now](const RichTextAssembly& a) { return a.deadline <= now; });
  // Until consent is given, the Echo is the one frame this pass sends. The Probe stays pending
  // when the queue has no room for the answer.
  if (state == AttachmentState::AwaitingConsent || state == AttachmentState::ConsentAsked) {
    if (!clientProbePending) return;
    // Taking the smaller time first makes the hold zero, not a huge number, if the Probe is
    // stamped later than now.
    const std::vector<uint8_t> payload = echoPayload(clientProbeValue, now - std::min(now, clientProbeAtMicros));
    const uint64_t size = frameSize(0, payload.size());
    const uint64_t queued = queuedBytes();
    if (queued <= sendConfig.outboundCap && sendConfig.outboundCap - queued >= size) {
      (void)sendFrame(kind(FrameKind::Echo), 0, payload);
      clientProbePending = false;
      ++echoesSent;
    }
    return;
  }
  if (state != AttachmentState::Attached) return;
  // Another connection may have taken over this client's record; a serial that no longer matches
  // means this one must stop sending.
  if (attachmentTable != nullptr && attachmentRecord != nullptr &&
      (attachmentRecord->linkState != AttachmentRecord::LinkState::Live ||
       attachmentRecord->liveSerial != connectionSerial)) {
    return failSuperseded();
  }

  retryWithdrawnPanes(now);

  // Stall check.
  const bool outstanding = outputOutstanding();
  // An armed clock is not enough: output must still be outstanding. The lost attachment gives up
  // its bindings, saves its cursors for a later resume and drops its queue.
  if (stallArmed && outstanding && now >= echoAwaitedSince + sendConfig.stallLimitMicros) {
    ++lostCount;
    state = AttachmentState::Lost;
    clearClipboardRequests();
    releaseBindings();
    if (attachmentTable != nullptr && attachmentRecord != nullptr) {
      // Saving the cursors lets go of the record: its identity is read first.
      const U128 identity = attachmentRecord->identity;
      saveResumeCursors();
      attachmentTable->detachRecord(identity, connectionSerial, now);
    }
    queue.clear();
    return;
  }

  // The Echo owed to a client Probe.
  if (clientProbePending) {
    clientProbePending = false;
    const std::vector<uint8_t> payload = echoPayload(clientProbeValue, now - std::min(now, clientProbeAtMicros));
    if (clientProbeByDatagram && sendConfig.datagramSize != 0) {
      std::vector<uint8_t> datagram;
      if (writeConnectionFrame(datagram, kind(FrameKind::Echo), payload.data(), payload.size())) {
        datagramOut.push_back(std::move(datagram));
      }
    } else {
      (void)sendFrame(kind(FrameKind::Echo), 0, payload);
    }
    ++echoesSent;
  }

  // Loss sweep: frames sent as datagrams and not acknowledged in time.
  const uint64_t timeout = lossTimeout();
  {
    // Lost records are copied out while the kept ones close up in place: if B of A, B, C is late,
    // C moves into its slot and the tail is erased. The window is therefore settled before any
    // binding is touched.
    std::vector<AckRecord> lost;
    auto& records = ackWindow.records;
    auto out = records.begin();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (now >= it->timeSent && now - it->timeSent >= timeout) {
        lost.push_back(*it);
      } else {
        if (out != it) *out = *it;
        ++out;
      }
    }
    ackWindow.eraseRange(out, records.end());
    for (const AckRecord& record : lost) {
      // Bounded by what is still awaited, so the counter cannot wrap below zero.
      pacer.datagramBytesAwaiting -= std::min(pacer.datagramBytesAwaiting, record.bytes);
      ++lostFrames;
      pacerBlocked = false;
      PaneBinding* bound = binding(record.binding);
      if (bound == nullptr || bound->pane == nullptr || bound->clientState == nullptr) continue;
      const auto& acked = bound->clientState->acked;
      // A lost frame matters only if the client has not acknowledged something at least as new.
      // With an end mark of 12, an acknowledged generation of 9 asks for a refresh and one of 15
      // does not.
      if (!acked || acked->generation < record.endMark) bound->refreshNeeded = true;
    }
  }

  // Flush notices.
  for (PaneBinding& bound : paneBindings) {
    if (bound.pane == nullptr) continue;
    const InputReceipt* receipt = bound.pane->receipts.find(clientIdentity);
    if (receipt == nullptr) continue;
    for (const FlushRecord& flush : receipt->flushes) {
      // The highest serial reported is the only memory of what went out, so flushes have to be
      // listed in rising order; a lower serial after a higher one would be skipped.
      if (flush.serial <= bound.reportedFlushSerial) continue;
      bound.reportedFlushSerial = flush.serial;
      (void)sendFrame(kind(FrameKind::FlushNotice), bound.number, twoNumbers(flush.previousHighest, flush.discarded));
      ++flushNoticesSent;
    }
  }

  bool stopped = false;
  // Catch-up pass: bindings whose client waits for the echo of its input.
  for (PaneBinding& bound : paneBindings) {
    if (bound.pane == nullptr || bound.clientState == nullptr) continue;
    // The fair pass tests the opposite, so a binding that is still behind after this turn is not
    // served a second time in the same pass.
    if (bound.clientState->sentGeneration >= bound.pane->inputEchoGeneration) continue;
    const SendResult result = runSenders(bound, now);
    bound.servedBytes += result.bytes;
    if (result.stop || state != AttachmentState::Attached) {
      stopped = true;
      break;
    }
  }

  // Fair pass: least served first, an idle binding's credit bounded.
  if (!stopped && !paneBindings.empty()) {
    const size_t slots = paneBindings.size();
    // A slot without a pane counts 0 and so never sets the floor.
    std::vector<uint64_t> served(slots, 0);
    // A plain bool array is used because std::vector<bool> packs its elements and cannot be viewed
    // as a span of bool.
    const std::unique_ptr<bool[]> work = std::make_unique<bool[]>(slots);
    for (size_t i = 0; i < slots; ++i) {
      PaneBinding& bound = paneBindings[i];
      if (bound.pane == nullptr) continue;
      served[i] = bound.servedBytes;
      // A binding still behind on its input echo is left out here, since the pass above has
      // already had its turn with it.
      work[i] = bound.clientState != nullptr &&
                bound.clientState->sentGeneration >= bound.pane->inputEchoGeneration && bindingHasWork(*this, bound);
    }
    // nextServeIndex is the slot after the last served, which is what a
    // binding number (slot + 1) of the last served names.
    const std::vector<uint32_t> numbers =
        bindingServiceOrder(served, std::span<const bool>(work.get(), slots), static_cast<uint32_t>(nextServeIndex));
    std::vector<size_t> order;
    order.reserve(numbers.size());
    for (const uint32_t number : numbers) {
      // The served counts are stored back as bindingServiceOrder left them, so a change it makes
      // to a count lasts into later passes.
      paneBindings[number - 1].servedBytes = served[number - 1];
      order.push_back(number - 1);
    }
    for (const size_t i : order) {
      if (i >= paneBindings.size() || paneBindings[i].pane == nullptr) continue;
      const SendResult result = runSenders(paneBindings[i], now);
      paneBindings[i].servedBytes += result.bytes;
      if (result.stop || state != AttachmentState::Attached) {
        // The binding that ran out of room is first in line next time. Otherwise the start moves
        // past the last one that sent something: with four slots, serving slot 3 leads back to
        // slot 0.
        nextServeIndex = i;
        stopped = true;
        break;
      }
      if (result.bytes != 0) nextServeIndex = (i + 1) % slots;
    }
  }
  if (state != AttachmentState::Attached) return;

  // Workspace structure records.
  if (!stopped && queuedBytes() <= sendConfig.outboundCap) {
    for (auto it = structureSlots.begin(); it != structureSlots.end();) {
      StructureSlot& slot = it->second;
      // A slot waits while its earlier transfer is still queued. Revisions arriving meanwhile
      // merge: if 4 is in transit and 5 and 6 follow, only 6 is sent next.
      if (slot.revision == slot.revisionSent || (slot.transferId != 0 && queue.hasBulkTransfer(slot.transferId))) {
        ++it;
        continue;
      }
      const std::vector<uint8_t>* bytes = slot.pending.get();
      // A slot with no pending bytes announces a removal, which the head marks with its third
      // value.
      WorkspaceStructureHead head{it->first, slot.revision, bytes == nullptr, 0, {}};
      std::vector<uint8_t> payload;
      if (bytes != nullptr && bytes->size() > kInlineRecordLimit) {
        // The size is tested first so that the subtraction cannot wrap. A record that does not fit
        // is passed over with its sent revision unchanged, so a later pass tries it again while
        // other slots go on.
        if (bytes->size() > sendConfig.bulkLimit || sendConfig.bulkLimit - bytes->size() < queue.queuedBytes()) {
          ++it;
          continue;
        }
        // The head names its transfer, so the number is read before the payload is written.
        head.transferId = queue.nextSequence();
        ByteWriter writer{payload};
        putWorkspaceStructure(writer, head);
        if (!abandoningTransfers) abandonQueuedTransfers();
        budgetAllows(frameSize(0, payload.size()) + bytes->size());
        if (!queue.pushSequencedFrame(kind(FrameKind::WorkspaceStructure), 0, payload.data(), payload.size(), *bytes,
                                      1, 0, 0)) {
          ++it;
          continue;
        }
        slot.transferId = static_cast<uint32_t>(head.transferId);
        ++workspaceRecordTransfers;
      } else {
        if (bytes != nullptr) head.inlineRecord = *bytes;
        ByteWriter writer{payload};
        putWorkspaceStructure(writer, head);
        // A refusal leaves the sent revision alone and ends the paced stages, so the announced
        // panes below wait as well.
        if (!pacer.allows(frameSize(0, payload.size()), now, pacedBytes())) {
          ++pacerRefusals;
          pacerBlocked = true;
          stopped = true;
          break;
        }
        (void)sendFrame(kind(FrameKind::WorkspaceStructure), 0, payload);
        slot.transferId = 0;
      }
      slot.revisionSent = slot.revision;
      ++workspaceRecordsSent;
      if (bytes == nullptr) {
        // Once the removal is sent the slot has no further use. The reference to it is dead from
        // here on, and erase supplies the next position.
        it = structureSlots.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Panes announced without a binding: their metadata when it moved, at
  // most once a second unless an inventory is under way.
  if (!stopped) {
    for (FollowedPaneReference& announced : paneRefs) {
      if (announced.pane == nullptr || announced.reference <= 0) continue;
      const PaneState& pane = *announced.pane;
      const bool metadataMoved = pane.metadataVersion != 0 && pane.metadataVersion != announced.sentMetadataVersion;
      const bool inventoryMoved =
          pane.inventoryVersion != 0 && pane.inventoryVersion != announced.sentInventoryVersion;
      if (!metadataMoved && !inventoryMoved) continue;
      const bool midInventory = announced.inventoryInProgress != 0;
      // The first service is not delayed, and neither are the remaining chunks of an inventory
      // already begun.
      if (!midInventory && announced.served && now - announced.servedAt < kAnnounceInterval) continue;
      const SendResult result = sendPaneMetadata(
          static_cast<uint32_t>(announced.reference), pane,
          {announced.sentMetadataVersion, announced.sentInventoryVersion, announced.inventoryInProgress,
           announced.nextInventoryEntry},
          true, true, now);
      // Continued chunks do not move the time, so the second is counted from the call that began
      // the inventory.
      if (!midInventory && result.bytes != 0) {
        announced.servedAt = now;
        announced.served = true;
      }
      if (result.stop) break;
    }
  }

  // Input receipts.
  for (PaneBinding& bound : paneBindings) {
    if (bound.pane == nullptr) continue;
    const ReceiptDue due = inputReceiptDue(bound, now);
    if (!due.due || due.time > now) continue;
    const PaneState& pane = *bound.pane;
    const InputReceipt* receipt = pane.receipts.find(clientIdentity);
    const uint64_t value = receipt != nullptr ? receipt->highest : 0;
    uint64_t floor = bound.reportedFloor;
    // The floor rises only for a client that has been sent the current generation. If 5 was
    // reported and the receipt now says 9, a client that is behind gets 5 again together with its
    // new highest input.
    if (receipt != nullptr && pane.published != 0 && bound.clientState != nullptr &&
        bound.clientState->sentGeneration == pane.frameGeneration && !bound.needsPaneState) {
      floor = std::max(floor, receipt->floor);
    }
    (void)sendFrame(kind(FrameKind::InputReceiptReport), bound.number, twoNumbers(value, floor));
    bound.reportedTaken = value;
    bound.reportedFloor = floor;
    ++inputReceiptsSent;
  }

  // Paste progress.
  for (PaneBinding& bound : paneBindings) {
    if (bound.pane == nullptr) continue;
    const PasteProgress* paste = pasteOf(*bound.pane, clientIdentity);
    if (paste == nullptr) continue;
    // Both numbers are compared, so a new paste that has delivered as much as the last one is
    // still reported.
    if (bound.reportedPaste.present && bound.reportedPaste.sequence == paste->sequence &&
        bound.reportedPaste.delivered == paste->delivered) {
      continue;
    }
    (void)sendFrame(kind(FrameKind::PasteProgressReport), bound.number, twoNumbers(paste->sequence, paste->delivered));
    bound.reportedPaste = {paste->sequence, paste->delivered, true};
    ++pasteReportsSent;
  }

  // History ranges and region updates.
  for (size_t i = 0; i < paneBindings.size(); ++i) {
    if (paneBindings[i].pane == nullptr) continue;
    serveHistoryRanges(paneBindings[i]);
    serveRegionUpdate(paneBindings[i], now);
  }

  // The host's Probe.
  const bool fullBinding = std::any_of(paneBindings.begin(), paneBindings.end(),
                                       [](const PaneBinding& b) { return b.pane != nullptr && b.subscription == 0; });
  if (answersProbes != 0 && fullBinding) {
    std::vector<uint8_t> payload;
    // The Probe carries the time it was sent, which is also kept in probeValue.
    ByteWriter{payload}.putU64(now);
    if (now >= probeDueAt() && pacer.allows(frameSize(0, payload.size()), now, pacedBytes())) {
      std::vector<uint8_t> datagram;
      // When datagrams are off or the frame cannot be written as one, the Probe goes over the
      // stream instead.
      if (sendConfig.datagramSize != 0 &&
          writeConnectionFrame(datagram, kind(FrameKind::Probe), payload.data(), payload.size())) {
        datagramOut.push_back(std::move(datagram));
      } else {
        (void)sendFrame(kind(FrameKind::Probe), 0, payload);
      }
      ++probesSinceInput;
      ++probesSent;
      lastProbeMicros = now;
      probeValue = now;
      // This alone makes output count as outstanding, so an idle client that does not answer also
      // comes under the stall limit.
      probeOutstanding = true;
    }
  }

  // Done last so that everything this pass sent is counted. A clock already running keeps its
  // start time; resetting it on each pass would put off the stall limit for ever.
  if (!stallArmed && outputOutstanding()) {
    stallArmed = true;
    echoAwaitedSince = now;
  }
}

}  // namespace talvenrik
