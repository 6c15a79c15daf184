/*
 * Turns a live pane into one checked record and rebuilds a pane from such a record. Outbound, a
 * draft encodes sections 1 to 4, keeps the terminal as a draft of its own and measures the whole;
 * one body writer then serves the measuring, the write in place and the standalone encode, so the
 * pane must hold still between draft and write. Inbound, the frame is split into its five
 * sections, the other four are decoded and compared before the terminal, and the client state is
 * rebuilt on the finished terminal. A refusal carries a status and, where known, the part that
 * refused.
 */
#include "handover/panes/pane_record.h"

#include <algorithm>

#include "core/byte_budget.h"
#include "handover/records/handover_writer.h"
#include "terminal/parser/terminal.h"
#include "workspace/pane_metadata.h"

namespace talvenrik {

namespace {

// Sections lie in index order: terminal, head, client, session fields, pending input. The body
// loop and the bounds in takeHandoverPane rely on it.
constexpr int kPaneSections = 5;
constexpr uint64_t kMetadataEncodingLimit = 0x10000;
constexpr uint64_t kPendingRecordOverhead = 1560;
constexpr uint64_t kMaxChannelItems = 8192;
constexpr uint64_t kMaxChannelBytes = 0x81000;
constexpr uint64_t kMaxChannelSlots = 64;

// The terminal state record's part that refused a pane, as its refusals say.
std::string terminalRule(const char* part) {
  return part == nullptr ? std::string("its terminal") : std::string("its terminal: ") + part;
}

// The client-facing tables within the bounds a record can describe.
bool channelTablesFit(const PaneState& pane) {
  // The bounds are inclusive, so 64 viewers travel and 65 do not. A pane over one of them is
  // refused as cannot carry rather than too large.
  const ClientItemQueue& queue = pane.queue;
  return pane.receipts.receipts.size() <= kMaxChannelSlots && pane.receipts.recent.size() <= kMaxChannelSlots &&
         pane.viewers.viewers.size() <= kMaxChannelSlots && queue.items.size() <= kMaxChannelItems &&
         queue.early.size() <= kMaxChannelItems && queue.pastes.size() <= kMaxChannelSlots &&
         queue.queuedCost <= kMaxChannelBytes && pane.focusOwners.size() <= kMaxChannelSlots &&
         pane.activeFocusOwners.size() <= kMaxChannelSlots && pane.status.clients.size() <= kMaxChannelSlots &&
         pane.inputFloors.size() <= kMaxChannelSlots && pane.effectLog.slotsUsed <= EffectLog::kSlots;
}

// The record's body: the identity, then the five sections with their
// lengths, the terminal's written in place.
void writePaneRecordBody(StateWriter& writer, const PaneSnapshotDraft& draft) {
  // Runs once to measure and again to write, so it must put out the same bytes both times.
  // takeHandoverPane reads a length before section 0 too, which writeTerminalState therefore has
  // to supply.
  writer.writeU128(draft.identity);
  writeTerminalState(writer, draft.terminal);
  for (int i = 1; i < kPaneSections; ++i) writer.writeBlob(draft.sections[i].data.get(), draft.sections[i].size);
}

}  // namespace

PaneSnapshotDraft draftPaneSnapshot(PaneState& pane, const PaneFieldsRecord& fields, const InputQueueSnapshot& queue,
                                    const PaneStateLimits& limits) {
  PaneSnapshotDraft draft;
  // Moves the draft out, so its result has to be returned at once; the local draft is spent
  // afterwards. Sections built before the refusal go along, but ok stays false.
  const auto refused = [&draft](uint8_t status, std::string rule = {}) {
    draft.status = status;
    draft.rule = std::move(rule);
    return std::move(draft);
  };
  // The client-facing state first: a pane that was never published, or
  // whose tables are beyond what travels, waits.
  std::optional<PaneChannelCapture> capture;
  // A failed build is reported as refused memory, while an empty capture below is a pane that
  // cannot travel now.
  if (!buildWithoutThrowing([&] { capture = capturePaneChannel(pane); })) return refused(kStateRecordOutOfMemory);
  if (!capture || !channelTablesFit(pane)) return refused(kStateRecordCannotCarry, "its client tables");
  // The session id is the low half of the pane identity. takeHandoverPane tests the same ties, so
  // a mismatch is caught here while the pane is still live.
  if (fields.sessionId == 0 || fields.sessionId != pane.paneIdentity.low ||
      fields.lastFullPublication > capture->lastFull) {
    return refused(kStateRecordMalformed, "its session fields against its head");
  }
  const uint64_t inputCap = std::min(limits.pendingInputBytes, kMaxPendingInputBytes);
  // Length comes before validity, so an overlong queue reports too large even if it is also
  // invalid.
  if (queue.length > inputCap) return refused(kStateRecordTooLarge, "its pending input");
  if (!queue.valid || !checkPaneHandoverState(pane)) {
    return refused(kStateRecordMalformed, "its pending input or client state");
  }

  // The metadata must read back as itself.
  std::vector<uint8_t> metadata;
  encodePaneMetadata(metadata, pane.metadata);
  PaneMetadata again;
  if (metadata.size() >= kMetadataEncodingLimit || !PaneMetadata::decode(again, metadata) || !(again == pane.metadata)) {
    return refused(kStateRecordMalformed, "its metadata");
  }

  StateRecordBytes* sections = draft.sections;
  // Sections are built in the order 2, 3, 1, 4 but stored by index, so the record keeps its own
  // order.
  sections[2] = encodeStateRecord(limits.clientRecordBytes,
                                  [&](StateWriter& writer) { writeHandoverClient(writer, pane, metadata); });
  if (!sections[2].ok) return refused(sections[2].status, "its client record");
  if (!checkPaneFields(fields, limits.pathListCount)) return refused(kStateRecordMalformed, "its session fields");
  sections[3] = encodePaneFieldsRecord(fields, limits.fieldsRecordBytes);
  if (!sections[3].ok) return refused(sections[3].status, "its session fields");

  std::vector<uint8_t> images;
  if (capture->images && !buildWithoutThrowing([&] { ImageStore::encode(images, *capture->images); })) {
    return refused(kStateRecordOutOfMemory);
  }
  sections[1] = encodeStateRecord(limits.headLimits.channelBytes,
                                  [&](StateWriter& writer) { writeHandoverHead(writer, *capture, images); });
  if (!sections[1].ok) return refused(sections[1].status, "its head record");
  // Reads the fresh head back with no target, so a state the decoder would refuse, such as a
  // terminal of 1 row under the minimum of 2, stops the draft and not the successor.
  const uint16_t head = decodePaneChannelRecord(sections[1].bytes(), limits.headLimits, nullptr);
  if (head < 256) return refused(static_cast<uint8_t>(head), "its head record");

  if (pane.terminal == nullptr) return refused(kStateRecordMalformed, "its terminal");
  // The frame generation goes into the terminal draft because takeHandoverPane compares the
  // terminal's lead with the head's frameGeneration.
  draft.terminal = draftTerminalState(*pane.terminal, limits, capture->frameGeneration);
  if (!draft.terminal.ok) return refused(draft.terminal.status, terminalRule(draft.terminal.rule));
  sections[4] = encodePendingInputRecord(queue, inputCap + kPendingRecordOverhead);
  if (!sections[4].ok) return refused(sections[4].status, "its pending input");

  // Set before measuring, as the body writer reads the identity from the draft. ok is set last, so
  // a draft that says ok has its sections and size complete.
  draft.identity = pane.paneIdentity;
  const StateRecordSize measured =
      measureStateRecord(limits.paneRecordBytes, [&](StateWriter& writer) { writePaneRecordBody(writer, draft); });
  if (!measured.ok) return refused(measured.status, "its length");
  draft.size = measured.size;
  draft.ok = true;
  return draft;
}

void writePaneSnapshot(StateWriter& writer, const PaneSnapshotDraft& draft) {
  if (!draft.ok) return writer.fail(draft.status);
  writer.writeRecordInPlace(draft.size, [&](StateWriter& inner) { writePaneRecordBody(inner, draft); });
}

StateRecordBytes encodePaneSnapshot(PaneState& pane, const PaneFieldsRecord& fields, const InputQueueSnapshot& queue,
                                    const PaneStateLimits& limits) {
  const PaneSnapshotDraft draft = draftPaneSnapshot(pane, fields, queue, limits);
  return writeDraftedRecord(draft, [&](StateWriter& writer) { writePaneRecordBody(writer, draft); });
}

// Defined here because the header only forward-declares Terminal, and destroying the owned pointer
// needs the full type.
TakenPane::TakenPane() = default;
TakenPane::TakenPane(TakenPane&&) noexcept = default;
TakenPane& TakenPane::operator=(TakenPane&&) noexcept = default;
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
  // From the first version of each layout on; 29 on are the current one.
  static constexpr Step kSteps[] = {{0, 1},   {3, 2},   {4, 3},   {5, 4},   {8, 5},   {9, 6},  {10, 7},
                                    {12, 8},  {13, 9},  {14, 10}, {16, 11}, {17, 12}, {18, 13}, {19, 14},
                                    {20, 15}, {22, 16}, {24, 17}, {28, 18}, {29, 0}};
  uint8_t generation = 1;
  // The last step not above the version wins, so the table must stay ascending. Version 6 passes
  // 0, 3, 4 and 5 but not 8, giving 4; version 30 runs to the end and gives 0. As 0 is the current
  // layout, generations cannot be ranked by size.
  for (const Step& step : kSteps) {
    if (version >= step.from) generation = step.generation;
  }
  return generation;
}

