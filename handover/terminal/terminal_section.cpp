/*
 * Carries a terminal's scalar settings, texts, shell history, trigger table and last-print record
 * into one framed record and back. Capture flattens a live terminal into a block, the block check
 * bounds it, and the writer then puts it out in wire order; decoding runs the same field visitors
 * in the other direction and ends with the same check. Texts in the block are borrowed views, into
 * the terminal on capture and into the record bytes on decode, so their source must stay alive and
 * unchanged while the block is used. The trigger table and the print record stay outside the
 * block: capture leaves them in the terminal, while decoding validates them and keeps their byte
 * ranges, from which the two functions at the end rebuild them.
 */
#include "handover/terminal/terminal_section.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/byte_codec.h"
#include "handover/records/state_cell.h"
#include "terminal/parser/print_transaction.h"
#include "terminal/parser/terminal.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik {

namespace {

// One above the largest byte, so success cannot be mistaken for a refusal status. Compare against
// it before narrowing to uint8_t, because 256 would turn into 0 there.
inline constexpr uint16_t kSectionDone = 256;

// Version gates of the fields that came later.
inline constexpr uint16_t kSecondSizingSince = 7;
// Below this version the two reported values are not left at their defaults: decodeTerminalSection
// derives them from progressState and progressPercent.
inline constexpr uint16_t kReportedProgressSince = 11;
// Gates a whole group, its count byte included, so an older record has nothing at that place. The
// same holds for the print checkpoint and the effects group.
inline constexpr uint16_t kPromptStackSince = 15;
inline constexpr uint16_t kPrintCheckpointSince = 21;
inline constexpr uint16_t kScreenSaverSince = 22;
inline constexpr uint16_t kConcealSince = 23;
inline constexpr uint16_t kEffectsSince = 25;
inline constexpr uint16_t kColourAssignmentSince = 26;
inline constexpr uint16_t kLineLimitSince = 27;
inline constexpr uint16_t kApplicationIdSince = 28;
inline constexpr uint16_t kAttributeColoursSince = 29;
inline constexpr uint16_t kPasswordModeSince = 2;

// These three limits are applied on both sides, by printCheckpointCarried before writing and by
// readPrintRecord on reading. Lowering one makes records written under the old value unreadable.
inline constexpr uint64_t kCheckpointCellLimit = 4202496;
inline constexpr uint64_t kCheckpointAttributeLimit = 1052676;
inline constexpr uint64_t kCheckpointSpanLimit = 4104;
// Divisor that turns the bytes left in a record into the largest cell count they could hold, so an
// impossible count is refused before memory is grown for it.
inline constexpr uint64_t kCheckpointCellBytes = 33;
// The exact wire size of one span: two flags (2), six u32 (24), two flags (2), two u32 (8), one
// u64 (8), one flag (1) and a row word (3) make 48. Change it together with the span loops of the
// print record's writer and reader.
inline constexpr uint64_t kCheckpointSpanBytes = 48;

// Reads section fields from the section's version on: a field the version
// lacks keeps its default.
struct SectionFieldReader {
  // A reference, so the visitors and the direct reads in decodeTerminalSection advance one shared
  // position and can be mixed freely.
  ByteReader& reader;
  uint16_t version;

  // A field that fails this gate consumes no bytes. That keeps the fields after it aligned when an
  // older record is read.
  [[nodiscard]] bool has(uint16_t since) const { return version >= since; }
  template <class T>
  void u8(T& field, uint16_t since = 1) {
    if (has(since)) field = static_cast<T>(reader.readU8());
  }
  template <class T>
  void boolean(T& field, uint16_t since = 1) {
    if (has(since)) field = static_cast<T>(reader.readBool() ? 1 : 0);
  }
  template <class T>
  void u16(T& field, uint16_t since = 1) {
    if (has(since)) field = static_cast<T>(reader.readU16());
  }
  template <class T>
  void u32(T& field, uint16_t since = 1) {
    if (has(since)) field = static_cast<T>(reader.readU32());
  }
  void u64(uint64_t& field, uint16_t since = 1) {
    if (has(since)) field = reader.readU64();
  }
  // Skips the whole block when the version lacks it. A short read leaves the destination
  // untouched, and the count test keeps memcpy away from an empty view.
  void raw(void* bytes, uint64_t count, uint16_t since = 1) {
    if (!has(since)) return;
    const std::span<const uint8_t> view = reader.readSpan(count);
    if (view.size() == count && count > 0) std::memcpy(bytes, view.data(), count);
  }
  // Stores a view into the record, not a copy, so the decoded block must not outlive the bytes it
  // was read from.
  void text(SectionText& field, uint32_t limit) {
    const std::span<const uint8_t> view = reader.readLengthPrefixed(limit);
    field = {view.data(), static_cast<uint32_t>(view.size())};
  }
};

// Writes the same fields; a version-30 writer writes every one.
struct SectionFieldWriter {
  StateWriter& writer;
  // Set lower only through writeTerminalModesAs. The gates then leave out the same fields that a
  // reader of that version would not look for.
  uint16_t version = kStateRecordVersion;

