// The compact byte form of scrollback blocks: per line, the kept prefix of
// cells as UTF-8 text, style indices into a per-block table as runs, link ids
// as runs, and the rarer properties (inline marks, cluster ids, wide pairs
// that are not exact) as sparse position lists. A block is only switched to
// this form after every line has decoded back to identical cells.

#include <algorithm>
#include <cstring>

#include "terminal/screen/scrollback.h"

namespace talvenrik {

namespace {

// Surrogates and values from 0x110000 up have no valid UTF-8 form, so the encoder refuses a line
// holding one.
bool isScalarValue(uint32_t cp) { return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF); }

// Hashes 20 style bytes as five 32-bit words, copied out so that alignment does not matter. The
// hash only picks a bucket; indexOf compares the bytes themselves, so a collision costs time but
// cannot merge two styles.
uint64_t styleHash(const uint8_t* bytes) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (int word = 0; word < 5; ++word) {
    uint32_t w = 0;
    std::memcpy(&w, bytes + word * 4, 4);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    // The bucket is taken from the low bits, and multiplying carries differences upwards only;
    // this shift brings them back down.
    h ^= h >> 29;
  }
  return h;
}

const uint8_t* styleBytesOf(const Cell& cell) { return reinterpret_cast<const uint8_t*>(&cell) + kCompactStyleOffset; }

// Extends the last run or opens a new one: the values 4, 4, 7 become a run of two 4s and a run of
// one 7.
void addRun(std::vector<RunEntry>& runs, uint64_t value) {
  if (!runs.empty() && runs.back().value == value) {
    ++runs.back().length;
  } else {
    runs.push_back({1, value});
  }
}

}  // namespace

// Derives the second cell of a wide pair from its first. The encoder leaves out a tail that equals
// this result and the decoder rebuilds it here, so both sides must keep using the same rule.
Cell exactContinuation(const Cell& lead) {
  Cell tail = lead;
  tail.codePoint = 0;
  tail.flags = static_cast<uint16_t>((tail.flags & ~(CellFlag::WideLead | CellFlag::EmojiPresentation)) |
                                     CellFlag::WideTail);
  tail.combining = 0;
  tail.extraRef = 0;
  return tail;
}

// The chains hold indices into a style table, so a reset must go with a fresh, empty table, as at
// the start of compactBlock. -1 marks an empty bucket and no last hit.
void CompactStyleMap::reset() {
  std::fill(std::begin(heads_), std::end(heads_), -1);
  next_.clear();
  last_ = -1;
}

// Finds or adds the cell's style and returns its index, or -1 when a new style no longer fits.
// next_ grows in step with the table, so next_[i] continues the chain of table[i]; pass the same
// table until the next reset.
int32_t CompactStyleMap::indexOf(const Cell& cell, std::vector<CompactStyle>& table) {
  const uint8_t* bytes = styleBytesOf(cell);
  // Neighbouring cells mostly share a style; try the last hit first.
  if (last_ >= 0 && std::memcmp(table[static_cast<size_t>(last_)].bytes, bytes, sizeof(CompactStyle)) == 0) {
    return last_;
  }
  const uint32_t bucket = static_cast<uint32_t>(styleHash(bytes) & (kBuckets - 1));
  for (int32_t i = heads_[bucket]; i >= 0; i = next_[static_cast<size_t>(i)]) {
    if (std::memcmp(table[static_cast<size_t>(i)].bytes, bytes, sizeof(CompactStyle)) == 0) {
      last_ = i;
      return i;
    }
  }
  // Tested after the search, so a full table still serves the styles it already has.
  if (table.size() >= kCompactStyleLimit) return -1;
  CompactStyle style;
  std::memcpy(style.bytes, bytes, sizeof(CompactStyle));
  table.push_back(style);
  const int32_t index = static_cast<int32_t>(table.size() - 1);
  // The new style goes to the front of its chain: with 3 at the head and 8 as the new index,
  // next_[8] becomes 3 and the head becomes 8.
  next_.push_back(heads_[bucket]);
  heads_[bucket] = index;
  last_ = index;
  return index;
}

