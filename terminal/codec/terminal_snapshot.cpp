/*
 * Turns a live terminal into a byte stream in two steps. capture() encodes both screens and the
 * state sections against one shared style table, keeping each row's last encoding so that an
 * unchanged row costs a comparison only. encodeFor() then writes the captured parts with the
 * terminal's links, clusters, strings, blocks and parser state, closes them with a digest and
 * fills the summary. It refuses unless the last capture succeeded. The parser state has its own
 * record, which loadParserState puts back into a terminal.
 */
#include "terminal/codec/terminal_snapshot.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "terminal/codec/state_digests.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/screen/grid.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {

namespace {

using LineBytes = std::array<uint8_t, kSnapshotLineBytes>;

// The line bytes the row entry holds: its line kind, whether it wraps into
// the next row, and its prompt marks. A row the grid does not hold reads as
// zeros.
LineBytes lineBytesOf(Grid& grid, int screen, int32_t row) {
  const GridRow* entry = grid.rowEntry(screen, row);
  if (entry == nullptr) return {};
  // Only the Wrapped bit is taken, so a change in another row flag does not make the row count as
  // changed.
  return {entry->meta.lineAttribute, static_cast<uint8_t>(entry->meta.rowFlags & RowFlag::Wrapped),
          entry->meta.promptMarks};
}

// Whether some cell of the row shows a sized run: the lead cell of a run
// names an active slot with a scale.
bool showsSizedText(const TextSizeSlots& slots, const Cell* cells, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Cell& cell = cells[i];
    if ((cell.flags & CellFlag::WideTail) != 0 || cell.extraRef <= 1) continue;
    const int slot = cell.textSizeSlot();
    // Slots are numbered from 1 and stored from index 0, so slot 1 reads entry 0. The range test
    // has to come before both lookups.
    if (slot >= 1 && slot <= kTextSizeSlots && slots.textSizeActive[slot - 1] != 0 &&
        slots.textSizeSpecs[slot - 1].s != 0) {
      return true;
    }
  }
  return false;
}

bool sameCells(const std::vector<Cell>& kept, const std::vector<Cell>& read) {
  // The size test comes first, so memcmp never reads past the shorter row. Cells are compared as
  // raw bytes: any differing byte makes the row encode again.
  return kept.size() == read.size() && std::memcmp(kept.data(), read.data(), sizeof(Cell) * read.size()) == 0;
}

// The length up to the first zero byte. Text that fills its buffer without one is cut to size - 1,
// so 8 bytes with no zero count as 7. The size must be at least 1, or the subtraction wraps.
uint64_t textLength(const char* text, size_t size) {
  const void* end = std::memchr(text, 0, size);
  return end != nullptr ? static_cast<uint64_t>(static_cast<const char*>(end) - text) : size - 1;
}

void writeLinks(ByteWriter& writer, const Terminal& t) {
  const HyperlinkRegistry* registry = t.hyperlinks.get();
  const int32_t count = registry != nullptr ? std::clamp(t.linkRingCount, 0, kHyperlinkSlots) : 0;
  uint64_t listed = 0;
  // The count goes out before the entries, so a first pass finds it. Both passes must skip the
  // same slots, those with id 0, or the count would not match what follows. The modulo wraps the
  // ring: from the last slot, the next entry is slot 0.
  for (int32_t j = 0; j < count; ++j) listed += registry->ids[(t.linkRingStart + j) % kHyperlinkSlots] != 0 ? 1 : 0;
  writer.putVarint(listed);
  for (int32_t j = 0; j < count; ++j) {
    const int32_t slot = (t.linkRingStart + j) % kHyperlinkSlots;
    if (registry->ids[slot] == 0) continue;
    writer.putU16(registry->ids[slot]);
    const char* id = registry->idTexts[slot];
    const char* uri = registry->uris[slot];
    writer.putString({id, textLength(id, kHyperlinkIdTextSize)});
    writer.putString({uri, textLength(uri, kHyperlinkUriSize)});
  }
}

// Every entry in id order; one a sweep emptied keeps its place as n = 0.
void writeClusters(ByteWriter& writer, const ClusterTable& clusters) {
  writer.putVarint(clusters.count);
  for (uint64_t i = 0; i < clusters.count; ++i) {
    const ClusterEntry& entry = clusters.entries[i];
    // The stored length is capped before it bounds the loop, so the count written and the code
    // points written agree.
    const uint8_t n = std::min<uint8_t>(entry.length, kClusterMaxCodePoints);
    writer.putVarint(n);
    for (uint8_t k = 0; k < n; ++k) writer.putVarint(entry.codePoints[k]);
  }
}

