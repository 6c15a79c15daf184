/*
 * Turns the terminal's state outside its screen rows into seven byte strings, one per part of
 * TerminalStateParts. encodeState drives the work: it empties the parts, then runs one encoder per
 * part, each writing through its own ByteWriter into its own vector. Fields carry no names or
 * tags, so the order of the writes is the format and a reader has to take them back in exactly
 * that order. Tables that tend to stay near a known state travel as differences against a
 * reference the reader must also have. The terminal is only read, but the shared StyleTable may
 * gain entries for the status line's cells and the current link.
 */
#include "terminal/codec/terminal_state.h"

#include <algorithm>
#include <iterator>

#include "core/byte_codec.h"
#include "terminal/codec/placed_block_records.h"
#include "terminal/graphics/sixel_palette.h"
#include "terminal/osc/context_record.h"
#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/screen/cell_style.h"
#include "terminal/row_encoding/style_table.h"

namespace talvenrik {
namespace {

using ModeMember = uint8_t TerminalModeFlags::*;

// The 57 boolean modes of part 1 in their order, one byte each. A position
// the terminal keeps no flag for is written as 0.
constexpr ModeMember kModeTable[] = {
    &TerminalModeFlags::cursorVisible,            // 25
    &TerminalModeFlags::autowrap,                 // 7
    &TerminalModeFlags::applicationCursorKeys,    // 1
    &TerminalModeFlags::applicationKeypad,        // 66
    &TerminalModeFlags::bracketedPaste,           // 2004
    &TerminalModeFlags::focusEvents,              // 1004
    &TerminalModeFlags::altScreenAllowed,         // 1046
    &TerminalModeFlags::scrollOnOutput,           // 1010
    &TerminalModeFlags::scrollOnKey,              // 1011
    &TerminalModeFlags::paletteNotifications,     // 2031
    &TerminalModeFlags::originMode,               // 6
    &TerminalModeFlags::extendedReverseWrap,      // 1045
    &TerminalModeFlags::keyboardLocked,           // ANSI 2
    &TerminalModeFlags::newlineMode,              // ANSI 20
    &TerminalModeFlags::sendReceive,              // ANSI 12
    &TerminalModeFlags::insertMode,               // ANSI 4
    &TerminalModeFlags::reverseVideo,             // 5
    &TerminalModeFlags::synchronizedOutput,       // 2026
    &TerminalModeFlags::vt52Mode,                 // 2, set in VT52 mode
    &TerminalModeFlags::vt52Graphics,             // a flag without a mode number
    &TerminalModeFlags::sixelDisplayMode,         // 80
    &TerminalModeFlags::clearOnColumnChange,      // 95, kept inverted
    &TerminalModeFlags::columnMode132,            // 3
    &TerminalModeFlags::leftRightMarginMode,      // 69
    &TerminalModeFlags::x10Mouse,                 // 9
    &TerminalModeFlags::mouseButtons,             // 1000
    &TerminalModeFlags::sgrMouse,                 // 1006
    &TerminalModeFlags::mouseDrag,                // 1002
    &TerminalModeFlags::mouseAnyMotion,           // 1003
    &TerminalModeFlags::utf8Mouse,                // 1005
    &TerminalModeFlags::urxvtMouse,               // 1015
    &TerminalModeFlags::sgrPixelMouse,            // 1016
    &TerminalModeFlags::mode7403,                 // 7403
    &TerminalModeFlags::highlightMouse,           // 1001
    &TerminalModeFlags::screenSaver,              // a flag without a mode number
    &TerminalModeFlags::upssIsDecSupplemental,    // a flag without a mode number
    &TerminalModeFlags::reverseWrap,              // 45
    &TerminalModeFlags::smoothScroll,             // 4
    &TerminalModeFlags::autoRepeat,               // 8
    &TerminalModeFlags::graphemeClusterMode,      // the flag a later layout moved to the tail
    &TerminalModeFlags::backarrowSendsBackspace,  // 67
    &TerminalModeFlags::metaSendsEscape,          // 1036
    &TerminalModeFlags::altSendsEscape,           // 1039
    &TerminalModeFlags::eightBitInput,            // 1034
    &TerminalModeFlags::deleteSendsDel,           // 1037
    &TerminalModeFlags::termcapVariant,           // a flag without a mode number
    &TerminalModeFlags::fontShiftKeys,            // 35
    &TerminalModeFlags::keepClipboard,            // 1044
    &TerminalModeFlags::inBandResize,             // 2048
    &TerminalModeFlags::useOwnerTextAreaPixels,   // 7402
    &TerminalModeFlags::allowColumnSwitch,        // 40
    &TerminalModeFlags::eraseToDefaultColours,    // 117
    &TerminalModeFlags::privateSixelColours,      // 1070
    &TerminalModeFlags::sixelCursorRight,         // 8452
    &TerminalModeFlags::mode7723,                 // 7723
    &TerminalModeFlags::mode7700,                 // 7700
    &TerminalModeFlags::mode77096,                // 77096
};
// These bytes go out without a count before them, so an entry added, dropped or moved would shift
// the meaning of what follows in part 1. The assertion catches a changed length, not a changed
// order.
static_assert(std::size(kModeTable) == 57);

// Part 1's twelve flags of the tail's first group.
constexpr ModeMember kModeTail[] = {
    &TerminalModeFlags::horizontalCursorCoupling, &TerminalModeFlags::verticalCouplingOff,
    &TerminalModeFlags::pageCouplingOff,          &TerminalModeFlags::keyPositionMode,
    &TerminalModeFlags::nationalCharsets,         &TerminalModeFlags::numLockModifiers,
    &TerminalModeFlags::graphemeClusterMode,      &TerminalModeFlags::mode43,
    &TerminalModeFlags::keyboardUsage,            &TerminalModeFlags::rightToLeftCopy,
    &TerminalModeFlags::rightToLeft,              &TerminalModeFlags::fastScroll,
};
// graphemeClusterMode stands both here and in kModeTable, so its byte is written twice and both
// positions must be kept.
static_assert(std::size(kModeTail) == 12);

void putText(ByteWriter& writer, const TextBuffer& text) { writer.putString(text.text()); }

// A sparse list over `count` entries against an all-zero reference, each
// value written as a varint.
template <typename Value>
void putSparseAgainstZero(ByteWriter& writer, const Value* values, size_t count) {
  // A first pass counts the non-zero values because the count precedes the entries. Each entry is
  // the distance from the previous listed index (from 0 for the first) and the value: {0, 0, 5, 0,
  // 7} gives 2, then 2 5, then 2 7. An all-zero table costs just the count 0.
  uint64_t listed = 0;
  for (size_t i = 0; i < count; ++i) listed += values[i] != 0 ? 1 : 0;
  writer.putVarint(listed);
  size_t previous = 0;
  for (size_t i = 0; i < count; ++i) {
    if (values[i] == 0) continue;
    writer.putVarint(i - previous);
    writer.putVarint(values[i]);
    previous = i;
  }
}

// Writes the slots before CursorText as a group, all their colours first and then all their set
// flags. CursorText follows by itself, colour and then flag, so it sits behind the group's flags
// and not among its colours.
void putDynamicColours(ByteWriter& writer, const DynamicColourSlots& slots) {
  // The group's size is taken from the enumerator's value, so a slot inserted before CursorText
  // would lengthen the stream.
  constexpr int32_t kSeven = static_cast<int32_t>(DynamicSlot::CursorText);
  for (int32_t i = 0; i < kSeven; ++i) {
    for (const uint16_t channel : {slots.colour[i].red, slots.colour[i].green, slots.colour[i].blue}) {
      writer.putVarint(channel);
    }
  }
  for (int32_t i = 0; i < kSeven; ++i) writer.putU8(slots.set[i]);
  const RgbColour& cursorText = slots.at(DynamicSlot::CursorText);
  for (const uint16_t channel : {cursorText.red, cursorText.green, cursorText.blue}) writer.putVarint(channel);
  writer.putU8(slots.flag(DynamicSlot::CursorText));
}

void encodeCursorPart(ByteWriter& writer, const Terminal& t) {
  writer.putZigzag(t.activeCursor->column);
  writer.putZigzag(t.activeCursor->row);
  writer.putU8(t.activeCursor->wrapPending);
  writer.putVarint(t.cursorStyle);
}

// The colour sets form a chain: t.colours is coded against the built-in set, t.defaultColours
// against t.colours, and the stacked sets against t.defaultColours. A reader must rebuild them in
// this order, as each reference has to be complete before the next difference is applied.
void encodeColoursPart(ByteWriter& writer, const Terminal& t) {
  ColourSet::encodeDifference(writer, t.colours, builtInColourSet());
  ColourSet::encodeDifference(writer, t.defaultColours, t.colours);
  putDynamicColours(writer, t.programColours);
  // Bit k says that stack entry k follows. Without an allocated stack the mask is 0, which also
  // keeps the loop below from touching the null pointer; the depth and maximum are written either
  // way.
  const uint16_t mask = t.colourStack ? static_cast<uint16_t>(t.colourStackUsed & 0x3FF) : 0;
  writer.putVarint(mask);
  writer.putVarint(t.colourStackDepth);
  writer.putVarint(t.colourStackMax);
  for (int32_t k = 0; k < 10; ++k) {
    // Only marked entries are sent, lowest index first: a mask of 5 (binary 101) is followed by
    // entries 0 and 2.
    if (!(mask & (1u << k))) continue;
    ColourSet::encodeDifference(writer, t.colourStack[k].colours, t.defaultColours);
    putDynamicColours(writer, t.colourStack[k].slots);
  }
}

// Both screens' cursor states are written, the primary's first. The flag passed along is true for
// the screen that is not active: with activeBuffer 1, cursors[0] gets true and cursors[1] false.
void encodeCursorStatesPart(ByteWriter& writer, const Terminal& t) {
  const bool alternate = t.activeBuffer == 1;
  CursorState::encode(writer, t.cursors[0], alternate);
  CursorState::encode(writer, t.cursors[1], !alternate);
}

// Fails only when the status line's row cannot be encoded. The writer then already holds the
// fields before it, so the caller must not use the part. Styles the row needs go into the caller's
// table, the same one the screen rows index.
[[nodiscard]] bool encodeSettingsPart(ByteWriter& writer, const Terminal& t, StyleTable& styles) {
  // Signed values use zigzag, which maps -1 to 1 and 1 to 2, so small negative numbers stay small
  // on the wire.
  for (const int32_t designation : t.charsetDesignation) writer.putZigzag(designation);
  writer.putZigzag(t.lockingShift);
  writer.putZigzag(t.rightLockingShift);
  writer.putZigzag(t.singleShift);
  writer.putVarint(t.currentLinkId);
  putText(writer, t.windowTitle);
  putText(writer, t.iconName);
  // Every slot of the title and icon stacks is written whatever the depth, so no count is needed;
  // the depth and the two masks after them tell which slots matter.
  for (const TextBuffer& title : t.titleStackTitles) putText(writer, title);
  for (const TextBuffer& icon : t.titleStackIcons) putText(writer, icon);
  writer.putVarint(t.titleStackDepth);
  writer.putVarint(t.titleStackHasTitle);
  writer.putVarint(t.titleStackHasIcon);
  for (int32_t screen = 0; screen < 2; ++screen) {
    for (const uint8_t shape : t.pointerStacks.shapes[screen]) writer.putVarint(shape);
    writer.putVarint(t.pointerStacks.depth[screen]);
  }
  // The right-prompt flag: the secondary input an OSC 133 prompt mark with
  // "k=r" (or "I") set on the primary screen.
  writer.putU8(t.shellIntegrationState.secondaryInput != 0 ? 1 : 0);
  writer.putZigzag(t.lineHomePosition);
  // The sixel palette is sent as its differences from the VT340 palette, so an untouched one costs
  // a single count of 0.
  SixelPalette reference{};
  setVt340Palette(reference);
  {
    const uint8_t* current = &t.sixelPalette.entries[0][0];
    const uint8_t* base = &reference.entries[0][0];
    // The palette is walked as one flat run of bytes over the whole struct, so a member added
    // beside entries would become part of the stream.
    constexpr size_t kBytes = sizeof(SixelPalette);
    uint64_t listed = 0;
    for (size_t i = 0; i < kBytes; ++i) listed += current[i] != base[i] ? 1 : 0;
    writer.putVarint(listed);
    size_t previous = 0;
    for (size_t i = 0; i < kBytes; ++i) {
      // The layout is that of putSparseAgainstZero, but the test is against the reference byte. A
      // byte that is now 0 where the VT340 palette has another value is therefore listed, with the
      // value 0, and the new byte itself is sent, not the difference.
      if (current[i] == base[i]) continue;
      writer.putVarint(i - previous);
      writer.putVarint(current[i]);
      previous = i;
    }
  }
  encodeBitset1024(writer, t.tabStops.words);
  // The vectors' own lengths are not sent. Entries past kMaxScreenSide are left out, and a shorter
  // vector reads the same as one padded with zeros.
  putSparseAgainstZero(writer, t.tabKinds.data(), std::min<size_t>(t.tabKinds.size(), kMaxScreenSide));
  putSparseAgainstZero(writer, t.tabCharacters.data(), std::min<size_t>(t.tabCharacters.size(), kMaxScreenSide));
  encodeBitset1024(writer, t.verticalTabStops.words);
  if (!t.userKeys) {
    writer.putU8(0);
  } else {
    const UserKeyDefinitions& keys = *t.userKeys;
    writer.putU8(1);
    writer.putU8(keys.locked);
    writer.putVarint(static_cast<uint64_t>(static_cast<int64_t>(keys.count)));
    // Keeps the loop inside the fixed key array even if the stored count is negative or above
    // kCapacity.
    const int32_t count = std::clamp<int32_t>(keys.count, 0, UserKeyDefinitions::kCapacity);
    for (int32_t i = 0; i < count; ++i) {
      const UserKeyEntry& entry = keys.keys[static_cast<size_t>(i)];
      writer.putU16(entry.decKeyNumber);
      // The length is held to the size of the entry's buffer, so the view cannot run past it.
      writer.putString({entry.text.data(), std::min<size_t>(entry.length, entry.text.size())});
    }
  }
  TextSizeSlots::encode(writer, t.textSizeSlots);
  // A lone 0 ends the part when there is no status line; otherwise a 1 is followed by the encoded
  // row.
  if (!t.statusLine) {
    writer.putU8(0);
    return true;
  }
  writer.putU8(1);
  // The status line travels as one row of the snapshot's rows, behind three
  // zero tag bytes, as a text of its own.
  CellRowContext context{&t.clusterTable, &t.textSizeSlots, &t.codepointStrings, t.linkRing(), &styles, true, {}};
  constexpr uint8_t kTags[3] = {0, 0, 0};
  std::vector<uint8_t> text;
  // The row is built in a buffer of its own, so a failure here leaves no half-written row in the
  // part, though the presence byte 1 is already there.
  if (!appendTaggedRow(context, t.statusLine.get(), kMaxScreenSide, kTags, text)) return false;
  writer.putBytes(text);
  return true;
}

void encodeContextsPart(ByteWriter& writer, const Terminal& t) {
  const ContextList& contexts = t.contextList;
  // The count is clamped before it is written, so it matches the number of records that follow. A
  // null list counts as empty whatever its count field says; the status reports below are treated
  // the same way.
  const int32_t open = contexts.contexts ? std::clamp<int32_t>(contexts.count, 0, kContextLimit) : 0;
  writer.putVarint(static_cast<uint64_t>(open));
  for (int32_t i = 0; i < open; ++i) ContextRecord::encode(writer, contexts.contexts[i]);
  writer.putU8(contexts.hasLastEnded ? 1 : 0);
  if (contexts.hasLastEnded) ContextRecord::encode(writer, contexts.lastEnded);
  const StatusList& status = t.statusList;
  const int32_t reports = status.records ? std::clamp<int32_t>(status.count, 0, kStatusListLimit) : 0;
  writer.putVarint(static_cast<uint64_t>(reports));
  for (int32_t i = 0; i < reports; ++i) StatusRecord::encode(writer, status.records[i]);
}

}  // namespace

// Index i of this table is byte i of part 1, since encodeModes writes the table first. The tail
// table has no such fixed offset, because varints of varying length come before it.
std::span<const ModeFlagMember> modeFlagTable() { return kModeTable; }
std::span<const ModeFlagMember> modeTailTable() { return kModeTail; }

// Lists the set bits of 16 × 64 positions in ascending order: the count, then for each bit its
// distance from the previous one and a byte 1. Bits 0, 8 and 72 give 3, then 0 1, 8 1 and 64 1;
// bit 72 is bit 8 of words[1].
void encodeBitset1024(ByteWriter& writer, const uint64_t (&words)[16]) {
  uint64_t count = 0;
  for (const uint64_t word : words) count += static_cast<uint64_t>(__builtin_popcountll(word));
  writer.putVarint(count);
  uint32_t previous = 0;
  for (uint32_t w = 0; w < 16; ++w) {
    // Clearing the lowest set bit each round visits only set bits, and the loop ends before
    // __builtin_ctzll could see a zero, for which its result is undefined.
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const uint32_t bit = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      writer.putVarint(bit - previous);
      writer.putU8(1);
      previous = bit;
    }
  }
}

