/*
 * Checks the legacy charset decoder, which takes one byte at a time and keeps an unfinished
 * sequence in a small state struct between calls. Each call reports a code point, an invalid
 * sequence or the need for more bytes. Hand-picked byte sequences run first as parameterized
 * tests, then random input checks the state itself. The remaining tests look at whole tables:
 * GB18030 coverage, agreement between Shift_JIS and EUC-JP, gaps in the single-byte pages, and the
 * names that select a charset.
 */
#include "core/legacy_charset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/legacy_charset_data.h"

namespace talvenrik {
namespace {

// Lies above 0x10FFFF, so it cannot be mistaken for a decoded code point.
constexpr uint32_t kBad = 0xFFFFFFFF;  // an invalid result in a decoded sequence
// Preset in the output variable to prove that the decoder writes it only when it reports a code
// point.
constexpr uint32_t kUntouched = 0xDEADBEEF;

struct CharsetDecoded {
  std::vector<uint32_t> output;  // code points, kBad for each invalid result
  bool open = false;             // a sequence is still pending at the end
};

// Feeds the bytes one at a time from a heap buffer of exactly their size, so that
// a read past the end shows up under AddressSanitizer.
CharsetDecoded decodeCharset(uint8_t kind, const std::vector<uint8_t>& bytes) {
  auto buffer = std::make_unique<uint8_t[]>(bytes.size());
  // The guard skips the copy for empty input, where the vector's data pointer may be null.
  if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
  LegacyDecoderState state;
  state.kind = kind;
  CharsetDecoded decoded;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint32_t codePoint = kUntouched;
    const int result = translateCharset(state, buffer[i], codePoint);
    if (result == kCharsetCodePoint) decoded.output.push_back(codePoint);
    if (result == kCharsetInvalid) decoded.output.push_back(kBad);
    if (result != kCharsetCodePoint) {
      EXPECT_EQ(codePoint, kUntouched);
    }
    EXPECT_EQ(state.kind, kind);
  }
  // Bytes still pending after the last one mean that the input stopped inside a sequence. This is
  // reported apart from the output, as no result was produced for them.
  decoded.open = state.pending != 0;
  return decoded;
}

struct DecodeCase {
  const char* name;
  uint8_t kind;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> expected;
  // True where the bytes end in the middle of a sequence.
  bool open;
};

// Lets gtest print a case by its name instead of dumping the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class LegacyDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LegacyDecodeTest, DecodesByteByByte) {
  const DecodeCase& c = GetParam();
  const CharsetDecoded decoded = decodeCharset(c.kind, c.bytes);
  EXPECT_EQ(decoded.output, c.expected);
  EXPECT_EQ(decoded.open, c.open);
}

