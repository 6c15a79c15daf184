/*
 * Packs a terminal into one length-checked record of sections and builds a new terminal from such
 * a record. On the way out, encodeTerminalSections fills the sections, then one body function runs
 * twice, first to measure and then to write. On the way in, the whole record is checked before a
 * terminal exists; after that the optional budget is charged, the snapshot restored, and row
 * widths, side sections, terminal section and parser state are applied in that order. Later steps
 * compare themselves with what earlier ones restored, so the order matters. A failed decode drops
 * the new terminal and returns a status, with the refusing part where one is known.
 */
#include "handover/terminal/terminal_record.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/byte_codec.h"
#include "handover/records/handover_writer.h"
#include "handover/terminal/terminal_section.h"
#include "handover/terminal/terminal_side_sections.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

// A display list is read into an array of the terminal's own length: the
// limits may not take more.
static_assert(kHandoverLimits.tek.maxItems == static_cast<uint64_t>(kTektronixListEntries));
static_assert(kSessionStartLimits.tek.maxItems == static_cast<uint64_t>(kTektronixListEntries));

namespace {

// Outside the uint8_t range, so a status can never look like success. The casts to uint8_t below
// are made only after comparing with this value, since 256 would become 0.
inline constexpr uint16_t kRecordDone = 256;
// Upper bound for both rows and columns in section 9; at 1024 rows the widths take 4096 bytes.
inline constexpr uint32_t kMaxSide = 1024;


// The one list of parser state fields, used for writing and for reading. The order and widths here
// are the record's layout, so a change alters both directions at once and no longer fits records
// already written.
template <class Fields, class Record>
void visitParserState(Fields& f, Record& r) {
  f.u32(r.parserState);
  f.u8(r.invalidInput);
  f.u8(r.transcoding);
  f.u8(r.inputEncoding);
  f.u16(r.decoderState);
  f.u32(r.decoderValue);
  f.u8(r.decoderPending);
  auto& p = r.lastPrint;
  f.u8(p.valid);
  f.u32(p.row);
  f.u32(p.column);
  f.u8(p.buffer);
  f.u32(p.lastCodePoint);
  f.u8(p.state.riCount);
  f.u8(p.state.pictographic);
  f.u8(p.state.zwjAfterPictographic);
  f.u8(p.state.previousProperty);
  f.u8(p.state.conjunct);
  f.u32(p.cursorColumn);
  f.u32(p.cursorRow);
  f.u8(p.cursorWrapPending);
  f.u32(p.count);
  // Visits the whole array and not just the first count entries, which keeps the layout
  // independent of count.
  for (auto& codePoint : p.codePoints) f.u32(codePoint);
}

// Casts each value to its width in the record, so flags and signed numbers can share the visitor.
// A row of -1 is written as 0xFFFFFFFF.
struct ParserFieldWriter {
  StateWriter& writer;
  template <class T>
  void u8(const T& value) {
    writer.writeU8(static_cast<uint8_t>(value));
  }
  template <class T>
  void u16(const T& value) {
    writer.writeU16(static_cast<uint16_t>(value));
  }
  template <class T>
  void u32(const T& value) {
    writer.writeU32(static_cast<uint32_t>(value));
  }
};

// The mirror of the writer: it assigns whatever was read and reports nothing. Running out of bytes
// shows in reader.ok, and odd values are left to isValidParserStateRecord, so both must be looked
// at afterwards.
struct ParserFieldReader {
  ByteReader& reader;
  template <class T>
  void u8(T& value) {
    value = static_cast<T>(reader.readU8());
  }
  template <class T>
  void u16(T& value) {
    value = static_cast<T>(reader.readU16());
  }
  template <class T>
  void u32(T& value) {
    value = static_cast<T>(reader.readU32());
  }
};

// The bounds of each section of the record, in section order.
std::array<uint64_t, kTerminalSections> sectionBounds(const PaneStateLimits& limits) {
  // checkTerminalRecord pairs these with the sections by index: 0 is the snapshot, 4 the parser
  // state, 8 the terminal section and 9 the row lengths.
  return {limits.snapshotBytes,   limits.scrollback.bytes, limits.hyperlinkBytes, limits.clusters.bytes,
          limits.parserStateBytes, limits.images.bytes,    limits.tek.bytes,      limits.sound.bytes,
          limits.terminalBytes,   kRowLengthsRecordCap};
}

// Section 9 checked: rows and columns and one width per row of each buffer.
struct RowLengths {
  uint32_t rows = 0;
  uint32_t columns = 0;
  // Buffer 0's rows come first, then buffer 1's. The span points into the record, whose bytes must
  // stay alive while it is used.
  std::span<const uint8_t> widths;  // 2 × rows u16
  uint8_t status = 0;
  bool ok = false;
};

RowLengths readRowLengths(std::span<const uint8_t> bytes) {
  RowLengths result;
  const StateRecordView view = checkStateRecord(bytes, kRowLengthsRecordCap);
  if (!view.ok) {
    result.status = view.status;
    return result;
  }
  ByteReader reader(view.record);
  (void)reader.readU16();
  result.rows = reader.readU16();
  result.columns = reader.readU16();
  // Set ahead of the checks so that each early return below carries it. It also stays set on
  // success, so callers have to test ok and not status.
  result.status = kStateRecordMalformed;
  // Two buffers with a two-byte width per row make 4 bytes a row: 24 rows need exactly 96 bytes,
  // and a byte more or less is refused.
  if (!reader.ok || result.rows < 1 || result.rows > kMaxSide || result.columns < 1 || result.columns > kMaxSide ||
      reader.remaining() != uint64_t{result.rows} * 4) {
    return result;
  }
  result.widths = reader.readSpan(reader.remaining());
  for (uint32_t i = 0; i < 2 * result.rows; ++i) {
    // Widths are stored low byte first: 0x2C 0x01 is 44 + 256 = 300. A width may be 0 or as large
    // as the column count, not larger.
    const uint32_t width = result.widths[2 * i] | (uint32_t{result.widths[2 * i + 1]} << 8);
    if (width > result.columns) return result;
  }
  result.ok = true;
  return result;
}

// Sets a row's used width; false when a cell at or beyond it is not blank.
bool applyRowWidth(Grid& grid, int buffer, int32_t row, int32_t width) {
  GridRow* entry = grid.rowEntry(buffer, row);
  if (entry == nullptr || width > grid.columns) return false;
  // A row that already has this width is accepted without looking at its cells.
  if (entry->usedColumns == width) return true;
  Cell* cells = grid.rowCells(buffer, row);
  if (cells == nullptr) return false;
  // With width 10 on an 80-column grid, columns 10 to 79 must all equal the grid's blank cell.
  // Otherwise the narrower width would cut off visible content, so the row is refused and left
  // unchanged.
  for (int32_t column = width; column < grid.columns; ++column) {
    if (!(cells[column] == grid.blankCell)) return false;
  }
  entry->usedColumns = width;
  return true;
}

// Turns a snapshot failure code into a record status. Codes not named here become malformed, so
// callers must rule out success before they call it.
uint8_t snapshotStatus(uint8_t code) {
  if (code == kSnapshotRefused) return kStateRecordOutOfMemory;
  if (code == kSnapshotDigestMismatch) return kStateRecordDigestMismatch;
  return kStateRecordMalformed;
}

}  // namespace

