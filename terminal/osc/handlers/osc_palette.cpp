// OSC 4, 5, 10 to 19, the colour resets 104, 105 and 110 to 119, and the
// colour stack's OSC 30001 and 30101.

#include <algorithm>
#include <optional>
#include <string_view>

#include "terminal/graphics/color_spec.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/osc/palette_reset.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// OSC 4 numbers the special colours straight after the palette, so index kPaletteSize means
// special slot 0.
constexpr int32_t kFirstSpecialIndex = kPaletteSize;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Gives no value when the specification cannot be parsed, so callers can leave the present colour
// alone.
std::optional<RgbColour> readColour(std::string_view text) {
  ColorChannels channels;
  if (parseColorSpec(text.size(), text.data(), channels) != 0) return std::nullopt;
  return RgbColour{channels.red, channels.green, channels.blue};
}

// "?" alone or followed by a blank.
bool isBareQuery(std::string_view item) { return !item.empty() && item[0] == '?' && (item.size() == 1 || isBlank(item[1])); }

void skipBlanks(TextCursor& cursor) {
  while (!cursor.empty() && isBlank(cursor.bytes[0])) {
    ++cursor.bytes;
    --cursor.length;
  }
}

// One "index;colour" pair of OSC 4 and 5; none at the end of the list or
// when an index has no ";" after it.
std::optional<int32_t> nextIndexedColour(TextCursor& cursor, std::string_view& colour) {
  // The colour argument is written only when an index was read, so callers must test the result
  // before using it.
  skipBlanks(cursor);
  if (cursor.empty()) return std::nullopt;
  const auto index = nextSemicolonInt(cursor);
  if (index) colour = nextField(cursor, ';');
  return index;
}

// Governs setting only. Queries do not pass through here; their replies are sent under the
// ReadColours capability instead.
bool mayChangeColours(Terminal& t) { return t.isOscAllowed(capabilityKind(TerminalCapability::SetColours), 0, nullptr); }

// ESC ] number [; index] ;rgb:rrrr/gggg/bbbb and the terminator.
void reportColour(Terminal& t, const char* head, int32_t index, RgbColour colour) {
  // Each 16-bit channel is written as four hex digits, highest first: 0x12ab becomes "12ab".
  static constexpr char kDigits[] = "0123456789abcdef";
  ReplyBuffer reply;
  reply.appendText("\x1b]");
  reply.appendBytes(std::string_view(head).size(), head);
  // A negative index means the command has none, as with OSC 10 to 19, and leaves that field out
  // of the reply.
  if (index >= 0) {
    reply.appendByte(";");
    reply.appendInt(index);
  }
  reply.appendText(";rgb:");
  const uint16_t channels[3] = {colour.red, colour.green, colour.blue};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) reply.appendByte("/");
    const uint16_t c = channels[i];
    const char hex[4] = {kDigits[c >> 12], kDigits[(c >> 8) & 15], kDigits[(c >> 4) & 15], kDigits[c & 15]};
    reply.appendBytes(4, hex);
  }
  const Terminal::Terminator end = t.oscTerminator();
  reply.appendBytes(end.length, end.bytes);
  // A reply that did not fit the buffer is dropped whole, since a cut sequence would reach the
  // program without its terminator.
  if (!reply.overflow) t.writeReply(capabilityKind(TerminalCapability::ReadColours), reply.bytes, reply.length);
}

// One row per OSC number, with 13 in the first row, so the order of the table matters.
// countsChange marks the colours whose setting or resetting goes through noteColourChange.
struct DynamicEntry {
  DynamicSlot slot;
  bool countsChange;
};

// OSC 13 to 19.
constexpr DynamicEntry kDynamicEntries[] = {
    {DynamicSlot::PointerForeground, false},   {DynamicSlot::PointerBackground, false},
    {DynamicSlot::TektronixForeground, true},  {DynamicSlot::TektronixBackground, true},
    {DynamicSlot::HighlightBackground, false}, {DynamicSlot::TektronixCursor, true},
    {DynamicSlot::HighlightForeground, false},
};

