// The text blocks placed over the grid: placing one at the cursor, taking
// blocks off with their cell marks, and pruning those whose cells the
// program overwrote or the screen no longer holds.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {
// Keeps the records of text blocks in step with the marked cells under them. `applyBlockCommand`
// checks geometry, policy and limits, removes the blocks it replaces, writes marked blanks and
// appends a record; `PlacedBlockTable::remove` undoes both marks and record. Pruning compares the
// two and drops blocks whose cells were lost. Layout requests are queued for visible blocks, and
// `takeBlockMeasurement` matches a client's answer to its request by serial and then to the block.
// Each table belongs to one of the two screens.
bool listHolds(const PlacedBlockTable& blocks, uint32_t id) {
  for (const PlacedBlock& block : blocks) {
    // A match answers false, so true means the id is absent from the table.
    if (block.id == id) return false;
  }
  return true;
}

// With the new block added, a screen reaches at most 256.
constexpr int32_t kMaxBlocksLeft = 255;           // per screen, before the new one
constexpr size_t kMaxTerminalBlockText = 16384;  // code points of all blocks

// The rectangles a block covers, relative to its top-left cell.
template <typename Visit>
void forEachRect(const PlacedBlock& block, Visit&& visit) {
  // A block without rectangles covers its whole area; negative sizes count as zero.
  if (block.rects.empty()) {
    visit(BlockRect{0, 0, static_cast<uint16_t>(std::max(block.widthColumns, 0)),
                    static_cast<uint16_t>(std::max(block.heightRows, 0))});
    return;
  }
  for (const BlockRect& rect : block.rects) visit(rect);
}

// The ranges exclude their ends, so 0 to 5 and 5 to 8 only touch and do not overlap.
bool overlaps(int32_t a0, int32_t a1, int32_t b0, int32_t b1) { return a0 < b1 && b0 < a1; }

// Whether every covered cell of a block still carries the mark.
bool keepsItsCells(const Grid& grid, int screen, const PlacedBlock& block) {
  bool kept = true;
  forEachRect(block, [&](const BlockRect& rect) {
    // The visitor cannot stop `forEachRect`, so later rectangles return at once after a failure.
    if (!kept) return;
    const int32_t left = block.column + rect.column;
    const int32_t width = rect.width;
    if (left + width > grid.columns) {
      kept = false;
      return;
    }
    // Rows above the screen are not examined, so a block partly in the scrollback is judged by its
    // visible part.
    for (int32_t r = std::max(block.row + rect.row, 0); r < block.row + rect.row + rect.height && kept; ++r) {
      Cell cells[64];
      for (int32_t c = left; c < left + width && kept; c += 64) {
        // Cells are read through a fixed buffer: a width of 150 takes reads of 64, 64 and 22.
        const int32_t n = std::min(64, left + width - c);
        if (!grid.readCellsOf(screen, r, c, n, cells)) {
          kept = false;
          break;
        }
        for (int32_t k = 0; k < n; ++k) {
          if ((cells[k].fontBits & CellBits::BlockMark) == 0) {
            kept = false;
            break;
          }
        }
      }
    }
  });
  return kept;
}

}  // namespace

bool blockIdUnused(const PlacedBlockTable& first, const PlacedBlockTable& second, uint32_t id) {
  return listHolds(first, id) && listHolds(second, id);
}

bool Terminal::blockIdUnusedOnScreen(uint32_t id, int screen) const {
  // Id 0 is reported as not available, without a look at the table.
  if (id == 0) return false;
  if (screen != blockScreen || screen < 0 || screen > 1) return true;
  return listHolds(placedBlocks[screen], id);
}

void Terminal::removeBlocks(uint32_t id, bool byId) {
  if (byId && id == 0) return;
  const uint16_t kind = capabilityKind(TerminalCapability::DisplayTextBlocks);
  // A hook must answer exactly 1 to permit the removal; without a hook the policy level decides. A
  // refusal changes nothing and is not reported.
  const bool allowed = hooks.policyHook != nullptr ? hooks.policyHook->allow(kind, hooks.policyLevel, 0, nullptr) == 1
                                             : hooks.policyLevel <= 2;
  if (!allowed) return;
  const int screen = activeBuffer & 1;
  // Going backwards keeps the indices still to be visited valid while records are erased.
  for (size_t i = placedBlocks[screen].size(); i-- > 0;) {
    if (!byId || placedBlocks[screen][i].id == id) PlacedBlockTable::remove(*this, screen, i);
  }
}