// Writes part 1. Flags are mostly reduced to 0 or 1 and several numbers are masked or clamped on
// the way out, so what a receiver loads can differ from the raw field. Fixed arrays go out whole,
// without counts, which makes their sizes part of the format.
void encodeModes(ByteWriter& writer, const Terminal& t) {
  const TerminalModeFlags& m = t.modes;
  for (const ModeMember member : kModeTable) writer.putU8(member != nullptr ? m.*member : 0);
  // The mode group's values.
  writer.putVarint(m.attributeChangeExtent);
  writer.putVarint(m.syncFrameCount);
  for (const int32_t value : m.highlightRange) writer.putZigzag(value);
  writer.putVarint(m.cursorHideCount);
  writer.putU8(m.highlightState != 0 ? 1 : 0);
  // The 21 further flags.
  const uint8_t further[21] = {
      m.alternateScroll, m.cursorBlink,    m.marginBell,     m.moreFix,         m.logging,
      m.ignoreNul,       t.scrollbarShown, m.bellIsUrgent,   m.popOnBell,       m.printFormFeed,
      m.printFullScreen, m.readlineMouse1, m.readlineMouse2, m.readlineMouse3,  m.readlineQuoting,
      m.readlineNewline, m.clipboardPasteEvents, m.keepSelection, m.selectToClipboard,
      static_cast<uint8_t>(t.secretPromptOverride != 0),  // 7401
      t.tektronixMode,   // 38
  };
  // The array's order is the stream's order. Three of the flags are members of the terminal and
  // not of TerminalModeFlags, so a ModeMember table could not name them.
  writer.putRaw(further);
  // Four bounded bytes: the 1021 report state (2 when it reports set, as it
  // does while ambiguous characters are wide), the emulation the terminal
  // answers as (3 to 7 a glass terminal), the conformance level and the
  // protection flags (bit 0 DECSCA, bit 1 the ISO protected areas that
  // erasing must spare).
  writer.putVarint(m.ambiguousWidth == 2 ? 2 : 1);
  // An emulation of 8 or more is sent as 0, so the receiver sees only 0 to 7.
  writer.putVarint(t.emulation < 8 ? t.emulation : 0);
  writer.putVarint(t.conformanceLevel);
  writer.putVarint(t.protectionFlags & 3);
  // The XTCHECKSUM flags (at most 31) that shape the DECRQCRA reports.
  writer.putU8(static_cast<uint8_t>(t.checksumFlags & 31));
  // Keyboard flags and their stacks, the key modifier and format options.
  for (const uint16_t flags : t.keyboardFlags) writer.putVarint(flags);
  // All slots of each keyboard stack are written, including those above the current depth; the
  // depths follow separately.
  for (const auto& stack : t.keyboardFlagsStack) {
    for (const uint16_t flags : stack) writer.putVarint(flags);
  }
  for (const uint8_t depth : t.keyboardFlagsDepth) writer.putVarint(depth);
  for (const uint8_t option : t.modifyKeys) writer.putVarint(option);
  for (const uint8_t option : t.formatKeys) writer.putVarint(option);
  writer.putU8(m.functionKeyMode != 0 ? 1 : 0);
  // The mode goes out twice, first as a flag and then as its value: 3 becomes 1, 3 and 0 becomes
  // 0, 0.
  writer.putVarint(m.functionKeyMode);
  writer.putVarint(t.eightBitControls != 0 ? 1 : 0);
  // The modes XTSAVE keeps, and the title modes.
  for (const uint16_t number : t.savedModeNumbers) writer.putVarint(number);
  for (const uint8_t value : t.savedModeValues) writer.putU8(value != 0 ? 1 : 0);
  writer.putVarint(t.titleModes);
  // The SGR stack, the margin bell's column and whether it is armed.
  for (const uint32_t mask : t.sgrStackMasks) writer.putVarint(mask);
  // Pens are written out in full as CellStyle values and not as style table indices, so
  // encodeModes needs no StyleTable and this part does not depend on the table's contents.
  for (const SgrStackEntry& entry : t.sgrStackPens) CellStyle::encode(writer, CellStyle::of(entry.pen));
  writer.putVarint(t.sgrStackDepth);
  // Held to 0..columns, both ends included, so a column left over from a wider screen is sent as
  // the present width.
  writer.putZigzag(std::clamp<int32_t>(t.marginBellColumn, 0, t.columns));
  writer.putVarint(t.marginBellArmed);
  // The locator, the status line's settings and the sixel and printer values.
  for (const uint16_t filter : t.locatorFilter) writer.putVarint(filter);
  writer.putVarint(t.locatorRow);
  writer.putVarint(t.locatorColumn);
  writer.putVarint(t.statusDisplayType);
  writer.putVarint(t.statusLineActive);
  writer.putZigzag(std::clamp<int32_t>(t.statusColumn, 0, t.columns));
  writer.putVarint(t.locatorButtons & 3);
  writer.putVarint(t.locatorEnabled);
  writer.putVarint(t.locatorOneShot);
  writer.putVarint(t.locatorCells);
  writer.putVarint(t.locatorFilterActive != 0 ? 1 : 0);
  // A negative tick count is sent as 0; cast to unsigned it would turn into a huge number.
  writer.putVarint(m.syncFrameTicks < 0 ? 0 : static_cast<uint32_t>(m.syncFrameTicks));
  writer.putVarint(std::min<uint8_t>(t.mode7400, 2));  // the 7400 report state
  // The flag tail.
  for (const ModeMember member : kModeTail) writer.putU8(m.*member);
  writer.putU8(m.highlightFunction != 0 ? 1 : 0);
  // The raw width, unlike the report state above, which folds everything but 2 into 1.
  writer.putVarint(m.ambiguousWidth);
  writer.putVarint(t.glassState);
  writer.putU8(t.printer.autoPrint != 0 ? 1 : 0);
  writer.putU8(t.eraseAll != 0 ? 1 : 0);
  writer.putU8(t.answerbackConcealed != 0 ? 1 : 0);
}