  // Must stay the same test as the reader's, or the two sides would disagree about which fields
  // are on the wire.
  [[nodiscard]] bool has(uint16_t since) const { return version >= since; }
  template <class T>
  void u8(const T& field, uint16_t since = 1) {
    if (has(since)) writer.writeU8(static_cast<uint8_t>(field));
  }
  template <class T>
  void boolean(const T& field, uint16_t since = 1) {
    // Writes the byte as it stands, without reducing it to 0 or 1. Capture therefore normalises
    // its flags with a comparison against zero before they get here.
    if (has(since)) writer.writeU8(static_cast<uint8_t>(field));
  }
  template <class T>
  void u16(const T& field, uint16_t since = 1) {
    if (has(since)) writer.writeU16(static_cast<uint16_t>(field));
  }
  template <class T>
  void u32(const T& field, uint16_t since = 1) {
    if (has(since)) writer.writeU32(static_cast<uint32_t>(field));
  }
  void u64(const uint64_t& field, uint16_t since = 1) {
    if (has(since)) writer.writeU64(field);
  }
  void raw(const void* bytes, uint64_t count, uint16_t since = 1) {
    if (has(since)) writer.writeBytes(static_cast<const uint8_t*>(bytes), count);
  }
  // The limit is ignored here and is a parameter just so that both field classes fit one visitor.
  // Lengths have been bounded by the block check before anything is written.
  void text(const SectionText& field, uint32_t) {
    writer.writeU32(field.length);
    writer.writeBytes(field.data, field.length);
  }
};

// The fixed fields, in wire order, with the version that brought each.
template <class Fields, class Record>
void visitFixedFields(Fields& f, Record& r) {
  // One template serves both directions: the writer passes a const record and the reader a mutable
  // one, so the order is stated once. Signed values travel as their bit pattern, and a row of -1
  // goes out as 0xFFFFFFFF and is cast back to -1. A new field needs its own version gate wherever
  // it is put, otherwise older records shift by its size.
  f.u32(r.notedCursorRow);
  f.boolean(r.printing);
  f.boolean(r.deferredLineFeeds);
  f.boolean(r.deferredRowScrolls);
  f.u32(r.reportedAmbiguousWidth);
  f.u32(r.syncOffCount);
  f.u32(r.cursorHideCount);
  f.boolean(r.outputLogging);
  f.u8(r.repliesMuted);
  f.boolean(r.allowTitleOps);
  f.boolean(r.allowFontOps);
  f.boolean(r.allowColorOps);
  f.boolean(r.allowWindowOps);
  f.boolean(r.allowTcapOps);
  f.boolean(r.allowMouseOps);
  f.boolean(r.allowPasteControls);
  f.boolean(r.passwordDetection);
  f.u8(r.bellStyle);
  f.boolean(r.textSizing);
  // Older records have no byte for this; decodeTerminalSection copies textSizing into it for them.
  f.boolean(r.textSizing2, kSecondSizingSince);
  f.u8(r.oscPermissionLevel);
  f.boolean(r.clipboardEnabled);
  f.u8(r.clipboardReadPolicy);
  f.u8(r.clipboardWritePolicy);
  f.boolean(r.ownerSwitch);
  f.u16(r.locatorRow);
  f.u16(r.locatorColumn);
  f.u8(r.locatorButtons);
  f.u16(r.ownerTextWidth);
  f.u16(r.ownerTextHeight);
  // Capture assigns nothing to this field, so the value from the reset goes out. Its four bytes
  // still have to be written to keep the following fields in place.
  f.u32(r.reserved1);
  f.boolean(r.screenSaverRunning, kScreenSaverSince);
  f.u32(r.screenSaverStart, kScreenSaverSince);
  f.u32(r.cursorLinger);
  f.u32(r.cursorBlinkRate);
  f.boolean(r.cursorBlinkDefault);
  f.u8(r.cursorShape);
  f.u8(r.cursorMotion);
  f.u32(r.cursorMotionDuration);
  // Six u16 values in the order capture fills them: cell width and height, text area width and
  // height, then screen width and height.
  for (auto& value : r.pixelGeometry) f.u16(value);
  f.boolean(r.iconified);
  for (auto& value : r.windowPosition) f.u32(value);
  f.boolean(r.fontRequestQueued);
  f.u32(r.progressUpdates);
  f.u32(r.metadataChanges);
  f.u32(r.attentionCount);
  f.boolean(r.directoryChanged);
  f.boolean(r.bellFlag);
  f.u32(r.reserved2);
  f.u32(r.lastExitStatus);
  f.u32(r.completedCommands);
  for (auto& value : r.exitStatuses) f.u32(value);
  f.u32(r.startedCommands);
  for (auto& value : r.startedNumbers) f.u32(value);
  f.boolean(r.commandRunning);
  f.u32(r.commandStart);
  for (auto& value : r.durations) f.u32(value);
  f.u32(r.markRow);
  f.boolean(r.promptInput);
  f.boolean(r.promptFlag);
  f.u32(r.commandLines);
  for (auto& value : r.directoryBookkeeping) f.u32(value);
  for (auto& value : r.titleBookkeeping) f.u32(value);
  f.u8(r.progressState);
  f.u8(r.progressPercent);
  f.u32(r.reportedProgressState, kReportedProgressSince);
  f.u32(r.reportedProgressPercent, kReportedProgressSince);
  f.u8(r.indicatorSet);
  for (auto& value : r.indicatorBytes) f.u8(value);
  // The whole fixed array travels and the used length follows as a byte, so the size on the wire
  // does not depend on the text.
  f.raw(r.indicatorText.data(), r.indicatorText.size());
  f.u8(r.indicatorLength);
  f.u8(r.tabColourSet);
  for (auto& value : r.tabColour) f.u8(value);
  f.boolean(r.bellPending);
  f.boolean(r.notificationPending);
  f.u32(r.blockRequestSerial);
  f.boolean(r.passwordMode, kPasswordModeSince);
  f.boolean(r.answerbackConcealed, kConcealSince);
  // The two foreground indexes came with version 26; the two background
  // indexes were there before (and are read as not assigned below 26).
  f.u16(r.colourAssignments[0], kColourAssignmentSince);
  f.u16(r.colourAssignments[1]);
  f.u16(r.colourAssignments[2], kColourAssignmentSince);
  f.u16(r.colourAssignments[3]);
  f.u32(r.lineLimit, kLineLimitSince);
  f.u8(r.implicitMovement, kLineLimitSince);
  f.u32(r.linePosition, kLineLimitSince);
  f.raw(r.applicationId.data(), r.applicationId.size(), kApplicationIdSince);
  f.u8(r.applicationIdLength, kApplicationIdSince);
  // Below the gate this loop still runs but moves no bytes; the decoder then marks the pairs as
  // unassigned.
  for (auto& pair : r.attributeColours) {
    f.u16(pair[0], kAttributeColoursSince);
    f.u16(pair[1], kAttributeColoursSince);
  }
}

// Groups 3 to 8: texts, user variables, pending output, gates, the ring
// (in slot order from its start) and the font request.
template <class Fields, class Record>
void visitTextGroups(Fields& f, Record& r) {
  // The index ties a text to its limit and to its place in capture's text list. Reordering one of
  // the three without the others would put a text in the wrong slot.
  for (int32_t i = 0; i < kSectionTexts; ++i) f.text(r.texts[i], kSectionTextLimits[i]);
  // Unset variables are written too, so a variable keeps its slot number across the transfer.
  for (auto& variable : r.userVariables) {
    f.boolean(variable.set);
    f.text(variable.name, kSectionUserNameLimit);
    f.text(variable.value, kSectionUserValueLimit);
  }
  f.text(r.replies, kSectionReplyLimit);
  f.text(r.longReplies, kSectionLongReplyLimit);
  f.text(r.clipboardRequest, kSectionClipboardRequestLimit);
  f.u32(r.oscAllowCount);
  // The full array goes out whatever the count says, which keeps the layout fixed. Entries beyond
  // the count are carried along but not examined by the block check.
  for (auto& value : r.oscAllow) f.u32(value);
  f.u32(r.oscDenyCount);
  for (auto& value : r.oscDeny) f.u32(value);
  f.u32(r.dcsAllowCount);
  f.raw(r.dcsAllow, sizeof(r.dcsAllow));
  f.u32(r.dcsDenyCount);
  f.raw(r.dcsDeny, sizeof(r.dcsDeny));
  f.u32(r.apcAllowCount);
  f.raw(r.apcAllow, sizeof(r.apcAllow));
  f.u32(r.apcDenyCount);
  f.raw(r.apcDeny, sizeof(r.apcDeny));
  for (auto& value : r.gateSwitches) f.boolean(value);
}

// A double has no field method of its own, so its 64-bit pattern is moved instead and arrives bit
// for bit: a size of 12.0 travels as 0x4028000000000000. The block check later refuses patterns
// that are not finite.
template <class Fields, class Record>
void visitFontGroup(Fields& f, Record& r) {
  f.text(r.fontRequest, kSectionFontNameLimit);
  uint64_t sizeBits = 0;
  std::memcpy(&sizeBits, &r.fontSize, sizeof(sizeBits));
  f.u64(sizeBits);
  // Copies back only when reading. For the writer the record is const, so this statement must be
  // discarded at compile time for the template to build.
  if constexpr (!std::is_const_v<Record>) std::memcpy(&r.fontSize, &sizeBits, sizeof(sizeBits));
  for (auto& serial : r.fontSerials) f.u64(serial);
  f.u32(r.typographyEpoch);
  f.u16(r.typographySubscriber);
}

// Runs only after a present flag of 1. The font slots are walked in full, not just the first
// fontCount, so the group has one fixed size.
template <class Fields, class Facts>
void visitFacts(Fields& f, Facts& facts) {
  f.u16(facts.cellWidth);
  f.u16(facts.cellHeight);
  for (auto& value : facts.metrics) f.u16(value);
  f.u8(facts.flag);
  f.u8(facts.fontCount);
  for (auto& font : facts.fonts) {
    f.raw(font.name.data(), font.name.size());
    f.u8(font.nameLength);
    f.u8(font.byte1);
    f.u8(font.byte2);
    for (auto& value : font.values) f.u16(value);
    for (auto& value : font.table) f.u16(value);
  }
}

// Used for live entries only; the count byte before them is handled by the caller. The aid is
// borrowed like the other texts, and the two rows may be -1.
template <class Fields, class Entry>
void visitPromptEntry(Fields& f, Entry& e) {
  f.text(e.aid, kSectionAidLimit);
  f.u32(e.row);
  f.u32(e.markRow);
  f.u32(e.screenGeneration);
  f.u64(e.historyGeneration);
  f.u32(e.startTime);
  f.boolean(e.commandRunning);
  f.boolean(e.inUse);
  f.boolean(e.promptInput);
  f.boolean(e.secondPrompt);
  f.u16(e.promptState);
}

// Both ids are on the wire even when their flags are clear. Capture writes 0 for an absent id, and
// the decoder refuses an absent id that is not 0.
template <class Fields, class Effects>
void visitEffects(Fields& f, Effects& e) {
  f.boolean(e.targetEnabled);
  f.boolean(e.sourceEnabled);
  f.u64(e.requestCount);
  f.boolean(e.hasTargetId);
  f.u32(e.targetId);
  f.boolean(e.hasSourceId);
  f.u32(e.sourceId);
  f.text(e.targetTypes, kSectionEffectTypesLimit);
  f.text(e.targetOptions, kSectionEffectOptionsLimit);
  f.text(e.sourceOptions, kSectionEffectOptionsLimit);
}

// --- The trigger table ---

void writeSectionPattern(StateWriter& writer, const BytePattern& pattern) {
  // A pattern takes four bytes and then 35 for a node: type, quantifier, 32 bytes of class bits
  // and a character. Three nodes therefore make 109 bytes. The count fits its byte because
  // sectionTriggersCarried has already bounded it. The valid mark is not written, since the reader
  // sets it itself.
  writer.writeU8(static_cast<uint8_t>(pattern.nodeCount));
  writer.writeU8(pattern.caseFolding);
  writer.writeU8(pattern.anchoredStart);
  writer.writeU8(pattern.anchoredEnd);
  for (int32_t i = 0; i < pattern.nodeCount; ++i) {
    const PatternNode& node = pattern.nodes[i];
    writer.writeU8(node.type);
    writer.writeU8(node.quantifier);
    writer.writeBytes(node.classBits, sizeof(node.classBits));
    writer.writeU8(node.character);
  }
}

// Returns the slot size when no terminator is found, which callers treat as a name that does not
// fit. A slot starting with a, b, c and a zero byte gives 3.
uint32_t sectionNameLength(const char* name, uint32_t slot) {
  const void* end = std::memchr(name, 0, slot);
  return end == nullptr ? slot : static_cast<uint32_t>(static_cast<const char*>(end) - name);
}

// Expects a table that sectionTriggersCarried has accepted, since the counts are narrowed to bytes
// and used as loop bounds without a further test. Names are written with their length and without
// the terminator.
void writeSectionTriggers(StateWriter& writer, const TriggerTable& table) {
  writer.writeU8(static_cast<uint8_t>(table.triggerCount));
  writer.writeU8(static_cast<uint8_t>(table.classCount));
  for (int32_t i = 0; i < table.triggerCount; ++i) {
    writer.writeU8(table.triggers[i].kind);
    const uint32_t length = sectionNameLength(table.triggers[i].text, kTriggerTextSize);
    writer.writeU32(length);
    writer.writeBytes(reinterpret_cast<const uint8_t*>(table.triggers[i].text), length);
    writeSectionPattern(writer, table.triggerPatterns[i]);
  }
  for (int32_t i = 0; i < table.classCount; ++i) {
    const uint32_t length = sectionNameLength(table.classNames[i], kCharacterClassNameSize);
    writer.writeU32(length);
    writer.writeBytes(reinterpret_cast<const uint8_t*>(table.classNames[i]), length);
    writeSectionPattern(writer, table.classPatterns[i]);
  }
}

// A table the section can carry: counts within their slots, kinds and names
// that fit, every pattern a compiled one of kinds 1 to 4.
bool sectionTriggersCarried(const TriggerTable& table) {
  // The counts are signed and index fixed arrays below, so both ends of the range are tested
  // before the first loop.
  if (table.triggerCount < 0 || table.triggerCount > kMaxTriggers) return false;
  if (table.classCount < 0 || table.classCount > kMaxCharacterClasses) return false;
  const auto patternCarried = [](const BytePattern& pattern) {
    // The same node bound as in readSectionPattern, so a table that passes here is not refused for
    // its size on the other side.
    if (pattern.nodeCount < 0 || pattern.nodeCount >= kPatternNodeSlots || !pattern.isValid()) return false;
    for (int32_t i = 0; i < pattern.nodeCount; ++i) {
      const uint8_t type = pattern.nodes[i].type;
      if (type < kPatternLiteral || type > kPatternNotInSet || pattern.nodes[i].quantifier > kRepeatZeroOrOne)
        return false;
    }
    // These flags are written as raw bytes but read back as booleans, so larger values are refused
    // here.
    return pattern.caseFolding <= 1 && pattern.anchoredStart <= 1 && pattern.anchoredEnd <= 1;
  };
  for (int32_t i = 0; i < table.triggerCount; ++i) {
    if (table.triggers[i].kind > kMaxTriggerKind) return false;
    // A length equal to the slot size means the terminator is missing. The reader accepts at most
    // one byte less than the slot, so such a name could not be restored.
    if (sectionNameLength(table.triggers[i].text, kTriggerTextSize) == kTriggerTextSize) return false;
    if (!patternCarried(table.triggerPatterns[i])) return false;
  }
  for (int32_t i = 0; i < table.classCount; ++i) {
    if (sectionNameLength(table.classNames[i], kCharacterClassNameSize) == kCharacterClassNameSize) return false;
    if (!patternCarried(table.classPatterns[i])) return false;
  }
  return true;
}

// With a null pattern this only validates and steps over the bytes; with a target it also fills
// it. Both uses share the same tests, so bytes that pass the dry walk pass again when the table is
// built.
bool readSectionPattern(ByteReader& reader, BytePattern* pattern) {
  const uint8_t count = reader.readU8();
  const bool folding = reader.readBool();
  const bool start = reader.readBool();
  const bool end = reader.readBool();
  // The count is tested before it is used to index the node array. Nothing has been stored in the
  // target at this point.
  if (!reader.ok || count >= kPatternNodeSlots) return false;
  if (pattern != nullptr) {
    std::memset(pattern, 0, sizeof(*pattern));
    pattern->nodeCount = count;
    pattern->caseFolding = folding ? 1 : 0;
    pattern->anchoredStart = start ? 1 : 0;
    pattern->anchoredEnd = end ? 1 : 0;
  }
  for (uint8_t i = 0; i < count; ++i) {
    const uint8_t type = reader.readU8();
    const uint8_t quantifier = reader.readU8();
    const std::span<const uint8_t> bits = reader.readSpan(32);
    const uint8_t character = reader.readU8();
    // The reader's state has to be tested before the copy below, because a record that ends early
    // may not give the full 32 bytes.
    if (!reader.ok || type < kPatternLiteral || type > kPatternNotInSet || quantifier > kRepeatZeroOrOne) return false;
    if (pattern != nullptr) {
      PatternNode& node = pattern->nodes[i];
      node.type = type;
      node.quantifier = quantifier;
      std::memcpy(node.classBits, bits.data(), sizeof(node.classBits));
      node.character = character;
    }
  }
  // Set last, after the earlier memset cleared it, so a pattern whose nodes failed halfway is not
  // left marked as valid.
  if (pattern != nullptr) pattern->valid = 1;
  return true;
}

// An embedded zero byte is refused because the slot is measured by its terminator later: the four
// bytes a, b, zero, c would come back as a name of length 2. No terminator is written here; the
// table must have been zeroed first, and the limit must leave one byte of the slot free.
bool readSectionName(ByteReader& reader, uint32_t limit, char* slot) {
  const std::span<const uint8_t> name = reader.readLengthPrefixed(limit);
  if (!reader.ok || std::memchr(name.data(), 0, name.size()) != nullptr) return false;
  if (slot != nullptr && !name.empty()) std::memcpy(slot, name.data(), name.size());
  return true;
}

// Like its helpers, it takes a null table to mean check only. After a false return the table may
// be partly filled and should be dropped.
bool readTriggerTableBody(ByteReader& reader, TriggerTable* table) {
  const uint8_t triggers = reader.readU8();
  const uint8_t classes = reader.readU8();
  if (!reader.ok || triggers > kMaxTriggers || classes > kMaxCharacterClasses) return false;
  if (table != nullptr) {
    // Clearing the table supplies the terminators that readSectionName does not write and leaves
    // unused slots at zero.
    std::memset(table, 0, sizeof(*table));
    table->triggerCount = triggers;
    table->classCount = classes;
  }
  for (uint8_t i = 0; i < triggers; ++i) {
    const uint8_t kind = reader.readU8();
    if (!reader.ok || kind > kMaxTriggerKind) return false;
    if (table != nullptr) table->triggers[i].kind = kind;
    if (!readSectionName(reader, kTriggerTextSize - 1, table ? table->triggers[i].text : nullptr)) return false;
    if (!readSectionPattern(reader, table ? &table->triggerPatterns[i] : nullptr)) return false;
  }
  for (uint8_t i = 0; i < classes; ++i) {
    if (!readSectionName(reader, kCharacterClassNameSize - 1, table ? table->classNames[i] : nullptr)) return false;
    if (!readSectionPattern(reader, table ? &table->classPatterns[i] : nullptr)) return false;
  }
  return true;
}

// --- The print checkpoint: the record CCH takes the last character back by ---

bool isScalar(uint32_t codePoint) { return codePoint <= 0x10FFFF; }

// A saved row's attributes travel in three bytes: its line size, its row
// flags and its prompt marks; the fourth byte of the row word is never used.
void writeRowWord(StateWriter& w, uint32_t word) {
  // The wire order differs from the order in the word, where the marks sit in bits 8 to 15 and the
  // flags in bits 16 to 23. The word 0x00050201 goes out as the bytes 1, 5, 2.
  w.writeU8(static_cast<uint8_t>(word));
  w.writeU8(static_cast<uint8_t>(word >> 16));
  w.writeU8(static_cast<uint8_t>(word >> 8));
}

// The bytes 1, 5, 2 give back 0x00050201. The word is stored before the range test, so it must not
// be used when the result is false. The flags byte has no range of its own.
bool readRowWord(ByteReader& reader, uint32_t* word) {
  const uint8_t size = reader.readU8();
  const uint8_t flags = reader.readU8();
  const uint8_t marks = reader.readU8();
  if (word != nullptr) *word = uint32_t{size} | uint32_t{marks} << 8 | uint32_t{flags} << 16;
  return reader.ok && size <= 3 && marks <= 15;
}

// The writer would silently drop a non-zero fourth byte, so such a word is refused beforehand. The
// size and marks bounds are the ones readRowWord applies.
bool rowWordCarried(uint32_t word) { return (word & 0xFF) <= 3 && ((word >> 8) & 0xFF) <= 15 && (word >> 24) == 0; }

// The saved cells as the record carries them: a dropped scrollback line the
// record still holds by reference goes after the cells it copied.
uint64_t checkpointCellCount(const PrintTransaction& t) {
  // With 200 copied cells and a held line of 80 the total is 280, and the held line starts at
  // index 200. A negative held count adds nothing.
  return t.cells.count + (t.heldCells != nullptr ? static_cast<uint64_t>(std::max(t.heldCount, 0)) : 0);
}

// Whether the record is one the section can carry as it stands; one that is
// not travels as no record (CCH after the handover then does nothing).
bool printCheckpointCarried(const PrintTransaction& t) {
  // These tests match the ones in readPrintRecord and must change with them, because a record the
  // reader refuses makes the whole section fail. Refusing here costs only the checkpoint. The
  // screen size comes first since the later row and column bounds depend on it.
  if (!t.valid || t.rows < 1 || t.rows > 1024 || t.columns < 1 || t.columns > 1024) return false;
  if (t.cursorColumn < 0 || t.cursorColumn >= t.columns || t.cursorRow < 0 || t.cursorRow >= t.rows) return false;
  if (t.singleShift != 0 && t.singleShift != 2 && t.singleShift != 3) return false;
  // -1 is the one value allowed outside the screen's rows.
  if (t.triggerRow < -1 || t.triggerRow >= t.rows) return false;
  if (t.scrollRecord.top < 0 || t.scrollRecord.bottom < 0) return false;
  const LastCluster& cluster = t.lastCluster;
  // The valid and buffer bytes are written unchanged, so they are held to 0 and 1 here. The count
  // bound also keeps the code point loop below inside its array.
  if (cluster.valid > 1 || cluster.buffer > 1 || cluster.count < 0 || cluster.count > kLastClusterCodePoints) return false;
  // The position is only held to the screen when the cluster is marked valid; otherwise it may lie
  // outside and still travel.
  if (cluster.valid && (cluster.row < 0 || cluster.row >= t.rows || cluster.column < 0 || cluster.column >= t.columns))
    return false;
  if (cluster.cursorColumn < 0 || cluster.cursorRow < 0 || !isScalar(cluster.lastCodePoint)) return false;
  for (int32_t i = 0; i < cluster.count; ++i) {
    if (!isScalar(cluster.codePoints[i])) return false;
  }
  if (cluster.state.pictographic > 1 || cluster.state.zwjAfterPictographic > 1 || cluster.state.conjunct > 2) return false;
  const LastSequence& last = t.lastSequence;
  if (last.kind > 4 || last.count < 1 || last.count > 65535 || !isScalar(last.codePoint) ||
      !isScalar(last.storedCodePoint) || !isScalar(last.companionCodePoint)) {
    return false;
  }
  // Held cells are included, so the span bounds below are checked against the combined list that
  // will actually be written.
  const uint64_t cells = checkpointCellCount(t);
  if (cells > kCheckpointCellLimit || t.rowWords.count > kCheckpointAttributeLimit ||
      t.spans.count > kCheckpointSpanLimit) {
    return false;
  }
  for (uint64_t i = 0; i < t.rowWords.count; ++i) {
    if (!rowWordCarried(t.rowWords.data[i])) return false;
  }
  for (uint64_t i = 0; i < t.spans.count; ++i) {
    const PrintSpanRecord& span = t.spans.data[i];
    // The held line has no place in the copied cells, so its span is given the index where the
    // writer will append it. writePrintCheckpoint repeats this expression, and the two must stay
    // equal.
    const uint64_t droppedFirst =
        t.heldCells != nullptr && i == t.heldSpan ? t.cells.count : static_cast<uint64_t>(std::max(span.droppedFirstCell, 0));
    if (span.row < 0 || span.row >= t.rows || span.firstColumn < 0 || span.firstColumn >= t.columns) return false;
    // Subtracting the first column avoids adding two values that might overflow: on 80 columns, a
    // span starting at column 70 may cover at most 10 cells.
    if (span.cellCount < 0 || span.cellCount > t.columns - span.firstColumn) return false;
    // The sum is formed in 64 bits so that it cannot wrap and slip under the total.
    if (span.firstCell < 0 || static_cast<uint64_t>(span.firstCell) + static_cast<uint64_t>(span.cellCount) > cells)
      return false;
    if (span.firstRowWord < 0 || static_cast<uint64_t>(span.firstRowWord) >= t.rowWords.count) return false;
    if (span.statusLine != t.statusLineActive || span.statusLine > 1) return false;
    if (span.droppedCellCount < 0 || span.droppedCellCount > 1024 || droppedFirst + span.droppedCellCount > cells)
      return false;
    if (span.droppedLineAttribute > 3 || span.droppedPromptMarks > 15 || span.headContinues > 1) return false;
    if (span.scrolled) {
      // A scrolled span describes whole rows of the main area and needs one saved row word for a
      // row. Rows 2 to 5 with a first word of 10 use words 10 to 13, so at least 14 must be
      // present.
      if (span.firstColumn != 0 || span.cellCount != t.columns || span.statusLine || span.lastRow < span.row ||
          span.lastRow >= t.rows ||
          static_cast<uint64_t>(span.firstRowWord) + static_cast<uint64_t>(span.lastRow - span.row + 1) >
              t.rowWords.count) {
        return false;
      }
      // A line can only have been pushed into the scrollback when the full height of the primary
      // screen moved, so a partial region or the other buffer is a contradiction.
      if (span.linePushed && (span.row != 0 || span.lastRow != t.rows - 1 || t.activeBuffer != 0)) return false;
      // A line is dropped as a result of a push, so a drop without one is refused.
      if (!span.linePushed && span.lineDropped) return false;
    } else if (span.linePushed || span.lineDropped) {
      return false;
    }
  }
  return true;
}

// Group 13 after its present flag, in the order readPrintRecord takes it.
void writePrintCheckpoint(StateWriter& w, const PrintTransaction& t) {
  // Flags are reduced to 0 or 1 here because the record in memory may hold other non-zero values.
  // The caller must have passed the record through printCheckpointCarried and written the present
  // flag.
  w.writeU8(t.activeBuffer != 0);
  w.writeU8(t.statusLineActive != 0);
  w.writeU8(t.wrapPending != 0);
  w.writeU32(static_cast<uint32_t>(t.rows));
  w.writeU32(static_cast<uint32_t>(t.columns));
  w.writeU32(static_cast<uint32_t>(t.cursorColumn));
  w.writeU32(static_cast<uint32_t>(t.cursorRow));
  w.writeU32(static_cast<uint32_t>(t.singleShift));
  // Signed fields are cast to u32 and back, so -1 survives the trip as 0xFFFFFFFF.
  w.writeU32(static_cast<uint32_t>(t.triggerRow));
  w.writeU8(t.scrollRecord.active != 0);
  w.writeU8(t.scrollRecord.mixed != 0);
  w.writeU32(static_cast<uint32_t>(t.scrollRecord.top));
  w.writeU32(static_cast<uint32_t>(t.scrollRecord.bottom));
  w.writeU64(static_cast<uint64_t>(t.scrollRecord.total));
  w.writeU8(t.alignedTabOverflow != 0);
  w.writeU8(t.nested != 0);
  const LastCluster& cluster = t.lastCluster;
  w.writeU8(cluster.valid);
  w.writeU32(static_cast<uint32_t>(cluster.row));
  w.writeU32(static_cast<uint32_t>(cluster.column));
  w.writeU8(cluster.buffer);
  w.writeU32(cluster.lastCodePoint);
  w.writeU32(static_cast<uint32_t>(cluster.cursorColumn));
  w.writeU32(static_cast<uint32_t>(cluster.cursorRow));
  w.writeU8(cluster.cursorWrapPending != 0);
  // The slots are written in full regardless of the count, which follows them. The reader consumes
  // the same array size, so that constant is part of the layout.
  for (const uint32_t codePoint : cluster.codePoints) w.writeU32(codePoint);
  w.writeU32(static_cast<uint32_t>(cluster.count));
  w.writeU8(cluster.state.riCount);
  w.writeU8(cluster.state.pictographic);
  w.writeU8(cluster.state.zwjAfterPictographic);
  w.writeU8(cluster.state.previousProperty);
  w.writeU8(cluster.state.conjunct);
  const LastSequence& last = t.lastSequence;
  w.writeU8(last.kind);
  w.writeU32(static_cast<uint32_t>(last.count));
  w.writeU32(last.codePoint);
  w.writeU32(last.storedCodePoint);
  w.writeU32(last.companionCodePoint);
  // The last two bytes are fixed zeros; the reader steps over them without looking at their
  // values.
  const uint8_t lastBytes[5] = {last.finalByte, last.intermediate1, last.intermediate2, 0, 0};
  w.writeBytes(lastBytes, sizeof lastBytes);
  // The grapheme list of the record's layout: this record keeps its
  // grapheme in the last cluster above.
  w.writeU32(0);
  // 150 zero bytes, the size the reader skips after the entry count. They must be written even
  // though the count is 0.
  static constexpr uint8_t kNoGrapheme[30 * 4 + 30] = {};
  w.writeBytes(kNoGrapheme, sizeof kNoGrapheme);
  w.writeU32(static_cast<uint32_t>(checkpointCellCount(t)));
  // Own cells first, held cells directly after: the held span's first index is computed as the
  // number of own cells, so swapping these two writes would point it at the wrong cells.
  w.writeCells(t.cells.data, t.cells.count);
  if (t.heldCells != nullptr) w.writeCells(t.heldCells, static_cast<uint64_t>(std::max(t.heldCount, 0)));
  w.writeU32(static_cast<uint32_t>(t.rowWords.count));
  for (uint64_t i = 0; i < t.rowWords.count; ++i) writeRowWord(w, t.rowWords.data[i]);
  w.writeU32(static_cast<uint32_t>(t.spans.count));
  for (uint64_t i = 0; i < t.spans.count; ++i) {
    const PrintSpanRecord& span = t.spans.data[i];
    // Recomputed instead of taken from the span, since the index stored there does not refer to
    // the list as it is written when the line is still held by reference.
    const uint64_t droppedFirst =
        t.heldCells != nullptr && i == t.heldSpan ? t.cells.count : static_cast<uint64_t>(std::max(span.droppedFirstCell, 0));
    w.writeU8(span.scrolled != 0);
    w.writeU8(span.statusLine != 0);
    w.writeU32(static_cast<uint32_t>(span.row));
    w.writeU32(static_cast<uint32_t>(span.firstColumn));
    w.writeU32(static_cast<uint32_t>(span.cellCount));
    w.writeU32(static_cast<uint32_t>(span.lastRow));
    w.writeU32(static_cast<uint32_t>(span.firstCell));
    w.writeU32(static_cast<uint32_t>(span.firstRowWord));
    w.writeU8(span.linePushed != 0);
    w.writeU8(span.lineDropped != 0);
    w.writeU32(static_cast<uint32_t>(span.droppedCellCount));
    w.writeU32(static_cast<uint32_t>(droppedFirst));
    w.writeU64(span.firstAbsolute);
    w.writeU8(span.headContinues != 0);
    // The dropped line's attributes are kept as separate bytes in a span, so they are packed into
    // the usual row word first and share its three-byte form.
    writeRowWord(w, uint32_t{span.droppedLineAttribute} | uint32_t{span.droppedPromptMarks} << 8 |
                        uint32_t{span.droppedFlags} << 16);
  }
}

// Group 13 after its present flag: the fixed part and the three vectors,
// each count bounded by its limit and by the bytes left. With `into`, the
// record is rebuilt there as it is read.
bool readPrintRecord(ByteReader& reader, PrintTransaction* into) {
  // Without a target the fixed part is parsed into this local record, so the checks below are the
  // same for both uses. The vectors are then only walked and nothing is allocated for them.
  PrintTransaction scratch;
  PrintTransaction& t = into != nullptr ? *into : scratch;
  t.activeBuffer = reader.readBool() ? 1 : 0;
  t.statusLineActive = reader.readBool() ? 1 : 0;
  t.wrapPending = reader.readBool() ? 1 : 0;
  t.rows = static_cast<int32_t>(reader.readU32());
  t.columns = static_cast<int32_t>(reader.readU32());
  t.cursorColumn = static_cast<int32_t>(reader.readU32());
  t.cursorRow = static_cast<int32_t>(reader.readU32());
  t.singleShift = static_cast<int32_t>(reader.readU32());
  t.triggerRow = static_cast<int32_t>(reader.readU32());
  t.scrollRecord.active = reader.readBool() ? 1 : 0;
  t.scrollRecord.mixed = reader.readBool() ? 1 : 0;
  t.scrollRecord.top = static_cast<int32_t>(reader.readU32());
  t.scrollRecord.bottom = static_cast<int32_t>(reader.readU32());
  t.scrollRecord.total = static_cast<int64_t>(reader.readU64());
  t.alignedTabOverflow = reader.readBool() ? 1 : 0;
  t.nested = reader.readBool() ? 1 : 0;
  LastCluster& cluster = t.lastCluster;
  cluster.valid = reader.readBool() ? 1 : 0;
  cluster.row = static_cast<int32_t>(reader.readU32());
  cluster.column = static_cast<int32_t>(reader.readU32());
  cluster.buffer = reader.readU8();
  cluster.lastCodePoint = reader.readU32();
  cluster.cursorColumn = static_cast<int32_t>(reader.readU32());
  cluster.cursorRow = static_cast<int32_t>(reader.readU32());
  cluster.cursorWrapPending = reader.readBool() ? 1 : 0;
  for (uint32_t& codePoint : cluster.codePoints) codePoint = reader.readU32();
  // The raw count is kept for the refusal below, while the stored one is clamped so that it cannot
  // run past the code point array.
  const uint32_t clusterCount = reader.readU32();
  cluster.count = static_cast<int32_t>(std::min<uint32_t>(clusterCount, kLastClusterCodePoints));
  cluster.state.riCount = reader.readU8();
  cluster.state.pictographic = reader.readBool() ? 1 : 0;
  cluster.state.zwjAfterPictographic = reader.readBool() ? 1 : 0;
  cluster.state.previousProperty = reader.readU8();
  cluster.state.conjunct = reader.readU8();
  LastSequence& last = t.lastSequence;
  last.kind = reader.readU8();
  // Kept unclamped for the same reason: 70000 would be stored as 65535 and look acceptable, but
  // the test on this raw value refuses it.
  const uint32_t lastCount = reader.readU32();
  last.count = static_cast<int32_t>(std::min<uint32_t>(lastCount, 65535));
  last.codePoint = reader.readU32();
  last.storedCodePoint = reader.readU32();
  last.companionCodePoint = reader.readU32();
  last.finalByte = reader.readU8();
  last.intermediate1 = reader.readU8();
  last.intermediate2 = reader.readU8();
  (void)reader.readSpan(2);
  // Up to 30 entries are accepted by count, but their contents are skipped and not restored.
  const uint32_t entryCount = reader.readU32();
  (void)reader.readSpan(30 * 4 + 30);
  // One test covers the whole fixed part; until here the values may come from a record that ended
  // early and must not be relied on.
  if (!reader.ok) return false;
  const int32_t rows = t.rows;
  const int32_t columns = t.columns;
  // The rows and columns were cast to signed, so a huge unsigned value shows up as negative and
  // fails the lower bound.
  if (rows < 1 || rows > 1024 || columns < 1 || columns > 1024) return false;
  if (t.cursorColumn < 0 || t.cursorColumn >= columns || t.cursorRow < 0 || t.cursorRow >= rows) return false;
  if (t.singleShift != 0 && t.singleShift != 2 && t.singleShift != 3) return false;
  if (t.triggerRow < -1 || t.triggerRow >= rows) return false;
  if (clusterCount > 16 || cluster.buffer > 1 || cluster.state.conjunct > 2) return false;
  if (cluster.valid && (cluster.row < 0 || cluster.row >= rows || cluster.column < 0 || cluster.column >= columns))
    return false;
  if (last.kind > 4 || entryCount > 30 || lastCount < 1 || lastCount > 65535) return false;
  if (!isScalar(cluster.lastCodePoint) || !isScalar(last.codePoint) || !isScalar(last.storedCodePoint) ||
      !isScalar(last.companionCodePoint)) {
    return false;
  }
  for (int32_t i = 0; i < cluster.count; ++i) {
    if (!isScalar(cluster.codePoints[i])) return false;
  }

  const uint32_t cells = reader.readU32();
  // Dividing the bytes left avoids a multiplication and rejects an impossible count before growTo
  // is called: 330 remaining bytes allow at most 10 cells.
  if (!reader.ok || cells > kCheckpointCellLimit || cells > reader.remaining() / kCheckpointCellBytes) return false;
  if (into != nullptr) {
    // Growing can fail, and that is reported like a malformed record. The count is raised only
    // after the cells have been read, so a failure does not leave unread cells counted.
    if (!t.cells.growTo(cells, kPrintTransactionCellLimit)) return false;
    if (!readStateCells(reader, t.cells.data, cells)) return false;
    t.cells.count = cells;
  } else if (!checkStateCells(reader, cells)) {
    return false;
  }
  const uint32_t words = reader.readU32();
  // Three is the wire size of a row word, so this is the same remaining-bytes bound as for the
  // cells.
  if (!reader.ok || words > kCheckpointAttributeLimit || words > reader.remaining() / 3) return false;
  if (into != nullptr && !t.rowWords.growTo(words, kPrintTransactionWordLimit)) return false;
  for (uint32_t i = 0; i < words; ++i) {
    if (!readRowWord(reader, into != nullptr ? &t.rowWords.data[i] : nullptr)) return false;
  }
  if (into != nullptr) t.rowWords.count = words;
  const uint32_t spans = reader.readU32();
  if (!reader.ok || spans > kCheckpointSpanLimit || spans > reader.remaining() / kCheckpointSpanBytes) return false;
  if (into != nullptr && !t.spans.growTo(spans, kPrintTransactionSpanLimit)) return false;
  for (uint32_t i = 0; i < spans; ++i) {
    // Filled as a local and copied into the record after its checks, so a refused span is not
    // stored.
    PrintSpanRecord span;
    span.scrolled = reader.readBool() ? 1 : 0;
    span.statusLine = reader.readBool() ? 1 : 0;
    span.row = static_cast<int32_t>(reader.readU32());
    span.firstColumn = static_cast<int32_t>(reader.readU32());
    span.cellCount = static_cast<int32_t>(reader.readU32());
    span.lastRow = static_cast<int32_t>(reader.readU32());
    // Read as unsigned and compared with the totals before being narrowed to the signed field, so
    // a large value is refused and cannot turn into a negative index.
    const uint32_t firstCell = reader.readU32();
    const uint32_t firstWord = reader.readU32();
    span.linePushed = reader.readBool() ? 1 : 0;
    span.lineDropped = reader.readBool() ? 1 : 0;
    const uint32_t droppedCount = reader.readU32();
    const uint32_t droppedFirst = reader.readU32();
    span.firstAbsolute = reader.readU64();
    span.headContinues = reader.readBool() ? 1 : 0;
    uint32_t droppedWord = 0;
    // The word is needed even when nothing is stored, because the read advances past its three
    // bytes and checks their ranges.
    if (!readRowWord(reader, &droppedWord)) return false;
    const int32_t row = span.row;
    const int32_t column = span.firstColumn;
    const int32_t width = span.cellCount;
    if (row < 0 || row >= rows || column < 0 || column >= columns) return false;
    if (width < 0 || width > columns - column) return false;
    // A span of width 0 may start exactly at the end of the cells; with any width, the last cell
    // must exist.
    if (uint64_t{firstCell} + static_cast<uint64_t>(width) > cells) return false;
    if (firstWord >= words) return false;
    if (span.statusLine != t.statusLineActive) return false;
    // The dropped line may lie anywhere in the combined list, as the writer already turned a held
    // line into ordinary cells.
    if (droppedCount > 1024 || uint64_t{droppedFirst} + droppedCount > cells) return false;
    if (span.scrolled) {
      if (column != 0 || width != columns || span.statusLine || span.lastRow < row || span.lastRow >= rows) return false;
      if (uint64_t{firstWord} + static_cast<uint64_t>(span.lastRow - row + 1) > words) return false;
      // Only the primary screen pushes lines into the scrollback.
      if (span.linePushed && (row != 0 || span.lastRow != rows - 1 || t.activeBuffer != 0)) return false;
      if (!span.linePushed && span.lineDropped) return false;
    } else if (span.linePushed || span.lineDropped) {
      return false;
    }
    // These conversions lose nothing: both indexes were bounded by totals that fit a signed 32-bit
    // value.
    span.firstCell = static_cast<int32_t>(firstCell);
    span.firstRowWord = static_cast<int32_t>(firstWord);
    span.droppedCellCount = static_cast<int32_t>(droppedCount);
    span.droppedFirstCell = static_cast<int32_t>(droppedFirst);
    // Undoes the packing of the writer: bits 0 to 7, 8 to 15 and 16 to 23 become three separate
    // bytes.
    span.droppedLineAttribute = static_cast<uint8_t>(droppedWord);
    span.droppedPromptMarks = static_cast<uint8_t>(droppedWord >> 8);
    span.droppedFlags = static_cast<uint8_t>(droppedWord >> 16);
    if (into != nullptr) t.spans.data[i] = span;
  }
  // Published last, so a failure among the spans does not expose a half-read list through the
  // count.
  if (into != nullptr) t.spans.count = spans;
  return reader.ok;
}

// Bytes from 128 up are accepted, so UTF-8 text passes; values below 32 and 127 do not. An empty
// text passes too.
bool noControlBytes(const SectionText& text) {
  for (uint32_t i = 0; i < text.length; ++i) {
    if (text.data[i] < 32 || text.data[i] == 127) return false;
  }
  return true;
}

// The length test comes before memcmp, which must not be handed the null pointer an empty text may
// hold.
bool sameText(const SectionText& a, const SectionText& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// These overloads copy nothing. The view is good only while the source text is neither changed nor
// destroyed.
SectionText viewOf(const TextBuffer& text) {
  const std::string_view view = text.text();
  return {reinterpret_cast<const uint8_t*>(view.data()), static_cast<uint32_t>(view.size())};
}

SectionText viewOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size())};
}

