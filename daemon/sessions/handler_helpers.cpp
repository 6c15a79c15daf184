#include "daemon/sessions/handler_helpers.h"

#include <cmath>

#include "daemon/sessions/session.h"

namespace talvenrik {

namespace {

// What a pane takes when its modes cannot be read.
constexpr uint8_t kDefaultInterrupt = 3;  // Ctrl-C
constexpr uint8_t kDefaultQuit = 28;      // Ctrl-backslash
constexpr uint8_t kDefaultSuspend = 26;   // Ctrl-Z
constexpr uint8_t kDefaultErase = 127;    // DEL

// 2^64 as a double: every double below it truncates into a u64.
constexpr double kU64Bound = 18446744073709551616.0;

}  // namespace

PaneInputControls paneInputControls(Session& session) {
  PaneInputControls controls;
  controls.atPrompt = session.terminal ? session.terminal->atPrompt : 0;
  controls.sessionWord = session.inputControlsWord;
  TerminalModes modes;
  if (session.paneProcess) modes = session.paneProcess->info().terminalModes();
  if (!modes.valid) {
    controls.interruptChar = kDefaultInterrupt;
    controls.quitChar = kDefaultQuit;
    controls.suspendChar = kDefaultSuspend;
    controls.eraseChar = kDefaultErase;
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

uint64_t jsonNumberMember(const JsonValue& value, std::string_view name) {
  const JsonValue* member = value.find(name);
  if (member == nullptr || member->kind != JsonKind::Number) return 0;
  // Converting a negative, non-finite or too large double is undefined.
  const double number = member->number;
  if (!std::isfinite(number) || number < 0.0 || number >= kU64Bound) return 0;
  return static_cast<uint64_t>(number);
}

}  // namespace talvenrik
