#pragma once

#include <cstdint>
#include <memory>

#include "core/text_buffer.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {

class Terminal;

// The OSC numbers a session allows and refuses, and whether its deny list
// overflowed (then every OSC is refused).
struct OscPolicyLists {
  int32_t allowed[64] = {};
  int32_t allowedCount = 0;
  int32_t refused[64] = {};
  int32_t refusedCount = 0;
  uint8_t refuseAll = 0;
};

// Desktop notifications and progress reports (OSC 9, OSC 666).
struct NotificationState {
  int32_t progressState = -1;
  int32_t progressValue = -1;
  uint64_t notificationCounter = 0;
};

// OSC 52: the session's clipboard switches, and a write sent in pieces.
struct ClipboardSwitches {
  uint8_t enabled = 1;
  uint8_t readMode = 0;   // 0 ask, 1 allow, 2 deny
  uint8_t writeMode = 0;  // 1 refuses every write
};

// OSC 5522 clipboard requests: the settings a full reset keeps and the
// transfer under way, whose buffer it frees.
struct ClipboardTransfer {
  uint8_t enabled = 0;
  uint32_t maximumBytes = 0;
  uint8_t* buffer = nullptr;  // malloc'd
  uint64_t length = 0;

  ClipboardTransfer() = default;
  ClipboardTransfer(const ClipboardTransfer&) = delete;
  ClipboardTransfer& operator=(const ClipboardTransfer&) = delete;
  ~ClipboardTransfer();
  void releaseTransfer() noexcept;
};

// The OSC 72 effect stream.
struct EffectStream {
  TextBuffer pending;
  uint8_t flags = 0;

  // Sends the stream's final replies through the terminal being reset,
  // empties its buffers and clears its flags. It acts on the terminal, so it
  // is defined with the terminal (terminal/parser/osc_terminal.cpp).
  static void reset(EffectStream& stream, Terminal& replyTarget);
};

// What shell integration sets through OSC 7, OSC 1337 and their kin.
struct ShellIntegrationState {
  int32_t commandStatus = -1;
  TextBuffer workingDirectory;
  TextBuffer remoteHost;
};

// The pane's tab colour (OSC 6): a set flag and three channels, all zero when
// cleared; the revision counts every change of the tab's appearance.
struct TabAppearance {
  uint8_t colourSet = 0;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint32_t revision = 0;
};

// Further settings the owner keeps with the terminal; a full reset keeps them.
struct OwnerSettings {
  uint32_t values[4] = {0, 0, 0, 0};
};

}  // namespace talvenrik
