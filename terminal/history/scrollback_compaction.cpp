// The compact byte form of scrollback blocks: per line, the kept prefix of
// cells as UTF-8 text, style indices into a per-block table as runs, link ids
// as runs, and the rarer properties (inline marks, cluster ids, wide pairs
// that are not exact) as sparse position lists. A plain line (one byte a
// cell in the default blank rendition) is held as its bytes alone, which
// decode as fast as cells copy. A block is only switched to this form after
// every line has decoded back to identical cells.

#include <algorithm>
#include <cstring>

#include "terminal/screen/grid.h"
#include "terminal/history/scrollback.h"

namespace talvenrik {

namespace {

uint64_t styleHash(const uint8_t* bytes) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (int word = 0; word < 5; ++word) {
    uint32_t w = 0;
    std::memcpy(&w, bytes + word * 4, 4);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
  }
  return h;
}

const uint8_t* styleBytesOf(const Cell& cell) { return reinterpret_cast<const uint8_t*>(&cell) + kCellStyleOffset; }

}  // namespace

int32_t plainTextLength(const Cell* cells, int32_t n) {
  const int32_t kept = keptCellCount(cells, n);
  const auto* blank = reinterpret_cast<const uint8_t*>(&defaultBlankCell) + sizeof(Cell::codePoint);
  for (int32_t i = 0; i < kept; ++i) {
    if (cells[i].codePoint > 0xff ||
        std::memcmp(reinterpret_cast<const uint8_t*>(&cells[i]) + sizeof(Cell::codePoint), blank,
                    sizeof(Cell) - sizeof(Cell::codePoint)) != 0) {
      return -1;
    }
  }
  return kept;
}

void CompactStyleMap::reset() {
  std::fill(std::begin(heads_), std::end(heads_), -1);
  next_.clear();
  last_ = -1;
}

int32_t CompactStyleMap::indexOf(const Cell& cell, std::vector<CellStyle>& table) {
  const uint8_t* bytes = styleBytesOf(cell);
  // Neighbouring cells mostly share a style; try the last hit first.
  if (last_ >= 0 && std::memcmp(table[static_cast<size_t>(last_)].bytes, bytes, sizeof(CellStyle)) == 0) {
    return last_;
  }
  const uint32_t bucket = static_cast<uint32_t>(styleHash(bytes) & (kBuckets - 1));
  for (int32_t i = heads_[bucket]; i >= 0; i = next_[static_cast<size_t>(i)]) {
    if (std::memcmp(table[static_cast<size_t>(i)].bytes, bytes, sizeof(CellStyle)) == 0) {
      last_ = i;
      return i;
    }
  }
  if (table.size() >= kCompactStyleLimit) return -1;
  table.push_back(CellStyle::of(cell));
  const int32_t index = static_cast<int32_t>(table.size() - 1);
  next_.push_back(heads_[bucket]);
  heads_[bucket] = index;
  last_ = index;
  return index;
}

// A block keeps link ids and cluster ids as the terminal holds them: the
// block never leaves the terminal that wrote it.
bool encodeCompactLine(const Cell* cells, int32_t n, CompactedBlock& form, CompactLineEncoder& encoder) {
  const int32_t kept = keptCellCount(cells, n);
  const bool walked = walkRowEntries(cells, kept, encoder.runs, [&](const Cell& cell, RowEntryValues& values) {
    const int32_t style = encoder.styles.indexOf(cell, form.styles);
    if (style < 0) return false;
    values.style = static_cast<uint64_t>(style);
    values.link = cell.linkId;
    values.cluster = cell.extraId();
    return true;
  });
  if (!walked) return false;
  ByteWriter writer{form.encoded};
  encoder.runs.write(writer, static_cast<uint64_t>(kept));
  return true;
}

bool decodeCompactLine(const uint8_t* bytes, size_t size, const CellStyle* styles, size_t styleCount,
                       Cell* destination, int32_t n, LineDecodeScratch& scratch) {
  if (n < 0) return false;
  ByteReader reader(std::span<const uint8_t>(bytes, size));
  const uint64_t limit = static_cast<uint64_t>(n);
  uint64_t kept = 0;
  if (!decodeRowCells(reader, styles, styleCount, destination, limit, scratch, kept) || reader.remaining() != 0) {
    return false;
  }
  for (uint64_t i = kept; i < limit; ++i) destination[i] = defaultBlankCell;
  return true;
}

bool decodeFormLine(const CompactedBlock& form, uint64_t entry, Cell* destination, int32_t n,
                    LineDecodeScratch& scratch) {
  if (entry >= form.lines.size() || n < 0) return false;
  const size_t begin = form.lines[entry].offset;
  const size_t end = entry + 1 < form.lines.size() ? form.lines[entry + 1].offset : form.encoded.size();
  if (begin > end || end > form.encoded.size()) return false;
  if ((form.lines[entry].flags & kCompactLineText) != 0) {
    if (end - begin > static_cast<size_t>(n)) return false;
    expandCompactBytes(destination, form.encoded.data() + begin, static_cast<int32_t>(end - begin), n,
                       defaultBlankCell);
    return true;
  }
  return decodeCompactLine(form.encoded.data() + begin, end - begin, form.styles.data(), form.styles.size(),
                           destination, n, scratch);
}

