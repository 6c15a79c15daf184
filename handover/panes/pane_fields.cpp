/*
 * Packs a pane's session facts and its unread input into two separate state records, and unpacks
 * them again. Both encoders hand a body-writing callback to encodeStateRecord; both decoders let
 * checkStateRecord vet the record before a ByteReader walks its contents. Fields carry no tags, so
 * the order of the write calls is the format and each decoder must repeat it exactly. Reader
 * failures collect in the reader's ok flag, which the decoders test before they act on a count and
 * again at the end.
 */
#include "handover/panes/pane_fields.h"

#include <algorithm>

namespace talvenrik {

namespace {

// Applies to decoding only, 1 MiB in all; the encoder's limit is the cap its caller passes.
constexpr uint64_t kFieldsRecordBound = 0x100000;
// The ceiling for each text as it is read, and also the longest path accepted. It equals the
// largest bound in checkPaneFields, so raising a bound there past 4096 has no effect on decoding
// unless this rises too.
constexpr uint64_t kFieldsTextBound = 4096;
constexpr uint16_t kFieldsMinSide = 2;
constexpr uint16_t kFieldsMaxSide = 1024;
// The first version whose records end with the erase character. A version 15 record with pane
// modes stops after the paths, so reading one more optional there would run past its end.
constexpr uint16_t kFieldsEraseVersion = 16;
// Limits the count before it indexes the decoder's runs array, so it must not exceed
// PendingInputQueue::kMaxSegments. At 12 bytes a run, 128 runs take 1536 of the 1560 bytes that
// kPendingInputRecordBound allows beyond the input itself.
constexpr uint64_t kMaxPendingRuns = 128;

void writeFieldText(StateWriter& writer, std::string_view text) {
  writer.writeBlob(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void writeFieldBool(StateWriter& writer, bool value) { writer.writeU8(value ? 1 : 0); }

// The leading byte keeps an absent value apart from a present zero: absent is a single 0 byte,
// while zero is a 1 followed by eight 0 bytes.
void writeFieldOptionalU64(StateWriter& writer, const std::optional<uint64_t>& value) {
  writer.writeU8(value ? 1 : 0);
  if (value) writer.writeU64(*value);
}

// An overlong length clears the reader's ok flag, so the caller sees the failure there; the empty
// string returned with it looks just like a valid empty text.
std::string readFieldText(ByteReader& reader) {
  const uint32_t length = reader.readU32();
  if (!reader.ok || length > kFieldsTextBound) {
    reader.ok = false;
    return {};
  }
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Starts from a fresh result, so runs read before the refusal never reach the caller.
DecodedPendingInput refusedInput(uint8_t status) {
  DecodedPendingInput result;
  result.status = status;
  return result;
}

bool sideIsValid(uint16_t side) { return side >= kFieldsMinSide && side <= kFieldsMaxSide; }

// The empty test must come first, because front() on an empty view is undefined.
bool pathIsValid(std::string_view path) {
  return !path.empty() && path.size() <= kFieldsTextBound && path.front() == '/' &&
         path.find('\0') == std::string_view::npos;
}

}  // namespace

bool checkPaneFields(const PaneFieldsRecord& f, uint64_t pathLimit) {
  if (f.sessionId == 0 || f.driverKind > 2 || f.highestDriverKind > 2) return false;
  if (f.statusReports.records.size() > kMaxPaneStatusReports || f.temporaryFiles.size() > pathLimit) return false;
  // The views point into f, so no text is copied. Bounds count bytes, not characters, and a text
  // exactly at its bound passes.
  const std::pair<std::string_view, size_t> texts[] = {
      {f.foregroundName, 255},     {f.foregroundDirectory, 4096}, {f.summaryTitle, 1024},
      {f.summaryTitleAlt, 2048},   {f.summaryProgram, 255},       {f.summaryTty, 255},
      {f.summaryProcessName, 255}, {f.creatorPrincipal, 256},     {f.workspaceName, 255},
      {f.sshDestination, 255},     {f.summaryDirectory, 4096}};
  for (const auto& [text, bound] : texts) {
    if (text.size() > bound) return false;
  }
  // An absent size passes; a present one needs both sides in range, so 2 by 1024 is accepted and 1
  // by 80 is not.
  if (f.size && (!sideIsValid(f.size->first) || !sideIsValid(f.size->second))) return false;
  const std::vector<StatusRecord>& reports = f.statusReports.records;
  for (size_t i = 0; i < reports.size(); ++i) {
    const StatusRecordView view = reports[i].view();
    if (!view.isValid()) return false;
    // Compares each id with the earlier ones only. The quadratic cost stays small because the
    // count was limited above: 256 reports need at most 256 * 255 / 2 = 32640 comparisons.
    for (size_t j = 0; j < i; ++j) {
      if (reports[j].view().id == view.id) return false;
    }
  }
  return std::all_of(f.temporaryFiles.begin(), f.temporaryFiles.end(), pathIsValid);
}

// A new field cannot be slipped in here without shifting everything after it for existing readers;
// #63 shows the way, appended at the end and read only from a given version on.
void writePaneFields(StateWriter& writer, const PaneFieldsRecord& f) {
  writer.writeU32(f.sessionId);
  writer.writeU64(f.createdUnixSeconds);
  for (const uint32_t value : {f.windowId, f.tabId, f.paneId, f.creatorClientId, f.generation}) writer.writeU32(value);
  for (const uint64_t value : {f.driverGeneration, f.driverChangedAt, f.resizeCount, f.lastOutput, f.owedSince,
                               f.effectEpoch, f.viewGeometryTail, f.lastFullPublication}) {
    writer.writeU64(value);
  }
  writeFieldOptionalU64(writer, f.switchDue);
  for (const bool value : {f.sizeWanted, f.paneModesTracked, f.owedSinceKnown}) writeFieldBool(writer, value);
  writer.writeU32(f.drivingClientId);
  writer.writeU8(f.driverKind);
  writer.writeU8(f.highestDriverKind);
  writeFieldBool(writer, f.geometryChanged);
  writeFieldBool(writer, f.changed);
  writer.writeOptionalU16Pair(f.size);
  writeFieldBool(writer, f.grantHeld);
  writer.writeU64(f.viewerCounter);
  // The presence byte decides whether the three driver values follow; the decoder branches on the
  // same byte.
  writer.writeU8(f.driver ? 1 : 0);
  if (f.driver) {
    writer.writeU128(f.driver->identity);
    writer.writeU64(f.driver->geometryHead);
    writer.writeU64(f.driver->geometryMiddle);
  }
  writeFieldOptionalU64(writer, f.outputSince);
  writer.writeU8(f.preferredIdentity ? 1 : 0);
  if (f.preferredIdentity) writer.writeU128(*f.preferredIdentity);
  writeFieldOptionalU64(writer, f.agentAttachment);
  for (const uint32_t value : {f.designatedDriverId, f.effectReceiverId, f.inputControlsWord}) writer.writeU32(value);
  writeFieldBool(writer, f.exited);
  writeFieldText(writer, f.foregroundName);
  writer.writeU32(f.foregroundChanges);
  writer.writeU8(f.paneModes ? 1 : 0);
  if (f.paneModes) {
    writeFieldBool(writer, f.paneModes->echoOff);
    writeFieldBool(writer, f.paneModes->atPrompt);
    writer.writeOptionalU8(f.paneModes->interruptChar);
    writer.writeOptionalU8(f.paneModes->quitChar);
    writer.writeOptionalU8(f.paneModes->suspendChar);
    writer.writeU32(f.paneModes->value);
  }
  writer.writeU32(static_cast<uint32_t>(f.statusReports.records.size()));
  for (const StatusRecord& record : f.statusReports.records) {
    const StatusRecordView view = record.view();
    for (const std::string_view text : {view.id, view.app, view.title, view.message}) writeFieldText(writer, text);
    writer.writeU8(view.state);
    writer.writeU8(view.reason);
    writer.writeU32(static_cast<uint32_t>(view.progress));
  }
  writer.writeU64(f.reportingOwnerState);
  writer.writeU32(f.reserved);
  // Pointers, because a braced list of std::string would copy each text just to write it.
  for (const std::string* text : {&f.foregroundDirectory, &f.summaryTitle, &f.summaryTitleAlt, &f.summaryProgram,
                                  &f.summaryTty, &f.summaryProcessName}) {
    writeFieldText(writer, *text);
  }
  writeFieldBool(writer, f.hasCreatorPrincipal);
  writeFieldText(writer, f.creatorPrincipal);
  writer.writeU32(f.foregroundGroup);
  writeFieldBool(writer, f.foregroundValid);
  writer.writeU32(f.origin);
  writeFieldText(writer, f.workspaceName);
  writeFieldBool(writer, f.foregroundRunning);
  writeFieldText(writer, f.sshDestination);
  writeFieldBool(writer, f.removeTemporaryFiles);
  writeFieldBool(writer, f.lingerForPersons);
  writer.writeU64(f.lingerDeadline);
  writeFieldText(writer, f.summaryDirectory);
  writer.writeU64(f.lastListingMillis);
  writeFieldBool(writer, f.adopted);
  writer.writeU32(static_cast<uint32_t>(f.temporaryFiles.size()));
  for (const std::string& path : f.temporaryFiles) writeFieldText(writer, path);
}

// Does not run checkPaneFields, but the decoder does, so the fields should pass it before they are
// encoded.
StateRecordBytes encodePaneFieldsRecord(const PaneFieldsRecord& fields, uint64_t cap) {
  return encodeStateRecord(cap, [&](StateWriter& writer) {
    writePaneFields(writer, fields);
    // Written only when pane modes are present, matching the decoder's condition; without them the
    // record ends at the last path.
    if (fields.paneModes) writer.writeOptionalU8(fields.paneModes->eraseChar);
  });
}

DecodedPaneFields decodePaneFieldsRecord(std::span<const uint8_t> record) {
  DecodedPaneFields result;
  const StateRecordView checked = checkStateRecord(record, kFieldsRecordBound);
  if (!checked.ok) {
    result.status = checked.status;
    return result;
  }
  // Moves result out, so each use must return at once. Fields read so far may travel with the
  // refusal, and only ok, still false, tells the caller not to use them.
  const auto refuse = [&](uint8_t status) {
    result.status = status;
    return std::move(result);
  };
  ByteReader reader(checked.record);
  const uint16_t version = reader.readU16();
  PaneFieldsRecord& f = result.fields;
  f.sessionId = reader.readU32();
  f.createdUnixSeconds = reader.readU64();
  for (uint32_t* value : {&f.windowId, &f.tabId, &f.paneId, &f.creatorClientId, &f.generation}) *value = reader.readU32();
  for (uint64_t* value : {&f.driverGeneration, &f.driverChangedAt, &f.resizeCount, &f.lastOutput, &f.owedSince,
                          &f.effectEpoch, &f.viewGeometryTail, &f.lastFullPublication}) {
    *value = reader.readU64();
  }
  f.switchDue = reader.readOptionalU64();
  for (bool* value : {&f.sizeWanted, &f.paneModesTracked, &f.owedSinceKnown}) *value = reader.readBool();
  f.drivingClientId = reader.readU32();
  f.driverKind = reader.readU8();
  f.highestDriverKind = reader.readU8();
  f.geometryChanged = reader.readBool();
  f.changed = reader.readBool();
  if (reader.readBool()) {
    // Rows get their own statement to keep them visibly ahead of the columns in reading order.
    const uint16_t rows = reader.readU16();
    f.size = std::pair<uint16_t, uint16_t>{rows, reader.readU16()};
  }
  f.grantHeld = reader.readBool();
  f.viewerCounter = reader.readU64();
  if (reader.readBool()) {
    PaneFieldsRecord::Driver driver;
    driver.identity = reader.readU128();
    driver.geometryHead = reader.readU64();
    driver.geometryMiddle = reader.readU64();
    f.driver = driver;
  }
  f.outputSince = reader.readOptionalU64();
  if (reader.readBool()) f.preferredIdentity = reader.readU128();
  f.agentAttachment = reader.readOptionalU64();
  for (uint32_t* value : {&f.designatedDriverId, &f.effectReceiverId, &f.inputControlsWord}) *value = reader.readU32();
  f.exited = reader.readBool();
  f.foregroundName = readFieldText(reader);
  f.foregroundChanges = reader.readU32();
  if (reader.readBool()) {
    TerminalModeSnapshot modes;
    modes.echoOff = reader.readBool();
    modes.atPrompt = reader.readBool();
    modes.interruptChar = reader.readOptionalU8();
    modes.quitChar = reader.readOptionalU8();
    modes.suspendChar = reader.readOptionalU8();
    modes.value = reader.readU32();
    f.paneModes = modes;
  }
  const uint32_t reports = reader.readU32();
  // A report takes at least 22 bytes: four empty texts at 4 bytes of length each, two single bytes
  // and a 4-byte progress. With 100 bytes left, at most 4 reports can be real, so a false count is
  // refused before memory is reserved for it.
  if (!reader.ok || reports > kMaxPaneStatusReports || reports > reader.remaining() / 22) return refuse(1);
  f.statusReports.records.reserve(reports);
  for (uint32_t i = 0; i < reports && reader.ok; ++i) {
    StatusRecord record;
    for (TextBuffer* text : {&record.id, &record.app, &record.title, &record.message}) {
      const std::string bytes = readFieldText(reader);
      // Leaves only the loop over the texts. The half-read record is still appended, then the
      // outer loop stops on ok and the test after the path count refuses the whole record.
      if (!reader.ok) break;
      if (!text->assign(bytes.size(), bytes.data()).ok) return refuse(kStateRecordOutOfMemory);
    }
    record.state = reader.readU8();
    record.reason = reader.readU8();
    // The sign survives the unsigned trip: -1 is written as 0xFFFFFFFF and comes back as -1.
    record.progress = static_cast<int32_t>(reader.readU32());
    f.statusReports.records.push_back(std::move(record));
  }
  f.reportingOwnerState = reader.readU64();
  f.reserved = reader.readU32();
  for (std::string* text : {&f.foregroundDirectory, &f.summaryTitle, &f.summaryTitleAlt, &f.summaryProgram,
                            &f.summaryTty, &f.summaryProcessName}) {
    *text = readFieldText(reader);
  }
  f.hasCreatorPrincipal = reader.readBool();
  f.creatorPrincipal = readFieldText(reader);
  f.foregroundGroup = reader.readU32();
  f.foregroundValid = reader.readBool();
  f.origin = reader.readU32();
  f.workspaceName = readFieldText(reader);
  f.foregroundRunning = reader.readBool();
  f.sshDestination = readFieldText(reader);
  f.removeTemporaryFiles = reader.readBool();
  f.lingerForPersons = reader.readBool();
  f.lingerDeadline = reader.readU64();
  f.summaryDirectory = readFieldText(reader);
  f.lastListingMillis = reader.readU64();
  f.adopted = reader.readBool();
  const uint32_t paths = reader.readU32();
  // Also catches any read that failed since the reports. Each path needs at least its 4-byte
  // length, so 10 remaining bytes allow no more than 2 paths.
  if (!reader.ok || paths > kMaxPanePaths || paths > reader.remaining() / 4) return refuse(1);
  for (uint32_t i = 0; i < paths && reader.ok; ++i) f.temporaryFiles.push_back(readFieldText(reader));
  // Records before the erase character was carried keep its default.
  if (f.paneModes && version >= kFieldsEraseVersion) f.paneModes->eraseChar = reader.readOptionalU8();
  // Leftover bytes are refused as well as missing ones. The tighter limits apply here: a 300-byte
  // foregroundName is read without complaint but fails its bound of 255.
  if (!reader.ok || reader.remaining() != 0 || !checkPaneFields(f)) return refuse(1);
  result.ok = true;
  return result;
}

// Writes the run count, a key and byte count for each run, then all input as one blob. Runs of 3
// and 5 bytes must come with a blob of 8, or the decoder refuses the record.
StateRecordBytes encodePendingInputRecord(const InputQueueSnapshot& queue, uint64_t cap) {
  return encodeStateRecord(cap, [&](StateWriter& writer) {
    writer.writeU16(static_cast<uint16_t>(queue.segmentCount));
    for (uint64_t i = 0; i < queue.segmentCount && i < queue.segments.size(); ++i) {
      writer.writeU64(queue.segments[i].key);
      writer.writeU32(static_cast<uint32_t>(queue.segments[i].bytes));
    }
    writer.writeBlob(queue.bytes.get(), queue.length);
  });
}

DecodedPendingInput decodePendingInputRecord(std::span<const uint8_t> record) {
  DecodedPendingInput result;
  const StateRecordView checked = checkStateRecord(record, kPendingInputRecordBound);
  if (!checked.ok) {
    result.status = checked.status;
    return result;
  }
  ByteReader reader(checked.record);
  (void)reader.readU16();
  // The version word ahead of the count is read and dropped, since nothing in this layout depends
  // on it.
  const uint16_t count = reader.readU16();
  if (!reader.ok) return refusedInput(kStateRecordMalformed);
  if (count > kMaxPendingRuns) return refusedInput(kStateRecordTooLarge);
  std::array<PendingInputQueue::Segment, PendingInputQueue::kMaxSegments> runs{};
  // 64 bits wide, so adding 32-bit run sizes cannot wrap before the limit is tested.
  uint64_t total = 0;
  for (uint16_t i = 0; i < count; ++i) {
    runs[i].key = reader.readU64();
    runs[i].bytes = reader.readU32();
    // Empty runs are refused, and so are neighbours sharing a key, which belong in one run. Keys
    // 7, 9, 7 pass; 7, 7 do not.
    if (!reader.ok || runs[i].bytes == 0 || (i > 0 && runs[i - 1].key == runs[i].key)) {
      return refusedInput(kStateRecordMalformed);
    }
    total += runs[i].bytes;
    if (total > kMaxPendingInputBytes) return refusedInput(kStateRecordMalformed);
  }
  const uint32_t length = reader.readU32();
  // The blob's length must repeat the sum of the runs, so every input byte belongs to exactly one
  // run. No runs with length 0 is a valid empty queue.
  if (!reader.ok || length != total) return refusedInput(kStateRecordMalformed);
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  if (!reader.ok || reader.remaining() != 0) return refusedInput(kStateRecordMalformed);
  result.queue = makeInputQueueSnapshot(bytes.data(), bytes.size(), runs.data(), count);
  // Every rule the snapshot checks held above: only the copy can have failed.
  if (!result.queue.valid) result.status = kStateRecordOutOfMemory;
  // Success leaves status at 0, which is also the code for a newer record, so callers must look at
  // queue.valid first.
  return result;
}

}  // namespace talvenrik
