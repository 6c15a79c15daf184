#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace talvenrik {

// The queue under which a pane process holds, counts and withdraws a
// client's bytes. (0, 0) is unkeyed input: the host's own.
struct InputKey {
  uint64_t first = 0;
  uint64_t second = 0;

  [[nodiscard]] constexpr bool isUnkeyed() const noexcept { return first == 0 && second == 0; }
  friend constexpr bool operator==(InputKey, InputKey) = default;
};

// The 128 bits that name the client whose input it is.
struct ClientIdentity {
  uint64_t first = 0;
  uint64_t second = 0;

  friend constexpr bool operator==(ClientIdentity, ClientIdentity) = default;
};

// Physical key codes of a client's key records: special keys have codes of
// their own, character keys are 256 plus their USB HID usage.
inline constexpr uint32_t kPhysicalEnter = 1;
inline constexpr uint32_t kPhysicalKeypadEnter = 2;
inline constexpr uint32_t kPhysicalLastFunctional = 27;  // F12
inline constexpr uint32_t kPhysicalKeypadFirst = 28;     // keypad 0
inline constexpr uint32_t kPhysicalKeypadLast = 43;      // keypad equal
inline constexpr uint32_t kPhysicalLeftShift = 44;
inline constexpr uint32_t kPhysicalRightSuper = 51;
inline constexpr uint32_t kPhysicalLetterA = 260;
inline constexpr uint32_t kPhysicalCapsLock = 313;

// One key of a client's key frame.
struct KeyRecord {
  static constexpr uint8_t kPress = 0;
  static constexpr uint8_t kRepeat = 1;
  static constexpr uint8_t kRelease = 2;
  static constexpr uint32_t kMaxText = 32;

  uint32_t physicalKey = 0;
  // Low byte: the key modifier bits. Above 255 the high byte carries the DEC
  // modifier bits of key-position reports.
  uint16_t keyModifiers = 0;
  uint8_t action = kPress;
  std::array<uint8_t, kMaxText> text{};  // UTF-8
  uint8_t textLength = 0;
  int32_t unshiftedCodePoint = 0;  // 0 = none
  int32_t shiftedCodePoint = 0;
  int32_t baseLayoutCodePoint = 0;
  uint8_t keypadExempt = 0;
};

// One mouse event of a client's mouse frame.
struct MouseRecord {
  static constexpr uint8_t kPress = 0;
  static constexpr uint8_t kRelease = 1;  // any other value is motion
  static constexpr uint8_t kMotion = 2;
  static constexpr uint8_t kNoButton = 3;
  static constexpr uint16_t kUnknownPixel = 0xFFFF;

  uint8_t action = kPress;
  uint8_t button = 0;           // X11 button number, 64 and up for the wheel
  uint16_t mouseModifiers = 0;  // 4 shift, 8 meta, 16 control
  uint16_t row = 0;             // 0-based cells
  uint16_t column = 0;
  uint16_t pixelX = kUnknownPixel;
  uint16_t pixelY = kUnknownPixel;
};

// Bytes sent to the program unchanged.
struct InputText {
  std::span<const uint8_t> bytes;
};

struct InputFocus {
  uint8_t gained = 0;  // 1 gained, any other value lost
};

// One chunk of a client's paste.
struct InputPaste {
  static constexpr uint8_t kMore = 0;
  static constexpr uint8_t kLast = 1;
  static constexpr uint8_t kAbandoned = 2;

  std::span<const uint8_t> bytes;
  uint8_t phase = kMore;
};

// One input event of a client. The byte ranges refer to storage the caller
// keeps alive while the event is submitted.
struct InputEvent {
  static constexpr uint8_t kText = 0;
  static constexpr uint8_t kKeys = 1;
  static constexpr uint8_t kMouse = 2;
  static constexpr uint8_t kFocus = 3;
  static constexpr uint8_t kPaste = 4;
  static constexpr uint8_t kNone = 255;

  // Alternative index - 1 is the tag; the first alternative holds no value.
  std::variant<std::monostate, InputText, std::vector<KeyRecord>, std::vector<MouseRecord>,
               InputFocus, InputPaste>
      value;

  [[nodiscard]] uint8_t tag() const noexcept {
    return value.index() == 0 ? kNone : static_cast<uint8_t>(value.index() - 1);
  }

  [[nodiscard]] static InputEvent text(std::span<const uint8_t> bytes) {
    return InputEvent{InputText{bytes}};
  }
  [[nodiscard]] static InputEvent keys(std::vector<KeyRecord> records) {
    return InputEvent{std::move(records)};
  }
  [[nodiscard]] static InputEvent mouse(std::vector<MouseRecord> records) {
    return InputEvent{std::move(records)};
  }
  [[nodiscard]] static InputEvent focus(uint8_t gained) { return InputEvent{InputFocus{gained}}; }
  [[nodiscard]] static InputEvent paste(std::span<const uint8_t> bytes, uint8_t phase) {
    return InputEvent{InputPaste{bytes, phase}};
  }
};

}  // namespace talvenrik
