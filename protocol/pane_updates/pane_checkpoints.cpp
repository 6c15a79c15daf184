// Pane checkpoints: the pane's state whole, deflated when large, and the
// panes withdrawn because their checkpoint outgrew the client's limit.

#include <algorithm>

#include "protocol/attachment.h"
#include "protocol/pane_updates/checkpoint_deflate.h"
#include "terminal/codec/state_digests.h"

namespace talvenrik {

namespace {

// The values are microseconds: the first wait is a quarter of a second and the longest is 30
// seconds.
constexpr uint64_t kFirstBackOff = 250000;
constexpr uint64_t kLongestBackOff = 30000000;
constexpr uint64_t kDeflateAbove = 4096;

// The wait doubles with each refusal up to the limit: 1 refusal gives 500000, 6 give 16000000, and
// 7 would give 32000000 and so get 30000000. The shift stops at 16 because a shift by 64 or more
// is undefined for a 64-bit value.
uint64_t backOff(uint32_t refusals) {
  return std::min(kFirstBackOff << std::min<uint32_t>(refusals, 16), kLongestBackOff);
}

// The digest is the last 16 bytes of the encoded snapshot, low half first. Anything shorter yields
// a default value.
U128 snapshotDigest(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 16) return {};
  ByteReader reader({bytes.data() + bytes.size() - 16, 16});
  const uint64_t low = reader.readU64();
  return {low, reader.readU64()};
}

}  // namespace

// An early return does not clear needsPaneState, so sendPaneFrame comes back here on a later call.
// Only a checkpoint that was queued clears it and becomes the base for the frames that follow.
void Attachment::sendPaneState(PaneBinding& bound, uint64_t now) {
  bound.statusSent.valid = false;
  // One checkpoint at a time for the whole attachment: a checkpoint of any binding that is still
  // queued makes this one wait.
  for (const PaneBinding& each : paneBindings) {
    if (each.stateTransfer.set && queue.hasBulkTransfer(each.stateTransfer.id)) return;
  }
  if (bound.pane == nullptr || bound.pane->terminal == nullptr) return;
  PaneState& pane = *bound.pane;
  if (!abandoningTransfers) abandonQueuedTransfers();
  std::vector<uint8_t> snapshot;
  SnapshotSummary summary;
  if (!pane.snapshot.encodeFor(*pane.terminal, pane.frameGeneration, snapshot, summary)) {
    // The client waits for a screen that does not come: the owner must hear
    // which pane and why, not once per frame.
    if (!bound.screenUnsentTold && hooks.paneScreenUnsent) {
      hooks.paneScreenUnsent(pane, bound.number,
                             pane.snapshot.failure != nullptr ? pane.snapshot.failure : "its screen could not be encoded");
    }
    bound.screenUnsentTold = true;
    return;
  }
  bound.screenUnsentTold = false;
  if (snapshot.size() > sendConfig.checkpointLimit) {
    ++checkpointsRefused;
    uint32_t count = 1;
    uint64_t delay = kFirstBackOff;
    // The entry is found by pane, since a rebind gives the pane a new number. It is erased before
    // the new one is added, so the pane keeps one entry and its refusal count carries on.
    const auto earlier = std::find_if(withdrawnPanes.begin(), withdrawnPanes.end(),
                                      [&](const WithdrawnPane& w) { return w.pane == &pane; });
    if (earlier != withdrawnPanes.end()) {
      delay = backOff(earlier->refusals);
      count = earlier->refusals + 1;
      withdrawnPanes.erase(earlier);
    }
    withdrawnPanes.push_back({&pane, bound.number, pane.frameGeneration, now + delay, count, false});
    // The binding is given up here, so its number was copied into the entry first and nothing
    // touches it afterwards.
    releaseBinding(bound.number, true);
    return;
  }
  const U128 digest = snapshotDigest(snapshot);
  // After two or more repeated resyncs on this very digest, sending the same bytes again is
  // pointless. The binding stays in need of a checkpoint, and sendPaneFrame tries again once the
  // pane's generation moves.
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
  if (bound.regionStale(source.epoch)) restartRegionStream(bound);
  if (bound.regionEpoch == source.epoch && source.epoch != 0) {
    RegionUpdate update = buildRegionUpdate(bound);
    sendRegionUpdate(bound, update);
  } else {
    // A stream that never started is aligned without a reset; the client's
    // first history want follows.
    bound.regionEpoch = source.epoch;
    bound.linesThroughAtReset = 0;
    bound.linesThrough = source.endLine;
    bound.screenSent.present = false;
    bound.journalSerialSent = source.journalSerial;
    for (auto& list : bound.historyWanted.lists) list.clear();
    handleHistoryWant(bound, false);
  }

  // The id is taken before the push because the header has to name the transfer that carries the
  // body.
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
  // The upper 32 bits carry the size before deflating, hence the bound of 2^32. A 10000-byte
  // snapshot that deflates to 3000 goes with 10000 there; one that does not shrink goes raw with
  // zero.
  if (snapshot.size() > kDeflateAbove && snapshot.size() < (uint64_t{1} << 32) && (clientCapabilities & 1) != 0) {
    std::vector<uint8_t> deflated = deflateCheckpoint(snapshot);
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
    bound.stateTransfer = {};
    return;
  }
  ++checkpointsSent;

  bound.needsPaneState = false;
  bound.checkpointGeneration = pane.frameGeneration;
  bound.checkpointAwaited = true;
  if (ClientFrameState* held = bound.clientState) {
    held->sentGeneration = pane.frameGeneration;
    // Earlier frames no longer matter once the state goes whole, so the checkpoint is the only
    // record left. The summary is copied into it before being moved into sentSummary.
    held->framesInFlight.clear();
    // The record names the state as a client that resumes names it.
    held->framesInFlight.push_back({pane.frameGeneration, digestTargetLists(summary), source.epoch, source.endLine,
                                    source.journalSerial, summary});
    held->sentSummary = std::move(summary);
  }
  bound.refreshNeeded = false;
  bound.frameSent = true;
  bound.lastFrameMicros = now;
}