void PlacedBlockTable::remove(Terminal& t, int screen, size_t index) {
  PlacedBlockTable& table = t.placedBlocks[screen & 1];
  if (index >= table.size()) return;
  // This reference points into the table, so the marks must be cleared before the record is erased
  // below.
  const PlacedBlock& block = table[index];
  if (t.grid) {
    Grid& grid = *t.grid;
    forEachRect(block, [&](const BlockRect& rect) {
      // The rectangle is cut to the block and the screen; marks on rows in the scrollback stay
      // untouched.
      const int32_t first = std::max(block.row + rect.row, 0);
      const int32_t last = std::min({block.row + rect.row + rect.height, block.row + block.heightRows, t.rows});
      const int32_t left = std::max(block.column + rect.column, 0);
      const int32_t right = std::min({block.column + rect.column + rect.width, block.column + block.widthColumns,
                                      t.columns, grid.columns});
      for (int32_t r = first; r < last; ++r) {
        Cell* cells = grid.rowCells(screen & 1, r);  // expands a compact row, flushes a pending erase
        if (cells == nullptr) continue;
        for (int32_t c = left; c < right; ++c) {
          cells[c].fontBits = static_cast<uint8_t>(cells[c].fontBits & ~CellBits::BlockMark);
        }
      }
      // The mark travels with the cell to clients: the rows changed for them.
      if ((screen & 1) == grid.activeBuffer && first < last) grid.markRowsDirty(first, last - 1);
    });
  }
  table.records.erase(table.records.begin() + static_cast<std::ptrdiff_t>(index));
  // Pruning comes after the erase so that the cache is compared with tables that no longer hold
  // the block.
  t.blockLayouts.cache.prune(t.placedBlocks);
}

