// Applying a decoded snapshot: the grid is sized within the budget first,
// so that the only refusals come before the terminal changes; then the
// screens, the tables and the seven state parts move over from the decoded
// record and its restore terminal.

#include "terminal/codec/snapshot_restore.h"

#include <algorithm>
#include <utility>

#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// State part 1: the modes record whole but for what no part carries, and the
// terminal values beside it.
void takeModes(Terminal& live, Terminal& from) {
  // The assignment of the whole record below would replace this field with the restore terminal's
  // value, which readModesSection never fills, so the live value is held here and put back
  // afterwards.
  const int32_t ambiguousWidthAtMode = live.modes.ambiguousWidthAtMode;
  live.modes = from.modes;
  live.modes.ambiguousWidthAtMode = ambiguousWidthAtMode;
  live.scrollbarShown = from.scrollbarShown;
  live.tektronixMode = from.tektronixMode;
  live.mode7400 = from.mode7400;
  live.secretPromptOverride = from.secretPromptOverride;
  live.conformanceLevel = from.conformanceLevel;
  live.emulation = from.emulation;
  live.protectionFlags = from.protectionFlags;
  live.checksumFlags = from.checksumFlags;
  std::copy(std::begin(from.keyboardFlags), std::end(from.keyboardFlags), std::begin(live.keyboardFlags));
  for (int32_t screen = 0; screen < 2; ++screen) {
    std::copy(std::begin(from.keyboardFlagsStack[screen]), std::end(from.keyboardFlagsStack[screen]),
              std::begin(live.keyboardFlagsStack[screen]));
    live.keyboardFlagsDepth[screen] = from.keyboardFlagsDepth[screen];
  }
  std::copy(std::begin(from.modifyKeys), std::end(from.modifyKeys), std::begin(live.modifyKeys));
  std::copy(std::begin(from.formatKeys), std::end(from.formatKeys), std::begin(live.formatKeys));
  live.eightBitControls = from.eightBitControls;
  std::copy(std::begin(from.savedModeNumbers), std::end(from.savedModeNumbers), std::begin(live.savedModeNumbers));
  std::copy(std::begin(from.savedModeValues), std::end(from.savedModeValues), std::begin(live.savedModeValues));
  live.titleModes = from.titleModes;
  std::copy(std::begin(from.sgrStackMasks), std::end(from.sgrStackMasks), std::begin(live.sgrStackMasks));
  // Only the pen of each entry is taken, as that is all readModesSection reads of it; the other
  // array fields here are copied whole.
  for (size_t i = 0; i < std::size(live.sgrStackPens); ++i) live.sgrStackPens[i].pen = from.sgrStackPens[i].pen;
  live.sgrStackDepth = from.sgrStackDepth;
  live.marginBellColumn = from.marginBellColumn;
  live.marginBellArmed = from.marginBellArmed;
  std::copy(std::begin(from.locatorFilter), std::end(from.locatorFilter), std::begin(live.locatorFilter));
  live.locatorRow = from.locatorRow;
  live.locatorColumn = from.locatorColumn;
  live.statusDisplayType = from.statusDisplayType;
  live.statusLineActive = from.statusLineActive;
  live.statusColumn = from.statusColumn;
  live.locatorButtons = from.locatorButtons;
  live.locatorEnabled = from.locatorEnabled;
  live.locatorOneShot = from.locatorOneShot;
  live.locatorCells = from.locatorCells;
  live.locatorFilterActive = from.locatorFilterActive;
  live.glassState = from.glassState;
  // Of the printer state the section reader fills only this field, so assigning the whole struct
  // would overwrite live values with those the restore terminal was built with.
  live.printer.autoPrint = from.printer.autoPrint;
  live.eraseAll = from.eraseAll;
  live.answerbackConcealed = from.answerbackConcealed;
}

// State part 2. The colour sets are copied, while the array of saved sets moves and leaves the
// restore terminal without one. Its mask, depth and maximum must travel with it, since they
// describe which sets it holds. The revision counts on from the live value instead of being taken
// over.
void takeColours(Terminal& live, Terminal& from) {
  live.colours = from.colours;
  live.defaultColours = from.defaultColours;
  live.programColours = from.programColours;
  // For a used mask of 0 readColoursSection allocates no array, so a null pointer moves in and a
  // stack the live terminal had is dropped.
  live.colourStack = std::move(from.colourStack);
  live.colourStackUsed = from.colourStackUsed;
  live.colourStackDepth = from.colourStackDepth;
  live.colourStackMax = from.colourStackMax;
  ++live.colourRevision;
}

