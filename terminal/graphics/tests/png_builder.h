/*
 * Builds small image files in memory, appending bytes front to back to a vector. makePng turns
 * pixels into filtered rows, compresses them and wraps header and data through putChunk; makeTiff
 * writes a fixed directory followed by the raw pixels. The options and parameters can also make
 * headers that disagree with the data, bad checksums or cut-off files, for testing how a decoder
 * refuses them. base64 turns the bytes into text.
 */
#pragma once

// Test images made on the spot: PNG and TIFF bytes built with zlib, so no
// sample file from elsewhere is needed.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvenrik::test_images {

inline void putBig32(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first, as PNG stores its integers: 0x01020304 becomes 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void putChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data,
                     bool goodCrc = true) {
  putBig32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so its start is taken after the
  // length is written.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  // Flipping fixed bits makes sure the stored value differs from the right one, whatever the data.
  if (!goodCrc) crc ^= 0xDEADBEEF;
  putBig32(out, static_cast<uint32_t>(crc));
}

inline std::vector<uint8_t> zlibCompress(const std::vector<uint8_t>& raw) {
  // compressBound gives the worst-case size, so the output always has room; compress2 then sets
  // size to the bytes really written and the vector is cut to that.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  out.resize(size);
  return out;
}

// The pixels (RGB or RGBA rows) as filter-0 scanlines.
inline std::vector<uint8_t> scanlines(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                      uint32_t bytesPerPixel, uint8_t filter = 0) {
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; ++y) {
    // Only the filter byte changes with the argument; the samples are never transformed to match
    // it. A 2 x 2 RGB image of 12 bytes becomes 14.
    raw.push_back(filter);
    const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y * width * bytesPerPixel);
    raw.insert(raw.end(), row, row + width * bytesPerPixel);
  }
  return raw;
}

struct PngOptions {
  // Like interlace, this goes into the header only: the rows are still written as 8-bit samples
  // without interlacing.
  uint8_t bitDepth = 8;
  uint8_t interlace = 0;
  uint8_t filter = 0;  // the filter byte of every row (above 4 is invalid)
  bool goodCrc = true;
  bool withIend = true;
};

// An 8-bit RGB (colour type 2) or RGBA (6) PNG of the pixels.
inline std::vector<uint8_t> makePng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                    bool alpha, PngOptions options = {}) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> header;
  putBig32(header, width);
  putBig32(header, height);
  header.push_back(options.bitDepth);
  header.push_back(alpha ? 6 : 2);
  // Compression method and filter method; 0 is the only value PNG defines for either.
  header.push_back(0);
  header.push_back(0);
  header.push_back(options.interlace);
  putChunk(out, "IHDR", header);
  // A bad checksum is put on the data chunk alone, so the header still reads correctly.
  putChunk(out, "IDAT", zlibCompress(scanlines(pixels, width, height, alpha ? 4 : 3, options.filter)),
           options.goodCrc);
  if (options.withIend) putChunk(out, "IEND", {});
  return out;
}

// A test pattern: byte i of the pixels is (i * 7 + seed) & 0xFF.
inline std::vector<uint8_t> pattern(size_t bytes, uint8_t seed = 1) {
  std::vector<uint8_t> out(bytes);
  // Because 7 is odd, 256 bytes in a row are all different before the pattern repeats, which makes
  // shifted or swapped bytes show up.
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
  return out;
}

// A one-strip uncompressed RGB (3 samples) or RGBA (4) TIFF, little-endian.
inline std::vector<uint8_t> makeTiff(const std::vector<uint8_t>& pixels, uint16_t width, uint16_t height,
                                     uint16_t samples, uint16_t compression = 1, uint16_t bits = 8) {
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint16_t entries = 9;
  // File header, entry count, nine entries of 12 bytes and the offset of the next directory: 8 + 2
  // + 108 + 4 = 122. The number of entry calls below must match entries, or this offset points at
  // the wrong byte.
  const uint32_t dataOffset = 8 + 2 + entries * 12 + 4;
  put16(entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(tag);
    put16(type);
    put32(count);
    // A single 16-bit value sits in the first two bytes of the four-byte field and the rest is
    // padding.
    if (type == 3 && count == 1) {
      put16(static_cast<uint16_t>(value));
      put16(0);
    } else {
      put32(value);
    }
  };
  // TIFF wants the entries in ascending order of tag.
  entry(256, 3, 1, width);
  entry(257, 3, 1, height);
  entry(258, 3, 1, bits);  // one value stands for all samples here
  entry(259, 3, 1, compression);
  entry(262, 3, 1, 2);
  entry(273, 4, 1, dataOffset);
  entry(277, 3, 1, samples);
  entry(278, 3, 1, height);
  entry(279, 4, 1, static_cast<uint32_t>(pixels.size()));
  // A next-directory offset of 0 ends the list, so the file holds one image.
  put32(0);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

inline std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Testing i + 2 rather than size - 2 keeps inputs of 0 or 1 bytes from wrapping around.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left gives two letters and "==", two bytes give three letters and "=": the single
  // byte 0x4D becomes "TQ==".
  if (i < bytes.size()) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace talvenrik::test_images
