#pragma once

#include <cstddef>
#include <cstdint>

#include "core/json_value.h"
#include "rpc/json_rpc.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

// Hands bytes to the pane's program as input; the session builds it over its
// pane process, and a session without one leaves `write` empty, so that the
// bytes are dropped.
struct PaneWriter {
  void (*write)(void* context, const uint8_t* bytes, size_t length) = nullptr;
  void* context = nullptr;

  void send(const uint8_t* bytes, size_t length) const {
    if (write != nullptr) write(context, bytes, length);
  }
};

// The prompt-mark bit of a row that holds a prompt the shell committed.
inline constexpr uint8_t kCommittedPromptMark = 0x10;

// The absolute row (scrollback lines first, then the screen rows) of the
// nearest row above `row` whose marks carry kCommittedPromptMark; -1 when none
// does or there is no terminal.
[[nodiscard]] int32_t findPreviousMarkRow(Terminal* terminal, int32_t row);

// Empties the history and the screen, keeping the cursor line at the top, when
// the primary screen scrolls as a whole; in every case sends a form feed so
// that the shell redraws its prompt.
void clearKeepingPromptLine(Terminal* terminal, const PaneWriter& writer);

// Serves pane.clear: "buffer", "scrollback", "screen", anything else as
// "previous-mark". Fills `reply` with {"pane","command"} and returns it; the
// caller then marks the session's output changed so that clients see the
// result.
JsonValue& paneClear(JsonValue& reply, Terminal& terminal, const PaneWriter& writer, uint32_t pane,
                     const JsonRpcRequest& request);

}  // namespace talvenrik