SectionText viewOf(const ByteBuffer& buffer) {
  return {reinterpret_cast<const uint8_t*>(buffer.data), static_cast<uint32_t>(buffer.length)};
}

}  // namespace

// Both capture and decode begin here, so fields they do not set have known values. The control
// target gets -1 separately, a value checkTerminalSectionBlock accepts.
void resetTerminalSectionBlock(TerminalSectionBlock& record) {
  record = TerminalSectionBlock{};
  record.controlTarget = -1;
}

// Called at the end of capture and of decode, so both sides enforce one set of rules. Counts are
// tested before the loops that use them as bounds.
bool checkTerminalSectionBlock(const TerminalSectionBlock& r) {
  if (r.promptCount > kSectionPromptEntries) return false;
  for (int32_t i = 0; i < r.promptCount; ++i) {
    const SectionPromptEntry& entry = r.prompts[i];
    // -1 is allowed for both rows; anything lower is refused.
    if (entry.aid.length > kSectionAidLimit || entry.row < -1 || entry.markRow < -1 || entry.promptState > 2)
      return false;
    if (!noControlBytes(entry.aid)) return false;
  }
  if (r.lineLimit > 1024 || r.linePosition > 1024 || r.implicitMovement > 1 || r.repliesMuted > 1) return false;
  if (r.bellStyle > 3 || r.oscPermissionLevel > 2 || r.clipboardReadPolicy > 2 || r.clipboardWritePolicy > 1)
    return false;
  if (r.cursorShape > 2 || r.cursorMotion > 3) return false;
  for (int32_t i = 0; i < 2; ++i) {
    if (r.directoryBookkeeping[i] < 0 || r.titleBookkeeping[i] < 0) return false;
  }
  // Valid states are -1 and 1 to 4. Zero is refused here although progressState may be 0, which is
  // why the decoder maps 0 to -1 for older records.
  if (r.reportedProgressState != -1 && (r.reportedProgressState < 1 || r.reportedProgressState > 4)) return false;
  if (r.reportedProgressPercent < -1 || r.reportedProgressPercent > 100) return false;
  if (r.progressState > 4 || r.progressPercent > 100 || r.indicatorSet > 1 || r.tabColourSet > 1) return false;
  if (r.indicatorLength > 48 || r.notedCursorRow < -1 || r.markRow < -1) return false;

  // These limits guard the loops below, which look at the counted entries only. They also catch
  // negative counts from capture, since the cast to unsigned makes those very large.
  if (r.oscAllowCount > 64 || r.oscDenyCount > 64 || r.dcsAllowCount > 8 || r.dcsDenyCount > 8) return false;
  if (r.apcAllowCount > 16 || r.apcDenyCount > 16) return false;
  for (uint32_t i = 0; i < r.dcsAllowCount; ++i) {
    if (r.dcsAllow[i] > 7) return false;
  }
  for (uint32_t i = 0; i < r.dcsDenyCount; ++i) {
    if (r.dcsDeny[i] > 7) return false;
  }
  for (uint32_t i = 0; i < r.apcAllowCount; ++i) {
    if (r.apcAllow[i] < 33 || r.apcAllow[i] > 126) return false;
  }
  for (uint32_t i = 0; i < r.apcDenyCount; ++i) {
    if (r.apcDeny[i] < 33 || r.apcDeny[i] > 126) return false;
  }
  // The start is tested even when the ring is empty. It is used as an index below and copied into
  // the restored state as it is.
  if (r.ringCount > kSectionRingSlots || r.ringStart >= kSectionRingSlots) return false;

  // Capture writes the request serial into the first two slots, so they must agree, and the name
  // serial in the third may lag behind but not run ahead.
  if (r.fontSerials[0] != r.fontSerials[1] || r.fontSerials[0] < r.fontSerials[2]) return false;
  // Has to come before the size comparison: a NaN compares false with everything and would pass a
  // test for a size of zero or less.
  if (!std::isfinite(r.fontSize)) return false;
  // Name and size go together: without a name the size must be 0, and with one it must be
  // positive.
  if (r.fontRequest.length == 0 ? r.fontSize != 0 : (r.fontSize <= 0 || r.fontRequest.length > kSectionFontNameLimit))
    return false;
  if (r.hasFacts && !r.facts.isValid()) return false;

  // Adding 1 in unsigned arithmetic tests both ends at once. -1 becomes 0 and passes, 16777215
  // becomes 16777216 and passes, while 16777216 and -2 fall above the limit.
  if (static_cast<uint32_t>(r.controlTarget) + 1u > 16777216u) return false;
  if (r.controlName.length > kSectionControlNameLimit || r.replies.length > kSectionReplyLimit) return false;
  if (r.longReplies.length > kSectionLongReplyLimit || r.clipboardRequest.length > kSectionClipboardRequestLimit)
    return false;
  for (int32_t i = 0; i < kSectionTexts; ++i) {
    if (r.texts[i].length > kSectionTextLimits[i]) return false;
  }
  for (int32_t i = 0; i < kSectionUserVariables; ++i) {
    const SectionUserVariable& variable = r.userVariables[i];
    if (variable.name.length > kSectionUserNameLimit || variable.value.length > kSectionUserValueLimit) return false;
    // Unset slots need only respect the length limits. Set ones must have a name and a value, and
    // the loop below refuses a name already set in an earlier slot.
    if (!variable.set) continue;
    if (variable.name.length == 0 || variable.value.length == 0) return false;
    for (int32_t j = 0; j < i; ++j) {
      if (r.userVariables[j].set && sameText(r.userVariables[j].name, variable.name)) return false;
    }
  }
  for (int32_t i = 0; i < r.ringCount; ++i) {
    // The live entries may wrap: starting at the last slot with two entries, this looks at the
    // last slot and then at slot 0. Slots outside that range are not checked.
    const SectionRingMatch& match = r.ring[(r.ringStart + i) % kSectionRingSlots];
    if (match.row < 0 || match.firstColumn < 0 || match.lastColumn < match.firstColumn) return false;
  }
  return true;
}

