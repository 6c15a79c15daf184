/*
 * Checks the byte writer and reader as a pair: varints, fixed-width integers, counted texts, runs
 * of lengths and values, and positions stored as differences. Tables of exact bytes fix the wire
 * form, and tables of malformed input check that a read fails, returns an empty value and leaves
 * the reader failed for later reads. Inputs sit in heap blocks of their exact size, so a read past
 * the end can be caught. Two seeded random tests then cover mixed records and plain noise.
 */
#include "core/byte_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/tests/exact_buffer.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

// Also serves the noise test, which encodes a value again to see whether the bytes it was read
// from were the shortest form.
Bytes varintBytes(uint64_t value) {
  Bytes out;
  ByteWriter{out}.putVarint(value);
  return out;
}

Bytes repeat(uint8_t byte, size_t count, std::initializer_list<uint8_t> tail = {}) {
  // Fills the tail with the same byte first and then overwrites it, so repeat(0x80, 9, {0x01}) is
  // nine bytes of 80 and a final 01.
  Bytes out(count + tail.size(), byte);
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

TEST(ByteCodecVarint, WireFormsAreShortestAndReadBack) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // Each byte carries seven bits, lowest first, and its top bit says that more follow. For 300 the
  // low seven bits are 0x2C, written as AC, and the remaining 2 is the last byte. Nine bytes cover
  // 63 bits, so the tenth can hold only bit 63 and is at most 01.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {uint64_t{1} << 63, repeat(0x80, 9, {0x01})},
      {UINT64_MAX, repeat(0xFF, 9, {0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varintBytes(c.value), c.bytes);
    ExactBuffer input(c.bytes);
    ByteReader reader(input.span());
    EXPECT_EQ(reader.readVarint(), c.value);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.pos, c.bytes.size());
  }
}

