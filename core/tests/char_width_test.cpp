/*
 * Checks the width and grapheme lookups from three sides: hand-picked code points, the shape of
 * the sorted range tables, and a sweep that rebuilds the expected answers from those ranges. The
 * sweep leaves a range walk as soon as a range starts past the code point, so it depends on the
 * ordering that the table shape test checks. It then packs the rebuilt width and the result of
 * searchGraphemeProperty into one byte and compares that with codePointProperty. Values past
 * U+10FFFF are outside the sweep and are covered by the known-value tests.
 */
#include "core/char_width.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/unicode_data.h"

namespace talvenrik {
namespace {

// Width classes as the sweep below derives them: 0 zero width, 2 wide, 3 ambiguous, 6 emoji
// presentation, and 1 for whatever no table claims.
struct WidthCase {
  uint32_t codePoint;
  uint8_t widthClass;
};

TEST(CharWidthClass, KnownCodePoints) {
  // Many entries sit on both sides of a range edge, where an off-by-one would show: 0x2319 is 1
  // but 0x231A is 6, 0x115E is 2 but 0x115F is 0, and 0x3FFFD is 2 but 0x40000 is 1. Values that
  // are no code points, such as 0xFFFFFFFF, must still give 1.
  const WidthCase cases[] = {
      {0x41, 1},      {0xA0, 1},      {0xA1, 3},      {0x2500, 1},   {0x2550, 1},
      {0x2592, 1},    {0xE000, 1},    {0x1F600, 6},   {0x1F1E6, 6},  {0x1F3FB, 0},
      {0x1F3FF, 0},   {0x231A, 6},    {0x2319, 1},    {0x115F, 0},   {0x1100, 2},
      {0x115E, 2},    {0x1161, 1},    {0x11A8, 1},    {0xD7B0, 1},   {0x20000, 2},
      {0x3FFFD, 2},   {0x40000, 1},   {0x110000, 1},  {0xFFFFFFFF, 1}, {0xFE0F, 0},
      {0xE0100, 0},   {0xAD, 0},      {0x2028, 0},    {0x2029, 0},   {0x200B, 0},
      {0x0301, 0},    {0x3164, 0},    {0xFFA0, 0},    {0x2065, 0},   {0xFFF0, 0},
      {0xE0FFF, 0},   {0x4E00, 2},    {0xAC00, 2},    {0xFF01, 2},   {0x1F100, 1},
      {0x1F10B, 1},   {0xF0000, 1},   {0xFFFD, 3},    {0x302A, 0},   {0x16FE4, 0},
      {0x3000, 2},    {0x1FAEF, 6},   {0x1F6D8, 6},   {0x2605, 3},   {0x00A9, 1},
  };
  for (const WidthCase& c : cases) {
    EXPECT_EQ(charWidthClass(c.codePoint), c.widthClass) << std::hex << "U+" << c.codePoint;
  }
}

TEST(CodePointProperty, KnownBytes) {
  const uint8_t grinning = codePointProperty(0x1F600);
  EXPECT_TRUE(grinning & kPropertyPictographic);
  EXPECT_EQ(grinning & kPropertyWidthMask, kWidthEmoji);
  // The pictographic flag does not follow from the width class: U+2605 is ambiguous (3) without
  // the flag, while U+00A9 is narrow (1) and has it.
  EXPECT_FALSE(codePointProperty(0x2605) & kPropertyPictographic);
  EXPECT_TRUE(codePointProperty(0xA9) & kPropertyPictographic);
  EXPECT_FALSE(codePointProperty(0xA8) & kPropertyPictographic);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x0301)), kGraphemeExtend);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x200D)), kGraphemeZwj);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x0903)), kGraphemeSpacingMark);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x0600)), kGraphemePrepend);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x1F1FF)), kGraphemeRegionalIndicator);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0xA97C)), kGraphemeL);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x16D63)), kGraphemeV);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0xD7FB)), kGraphemeT);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0xD7A3)), kGraphemeSyllable);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x11F33)), kGraphemeConjunctConsonant);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x200C)), kGraphemeExtend);
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x1F3FB)), kGraphemeExtend);
  // Format characters are ordinary here, not controls.
  EXPECT_EQ(propertyGraphemeClass(codePointProperty(0x200B)), kGraphemeOther);
  // Past the last code point the whole byte is 0, so its width bits read 0, whereas charWidthClass
  // gives 1 for the same value. Callers cannot swap one for the other there.
  EXPECT_EQ(codePointProperty(0x110000), 0);
}

struct TableShape {
  const char* name;
  const CodePointRange* ranges;
  size_t count;
  size_t expectedCount;
  CodePointRange first;
  CodePointRange last;
};