TakenPane takeHandoverPane(std::span<const uint8_t> record, std::shared_ptr<ByteBudget> budget) {
  TakenPane taken;
  // Builds a fresh TakenPane, so nothing decoded so far leaves with the refusal.
  const auto refuse = [&](uint8_t status, std::string rule = {}) {
    TakenPane refused;
    refused.status = status;
    refused.rule = std::move(rule);
    return refused;
  };
  const StateRecordView checked = checkStateRecord(record, kPaneRecordBound);
  if (!checked.ok) return refuse(checked.status);
  ByteReader reader(checked.record);
  const uint16_t version = reader.readU16();
  const U128 identity = reader.readU128();
  static constexpr uint64_t kBounds[kPaneSections] = {0xA000000, 0x400000, 0x1000000, 0x100000,
                                                      kPendingInputRecordBound};
  std::span<const uint8_t> sections[kPaneSections];
  for (int i = 0; i < kPaneSections; ++i) {
    const uint32_t length = reader.readU32();
    if (!reader.ok || length > kBounds[i]) return refuse(kStateRecordMalformed, "its section lengths");
    sections[i] = reader.readSpan(length);
  }
  if (!reader.ok || reader.remaining() != 0 || identity.isZero()) return refuse(kStateRecordMalformed, "its frame");

  DecodedClientState client = decodePaneClientState(sections[2]);
  if (!client.client) return refuse(client.status, "its client record");
  DecodedPaneFields fields = decodePaneFieldsRecord(sections[3]);
  if (!fields.ok) return refuse(fields.status, "its session fields");

  PaneHandoverState state;
  const PaneChannelLimits& headLimits = kHandoverLimits.headLimits;
  uint16_t head = decodePaneChannelRecord(sections[1], headLimits, nullptr);
  // The first pass only checks; this one fills the capture, and runs only after a 256.
  if (head >= 256) head = decodePaneChannelRecord(sections[1], headLimits, &state.capture);
  if (head < 256) return refuse(static_cast<uint8_t>(head), "its head record");

  DecodedPendingInput input = decodePendingInputRecord(sections[4]);
  if (!input.queue.valid) return refuse(input.status, "its pending input");

  // The sections must describe one pane.
  if (state.capture.paneIdentity != identity || client.client->effectLog.logIdentity != identity ||
      identity.low != fields.fields.sessionId || fields.fields.lastFullPublication > state.capture.lastFull) {
    return refuse(kStateRecordMalformed, "its sections, which name different panes");
  }

  // Decoded only once the other sections agree, so the budget is not handed on for a record they
  // already refuse.
  DecodedPaneState terminal = decodePaneState(sections[0], kHandoverLimits, std::move(budget));
  if (!terminal.ok) return refuse(terminal.status, terminalRule(terminal.rule));
  // The terminal must be the one the head describes. Hosts built before
  // the snapshot carried the head's generation opened it with the fixed
  // lead; their panes are still taken, so an upgrade from them goes on.
  if (terminal.snapshotLead != state.capture.frameGeneration && terminal.snapshotLead != kTerminalSnapshotLead)
    return refuse(kStateRecordMalformed, "its terminal's revision against its head");

  state.client = std::move(client.client);
  state.modes = client.modes;
  state.layoutGeneration = paneLayoutGeneration(version);
  std::unique_ptr<PaneState> pane = rebuildPaneChannel(*terminal.terminal, state);
  if (!pane) return refuse(kStateRecordMalformed, "its client state against its terminal");

  // Moving the owner leaves the Terminal at its address, so the pointer the rebuilt pane holds to
  // it stays good.
  taken.terminal = std::move(terminal.terminal);
  taken.pane = std::move(pane);
  taken.fields = std::move(fields.fields);
  taken.input = std::move(input.queue);
  taken.layoutGeneration = state.layoutGeneration;
  // Success is told by ok alone: status stays 0, which in a refusal means a newer record.
  taken.ok = true;
  return taken;
}

}  // namespace talvenrik
