// Pane frames and checkpoints: a binding follows its pane as a chain of
// frames on top of the last checkpoint, or gets change hints only.

#include <algorithm>

#include "protocol/attachment.h"
#include "protocol/checkpoint_deflate.h"

namespace talvenrik {

// Sends a binding what it is due: subscription 1 gets empty change hints, subscription 0 gets
// checkpoints, and other values get nothing. The result's flag is set only where the pacer
// refused, which also sets pacerBlocked.
SendResult Attachment::sendPaneFrame(PaneBinding& bound, uint64_t now) {
  if (bound.pane == nullptr) return {};
  PaneState& pane = *bound.pane;
  const uint32_t ref = bound.number;
  if (bound.subscription == 1) {
    // One hint stands for however many changes came since the last, so none is added while one
    // waits. Only the waiting flag is set here; hintedGeneration is not advanced in this function.
    if (bound.hintTransferWaiting || bound.hintedGeneration >= pane.hintGeneration) return {};
    if (!pacer.allows(frameSize(ref, 0), now, pacedBytes())) {
      ++pacerRefusals;
      pacerBlocked = true;
      return {0, true};
    }
    const uint64_t bytes = sendFrame(kind(FrameKind::PaneChanged), ref, {});
    bound.hintTransferWaiting = true;
    ++hintsSent;
    return {bytes, false};
  }
  if (bound.subscription != 0) return {};
  if (pane.published == 0) return {};
  if (bound.stateTransfer.set && queue.hasBulkTransfer(bound.stateTransfer.id)) return {};
  if (bound.needsPaneState) {
    // A checkpoint withheld at this generation is not tried again until the pane's generation
    // changes.
    if (!(bound.withheld && pane.frameGeneration == bound.withheldGeneration)) sendPaneState(bound, now);
    return {};
  }
  ClientFrameState* held = bound.clientState;
  if (held == nullptr) return {};
  uint64_t generation = pane.frameGeneration;
  const uint64_t sent = held->sentGeneration;
  // The client skipped generations: going from 5 to 8 sets the flag, from 5 to 6 does not.
  if (sent < generation && generation - sent != 1) bound.coalesceEffects = true;
  if (sent >= generation && !bound.refreshNeeded) {
    if (!paneStatusChanged(bound)) return {};
    // A status change alone opens a generation of its own.
    generation = ++pane.frameGeneration;
    // The times form a ring, so this overwrites the entry from kGenerationTimes generations ago.
    pane.generationTimes[generation % PaneState::kGenerationTimes] = now;
  }
  // Forgets region chunks that have left the queue; while one is still queued, no new state is
  // sent.
  std::erase_if(bound.regionChunkIds, [&](uint32_t id) { return !queue.hasBulkTransfer(id); });
  if (!bound.regionChunkIds.empty()) return {};
  // A batch interval of 8000 becomes 16000 at half rate, and visibility 2 then raises it to at
  // least minFrameInterval.
  uint64_t interval = clientFacts.batchIntervalMicros;
  if (clientFacts.halfRate == 1) interval *= 2;
  if (clientFacts.visibility == 2) interval = std::max(interval, sendConfig.minFrameInterval);
  if (bound.frameSent && now - bound.lastFrameMicros < interval) return {};
  if (!pacer.hasRoom(now, pacedBytes())) {
    ++pacerRefusals;
    pacerBlocked = true;
    return {0, true};
  }
  if (pane.statusPublished == 0) {
    if (sent < generation) sendPaneState(bound, now);
    return {};
  }
  // The client's picture is brought up to date by the pane's state whole;
  // the frame carries it as a checkpoint on the same chain.
  const uint64_t before = queuedBytes();
  // sendPaneState returns nothing, so the bytes sent are measured by how much the queue grew. It
  // can also drop queued transfers, and if the queue shrank the result is 0, since the unsigned
  // difference would wrap.
  sendPaneState(bound, now);
  const uint64_t after = queuedBytes();
  if (held->sentGeneration == generation) {
    bound.statusSent = paneStatusFor(pane);
    if (const InputReceipt* receipt = pane.receipts.find(clientIdentity)) {
      // Taking the larger value keeps the reported input numbers from going backwards.
      bound.reportedTaken = std::max(bound.reportedTaken, receipt->highest);
    }
    bound.reportedFloor = std::max(bound.reportedFloor, pane.inputFloorOf(clientIdentity));
    lastInputMicros = now;
    probesSinceInput = 0;
  }
  return {after > before ? after - before : 0, false};
}

namespace {

constexpr uint64_t kFirstBackOff = 250000;
constexpr uint64_t kLongestBackOff = 30000000;
constexpr uint64_t kDeflateAbove = 4096;

// Doubles the wait with each refusal: 250000 for 0, 500000 for 1, 16000000 for 6, and from 7 on
// the cap of 30000000. Limiting the shift to 16 keeps a large count from overflowing before the
// cap applies.
uint64_t backOff(uint32_t refusals) {
  return std::min(kFirstBackOff << std::min<uint32_t>(refusals, 16), kLongestBackOff);
}

// The digest is read from the snapshot's last 16 bytes, low half first; a shorter snapshot gives a
// zero digest.
U128 snapshotDigest(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 16) return {};
  ByteReader reader({bytes.data() + bytes.size() - 16, 16});
  const uint64_t low = reader.readU64();
  return {low, reader.readU64()};
}

}  // namespace

