#pragma once

#include <cstdint>
#include <memory>

#include "terminal/osc/effect_stream.h"
#include "terminal/osc/osc_state.h"
#include "terminal/owner/terminal_hooks.h"

namespace talvenrik {

// The owner's hooks, each a counted reference the terminal raises and
// lowers, with the switches the owner sets beside them: replies muted and
// the policy level its policy hook is told, and the printer and log sinks. They are the owner's, not the
// program's, so a full reset keeps the record whole.
struct OwnerHooks {
  TerminalHost* host = nullptr;
  TerminalClipboardHook* clipboardHook = nullptr;
  TerminalBellHook* bellHook = nullptr;
  TerminalValueHook* valueHook = nullptr;
  uint8_t repliesMuted = 0;
  TerminalNotifyHook* notifyHook = nullptr;
  TerminalImageHook* imageHook = nullptr;
  std::unique_ptr<EffectStream> effectStream;
  TerminalOscFallbackHook* oscFallbackHook = nullptr;
  TerminalFileAccess* fileAccess = nullptr;
  TerminalTriggerHook* triggerHook = nullptr;
  TerminalPolicyHook* policyHook = nullptr;
  uint8_t policyLevel = 0;
  TerminalOutputSink* printerSink = nullptr;
  TerminalOutputSink* logSink = nullptr;
  TerminalClearHook* clearHook = nullptr;
};

}  // namespace talvenrik
