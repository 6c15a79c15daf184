#include "terminal/decoding/utf8_run.h"

namespace talvenrik {

int32_t decodeUtf8Run(const uint8_t* bytes, int32_t length, uint32_t* out, int32_t maxCodePoints,
                      int32_t* consumedOut) noexcept {
  int32_t i = 0;
  int32_t n = 0;
  if (bytes && out) {
    while (n < maxCodePoints && i < length) {
      const int32_t used = decodeUtf8Character(bytes + i, length - i, out + n);
      if (used == 0) break;
      ++n;
      i += used;
    }
  }
  if (consumedOut) *consumedOut = i;
  return n;
}

}  // namespace talvenrik
