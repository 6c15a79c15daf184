// Logical lines of the scrollback and their digests.

#include <xxhash.h>

#include <algorithm>

#include "terminal/codec/screen_checkpoint.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// Blank at the end of a row: no text, no rendition flags, default colours.
// Looser than the default cell: the attribute word (underline colour,
// prompt zone) and the rest are not looked at.
bool isTrailingBlank(const Cell& cell) {
  return cell.codePoint == 0 && cell.flags == 0 && cell.foreground == ColorDefault &&
         cell.background == ColorDefault;
}

// The digest input: the row-attribute byte, the line encoded with fresh
// tables, then those tables without ids.
template <class Encode>
LineDigest digestOf(const Cell* cells, size_t count, uint8_t rowAttributes, CheckpointTables& tables,
                    Encode&& encode) {
  // The buffer belongs to the tables, so its memory is used again from one line to the next. The
  // reserved size is a starting guess, and the vector can grow past it.
  std::vector<uint8_t>& input = tables.digestInput;
  input.clear();
  input.reserve(2 * count + 64);
  ByteWriter writer{input};
  writer.putU8(rowAttributes);
  if (!encode(cells, count, tables, writer)) return {};
  // The tables have to be written after the line, because encoding the line is what fills them.
  ScreenCheckpoint::writeStyleTables(tables, writer, false);
  return {XXH3_64bits(input.data(), input.size()), true};
}

}  // namespace

LogicalLine ScreenCheckpoint::collectLogicalLine(Terminal& terminal, int32_t firstRow, int32_t rowCount) {
  LogicalLine line;
  collectLogicalLine(terminal, firstRow, rowCount, line);
  return line;
}

// Writes into the caller's line so that its cell memory can be reused. `ok` stays false until the
// end, so a line given up at a bad row may still hold cells of earlier rows and must not be used.
void ScreenCheckpoint::collectLogicalLine(Terminal& terminal, int32_t firstRow, int32_t rowCount, LogicalLine& line) {
  line.cells.clear();
  line.flags = 0;
  line.rowAttributes = 0;
  line.firstRowAttributes = 0;
  line.ok = false;
  Scrollback* scrollback = terminal.scrollback.get();
  // The row count is subtracted rather than added to firstRow, which keeps the sum from
  // overflowing. With 10 lines and 3 rows, firstRow 7 is the last one accepted.
  if (scrollback == nullptr || rowCount <= 0 || firstRow < 0 || firstRow > scrollback->lineCount - rowCount) {
    return;
  }
  for (int32_t r = 0; r < rowCount; ++r) {
    const ScrollbackLine* row = scrollback->lineAt(firstRow + r);
    if (row == nullptr || row->cellCount < 0 || (row->cellCount > 0 && row->cells == nullptr)) return;
    if (r == 0) {
      line.rowAttributes = row->lineAttribute;
      line.firstRowAttributes = row->promptMarks;
    }
    // Every row is trimmed, not just the last. Rows holding "ab" with two blanks and then "cd"
    // join to "abcd". A space character has a code point of its own and is kept.
    int32_t n = row->cellCount;
    while (n > 0 && isTrailingBlank(row->cells[n - 1])) --n;
    // Cannot wrap, since no insert takes more than the room left. A row that does not fit is cut
    // at the limit and ends the walk, and the line still counts as ok. When the line is exactly
    // full, a following row that trims to nothing is not a cut.
    const size_t room = kLogicalLineCells - line.cells.size();
    if (static_cast<size_t>(n) > room) {
      line.cells.insert(line.cells.end(), row->cells, row->cells + room);
      line.flags |= kLineCut;
      break;
    }
    line.cells.insert(line.cells.end(), row->cells, row->cells + n);
  }
  line.ok = true;
}

// Gives nothing when there is no continuing line at the end, when it cannot be collected, or when
// it is empty after trimming.
std::optional<LogicalLine> ScreenCheckpoint::collectTailLine(Terminal& terminal) {
  if (!terminal.scrollback) return std::nullopt;
  const LineSpan tail = terminal.scrollback->lastLineContinues();
  if (!tail.found() || tail.count <= 0) return std::nullopt;
  LogicalLine line = collectLogicalLine(terminal, tail.index, tail.count);
  if (!line.ok || line.cells.empty()) return std::nullopt;
  line.flags |= kLineContinues;
  return line;
}

std::vector<SizedTextEntry> ScreenCheckpoint::sizedTextEntries(const Terminal& terminal,
                                                               std::span<const Cell> cells) {
  std::vector<SizedTextEntry> entries;
  // Without an active size slot there is nothing to look up, so the scan over the cells is
  // skipped.
  if (!terminal.textSizeSlots.anyActive()) return entries;
  for (size_t i = 0; i < cells.size(); ++i) {
    const CodePointSpan text = cellExtraText(&terminal.textSizeSlots, terminal.codepointStrings, cells[i]);
    if (text.count > 0) entries.push_back({i, text.codePoints, text.count});
  }
  return entries;
}