// Reads the terminal without changing it and returns kSectionDone or the refusal status. The block
// borrows texts and the print record from the terminal, so it has to be written before the
// terminal changes. After a refusal the block is only partly filled.
uint16_t captureTerminalSection(const Terminal& t, TerminalSectionBlock& r) {
  resetTerminalSectionBlock(r);
  // An outstanding font request cannot be carried. Refusing it first is what allows the queued
  // flag to be written as 0 and one serial to fill two slots further down.
  if (t.policy.fonts.requestCount > 0 || t.policy.fonts.requestPending) return kStateRecordCannotCarry;

  r.notedCursorRow = t.triggerRow;
  // The record of the last print travels while CCH could still take it.
  const PrintTransaction* print = t.sequence.printTransaction.get();
  // A print record that fails the check is simply left out, so the capture goes on. What is kept
  // is a pointer, and the cells are read when the section is written.
  if (print != nullptr && t.sequence.lastSequence.kind == 1 && printCheckpointCarried(*print)) {
    r.printCheckpoint = print;
  }
  r.deferredLineFeeds = t.fastLineFeed != 0;
  r.deferredRowScrolls = t.batchedMarginScroll != 0;
  r.reportedAmbiguousWidth = static_cast<uint32_t>(t.modes.ambiguousWidthAtMode);
  r.syncOffCount = t.modes.syncFrameCount;
  r.cursorHideCount = t.modes.cursorHideCount;
  r.outputLogging = t.logSetting != 0;
  r.repliesMuted = t.hooks.repliesMuted;
  r.allowTitleOps = t.policy.allowTitleOps != 0;
  r.allowFontOps = t.policy.allowFontOps != 0;
  r.allowColorOps = t.policy.allowColorOps != 0;
  r.allowWindowOps = t.policy.allowWindowOps != 0;
  r.allowTcapOps = t.policy.allowTcapOps != 0;
  r.allowMouseOps = t.policy.allowMouseOps != 0;
  r.allowPasteControls = t.policy.allowPasteControls != 0;
  r.passwordDetection = t.secretPromptDetection != 0;
  r.bellStyle = t.displayDefaults.bellMode;
  r.textSizing = t.sizedTextEnabled != 0;
  r.textSizing2 = t.sizedStringsEnabled != 0;
  r.oscPermissionLevel = t.hooks.policyLevel;
  r.clipboardEnabled = t.clipboardSwitches.enabled != 0;
  r.clipboardReadPolicy = t.clipboardSwitches.readMode;
  r.clipboardWritePolicy = t.clipboardSwitches.writeMode;
  r.ownerSwitch = t.ownerByteB != 0;
  r.locatorRow = t.locatorRow;
  r.locatorColumn = t.locatorColumn;
  r.locatorButtons = t.locatorButtons;
  r.ownerTextWidth = t.ownerTextAreaPixels.width;
  r.ownerTextHeight = t.ownerTextAreaPixels.height;
  r.screenSaverRunning = t.screenSaverRunning != 0;
  r.screenSaverStart = t.screenSaverStart;
  r.cursorLinger = t.displayDefaults.cursorLinger;
  r.cursorBlinkRate = t.displayDefaults.cursorBlinkRate;
  r.cursorMotion = t.displayDefaults.cursorMotion;
  r.cursorMotionDuration = t.displayDefaults.cursorMotionDuration;
  r.cursorBlinkDefault = t.cursorBlinkDefault != 0;
  r.cursorShape = t.cursorShape;
  r.pixelGeometry[0] = t.geometry.cellWidthPixels;
  r.pixelGeometry[1] = t.geometry.cellHeightPixels;
  r.pixelGeometry[2] = t.geometry.textAreaPixels.width;
  r.pixelGeometry[3] = t.geometry.textAreaPixels.height;
  r.pixelGeometry[4] = t.geometry.screenWidthPixels;
  r.pixelGeometry[5] = t.geometry.screenHeightPixels;
  r.iconified = t.geometry.iconified != 0;
  r.windowPosition[0] = static_cast<uint32_t>(t.geometry.windowX);
  r.windowPosition[1] = static_cast<uint32_t>(t.geometry.windowY);
  r.fontRequestQueued = 0;
  r.progressUpdates = t.notificationState.progressChanges;
  r.metadataChanges = t.stateRevision;
  r.attentionCount = t.notificationState.notificationsPosted;
  const ShellIntegrationState& shell = t.shellIntegrationState;
  r.directoryChanged = shell.directoryChanged != 0;
  r.lastExitStatus = static_cast<uint32_t>(shell.commandStatus);
  r.completedCommands = shell.exitCount;
  // One history entry is split across three arrays because the wire format lists the statuses,
  // start numbers and durations as separate runs. The shared index keeps them together.
  for (int32_t i = 0; i < 8; ++i) {
    r.exitStatuses[i] = shell.exits[i].status;
    r.startedNumbers[i] = shell.exits[i].commandsStarted;
    r.durations[i] = shell.exits[i].duration;
  }
  r.startedCommands = shell.commandsStarted;
  r.commandRunning = shell.startTimeValid != 0;
  r.commandStart = shell.startTime;
  r.markRow = t.promptMarkRow;
  r.promptInput = shell.inputActive != 0;
  r.promptFlag = shell.promptSeen != 0;
  r.commandLines = shell.commandLinesReported;
  // Both are reset by every window title a program sets; they are never
  // negative as the section reads them.
  if (t.automaticTitleState > INT32_MAX || t.titleOwnerGroup > INT32_MAX) return kStateRecordMalformed;
  // Narrowing is lossless after the range test above, and the result cannot be negative, as the
  // block check requires.
  r.titleBookkeeping[0] = static_cast<int32_t>(t.automaticTitleState);
  r.titleBookkeeping[1] = static_cast<int32_t>(t.titleOwnerGroup);
  r.progressState = t.notificationState.reportedState;
  r.progressPercent = t.notificationState.reportedValue;
  r.reportedProgressState = t.notificationState.progressState;
  r.reportedProgressPercent = t.notificationState.progressValue;
  r.indicatorSet = t.statusIndicator.set;
  r.indicatorBytes[0] = t.statusIndicator.red;
  r.indicatorBytes[1] = t.statusIndicator.green;
  r.indicatorBytes[2] = t.statusIndicator.blue;
  std::memcpy(r.indicatorText.data(), t.statusIndicator.text, r.indicatorText.size());
  r.indicatorLength = t.statusIndicator.textLength;
  r.tabColourSet = t.tabAppearance.colourSet;
  r.tabColour[0] = t.tabAppearance.red;
  r.tabColour[1] = t.tabAppearance.green;
  r.tabColour[2] = t.tabAppearance.blue;
  r.bellFlag = t.bellMark != 0;
  r.bellPending = t.bellPending != 0;
  r.notificationPending = t.notificationPending != 0;
  r.blockRequestSerial = t.blockLayouts.requestCounter;
  r.passwordMode = t.secretPromptState != 0;
  r.answerbackConcealed = t.answerbackConcealed != 0;
  r.colourAssignments[0] = t.assignedNormalColours[0];
  r.colourAssignments[1] = t.assignedNormalColours[1];
  r.colourAssignments[2] = t.assignedFrameColours[0];
  r.colourAssignments[3] = t.assignedFrameColours[1];
  r.lineLimit = static_cast<uint32_t>(t.lineLimitPosition);
  r.implicitMovement = t.implicitMovementOpposite;
  r.linePosition = static_cast<uint32_t>(t.lineHomePosition);
  const std::string_view application = t.applicationId.text();
  // A longer id is refused, not cut. The test also protects the copy into the fixed array.
  if (application.size() > r.applicationId.size()) return kStateRecordMalformed;
  if (!application.empty()) std::memcpy(r.applicationId.data(), application.data(), application.size());
  r.applicationIdLength = static_cast<uint8_t>(application.size());
  for (int32_t i = 0; i < 16; ++i) {
    // The source is a flat list of pairs, so entry 3 is taken from positions 6 and 7. When the
    // terminal has no such list, the entries are marked unassigned.
    r.attributeColours[i][0] = t.alternateTextColours ? t.alternateTextColours[2 * i] : kSectionUnassigned;
    r.attributeColours[i][1] = t.alternateTextColours ? t.alternateTextColours[2 * i + 1] : kSectionUnassigned;
  }

  // The order must follow kSectionTextLimits. The seventh place is deliberately empty and still
  // takes up a length of 0 on the wire.
  const SectionText texts[kSectionTexts] = {
      viewOf(t.answerback),          viewOf(t.policy.fontName),         viewOf(shell.remoteHost),
      viewOf(shell.commandLine),     viewOf(shell.publishedDirectory),  viewOf(shell.workingDirectory),
      {},                            viewOf(shell.fallbackDirectory),   viewOf(t.extendedCommands.badge),
      viewOf(t.notificationTitle),   viewOf(t.notificationBody),        viewOf(t.documentText)};
  for (int32_t i = 0; i < kSectionTexts; ++i) {
    if (texts[i].length > kSectionTextLimits[i]) return kStateRecordMalformed;
    r.texts[i] = texts[i];
  }
  for (int32_t i = 0; i < kSectionUserVariables; ++i) {
    const UserVariable& variable = t.extendedCommands.userVariables[i];
    r.userVariables[i] = {variable.inUse, viewOf(variable.name), viewOf(variable.value)};
  }
  // Tested before the cast, because a negative length would become a very large unsigned one.
  if (t.replies.replyLength < 0 || t.replies.replyLength > static_cast<int32_t>(kSectionReplyLimit))
    return kStateRecordMalformed;
  r.replies = {t.replies.replyBuffer, static_cast<uint32_t>(t.replies.replyLength)};
  r.longReplies = viewOf(t.replies.longReply);

  const OscPolicyLists& osc = t.policy.oscPolicyLists;
  // The counts are taken over without a test of their own; an out-of-range one is caught by the
  // block check on return.
  r.oscAllowCount = static_cast<uint32_t>(osc.allowedCount);
  std::memcpy(r.oscAllow, osc.allowed, sizeof(r.oscAllow));
  r.oscDenyCount = static_cast<uint32_t>(osc.refusedCount);
  std::memcpy(r.oscDeny, osc.refused, sizeof(r.oscDeny));
  r.dcsAllowCount = static_cast<uint32_t>(t.policy.dcsAllowedClassCount);
  std::memcpy(r.dcsAllow, t.policy.dcsAllowedClasses, sizeof(r.dcsAllow));
  r.dcsDenyCount = static_cast<uint32_t>(t.policy.dcsRefusedClassCount);
  std::memcpy(r.dcsDeny, t.policy.dcsRefusedClasses, sizeof(r.dcsDeny));
  r.apcAllowCount = static_cast<uint32_t>(t.policy.apcAllowedKindCount);
  std::memcpy(r.apcAllow, t.policy.apcAllowedKinds, sizeof(r.apcAllow));
  r.apcDenyCount = static_cast<uint32_t>(t.policy.apcRefusedKindCount);
  std::memcpy(r.apcDeny, t.policy.apcRefusedKinds, sizeof(r.apcDeny));
  r.gateSwitches[0] = osc.refuseAll != 0;
  r.gateSwitches[1] = t.policy.dcsDisabled != 0;
  r.gateSwitches[2] = t.policy.apcDisabled != 0;

  // Checked before the narrowing below, where a count of 256 would turn into 0 and the loss would
  // go unnoticed.
  if (t.triggerMarks.count < 0 || t.triggerMarks.count > kSectionRingSlots || t.triggerMarks.oldest < 0 ||
      t.triggerMarks.oldest >= kSectionRingSlots)
    return kStateRecordMalformed;
  r.ringCount = static_cast<uint8_t>(t.triggerMarks.count);
  r.ringStart = static_cast<uint8_t>(t.triggerMarks.oldest);
  // Slots keep their physical positions, unused ones included, so the start index stays correct
  // without rotating the ring.
  for (int32_t i = 0; i < kSectionRingSlots; ++i) {
    r.ring[i] = {t.triggerMarks.marks[i].line, t.triggerMarks.marks[i].startColumn, t.triggerMarks.marks[i].endColumn};
  }

  r.fontRequest = viewOf(t.policy.fonts.reportedName);
  // Without a name the size is forced to 0, because the block check refuses a size that stands
  // alone.
  r.fontSize = r.fontRequest.length == 0 ? 0.0 : t.policy.fonts.reportedSize;
  r.fontSerials[0] = t.policy.fonts.requestSerial;
  r.fontSerials[1] = t.policy.fonts.requestSerial;
  r.fontSerials[2] = t.policy.fonts.fontNameSerial;
  r.typographyEpoch = t.blockLayouts.epoch;
  r.typographySubscriber = t.blockLayouts.subscriber;
  if (t.blockLayouts.facts) {
    // The facts are copied into the block, unlike the texts and the trigger table, which stay in
    // the terminal.
    r.hasFacts = 1;
    r.facts = *t.blockLayouts.facts;
  }

  if (t.triggerTable) {
    // Only the flag is recorded. The table itself is read from the terminal while writing, so this
    // test has to cover what writeSectionTriggers relies on.
    if (!sectionTriggersCarried(*t.triggerTable)) return kStateRecordMalformed;
    r.hasTriggers = 1;
  }

  r.controlSwitches[0] = t.controlModeParser.recognizeStart != 0;
  r.controlSwitches[1] = t.controlModeParser.recognizeStartAllowed != 0;
  r.controlSwitches[2] = t.controlModeParser.extendedOutput != 0;

  // A count without a stack would make the loop below follow a null pointer.
  if (shell.promptCount > 0 && !shell.promptStack) return kStateRecordMalformed;
  r.promptCount = shell.promptCount;
  // The second bound keeps the copy inside the block when the count is too high; the final check
  // then refuses that count.
  for (int32_t i = 0; i < r.promptCount && i < kSectionPromptEntries; ++i) {
    const PromptRecord& entry = shell.promptStack[i];
    SectionPromptEntry& out = r.prompts[i];
    out.aid = {reinterpret_cast<const uint8_t*>(entry.aid), entry.aidLength};
    out.row = entry.promptRow;
    out.markRow = entry.savedPromptRow;
    out.screenGeneration = static_cast<uint32_t>(entry.generation);
    out.historyGeneration = static_cast<uint64_t>(entry.scrollbackIdentity);
    out.startTime = entry.savedStartTime;
    out.commandRunning = entry.savedStartValid != 0;
    out.inUse = entry.saved != 0;
    out.promptInput = entry.savedInputActive != 0;
    out.secondPrompt = entry.savedSecondaryInput != 0;
    out.promptState = entry.savedZone;
  }

  if (const EffectStream* stream = t.hooks.effectStream.get()) {
    SectionEffectSubscription& e = r.effects;
    e.present = 1;
    e.targetEnabled = stream->accepting != 0;
    e.sourceEnabled = stream->offerCopies != 0;
    e.requestCount = stream->requestCount;
    e.hasTargetId = stream->hasTargetId != 0;
    // A stale id behind a clear flag must not travel, since the decoder refuses an id other than 0
    // without its flag.
    e.targetId = e.hasTargetId ? stream->targetId : 0;
    e.hasSourceId = stream->hasSourceId != 0;
    e.sourceId = e.hasSourceId ? stream->sourceId : 0;
    e.targetTypes = viewOf(stream->targetTypes);
    e.targetOptions = viewOf(stream->targetOptions);
    e.sourceOptions = viewOf(stream->sourceOptions);
    if (e.targetTypes.length > kSectionEffectTypesLimit || e.targetOptions.length > kSectionEffectOptionsLimit ||
        e.sourceOptions.length > kSectionEffectOptionsLimit)
      return kStateRecordMalformed;
  }
  // The last gate of the capture. Values copied above without a range test depend on it.
  return checkTerminalSectionBlock(r) ? kSectionDone : kStateRecordMalformed;
}

