/*
 * Turns one keyboard event into the bytes a terminal program reads. encodeKey builds a KeyEncoding
 * for a single call; its constructor derives the working state from the modes, and run sends the
 * event down either the press path or the repeat-or-release path. A press goes through an ordered
 * chain in which the first rule that matches writes the output and returns: fixed sequences, then
 * modifier, special and keypad keys, then functional keys, and characters last. Moving a test
 * therefore changes which form wins. Steps on the way may rewrite the modifiers and the keypad
 * code that later steps read, and the byte layouts mostly come from the builders of key_forms.
 */
#include "pty/key_encoder.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "pty/keyboard_types.h"

namespace talvenrik {
namespace {

// The view points at a string literal, so it stays valid after the table lookup and nothing here
// owns memory.
struct FixedKeySequence {
  uint32_t key;
  std::string_view bytes;
};

// VT52 has only the four cursor keys of its own; modifiers change nothing.
constexpr FixedKeySequence kVt52CursorKeys[] = {
    {kKeyUp, "\033A"}, {kKeyDown, "\033B"}, {kKeyRight, "\033C"}, {kKeyLeft, "\033D"}};

// Alt on the standard keyboard with the protocol off: the Emacs-style word
// motions and ESC-prefixed controls that shells bind.
constexpr FixedKeySequence kAltKeys[] = {{kKeyDelete, "\033d"},       {kKeyLeft, "\033b"},
                                         {kKeyRight, "\033f"},        {kKeyEscape, "\033\033"},
                                         {kKeyBackspace, "\033\x7f"}, {kKeyEnter, "\033\r"}};

// An empty optional, not an empty view, tells the caller that the table has no entry, so that
// press can go on to its later rules.
std::optional<std::string_view> findFixed(std::span<const FixedKeySequence> table, uint32_t key) {
  for (const FixedKeySequence& entry : table) {
    if (entry.key == key) return entry.bytes;
  }
  return std::nullopt;
}

// Codes reported for the modifier keys 0xE061..0xE06E at XTMODKEYS level 6
// value 4, in key order.
constexpr uint32_t kModifierKeyReports[] = {58081, 58083, 58089, 58091, 58093, 58087, 58082,
                                            58084, 58090, 58092, 58094, 58088, 57603, 57617};
// The lookup subtracts kKeyLeftShift and indexes without another check, so the table needs one
// entry for each code of the range. The build stops if the two drift apart.
static_assert(std::size(kModifierKeyReports) == kKeyIsoLevel5Shift - kKeyLeftShift + 1);

// Codes reported for Scroll Lock, Num Lock, Print Screen, Pause and Menu at
// XTMODKEYS level 7 value 4; Num Lock is reported as a modifier key instead.
constexpr uint32_t kSpecialKeyReports[] = {57876, 0, 57953, 57875, 57959};
// The zero entry keeps the later codes at their index, and specialKeyReport hands it on as "no
// report".
static_assert(std::size(kSpecialKeyReports) == kKeyMenu - kKeyScrollLock + 1);

// Answers 0 for a key that is not reported as a modifier. The two lock keys are compared by
// themselves because the table covers only the run from kKeyLeftShift to kKeyIsoLevel5Shift;
// kKeyLeftShift is index 0 and gives 58081.
uint32_t modifierKeyReport(uint32_t key) {
  if (key == kKeyCapsLock) return 58085;
  if (key == kKeyNumLock) return 57983;
  if (key >= kKeyLeftShift && key <= kKeyIsoLevel5Shift)
    return kModifierKeyReports[key - kKeyLeftShift];
  return 0;
}

uint32_t specialKeyReport(uint32_t key) {
  if (key < kKeyScrollLock || key > kKeyMenu) return 0;
  return kSpecialKeyReports[key - kKeyScrollLock];
}

// The control byte ctrl makes of a printable ASCII character; 0xFF when
// ctrl makes none.
constexpr std::array<uint8_t, 128> makeControlBytes() {
  std::array<uint8_t, 128> bytes{};
  // 0 cannot mark "no control byte" because Ctrl+Space and Ctrl+@ really make it. The real results
  // end at 127, which leaves 0xFF free.
  bytes.fill(0xFF);
  // Ctrl+c gives 'c' - 'a' + 1 = 3. The upper-case loop gives the same byte for 'C', so Shift
  // makes no difference to the control byte.
  for (uint8_t c = 'a'; c <= 'z'; ++c) bytes[c] = static_cast<uint8_t>(c - 'a' + 1);
  for (uint8_t c = 'A'; c <= 'Z'; ++c) bytes[c] = static_cast<uint8_t>(c - 'A' + 1);
  bytes[' '] = 0;
  bytes['@'] = 0;
  bytes['?'] = 127;
  bytes['['] = 27;
  bytes['\\'] = 28;
  bytes[']'] = 29;
  bytes['^'] = 30;
  bytes['_'] = 31;
  return bytes;
}
constexpr std::array<uint8_t, 128> kControlBytes = makeControlBytes();

constexpr bool isPrintableAscii(uint32_t c) { return c >= 32 && c <= 126; }

// Modifiers that leave a character key as plain text under the protocol. Another bit, such as ctrl
// or alt, moves it to the CSI u form.
constexpr uint32_t kLegacyModifierBits = kModifierShift | kModifierLocks;

// One call of encodeKey: the event, the modes and what the preparation
// derived from them.
class KeyEncoding {
 public:
  // Keeps references to the event and the modes, so the object must not outlive the call that
  // supplied them.
  KeyEncoding(const KeyEvent& event, const KeyboardModes& modes, UserKeyTable userKeys, char* out,
              int64_t capacity)
      : event_(event), modes_(modes), userKeys_(userKeys), out_(out), capacity_(capacity) {
    flags_ = modes.progressiveFlags;
    protocol_ = flags_ != 0;
    modifiers_ = event.modifiers;
    // With the protocol off the lock bits go, or the later tests for modifiers_ != 0 would take
    // Caps Lock for a held modifier and skip user-defined keys and the application keypad.
    if (!protocol_) modifiers_ &= ~kModifierLocks;
    // Num Lock is read from the event itself, since modifiers_ may just have lost that bit.
    keypadApplication_ =
        modes.keypadApplication != 0 &&
        !(modes.numLockOverridesKeypad != 0 && (event.modifiers & kModifierNumLock) != 0);
    // An unset level of -1 counts as 0 here, unlike in levelOf, which lets it through as 255.
    otherLevel_ = std::max<int8_t>(modes.modifyOtherKeys, 0);
    keypadLevel_ = std::max<int8_t>(modes.modifyKeypadKeys, 0);
    keypadCode_ = keypadCodeOf(event.physicalKey, event.key);
  }

