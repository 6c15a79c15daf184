/*
 * Checks the base64 encoder and decoder against known texts, malformed texts, tight capacities and
 * lengths past an int32, then by round trips of random bytes. Most tests go through two helpers
 * that copy the input to a heap block of its exact size and call the codec with an output block of
 * a chosen size. A result is the number of bytes or characters produced, with -1 for a refusal. A
 * few capacity and length tests call the codec directly on small arrays.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {
namespace {

// Decodes from a heap copy of exactly the text's length (no NUL after it),
// into a heap buffer of exactly `capacity` bytes, so that any read or write
// past either end is caught by the address sanitizer.
struct Base64Decoded {
  int32_t result;
  std::string bytes;
};

Base64Decoded decodeExact(std::string_view text, size_t capacity) {
  auto in = std::make_unique<char[]>(text.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(in.get(), text.data(), text.size());
  auto out = std::make_unique<char[]>(capacity);
  const int32_t n = base64Decode(text.size(), in.get(), out.get(), capacity);
  // A refusal and an empty result both give an empty string, so tests that care must look at the
  // result as well.
  return {n, n > 0 ? std::string(out.get(), static_cast<size_t>(n)) : std::string()};
}

std::string encodeExact(std::string_view bytes) {
  const size_t capacity = base64EncodedLength(bytes.size());
  auto in = std::make_unique<char[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(in.get(), bytes.data(), bytes.size());
  auto out = std::make_unique<char[]>(capacity);
  const int32_t n = base64Encode(in.get(), bytes.size(), out.get(), capacity);
  // The block is exactly as long as base64EncodedLength says, so this also checks that the length
  // function and the encoder agree.
  EXPECT_EQ(n, static_cast<int32_t>(capacity));
  return n < 0 ? std::string() : std::string(out.get(), static_cast<size_t>(n));
}

struct Vector {
  std::string_view bytes;
  std::string_view text;
};

constexpr Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"hi", "aGk="},
    {std::string_view("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    {"\xfb\xff", "+/8="},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(encodeExact(v.bytes), v.text);
    // The capacity is exactly the decoded size, so a decoder that asked for spare room would fail
    // here.
    const Base64Decoded d = decodeExact(v.text, v.bytes.size());
    EXPECT_EQ(d.result, static_cast<int32_t>(v.bytes.size())) << v.text;
    EXPECT_EQ(d.bytes, v.bytes) << v.text;
  }
}

TEST(Base64Decode, TwoBytesFromAGk) {
  // The characters stand for 26, 6 and 36, which give the bits 011010 000110 100100. The first
  // sixteen are 0x68 and 0x69, and the last two are zero filler.
  const Base64Decoded d = decodeExact("aGk=", 2);
  ASSERT_EQ(d.result, 2);
  EXPECT_EQ(static_cast<uint8_t>(d.bytes[0]), 0x68);
  EXPECT_EQ(static_cast<uint8_t>(d.bytes[1]), 0x69);
}

TEST(Base64Decode, MalformedTextsAreRefused) {
  const std::string_view refused[] = {
      // whitespace and control characters, anywhere
      "aGk=\n", "aG k=", " aGk=", "aGk=\r\n", "aG\tk", "Zm9v\nYmFy", std::string_view("aGk\0", 4),
      // wrong lengths: a lone last character, padding past a whole group
      "a", "aGk==", "Zm9vY", "aG=", "Zm9vYg===",
      // misplaced or excess padding
      "=", "==", "====", "a===", "=aGk", "aG=k", "a=Gk", "aGk=aGk=", "Zg==Zg==", "Zg=a",
      // outside the standard alphabet
      "aGk-", "aGk_", "aG.k", "aGk\x80", "\xff\xff\xff\xff", "Zm9v*mFy",
  };
  for (std::string_view text : refused) {
    // Room for 64 bytes is more than any of these texts could decode to, so -1 can only come from
    // the text itself.
    EXPECT_EQ(decodeExact(text, 64).result, -1) << '"' << text << '"';
  }
}

// The last group may come without its padding, as programs write it; the
// bytes are those of the padded text.
TEST(Base64Decode, ALastGroupWithoutPaddingIsTaken) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"aGk", "hi"},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      {"+/8", "\xfb\xff"},
  };
  for (const Case& c : cases) {
    const Base64Decoded d = decodeExact(c.text, c.bytes.size());
    EXPECT_EQ(d.result, static_cast<int32_t>(c.bytes.size())) << c.text;
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    // Each case decodes to at least one byte, so the subtraction cannot wrap.
    EXPECT_EQ(decodeExact(c.text, c.bytes.size() - 1).result, -1) << c.text;
  }
  for (std::string_view refused : {"aG=", "a", "Zm9vY", "aG k", "aG\n", "a-k"}) {
    EXPECT_EQ(decodeExact(refused, 8).result, -1) << '"' << refused << '"';
  }
}

TEST(Base64Decode, EveryByteOutsideTheAlphabetIsRefusedAtEveryPosition) {
  const std::string valid = "Zm9vYmFyYg==";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t pos = 0; pos < valid.size(); ++pos) {
    // Counts in an int because an 8-bit counter could never reach 256 and the loop would not end.
    for (int byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      // Another character of the alphabet may leave a valid text, so it proves nothing here.
      if (alphabet.find(c) != std::string::npos) continue;
      // Skips '=' at the last two positions, where it is already the padding and the text would
      // stay valid.
      if (c == valid[pos]) continue;
      std::string text = valid;
      text[pos] = c;
      EXPECT_EQ(decodeExact(text, 64).result, -1) << "byte " << byte << " at " << pos;
    }
  }
}

TEST(Base64Decode, OutputCapacityMustHoldTheResult) {
  EXPECT_EQ(decodeExact("aGk=", 1).result, -1);
  EXPECT_EQ(decodeExact("aGk=", 2).result, 2);
  EXPECT_EQ(decodeExact("Zm9v", 2).result, -1);
  EXPECT_EQ(decodeExact("Zm9v", 3).result, 3);
  EXPECT_EQ(decodeExact("Zg==", 0).result, -1);
  EXPECT_EQ(decodeExact("", 0).result, 0);
}

TEST(Base64Decode, LengthPastInt32IsRefusedWithoutReading) {
  char out[4];
  const char text[4] = {'Z', 'm', '9', 'v'};
  // This is 2147483648, while the text has four bytes, so a decoder that trusted the length would
  // run off the array.
  const size_t tooLong = static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1;
  EXPECT_EQ(base64Decode(tooLong, text, out, sizeof out), -1);
}

TEST(Base64Encode, CapacityMustHoldFourCharactersPerStartedTriple) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  char out[8];
  EXPECT_EQ(base64Encode(bytes, 3, out, 3), -1);
  EXPECT_EQ(base64Encode(bytes, 3, out, 4), 4);
  // Four bytes start two triples and need eight characters, so seven are too few.
  EXPECT_EQ(base64Encode(bytes, 4, out, 7), -1);
  EXPECT_EQ(base64Encode(bytes, 4, out, 8), 8);
  EXPECT_EQ(base64Encode(bytes, 0, out, 0), 0);
}

TEST(Base64Encode, LengthPastInt32IsRefusedWithoutReading) {
  const uint8_t bytes[3] = {1, 2, 3};
  char out[4];
  // The largest input is 536870911 * 3 = 1610612733 bytes, which encode to 2147483644 characters.
  // One byte more starts another triple and needs 2147483648, one past the int32 maximum. The huge
  // capacity below keeps lack of room from being the cause of the refusal.
  const size_t largest = static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4) * 3;
  EXPECT_EQ(base64Encode(bytes, largest + 1, out, std::numeric_limits<size_t>::max()), -1);
  EXPECT_EQ(base64EncodedLength(largest), static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4) * 4);
}

TEST(Base64, RoundTripsRandomBytesOfEveryLengthUpTo300) {
  // The fixed seed makes a failing length fail again on the next run.
  std::mt19937 engine(0x7a1e);
  for (size_t length = 0; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(engine() & 0xff);
    const std::string text = encodeExact(bytes);
    ASSERT_EQ(text.size(), base64EncodedLength(length));
    const Base64Decoded d = decodeExact(text, length);
    ASSERT_EQ(d.result, static_cast<int32_t>(length)) << "length " << length;
    ASSERT_EQ(d.bytes, bytes) << "length " << length;
    if (length > 0) {
      // One byte less of room is always refused.
      EXPECT_EQ(decodeExact(text, length - 1).result, -1) << "length " << length;
    }
  }
}

}  // namespace
}  // namespace talvenrik
