// The control characters a pane's program takes now, as clients that send
// them as keys want them, with the terminal's prompt state beside them.

#include "daemon/daemon.h"

namespace talvenrik {

std::array<uint8_t, 16> PaneInputControls::summary() const {
  std::array<uint8_t, 16> bytes{echoOff, atPrompt, interruptChar, hasInterrupt,
                                quitChar, hasQuit,  suspendChar,   hasSuspend};
  for (size_t i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(sessionWord >> (8 * i));
  bytes[12] = eraseChar;
  bytes[13] = hasErase;
  return bytes;
}

PaneInputControls paneInputControls(Session& session) {
  PaneInputControls controls;
  controls.atPrompt = session.terminal ? session.terminal->atPrompt : 0;
  controls.sessionWord = session.inputControlsWord;
  TerminalModes modes;
  if (session.paneProcess) modes = session.paneProcess->info().terminalModes();
  // Without the line discipline's answer (no pane process, a closed master,
  // a failed query) the usual characters stand, echo on.
  if (!modes.valid) return controls;
  controls.echoOff = modes.echo ? 0 : 1;
  controls.eraseChar = modes.eraseChar;
  controls.hasErase = modes.hasErase ? 1 : 0;
  // A program that turned signals off (an editor in raw mode) takes these
  // characters as plain input.
  controls.interruptChar = modes.signals ? modes.interruptChar : 0;
  controls.hasInterrupt = modes.signals && modes.hasInterrupt ? 1 : 0;
  controls.quitChar = modes.signals ? modes.quitChar : 0;
  controls.hasQuit = modes.signals && modes.hasQuit ? 1 : 0;
  controls.suspendChar = modes.signals ? modes.suspendChar : 0;
  controls.hasSuspend = modes.signals && modes.hasSuspend ? 1 : 0;
  return controls;
}

}  // namespace talvenrik
