#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace talvenrik {
namespace {

struct FeedCase {
  std::vector<uint8_t> bytes;
  std::vector<int> results;  // one per byte
  uint32_t codePoint;        // of the last result when it is 1
};

TEST(Utf8Decoder, FeedResults) {
  const FeedCase cases[] = {
      {{0x41}, {1}, 0x41},
      {{0xC0, 0x80}, {2, 2}, 0},              // C0 refused at once; 80 then alone
      {{0xC1}, {2}, 0},
      {{0xE0, 0x80}, {0, 2}, 0},              // overlong three-byte form
      {{0xED, 0xA0}, {0, 2}, 0},              // surrogate
      {{0xF4, 0x90}, {0, 2}, 0},              // above U+10FFFF
      {{0xF5}, {2}, 0},
      {{0xF0, 0x9F, 0x98, 0x80}, {0, 0, 0, 1}, 0x1F600},
      {{0x80}, {2}, 0},
      {{0xC3, 0xA9}, {0, 1}, 0xE9},
      {{0xE2, 0x82, 0xAC}, {0, 0, 1}, 0x20AC},
      {{0xED, 0x9F, 0xBF}, {0, 0, 1}, 0xD7FF},
      {{0xEE, 0x80, 0x80}, {0, 0, 1}, 0xE000},
      {{0xF4, 0x8F, 0xBF, 0xBF}, {0, 0, 0, 1}, 0x10FFFF},
      {{0xF0, 0x90, 0x80, 0x80}, {0, 0, 0, 1}, 0x10000},
      {{0xE0, 0xA0, 0x80}, {0, 0, 1}, 0x800},
      {{0xC2, 0x41}, {0, 2}, 0},              // ASCII breaks a sequence and is not taken
      {{0xE2, 0x82, 0xC3, 0xA9}, {0, 0, 2, 2}, 0},  // the breaking lead is not taken either
  };
  for (const FeedCase& c : cases) {
    Utf8Decoder decoder;
    uint32_t out = 0xDEADBEEF;
    int last = -1;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      last = decoder.feed(c.bytes[i], out);
      ASSERT_EQ(last, c.results[i]) << "case starting " << std::hex << int{c.bytes[0]}
                                    << " byte " << i;
    }
    if (last == Utf8Decoder::kCodePoint) {
      EXPECT_EQ(out, c.codePoint);
    }
    if (last != Utf8Decoder::kNeedMore) {
      // Back at the start state after a code point or a refusal.
      EXPECT_EQ(decoder.expected, 0);
      EXPECT_EQ(decoder.low, 0x80);
      EXPECT_EQ(decoder.high, 0xBF);
      EXPECT_EQ(decoder.codePoint, 0u);
    }
  }
}

TEST(Utf8Decoder, RefeedingTheBreakingByteRecovers) {
  // What the print path does: show U+FFFD and feed the byte again.
  const uint8_t bytes[] = {0xE2, 0x82, 0xC3, 0xA9, 0x41};
  Utf8Decoder decoder;
  std::vector<uint32_t> out;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    uint32_t cp = 0;
    int r = decoder.feed(bytes[i], cp);
    if (r == Utf8Decoder::kMalformed) {
      out.push_back(0xFFFD);
      if ((bytes[i] & 0xC0) != 0x80) r = decoder.feed(bytes[i], cp);
    }
    if (r == Utf8Decoder::kCodePoint) out.push_back(cp);
  }
  EXPECT_EQ(out, (std::vector<uint32_t>{0xFFFD, 0xE9, 0x41}));
}

struct ValidCase {
  std::vector<uint8_t> bytes;
  bool valid;
};

TEST(IsValidUtf8, Cases) {
  const ValidCase cases[] = {
      {{}, true},
      {{0x61, 0x62}, true},
      {{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},
      {{0xC0, 0xAF}, false},
      {{0xED, 0xA0, 0x80}, false},
      {{0xF4, 0x90, 0x80, 0x80}, false},
      {{0x61, 0xE2, 0x82}, false},
      {{0x80}, false},
      {{0xFF}, false},
      {{0xE0, 0x9F, 0xBF}, false},
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},
  };
  for (const ValidCase& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes.data(), c.bytes.size()), c.valid)
        << "length " << c.bytes.size();
  }
}

// The whole-string check and the decoder must agree on every input.
TEST(IsValidUtf8, AgreesWithTheDecoder) {
  std::mt19937 engine(0x7574);
  const uint8_t pieces[][4] = {{0x41}, {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80},
                               {0xED, 0x9F, 0xBF}};
  const uint8_t pieceLength[] = {1, 2, 3, 4, 3};
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes;
    const int n = static_cast<int>(engine() % 40);
    for (int i = 0; i < n; ++i) {
      const uint32_t pick = engine() % 7;
      if (pick < 5) {
        bytes.insert(bytes.end(), pieces[pick], pieces[pick] + pieceLength[pick]);
      } else {
        bytes.push_back(static_cast<uint8_t>(engine()));
      }
    }
    // Longer inputs take the validator's wide paths.
    if (round % 3 == 0) bytes.insert(bytes.begin(), 80, 'x');
    Utf8Decoder decoder;
    bool ok = true;
    for (uint8_t b : bytes) {
      uint32_t cp;
      if (decoder.feed(b, cp) == Utf8Decoder::kMalformed) ok = false;
    }
    ok = ok && decoder.expected == 0;
    ASSERT_EQ(isValidUtf8(bytes.data(), bytes.size()), ok) << "round " << round;
  }
}

struct TruncateCase {
  std::vector<uint8_t> bytes;
  size_t limit;
  size_t result;
};

TEST(TruncateUtf8, Cases) {
  const TruncateCase cases[] = {
      {{0x61, 0xC3, 0xA9}, 2, 1},
      {{0x61, 0xC3, 0xA9}, 3, 3},
      {{0x61, 0xC3, 0xA9}, 9, 3},
      {{0xE2, 0x82, 0xAC}, 2, 0},
      {{0xC3, 0xA9, 0x61}, 2, 2},
      {{0xC3, 0xA9, 0x61}, 0, 0},
      {{0xF0, 0x9F, 0x98, 0x80, 0x41}, 4, 4},
      {{0xF0, 0x9F, 0x98, 0x80, 0x41}, 3, 0},
      {{0x41, 0xF0, 0x9F, 0x98, 0x80}, 4, 1},
      {{0x80, 0x80, 0x80, 0x41}, 2, 0},          // only continuation bytes before the cut
      {{0x41, 0xE2, 0x82, 0xAC, 0xE2, 0x82, 0xAC}, 5, 4},
  };
  for (const TruncateCase& c : cases) {
    EXPECT_EQ(truncateUtf8(c.bytes.size(), c.bytes.data(), c.limit), c.result)
        << "limit " << c.limit << " length " << c.bytes.size();
  }
}

// Whatever the limit, a cut of valid text leaves valid text.
TEST(TruncateUtf8, CutOfValidTextIsValid) {
  const uint8_t text[] = {0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x62};
  for (size_t limit = 0; limit <= sizeof text; ++limit) {
    const size_t cut = truncateUtf8(sizeof text, text, limit);
    EXPECT_LE(cut, limit);
    EXPECT_TRUE(isValidUtf8(text, cut)) << limit;
    EXPECT_GE(cut + 3, limit) << limit;  // never more than a partial sequence dropped
  }
}

}  // namespace
}  // namespace talvenrik