// State part 3 carries everything of a cursor state but the active screen's
// position, which part 0 carries; the rows a state refers to stay the live
// grid's.
void takeCursorState(CursorState& live, const CursorState& from, bool withPosition) {
  // False for the screen active in the snapshot; applyTerminalSnapshot then copies its three
  // position fields itself.
  if (withPosition) {
    live.column = from.column;
    live.row = from.row;
    live.wrapPending = from.wrapPending;
  }
  live.topMargin = from.topMargin;
  live.bottomMargin = from.bottomMargin;
  live.leftMargin = from.leftMargin;
  live.rightMargin = from.rightMargin;
  // The pairs are copied as one run of 16 integers, so a change to the array's size must be made
  // here too.
  std::copy(&from.recentMargins[0][0], &from.recentMargins[0][0] + 16, &live.recentMargins[0][0]);
  live.recentMarginCount = from.recentMarginCount;
  live.pen = from.pen;
  live.saved = from.saved;
}

// State part 4. Texts, tab tables and user keys are moved out of the restore terminal, fixed-size
// fields are copied. The decoded record is needed as well, because readStatusLine builds the
// status line's cells outside the restore terminal.
void takeSettings(Terminal& live, Terminal& from, DecodedSnapshot& decoded) {
  std::copy(std::begin(from.charsetDesignation), std::end(from.charsetDesignation),
            std::begin(live.charsetDesignation));
  live.lockingShift = from.lockingShift;
  live.rightLockingShift = from.rightLockingShift;
  live.singleShift = from.singleShift;
  live.currentLinkId = from.currentLinkId;
  live.windowTitle = std::move(from.windowTitle);
  live.iconName = std::move(from.iconName);
  for (int32_t i = 0; i < 10; ++i) {
    live.titleStackTitles[i] = std::move(from.titleStackTitles[i]);
    live.titleStackIcons[i] = std::move(from.titleStackIcons[i]);
  }
  live.titleStackDepth = from.titleStackDepth;
  live.titleStackHasTitle = from.titleStackHasTitle;
  live.titleStackHasIcon = from.titleStackHasIcon;
  live.pointerStacks = from.pointerStacks;
  // The snapshot carries only this member of the shell integration state; the others stay as the
  // live terminal has them.
  live.shellIntegrationState.secondaryInput = from.shellIntegrationState.secondaryInput;
  live.lineHomePosition = from.lineHomePosition;
  live.sixelPalette = from.sixelPalette;
  live.tabStops = from.tabStops;
  live.tabKinds = std::move(from.tabKinds);
  live.tabCharacters = std::move(from.tabCharacters);
  live.verticalTabStops = from.verticalTabStops;
  live.userKeys = std::move(from.userKeys);
  live.textSizeSlots = from.textSizeSlots;
  // Without a status line in the snapshot the moved pointer is null, and the live terminal's own
  // line goes with the assignment. The record's flag is cleared because the record no longer owns
  // a buffer.
  live.statusLine = std::move(decoded.workBuffer);
  decoded.hasWorkBuffer = 0;
  live.titleChanged = 1;
}

// State part 5. Each array moves together with its count, which says how many of its entries are
// filled. Both revisions count on from their live values.
void takeContexts(Terminal& live, Terminal& from) {
  ContextList& contexts = live.contextList;
  contexts.contexts = std::move(from.contextList.contexts);
  contexts.count = from.contextList.count;
  contexts.lastEnded = std::move(from.contextList.lastEnded);
  contexts.hasLastEnded = from.contextList.hasLastEnded;
  ++contexts.revision;
  StatusList& status = live.statusList;
  status.records = std::move(from.statusList.records);
  status.count = from.statusList.count;
  ++status.revision;
}

