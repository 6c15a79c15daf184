/*
 * Turns a terminal's soft font and Tektronix state into one section record and back. Encoding
 * copies the Tektronix members into a TekHeader, checks them together with the font and both
 * display lists, and then writes the font, the header and the list entries in that order. Reading
 * walks the same order into a SoftFontBuild under the same field bounds, and the apply moves that
 * build into the terminal only once the whole section has passed. The write and read functions
 * come in pairs that must agree on field order and width, since the record carries no field names.
 */
#include "handover/terminal/soft_font_section.h"

#include <memory>
#include <new>

#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/row_walk.h"

namespace talvenrik {

namespace {

constexpr uint64_t kTekHeaderBytes = 49;
// One list entry as writeTekItem lays it out: three single bytes, four 16-bit coordinates and a
// 32-bit code, 3 + 8 + 4 = 15. readSoftFontInto derives the expected length of both lists from it,
// so it must change together with the entry's fields.
constexpr uint64_t kTekItemBytes = 15;
constexpr uint16_t kTekDarkVectorBit = 0x800;

// The upper size limits and the 0-or-1 flags hold for an unloaded font too. The generation, a
// non-zero cell size and the intermediate and final bytes are checked only once a font is loaded.
bool softFontValid(const SoftCharset& font) {
  if (font.loaded > 1 || font.set96 > 1 || font.cellWidth > 16 || font.cellHeight > 24) return false;
  for (uint8_t d : font.defined) {
    if (d > 1) return false;
  }
  if (font.loaded == 0) return true;
  return font.generation != 0 && font.cellWidth != 0 && font.cellHeight != 0 &&
         (font.intermediate == 0 || (font.intermediate >= 0x20 && font.intermediate <= 0x2F)) &&
         font.final >= 0x30 && font.final <= 0x7E;
}

// The Tektronix state as the section carries it. This terminal's Tektronix
// mode keeps its pen, cursor and address as three positions, its escape
// state as the sub-mode, the first four bytes of a collected CSI with its
// length, and its switches as the flags.
struct TekHeader {
  uint32_t currentCount = 0;
  uint32_t previousCount = 0;
  uint8_t mode = 0;
  uint8_t subMode = 0;
  uint8_t lineStyle = 0;
  uint8_t charSize = 0;
  uint8_t state[5] = {};
  // The index alone ties tekHeaderOf to the apply: 0 and 1 are the two overflow members, 2 low Y
  // seen, 3 pen down, 4 crosshair, 5 skip after report, 6 mode 7400, 7 extra seen, and 8 is
  // written as 0.
  uint8_t flags[9] = {};
  uint16_t positions[3][2] = {};
  uint16_t attributeBits = 0;
  uint32_t valueA = 0;
  uint32_t valueB = 0;
  uint8_t enquiryAnswered = 0;
};

// A place on the drawing area: the beam, the alpha cursor, a list entry.
bool positionValid(int32_t x, int32_t y) {
  return x >= 0 && x < kTektronixWidth && y >= 0 && y < kTektronixHeight;
}

// The address registers as the mode assembles them: an address whose high
// Y byte lies past the drawing area is carried as it stands, so that the
// bytes that complete it clamp it as they would have on this side.
bool addressValid(int32_t x, int32_t y) {
  return x >= 0 && x < kTektronixAddressRange && y >= 0 && y < kTektronixAddressRange;
}

bool tekHeaderValid(const TekHeader& h) {
  // Both lists are read into arrays of the terminal's own length.
  constexpr auto kListEntries = static_cast<uint32_t>(kTektronixListEntries);
  if (h.currentCount > kListEntries || h.previousCount > kListEntries || h.mode > 3 || h.subMode > 3 ||
      h.lineStyle > 4 || h.charSize > 3 || (h.attributeBits & ~kTekDarkVectorBit) != 0 || h.valueA >= kTektronixWidth ||
      h.valueB >= kTektronixWidth || h.enquiryAnswered > 1) {
    return false;
  }
  for (uint8_t flag : h.flags) {
    if (flag > 1) return false;
  }
  return positionValid(h.positions[0][0], h.positions[0][1]) &&
         positionValid(h.positions[1][0], h.positions[1][1]) &&
         addressValid(h.positions[2][0], h.positions[2][1]);
}

// Takes the header from the terminal; false when a member lies outside what
// the section can carry.
bool tekHeaderOf(const Terminal& t, TekHeader& h) {
  // The signed members are checked before the casts below, since narrowing to 16 bits could turn a
  // bad value into a good one: an x of 65541 would become 5 and pass tekHeaderValid.
  if (t.tektronixCount < 0 || t.tektronixPreviousCount < 0 || t.tektronixMargin < 0 || !positionValid(t.tektronixPosition[0], t.tektronixPosition[1]) ||
      !positionValid(t.tektronixAlphaCursor[0], t.tektronixAlphaCursor[1]) ||
      !addressValid(t.tektronixAddressX, t.tektronixAddressY)) {
    return false;
  }
  h.currentCount = static_cast<uint32_t>(t.tektronixCount);
  h.previousCount = static_cast<uint32_t>(t.tektronixPreviousCount);
  h.mode = t.tektronixGraphMode;
  h.subMode = t.tektronixEscapeState;
  h.lineStyle = t.tektronixLineStyle;
  h.charSize = t.tektronixCharSize;
  for (int i = 0; i < 4; ++i) h.state[i] = t.tektronixCsiBytes[i];
  h.state[4] = t.tektronixCsiCount;
  // Mode 7400 reads as set only at 1; its reset value 2 reports as 0 does.
  // An address half assembled travels as its two seen bits.
  const uint8_t seen = t.tektronixSeen;
  const uint8_t flags[9] = {t.tektronixOverflow,
                            t.tektronixOverflowSeen,
                            (seen & kTektronixSeenLowY) != 0,
                            t.tektronixPenDown,
                            t.tektronixCrosshair,
                            t.tektronixSkipAfterReport,
                            t.mode7400 == 1,
                            (seen & kTektronixSeenExtra) != 0,
                            0};
  for (int i = 0; i < 9; ++i) h.flags[i] = flags[i];
  h.positions[0][0] = static_cast<uint16_t>(t.tektronixPosition[0]);
  h.positions[0][1] = static_cast<uint16_t>(t.tektronixPosition[1]);
  h.positions[1][0] = static_cast<uint16_t>(t.tektronixAlphaCursor[0]);
  h.positions[1][1] = static_cast<uint16_t>(t.tektronixAlphaCursor[1]);
  h.positions[2][0] = static_cast<uint16_t>(t.tektronixAddressX);
  h.positions[2][1] = static_cast<uint16_t>(t.tektronixAddressY);
  h.attributeBits = t.tektronixDarkVector != 0 ? kTekDarkVectorBit : 0;
  h.valueA = static_cast<uint32_t>(t.tektronixMargin);
  // The dark vector value and the seen bits were reduced to single bits above, which hides
  // anything else they held, so the full members are checked here. A seen value with a bit besides
  // the two known ones is refused rather than silently dropped.
  return t.tektronixDarkVector <= 1 && (seen & ~(kTektronixSeenLowY | kTektronixSeenExtra)) == 0 &&
         tekHeaderValid(h);
}

// The order differs from the struct's: the first two flags come before the positions, the other
// seven after valueB, and the address pair after those. readTekHeader repeats this order, so a
// change here needs the same change there.
void writeTekHeader(StateWriter& w, const TekHeader& h) {
  w.writeU32(h.currentCount);
  w.writeU32(h.previousCount);
  w.writeU8(h.mode);
  w.writeU8(h.subMode);
  w.writeU8(h.lineStyle);
  w.writeU8(h.charSize);
  for (uint8_t b : h.state) w.writeU8(b);
  w.writeU8(h.flags[0]);
  w.writeU8(h.flags[1]);
  w.writeU16(h.positions[0][0]);
  w.writeU16(h.positions[0][1]);
  w.writeU16(h.positions[1][0]);
  w.writeU16(h.positions[1][1]);
  w.writeU16(h.attributeBits);
  w.writeU32(h.valueA);
  w.writeU32(h.valueB);
  for (int i = 2; i < 9; ++i) w.writeU8(h.flags[i]);
  w.writeU16(h.positions[2][0]);
  w.writeU16(h.positions[2][1]);
  w.writeU8(h.enquiryAnswered);
}

// Only fills the struct. Ranges are not checked and a short record shows only in r.ok, so the
// caller has to test r.ok and tekHeaderValid before it uses a field.
void readTekHeader(ByteReader& r, TekHeader& h) {
  h.currentCount = r.readU32();
  h.previousCount = r.readU32();
  h.mode = r.readU8();
  h.subMode = r.readU8();
  h.lineStyle = r.readU8();
  h.charSize = r.readU8();
  for (uint8_t& b : h.state) b = r.readU8();
  h.flags[0] = r.readU8();
  h.flags[1] = r.readU8();
  h.positions[0][0] = r.readU16();
  h.positions[0][1] = r.readU16();
  h.positions[1][0] = r.readU16();
  h.positions[1][1] = r.readU16();
  h.attributeBits = r.readU16();
  h.valueA = r.readU32();
  h.valueB = r.readU32();
  for (int i = 2; i < 9; ++i) h.flags[i] = r.readU8();
  h.positions[2][0] = r.readU16();
  h.positions[2][1] = r.readU16();
  h.enquiryAnswered = r.readU8();
}

// The reserved member must be 0 because writeTekItem leaves it out and readTekItem sets it to 0;
// another value would be lost on the way.
bool tekEntryValid(const TektronixEntry& e) {
  return static_cast<uint8_t>(e.kind) <= 2 && e.lineStyle <= 4 && e.charSize <= 3 && e.reserved == 0 &&
         positionValid(e.x, e.y) && positionValid(e.x2, e.y2) && isScalarValue(e.code);
}

void writeTekItem(StateWriter& w, const TektronixEntry& e) {
  w.writeU8(static_cast<uint8_t>(e.kind));
  w.writeU8(e.lineStyle);
  w.writeU8(e.charSize);
  w.writeU16(e.x);
  w.writeU16(e.y);
  w.writeU16(e.x2);
  w.writeU16(e.y2);
  w.writeU32(e.code);
}

// Reads an item; false for one outside its bounds.
bool readTekItem(ByteReader& r, TektronixEntry& e) {
  const uint8_t kind = r.readU8();
  const uint8_t style = r.readU8();
  const uint8_t charSize = r.readU8();
  const uint16_t x1 = r.readU16();
  const uint16_t y1 = r.readU16();
  const uint16_t x2 = r.readU16();
  const uint16_t y2 = r.readU16();
  const uint32_t codePoint = r.readU32();
  // The entry is assigned only after these checks, so a refused item leaves e untouched, and kind
  // is cast to the enum only when it is 0, 1 or 2.
  if (!r.ok || kind > 2 || style > 4 || charSize > 3 || !positionValid(x1, y1) || !positionValid(x2, y2) ||
      !isScalarValue(codePoint)) {
    return false;
  }
  e = TektronixEntry{static_cast<TektronixEntryKind>(kind), style, charSize, 0, x1, y1, x2, y2, codePoint};
  return true;
}

void writeSoftFont(StateWriter& w, const SoftCharset& font) {
  w.writeU8(font.loaded);
  w.writeU8(font.set96);
  w.writeU8(font.intermediate);
  w.writeU8(font.final);
  w.writeU8(font.cellWidth);
  w.writeU8(font.cellHeight);
  w.writeU32(font.generation);
  w.writeBytes(font.defined, SoftCharset::kGlyphs);
  // Glyphs not marked as defined are written too, so a font takes the same number of bytes
  // whatever it defines and the reader needs no counts.
  for (const auto& glyph : font.glyphs) {
    for (uint16_t row : glyph) w.writeU16(row);
  }
}

void readSoftFont(ByteReader& r, SoftCharset& font) {
  font.loaded = r.readU8();
  font.set96 = r.readU8();
  font.intermediate = r.readU8();
  font.final = r.readU8();
  font.cellWidth = r.readU8();
  font.cellHeight = r.readU8();
  font.generation = r.readU32();
  for (uint8_t& d : font.defined) d = r.readU8();
  for (auto& glyph : font.glyphs) {
    for (uint16_t& row : glyph) row = r.readU16();
  }
}

// Owns what has been read so far; when a later check fails, its destructor frees the font and
// lists and the terminal never sees partial state.
struct SoftFontBuild {
  std::unique_ptr<SoftCharset> font;
  TekHeader header;
  std::unique_ptr<TektronixEntry[]> lists[2];
};

uint16_t readSoftFontInto(std::span<const uint8_t> section, const TekLimits& limits, SoftFontBuild& build) {
  const StateRecordView view = checkStateRecord(section, limits.bytes);
  if (!view.ok) return view.status;
  ByteReader r(view.record);
  r.pos = 2;
  const uint8_t fontPresent = r.readU8();
  if (!r.ok || fontPresent > 1) return kStateRecordMalformed;
  if (fontPresent == 1) {
    build.font.reset(new (std::nothrow) SoftCharset);
    if (!build.font) return kStateRecordOutOfMemory;
    readSoftFont(r, *build.font);
    if (!r.ok || !softFontValid(*build.font)) return kStateRecordMalformed;
  }
  TekHeader& h = build.header;
  readTekHeader(r, h);
  if (!r.ok || !tekHeaderValid(h)) return kStateRecordMalformed;
  // What this terminal's Tektronix mode does not keep must be at rest.
  if (h.valueB != 0 || h.enquiryAnswered != 0 || h.flags[8] != 0) {
    return kStateRecordMalformed;
  }
  if (h.currentCount > limits.maxItems || h.previousCount > limits.maxItems) return kStateRecordTooLarge;
  // The lists must fill the rest of the record exactly: counts of 3 and 2 need (3 + 2) * 15 = 75
  // bytes, no more and no fewer. The sum is widened to 64 bits so that it cannot wrap, and the
  // check comes before the list allocations.
  if (r.remaining() != (uint64_t{h.currentCount} + h.previousCount) * kTekItemBytes) return kStateRecordMalformed;
  const uint32_t counts[2] = {h.currentCount, h.previousCount};
  for (int list = 0; list < 2; ++list) {
    if (counts[list] == 0) continue;
    // A list the mode goes on drawing into holds its full number of entries.
    build.lists[list].reset(new (std::nothrow) TektronixEntry[kTektronixListEntries]);
    if (!build.lists[list]) return kStateRecordOutOfMemory;
    for (uint32_t i = 0; i < counts[list]; ++i) {
      if (!readTekItem(r, build.lists[list][i])) return kStateRecordMalformed;
    }
  }
  return kStateRecordDone;
}

}  // namespace

// Runs the full read, allocations included, and discards the build, so an out-of-memory status can
// come back from a mere check.
uint16_t readSoftFontSection(std::span<const uint8_t> section, const TekLimits& limits) {
  SoftFontBuild build;
  return readSoftFontInto(section, limits, build);
}

StateRecordBytes encodeSoftFontSection(const Terminal& terminal, const TekLimits& limits) {
  // The status is set ahead of the checks it belongs to, so a plain return of refused reports the
  // right reason. The state is validated before encodeStateRecord is called, as the lambda itself
  // checks nothing.
  StateRecordBytes refused;
  refused.status = kStateRecordCannotCarry;
  if (terminal.stateFeatureMask() != 0) return refused;
  refused.status = kStateRecordMalformed;
  TekHeader h;
  if (!tekHeaderOf(terminal, h)) return refused;
  const SoftCharset* font = terminal.softCharset.get();
  if (font != nullptr && !softFontValid(*font)) return refused;
  if (h.currentCount > limits.maxItems || h.previousCount > limits.maxItems) {
    refused.status = kStateRecordTooLarge;
    return refused;
  }
  const TektronixEntry* lists[2] = {terminal.tektronixList.get(), terminal.tektronixPreviousList.get()};
  const uint32_t counts[2] = {h.currentCount, h.previousCount};
  for (int list = 0; list < 2; ++list) {
    // A null list is accepted only with a count of 0; the loops here and in the lambda index the
    // list without another test.
    if (counts[list] > 0 && lists[list] == nullptr) return refused;
    for (uint32_t i = 0; i < counts[list]; ++i) {
      if (!tekEntryValid(lists[list][i])) return refused;
    }
  }
  return encodeStateRecord(limits.bytes, [&](StateWriter& w) {
    w.writeU8(font != nullptr ? 1 : 0);
    if (font != nullptr) writeSoftFont(w, *font);
    writeTekHeader(w, h);
    for (int list = 0; list < 2; ++list) {
      for (uint32_t i = 0; i < counts[list]; ++i) writeTekItem(w, lists[list][i]);
    }
  });
}

uint16_t applySoftFontSection(Terminal& terminal, std::span<const uint8_t> section, const TekLimits& limits) {
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  SoftFontBuild build;
  const uint16_t status = readSoftFontInto(section, limits, build);
  if (status != kStateRecordDone) return status;
  const TekHeader& h = build.header;
  // Nothing in the terminal has changed up to here, so each failed return above leaves it as it
  // was. A section without a font moves in a null pointer, which removes a font the terminal had;
  // an empty list replaces the old one the same way.
  terminal.softCharset = std::move(build.font);
  terminal.tektronixList = std::move(build.lists[0]);
  terminal.tektronixCount = static_cast<int32_t>(h.currentCount);
  terminal.tektronixPreviousList = std::move(build.lists[1]);
  terminal.tektronixPreviousCount = static_cast<int32_t>(h.previousCount);
  terminal.tektronixGraphMode = h.mode;
  terminal.tektronixEscapeState = h.subMode;
  terminal.tektronixLineStyle = h.lineStyle;
  terminal.tektronixCharSize = h.charSize;
  for (int i = 0; i < 4; ++i) terminal.tektronixCsiBytes[i] = h.state[i];
  terminal.tektronixCsiCount = h.state[4];
  terminal.tektronixOverflow = h.flags[0];
  terminal.tektronixOverflowSeen = h.flags[1];
  // Rebuilds the bit set that tekHeaderOf split into flags 2 and 7; with only flag 7 set, the
  // result is kTektronixSeenExtra alone.
  terminal.tektronixSeen =
      static_cast<uint8_t>((h.flags[2] ? kTektronixSeenLowY : 0) | (h.flags[7] ? kTektronixSeenExtra : 0));
  terminal.tektronixPenDown = h.flags[3];
  terminal.tektronixCrosshair = h.flags[4];
  terminal.tektronixSkipAfterReport = h.flags[5];
  terminal.mode7400 = h.flags[6];
  terminal.tektronixPosition[0] = h.positions[0][0];
  terminal.tektronixPosition[1] = h.positions[0][1];
  terminal.tektronixAlphaCursor[0] = h.positions[1][0];
  terminal.tektronixAlphaCursor[1] = h.positions[1][1];
  terminal.tektronixAddressX = h.positions[2][0];
  terminal.tektronixAddressY = h.positions[2][1];
  terminal.tektronixDarkVector = (h.attributeBits & kTekDarkVectorBit) != 0 ? 1 : 0;
  terminal.tektronixMargin = static_cast<int32_t>(h.valueA);
  return kStateRecordDone;
}

}  // namespace talvenrik