// Takes a copy of the parser's resting state; loadParserStateRecord puts the same fields back. It
// checks nothing, so the encoder runs isValidParserStateRecord on the result.
ParserStateRecord parserStateRecordOf(const Terminal& t) {
  ParserStateRecord record;
  record.parserState = static_cast<uint32_t>(t.sequence.parserState);
  record.invalidInput = t.sequence.pendingByteKind;
  record.transcoding = t.sequence.transcodedInput;
  const LegacyDecoderState& decoder = t.sequence.legacyDecoder.state;
  record.inputEncoding = decoder.kind;
  record.decoderState = decoder.lead;
  record.decoderValue = decoder.accumulator;
  record.decoderPending = decoder.pending;
  record.lastPrint = t.sequence.lastCluster;
  return record;
}

// The shared rule for both directions: the encoder refuses to write what the decoder would not
// accept. Ranges are tested even when the last print is not valid, so the unused fields must be in
// range as well.
bool isValidParserStateRecord(const ParserStateRecord& r) {
  // Only the two ground states can be carried; a parser in the middle of a sequence is refused.
  if (r.parserState != kStateGround && r.parserState != kStateVt52Ground) return false;
  if (r.invalidInput > 2 || r.inputEncoding > 9 || r.decoderPending != 0) return false;
  const LastCluster& p = r.lastPrint;
  if (p.valid > 1 || (p.valid && p.count == 0)) return false;
  // The cast folds the lower bound into the upper one: -1 becomes 4294967295 and fails the test
  // against 1023.
  if (static_cast<uint32_t>(p.row) > 1023 || static_cast<uint32_t>(p.column) > 1023 || p.buffer > 1) return false;
  if (!isScalarValue(p.lastCodePoint) || p.state.conjunct > 2) return false;
  // The cursor column may be 1024, one more than the largest print column.
  if (static_cast<uint32_t>(p.cursorColumn) > 1024 || static_cast<uint32_t>(p.cursorRow) > 1023) return false;
  // Must come before the loop, which uses count as the bound for indexing codePoints.
  if (static_cast<uint32_t>(p.count) > kLastClusterCodePoints) return false;
  for (int32_t i = 0; i < p.count; ++i) {
    if (!isScalarValue(p.codePoints[i])) return false;
  }
  return true;
}