// The snapshot is encoded here only to learn its size; the rebound pane gets its checkpoint later
// through its new binding. An entry that was rebound stays in the list but is skipped.
void Attachment::retryWithdrawnPanes(uint64_t now) {
  for (WithdrawnPane& entry : withdrawnPanes) {
    PaneState* pane = entry.pane;
    if (entry.rebound || now < entry.retryAt || pane == nullptr || pane->frameGeneration <= entry.refusedGeneration ||
        pane->published == 0 || pane->terminal == nullptr) {
      continue;
    }
    std::vector<uint8_t> snapshot;
    SnapshotSummary summary;
    if (!pane->snapshot.encodeFor(*pane->terminal, pane->frameGeneration, snapshot, summary)) continue;
    ++withdrawnRetries;
    if (snapshot.size() > sendConfig.checkpointLimit) {
      // The wait is computed before the count goes up, as in sendPaneState: with 1 refusal so far
      // it is 500000, and the next one is 1000000.
      entry.retryAt = now + backOff(entry.refusals);
      ++entry.refusals;
      entry.refusedGeneration = pane->frameGeneration;
      continue;
    }
    if (state != AttachmentState::Attached || grantedTarget.kind == 2 || grantedTarget.kind == 3) continue;
    const auto live = std::count_if(paneBindings.begin(), paneBindings.end(),
                                    [](const PaneBinding& b) { return b.pane != nullptr; });
    if (live > 255) continue;
    const uint32_t number = bindPane(*pane);
    if (number == 0) continue;
    // The pair holds the old and the new number, so it must be recorded before the entry's number
    // is overwritten.
    rebinds.push_back({entry.binding, number});
    entry.binding = number;
    entry.rebound = true;
    ++panesRebound;
  }
}

}  // namespace talvenrik
