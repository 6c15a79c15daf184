/*
 * Turns image payloads into pixel buffers: it inflates zlib data, decodes PNG through libspng and
 * reads uncompressed TIFF itself. A PNG passes through decodePngChecked twice, first without an
 * area to learn its size, then with a buffer allocated from that size. decodeImagePayload keeps
 * the file's own three or four channels, while decodeInlineImage also accepts TIFF and hands back
 * RGBA. Image dimensions are checked before pixels are allocated. Failures come back as a status,
 * as -1 or as a result whose ok is not set.
 */
#include "terminal/graphics/image_decode.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace talvenrik {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// 64 MiB, counted over the rows as they leave zlib, each with its filter byte.
constexpr uint64_t kMaxFilteredBytes = 0x4000000;
constexpr uint64_t kMaxDecodedBytes = 0x4000000;
// At four bytes a pixel this is 64 MiB of RGBA, for example 4096 × 4096.
constexpr uint64_t kMaxInlinePixels = 16777216;
constexpr size_t kAncillaryChunkLimit = 16 << 20;

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Does no bounds check: the caller must have shown that both bytes are inside the input.
uint32_t read16(const uint8_t* p, bool big) {
  return big ? (uint32_t{p[0]} << 8) | p[1] : (uint32_t{p[1]} << 8) | p[0];
}

