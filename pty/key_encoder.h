#pragma once

#include <array>
#include <cstdint>

#include "pty/key_forms.h"
#include "terminal/state/pty_input_modes.h"

namespace talvenrik {

// One key as the encoder reads it.
struct KeyEvent {
  uint16_t physicalKey = 0;  // only keypad Enter (2) and the keypad keys 28..43 are read
  uint8_t keypadExempt = 0;  // non-zero: never the application-keypad form
  uint32_t key = 0;          // the code point without modifiers, or a functional key code
  uint32_t shiftedKey = 0;   // 0 when none
  uint32_t baseKey = 0;      // the key in the standard US layout, 0 when none
  uint32_t modifiers = 0;
  uint8_t eventType = kKeyPress;
  int32_t textCount = 0;  // 0..8
  std::array<uint32_t, 8> text{};
};

// The terminal's keyboard state at the moment of encoding. Levels of -1 are
// unset; a zero-initialised record is a terminal with every mode reset.
struct KeyboardModes {
  uint8_t cursorKeysApplication = 0;  // DECCKM
  uint16_t progressiveFlags = 0;      // of the active screen; 0 = protocol off
  int8_t modifyOtherKeys = 0;         // XTMODKEYS 4
  uint8_t formatOtherKeys = 0;        // XTFMTKEYS 4
  int8_t modifyCursorKeys = 0;        // XTMODKEYS 1
  int8_t modifyFunctionKeys = 0;      // XTMODKEYS 2
  int8_t modifyKeypadKeys = 0;        // XTMODKEYS 3

  uint8_t keypadApplication = 0;
  uint8_t numLockOverridesKeypad = 0;  // private mode 1035
  KeyboardType keyboardType = KeyboardType::standard;
  uint8_t termcapLinux = 0;
  uint8_t modifyKeyboard = 0;      // XTMODKEYS 0, a mask; 255 unset
  uint8_t modifyModifierKeys = 0;  // XTMODKEYS 6
  uint8_t modifySpecialKeys = 0;   // XTMODKEYS 7
  uint8_t formatModifierKeys = 0;  // XTFMTKEYS 6
  uint8_t formatSpecialKeys = 0;   // XTFMTKEYS 7
  uint8_t vt52Mode = 0;
  uint8_t newLineMode = 0;      // LNM
  uint8_t metaSendsEscape = 0;  // private mode 1036
  uint8_t altSendsEscape = 0;   // private mode 1039
  uint8_t eightBitInput = 0;    // private mode 1034
  uint8_t deleteSendsDel = 0;   // private mode 1037
};

// Writes the bytes that the key sends under the given modes into `out`, never
// past `capacity`, and answers their count; 0 when the key sends nothing
// (also when out is null or capacity below 1). Allocates nothing.
[[nodiscard]] uint32_t encodeKey(const KeyEvent& event, const KeyboardModes& modes,
                                 UserKeyTable userKeys, char* out, int64_t capacity) noexcept;

}  // namespace talvenrik
