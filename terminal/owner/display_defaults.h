#pragma once

#include <cstdint>

namespace talvenrik {

// What the owner's settings give a terminal beside its emulation state: how
// malformed UTF-8 is shown, how the cursor is drawn and how a bell is
// presented. The terminal only carries them for its clients.
struct DisplayDefaults {
  uint8_t invalidUtf8Policy = 0;  // 0 replace, 1 drop, 2 decode as Latin-1
  uint8_t cursorBlink = 1;
  int32_t cursorLinger = 40;
  int32_t cursorBlinkRate = 1000;
  uint8_t cursorMotion = 0;  // off, short, long, always
  int32_t cursorMotionDuration = 110;
  uint8_t bellMode = 1;  // bit 0 audible, bit 1 visual
};

}  // namespace talvenrik
