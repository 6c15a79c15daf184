#pragma once

#include <cstdint>

namespace talvenrik {

// The tmux control-mode reader kept inside every terminal. It is a plain value
// without pointers into its terminal, so a full reset copies it out and back.
struct TmuxControlParser {
  uint8_t active = 0;       // control mode was recognised on the pane
  int32_t paneNumber = -1;  // pane of the %output notification being delivered
};

}  // namespace talvenrik