int32_t applyBlockCommand(Terminal& t, const BlockCommand& command, BlockContent&& content) {
  t.flushPendingDamage();
  if (!t.grid) return kBlockGeometry;
  CursorState& cursor = *t.activeCursor;
  const int32_t rows = t.rows;
  const int32_t columns = t.columns;
  const int32_t c = cursor.column;
  const int32_t r = cursor.row;
  // The block must fit to the right of the cursor: at column 70 of 80 it may be 10 wide. It is not
  // wrapped or cut.
  if (command.height > rows || command.width > columns - c) return kBlockGeometry;
  // With 24 rows, the cursor on row 20 and a height of 6, two rows are missing at the bottom.
  const int32_t overflow = r + command.height - rows;
  if (overflow > 0) {
    // Making room scrolls the screen, which is accepted only when the margins enclose all of it.
    const bool wholeScreen = cursor.topMargin == 0 && cursor.bottomMargin == rows - 1 &&
                             (!t.modes.leftRightMarginMode || (cursor.leftMargin == 0 && cursor.rightMargin >= columns - 1));
    if (!wholeScreen) return kBlockGeometry;
  }
  for (int32_t row = std::max(r, 0); row < std::min(rows, r + command.height); ++row) {
    if (t.grid->rowMeta(t.activeBuffer, row)->rowFlags != 0) return kBlockGeometry;
  }
  if (!t.isOscAllowed(capabilityKind(TerminalCapability::DisplayTextBlocks), 0, nullptr)) return kBlockDenied;

  std::vector<BlockRect> rects = command.rects;
  const std::vector<BlockRect> whole{BlockRect{0, 0, command.width, command.height}};
  // `placed` may refer to `rects`, so it must not be used once `rects` has been moved into the
  // block.
  const std::vector<BlockRect>& placed = rects.empty() ? whole : rects;
  const int screen = t.activeBuffer & 1;
  PlacedBlockTable& table = t.placedBlocks[screen];
  // Blocks to be replaced are first only marked, so a command refused by the limits leaves them in
  // place.
  std::vector<uint8_t> replaced(table.size(), 0);
  size_t replacedCount = 0;
  size_t replacedText = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const PlacedBlock& block = table[i];
    bool hit = command.id != 0 && block.id == command.id;
    forEachRect(block, [&](const BlockRect& old) {
      for (const BlockRect& fresh : placed) {
        if (hit) return;
        // Positions are compared with the row before scrolling, which is where the existing blocks
        // still are.
        hit = overlaps(block.row + old.row, block.row + old.row + old.height, r + fresh.row,
                       r + fresh.row + fresh.height) &&
              overlaps(block.column + old.column, block.column + old.column + old.width, c + fresh.column,
                       c + fresh.column + fresh.width);
      }
    });
    if (hit) {
      replaced[i] = 1;
      ++replacedCount;
      replacedText += block.content.text.size();
    }
  }
  // Text is summed over both screens, while the block count concerns just this one. Replaced
  // blocks are deducted from both.
  size_t allText = content.text.size();
  for (const PlacedBlockTable& each : t.placedBlocks) {
    for (const PlacedBlock& block : each) allText += block.content.text.size();
  }
  if (static_cast<int32_t>(table.size() - replacedCount) > kMaxBlocksLeft ||
      allText - replacedText > kMaxTerminalBlockText) {
    return kBlockLimit;
  }
  for (size_t i = replaced.size(); i-- > 0;) {
    if (replaced[i]) PlacedBlockTable::remove(t, screen, i);
  }

  int32_t top = r;
  if (overflow > 0) {
    t.scrollUp(overflow);
    // The block moves up with the scroll: row 20 less 2 gives 18, and six rows then end on row 23.
    top = r - overflow;
  }
  const Cell& pen = t.activeCursor->pen;
  // The blanks keep the pen's other attributes, while link, combining and sized-text state are
  // removed so that the cells stand for nothing but the block.
  Cell blank = pen;
  blank.codePoint = 0x20;
  blank.flags = 0;
  blank.underlineColor = static_cast<uint16_t>(blank.underlineColor & ~CellBits::SemanticZoneMask);
  blank.sizeBits = static_cast<uint8_t>(blank.sizeBits & ~CellBits::TextSizeSlotMask);
  // `keepsItsCells` later looks for this mark; a cell that lost it counts as overwritten.
  blank.fontBits = static_cast<uint8_t>((pen.fontBits & CellBits::FontMask) | CellBits::BlockMark);
  blank.combining = 0;
  blank.linkId = 0;
  blank.extraRef = 0;
  std::vector<Cell> line;
  for (const BlockRect& rect : placed) {
    const ScreenRect area{top + rect.row, c + rect.column, top + rect.row + rect.height - 1,
                          c + rect.column + rect.width - 1};
    t.eraseRect(area);
    line.assign(rect.width, blank);
    for (int32_t row = area.top; row <= area.bottom; ++row) {
      t.grid->putCells(row, area.left, line.data(), rect.width);
    }
  }
  if (t.textSizeSlots.anyActive()) t.repairSizedTextRuns(t.activeBuffer, top, top + command.height - 1);

  // Layout requests use a block serial of 0 for a measurement that belongs to no block, so a
  // counter at 0 is moved on.
  if (t.blockPlacementState.nextId == 0) t.blockPlacementState.nextId = 1;  // serial 0 names no block
  PlacedBlock block;
  block.serial = t.blockPlacementState.nextId++;
  block.id = command.id;
  block.row = top;
  block.column = c;
  block.widthColumns = command.width;
  block.heightRows = command.height;
  block.kind = command.keepOnOverwrite;
  block.overflow = command.overflow;
  block.alignment = command.alignment;
  block.gridMetrics = command.gridMetrics;
  block.flagM = command.flagM;
  block.leastCharacters = command.leastCharacters;
  block.scrollLines = command.scrollLines;
  std::copy(std::begin(command.padding), std::end(command.padding), std::begin(block.padding));
  block.verticalAlignment = command.verticalAlignment;
  block.rects = std::move(rects);
  block.content = std::move(content);
  if (table.append(std::move(block)) != PlacedBlockTable::kAppended) return kBlockLimit;

  if (command.keepCursor == 0) {
    CursorState& moved = *t.activeCursor;
    // The cursor goes to the block's first column on the row below it. If that row is off the
    // screen it stays on the last one, and the screen scrolls by one when the vertical margins
    // span it.
    int32_t row = top + command.height;
    if (row >= rows) {
      row = rows - 1;
      if (moved.topMargin == 0 && moved.bottomMargin == rows - 1) t.scrollUp(1);
    }
    moved.column = c;
    moved.row = row;
  }
  t.activeCursor->wrapPending = 0;
  return kBlockPlaced;
}

