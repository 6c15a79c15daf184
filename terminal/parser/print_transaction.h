#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdlib>

#include "terminal/parser/print_records.h"
#include "terminal/screen/cell.h"
#include "terminal/history/scrollback.h"

namespace talvenrik {

inline constexpr uint64_t kPrintTransactionCellLimit = 4202496;  // 4104 rows of 1024 cells
inline constexpr uint64_t kPrintTransactionWordLimit = 1052676;  // 1026 × 1026
inline constexpr uint64_t kPrintTransactionSpanLimit = 4104;
inline constexpr int32_t kPrintTransactionRows = 1024;  // the tallest screen

// The terminal's scroll record: what region scrolls the current print made.
// A print transaction saves it and CCH puts it back.
struct ScrollRecord {
  uint8_t active = 0;
  uint8_t mixed = 0;  // scrolls of more than one region: no single total
  int32_t top = 0;
  int32_t bottom = 0;
  int64_t total = 0;
};

// One saved span of a row, or one saved scroll of a region by a line.
struct PrintSpanRecord {
  uint8_t scrolled = 0;
  uint8_t statusLine = 0;
  int32_t row = 0;  // the region's top row for a scrolled record
  int32_t firstColumn = 0;
  int32_t cellCount = 0;  // the column count for a scrolled record
  int32_t lastRow = 0;
  int32_t firstCell = 0;
  int32_t firstRowWord = 0;
  uint8_t linePushed = 0;
  uint8_t lineDropped = 0;
  // The scrollback line a full scrollback dropped to make room.
  int32_t droppedCellCount = 0;
  int32_t droppedFirstCell = 0;
  uint8_t droppedLineAttribute = 0;
  uint8_t droppedPromptMarks = 0;
  uint8_t droppedFlags = 0;  // bit 0 wrapped, bit 1 HasRtl
  uint64_t firstAbsolute = 0;
  uint8_t headContinues = 0;
};

// Result pair of PrintTransaction::reserve.
struct PrintReserve {
  uint8_t error = 0;  // 1 a limit would be passed, 2 allocation refused
  uint8_t ok = 0;
};

// A growable array of plain values, grown without throwing.
template <class T>
struct PlainArray {
  T* data = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;

  PlainArray() = default;
  PlainArray(const PlainArray&) = delete;
  PlainArray& operator=(const PlainArray&) = delete;
  ~PlainArray() { std::free(data); }

  // Room for `wanted` entries; false when refused. The capacity at least
  // doubles, up to `ceiling` (unless `wanted` passes it), so that a record
  // grown one span at a time is copied a bounded number of times per entry.
  [[nodiscard]] bool growTo(uint64_t wanted, uint64_t ceiling) noexcept {
    if (wanted <= capacity) return true;
    const uint64_t grownCapacity = std::max(wanted, std::min(capacity * 2, ceiling));
    void* grown = std::realloc(data, static_cast<size_t>(grownCapacity) * sizeof(T));
    if (grown == nullptr) return false;
    data = static_cast<T*>(grown);
    capacity = grownCapacity;
    return true;
  }
};

// The record of what the current print changed, which CCH undoes. Any control
// function but CCH voids it by clearing its flags.
//
// The line a full scrollback dropped for a wrap is usually kept by reference:
// copying it out of long-cold memory on every wrap cost more than the wrap
// itself, and CCH rarely follows. The scrollback has it copied before the
// storage goes (`copyHeldLine`), and CCH settles it before reading.
struct PrintTransaction final : DroppedLineHolder {
  uint8_t valid = 0;
  uint8_t recording = 0;
  // The terminal at the start of the print.
  uint8_t activeBuffer = 0;
  uint8_t statusLineActive = 0;
  uint8_t wrapPending = 0;
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t cursorColumn = 0;
  int32_t cursorRow = 0;
  int32_t singleShift = 0;
  int32_t triggerRow = -1;
  ScrollRecord scrollRecord;
  uint8_t alignedTabOverflow = 0;
  uint8_t nested = 0;
  LastCluster lastCluster;
  LastSequence lastSequence;
  PlainArray<Cell> cells;
  PlainArray<uint32_t> rowWords;
  PlainArray<PrintSpanRecord> spans;
  // The rows saved whole since the print began or since its last scrolled
  // record; `anyWholeRow` tells whether the set needs clearing.
  std::bitset<kPrintTransactionRows> wholeRows;
  // The rows saved over the columns a scroll inside left and right margins
  // can change: the margins cannot change within one print, and such a
  // scroll never widens that span, so the first save holds all of it.
  std::bitset<kPrintTransactionRows> marginRows;
  uint8_t anyWholeRow = 0;  // either set may have rows
  // The dropped line held by reference, for the span at `heldSpan`: its
  // cells, or where its block's compacted form holds it.
  Scrollback* heldBy = nullptr;
  const Cell* heldCells = nullptr;
  Scrollback::LineInForm heldInForm;
  int32_t heldCount = 0;
  uint64_t heldSpan = 0;

  PrintTransaction() = default;
  PrintTransaction(const PrintTransaction&) = delete;
  PrintTransaction& operator=(const PrintTransaction&) = delete;
  ~PrintTransaction() { releaseHeldLine(); }

  void forgetWholeRows() noexcept {
    if (anyWholeRow) {
      wholeRows.reset();
      marginRows.reset();
    }
    anyWholeRow = 0;
  }

  void voidRecord() noexcept {
    valid = 0;
    recording = 0;
    releaseHeldLine();
  }

  // Keeps the dropped line of span `span` by reference until it is needed.
  void holdDroppedLine(Scrollback& scrollback, const Cell* lineCells, Scrollback::LineInForm inForm, int32_t count,
                       uint64_t span) noexcept {
    settleHeldLine();
    heldBy = &scrollback;
    heldCells = lineCells;
    heldInForm = inForm;
    heldCount = count;
    heldSpan = span;
    scrollback.droppedLineHolder = this;
  }
  // Copies a line held by reference into the saved cells now.
  void settleHeldLine() {
    if (heldBy != nullptr) heldBy->settleDroppedLine();
  }
  // Forgets a held line without copying it.
  void releaseHeldLine() noexcept {
    if (heldBy != nullptr && heldBy->droppedLineHolder == this) heldBy->droppedLineHolder = nullptr;
    heldBy = nullptr;
    heldCells = nullptr;
    heldInForm = {};
  }
  void copyHeldLine() override;

  // Room for `cellCount` more saved cells, `wordCount` more row words and one
  // more span.
  [[nodiscard]] PrintReserve reserve(uint64_t cellCount, uint64_t wordCount) noexcept;
};

}  // namespace talvenrik
