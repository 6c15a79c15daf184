// Keys, mouse reports and focus changes of clients as the pane's program
// reads them.

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <vector>

#include "pty/key_encoder.h"
#include "pty/key_forms.h"
#include "pty/keyboard_types.h"
#include "pty/pty_input_encoder.h"
#include "core/control_bytes.h"

namespace talvenrik {
namespace {

void appendBytes(std::vector<uint8_t>& out, const char* bytes, size_t count) {
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(bytes),
             reinterpret_cast<const uint8_t*>(bytes) + count);
}

void appendText(std::vector<uint8_t>& out, std::string_view text) {
  appendBytes(out, text.data(), text.size());
}

// Functional key codes of physical keys 1..27.
constexpr uint32_t kFunctionalCodes[] = {
    kKeyEnter,    kKeypadEnter, kKeyTab,    kKeyBackspace, kKeyDelete,  kKeyEscape,  kKeyInsert,
    kKeyLeft,     kKeyRight,    kKeyUp,     kKeyDown,      kKeyHome,    kKeyEnd,     kKeyPageUp,
    kKeyPageDown, kKeyF1,       kKeyF1 + 1, kKeyF1 + 2,    kKeyF1 + 3,  kKeyF1 + 4,  kKeyF1 + 5,
    kKeyF1 + 6,   kKeyF1 + 7,   kKeyF1 + 8, kKeyF1 + 9,    kKeyF1 + 10, kKeyF1 + 11,
};
// encodeKeyRecord checks a key only against kPhysicalLastFunctional and then reads entry physical
// - 1, so a missing entry would be read past the end. F12, key 27, takes entry 26, which is kKeyF1
// + 11.
static_assert(std::size(kFunctionalCodes) == kPhysicalLastFunctional);

// Modifier key codes of physical keys 44..51: left shift, right shift, left
// control, right control, left alt, right alt, left super, right super.
constexpr uint32_t kModifierKeyCodes[] = {0xE061, 0xE067, 0xE062, 0xE068,
                                          0xE063, 0xE069, 0xE064, 0xE06A};
// The bit of each in the terminal's mask of modifier keys reported by position.
constexpr uint8_t kReportedModifierBits[] = {0x01, 0x02, 0x08, 0x08, 0x10, 0x20, 0x40, 0x80};
// Caps lock is key 313, outside the run 44..51, so it cannot index the arrays above and needs a
// constant of its own, here and in modifierKeyCode.
constexpr uint8_t kReportedCapsLockBit = 0x04;

bool isModifierKey(uint32_t physicalKey) {
  return (physicalKey >= kPhysicalLeftShift && physicalKey <= kPhysicalRightSuper) ||
         physicalKey == kPhysicalCapsLock;
}

// Call only for keys that isModifierKey accepts: below 44 the unsigned subtraction wraps, and
// above 51 it passes the last of the eight entries.
uint32_t modifierKeyCode(uint32_t physicalKey) {
  if (physicalKey == kPhysicalCapsLock) return kKeyCapsLock;
  return kModifierKeyCodes[physicalKey - kPhysicalLeftShift];
}

// DEC key positions by physical key code, three characters each.
constexpr uint32_t kLastPositionedKey = 356;
using PositionTable = std::array<const char*, kLastPositionedKey + 1>;

// Entries not assigned here stay null, which encodeKeyPosition takes as "no position, send
// nothing". Character keys sit at 256 plus their USB HID usage; the special keys fill 0..51, with
// null at 0 because no key has that code.
constexpr PositionTable makePositionTable() {
  PositionTable table{};
  constexpr const char* kSpecial[] = {
      nullptr, "C13", "A23", "D00", "E13", "E18", "E00", "E17", "B16", "B18", "C17", "B17", "E16",
      "D16",   "D17", "D18", "G00", "G01", "G02", "G03", "G05", "G06", "G07", "G08", "G09", "G11",
      "G12",   "G13", "A20", "B20", "B21", "B22", "C20", "C21", "C22", "D20", "D21", "D22", "A22",
      "E21",   "E22", "E23", "C23", "E20", "B99", "B11", "C99", "C99", "A01", "A09", "A00", "A10",
  };
  for (size_t i = 0; i < std::size(kSpecial); ++i) table[i] = kSpecial[i];
  // A..Z
  constexpr const char* kLetters[] = {
      "C01", "B05", "B03", "C03", "D03", "C04", "C05", "C06", "D08", "C07", "C08", "C09", "B07",
      "B06", "D09", "D10", "D01", "D04", "C02", "D05", "D07", "B04", "D02", "B02", "D06", "B01",
  };
  for (size_t i = 0; i < std::size(kLetters); ++i) table[kPhysicalLetterA + i] = kLetters[i];
  // 1..9, 0
  constexpr const char* kDigits[] = {"E01", "E02", "E03", "E04", "E05",
                                     "E06", "E07", "E08", "E09", "E10"};
  // The digit 1 has HID usage 30, so the row starts at 256 + 30 = 286 and ends with 0 at 295.
  // Entries 296..299 stay null.
  for (size_t i = 0; i < std::size(kDigits); ++i) table[286 + i] = kDigits[i];
  // space - = [ ] \ non-US-# ; ' ` , . /
  constexpr const char* kPunctuation[] = {"A02", "E11", "E12", "D11", "D12", "C12", "C12",
                                          "C10", "C11", "E00", "B08", "B09", "B10"};
  // Thirteen keys fill 300..312, which ends right before caps lock at 313. The order must follow
  // the HID usages, as the index is the key code.
  for (size_t i = 0; i < std::size(kPunctuation); ++i) table[300 + i] = kPunctuation[i];
  table[kPhysicalCapsLock] = "C00";
  table[356] = "B00";
  return table;
}

constexpr PositionTable kKeyPositions = makePositionTable();

// DECKPM: the key reported by its position on a DEC keyboard.
void encodeKeyPosition(const PtyInputModes& modes, const KeyRecord& record,
                       std::vector<uint8_t>& out) {
  // encodeKeyRecord lets a repeat through with autorepeat off when progressive event types are on,
  // so it has to be stopped here as well.
  if (record.action == KeyRecord::kRepeat && !modes.autorepeat) return;
  if (record.physicalKey > kLastPositionedKey) return;
  const char* position = kKeyPositions[record.physicalKey];
  if (position == nullptr) return;

  // Modifier keys report both press and release, but only if the program asked for that key; other
  // keys report press and repeat, never release. Both control keys share bit 0x08, so they are
  // switched on together.
  if (isModifierKey(record.physicalKey)) {
    if (record.action == KeyRecord::kRepeat) return;
    const uint8_t bit = record.physicalKey == kPhysicalCapsLock
                            ? kReportedCapsLockBit
                            : kReportedModifierBits[record.physicalKey - kPhysicalLeftShift];
    if ((modes.reportedModifierKeys & bit) == 0) return;
  } else if (record.action == KeyRecord::kRelease) {
    return;
  }

  // Above 255 the high byte is already in DEC form and is used as it stands, with the low byte
  // ignored. Otherwise the byte is built from the plain modifiers, which do not tell left from
  // right: shift with control gives 0x01 | 0x08 = 0x09.
  uint8_t modifierByte = 0;
  if (record.keyModifiers > 255) {
    modifierByte = static_cast<uint8_t>(record.keyModifiers >> 8);
  } else {
    if (record.keyModifiers & kModifierShift) modifierByte |= 0x01;
    if (record.keyModifiers & kModifierCapsLock) modifierByte |= 0x04;
    if (record.keyModifiers & kModifierCtrl) modifierByte |= 0x08;
    if (record.keyModifiers & kModifierAlt) modifierByte |= 0x10;
  }
  // The omitted bits are cleared last so that they apply to both sources: 0x09 with 0x08 omitted
  // is sent as "01".
  modifierByte &= static_cast<uint8_t>(~modes.omittedModifierBits);

  constexpr char kHex[] = "0123456789ABCDEF";
  if (modes.eightBitControls) {
    out.push_back(0x9F);
  } else {
    out.push_back(kEsc);
    out.push_back('_');
  }
  out.push_back(':');
  // Exactly three bytes are copied without measuring the string, so each entry of the position
  // table must hold three characters.
  appendBytes(out, position, 3);
  out.push_back(static_cast<uint8_t>(kHex[modifierByte >> 4]));
  out.push_back(static_cast<uint8_t>(kHex[modifierByte & 0x0F]));
  // The terminator must take the same seven-bit or eight-bit form as the introducer above.
  if (modes.eightBitControls) {
    out.push_back(0x9C);
  } else {
    out.push_back(kEsc);
    out.push_back('\\');
  }
}

// The frame decoder has already refused malformed UTF-8, so a cut-off
// sequence only keeps the bits it has.
int32_t decodeKeyText(const KeyRecord& record, std::array<uint32_t, 8>& codePoints) {
  int32_t count = 0;
  // textLength is a byte and could say up to 255, while the text array holds 32.
  const uint32_t length =
      record.textLength < KeyRecord::kMaxText ? record.textLength : KeyRecord::kMaxText;
  uint32_t i = 0;
  // The result array holds eight code points; text beyond them is dropped.
  while (i < length && count < 8) {
    const uint8_t lead = record.text[i++];
    uint32_t codePoint = lead;
    uint32_t following = 0;
    // The lead byte gives its low bits and the number of bytes to follow, each adding six bits. C3
    // A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    if (lead >= 0x80) {
      if (lead < 0xE0) {
        codePoint = lead & 0x1F;
        following = 1;
      } else if (lead < 0xF0) {
        codePoint = lead & 0x0F;
        following = 2;
      } else {
        codePoint = lead & 0x07;
        following = 3;
      }
    }
    for (; following > 0 && i < length; --following) {
      codePoint = (codePoint << 6) | (record.text[i++] & 0x3F);
    }
    codePoints[count++] = codePoint;
  }
  return count;
}