// OSC 18 falls back to this, so the cursor reports the foreground a program set for OSC 15 before
// it turns to the beam or the text colour.
RgbColour tektronixForegroundReport(const Terminal& t) {
  if (t.programColours.flag(DynamicSlot::TektronixForeground)) return t.programColours.at(DynamicSlot::TektronixForeground);
  return t.tektronixColours.colourMode == 1 ? t.tektronixColours.beam : t.colours.dynamicColours.foreground;
}

// The colour OSC 13 to 19 report while no program set theirs.
RgbColour dynamicFallback(const Terminal& t, int32_t number) {
  // Cases 13 and 14 read the default colours, while the others follow the current ones. The
  // highlight pair is swapped: 17, the background, reports the text foreground, and 19, the
  // foreground, reports the text background.
  switch (number) {
    case 13: return t.defaultColours.dynamicColours.foreground;
    case 14: return t.defaultColours.dynamicColours.background;
    case 15:
      return t.tektronixColours.colourMode == 1 ? t.tektronixColours.beam : t.colours.dynamicColours.foreground;
    case 16:
      return t.tektronixColours.colourMode == 1 ? t.tektronixColours.background : t.colours.dynamicColours.background;
    case 17: return t.colours.dynamicColours.foreground;
    case 18: return tektronixForegroundReport(t);
    default: return t.colours.dynamicColours.background;
  }
}

}  // namespace

// The revision goes up before the host is told, so a host that reads it during the call finds the
// new number.
void Terminal::noteColourChange() {
  ++colourRevision;
  if (hooks.host != nullptr) hooks.host->coloursChanged();
}

// Works through "index;colour" pairs from left to right. An index out of range or a colour that
// cannot be parsed ends the list, but the pairs before it stay applied.
void Terminal::oscPalette(int64_t length, const char* text) {
  TextCursor cursor{static_cast<uint64_t>(length), text};
  for (;;) {
    std::string_view colour;
    const auto index = nextIndexedColour(cursor, colour);
    if (!index) return;
    if (*index < 0 || *index > kFirstSpecialIndex + kSpecialColourCount - 1) return;
    const bool special = *index >= kFirstSpecialIndex;
    const int32_t slot = special ? *index - kFirstSpecialIndex : *index;
    if (isBareQuery(colour)) {
      RgbColour value = special ? colours.special[slot] : colours.palette[slot];
      // A special colour that was never set has no value of its own to report and shows the text
      // foreground.
      if (special && !colours.specialSet[slot]) value = colours.dynamicColours.foreground;
      reportColour(*this, "4", *index, value);
    } else if (mayChangeColours(*this) && !colour.empty()) {
      const auto parsed = readColour(colour);
      if (!parsed) return;
      if (special) {
        if (!(colours.special[slot] == *parsed)) {
          colours.special[slot] = *parsed;
          noteColourChange();
        }
        colours.specialSet[slot] = 1;
      } else if (!(colours.palette[slot] == *parsed) || colours.tags[slot] != 255) {
        colours.palette[slot] = *parsed;
        colours.tags[slot] = 255;
        noteColourChange();
      }
    }
    if (cursor.empty()) return;
  }
}

// Same pair format as OSC 4, but the index counts special colours from 0. A colour that cannot be
// parsed skips just its own pair here, and the loop goes on.
void Terminal::oscSpecialColour(int64_t length, const char* text) {
  TextCursor cursor{static_cast<uint64_t>(length), text};
  for (;;) {
    std::string_view colour;
    const auto index = nextIndexedColour(cursor, colour);
    if (!index) return;
    if (*index < 0 || *index >= kSpecialColourCount) return;
    const int32_t slot = *index;
    if (isBareQuery(colour)) {
      const RgbColour value = colours.specialSet[slot] ? colours.special[slot] : colours.dynamicColours.foreground;
      reportColour(*this, "5", slot, value);
    } else if (mayChangeColours(*this) && !colour.empty()) {
      if (const auto parsed = readColour(colour)) {
        // Both facts must be read before the writes below. Setting a colour for the first time
        // counts as a change even if the stored value was already equal.
        const bool wasSet = colours.specialSet[slot] != 0;
        const bool differs = !(colours.special[slot] == *parsed);
        colours.special[slot] = *parsed;
        colours.specialSet[slot] = 1;
        if (differs || !wasSet) noteColourChange();
      }
    }
    if (cursor.empty()) return;
  }
}

