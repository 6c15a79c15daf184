/*
 * Carries a terminal's scrollback and its line numbering into a record and back. Writing has two
 * steps: a draft checks the line ring and fixes the exact size, then the rows are written from the
 * same terminal, which must not change in between. Reading walks all rows once to check them and
 * to plan chunks and memory, and the apply parses the same bytes again to rebuild the ring line by
 * line. The terminal's own fields are replaced only after the rebuild has succeeded.
 */
#include "handover/terminal/scrollback_section.h"

#include <algorithm>
#include <memory>

#include "handover/records/state_cell.h"
#include "terminal/history/history_archive.h"
#include "terminal/history/scrollback.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// A 32-bit cell count and four single bytes, as writeScrollbackRows lays them out; the sizing pass
// and the reader both count on this sum.
constexpr uint64_t kRowHeaderBytes = 8;
// For values that the terminal and the ring hold as int32_t, so the apply's casts keep them
// positive.
constexpr uint64_t kBelow2To31 = uint64_t{1} << 31;

// Returns false when either the product or the sum passes 64 bits. After a failed sum total holds
// the wrapped value, so a caller must drop it.
[[nodiscard]] bool addProduct(uint64_t& total, uint64_t count, uint64_t size) {
  uint64_t amount = 0;
  return !__builtin_mul_overflow(count, size, &amount) && !__builtin_add_overflow(total, amount, &total);
}

// The bytes of the rebuilt scrollback: the line ring, its index, the chunks
// and their records, as the scrollback's restore accounts them.
[[nodiscard]] bool scrollbackPlanBytes(uint64_t capacity, uint64_t chunks, uint64_t& total) {
  // The ring is charged by capacity, not by lines in use: a capacity of 1000 costs 1000 * 16 =
  // 16000 bytes even when it is empty. The chain stops at the first overflow and leaves total
  // incomplete.
  total = 0;
  return addProduct(total, capacity, 16) && addProduct(total, capacity / kScrollbackIndexStride, 8) &&
         addProduct(total, 1, 16) && addProduct(total, chunks, 48) && addProduct(total, 1, 256) &&
         addProduct(total, chunks, kScrollbackBlockBytes);
}

// Without a scrollback the header ends after its flag. Its length depends on hasScrollback alone,
// never on the other values, which scrollbackSectionSize relies on.
void writeScrollbackHeader(StateWriter& w, const ScrollbackHeader& h) {
  w.writeU32(h.epoch);
  w.writeU64(h.carriedLine);
  w.writeU32(h.lineLimit);
  w.writeU8(h.hasScrollback);
  if (h.hasScrollback == 0) return;
  w.writeU32(h.capacity);
  w.writeU32(h.lineCount);
  w.writeU64(h.cellCount);
  w.writeU64(h.firstLine);
  w.writeU8(h.oldestContinues);
  w.writeU64(h.nextLine);
  w.writeU64(h.lineHighWater);
  w.writeU64(h.linesAppended);
}

// The row records' bytes in a sizing pass: each line's eight header bytes
// and its cells, counted from the line ring alone.
void measureScrollbackRows(StateWriter& w, const Scrollback* scrollback) {
  // A missing scrollback measures as no rows. Negative counts are taken as 0 because
  // scrollbackSectionSize comes here without the draft's checks.
  const int32_t lines = scrollback != nullptr ? std::max(scrollback->lineCount, 0) : 0;
  for (int32_t i = 0; i < lines; ++i) {
    // There is no source to copy from, so this suits only a writer that counts bytes.
    w.writeBytes(nullptr, kRowHeaderBytes);
    w.writeCells(nullptr, static_cast<uint64_t>(std::max(scrollback->ringLine(i).cellCount, 0)));
  }
}

}  // namespace