  uint32_t run() {
    // Any event type other than repeat and release is handled as a press.
    if (event_.eventType == kKeyRepeat || event_.eventType == kKeyRelease) {
      return repeatOrRelease(event_.eventType);
    }
    return press(event_.key);
  }

 private:
  // The cast turns an unset -1 into 255, the value encodeLegacyFunctionalKey reads as unset. Tilde
  // keys (kind 3) have no level of their own and get 0.
  uint8_t levelOf(uint32_t kind) const {
    if (kind == 1) return static_cast<uint8_t>(modes_.modifyCursorKeys);
    if (kind == 2) return static_cast<uint8_t>(modes_.modifyFunctionKeys);
    return 0;
  }

  uint32_t legacy(FunctionalKeyForm csi) const {
    return encodeLegacyFunctionalKey(csi.kind, csi.value, modifiers_, modes_.cursorKeysApplication,
                                     levelOf(csi.kind), out_, capacity_);
  }

  // The count is clamped to the size of the text array: a count of 12 reads eight code points, a
  // negative one reads none.
  uint32_t progressive(uint32_t key, uint8_t eventType) const {
    const int32_t count =
        std::clamp<int32_t>(event_.textCount, 0, static_cast<int32_t>(event_.text.size()));
    return encodeProgressiveKey(key, event_.shiftedKey, event_.baseKey, modifiers_, eventType,
                                flags_, event_.text.data(), count, out_, capacity_);
  }

  uint32_t fixed(std::string_view bytes) const { return copyFixedSequence(out_, capacity_, bytes); }