void Terminal::setOrQueryTextColour(std::string_view item, int32_t number) {
  // A reference, so the assignment below changes the live text colour. Any number other than 10
  // selects the background.
  RgbColour& target = number == 10 ? colours.dynamicColours.foreground : colours.dynamicColours.background;
  size_t k = 0;
  while (k < item.size() && isBlank(item[k])) ++k;
  const std::string_view rest = item.substr(k);
  if (isBareQuery(rest)) {
    reportColour(*this, number == 10 ? "10" : "11", -1, target);
  } else if (!rest.empty() && mayChangeColours(*this)) {
    const auto parsed = readColour(rest);
    if (parsed && !(target == *parsed)) {
      target = *parsed;
      noteColourChange();
    }
  }
}

void Terminal::setOrQueryDynamicColour(std::string_view item, int32_t number) {
  // The table starts at OSC 13, so the number must lie between 13 and 19; 17 picks row 4,
  // HighlightBackground.
  const DynamicEntry& entry = kDynamicEntries[number - 13];
  size_t k = 0;
  while (k < item.size() && isBlank(item[k])) ++k;
  if (k + 1 == item.size() && item[k] == '?') {
    // Builds the two-digit command number as text: for 17 the second character is '0' + 7.
    const char head[3] = {'1', static_cast<char>('0' + number - 10), '\0'};
    const RgbColour value = programColours.flag(entry.slot) ? programColours.at(entry.slot) : dynamicFallback(*this, number);
    reportColour(*this, head, -1, value);
  } else if (mayChangeColours(*this)) {
    if (const auto parsed = readColour(item)) {
      // The flag is what makes the stored colour count. Without it, queries keep reporting the
      // fallback.
      programColours.at(entry.slot) = *parsed;
      programColours.flag(entry.slot) = 1;
    }
    if (entry.countsChange) noteColourChange();
  }
}

// Each further item applies to the next number, so text "A;;B" with first 10 applies A to 10,
// leaves 11 alone and applies B to 12. Items past 19 are ignored. The first number must be at
// least 10, because lower ones would index the table before its start.
void Terminal::oscDynamicColour(int64_t length, const char* text, int32_t first) {
  TextCursor cursor{static_cast<uint64_t>(length), text};
  for (int32_t number = first; number <= 19; ++number) {
    if (cursor.empty() && number > first) return;
    const std::string_view item = nextField(cursor, ';');
    if (item.empty()) continue;
    if (number == 10 || number == 11) {
      setOrQueryTextColour(item, number);
    } else if (number == 12) {
      RgbColour& target = colours.dynamicColours.cursor;
      if (isQueryItem(item.size(), item.data())) {
        reportColour(*this, "12", -1, target);
      } else if (mayChangeColours(*this)) {
        const auto parsed = readColour(item);
        if (parsed && !(target == *parsed)) {
          target = *parsed;
          noteColourChange();
        }
      }
    } else {
      setOrQueryDynamicColour(item, number);
    }
  }
}