// Encodes the whole pane and queues it as one checkpoint, after the region update that belongs
// with it. The generation and frame time are recorded only once the queue has taken the frame, so
// a failed push leaves them as they were.
void Attachment::sendPaneState(PaneBinding& bound, uint64_t now) {
  bound.statusSent.valid = false;
  // Looks at all bindings, not just this one: the attachment keeps at most one checkpoint in the
  // queue.
  for (const PaneBinding& each : paneBindings) {
    if (each.stateTransfer.set && queue.hasBulkTransfer(each.stateTransfer.id)) return;
  }
  if (bound.pane == nullptr || bound.pane->terminal == nullptr) return;
  PaneState& pane = *bound.pane;
  if (!abandoningTransfers) abandonQueuedTransfers();
  std::vector<uint8_t> snapshot;
  SnapshotSummary summary;
  if (!pane.snapshot.encodeFor(*pane.terminal, pane.frameGeneration, snapshot, summary)) return;
  if (snapshot.size() > sendConfig.checkpointLimit) {
    ++checkpointsRefused;
    uint32_t count = 1;
    uint64_t delay = kFirstBackOff;
    const auto earlier = std::find_if(withdrawnPanes.begin(), withdrawnPanes.end(),
                                      [&](const WithdrawnPane& w) { return w.pane == &pane; });
    if (earlier != withdrawnPanes.end()) {
      // The wait comes from the count before this refusal: the first waits 250000, and a second,
      // with refusals at 1, waits 500000.
      delay = backOff(earlier->refusals);
      count = earlier->refusals + 1;
      withdrawnPanes.erase(earlier);
    }
    withdrawnPanes.push_back({&pane, bound.number, pane.frameGeneration, now + delay, count, false});
    releaseBinding(bound.number, true);
    return;
  }
  const U128 digest = snapshotDigest(snapshot);
  // After two repeated resyncs another identical snapshot would change nothing. needsPaneState
  // stays set, so sendPaneFrame tries again at the next generation.
  if (bound.resyncRepeats >= 2 && bound.resyncDigestValid && bound.resyncDigest == digest) {
    bound.withheld = true;
    bound.needsPaneState = true;
    bound.withheldGeneration = pane.frameGeneration;
    ++checkpointsWithheld;
    return;
  }
  bound.checkpointDigest = digest;
  bound.checkpointDigestValid = true;
  bound.withheld = false;
  lastCheckpointBytes = snapshot.size();

  RegionSource& source = pane.region;
  if (bound.regionEpoch != 0 && bound.regionEpoch != source.epoch) restartRegionStream(bound);
  if (bound.regionEpoch == source.epoch && source.epoch != 0) {
    RegionUpdate update = buildRegionUpdate(bound);
    sendRegionUpdate(bound, update);
  } else {
    // A stream that never started is aligned without a reset; the client's
    // first history want follows.
    bound.regionEpoch = source.epoch;
    bound.linesThroughAtReset = 0;
    // The stream begins at the source's present end, so lines before it count as already through.
    bound.linesThrough = source.endLine;
    bound.screenSent.present = false;
    bound.journalSerialSent = source.journalSerial;
    for (auto& list : bound.historyWanted.lists) list.clear();
    handleHistoryWant(bound, false);
  }

  const uint32_t transferId = queue.nextSequence();
  std::vector<uint8_t> header;
  ByteWriter writer{header};
  writer.putU64(pane.frameGeneration);
  writer.putU32(transferId);
  writer.putU8(pane.stateByte);
  writer.putU64(digest.low);
  writer.putU64(digest.high);
  bound.stateTransfer = {transferId, true};

  uint64_t flagsAndSize = 0;
  std::vector<uint8_t> body;
  // The original size travels in the upper 32 bits of flagsAndSize, so larger snapshots cannot be
  // marked as compressed.
  if (snapshot.size() > kDeflateAbove && snapshot.size() < (uint64_t{1} << 32) && (clientCapabilities & 1) != 0) {
    std::vector<uint8_t> deflated = deflateCheckpoint(snapshot);
    // A deflated copy that is no smaller is dropped; flagsAndSize then stays 0 and the snapshot
    // goes out as it is.
    if (deflated.size() < snapshot.size()) {
      flagsAndSize = kTransferCompressed | (static_cast<uint64_t>(snapshot.size()) << 32);
      body = std::move(deflated);
      ++checkpointsCompressed;
    }
  }
  if (flagsAndSize == 0) body = std::move(snapshot);
  lastCheckpointPayload = body.size();
  budgetAllows(frameSize(bound.number, header.size()) + body.size());
  if (!queue.pushSequencedFrame(kind(FrameKind::PaneCheckpoint), bound.number, header.data(), header.size(),
                                std::move(body), 0, 0, flagsAndSize)) {
    // The transfer was marked before the push, so a failure must clear it, or it would name a
    // checkpoint that was never queued.
    bound.stateTransfer = {};
    return;
  }
  ++checkpointsSent;

  bound.needsPaneState = false;
  bound.checkpointGeneration = pane.frameGeneration;
  bound.checkpointAwaited = true;
  if (ClientFrameState* held = bound.clientState) {
    held->sentGeneration = pane.frameGeneration;
    // A checkpoint needs no earlier frame, so it becomes the only entry in flight. Its summary is
    // copied into that entry before being moved below.
    held->framesInFlight.clear();
    held->framesInFlight.push_back(
        {pane.frameGeneration, digest, source.epoch, source.endLine, source.journalSerial, summary});
    held->sentSummary = std::move(summary);
  }
  bound.refreshNeeded = false;
  bound.frameSent = true;
  bound.lastFrameMicros = now;
}