// Lists the strings that have code points, each with its position counted from 1, because skipped
// empty entries would otherwise shift the later ones. Counts of 2, 0 and 3 give a list of 2, at
// positions 1 and 3.
void writeStrings(ByteWriter& writer, const CodepointStringTable& strings) {
  uint64_t listed = 0;
  for (uint64_t i = 0; i < strings.count; ++i) listed += strings.entries[i].count != 0 ? 1 : 0;
  writer.putVarint(listed);
  for (uint64_t i = 0; i < strings.count; ++i) {
    const CodepointString& entry = strings.entries[i];
    if (entry.count == 0) continue;
    writer.putVarint(i + 1);
    writer.putVarint(entry.count);
    for (uint64_t k = 0; k < entry.count; ++k) writer.putVarint(entry.codePoints[k]);
  }
}

// Keyed by the placement's serial, as the placements section names them (the
// program's own id may be 0 or repeat).
void writeBlockContents(ByteWriter& writer, const PlacedBlockTable (&tables)[2]) {
  writer.putVarint(tables[0].size() + tables[1].size());
  for (const PlacedBlockTable& table : tables) {
    for (const PlacedBlock& block : table) {
      writer.putVarint(block.serial);
      BlockContent::encode(writer, block.content);
    }
  }
}

}  // namespace

std::vector<uint64_t> ScreenEncoding::rowHashes() const {
  std::vector<uint64_t> hashes;
  hashes.reserve(rows.size());
  for (const SnapshotRow& row : rows) hashes.push_back(row.hash);
  return hashes;
}

// Brings the row records of one screen up to date, encoding only rows whose cells or line bytes
// differ from the record. On failure it stops at that row: the rows before it are already updated
// and those after it still hold their earlier records.
bool TerminalSnapshot::encodeScreen(ScreenEncoding& encoding, Terminal& terminal, int screen, StyleTable& styles) {
  encoding.encodedCount = 0;
  if (!terminal.grid || !terminal.grid->hasStorage()) return false;
  Grid& grid = *terminal.grid;
  const int32_t rowCount = std::clamp<int32_t>(terminal.rows, 0, kMaxScreenSide);
  const int32_t columnCount = std::clamp<int32_t>(terminal.columns, 0, kMaxScreenSide);
  // Row bytes refer to styles by the table's generation, so a new generation makes them all stale,
  // as does a new screen size. Fresh records have no encoding to compare with, so each row is
  // encoded again.
  if (encoding.styleGeneration != styles.generation || encoding.columns != columnCount ||
      encoding.rows.size() != static_cast<size_t>(rowCount)) {
    encoding.rows.clear();
    encoding.rows.resize(static_cast<size_t>(rowCount));
    encoding.styleGeneration = styles.generation;
    encoding.columns = columnCount;
  }
  encoding.scratch.resize(static_cast<size_t>(columnCount));
  CellRowContext context{&terminal.clusterTable, &terminal.textSizeSlots, &terminal.codepointStrings,
                         terminal.linkRing(), &styles, true, {}};
  for (int32_t r = 0; r < rowCount; ++r) {
    SnapshotRow& record = encoding.rows[static_cast<size_t>(r)];
    // A row the grid cannot read is encoded as blank cells, which keeps one record for each row of
    // the screen.
    if (!grid.readCellsOf(screen, r, 0, columnCount, encoding.scratch.data())) {
      std::fill(encoding.scratch.begin(), encoding.scratch.end(), grid.blankCell);
    }
    const LineBytes line = lineBytesOf(grid, screen, r);
    if (record.encoded && record.lineBytes == line && sameCells(record.cells, encoding.scratch)) {
      record.changed = false;
      continue;
    }
    // A row encoded for the first time is not marked as changed, since it has no previous version
    // to differ from.
    record.changed = record.encoded;
    if (record.encoded) {
      // Swapping keeps the old cells without copying them. From here until the assign below,
      // record.cells holds older content, so a failure in between must clear `encoded`.
      std::swap(record.previousCells, record.cells);
      record.previousLineBytes = record.lineBytes;
      record.previousHash = record.hash;
    }
    record.bytes.clear();
    if (!appendTaggedRow(context, encoding.scratch.data(), columnCount, line.data(), record.bytes)) {
      record.bytes.clear();
      // Without this the next capture could compare against leftover cells and keep an empty
      // encoding.
      record.encoded = false;
      record.changed = false;
      return false;
    }
    record.cells.assign(encoding.scratch.begin(), encoding.scratch.end());
    record.lineBytes = line;
    record.hash = XXH3_64bits(record.bytes.data(), record.bytes.size());
    record.textSize = showsSizedText(terminal.textSizeSlots, record.cells.data(), record.cells.size());
    record.encoded = true;
    ++encoding.encodedCount;
  }
  return true;
}

