#pragma once

#include <cstdint>
#include <optional>

#include "pty/key_encoder.h"
#include "pty/key_forms.h"

namespace talvenrik {

// The keypad and the alternative keyboard types (termcap, Sun, HP, SCO, the
// DEC legacy and VT220 keyboards), as the keyboard encoder hands keys to them.

// The keypad code of a key: keypad Enter and the keypad keys by their
// position, otherwise the key itself when it names a keypad key; 0 for a key
// off the keypad.
[[nodiscard]] uint32_t keypadCodeOf(uint16_t physicalKey, uint32_t key) noexcept;

// The final letter of the application-keypad form of a keypad code, 0 when
// it has none.
[[nodiscard]] char applicationKeypadFinal(uint32_t keypadCode) noexcept;

// The character a keypad code types while the keypad is numeric (Enter types
// CR); the code itself when it is no keypad code.
[[nodiscard]] uint32_t keypadCharacter(uint32_t keypadCode) noexcept;

// The key the encoder is working on, as the keyboard-type rules rewrite it.
struct KeyInProgress {
  uint32_t key = 0;
  uint32_t modifiers = 0;
  uint32_t keypadCode = 0;  // keypadCodeOf the key, 0 when it is off the keypad
};

// The keypad of the DEC legacy and VT220 keyboards. Answers the bytes when
// the key was sent in its application form; otherwise nothing, with the key,
// its modifiers and keypad code rewritten for the rules that follow.
[[nodiscard]] std::optional<uint32_t> encodeDecKeypadKey(const KeyEvent& event,
                                                         const KeyboardModes& modes,
                                                         bool keypadApplication, KeyInProgress& key,
                                                         char* out, int64_t capacity) noexcept;

// The keys that keyboard types 1 to 6 send in a form of their own. Answers
// the bytes written (possibly 0) when the type decides the key; nothing when
// the key is left to the default rules.
[[nodiscard]] std::optional<uint32_t> encodeAlternativeKeyboardKey(const KeyboardModes& modes,
                                                                   UserKeyTable userKeys,
                                                                   KeyInProgress key, char* out,
                                                                   int64_t capacity) noexcept;

}  // namespace talvenrik