uint32_t read32(const uint8_t* p, bool big) {
  return big ? bigEndian32(p) : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Owns the libspng context, so that each early return in decodeFrame frees it. Copying is off
// because two owners would free it twice. ctx is null when the allocation failed and has to be
// tested before use.
struct SpngContext {
  spng_ctx* ctx;
  explicit SpngContext(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngContext() {
    if (ctx != nullptr) spng_ctx_free(ctx);
  }
  SpngContext(const SpngContext&) = delete;
  SpngContext& operator=(const SpngContext&) = delete;
};

// Bad filters and data that ends early keep a status of their own; other libspng errors are
// reported as one.
PngStatus decoderStatus(int error) {
  switch (error) {
    case SPNG_EFILTER: return PngStatus::BadFilter;
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT: return PngStatus::Truncated;
    default: return PngStatus::DecodeFailed;
  }
}

// The header's own checks, from the IHDR data.
PngStatus checkHeader(const uint8_t* data, PngCheckResult& result) {
  // The caller has made sure that data holds the 13 bytes of an IHDR.
  const uint32_t width = bigEndian32(data);
  const uint32_t height = bigEndian32(data + 4);
  // PNG sizes are 31-bit and not zero, so these values break the format itself. This test comes
  // before the next one so that they are reported as a bad header, not as an unsupported image.
  if (width == 0 || height == 0 || width >= 0x80000000u || height >= 0x80000000u) return PngStatus::BadHeader;
  const uint8_t depth = data[8];
  const uint8_t colourType = data[9];
  // What remains is 8-bit RGB (2) or RGBA (6), not interlaced, with sides of at most 32767.
  if (width > 32767 || height > 32767 || depth != 8 || (colourType != 2 && colourType != 6) || data[10] != 0 ||
      data[11] != 0 || data[12] != 0) {
    return PngStatus::Unsupported;
  }
  const uint64_t bytesPerPixel = colourType == 2 ? 3 : 4;
  // Each row starts with a filter byte: 100 × 10 in RGB gives 10 × 301 = 3010 bytes.
  const uint64_t filtered = uint64_t{height} * (uint64_t{width} * bytesPerPixel + 1);
  if (filtered > kMaxFilteredBytes) return PngStatus::Unsupported;
  const uint64_t pixels = uint64_t{width} * height * bytesPerPixel;
  // The pixels and the filtered rows count together against the work area: 3000 + 3010 bytes in
  // that example.
  if (pixels + filtered > kPngWorkArea) return PngStatus::TooLarge;
  result.width = static_cast<int32_t>(width);
  result.height = static_cast<int32_t>(height);
  result.colourType = colourType;
  result.bytesPerPixel = static_cast<uint8_t>(bytesPerPixel);
  result.byteSize = pixels;
  return PngStatus::Ok;
}

// Expects the size and colour type that checkHeader left in result. The checks below make libspng
// agree with them before it writes a byte into area.
PngStatus decodeFrame(const uint8_t* bytes, size_t length, PngCheckResult& result, uint8_t* area, size_t capacity) {
  if (result.byteSize > capacity) return PngStatus::TooLarge;
  // Chunk CRCs and the zlib checksum are not what makes a picture right:
  // a PNG with a damaged checksum still shows.
  SpngContext decoder(SPNG_CTX_IGNORE_ADLER32);
  if (decoder.ctx == nullptr) return PngStatus::DecodeFailed;
  // Ancillary chunks (compressed text above all) get a small allowance: they
  // never reach the pixels, and left alone the decoder inflates whatever
  // text a program packs in, gigabytes from a few megabytes of payload.
  if (spng_set_crc_action(decoder.ctx, SPNG_CRC_USE, SPNG_CRC_USE) != 0 ||
      spng_set_chunk_limits(decoder.ctx, std::min<size_t>(length, 0x7FFFFFFF), kAncillaryChunkLimit) != 0 ||
      spng_set_png_buffer(decoder.ctx, bytes, length) != 0) {
    return PngStatus::DecodeFailed;
  }
  spng_ihdr ihdr{};
  if (const int error = spng_get_ihdr(decoder.ctx, &ihdr); error != 0) return decoderStatus(error);
  // The buffer was sized from our own reading of the header, so the decoder must have read the
  // same dimensions.
  if (ihdr.width != static_cast<uint32_t>(result.width) || ihdr.height != static_cast<uint32_t>(result.height)) {
    return PngStatus::BadHeader;
  }
  const int format = result.colourType == 2 ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8;
  size_t size = 0;
  if (const int error = spng_decoded_image_size(decoder.ctx, format, &size); error != 0) return decoderStatus(error);
  // spng_decode_image gets this size as the room it has. Being equal to byteSize, which was
  // compared with capacity above, it cannot reach past the area.
  if (size != result.byteSize) return PngStatus::TooLarge;
  if (const int error = spng_decode_image(decoder.ctx, area, size, format, 0); error != 0) {
    return decoderStatus(error);
  }
  result.pixels = area;
  return PngStatus::Ok;
}

}  // namespace

// Returns the number of bytes written, or -1. After a failure, out may already hold part of the
// output, so its contents mean nothing.
int64_t inflateInto(const uint8_t* bytes, size_t length, uint8_t* out, size_t capacity) noexcept {
  // Every caller's limits lie far below what zlib counts in one call.
  if (length > std::numeric_limits<uInt>::max() || capacity > std::numeric_limits<uInt>::max()) return -1;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return -1;
  // zlib's field is not const, but inflate only reads from the input.
  stream.next_in = const_cast<Bytef*>(bytes);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(capacity);
  // One finishing call: anything but the stream's end (output that does not
  // fit, input that stops short, a bad stream or checksum) is a failure.
  const int status = inflate(&stream, Z_FINISH);
  // avail_out counts down as output is written: 100 bytes of room with 40 left means 60 produced.
  const size_t produced = capacity - stream.avail_out;
  inflateEnd(&stream);
  return status == Z_STREAM_END ? static_cast<int64_t>(produced) : -1;
}

// Compression is either 'z' for a zlib stream or 0 for bytes to copy as they are. The maximum
// bounds the output in both cases.
PayloadResult inflateImagePayload(uint8_t compression, const uint8_t* bytes, size_t length, int64_t maximum) noexcept {
  if (maximum < 1) return PayloadResult::failure("EINVAL:invalid max length");
  if (compression == 'z') {
    PayloadResult result;
    // The inflated size is not known beforehand, so the buffer takes the whole maximum, and length
    // tells how much of it is filled.
    result.data = allocatePixels(static_cast<size_t>(maximum));
    if (!result.data) return PayloadResult::failure("ENOMEM:allocation failed");
    const int64_t inflated = inflateInto(bytes, length, result.data.get(), static_cast<size_t>(maximum));
    if (inflated < 0) return PayloadResult::failure("EINVAL:zlib inflate failed");
    result.ok = true;
    result.length = static_cast<int32_t>(inflated);
    return result;
  }
  if (compression != 0) return PayloadResult::failure("ENOTSUP:unsupported compression");
  if (length > static_cast<uint64_t>(maximum)) return PayloadResult::failure("EINVAL:payload too large");
  PayloadResult result;
  result.data = allocatePixels(length);
  if (!result.data) return PayloadResult::failure("ENOMEM:allocation failed");
  // memcpy must not be given a null pointer even for zero bytes, and an empty payload may come
  // with one.
  if (length > 0) std::memcpy(result.data.get(), bytes, length);
  result.ok = true;
  result.length = static_cast<int32_t>(length);
  return result;
}

// Walks the chunks up to the first IEND and decodes there, or stops with Ok if area is null.
// Without an area the compressed data is not looked at, so a file that passes the first call can
// still fail the second.
PngCheckResult decodePngChecked(const uint8_t* bytes, size_t length, uint8_t* area, size_t capacity) noexcept {
  PngCheckResult result;
  // Each exit goes through here, so a failed result never carries a pixel pointer.
  auto finish = [&result](PngStatus status) {
    result.status = status;
    if (status != PngStatus::Ok) result.pixels = nullptr;
    return result;
  };
  if (length < 8 || std::memcmp(bytes, kPngSignature, 8) != 0) return finish(PngStatus::BadSignature);
  if (length <= 15) return finish(PngStatus::Malformed);
  bool haveHeader = false;
  bool haveData = false;
  size_t offset = 8;
  // offset never passes length, because a chunk that would reach beyond the end is refused below,
  // so the subtraction cannot wrap.
  while (length - offset >= 8) {
    const uint32_t chunkLength = bigEndian32(bytes + offset);
    const uint8_t* type = bytes + offset + 4;
    // The 12 are the length, type and CRC fields of four bytes each. An IHDR of 13 bytes takes 25,
    // so the next chunk starts at 8 + 25 = 33.
    if (chunkLength >= 0x80000000u || uint64_t{chunkLength} + 12 > length - offset) return finish(PngStatus::BadChunk);
    const uint8_t* data = bytes + offset + 8;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      // A second IHDR is refused, as it could change the size after the first was accepted.
      if (chunkLength != 13 || haveHeader) return finish(PngStatus::BadHeader);
      if (const PngStatus status = checkHeader(data, result); status != PngStatus::Ok) return finish(status);
      haveHeader = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (!haveHeader) return finish(PngStatus::Malformed);
      haveData = true;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      if (!haveHeader) return finish(PngStatus::Malformed);
      if (!haveData) return finish(PngStatus::Truncated);
      if (area == nullptr) return finish(PngStatus::Ok);
      return finish(decodeFrame(bytes, length, result, area, capacity));
    }
    offset += size_t{chunkLength} + 12;
  }
  // The input ran out before an IEND.
  return finish(PngStatus::Malformed);
}

