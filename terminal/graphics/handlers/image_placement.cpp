// Placements at the cursor and the cursor moves that follow them.

#include <algorithm>
#include <cmath>

#include "terminal/graphics/handlers/graphics_actions.h"

namespace talvenrik {
namespace {

// Moves the cursor c columns right and r − 1 rows down, wrapping at the
// right edge and scrolling at the bottom.
void moveCursorPast(Terminal& t, int64_t c, int64_t r) {
  CursorState& cursor = *t.activeCursor;
  int64_t column = int64_t{cursor.column} + c;
  // Zero, one or negative `r` leaves the row as it is, since an image one row high ends on the
  // cursor's own row.
  int64_t row = int64_t{cursor.row} + std::max<int64_t>(r - 1, 0);
  // At most one wrap happens, however large `c` is. With 80 columns, column 70 plus 10 gives 80,
  // so the cursor goes to column 0 of the next row.
  if (column >= t.columns) {
    column = 0;
    row += 1;
  }
  const int32_t lastRow = t.rows - 1;
  if (row >= t.rows) {
    // This reads the cursor's old column, so it must come before the new one is stored. A cursor
    // outside the horizontal margins does not scroll but is still held on the last row.
    const bool outsideMargins =
        t.modes.leftRightMarginMode && (cursor.column < cursor.leftMargin || cursor.column > cursor.rightMargin);
    // With 24 rows a target row of 30 scrolls by 30 - 23 = 7; more than a screenful is cut to
    // `rows`.
    if (!outsideMargins) t.scrollUp(static_cast<int32_t>(std::min<int64_t>(row - lastRow, t.rows)));
    row = lastRow;
  }
  cursor.column = static_cast<int32_t>(column);
  cursor.row = static_cast<int32_t>(std::max<int64_t>(row, 0));
  cursor.wrapPending = 0;
}

// From 2^52 upwards a double has no fraction left to round.
double ceilCells(double value) { return value < 4503599627370496.0 ? std::ceil(value) : value; }

}  // namespace

ImageScreenView Terminal::imageScreenView() const noexcept {
  ImageScreenView view;
  view.cellWidth = geometry.cellWidthPixels;
  view.cellHeight = geometry.cellHeightPixels;
  view.rows = rows;
  view.activeScreen = activeBuffer;
  // This is the configured limit, not the number of lines held at the moment.
  view.scrollbackLines = scrollbackLimit;
  view.protectAll = modes.useOwnerTextAreaPixels != 0;
  return view;
}

void Terminal::requestFullRedraw() noexcept {
  if (!grid) return;
  grid->fullRefresh = 1;
  grid->dirty = 1;
}

void initPlacement(Terminal& t, Placement& p, const GraphicsCommand& command, uint32_t imageId) {
  p = Placement{};
  p.used = 1;
  p.screen = t.activeBuffer;
  p.imageId = imageId;
  p.placementId = command.hasPlacementId ? command.placementId : 0;
  // The flag tells an explicit placement id of 0 from none given.
  p.hasPlacementId = command.hasPlacementId ? 1 : 0;
  p.column = static_cast<int16_t>(t.activeCursor->column);
  p.row = static_cast<int16_t>(t.activeCursor->row);
  p.columns = static_cast<uint16_t>(command.columns);
  p.rows = static_cast<uint16_t>(command.rows);
  p.cellOffsetX = static_cast<uint16_t>(command.cellOffsetX);
  p.cellOffsetY = static_cast<uint16_t>(command.cellOffsetY);
  // The source fields hold the command's raw numbers until `clampSource` runs, so it has to follow
  // them.
  p.sourceX = static_cast<uint16_t>(command.sourceX);
  p.sourceY = static_cast<uint16_t>(command.sourceY);
  p.sourceWidth = static_cast<uint16_t>(command.sourceWidth);
  p.sourceHeight = static_cast<uint16_t>(command.sourceHeight);
  // A stored record must keep its source rectangle inside the image.
  t.imageStore.clampSource(p);
  p.zIndex = command.hasZIndex ? command.zIndex : 0;
  // Only 1 means anything; a record carries no other value.
  p.cursorPolicy = command.cursorPolicy == 1 ? 1 : 0;
  // Every call counts one more placement, so filling a record that is already counted would count
  // it twice.
  ++t.imageStore.placementCount;
}

void moveCursorAfterPlacement(Terminal& t, const GraphicsCommand& command, int32_t slot) {
  if (command.cursorPolicy == 1) return;
  // Zero stands for a size to be derived from the image; without a usable slot it stays zero and
  // that direction does not move.
  int64_t c = std::max(command.columns, 0);
  int64_t r = std::max(command.rows, 0);
  const bool haveSlot = slot >= 0 && slot < kImageSlots && t.imageStore.slots[slot].used;
  if ((command.columns <= 0 || command.rows <= 0) && haveSlot && t.imageStore.slots[slot].width > 0 &&
      t.imageStore.slots[slot].height > 0) {
    const ImageSlot& image = t.imageStore.slots[slot];
    const ImageScreenView view = t.imageScreenView();
    const double cellWidth = view.cellW();
    const double cellHeight = view.cellH();
    const int64_t width = image.width;
    const int64_t height = image.height;
    const int64_t x = std::clamp<int64_t>(command.sourceX, 0, width);
    const int64_t y = std::clamp<int64_t>(command.sourceY, 0, height);
    // The rectangle is cut at the image's edge: width 100, `sourceX` 80 and `sourceWidth` 50 leave
    // 20.
    const int64_t sourceWidth = command.sourceWidth > 0 ? std::min<int64_t>(command.sourceWidth, width - x) : width - x;
    const int64_t sourceHeight =
        command.sourceHeight > 0 ? std::min<int64_t>(command.sourceHeight, height - y) : height - y;
    if (sourceWidth > 0 && sourceHeight > 0) {
      const double offsetX = std::max(command.cellOffsetX, 0);
      const double offsetY = std::max(command.cellOffsetY, 0);
      const double sw = static_cast<double>(sourceWidth);
      const double sh = static_cast<double>(sourceHeight);
      if (c <= 0 && r <= 0) {
        // With neither size given the image keeps its pixel size: 100 pixels plus offset 5 over
        // 10-pixel cells is 10.5, so 11 columns.
        c = static_cast<int64_t>(ceilCells((offsetX + sw) / cellWidth));
        r = static_cast<int64_t>(ceilCells((offsetY + sh) / cellHeight));
      } else if (r <= 0) {
        // The missing side follows the source's aspect ratio. Ten 10-pixel columns showing a 200 ×
        // 100 source are 50 pixels high, which takes 3 rows of 20 pixels.
        r = static_cast<int64_t>(ceilCells((offsetX + cellWidth * static_cast<double>(c)) * sh / sw / cellHeight));
      } else if (c <= 0) {
        c = static_cast<int64_t>(ceilCells((cellHeight * static_cast<double>(r) + offsetY) * sw / sh / cellWidth));
      }
      c = std::min<int64_t>(c, 65535);
      r = std::min<int64_t>(r, 65535);
    }
  }
  moveCursorPast(t, c, r);
}

void placeInline(Terminal& t, uint64_t columnsAndRows, uint32_t flags) {
  if ((flags & 1) != 0 || t.activeCursor == nullptr) return;
  const auto columns = static_cast<int32_t>(static_cast<uint32_t>(columnsAndRows));
  const auto rows = static_cast<int32_t>(static_cast<uint32_t>(columnsAndRows >> 32));
  // Negative columns are cut here because `moveCursorPast` bounds only the rows. Packed 5 and 3
  // move five columns right and two rows down.
  moveCursorPast(t, std::max(columns, 0), rows);
}

}  // namespace talvenrik