// Appends one line to form.encoded. It returns false for a code point that is no scalar value or
// when the style table is full; no bytes are written by then, though the table may have grown.
bool encodeCompactLine(const Cell* cells, int32_t n, CompactedBlock& form, CompactLineEncoder& encoder) {
  // Trailing default blanks are cut and the decoder refills them: an 80-cell line with "ls" keeps
  // 2. A blank with another background differs from defaultBlankCell and stays.
  int32_t kept = n;
  while (kept > 0 && cells[kept - 1] == defaultBlankCell) --kept;
  encoder.text.clear();
  encoder.styleRuns.clear();
  encoder.linkRuns.clear();
  encoder.twoCodePoints.clear();
  encoder.clusters.clear();
  encoder.brokenPairs.clear();
  bool anyLink = false;
  // Counts stored entries, not columns. An exact wide pair is one entry, so a letter in column 2
  // after such a pair is entry 1. The sparse lists use these numbers.
  uint64_t entry = 0;
  for (int32_t i = 0; i < kept; ++entry) {
    const Cell& cell = cells[i];
    if (!isScalarValue(cell.codePoint)) return false;
    appendUtf8(encoder.text, cell.codePoint);
    if (cell.hasCombining()) {
      if (!isScalarValue(cell.combining)) return false;
      appendUtf8(encoder.text, cell.combining);
      encoder.twoCodePoints.push_back({entry, 2});
    }
    const int32_t style = encoder.styles.indexOf(cell, form.styles);
    if (style < 0) return false;
    addRun(encoder.styleRuns, static_cast<uint64_t>(style));
    addRun(encoder.linkRuns, cell.linkId);
    anyLink |= cell.linkId != 0;
    if (cell.extraId() != 0) encoder.clusters.push_back({entry, cell.extraId()});
    if ((cell.flags & CellFlag::WideLead) != 0) {
      // A lead in the last kept column, or one whose neighbour differs from the derived tail, is
      // listed as broken. Its neighbour, if kept, then becomes an entry of its own.
      if (i + 1 < kept && cells[i + 1] == exactContinuation(cell)) {
        i += 2;
        continue;
      }
      encoder.brokenPairs.push_back({entry, 0});
    }
    ++i;
  }
  // decodeCompactLine reads the sections in exactly this order, so a change here needs the same
  // change there.
  ByteWriter writer{form.encoded};
  writer.putVarint(static_cast<uint64_t>(kept));
  writer.putBytes(encoder.text);
  writer.putRuns(encoder.styleRuns);
  if (anyLink) {
    writer.putRuns(encoder.linkRuns);
  } else {
    // A line without links stores a single zero; the decoder takes a link total of zero as link 0
    // throughout.
    writer.putVarint(0);
  }
  writer.putDeltaRuns(encoder.twoCodePoints, true);
  writer.putDeltaRuns(encoder.clusters, true);
  writer.putDeltaRuns(encoder.brokenPairs, false);
  return true;
}