uint16_t checkScrollbackHeader(const ScrollbackHeader& h, const ScrollbackLimits& limits) {
  // The limits go first, so a header that is both too big and inconsistent is reported as too
  // large.
  if (h.capacity > limits.maxLines || h.lineLimit > limits.maxLines || h.lineCount > limits.maxLineCount ||
      h.cellCount > limits.maxCells) {
    return kStateRecordTooLarge;
  }
  // This terminal numbers its epochs from 0, so an epoch of 0 is a fresh
  // terminal's and is carried like any other.
  if (h.lineLimit >= kBelow2To31 || h.capacity >= kBelow2To31 || h.capacity < h.lineCount) {
    return kStateRecordMalformed;
  }
  // With no scrollback the counts must be zero, yet lineLimit may be set, since it is the
  // terminal's setting and outlives the ring.
  if (h.hasScrollback == 0) {
    return h.capacity == 0 && h.lineCount == 0 && h.cellCount == 0 ? kStateRecordDone : kStateRecordMalformed;
  }
  // The line numbers must rise in order, as in carried 100, first 150, next 400, high water 400.
  // linesAppended covers at least the lines still held and must fit the signed 64-bit number the
  // restore takes.
  const bool consistent = h.capacity != 0 && h.firstLine >= h.carriedLine && h.nextLine >= h.firstLine &&
                          h.lineHighWater >= h.nextLine && h.linesAppended <= uint64_t{INT64_MAX} &&
                          h.linesAppended >= h.lineCount && h.oldestContinues <= 1;
  return consistent ? kStateRecordDone : kStateRecordMalformed;
}

ScrollbackSectionRead readScrollbackSection(std::span<const uint8_t> section, const ScrollbackLimits& limits) {
  ScrollbackSectionRead result;
  const StateRecordView view = checkStateRecord(section, limits.bytes);
  if (!view.ok) {
    result.status = view.status;
    return result;
  }
  result.status = kStateRecordMalformed;
  ByteReader r(view.record);
  r.pos = 2;
  ScrollbackHeader& h = result.header;
  h.epoch = r.readU32();
  h.carriedLine = r.readU64();
  h.lineLimit = r.readU32();
  h.hasScrollback = r.readU8();
  // The flag decides whether more header fields follow, so it is judged before they are read.
  if (!r.ok || h.hasScrollback > 1) return result;
  if (h.hasScrollback == 1) {
    h.capacity = r.readU32();
    h.lineCount = r.readU32();
    h.cellCount = r.readU64();
    h.firstLine = r.readU64();
    h.oldestContinues = r.readU8();
    h.nextLine = r.readU64();
    h.lineHighWater = r.readU64();
    h.linesAppended = r.readU64();
    if (!r.ok) return result;
  }
  const uint16_t headerStatus = checkScrollbackHeader(h, limits);
  if (headerStatus != kStateRecordDone) {
    result.status = static_cast<uint8_t>(headerStatus);
    return result;
  }
  // Kept from the first row onward, before the loop moves the reader, so the apply can parse the
  // rows again from their start.
  result.rows = view.record.subspan(r.pos);
  if (h.hasScrollback == 0) {
    if (r.remaining() != 0) return result;
    result.ok = true;
    return result;
  }

  ScrollbackSectionPlan& plan = result.plan;
  uint64_t chunkCells = 0;
  for (uint32_t row = 0; row < h.lineCount; ++row) {
    // With eight bytes known to be left, the header reads below cannot run out.
    if (r.remaining() < kRowHeaderBytes) return result;
    const uint32_t cellCount = r.readU32();
    const uint8_t continues = r.readU8();
    (void)r.readU16();  // the screen model's two flag bytes
    const uint8_t rightToLeft = r.readU8();
    // Dividing the remaining bytes avoids a product that a huge count could overflow. plan.cells
    // never exceeds h.cellCount, so that subtraction cannot wrap: with 10 cells announced and 7
    // counted, a row of 4 is refused.
    if (cellCount > kScrollbackLineCells || continues > 1 || rightToLeft > 1 ||
        r.remaining() / kStateCellBytes < cellCount || cellCount > h.cellCount - plan.cells) {
      return result;
    }
    if (cellCount > 0) {
      // Rows are packed in order and never split. If a block held 100 cells, rows of 60, 30 and 20
      // would take two chunks, the third row opening the second. Empty rows need none. The apply
      // reserves exactly this number.
      if (plan.chunks == 0 || chunkCells + cellCount > kScrollbackBlockCells) {
        ++plan.chunks;
        chunkCells = 0;
      }
      chunkCells += cellCount;
    }
    ++plan.rows;
    plan.cells += cellCount;
    // A wrapped row belongs to the same logical line as the next, so only rows with the flag at 0
    // count. Flags 1, 0, 0 make two lines, and nextLine - firstLine must then be 2.
    if (continues == 0) ++plan.logicalLines;
    // Also moves the reader past the cells to the next row header.
    if (!checkStateCells(r, cellCount)) return result;
  }
  if (r.remaining() != 0 || plan.cells != h.cellCount || h.nextLine - h.firstLine != plan.logicalLines ||
      h.linesAppended < plan.rows) {
    return result;
  }
  if (!scrollbackPlanBytes(h.capacity, plan.chunks, plan.totalBytes)) {
    result.status = kStateRecordTooLarge;
    return result;
  }
  result.status = 0;
  result.ok = true;
  return result;
}