void pruneBlocksAfterScreenChange(Terminal& t) {
  if (t.placedBlocks[0].empty() && t.placedBlocks[1].empty()) return;
  t.flushPendingDamage();
  for (int screen = 0; screen < 2; ++screen) {
    // Blocks on screen 0 may have scrolled up as far as the scrollback reaches; screen 1 allows no
    // negative rows.
    const int32_t lowest = screen == 0 ? -t.scrollbackCount : 0;
    PlacedBlockTable& table = t.placedBlocks[screen];
    for (size_t i = table.size(); i-- > 0;) {
      const PlacedBlock& block = table[i];
      bool gone = block.row < lowest || block.row + block.heightRows > t.rows ||
                  block.column + block.widthColumns > t.columns;
      // Kind 0 blocks live only while all their cells carry the mark; other kinds survive
      // overwriting and go only by position.
      if (!gone && block.kind == 0) gone = !t.grid || !keepsItsCells(*t.grid, screen, block);
      if (gone) PlacedBlockTable::remove(t, screen, i);
    }
  }
}

void requestBlockLayouts(Terminal& t) {
  PlacedBlockLayouts& layouts = t.blockLayouts;
  const PlacedBlockTable& table = t.placedBlocks[t.activeBuffer & 1];
  auto onScreen = [&](uint32_t serial) {
    return std::any_of(table.begin(), table.end(), [&](const PlacedBlock& b) { return b.serial == serial; });
  };
  // Requests from an older epoch or for blocks not on the active screen are dropped, while those
  // with block serial 0 stay.
  std::erase_if(layouts.pending, [&](const BlockLayoutRequest& p) {
    return p.blockSerial != 0 && (p.epoch != layouts.epoch || !onScreen(p.blockSerial));
  });
  for (const PlacedBlock& block : table) {
    if (layouts.pending.size() >= kMaxPendingMeasurements) break;
    // Blocks wholly off the screen or without text need no measurement.
    if (block.row >= t.rows || block.row + block.heightRows <= 0 || block.content.text.empty()) continue;
    const BlockLayoutCache::Entry& entry = layouts.cache.get(block, layouts.state());
    // A layout already built from shaped text is not requested again.
    if (entry.fromShapedText) continue;
    const bool queued = std::any_of(layouts.pending.begin(), layouts.pending.end(),
                                    [&](const BlockLayoutRequest& p) { return p.blockSerial == block.serial; });
    if (queued) continue;
    BlockLayoutRequest request;
    request.serial = layouts.nextRequestSerial();
    request.blockId = static_cast<uint16_t>(block.id);
    request.width = static_cast<uint16_t>(block.widthColumns);
    // The lines that scroll inside the block are added, so 5 rows with 3 scroll lines ask for 8.
    request.height = static_cast<uint16_t>(block.heightRows + block.scrollLines);
    request.overflow = block.overflow;
    request.alignment = block.alignment;
    request.gridMetrics = block.gridMetrics;
    std::copy(std::begin(block.padding), std::end(block.padding), std::begin(request.padding));
    request.content = block.content;
    request.blockSerial = block.serial;
    request.epoch = layouts.epoch;
    layouts.pending.push_back(std::move(request));
  }
}

bool Terminal::takeBlockMeasurement(uint32_t serial, uint32_t client, BlockMeasurement&& result) {
  PlacedBlockLayouts& layouts = blockLayouts;
  const auto entry =
      std::find_if(layouts.pending.begin(), layouts.pending.end(), [&](const BlockLayoutRequest& p) {
        // Client 0 matches nothing, so a request not yet assigned to a client cannot be answered.
        return p.serial == serial && p.client == client && client != 0;
      });
  if (entry == layouts.pending.end()) return false;
  // The request is moved out first because erasing it invalidates `entry`.
  const BlockLayoutRequest taken = std::move(*entry);
  layouts.pending.erase(entry);
  // A request without a block came from the program and is answered with an OSC reply instead of
  // being cached.
  if (taken.blockSerial == 0) {
    result.epoch = layouts.epoch;
    encodeOsc7404Reply(*this, taken.blockId, result, taken.glyphs != 0);
    return true;
  }
  // An outdated answer is consumed without being stored; true says the request was known, not that
  // a layout was kept.
  if (taken.epoch != layouts.epoch) return true;
  const PlacedBlockTable& table = placedBlocks[activeBuffer & 1];
  const auto block = std::find_if(table.begin(), table.end(),
                                  [&](const PlacedBlock& b) { return b.serial == taken.blockSerial; });
  if (block == table.end()) return true;
  const ShapedText shaped{std::move(result.shapedLines), std::move(result.clusters)};
  (void)layouts.cache.store(*block, layouts.state(), replayShapedText(shaped));
  return true;
}

}  // namespace talvenrik