// A bad trail byte is swallowed with its lead: Shift_JIS 82 20 41 gives one invalid result and
// then 41. Four-byte GB18030 codes count as a mixed-radix index: 84 31 A4 39 is ((3 * 10 + 1) *
// 126 + 35) * 10 + 9 = 39419, the last one in the BMP. 90 30 81 30 is index 189000 and maps to
// U+10000; E3 32 9A 35 is 1237575, which is 1048575 further on, at U+10FFFF.
const DecodeCase kDecodeCases[] = {
    // Kind 0 passes every byte through; a kind above 9 refuses every byte.
    {"Utf8PassesBytes", kLegacyUtf8, {0x41, 0x80, 0xC3, 0xFF}, {0x41, 0x80, 0xC3, 0xFF}, false},
    {"KindTenRefusesAscii", 10, {0x41, 0xE9}, {kBad, kBad}, false},
    {"Kind255Refuses", 255, {0x00}, {kBad}, false},

    // Single-byte code pages.
    {"Latin1", kLegacyLatin1, {0x41, 0xE9, 0x80, 0xFF}, {0x41, 0xE9, 0x80, 0xFF}, false},
    {"Latin9Euro", kLegacyLatin9, {0xA4, 0xBC, 0xE9}, {0x20AC, 0x0152, 0xE9}, false},
    {"Koi8R", kLegacyKoi8R, {0xC1, 0x80, 0xFF, 0x61}, {0x0430, 0x2500, 0x042A, 0x61}, false},
    {"Cp1252Euro", kLegacyWindows1252, {0x80, 0x9F, 0xE9}, {0x20AC, 0x0178, 0xE9}, false},
    {"Cp1252Unassigned", kLegacyWindows1252, {0x81, 0x41, 0x8D, 0x8F, 0x90, 0x9D},
     {kBad, 0x41, kBad, kBad, kBad, kBad}, false},

    // Shift_JIS.
    {"SjisHiragana", kLegacyShiftJis, {0x82, 0xA0, 0x41}, {0x3042, 0x41}, false},
    {"SjisKanjiUpperLeads", kLegacyShiftJis, {0x88, 0x9F, 0xEA, 0xA4}, {0x4E9C, 0x7199}, false},
    {"SjisHalfWidthKatakana", kLegacyShiftJis, {0xA1, 0xB1, 0xDF}, {0xFF61, 0xFF71, 0xFF9F}, false},
    {"SjisBadTrailIsConsumed", kLegacyShiftJis, {0x82, 0x20, 0x41}, {kBad, 0x41}, false},
    {"SjisInvalidSingles", kLegacyShiftJis, {0x80, 0xA0, 0xFD, 0xFE, 0xFF}, {kBad, kBad, kBad, kBad, kBad},
     false},
    {"SjisCp932ExtensionsRefused", kLegacyShiftJis, {0x87, 0x40, 0xED, 0x40, 0xFA, 0x40, 0xF0, 0x40},
     {kBad, kBad, kBad, kBad}, false},
    {"SjisLoneLeadAtEnd", kLegacyShiftJis, {0x41, 0x82}, {0x41}, true},

    // EUC-JP.
    {"EucJpX0208", kLegacyEucJp, {0xA4, 0xA2, 0xB0, 0xA1}, {0x3042, 0x4E9C}, false},
    {"EucJpKatakana", kLegacyEucJp, {0x8E, 0xB1, 0x8E, 0xDF}, {0xFF71, 0xFF9F}, false},
    {"EucJpX0212", kLegacyEucJp, {0x8F, 0xB0, 0xA1}, {0x4E02}, false},
    {"EucJpKatakanaOutOfRange", kLegacyEucJp, {0x8E, 0xE0, 0x41}, {kBad, 0x41}, false},
    {"EucJpX0212BadSecond", kLegacyEucJp, {0x8F, 0x41, 0x41}, {kBad, 0x41}, false},
    {"EucJpX0212BadThird", kLegacyEucJp, {0x8F, 0xB0, 0x41}, {kBad}, false},
    {"EucJpX0212Unmapped", kLegacyEucJp, {0x8F, 0xA1, 0xA1}, {kBad}, false},
    {"EucJpBadTrail", kLegacyEucJp, {0xA4, 0x41}, {kBad}, false},
    {"EucJpInvalidSingles", kLegacyEucJp, {0x80, 0xA0, 0xFF}, {kBad, kBad, kBad}, false},
    {"EucJpTruncatedX0212", kLegacyEucJp, {0x8F, 0xB0}, {}, true},
    {"EucJpLoneShiftAtEnd", kLegacyEucJp, {0x8E}, {}, true},

    // Code page 949.
    {"UhcExtendedHangul", kLegacyUhc, {0x81, 0x41, 0xB0, 0xA1}, {0xAC02, 0xAC00}, false},
    {"UhcLeadThenLineFeed", kLegacyUhc, {0xB0, 0x0A}, {kBad}, false},
    {"UhcUserDefinedRow", kLegacyUhc, {0xC9, 0xA1}, {kBad}, false},
    {"UhcInvalidSingles", kLegacyUhc, {0x80, 0xFF}, {kBad, kBad}, false},
    {"UhcLoneLeadAtEnd", kLegacyUhc, {0xB0}, {}, true},

    // GB18030.
    {"GbTwoByte", kLegacyGb18030, {0xB0, 0xA1, 0x81, 0x40}, {0x554A, 0x4E02}, false},
    {"GbFourByteFirst", kLegacyGb18030, {0x81, 0x30, 0x81, 0x30}, {0x0080}, false},
    {"GbFourByteLastBmp", kLegacyGb18030, {0x84, 0x31, 0xA4, 0x39}, {0xFFFF}, false},
    {"GbFourByteBmpGap", kLegacyGb18030, {0x84, 0x31, 0xA5, 0x30}, {kBad}, false},
    {"GbFourByteBelowPlanes", kLegacyGb18030, {0x8F, 0x39, 0xFE, 0x39}, {kBad}, false},
    {"GbSupplementaryFirst", kLegacyGb18030, {0x90, 0x30, 0x81, 0x30}, {0x10000}, false},
    {"GbSupplementaryLast", kLegacyGb18030, {0xE3, 0x32, 0x9A, 0x35}, {0x10FFFF}, false},
    {"GbBeyondUnicode", kLegacyGb18030, {0xE3, 0x32, 0x9A, 0x36, 0xFE, 0x39, 0xFE, 0x39}, {kBad, kBad}, false},
    {"Gb2000Mappings", kLegacyGb18030, {0xA8, 0xBC, 0x81, 0x35, 0xF4, 0x37}, {0xE7C7, 0x1E3F}, false},
    {"GbBadSecond", kLegacyGb18030, {0x81, 0x7F, 0x81, 0x20, 0x81, 0xFF}, {kBad, kBad, kBad}, false},
    {"GbBadThird", kLegacyGb18030, {0x81, 0x30, 0x20, 0x41}, {kBad, 0x41}, false},
    {"GbBadFourth", kLegacyGb18030, {0x81, 0x30, 0x81, 0x41}, {kBad}, false},
    {"GbInvalidSingles", kLegacyGb18030, {0x80, 0xFF}, {kBad, kBad}, false},
    {"GbTruncatedAfterDigit", kLegacyGb18030, {0x81, 0x30}, {}, true},
    {"GbTruncatedAfterThird", kLegacyGb18030, {0x41, 0x81, 0x30, 0x81}, {0x41}, true},
    {"GbLoneLeadAtEnd", kLegacyGb18030, {0xB0}, {}, true},

    // Big5.
    {"Big5", kLegacyBig5, {0xA4, 0x40, 0xA1, 0x40}, {0x4E00, 0x3000}, false},
    {"Big5BadTrail", kLegacyBig5, {0xA4, 0x20, 0x41}, {kBad, 0x41}, false},
    {"Big5UnmappedLead", kLegacyBig5, {0x81, 0x40}, {kBad}, false},
    {"Big5InvalidSingles", kLegacyBig5, {0x80, 0xFF}, {kBad, kBad}, false},
    {"Big5LoneLeadAtEnd", kLegacyBig5, {0xA4}, {}, true},
};

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyDecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever arrives, every result leaves the state in order: nothing open after a
// code point or an invalid sequence, something open after "more needed", the kind
// unchanged, and only Unicode scalar values produced.
TEST(LegacyCharset, RandomInputKeepsTheStateInOrder) {
  std::mt19937 random(20240611);
  for (uint8_t kind = 0; kind < kLegacyCharsetKindCount; ++kind) {
    LegacyDecoderState state;
    state.kind = kind;
    for (int i = 0; i < 20000; ++i) {
      // Mostly high bytes, with digits to reach GB18030's four-byte form.
      const uint32_t draw = random();
      // One draw in eight gives a digit from 30 to 39, the others a byte from 80 to FF. The value
      // is taken from higher bits than those that make the choice, so the two do not influence
      // each other.
      const auto byte = static_cast<uint8_t>(draw % 8 == 0 ? 0x30 + (draw >> 8) % 10 : 0x80 | (draw >> 8));
      uint32_t codePoint = kUntouched;
      const int result = translateCharset(state, byte, codePoint);
      ASSERT_EQ(state.kind, kind);
      if (result == kCharsetNeedMore) {
        // Pending is what marks an open sequence, so it must be non-zero whenever more bytes are
        // wanted.
        ASSERT_NE(state.pending, 0);
        ASSERT_EQ(codePoint, kUntouched);
        continue;
      }
      ASSERT_TRUE(result == kCharsetCodePoint || result == kCharsetInvalid) << result;
      // A finished or refused sequence has to clear the three working fields, or the next byte
      // would be read as a continuation of the old one.
      ASSERT_EQ(state.pending, 0);
      ASSERT_EQ(state.lead, 0);
      ASSERT_EQ(state.accumulator, 0u);
      if (result == kCharsetCodePoint) {
        ASSERT_LE(codePoint, 0x10FFFFu);
        // Surrogates are no characters of their own, so a decoder must not hand them out.
        ASSERT_FALSE(codePoint >= 0xD800 && codePoint <= 0xDFFF) << std::hex << codePoint;
      }
    }
  }
}