// Fills all seven parts, or returns false with part 4 incomplete and the others empty. Entries
// already added to the style table are not taken back on failure.
bool encodeState(const Terminal& t, StyleTable& styles, TerminalStateParts& parts) {
  // clear() keeps each vector's capacity, so repeated captures can reuse the memory.
  for (std::vector<uint8_t>& part : parts.parts) part.clear();
  // Part 4 comes first because it alone can fail, which spares the other encoders' work. The order
  // is otherwise free, as each part has its own vector; kSnapshotSectionOrder decides the order in
  // the stream.
  ByteWriter settings{parts.parts[4]};
  if (!encodeSettingsPart(settings, t, styles)) return false;
  // The id part 4 names must be resolvable by the receiver.
  if (t.currentLinkId != 0) styles.addHyperlink(t.linkRing(), t.currentLinkId);
  ByteWriter modes{parts.parts[1]};
  encodeModes(modes, t);
  ByteWriter colours{parts.parts[2]};
  encodeColoursPart(colours, t);
  ByteWriter cursor{parts.parts[0]};
  encodeCursorPart(cursor, t);
  ByteWriter cursorStates{parts.parts[3]};
  encodeCursorStatesPart(cursorStates, t);
  ByteWriter contexts{parts.parts[5]};
  encodeContextsPart(contexts, t);
  ByteWriter placements{parts.parts[6]};
  PlacedBlockRecords::encode(placements, t.placedBlocks);
  return true;
}

}  // namespace talvenrik