// The table is passed separately because the block holds just a flag for it; a null pointer writes
// the flag as 0.
void writeTerminalModes(StateWriter& writer, const TerminalSectionBlock& record, const TriggerTable* triggers) {
  writeTerminalModesAs(writer, record, triggers, kStateRecordVersion);
}

// Writes the groups after the version word, which it does not write itself. The version given must
// equal the one the frame carries, since the decoder takes its gates from there. The order of the
// groups has to match decodeTerminalSection step by step.
void writeTerminalModesAs(StateWriter& writer, const TerminalSectionBlock& record, const TriggerTable* triggers,
                          uint16_t version) {
  SectionFieldWriter fields{writer, version};
  visitFixedFields(fields, record);
  visitTextGroups(fields, record);
  writer.writeU8(record.ringCount);
  writer.writeU8(record.ringStart);
  // Only live slots are written, oldest first. With the start index written above, the reader can
  // put them back into the same slots.
  for (int32_t i = 0; i < record.ringCount; ++i) {
    const SectionRingMatch& match = record.ring[(record.ringStart + i) % kSectionRingSlots];
    writer.writeU32(static_cast<uint32_t>(match.row));
    writer.writeU32(static_cast<uint32_t>(match.firstColumn));
    writer.writeU32(static_cast<uint32_t>(match.lastColumn));
  }
  visitFontGroup(fields, record);
  writer.writeU8(record.hasFacts);
  if (record.hasFacts) visitFacts(fields, record.facts);
  writer.writeU8(triggers != nullptr ? 1 : 0);
  if (triggers != nullptr) writeSectionTriggers(writer, *triggers);
  for (const uint8_t value : record.controlSwitches) writer.writeU8(value);
  writer.writeU32(static_cast<uint32_t>(record.controlTarget));
  fields.text(record.controlName, kSectionControlNameLimit);
  // Older versions get neither the entries nor the count, as their readers do not expect a byte
  // here.
  if (version >= kPromptStackSince) {
    writer.writeU8(record.promptCount);
    for (int32_t i = 0; i < record.promptCount; ++i) visitPromptEntry(fields, record.prompts[i]);
  }
  if (version >= kPrintCheckpointSince) {
    writer.writeU8(record.printCheckpoint != nullptr ? 1 : 0);
    if (record.printCheckpoint != nullptr) writePrintCheckpoint(writer, *record.printCheckpoint);
  }
  if (version >= kEffectsSince) {
    writer.writeU8(record.effects.present);
    if (record.effects.present) visitEffects(fields, record.effects);
  }
}

