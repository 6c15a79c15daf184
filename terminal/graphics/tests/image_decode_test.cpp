/*
 * Builds PNG, TIFF and zlib inputs in memory and checks the decoders' statuses, limits and exact
 * pixels. Many refusal cases take a valid file and alter one property, so the expected status can
 * be traced to that property. The raw samples given to the builders double as the expected output,
 * since both formats are lossless here. Two entry points are compared: decodeImagePayload keeps a
 * PNG's own format and refuses other data, while decodeInlineImage gives RGBA and takes TIFF as
 * well.
 */
#include "terminal/graphics/image_decode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "terminal/graphics/tests/png_builder.h"

namespace talvenrik {
namespace {

using namespace test_images;

PngStatus statusOf(const std::vector<uint8_t>& png) {
  // 1 MiB is more than any image here needs, so lack of room does not decide a status: even 32768
  // × 2 RGBA pixels take only 262144 bytes.
  std::vector<uint8_t> area(1 << 20);
  return decodePngChecked(png.data(), png.size(), area.data(), area.size()).status;
}

// Bytes 0 to 3 of the data are the big-endian width and byte 9 is the colour type, so setting
// bytes 2 and 3 to 0x80 and 0 makes the width 32768. The PNG is taken by value, which leaves the
// caller's copy intact for the next case.
std::vector<uint8_t> withIhdrByte(std::vector<uint8_t> png, size_t offsetInData, uint8_t value) {
  png[16 + offsetInData] = value;  // the IHDR's data starts at 16; its CRC is not checked
  return png;
}

TEST(PngDecoding, StatusesFromTheChunkWalkTheHeaderAndTheDecoder) {
  const std::vector<uint8_t> rgba = pattern(3 * 2 * 4);
  const std::vector<uint8_t> good = makePng(rgba, 3, 2, true);
  std::vector<uint8_t> cutBeforeIend = good;
  // An empty chunk is 12 bytes (length, type and CRC, 4 each), so this removes IEND and nothing
  // before it.
  cutBeforeIend.resize(good.size() - 12);
  std::vector<uint8_t> idatFirst = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  putChunk(idatFirst, "IDAT", {1, 2, 3});
  putChunk(idatFirst, "IEND", {});
  std::vector<uint8_t> noData = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // A 1 × 1 image of 8 bits and colour type 6, RGBA: the header is valid, so the absent IDAT is
  // what the status reports.
  putChunk(noData, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  putChunk(noData, "IEND", {});
  std::vector<uint8_t> hugeChunk = good;
  // Changes the length from 13 to 0x7F00000D by its top byte alone.
  hugeChunk[8] = 0x7F;  // the IHDR's length now runs past the input
  std::vector<uint8_t> garbage = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The first four bytes, 0, 37, 74 and 111, read as a chunk length of 0x00254A6F, over two
  // million, with only 40 bytes there.
  for (int i = 0; i < 40; ++i) garbage.push_back(static_cast<uint8_t>(i * 37));
  // Half of the compressed rows, then IEND: the stream stops short.
  std::vector<uint8_t> shortStream = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  putChunk(shortStream, "IHDR", {0, 0, 0, 64, 0, 0, 0, 64, 8, 6, 0, 0, 0});
  std::vector<uint8_t> idat = zlibCompress(scanlines(pattern(64 * 64 * 4), 64, 64, 4));
  // The header promises 64 rows of 257 bytes, a filter byte and 64 × 4 samples each, 16448 in all.
  // Cutting before putChunk keeps the chunk itself well formed, so the shortage appears only while
  // inflating.
  idat.resize(idat.size() / 2);
  putChunk(shortStream, "IDAT", idat);
  putChunk(shortStream, "IEND", {});

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    PngStatus status;
  };
  const Case cases[] = {
      {"RGBA", good, PngStatus::Ok},
      {"a wrong CRC still decodes", makePng(rgba, 3, 2, true, {.goodCrc = false}), PngStatus::Ok},
      {"fewer than 8 bytes", {0x89, 'P', 'N'}, PngStatus::BadSignature},
      {"another signature", std::vector<uint8_t>(40, 'x'), PngStatus::BadSignature},
      {"a signature and little more", std::vector<uint8_t>(good.begin(), good.begin() + 14), PngStatus::Malformed},
      {"garbage after the signature", garbage, PngStatus::BadChunk},
      {"a chunk past the end", hugeChunk, PngStatus::BadChunk},
      {"a zero width", withIhdrByte(good, 3, 0), PngStatus::BadHeader},
      {"16 bits", makePng(rgba, 3, 2, true, {.bitDepth = 16}), PngStatus::Unsupported},
      {"interlaced", makePng(rgba, 3, 2, true, {.interlace = 1}), PngStatus::Unsupported},
      {"a palette", withIhdrByte(good, 9, 3), PngStatus::Unsupported},
      {"32768 wide", withIhdrByte(withIhdrByte(good, 2, 0x80), 3, 0), PngStatus::Unsupported},
      {"IDAT before IHDR", idatFirst, PngStatus::Malformed},
      {"cut before IEND", cutBeforeIend, PngStatus::Malformed},
      {"no IDAT", noData, PngStatus::Truncated},
      {"a bad row filter", makePng(rgba, 3, 2, true, {.filter = 9}), PngStatus::BadFilter},
      {"a stream that stops short", shortStream, PngStatus::Truncated},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOf(c.bytes), c.status) << c.what;
}

// A 1 × 1 RGBA PNG carrying a zTXt chunk of `textBytes` compressed bytes.
std::vector<uint8_t> pngWithText(size_t textBytes) {
  // The keyword, the 0 byte that ends it, and compression method 0; the zlib stream must follow
  // directly.
  std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  const std::vector<uint8_t> deflated = zlibCompress(std::vector<uint8_t>(textBytes, 'a'));
  text.insert(text.end(), deflated.begin(), deflated.end());
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  putChunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  putChunk(png, "zTXt", text);
  // One row: filter byte 0, then the four samples of the single pixel.
  putChunk(png, "IDAT", zlibCompress({0, 1, 2, 3, 4}));
  putChunk(png, "IEND", {});
  return png;
}

TEST(PngDecoding, CompressedTextIsNotInflatedPastItsAllowance) {
  // The control case: a zTXt chunk as such is accepted, so the refusal below comes from the
  // inflated size.
  const std::vector<uint8_t> modest = pngWithText(1000);
  EXPECT_TRUE(decodeImagePayload(modest.data(), modest.size()).ok);
  // 64 MiB of text in a few kilobytes, around a single pixel.
  const std::vector<uint8_t> bomb = pngWithText(64 << 20);
  EXPECT_FALSE(decodeImagePayload(bomb.data(), bomb.size()).ok);
}

TEST(PngDecoding, PayloadsGiveExactPixelsInTheirOwnFormat) {
  const std::vector<uint8_t> rgba = pattern(3 * 2 * 4, 5);
  const std::vector<uint8_t> rgb = pattern(4 * 3 * 3, 9);
  // Both temporaries live until the end of the full expression, so the data pointer stays valid
  // during the call.
  const DecodedImage a = decodeImagePayload(makePng(rgba, 3, 2, true).data(), makePng(rgba, 3, 2, true).size());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.format, 32);
  EXPECT_EQ(a.width, 3);
  EXPECT_EQ(a.height, 2);
  ASSERT_EQ(a.byteSize, rgba.size());
  EXPECT_EQ(std::memcmp(a.pixels.get(), rgba.data(), rgba.size()), 0);