// Without entries the digest comes back as it was, so a line with no sized text has the same base
// and extended digest. Each entry is written as column, count and code points: column 3 with the
// code points 65 and 66 gives 3, 2, 65, 66. The count keeps one entry's text from running into the
// next.
uint64_t extendLineDigest(uint64_t digest, std::span<const SizedTextEntry> entries) {
  if (entries.empty()) return digest;
  std::vector<uint8_t> input;
  ByteWriter writer{input};
  writer.putU64(digest);
  for (const SizedTextEntry& entry : entries) {
    writer.putVarint(entry.column);
    writer.putVarint(entry.count);
    for (uint64_t i = 0; i < entry.count; ++i) writer.putVarint(entry.codePoints[i]);
  }
  return XXH3_64bits(input.data(), input.size());
}

LineDigest ScreenCheckpoint::computeLineDigest(const Terminal& terminal, const Cell* cells, size_t count,
                                               uint8_t rowAttributes) {
  CheckpointTables tables(terminal);
  return digestOf(cells, count, rowAttributes, tables, &ScreenCheckpoint::encodeLine);
}

// Lets a caller reuse one set of tables over many lines. The reset has to come first, or entries
// from the previous line would get into this digest.
LineDigest ScreenCheckpoint::computeLineDigest(CheckpointTables& tables, const Cell* cells, size_t count,
                                               uint8_t rowAttributes) {
  tables.reset();
  return digestOf(cells, count, rowAttributes, tables, &ScreenCheckpoint::encodeLine);
}

LineDigest ScreenCheckpoint::recordLineDigest(const Cell* cells, size_t count, uint8_t rowAttributes,
                                              CheckpointTables& tables) {
  return digestOf(cells, count, rowAttributes, tables, &ScreenCheckpoint::encodeLineForRecord);
}

LineDigest logicalLineDigest(const Terminal& terminal, const LogicalLine& line) {
  CheckpointTables tables(terminal);
  return logicalLineDigest(tables, terminal, line);
}

// Hashes the cells and row attributes first, then folds in the sized text, which needs the
// terminal's slots and strings. The line's flags and first-row attributes take no part.
LineDigest logicalLineDigest(CheckpointTables& tables, const Terminal& terminal, const LogicalLine& line) {
  const LineDigest base =
      ScreenCheckpoint::computeLineDigest(tables, line.cells.data(), line.cells.size(), line.rowAttributes);
  if (!base.ok) return {};
  return {extendLineDigest(base.digest, ScreenCheckpoint::sizedTextEntries(terminal, line.cells)), true};
}

// Recomputes the digest of the continuing last line only when one of five key values differs. The
// cells are not part of the key, so a caller must change its word or value when the line's content
// changes without altering the row count, the appended count or the columns.
void tailLineDigest(TailLineDigestCache& cache, Terminal& terminal, uint32_t callerWord, uint64_t callerValue) {
  const Scrollback* scrollback = terminal.scrollback.get();
  const LineSpan tail = scrollback ? scrollback->lastLineContinues() : LineSpan{};
  if (!tail.found()) {
    // The digest fields keep their old values here, so a reader has to test digestValid before
    // using them.
    cache.keyValid = false;
    cache.digestValid = false;
    return;
  }
  const auto rows = static_cast<uint32_t>(tail.count);
  const uint64_t appended = scrollback->linesAppended;
  const auto columns = static_cast<uint32_t>(terminal.columns);
  if (cache.keyValid && cache.keyCallerWord == callerWord && cache.keyCallerValue == callerValue &&
      cache.keyRows == rows && cache.keyAppended == appended && cache.keyColumns == columns) {
    return;
  }
  // The key is stored before the line is collected, so a failure is remembered too and not tried
  // again until the key changes.
  cache.keyCallerWord = callerWord;
  cache.keyCallerValue = callerValue;
  cache.keyRows = rows;
  cache.keyAppended = appended;
  cache.keyColumns = columns;
  cache.keyValid = true;
  const std::optional<LogicalLine> line = ScreenCheckpoint::collectTailLine(terminal);
  if (!line) {
    cache.callerValue = 0;
    cache.baseDigest = 0;
    cache.digest = 0;
    cache.digestValid = false;
    return;
  }
  // Counts the attempts to hash a line, including those whose encoding fails. Cache hits and
  // missing lines do not count.
  ++cache.computed;
  const LineDigest base =
      ScreenCheckpoint::computeLineDigest(terminal, line->cells.data(), line->cells.size(), line->rowAttributes);
  if (base.ok) {
    cache.callerValue = callerValue;
    cache.baseDigest = base.digest;
    cache.digest = extendLineDigest(base.digest, ScreenCheckpoint::sizedTextEntries(terminal, line->cells));
    cache.digestValid = true;
  } else {
    cache.callerValue = 0;
    cache.baseDigest = 0;
    cache.digest = 0;
    cache.digestValid = false;
  }
}

}  // namespace talvenrik