  uint32_t modifiedOther(uint32_t character) const {
    return encodeModifiedOtherKey(out_, capacity_, character, modifierParameter(modifiers_),
                                  modes_.formatOtherKeys);
  }

  // Decides between text and CSI u for a character key. With the protocol on but without the
  // all-keys flag, Shift+a stays text while Ctrl+a becomes CSI u.
  bool reportsAsCsiU() const {
    return protocol_ &&
           ((flags_ & kProgressiveAllKeys) != 0 || (modifiers_ & ~kLegacyModifierBits) != 0);
  }

  // A repeat or release reaches the program only through the protocol.
  uint32_t repeatOrRelease(uint8_t eventType) {
    // Without this flag a repeat sends nothing, just like a release.
    if ((flags_ & kProgressiveEventTypes) == 0) return 0;
    const uint32_t key = event_.key;
    const bool named = key < 32 || key == 127 || isPrivateUseKey(key);
    // A character sent as text has no room for an event type, so its repeat goes out as the same
    // text again and its release is dropped. The condition is the reverse of reportsAsCsiU and
    // must stay in step with it.
    if (!named && (flags_ & kProgressiveAllKeys) == 0 && (modifiers_ & ~kLegacyModifierBits) == 0) {
      if (eventType == kKeyRelease) return 0;
      return plainKey(key);
    }
    const FunctionalKeyForm csi = functionalKeyCsi(key);
    const uint32_t parameter = modifierParameter(modifiers_);
    KeySequenceScratch scratch;
    switch (csi.kind) {
      case 0:
        return progressive(key, eventType);
      case 1:
        formatLetterWithType(scratch, levelOf(1), parameter, eventType,
                             static_cast<char>(csi.value));
        break;
      case 2:
        if (csi.value <= 4) {
          // Values 1 to 4 become the letters P to S, so F3 gives 'P' + 3 - 1 = 'R'.
          formatLetterWithType(scratch, levelOf(2), parameter, eventType,
                               static_cast<char>('P' + csi.value - 1));
        } else if (const uint32_t number = defaultFunctionKeyNumber(csi.value); number != 0) {
          scratch.format(levelOf(2) == 3 ? "\033[>%u;%u:%u~" : "\033[%u;%u:%u~", number, parameter,
                         static_cast<uint32_t>(eventType));
        } else {
          return 0;
        }
        break;
      default:
        scratch.format("\033[%u;%u:%u~", csi.value, parameter, static_cast<uint32_t>(eventType));
        break;
    }
    return scratch.copyTo(out_, capacity_);
  }

  // Adds the event type to the modifier parameter after a colon. With letter A, parameter 5 and
  // type 2, level 1 gives CSI 5:2A, level 3 gives CSI >1;5:2A and other levels give CSI 1;5:2A.
  // The parameter is written even when it is 1, because the type needs a field to attach to.
  static void formatLetterWithType(KeySequenceScratch& scratch, uint8_t level, uint32_t parameter,
                                   uint8_t eventType, char letter) {
    const uint32_t type = eventType;
    if (level == 1) {
      scratch.format("\033[%u:%u%c", parameter, type, letter);
    } else if (level == 3) {
      scratch.format("\033[>1;%u:%u%c", parameter, type, letter);
    } else {
      scratch.format("\033[1;%u:%u%c", parameter, type, letter);
    }
  }

