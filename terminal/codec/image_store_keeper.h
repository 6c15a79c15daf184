#pragma once

// Keeps the image store snapshot of one recorded or handed-over pane up to
// date, hashing only the images whose pixels changed since the last rebuild.

#include <cstdint>
#include <vector>

#include "terminal/graphics/image_store_snapshot.h"

namespace talvenrik {

class Terminal;

// What the keeper remembers of one slot so that it hashes its pixels again
// only once they changed.
struct ImageDigestMemo {
  const uint8_t* pixels = nullptr;
  uint64_t changeKey = 0;
  uint64_t byteSize = 0;
  uint8_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  ImageDigest digest{};
};

struct ImageStoreKeeper {
  const Terminal* terminal = nullptr;
  ImageDigestMemo memo[kImageSlots];
  ImageStoreSnapshot snapshot;  // generation 0 until the first rebuild
  std::vector<uint8_t> encoding;  // of `snapshot` with generation 1

  // Rebuilds the snapshot from the terminal's store; the generation rises by
  // one when the description changed. False, with the keeper as it was, when
  // the store cannot be described or the generation would pass 0xFFFFFFFF.
  [[nodiscard]] static bool refresh(ImageStoreKeeper& keeper);
  // Takes a recorded snapshot, with its own generation, when it describes
  // exactly the terminal's current images; else false and nothing changes.
  [[nodiscard]] static bool adopt(ImageStoreKeeper& keeper, const ImageStoreSnapshot& recorded);
};

// Mixes a slot's format, version, shown frame and size so that a change of
// any of them makes the keeper hash the pixels again.
[[nodiscard]] uint64_t imageChangeKey(const ImageSlot& slot) noexcept;

}  // namespace talvenrik