// Zero means "no code point" in a key record, so it is kept out along with negative values.
bool inAscii(int32_t codePoint) { return codePoint >= 1 && codePoint <= 127; }

}  // namespace

// Appends the bytes for one key, or nothing when the modes do not report it. The order of the
// checks decides which mode wins: key positions first, then the application keypad, and only then
// a KeyEvent for encodeKey.
void encodeKeyRecord(const PtyInputModes& modes, const KeyRecord& record,
                     std::vector<uint8_t>& out) {
  const uint16_t flags = modes.progressiveFlags;
  uint8_t eventType = kKeyPress;
  if (record.action == KeyRecord::kRelease) {
    eventType = kKeyRelease;
  } else if (record.action == KeyRecord::kRepeat) {
    // Without progressive event types a repeat keeps the type kKeyPress and is sent like a new
    // press, provided autorepeat is on.
    if (flags & kProgressiveEventTypes) {
      eventType = kKeyRepeat;
    } else if (!modes.autorepeat) {
      return;
    }
  }

  if (modes.keyPositionMode) {
    encodeKeyPosition(modes, record, out);
    return;
  }

  const uint32_t physical = record.physicalKey;
  // Keypad Enter is key 2, apart from the keypad run 28..43, so it is tested by itself.
  const bool isKeypad = physical == kPhysicalKeypadEnter ||
                        (physical >= kPhysicalKeypadFirst && physical <= kPhysicalKeypadLast);

  // The application keypad of keyboard types 0 to 4 is answered here; types
  // 5 and 6 leave it to encodeKey, which sees keypadApplication set.
  if (isKeypad && modes.keyboardType <= KeyboardType::sco && modes.keypadApplication &&
      flags == 0 && record.keypadExempt != 1 &&
      !(modes.numLockOverridesKeypad && (record.keyModifiers & kModifierNumLock))) {
    if (eventType == kKeyRelease) return;
    const char final = applicationKeypadFinal(keypadCodeOf(static_cast<uint16_t>(physical), 0));
    out.push_back(kEsc);
    out.push_back('O');
    out.push_back(static_cast<uint8_t>(final));
    return;
  }

  KeyEvent event;
  // This test comes before the keypad one, so keypad Enter takes its code from the table. Other
  // keypad keys get a keypad code only with progressive flags; without them they go by their code
  // points in the last branch.
  if (physical >= 1 && physical <= kPhysicalLastFunctional) {
    event.key = kFunctionalCodes[physical - 1];
  } else if (isKeypad && flags != 0) {
    event.key = keypadCodeOf(static_cast<uint16_t>(physical), 0);
  } else if (isModifierKey(physical)) {
    // A repeated modifier key is reported only under the all-keys flag. Press and release are also
    // reported with no progressive flags at all when modifyKeys[6] is 4.
    const bool reported = eventType == kKeyRepeat ? (flags & kProgressiveAllKeys) != 0
                                                  : (flags & kProgressiveAllKeys) != 0 ||
                                                        (flags == 0 && modes.modifyKeys[6] == 4);
    if (!reported) return;
    event.key = modifierKeyCode(physical);
  } else {
    // With both code points in ASCII the unshifted one names the key and the shifted one is added
    // only if it differs: for the A key, key 97 and shiftedKey 65. Otherwise the shifted code
    // point alone names the key, and without one nothing is sent.
    if (inAscii(record.unshiftedCodePoint) && inAscii(record.shiftedCodePoint)) {
      event.key = static_cast<uint32_t>(record.unshiftedCodePoint);
      if (record.shiftedCodePoint != record.unshiftedCodePoint) {
        event.shiftedKey = static_cast<uint32_t>(record.shiftedCodePoint);
      }
    } else {
      if (record.shiftedCodePoint == 0) return;
      event.key = static_cast<uint32_t>(record.shiftedCodePoint);
    }
    // The base layout key is set only when it adds something: a key 0x441 on a Cyrillic layout
    // with base 99 carries both, while a plain c leaves baseKey unset.
    if (record.baseLayoutCodePoint != 0 &&
        static_cast<uint32_t>(record.baseLayoutCodePoint) != event.key) {
      event.baseKey = static_cast<uint32_t>(record.baseLayoutCodePoint);
    }
  }
  // The high byte holds DEC modifier bits meant for key-position reports; encodeKey must not see
  // them.
  event.modifiers = record.keyModifiers & 0xFF;
  event.eventType = eventType;
  event.textCount = decodeKeyText(record, event.text);
  event.physicalKey = static_cast<uint16_t>(physical);
  event.keypadExempt = record.keypadExempt;

  // For any other keyboard type encodeKey gets 0 even while the application keypad is on, so a key
  // that num lock or its exemption took past the branch above is not offered as an application key
  // again.
  const bool decKeypad =
      modes.keyboardType == KeyboardType::legacy || modes.keyboardType == KeyboardType::vt220;
  // Designated initializers must follow the order in which KeyboardModes declares its fields; a
  // new field has to go in at its place.
  const KeyboardModes keyboard{
      .cursorKeysApplication = modes.cursorKeysApplication,
      .progressiveFlags = flags,
      .modifyOtherKeys = modes.modifyKeys[4],
      .formatOtherKeys = modes.formatKeys[4],
      .modifyCursorKeys = modes.modifyKeys[1],
      .modifyFunctionKeys = modes.modifyKeys[2],
      .modifyKeypadKeys = modes.modifyKeys[3],
      .keypadApplication = decKeypad ? modes.keypadApplication : uint8_t{0},
      .numLockOverridesKeypad = modes.numLockOverridesKeypad,
      .keyboardType = modes.keyboardType,
      .termcapLinux = modes.termcapLinux,
      .modifyKeyboard = static_cast<uint8_t>(modes.modifyKeys[0]),
      .modifyModifierKeys = static_cast<uint8_t>(modes.modifyKeys[6]),
      .modifySpecialKeys = static_cast<uint8_t>(modes.modifyKeys[7]),
      .formatModifierKeys = modes.formatKeys[6],
      .formatSpecialKeys = modes.formatKeys[7],
      .vt52Mode = modes.vt52Mode,
      .newLineMode = modes.newLineMode,
      .metaSendsEscape = modes.metaSendsEscape,
      .altSendsEscape = modes.altSendsEscape,
      .eightBitInput = modes.eightBitInput,
      .deleteSendsDel = modes.deleteSendsDel,
  };
  // A table without entries is replaced by a default one, so nothing else it carries reaches
  // encodeKey.
  const UserKeyTable userKeys = modes.userKeys.entries.empty() ? UserKeyTable{} : modes.userKeys;

  char buffer[kKeySequenceScratch];
  const uint32_t count = encodeKey(event, keyboard, userKeys, buffer, sizeof buffer);
  appendBytes(out, buffer, count);
}