  uint32_t press(uint32_t key) {
    // Tested before the protocol and the modifiers, so the cursor keys keep their VT52 form
    // whatever else is set. Other keys go on down the chain.
    if (modes_.vt52Mode != 0) {
      if (const auto bytes = findFixed(kVt52CursorKeys, key)) return fixed(*bytes);
    }
    // Shift is tested before Alt, so Alt+Shift+Tab with the protocol off also sends CSI Z.
    if (key == kKeyTab && (modifiers_ & kModifierShift) != 0) {
      return protocol_ ? escapeCode(key) : fixed("\033[Z");
    }
    // Tab needs its own Alt rule: it is not in kAltKeys, and characterRules would send a bare tab
    // and lose the Alt.
    if (key == kKeyTab && (modifiers_ & kModifierAlt) != 0) {
      if (protocol_) return escapeCode(key);
      if (modes_.keyboardType == KeyboardType::standard) return fixed("\033\t");
      return modifierOrSpecialKey(key);
    }
    if (protocol_) {
      const bool named = key == kKeyEnter || key == kKeyTab || key == kKeyEscape ||
                         key == kKeyBackspace || isPrivateUseKey(key);
      // Character keys leave here with their modifiers intact; printable and nonAscii choose
      // between text and CSI u through reportsAsCsiU.
      if (!named) return plainKey(key);
      if ((modifiers_ & kModifierAlt) != 0) return escapeCode(key);
      const bool disambiguated = (flags_ & kProgressiveDisambiguate) != 0 && !isPrivateUseKey(key);
      if ((flags_ & kProgressiveAllKeys) != 0 || modifiers_ != 0 || disambiguated)
        return escapeCode(key);
      modifiers_ = 0;
      return plainKey(key);
    }
    if ((modifiers_ & kModifierAlt) != 0 && modes_.keyboardType == KeyboardType::standard) {
      if (const auto bytes = findFixed(kAltKeys, key)) return fixed(*bytes);
      // Codes below kKeyLeft are the characters, Insert and Delete. They skip the modifier-key and
      // special-key reports, and Alt+x ends up in printable, which adds the Alt.
      if (key < kKeyLeft) return unhandledKey(key);
    }
    return modifierOrSpecialKey(key);
  }

  // The escape-code path: the legacy form of a key that has one, else CSI u.
  uint32_t escapeCode(uint32_t key) const {
    const FunctionalKeyForm csi = functionalKeyCsi(key);
    // Kind 0 covers Enter, Tab, Escape and Backspace, and also the private-use keys outside the
    // Insert to F12 table, such as F13.
    if (csi.kind == 0) return progressive(key, kKeyPress);
    return legacy(csi);
  }

  // Tries the level 4 reports first, then the keypad and the other keyboard types, and leaves what
  // nobody has sent to unhandledKey.
  uint32_t modifierOrSpecialKey(uint32_t key) {
    const uint32_t parameter = modifierParameter(modifiers_);
    if (modes_.modifyModifierKeys == 4) {
      if (const uint32_t code = modifierKeyReport(key); code != 0) {
        return encodeModifiedOtherKey(out_, capacity_, code, parameter, modes_.formatModifierKeys);
      }
    }
    if (modes_.modifySpecialKeys == 4) {
      if (const uint32_t code = specialKeyReport(key); code != 0) {
        return encodeModifiedOtherKey(out_, capacity_, code, parameter, modes_.formatSpecialKeys);
      }
    }
    KeyInProgress inProgress{key, modifiers_, keypadCode_};
    if (modes_.keyboardType == KeyboardType::legacy || modes_.keyboardType == KeyboardType::vt220) {
      // An engaged result ends the work even when it is 0, which means that the key sends nothing.
      if (const auto sent =
              encodeDecKeypadKey(event_, modes_, keypadApplication_, inProgress, out_, capacity_)) {
        return *sent;
      }
      // The keypad step may change the record without sending anything. The members are updated
      // from it because the later rules read them and not the record.
      modifiers_ = inProgress.modifiers;
      keypadCode_ = inProgress.keypadCode;
    }
    if (const auto sent =
            encodeAlternativeKeyboardKey(modes_, userKeys_, inProgress, out_, capacity_)) {
      return *sent;
    }
    // The key is passed on from the record while event_.key keeps the original, which is how
    // characterRules notices that a key was replaced.
    return unhandledKey(inProgress.key);
  }

  uint32_t unhandledKey(uint32_t key) {
    if (modifiers_ != 0) {
      const FunctionalKeyForm csi = functionalKeyCsi(key);
      if (csi.kind != 0) return legacy(csi);
      return characterRules(key);
    }
    // User-defined strings apply only without modifiers and win over the default forms. Only a
    // negative answer means undefined, so an answer of 0 still ends the search.
    if (const int32_t sent = lookupUserKey(userKeys_, key, out_, capacity_); sent >= 0) {
      return static_cast<uint32_t>(sent);
    }
    if (key == kKeyDelete && modes_.deleteSendsDel != 0) return fixed("\x7f");
    return plainKey(key);
  }

