/*
 * Exercises the helpers that cut OSC argument text into fields and integers, test single items and
 * decode base64 text. The splitting helpers advance a cursor, so successive calls on one cursor
 * walk through the text and their order matters. The others take a length and a pointer and keep
 * no position.
 */
#include "terminal/osc/osc_arguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/base64.h"

namespace talvenrik {
namespace {

TextCursor cursorOf(const char* text) { return {std::strlen(text), text}; }

TEST(OscArguments, NextFieldCutsAtTheSeparator) {
  TextCursor c = cursorOf("a;b");
  EXPECT_EQ(nextField(c, ';'), "a");
  EXPECT_EQ(nextField(c, ';'), "b");
  // An exhausted cursor gives an empty field, the same result as the leading empty field of ";b".
  EXPECT_EQ(nextField(c, ';'), "");
  TextCursor d = cursorOf(";b");
  EXPECT_EQ(nextField(d, ';'), "");
  EXPECT_EQ(nextField(d, ';'), "b");
}

TEST(OscArguments, TrimBlanks) {
  EXPECT_EQ(trimBlanks(3, "   "), "");
  EXPECT_EQ(trimBlanks(3, "\tx\r"), "x");
}

TEST(OscArguments, NextSemicolonInt) {
  // A value counts only when a semicolon follows: "12" gives none and must leave the cursor
  // unmoved. "+70000;" is capped at 65535, and letters after the digits are ignored, so "7abc;"
  // gives 7.
  const struct {
    const char* text;
    bool present;
    int32_t value;
  } cases[] = {{"12", false, 0},       {"12;x", true, 12}, {"+70000;x", true, 65535}, {"-5;x", true, -5},
               {";x", true, 0},        {"7abc;x", true, 7}, {" 3;", true, 3}};
  for (const auto& c : cases) {
    TextCursor cursor = cursorOf(c.text);
    const auto got = nextSemicolonInt(cursor);
    EXPECT_EQ(got.has_value(), c.present) << c.text;
    if (got) {
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      EXPECT_EQ(cursor.length, std::strlen(c.text)) << c.text;
    }
  }
}

TEST(OscArguments, DecimalAndHexAndQuery) {
  EXPECT_TRUE(isDecimalAtMost(3, "100", 100));
  EXPECT_FALSE(isDecimalAtMost(3, "100", 99));
  EXPECT_TRUE(isDecimalAtMost(3, "007", 7));
  EXPECT_FALSE(isDecimalAtMost(2, "1a", 100));
  // Twenty nines exceed 64 bits; a wrapping sum would come to 7766279631452241919 and slip under
  // the limit.
  EXPECT_FALSE(isDecimalAtMost(20, "99999999999999999999", UINT64_MAX));
  EXPECT_FALSE(isDecimalAtMost(0, "", 5));
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_TRUE(isQueryItem(3, "  ?"));
  EXPECT_TRUE(isQueryItem(3, "?;x"));
  EXPECT_FALSE(isQueryItem(2, "? "));
  EXPECT_FALSE(isQueryItem(2, "  "));
}

std::string encoded(const std::string& text) {
  std::string out(base64EncodedLength(text.size()), '\0');
  EXPECT_GE(base64Encode(text.data(), text.size(), out.data(), out.size()), 0);
  return out;
}

TEST(OscArguments, DecodeBase64TextWantsCleanUtf8) {
  TextBuffer out;
  const std::string plain = encoded("h\xc3\xa9llo");
  EXPECT_TRUE(decodeBase64Text(plain.size(), plain.data(), 64, out));
  EXPECT_STREQ(out.data, "h\xc3\xa9llo");
  // Each is valid base64 whose text is refused: a tab, a lead byte cut short, the C1 control
  // U+0085 and DEL.
  for (const char* bad : {"a\tb", "\xc3", "x\xc2\x85y", "del\x7f"}) {
    const std::string e = encoded(bad);
    EXPECT_FALSE(decodeBase64Text(e.size(), e.data(), 64, out)) << bad;
  }
  EXPECT_TRUE(decodeBase64Text(0, "", 64, out));
  EXPECT_EQ(out.size, 0u);
  const std::string tooLong = encoded("abcdef");
  EXPECT_FALSE(decodeBase64Text(tooLong.size(), tooLong.data(), 5, out));
  EXPECT_FALSE(decodeBase64Text(3, "a!b", 64, out));
}

}  // namespace
}  // namespace talvenrik
