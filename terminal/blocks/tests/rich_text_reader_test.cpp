/*
 * Feeds RTF strings to readRtf and checks the text, the style runs, the font and colour tables,
 * and the status of refused input. The tables of cases pair an input with its result, and the
 * limits are tried from both sides: the largest accepted input and the first one refused. Most
 * tests read several documents into one BlockContent, so they also show that a read replaces the
 * earlier content.
 */
#include "terminal/blocks/rich_text_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenrik {
namespace {

// Passes the string's own size, so the reader gets an explicit length and needs no terminating
// zero.
int32_t read(const std::string& rtf, BlockContent& out) {
  return readRtf(out, reinterpret_cast<const uint8_t*>(rtf.data()), rtf.size());
}

// Widens the stored code points so that they compare directly with U"" literals.
std::u32string textOf(const BlockContent& content) {
  return std::u32string(content.text.begin(), content.text.end());
}

TEST(RichTextReader, TextOfDocuments) {
  const struct {
    std::string rtf;
    std::u32string text;
  } cases[] = {
      {"{\\rtf1", U""},
      {"{\\rtf1 Hello}", U"Hello"},
      {"{\\rtf1 Hello} ignored after", U"Hello"},
      {"{\\rtf1 A{\\b B}\\u8364?C}", U"AB\u20ACC"},
      {"{\\rtf1\\uc2 \\u8364xyZ}", U"\u20ACZ"},
      {"{\\rtf1\\uc0 \\u8364?}", U"\u20AC?"},
      {"{\\rtf1 \\u-10179?\\u-8704?}", U"\U0001F600"},  // a surrogate pair as negative units
      {"{\\rtf1 \\u55357?x}", U"\uFFFDx"},              // a high surrogate followed by text
      {"{\\rtf1 \\u56832?}", U"\uFFFD"},                // a lone low surrogate
      {"{\\rtf1 \\u70000?}", U"\uFFFD"},
      {"{\\rtf1 \\'80\\'81\\'e9\\'4}", U"\u20AC\uFFFD\u00E94"},  // the last escape lacks a digit
      {"{\\rtf1 a{\\*\\unknown hidden}b{\\pict 0102}c}", U"abc"},
      {"{\\rtf1 {\\info{\\title t}}x\\par y\\line z\\tab w}", U"x\ny\u2028z\tw"},
      {"{\\rtf1 \\\\\\{\\}\\~\\_}", U"\\{}\u00A0\u2011"},
      {"{\\rtf1 a\\\nb}", U"a\nb"},
      {"{\\rtf1 a\r\nb\tc}", U"abc"},  // raw controls are not text
      {"{\\rtf1 \xE2\x82\xAC\xC3(\xE2\x82}", U"\u20AC\uFFFD(\uFFFD"},
      {"{\\rtf1 \xC3\xC3\xA9}", U"\uFFFD\u00E9"},  // the breaking byte starts a new sequence
      {"{\\rtf1 \\bullet\\emdash\\endash\\lquote\\rquote\\ldblquote\\rdblquote}",
       U"\u2022\u2014\u2013\u2018\u2019\u201C\u201D"},
      {"{\\rtf1 \\abcdefghijklmnopqrstuvwxyzabcdefg x}", U"x"},  // a 33-letter word is ignored
      {"{\\rtf1 a\\b-x}", U"a-x"},  // a minus without digits is text
      {"{\\rtf1 unclosed {group", U"unclosed group"},
  };
  for (const auto& c : cases) {
    BlockContent content;
    // An assertion, since text and runs mean nothing after a refused read.
    ASSERT_EQ(read(c.rtf, content), kRtfRead) << c.rtf;
    EXPECT_EQ(textOf(content), c.text) << c.rtf;
    EXPECT_TRUE(content.isWellFormed()) << c.rtf;
  }
}

TEST(RichTextReader, RefusalsLeaveTheContentEmpty) {
  // With the outer group this opens 33 groups, one more than the 32 allowed.
  std::string deep = "{\\rtf1";
  for (int i = 0; i < 32; ++i) deep += "{";
  std::string manyFonts = "{\\rtf1{\\fonttbl";
  for (int i = 0; i < 17; ++i) manyFonts += "{\\f" + std::to_string(i) + " F;}";
  std::string manyColours = "{\\rtf1{\\colortbl";
  // Each semicolon ends a colour entry, even one without components, so this makes 17.
  for (int i = 0; i < 17; ++i) manyColours += ";";
  std::string manyRuns = "{\\rtf1 ";
  // Two runs a turn, plain then bold: 256 turns would make exactly 512, and the 257th brings the
  // 513th run.
  for (int i = 0; i < 257; ++i) manyRuns += "a\\b b\\b0 ";
  // The long input is 6 + 16379 = 16385 bytes, one too many. Its text would also pass 4096 code
  // points, but the length is refused first. For line spacing, 2401 fails only together with
  // \slmult1, where 2400 is the largest value.
  const struct {
    std::string rtf;
    int32_t status;
    bool invalid;
  } cases[] = {
      {"", kRtfNotRtf, true},
      {"{\\rtf", kRtfNotRtf, true},
      {"{\\rtf10}", kRtfNotRtf, true},
      {"{\\RTF1 x}", kRtfNotRtf, true},
      {"{\\rtf1" + std::string(16379, 'x'), kRtfTooLong, false},
      {deep, kRtfTooDeep, false},
      {"{\\rtf1 " + std::string(4097, 'x') + "}", kRtfTooManyChars, false},
      {manyRuns, kRtfTooManyRuns, false},
      {manyFonts, kRtfTooManyFonts, false},
      {manyColours, kRtfTooManyColours, false},
      {"{\\rtf1\\sb-1 x}", kRtfBadParagraph, true},
      {"{\\rtf1\\li32768 x}", kRtfBadParagraph, true},
      {"{\\rtf1\\slmult2 x}", kRtfBadParagraph, true},
      {"{\\rtf1\\sl2401\\slmult1 x}", kRtfBadParagraph, true},
  };
  for (const auto& c : cases) {
    BlockContent content;
    // Leftover text, so that an empty result proves the refused read cleared it.
    content.text = {'z'};
    // Cut to 40 bytes to keep a failure message from printing 16 KB.
    EXPECT_EQ(read(c.rtf, content), c.status) << c.rtf.substr(0, 40);
    EXPECT_EQ(rtfStatusIsInvalid(c.status), c.invalid);
    EXPECT_TRUE(content.text.empty() && content.runs.empty() && content.fontCount == 0);
  }
  // The limits themselves are accepted.
  BlockContent content;
  // Exactly 16384 bytes: 9 before the filler, 16373 of filler and 2 after it. The \* group is
  // skipped, so its filler does not count towards the 4096 code points.
  EXPECT_EQ(read("{\\rtf1{\\*" + std::string(16373, 'x') + "}x", content), kRtfRead);
  EXPECT_EQ(read("{\\rtf1 " + std::string(4096, 'x'), content), kRtfRead);
  EXPECT_EQ(content.text.size(), 4096u);
  // One brace fewer leaves 32 open groups, the deepest nesting accepted. That none of them is
  // closed is no error.
  deep.pop_back();
  EXPECT_EQ(read(deep, content), kRtfRead);
  EXPECT_EQ(read("{\\rtf1\\sl-240 x}", content), kRtfRead);
  EXPECT_EQ(read("{\\rtf1\\sl2400\\slmult1 x}", content), kRtfRead);
}

TEST(RichTextReader, RunsCarryTheFormat) {
  BlockContent content;
  ASSERT_EQ(read("{\\rtf1 ab\\b c{\\i d}e\\plain f}", content), kRtfRead);
  const struct {
    uint32_t start, length;
    uint8_t style;
  } runs[] = {{0, 2, 0}, {2, 1, 1}, {3, 1, 3}, {4, 1, 1}, {5, 1, 0}};
  // Bold is 1 and italic 2, so "d" has 3. Closing its group brings back the outer bold for "e",
  // and \plain clears it for "f". The space after a control word belongs to the word, so it adds
  // no text and the starts run on without gaps.
  ASSERT_EQ(content.runs.size(), std::size(runs));
  for (size_t i = 0; i < std::size(runs); ++i) {
    EXPECT_EQ(content.runs[i].start, runs[i].start) << i;
    EXPECT_EQ(content.runs[i].length, runs[i].length) << i;
    EXPECT_EQ(content.runs[i].style, runs[i].style) << i;
  }

  // Members not named keep the defaults of BlockStyleRun, so the comparison also shows that a
  // control word changed nothing else. Sizes are clamped to 2 to 1000, and \fs without a number
  // gives 24. A negative \sl is stored as its magnitude with mode 2, a positive one with mode 1,
  // and \slmult1 turns that into mode 3.
  const struct {
    std::string rtf;
    BlockStyleRun expected;
  } formats[] = {
      {"{\\rtf1\\fs1 x}", {.size = 2}},
      {"{\\rtf1\\fs5000 x}", {.size = 1000}},
      {"{\\rtf1\\fs x}", {.size = 24}},
      {"{\\rtf1\\ul\\strike\\ulnone x}", {.style = 8}},
      {"{\\rtf1\\b1\\i0 x}", {.style = 1}},
      {"{\\rtf1\\qc x}", {.alignment = 2}},
      {"{\\rtf1\\qr\\pard x}", {.alignment = 0}},
      {"{\\rtf1\\sl-240 x}", {.lineSpacingMode = 2, .lineSpacing = 240}},
      {"{\\rtf1\\sl360 x}", {.lineSpacingMode = 1, .lineSpacing = 360}},
      {"{\\rtf1\\sl480\\slmult1 x}", {.lineSpacingMode = 3, .lineSpacing = 480}},
      {"{\\rtf1\\sb120\\sa60\\li720\\ri360\\fi-720 x}",
       {.spaceBefore = 120, .spaceAfter = 60, .leftIndent = 720, .rightIndent = 360, .firstLineIndent = -720}},
  };
  for (const auto& f : formats) {
    ASSERT_EQ(read(f.rtf, content), kRtfRead) << f.rtf;
    ASSERT_EQ(content.runs.size(), 1u) << f.rtf;
    BlockStyleRun expected = f.expected;
    // The text is the single letter x in each case.
    expected.length = 1;
    EXPECT_EQ(content.runs[0], expected) << f.rtf;
  }
}

TEST(RichTextReader, FontAndColourTables) {
  BlockContent content;
  // The three font entries end in different ways: a semicolon within a group, a closing brace
  // alone, and a semicolon with no group of its own. \deff1 comes before the table, so its number
  // can be matched to a slot only after the entries are read.
  ASSERT_EQ(read("{\\rtf1\\deff1{\\fonttbl{\\f0\\froman   Times New Roman  ;}{\\f1\\fmodern Courier}"
                 "\\f7\\fswiss Ar\\{ial;}"
                 "{\\colortbl;\\red255\\green0\\blue0;;\\red0\\green0\\blue300;}"
                 "a\\f0 b\\f9 c\\f7\\cf1 d\\cf2 e\\cf3\\highlight1 f\\cf4 g}",
                 content),
            kRtfRead);
  ASSERT_EQ(content.fontCount, 3);
  // Spaces around the name are trimmed, those inside it kept.
  EXPECT_EQ(std::string(content.fonts[0].name, content.fonts[0].nameLength), "Times New Roman");
  EXPECT_EQ(content.fonts[0].family, 1);
  EXPECT_EQ(std::string(content.fonts[1].name, content.fonts[1].nameLength), "Courier");
  EXPECT_EQ(content.fonts[1].family, 2);
  EXPECT_EQ(std::string(content.fonts[2].name, content.fonts[2].nameLength), "Ar{ial");
  ASSERT_EQ(content.colourCount, 4);
  EXPECT_EQ(content.colours[0].unset, 1);
  EXPECT_EQ(content.colours[1], (BlockColour{255, 0, 0, 0}));
  EXPECT_EQ(content.colours[2].unset, 1);
  // Blue 300 is clamped to 255.
  EXPECT_EQ(content.colours[3], (BlockColour{0, 0, 255, 0}));
  ASSERT_EQ(textOf(content), U"abcdefg");
  // a: the default font (number 1, second entry); b: font 0; c: an unknown
  // number falls back to the default; d: red; e: an unset colour is the
  // default; f: blue on red; g: an index past the table is the default.
  const struct {
    uint8_t font, foreground, highlight;
  } expected[] = {{1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 0, 0}, {2, 3, 1}, {2, 0, 1}};
  for (uint32_t i = 0; i < 7; ++i) {
    // Looks up the run covering the letter, so the check does not depend on how many runs there
    // are.
    const BlockStyleRun* run = nullptr;
    for (const BlockStyleRun& r : content.runs) {
      if (i >= r.start && i < r.start + r.length) run = &r;
    }
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->font, expected[i].font) << i;
    EXPECT_EQ(run->foreground, expected[i].foreground) << i;
    EXPECT_EQ(run->highlight, expected[i].highlight) << i;
  }
  EXPECT_TRUE(content.isWellFormed());

  // Without a table every run names the default font slot; a name cut at 47
  // bytes inside a character keeps only whole characters.
  ASSERT_EQ(read("{\\rtf1 x}", content), kRtfRead);
  // 255 is the slot for no listed font, outside the table's indexes.
  EXPECT_EQ(content.runs[0].font, 255);
  // The name is 46 + 2 = 48 bytes. A cut at 47 would keep the first byte of the two-byte character
  // alone, so the length falls back to 46.
  ASSERT_EQ(read("{\\rtf1{\\fonttbl\\f0 " + std::string(46, 'n') + "\xC3\xA9;}x}", content), kRtfRead);
  EXPECT_EQ(content.fonts[0].nameLength, 46);
  EXPECT_TRUE(content.isWellFormed());
}

}  // namespace
}  // namespace talvenrik
