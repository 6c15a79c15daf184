#pragma once

#include <cstdint>
#include <string_view>

#include "core/json_value.h"

namespace talvenrik {

struct Session;

// The control characters a pane's program takes now, for clients that send
// them as keys.
struct PaneInputControls {
  uint8_t echoOff = 0;
  uint8_t atPrompt = 0;
  uint8_t interruptChar = 0;
  uint8_t hasInterrupt = 0;
  uint8_t quitChar = 0;
  uint8_t hasQuit = 0;
  uint8_t suspendChar = 0;
  uint8_t hasSuspend = 0;
  uint32_t sessionWord = 0;  // the session's own value, carried through
  uint8_t eraseChar = 0;
  uint8_t hasErase = 0;
};

// From the pane's terminal modes; without them (no pane process, a closed
// master) the usual Ctrl-C, Ctrl-\, Ctrl-Z and DEL with echo on.
[[nodiscard]] PaneInputControls paneInputControls(Session& session);

// A whole non-negative number member of a request's parameters, truncated
// toward zero; 0 for a member that is missing, of another type, negative,
// not finite or too large for a u64.
[[nodiscard]] uint64_t jsonNumberMember(const JsonValue& value, std::string_view name);

}  // namespace talvenrik
