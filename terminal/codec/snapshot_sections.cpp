// Reading state parts 0 to 5 of a terminal snapshot into a bare restore
// terminal, under the layout version the snapshot was stored with: 0 is what
// the writer produces today, 1 to 18 are older layouts that lack some fields
// (a missing field keeps the value the restore terminal was built with).

#include <algorithm>
#include <cstring>
#include <new>

#include "core/byte_codec.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/terminal_state.h"
#include "terminal/graphics/sixel_palette.h"
#include "terminal/osc/context_record.h"
#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik {
namespace {

// The byte constants written into a SnapshotMeasure stand for allocations the read pass makes, and
// the budget check rests on them. They must change with the types they measure; this one covers an
// array of ten SavedColourSet.
constexpr uint64_t kSavedColourSetsBytes = 19040;
// 1024 kinds of one byte and 1024 characters of four bytes: 1024 + 4096 = 5120.
constexpr uint64_t kCharacterTablesBytes = 5120;
constexpr uint64_t kUserKeyTableBytes = 4360;
// The limit of each single title or icon name, stack entries included, not of their sum.
constexpr uint64_t kTitleBytes = 4096;
constexpr uint64_t kContextRecordBytes = 608;
constexpr uint64_t kStatusRecordBytes = 136;
// The number of tab positions, equal to the widest screen a snapshot header may state.
constexpr uint32_t kPositions = 1024;

// Which older layouts hold a field: version 0 always, else from `first` on.
constexpr bool since(uint32_t version, uint32_t first) { return version == 0 || version >= first; }

// Bounded reads over one section. A value outside its bound clears `ok`
// like a short read.
struct SectionReader {
  // The helpers only ever clear `ok`, so a run of fields can be read first and tested once. Until
  // that test the values read are not to be relied on.
  ByteReader r;