void Attachment::retryWithdrawnPanes(uint64_t now) {
  for (WithdrawnPane& entry : withdrawnPanes) {
    PaneState* pane = entry.pane;
    // A retry needs both the wait to be over and a generation newer than the refused one, as
    // unchanged content would be just as large.
    if (entry.rebound || now < entry.retryAt || pane == nullptr || pane->frameGeneration <= entry.refusedGeneration ||
        pane->published == 0 || pane->terminal == nullptr) {
      continue;
    }
    std::vector<uint8_t> snapshot;
    SnapshotSummary summary;
    if (!pane->snapshot.encodeFor(*pane->terminal, pane->frameGeneration, snapshot, summary)) continue;
    ++withdrawnRetries;
    if (snapshot.size() > sendConfig.checkpointLimit) {
      entry.retryAt = now + backOff(entry.refusals);
      ++entry.refusals;
      entry.refusedGeneration = pane->frameGeneration;
      continue;
    }
    if (state != AttachmentState::Attached || grantedTarget.kind == 2 || grantedTarget.kind == 3) continue;
    const auto live = std::count_if(paneBindings.begin(), paneBindings.end(),
                                    [](const PaneBinding& b) { return b.pane != nullptr; });
    // Allows a rebind only while at most 255 panes are bound. The entry keeps its retry time, so a
    // later call may try it again.
    if (live > 255) continue;
    const uint32_t number = bindPane(*pane);
    if (number == 0) continue;
    // Pairs the old binding number with the new one, so it must come before entry.binding is
    // overwritten.
    rebinds.push_back({entry.binding, number});
    entry.binding = number;
    entry.rebound = true;
    ++panesRebound;
  }
}

}  // namespace talvenrik