// Checks everything and measures the record without writing it. The terminal is taken as non-const
// because the draft keeps a pointer to it, through which the later write decodes compacted lines.
ScrollbackSectionDraft draftScrollbackSection(Terminal& terminal, const ScrollbackLimits& limits) {
  ScrollbackSectionDraft draft;
  draft.status = kStateRecordCannotCarry;
  if (terminal.stateFeatureMask() != 0) return draft;
  draft.status = kStateRecordMalformed;

  ScrollbackHeader& h = draft.header;
  h.epoch = terminal.historyEpoch;
  h.carriedLine = terminal.firstAbsoluteLine;
  if (terminal.scrollbackLimit < 0) return draft;
  h.lineLimit = static_cast<uint32_t>(terminal.scrollbackLimit);
  const Scrollback* scrollback = terminal.scrollback.get();
  if (scrollback != nullptr) {
    // The terminal keeps its own copies of capacity and count; if they disagree with the ring,
    // neither can be relied on and the draft is refused.
    if (terminal.scrollbackCapacity != scrollback->lineCapacity || terminal.scrollbackCount != scrollback->lineCount ||
        scrollback->lineCount < 0 || scrollback->lineCapacity < 0) {
      return draft;
    }
    h.hasScrollback = 1;
    h.capacity = static_cast<uint32_t>(scrollback->lineCapacity);
    h.lineCount = static_cast<uint32_t>(scrollback->lineCount);
    h.firstLine = scrollback->firstAbsoluteLine;
    h.oldestContinues = scrollback->headContinues;
    h.nextLine = scrollback->nextAbsoluteLine;
    h.lineHighWater = scrollback->highestAbsoluteLine;
    h.linesAppended = scrollback->linesAppended;
  }
  // cellCount is still 0 at this point; its limit is enforced as the loop below adds it up.
  const uint16_t headerStatus = checkScrollbackHeader(h, limits);
  if (headerStatus != kStateRecordDone) {
    draft.status = static_cast<uint8_t>(headerStatus);
    return draft;
  }

  // The lines as the ring holds them: a compacted line keeps its count and
  // flags, and is decoded only when it is written.
  uint64_t unwrapped = 0;
  for (uint32_t i = 0; i < h.lineCount; ++i) {
    const ScrollbackLine& line = scrollback->ringLine(static_cast<int32_t>(i));
    if (line.cellCount < 0 || line.cellCount > kScrollbackLineCells || line.wrapped > 1 || line.hasRtl > 1) {
      return draft;
    }
    h.cellCount += static_cast<uint64_t>(line.cellCount);
    // Tested after each line, so the sum can pass the limit by less than one line's cells before
    // the loop stops.
    if (h.cellCount > limits.maxCells) {
      draft.status = kStateRecordTooLarge;
      return draft;
    }
    if (line.wrapped == 0) ++unwrapped;
  }
  // The same rule the reader applies to its logical lines, so a numbering it would reject is
  // refused here first.
  if (h.hasScrollback == 1 && h.nextLine - h.firstLine != unwrapped) return draft;

  const StateRecordSize measured = measureStateRecord(limits.bytes, [&](StateWriter& w) {
    writeScrollbackHeader(w, h);
    measureScrollbackRows(w, scrollback);
  });
  if (!measured.ok) {
    draft.status = measured.status;
    return draft;
  }
  draft.terminal = &terminal;
  // The later write is given this size in advance, so the measuring pass and writeScrollbackRows
  // must produce the same number of bytes.
  draft.size = measured.size;
  draft.status = 0;
  draft.ok = true;
  return draft;
}