void Terminal::resetPalette(int64_t length, const char* text) {
  int32_t indexes[kPaletteSize];
  int32_t count = 0;
  // Empty text leaves count at zero and later passes a null list, which asks for the whole
  // palette. Otherwise the indexes are collected up to the first malformed one, so "1;7;x" resets
  // 1 and 7.
  if (length > 0) {
    int64_t i = 0;
    while (i < length && count < kPaletteSize) {
      if (text[i] < '0' || text[i] > '9') break;
      int32_t value = 0;
      // Capping at 65535 in every step keeps a long run of digits from overflowing int32_t.
      for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) value = std::min(value * 10 + (text[i] - '0'), 65535);
      if (value >= kPaletteSize) break;
      if (i < length && text[i] != ';') break;
      indexes[count++] = value;
      ++i;  // past the ";"
    }
    // Text that held no usable index must not turn into a reset of the whole palette.
    if (count == 0) return;
  }
  if (resetPaletteToDefaults(colours, defaultColours, length > 0 ? indexes : nullptr, count)) noteColourChange();
}

void Terminal::oscResetColour(int64_t length, const char* text, int32_t number) {
  if (number == 104) {
    resetPalette(length, text);
    return;
  }
  // Apart from 104, the resets take no arguments, and one that carries text is ignored.
  if (length != 0) return;
  const auto resetTo = [this](RgbColour& target, const RgbColour& value) {
    if (target == value) return;
    target = value;
    noteColourChange();
  };
  // Only the flag is cleared and the stored colour stays behind it. Queries then report the
  // fallback again.
  const auto clearFlag = [this](DynamicSlot slot, bool counts) {
    const bool was = programColours.flag(slot) != 0;
    programColours.flag(slot) = 0;
    if (counts && was) noteColourChange();
  };
  switch (number) {
    case 105: {
      bool changed = false;
      for (int32_t i = 0; i < kSpecialColourCount; ++i) {
        // The comparison has to come before the copies below, which make both sides equal. All
        // slots are gathered into one flag so that the change is noted at most once.
        changed |= !(colours.special[i] == defaultColours.special[i]) ||
                   colours.specialSet[i] != defaultColours.specialSet[i];
        colours.special[i] = defaultColours.special[i];
        colours.specialSet[i] = defaultColours.specialSet[i];
      }
      if (changed) noteColourChange();
      break;
    }
    case 110: resetTo(colours.dynamicColours.foreground, defaultColours.dynamicColours.foreground); break;
    case 111: resetTo(colours.dynamicColours.background, defaultColours.dynamicColours.background); break;
    case 112: resetTo(colours.dynamicColours.cursor, defaultColours.dynamicColours.cursor); break;
    case 113: clearFlag(DynamicSlot::PointerForeground, false); break;
    case 114: clearFlag(DynamicSlot::PointerBackground, false); break;
    case 115: clearFlag(DynamicSlot::TektronixForeground, true); break;
    case 116: clearFlag(DynamicSlot::TektronixBackground, true); break;
    case 117: clearFlag(DynamicSlot::HighlightBackground, false); break;
    case 118: clearFlag(DynamicSlot::TektronixCursor, true); break;
    case 119: clearFlag(DynamicSlot::HighlightForeground, false); break;
    default: break;
  }
}

void Terminal::oscPushColours(int64_t length, const char* text) {
  (void)text;
  if (length != 0 || !policy.allowColorOps || !mayChangeColours(*this)) return;
  // The stack holds ten sets of colours. A push beyond that is ignored and overwrites nothing.
  if (colourStackDepth >= 10) return;
  // The depth before the increment is the index of the free slot, so the first push fills slot 0.
  saveColourSlot(colourStackDepth);
  ++colourStackDepth;
  colourStackMax = std::max(colourStackMax, colourStackDepth);
}

void Terminal::oscPopColours(int64_t length, const char* text) {
  (void)text;
  if (length != 0 || !policy.allowColorOps || !mayChangeColours(*this)) return;
  const int32_t depth = colourStackDepth;
  // Bit depth - 1 of colourStackUsed tells whether the top slot holds saved colours: at depth 3
  // that is bit 2. If it is clear, the pop does nothing and the depth stays as it is.
  if (depth < 1 || depth > 10 || !colourStack || !(colourStackUsed & (1u << (depth - 1)))) return;
  if (restoreColourSlot(depth - 1)) ++colourRevision;
  colourStackDepth = static_cast<uint8_t>(depth - 1);
}

}  // namespace talvenrik
