#include "workspace/record_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/utf8_repair.h"

namespace talvenrik {
namespace {

TEST(SanitizeRecordText, RepairsInPlaceAndLeavesValidTextAlone) {
  std::string valid = "abc";
  valid.reserve(32);
  const char* before = valid.data();
  sanitizeRecordText(valid);
  EXPECT_EQ(valid, "abc");
  EXPECT_EQ(valid.data(), before);

  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"\x61\xFF\x62", "\x61\xEF\xBF\xBD\x62"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x41", "\xEF\xBF\xBD\x41"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x07tab\tname\xC3", "\x07tab\tname\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string text(c.input);
    sanitizeRecordText(text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(BoundedRecordText, CutsBetweenCharactersAfterTheRepair) {
  const std::string letters(191, 'x');
  const std::string withAcute = letters + "\xC3\xA9";
  EXPECT_EQ(boundedRecordText(withAcute, 192), letters);
  EXPECT_EQ(boundedRecordText(withAcute, 193), withAcute);
  EXPECT_EQ(boundedRecordText(withAcute, 1000), withAcute);

  struct Case {
    std::string_view input;
    size_t limit;
    std::string_view expected;
  };
  const Case cases[] = {
      {"\xFF", 2, ""},  // U+FFFD needs three bytes.
      {"\xFF", 3, "\xEF\xBF\xBD"},
      {"", 5, ""},
      {"abc", 0, ""},
      {"ab\xF0\x9F\x98\x80", 5, "ab"},  // An emoji straddling the limit goes whole.
      {"ab\xF0\x9F\x98\x80", 6, "ab\xF0\x9F\x98\x80"},
      // A character cut off by the end of the input is bad whatever the limit.
      {"ab\xF0\x9F\x98", 6, "ab\xEF\xBF\xBD"},
      {"ab\xF0\x9F\x98", 4, "ab"},
      // Repair lengthens: "a" FF "b" is five bytes once repaired.
      {"a\xFF" "b", 3, "a"},
      {"a\xFF" "b", 4, "a\xEF\xBF\xBD"},
      {"a\xFF" "b", 5, "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boundedRecordText(c.input, c.limit), c.expected) << c.input << " @" << c.limit;
  }
}

// Bounding is repairing the whole text and keeping the longest whole-character
// prefix that fits: the bytes past the limit cannot change what comes before.
TEST(BoundedRecordText, MatchesRepairOfTheWholeTextCut) {
  std::mt19937 rng(11);
  const unsigned char pool[] = {0x61, 0x80, 0xA0, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xED,
                                0xF0, 0x9F, 0x98, 0xF4, 0xFF};
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 16, '\0');
    for (char& c : text) c = static_cast<char>(pool[rng() % sizeof pool]);
    const size_t limit = rng() % 20;

    std::string whole = text;
    sanitizeRecordText(whole);
    size_t cut = std::min(limit, whole.size());
    while (cut > 0 && cut < whole.size() && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
    whole.resize(cut);

    std::string bounded = boundedRecordText(text, limit);
    EXPECT_EQ(bounded, whole);
    EXPECT_LE(bounded.size(), limit);
    EXPECT_TRUE(isWellFormedUtf8(bounded));
  }
}

}  // namespace
}  // namespace talvenrik