// Runs the screens before the state sections, all against the same style table, and lists new
// clusters last. The first failure ends the pass and leaves its reason in `failure`.
bool TerminalSnapshot::encodeAll(Terminal& terminal) {
  if (!encodeScreen(screens[0], terminal, 0, styleTable) || !encodeScreen(screens[1], terminal, 1, styleTable)) {
    failure = "a row of its screen could not be encoded";
    return false;
  }
  if (!encodeState(terminal, styleTable, sections)) {
    failure = "its terminal state could not be encoded";
    return false;
  }
  if (!styleTable.hashNewClusters(terminal.clusterTable)) {
    failure = "its characters could not be listed";
    return false;
  }
  return true;
}

bool TerminalSnapshot::capture(Terminal& terminal) {
  // Stays false until the last step, so a capture that returns early leaves encodeFor refusing,
  // even though some rows may already be updated.
  valid = false;
  failure = nullptr;
  if (!terminal.grid || !terminal.grid->hasStorage()) {
    failure = "its terminal has no screen";
    return false;
  }
  const bool encoded = encodeAll(terminal);
  const StyleTable& s = styleTable;
  // Both screens' cells: as many styles as a table started afresh could need.
  const uint64_t cells = 2 * static_cast<uint64_t>(std::max(terminal.rows, 0)) *
                         static_cast<uint64_t>(std::max(terminal.columns, 0));
  // Growth is measured from the sizes at the last successful encodeFor. The last test bounds the
  // table by the screen: 24 rows of 80 columns on two screens give 3840 cells, and more styles
  // than that plus kSnapshotStyleGrowth force a restart.
  const bool grownTooFar = s.styles.size() > s.sentStyles + kSnapshotStyleGrowth ||
                           s.links.size() > s.sentLinks + kSnapshotLinkPairGrowth ||
                           s.clusterDigests.size() > s.sentClusters + kSnapshotClusterHashGrowth ||
                           s.links.size() > kSnapshotLinkPairLimit || s.styles.size() > cells + kSnapshotStyleGrowth;
  if (!encoded || grownTooFar) {
    // Row encodings index the old table: the new generation encodes every
    // row again.
    styleTable.reset();
    // Clears the reason left by a failed first pass. There is one retry: if it fails as well, its
    // own reason stands.
    failure = nullptr;
    if (!encodeAll(terminal)) return false;
  }
  for (int32_t type = 0; type < kStateParts; ++type) {
    const std::vector<uint8_t>& part = sections.parts[type];
    // Indexed by section type, which is independent of the order in which encodeFor writes the
    // sections.
    sectionHashes[static_cast<size_t>(type)] = XXH3_64bits(part.data(), part.size());
  }
  alternate = terminal.activeBuffer == 1;
  // The same clamps as in encodeScreen, so the dimensions written match the number of row records.
  rows = std::clamp<int32_t>(terminal.rows, 0, kMaxScreenSide);
  columns = std::clamp<int32_t>(terminal.columns, 0, kMaxScreenSide);
  historyTag = terminal.historyEpoch;
  firstAbsoluteLine = terminal.firstAbsoluteLine;
  if (const Scrollback* held = terminal.scrollback.get()) {
    nextAbsoluteLine = held->nextAbsoluteLine;
    // When the head continues, the first line moves up by one but never past the next line: first
    // 100 and next 101 give 101, an empty range. A scrollback without lines gives an empty range
    // too.
    firstLine = held->lineCount > 0
                    ? std::min(held->firstAbsoluteLine + (held->headContinues ? 1 : 0), nextAbsoluteLine)
                    : nextAbsoluteLine;
  } else {
    nextAbsoluteLine = firstLine = terminal.firstAbsoluteLine;
  }
  valid = true;
  return true;
}