namespace {

void writeScrollbackRows(StateWriter& w, const ScrollbackSectionDraft& draft) {
  writeScrollbackHeader(w, draft.header);
  Scrollback* scrollback = draft.terminal->scrollback.get();
  if (scrollback == nullptr) return;
  for (uint32_t i = 0; i < draft.header.lineCount; ++i) {
    // Unlike ringLine in the draft, lineAt gives the line with its cells decoded, which may need
    // memory and so may fail.
    const ScrollbackLine* line = scrollback->lineAt(static_cast<int32_t>(i));
    // A compacted line that cannot be decoded again lacks memory only.
    if (line == nullptr || (line->cellCount > 0 && line->cells == nullptr)) {
      w.fail(kStateRecordOutOfMemory);
      break;
    }
    w.writeU32(static_cast<uint32_t>(line->cellCount));
    w.writeU8(line->wrapped);
    w.writeU8(line->lineAttribute);
    w.writeU8(line->promptMarks);
    w.writeU8(line->hasRtl);
    w.writeCells(line->cells, static_cast<uint64_t>(line->cellCount));
  }
  // The loop breaks instead of returning, so the decode slots are released after a failed line as
  // well.
  scrollback->releaseDecodeSlots();
}

}  // namespace

// Places the record inside a larger one that is already being written, whereas
// encodeScrollbackSection returns it on its own. A failed draft hands its status to the writer.
void writeScrollbackSection(StateWriter& writer, const ScrollbackSectionDraft& draft) {
  if (!draft.ok) return writer.fail(draft.status);
  writer.writeBlobInPlace(draft.size, [&](StateWriter& w) { writeScrollbackRows(w, draft); });
}

StateRecordBytes encodeScrollbackSection(Terminal& terminal, const ScrollbackLimits& limits) {
  const ScrollbackSectionDraft draft = draftScrollbackSection(terminal, limits);
  return writeDraftedRecord(draft, [&](StateWriter& w) { writeScrollbackRows(w, draft); });
}

uint64_t scrollbackSectionSize(const Terminal& terminal) {
  StateWriter sizing{.limit = UINT64_MAX};
  sizing.writeVersion();
  // Only the flag is filled in; the remaining header values stay at their defaults, as they do not
  // alter the length.
  ScrollbackHeader h;
  const Scrollback* scrollback = terminal.scrollback.get();
  h.hasScrollback = scrollback != nullptr ? 1 : 0;
  writeScrollbackHeader(sizing, h);
  measureScrollbackRows(sizing, scrollback);
  sizing.reserveU64();
  sizing.reserveU64();
  return sizing.position;
}

uint16_t applyScrollbackSection(Terminal& terminal, std::span<const uint8_t> section, const ScrollbackLimits& limits) {
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  const ScrollbackSectionRead read = readScrollbackSection(section, limits);
  if (!read.ok) return read.status;
  return applyScrollbackSection(terminal, read);
}

