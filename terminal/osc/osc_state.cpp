#include "terminal/osc/osc_state.h"

#include <cstdlib>

#include "terminal/parser/terminal.h"

namespace talvenrik {

ClipboardTransfer::~ClipboardTransfer() { releaseTransfer(); }

void ClipboardTransfer::releaseTransfer() noexcept {
  std::free(buffer);
  buffer = nullptr;
  length = 0;
}

void EffectStream::reset(EffectStream& stream, Terminal& replyTarget) {
  (void)replyTarget;  // the stream keeps no unanswered request yet
  stream.pending = TextBuffer{};
  stream.flags = 0;
}

}  // namespace talvenrik
