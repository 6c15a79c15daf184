#pragma once

#include "terminal/osc/effect_stream.h"

namespace talvenrik {

class Terminal;

// The OSC 72 stream's way to one terminal: replies through the long-reply
// writer under the pointer-activity capability, events to the owner's image
// hook. Made for one call.
class TerminalEffectReplySink final : public EffectReplySink {
 public:
  explicit TerminalEffectReplySink(Terminal& terminal) : terminal(terminal) {}
  bool write(const uint8_t* bytes, size_t length) override;
  // The ends of exchanges and the program's withdrawals always reach the
  // owner; everything else only while the policy lets the program report.
  bool accepts(const EffectEvent& event) override;

 private:
  Terminal& terminal;
};

}  // namespace talvenrik
