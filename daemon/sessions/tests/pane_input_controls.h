#pragma once

// The control characters a pane's program takes now, read from its terminal
// modes as a client that sends them as keys would want them. No product path
// asks for them in this form; the tests keep the reading of the modes honest.

#include <cstdint>

#include "daemon/sessions/session.h"

namespace talvenrik {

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
inline PaneInputControls paneInputControls(Session& session) {
  PaneInputControls controls;
  controls.atPrompt = session.terminal ? session.terminal->atPrompt : 0;
  controls.sessionWord = session.inputControlsWord;
  TerminalModes modes;
  if (session.paneProcess) modes = session.paneProcess->info().terminalModes();
  if (!modes.valid) {
    controls.interruptChar = 3;   // Ctrl-C
    controls.quitChar = 28;       // Ctrl-backslash
    controls.suspendChar = 26;    // Ctrl-Z
    controls.eraseChar = 127;     // DEL
    controls.hasInterrupt = controls.hasQuit = controls.hasSuspend = controls.hasErase = 1;
    return controls;
  }
  controls.echoOff = modes.echo ? 0 : 1;
  controls.eraseChar = modes.eraseChar;
  controls.hasErase = modes.hasErase ? 1 : 0;
  if (modes.signals) {
    controls.interruptChar = modes.interruptChar;
    controls.hasInterrupt = modes.hasInterrupt ? 1 : 0;
    controls.quitChar = modes.quitChar;
    controls.hasQuit = modes.hasQuit ? 1 : 0;
    controls.suspendChar = modes.suspendChar;
    controls.hasSuspend = modes.hasSuspend ? 1 : 0;
  }
  return controls;
}

}  // namespace talvenrik
