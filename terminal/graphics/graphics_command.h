#pragma once

// One graphics-protocol command (APC "G" keys ; payload) as a record, and the
// state of a payload sent in chunks.

#include <cstddef>
#include <cstdint>

#include "core/byte_buffer.h"

namespace talvenrik {

struct GraphicsCommand {
  uint8_t action = 't';
  uint8_t medium = 'd';
  uint8_t deleteSpec = 0;
  uint8_t compression = 0;
  int32_t format = 32;
  int32_t width = 0;
  int32_t height = 0;
  int32_t size = 0;
  uint32_t imageId = 0;
  int32_t imageNumber = 0;
  int32_t placementId = 0;
  int32_t quiet = 0;
  int32_t more = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  int32_t cellOffsetX = 0;
  int32_t cellOffsetY = 0;
  int32_t sourceX = 0;
  int32_t sourceY = 0;
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  int32_t zIndex = 0;
  bool hasZIndex = false;
  int32_t cursorPolicy = 0;
  int32_t virtualPlacement = 0;
  bool hasImageId = false;
  bool hasImageNumber = false;
  bool hasPlacementId = false;
  bool hasAction = false;
};

// What parsing one APC string yields beside the command.
struct ParsedGraphicsString {
  GraphicsCommand command;
  bool hasSeparator = false;
  // Any of f, o, s, t, v, S was given, in any form.
  bool transmissionKeysGiven = false;
  const char* payload = "";
  size_t payloadLength = 0;
};

// Parses the string after its "G" (`text` NUL-terminated; separators are
// overwritten with NUL). Malformed items are skipped.
[[nodiscard]] ParsedGraphicsString parseGraphicsCommand(char* text, size_t length) noexcept;

inline constexpr int32_t kGraphicsChunkLimit = 0x4000000;  // 64 MiB

// A payload arriving in several strings: the first string's command and the
// bytes so far.
struct GraphicsTransfer {
  bool active = false;
  GraphicsCommand saved;
  ByteBuffer chunks;

  // Frees large storage, keeps small so short transfers reuse it.
  void releaseChunks() noexcept;
};

}  // namespace talvenrik
