/*
 * Packs one pane into a single record and turns such a record back into a live pane. The record
 * holds the pane's identity and five length-prefixed sections: terminal, head, client state,
 * fields and pending input. encodePaneSnapshot checks the pane first and then builds each section
 * under its own size limit; takeHandoverPane decodes them one by one, compares the identities and
 * generations they share, and only then rebuilds the pane on top of the decoded terminal. Either
 * way the first failure ends the work and only its status is returned.
 */
#include "handover/pane_record.h"

#include <algorithm>

#include "core/byte_budget.h"
#include "terminal/parser/terminal.h"
#include "workspace/pane_metadata.h"

namespace talvenrik {

namespace {

constexpr int kPaneSections = 5;
// An exclusive bound: an encoding of 0xFFFF bytes still passes, one of 0x10000 does not.
constexpr uint64_t kMetadataEncodingLimit = 0x10000;
// Added to the input cap when the pending-input record is bounded, so input that fills the cap
// still has room for the record's other data.
constexpr uint64_t kPendingRecordOverhead = 1560;
constexpr uint64_t kMaxChannelItems = 8192;
constexpr uint64_t kMaxChannelBytes = 0x81000;
constexpr uint64_t kMaxChannelSlots = 64;

StateRecordBytes refusedRecord(uint8_t status) {
  StateRecordBytes result;
  result.status = status;
  return result;
}

// The client-facing tables within the bounds a record can describe.
bool channelTablesFit(const PaneState& pane) {
  // Counts alone would not bound the queue's size, so its summed cost is limited as well as its
  // number of items.
  const ClientItemQueue& queue = pane.queue;
  return pane.receipts.receipts.size() <= kMaxChannelSlots && pane.receipts.recent.size() <= kMaxChannelSlots &&
         pane.viewers.viewers.size() <= kMaxChannelSlots && queue.items.size() <= kMaxChannelItems &&
         queue.early.size() <= kMaxChannelItems && queue.pastes.size() <= kMaxChannelSlots &&
         queue.queuedCost <= kMaxChannelBytes && pane.focusOwners.size() <= kMaxChannelSlots &&
         pane.activeFocusOwners.size() <= kMaxChannelSlots && pane.status.clients.size() <= kMaxChannelSlots &&
         pane.inputFloors.size() <= kMaxChannelSlots && pane.effectLog.slotsUsed <= EffectLog::kSlots;
}

}  // namespace

StateRecordBytes encodePaneSnapshot(PaneState& pane, const PaneFieldsRecord& fields, const InputQueueSnapshot& queue,
                                    const PaneStateLimits& limits) {
  // The client-facing state first: a pane that was never published, or
  // whose tables are beyond what travels, waits.
  const std::optional<PaneChannelCapture> capture = capturePaneChannel(pane);
  if (!capture || !channelTablesFit(pane)) return refusedRecord(kStateRecordCannotCarry);
  // The session number must be the low half of the pane identity, and the fields may not claim a
  // later full publication than the capture. takeHandoverPane makes the same comparisons, so a
  // mismatch is caught before anything is sent.
  if (fields.sessionId == 0 || fields.sessionId != pane.paneIdentity.low ||
      fields.lastFullPublication > capture->lastFull) {
    return refusedRecord(kStateRecordMalformed);
  }
  const uint64_t inputCap = std::min(limits.pendingInputBytes, kMaxPendingInputBytes);
  // Length is tested before validity, so an overlong queue is reported as too large even when it
  // is also invalid.
  if (queue.length > inputCap) return refusedRecord(kStateRecordTooLarge);
  if (!queue.valid || !checkPaneHandoverState(pane)) return refusedRecord(kStateRecordMalformed);

  // The metadata must read back as itself.
  std::vector<uint8_t> metadata;
  encodePaneMetadata(metadata, pane.metadata);
  PaneMetadata again;
  if (metadata.size() >= kMetadataEncodingLimit || !PaneMetadata::decode(again, metadata) || !(again == pane.metadata)) {
    return refusedRecord(kStateRecordMalformed);
  }

  // The index is the section's place in the record, not the order of building: 0 terminal, 1 head,
  // 2 client, 3 fields, 4 pending input. The reader relies on these places.
  StateRecordBytes sections[kPaneSections];
  sections[2] = encodeStateRecord(limits.clientRecordBytes,
                                  [&](StateWriter& writer) { writeHandoverClient(writer, pane, metadata); });
  if (!sections[2].ok) return refusedRecord(sections[2].status);
  if (!checkPaneFields(fields, limits.pathListCount)) return refusedRecord(kStateRecordMalformed);
  sections[3] = encodePaneFieldsRecord(fields, limits.fieldsRecordBytes);
  if (!sections[3].ok) return refusedRecord(sections[3].status);

  std::vector<uint8_t> images;
  // Without captured images the list stays empty and is still handed to the head writer.
  if (capture->images) ImageStore::encode(images, *capture->images);
  sections[1] = encodeStateRecord(limits.channel.channelBytes,
                                  [&](StateWriter& writer) { writeHandoverHead(writer, *capture, images); });
  if (!sections[1].ok) return refusedRecord(sections[1].status);
  // The head just written is read back without storing it. A result below 256 is a refusal status,
  // so 3 would be returned as status 3, while 256 or more means the head was accepted.
  const uint16_t head = decodePaneChannelRecord(sections[1].bytes(), limits.channel, nullptr);
  if (head < 256) return refusedRecord(static_cast<uint8_t>(head));

  if (pane.terminal == nullptr) return refusedRecord(kStateRecordMalformed);
  // The head's frame generation goes into the terminal record too, and the taker compares the two
  // to tell that both belong to the same capture.
  sections[0] = recordTerminalState(*pane.terminal, limits, capture->frameGeneration);
  if (!sections[0].ok) return refusedRecord(sections[0].status);
  sections[4] = encodePendingInputRecord(queue, inputCap + kPendingRecordOverhead);
  if (!sections[4].ok) return refusedRecord(sections[4].status);

  return encodeStateRecord(limits.paneRecordBytes, [&](StateWriter& writer) {
    writer.writeU128(pane.paneIdentity);
    for (const StateRecordBytes& section : sections) writer.writeBlob(section.data.get(), section.size);
  });
}

TakenPane::TakenPane() = default;
TakenPane::TakenPane(TakenPane&&) noexcept = default;
TakenPane& TakenPane::operator=(TakenPane&&) noexcept = default;
// The explicit resets keep this order whatever order the members are declared in.
TakenPane::~TakenPane() {
  // The pane points at the terminal: it goes first.
  pane.reset();
  terminal.reset();
}

uint8_t paneLayoutGeneration(uint16_t version) {
  struct Step {
    uint16_t from;
    uint8_t generation;
  };
  // From the first version of each layout on; 29 and 30 are the current one.
  static constexpr Step kSteps[] = {{0, 1},   {3, 2},   {4, 3},   {5, 4},   {8, 5},   {9, 6},  {10, 7},
                                    {12, 8},  {13, 9},  {14, 10}, {16, 11}, {17, 12}, {18, 13}, {19, 14},
                                    {20, 15}, {22, 16}, {24, 17}, {28, 18}, {29, 0}};
  uint8_t generation = 1;
  // The last step not above the version wins, so the table must stay in ascending order. Version
  // 11 passes the step at 10 but not the one at 12 and gets 7; version 23 gets 16; 29 and above
  // get 0.
  for (const Step& step : kSteps) {
    if (version >= step.from) generation = step.generation;
  }
  return generation;
}

TakenPane takeHandoverPane(std::span<const uint8_t> record, std::shared_ptr<ByteBudget> budget) {
  TakenPane taken;
  // Builds a fresh result, so a refusal carries a status and nothing decoded so far.
  const auto refuse = [&](uint8_t status) {
    TakenPane refused;
    refused.status = status;
    return refused;
  };
  const StateRecordView checked = checkStateRecord(record, kPaneRecordBound);
  if (!checked.ok) return refuse(checked.status);
  ByteReader reader(checked.record);
  const uint16_t version = reader.readU16();
  const U128 identity = reader.readU128();
  // Upper bounds in section order: 160 MiB for the terminal, 4 MiB for the head, 16 MiB for the
  // client state, 1 MiB for the fields, then the pending input's own bound.
  static constexpr uint64_t kBounds[kPaneSections] = {0xA000000, 0x400000, 0x1000000, 0x100000,
                                                      kPendingInputRecordBound};
  std::span<const uint8_t> sections[kPaneSections];
  for (int i = 0; i < kPaneSections; ++i) {
    const uint32_t length = reader.readU32();
    if (!reader.ok || length > kBounds[i]) return refuse(kStateRecordMalformed);
    sections[i] = reader.readSpan(length);
  }
  // Also catches a last section cut short, since the loop tests the reader only before taking each
  // span. Bytes left over after the fifth section are refused.
  if (!reader.ok || reader.remaining() != 0 || identity.isZero()) return refuse(kStateRecordMalformed);

  DecodedClientState client = decodePaneClientState(sections[2]);
  if (!client.client) return refuse(client.status);
  DecodedPaneFields fields = decodePaneFieldsRecord(sections[3]);
  if (!fields.ok) return refuse(fields.status);

  PaneHandoverState state;
  const PaneChannelLimits& channel = kHandoverLimits.channel;
  uint16_t head = decodePaneChannelRecord(sections[1], channel, nullptr);
  // The first pass only checks; the second fills the capture and replaces `head`, so a failure in
  // either pass is refused below.
  if (head >= 256) head = decodePaneChannelRecord(sections[1], channel, &state.capture);
  if (head < 256) return refuse(static_cast<uint8_t>(head));

  DecodedPendingInput input = decodePendingInputRecord(sections[4]);
  if (!input.queue.valid) return refuse(input.status);

  // The sections must describe one pane.
  if (state.capture.paneIdentity != identity || client.client->effectLog.logIdentity != identity ||
      identity.low != fields.fields.sessionId || fields.fields.lastFullPublication > state.capture.lastFull) {
    return refuse(kStateRecordMalformed);
  }

  DecodedPaneState terminal = decodePaneState(sections[0], kHandoverLimits, std::move(budget));
  if (!terminal.ok) return refuse(terminal.status);
  // The terminal must be the one the head describes. Hosts built before
  // the snapshot carried the head's generation opened it with the fixed
  // lead; their panes are still taken, so an upgrade from them goes on.
  if (terminal.snapshotLead != state.capture.frameGeneration && terminal.snapshotLead != kTerminalSnapshotLead)
    return refuse(kStateRecordMalformed);

  state.client = std::move(client.client);
  state.modes = client.modes;
  state.layoutGeneration = paneLayoutGeneration(version);
  // The pane keeps a plain pointer to this terminal. Moving the owning pointer into `taken` below
  // does not move the Terminal itself, so that pointer stays good.
  std::unique_ptr<PaneState> pane = rebuildPaneChannel(*terminal.terminal, state);
  if (!pane) return refuse(kStateRecordMalformed);

  taken.terminal = std::move(terminal.terminal);
  taken.pane = std::move(pane);
  taken.fields = std::move(fields.fields);
  taken.input = std::move(input.queue);
  taken.layoutGeneration = state.layoutGeneration;
  // Set last, once every part has been handed over.
  taken.ok = true;
  return taken;
}

}  // namespace talvenrik