namespace {

// One value of the UTF-8 mouse encoding: a byte below 128, two bytes above.
void appendMouseUtf8(std::vector<uint8_t>& out, uint32_t value) {
  // Two bytes hold 11 bits, so callers must keep the value at or below 0x7FF. Column 200 is sent
  // as 233, which becomes C3 A9.
  if (value < 0x80) {
    out.push_back(static_cast<uint8_t>(value));
  } else {
    out.push_back(static_cast<uint8_t>(0xC0 | (value >> 6)));
    out.push_back(static_cast<uint8_t>(0x80 | (value & 0x3F)));
  }
}

void appendSgrMouse(std::vector<uint8_t>& out, uint32_t b, uint32_t x, uint32_t y, bool release) {
  char buffer[48];
  const int n =
      std::snprintf(buffer, sizeof buffer, "\033[<%u;%u;%u%c", b, x, y, release ? 'm' : 'M');
  // snprintf returns the length it wanted to write, so a report that did not fit is dropped rather
  // than sent cut off.
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer) appendBytes(out, buffer, n);
}

}  // namespace

// Works in two steps: the tracking modes decide whether the event is reported and give the button
// value b, then the first encoding that is on, from SGR pixels down to single bytes, writes it.
void encodeMouseRecord(const PtyInputModes& modes, const MouseRecord& record,
                       std::vector<uint8_t>& out) {
  const uint32_t button = record.button;
  const uint32_t modifiers = record.mouseModifiers;
  const bool press = record.action == MouseRecord::kPress;
  const bool release = record.action == MouseRecord::kRelease;
  const bool motion = !press && !release;
  const bool tracking =
      modes.mouseNormal || modes.mouseHighlight || modes.mouseButtonMotion || modes.mouseAnyMotion;
  // X10 reporting applies only while normal, button-motion and any-motion tracking are off. It
  // sends presses alone, without modifiers.
  const bool x10 =
      modes.mouseX10 && !modes.mouseNormal && !modes.mouseButtonMotion && !modes.mouseAnyMotion;

  uint32_t b = 0;
  if (x10) {
    if (!press) return;
    b = button;
  } else if (tracking || modes.mouseReportAll) {
    if (motion) {
      // Motion with no button held needs any-motion tracking; a drag is content with button-motion
      // tracking too. Adding 32 marks motion: button 0 dragged with control gives 0 + 16 + 32 =
      // 48.
      const bool reported =
          modes.mouseReportAll ||
          (button == MouseRecord::kNoButton ? modes.mouseAnyMotion != 0
                                            : modes.mouseButtonMotion || modes.mouseAnyMotion);
      if (!reported) return;
      b = button + modifiers + 32;
    } else {
      b = button + modifiers;
    }
  } else {
    return;
  }

  if (modes.mouseSgrPixels) {
    uint32_t x = 0;
    uint32_t y = 0;
    if (modes.mouseReportAll) {
      // Known pixels are shifted up by 32768, so the smallest is 32768 and 32767 is free to mean
      // "unknown".
      x = record.pixelX == MouseRecord::kUnknownPixel ? 32767u : record.pixelX + 32768u;
      y = record.pixelY == MouseRecord::kUnknownPixel ? 32767u : record.pixelY + 32768u;
    } else {
      // An unset cell size counts as 1, so the fallback below still tells cells apart. With cells
      // 10 pixels wide, column 4 without a pixel position gives 4 * 10 + 1 = 41.
      const uint32_t width = modes.cellPixelWidth ? modes.cellPixelWidth : 1;
      const uint32_t height = modes.cellPixelHeight ? modes.cellPixelHeight : 1;
      x = record.pixelX == MouseRecord::kUnknownPixel ? record.column * width + 1 : record.pixelX;
      y = record.pixelY == MouseRecord::kUnknownPixel ? record.row * height + 1 : record.pixelY;
    }
    appendSgrMouse(out, b, x, y, release);
    return;
  }
  if (modes.mouseSgr) {
    appendSgrMouse(out, b, record.column + 1u, record.row + 1u, release);
    return;
  }

  // The older encodings cannot tell which button went up.
  if (release) b = modifiers + 3;
  // This form always ends in M, so a release shows only in the button value: with shift it is 4 +
  // 3 + 32 = 39.
  if (modes.mouseUrxvt) {
    char buffer[48];
    const int n = std::snprintf(buffer, sizeof buffer, "\033[%u;%u;%uM", b + 32, record.column + 1u,
                                record.row + 1u);
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer) appendBytes(out, buffer, n);
    return;
  }
  if (modes.mouseUtf8) {
    // 2014 + 33 = 2047 = 0x7FF, the largest two-byte value. Cells further out are reported at this
    // limit, whereas the single-byte form below drops the event.
    constexpr uint32_t kMaxCell = 2014;
    const uint32_t column = record.column < kMaxCell ? record.column : kMaxCell;
    const uint32_t row = record.row < kMaxCell ? record.row : kMaxCell;
    // Two UTF-8 bytes carry at most 0x7FF; a larger button value cannot be said.
    if (b + 32 > 0x7FF) return;
    appendText(out, "\033[M");
    appendMouseUtf8(out, b + 32);
    appendMouseUtf8(out, column + 33);
    appendMouseUtf8(out, row + 33);
    return;
  }
  // One byte per value: positions past 222 and buttons past 223 cannot be said.
  if (record.column > 222 || record.row > 222 || b > 223) return;
  // The limits above keep each sum within a byte: 222 + 33 and 223 + 32 are both 255. Button 0
  // pressed in the first cell sends 32, 33, 33.
  appendText(out, "\033[M");
  out.push_back(static_cast<uint8_t>(b + 32));
  out.push_back(static_cast<uint8_t>(record.column + 33));
  out.push_back(static_cast<uint8_t>(record.row + 33));
}

// Sends nothing unless the program turned focus reporting on. Only the value 1 counts as gained;
// everything else is reported as lost.
void encodeFocus(const PtyInputModes& modes, uint8_t gained, std::vector<uint8_t>& out) {
  if (!modes.focusReporting) return;
  appendText(out, gained == 1 ? "\033[I" : "\033[O");
}

}  // namespace talvenrik
