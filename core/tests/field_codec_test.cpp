// The checked field readers and writers on ByteReader / ByteWriter, the size
// tally, clampText and SHA-256.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/sha256.h"
#include "core/tests/exact_buffer.h"
#include "core/utf8.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

TEST(FieldReaders, FixedWidthAndBool) {
  // Integers are little-endian: 0x34, 0x12 reads as 0x1234.
  ExactBuffer input(Bytes{0x34, 0x12, 1, 0, 2});
  ByteReader reader(input.span());
  EXPECT_EQ(reader.readU16(), 0x1234);
  EXPECT_TRUE(reader.readBool());
  EXPECT_FALSE(reader.readBool());
  EXPECT_TRUE(reader.ok);
  // A bad byte and a stored 0 both return false; only ok tells them apart.
  EXPECT_FALSE(reader.readBool());  // 2 is no bool
  EXPECT_FALSE(reader.ok);

  // Nine bytes are enough for one half of a U128 but not for its 16 bytes; the result is zero, not
  // half filled.
  ExactBuffer shortInput(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  ByteReader shortReader(shortInput.span());
  EXPECT_EQ(shortReader.readU128(), U128{});
  EXPECT_FALSE(shortReader.ok);
}

TEST(FieldReaders, Optionals) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::optional<uint8_t> value;
  };
  // The first byte says whether a value follows: 0 means none, 1 means one, and 2 is refused even
  // though a byte follows it.
  const Case cases[] = {
      {{0}, true, std::nullopt},
      {{1, 7}, true, uint8_t{7}},
      {{1}, false, std::nullopt},
      {{2, 7}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ExactBuffer input(c.bytes);
    ByteReader reader(input.span());
    const std::optional<uint8_t> value = reader.readOptionalU8();
    EXPECT_EQ(reader.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  // One presence byte, then eight little-endian bytes.
  ExactBuffer input(Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8});
  ByteReader reader(input.span());
  EXPECT_EQ(reader.readOptionalU64(), 0x0807060504030201u);
  EXPECT_TRUE(reader.ok);
}

TEST(FieldReaders, Zigzag) {
  struct Case {
    Bytes bytes;
    bool ok32;
    int32_t value32;
    bool ok64;
    int64_t value64;
  };
  // Odd raw values decode to negatives: 1 is -1, 2 is 1. The pair 0x80, 0x00 is an overlong zero
  // and is refused. Five bytes ending in 0x0f hold 4294967295, which is INT32_MIN. A tenth byte
  // has room for bit 63 alone, so 0x01 passes and 0x02 overflows.
  const Case cases[] = {
      {{0x01}, true, -1, true, -1},
      {{0x02}, true, 1, true, 1},
      {{0x80, 0x00}, false, 0, false, 0},
      // zigzag of 2147483648 is 4294967296 = 2^32.
      {{0x80, 0x80, 0x80, 0x80, 0x10}, false, 0, true, 2147483648},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, true, INT32_MIN, true, INT32_MIN},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, false, 0, true, INT64_MIN},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, false, 0, false, 0},
      {{0xff}, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    ExactBuffer a(c.bytes);
    ByteReader r32(a.span());
    const int32_t v32 = r32.readZigzag32();
    EXPECT_EQ(r32.ok, c.ok32);
    if (c.ok32) {
      EXPECT_EQ(v32, c.value32);
    }
    // A fresh reader over the same bytes, since the first has moved on and may have failed.
    ByteReader r64(a.span());
    const int64_t v64 = r64.readZigzag();
    EXPECT_EQ(r64.ok, c.ok64);
    if (c.ok64) {
      EXPECT_EQ(v64, c.value64);
    }
  }
}

// Encode then decode gives the value back, for seeded random values across
// the whole range.
TEST(FieldReaders, ZigzagRoundTrip) {
  std::mt19937_64 rng(0x219);
  for (int i = 0; i < 5000; ++i) {
    // The random right shift of 0 to 63 bits spreads the magnitudes, so short and long varints
    // both occur. It keeps the sign.
    const int64_t value = static_cast<int64_t>(rng()) >> (rng() % 64);
    Bytes out;
    // The sign shift gives all ones for a negative value, so -1 becomes 1 and 3 becomes 6. The
    // left shift is done unsigned, where losing the top bit is well defined.
    ByteWriter{out}.putVarint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
    ExactBuffer input(out);
    ByteReader reader(input.span());
    EXPECT_EQ(reader.readZigzag(), value);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    // Every truncation fails.
    for (size_t cut = 0; cut < out.size(); ++cut) {
      // A cut varint ends on a byte that announces another, or is empty.
      ExactBuffer part(Bytes(out.begin(), out.begin() + static_cast<long>(cut)));
      ByteReader partial(part.span());
      (void)partial.readZigzag();
      EXPECT_FALSE(partial.ok);
    }
  }
}