  uint32_t plainKey(uint32_t key) {
    const FunctionalKeyForm csi = functionalKeyCsi(key);
    if (csi.kind != 0) return legacy(csi);
    // The application form is ESC O and a final character. It has no place for modifiers, so a
    // modified keypad key goes on to characterRules.
    if (!protocol_ && modifiers_ == 0 && keypadApplication_ && event_.keypadExempt == 0) {
      if (const char final = applicationKeypadFinal(keypadCode_); final != 0) {
        KeySequenceScratch scratch;
        scratch.put('\033');
        scratch.put('O');
        scratch.put(final);
        return scratch.copyTo(out_, capacity_);
      }
    }
    return characterRules(key);
  }

  uint32_t characterRules(uint32_t key) {
    const uint32_t parameter = modifierParameter(modifiers_);
    const char keypadFinal = applicationKeypadFinal(keypadCode_);
    // Parameter 1 means none of the modifiers it counts is held. A keypad key with parameter 5 and
    // final p gives CSI 1;5p, or CSI >1;5p at level 3.
    if (keypadLevel_ != 0 && parameter != 1 && keypadFinal != 0) {
      KeySequenceScratch scratch;
      scratch.format(keypadLevel_ == 3 ? "\033[>1;%u%c" : "\033[1;%u%c", parameter, keypadFinal);
      return scratch.copyTo(out_, capacity_);
    }
    // A keypad key named by its code types its character on a numeric
    // keypad; left as a private-use code it would send nothing at all.
    if (isKeypadCode(key)) {
      const uint32_t character = keypadCharacter(key);
      // The keypad code travels along with the character, so that a CSI u report names the keypad
      // key while plain text uses the character it types.
      return character == kKeyEnter ? enter() : printable(key, character);
    }
    if (key == 127) return fixed("\x7f");
    if (key < 32) {
      if (key == kKeyEnter) return enter();
      if (key == kKeyEscape) return fixed("\033");
      if (key == kKeyTab) return fixed("\t");
      return 0;
    }
    if (isPrivateUseKey(key)) return 0;
    if (key >= 128) return nonAscii(key);
    // The shifted character belongs to the event's own key, not to one the
    // keyboard type put in its place.
    const bool ownKey = key == event_.key;
    // The Shift bit is not consulted: a printable shiftedKey is by itself taken as the character
    // typed. Key '1' with shiftedKey '!' yields '!'.
    return printable(key, ownKey && isPrintableAscii(event_.shiftedKey) ? event_.shiftedKey : key);
  }

  uint32_t enter() const {
    if (modes_.newLineMode != 0 && capacity_ >= 2) return fixed("\r\n");
    return fixed("\r");
  }

  uint32_t nonAscii(uint32_t key) {
    if (reportsAsCsiU()) return progressive(key, kKeyPress);
    if (!protocol_ && (modifiers_ & kModifierCtrl) != 0) {
      // Ctrl on a non-Latin layout acts on the key's US-layout character.
      if (!isPrintableAscii(event_.baseKey)) return 0;
      // A Cyrillic key at the place of US 'c' has baseKey 'c', so with Ctrl it sends byte 3 like
      // the Latin key.
      return printable(key,
                       isPrintableAscii(event_.shiftedKey) ? event_.shiftedKey : event_.baseKey);
    }
    // Surrogates and values past U+10FFFF have no UTF-8 form, so putUtf8 must not see them.
    if ((key >= 0xD800 && key <= 0xDFFF) || key > 0x10FFFF) return 0;
    if (!protocol_ && (modifiers_ & kModifierSuper) != 0) return 0;
    const uint32_t parameter = modifierParameter(modifiers_);
    if (otherLevel_ >= 2 && parameter != 1) return modifiedOther(key);
    KeySequenceScratch scratch;
    // Alt is always an ESC here, since the bytes of a multi-byte character already have their
    // eighth bit set.
    if ((modifiers_ & (kModifierAlt | kModifierMeta)) != 0) scratch.put('\033');
    putUtf8(scratch, key);
    return scratch.copyTo(out_, capacity_);
  }

