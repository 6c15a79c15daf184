#pragma once

// The key codes and modifier bits of key events, shared by the input encoder
// and the terminal's key capability reports.

#include <cstdint>

namespace talvenrik {

// Modifier bits, as the progressive keyboard protocol numbers them. Only
// shift, alt and ctrl enter the legacy modifier parameter.
inline constexpr uint32_t kModifierShift = 0x01;
inline constexpr uint32_t kModifierAlt = 0x02;
inline constexpr uint32_t kModifierCtrl = 0x04;
inline constexpr uint32_t kModifierSuper = 0x08;
inline constexpr uint32_t kModifierHyper = 0x10;
inline constexpr uint32_t kModifierMeta = 0x20;
inline constexpr uint32_t kModifierCapsLock = 0x40;
inline constexpr uint32_t kModifierNumLock = 0x80;
inline constexpr uint32_t kModifierLocks = kModifierCapsLock | kModifierNumLock;

// Key event types; 0 is read as a press.
inline constexpr uint8_t kKeyPress = 1;
inline constexpr uint8_t kKeyRepeat = 2;
inline constexpr uint8_t kKeyRelease = 3;

// Progressive keyboard protocol flags.
inline constexpr uint16_t kProgressiveDisambiguate = 0x01;
inline constexpr uint16_t kProgressiveEventTypes = 0x02;
inline constexpr uint16_t kProgressiveAlternateKeys = 0x04;
inline constexpr uint16_t kProgressiveAllKeys = 0x08;
inline constexpr uint16_t kProgressiveText = 0x10;

// Keys with a character keep it; keys without one are named by private-use
// code points.
inline constexpr uint32_t kKeyTab = 9;
inline constexpr uint32_t kKeyEnter = 13;
inline constexpr uint32_t kKeyEscape = 27;
inline constexpr uint32_t kKeyBackspace = 127;
inline constexpr uint32_t kKeyInsert = 0xE004;
inline constexpr uint32_t kKeyDelete = 0xE005;
inline constexpr uint32_t kKeyLeft = 0xE006;
inline constexpr uint32_t kKeyRight = 0xE007;
inline constexpr uint32_t kKeyUp = 0xE008;
inline constexpr uint32_t kKeyDown = 0xE009;
inline constexpr uint32_t kKeyPageUp = 0xE00A;
inline constexpr uint32_t kKeyPageDown = 0xE00B;
inline constexpr uint32_t kKeyHome = 0xE00C;
inline constexpr uint32_t kKeyEnd = 0xE00D;
inline constexpr uint32_t kKeyCapsLock = 0xE00E;
inline constexpr uint32_t kKeyScrollLock = 0xE00F;
inline constexpr uint32_t kKeyNumLock = 0xE010;
inline constexpr uint32_t kKeyPrintScreen = 0xE011;
inline constexpr uint32_t kKeyPause = 0xE012;
inline constexpr uint32_t kKeyMenu = 0xE013;
inline constexpr uint32_t kKeyF1 = 0xE014;  // F1..F35 are consecutive
inline constexpr uint32_t kKeyF35 = 0xE036;
inline constexpr uint32_t kKeypad0 = 0xE037;  // keypad 0..9 are consecutive
inline constexpr uint32_t kKeypadDecimal = 0xE041;
inline constexpr uint32_t kKeypadDivide = 0xE042;
inline constexpr uint32_t kKeypadMultiply = 0xE043;
inline constexpr uint32_t kKeypadSubtract = 0xE044;
inline constexpr uint32_t kKeypadAdd = 0xE045;
inline constexpr uint32_t kKeypadEnter = 0xE046;
inline constexpr uint32_t kKeypadEqual = 0xE047;
inline constexpr uint32_t kKeypadSeparator = 0xE048;
inline constexpr uint32_t kKeypadBegin = 0xE053;
// Left shift, control, alt, super, hyper, meta, the same on the right, then
// the ISO level-3 and level-5 shifts.
inline constexpr uint32_t kKeyLeftShift = 0xE061;
inline constexpr uint32_t kKeyIsoLevel5Shift = 0xE06E;

// Every private-use code is a key name, never a character to send.
[[nodiscard]] constexpr bool isPrivateUseKey(uint32_t key) noexcept {
  return key >= 0xE000 && key <= 0xF8FF;
}

}  // namespace talvenrik
