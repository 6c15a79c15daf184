// A screen's cursor state as a terminal snapshot carries it, and the check a
// reader applies before a new terminal takes one in.

#include "core/byte_codec.h"
#include "terminal/screen/cell_style.h"
#include "terminal/screen/cursor_state.h"

namespace talvenrik {

// Fields go out in a fixed order without tags, so a reader has to take them in this same order and
// must already know whether the state belongs to an inactive screen.
void CursorState::encode(ByteWriter& writer, const CursorState& state, bool inactive) {
  // The active screen's position travels in the cursor part of its own.
  if (inactive) {
    writer.putZigzag(state.column);
    writer.putZigzag(state.row);
    writer.putU8(state.wrapPending);
  }
  for (const int32_t margin : {state.topMargin, state.bottomMargin, state.leftMargin, state.rightMargin}) {
    writer.putZigzag(margin);
  }
  writer.putZigzag(state.recentMarginCount);
  // All eight pairs are written whatever the count says, which keeps the number of fields
  // constant.
  for (const auto& pair : state.recentMargins) {
    writer.putZigzag(pair[0]);
    writer.putZigzag(pair[1]);
  }
  // Only the pen's style travels; its code point, combining mark, link and extra reference lie
  // outside those 20 bytes.
  CellStyle::encode(writer, CellStyle::of(state.pen));
  const SavedCursor& saved = state.saved;
  writer.putZigzag(saved.column);
  writer.putZigzag(saved.row);
  CellStyle::encode(writer, CellStyle::of(saved.pen));
  for (const int32_t shift : {saved.lockingShift, saved.rightLockingShift}) writer.putZigzag(shift);
  for (const int32_t designation : saved.charsetDesignation) writer.putZigzag(designation);
  writer.putU8(saved.autowrap);
  writer.putU8(saved.originMode);
  writer.putU8(saved.wrapPending);
  writer.putZigzag(saved.topMargin);
  writer.putZigzag(saved.bottomMargin);
  writer.putU8(saved.valid);
}

bool CursorState::isValid(const CursorState& state, int32_t rows, int32_t columns) {
  // The upper end is exclusive: on 24 rows, row 23 passes and row 24 fails.
  const auto within = [](int32_t value, int32_t low, int32_t end) { return value >= low && value < end; };
  const SavedCursor& saved = state.saved;
  // Saved positions and margins are held to this fixed limit, not to the screen's size, so a
  // cursor saved on a larger screen still passes.
  constexpr int32_t kSavedLimit = 1024;
  if (!within(state.column, 0, columns) || !within(state.row, 0, rows)) return false;
  // The bottom margin's range starts at the top margin, so a one-row region passes and an inverted
  // one fails.
  if (!within(state.topMargin, 0, rows) || !within(state.bottomMargin, state.topMargin, rows)) return false;
  if (!within(state.leftMargin, 0, columns) || !within(state.rightMargin, state.leftMargin, columns)) return false;
  // Admits 0 to 8, the number of pairs recentMargins can hold.
  if (!within(state.recentMarginCount, 0, 9)) return false;
  if (!within(saved.column, 0, kSavedLimit) || !within(saved.row, 0, kSavedLimit)) return false;
  if (!within(saved.topMargin, 0, kSavedLimit) || !within(saved.bottomMargin, 0, kSavedLimit)) return false;
  if (!within(saved.lockingShift, 0, 4) || !within(saved.rightLockingShift, 0, 4)) return false;
  for (const int32_t designation : saved.charsetDesignation) {
    if (!within(designation, 0, 256)) return false;
  }
  return true;
}

}  // namespace talvenrik