// Rows, sections and dimensions come from the last capture, while links, clusters, strings, blocks
// and parser state are read from `terminal` now. A terminal that changed between the two calls
// would therefore give a stream that mixes two states.
bool TerminalSnapshot::encodeFor(const Terminal& terminal, uint64_t revision, std::vector<uint8_t>& out,
                                 SnapshotSummary& summary) {
  if (!valid) {
    // A reason left by capture is more exact, so it is kept.
    if (failure == nullptr) failure = "its screen was not captured";
    return false;
  }
  // Repeated after capture because writeClusters lists the table as it stands now, and
  // sentClusters below takes its size from the digests.
  if (!styleTable.hashNewClusters(terminal.clusterTable)) {
    failure = "its characters could not be listed";
    return false;
  }
  failure = nullptr;
  // The active screen leads both the rows and the digest's hash lists, so a reader meets the row
  // hashes in the order it reads the rows.
  const ScreenEncoding& active = screens[alternate ? 1 : 0];
  const ScreenEncoding& other = screens[alternate ? 0 : 1];

  // The two sums only size the reservation; the bytes written do not depend on them.
  uint64_t rowBytes = 0;
  for (const ScreenEncoding* screen : {&active, &other}) {
    for (const SnapshotRow& row : screen->rows) rowBytes += textSize(row.bytes.size());
  }
  uint64_t sectionBytes = 0;
  for (const std::vector<uint8_t>& part : sections.parts) sectionBytes += textSize(part.size());

  // Straight into `out`: a large screen's stream is not copied again.
  ByteWriter writer{out};
  writer.reserve(kSnapshotHeaderBytes + sectionBytes + 10 + styleTable.styles.size() * kSnapshotStyleBytes +
                 rowBytes + 256);
  writer.putU64(revision);
  writer.putU32(styleTable.generation);
  writer.putU16(static_cast<uint16_t>(rows));
  writer.putU16(static_cast<uint16_t>(columns));
  writer.putU8(alternate ? 1 : 0);
  for (const int32_t type : kSnapshotSectionOrder) writer.putBytes(sections.parts[type]);
  writer.putVarint(styleTable.styles.size());
  for (const CellStyle& style : styleTable.styles) CellStyle::encode(writer, style);
  writeLinks(writer, terminal);
  writeClusters(writer, terminal.clusterTable);
  writeStrings(writer, terminal.codepointStrings);
  writeBlockContents(writer, terminal.placedBlocks);
  for (const ScreenEncoding* screen : {&active, &other}) {
    for (const SnapshotRow& row : screen->rows) writer.putBytes(row.bytes);
  }
  writer.putU32(historyTag);
  writer.putU64(nextAbsoluteLine);
  // Built in a buffer of its own so that it goes in through putBytes as one piece, like the
  // sections and rows.
  std::vector<uint8_t> parser;
  ByteWriter parserWriter{parser};
  writeParserState(parserWriter, parserStateOf(terminal));
  writer.putBytes(parser);
  const std::vector<uint64_t> primaryHashes = screens[0].rowHashes();
  const std::vector<uint64_t> alternateHashes = screens[1].rowHashes();
  const std::vector<uint64_t>& first = alternate ? alternateHashes : primaryHashes;
  const std::vector<uint64_t>& second = alternate ? primaryHashes : alternateHashes;
  writer.putU128(snapshotSummaryDigest(alternate ? 1 : 0, static_cast<uint16_t>(rows), static_cast<uint16_t>(columns),
                                       first, sectionHashes, second));

  // These sizes are what the next capture measures growth from. They are set after the failure
  // returns, so captures that are never encoded add up against the same starting point.
  styleTable.sentStyles = styleTable.styles.size();
  styleTable.sentLinks = styleTable.links.size();
  styleTable.sentClusters = styleTable.clusterDigests.size();
  summary.styleGeneration = styleTable.generation;
  summary.styleCount = styleTable.sentStyles;
  summary.linkPairCount = styleTable.sentLinks;
  summary.clusterHashCount = styleTable.sentClusters;
  summary.alternate = alternate ? 1 : 0;
  summary.columns = static_cast<uint32_t>(columns);
  // The summary lists the primary screen first whichever is active, unlike the stream above.
  summary.primaryRowHashes = primaryHashes;
  summary.alternateRowHashes = alternateHashes;
  summary.sectionHashes = sectionHashes;
  // The field receives placement serials, not the programs' own block ids.
  summary.blockIds = collectPlacedBlockSerials(terminal.placedBlocks[0], terminal.placedBlocks[1]);
  return true;
}