DecodedImage decodeImagePayload(const uint8_t* bytes, size_t length) noexcept {
  DecodedImage image;
  // The header tells the size: only the pixels' exact bytes are allocated,
  // and the decoder writes into them directly.
  const PngCheckResult header = decodePngChecked(bytes, length, nullptr, 0);
  if (header.status != PngStatus::Ok || header.byteSize < 1 || header.byteSize > kMaxDecodedBytes) return image;
  image.pixels = allocatePixels(header.byteSize);
  if (!image.pixels) return image;
  const PngCheckResult decoded = decodePngChecked(bytes, length, image.pixels.get(), header.byteSize);
  // The buffer may be partly written by now, so it is dropped instead of being returned with ok
  // unset.
  if (decoded.status != PngStatus::Ok) {
    image.pixels.reset();
    return image;
  }
  image.ok = true;
  image.byteSize = decoded.byteSize;
  image.width = decoded.width;
  image.height = decoded.height;
  // The format is the number of bits in a pixel.
  image.format = decoded.colourType == 2 ? 24 : 32;
  return image;
}

// Reads one value of a TIFF entry, either a SHORT (3) or a LONG (4). It checks the bytes against
// the input but not index against count, so callers that step through an array bound the index
// themselves.
bool readTiffValue(const uint8_t* input, size_t length, bool bigEndian, uint16_t type, uint32_t count,
                   const uint8_t* valueField, uint32_t index, uint32_t& value) noexcept {
  const uint64_t size = type == 3 ? 2 : type == 4 ? 4 : 0;
  if (size == 0) return false;
  const uint8_t* at = nullptr;
  // Values that need more than four bytes lie elsewhere, and the field holds their offset. Three
  // SHORTs take 6 bytes, so index 2 is read at offset + 4. The sum is made in 64 bits, so a large
  // offset cannot wrap round the length check.
  if (uint64_t{count} * size > 4) {
    const uint64_t offset = read32(valueField, bigEndian) + uint64_t{index} * size;
    if (offset + size > length) return false;
    at = input + offset;
  } else {
    // Smaller arrays sit in the field itself, which has room for two SHORTs or one LONG.
    if ((uint64_t{index} + 1) * size > 4) return false;
    at = valueField + index * size;
  }
  value = size == 2 ? read16(at, bigEndian) : read32(at, bigEndian);
  return true;
}

