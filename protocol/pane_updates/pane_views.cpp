// What a client says about how it shows a bound pane: its viewport, the
// subscription of a binding, a request to restart its stream, and the
// stretch of history it mirrors by default.

#include <algorithm>

#include "protocol/attachment.h"

namespace talvenrik {

namespace {

// Larger sides are cut to this bound, not refused: a Viewport of 5000 by 40 is kept as 1024 by 40.
constexpr uint16_t kMaxViewportSide = 1024;

}  // namespace

// A frame that fails a check ends the connection through fail(); one that passes updates three
// places: the pane's viewer entry, the record kept per binding, and the pending list. The 16
// payload bytes are eight 16-bit values, of which the first two are the sides.
void Attachment::handleViewport(const AttachmentFrame& frame, bool inDatagram, uint64_t now) {
  if (frame.length != 16 || inDatagram) return fail(kMalformedFarewell, "an unreadable Viewport, or one in a datagram");
  if (effectiveKind() == static_cast<uint8_t>(ClientKind::Agent)) {
    return fail(kMalformedFarewell,
                "a Viewport from an agent, which has no viewport of a pane; it sets a size by the call "
                "pane.overrideGeometry");
  }
  if (!roleMaySend(frame.kind, role) || clientKind == static_cast<uint8_t>(ClientKind::Viewer) ||
      role == static_cast<uint8_t>(AttachmentRole::Viewer) || mayDrive != 1 || effectiveKind() != 0) {
    return fail(kMalformedFarewell, "a Viewport from a client that may not drive");
  }
  // This check must precede the index below, because references count from 1: reference 1 is
  // paneBindings[0], and 0 would wrap around.
  if (!namesBinding(frame.paneReference)) return fail(codeOf(FarewellCode::UnboundPane), "a Viewport for an unbound pane");
  PaneBinding& bound = paneBindings[frame.paneReference - 1];
  ByteReader reader({frame.payload, frame.length});
  std::array<uint16_t, 8> values{};
  for (uint16_t& value : values) value = reader.readU16();
  // A zero side or a binding without a pane is dropped quietly, before any record changes.
  if (bound.pane == nullptr || values[0] == 0 || values[1] == 0) return;
  values[0] = std::min(values[0], kMaxViewportSide);
  values[1] = std::min(values[1], kMaxViewportSide);
  PaneViewerSet& set = bound.pane->viewers;
  ViewerEntry& entry = set.update(attachmentIdentity(), false, now);
  const uint32_t size = packSize(values[0], values[1]);
  // The held mark is cleared by a first size or a different one. A repeat of the same size leaves
  // the mark alone but still renews the time below.
  if (entry.hasViewportSize) {
    if (entry.viewportSize != size && set.heldSizeMark != 0) set.heldSizeMark = 0;
  } else {
    set.heldSizeMark = 0;
    entry.hasViewportSize = true;
  }
  entry.viewportSize = size;
  entry.viewportSizeTime = now;
  const auto recorded = std::find_if(recordedViewports.begin(), recordedViewports.end(),
                                     [&](const RecordedViewport& r) { return r.binding == frame.paneReference; });
  if (recorded != recordedViewports.end()) {
    recorded->values = values;
  } else {
    recordedViewports.push_back({frame.paneReference, values});
  }
  // Unlike the record above, which keeps the latest values per binding, this list grows with each
  // accepted Viewport, repeats included.
  pendingViewports.push_back(values);
}

// In mode 0 a binding takes region updates, in mode 1 it is still served the first two history
// lists, and in mode 2 no history. Leaving mode 0, or moving between 1 and 2, takes back what is
// still queued.
void Attachment::handleView(PaneBinding& bound, uint8_t mode) {
  if (mode == bound.subscription) return;
  // Measured before anything is cancelled, so the comparison near the end also notices bytes freed
  // by the calls in between.
  const uint64_t queuedBefore = queuedBytes();
  const uint8_t former = bound.subscription;
  bound.subscription = mode;
  bool dropped = false;
  if (mode == 0) {
    bound.inventoryInProgress = 0;
    bound.nextInventoryEntry = 0;
  } else {
    if (former == 0) bound.sentInventoryVersion = 0;
    handleResync(bound);
    abandonBindingTransfers(bound);
    dropped = queue.dropPaneFrames(kind(FrameKind::PaneFrame), bound.number) != 0;
    // Once queued frames are gone, the records in flight no longer describe what the client will
    // receive, so they are cleared and a fresh pane state is requested.
    if (dropped) {
      bound.needsPaneState = true;
      bound.statusSent.valid = false;
      if (bound.clientState != nullptr) bound.clientState->framesInFlight.clear();
    }
    if (mode == 2) {
      bool ended = queue.dropPaneFrames(kind(FrameKind::RegionPatch), bound.number) != 0;
      std::vector<uint32_t> ids = bound.regionChunkIds;
      if (bound.pendingScreenChunk.set) ids.push_back(bound.pendingScreenChunk.id);
      for (const HistorySlot& slot : bound.historySlots) {
        if (slot.valid) ids.push_back(slot.transferId);
      }
      for (const uint32_t id : ids) {
        // Some of these ids may belong to transfers that have already left the queue; those do not
        // count as ended.
        if (queue.hasBulkTransfer(id) && cancelTransfer(id) != CancelResult::Unknown) ended = true;
      }
      if (ended) {
        bound.needsPaneState = true;
        bound.screenSent.present = false;
        // Lines sent but not acknowledged may have been lost with the cancelled transfers. With
        // 500 lines sent and 420 acknowledged, the stream resumes at 420.
        bound.linesThrough = bound.regionAckedLine;
        dropped = true;
      }
      bound.regionChunkIds.clear();
      bound.pendingScreenChunk = {};
      bound.historySlots = {};
      for (auto& list : bound.historyWanted.lists) list.clear();
    }
  }
  if (dropped || queuedBytes() < queuedBefore) pacerBlocked = false;
  bound.hintTransferWaiting = false;
  if (bound.pane != nullptr) bound.hintedGeneration = bound.pane->hintGeneration;
}

// Records the first row where the client's hashes differ from the frame it names: held 7, 8, 9
// against 7, 5, 9 gives index 1. An unknown generation leaves the index untouched.
void Attachment::noteResyncMismatch(const PaneBinding& bound, uint64_t generation,
                                    std::span<const uint64_t> hashes) {
  const ClientFrameState* held = bound.clientState;
  if (held == nullptr) return;
  const SnapshotSummary* frame = nullptr;
  if (held->acked && held->acked->generation == generation) frame = &held->acked->summary;
  // A frame in flight with that generation is the one the client names.
  for (const ClientFrameState::FrameRecord& f : held->framesInFlight) {
    if (f.generation == generation) frame = &f.summary;
  }
  if (frame == nullptr) return;
  const std::vector<uint64_t>& rows = frame->alternate != 0 ? frame->alternateRowHashes : frame->primaryRowHashes;
  // Just the rows both sides have are compared, so a difference in length alone is not recorded.
  const size_t n = std::min(rows.size(), hashes.size());
  for (size_t i = 0; i < n; ++i) {
    if (rows[i] != hashes[i]) {
      resyncMismatchIndex = static_cast<uint32_t>(i);
      return;
    }
  }
}

// Acts just while a state transfer is still queued; otherwise the binding stays as it is.
void Attachment::handleResync(PaneBinding& bound) {
  if (!bound.stateTransfer.set) return;
  if (!queue.hasBulkTransfer(bound.stateTransfer.id)) return;
  bound.stateTransfer.set = false;
  const uint64_t before = queuedBytes();
  // A transfer already under way has to be cancelled at the client too, hence the extra frame.
  if (queue.cancelBulkTransfer(bound.stateTransfer.id) == CancelResult::UnderWay) {
    sendTransferCancel(bound.stateTransfer.id);
  }
  if (queuedBytes() < before) pacerBlocked = false;
  bound.needsPaneState = true;
  bound.checkpointAwaited = false;
  if (bound.clientState != nullptr) bound.clientState->framesInFlight.clear();
}

// Fills the third history list with the newest lines. With a nonzero visibility the stretch is
// capped at the client's rows, and a refresh merely clears the list.
void Attachment::handleHistoryWant(PaneBinding& bound, bool onlyRefresh) {
  uint64_t budget = 0;
  if (clientFacts.visibility != 0) {
    HistorySlot& third = bound.historySlots[2];
    if (third.valid) {
      (void)cancelTransfer(third.transferId);
      third = {};
    }
    if (onlyRefresh) {
      bound.historyWanted.lists[2].clear();
      return;
    }
    budget = std::min<uint64_t>(historyLinesWanted, clientFacts.rows);
  } else {
    budget = std::min<uint64_t>(historyLinesWanted, initialHistoryLines);
  }
  auto& side = bound.historyWanted.lists[2];
  side.clear();
  if (budget == 0 || bound.pane == nullptr) return;
  const uint64_t end = bound.pane->region.endLine;
  // With end 1000 and budget 200 this is 800 to 1000; with end 50 it starts at 0, as the
  // subtraction would wrap.
  side.push_back({budget > end ? 0 : end - budget, end});
}

}  // namespace talvenrik