// ---------------------------------------------------------------------------
// The pass

bool Scrollback::compact(int32_t budget) {
  if (blockCount < 3) return false;
  for (uint64_t i = 0; i + 2 < blockCount; ++i) {
    const ScrollbackBlock& block = blockAt(i);
    if (block.compacted || block.notCompactable) continue;
    if (budget < 1 || readerRegistered()) return true;
    bool allocationFailed = false;
    compactBlock(i, allocationFailed);
    if (allocationFailed) return true;
    --budget;
  }
  return false;
}

bool Scrollback::compactionFallsBehind() const {
  if (lineCount < lineCapacity || lineCapacity <= 0) return false;
  const uint64_t oldest = oldestPhysical();
  for (uint64_t i = 0; i + 2 < blockCount; ++i) {
    const ScrollbackBlock& block = blockAt(i);
    if (block.compacted || block.notCompactable) continue;
    const uint64_t first = std::max(block.firstPhysicalLine, oldest);
    return first - oldest < static_cast<uint64_t>(lineCapacity / 2);
  }
  return false;
}

// Compacts or marks block i; sets allocationFailed (and changes nothing) when
// no scratch buffer could be had for the check.
bool Scrollback::compactBlock(uint64_t i, bool& allocationFailed) {
  // Compaction frees the block's cells, which may hold the last dropped line.
  settleDroppedLine();
  ScrollbackBlock& block = blockAt(i);
  const uint64_t oldest = oldestPhysical();
  const uint64_t first = std::max(block.firstPhysicalLine, oldest);
  const uint64_t end = blockRangeEnd(i);
  if (end < first || end - first > kCompactLineLimit) {
    block.notCompactable = 1;
    return false;
  }
  auto form = std::make_unique<CompactedBlock>();
  form->firstLine = first;
  form->encoded.reserve(8 * (end - first) + static_cast<uint64_t>(std::max(block.usedCells, 0)));
  form->lines.reserve(end - first);
  CompactLineEncoder encoder;
  encoder.styles.reset();
  for (uint64_t p = first; p < end; ++p) {
    const ScrollbackLine& line = ringLine(static_cast<int32_t>(p - oldest));
    CompactLineEntry entry;
    entry.offset = static_cast<uint32_t>(form->encoded.size());
    entry.cellCount = static_cast<uint16_t>(line.cellCount);
    entry.flags = static_cast<uint8_t>((line.wrapped ? 1 : 0) | (line.hasRtl ? 2 : 0));
    entry.lineAttribute = line.lineAttribute;
    form->lines.push_back(entry);
    if (line.cellCount > 0 && !line.cells) {
      block.notCompactable = 1;
      return false;
    }
    if (const int32_t text = plainTextLength(line.cells, line.cellCount); text >= 0) {
      form->lines.back().flags |= kCompactLineText;
      for (int32_t c = 0; c < text; ++c) form->encoded.push_back(static_cast<uint8_t>(line.cells[c].codePoint));
      continue;
    }
    if (!encodeCompactLine(line.cells, line.cellCount, *form, encoder)) {
      block.notCompactable = 1;
      return false;
    }
  }

  if (!checkLine_) {
    checkLine_.reset(new (std::nothrow) Cell[kScrollbackLineCells]);
    if (!checkLine_) {
      allocationFailed = true;
      return false;
    }
  }
  bool same = true;
  for (uint64_t p = first; p < end && same; ++p) {
    const ScrollbackLine& line = ringLine(static_cast<int32_t>(p - oldest));
    if (line.cellCount <= 0) continue;
    same = line.cellCount <= kScrollbackLineCells &&
           decodeFormLine(*form, p - first, checkLine_.get(), line.cellCount, decodeScratch_) &&
           std::memcmp(static_cast<const void*>(checkLine_.get()), line.cells,
                       static_cast<size_t>(line.cellCount) * sizeof(Cell)) == 0;
  }
  if (!same) {
    block.notCompactable = 1;
    return false;
  }

  for (uint64_t p = first; p < end; ++p) ringLine(static_cast<int32_t>(p - oldest)).cells = nullptr;
  // The block's buffer becomes the spare the next new block takes.
  if (!spareBuffer) {
    spareBuffer = std::move(block.buffer);
  } else {
    block.buffer.reset();
  }
  // The encoded bytes outgrow their first reservation on wide text; a block
  // lives long, so give the slack back once.
  form->encoded.shrink_to_fit();
  form->styles.shrink_to_fit();
  block.capacity = 0;
  block.compacted = 1;
  block.compactedForm = std::move(form);
  return true;
}

}  // namespace talvenrik
