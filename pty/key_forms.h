#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "terminal/state/key_codes.h"
#include "terminal/state/pty_input_modes.h"

namespace talvenrik {

[[nodiscard]] constexpr bool isFunctionKey(uint32_t key) noexcept {
  return key >= kKeyF1 && key <= kKeyF35;
}

[[nodiscard]] constexpr bool isKeypadCode(uint32_t key) noexcept {
  return key >= kKeypad0 && key <= kKeypadSeparator;
}

// The legacy modifier parameter: 1 means no modifier.
[[nodiscard]] constexpr uint32_t modifierParameter(uint32_t modifiers) noexcept {
  return (modifiers & 7) + 1;
}

// DEC key numbers indexed by key code minus Insert: Insert .. Menu, then
// F1 .. F20; 0 = none.
inline constexpr uint16_t kDecKeyNumbers[36] = {
    2,  3,  0,  0,  0,  0,  5,  6,  0,  0,  0, 0, 0, 0, 0, 0,  // Insert .. Menu
    11, 12, 13, 14, 15, 17, 18, 19, 20, 21,                    // F1 .. F10
    23, 24, 25, 26, 28, 29, 31, 32, 33, 34,                    // F11 .. F20
};

// The DEC key number of a key, 0 when it has none. It selects user-defined
// keys and numbers the tilde forms of the DEC keyboards.
[[nodiscard]] constexpr uint16_t decKeyNumber(uint32_t key) noexcept {
  if (key < kKeyInsert || key - kKeyInsert >= std::size(kDecKeyNumbers)) return 0;
  return kDecKeyNumbers[key - kKeyInsert];
}

// The number of the tilde form xterm gives F5..F12 (15 ... 24); 0 otherwise.
[[nodiscard]] uint32_t defaultFunctionKeyNumber(uint32_t functionNumber) noexcept;

// How a key is written in the default xterm forms.
struct FunctionalKeyForm {
  uint32_t kind = 0;   // 0 none, 1 final letter, 2 function-key number, 3 tilde number
  uint32_t value = 0;  // the letter, F-number or tilde number
};

[[nodiscard]] FunctionalKeyForm functionalKeyCsi(uint32_t key) noexcept;

// Every builder below writes a sequence whole or not at all, never past
// `capacity`, and answers the bytes written (0 = nothing). Sequences are
// formatted on the stack first; the scratch holds every form the builders
// make, including a CSI u form that reports eight code points of text.
inline constexpr int64_t kKeySequenceScratch = 128;

// The default xterm forms of a functionalKeyCsi result. `level` is the
// modify-keys resource of the key's kind, 255 meaning unset: cursor and
// function keys then drop their modifiers.
[[nodiscard]] uint32_t encodeLegacyFunctionalKey(uint32_t kind, uint32_t value, uint32_t modifiers,
                                                 uint8_t cursorKeysApplication, uint8_t level,
                                                 char* out, int64_t capacity) noexcept;

// modifyOtherKeys: format 1 gives CSI key;param u, any other CSI 27;param;key ~.
[[nodiscard]] uint32_t encodeModifiedOtherKey(char* out, int64_t capacity, uint32_t key,
                                              uint32_t modifierParameter, uint8_t format) noexcept;

// The CSI u form of the progressive keyboard protocol. `text` holds `count`
// code points and may be null when count is 0.
[[nodiscard]] uint32_t encodeProgressiveKey(uint32_t key, uint32_t shiftedKey, uint32_t baseKey,
                                            uint32_t modifiers, uint8_t eventType, uint16_t flags,
                                            const uint32_t* text, int32_t count, char* out,
                                            int64_t capacity) noexcept;

// Copies the key's user-defined string, cut to `capacity`, and answers the
// bytes copied; -1 when the key has none.
[[nodiscard]] int32_t lookupUserKey(UserKeyTable table, uint32_t key, char* out,
                                    int64_t capacity) noexcept;

// Copies the whole text, cut to `capacity`.
[[nodiscard]] uint32_t copyFixedSequence(char* out, int64_t capacity,
                                         std::string_view text) noexcept;

// printf into out + offset. Answers the new offset, or -1 when the offset is
// outside the buffer or the text does not fit with a byte to spare.
[[nodiscard]] int64_t appendFormatted(char* out, int64_t capacity, int64_t offset,
                                      const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
[[nodiscard]] int64_t appendFormattedList(char* out, int64_t capacity, int64_t offset,
                                          const char* format, va_list arguments) noexcept
    __attribute__((format(printf, 4, 0)));

// One sequence under construction. Once a part does not fit, the whole
// sequence is void and copyTo writes nothing.
class KeySequenceScratch {
 public:
  void format(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  void put(char byte) noexcept;
  [[nodiscard]] uint32_t copyTo(char* out, int64_t capacity) const noexcept;

 private:
  char bytes_[kKeySequenceScratch];
  int64_t length_ = 0;
  bool failed_ = false;
};

}  // namespace talvenrik
