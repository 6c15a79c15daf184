#pragma once

#include <cstdint>
#include <optional>

namespace talvenrik {

class Terminal;

// The process-wide record of optional functions the executable installs once
// at start. A terminal does not read it: the owner's TerminalHost passes the
// clock, the sound and the audio state on (its operations 18 to 20), so the
// terminal library stays free of process state. Each slot may be empty; the
// daemon fills only the clock.
struct HostServices {
  // Slot 0: the monotonic clock in ticks of 1/60 s, used for a terminal's tick
  // when its owner installed no value hook.
  uint32_t (*clock)() = nullptr;
  void (*slot1)() = nullptr;
  // Slot 2: plays a sound event (the event record of the sound functions).
  void (*sound)(const void* event) = nullptr;
  // Slot 3: the audio state of a terminal, answered as three bytes.
  void (*audioState)(const Terminal& terminal, uint8_t out[3]) = nullptr;
  // Slots 4 to 7 belong to the colour commands.
  void (*slot4)() = nullptr;
  void (*slot5)() = nullptr;
  void (*slot6)() = nullptr;
  void (*slot7)() = nullptr;
};

// Installed before any terminal exists and read-only afterwards, so the loop
// thread reads it without a lock.
inline HostServices hostServices;

}  // namespace talvenrik