// The cells and line bytes of one buffer from one decoded screen.
void putScreen(Terminal& live, int buffer, const DecodedSnapshot& d, int screen) {
  // The grid must already have the snapshot's size. Cells and line bytes are indexed by row: at 80
  // columns, row 2 starts at cell 160 and at line byte 6.
  Grid& grid = *live.grid;
  const int32_t columns = static_cast<int32_t>(d.columns);
  for (uint32_t row = 0; row < d.rows; ++row) {
    const int32_t r = static_cast<int32_t>(row);
    grid.putCellsIn(buffer, r, 0, d.cells[screen].get() + uint64_t{row} * d.columns, columns);
    GridRow* entry = grid.rowEntry(buffer, r);
    // A row without an entry gets its cells but no line bytes.
    if (entry == nullptr) continue;
    const uint8_t* line = d.rowAttributes[screen].get() + uint64_t{row} * 3;
    entry->meta.lineAttribute = line[0];
    // Only the Wrapped bit is replaced, and set for a nonzero byte; the grid's other row flags are
    // kept.
    entry->meta.rowFlags = static_cast<uint8_t>((entry->meta.rowFlags & ~RowFlag::Wrapped) |
                                                (line[1] != 0 ? RowFlag::Wrapped : 0));
    entry->meta.promptMarks = line[2];
  }
}

}  // namespace

// The first half only checks and sizes the grid, the second half changes the terminal. The second
// half moves the tables out of the record, so a record can be applied only once.
uint8_t applyTerminalSnapshot(Terminal& live, SnapshotRestore& restore, SnapshotBaseline& baseline) {
  if (!restore || !restore->decoded.ok || !live.grid) return kSnapshotRefused;
  SnapshotRestore::Holder& holder = *restore.get();
  DecodedSnapshot& d = holder.decoded;
  if (holder.budget < holder.measuredTotal || !d.restore) return kSnapshotRefused;
  // The measured need is paid first and the grid gets what is left: a budget of 10,000,000 with a
  // need of 6,000,000 leaves it 4,000,000. The check above keeps this subtraction from wrapping.
  const uint64_t room = holder.budget - holder.measuredTotal;
  // The grid takes a signed limit, so a larger room is capped; a plain cast would turn it
  // negative.
  const int64_t limit = room > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(room);
  const int32_t rows = static_cast<int32_t>(d.rows);
  const int32_t columns = static_cast<int32_t>(d.columns);
  if (live.grid->resize(rows, columns, limit) == 2) return kSnapshotRefused;

  // From here on nothing refuses.
  if (live.rows != rows || live.columns != columns) live.resize(rows, columns, false);
  // The lines scrolled off so far belong to the state being replaced.
  if (live.scrollback) live.scrollback->clear();

  const int alternate = d.alternate;
  // Erases and scroll damage still pending were meant for the screen shown until now, so they are
  // dropped with the switch, and all rows are marked dirty, the last index included.
  if (live.grid->activeBuffer != alternate) {
    live.grid->pendingErase[0] = PendingErase{};
    live.grid->pendingErase[1] = PendingErase{};
    live.grid->selectBuffer(alternate);
    live.pendingScrollDamage = 0;
    live.grid->markRowsDirty(0, live.grid->rows - 1);
  }
  // The terminal keeps its own buffer number and cursor pointer beside the grid's. Both are set
  // even when the grid needed no switch, so the three agree from here on.
  live.activeBuffer = static_cast<uint8_t>(alternate);
  live.activeCursor = &live.cursors[alternate];

  // The link ring and the number counter describe the registry and are replaced with it. The free
  // list goes too, as its numbers were freed in the old registry.
  live.hyperlinks = std::move(d.links);
  live.linkRingStart = 0;
  live.linkRingCount = static_cast<int32_t>(d.linkCount);
  live.linkNumbers.counter = d.nextLinkNumber;
  live.linkNumbers.freeList.reset();
  live.linkNumbers.freeCount = 0;

  live.clusterTable = std::move(d.clusters);
  d.clusters = ClusterTable{};
  live.loadClusterTable(std::move(d.strings));

  if (live.historyArchive) {
    live.withHistory(false, [](HistoryArchive& archive, const HistorySources& sources) {
      archive.restoreArchive(sources, 0);
      archive.restoreArchive(sources, 1);
    });
  }

  // The first screen read is the active one.
  putScreen(live, 0, d, alternate == 0 ? 0 : 1);
  // With the alternate screen active, buffer 1 takes decoded screen 0 and buffer 0 takes screen 1.
  putScreen(live, 1, d, alternate == 1 ? 0 : 1);

  Terminal& from = *d.restore;
  takeModes(live, from);
  takeColours(live, from);
  // The flag asks for the position of the inactive screen only: with `alternate` 1, cursor 0 gets
  // its position here and cursor 1 gets it below.
  takeCursorState(live.cursors[0], from.cursors[0], alternate != 0);
  takeCursorState(live.cursors[1], from.cursors[1], alternate == 0);
  CursorState& active = live.cursors[alternate];
  active.column = from.cursors[alternate].column;
  active.row = from.cursors[alternate].row;
  active.wrapPending = from.cursors[alternate].wrapPending;
  live.cursorStyle = from.cursorStyle;
  takeSettings(live, from, d);
  takeContexts(live, from);

  // After the swap the restore terminal holds the live terminal's old placements, and they are
  // released there.
  for (int32_t screen = 0; screen < 2; ++screen) {
    std::swap(live.placedBlocks[screen].records, from.placedBlocks[screen].records);
    from.placedBlocks[screen].release();
  }
  live.blockPlacementState.nextId = from.blockPlacementState.nextId;
  // Layouts of blocks the restored tables no longer hold are dropped; a
  // serial both hold may name another block now, so its layout goes too.
  live.blockLayouts.cache.entries.clear();

  for (int buffer = 0; buffer < 2; ++buffer) {
    for (int32_t row = 0; row < rows; ++row) (void)live.rowUsedWidth(buffer, row);
  }

  loadParserState(live, d.parserState);
  // The lookup needs the cursor states and the text-size slots taken above. Slot 0 means that no
  // slot matches the pen.
  if (const int slot = live.findTextSizeSlot(live.activeCursor->pen); slot != 0 && live.grid->sizedSeen) {
    live.restorePen(slot);
  }
  Grid::requestFullRefresh(live.grid.get());

  baseline.revision = d.revision;
  baseline.styleGeneration = d.styleGeneration;
  baseline.styles = std::move(d.styles);
  // Counted through the baseline, as the move has just emptied the record's reference. With 200
  // styles the threshold is 65735; a sum that would overflow stays at the maximum.
  const uint64_t styleCount = baseline.styles ? baseline.styles->styleCount : 0;
  baseline.styleThreshold = styleCount > UINT64_MAX - 65535 ? UINT64_MAX : styleCount + 65535;
  std::copy(std::begin(d.sectionHashes), std::end(d.sectionHashes), std::begin(baseline.sectionHashes));
  baseline.historyTag = d.historyTag;
  baseline.nextAbsoluteLine = d.nextAbsoluteLine;
  baseline.digest = d.digest;
  return 0;
}