// Every reader refuses these without reading past its input (the inputs sit
// in exactly-sized heap buffers, so an over-read is an ASan report).
TEST(ByteCodecReader, RefusesMalformedInputWithinBounds) {
  // Picks the read that the switch below runs on the bytes.
  enum class Op { Varint, Text, Runs, DeltaRuns, DeltaRunsWithValues, U32, U64, U8 };
  struct Case {
    const char* name;
    Op op;
    Bytes bytes;
  };
  // A last varint byte of 00 adds nothing, so 80 00 is a longer form of 0 and is refused. A tenth
  // byte of 02 would stand for bit 64, which a uint64_t does not have. The text cut by its own end
  // has the missing byte AC in the input, but its count of 2 leaves it outside, so the check must
  // stop at the text and not at the input.
  const Case cases[] = {
      {"empty varint", Op::Varint, {}},
      {"varint cut after continuation", Op::Varint, {0x80}},
      {"varint 80 00 not shortest", Op::Varint, {0x80, 0x00}},
      {"varint FF 80 00 not shortest", Op::Varint, {0xFF, 0x80, 0x00}},
      {"tenth byte 02", Op::Varint, repeat(0xFF, 9, {0x02})},
      {"tenth byte 00", Op::Varint, repeat(0x80, 9, {0x00})},
      {"tenth byte 81 continues", Op::Varint, repeat(0x80, 9, {0x81, 0x01})},
      {"nine continuation bytes then end", Op::Varint, repeat(0xFF, 9)},
      {"text count past input", Op::Text, {0x03, 0x61, 0x62}},
      {"text count cut", Op::Text, {0x80}},
      {"text overlong C0 80", Op::Text, {0x02, 0xC0, 0x80}},
      {"text overlong E0 80 80", Op::Text, {0x03, 0xE0, 0x80, 0x80}},
      {"text overlong F0 80 80 80", Op::Text, {0x04, 0xF0, 0x80, 0x80, 0x80}},
      {"text surrogate ED A0 80", Op::Text, {0x03, 0xED, 0xA0, 0x80}},
      {"text above U+10FFFF", Op::Text, {0x04, 0xF4, 0x90, 0x80, 0x80}},
      {"text lead FF", Op::Text, {0x01, 0xFF}},
      {"text lead F5", Op::Text, {0x04, 0xF5, 0x80, 0x80, 0x80}},
      {"text lone continuation", Op::Text, {0x01, 0x80}},
      {"text sequence cut by text end", Op::Text, {0x02, 0xE2, 0x82, 0xAC}},
      {"text sequence cut by input end", Op::Text, {0x01, 0xE2}},
      {"text bad continuation", Op::Text, {0x02, 0xC3, 0x41}},
      {"runs count above half the input", Op::Runs, {0x02, 0x01, 0x01, 0x01}},
      {"runs entry cut", Op::Runs, {0x01, 0x81, 0x01}},
      {"runs length 0", Op::Runs, {0x01, 0x00, 0x05}},
      {"runs value above max", Op::Runs, {0x01, 0x01, 0x64}},
      {"runs total above max", Op::Runs, {0x02, 0x05, 0x00, 0x06, 0x00}},
      {"runs non-minimal length", Op::Runs, {0x01, 0x81, 0x00, 0x01}},
      {"delta count above input", Op::DeltaRuns, {0x03, 0x00, 0x01}},
      {"delta repeated position", Op::DeltaRuns, {0x02, 0x03, 0x00}},
      {"delta position at limit", Op::DeltaRuns, {0x02, 0x05, 0x05}},
      {"delta difference above limit", Op::DeltaRuns, {0x01, 0x80, 0x01}},
      {"delta count above input with values", Op::DeltaRunsWithValues, {0x02, 0x00, 0x01, 0x01}},
      {"delta value above max", Op::DeltaRunsWithValues, {0x01, 0x00, 0x64}},
      {"delta value cut", Op::DeltaRunsWithValues, {0x01, 0x00}},
      {"u32 short", Op::U32, {0x01, 0x02, 0x03}},
      {"u64 short", Op::U64, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
      {"u8 empty", Op::U8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBuffer input(c.bytes);
    ByteReader reader(input.span());
    std::vector<RunEntry> runs;
    std::vector<PositionEntry> positions;
    switch (c.op) {
      case Op::Varint: EXPECT_EQ(reader.readVarint(), 0u); break;
      // The limit of 100 is above the counts in these rows, so it is never the reason for the
      // refusal.
      case Op::Text: EXPECT_TRUE(reader.readText(100).empty()); break;
      // Lengths may add up to 10 and values may reach 50. Lengths 5 and 6 make 11, and the value
      // 0x64 is 100. Each entry takes at least two bytes, so a count of 2 with three bytes left
      // fails at once.
      case Op::Runs: EXPECT_EQ(reader.readRuns(runs, 10, 50), 0u); break;
      // Positions must rise and stay below 10. A second difference of 0 would repeat position 3,
      // and 5 followed by 5 lands on 10 itself.
      case Op::DeltaRuns: EXPECT_FALSE(reader.readDeltaRuns(positions, 10, false, 0)); break;
      case Op::DeltaRunsWithValues:
        // With values an entry takes at least two bytes, so a count of 2 needs four and the three
        // that are left are too few.
        EXPECT_FALSE(reader.readDeltaRuns(positions, 10, true, 50));
        break;
      case Op::U32: EXPECT_EQ(reader.readU32(), 0u); break;
      case Op::U64: EXPECT_EQ(reader.readU64(), 0u); break;
      case Op::U8: EXPECT_EQ(reader.readU8(), 0u); break;
    }
    EXPECT_FALSE(reader.ok);
    EXPECT_LE(reader.pos, reader.size);
  }
}

TEST(ByteCodecReader, FailureSticksAndLaterReadsConsumeNothing) {
  // Behind the bad varint 80 00 lie eleven bytes that would satisfy a u8, u32 or u64 read, so the
  // zeros below can only come from the sticky failure.
  ExactBuffer input({0x80, 0x00, 0x05, 0x01, 0x61, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  ByteReader reader(input.span());
  EXPECT_EQ(reader.readVarint(), 0u);
  ASSERT_FALSE(reader.ok);
  // Recorded instead of assumed, since the test only asks that the position stays put after the
  // failure.
  const uint64_t pos = reader.pos;
  std::vector<RunEntry> runs;
  std::vector<PositionEntry> positions;
  EXPECT_EQ(reader.readVarint(), 0u);
  EXPECT_TRUE(reader.readText(10).empty());
  EXPECT_EQ(reader.readU8(), 0u);
  EXPECT_EQ(reader.readU32(), 0u);
  EXPECT_EQ(reader.readU64(), 0u);
  EXPECT_EQ(reader.readRuns(runs, 10, 10), 0u);
  EXPECT_FALSE(reader.readDeltaRuns(positions, 10, true, 10));
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(positions.empty());
  EXPECT_EQ(reader.pos, pos);
  EXPECT_FALSE(reader.ok);
}

TEST(ByteCodecReader, FixedWidthReadsAreLittleEndianAndShortReadsStayPut) {
  ExactBuffer input({0x78, 0x56, 0x34, 0x12, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAA});
  ByteReader reader(input.span());
  EXPECT_EQ(reader.readU32(), 0x12345678u);
  EXPECT_EQ(reader.readU64(), 0x0102030405060708u);
  EXPECT_EQ(reader.pos, 12u);
  // Only the byte AA is left. The read fails whole and consumes nothing, so the position stays at
  // 12.
  EXPECT_EQ(reader.readU32(), 0u);
  EXPECT_FALSE(reader.ok);
  EXPECT_EQ(reader.pos, 12u);
}

TEST(ByteCodecReader, LengthPrefixedBytesStayWithinLimitAndInput) {
  struct Case {
    Bytes input;
    uint64_t limit;
    bool ok;
    uint64_t length;
  };
  // The last row has a limit that cannot refuse anything, so the length 0xFFFFFFFF has to be
  // checked against the empty rest of the input.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, true, 0},
      {{3, 0, 0, 0, 'a', 'b', 'c'}, 3, true, 3},
      {{3, 0, 0, 0, 'a', 'b', 'c', 'd'}, 3, true, 3},  // what follows stays
      {{3, 0, 0, 0, 'a', 'b', 'c'}, 2, false, 0},      // over the limit
      {{4, 0, 0, 0, 'a', 'b', 'c'}, 9, false, 0},      // past the input
      {{3, 0, 0}, 9, false, 0},                        // a short length
      {{0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    ExactBuffer input(c.input);
    ByteReader reader(input.span());
    const std::span<const uint8_t> bytes = reader.readLengthPrefixed(c.limit);
    EXPECT_EQ(reader.ok, c.ok);
    EXPECT_EQ(bytes.size(), c.length);
    if (c.ok) {
      // The result is a view that starts right behind the four-byte length, so it is valid only as
      // long as the input is.
      EXPECT_EQ(bytes.data(), input.span().data() + 4);
      EXPECT_EQ(reader.pos, 4 + c.length);
    }
  }
}

TEST(ByteCodecText, AcceptsWellFormedAndLimitsLength) {
  {
    ExactBuffer input({0x00});
    ByteReader reader(input.span());
    // A count of 0 is within a limit of 0, so an empty text passes even the tightest limit.
    EXPECT_TRUE(reader.readText(0).empty());
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.pos, 1u);
  }
  const Bytes accepted[] = {
      {0x04, 0xF0, 0x9F, 0x98, 0x80},  // U+1F600
      {0x02, 0xC2, 0x80},              // U+0080
      {0x03, 0xEF, 0xBF, 0xBF},        // U+FFFF
      {0x03, 0xEE, 0x80, 0x80},        // U+E000, just past the surrogates
      {0x04, 0xF4, 0x8F, 0xBF, 0xBF},  // U+10FFFF
  };
  for (const Bytes& bytes : accepted) {
    ExactBuffer input(bytes);
    ByteReader reader(input.span());
    // The limit counts bytes, not characters: the four-byte U+1F600 just fits.
    const std::string_view text = reader.readText(4);
    EXPECT_TRUE(reader.ok);
    // The count itself took one byte.
    EXPECT_EQ(text.size(), bytes.size() - 1);
    // The view points into the input; nothing is copied.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(text.data()), input.span().data() + 1);
  }
  // A long text ending exactly at the end of the input, valid and then with
  // its last character cut: the validator stays inside the buffer either way.
  Bytes text;
  // Mixes sequence lengths without a random source: 0x20, then 0xE1, 0x628 and 0x2B19 take one,
  // two, two and three bytes. The product stays far below 2^32, and the step runs for skipped
  // values too, so the loop moves on past a surrogate.
  for (uint32_t cp = 0x20; text.size() < 1000; cp = cp * 7 % 0x10FFFF + 1) {
    if (cp < 0xD800 || cp > 0xDFFF) appendUtf8(text, cp);
  }
  // Ends in a four-byte character, so that cutting one byte leaves an unfinished sequence of
  // three.
  appendUtf8(text, 0x1F600);
  for (size_t cut : {size_t{0}, size_t{1}}) {
    Bytes bytes;
    // The count is written for the shortened text, so it agrees with the input and only the broken
    // last character can fail the read.
    ByteWriter{bytes}.putBytes(std::span<const uint8_t>(text.data(), text.size() - cut));
    ExactBuffer input(bytes);
    ByteReader reader(input.span());
    EXPECT_EQ(reader.readText(text.size()).size(), cut == 0 ? text.size() : 0u);
    EXPECT_EQ(reader.ok, cut == 0);
  }

  // Longer than maxLength fails even though every byte is present.
  ExactBuffer input({0x03, 0x61, 0x62, 0x63});
  ByteReader reader(input.span());
  EXPECT_TRUE(reader.readText(2).empty());
  EXPECT_FALSE(reader.ok);
}

TEST(ByteCodecUtf8, AppendAndDecodeRoundTrip) {
  struct Case {
    uint32_t codePoint;
    Bytes bytes;
  };
  // Mostly the first and last code point of each encoded length, such as 0x80 and 0x7FF for two
  // bytes, where an off-by-one in the ranges would show.
  const Case cases[] = {
      {0x00, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0xC2, 0x80}},
      {0x7FF, {0xDF, 0xBF}},
      {0x800, {0xE0, 0xA0, 0x80}},
      {0x20AC, {0xE2, 0x82, 0xAC}},
      {0xFFFF, {0xEF, 0xBF, 0xBF}},
      {0x10000, {0xF0, 0x90, 0x80, 0x80}},
      {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
  };
  Bytes all;
  for (const Case& c : cases) {
    Bytes out;
    appendUtf8(out, c.codePoint);
    EXPECT_EQ(out, c.bytes) << std::hex << c.codePoint;
    all.insert(all.end(), out.begin(), out.end());
  }
  // The concatenation validates as a text and decodes back in order.
  Bytes record;
  ByteWriter{record}.putBytes(all);
  ExactBuffer input(record);
  ByteReader reader(input.span());
  const std::string_view text = reader.readText(64);
  // Stops the test here on failure, because the decoding below relies on a validated text.
  ASSERT_TRUE(reader.ok);
  uint64_t position = 0;
  // Each call moves the position past the character it decoded, so the next one starts there.
  for (const Case& c : cases) EXPECT_EQ(decodeUtf8At(text, position), c.codePoint);
  EXPECT_EQ(position, text.size());
}

TEST(ByteCodecRuns, CountsLengthsAndTotals) {
  {
    ExactBuffer input({0x00});
    ByteReader reader(input.span());
    std::vector<RunEntry> runs;
    EXPECT_EQ(reader.readRuns(runs, 10, 10), 0u);
    EXPECT_TRUE(reader.ok);
  }
  // Lengths adding up to exactly maxTotal pass; one more fails.
  for (uint64_t last : {4u, 5u}) {
    Bytes bytes;
    // The lengths make 6 + 4 = 10, exactly the maximum total, or 6 + 5 = 11. A failed read returns
    // 0 and not the sum so far.
    const RunEntry entries[] = {{6, 1}, {last, 2}};
    ByteWriter{bytes}.putRuns(entries);
    ExactBuffer input(bytes);
    ByteReader reader(input.span());
    std::vector<RunEntry> runs;
    const uint64_t total = reader.readRuns(runs, 10, 2);
    EXPECT_EQ(reader.ok, last == 4);
    EXPECT_EQ(total, last == 4 ? 10u : 0u);
  }
  // A count larger than half the remaining bytes fails before any entry.
  ExactBuffer input({0x03, 0x01, 0x00, 0x01, 0x00});
  ByteReader reader(input.span());
  std::vector<RunEntry> runs;
  EXPECT_EQ(reader.readRuns(runs, 10, 10), 0u);
  EXPECT_FALSE(reader.ok);
  // Only the count was consumed. Three entries need at least six bytes and four are left.
  EXPECT_EQ(reader.pos, 1u);
  EXPECT_TRUE(runs.empty());
}

TEST(ByteCodecDeltaRuns, DifferencesAndLimits) {
  // Positions 0, 3 and 4 are written as 0, 3 and 1: the first as it is, the others as the distance
  // from the one before. With values, each difference is followed directly by its value.
  const PositionEntry entries[] = {{0, 7}, {3, 8}, {4, 9}};
  Bytes plain;
  ByteWriter{plain}.putDeltaRuns(entries, false);
  EXPECT_EQ(plain, (Bytes{0x03, 0x00, 0x03, 0x01}));
  Bytes valued;
  ByteWriter{valued}.putDeltaRuns(entries, true);
  EXPECT_EQ(valued, (Bytes{0x03, 0x00, 0x07, 0x03, 0x08, 0x01, 0x09}));

  ExactBuffer input(valued);
  ByteReader reader(input.span());
  std::vector<PositionEntry> out;
  // Both limits are as tight as they can be: positions must be below 5, and a value may equal 9.
  ASSERT_TRUE(reader.readDeltaRuns(out, 5, true, 9));
  EXPECT_EQ(out, (std::vector<PositionEntry>(std::begin(entries), std::end(entries))));

  // The same vector against a limit of 4: position 4 is no longer below it.
  ByteReader tight(input.span());
  // Emptied first, because the reader appends to what the vector already holds.
  out.clear();
  EXPECT_FALSE(tight.readDeltaRuns(out, 4, true, 9));
  EXPECT_FALSE(tight.ok);

  // A count of 0 succeeds and appends nothing.
  ExactBuffer empty({0x00});
  ByteReader none(empty.span());
  out.clear();
  // With no entries, even a position limit of 0 is not broken.
  EXPECT_TRUE(none.readDeltaRuns(out, 0, false, 0));
  EXPECT_TRUE(out.empty());
}

// Random values of every size through the writer and back through the
// reader, interleaved so that each reader starts exactly where the previous
// one stopped.
TEST(ByteCodecProperty, RandomRecordsRoundTrip) {
  std::mt19937_64 rng(0x7a1e5eed);
  auto randomValue = [&rng] {
    // Choosing a bit width first spreads the values over all encoded lengths. Plain 64-bit numbers
    // would nearly all take nine or ten bytes. Width 0 is handled apart because shifting a 64-bit
    // value by 64 is undefined.
    const int bits = static_cast<int>(rng() % 65);
    return bits == 0 ? 0 : rng() >> (64 - bits);
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint64_t> values;
    std::vector<uint32_t> codePoints;
    std::vector<RunEntry> runs;
    std::vector<PositionEntry> positions;
    for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) values.push_back(randomValue());
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) {
      uint32_t cp = static_cast<uint32_t>(rng() % 0x110000);
      // Moves the surrogates onto the valid range just below them, D800 to D000 and DFFF to D7FF,
      // since the reader refuses them in a text.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp -= 0x800;
      codePoints.push_back(cp);
    }
    uint64_t total = 0;
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
      // The length is at least 1 because the reader refuses a run of length 0.
      runs.push_back({1 + rng() % 1000, randomValue()});
      total += runs.back().length;
    }
    uint64_t position = rng() % 3;
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
      positions.push_back({position, randomValue()});
      // Steps by at least 1, so no position repeats. After the loop the variable lies above the
      // last stored position, which makes it usable as the reader's exclusive limit below.
      position += 1 + rng() % 100000;
    }
    const bool withValues = rng() % 2 == 0;

    Bytes bytes;
    ByteWriter writer{bytes};
    Bytes text;
    for (uint32_t cp : codePoints) appendUtf8(text, cp);
    // The records carry no tags, so the reads below have to follow this same order.
    for (uint64_t v : values) writer.putVarint(v);
    writer.putBytes(text);
    writer.putRuns(runs);
    writer.putDeltaRuns(positions, withValues);

    ExactBuffer input(bytes);
    ByteReader reader(input.span());
    for (uint64_t v : values) EXPECT_EQ(reader.readVarint(), v);
    const std::string_view read = reader.readText(text.size());
    // Ends the test before the loop below would decode from an empty view.
    ASSERT_TRUE(reader.ok) << "round " << round;
    uint64_t at = 0;
    for (uint32_t cp : codePoints) EXPECT_EQ(decodeUtf8At(read, at), cp);
    std::vector<RunEntry> readRuns;
    // The real sum is passed as the maximum total, the tightest limit that must still pass.
    EXPECT_EQ(reader.readRuns(readRuns, total, UINT64_MAX), total);
    EXPECT_EQ(readRuns, runs);
    std::vector<PositionEntry> readPositions;
    EXPECT_TRUE(reader.readDeltaRuns(readPositions, position, withValues, UINT64_MAX));
    if (!withValues) {
      // Values were not written in this form, and the reader gives 0 for them, so the expected
      // entries are changed to match.
      for (PositionEntry& p : positions) p.value = 0;
    }
    EXPECT_EQ(readPositions, positions);
    EXPECT_TRUE(reader.ok);
    // Nothing is left over, so the reads consumed exactly what the writes produced.
    EXPECT_EQ(reader.pos, bytes.size());
  }
}