// Writes the fields only. The u16 that decodeParserState skips at the front is not written here,
// so this belongs inside encodeStateRecord or an equal frame.
void writeParserStateFields(StateWriter& writer, const ParserStateRecord& record) {
  ParserFieldWriter fields{writer};
  visitParserState(fields, record);
}

ParserStateResult decodeParserState(std::span<const uint8_t> bytes, uint64_t limit) {
  ParserStateResult result;
  const StateRecordView view = checkStateRecord(bytes, limit);
  if (!view.ok) {
    result.status = view.status;
    return result;
  }
  ByteReader reader(view.record);
  (void)reader.readU16();
  ParserFieldReader fields{reader};
  visitParserState(fields, result.record);
  // Too few bytes, bytes left over and values out of range all end the same way. The record is
  // then reset so that no half-read values leave with the failure.
  if (!reader.ok || reader.remaining() != 0 || !isValidParserStateRecord(result.record)) {
    result.record = ParserStateRecord{};
    result.status = kStateRecordMalformed;
    return result;
  }
  result.ok = true;
  return result;
}

// Stores the record unchecked, so it must have passed isValidParserStateRecord. The terminal may
// no longer be at rest afterwards, which decodePaneState tests once this has run.
void loadParserStateRecord(Terminal& t, const ParserStateRecord& record) {
  t.sequence.parserState = static_cast<int32_t>(record.parserState);
  t.sequence.pendingByteKind = record.invalidInput;
  t.sequence.transcodedInput = record.transcoding;
  t.sequence.legacyDecoder.state = {record.inputEncoding, record.decoderState, record.decoderValue,
                                    record.decoderPending};
  t.sequence.lastCluster = record.lastPrint;
}

// Writes rows, columns and then a width for each row of both buffers, the layout readRowLengths
// expects. For 24 rows that is 4 + 96 = 100 bytes.
void writeRowLengthsFields(StateWriter& writer, Terminal& terminal) {
  const Grid* grid = terminal.grid.get();
  const int32_t rows = terminal.rows;
  const int32_t columns = terminal.columns;
  writer.writeU16(static_cast<uint16_t>(rows));
  writer.writeU16(static_cast<uint16_t>(columns));
  for (int buffer = 0; buffer < 2; ++buffer) {
    for (int32_t row = 0; row < rows; ++row) {
      // A row with no grid entry behind it is written as full width, so the number of widths
      // always matches the row count.
      int32_t width = columns;
      if (grid != nullptr && row < grid->rows && grid->rowEntries[buffer]) {
        // Entries are stored by physical row, so the screen row is translated first. The clamp
        // keeps the width within what the reader accepts: 200 on an 80-column grid is written as
        // 80.
        width = std::clamp(grid->rowEntries[buffer][grid->physicalRow(buffer, row)].usedColumns, 0, grid->columns);
      }
      writer.writeU16(static_cast<uint16_t>(width));
    }
  }
}