uint8_t restoreTerminalFromSnapshot(Terminal& live, const uint8_t* bytes, uint64_t length, SnapshotBaseline& baseline,
                                    uint64_t cellAreaLimit, uint64_t budget) {
  DecodeResult decoded = decodeTerminalSnapshot(bytes, length, live, cellAreaLimit, budget, 0);
  if (!decoded.ok) return decoded.code;
  const uint8_t code = applyTerminalSnapshot(live, decoded.restore, baseline);
  // Runs after a refusal as well. The code is held in a local, since it must outlast the record.
  decoded.restore.release();
  return code;
}

Terminal* RecordedPaneClaims::terminalForRecordedPane(uint64_t pane, uint64_t ownerKey) {
  // Checked before the narrowing below, which would turn 4294967297 into pane 1.
  if (pane < 1 || pane > UINT32_MAX) return nullptr;
  const uint32_t number = static_cast<uint32_t>(pane);
  if (singlePane_) {
    // One claim uses this mode up: a second call gets nothing, even for the same number.
    if (!claims_.empty()) return nullptr;
    claims_.emplace(number, ownerKey);
    return ownTerminal_;
  }
  const auto claimed = claims_.find(number);
  if (claimed != claims_.end()) {
    // An existing claim answers only to the key that made it, and a new one can be made only with
    // the replay's own key.
    if (claimed->second != ownerKey) return nullptr;
  } else {
    if (ownerKey != ownKey_) return nullptr;
    // Claims on panes that have gone make room first.
    std::erase_if(claims_, [&](const auto& claim) { return source_.paneGone(claim.first, claim.second); });
    // With 256 claims left after the sweep a further pane is refused, while panes already claimed
    // are still found above.
    if (claims_.size() >= kMaxClaims) return nullptr;
    claims_.emplace(number, ownerKey);
  }
  // The claim stays recorded even if the host has no such terminal. Until pin is called the pinned
  // number is 0, which no accepted pane has.
  if (ownTerminal_ != nullptr && number == pinnedPane_) return ownTerminal_;
  return source_.hostTerminal(number);
}

}  // namespace talvenrik
