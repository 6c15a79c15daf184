#pragma once

#include <cstdint>

#include "terminal/screen/cell.h"

namespace talvenrik {

class Grid;
struct ByteWriter;

// What DECSC and SCOSC save and DECRC restores.
struct SavedCursor {
  int32_t column = 0;
  int32_t row = 0;
  Cell pen = defaultBlankCell;
  int32_t lockingShift = 0;       // GL
  int32_t rightLockingShift = 0;  // GR
  int32_t charsetDesignation[4] = {0, 0, 0, 0};
  int32_t singleShift = 0;
  uint8_t autowrap = 0;
  uint8_t originMode = 0;
  uint8_t wrapPending = 0;
  int32_t topMargin = 0;
  int32_t bottomMargin = 0;
  uint8_t valid = 0;
};

// One of the rows an operation on the cursor line changes: a buffer of a grid.
struct RowReference {
  Grid* grid = nullptr;
  int32_t buffer = 0;
};

// The cursor of one screen buffer, its margins and its pen.
struct CursorState {
  int32_t column = 0;
  int32_t row = 0;
  int32_t topMargin = 0;
  int32_t bottomMargin = 23;
  int32_t leftMargin = 0;
  int32_t rightMargin = 79;
  // The eight most recently used left/right margin pairs.
  int32_t recentMargins[8][2] = {};
  int32_t recentMarginCount = 0;
  Cell pen = defaultBlankCell;
  SavedCursor saved;
  uint8_t wrapPending = 0;
  // The rows whose line attribute, row flags and prompt marks change.
  RowReference lineAttributeRows;
  RowReference rowFlagRows;
  RowReference promptMarkRows;

  // Writes the state as a terminal snapshot's cursor-state part carries it;
  // only an inactive screen's state carries its position and pending wrap.
  static void encode(ByteWriter& writer, const CursorState& state, bool inactive);
  // Whether a state read from outside fits a screen of that size: position
  // and margins on the screen, the saved cursor and its character sets
  // within their ranges.
  [[nodiscard]] static bool isValid(const CursorState& state, int32_t rows, int32_t columns);

  // Fits the margins, the saved margins and the cursor to a new size.
  void fitToSize(int32_t oldRows, int32_t oldColumns, int32_t newRows, int32_t newColumns, bool marginMode);

  void referTo(Grid* grid, int32_t buffer) {
    lineAttributeRows = RowReference{grid, buffer};
    rowFlagRows = RowReference{grid, buffer};
    promptMarkRows = RowReference{grid, buffer};
  }
};

}  // namespace talvenrik