TEST(FieldReaders, Blob32Bound) {
  for (uint32_t length : {kMaxBlob32, kMaxBlob32 + 1}) {
    Bytes bytes;
    ByteWriter{bytes}.putU32(length);
    // Supplies the full payload for both lengths, so the longer one can fail only because of the
    // limit and not for missing bytes.
    bytes.resize(bytes.size() + length, 0x5a);
    ExactBuffer input(bytes);
    ByteReader reader(input.span());
    const std::string blob = reader.readBlob32();
    EXPECT_EQ(reader.ok, length == kMaxBlob32);
    if (reader.ok) {
      EXPECT_EQ(blob.size(), length);
    }
  }
  // A length past what remains.
  ExactBuffer input(Bytes{3, 0, 0, 0, 1, 2});
  ByteReader reader(input.span());
  (void)reader.readBlob32();
  EXPECT_FALSE(reader.ok);
}

TEST(FieldReaders, BoundedString) {
  struct Case {
    Bytes bytes;
    bool ok;
  };
  // The bound is 5: six bytes fail although all are present, and 0x85, 0x00 fails as an overlong
  // spelling of 5.
  const Case cases[] = {
      {{5, 'a', 'b', 'c', 'd', 'e'}, true},
      {{6, 'a', 'b', 'c', 'd', 'e', 'f'}, false},
      {{5, 'a', 'b'}, false},
      {{0x85, 0x00, 'a', 'b', 'c', 'd', 'e'}, false},
      {{0}, true},
  };
  for (const Case& c : cases) {
    ExactBuffer input(c.bytes);
    ByteReader reader(input.span());
    (void)reader.readBoundedString(5);
    EXPECT_EQ(reader.ok, c.ok);
  }
}

TEST(FieldWriters, U128AndPairLayout) {
  Bytes out;
  ByteWriter writer{out};
  writer.putU128({0x0706050403020100, 0x0f0e0d0c0b0a0908});
  // A local type shows that putU64Pair works from the members first and second and is not tied to
  // U128.
  struct Pair {
    uint64_t first;
    uint64_t second;
  };
  writer.putU64Pair(Pair{0x0706050403020100, 0x0f0e0d0c0b0a0908});
  ASSERT_EQ(out.size(), 32u);
  // The low half comes first and each half is little-endian, so both 16-byte values read 0 to 15.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(out[i], i % 16);
  ExactBuffer input(out);
  ByteReader reader(input.span());
  EXPECT_EQ(reader.readU128(), (U128{0x0706050403020100, 0x0f0e0d0c0b0a0908}));
}

TEST(SizeTally, RefusesOverflowAndKeepsTotal) {
  uint64_t total = UINT64_MAX - 7;
  SizeTally tally{total};
  // Adding 8 would wrap to 0, so it is refused and the referenced total stays as it was. Adding 7
  // lands exactly on UINT64_MAX.
  EXPECT_FALSE(tally.add(1, 8));
  EXPECT_EQ(total, UINT64_MAX - 7);
  EXPECT_TRUE(tally.add(1, 7));
  EXPECT_EQ(total, UINT64_MAX);
}

TEST(ClampText, StopsBeforeACutCharacter) {
  // Three bytes, the last two forming one character. A limit of 2 falls inside it, so the text
  // shrinks to one byte.
  std::string text = "a\xc3\xa9";
  clampText(text, 2);
  EXPECT_EQ(text, "a");
  std::string within = "abc";
  clampText(within, 3);
  EXPECT_EQ(within, "abc");
}

TEST(Sha256, KnownDigests) {
  // Empty input is valid and has a digest of its own. Spot bytes at both ends also catch a wrong
  // byte order.
  const Sha256Digest empty = sha256({});
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
  const uint8_t abc[] = {'a', 'b', 'c'};
  const Sha256Digest digest = sha256(abc);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[1], 0x78);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace talvenrik