  // Writes one to four bytes, six bits in each continuation byte. U+20AC gives 0xE2, 0x82 and
  // 0xAC.
  static void putUtf8(KeySequenceScratch& scratch, uint32_t c) {
    if (c < 0x80) {
      scratch.put(static_cast<char>(c));
    } else if (c < 0x800) {
      scratch.put(static_cast<char>(0xC0 | (c >> 6)));
      scratch.put(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      scratch.put(static_cast<char>(0xE0 | (c >> 12)));
      scratch.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      scratch.put(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      scratch.put(static_cast<char>(0xF0 | (c >> 18)));
      scratch.put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      scratch.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      scratch.put(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // A character key that produced the ASCII character C.
  uint32_t printable(uint32_t key, uint32_t character) {
    if (reportsAsCsiU()) return progressive(key, kKeyPress);
    if (!protocol_ && (modifiers_ & kModifierSuper) != 0) return 0;
    const uint32_t parameter = modifierParameter(modifiers_);
    // Comes before the control bytes, so at level 2 Ctrl+c is reported as a modified key and does
    // not send byte 3.
    if (otherLevel_ >= 2 && parameter != 1) return modifiedOther(character);
    // The eighth bit stands for Alt only when eight-bit input is on and neither escape mode is
    // set.
    const bool escapePrefix =
        modes_.metaSendsEscape != 0 || modes_.altSendsEscape != 0 || modes_.eightBitInput == 0;
    const bool alt = (modifiers_ & kModifierAlt) != 0;
    const bool ctrl = (modifiers_ & kModifierCtrl) != 0;
    const uint8_t control = kControlBytes[character & 0x7F];
    if (ctrl && control != 0xFF) return altByte(control, alt, escapePrefix);
    if (alt && !ctrl) return altByte(static_cast<uint8_t>(character), true, escapePrefix);
    const bool otherModifier =
        (modifiers_ & (kModifierAlt | kModifierCtrl | kModifierSuper | kModifierMeta)) != 0;
    // Reached by characters with no control or Alt form. Level 3 reports them even unmodified;
    // level 1 needs more than Shift. Ctrl+1 at level 1 gives CSI 27;5;49~ in the default format,
    // and at level 0 just "1".
    if (otherLevel_ == 3 || (otherLevel_ == 1 && parameter != 1 && otherModifier)) {
      return modifiedOther(character);
    }
    const char byte = static_cast<char>(character);
    // The view points at a local, which is enough because the byte is copied out before the
    // function returns.
    return fixed(std::string_view(&byte, 1));
  }

  // A byte, with alt either as an ESC before it or as its eighth bit.
  uint32_t altByte(uint8_t byte, bool alt, bool escapePrefix) const {
    KeySequenceScratch scratch;
    if (!alt) {
      scratch.put(static_cast<char>(byte));
    } else if (escapePrefix) {
      scratch.put('\033');
      scratch.put(static_cast<char>(byte));
    } else {
      // Alt+a becomes 0x61 | 0x80 = 0xE1.
      scratch.put(static_cast<char>(byte | 0x80));
    }
    return scratch.copyTo(out_, capacity_);
  }

  const KeyEvent& event_;
  const KeyboardModes& modes_;
  UserKeyTable userKeys_;
  char* out_;
  int64_t capacity_;
  uint16_t flags_ = 0;
  bool protocol_ = false;
  // The working copy: it can differ from event_.modifiers once the locks are dropped or the keypad
  // step has run, so later rules must read this one.
  uint32_t modifiers_ = 0;
  bool keypadApplication_ = false;
  int8_t otherLevel_ = 0;
  int8_t keypadLevel_ = 0;
  uint32_t keypadCode_ = 0;
};

}  // namespace

uint32_t encodeKey(const KeyEvent& event, const KeyboardModes& modes, UserKeyTable userKeys,
                   char* out, int64_t capacity) noexcept {
  if (out == nullptr || capacity < 1) return 0;
  return KeyEncoding(event, modes, userKeys, out, capacity).run();
}

}  // namespace talvenrik
