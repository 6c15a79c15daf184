#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pty/input_event.h"

namespace talvenrik {

inline constexpr std::string_view kPasteOpen = "\033[200~";
inline constexpr std::string_view kPasteClose = "\033[201~";
inline constexpr uint8_t kLiteralNext = 0x16;  // quotes the pasted byte after it
inline constexpr uint32_t kMaxPasteStates = 64;
inline constexpr uint32_t kMaxPasteTail = 5;

// One client's paste in progress.
struct PasteState {
  ClientIdentity clientIdentity;
  InputKey inputKey;
  uint8_t bracketOpen = 0;    // opened with the delimiter; stays set once closed
  int32_t bracketedMode = 0;  // private mode 2004 when the paste began
  uint16_t pasteModes = 0;    // low byte mode 2005, high byte mode 2006, when it began
  // Held back because it may combine with the next chunk: nothing, one CR or
  // LF, or a proper prefix of a delimiter.
  std::array<uint8_t, kMaxPasteTail> pendingTail{};
  uint8_t pendingLength = 0;
  uint64_t lastWriteLength = 0;
  uint8_t lastWriteOpened = 0;
  uint8_t lastWriteClosed = 0;
  uint8_t finished = 0;  // kept until the client's queued bytes drain
};

// The compact form of a paste state's tail that a handover carries.
struct PasteTail {
  int32_t bracketedMode = 0;
  uint16_t pasteModes = 0;
  std::array<uint8_t, kMaxPasteTail> bytes{};
  uint8_t length = 0;
};

[[nodiscard]] constexpr uint16_t pasteModesOf(uint8_t quote, uint8_t keepNewlines) noexcept {
  return static_cast<uint16_t>((quote ? 1 : 0) | (keepNewlines ? 0x100 : 0));
}

// Appends the pasted text as the program may receive it: delimiters inside
// it defused, newlines and control bytes treated by the paste modes.
void normalizePasteNewlines(std::span<const uint8_t> text, uint8_t bracketed, uint16_t pasteModes,
                            std::vector<uint8_t>& out);

// True when the 1..5 bytes are a proper prefix of a paste delimiter.
[[nodiscard]] bool pasteDelimiterPrefix(uint32_t length, const uint8_t* bytes) noexcept;

[[nodiscard]] bool isValidPasteTail(const PasteTail& tail) noexcept;

}  // namespace talvenrik