StateRecordBytes encodeTerminalSection(const Terminal& terminal, uint64_t limit) {
  StateRecordBytes result;
  // A terminal with any feature bit set is refused before the capture is attempted.
  if (terminal.stateFeatureMask() != 0) {
    result.status = kStateRecordCannotCarry;
    return result;
  }
  auto record = std::make_unique<TerminalSectionBlock>();
  const uint16_t captured = captureTerminalSection(terminal, *record);
  if (captured != kSectionDone) {
    // Reached only when the status is not 256, so the narrowing cannot turn success into a status
    // of 0.
    result.status = static_cast<uint8_t>(captured);
    return result;
  }
  const TriggerTable* triggers = record->hasTriggers ? terminal.triggerTable.get() : nullptr;
  // The block and the terminal both stay alive during this call, which the borrowed views, the
  // table and the print record need while the writer runs.
  return encodeStateRecord(limit, [&](StateWriter& writer) { writeTerminalModes(writer, *record, triggers); });
}

// Checks the frame, reads the groups in wire order, fills in what older versions lack and finishes
// with the block check. The result borrows from the given bytes, so the caller must keep them
// while it uses the record. After a refusal only the status is meaningful.
TerminalSectionResult decodeTerminalSection(std::span<const uint8_t> bytes, uint64_t limit) {
  TerminalSectionResult result;
  resetTerminalSectionBlock(result.record);
  // The frame is checked first, so the field reads below work on its accepted contents and not on
  // the raw input.
  const StateRecordView view = checkStateRecord(bytes, limit);
  if (!view.ok) {
    result.status = view.status;
    return result;
  }
  TerminalSectionBlock& r = result.record;
  ByteReader reader(view.record);
  r.version = reader.readU16();
  SectionFieldReader fields{reader, r.version};
  visitFixedFields(fields, r);
  // The gated reads left these at their defaults, so they are marked unassigned explicitly.
  if (r.version < kAttributeColoursSince) {
    for (auto& pair : r.attributeColours) pair[0] = pair[1] = kSectionUnassigned;
  }
  // This overwrites even the two background indexes that such a record does contain. Their bytes
  // still had to be read above to keep the position right.
  if (r.version < kColourAssignmentSince) {
    for (auto& value : r.colourAssignments) value = kSectionUnassigned;
  }
  if (r.version < kReportedProgressSince) {
    // A version 10 record with state 1 and 40 percent gives a reported state of 1 and 40 percent;
    // with state 0 both become -1, whatever the percentage says.
    r.reportedProgressState = r.progressState != 0 ? r.progressState : -1;
    r.reportedProgressPercent = r.progressState != 0 ? r.progressPercent : -1;
  }
  if (r.version < kSecondSizingSince) r.textSizing2 = r.textSizing;

  visitTextGroups(fields, r);
  r.ringCount = reader.readU8();
  r.ringStart = reader.readU8();
  // Must precede the loop: a larger count would wrap around and overwrite slots. Refusals are
  // gathered in the reader's ok flag, so one test at the end handles them.
  if (r.ringCount > kSectionRingSlots || r.ringStart >= kSectionRingSlots) reader.ok = false;
  for (int32_t i = 0; reader.ok && i < r.ringCount; ++i) {
    SectionRingMatch& match = r.ring[(r.ringStart + i) % kSectionRingSlots];
    match.row = static_cast<int32_t>(reader.readU32());
    match.firstColumn = static_cast<int32_t>(reader.readU32());
    match.lastColumn = static_cast<int32_t>(reader.readU32());
  }
  visitFontGroup(fields, r);
  r.hasFacts = reader.readBool() ? 1 : 0;
  if (r.hasFacts) {
    visitFacts(fields, r.facts);
    // Valid only if the bytes were complete as well, since a short read can leave facts that
    // happen to look plausible.
    r.facts.ok = reader.ok && r.facts.isValid();
  }
  r.hasTriggers = reader.readBool() ? 1 : 0;
  if (r.hasTriggers && reader.ok) {
    // The table has no length in front of it, so a dry walk finds where it ends. The bytes between
    // the two positions are kept for readSectionTriggerTable.
    const uint64_t start = reader.pos;
    if (!readTriggerTableBody(reader, nullptr)) reader.ok = false;
    r.triggerBytes = {view.record.data() + start, static_cast<uint32_t>(reader.pos - start)};
  }
  for (auto& value : r.controlSwitches) fields.boolean(value);
  r.controlTarget = static_cast<int32_t>(reader.readU32());
  fields.text(r.controlName, kSectionControlNameLimit);
  if (r.version >= kPromptStackSince) {
    r.promptCount = reader.readU8();
    // Tested before the loop, as the count indexes a fixed array of entries.
    if (r.promptCount > kSectionPromptEntries) reader.ok = false;
    for (int32_t i = 0; reader.ok && i < r.promptCount; ++i) visitPromptEntry(fields, r.prompts[i]);
  }
  if (r.version >= kPrintCheckpointSince && reader.ok) {
    r.hasPrintCheckpoint = reader.readBool() ? 1 : 0;
    // Taken after the present flag, because readSectionPrintCheckpoint expects the range to begin
    // with the record's first field.
    const uint64_t start = reader.pos;
    if (r.hasPrintCheckpoint && !readPrintRecord(reader, nullptr)) reader.ok = false;
    if (r.hasPrintCheckpoint && reader.ok) {
      r.printCheckpointBytes = {view.record.data() + start, static_cast<uint32_t>(reader.pos - start)};
    }
  }
  if (r.version >= kEffectsSince && reader.ok) {
    r.effects.present = reader.readBool() ? 1 : 0;
    if (r.effects.present) visitEffects(fields, r.effects);
    // An absent id has exactly one accepted form, 0. This matches what capture writes.
    if ((!r.effects.hasTargetId && r.effects.targetId != 0) || (!r.effects.hasSourceId && r.effects.sourceId != 0))
      reader.ok = false;
  }
  // Bytes left over are refused as well as missing ones, so the record has to match its version's
  // layout exactly.
  if (!reader.ok || reader.remaining() != 0 || !checkTerminalSectionBlock(r)) {
    result.status = kStateRecordMalformed;
    return result;
  }
  result.valid = true;
  return result;
}

// Rebuilds the table from the range the decoder kept. A null table makes it a pure check. The
// range must be consumed to the end.
bool readSectionTriggerTable(std::span<const uint8_t> bytes, TriggerTable* table) {
  ByteReader reader(bytes);
  return readTriggerTableBody(reader, table) && reader.ok && reader.remaining() == 0;
}

// Expects a fresh record, as a failure can leave it partly filled. The valid mark is set only
// after the range was read completely, so a caller has to go by the return value.
bool readSectionPrintCheckpoint(std::span<const uint8_t> bytes, PrintTransaction& into) {
  ByteReader reader(bytes);
  if (!readPrintRecord(reader, &into) || !reader.ok || reader.remaining() != 0) return false;
  into.valid = 1;
  // The restored record is a finished one, so nothing may go on adding to it as if the print were
  // still under way.
  into.recording = 0;
  return true;
}

}  // namespace talvenrik