  // Gives 0 after this or an earlier failure, so a caller's narrowing cast never sees a value
  // above `max`.
  uint64_t varint(uint64_t max) {
    const uint64_t value = r.readVarint();
    if (value > max) r.ok = false;
    return r.ok ? value : 0;
  }
  // A failed read gives 0 even where `low` is above 0, so the caller has to test `ok` before it
  // keeps the value. `high` must fit in a byte.
  uint8_t byte(uint64_t low, uint64_t high) {
    const uint64_t value = r.readVarint();
    if (value < low || value > high) r.ok = false;
    return r.ok ? static_cast<uint8_t>(value) : 0;
  }
  int32_t zigzag() { return r.readZigzag32(); }
  uint8_t flag() { return r.readBool() ? 1 : 0; }
  CellStyle style() {
    CellStyle s{};
    CellStyle::decode(s, r);
    return s;
  }
  Cell pen() {
    // Starting from the blank cell gives the parts of the cell that a style does not set a defined
    // value.
    Cell cell = defaultBlankCell;
    style().applyTo(cell);
    return cell;
  }
  // A text of at most `max` bytes, as a view.
  std::string_view text(uint64_t max) {
    // The length is tested against the bytes left before the span is taken. The view points into
    // the section's bytes, so text that has to outlive them must be copied.
    const uint64_t length = r.readVarint();
    if (!r.ok || length > max || length > r.remaining()) {
      r.ok = false;
      return {};
    }
    const std::span<const uint8_t> bytes = r.readSpan(length);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  // A sparse list over `slots` entries: a count, then (gap, value) pairs,
  // the first gap from 0 and every later one at least 1.
  template <typename Store>
  void sparse(uint64_t slots, uint64_t minEntryBytes, Store&& store) {
    // A count that the bytes left could not hold is refused before the loop: with 9 bytes left and
    // at least 2 per entry, 4 entries are the most.
    const uint64_t count = r.readVarint();
    if (!r.ok || count > slots || count > r.remaining() / minEntryBytes) {
      r.ok = false;
      return;
    }
    uint64_t position = 0;
    for (uint64_t i = 0; i < count && r.ok; ++i) {
      const uint64_t gap = r.readVarint();
      // Gaps of 3, 2 and 10 give positions 3, 5 and 15. As only the first gap may be 0, positions
      // rise strictly and none comes twice. Testing the gap alone first keeps the sum from
      // wrapping.
      if (!r.ok || (i > 0 && gap == 0) || gap >= slots || position + gap >= slots) {
        r.ok = false;
        return;
      }
      position += gap;
      // Only the gap has been read here; the callback must read the entry's value, or the next gap
      // is taken from the wrong byte.
      store(static_cast<uint32_t>(position));
    }
  }
  // A set of 1024 bits: a count, then (gap, byte 0 or 1) pairs.
  void bitset(PositionSet& set) {
    // Positions the list leaves out end up clear, whatever the set held before.
    set.clearAll();
    sparse(kPositions, 2, [&](uint32_t position) {
      if (r.readBool()) set.set(static_cast<int32_t>(position));
    });
  }
};

[[nodiscard]] uint16_t done(const SectionReader& s) {
  // Bytes left over are as malformed as a short read, which catches a section read under the wrong
  // layout even if each value was in range.
  return s.r.ok && s.r.remaining() == 0 ? kSectionRead : kSnapshotMalformed;
}

// --- state part 0: the active screen's cursor ---

uint16_t readCursorSection(SectionReader& s, Terminal& t, const SnapshotSectionContext& c) {
  // Fields go into locals first, so malformed input leaves this cursor as it was.
  CursorState& cursor = t.cursors[c.alternate ? 1 : 0];
  const int32_t column = s.zigzag();
  const int32_t row = s.zigzag();
  const uint8_t wrap = s.flag();
  const uint8_t style = s.byte(0, 6);
  // Both limits are exclusive: on 80 columns, 79 is the last column accepted.
  if (!s.r.ok || column < 0 || column >= c.columns || row < 0 || row >= c.rows) return kSnapshotMalformed;
  cursor.column = column;
  cursor.row = row;
  cursor.wrapPending = wrap;
  t.cursorStyle = style;
  return done(s);
}

// --- state part 1: the modes ---

uint16_t readModesSection(SectionReader& s, Terminal& t, const SnapshotSectionContext& c) {
  TerminalModeFlags& m = t.modes;
  const uint32_t v = c.version;
  // A null entry is a flag without a member. Its value is still read, or every later field would
  // shift.
  for (const ModeFlagMember member : modeFlagTable()) {
    const uint8_t value = s.flag();
    if (member != nullptr) m.*member = value;
  }
  // The mode group's values.
  m.attributeChangeExtent = s.byte(0, 2);
  m.syncFrameCount = static_cast<uint32_t>(s.varint(UINT32_MAX));
  for (int32_t& value : m.highlightRange) value = s.zigzag();
  m.cursorHideCount = static_cast<uint32_t>(s.varint(UINT32_MAX));
  m.highlightState = s.flag();
  // The 21 further flags.
  uint8_t* further[21] = {
      &m.alternateScroll, &m.cursorBlink,    &m.marginBell,     &m.moreFix,        &m.logging,
      &m.ignoreNul,       &t.scrollbarShown, &m.bellIsUrgent,   &m.popOnBell,      &m.printFormFeed,
      &m.printFullScreen, &m.readlineMouse1, &m.readlineMouse2, &m.readlineMouse3, &m.readlineQuoting,
      &m.readlineNewline, &m.clipboardPasteEvents, &m.keepSelection, &m.selectToClipboard,
      &t.secretPromptOverride, &t.tektronixMode,
  };
  for (uint8_t* flag : further) {
    const uint8_t value = s.flag();
    if (flag != nullptr) *flag = value;
  }
  // Held until the tail is read, because layouts before 17 derive the ambiguous width from it.
  const uint8_t reports1021 = s.byte(1, 2);
  // This value and the next two wait in locals and are stored only after the whole section has
  // passed its checks.
  const uint8_t emulation = s.byte(0, 7);
  const uint8_t conformance = s.byte(61, 65);
  const uint8_t protection = s.byte(0, 3);
  // Unlike its neighbours this is one raw byte, of which only the low five bits may be set.
  if (since(v, 3)) {
    const uint8_t checksumFlags = s.r.readU8();
    if (checksumFlags > 31) s.r.ok = false;
    t.checksumFlags = checksumFlags;
  }
  for (uint16_t& flags : t.keyboardFlags) flags = static_cast<uint16_t>(s.varint(0xFFFF));
  for (auto& stack : t.keyboardFlagsStack) {
    for (uint16_t& flags : stack) flags = static_cast<uint16_t>(s.varint(0xFFFF));
  }
  for (uint8_t& depth : t.keyboardFlagsDepth) depth = s.byte(0, 8);
  for (uint8_t& option : t.modifyKeys) option = s.byte(0, 255);
  for (uint8_t& option : t.formatKeys) option = s.byte(0, 255);
  if (since(v, 4)) {
    (void)s.flag();  // whether a function-key mode is set: the mode itself says
    m.functionKeyMode = s.byte(0, 6);
    t.eightBitControls = s.byte(0, 1);
  }
  for (uint16_t& number : t.savedModeNumbers) number = static_cast<uint16_t>(s.varint(0xFFFF));
  for (uint8_t& value : t.savedModeValues) value = s.flag();
  t.titleModes = s.byte(0, 255);
  // Layout 1 has no stack of rendition pens. It has two more bytes after the bell fields, read and
  // dropped to stay in step.
  if (v == 1) {
    t.marginBellColumn = s.zigzag();
    t.marginBellArmed = s.byte(0, 255);
    (void)s.byte(0, 255);
    (void)s.byte(0, 255);
  } else {
    for (uint32_t& mask : t.sgrStackMasks) mask = static_cast<uint32_t>(s.varint(UINT32_MAX));
    for (SgrStackEntry& entry : t.sgrStackPens) entry.pen = s.pen();
    t.sgrStackDepth = static_cast<uint16_t>(s.varint(0xFFFF));
    t.marginBellColumn = s.zigzag();
    t.marginBellArmed = s.byte(0, 255);
  }
  for (uint16_t& filter : t.locatorFilter) filter = static_cast<uint16_t>(s.varint(0xFFFF));
  t.locatorRow = static_cast<uint16_t>(s.varint(0xFFFF));
  t.locatorColumn = static_cast<uint16_t>(s.varint(0xFFFF));
  t.statusDisplayType = s.byte(0, 2);
  t.statusLineActive = s.byte(0, 1);
  t.statusColumn = s.zigzag();
  t.locatorButtons = s.byte(0, 3);
  t.locatorEnabled = static_cast<uint8_t>(s.varint(0xFFFF));
  t.locatorOneShot = static_cast<uint8_t>(s.varint(0xFFFF));
  t.locatorCells = static_cast<uint8_t>(s.varint(0xFFFF));
  t.locatorFilterActive = s.byte(0, 1);
  // The stored field is signed, so a large count is capped: 3,000,000,000 becomes 2,147,483,647.
  m.syncFrameTicks = static_cast<int32_t>(std::min<uint64_t>(s.varint(UINT32_MAX), INT32_MAX));
  t.mode7400 = s.byte(0, 2);  // the 7400 report state
  // The flag tail: A1 to A12, B1, C1, C2, D1 to D3, as the layout holds them.
  // How many of A1 to A12 each layout holds, by version.
  static constexpr uint8_t kTailFlags[kOldestSnapshotLayout + 1] = {12, 0, 0, 0, 0, 0, 2, 2, 4,  4,
                                                                    4,  5, 6, 7, 8, 9, 12, 12, 12};
  const std::span<const ModeFlagMember> tail = modeTailTable();
  // Layout 11 gives 5, so A1 to A5 are read and the later ones keep their built values, apart from
  // A7, which is filled in below. The index stays inside the table because readSnapshotSection
  // refuses versions above 18.
  const uint32_t aFlags = kTailFlags[v];
  for (uint32_t i = 0; i < aFlags; ++i) m.*tail[i] = s.flag();
  // Layouts without the ambiguous width keep what the 1021 report said of
  // it: wide when it reported set.
  if (v != 0 && v < 17) m.ambiguousWidth = reports1021 == 2 ? 2 : 1;
  // From layout 17 on the width is stored directly and the 1021 report no longer decides it.
  if (v == 0 || v >= 17) {
    m.highlightFunction = s.flag();
    m.ambiguousWidth = s.byte(0, 255);
    t.glassState = s.byte(0, 255);
  }
  // Only the current layout has these three; layout 18 ends before them.
  if (v == 0) {
    t.printer.autoPrint = s.flag();
    t.eraseAll = s.flag();
    t.answerbackConcealed = s.flag();
  }
  // Layouts without A7 take it from the flag in position 40.
  if (aFlags < 7) m.*tail[6] = m.*modeFlagTable()[39];
  // By now many fields of the terminal have been written, so after a failure it is only fit to be
  // dropped.
  if (!s.r.ok) return kSnapshotMalformed;
  // Unlike the cursor's column, these two may equal the column count: 80 is accepted on 80
  // columns.
  if (t.marginBellColumn < 0 || t.marginBellColumn > c.columns || t.statusColumn < 0 ||
      t.statusColumn > c.columns) {
    return kSnapshotMalformed;
  }
  t.conformanceLevel = conformance;
  t.emulation = emulation;
  t.protectionFlags = protection;
  return done(s);
}

// --- state part 2: the colours ---

void readDynamicColours(SectionReader& s, DynamicColourSlots& slots, uint32_t version) {
  // The slots before CursorText come as a block, first all their colours and then all their set
  // flags. CursorText follows by itself with its flag directly behind its colour.
  constexpr int32_t kSeven = static_cast<int32_t>(DynamicSlot::CursorText);
  for (int32_t i = 0; i < kSeven; ++i) {
    slots.colour[i].red = static_cast<uint16_t>(s.varint(0xFFFF));
    slots.colour[i].green = static_cast<uint16_t>(s.varint(0xFFFF));
    slots.colour[i].blue = static_cast<uint16_t>(s.varint(0xFFFF));
  }
  for (int32_t i = 0; i < kSeven; ++i) slots.set[i] = s.flag();
  RgbColour& cursorText = slots.at(DynamicSlot::CursorText);
  // Cleared first, so that a layout without this slot leaves it unset.
  cursorText = RgbColour{};
  slots.flag(DynamicSlot::CursorText) = 0;
  if (version == 0 || version == 18) {
    cursorText.red = static_cast<uint16_t>(s.varint(0xFFFF));
    cursorText.green = static_cast<uint16_t>(s.varint(0xFFFF));
    cursorText.blue = static_cast<uint16_t>(s.varint(0xFFFF));
    slots.flag(DynamicSlot::CursorText) = s.flag();
  }
}

uint16_t readColoursSection(SectionReader& s, Terminal& t, const SnapshotSectionContext& c) {
  // Each set is stored as its difference from one read before it: the colours from the built-in
  // set, the defaults from those colours, and every saved set from the defaults. The order of the
  // reads is therefore fixed.
  ColourSet::readDifference(s.r, t.colours, builtInColourSet());
  ColourSet::readDifference(s.r, t.defaultColours, t.colours);
  readDynamicColours(s, t.programColours, c.version);
  // These two layouts end here and have no saved colour sets.
  if (c.version == 1 || c.version == 2) return done(s);
  // One bit for each of the ten saved sets: a mask of 5 means that sets 0 and 2 follow, in that
  // order.
  const uint16_t mask = static_cast<uint16_t>(s.varint(1023));
  const uint8_t depth = s.byte(0, 10);
  const uint8_t stored = s.byte(0, 10);
  // Tested before the mask is used, so broken input never leads to the allocation below.
  if (!s.r.ok) return kSnapshotMalformed;
  t.colourStack.reset();
  if (mask != 0) {
    if (c.measure != nullptr) {
      // The full size is counted even for a single set, as the read pass allocates all ten at
      // once.
      c.measure->savedColourBytes = kSavedColourSetsBytes;
      // One scratch set takes each stored set in turn, so the measure pass consumes and checks the
      // same bytes as the read pass without allocating the array.
      SavedColourSet scratch;
      for (int32_t k = 0; k < 10 && s.r.ok; ++k) {
        if (!(mask & (1u << k))) continue;
        ColourSet::readDifference(s.r, scratch.colours, t.defaultColours);
        readDynamicColours(s, scratch.slots, c.version);
      }
    } else {
      t.colourStack.reset(new (std::nothrow) SavedColourSet[10]);
      // A failed allocation is answered as refused, which keeps it apart from bad input.
      if (!t.colourStack) return kSnapshotRefused;
      for (int32_t k = 0; k < 10 && s.r.ok; ++k) {
        if (!(mask & (1u << k))) continue;
        ColourSet::readDifference(s.r, t.colourStack[k].colours, t.defaultColours);
        readDynamicColours(s, t.colourStack[k].slots, c.version);
      }
    }
  }
  t.colourStackUsed = mask;
  t.colourStackDepth = depth;
  t.colourStackMax = stored;
  return done(s);
}

// --- state part 3: both screens' cursor states ---

void readCursorState(SectionReader& s, CursorState& state, bool inactive) {
  // The active screen's position is not stored in this part; reading it here would take the
  // margins for a position.
  if (inactive) {
    state.column = s.zigzag();
    state.row = s.zigzag();
    state.wrapPending = s.flag();
  }
  state.topMargin = s.zigzag();
  state.bottomMargin = s.zigzag();
  state.leftMargin = s.zigzag();
  state.rightMargin = s.zigzag();
  state.recentMarginCount = s.zigzag();
  for (auto& pair : state.recentMargins) {
    pair[0] = s.zigzag();
    pair[1] = s.zigzag();
  }
  state.pen = s.pen();
  SavedCursor& saved = state.saved;
  saved.column = s.zigzag();
  saved.row = s.zigzag();
  saved.pen = s.pen();
  saved.lockingShift = s.zigzag();
  saved.rightLockingShift = s.zigzag();
  for (int32_t& designation : saved.charsetDesignation) designation = s.zigzag();
  saved.autowrap = s.flag();
  saved.originMode = s.flag();
  saved.wrapPending = s.flag();
  saved.topMargin = s.zigzag();
  saved.bottomMargin = s.zigzag();
  saved.valid = s.flag();
}

uint16_t readCursorStatesSection(SectionReader& s, Terminal& t, const SnapshotSectionContext& c) {
  // The flag is true for the screen that is not showing, so exactly one of the two calls reads a
  // position.
  readCursorState(s, t.cursors[0], c.alternate != 0);
  readCursorState(s, t.cursors[1], c.alternate == 0);
  if (!s.r.ok) return kSnapshotMalformed;
  // Tested only once both states have been read, against the size the snapshot states. One invalid
  // state refuses the whole section.
  for (const CursorState& state : t.cursors) {
    if (!CursorState::isValid(state, c.rows, c.columns)) return kSnapshotMalformed;
  }
  return done(s);
}

// --- state part 4: the settings ---

[[nodiscard]] bool storeText(TextBuffer& target, std::string_view text, const SnapshotSectionContext& c) {
  // The measure pass has already had the length checked by `text` and needs no copy, so it reports
  // success.
  if (c.measure != nullptr) return true;
  return target.assign(text.size(), text.data()).ok != 0;
}

uint16_t readStatusLine(SectionReader& s, const SnapshotSectionContext& c) {
  const uint64_t length = s.r.readVarint();
  // The shortest row is its three line bytes. The row gets a reader of its own, so its decoder
  // cannot run on into the fields after it.
  if (!s.r.ok || length > s.r.remaining() || length < 3) return kSnapshotMalformed;
  ByteReader row(s.r.readSpan(length));
  (void)row.readSpan(3);  // three line bytes, always 0
  // The measure pass decodes into the caller's scratch row; a read pass allocates the buffer and
  // uses that instead.
  Cell* cells = c.scratchRow;
  if (c.measure != nullptr) {
    c.measure->workBuffer = 1;
  } else {
    c.workBuffer->reset(new (std::nothrow) Cell[kStatusLineCells]);
    if (!*c.workBuffer) return kSnapshotRefused;
    cells = c.workBuffer->get();
  }
  if (cells == nullptr || c.rowScratch == nullptr) return kSnapshotMalformed;
  // The row must use up its stated length exactly. The ids its cells name are gathered in
  // `c.named`, to be checked by the caller.
  if (!decodeCellRow(row, c.styles, cells, static_cast<int32_t>(kStatusLineCells), *c.rowScratch, c.named) ||
      row.remaining() != 0) {
    return kSnapshotMalformed;
  }
  return kSectionRead;
}

uint16_t readSettingsSection(SectionReader& s, Terminal& t, const SnapshotSectionContext& c) {
  const uint32_t v = c.version;
  // The values are stored as read; their ranges are tested together at the end of this function.
  for (int32_t& designation : t.charsetDesignation) designation = s.zigzag();
  t.lockingShift = s.zigzag();
  t.rightLockingShift = s.zigzag();
  t.singleShift = s.zigzag();
  t.currentLinkId = static_cast<uint16_t>(s.varint(0xFFFF));
  // A failed copy does not stop the reading. The failures are gathered in `stored` and looked at
  // once all the texts are through.
  bool stored = storeText(t.windowTitle, s.text(kTitleBytes), c);
  stored &= storeText(t.iconName, s.text(kTitleBytes), c);
  // Layout 1 stores 8 titles and 8 icon names; the last two entries of each stack then keep what
  // they were built with.
  const int32_t stackTexts = v == 1 ? 8 : 10;
  for (int32_t i = 0; i < stackTexts; ++i) stored &= storeText(t.titleStackTitles[i], s.text(kTitleBytes), c);
  for (int32_t i = 0; i < stackTexts; ++i) stored &= storeText(t.titleStackIcons[i], s.text(kTitleBytes), c);
  // Refused is reported only for input that is well formed so far; with a broken reader the
  // function goes on and ends as malformed.
  if (!stored && s.r.ok) return kSnapshotRefused;
  t.titleStackDepth = s.byte(0, 10);
  t.titleStackHasTitle = static_cast<uint16_t>(s.varint(0xFFFF));
  t.titleStackHasIcon = static_cast<uint16_t>(s.varint(0xFFFF));
  // Before layout 10 only the first screen has a pointer stack in the section.
  const int32_t pointerScreens = since(v, 10) ? 2 : 1;
  for (int32_t screen = 0; screen < pointerScreens; ++screen) {
    for (uint8_t& shape : t.pointerStacks.shapes[screen]) shape = s.byte(0, 29);
    t.pointerStacks.depth[screen] = s.byte(0, kPointerStackLimit);
  }
  if (since(v, 10)) t.shellIntegrationState.secondaryInput = s.flag();  // the right-prompt flag
  if (since(v, 7)) t.lineHomePosition = s.zigzag();
  // The section lists only the bytes that differ from the VT340 palette, so that palette has to be
  // in place before the list is read.
  SixelPalette palette{};
  setVt340Palette(palette);
  uint8_t* paletteBytes = &palette.entries[0][0];
  // Positions count single bytes of the palette, not its entries.
  s.sparse(sizeof(SixelPalette), 2, [&](uint32_t position) { paletteBytes[position] = s.byte(0, 255); });
  t.sixelPalette = palette;
  s.bitset(t.tabStops);
  if (since(v, 9)) {
    // Both lists are collected on the stack first, because whether the tables are needed at all is
    // known only after the second one.
    uint8_t kinds[kPositions] = {};
    uint32_t characters[kPositions] = {};
    bool any = false;
    s.sparse(kPositions, 2, [&](uint32_t position) {
      kinds[position] = s.byte(0, 4);
      any = true;
    });
    s.sparse(kPositions, 2, [&](uint32_t position) {
      const uint64_t value = s.varint(0x10FFFF);
      // Surrogate code points lie within the bound but are not characters, so they are refused
      // separately.
      if (value >= 0xD800 && value <= 0xDFFF) s.r.ok = false;
      characters[position] = static_cast<uint32_t>(value);
      any = true;
    });
    t.tabKinds.clear();
    t.tabCharacters.clear();
    // With no entry in either list both tables stay empty. A single entry in one list makes both
    // at full length.
    if (any && s.r.ok) {
      if (c.measure != nullptr) {
        c.measure->characterTableBytes = kCharacterTablesBytes;
      } else {
        // Growing a vector throws on failure, unlike the nothrow allocations elsewhere here, so
        // the exception is turned into the refused code.
        try {
          t.tabKinds.assign(kinds, kinds + kPositions);
          t.tabCharacters.assign(characters, characters + kPositions);
        } catch (const std::bad_alloc&) {
          return kSnapshotRefused;
        }
      }
    }
  }
  if (since(v, 5)) s.bitset(t.verticalTabStops);
  const uint8_t hasKeys = s.r.readU8();
  t.userKeys.reset();
  if (hasKeys > 1) s.r.ok = false;
  if (hasKeys == 1 && s.r.ok) {
    // The measure pass reads the definitions into this local, so one loop checks the input for
    // both passes.
    UserKeyDefinitions scratch;
    UserKeyDefinitions* keys = &scratch;
    if (c.measure != nullptr) {
      c.measure->userKeyBytes = kUserKeyTableBytes;
    } else {
      t.userKeys.reset(new (std::nothrow) UserKeyDefinitions);
      if (!t.userKeys) return kSnapshotRefused;
      keys = t.userKeys.get();
    }
    keys->locked = s.flag();
    const uint64_t count = s.r.readVarint();
    // A definition takes at least 3 bytes, two for the key number and one for the text length, so
    // 10 bytes left allow no more than 3 of them.
    if (count > static_cast<uint64_t>(UserKeyDefinitions::kCapacity) || count > s.r.remaining() / 3) s.r.ok = false;
    for (uint64_t i = 0; i < count && s.r.ok; ++i) {
      UserKeyEntry& entry = keys->keys[i];
      entry.decKeyNumber = s.r.readU16();
      // The limit is the entry's own array, so the copy below always fits.
      const std::string_view text = s.text(entry.text.size());
      entry.length = static_cast<uint16_t>(text.size());
      std::copy(text.begin(), text.end(), entry.text.begin());
    }
    // After a failed read the table claims no entries, though some may have been filled.
    keys->count = s.r.ok ? static_cast<int32_t>(count) : 0;
  }
  TextSizeSlots::read(s.r, t.textSizeSlots);
  const uint8_t hasStatusLine = s.r.readU8();
  if (hasStatusLine > 1) s.r.ok = false;
  // Tested before the status line, whose reader allocates in a read pass.
  if (!s.r.ok) return kSnapshotMalformed;
  if (hasStatusLine == 1) {
    if (const uint16_t code = readStatusLine(s, c); code != kSectionRead) return code;
  }
  if (!s.r.ok) return kSnapshotMalformed;
  // The values were read without bounds, so the section is refused here if one lies outside its
  // range.
  for (const int32_t designation : t.charsetDesignation) {
    if (designation < 0 || designation > 255) return kSnapshotMalformed;
  }
  if (t.lockingShift < 0 || t.lockingShift > 3 || t.rightLockingShift < 0 || t.rightLockingShift > 3) {
    return kSnapshotMalformed;
  }
  // Either no single shift is pending, or it names set 2 or 3.
  if (t.singleShift != 0 && t.singleShift != 2 && t.singleShift != 3) return kSnapshotMalformed;
  if (t.lineHomePosition < 0 || t.lineHomePosition > 1023) return kSnapshotMalformed;
  return done(s);
}

// --- state part 5: contexts and status reports ---

[[nodiscard]] bool countTexts(SnapshotMeasure& measure, std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    // An empty text adds neither bytes nor a text to the count.
    if (text.empty()) continue;
    // A sum that overflows is reported as false, which readContextSection treats as malformed
    // input.
    if (__builtin_add_overflow(measure.contextTextBytes, text.size(), &measure.contextTextBytes) ||
        __builtin_add_overflow(measure.contextTexts, 1, &measure.contextTexts)) {
      return false;
    }
  }
  return true;
}

[[nodiscard]] bool countRecord(SnapshotMeasure& measure, const ContextRecord& record) {
  if (!countTexts(measure, {record.id})) return false;
  for (const std::string_view field : record.fields) {
    if (!countTexts(measure, {field})) return false;
  }
  return true;
}

// Every text is copied even after one has failed; a single failure makes the result false, and the
// caller then refuses.
[[nodiscard]] bool copyRecord(OscContext& context, const ContextRecord& record) {
  bool ok = context.identifier.assign(record.id.size(), record.id.data()).ok != 0;
  for (int32_t i = 0; i < kContextKeyCount; ++i) {
    ok &= context.keys[i].assign(record.fields[i].size(), record.fields[i].data()).ok != 0;
  }
  return ok;
}

// The same checks as SectionReader::text, for readContextSection, which is handed a bare reader.
std::string_view boundedView(ByteReader& reader, uint64_t max) {
  const uint64_t length = reader.readVarint();
  if (!reader.ok || length > max || length > reader.remaining()) {
    reader.ok = false;
    return {};
  }
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

uint16_t readContextSection(ByteReader& r, ContextList& contexts, StatusList& status, SnapshotMeasure* measure) {
  // Both lists are emptied first, so a section that ends early leaves no entries from before.
  contexts.contexts.reset();
  contexts.count = 0;
  contexts.lastEnded = OscContext{};
  contexts.hasLastEnded = 0;
  status.records.reset();
  status.count = 0;

  const uint64_t open = r.readVarint();
  // A record takes at least 19 bytes, so 100 bytes left allow at most 5. A broken reader is still
  // answered with the success code here; the caller learns of it from `ok`.
  if (!r.ok || open > static_cast<uint64_t>(kContextLimit) || open > r.remaining() / 19) {
    r.ok = false;
    return kSectionRead;
  }
  if (measure != nullptr) {
    measure->contextRecords = open;
  } else if (open > 0) {
    // The array always has its full capacity, however few records are open; `count` says how many
    // are filled.
    contexts.contexts.reset(new (std::nothrow) OscContext[kContextLimit]);
    if (!contexts.contexts) return kSnapshotRefused;
  }
  // The ids read so far, as views into the input.
  std::string_view ids[kContextLimit];
  for (uint64_t i = 0; i < open; ++i) {
    const ContextRecord record = ContextRecord::read(r, false);
    if (!r.ok) return kSectionRead;
    // An id may be open only once. Each new id is compared with the ones before it in the input
    // itself, so the measure pass finds duplicates without a copy.
    if (std::find(ids, ids + i, record.id) != ids + i) {
      r.ok = false;
      return kSectionRead;
    }
    ids[i] = record.id;
    if (measure != nullptr) {
      if (!countRecord(*measure, record)) {
        r.ok = false;
        return kSectionRead;
      }
      continue;
    }
    if (!copyRecord(contexts.contexts[i], record)) return kSnapshotRefused;
    // Raised only after the copy has succeeded, so the count never takes in a half-filled record.
    contexts.count = static_cast<int32_t>(i + 1);
  }
  // The part may end after the open contexts, and again after the ended one; what is absent stays
  // empty as set at the top.
  if (r.remaining() == 0) return kSectionRead;

  const uint8_t ended = r.readU8();
  if (ended > 1) r.ok = false;
  if (!r.ok) return kSectionRead;
  if (ended == 1) {
    const ContextRecord record = ContextRecord::read(r, true);
    if (!r.ok) return kSectionRead;
    if (measure != nullptr) {
      measure->endedContext = 1;
      // The ended context's texts go into the same sums as those of the open ones.
      if (!countRecord(*measure, record)) {
        r.ok = false;
        return kSectionRead;
      }
    } else {
      if (!copyRecord(contexts.lastEnded, record)) return kSnapshotRefused;
      contexts.hasLastEnded = 1;
    }
  }
  if (r.remaining() == 0) return kSectionRead;

  const uint64_t reports = r.readVarint();
  // The least a report takes is 7 bytes: four text lengths, the state, the reason and the
  // progress.
  if (!r.ok || reports > static_cast<uint64_t>(kStatusListLimit) || reports > r.remaining() / 7) {
    r.ok = false;
    return kSectionRead;
  }
  if (measure != nullptr) {
    measure->statusRecords = reports;
  } else if (reports > 0) {
    status.records.reset(new (std::nothrow) StatusRecord[kStatusListLimit]);
    if (!status.records) return kSnapshotRefused;
  }
  std::string_view statusIds[kStatusListLimit];
  for (uint64_t i = 0; i < reports; ++i) {
    StatusRecordView view;
    view.id = boundedView(r, 128);
    view.app = boundedView(r, 32);
    view.title = boundedView(r, 192);
    view.message = boundedView(r, 2048);
    view.state = r.readU8();
    view.reason = r.readU8();
    if (view.state > 5 || view.reason > 3) r.ok = false;
    view.progress = r.readZigzag32();
    // The reader is tested first, as after a failed read the view's fields mean nothing. A report
    // id may appear only once, like a context id.
    if (!r.ok || !view.isValid() || std::find(statusIds, statusIds + i, view.id) != statusIds + i) {
      r.ok = false;
      return kSectionRead;
    }
    statusIds[i] = view.id;
    if (measure != nullptr) {
      if (!countTexts(*measure, {view.id, view.app, view.title, view.message})) {
        r.ok = false;
        return kSectionRead;
      }
      continue;
    }
    StatusRecord& record = status.records[i];
    // All four texts are tried before the result is looked at; one that fails refuses the section,
    // and this report is not counted.
    bool ok = record.id.assign(view.id.size(), view.id.data()).ok != 0;
    ok &= record.app.assign(view.app.size(), view.app.data()).ok != 0;
    ok &= record.title.assign(view.title.size(), view.title.data()).ok != 0;
    ok &= record.message.assign(view.message.size(), view.message.data()).ok != 0;
    if (!ok) return kSnapshotRefused;
    record.state = view.state;
    record.reason = view.reason;
    record.progress = view.progress;
    status.count = static_cast<int32_t>(i + 1);
  }
  return kSectionRead;
}

uint16_t readSnapshotSection(int32_t section, std::span<const uint8_t> bytes, Terminal& target,
                             const SnapshotSectionContext& context) {
  // Tested before any section is read, because readModesSection uses the version as a table index.
  if (context.version > kOldestSnapshotLayout) return kSnapshotMalformed;
  SectionReader s{ByteReader(bytes)};
  switch (section) {
    case 0:
      return readCursorSection(s, target, context);
    case 1:
      return readModesSection(s, target, context);
    case 2:
      return readColoursSection(s, target, context);
    case 3:
      return readCursorStatesSection(s, target, context);
    case 4:
      return readSettingsSection(s, target, context);
    case 5: {
      const uint16_t code = readContextSection(s.r, target.contextList, target.statusList, context.measure);
      // readContextSection answers success for malformed input as well, so `done` turns a cleared
      // `ok` or leftover bytes into the malformed code.
      return code != kSectionRead ? code : done(s);
    }
    default:
      return kSnapshotMalformed;
  }
}

}  // namespace talvenrik
