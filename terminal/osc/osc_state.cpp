#include "terminal/osc/osc_state.h"

#include <cstdlib>

namespace talvenrik {

ClipboardTransfer::~ClipboardTransfer() { releaseTransfer(); }

void ClipboardTransfer::releaseTransfer() noexcept {
  std::free(buffer);
  buffer = nullptr;
  length = 0;
}

}  // namespace talvenrik