namespace {

// value points at the entry's 4-byte field inside the input and owns nothing.
struct TiffEntry {
  bool present = false;
  uint16_t type = 0;
  uint32_t count = 0;
  const uint8_t* value = nullptr;
};

DecodedImage decodeTiff(const uint8_t* bytes, size_t length, bool big) {
  DecodedImage image;
  // Reads bytes 4 to 7, so the caller must have checked that there are at least 8.
  const uint32_t directory = read32(bytes + 4, big);
  if (uint64_t{directory} + 1 >= length || length - directory < 2) return image;
  const uint32_t entryCount = read16(bytes + directory, big);
  // The whole directory has to fit: a count of two bytes, then 12 for each entry. Ten entries at
  // offset 8 need 8 + 2 + 120 = 130 bytes.
  if (entryCount == 0 || uint64_t{directory} + 2 + uint64_t{entryCount} * 12 > length) return image;

  enum Tag { Width, Height, Bits, Compression, Photometric, Offsets, Samples, RowsPerStrip, ByteCounts, Planar, Tags };
  // In the order of the enum above, which is used as the index; a new tag has to go into the same
  // place in both.
  static constexpr uint16_t kTags[Tags] = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284};
  TiffEntry entries[Tags];
  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint8_t* e = bytes + directory + 2 + i * 12;
    const uint32_t tag = read16(e, big);
    for (int t = 0; t < Tags; ++t) {
      // If a tag comes twice, the later entry wins.
      if (kTags[t] == tag) entries[t] = {true, static_cast<uint16_t>(read16(e + 2, big)), read32(e + 4, big), e + 8};
    }
  }
  // A missing tag gives the fallback and succeeds, while one that is present but cannot be read
  // fails.
  auto valueOf = [&](Tag tag, uint32_t index, uint32_t fallback, uint32_t& out) {
    const TiffEntry& e = entries[tag];
    if (!e.present) {
      out = fallback;
      return true;
    }
    return readTiffValue(bytes, length, big, e.type, e.count, e.value, index, out);
  };
  uint32_t width = 0, height = 0, compression = 0, photometric = 0, samples = 0, planar = 0, rowsPerStrip = 0;
  // The order matters: height is the fallback for RowsPerStrip and must have been read before it.
  // A missing width or height becomes 0 and is refused below.
  if (!valueOf(Width, 0, 0, width) || !valueOf(Height, 0, 0, height) || !valueOf(Compression, 0, 1, compression) ||
      !valueOf(Photometric, 0, 2, photometric) || !valueOf(Samples, 0, 1, samples) ||
      !valueOf(Planar, 0, 1, planar) || !valueOf(RowsPerStrip, 0, height, rowsPerStrip)) {
    return image;
  }
  if (width == 0 || height == 0 || width > 32767 || height > 32767 || compression != 1 || planar != 1 ||
      photometric != 2 || (samples != 3 && samples != 4) || !entries[Offsets].present ||
      !entries[ByteCounts].present) {
    return image;
  }
  if (entries[Bits].present) {
    for (uint32_t i = 0; i < std::min(entries[Bits].count, samples); ++i) {
      uint32_t bits = 0;
      if (!valueOf(Bits, i, 8, bits) || bits != 8) return image;
    }
  }
  const uint64_t pixelCount = uint64_t{width} * height;
  if (pixelCount * 4 > kPngWorkArea || pixelCount > kMaxInlinePixels) return image;
  // A strip height of 0 or more than the image means one strip for the whole image.
  const uint32_t rows = rowsPerStrip >= 1 && rowsPerStrip <= height ? rowsPerStrip : height;
  // Rounded up: 10 rows in strips of 4 give (10 + 3) / 4 = 3 strips, the last with 2 rows.
  const uint32_t strips = (height + rows - 1) / rows;
  // Keeps the strip index below both counts, which readTiffValue does not check.
  if (strips > entries[Offsets].count || strips > entries[ByteCounts].count) return image;

  PixelBuffer pixels = allocatePixels(pixelCount * 4);
  if (!pixels) return image;
  const uint64_t rowBytes = uint64_t{width} * samples;
  for (uint32_t strip = 0; strip < strips; ++strip) {
    uint32_t offset = 0, byteCount = 0;
    if (!valueOf(Offsets, strip, 0, offset) || !valueOf(ByteCounts, strip, 0, byteCount)) return image;
    const uint32_t first = strip * rows;
    const uint32_t inStrip = std::min(rows, height - first);
    // All rows of the strip must lie inside the file before the copy starts. Returning here frees
    // the half-filled buffer, as image has not received it yet.
    if (uint64_t{offset} + inStrip * rowBytes > length) return image;
    const uint8_t* source = bytes + offset;
    uint8_t* target = pixels.get() + uint64_t{first} * width * 4;
    for (uint64_t p = 0; p < uint64_t{inStrip} * width; ++p, source += samples, target += 4) {
      target[0] = source[0];
      target[1] = source[1];
      target[2] = source[2];
      // Three-sample files have no alpha, so their pixels become opaque.
      target[3] = samples == 4 ? source[3] : 255;
    }
  }
  image.ok = true;
  image.pixels = std::move(pixels);
  image.byteSize = pixelCount * 4;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.format = 32;
  return image;
}