namespace {

// Runs once to measure and once to write, so it has to produce the same bytes both times from an
// unchanged source.
void writeTerminalRecordBody(StateWriter& writer, const TerminalSections& source) {
  writer.writeU32(source.nextBlockNumber);
  for (int32_t i = 0; i < kTerminalSections; ++i) {
    // Section 1 is written straight from the scrollback source when that is ready; otherwise it
    // comes from the ordinary section bytes.
    if (i == 1 && source.scrollback.ok) {
      writeScrollbackSection(writer, source.scrollback);
    } else {
      writer.writeBlob(source.sections[i].bytes());
    }
  }
}

StateRecordSize measureTerminalRecord(const TerminalSections& source, uint64_t cap) {
  for (int32_t i = 0; i < kTerminalSections; ++i) {
    const uint64_t size = i == 1 && source.scrollback.ok ? source.scrollback.size : source.sections[i].size;
    // Each section is preceded by a 32-bit length, so a larger size is refused before the
    // measuring pass.
    if (size > UINT32_MAX) return {0, kStateRecordTooLarge, false};
  }
  return measureStateRecord(cap, [&](StateWriter& writer) { writeTerminalRecordBody(writer, source); });
}

}  // namespace

StateRecordBytes encodeTerminalStateRecord(const TerminalSections& source, uint64_t cap) {
  return writeDraftedRecord(measureTerminalRecord(source, cap),
                            [&](StateWriter& writer) { writeTerminalRecordBody(writer, source); });
}

uint32_t snapshotLayoutForVersion(uint16_t version) {
  // The record versions at which the snapshot layout changed, and the
  // layout each began.
  static constexpr uint16_t kFirstVersion[] = {0, 3, 4, 5, 8, 9, 10, 12, 13, 14, 16, 17, 18, 19, 20, 22, 24, 28, 29};
  static constexpr uint32_t kLayout[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0};
  uint32_t layout = kLayout[0];
  // The last entry not above the version wins, so kFirstVersion must stay ascending and both
  // tables equally long. Version 7 passes 0, 3, 4 and 5 and gets layout 4; version 28 gets 18, and
  // 29 or later gets 0.
  for (size_t i = 0; i < std::size(kFirstVersion); ++i) {
    if (version >= kFirstVersion[i]) layout = kLayout[i];
  }
  return layout;
}

// These members are defaulted here, where Terminal is a complete type, because destroying the
// owned terminal needs its full definition.
DecodedPaneState::DecodedPaneState() = default;
DecodedPaneState::DecodedPaneState(DecodedPaneState&&) noexcept = default;
DecodedPaneState& DecodedPaneState::operator=(DecodedPaneState&&) noexcept = default;
DecodedPaneState::~DecodedPaneState() = default;