TEST(UnicodeData, CountsAndEnds) {
  const TableShape shapes[] = {
      {"emoji", kEmojiPresentationRanges, kEmojiPresentationRangeCount, 82, {0x231A, 0x231B},
       {0x1FAEF, 0x1FAF8}},
      {"ambiguous", kAmbiguousRanges, kAmbiguousRangeCount, 164, {0xA1, 0xA1}, {0xFFFD, 0xFFFD}},
      {"wide", kWideRanges, kWideRangeCount, 126, {0x1100, 0x115E}, {0x30000, 0x3FFFD}},
      {"zero", kZeroWidthRanges, kZeroWidthRangeCount, 377, {0xAD, 0xAD}, {0xE0000, 0xE0FFF}},
      {"extend", kExtendRanges, kExtendRangeCount, 384, {0x300, 0x36F}, {0xE0100, 0xE01EF}},
      {"spacing mark", kSpacingMarkRanges, kSpacingMarkRangeCount, 158, {0x903, 0x903},
       kSpacingMarkRanges[kSpacingMarkRangeCount - 1]},
      {"prepend", kPrependRanges, kPrependRangeCount, 15, {0x600, 0x605}, {0x11F02, 0x11F02}},
      {"conjunct", kConjunctConsonantRanges, kConjunctConsonantRangeCount, 76, {0x915, 0x939},
       {0x11F12, 0x11F33}},
      {"pictographic", kPictographicRanges, kPictographicRangeCount, 156, {0xA9, 0xA9},
       {0x1FC00, 0x1FFFD}},
  };
  for (const TableShape& s : shapes) {
    SCOPED_TRACE(s.name);
    // Fatal on purpose: the lines below index with count - 1, which would wrap around for an empty
    // table.
    ASSERT_EQ(s.count, s.expectedCount);
    EXPECT_EQ(s.ranges[0].first, s.first.first);
    EXPECT_EQ(s.ranges[0].last, s.first.last);
    EXPECT_EQ(s.ranges[s.count - 1].first, s.last.first);
    EXPECT_EQ(s.ranges[s.count - 1].last, s.last.last);
    for (size_t i = 0; i < s.count; ++i) {
      ASSERT_LE(s.ranges[i].first, s.ranges[i].last) << i;
      if (i > 0) {
        // Ranges must leave a gap, not just avoid overlap. After {0x231A, 0x231B} the next may
        // start at 0x231D at the earliest; one starting at 0x231C belongs in the same range.
        ASSERT_GT(s.ranges[i].first, s.ranges[i - 1].last + 1) << i;
      }
    }
  }
  // The linkers are single code points rather than ranges, so they stay out of the shape loop.
  EXPECT_EQ(kConjunctLinkerCount, 20u);
  EXPECT_EQ(kConjunctLinkers[0], 0x094Du);
  EXPECT_EQ(kConjunctLinkers[kConjunctLinkerCount - 1], 0x11F42u);
}

// The two-level tables must give exactly what the range tables say, for every
// code point; the property table must hold both.
TEST(CharWidthTables, PageTablesAgreeWithRangeSearch) {
  const WidthPageTable& widths = widthPageTable();
  const GraphemePageTable& graphemes = graphemePageTable();
  ASSERT_TRUE(widths.ready);
  ASSERT_TRUE(graphemes.ready);
  EXPECT_LE(widths.pageCount, kWidthPageCapacity);
  EXPECT_LE(graphemes.pageCount, kGraphemePageCapacity);
  for (uint32_t c = 0; c < kCodePointLimit; ++c) {
    // The range road, written out independently of the lookups.
    auto in = [c](const CodePointRange* r, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        // Sorted ranges make this exit valid: once a range starts past c, the later ones do too.
        if (r[i].first > c) return false;
        if (c <= r[i].last) return true;
      }
      return false;
    };
    uint8_t w = 1;
    // The order is the precedence: a code point in both the zero-width and wide tables counts as
    // zero width, and wide wins over ambiguous.
    if (in(kZeroWidthRanges, kZeroWidthRangeCount)) {
      w = 0;
    } else if (in(kWideRanges, kWideRangeCount)) {
      w = 2;
    } else if (in(kAmbiguousRanges, kAmbiguousRangeCount)) {
      w = 3;
    }
    // Not part of the chain above, so emoji presentation overrides even zero width. U+1F3FB has
    // class 0 and therefore must not be in the emoji table.
    if (in(kEmojiPresentationRanges, kEmojiPresentationRangeCount)) w = 6;
    // Applied last, so it beats the tables. kFirstNonNarrow cannot exceed 0xA1, which has to keep
    // class 3.
    if (c < kFirstNonNarrow) w = 1;
    const uint8_t g = searchGraphemeProperty(c);
    ASSERT_EQ(charWidthClass(c), w) << std::hex << "U+" << c;
    ASSERT_EQ(graphemes.byteOf(c), g) << std::hex << "U+" << c;
    // Bit 7 of g stays in place, its low four bits move to bits 3 to 6, and the width takes bits 0
    // to 2. For example, g 0x80 with w 6 gives 0x86, and g 0x03 with w 0 gives 0x18.
    const uint8_t expected = static_cast<uint8_t>((g & 0x80) | ((g & 0x0F) << 3) | w);
    ASSERT_EQ(codePointProperty(c), expected) << std::hex << "U+" << c;
  }
}

TEST(CharWidthTables, RangeTableIsSortedAndComplete) {
  const GraphemeRangeTable& table = graphemeRangeTable();
  // Eleven ranges come on top of the four tables, so the total is 384 + 158 + 15 + 11 + 76 = 644.
  // Pictographic ranges are not counted in this table. A range added to one of the four tables
  // raises both sides.
  const size_t expected = kExtendRangeCount + kSpacingMarkRangeCount + kPrependRangeCount + 2 +
                          4 + 2 + 1 + 1 + 1 + kConjunctConsonantRangeCount;
  ASSERT_EQ(static_cast<size_t>(table.count), expected);
  for (int32_t i = 1; i < table.count; ++i) {
    // Touching ranges are allowed here, unlike in the single-class tables, because neighbours may
    // carry different grapheme classes.
    ASSERT_GT(table.entries[i].first, table.entries[i - 1].last) << i;
  }
  EXPECT_EQ(searchGraphemeProperty(0xAC00), kGraphemeSyllable);
  EXPECT_EQ(searchGraphemeProperty(0x41), 0);
  EXPECT_EQ(searchGraphemeProperty(0x10FFFF), 0);
}

}  // namespace
}  // namespace talvenrik