  const std::vector<uint8_t> png = makePng(rgb, 4, 3, false);
  const DecodedImage b = decodeImagePayload(png.data(), png.size());
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.format, 24);
  // The payload path adds no alpha: 4 × 3 pixels stay at 36 bytes, where the inline path below
  // makes them 48.
  ASSERT_EQ(b.byteSize, rgb.size());
  EXPECT_EQ(std::memcmp(b.pixels.get(), rgb.data(), rgb.size()), 0);

  // Inline images are always RGBA: RGB gains an opaque alpha.
  const DecodedImage c = decodeInlineImage(png.data(), png.size());
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.byteSize, 4u * 3 * 4);
  // Pixel i starts at byte i * 4 in the output and i * 3 in the source; pixel 2, for instance,
  // compares bytes 8 and 6.
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(c.pixels[i * 4], rgb[i * 3]);
    EXPECT_EQ(c.pixels[i * 4 + 2], rgb[i * 3 + 2]);
    EXPECT_EQ(c.pixels[i * 4 + 3], 255);
  }
  EXPECT_FALSE(decodeImagePayload(rgb.data(), rgb.size()).ok);  // not a PNG: no other decoder
}

TEST(TiffDecoding, UncompressedRgbOnlyAndAlwaysRgba) {
  const std::vector<uint8_t> rgb = pattern(5 * 2 * 3, 3);
  const std::vector<uint8_t> tiff = makeTiff(rgb, 5, 2, 3);
  const DecodedImage image = decodeInlineImage(tiff.data(), tiff.size());
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.width, 5);
  EXPECT_EQ(image.height, 2);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(image.pixels[i * 4 + 1], rgb[i * 3 + 1]);
    EXPECT_EQ(image.pixels[i * 4 + 3], 255);
  }
  const std::vector<uint8_t> rgba = pattern(2 * 2 * 4, 4);
  const std::vector<uint8_t> withAlpha = makeTiff(rgba, 2, 2, 4);
  const DecodedImage four = decodeInlineImage(withAlpha.data(), withAlpha.size());
  ASSERT_TRUE(four.ok);
  EXPECT_EQ(std::memcmp(four.pixels.get(), rgba.data(), rgba.size()), 0);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> cut = tiff;
  // One byte less is enough to put the strip's declared end outside the input.
  cut.resize(cut.size() - 1);
  std::vector<uint8_t> badDirectory = tiff;
  // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, which now points outside
  // the file.
  badDirectory[4] = 0xF0;
  const Case refused[] = {
      {"LZW", makeTiff(rgb, 5, 2, 3, 5)},
      {"16 bits per sample", makeTiff(pattern(5 * 2 * 6), 5, 2, 3, 1, 16)},
      {"two samples", makeTiff(pattern(5 * 2 * 2), 5, 2, 2)},
      {"a strip past the end", cut},
      {"a directory past the end", badDirectory},
  };
  for (const Case& c : refused) EXPECT_FALSE(decodeInlineImage(c.bytes.data(), c.bytes.size()).ok) << c.what;
}