// Fills out with the sections of a terminal at rest. Returns kRecordDone or a status, with
// out.refusal naming the part where it could be told. On failure out may be partly filled, and
// draftTerminalState throws it away.
uint16_t encodeTerminalSections(Terminal& terminal, const PaneStateLimits& limits, TerminalSections& out,
                                uint64_t lead) {
  const auto refuse = [&out](uint8_t status, const char* part) {
    out.refusal = part;
    return status;
  };
  if (terminal.stateFeatureMask() != 0) return refuse(kStateRecordCannotCarry, "its state, in flight");
  if (terminal.rows < 1 || terminal.columns < 1) return refuse(kStateRecordTooLarge, "its size");
  // The product is taken in 64 bits, after both sides are known to be at least 1, so it cannot
  // wrap. A 24 by 80 screen counts as 24 × 80 × 64 = 122880 bytes.
  if (uint64_t{static_cast<uint32_t>(terminal.rows)} * static_cast<uint32_t>(terminal.columns) * 64 >
      limits.cellAreaBytes)
    return refuse(kStateRecordTooLarge, "its size");
  const ParserStateRecord parser = parserStateRecordOf(terminal);
  if (!isValidParserStateRecord(parser)) return refuse(kStateRecordMalformed, kTerminalSectionWords[4]);
  // A print the cursor still stands behind must lie on the screen.
  const LastCluster& print = parser.lastPrint;
  // The position is tested only if buffer, cursor and pending wrap are still those saved with the
  // print. Once the cursor has moved on, an old position outside the screen is allowed.
  // decodePaneState repeats the same test.
  if (print.valid && print.buffer == terminal.activeBuffer && print.cursorColumn == terminal.activeCursor->column &&
      print.cursorRow == terminal.activeCursor->row &&
      print.cursorWrapPending == terminal.activeCursor->wrapPending &&
      (print.row >= terminal.rows || print.column >= terminal.columns))
    return refuse(kStateRecordMalformed, "its parser state (its last print off the screen)");

  TerminalSnapshot snapshot;
  SnapshotSummary summary;
  std::vector<uint8_t> stream;
  bool encoded = false;
  // Two kinds of failure are kept apart: a false return here is reported as out of memory, while a
  // finished call that leaves encoded false is reported as malformed.
  if (!buildWithoutThrowing([&] {
        encoded = snapshot.capture(terminal) && snapshot.encodeFor(terminal, lead, stream, summary);
      })) {
    return refuse(kStateRecordOutOfMemory, kTerminalSectionWords[0]);
  }
  if (!encoded) return refuse(kStateRecordMalformed, kTerminalSectionWords[0]);
  if (stream.size() > limits.snapshotBytes) return refuse(kStateRecordTooLarge, kTerminalSectionWords[0]);
  StateRecordBytes& first = out.sections[0];
  first.data = allocateStateRecord(stream.size());
  if (first.data == nullptr) return refuse(kStateRecordOutOfMemory, kTerminalSectionWords[0]);
  std::memcpy(first.data.get(), stream.data(), stream.size());
  first.size = stream.size();
  first.ok = true;

  const uint16_t sides = encodeSideSections(terminal, limits, out);
  if (sides != kRecordDone) {
    // One status covers all side sections, so the ok flags are searched for the part to name.
    // Section 4 is not in the list because it is not encoded until later.
    if (!out.scrollback.ok) return refuse(static_cast<uint8_t>(sides), kTerminalSectionWords[1]);
    for (const int32_t i : {2, 3, 5, 6, 7}) {
      if (!out.sections[i].ok) return refuse(static_cast<uint8_t>(sides), kTerminalSectionWords[i]);
    }
    return sides;
  }
  out.sections[4] = encodeStateRecord(limits.parserStateBytes,
                                      [&](StateWriter& writer) { writeParserStateFields(writer, parser); });
  out.sections[8] = encodeTerminalSection(terminal, limits.terminalBytes);
  out.sections[9] =
      encodeStateRecord(kRowLengthsRecordCap, [&](StateWriter& writer) { writeRowLengthsFields(writer, terminal); });
  for (int32_t i = 0; i < kTerminalSections; ++i) {
    // Section 1 is left out because its result is in out.scrollback, which has been dealt with
    // above.
    if (i != 1 && !out.sections[i].ok) return refuse(out.sections[i].status, kTerminalSectionWords[i]);
  }
  // The decoder refuses a next block number of 0, so a terminal that still has 0 is written as 1.
  out.nextBlockNumber = std::max<uint32_t>(terminal.blockPlacementState.nextId, 1);
  return kRecordDone;
}