// Rebuilds n cells from one encoded line and returns false if the counts, limits or lengths do not
// agree. destination needs room for n cells and may be partly overwritten on failure.
bool decodeCompactLine(const uint8_t* bytes, size_t size, const CompactStyle* styles, size_t styleCount,
                       Cell* destination, int32_t n, LineDecodeScratch& scratch) {
  if (n < 0) return false;
  ByteReader reader(std::span<const uint8_t>(bytes, size));
  const uint64_t limit = static_cast<uint64_t>(n);
  const uint64_t kept = reader.readVarint();
  if (!reader.ok || kept > limit) return false;
  // A cell holds at most two code points of up to four UTF-8 bytes, hence 8 bytes per cell.
  const std::string_view text = reader.readText(8 * limit);
  if (!reader.ok) return false;
  uint64_t codePoints = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the other bytes counts code points: E2
  // 82 AC adds one.
  for (const char byte : text) codePoints += (static_cast<uint8_t>(byte) & 0xC0) != 0x80;
  if (codePoints > 2 * kept) return false;

  scratch.styleRuns.clear();
  scratch.linkRuns.clear();
  scratch.twoCodePoints.clear();
  scratch.clusters.clear();
  scratch.brokenPairs.clear();
  const uint64_t entries = reader.readRuns(scratch.styleRuns, kept, styleCount > 0 ? styleCount - 1 : 0);
  // An entry uses at least one code point, so more entries than code points cannot be right.
  if (!reader.ok || entries > codePoints || (entries > 0 && styleCount == 0)) return false;
  const uint64_t linked = reader.readRuns(scratch.linkRuns, entries, 0xffff);
  // Link runs are either absent or cover all entries; a shorter total would send the loop below
  // past the last run.
  if (!reader.ok || (linked != 0 && linked != entries)) return false;
  if (!reader.readDeltaRuns(scratch.twoCodePoints, entries, true, 2) ||
      !reader.readDeltaRuns(scratch.clusters, entries, true, 0x7fff) ||
      !reader.readDeltaRuns(scratch.brokenPairs, entries, false, 0) || reader.remaining() != 0) {
    return false;
  }

  uint64_t textPos = 0;
  // The run lengths add up to the entry count, so stepping to the next run stays inside the list.
  // With runs of 2 and 1, styleLeft is used up after entry 1 and entry 2 loads the second run.
  size_t styleRun = 0;
  uint64_t styleLeft = scratch.styleRuns.empty() ? 0 : scratch.styleRuns[0].length;
  size_t linkRun = 0;
  uint64_t linkLeft = scratch.linkRuns.empty() ? 0 : scratch.linkRuns[0].length;
  size_t twoAt = 0;
  size_t clusterAt = 0;
  size_t brokenAt = 0;
  uint64_t produced = 0;
  for (uint64_t entry = 0; entry < entries; ++entry) {
    if (produced >= limit || textPos >= text.size()) return false;
    Cell cell;
    cell.codePoint = decodeUtf8At(text, textPos);
    cell.combining = 0;
    cell.extraRef = 0;
    if (twoAt < scratch.twoCodePoints.size() && scratch.twoCodePoints[twoAt].position == entry) {
      if (scratch.twoCodePoints[twoAt++].value < 2 || textPos >= text.size()) return false;
      cell.combining = decodeUtf8At(text, textPos);
      cell.extraRef = CellBits::HasCombining;
    }
    while (styleLeft == 0) styleLeft = scratch.styleRuns[++styleRun].length;
    --styleLeft;
    std::memcpy(reinterpret_cast<uint8_t*>(&cell) + kCompactStyleOffset,
                styles[scratch.styleRuns[styleRun].value].bytes, sizeof(CompactStyle));
    cell.linkId = 0;
    if (linked != 0) {
      while (linkLeft == 0) linkLeft = scratch.linkRuns[++linkRun].length;
      --linkLeft;
      cell.linkId = static_cast<uint16_t>(scratch.linkRuns[linkRun].value);
    }
    if (clusterAt < scratch.clusters.size() && scratch.clusters[clusterAt].position == entry) {
      const uint64_t id = scratch.clusters[clusterAt++].value;
      if (id == 0) return false;
      cell.setExtraId(static_cast<uint16_t>(id));
    }
    const bool broken = brokenAt < scratch.brokenPairs.size() && scratch.brokenPairs[brokenAt].position == entry;
    if (broken) ++brokenAt;
    // The flags arrive with the style bytes copied above, so this test has to follow that copy.
    const bool lead = (cell.flags & CellFlag::WideLead) != 0;
    if (broken && !lead) return false;
    destination[produced++] = cell;
    // An unbroken lead fills two cells, so the room for its tail is checked separately.
    if (lead && !broken) {
      if (produced >= limit) return false;
      destination[produced++] = exactContinuation(cell);
    }
  }
  // Both the cells and the text must come out exactly; leftovers on either side mean the line does
  // not match its counts.
  if (produced != kept || textPos != text.size()) return false;
  for (uint64_t i = kept; i < limit; ++i) destination[i] = defaultBlankCell;
  return true;
}

// ---------------------------------------------------------------------------
// The pass

