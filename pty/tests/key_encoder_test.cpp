/*
 * Checks encodeKey by the exact bytes it writes. Most tests are tables of a key event, the
 * keyboard modes and the expected string, which expectCases runs through encode one by one. The
 * small builders fill in just the event fields a case is about and leave the rest at their
 * defaults. The tables move from cursor and function keys through control characters, the extended
 * protocols and other keyboard types to user-defined strings. The last two tests turn to the
 * buffer limit, first with chosen capacities and then with a seeded sweep over keys, modifiers and
 * modes.
 */
#include "pty/key_encoder.h"
#include "pty/tests/test_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {
namespace {

using namespace std::string_view_literals;

using test_support::kShift;
using test_support::kAlt;
using test_support::kCtrl;
// Function key number n is written as kF1 + n - 1, so kF1 + 4 is F5 and kF1 + 34 is F35.
constexpr uint32_t kF1 = kKeyF1;

// Encodes into a heap buffer of exactly `capacity` bytes, so a write past it
// is caught by the address sanitizer.
std::string encode(const KeyEvent& event, const KeyboardModes& modes, UserKeyTable userKeys = {},
                   int64_t capacity = 64) {
  auto out = std::make_unique<char[]>(static_cast<size_t>(capacity));
  const uint32_t n = encodeKey(event, modes, userKeys, out.get(), capacity);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_LE(n, static_cast<uint64_t>(capacity));
  // The length is passed explicitly because the output may hold a zero byte: Ctrl+space encodes to
  // exactly one.
  return std::string(out.get(), n);
}

// The event type stays at its default, which the tables treat as a press.
KeyEvent press(uint32_t key, uint32_t modifiers = 0) {
  return KeyEvent{.key = key, .modifiers = modifiers};
}

// For repeats and releases, which only some of the progressive flags make visible.
KeyEvent withType(uint32_t key, uint32_t modifiers, uint8_t eventType) {
  return KeyEvent{.key = key, .modifiers = modifiers, .eventType = eventType};
}

// The unshifted key and its shifted form travel side by side: Shift+a has key 'a' and shiftedKey
// 'A'. Without the second value the encoder has no upper-case letter to send, as the repeat of
// Shift+a in the progressive table shows by expecting "a".
KeyEvent shifted(uint32_t key, uint32_t shiftedKey, uint32_t modifiers) {
  return KeyEvent{.key = key, .shiftedKey = shiftedKey, .modifiers = modifiers};
}

// The physical key comes first. It is what marks a '5' as the one on the keypad: number 33 with
// '5' gives ESC O u in application mode on a legacy keyboard, while a plain press of '5' carries
// no such hint.
KeyEvent keypad(uint16_t physicalKey, uint32_t key, uint32_t modifiers = 0) {
  return KeyEvent{.physicalKey = physicalKey, .key = key, .modifiers = modifiers};
}

// xterm's defaults: cursor and function keys at level 2.
constexpr KeyboardModes kXterm{.modifyCursorKeys = 2, .modifyFunctionKeys = 2};

// Starts from kXterm, so cursor and function keys stay at level 2 and a difference in output comes
// from the keyboard type alone.
KeyboardModes ofType(KeyboardType type) {
  KeyboardModes modes = kXterm;
  modes.keyboardType = type;
  return modes;
}

// The expected bytes are a string_view and not a C string, so that a case can expect a zero byte.
// Such a literal needs the sv suffix, since the conversion from a plain literal would stop at the
// zero and expect nothing.
struct Case {
  const char* name;
  KeyEvent event;
  KeyboardModes modes;
  std::string_view expected;
};

// One user-key table serves the whole list of cases.
void expectCases(const std::vector<Case>& cases, UserKeyTable userKeys = {}) {
  for (const Case& c : cases) {
    // Puts the case's name into the failure message. The check below is not fatal, so the
    // remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.event, c.modes, userKeys), c.expected);
  }
}

// The modifier parameter is 1 plus the modifier bits, with Shift 1, Alt 2 and Ctrl 4, so Ctrl
// gives 5 and Alt gives 3. The level decides the form of Ctrl+Up: level 2 writes 1;5, level 3 puts
// a > in front, level 1 leaves out the leading 1, and -1 drops the modifier. Insert does not
// follow the function-key level: at -1 it still carries its 5. deleteSendsDel affects the bare key
// only, as Ctrl+Delete keeps its sequence.
TEST(EncodeKey, CursorAndFunctionKeysFollowTheirModifyLevels) {
  expectCases({
      {"Up", press(kKeyUp), kXterm, "\033[A"},
      {"Up, application cursor keys", press(kKeyUp), {.cursorKeysApplication = 1}, "\033OA"},
      {"Ctrl+Up at 2", press(kKeyUp, kCtrl), {.modifyCursorKeys = 2}, "\033[1;5A"},
      {"Ctrl+Up at 3", press(kKeyUp, kCtrl), {.modifyCursorKeys = 3}, "\033[>1;5A"},
      {"Ctrl+Up at 1", press(kKeyUp, kCtrl), {.modifyCursorKeys = 1}, "\033[5A"},
      {"Ctrl+Up at -1", press(kKeyUp, kCtrl), {.modifyCursorKeys = -1}, "\033[A"},
      {"Alt+Up", press(kKeyUp, kAlt), kXterm, "\033[1;3A"},
      {"Shift+F5 at 2", press(kF1 + 4, kShift), {.modifyFunctionKeys = 2}, "\033[15;2~"},
      {"Shift+F5 at 3", press(kF1 + 4, kShift), {.modifyFunctionKeys = 3}, "\033[>15;2~"},
      {"F1 at 2", press(kF1), kXterm, "\033OP"},
      {"F1 at -1", press(kF1), {.modifyFunctionKeys = -1}, "\033OP"},
      {"Shift+F1 at 2", press(kF1, kShift), kXterm, "\033[1;2P"},
      {"F12", press(kF1 + 11), kXterm, "\033[24~"},
      {"Ctrl+Insert at -1", press(kKeyInsert, kCtrl), {.modifyFunctionKeys = -1}, "\033[2;5~"},
      {"Delete", press(kKeyDelete), kXterm, "\033[3~"},
      {"Delete with deleteSendsDel", press(kKeyDelete), {.deleteSendsDel = 1}, "\x7f"},
      {"Ctrl+Delete with deleteSendsDel",
       press(kKeyDelete, kCtrl),
       {.deleteSendsDel = 1},
       "\033[3;5~"},
      {"F13 sends nothing", press(kF1 + 12), kXterm, ""},
  });
}

// Ctrl keeps the low five bits of a letter, so 'a' (0x61) becomes 0x01; '?' is the exception with
// 0x7f, and '1' has no control byte and is typed as it is. Alt puts an ESC in front of the byte.
// Left, Right and Delete with Alt send ESC b, f and d, which readline binds to word movement and
// word deletion, while Alt+Insert keeps the parameter form with 3. Super suppresses the character,
// but caps lock alone does not alter it.
TEST(EncodeKey, TabAltAndControlCharacters) {
  // With eight-bit input and neither escape mode set, Alt sets the top bit instead of adding an
  // ESC: 0x61 becomes 0xE1, and the control byte 0x01 becomes 0x81. Either metaSendsEscape or
  // altSendsEscape takes precedence and brings the ESC back.
  const KeyboardModes eightBitOnly{.eightBitInput = 1};
  const KeyboardModes eightBitWithMeta{.metaSendsEscape = 1, .eightBitInput = 1};
  expectCases({
      {"Shift+Tab", press(kKeyTab, kShift), kXterm, "\033[Z"},
      {"Alt+Tab", press(kKeyTab, kAlt), kXterm, "\033\t"},
      {"Alt+Left", press(kKeyLeft, kAlt), kXterm, "\033b"},
      {"Alt+Right", press(kKeyRight, kAlt), kXterm, "\033f"},
      {"Alt+Delete", press(kKeyDelete, kAlt), kXterm, "\033d"},
      {"Alt+Escape", press(kKeyEscape, kAlt), kXterm, "\033\033"},
      {"Alt+Backspace", press(kKeyBackspace, kAlt), kXterm, "\033\x7f"},
      {"Alt+Enter", press(kKeyEnter, kAlt), kXterm, "\033\r"},
      {"Alt+Insert", press(kKeyInsert, kAlt), kXterm, "\033[2;3~"},
      {"Tab", press(kKeyTab), kXterm, "\t"},
      {"Escape", press(kKeyEscape), kXterm, "\033"},
      {"Backspace", press(kKeyBackspace), kXterm, "\x7f"},
      {"Ctrl+Enter", press(kKeyEnter, kCtrl), kXterm, "\r"},
      {"Enter with LNM", press(kKeyEnter), {.newLineMode = 1}, "\r\n"},
      {"a control character key", press(1), kXterm, ""},
      {"Shift+a", shifted('a', 'A', kShift), kXterm, "A"},
      {"Ctrl+a", press('a', kCtrl), kXterm, "\x01"},
      {"Ctrl+Shift+a", shifted('a', 'A', kShift | kCtrl), kXterm, "\x01"},
      {"Ctrl+?", press('?', kCtrl), kXterm, "\x7f"},
      {"Ctrl+Shift+/ is Ctrl+?", shifted('/', '?', kShift | kCtrl), kXterm, "\x7f"},
      {"Ctrl+space", press(' ', kCtrl), kXterm, "\0"sv},
      {"Ctrl+[", press('[', kCtrl), kXterm, "\033"},
      {"Ctrl+_", press('_', kCtrl), kXterm, "\x1f"},
      {"Ctrl+1 has no control byte", press('1', kCtrl), kXterm, "1"},
      {"Alt+a", press('a', kAlt), kXterm, "\033a"},
      {"Alt+a, eight-bit input", press('a', kAlt), eightBitOnly, "\xe1"},
      {"Alt+a, eight-bit input and meta sends escape", press('a', kAlt), eightBitWithMeta, "\033a"},
      {"Alt+a, alt sends escape",
       press('a', kAlt),
       {.altSendsEscape = 1, .eightBitInput = 1},
       "\033a"},
      {"Ctrl+Alt+a", press('a', kCtrl | kAlt), kXterm, "\033\x01"},
      {"Ctrl+Alt+a, eight-bit input", press('a', kCtrl | kAlt), eightBitOnly, "\x81"},
      {"Super+a", press('a', kModifierSuper), kXterm, ""},
      {"caps lock alone changes nothing", press('a', kModifierCapsLock), kXterm, "a"},
  });
}

// Format 0 writes 27, the modifier and the character ending in ~; format 1 writes the character
// and the modifier ending in u. Ctrl+Shift+a is 1 + 4 + 1 = 6 and reports the shifted character,
// 65. Level 1 reports only what has no ordinary encoding: Ctrl+a stays 0x01 and Shift+comma stays
// <, but Ctrl+comma is reported. Level 2 also reports Shift+a, though not an 'A' that comes
// without modifiers, and level 3 reports even a bare 'a', with modifier 1.
TEST(EncodeKey, ModifyOtherKeys) {
  const KeyboardModes level2{.modifyOtherKeys = 2};
  const KeyboardModes level2Csi{.modifyOtherKeys = 2, .formatOtherKeys = 1};
  expectCases({
      {"Ctrl+Shift+A, format 0", shifted('a', 'A', kCtrl | kShift), level2, "\033[27;6;65~"},
      {"Ctrl+Shift+A, format 1", shifted('a', 'A', kCtrl | kShift), level2Csi, "\033[65;6u"},
      {"A without modifiers", press('A'), level2, "A"},
      {"Shift+a at 2", shifted('a', 'A', kShift), level2, "\033[27;2;65~"},
      {"Alt+e-acute at 2", press(0xE9, kAlt), level2, "\033[27;3;233~"},
      {"Ctrl+a at 1", press('a', kCtrl), {.modifyOtherKeys = 1}, "\x01"},
      {"Ctrl+comma at 1", press(',', kCtrl), {.modifyOtherKeys = 1}, "\033[27;5;44~"},
      {"Shift+comma at 1", shifted(',', '<', kShift), {.modifyOtherKeys = 1}, "<"},
      {"a at 3", press('a'), {.modifyOtherKeys = 3}, "\033[27;1;97~"},
      {"Ctrl+comma at -1", press(',', kCtrl), {.modifyOtherKeys = -1}, ","},
  });
}

// Flag 0x01 gives Escape, Enter and modified characters the CSI u form but leaves plain text
// alone. The character in it is the unshifted key, so Ctrl+a is 97;5. Caps lock has bit 64 and
// turns Enter's parameter into 65. Flag 0x08 extends the form to plain characters and writes the
// modifier even when it is 1.
TEST(EncodeKey, ProgressiveKeyboardProtocol) {
  const KeyboardModes disambiguate{.progressiveFlags = 0x01, .modifyCursorKeys = 2};
  const KeyboardModes allKeys{.progressiveFlags = 0x08};
  const KeyboardModes allKeysText{.progressiveFlags = 0x18};
  // Flag 0x02 adds the event type after a colon, 2 for a repeat and 3 for a release. That forces
  // the modifier to be written too: releasing F1 gives 1;1:3. Releasing a plain 'a' sends nothing,
  // while releasing Ctrl+a does. Without this flag a release is silent, even for Escape under
  // 0x01.
  const KeyboardModes eventTypes{
      .progressiveFlags = 0x02, .modifyCursorKeys = 2, .modifyFunctionKeys = 2};
  // textCount says how many entries of text are valid. Under 0x18 the typed text follows as a
  // third field in decimal, so this event ends in 97;1;97u.
  KeyEvent withText = press('a');
  withText.textCount = 1;
  withText.text[0] = 'a';
  expectCases({
      {"Escape with 0x01", press(kKeyEscape), disambiguate, "\033[27u"},
      {"Enter with 0x01", press(kKeyEnter), disambiguate, "\033[13u"},
      {"Backspace with 0x01", press(kKeyBackspace), disambiguate, "\033[127u"},
      {"a with 0x01", press('a'), disambiguate, "a"},
      {"Shift+a with 0x01", shifted('a', 'A', kShift), disambiguate, "A"},
      {"Up with 0x01", press(kKeyUp), disambiguate, "\033[A"},
      {"Ctrl+Up with 0x01", press(kKeyUp, kCtrl), disambiguate, "\033[1;5A"},
      {"F13 with 0x01", press(kF1 + 12), disambiguate, ""},
      {"Ctrl+F13 with 0x01", press(kF1 + 12, kCtrl), disambiguate, "\033[57376;5u"},
      {"Ctrl+a with 0x01", press('a', kCtrl), disambiguate, "\033[97;5u"},
      {"Alt+a with 0x01", press('a', kAlt), disambiguate, "\033[97;3u"},
      {"Shift+Tab with 0x01", press(kKeyTab, kShift), disambiguate, "\033[9;2u"},
      {"Alt+Enter with 0x01", press(kKeyEnter, kAlt), disambiguate, "\033[13;3u"},
      {"Caps-locked Enter with 0x01", press(kKeyEnter, kModifierCapsLock), disambiguate,
       "\033[13;65u"},
      {"Ctrl+e-acute with 0x01", press(0xE9, kCtrl), disambiguate, "\033[233;5u"},
      {"a with 0x08", press('a'), allKeys, "\033[97;1u"},
      {"a with 0x18 and text", withText, allKeysText, "\033[97;1;97u"},
      {"Up with 0x08", press(kKeyUp), allKeys, "\033[A"},
      {"Enter with 0x02 alone", press(kKeyEnter), eventTypes, "\r"},
      {"release of a with 0x02", withType('a', 0, kKeyRelease), eventTypes, ""},
      {"repeat of a with 0x02", withType('a', 0, kKeyRepeat), eventTypes, "a"},
      {"repeat of Shift+a with 0x02", withType('a', kShift, kKeyRepeat), eventTypes, "a"},
      {"release of Ctrl+a with 0x02", withType('a', kCtrl, kKeyRelease), eventTypes,
       "\033[97;5:3u"},
      {"release of Ctrl+Up at 2", withType(kKeyUp, kCtrl, kKeyRelease), eventTypes, "\033[1;5:3A"},
      {"release of Ctrl+Up at 1",
       withType(kKeyUp, kCtrl, kKeyRelease),
       {.progressiveFlags = 0x02, .modifyCursorKeys = 1},
       "\033[5:3A"},
      {"release of Ctrl+Up at 3",
       withType(kKeyUp, kCtrl, kKeyRelease),
       {.progressiveFlags = 0x02, .modifyCursorKeys = 3},
       "\033[>1;5:3A"},
      {"release of F1", withType(kF1, 0, kKeyRelease), eventTypes, "\033[1;1:3P"},
      {"repeat of Shift+F5", withType(kF1 + 4, kShift, kKeyRepeat), eventTypes, "\033[15;2:2~"},
      {"repeat of Shift+F5 at 3",
       withType(kF1 + 4, kShift, kKeyRepeat),
       {.progressiveFlags = 0x02, .modifyFunctionKeys = 3},
       "\033[>15;2:2~"},
      {"release of Insert", withType(kKeyInsert, 0, kKeyRelease), eventTypes, "\033[2;1:3~"},
      {"release of Escape", withType(kKeyEscape, 0, kKeyRelease), eventTypes, "\033[27;1:3u"},
      {"release of Escape without 0x02", withType(kKeyEscape, 0, kKeyRelease), disambiguate, ""},
      {"release of Up, protocol off", withType(kKeyUp, 0, kKeyRelease), kXterm, ""},
  });
}

// Many cases sit at the ends of a run of codes, where an offset error would show. Sun F1 to F10
// run from 224 to 233, F11 starts again at 192, and F21 to F35 run from 208 to 222. SCO finals go
// from M at F1 to Z at F14, then continue with a at F15. Keys that a keyboard does not list, such
// as HP F9 and SCO Delete, fall back to the usual sequence.
TEST(EncodeKey, AlternativeKeyboardTypes) {
  const KeyboardModes sun = ofType(KeyboardType::sun);
  // At level 0 the modifier follows the introducer directly, with no leading 1: ESC O 5 A here,
  // and ESC 5 p for HP. The literal "\0335p" means just that, since an octal escape ends after
  // three digits.
  KeyboardModes sunLevel0 = sun;
  sunLevel0.modifyCursorKeys = 0;
  const KeyboardModes hp = ofType(KeyboardType::hp);
  KeyboardModes hpLevel0 = hp;
  hpLevel0.modifyFunctionKeys = 0;
  const KeyboardModes sco = ofType(KeyboardType::sco);
  // On the legacy and VT220 keyboards Ctrl moves a function key up by ten and is then used up:
  // Ctrl+F1 sends 23~, the code of F11, and Ctrl+F6 sends 29~. Ctrl+F26 would need an F36 and
  // therefore sends nothing.
  const KeyboardModes legacy = ofType(KeyboardType::legacy);
  const KeyboardModes vt220 = ofType(KeyboardType::vt220);
  // VT220 drops the modifiers of cursor and function keys unless modifyKeyboard has the matching
  // bit, 0x02 for cursor keys and 0x04 for function keys. Shift+F6 is 17~ without the bit and
  // 17;2~ with it.
  KeyboardModes vt220Function = vt220;
  vt220Function.modifyKeyboard = 0x04;
  KeyboardModes vt220Cursor = vt220;
  vt220Cursor.modifyKeyboard = 0x02;
  KeyboardModes vt220Del = vt220;
  vt220Del.deleteSendsDel = 1;
  KeyboardModes termcap = ofType(KeyboardType::termcap);
  // The Linux form covers F1 to F5 without modifiers, with finals A to E after a double bracket.
  // Shift+F1 and F6 return to the ordinary sequences.
  KeyboardModes linux = termcap;
  linux.termcapLinux = 1;
  expectCases({
      {"Sun F1", press(kF1), sun, "\033[224z"},
      {"Sun F10", press(kF1 + 9), sun, "\033[233z"},
      {"Sun F11", press(kF1 + 10), sun, "\033[192z"},
      {"Sun F21", press(kF1 + 20), sun, "\033[208z"},
      {"Sun F35", press(kF1 + 34), sun, "\033[222z"},
      {"Sun Ctrl+F1", press(kF1, kCtrl), sun, "\033[224;5z"},
      {"Sun Delete", press(kKeyDelete), sun, "\033[3z"},
      {"Sun Page Up", press(kKeyPageUp), sun, "\033[216z"},
      {"Sun Menu", press(kKeyMenu), sun, "\033[197z"},
      {"Sun keypad Begin", press(kKeypadBegin), sun, "\033[218z"},
      {"Sun Up", press(kKeyUp), sun, "\033OA"},
      {"Sun Ctrl+Up at 2", press(kKeyUp, kCtrl), sun, "\033[1;5A"},
      {"Sun Ctrl+Up at 0", press(kKeyUp, kCtrl), sunLevel0, "\033O5A"},
      {"HP F1", press(kF1), hp, "\033p"},
      {"HP F8", press(kF1 + 7), hp, "\033w"},
      {"HP F9 is not listed", press(kF1 + 8), hp, "\033[20~"},
      {"HP Insert", press(kKeyInsert), hp, "\033Q"},
      {"HP End", press(kKeyEnd), hp, "\033F"},
      {"HP Ctrl+F1 at 2", press(kF1, kCtrl), hp, "\033[1;5p"},
      {"HP Ctrl+F1 at 0", press(kF1, kCtrl), hpLevel0, "\0335p"},
      {"SCO F1", press(kF1), sco, "\033[M"},
      {"SCO F14", press(kF1 + 13), sco, "\033[Z"},
      {"SCO F15", press(kF1 + 14), sco, "\033[a"},
      {"SCO F35", press(kF1 + 34), sco, "\033[u"},
      {"SCO Page Up", press(kKeyPageUp), sco, "\033[I"},
      {"SCO Shift+F1", press(kF1, kShift), sco, "\033[1;2M"},
      {"SCO Delete is not listed", press(kKeyDelete), sco, "\033[3~"},
      {"legacy F1", press(kF1), legacy, "\033[11~"},
      {"legacy Home", press(kKeyHome), legacy, "\033[H"},
      {"legacy Ctrl+F1", press(kF1, kCtrl), legacy, "\033[23~"},
      {"VT220 F1", press(kF1), vt220, "\033OP"},
      {"VT220 F5", press(kF1 + 4), vt220, "\033[15~"},
      {"VT220 F21", press(kF1 + 20), vt220, "\033[42~"},
      {"VT220 Ctrl+F1", press(kF1, kCtrl), vt220, "\033[23~"},
      {"VT220 Ctrl+F6", press(kF1 + 5, kCtrl), vt220, "\033[29~"},
      {"VT220 Ctrl+F26 has no key to reach", press(kF1 + 25, kCtrl), vt220, ""},
      {"VT220 Home", press(kKeyHome), vt220, "\033[1~"},
      {"VT220 End", press(kKeyEnd), vt220, "\033[4~"},
      {"VT220 Menu", press(kKeyMenu), vt220, "\033[29~"},
      {"VT220 Shift+F6 drops shift", press(kF1 + 5, kShift), vt220, "\033[17~"},
      {"VT220 Shift+F6 with 0x04", press(kF1 + 5, kShift), vt220Function, "\033[17;2~"},
      {"VT220 Ctrl+Up drops ctrl", press(kKeyUp, kCtrl), vt220, "\033[A"},
      {"VT220 Ctrl+Up with 0x02", press(kKeyUp, kCtrl), vt220Cursor, "\033[1;5A"},
      {"VT220 Delete with deleteSendsDel", press(kKeyDelete), vt220Del, "\x7f"},
      {"VT220 keypad plus is comma", keypad(42, '+'), vt220, ","},
      {"VT220 Shift+keypad plus", keypad(42, '+', kShift), vt220, "+"},
      {"VT220 Ctrl+keypad plus is minus", keypad(42, '+', kCtrl), vt220, "-"},
      {"termcap Up", press(kKeyUp), termcap, "\033OA"},
      {"termcap Ctrl+Up", press(kKeyUp, kCtrl), termcap, "\033[1;5A"},
      {"termcap Home", press(kKeyHome), termcap, "\033OH"},
      {"termcap F1", press(kF1), termcap, "\033OP"},
      {"linux F1", press(kF1), linux, "\033[[A"},
      {"linux F5", press(kF1 + 4), linux, "\033[[E"},
      {"linux Shift+F1", press(kF1, kShift), linux, "\033[1;2P"},
      {"linux F6", press(kF1 + 5), linux, "\033[17~"},
      {"linux Home", press(kKeyHome), linux, "\033[1~"},
      {"linux Up", press(kKeyUp), linux, "\033[A"},
  });
}

// VT52 cursor sequences have no bracket and no place for a parameter, so Ctrl+Left comes out as
// plain Left. Ordinary characters are unaffected.
TEST(EncodeKey, Vt52CursorKeys) {
  const KeyboardModes vt52{.vt52Mode = 1};
  expectCases({
      {"Up", press(kKeyUp), vt52, "\033A"},
      {"Down", press(kKeyDown), vt52, "\033B"},
      {"Right", press(kKeyRight), vt52, "\033C"},
      {"Ctrl+Left", press(kKeyLeft, kCtrl), vt52, "\033D"},
      {"a", press('a'), vt52, "a"},
  });
}

TEST(EncodeKey, ApplicationKeypadFinals) {
  // One final letter per key code from kKeypad0 to kKeypadSeparator, in code order; the loop
  // indexes it by the distance from kKeypad0, so its length has to match that range. Enter, with
  // final M, lies between add and equal here.
  constexpr std::string_view kFinals = "pqrstuvwxynojmkMXl";
  const KeyboardModes application{.keypadApplication = 1};
  for (uint32_t code = kKeypad0; code <= kKeypadSeparator; ++code) {
    SCOPED_TRACE(code);
    const std::string expected = std::string("\033O") + kFinals[code - kKeypad0];
    EXPECT_EQ(encode(press(code), application), expected);
  }
  // The physical keypad of the DEC keyboards: keypad 0..9, decimal, divide,
  // multiply, subtract, add and equal, then keypad Enter.
  KeyboardModes legacy = application;
  legacy.keyboardType = KeyboardType::legacy;
  constexpr std::string_view kPhysicalFinals = "pqrstuvwxynojmkX";
  constexpr std::string_view kCharacters = "0123456789./*-+=";
  // These keys are told apart by physical number, with the character they type as the key. Number
  // 33 has index 5, giving character '5' and final u. Enter is number 2, outside this range, which
  // is why it is missing from both strings and checked on its own below.
  for (uint16_t physical = 28; physical <= 43; ++physical) {
    SCOPED_TRACE(physical);
    const std::string expected = std::string("\033O") + kPhysicalFinals[physical - 28];
    EXPECT_EQ(encode(keypad(physical, static_cast<uint8_t>(kCharacters[physical - 28])), legacy),
              expected);
  }
  EXPECT_EQ(encode(keypad(2, kKeypadEnter), legacy), "\033OM");
}

// An application keypad drops modifiers unless modifyKeyboard has bit 0x01, which places the 5 for
// Ctrl between ESC O and the final. The u in ESC [1;5u is keypad 5's own final letter, p being 0,
// and not the CSI u format. That format appears only in the last case, where 57404 is the code
// kKeypad0 + 5 itself.
TEST(EncodeKey, KeypadModifiersAndNumericKeypad) {
  KeyboardModes legacyApplication{.keypadApplication = 1, .keyboardType = KeyboardType::legacy};
  KeyboardModes keepsModifiers = legacyApplication;
  keepsModifiers.modifyKeyboard = 0x01;
  // The override acts only while num lock is on in the event's modifiers. The table checks the
  // same event without the mode, where the key keeps its application sequence.
  KeyboardModes numLockOverrides = legacyApplication;
  numLockOverrides.numLockOverridesKeypad = 1;
  // An exempt key types its character even though the application keypad is on.
  KeyEvent exempt = keypad(33, '5');
  exempt.keypadExempt = 1;
  expectCases({
      {"Ctrl+keypad 5 drops ctrl", keypad(33, '5', kCtrl), legacyApplication, "\033Ou"},
      {"Ctrl+keypad 5 with 0x01", keypad(33, '5', kCtrl), keepsModifiers, "\033O5u"},
      {"exempt keypad 5", exempt, legacyApplication, "5"},
      {"num lock overrides the keypad", keypad(33, '5', kModifierNumLock), numLockOverrides, "5"},
      {"num lock without the override", keypad(33, '5', kModifierNumLock), legacyApplication,
       "\033Ou"},
      {"numeric keypad 5", keypad(33, '5'), kXterm, "5"},
      {"Ctrl+keypad 5 at keypad level 1",
       keypad(33, '5', kCtrl),
       {.modifyKeypadKeys = 1},
       "\033[1;5u"},
      {"Ctrl+keypad 5 at keypad level 3",
       keypad(33, '5', kCtrl),
       {.modifyKeypadKeys = 3},
       "\033[>1;5u"},
      {"Ctrl+keypad 5 at keypad level -1", keypad(33, '5', kCtrl), {.modifyKeypadKeys = -1}, "5"},
      // Keypad keys that arrive named by their code type their character.
      {"keypad Enter, numeric", keypad(2, kKeypadEnter), kXterm, "\r"},
      {"keypad Enter, numeric, LNM", keypad(2, kKeypadEnter), {.newLineMode = 1}, "\r\n"},
      {"keypad Enter, numeric VT220", keypad(2, kKeypadEnter), ofType(KeyboardType::vt220), "\r"},
      {"keypad 5 code with 0x01", press(kKeypad0 + 5), {.progressiveFlags = 0x01}, "5"},
      {"keypad 5 code with 0x08", press(kKeypad0 + 5), {.progressiveFlags = 0x08}, "\033[57404;1u"},
  });
}

// Modifier keys and special keys are reported under separate settings: Num Lock belongs to the
// first group and stays silent when only special keys are enabled. The reported numbers are not
// the key codes themselves: kKeyLeftShift and kKeyLeftShift + 7 come out as 58081 and 58084. The
// modifier parameter comes from the event, so right control, pressed here with no modifier bits,
// reports 1. The formats are those of the modifyOtherKeys cases.
TEST(EncodeKey, ModifierAndSpecialKeyReports) {
  const KeyboardModes modifierKeys{.modifyModifierKeys = 4};
  const KeyboardModes modifierKeysCsi{.modifyModifierKeys = 4, .formatModifierKeys = 1};
  const KeyboardModes specialKeys{.modifySpecialKeys = 4};
  expectCases({
      {"left shift", press(kKeyLeftShift, kShift), modifierKeys, "\033[27;2;58081~"},
      {"left shift, CSI u", press(kKeyLeftShift, kShift), modifierKeysCsi, "\033[58081;2u"},
      {"right control", press(kKeyLeftShift + 7), modifierKeys, "\033[27;1;58084~"},
      {"ISO level-5 shift", press(kKeyIsoLevel5Shift), modifierKeys, "\033[27;1;57617~"},
      {"Caps Lock", press(kKeyCapsLock), modifierKeys, "\033[27;1;58085~"},
      {"Num Lock", press(kKeyNumLock), modifierKeys, "\033[27;1;57983~"},
      {"left shift unreported", press(kKeyLeftShift, kShift), kXterm, ""},
      {"Menu", press(kKeyMenu), specialKeys, "\033[27;1;57959~"},
      {"Pause", press(kKeyPause), specialKeys, "\033[27;1;57875~"},
      {"Scroll Lock", press(kKeyScrollLock), specialKeys, "\033[27;1;57876~"},
      {"Print Screen", press(kKeyPrintScreen), specialKeys, "\033[27;1;57953~"},
      {"Num Lock is no special key", press(kKeyNumLock), specialKeys, ""},
      {"Menu unreported", press(kKeyMenu), kXterm, ""},
  });
}

// Characters go out as UTF-8, so 0xE9 becomes C3 A9, and Alt or Meta adds an ESC before the whole
// sequence. Surrogates, values past 0x10FFFF and the private-use code 0xF000 produce nothing,
// since none of them stands for text to type.
TEST(EncodeKey, NonAsciiCharacters) {
  KeyEvent cyrillicA = press(0x444, kCtrl);
  // baseKey is the key at the same place on a US layout. It lets Ctrl work on other scripts: with
  // 'a' here the result is 0x01, and without a base key 0x444 has no control byte and sends
  // nothing.
  cyrillicA.baseKey = 'a';
  KeyEvent cyrillicShifted = cyrillicA;
  cyrillicShifted.shiftedKey = 'A';
  expectCases({
      {"e-acute", press(0xE9), kXterm, "\xc3\xa9"},
      {"Alt+e-acute", press(0xE9, kAlt), kXterm, "\033\xc3\xa9"},
      {"Meta+e-acute", press(0xE9, kModifierMeta), kXterm, "\033\xc3\xa9"},
      {"euro sign", press(0x20AC), kXterm, "\xe2\x82\xac"},
      {"emoji", press(0x1F600), kXterm, "\xf0\x9f\x98\x80"},
      {"Ctrl on a Cyrillic key acts on its US key", cyrillicA, kXterm, "\x01"},
      {"Ctrl uses a printable shifted key", cyrillicShifted, kXterm, "\x01"},
      {"Ctrl without a US key", press(0x444, kCtrl), kXterm, ""},
      {"Super+e-acute", press(0xE9, kModifierSuper), kXterm, ""},
      {"surrogate", press(0xD800), kXterm, ""},
      {"past Unicode", press(0x110000), kXterm, ""},
      {"private use", press(0xF000), kXterm, ""},
  });
}

// The keyboard type decides which press sends the stored string. With the xterm modes it is the
// bare key, and Shift+F6 keeps its sequence; on VT220 it is the shifted key, and bare F6 sends
// 17~. There Ctrl is applied first, so Ctrl+Shift+F1 looks up F11 and sends "ctl". Bit 0x04 of
// modifyKeyboard or a modifyOtherKeys level of 1 turns the shifted lookup off.
TEST(EncodeKey, UserDefinedKeys) {
  std::vector<UserKeyEntry> entries(2);
  entries[0].decKeyNumber = 17;  // F6
  entries[0].length = 5;
  // The text has no terminator; length alone marks its end.
  std::memcpy(entries[0].text.data(), "hello", 5);
  entries[1].decKeyNumber = 23;  // F11
  entries[1].length = 3;
  std::memcpy(entries[1].text.data(), "ctl", 3);
  const UserKeyTable table{entries};
  const KeyboardModes vt220 = ofType(KeyboardType::vt220);
  KeyboardModes vt220Function = vt220;
  vt220Function.modifyKeyboard = 0x04;
  KeyboardModes vt220Other = vt220;
  vt220Other.modifyOtherKeys = 1;
  expectCases(
      {
          {"F6", press(kF1 + 5), kXterm, "hello"},
          {"Shift+F6", press(kF1 + 5, kShift), kXterm, "\033[17;2~"},
          {"F7 has no string", press(kF1 + 6), kXterm, "\033[18~"},
          {"VT220 F6", press(kF1 + 5), vt220, "\033[17~"},
          {"VT220 Shift+F6", press(kF1 + 5, kShift), vt220, "hello"},
          {"VT220 Ctrl+Shift+F1 is Shift+F11", press(kF1, kShift | kCtrl), vt220, "ctl"},
          {"VT220 Shift+F6 with 0x04", press(kF1 + 5, kShift), vt220Function, "\033[17;2~"},
          {"VT220 Shift+F6 with modifyOtherKeys", press(kF1 + 5, kShift), vt220Other, "\033[17;2~"},
      },
      table);
  // The string is cut to the capacity.
  EXPECT_EQ(encode(press(kF1 + 5), kXterm, table, 3), "hel");
}

// Output that does not fit is handled in two ways. Fixed strings are cut: Enter with LNM leaves
// its CR, and Shift+Tab leaves ESC [. Built sequences and multi-byte characters are dropped whole,
// so Up needs all three of its bytes and the emoji all four. The termcap F1 shows that an exact
// fit is accepted.
TEST(EncodeKey, CapacityLimits) {
  EXPECT_EQ(encode(press(kKeyEnter), {.newLineMode = 1}, {}, 1), "\r");
  EXPECT_EQ(encode(press(kKeyUp), kXterm, {}, 2), "");
  EXPECT_EQ(encode(press('a', kAlt), kXterm, {}, 1), "");
  EXPECT_EQ(encode(press(kKeyTab, kShift), kXterm, {}, 2), "\033[");
  EXPECT_EQ(encode(press(kF1), ofType(KeyboardType::termcap), {}, 3), "\033OP");
  KeyboardModes linux = ofType(KeyboardType::termcap);
  linux.termcapLinux = 1;
  EXPECT_EQ(encode(press(kF1), linux, {}, 3), "");
  EXPECT_EQ(encode(press(0x1F600), kXterm, {}, 3), "");
  const KeyEvent a = press('a');
  // A real buffer, so that in the last two calls the zero or negative capacity is the only thing
  // wrong. The call before them has room but a null buffer, and must answer 0 as well.
  char byte = 0;
  EXPECT_EQ(encodeKey(a, kXterm, {}, nullptr, 64), 0u);
  EXPECT_EQ(encodeKey(a, kXterm, {}, &byte, 0), 0u);
  EXPECT_EQ(encodeKey(a, kXterm, {}, &byte, -5), 0u);
}

// Every key code of interest under every modifier set, with random modes,
// event types, texts and a user-defined key table whose lengths are
// garbage: nothing is written past the buffer, the count never passes the
// capacity, and a sequence given exactly its own length is written the same.
TEST(EncodeKey, NeverWritesPastTheCapacity) {
  std::vector<uint32_t> keys;
  for (uint32_t key = 0; key < 0x80; ++key) keys.push_back(key);
  // This range includes the function and keypad codes used above, such as 57376 for F13 and 57404
  // for keypad 5. The list after it adds the edges: both ends of the surrogates, the last code
  // point, the value just past it and the largest 32-bit value.
  for (uint32_t key = 0xE000; key <= 0xE070; ++key) keys.push_back(key);
  for (uint32_t key : {0xA0u, 0xE9u, 0x444u, 0x20ACu, 0xD800u, 0xDFFFu, 0xF8FFu, 0xFFFFu, 0x1F600u,
                       0x10FFFFu, 0x110000u, 0xFFFFFFFFu}) {
    keys.push_back(key);
  }
  std::vector<UserKeyEntry> entries(64);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Numbers 0 to 35 over 64 entries make 0 to 27 appear twice, so duplicate entries are covered
    // too.
    entries[i].decKeyNumber = static_cast<uint16_t>(i % 36);
    // The largest product is 63 * 1031 = 64953, which still fits uint16_t, so the lengths rise
    // steadily without wrapping.
    entries[i].length = static_cast<uint16_t>(i * 1031);
    entries[i].text.fill(static_cast<char>('A' + i % 26));
  }
  const UserKeyTable table{entries};