// The two-byte table and the four-byte ranges together give every code point of
// the Basic Multilingual Plane above ASCII, except the surrogates, exactly once.
TEST(LegacyCharset, Gb18030CoversTheBmpOnce) {
  std::vector<uint8_t> seen(0x10000, 0);
  // Starts with a fresh state for each sequence and judges only the result of the last byte, so a
  // sequence that is still open there also counts as no code point.
  const auto feed = [](const std::vector<uint8_t>& bytes) -> std::optional<uint32_t> {
    LegacyDecoderState state;
    state.kind = kLegacyGb18030;
    uint32_t codePoint = 0;
    int result = kCharsetNeedMore;
    for (const uint8_t b : bytes) result = translateCharset(state, b, codePoint);
    if (result != kCharsetCodePoint) return std::nullopt;
    return codePoint;
  };
  // Gives 126 leads times 190 trails, 23940 codes. Together with the 39420 four-byte codes that is
  // 63360, exactly the 65536 BMP values less 128 for ASCII and 2048 surrogates.
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      // 7F is not a valid trail byte and would be reported as invalid.
      if (trail == 0x7F) continue;
      const auto cp = feed({static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)});
      ASSERT_TRUE(cp.has_value()) << std::hex << lead << ' ' << trail;
      ASSERT_LT(*cp, 0x10000u);
      ++seen[*cp];
    }
  }
  for (uint32_t index = 0; index < 39420; ++index) {
    // Splits the index into the four bytes, the reverse of how it is counted: the last byte has 10
    // values, the third 126 and the second 10. Index 39419 becomes 84 31 A4 39.
    const auto cp = feed({static_cast<uint8_t>(0x81 + index / 12600), static_cast<uint8_t>(0x30 + index / 1260 % 10),
                          static_cast<uint8_t>(0x81 + index / 10 % 126), static_cast<uint8_t>(0x30 + index % 10)});
    ASSERT_TRUE(cp.has_value()) << index;
    ASSERT_LT(*cp, 0x10000u);
    ++seen[*cp];
  }
  for (uint32_t cp = 0; cp < 0x10000; ++cp) {
    const bool expected = cp >= 0x80 && !(cp >= 0xD800 && cp <= 0xDFFF);
    ASSERT_EQ(seen[cp], expected ? 1 : 0) << std::hex << cp;
  }
}