// RGB rows widened to RGBA in place, from the end backwards.
void widenToRgba(uint8_t* pixels, uint64_t pixelCount) {
  // Going backwards, pixel i writes from byte 4i up, while the pixels not yet read end below 3i.
  // Going forwards, pixel 0 would overwrite the red of pixel 1 at byte 3.
  for (uint64_t i = pixelCount; i-- > 0;) {
    // All three are read first, because for small i the two places overlap: pixel 1 moves from
    // bytes 3–5 to 4–7.
    const uint8_t r = pixels[i * 3], g = pixels[i * 3 + 1], b = pixels[i * 3 + 2];
    pixels[i * 4] = r;
    pixels[i * 4 + 1] = g;
    pixels[i * 4 + 2] = b;
    pixels[i * 4 + 3] = 255;
  }
}

}  // namespace

// The first bytes choose the decoder: "II" or "MM" followed by 42 in that byte order is TIFF, and
// the rest is tried as PNG.
DecodedImage decodeInlineImage(const uint8_t* bytes, size_t length) noexcept {
  if (length >= 8 && ((bytes[0] == 'I' && bytes[1] == 'I' && read16(bytes + 2, false) == 42) ||
                      (bytes[0] == 'M' && bytes[1] == 'M' && read16(bytes + 2, true) == 42))) {
    return decodeTiff(bytes, length, bytes[0] == 'M');
  }
  DecodedImage image;
  const PngCheckResult header = decodePngChecked(bytes, length, nullptr, 0);
  if (header.status != PngStatus::Ok) return image;
  const uint64_t pixelCount = uint64_t{static_cast<uint32_t>(header.width)} * static_cast<uint32_t>(header.height);
  // Needed besides the header's own limits: 5000 × 4000 in RGB filters to 60004000 bytes, within
  // that cap, but has 20000000 pixels.
  if (pixelCount > kMaxInlinePixels) return image;
  // Room for RGBA even when the file is RGB: it is widened where it lies.
  image.pixels = allocatePixels(pixelCount * 4);
  if (!image.pixels) return image;
  const PngCheckResult decoded = decodePngChecked(bytes, length, image.pixels.get(), pixelCount * 4);
  if (decoded.status != PngStatus::Ok || decoded.width < 1 || decoded.height < 1) {
    image.pixels.reset();
    return image;
  }
  // RGB pixels fill the first three quarters of the buffer at this point; RGBA ones are already in
  // place.
  if (decoded.bytesPerPixel == 3) widenToRgba(image.pixels.get(), pixelCount);
  image.ok = true;
  image.byteSize = pixelCount * 4;
  image.width = decoded.width;
  image.height = decoded.height;
  image.format = 32;
  return image;
}

}  // namespace talvenrik