// Encodes the sections and measures the record without writing it, so that a caller knows the size
// first. The sections are kept only in a successful draft.
TerminalRecordDraft draftTerminalState(Terminal& terminal, const PaneStateLimits& limits, uint64_t lead) {
  TerminalRecordDraft draft;
  draft.sections.reset(new (std::nothrow) TerminalSections());
  if (!draft.sections) {
    draft.status = kStateRecordOutOfMemory;
    return draft;
  }
  const uint16_t status = encodeTerminalSections(terminal, limits, *draft.sections, lead);
  if (status != kRecordDone) {
    // Has to be read before the reset, which destroys the object holding it.
    draft.rule = draft.sections->refusal;
    draft.sections.reset();
    draft.status = static_cast<uint8_t>(status);
    return draft;
  }
  const StateRecordSize measured = measureTerminalRecord(*draft.sections, limits.recordBytes);
  if (!measured.ok) {
    draft.sections.reset();
    draft.rule = "its length";
    draft.status = measured.status;
    return draft;
  }
  draft.size = measured.size;
  draft.ok = true;
  return draft;
}

void writeTerminalState(StateWriter& writer, const TerminalRecordDraft& draft) {
  if (!draft.ok) return writer.fail(draft.status);
  // Places the record inside another writer as a blob of the measured size, so the sections must
  // not change between draft and write.
  writer.writeBlobInPlace(draft.size, [&](StateWriter& inner) { writeTerminalRecordBody(inner, *draft.sections); });
}

StateRecordBytes recordTerminalState(Terminal& terminal, const PaneStateLimits& limits, uint64_t lead) {
  const TerminalRecordDraft draft = draftTerminalState(terminal, limits, lead);
  return writeDraftedRecord(draft, [&](StateWriter& writer) { writeTerminalRecordBody(writer, *draft.sections); });
}

namespace {

// What the first pass keeps of a record: its cut sections and what their
// checks decoded.
struct CheckedTerminalRecord {
  uint16_t version = 0;
  uint32_t layout = 0;
  uint32_t nextBlockNumber = 0;
  // Views into the caller's bytes, not copies; the record must outlive this struct.
  std::span<const uint8_t> sections[kTerminalSections];
  SideSectionSummaries sides;
  ParserStateResult parser;
  TerminalSectionResult terminal;
  RowLengths rowLengths;
  const char* refusal = nullptr;  // the part that refused it
};

// Checks the frame and each section before any terminal is made. It stops at the first failure and
// leaves the refusing part in checked.refusal.
uint16_t checkTerminalRecord(std::span<const uint8_t> bytes, const PaneStateLimits& limits,
                            CheckedTerminalRecord& checked) {
  const auto refuse = [&checked](uint16_t status, const char* part) {
    checked.refusal = part;
    return status;
  };
  const StateRecordView view = checkStateRecord(bytes, limits.recordBytes);
  if (!view.ok) return refuse(view.status, nullptr);
  ByteReader reader(view.record);
  checked.version = reader.readU16();
  checked.layout = snapshotLayoutForVersion(checked.version);
  checked.nextBlockNumber = reader.readU32();
  if (!reader.ok) return refuse(kStateRecordMalformed, "its frame");
  const std::array<uint64_t, kTerminalSections> bounds = sectionBounds(limits);
  for (int32_t i = 0; i < kTerminalSections; ++i) {
    const uint32_t length = reader.readU32();
    if (!reader.ok) return refuse(kStateRecordMalformed, "its frame");
    // The limit is tested before the bytes left, so a length above its bound is reported as too
    // large even when the record is also cut short.
    if (length > bounds[i]) return refuse(kStateRecordTooLarge, kTerminalSectionWords[i]);
    if (length > reader.remaining()) return refuse(kStateRecordMalformed, kTerminalSectionWords[i]);
    checked.sections[i] = reader.readSpan(length);
  }
  // The sections must use up the record exactly.
  if (reader.remaining() != 0 || checked.nextBlockNumber == 0) return refuse(kStateRecordMalformed, "its frame");
  // Reads the cell area the snapshot header claims, so a claim above the limit is refused before
  // the snapshot is decoded.
  const SnapshotHeader::CellArea area =
      SnapshotHeader::cellAreaBytes(checked.sections[0].data(), checked.sections[0].size());
  if (!area.valid) return refuse(kStateRecordMalformed, kTerminalSectionWords[0]);
  if (area.bytes > limits.cellAreaBytes) return refuse(kStateRecordTooLarge, kTerminalSectionWords[0]);

  for (const int32_t i : {1, 2, 3}) {
    // Passing the same index twice checks one section at a time, which lets the refusal name it.
    // Section 4 is checked between the two loops, so the first bad section in record order is the
    // one reported.
    const uint16_t side = checkSideSections(checked.sections, limits, checked.sides, i, i);
    if (side != kRecordDone) return refuse(side, kTerminalSectionWords[i]);
  }
  checked.parser = decodeParserState(checked.sections[4], limits.parserStateBytes);
  if (!checked.parser.ok) return refuse(checked.parser.status, kTerminalSectionWords[4]);
  for (const int32_t i : {5, 6, 7}) {
    const uint16_t side = checkSideSections(checked.sections, limits, checked.sides, i, i);
    if (side != kRecordDone) return refuse(side, kTerminalSectionWords[i]);
  }
  checked.terminal = decodeTerminalSection(checked.sections[8], limits.terminalBytes);
  if (!checked.terminal.valid) return refuse(checked.terminal.status, kTerminalSectionWords[8]);
  checked.rowLengths = readRowLengths(checked.sections[9]);
  if (!checked.rowLengths.ok) return refuse(checked.rowLengths.status, kTerminalSectionWords[9]);
  return kRecordDone;
}

}  // namespace

