/*
 * Exercises the small text helpers that work on pieces of a configuration: trimming, loose name
 * comparison, code points, colours, UTF-8 checks, JSON pointer escaping and quoted strings. Each
 * helper is called directly with literal input, so a failure here points at the helper and not at
 * the reader. Refusal is shown in two ways: the parsers of code points, ranges and strings return
 * no value, while the colour parser returns a fallback the caller passes in.
 */
#include "config/config_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace talvenrik {
namespace {

TEST(ConfigText, TrimAndCaseComparisons) {
  EXPECT_EQ(trimText("\t\n"), "");
  EXPECT_EQ(trimText(" \v\fa b\r\n"), "a b");
  EXPECT_TRUE(equalsIgnoreCase("Display-P3", "display-p3"));
  EXPECT_FALSE(equalsIgnoreCase("displayp3", "display-p3"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("", "a"));
  // Only ASCII letters are folded.
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));

  // The first name is compared with case folded and hyphens, underscores, dots and spaces skipped.
  // Other punctuation still counts, and the whole name has to match, not just a prefix.
  EXPECT_TRUE(themeNameMatches("Replacement-Char", "replacementchar"));
  EXPECT_TRUE(themeNameMatches("in_terminal", "interminal"));
  EXPECT_FALSE(themeNameMatches("replacement!", "replacement"));
  EXPECT_FALSE(themeNameMatches("replace", "replacement"));
  EXPECT_FALSE(themeNameMatches("replacements", "replacement"));
  EXPECT_TRUE(themeNameMatches("-_. ", ""));

  EXPECT_TRUE(isKnownFallbackMode("Custom"));
  EXPECT_TRUE(isKnownFallbackMode("regional"));
  EXPECT_FALSE(isKnownFallbackMode("customs"));
  EXPECT_FALSE(isKnownFallbackMode(""));
}

TEST(ConfigText, CodePointsAndRanges) {
  // At most six hex digits are taken, with or without the prefix. So "0001F600" is refused for its
  // eight digits although its value would fit, while "U+0001F6" gives 0x1F6. 110000 is one past
  // the last Unicode code point.
  const struct {
    const char* text;
    std::optional<uint32_t> expected;
  } points[] = {
      {"U+1F600", 0x1F600}, {"u+41", 0x41}, {"7", 7},       {"10FFFF", 0x10FFFF},
      {" \t41\r\n", 0x41},  {"U+", {}},     {"110000", {}}, {"0001F600", {}},
      {"G1", {}},           {"", {}},       {" ", {}},      {"U+0001F6", 0x1F6},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(parseCodepoint(p.text), p.expected);
  }

  using Range = std::optional<std::pair<uint32_t, uint32_t>>;
  // The ends are hexadecimal and inclusive: 41 is 65 and 5A is 90. A lone code point is a range of
  // one, and a reversed range is refused rather than swapped.
  EXPECT_EQ(parseCodepointRange("41-5A"), Range({65, 90}));
  EXPECT_EQ(parseCodepointRange("5A-41"), Range());
  EXPECT_EQ(parseCodepointRange("-41"), Range());
  EXPECT_EQ(parseCodepointRange("41-"), Range());
  EXPECT_EQ(parseCodepointRange("41"), Range({65, 65}));
  EXPECT_EQ(parseCodepointRange("U+E000 - U+F8FF"), Range({0xE000, 0xF8FF}));
}

TEST(ConfigText, HexColorsUtf8AndPointers) {
  // The second argument is what comes back when the text is no colour, as with 7 below.
  EXPECT_EQ(parseHexColor("#0a0a0a", 7), 0x0A0A0Au);
  EXPECT_EQ(parseHexColor("\t33ff66", 7), 0x33FF66u);
  EXPECT_EQ(parseHexColor("#0a0a0", 7), 7u);
  EXPECT_EQ(parseHexColor("", 7), 7u);
  EXPECT_EQ(parseHexColor("#0a0a0g", 7), 7u);
  EXPECT_EQ(parseHexColor("\n#0a0a0a", 7), 7u);  // only spaces and tabs are skipped

  // The limit counts bytes, and a text of exactly that length still passes.
  EXPECT_FALSE(isNulFreeUtf8(4, "abcde"));
  EXPECT_TRUE(isNulFreeUtf8(4, "abcd"));
  EXPECT_FALSE(isNulFreeUtf8(4, "a\x80"));
  // The explicit length keeps the NUL and the "b"; built from the bare literal the string would
  // end after "a".
  EXPECT_FALSE(isNulFreeUtf8(4, std::string("a\0b", 3)));
  EXPECT_FALSE(isNulFreeUtf8(8, "\xED\xA0\x80"));  // a surrogate

  // The '~' produced for a slash must not be escaped again, or "/" would become "~01".
  EXPECT_EQ(escapeJsonPointer("a/b~c"), "a~1b~0c");
  EXPECT_EQ(escapeJsonPointer("~~//"), "~0~0~1~1");
}

TEST(ConfigText, TomlStrings) {
  // The end is the index just past the closing quote: "plain" with its quotes takes 7 characters,
  // and the text after it is left for the caller. An unknown escape such as \q keeps its letter.
  // Surrogates, values above 10FFFF, short or non-hex escapes and missing quotes give no value.
  const struct {
    const char* text;
    std::optional<std::string> expected;
    std::size_t end;
  } cases[] = {
      {R"("plain" = 1)", "plain", 7},
      {R"("a\"b\\c")", "a\"b\\c", 9},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t", 12},
      {R"("\u00e9\U0001F600")", "\xC3\xA9\xF0\x9F\x98\x80", 18},
      {R"("\q")", "q", 4},
      {"\"tab\there\"", "tab\there", 10},
      {R"("\uD800")", {}, 0},
      {R"("\U00110000")", {}, 0},
      {R"("\U1FFFFFFFF")", {}, 0},
      {R"("\u12G4")", {}, 0},
      {R"("\u12)", {}, 0},
      {R"("unclosed)", {}, 0},
      {R"(bare)", {}, 0},
      {"\"ends in \\", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<TomlString> parsed = parseTomlString(c.text, 0);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->text, *c.expected);
    EXPECT_EQ(parsed->end, c.end);
  }
  // A start position other than 0, and one past the end.
  const std::optional<TomlString> inner = parseTomlString(R"(k = "v")", 4);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->text, "v");
  // The start equals the length of the text, so there is no character to look at.
  EXPECT_FALSE(parseTomlString("\"", 1));
}

}  // namespace
}  // namespace talvenrik