// Copies the parser's state into a record with each number forced into its range. A parser state
// outside the known ones becomes ground.
LastActionRecord parserStateOf(const Terminal& terminal) {
  const SequenceState& sequence = terminal.sequence;
  LastActionRecord record;
  // The VT52 states come back from the modes: their ground and escape travel
  // as the ANSI ones.
  switch (sequence.parserState) {
    case kStateVt52Ground:
      record.state = kStateGround;
      break;
    case kStateVt52Escape:
      record.state = kStateEscape;
      break;
    default:
      record.state = sequence.parserState >= 0 && sequence.parserState < kSnapshotParserStates ? sequence.parserState
                                                                                               : kStateGround;
  }
  const LastSequence& last = sequence.lastSequence;
  // A count of 0 travels as 1.
  record.numbers[0] = static_cast<uint32_t>(std::clamp<int32_t>(last.count, 1, 65535));
  record.numbers[1] = last.codePoint;
  record.numbers[2] = last.storedCodePoint;
  record.numbers[3] = last.companionCodePoint;
  record.bytes[0] = last.kind;
  record.bytes[1] = last.finalByte;
  record.bytes[2] = last.intermediate1;
  record.bytes[3] = last.intermediate2;
  // Clamped before the narrowing cast: 300 becomes 255, where the cast alone would give 44.
  record.bytes[4] = static_cast<uint8_t>(std::clamp<int32_t>(sequence.csiPrivateMarker, 0, 255));
  record.parameterCount = std::clamp<int32_t>(sequence.csiParamCount, 0, kParserStateParameters);
  for (int i = 0; i < kParserStateParameters; ++i) {
    // A negative parameter becomes 0 and 120000 becomes 99999. All slots are copied, also those
    // past the parameter count.
    record.parameters[i] = static_cast<uint32_t>(std::clamp<int32_t>(sequence.csiParams[i], 0, 99999));
    record.parameterFlags[i] = sequence.csiSubParamFlags[i] != 0 ? 1 : 0;
  }
  return record;
}

// The reverse of parserStateOf. The terminal's modes must be restored first, because vt52Mode
// decides whether ground and escape become their VT52 forms.
void loadParserState(Terminal& terminal, const LastActionRecord& record) {
  SequenceState& sequence = terminal.sequence;
  int32_t state = record.state >= 0 && record.state < kSnapshotParserStates ? record.state : kStateGround;
  if (terminal.modes.vt52Mode != 0) {
    if (state == kStateGround) state = kStateVt52Ground;
    if (state == kStateEscape) state = kStateVt52Escape;
  }
  sequence.parserState = state;
  LastSequence& last = sequence.lastSequence;
  // Clamped while still unsigned: 4294967295 becomes 65535, where casting first would give -1 and
  // then 1.
  last.count = static_cast<int32_t>(std::clamp<uint32_t>(record.numbers[0], 1, 65535));
  last.codePoint = record.numbers[1];
  last.storedCodePoint = record.numbers[2];
  last.companionCodePoint = record.numbers[3];
  last.kind = record.bytes[0];
  last.finalByte = record.bytes[1];
  last.intermediate1 = record.bytes[2];
  last.intermediate2 = record.bytes[3];
  sequence.csiPrivateMarker = record.bytes[4];
  // The record is limited again here, so the count never exceeds the slots filled below, whatever
  // the record holds.
  sequence.csiParamCount = std::clamp<int32_t>(record.parameterCount, 0, kParserStateParameters);
  for (int i = 0; i < kParserStateParameters; ++i) {
    sequence.csiParams[i] = static_cast<int32_t>(std::min<uint32_t>(record.parameters[i], 99999));
    sequence.csiSubParamFlags[i] = record.parameterFlags[i] != 0 ? 1 : 0;
  }
}

// Writes the fields in a fixed order and all parameter slots whatever the count says, so a reader
// must take the same number in the same order.
void writeParserState(ByteWriter& writer, const LastActionRecord& record) {
  // A negative state is written as 0, since the cast would turn -1 into the largest 64-bit value.
  writer.putVarint(static_cast<uint64_t>(std::max<int32_t>(record.state, 0)));
  for (const uint32_t number : record.numbers) writer.putVarint(number);
  for (const uint8_t byte : record.bytes) writer.putVarint(byte);
  writer.putZigzag(record.parameterCount);
  for (const uint32_t parameter : record.parameters) writer.putVarint(parameter);
  for (const uint8_t flag : record.parameterFlags) writer.putVarint(flag);
}

}  // namespace talvenrik