TEST(LegacyCharset, Gb18030RangesAreSortedAndDisjoint) {
  // Each range must begin right after the previous one ends. A gap would leave indexes without a
  // code point, and an overlap would make a lookup depend on the search order.
  uint32_t next = 0;
  for (const Gb18030Range& range : kGb18030Ranges) {
    EXPECT_EQ(range.firstIndex, next);  // no gaps in the BMP part of the four-byte form
    EXPECT_LE(range.firstIndex, range.lastIndex);
    // The last code point of the range also has to stay within the BMP.
    EXPECT_LE(range.firstCodePoint + (range.lastIndex - range.firstIndex), 0xFFFFu);
    next = range.lastIndex + 1;
  }
  EXPECT_EQ(next, 39420u);
  // Indexes between the BMP part and the supplementary planes stay unassigned, which is why the
  // decode cases expect an invalid result for 84 31 A5 30.
  EXPECT_LT(next, kGb18030SupplementaryIndex);
}

// Shift_JIS and EUC-JP are two byte layouts of one character set, JIS X 0208, and
// come from two separate tables: every row and cell must agree.
TEST(LegacyCharset, ShiftJisAndEucJpAgreeOnJisX0208) {
  int mapped = 0;
  for (int row = 0x21; row <= 0x7E; ++row) {
    for (int cell = 0x21; cell <= 0x7E; ++cell) {
      // Two rows share one Shift_JIS lead byte. Row 24, cell 22 gives lead 12 + 70 = 82 and trail
      // 22 + 7E = A0 in hex, the pair 82 A0, and the same character is A4 A2 in EUC-JP. From row
      // 5F on the larger offset makes the leads jump from 9F to E0, past the half-width katakana
      // bytes.
      const auto lead = static_cast<uint8_t>((row + 1) / 2 + (row <= 0x5E ? 0x70 : 0xB0));
      // Odd rows use the lower trail bytes and skip 7F: cell 5F becomes 7E and cell 60 becomes 80.
      // Even rows follow on from 9F.
      const auto trail = static_cast<uint8_t>(row % 2 == 1 ? cell + (cell >= 0x60 ? 0x20 : 0x1F) : cell + 0x7E);
      const CharsetDecoded sjis = decodeCharset(kLegacyShiftJis, {lead, trail});
      const CharsetDecoded euc = decodeCharset(kLegacyEucJp, {static_cast<uint8_t>(row | 0x80), static_cast<uint8_t>(cell | 0x80)});
      ASSERT_EQ(sjis.output, euc.output) << std::hex << row << ' ' << cell;
      ASSERT_EQ(sjis.output.size(), 1u);
      // Positions without a character must be invalid in both encodings; they pass the comparison
      // above but are not counted.
      if (sjis.output[0] != kBad) ++mapped;
    }
  }
  // Two tables could agree by both being empty, so the number of mapped positions is fixed as
  // well, out of 94 * 94 = 8836.
  EXPECT_EQ(mapped, 6879);
}

