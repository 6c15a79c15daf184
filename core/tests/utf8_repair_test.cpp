#include "core/utf8_repair.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace talvenrik {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Each maximal ill-formed subpart becomes exactly one U+FFFD.
TEST(RepairUtf8, ReplacesMaximalSubparts) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const std::string r(kFffd);
  const Case cases[] = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                                // Cut short at the end: one subpart.
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98" "A", r + "A"},                  // Three valid leading bytes, one subpart.
      {"\xF0\x9F" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},                    // Surrogate: second byte out of range.
      {"\xE0\x80\x80", r + r + r},                    // Overlong three-byte form.
      {"\xC0\xAF", r + r},                            // C0 never leads.
      {"\xC1\xBF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},            // Above U+10FFFF.
      {"\xF5\x80", r + r},
      {"\x80\xBF", r + r},                            // Stray continuations, one each.
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},   // A broken sequence before a whole one.
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {std::string_view("\x00\x1B\xFF", 3), std::string("\x00\x1B", 2) + r},  // Controls stay.
  };
  for (const Case& c : cases) {
    std::string text(c.input);
    EXPECT_TRUE(repairUtf8(text));
    EXPECT_EQ(text, c.expected);
  }
}

TEST(RepairUtf8, WellFormedTextIsLeftInPlace) {
  const std::string_view cases[] = {"", "abc", "\xC2\x80\xDF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80",
                                    "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"};
  for (std::string_view input : cases) {
    std::string text(input);
    text.reserve(64);
    const char* before = text.data();
    EXPECT_TRUE(isWellFormedUtf8(text));
    EXPECT_FALSE(repairUtf8(text));
    EXPECT_EQ(text, input);
    EXPECT_EQ(text.data(), before);
  }
}

TEST(RepairUtf8, RandomBytesComeOutWellFormedAndStable) {
  std::mt19937 rng(7);
  // Bytes drawn mostly from the interesting ranges: leads, continuations, ASCII.
  const unsigned char pool[] = {0x41, 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 10, '\0');
    for (char& c : text) c = static_cast<char>(pool[rng() % sizeof pool]);
    std::string repaired = text;
    const bool changed = repairUtf8(repaired);
    EXPECT_EQ(changed, !isWellFormedUtf8(text));
    EXPECT_TRUE(isWellFormedUtf8(repaired));
    EXPECT_EQ(repaired.empty(), text.empty());
    std::string again = repaired;
    EXPECT_FALSE(repairUtf8(again));
    // No byte is lost: one replacement stands for one to three bytes.
    EXPECT_GE(repaired.size(), text.size());
  }
}

}  // namespace
}  // namespace talvenrik
