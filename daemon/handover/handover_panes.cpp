// One session across a handover: written as its pane blob on the host that
// gives it up, rebuilt from that blob on the host that takes it over.

#include "daemon/handover/handover_panes.h"

#include <xxhash.h>

#include <algorithm>
#include <new>

#include "core/versioned_record.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session_defaults.h"
#include "daemon/sessions/session_input_sink.h"
#include "core/memory_advice.h"
#include "handover/panes/pane_record.h"
#include "handover/terminal/scrollback_section.h"
#include "handover/panes/session_service_state.h"
#include "handover/host_tables/settings_fields.h"
#include "handover/panes/settle_tracker.h"

namespace talvenrik {

namespace {

// Carries a session as four pieces (pane state, service state, settle tracker, settings) framed by
// a version, a tag, four lengths and a digest. On the giving side draftHandoverPane checks and
// sizes the pieces and encodes the last three, and writeHandoverPane fills a buffer of exactly
// that size. On the taking side takeHandoverSessions verifies the frame, decodes the pieces, fills
// a fresh Session and wires it to the daemon. paneFieldsOf and applyPaneFields mirror each other,
// so a field added to one needs its counterpart in the other.
constexpr char kPaneBlobTag[4] = {'H', 'S', 'E', 'S'};
constexpr uint16_t kPaneBlobVersion = 1;
// The largest length the taking side accepts for each piece, in blob order: 192 MiB of pane state,
// 4 MiB of service state, 4096 bytes of settle tracker and 1 MiB of settings.
constexpr uint64_t kPieceBounds[4] = {0xC000000, 0x400000, 0x1000, 0x100000};
constexpr uint64_t kDigestBytes = 16;
// Capability levels travel for three origins by three categories, nine in all. The decision table
// has kCapabilityClasses entries per origin while the decoded levels have three, so the two are
// indexed with different strides.
constexpr size_t kServiceLevelOrigins = 3;
constexpr size_t kServiceLevelCategories = 3;

// The low word takes bits 0 to 31 and the high word bits 32 to 63: packTwo(2, 1) is 0x100000002.
// `high` is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t packTwo(uint32_t low, uint32_t high) { return low | uint64_t{high} << 32; }

// The length goes first as 64 bits, so an empty text still takes eight bytes.
void writeServiceText(HandoverWriter& writer, std::string_view text) {
  writer.writeU64(text.size());
  writer.writeBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void writeServiceBytes(HandoverWriter& writer, std::span<const uint8_t> bytes) {
  writer.writeU64(bytes.size());
  writer.writeBytes(bytes.data(), bytes.size());
}

// The status a piece's own check gave, as the pane blob passes it on.
uint8_t passedOn(uint8_t status, bool keepsMemory) {
  if (status == kStateRecordNewer || status == kStateRecordTooLarge || status == kStateRecordDigestMismatch) {
    return status;
  }
  // Running out of memory is passed on for the service state only; for the settings record the
  // callers give false, and it is reported as malformed.
  return keepsMemory && status == kStateRecordOutOfMemory ? status : kStateRecordMalformed;
}

PaneBlob refusedBlob(uint8_t status) {
  PaneBlob blob;
  blob.status = status;
  return blob;
}

PaneBlobDraft refusedDraft(uint8_t status, std::string rule = {}) {
  PaneBlobDraft draft;
  draft.status = status;
  draft.rule = std::move(rule);
  return draft;
}

// The session's clipboard state within what a successor reads.
uint8_t checkServiceStateLimits(const SessionPolicyHook& policy, const SessionEventQueue& queue,
                                const PaneStateLimits& limits) {
  // Runs before anything is encoded, because encodeSessionServiceState casts the selection count
  // and the event count to one byte each. A size equal to its limit still passes.
  if (policy.principal.size() > limits.clipboardTextBytes) return kStateRecordTooLarge;
  if (const std::optional<HeldClipboardWrite>& held = policy.held) {
    if (held->principal.size() > limits.clipboardTextBytes || held->selections.size() > kPendingWriteSelections ||
        held->data.size() > limits.clipboardDataBytes) {
      return kStateRecordTooLarge;
    }
  }
  if (queue.events.size() > kServiceStateEffects) return kStateRecordTooLarge;
  for (const SessionEvent& event : queue.events) {
    // A notification's title, body and tag are each held to the limit alone, not as a sum. For a
    // clipboard write only the items are measured.
    if (event.kind == SessionEvent::Kind::Notification) {
      for (const std::string* text : {&event.title, &event.body, &event.tag}) {
        if (text->size() > limits.transferTextBytes) return kStateRecordTooLarge;
      }
    } else if (event.items.size() > limits.clipboardDataBytes) {
      return kStateRecordTooLarge;
    }
  }
  return 0;
}

// The settle tracker record's entries: one per paste state of the session's
// input encoder.
bool clientInputStatesOf(const PtyInputEncoder& encoder, std::vector<ClientInputState>& out) {
  // On false, `out` may hold the entries converted so far, so a caller must not use it then;
  // draftHandoverPane refuses the pane.
  const std::span<const PasteState> pastes = encoder.pasteStates();
  if (pastes.size() > kMaxClientInputStates) return false;
  for (const PasteState& paste : pastes) {
    if (paste.pendingLength > kMaxPasteTail) return false;
    out.push_back(clientInputStateOf(paste));
    if (!isValidPasteTail(out.back().tail)) return false;
  }
  // The entries passed one by one above; this last check judges the list as a whole.
  return isValidClientInputList(out);
}

// The host that handed the pane over ends a synchronized update its program
// left on, since a pane cannot travel inside one: its tracker saw the mode
// on at the pane's last output, and no update ended since. The mode goes on
// here as the program set it.
void resumeHandedUpdate(Terminal& terminal, const SettleTracker& tracker) {
  // With syncOffsAtOutput at 7, a syncFrameCount still at 7 means that no update ended since the
  // last output, and the mode is turned on again; at 8 one has ended and the mode stays off. A
  // mode that is already on is left alone, its ticks included.
  if (!tracker.syncAtOutput || terminal.modes.synchronizedOutput != 0 ||
      terminal.modes.syncFrameCount != tracker.syncOffsAtOutput) {
    return;
  }
  terminal.modes.synchronizedOutput = 1;
  terminal.modes.syncFrameTicks = 0;
}

// The statuses the session last recorded, as its record carries them: each
// a status record without progress (what the events were weighed by has
// none). One the record could not carry, or a second one of the same id,
// stays behind: its question is then raised once more, never lost.
StatusRecordList recordedStatusReports(const std::vector<AttentionStatusEntry>& entries) {
  StatusRecordList list;
  for (const AttentionStatusEntry& entry : entries) {
    // Entries are taken in order until the list is full, so the earlier ones win and the rest stay
    // behind.
    if (list.records.size() == kMaxPaneStatusReports) break;
    StatusRecord record;
    record.state = entry.state;
    record.reason = entry.occasion;
    const std::pair<TextBuffer*, const std::string*> texts[] = {
        {&record.id, &entry.identity}, {&record.app, &entry.source}, {&record.title, &entry.title},
        {&record.message, &entry.body}};
    // An empty text is not assigned and counts as copied. The first assignment that fails ends the
    // copying, and the record is then dropped whole instead of travelling with a text missing.
    const bool copied = std::all_of(std::begin(texts), std::end(texts), [](const auto& text) {
      return text.second->empty() || text.first->assign(text.second->size(), text.second->data()).ok != 0;
    });
    const StatusRecordView view = record.view();
    // Compared with the records already accepted, so of two entries with one id the first valid
    // one is kept.
    const bool repeated = std::any_of(list.records.begin(), list.records.end(),
                                      [&](const StatusRecord& held) { return held.view().id == view.id; });
    if (copied && view.isValid() && !repeated) list.records.push_back(std::move(record));
  }
  return list;
}

// The way back from recordedStatusReports: id, app, title, message and reason become identity,
// source, title, body and occasion. The views look into the records, so each text is copied into a
// string of its own that outlives the list.
std::vector<AttentionStatusEntry> recordedStatusEntries(const StatusRecordList& list) {
  std::vector<AttentionStatusEntry> entries;
  entries.reserve(list.records.size());
  for (const StatusRecord& record : list.records) {
    const StatusRecordView view = record.view();
    entries.push_back(AttentionStatusEntry{std::string(view.id), std::string(view.app), std::string(view.title),
                                           std::string(view.message), view.state, view.reason});
  }
  return entries;
}

}  // namespace

// Gathers the session's plain values without changing the session. A flag and the value it guards
// fold into one optional, so a value whose flag is off does not travel; applyPaneFields unfolds
// them again. Counters and identities are copied as they stand.
PaneFieldsRecord paneFieldsOf(const Session& s) {
  PaneFieldsRecord f;
  f.sessionId = s.id;
  f.createdUnixSeconds = static_cast<uint64_t>(s.createdUnixSeconds);
  f.windowId = s.windowId;
  f.tabId = s.tabId;
  f.paneId = s.paneId;
  f.creatorClientId = s.creatorClientId;
  f.generation = s.generation;
  f.driverGeneration = s.driverGeneration;
  f.driverChangedAt = s.driverChangedAt;
  f.resizeCount = s.resizeCount;
  f.lastOutput = static_cast<uint64_t>(s.lastOutput);
  f.owedSince = s.owedSince;
  f.effectEpoch = s.effectEpoch;
  // The six geometry words travel as three packed pairs. Words 4 and 5 always go; words 0 to 3 go
  // below, and only with a known driver.
  f.viewGeometryTail = packTwo(s.viewGeometry[4], s.viewGeometry[5]);
  f.lastFullPublication = s.lastFullPublication;
  if (s.switchPending) f.switchDue = s.switchDue;
  f.sizeWanted = s.sizeWanted;
  f.paneModesTracked = s.paneModesTracked;
  f.owedSinceKnown = s.owedSinceKnown;
  f.drivingClientId = s.drivingClientId;
  f.driverKind = s.driverKind;
  f.highestDriverKind = s.highestDriverKind;
  f.geometryChanged = s.geometryChanged;
  f.changed = s.changed;
  // A size needs both sides: a session with 24 rows and 0 columns carries none and comes back as 0
  // by 0.
  if (s.rows != 0 && s.columns != 0) {
    f.size = std::pair<uint16_t, uint16_t>{static_cast<uint16_t>(s.rows), static_cast<uint16_t>(s.columns)};
  }
  f.grantHeld = s.grantHeld;
  f.viewerCounter = s.viewerCounter;
  if (s.driverKnown) {
    f.driver = PaneFieldsRecord::Driver{s.driverIdentity, packTwo(s.viewGeometry[0], s.viewGeometry[1]),
                                        packTwo(s.viewGeometry[2], s.viewGeometry[3])};
  }
  if (s.outputSinceKnown) f.outputSince = s.outputSince;
  if (s.hasPreferred) f.preferredIdentity = s.preferredIdentity;
  if (s.agentAttachment.held) f.agentAttachment = s.agentAttachment.id;
  f.designatedDriverId = s.designatedDriverId;
  f.effectReceiverId = s.effectReceiverId;
  f.inputControlsWord = s.inputControlsWord;
  f.exited = s.exited != 0;
  f.foregroundName = s.foregroundName;
  f.foregroundChanges = s.foregroundChanges;
  // The input controls clients were last shown, once a publication showed
  // them.
  if (s.paneModesTracked) f.paneModes = modeSnapshotOfSummary(s.paneModes.summary());
  // The successor weighs the pane's statuses against these, as this host
  // would have: a question that still stands unchanged is not raised again.
  f.statusReports = recordedStatusReports(s.recordedStatuses);
  f.reportingOwnerState = static_cast<uint64_t>(s.reportingOwnerState);
  f.foregroundDirectory = s.foregroundDirectory;
  f.summaryTitle = s.summaryTitle;
  f.summaryTitleAlt = s.summaryTitleAlt;
  f.summaryProgram = s.summaryProgram;
  f.summaryTty = s.summaryTty;
  f.summaryProcessName = s.summaryProcessName;
  // The flag travels apart from the text because an empty principal and no principal at all are
  // different states.
  f.hasCreatorPrincipal = s.creatorPrincipal.has_value();
  f.creatorPrincipal = s.creatorPrincipal.value_or(std::string());
  // The signed number goes through an unsigned field and is cast back by applyPaneFields, so -1
  // travels as 0xFFFFFFFF and returns as -1.
  f.foregroundGroup = static_cast<uint32_t>(s.foregroundGroup);
  f.foregroundValid = s.foregroundValid != 0;
  f.origin = s.origin;
  f.workspaceName = s.workspaceName;
  f.foregroundRunning = s.foregroundRunning != 0;
  f.sshDestination = s.sshDestination;
  f.removeTemporaryFiles = s.removeTemporaryFiles != 0;
  f.lingerForPersons = s.lingerForPersons != 0;
  f.lingerDeadline = s.lingerDeadline;
  f.summaryDirectory = s.summaryDirectory;
  f.lastListingMillis = static_cast<uint64_t>(s.lastListingMillis);
  f.adopted = s.adopted != 0;
  f.temporaryFiles = s.temporaryFiles;
  return f;
}

// Meant for a fresh session: where the record lacks a driver, pane modes or a creator principal,
// the session's own values stay, and an older session would keep stale ones. The terminal, the
// process and the pane state are not touched here; takeHandoverSessions installs them afterwards.
void applyPaneFields(Session& s, const PaneFieldsRecord& f) {
  s.id = f.sessionId;
  s.createdUnixSeconds = static_cast<int64_t>(f.createdUnixSeconds);
  s.windowId = f.windowId;
  s.tabId = f.tabId;
  s.paneId = f.paneId;
  s.creatorClientId = f.creatorClientId;
  s.generation = f.generation;
  s.driverGeneration = f.driverGeneration;
  s.driverChangedAt = f.driverChangedAt;
  s.resizeCount = f.resizeCount;
  s.lastOutput = static_cast<int64_t>(f.lastOutput);
  s.owedSince = f.owedSince;
  s.effectEpoch = f.effectEpoch;
  // The cast keeps the low 32 bits and the shift brings down the high ones, so 0x100000002 comes
  // apart into 2 and 1, the reverse of packTwo.
  s.viewGeometry[4] = static_cast<uint32_t>(f.viewGeometryTail);
  s.viewGeometry[5] = static_cast<uint32_t>(f.viewGeometryTail >> 32);
  s.lastFullPublication = f.lastFullPublication;
  // The flag comes back from whether the optional is filled, and an absent value becomes 0, so
  // flag and value cannot contradict each other.
  s.switchPending = f.switchDue.has_value();
  s.switchDue = f.switchDue.value_or(0);
  s.sizeWanted = f.sizeWanted;
  s.paneModesTracked = f.paneModesTracked;
  s.owedSinceKnown = f.owedSinceKnown;
  s.drivingClientId = f.drivingClientId;
  s.driverKind = f.driverKind;
  s.highestDriverKind = f.highestDriverKind;
  s.geometryChanged = f.geometryChanged;
  s.changed = f.changed;
  s.rows = f.size ? f.size->first : 0;
  s.columns = f.size ? f.size->second : 0;
  s.grantHeld = f.grantHeld;
  s.viewerCounter = f.viewerCounter;
  s.driverKnown = f.driver.has_value();
  if (f.driver) {
    s.driverIdentity = f.driver->identity;
    s.viewGeometry[0] = static_cast<uint32_t>(f.driver->geometryHead);
    s.viewGeometry[1] = static_cast<uint32_t>(f.driver->geometryHead >> 32);
    s.viewGeometry[2] = static_cast<uint32_t>(f.driver->geometryMiddle);
    s.viewGeometry[3] = static_cast<uint32_t>(f.driver->geometryMiddle >> 32);
  }
  s.outputSinceKnown = f.outputSince.has_value();
  s.outputSince = f.outputSince.value_or(0);
  s.hasPreferred = f.preferredIdentity.has_value();
  s.preferredIdentity = f.preferredIdentity.value_or(U128{});
  s.agentAttachment.held = f.agentAttachment.has_value();
  s.agentAttachment.id = f.agentAttachment.value_or(0);
  s.designatedDriverId = f.designatedDriverId;
  s.effectReceiverId = f.effectReceiverId;
  s.inputControlsWord = f.inputControlsWord;
  s.exited = f.exited ? 1 : 0;
  s.foregroundName = f.foregroundName;
  s.foregroundChanges = f.foregroundChanges;
  if (f.paneModes) {
    const TerminalModeSnapshot& modes = *f.paneModes;
    PaneInputControls& controls = s.paneModes;
    // Splits an optional character into a slot and a "defined" flag. Without a value the slot
    // keeps what it held and only the flag is cleared, which is why the controls are reset to
    // their defaults before the first call.
    const auto character = [](const std::optional<uint8_t>& value, uint8_t& slot, uint8_t& defined) {
      slot = value.value_or(slot);
      defined = value.has_value() ? 1 : 0;
    };
    controls = PaneInputControls{};
    controls.echoOff = modes.echoOff ? 1 : 0;
    controls.atPrompt = modes.atPrompt ? 1 : 0;
    character(modes.interruptChar, controls.interruptChar, controls.hasInterrupt);
    character(modes.quitChar, controls.quitChar, controls.hasQuit);
    character(modes.suspendChar, controls.suspendChar, controls.hasSuspend);
    controls.sessionWord = modes.value;
    character(modes.eraseChar, controls.eraseChar, controls.hasErase);
  }
  s.recordedStatuses = recordedStatusEntries(f.statusReports);
  s.reportingOwnerState = static_cast<int64_t>(f.reportingOwnerState);
  s.foregroundDirectory = f.foregroundDirectory;
  s.summaryTitle = f.summaryTitle;
  s.summaryTitleAlt = f.summaryTitleAlt;
  s.summaryProgram = f.summaryProgram;
  s.summaryTty = f.summaryTty;
  s.summaryProcessName = f.summaryProcessName;
  if (f.hasCreatorPrincipal) s.creatorPrincipal = f.creatorPrincipal;
  s.foregroundGroup = static_cast<int32_t>(f.foregroundGroup);
  s.foregroundValid = f.foregroundValid ? 1 : 0;
  s.origin = static_cast<uint8_t>(f.origin);
  s.workspaceName = f.workspaceName;
  s.foregroundRunning = f.foregroundRunning ? 1 : 0;
  s.sshDestination = f.sshDestination;
  s.removeTemporaryFiles = f.removeTemporaryFiles ? 1 : 0;
  s.lingerForPersons = f.lingerForPersons ? 1 : 0;
  s.lingerDeadline = f.lingerDeadline;
  s.summaryDirectory = f.summaryDirectory;
  s.lastListingMillis = static_cast<int64_t>(f.lastListingMillis);
  s.adopted = f.adopted ? 1 : 0;
  s.temporaryFiles = f.temporaryFiles;
}

// Runs twice for a pane, first to measure and then to write, so its output must depend on nothing
// but its arguments. The digest is not written here; the caller appends it.
void encodeSessionServiceState(HandoverWriter& writer, const SessionPolicyHook& policy, const SessionEventQueue& queue) {
  writer.writeU16(kServiceStateVersion);
  for (size_t origin = 0; origin < kServiceLevelOrigins; ++origin) {
    for (size_t category = 0; category < kServiceLevelCategories; ++category) {
      const CapabilityDecision& decision = policy.capability.decisions[kCapabilityClasses * origin + category];
      // Zero says that no explicit decision was made; otherwise the byte is the decision plus one.
      // An explicit decision 0 is written as 1, and an explicit 2 as 3.
      writer.writeBytes(static_cast<uint8_t>(decision.explicitDecision != 0 ? decision.decision + 1 : 0));
    }
  }
  writeServiceText(writer, policy.principal);
  writer.writeBytes(static_cast<uint8_t>(policy.refused ? 1 : 0));
  // A byte of 1 or 0 says whether a held write follows, so that a reader knows whether to expect
  // its fields.
  if (const std::optional<HeldClipboardWrite>& held = policy.held) {
    writer.writeBytes(uint8_t{1});
    writer.writeBytes(held->level);
    writeServiceText(writer, held->principal);
    writer.writeU32(held->requestNumber);
    writer.writeBytes(static_cast<uint8_t>(held->selections.size()));
    writer.writeBytes(held->selections.data(), held->selections.size());
    writeServiceBytes(writer, held->data);
  } else {
    writer.writeBytes(uint8_t{0});
  }
  writer.writeBytes(static_cast<uint8_t>(queue.events.size()));
  for (const SessionEvent& event : queue.events) {
    const bool notification = event.kind == SessionEvent::Kind::Notification;
    // 1 marks a notification and 0 a clipboard write, the same split that
    // rebuildHandedOverClipboard makes. The stamp's 16 bytes follow their own flag only when it is
    // 1.
    writer.writeBytes(static_cast<uint8_t>(notification ? 1 : 0));
    writer.writeBytes(static_cast<uint8_t>(event.stamped ? 1 : 0));
    if (event.stamped) {
      writer.writeU64(event.stampLow);
      writer.writeU64(event.stampHigh);
    }
    writer.writeU32(event.boundClient);
    if (notification) {
      writeServiceText(writer, event.title);
      writeServiceText(writer, event.body);
      writeServiceText(writer, event.tag);
      writer.writeBytes(event.occasion);
    } else {
      writer.writeBytes(event.selection);
      writeServiceBytes(writer, event.items);
    }
  }
}

// Decides whether the pane can travel and how large its blob will be. Piece 1 is written only
// later, so the session has to stay unchanged until writeHandoverPane has run; a different size
// would fail the length check there.
PaneBlobDraft draftHandoverPane(Session& session, const PaneStateLimits& limits) {
  if (!session.paneProcess || !session.terminal || !session.paneState || !session.inputEncoder) {
    return refusedDraft(kStateRecordMalformed, "its terminal");
  }
  // Input queue and tracker are each taken once, so the checks and the encoding below see the same
  // values.
  const InputQueueSnapshot queue = session.paneProcess->inputQueueState();
  const SettleTracker tracker = session.settleTracker;
  const bool trackerValid = tracker.isValid();
  std::vector<ClientInputState> entries;
  // A paste state that cannot be carried refuses with kStateRecordCannotCarry, unlike the missing
  // parts above, which are malformed.
  if (!clientInputStatesOf(*session.inputEncoder, entries)) {
    return refusedDraft(kStateRecordCannotCarry, "its settle tracker record (a paste in flight)");
  }
  if (!queue.valid || !trackerValid) return refusedDraft(kStateRecordCannotCarry, "its pending input or settle tracker");

  const PaneFieldsRecord fields = paneFieldsOf(session);
  // The pane state record is only measured here: writeHandoverPane writes
  // it straight into the blob, its scrollback with it.
  PaneBlobDraft draft;
  draft.piece1 = draftPaneSnapshot(*session.paneState, fields, queue, limits);
  const PaneSnapshotDraft& piece1 = draft.piece1;
  if (!piece1.ok) {
    return refusedDraft(piece1.status,
                        piece1.rule.empty() ? "its pane state record" : "its pane state record: " + piece1.rule);
  }

  const uint8_t serviceLimit = checkServiceStateLimits(session.policyHook, session.eventQueue, limits);
  if (serviceLimit != 0) return refusedDraft(serviceLimit, "its service state");
  // Without a buffer this writer only counts, and it fails past the clipboard limit. The two zero
  // words stand in for the digest, so that its 16 bytes are part of the length.
  HandoverWriter sizing{.limit = limits.sessionClipboardBytes};
  encodeSessionServiceState(sizing, session.policyHook, session.eventQueue);
  sizing.writeU64(0);
  sizing.writeU64(0);
  if (sizing.failed) return refusedDraft(kStateRecordTooLarge);
  std::vector<uint8_t>& piece2 = draft.piece2;
  // Reserving first turns a failed allocation into a status; the resize then stays within the
  // reserved room.
  if (!reserveHandoverBytes(piece2, sizing.length)) return refusedDraft(kStateRecordOutOfMemory);
  piece2.resize(sizing.length);
  HandoverWriter writing{.limit = sizing.length, .buffer = piece2.data(), .bufferSize = sizing.length};
  encodeSessionServiceState(writing, session.policyHook, session.eventQueue);
  // Covers the piece without its last 16 bytes, which the two words below fill. The length must
  // then equal the measured one, or the two passes differed.
  const XXH128_hash_t digest = XXH3_128bits(piece2.data(), writing.length);
  writing.writeU64(digest.low64);
  writing.writeU64(digest.high64);
  if (writing.failed || writing.length != sizing.length) return refusedDraft(kStateRecordMalformed);
  const ServiceStateLimits serviceLimits{limits.sessionClipboardBytes, limits.clipboardTextBytes,
                                         limits.transferTextBytes, limits.clipboardDataBytes};
  // The finished bytes go through the checker that takeHandoverSessions uses as well, so a piece
  // it would refuse stops the handover on this side.
  const DecodedServiceState service = checkSessionClipboardRecord(piece2, serviceLimits);
  if (!service.ok) return refusedDraft(passedOn(service.status, true), "its service state");

  const uint64_t count = entries.size();
  // Three limits meet here: the number of entries the format allows, the number the limits allow,
  // and the record's size, its fixed part plus kClientInputStateBytes for each entry.
  if (count > kMaxClientInputStates || count > limits.pendingInputEntries ||
      kSettleRecordFixedBytes + kClientInputStateBytes * count > limits.trackerRecordBytes) {
    return refusedDraft(kStateRecordTooLarge);
  }
  if (!tracker.isValid() || !isValidClientInputList(entries)) {
    return refusedDraft(kStateRecordMalformed, "its settle tracker record");
  }
  draft.piece3 = encodeSettleTrackerRecord(tracker, entries);

  RecordLimits settingsLimits;
  settingsLimits.maxRecordBytes = limits.settingsRecordBytes;
  VersionedRecordBytes piece4 = encodeVersionedRecord(session.settings, settingsLimits);
  if (!piece4.ok) return refusedDraft(passedOn(piece4.error, false), "its settings record");
  draft.piece4 = std::move(piece4.bytes);

  const std::span<const uint8_t> pieces[3] = {draft.piece2, draft.piece3, draft.piece4};
  // Without this test the subtraction from the budget below could wrap round to a huge number.
  if (limits.paneBudget < kPaneBlobFixedBytes) return refusedDraft(kStateRecordTooLarge);
  uint64_t total = kPaneBlobFixedBytes;
  // `total` starts at the fixed bytes and grows only by a piece that fits the remaining budget.
  // With a budget of 1000 and a total of 400, a piece of 600 still fits and one of 601 is refused.
  // Lengths are also held to 32 bits, the width they are written in.
  if (piece1.size > UINT32_MAX || piece1.size > limits.paneBudget - total) return refusedDraft(kStateRecordTooLarge);
  total += piece1.size;
  for (const std::span<const uint8_t> piece : pieces) {
    if (piece.size() > UINT32_MAX || piece.size() > limits.paneBudget - total) return refusedDraft(kStateRecordTooLarge);
    total += piece.size();
  }
  draft.size = total;
  draft.ok = true;
  return draft;
}

// Needs a draft that succeeded and a buffer of exactly its size; anything else is refused before a
// byte is written. On a later failure `out` may be partly filled and must be thrown away.
uint8_t writeHandoverPane(const PaneBlobDraft& draft, std::span<uint8_t> out) {
  if (!draft.ok || out.size() != draft.size) return kStateRecordMalformed;
  const uint64_t total = draft.size;
  const PaneSnapshotDraft& piece1 = draft.piece1;
  const std::span<const uint8_t> pieces[3] = {draft.piece2, draft.piece3, draft.piece4};
  StateWriter writer{.limit = total, .data = out.data(), .size = total};
  writer.writeU16(kPaneBlobVersion);
  writer.writeBytes(reinterpret_cast<const uint8_t*>(kPaneBlobTag), 4);
  // The four lengths stand together ahead of the pieces, so a reader can judge them before it
  // touches any content.
  writer.writeU32(static_cast<uint32_t>(piece1.size));
  for (const std::span<const uint8_t> piece : pieces) writer.writeU32(static_cast<uint32_t>(piece.size()));
  writePaneSnapshot(writer, piece1);
  for (const std::span<const uint8_t> piece : pieces) writer.writeBytes(piece);
  // Taken over what is written so far, from the version to the end of the settings, and before its
  // own two words are appended.
  const XXH128_hash_t blobDigest = XXH3_128bits(out.data(), writer.position);
  writer.writeU64(blobDigest.low64);
  writer.writeU64(blobDigest.high64);
  // Running out of memory is kept apart from the other failures, which all become malformed, as
  // does a length that misses the draft's size.
  if (writer.failed() || writer.position != total) {
    return writer.failure() == kStateRecordOutOfMemory ? kStateRecordOutOfMemory : kStateRecordMalformed;
  }
  return 0;
}

// Does the draft, the allocation and the writing in one call. The allocation goes through
// `reserve`, so a caller can choose how the room is obtained, and its failure becomes
// kStateRecordOutOfMemory. `ok` is set only after the write succeeded; a failed write returns an
// empty refusal, not the partly filled bytes.
PaneBlob encodeHandoverPane(Session& session, const PaneStateLimits& limits, PaneBlobReserve reserve) {
  const PaneBlobDraft draft = draftHandoverPane(session, limits);
  if (!draft.ok) return refusedBlob(draft.status);
  PaneBlob blob;
  if (!reserve(blob.bytes, draft.size)) return refusedBlob(kStateRecordOutOfMemory);
  // The advice covers the reserved room and is given before the resize and the writing use it.
  adviseLargeBuffer(blob.bytes.data(), draft.size);
  // Within the reserved room: the resize cannot allocate.
  blob.bytes.resize(draft.size);
  if (const uint8_t status = writeHandoverPane(draft, blob.bytes); status != 0) return refusedBlob(status);
  blob.ok = true;
  return blob;
}

// A lower bound that needs no draft: the frame plus the scrollback section, which travels inside
// the pane state record. Without a terminal only the frame counts.
uint64_t handoverPaneFloor(const Session& session) {
  return kPaneBlobFixedBytes + (session.terminal ? scrollbackSectionSize(*session.terminal) : 0);
}

// Replaces what `to` held. A failed allocation comes back as false, so that the caller can answer
// with a status instead of an exception.
bool copyHandoverBytes(std::span<const uint8_t> from, std::vector<uint8_t>& to) {
  try {
    to.assign(from.begin(), from.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Builds owned copies from views into the blob. If an effect cannot be copied, `held` may already
// be set while `effects` is untouched, so a caller must drop both on a status other than 0;
// takeHandoverSessions keeps them in locals until the session takes them.
uint8_t rebuildHandedOverClipboard(const SessionServiceState& state, std::optional<HeldClipboardWrite>& held,
                                   std::vector<SessionEvent>& effects, HandoverByteCopy copy) {
  if (const std::optional<PendingClipboardWriteView>& view = state.pending) {
    // A write that breaks the rules of a pending write is malformed; only a
    // refused allocation is a matter of memory.
    if (view->data.size() > kPendingWriteDataLimit || (!view->data.empty() && view->data.data() == nullptr) ||
        view->selections.empty() || view->selections.size() > kPendingWriteSelections || view->kind > 2 ||
        std::any_of(view->selections.begin(), view->selections.end(), [](uint8_t s) { return s > kLastSelection; })) {
      return kStateRecordMalformed;
    }
    HeldClipboardWrite write;
    if (!copy(view->data, write.data) || !copy(view->selections, write.selections)) return kStateRecordOutOfMemory;
    write.principal.assign(view->principal);
    // The view names these differently: its kind is the level and its stamp is the request number.
    write.level = view->kind;
    write.requestNumber = view->stamp;
    held = std::move(write);
  }
  // Collected apart and moved out only at the end, so a failure halfway leaves no partial list in
  // `effects`.
  std::vector<SessionEvent> copied;
  for (const ServiceEffectView& view : state.effects) {
    SessionEvent event;
    event.kind = view.kind == 0 ? SessionEvent::Kind::ClipboardWrite : SessionEvent::Kind::Notification;
    event.stamped = view.target.has_value();
    if (view.target) {
      event.stampLow = view.target->low;
      event.stampHigh = view.target->high;
    }
    // Here the view's stamp is the bound client, while its optional target holds the two halves of
    // the event's own stamp.
    event.boundClient = view.stamp;
    if (view.kind == 0) {
      event.selection = view.selection;
      if (!copy(view.items, event.items)) return kStateRecordOutOfMemory;
    } else {
      event.title.assign(view.title);
      event.body.assign(view.body);
      event.tag.assign(view.tag);
      event.occasion = view.occasion;
    }
    copied.push_back(std::move(event));
  }
  effects = std::move(copied);
  return 0;
}

// The caller keeps the process through every refusal up to the point where it moves into the
// session; after that a refusal destroys it with the session. Decoding finishes before a session
// is built, and the wiring comes last.
TakenSession takeHandoverSessions(Daemon& daemon, std::span<const uint8_t> blob, std::unique_ptr<PaneProcess>& process) {
  TakenSession taken;
  // The part of the blob that refused it, for the log.
  const auto refuse = [&](uint8_t status, std::string_view part = "its container") {
    taken.session.reset();
    taken.status = status;
    taken.rule = part;
    return std::move(taken);
  };
  if (!process) return refuse(kStateRecordMalformed, "its terminal");
  // Set before the first check on the blob, so that the mode already holds when a later refusal
  // drops the session and the process with it.
  process->setCloseMode(CloseMode::keepRunning);
  if (blob.size() > kPaneBlobLimit) return refuse(kStateRecordTooLarge);

  ByteReader reader(blob);
  // The version is judged before the tag and the layout, so a blob of version 2 is reported as
  // newer even if the rest of its frame changed. Version 0 is malformed.
  const uint16_t version = reader.readU16();
  if (!reader.ok) return refuse(kStateRecordMalformed);
  if (version > kPaneBlobVersion) return refuse(kStateRecordNewer);
  const std::span<const uint8_t> tag = reader.readSpan(4);
  // The size test also makes the subtraction of the digest bytes below valid and leaves room for
  // the four lengths.
  if (version == 0 || !reader.ok || !std::equal(tag.begin(), tag.end(), kPaneBlobTag) ||
      blob.size() < kPaneBlobFixedBytes) {
    return refuse(kStateRecordMalformed);
  }
  uint32_t lengths[4] = {};
  for (int i = 0; i < 4; ++i) {
    lengths[i] = reader.readU32();
    if (lengths[i] > kPieceBounds[i]) return refuse(kStateRecordTooLarge);
  }
  std::span<const uint8_t> pieces[4];
  const uint64_t digestAt = blob.size() - kDigestBytes;
  for (int i = 0; i < 4; ++i) {
    // The header ends at byte 22 (2 + 4 + 4 * 4). In a blob of 38 bytes the digest starts at 22
    // too, so only four empty pieces fit. The position never passes digestAt, so the subtraction
    // cannot wrap.
    if (lengths[i] > digestAt - reader.pos) return refuse(kStateRecordMalformed);
    pieces[i] = reader.readSpan(lengths[i]);
  }
  // The pieces must end exactly where the digest starts; leftover bytes between them are refused.
  if (reader.pos != digestAt) return refuse(kStateRecordMalformed);
  // Compared before any piece is decoded, so damaged bytes are reported as a digest mismatch and
  // not as a fault of some record.
  const XXH128_hash_t digest = XXH3_128bits(blob.data(), digestAt);
  if (reader.readU64() != digest.low64 || reader.readU64() != digest.high64) {
    return refuse(kStateRecordDigestMismatch);
  }

  RecordLimits settingsLimits;
  // The three smaller pieces are decoded ahead of the pane state, so that a refusal there comes
  // before the terminal is rebuilt.
  DecodedSettings settings = decodeVersionedRecord(pieces[3], settingsLimits);
  if (!settings.ok) return refuse(passedOn(settings.error, false), "its settings record");
  const DecodedSettleTracker settle = decodeSettleTrackerRecord(pieces[2]);
  if (!settle.ok) return refuse(settle.status, "its settle tracker record");
  const DecodedServiceState service = checkSessionClipboardRecord(pieces[1], ServiceStateLimits{});
  if (!service.ok) return refuse(passedOn(service.status, true), "its service state");
  std::optional<HeldClipboardWrite> held;
  std::vector<SessionEvent> effects;
  if (const uint8_t status = rebuildHandedOverClipboard(service.state, held, effects); status != 0) {
    return refuse(status, "its pending clipboard write and effects");
  }

  TakenPane pane = takeHandoverPane(pieces[0], nullptr);
  if (!pane.ok) {
    return refuse(pane.status, pane.rule.empty() ? std::string("its pane state record")
                                                 : "its pane state record: " + pane.rule);
  }

  // The carried levels on the successor's defaults for the rest.
  std::array<uint8_t, 30> levels = daemon.newSessions.sessionDefaults;
  for (size_t origin = 0; origin < kServiceLevelOrigins; ++origin) {
    for (size_t category = 0; category < kServiceLevelCategories; ++category) {
      const size_t index = kCapabilityClasses * origin + category;
      const std::optional<uint8_t>& level = service.state.levels[kServiceLevelCategories * origin + category];
      // The 30 bytes hold 15 pairs of a value and an "explicit" flag. For origin 1 and category 2
      // the carried level is entry 3 * 1 + 2 = 5. A missing level keeps the default value but
      // clears the flag.
      levels[2 * index] = level.value_or(levels[2 * index]);
      levels[2 * index + 1] = level ? 1 : 0;
    }
  }
  // The nothrow form returns null when there is no room for the object, and the next line turns
  // that into a status.
  taken.session.reset(new (std::nothrow) Session(levels));
  if (!taken.session) return refuse(kStateRecordOutOfMemory, "no memory for its session");
  Session& session = *taken.session;
  // What follows overwrites these members, so a session that starts with any of them filled is
  // refused.
  if (session.id != 0 || session.terminal || session.paneProcess || session.paneState ||
      !session.temporaryFiles.empty()) {
    return refuse(kStateRecordMalformed, "a session that is not fresh");
  }

  // The fields go in first because later steps read them: atPrompt comes from the pane modes, and
  // the capability hook takes the session id. The settings likewise have to be in place before the
  // title-report switch and the Tektronix colours are drawn from them.
  applyPaneFields(session, pane.fields);
  session.settings = std::move(settings.settings);
  session.terminal = std::move(pane.terminal);
  session.terminal->atPrompt = session.paneModes.atPrompt;  // not in the terminal record; the pane's modes carry it
  // The terminal record does not carry the owner's title-report switch,
  // nor the Tektronix colours: both come from the session's settings, as
  // the Tektronix colours do for any terminal a session adopts (its other
  // colours travel with it).
  session.terminal->policy.allowTitleReports = session.settings.security_title_reports.value_or(false) ? 1 : 0;
  applyTektronixSettings(*session.terminal, session.settings);
  session.paneState = std::move(pane.pane);
  // Ownership of the process passes to the session here and the caller's pointer becomes empty.
  session.paneProcess = std::move(process);
  // No connection of this host reads the pane's effects yet: each reader
  // that came along waits for its client, as its attachment record does.
  // A reader let go of before keeps the time it was (the same clock on
  // both sides), so that a full pane still gives up the place of the client
  // that left first; one still held is let go of now.
  session.paneState->effectLog.readers.letGoAll(monotonicMicroseconds());

  session.settleTracker = settle.tracker;
  // The queue must be empty before the carried input is restored, or bytes from two sources would
  // mix.
  if (session.paneProcess->queuedInputBytes() != 0 || !session.paneProcess->restoreInputQueue(pane.input)) {
    return refuse(kStateRecordMalformed, "its pending input");
  }
  if (!(session.settleTracker == settle.tracker) || !settle.tracker.isValid()) {
    return refuse(kStateRecordMalformed, "its settle tracker record");
  }
  // Needs both the terminal and the tracker in place, and runs before the policy hook and the
  // session's hooks are attached.
  resumeHandedUpdate(*session.terminal, session.settleTracker);

  for (size_t origin = 0; origin < kServiceLevelOrigins; ++origin) {
    for (size_t category = 0; category < kServiceLevelCategories; ++category) {
      const CapabilityDecision& decision = session.policyHook.capability.decisions[kCapabilityClasses * origin + category];
      const std::optional<uint8_t>& level = service.state.levels[kServiceLevelCategories * origin + category];
      // Confirms that the constructor turned the level bytes into the decisions carried: no level
      // must give no explicit decision, and a level must give an explicit one of the same value.
      if ((decision.explicitDecision != 0) != level.has_value() || (level && decision.decision != *level)) {
        return refuse(kStateRecordMalformed, "its service state's capability levels");
      }
    }
  }
  if (!session.policyHook.principal.empty() || session.policyHook.held || session.policyHook.refused) {
    return refuse(kStateRecordMalformed, "a session that is not fresh");
  }
  session.policyHook.principal.assign(service.state.principal);
  session.policyHook.refused = service.state.refused;
  session.policyHook.held = std::move(held);
  // The carried effects replace the queue, so it must be empty, and their number must keep within
  // the session's own limit.
  if (!session.eventQueue.events.empty() || effects.size() > kSessionEventLimit) {
    return refuse(kStateRecordMalformed, "its queued effects");
  }
  session.eventQueue.events = std::move(effects);

  // Wired as a new session is.
  session.paneState->terminal = session.terminal.get();
  session.policyHook.capability.grants = &daemon.consentState.capabilityGrants;
  session.policyHook.capability.session = session.id;
  session.terminal->installPolicyHook(&session.policyHook);
  session.attachHooks();
  // Has to come before the paste states are adopted, since session.inputEncoder is used below
  // without a null check.
  if (!daemon.installSessionInput(session)) return refuse(kStateRecordOutOfMemory, "no memory for its input");

  std::vector<PasteState> pastes;
  pastes.reserve(settle.entries.size());
  for (const ClientInputState& entry : settle.entries) pastes.push_back(pasteStateOf(entry));
  if (!session.inputEncoder->adoptPasteStates(std::move(pastes))) return refuse(kStateRecordMalformed, "its pastes under way");
  // Left until after the last possible refusal, so a session that is refused is not given its
  // callback.
  daemon.installSessionCallback(session);
  return taken;
}

}  // namespace talvenrik