// A stream of random bytes never makes a reader read out of bounds or
// report success for a non-minimal varint.
TEST(ByteCodecProperty, RandomBytesStayInBounds) {
  std::mt19937_64 rng(0xb17e5);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(rng() % 24);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    ExactBuffer input(bytes);
    ByteReader reader(input.span());
    std::vector<RunEntry> runs;
    std::vector<PositionEntry> positions;
    switch (round % 4) {
      // The results are dropped because noise may be valid or not. Only the bounds matter here.
      case 0: (void)reader.readText(16); break;
      case 1: (void)reader.readRuns(runs, 1000, 1000); break;
      // This case sees rounds that leave 2 or 6 when divided by 8, so the form with values gets
      // every other one of them.
      case 2: (void)reader.readDeltaRuns(positions, 1000, round % 8 == 2, 1000); break;
      case 3: {
        const uint64_t start = reader.pos;
        const uint64_t v = reader.readVarint();
        if (reader.ok) {
          // Encoding the value again must give the very bytes that were read. Had the reader taken
          // 80 00 as 0, the single byte 00 would not match.
          EXPECT_EQ(varintBytes(v), Bytes(bytes.begin() + static_cast<long>(start),
                                          bytes.begin() + static_cast<long>(reader.pos)));
        }
        break;
      }
    }
    EXPECT_LE(reader.pos, reader.size);
  }
}

}  // namespace
}  // namespace talvenrik
