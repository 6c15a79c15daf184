#pragma once

// Payload bytes to pixels: zlib inflation under a size limit, PNG with its
// header checked before any decoding, and uncompressed TIFF for inline
// images. Nothing here touches a store or a descriptor.

#include <cstddef>
#include <cstdint>

#include "terminal/graphics/image_store.h"

namespace talvenrik {

// The PNG pixels and their filtered rows must fit this much together.
inline constexpr uint64_t kPngWorkArea = 0x8001000;

// Owned bytes, or a reply text saying why there are none.
struct PayloadResult {
  bool ok = false;
  PixelBuffer data;
  int32_t length = 0;
  const char* error = "";

  [[nodiscard]] static PayloadResult failure(const char* text) noexcept {
    PayloadResult r;
    r.error = text;
    return r;
  }
};

// Compression 'z' inflates a zlib stream (Adler-32 checked) into at most
// `maximum` bytes; 0 copies at most `maximum` bytes; other letters are refused.
[[nodiscard]] PayloadResult inflateImagePayload(uint8_t compression, const uint8_t* bytes, size_t length,
                                                int64_t maximum) noexcept;
// Inflates a zlib stream into exactly `out` of `capacity` bytes at most;
// the inflated length, or -1 on any error (including output that overflows).
[[nodiscard]] int64_t inflateInto(const uint8_t* bytes, size_t length, uint8_t* out, size_t capacity) noexcept;

enum class PngStatus : uint8_t {
  Ok = 0,
  BadSignature = 1,
  BadChunk = 2,
  BadHeader = 3,
  Unsupported = 4,
  TooLarge = 5,
  DecodeFailed = 6,
  BadFilter = 7,
  Malformed = 8,
  Truncated = 9,
};

struct PngCheckResult {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t colourType = 0;     // 2 RGB, 6 RGBA
  uint8_t bytesPerPixel = 0;  // 3 or 4
  uint8_t* pixels = nullptr;  // into the caller's area
  uint64_t byteSize = 0;
  PngStatus status = PngStatus::Malformed;
};

// Walks the chunks and checks the header. With `area` null only checks
// (status Ok means it would decode as far as the header tells); otherwise
// decodes into `area` when the pixels fit its `capacity` bytes.
[[nodiscard]] PngCheckResult decodePngChecked(const uint8_t* bytes, size_t length, uint8_t* area,
                                              size_t capacity) noexcept;

// Decoded pixels of a payload (PNG only: no other decoder is installed).
struct DecodedImage {
  bool ok = false;
  PixelBuffer pixels;
  uint64_t byteSize = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;  // 24 or 32
};
[[nodiscard]] DecodedImage decodeImagePayload(const uint8_t* bytes, size_t length) noexcept;

// A PNG or an uncompressed RGB TIFF as RGBA pixels.
[[nodiscard]] DecodedImage decodeInlineImage(const uint8_t* bytes, size_t length) noexcept;

// One TIFF directory value: entry type 3 (SHORT) or 4 (LONG), read in the
// file's byte order from the value field or at the offset it holds.
[[nodiscard]] bool readTiffValue(const uint8_t* input, size_t length, bool bigEndian, uint16_t type, uint32_t count,
                                 const uint8_t* valueField, uint32_t index, uint32_t& value) noexcept;

}  // namespace talvenrik
