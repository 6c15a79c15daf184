// OSC 72: the terminal's side of the effect stream, its permission and the
// sink through which the stream reaches the program and the owner.

#include <new>

#include "terminal/osc/terminal_capability.h"
#include "terminal/parser/effect_reply_sink.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Feeds OSC 72 text to an effect stream kept in the terminal's hooks between commands. Each call
// gets a temporary sink, which sends replies through writeLongReply and events through the image
// hook.
constexpr uint16_t kEffectCapability = capabilityKind(TerminalCapability::ReceivePointerActivity);

}  // namespace

bool TerminalEffectReplySink::write(const uint8_t* bytes, size_t length) {
  return terminal.writeLongReply(kEffectCapability, bytes, length);
}

bool TerminalEffectReplySink::accepts(const EffectEvent& event) {
  TerminalImageHook* hook = terminal.hooks.imageHook;
  if (hook == nullptr) return false;
  const EffectCommand& c = event.command;
  // End events, and commands of type A or of type o with x equal to 2, are posted even when the
  // capability is denied; other events need it each time.
  const bool always = event.kind == static_cast<uint8_t>(EffectEventKind::incomingEnd) ||
                      event.kind == static_cast<uint8_t>(EffectEventKind::outgoingEnd) ||
                      (event.kind == static_cast<uint8_t>(EffectEventKind::command) &&
                       (c.type == 'A' || (c.type == 'o' && c.hasX && c.x == 2)));
  if (!always && !terminal.isOscAllowed(kEffectCapability, 0, nullptr)) return false;
  return hook->post(event);
}

void Terminal::oscEffects(int64_t length, const char* text) {
  if (!isOscAllowed(kEffectCapability, 0, nullptr)) return;
  if (!hooks.effectStream) {
    // Created by the first permitted command; if allocation fails, that command is dropped and the
    // next one tries again.
    hooks.effectStream.reset(new (std::nothrow) EffectStream);
    if (!hooks.effectStream) return;
  }
  TerminalEffectReplySink sink(*this);
  hooks.effectStream->handleCommand(text, static_cast<size_t>(length), sink);
}

}  // namespace talvenrik