TEST(LegacyCharset, SingleByteTablesLeaveOnlyTheCp1252GapsUnassigned) {
  // Relies on the single-byte kinds being numbered in a row from Latin-1 to Windows-1252. UTF-8 is
  // kind 0 and has no table, hence the index of kind - 1.
  for (uint8_t kind = kLegacyLatin1; kind <= kLegacyWindows1252; ++kind) {
    std::vector<int> unassigned;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      if (kLegacySingleByteTables[kind - 1][byte - 0x80] == kLegacyUnassigned) unassigned.push_back(byte);
    }
    const std::vector<int> expected =
        kind == kLegacyWindows1252 ? std::vector<int>{0x81, 0x8D, 0x8F, 0x90, 0x9D} : std::vector<int>{};
    EXPECT_EQ(unassigned, expected) << int(kind);
  }
  // In Latin-1 each upper byte equals its code point, so the table must map each entry to itself.
  for (int byte = 0x80; byte <= 0xFF; ++byte) EXPECT_EQ(kLegacySingleByteTables[0][byte - 0x80], byte);
}

TEST(LegacyCharset, NamesSelectKinds) {
  struct NameCase {
    const char* name;
    std::optional<uint8_t> kind;
  };
  // Matching ignores case and the separators space, hyphen, underscore and dot, but a tab is not
  // dropped. What remains must match a whole name: "utf" and "utf88" both fail, and a name made
  // only of separators selects nothing.
  const NameCase cases[] = {
      {"UTF-8", 0},        {"utf8", 0},         {"ISO-8859-1", 1},     {"L1", 1},
      {"iso_8859-15", 2},  {"LATIN 9", 2},      {"KOI8-R", 3},         {"koi8", 3},
      {"Windows-1252", 4}, {"CP.1252", 4},      {"Shift_JIS", 5},      {"cp932", 5},
      {"EUC-JP", 6},       {"euc-kr", 7},       {"UHC", 7},            {"GB 2312", 8},
      {"gbk", 8},          {"Big5", 9},         {"", std::nullopt},    {"-_. ", std::nullopt},
      {"utf", std::nullopt}, {"utf88", std::nullopt}, {"latin", std::nullopt}, {"KOI8-U", std::nullopt},
      {"ISO-8859-2", std::nullopt}, {"big5-hkscs", std::nullopt}, {"utf\t8", std::nullopt},
  };
  for (const NameCase& c : cases) EXPECT_EQ(legacyCharsetKindFromName(c.name), c.kind) << c.name;

  for (const LegacyCharsetInfo& info : kLegacyCharsets) {
    EXPECT_EQ(legacyCharsetDisplayName(info.kind), info.displayName);
    for (const std::string_view key : info.names) {
      // Some slots in a charset's list of names may be empty, and an empty name must not select a
      // kind, so they are skipped.
      if (!key.empty()) {
        EXPECT_EQ(legacyCharsetKindFromName(key), info.kind) << key;
      }
    }
  }
  EXPECT_EQ(legacyCharsetDisplayName(kLegacyShiftJis), "Shift_JIS (Japanese)");
  // An unknown kind yields an empty name instead of an error.
  EXPECT_EQ(legacyCharsetDisplayName(10), "");
}

}  // namespace
}  // namespace talvenrik
