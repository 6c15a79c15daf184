/*
 * Turns keypad, function, cursor and editing keys into the escape sequences of the keyboard type
 * named in the modes. The key travels in a KeyInProgress: encodeDecKeypadKey rewrites the caller's
 * own, so its changes reach whatever the caller runs next, while encodeAlternativeKeyboardKey
 * works on a copy. The latter looks keys up in tables built at compile time, one per keyboard
 * type, and hands DEC keys the table leaves out to the shared legacy encoder. In both, an empty
 * optional passes the key on and a byte count, even 0, settles it.
 */
#include "pty/keyboard_types.h"
#include "pty/input_event.h"

#include <array>
#include <cstddef>
#include <iterator>

namespace talvenrik {
namespace {

// Indexed by keypad code minus keypad 0: keypad 0..9, decimal, divide,
// multiply, subtract, add, enter, equal, separator.
constexpr char kApplicationKeypadFinals[] = "pqrstuvwxynojmkMXl";
constexpr char kKeypadCharacters[] = "0123456789./*-+\r=,";
// The lookups index these strings by code without a length check of their own, so each must cover
// the whole code range; the minus 1 takes off the terminating NUL.
static_assert(std::size(kApplicationKeypadFinals) - 1 == kKeypadSeparator - kKeypad0 + 1);
static_assert(std::size(kKeypadCharacters) - 1 == kKeypadSeparator - kKeypad0 + 1);

// Indexed by physical key minus 28: keypad 0..9, decimal, divide, multiply,
// subtract, add, equal.
constexpr uint32_t kPhysicalKeypadCodes[] = {
    kKeypad0,        kKeypad0 + 1,    kKeypad0 + 2, kKeypad0 + 3, kKeypad0 + 4,   kKeypad0 + 5,
    kKeypad0 + 6,    kKeypad0 + 7,    kKeypad0 + 8, kKeypad0 + 9, kKeypadDecimal, kKeypadDivide,
    kKeypadMultiply, kKeypadSubtract, kKeypadAdd,   kKeypadEqual,
};

// How one key of an alternative keyboard is written: ESC, the introducer
// when there is one, the number when it is not 0, the modifier parameter,
// the final. A final of 0 means the type does not list the key.
struct TypeKeyForm {
  char introducer = 0;
  uint8_t number = 0;
  char final = 0;
};

// Slots: key code minus Insert for Insert .. F35, then keypad Begin.
constexpr size_t kBeginSlot = kKeyF35 - kKeyInsert + 1;
constexpr size_t kTypeKeySlots = kBeginSlot + 1;
using TypeKeyTable = std::array<TypeKeyForm, kTypeKeySlots>;

// A key without a place gets kTypeKeySlots, one past the last slot, so code that takes arbitrary
// keys must compare before indexing. The table builders index directly, because a bad slot there
// fails constant evaluation and stops the build.
constexpr size_t slotOf(uint32_t key) {
  if (key == kKeypadBegin) return kBeginSlot;
  if (key < kKeyInsert || key > kKeyF35) return kTypeKeySlots;
  return key - kKeyInsert;
}

constexpr size_t functionSlot(uint32_t n) { return slotOf(kKeyF1 + n - 1); }

// The number is narrowed to 8 bits, so table numbers must not pass 255; the highest in the Sun
// table is 233, for F10.
constexpr TypeKeyForm form(char introducer, uint32_t number, char final) {
  return {introducer, static_cast<uint8_t>(number), final};
}

constexpr TypeKeyTable makeSunTable() {
  TypeKeyTable table{};
  for (uint32_t n = 1; n <= 35; ++n) {
    // Three separate runs: F1 to F10 give 224 to 233, F11 to F20 give 192 to 201, and F21 to F35
    // give 208 to 222.
    const uint32_t number = n <= 10 ? n + 223 : n <= 20 ? n + 181 : n + 187;
    table[functionSlot(n)] = form('[', number, 'z');
  }
  constexpr struct {
    uint32_t key;
    uint32_t number;
  } kEditing[] = {{kKeyInsert, 2}, {kKeyDelete, 3}, {kKeyPageUp, 216}, {kKeyPageDown, 222},
                  {kKeyHome, 214}, {kKeyEnd, 220},  {kKeyMenu, 197},   {kKeypadBegin, 218}};
  for (const auto& entry : kEditing) table[slotOf(entry.key)] = form('[', entry.number, 'z');
  // The arrows have no number. Unmodified they go out as ESC O A to ESC O D whatever the cursor
  // key mode, which emitTypeKey never sees.
  table[slotOf(kKeyUp)] = form('O', 0, 'A');
  table[slotOf(kKeyDown)] = form('O', 0, 'B');
  table[slotOf(kKeyRight)] = form('O', 0, 'C');
  table[slotOf(kKeyLeft)] = form('O', 0, 'D');
  return table;
}

constexpr TypeKeyTable makeHpTable() {
  TypeKeyTable table{};
  // F1 to F8 become ESC p to ESC w, without an introducer. F9 and up keep a final of 0 and so fall
  // to the default rules.
  for (uint32_t n = 1; n <= 8; ++n)
    table[functionSlot(n)] = form(0, 0, static_cast<char>('p' + n - 1));
  // Insert, Delete, Left, Right, Up, Down, Page Up, Page Down, Home, End.
  constexpr char kFinals[] = "QPDCABTShF";
  // Relies on the ten key codes from Insert on being consecutive and in the order of the letters.
  for (uint32_t i = 0; i < 10; ++i) table[slotOf(kKeyInsert + i)] = form(0, 0, kFinals[i]);
  return table;
}

constexpr TypeKeyTable makeScoTable() {
  TypeKeyTable table{};
  for (uint32_t n = 1; n <= 35; ++n) {
    // F1 to F14 run from M to Z, then F15 starts again at a, which puts F35 at u.
    const char final = static_cast<char>(n <= 14 ? 'M' + n - 1 : 'a' + n - 15);
    table[functionSlot(n)] = form('[', 0, final);
  }
  constexpr struct {
    uint32_t key;
    char final;
  } kEditing[] = {{kKeyInsert, 'L'}, {kKeyLeft, 'D'},    {kKeyRight, 'C'},    {kKeyUp, 'A'},
                  {kKeyDown, 'B'},   {kKeyPageUp, 'I'},  {kKeyPageDown, 'G'}, {kKeyHome, 'H'},
                  {kKeyEnd, 'F'},    {kKeypadBegin, 'E'}};
  for (const auto& entry : kEditing) table[slotOf(entry.key)] = form('[', 0, entry.final);
  return table;
}

constexpr TypeKeyTable makeDecTable(bool vt220) {
  TypeKeyTable table{};
  for (uint32_t n = 1; n <= 35; ++n) {
    // From F21 on the numbers are computed here: F21 gives 42 and F35 gives 56.
    const uint32_t number = n <= 20 ? decKeyNumber(kKeyF1 + n - 1) : n + 21;
    table[functionSlot(n)] = form('[', number, '~');
  }
  table[slotOf(kKeyMenu)] = form('[', 29, '~');
  // This must follow the loop, since it overwrites the numbered forms of F1 to F4 with ESC O P to
  // ESC O S. Home and End are listed for the VT220 only; on the legacy keyboard they reach the
  // fallback at the end of encodeAlternativeKeyboardKey.
  if (vt220) {
    for (uint32_t n = 1; n <= 4; ++n)
      table[functionSlot(n)] = form('O', 0, static_cast<char>('P' + n - 1));
    table[slotOf(kKeyHome)] = form('[', 1, '~');
    table[slotOf(kKeyEnd)] = form('[', 4, '~');
  }
  return table;
}

// Indexed by keyboard type; the standard and termcap keyboards list nothing.
constexpr std::array<TypeKeyTable, 7> kTypeKeyTables = {
    TypeKeyTable{}, TypeKeyTable{},      makeSunTable(),     makeHpTable(),
    makeScoTable(), makeDecTable(false), makeDecTable(true),
};

constexpr uint8_t kModifyKeypad = 0x01;
constexpr uint8_t kModifyCursorAndEditing = 0x02;
constexpr uint8_t kModifyFunction = 0x04;
constexpr uint8_t kModifyMenuAndBegin = 0x08;

// A stored 255 counts as no bits set, not as all of them.
uint8_t modifyKeyboardMask(const KeyboardModes& modes) {
  return modes.modifyKeyboard == 255 ? 0 : modes.modifyKeyboard;
}

int8_t otherKeysLevel(const KeyboardModes& modes) {
  return modes.modifyOtherKeys < 0 ? 0 : modes.modifyOtherKeys;
}

bool isDecKeyboard(KeyboardType type) {
  return type == KeyboardType::legacy || type == KeyboardType::vt220;
}

// Writes one listed key of an alternative keyboard at modify-keys level L
// with modifier parameter P.
uint32_t emitTypeKey(TypeKeyForm key, uint8_t level, uint32_t parameter, char* out,
                     int64_t capacity) {
  KeySequenceScratch scratch;
  scratch.put('\033');
  // A parameter of 1 adds nothing to the sequence. Sun F1 is then ESC [ 224 z, and with parameter
  // 5 at level 0 it is ESC [ 224 ; 5 z, while Sun Up becomes ESC O 5 A.
  if (level == 0 || parameter == 1) {
    if (key.introducer != 0) scratch.put(key.introducer);
    if (key.number != 0) {
      scratch.format("%u", static_cast<uint32_t>(key.number));
      if (parameter != 1) scratch.format(";%u", parameter);
    } else if (parameter != 1) {
      // Without a number the modifier takes its place.
      scratch.format("%u", parameter);
    }
  } else if (level == 1) {
    // From level 1 on the introducer is always a bracket, so Sun Up with parameter 5 changes from
    // ESC O 5 A to ESC [ 5 A.
    scratch.put('[');
    if (key.number != 0) scratch.format("%u;", static_cast<uint32_t>(key.number));
    scratch.format("%u", parameter);
  } else {
    // Two parameters need a first one, so a key without a number gets 1: Sun Up with parameter 5
    // is ESC [ 1 ; 5 A at level 2 and ESC [ > 1 ; 5 A at level 3.
    const uint32_t number = key.number != 0 ? key.number : 1;
    scratch.format(level == 3 ? "[>%u;%u" : "[%u;%u", number, parameter);
  }
  scratch.put(key.final);
  return scratch.copyTo(out, capacity);
}

// The termcap keyboard: SS3 cursor keys, or the Linux console's keys.
std::optional<uint32_t> encodeTermcapKey(const KeyboardModes& modes, const KeyInProgress& key,
                                         char* out, int64_t capacity) {
  const FunctionalKeyForm csi = functionalKeyCsi(key.key);
  if (modes.termcapLinux != 0) {
    // Only unmodified F1 to F5 have the double bracket form, ESC [ [ A to ESC [ [ E; with a
    // modifier they take the general path below.
    if (key.key >= kKeyF1 && key.key < kKeyF1 + 5 && key.modifiers == 0) {
      KeySequenceScratch scratch;
      scratch.format("\033[[%c", static_cast<char>('A' + (key.key - kKeyF1)));
      return scratch.copyTo(out, capacity);
    }
    if (key.key == kKeyHome || key.key == kKeyEnd) {
      return encodeLegacyFunctionalKey(3, key.key == kKeyHome ? 1 : 4, key.modifiers,
                                       modes.cursorKeysApplication, 0, out, capacity);
    }
  }
  if (csi.kind == 0) return std::nullopt;
  return encodeLegacyFunctionalKey(csi.kind, csi.value, key.modifiers,
                                   modes.termcapLinux != 0 ? 0 : 1, 2, out, capacity);
}

}  // namespace

// Position wins over the reported key: the physical key 7 places after the first gives kKeypad0 +
// 7 even when the key arrives as Home. Enter is tested by itself because the position table has no
// entry for it.
uint32_t keypadCodeOf(uint16_t physicalKey, uint32_t key) noexcept {
  if (physicalKey == kPhysicalKeypadEnter) return kKeypadEnter;
  if (physicalKey >= kPhysicalKeypadFirst &&
      static_cast<size_t>(physicalKey - kPhysicalKeypadFirst) < std::size(kPhysicalKeypadCodes)) {
    return kPhysicalKeypadCodes[physicalKey - kPhysicalKeypadFirst];
  }
  return isKeypadCode(key) ? key : 0;
}

char applicationKeypadFinal(uint32_t keypadCode) noexcept {
  return isKeypadCode(keypadCode) ? kApplicationKeypadFinals[keypadCode - kKeypad0] : 0;
}

uint32_t keypadCharacter(uint32_t keypadCode) noexcept {
  return isKeypadCode(keypadCode) ? static_cast<uint32_t>(kKeypadCharacters[keypadCode - kKeypad0])
                                  : keypadCode;
}

std::optional<uint32_t> encodeDecKeypadKey(const KeyEvent& event, const KeyboardModes& modes,
                                           bool keypadApplication, KeyInProgress& key, char* out,
                                           int64_t capacity) noexcept {
  if (key.keypadCode == 0) return std::nullopt;
  if (modes.keyboardType == KeyboardType::vt220) {
    // The VT220 keypad has a comma where PCs have plus, and a minus key that
    // ctrl reaches from either.
    if ((key.modifiers & kModifierShift) == 0 && key.keypadCode == kKeypadAdd) {
      key.keypadCode = kKeypadSeparator;
      key.key = ',';
    }
    // Both codes are accepted because the step above may just have turned plus into the separator.
    // Ctrl with plus thus becomes a comma, then a minus without ctrl, and in application mode is
    // sent as ESC O m.
    if ((key.modifiers & kModifierCtrl) != 0 &&
        (key.keypadCode == kKeypadAdd || key.keypadCode == kKeypadSeparator)) {
      key.keypadCode = kKeypadSubtract;
      key.key = '-';
      key.modifiers &= ~kModifierCtrl;
    }
  }
  // Must come after the VT220 rewrites, which still need shift and ctrl. The modifiers are cleared
  // for the caller's later rules too.
  if ((modifyKeyboardMask(modes) & kModifyKeypad) == 0 && otherKeysLevel(modes) == 0) {
    key.modifiers = 0;
  }
  const char final = applicationKeypadFinal(key.keypadCode);
  if (!keypadApplication || final == 0 || event.keypadExempt != 0) return std::nullopt;
  const uint32_t parameter = modifierParameter(key.modifiers);
  KeySequenceScratch scratch;
  if (parameter == 1) {
    scratch.put('\033');
    scratch.put('O');
    scratch.put(final);
  } else {
    scratch.format("\033O%u%c", parameter, final);
  }
  return scratch.copyTo(out, capacity);
}

std::optional<uint32_t> encodeAlternativeKeyboardKey(const KeyboardModes& modes,
                                                     UserKeyTable userKeys, KeyInProgress key,
                                                     char* out, int64_t capacity) noexcept {
  const KeyboardType type = modes.keyboardType;
  // The range test depends on the order of the enumerators and also keeps the table index further
  // down within bounds.
  if (type < KeyboardType::termcap || type > KeyboardType::vt220) return std::nullopt;
  const bool dec = isDecKeyboard(type);
  const uint8_t mask = modifyKeyboardMask(modes);
  const int8_t otherLevel = otherKeysLevel(modes);

  uint32_t functionNumber = isFunctionKey(key.key) ? key.key - kKeyF1 + 1 : 0;
  if (dec && functionNumber != 0 && (key.modifiers & kModifierCtrl) != 0) {
    // On DEC keyboards ctrl reaches the upper row: Ctrl+F1 is F11. Past F35
    // there is no key to reach, and a code past F35 would name the keypad.
    if (functionNumber + 10 > 35) return 0;
    // Number, key and modifiers change together, so everything below sees a plain upper-row key:
    // Ctrl+F25 is handled as F35, while Ctrl+F26 has already returned 0 and sends nothing.
    functionNumber += 10;
    key.key += 10;
    key.modifiers &= ~kModifierCtrl;
  }
  // Runs after the ctrl rewrite, so Ctrl+Shift+F1 looks up the definition of F11. A negative
  // answer means the key goes on; 0 is a final answer that writes no bytes.
  if (type == KeyboardType::vt220 && (key.modifiers & kModifierShift) != 0 && otherLevel == 0 &&
      (mask & kModifyFunction) == 0) {
    if (const int32_t sent = lookupUserKey(userKeys, key.key, out, capacity); sent >= 0) {
      return static_cast<uint32_t>(sent);
    }
  }
  if (type == KeyboardType::termcap) return encodeTermcapKey(modes, key, out, capacity);

  const FunctionalKeyForm csi = functionalKeyCsi(key.key);
  uint32_t kept = key.modifiers;
  // With modifyOtherKeys at 0, a DEC keyboard drops the modifiers of these key groups unless the
  // mask has the group's bit. With a mask of 0, Shift+Up is sent as Up.
  if (dec && otherLevel == 0) {
    uint8_t needed = 0;
    if (functionNumber != 0) {
      needed = kModifyFunction;
    } else if ((key.key >= kKeyInsert && key.key <= kKeyEnd) || key.key == kKeypadBegin) {
      needed = kModifyCursorAndEditing;
    } else if (key.key == kKeyMenu) {
      needed = kModifyMenuAndBegin;
    }
    if (needed != 0 && (mask & needed) == 0) kept = 0;
  }
  uint8_t level = 0;
  if (functionNumber != 0 || csi.kind == 3) {
    level = static_cast<uint8_t>(modes.modifyFunctionKeys);
  } else if (csi.kind == 1 || key.key == kKeyMenu || key.key == kKeypadBegin) {
    level = static_cast<uint8_t>(modes.modifyCursorKeys);
  }
  // A setting of -1 turns into 255 in the cast to uint8_t and suppresses the modifier parameter
  // for listed keys. The fallback below gets the level itself instead.
  const uint32_t parameter = level == 255 ? 1 : modifierParameter(kept);

  const size_t slot = slotOf(key.key);
  if (slot < kTypeKeySlots) {
    const TypeKeyForm& listed = kTypeKeyTables[static_cast<size_t>(type)][slot];
    // An entry with a final of 0 is a gap in the table, such as F9 on the HP keyboard, and must
    // not be written.
    if (listed.final != 0) return emitTypeKey(listed, level, parameter, out, capacity);
  }
  if (dec) {
    // Only an unmodified Delete becomes the DEL byte. The test is on the modifiers kept above, so
    // one dropped by the mask does not prevent it.
    if (key.key == kKeyDelete && modes.deleteSendsDel != 0 && kept == 0) {
      return copyFixedSequence(out, capacity, "\x7f");
    }
    // DEC keys missing from the table, such as the arrows, are settled here; gaps of the Sun, HP
    // and SCO keyboards go back to the caller.
    if (csi.kind != 0) {
      return encodeLegacyFunctionalKey(csi.kind, csi.value, kept, modes.cursorKeysApplication,
                                       level, out, capacity);
    }
  }
  return std::nullopt;
}

}  // namespace talvenrik