// Serves callers that already hold a read result and want no second full check. The feature mask
// is tested here too, because this overload can be entered directly.
uint16_t applyScrollbackSection(Terminal& terminal, const ScrollbackSectionRead& read) {
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  if (!read.ok) return read.status;
  const ScrollbackHeader& h = read.header;
  if (terminal.scrollback) {
    // The footprint fails only when its sum passes 64 bits: too large, as
    // every other overflow of this sum.
    const ScrollbackFootprint footprint = terminal.scrollback->memoryFootprint();
    if (!footprint.ok) return kStateRecordTooLarge;
    uint64_t total = 0;
    // Old and new scrollback exist side by side until the swap, so their sum with 256 more bytes
    // must fit 64 bits. It is tested for overflow only, not against a limit.
    if (footprint.bytes >= UINT64_MAX - 256 || !addProduct(total, 1, read.plan.totalBytes) ||
        !addProduct(total, 1, footprint.bytes) || !addProduct(total, 1, 256)) {
      return kStateRecordTooLarge;
    }
  }

  std::unique_ptr<Scrollback> rebuilt;
  if (h.hasScrollback == 1) {
    // The read checked the rows and the numbering as a restore plan does;
    // each line is decoded into one row and stored from there as the
    // parser would have stored it (a plain line as its text).
    const ScrollbackNumbering numbering{h.firstLine, h.oldestContinues, h.nextLine, h.lineHighWater,
                                        static_cast<int64_t>(h.linesAppended)};
    rebuilt = Scrollback::startRestore(static_cast<int32_t>(h.capacity), numbering, static_cast<int32_t>(h.lineCount));
    if (!rebuilt || !rebuilt->reserveBlocks(read.plan.chunks)) return kStateRecordOutOfMemory;
    // One buffer of the longest permitted row serves every line, so no line needs an allocation of
    // its own here.
    std::unique_ptr<Cell[]> row(new (std::nothrow) Cell[kScrollbackLineCells]);
    if (!row) return kStateRecordOutOfMemory;
    ByteReader r(read.rows);
    uint64_t used = 0;
    for (uint32_t i = 0; i < h.lineCount; ++i) {
      const uint32_t cellCount = r.readU32();
      const uint8_t wrapped = r.readU8();
      const uint8_t lineAttribute = r.readU8();
      const uint8_t promptMarks = r.readU8();
      const uint8_t hasRtl = r.readU8();
      // The count is bounded again before any cell is decoded, because the row buffer holds just
      // kScrollbackLineCells cells.
      if (!r.ok || cellCount > h.cellCount - used || cellCount > kScrollbackLineCells) return kStateRecordMalformed;
      if (cellCount > 0 && !readStateCells(r, row.get(), cellCount)) return kStateRecordMalformed;
      if (!rebuilt->appendRestoredLine(static_cast<int32_t>(cellCount), lineAttribute, promptMarks, wrapped != 0,
                                       hasRtl != 0, row.get())) {
        return kStateRecordOutOfMemory;
      }
      used += cellCount;
    }
    if (r.remaining() != 0 || used != h.cellCount || rebuilt->lineCount != static_cast<int32_t>(h.lineCount)) {
      return kStateRecordMalformed;
    }
  }

  // From here on nothing returns a failure, so the terminal is either fully replaced or unchanged.
  // Without a scrollback in the record, rebuilt is null and the old one is dropped.
  terminal.scrollback = std::move(rebuilt);
  if (terminal.historyArchive) {
    for (TrackedLineList& list : terminal.historyArchive->lists) {
      // The entries stay in their lists and only change kind, so none is taken for a line of the
      // new history.
      for (uint32_t i = 0; i < list.count; ++i) list.entries[i].kind = TrackedLineKind::Removed;
    }
  }
  terminal.historyEpoch = h.epoch;
  terminal.firstAbsoluteLine = h.carriedLine;
  terminal.scrollbackLimit = static_cast<int32_t>(h.lineLimit);
  // These copies must equal the new ring's values, or the next draft of this terminal would be
  // refused. With no scrollback both are 0.
  terminal.scrollbackCapacity = static_cast<int32_t>(h.capacity);
  terminal.scrollbackCount = static_cast<int32_t>(h.lineCount);
  terminal.restoredHistory.reset();
  return kStateRecordDone;
}

}  // namespace talvenrik
