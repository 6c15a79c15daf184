// A pane's metadata goes whole when its version moved; its inventory goes
// in chunks, one per call, resumed where the last one stopped.

#include "protocol/attachment.h"
#include "workspace/pane_metadata.h"
#include "workspace/status_records.h"

namespace talvenrik {

// Encodes a pane's metadata and then at most one inventory chunk, handing each to sendFrame only
// once the pacer accepts its size. A version of zero means there is nothing to send. The sent
// versions move only after sendFrame, so a refusal leaves that part to be encoded again by a later
// call. A refusal returns with stop set and counts just the bytes that went out before it.
SendResult Attachment::sendPaneMetadata(uint32_t reference, const PaneState& pane, MetadataBookkeeping book,
                                        bool wantInventory, bool substitute, uint64_t now) {
  SendResult result;
  if (pane.metadataVersion != 0 && pane.metadataVersion != book.sentMetadataVersion) {
    std::vector<uint8_t> payload;
    if (substitute) {
      // An announced pane shows its process title where its second title goes.
      PaneMetadata copy = pane.metadata;
      copy.processTitleAlt = copy.processTitle;
      encodePaneMetadata(payload, copy);
    } else {
      encodePaneMetadata(payload, pane.metadata);
    }
    if (!pacer.allows(frameSize(reference, payload.size()), now, pacedBytes())) {
      ++pacerRefusals;
      pacerBlocked = true;
      return {0, true};
    }
    result.bytes += sendFrame(kind(FrameKind::PaneMetadataFrame), reference, payload);
    book.sentMetadataVersion = pane.metadataVersion;
    ++metadataFramesSent;
  }
  const uint32_t version = pane.inventoryVersion;
  if (wantInventory && version != 0 && version != book.sentInventoryVersion) {
    // A position in one inventory means nothing in another, so a changed version starts over: with
    // version 3 stopped at entry 40, version 4 begins at entry 0.
    if (version != book.inventoryInProgress) {
      book.inventoryInProgress = version;
      book.nextInventoryEntry = 0;
    }
    std::vector<uint8_t> payload;
    const size_t next = encodeStatusChunk(payload, pane.inventory, book.nextInventoryEntry);
    if (!pacer.allows(frameSize(reference, payload.size()), now, pacedBytes())) {
      ++pacerRefusals;
      pacerBlocked = true;
      return {result.bytes, true};
    }
    result.bytes += sendFrame(kind(FrameKind::PaneInventoryChunk), reference, payload);
    book.nextInventoryEntry = next;
    // An empty inventory ends here too, after its single chunk.
    if (next >= pane.inventory.records.size()) {
      book.sentInventoryVersion = version;
      book.inventoryInProgress = 0;
      book.nextInventoryEntry = 0;
      ++inventoriesSent;
    }
  }
  return result;
}

}  // namespace talvenrik