TEST(TiffDecoding, ValuesInTheFieldOrAtTheirOffset) {
  const uint8_t input[] = {0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0, 1, 0};
  const uint8_t field[] = {0x08, 0, 0, 0};  // offset 8
  const uint8_t inField[] = {0x01, 0x02, 0x03, 0x04};
  uint32_t v = 0;
  // Four SHORTs take 8 bytes, more than the 4-byte field holds, so the field is an offset. Index 1
  // is at 8 + 2 = 10, where 78 56 reads little-endian as 0x5678.
  EXPECT_TRUE(readTiffValue(input, sizeof input, false, 3, 4, field, 1, v));
  EXPECT_EQ(v, 0x5678u);
  // Two LONGs also need 8 bytes; index 1 is at 8 + 4 = 12, and index 2 of the next call would
  // start at 16, the input's end.
  EXPECT_TRUE(readTiffValue(input, sizeof input, false, 4, 2, field, 1, v));
  EXPECT_EQ(v, 0x00010000u);
  EXPECT_FALSE(readTiffValue(input, sizeof input, false, 4, 3, field, 2, v));  // past the input
  // Two SHORTs fill the field exactly, so it holds the values themselves; index 1 is 03 04, read
  // big-endian.
  EXPECT_TRUE(readTiffValue(input, sizeof input, true, 3, 2, inField, 1, v));
  EXPECT_EQ(v, 0x0304u);
  // With a count of 2 the last index is 1.
  EXPECT_FALSE(readTiffValue(input, sizeof input, true, 3, 2, inField, 2, v));
  EXPECT_FALSE(readTiffValue(input, sizeof input, false, 5, 1, field, 0, v));  // RATIONAL
}

TEST(PayloadInflation, LimitsAndLetters) {
  const std::vector<uint8_t> raw = pattern(100);
  const std::vector<uint8_t> z = zlibCompress(raw);
  // The maximum is inclusive: these 100 bytes pass at 100 and are refused at 99, compressed or
  // not.
  PayloadResult exact = inflateImagePayload('z', z.data(), z.size(), 100);
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.length, 100);
  EXPECT_EQ(std::memcmp(exact.data.get(), raw.data(), raw.size()), 0);
  std::vector<uint8_t> damaged = z;
  damaged.back() ^= 1;  // the Adler-32 is checked here
  struct Case {
    uint8_t compression;
    const std::vector<uint8_t>* bytes;
    int64_t maximum;
    const char* error;
  };
  const Case cases[] = {
      {'z', &z, 99, "EINVAL:zlib inflate failed"},
      {'z', &damaged, 100, "EINVAL:zlib inflate failed"},
      {'z', &raw, 100, "EINVAL:zlib inflate failed"},
      {'x', &raw, 100, "ENOTSUP:unsupported compression"},
      {0, &raw, 99, "EINVAL:payload too large"},
      {0, &raw, 0, "EINVAL:invalid max length"},
  };
  for (const Case& c : cases) {
    const PayloadResult r = inflateImagePayload(c.compression, c.bytes->data(), c.bytes->size(), c.maximum);
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ(r.error, c.error);
  }
  const PayloadResult plain = inflateImagePayload(0, raw.data(), raw.size(), 100);
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.length, 100);
}

}  // namespace
}  // namespace talvenrik