DecodedPaneState decodePaneState(std::span<const uint8_t> record, const PaneStateLimits& limits,
                                 std::shared_ptr<ByteBudget> budget) {
  DecodedPaneState result;
  // Empties the result before moving it out, so it must be the last thing done: each use is a
  // return.
  const auto fail = [&result](uint8_t status, const char* part = nullptr) {
    result.terminal.reset();
    result.budget.reset();
    result.charge.release();
    result.status = status;
    result.rule = part;
    return std::move(result);
  };
  auto checked = std::unique_ptr<CheckedTerminalRecord>(new (std::nothrow) CheckedTerminalRecord());
  if (!checked) return fail(kStateRecordOutOfMemory);
  const uint16_t firstPass = checkTerminalRecord(record, limits, *checked);
  if (firstPass != kRecordDone) return fail(static_cast<uint8_t>(firstPass), checked->refusal);

  result.terminal.reset(new (std::nothrow) Terminal(0));
  if (!result.terminal) return fail(kStateRecordOutOfMemory);
  Terminal& terminal = *result.terminal;
  const std::span<const uint8_t> snapshot = checked->sections[0];

  // Without a budget this step is skipped. With one, the storage needed is worked out and charged
  // before the snapshot is decoded.
  if (budget) {
    const MeasureResult measured = measureTerminalSnapshot(snapshot.data(), snapshot.size(), checked->layout);
    if (measured.code != 0) return fail(snapshotStatus(measured.code), kTerminalSectionWords[0]);
    const SnapshotMeasure::Bytes restore = measured.measure.restoreBytes(terminal);
    if (!restore.ok) return fail(kStateRecordOutOfMemory);
    uint64_t need = restore.bytes;
    // Each sum collects its overflow in one flag, and a total that wrapped is refused instead of
    // being charged as a small number.
    bool overflow = __builtin_add_overflow(need, sideSectionStorage(checked->sides), &need);
    for (int32_t i = 2; i < kTerminalSections; ++i) overflow |= __builtin_add_overflow(need, checked->sections[i].size(), &need);
    if (overflow) return fail(kStateRecordOutOfMemory);
    if (need > 0) {
      // Testing used against limit first keeps the subtraction from wrapping. With limit 100 and
      // 70 used, a need of 30 fits and a need of 40 is refused.
      if (budget->used >= budget->limit || budget->limit - budget->used < need) return fail(kStateRecordOutOfMemory);
      budget->used += need;
      result.charge = SingleBudgetCharge(budget, need);
    }
    result.budget = budget;
  }

  DecodeResult decoded = decodeTerminalSnapshot(snapshot.data(), snapshot.size(), terminal, limits.cellAreaBytes,
                                                limits.restoreBytes, checked->layout);
  if (!decoded.ok) return fail(snapshotStatus(decoded.code), kTerminalSectionWords[0]);
  // A reference into decoded.restore, so its last use has to come before the release below.
  const DecodedSnapshot& restored = decoded.restore->decoded;
  const RowLengths& rowLengths = checked->rowLengths;
  // The size must agree with section 9, because the width loop further down uses those row counts
  // to address the restored grid.
  if (restored.revision == 0 || !sideSectionsMatchSnapshot(checked->sides, restored) ||
      restored.rows != rowLengths.rows || restored.columns != rowLengths.columns) {
    decoded.restore.release();
    return fail(kStateRecordMalformed, "its history and row widths against its screens");
  }
  result.snapshotLead = restored.revision;
  const TerminalSectionBlock& section = checked->terminal.record;
  // These two switches are set before the snapshot is applied. decodeTerminalState later stores
  // the same values again with the rest of the section.
  terminal.sizedTextEnabled = section.textSizing;
  terminal.sizedStringsEnabled = section.textSizing2;
  SnapshotBaseline baseline;
  const uint8_t applied = applyTerminalSnapshot(terminal, decoded.restore, baseline);
  decoded.restore.release();
  if (applied != 0) return fail(snapshotStatus(applied), kTerminalSectionWords[0]);

  // Needs the restored screens, so it cannot be part of the first pass.
  if (!restoredTablesMatch(terminal, checked->sides)) {
    return fail(kStateRecordMalformed, "its clusters and links against its screens");
  }
  // The counter may stay or rise but not fall: if the snapshot leaves nextId at 7, then 7 and 9
  // are accepted and 6 is refused.
  if (checked->nextBlockNumber < terminal.blockPlacementState.nextId) {
    return fail(kStateRecordMalformed, "its next placed-block number");
  }
  terminal.blockPlacementState.nextId = checked->nextBlockNumber;

  for (int buffer = 0; buffer < 2; ++buffer) {
    for (uint32_t row = 0; row < rowLengths.rows; ++row) {
      // Two bytes per width, buffer 0 first: with 24 rows, row 3 of buffer 1 is at 2 × (24 + 3) =
      // 54.
      const uint32_t at = 2 * (buffer * rowLengths.rows + row);
      const int32_t width = rowLengths.widths[at] | (rowLengths.widths[at + 1] << 8);
      if (!terminal.grid || !applyRowWidth(*terminal.grid, buffer, static_cast<int32_t>(row), width))
        return fail(kStateRecordMalformed, "its row widths (a cell past a row's width)");
    }
  }
  // decodeTerminalState would refuse such a terminal too; testing here stops before the side
  // sections and names the screens as the cause.
  if (terminal.stateFeatureMask() != 0) return fail(kStateRecordCannotCarry, "its screens, in flight");
  const uint16_t sides = applySideSections(terminal, checked->sections, checked->sides, limits);
  if (sides != kRecordDone) {
    return fail(static_cast<uint8_t>(sides), "its history, links, clusters, images, fonts or sounds");
  }
  const uint16_t rebuilt = decodeTerminalState(checked->sections[8], terminal, limits.terminalBytes);
  if (rebuilt != kRecordDone) return fail(static_cast<uint8_t>(rebuilt), kTerminalSectionWords[8]);
  // Comes after decodeTerminalState, which refuses a terminal with state in flight, something this
  // record can bring about.
  loadParserStateRecord(terminal, checked->parser.record);

  const LastCluster& print = checked->parser.record.lastPrint;
  if (print.valid && print.buffer == terminal.activeBuffer && print.cursorColumn == terminal.activeCursor->column &&
      print.cursorRow == terminal.activeCursor->row &&
      print.cursorWrapPending == terminal.activeCursor->wrapPending &&
      (print.row >= terminal.rows || print.column >= terminal.columns))
    return fail(kStateRecordMalformed, "its parser state (its last print off the screen)");
  // The parser record can leave the rebuilt terminal in flight (a character
  // half decoded): a terminal not at rest is one this host cannot take, as
  // at every other step of the rebuild.
  if (terminal.stateFeatureMask() != 0) return fail(kStateRecordCannotCarry, "its parser state, in flight");
  // The only place ok is set, reached after each step has passed.
  result.ok = true;
  return result;
}

}  // namespace talvenrik