  // A fixed seed makes a failure repeatable. The draws below sit in braced initializers, which are
  // evaluated from left to right; adding, removing or moving one changes the values of those that
  // follow.
  std::mt19937 random(20240611);
  auto byte = [&] { return static_cast<uint8_t>(random()); };
  // Gives -1 to 4, one step beyond the highest level that the tables use.
  auto level = [&] { return static_cast<int8_t>(static_cast<int>(random() % 6) - 1); };
  constexpr int64_t kCapacity = 64;
  auto out = std::make_unique<char[]>(kCapacity);
  for (uint32_t key : keys) {
    for (uint32_t modifiers = 0; modifiers < 256; ++modifiers) {
      // Some fields go out of their normal range on purpose: textCount runs from -2 to 9, so
      // negative counts occur. Physical keys 0 to 47 take in the keypad numbers 28 to 43 and its
      // Enter at 2.
      KeyEvent event{
          .physicalKey = static_cast<uint16_t>(random() % 48),
          .keypadExempt = static_cast<uint8_t>(random() % 2),
          .key = key,
          .shiftedKey = random() % 3 == 0 ? static_cast<uint32_t>(random() % 0x110000) : 0,
          .baseKey = random() % 3 == 0 ? static_cast<uint32_t>(random() % 0x200) : 0,
          .modifiers = modifiers,
          .eventType = static_cast<uint8_t>(random() % 5),
          .textCount = static_cast<int32_t>(random() % 12) - 2};
      // The last code point, 1114111, takes four bytes in UTF-8 and seven digits in decimal.
      // Drawing it a third of the time pushes reports with text towards their greatest length.
      for (uint32_t& c : event.text) c = random() % 3 == 0 ? 0x10FFFF : random() % 0x110000;
      // Zero is listed twice, so that the encodings outside the progressive protocol get a larger
      // share of the runs.
      const uint16_t flagSets[] = {
          0, 0, 0x01, 0x02, 0x08, 0x1F, static_cast<uint16_t>(random() & 0x1F)};
      KeyboardModes modes{
          .cursorKeysApplication = static_cast<uint8_t>(random() % 2),
          .progressiveFlags = flagSets[random() % std::size(flagSets)],
          .modifyOtherKeys = level(),
          .formatOtherKeys = static_cast<uint8_t>(random() % 2),
          .modifyCursorKeys = level(),
          .modifyFunctionKeys = level(),
          .modifyKeypadKeys = level(),
          .keypadApplication = static_cast<uint8_t>(random() % 2),
          .numLockOverridesKeypad = static_cast<uint8_t>(random() % 2),
          .keyboardType = static_cast<KeyboardType>(random() % 8),
          .termcapLinux = static_cast<uint8_t>(random() % 2),
          .modifyKeyboard = random() % 4 == 0 ? uint8_t{255} : static_cast<uint8_t>(byte() & 0x0F),
          .modifyModifierKeys = static_cast<uint8_t>(random() % 2 == 0 ? 4 : 0),
          .modifySpecialKeys = static_cast<uint8_t>(random() % 2 == 0 ? 4 : 0),
          .formatModifierKeys = static_cast<uint8_t>(random() % 2),
          .formatSpecialKeys = static_cast<uint8_t>(random() % 2),
          .vt52Mode = static_cast<uint8_t>(random() % 8 == 0),
          .newLineMode = static_cast<uint8_t>(random() % 2),
          .metaSendsEscape = static_cast<uint8_t>(random() % 2),
          .altSendsEscape = static_cast<uint8_t>(random() % 2),
          .eightBitInput = static_cast<uint8_t>(random() % 2),
          .deleteSendsDel = static_cast<uint8_t>(random() % 2),
      };
      const UserKeyTable userKeys = random() % 2 == 0 ? table : UserKeyTable{};
      const uint32_t n = encodeKey(event, modes, userKeys, out.get(), kCapacity);
      ASSERT_LE(n, kCapacity) << key << " " << modifiers;
      // An empty result has nothing to compare, and n - 1 below would wrap to 4294967295 as a
      // capacity.
      if (n == 0) continue;
      // A heap block of exactly n bytes lets the address sanitizer catch a write that the spare
      // room in the 64-byte buffer would hide.
      auto exact = std::make_unique<char[]>(n);
      const uint32_t again = encodeKey(event, modes, userKeys, exact.get(), n);
      // An encoder that asked for more room than it fills would return less here than it did with
      // 64 bytes.
      ASSERT_EQ(again, n) << key << " " << modifiers;
      ASSERT_EQ(std::memcmp(out.get(), exact.get(), n), 0) << key << " " << modifiers;
      // One byte short: nothing, or a cut fixed sequence that begins the same.
      const uint32_t shorter = encodeKey(event, modes, userKeys, exact.get(), n - 1);
      // For a one-byte sequence the capacity is 0 and the result must be 0. The comparison that
      // follows reads from out, which still holds the full sequence, while exact has just been
      // written again.
      ASSERT_LT(shorter, n) << key << " " << modifiers;
      ASSERT_EQ(std::memcmp(out.get(), exact.get(), shorter), 0) << key << " " << modifiers;
    }
  }
}

}  // namespace
}  // namespace talvenrik