bool Scrollback::compact(int32_t budget) {
  // The last two blocks are left as cells: of five blocks, 0, 1 and 2 are candidates. A result of
  // true means candidates remain for a later call, false that none do.
  if (blockCount < 3) return false;
  for (uint64_t i = 0; i + 2 < blockCount; ++i) {
    const ScrollbackBlock& block = blockAt(i);
    if (block.compacted || block.notCompactable) continue;
    if (budget < 1 || readerRegistered()) return true;
    bool allocationFailed = false;
    compactBlock(i, allocationFailed);
    if (allocationFailed) return true;
    // A block that ends up marked notCompactable costs budget too, since its lines may have been
    // encoded and checked.
    --budget;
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
  // Lines already dropped from the front of the block are skipped: a block starting at 100 with
  // 130 as the oldest line is encoded from 130.
  const uint64_t first = std::max(block.firstPhysicalLine, oldest);
  const uint64_t end = blockRangeEnd(i);
  // end < first is tested first because the unsigned difference would wrap to a huge number.
  if (end < first || end - first > kCompactLineLimit) {
    block.notCompactable = 1;
    return false;
  }
  auto form = std::make_unique<CompactedBlock>();
  form->firstLine = first;
  // The clamp keeps a negative usedCells from turning into an enormous reservation.
  form->encoded.reserve(8 * (end - first) + static_cast<uint64_t>(std::max(block.usedCells, 0)));
  form->lines.reserve(end - first);
  CompactLineEncoder encoder;
  encoder.styles.reset();
  for (uint64_t p = first; p < end; ++p) {
    const ScrollbackLine& line = ringLine(static_cast<int32_t>(p - oldest));
    CompactLineEntry entry;
    // Taken before encoding, so it marks where the line's bytes start; they end at the next line's
    // offset.
    entry.offset = static_cast<uint32_t>(form->encoded.size());
    entry.cellCount = static_cast<uint16_t>(line.cellCount);
    entry.flags = static_cast<uint8_t>((line.wrapped ? 1 : 0) | (line.hasRtl ? 2 : 0));
    entry.lineAttribute = line.lineAttribute;
    form->lines.push_back(entry);
    if (line.cellCount > 0 && !line.cells) {
      block.notCompactable = 1;
      return false;
    }
    if (!encodeCompactLine(line.cells, line.cellCount, *form, encoder)) {
      block.notCompactable = 1;
      return false;
    }
  }

  // Fetched after encoding has succeeded, so a block that cannot be encoded needs no buffer.
  CellBuffer scratch = spareBuffer ? std::move(spareBuffer) : allocateBlockBuffer();
  if (!scratch) {
    allocationFailed = true;
    return false;
  }
  bool same = true;
  for (uint64_t p = first; p < end && same; ++p) {
    const ScrollbackLine& line = ringLine(static_cast<int32_t>(p - oldest));
    if (line.cellCount <= 0) continue;
    const uint64_t entry = p - first;
    const size_t begin = form->lines[entry].offset;
    const size_t stop = entry + 1 < form->lines.size() ? form->lines[entry + 1].offset : form->encoded.size();
    // Comparing raw bytes over the full cell count also covers the trailing blanks that the
    // encoder cut.
    same = decodeCompactLine(form->encoded.data() + begin, stop - begin, form->styles.data(), form->styles.size(),
                             scratch.get(), line.cellCount, decodeScratch_) &&
           std::memcmp(static_cast<const void*>(scratch.get()), line.cells,
                       static_cast<size_t>(line.cellCount) * sizeof(Cell)) == 0;
  }
  if (!same) {
    block.notCompactable = 1;
    if (!spareBuffer) spareBuffer = std::move(scratch);
    return false;
  }

  // The lines must let go of their cells before the block's buffer is handed on or freed below.
  for (uint64_t p = first; p < end; ++p) ringLine(static_cast<int32_t>(p - oldest)).cells = nullptr;
  // Either way one buffer stays as the spare for the next block and the other is released.
  if (!spareBuffer) {
    spareBuffer = std::move(block.buffer);
  } else {
    block.buffer.reset();
    spareBuffer = std::move(scratch);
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
