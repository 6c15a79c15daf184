/*
 * Tests the count of leading in-range bytes and the two questions about whether output follows at
 * once. The counter works on eight bytes at a time with a bytewise tail, so its tests place the
 * stopping byte in both parts and compare the result with a plain scan. The lookahead tests run
 * both questions on the same texts from position 0, which shows where their answers agree and
 * where they part.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/decoding/output_lookahead.h"
#include "terminal/decoding/printable_run.h"

namespace talvenrik {
namespace {

// A negative limit stands for the whole text; any other value is passed on as given and must not
// exceed the text's size.
int32_t count(const std::string& text, uint8_t max, int32_t limit = -1) {
  return countPrintableRun(reinterpret_cast<const uint8_t*>(text.data()),
                           limit < 0 ? static_cast<int32_t>(text.size()) : limit, max);
}

TEST(CountPrintableRun, StopsAtTheFirstByteOutsideTheRange) {
  struct Case {
    std::string text;
    uint8_t max;
    int32_t expected;
  };
  // The lengths steer the path taken. Sixteen good bytes are two full words with no tail; a line
  // feed at index 8 is met first by the tail loop; 0x7F at index 7 is flagged in the top lane of
  // the first word, since 0x7F + (127 - 126) = 0x80 sets its high bit.
  const Case cases[] = {
      {"", kPrintableAsciiMax, 0},
      {"hello", kPrintableAsciiMax, 5},
      {"hello, world! ~~", kPrintableAsciiMax, 16},
      {"abcdefgh\nijk", kPrintableAsciiMax, 8},
      {"abcdefg\x7f" "abcdefgh", kPrintableAsciiMax, 7},
      {"abcdefghi\x1b[m", kPrintableAsciiMax, 9},
      {"abc\xc3\xa9zzzzzzzz", kPrintableAsciiMax, 3},
      {"\x1f" "abcdefghijk", kPrintableAsciiMax, 0},
      {"abcdefghijklmno\x80", kPrintableAsciiMax, 15},
      {"abcdefghijklmnop\xff", kPrintableAsciiMax, 16},
      {" !\"#$%&'()*+,-./0123456789:;<=>?@", kCsiParameterMax, 32},
      {"1;2;3;4;5;6m", kCsiParameterMax, 11},
      {"12345678901234\x40", kCsiParameterMax, 14},
      {"12345678\t", kCsiParameterMax, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(count(c.text, c.max), c.expected) << c.text;
  // The limit falls inside the second word, so eight bytes are counted at once and three singly,
  // and the five good bytes beyond it stay out.
  EXPECT_EQ(count("abcdefghijklmnop", kPrintableAsciiMax, 11), 11);
}

// Every lane position and every byte value against the one-at-a-time rule.
TEST(CountPrintableRun, AgreesWithAPlainScanForAnyByteInAnyLane) {
  for (const uint8_t max : {kPrintableAsciiMax, kCsiParameterMax}) {
    for (int byte = 0; byte < 256; ++byte) {
      // Nineteen bytes make two full words and three tail bytes, so the odd byte visits all eight
      // lanes twice and then the scalar loop.
      for (int32_t lane = 0; lane < 19; ++lane) {
        // The filler has to be in range itself: 'A' is 65, above the parameter limit of 63, so
        // that pass uses '0'.
        std::vector<uint8_t> bytes(19, 'A' > max ? '0' : 'A');
        bytes[lane] = static_cast<uint8_t>(byte);
        const bool inside = byte >= 0x20 && byte <= max;
        const int32_t expected = inside ? 19 : lane;
        ASSERT_EQ(countPrintableRun(bytes.data(), 19, max), expected) << byte << " at " << lane;
      }
    }
  }
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(1 + random() % 40);
    // About one byte in eight is arbitrary and may still be printable; the others are 0x20 to
    // 0x7E, since the remainder is at most 94. Runs therefore often cross a word before they end.
    for (uint8_t& b : bytes) b = random() % 8 == 0 ? static_cast<uint8_t>(random()) : 0x20 + random() % 95;
    int32_t expected = 0;
    while (expected < static_cast<int32_t>(bytes.size()) && bytes[expected] >= 0x20 && bytes[expected] <= 126) {
      ++expected;
    }
    ASSERT_EQ(countPrintableRun(bytes.data(), static_cast<int32_t>(bytes.size()), kPrintableAsciiMax), expected);
  }
}

bool continues(const std::string& text, bool afterRun) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto end = static_cast<int32_t>(text.size());
  return afterRun ? continuesAfterRun(bytes, 0, end) : continuesOutput(bytes, 0, end);
}

TEST(OutputLookahead, SaysWhetherOutputFollowsAtOnce) {
  struct Case {
    std::string text;
    bool output;    // continuesOutput
    bool afterRun;  // continuesAfterRun
  };
  // TAB is the one row whose answers differ. An ESC [ sequence needs its final byte within the
  // data, and 64 parameter bytes pass where 65 do not, while ESC P or ESC _ counts with nothing
  // after it.
  const Case cases[] = {
      {"", false, false},
      {"a", true, true},
      {"\r", true, true},
      {"\n", true, true},
      {"\t", false, true},
      {"\x07", false, false},
      {"\x7f", false, false},
      {"\xc2\xa0", true, true},
      {"\xc2\x9c", false, false},  // U+009C, a C1 control
      {"\xc3\xa9", true, true},
      {"\xc3", false, false},  // cut by the end of the data
      {"\xe3\x81\x82", true, true},
      {"\xe0\x80\x80", false, false},  // overlong
      {"\xed\xa0\x80", false, false},  // surrogate
      {"\xf0\x9f\x98\x80", true, true},
      {"\xf4\x90\x80\x80", false, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false, false},  // no such lead byte
      {"\xc1\xbf", false, false},          // overlong two-byte form
      {"\xe3\x41\x82", false, false},      // a broken continuation
      {"\xf0\x9f\x98", false, false},      // cut by the end of the data
      {"\x1b[38;2;248;34;194m", true, true},  // the final byte well past eight parameter bytes
      {"\x1b[38;2;248;34;194", false, false},
      {"\x1b[31m", true, true},
      {"\x1b[1;2;3;4;5;6;7m...", true, true},
      {"\x1b[?25h", true, true},
      {"\x1b[31", false, false},
      {"\x1b" + std::string(64, '1') + "", false, false},
      {"\x1b[" + std::string(64, '1') + "m", true, true},
      {"\x1b[" + std::string(65, '1') + "m", false, false},
      {"\x1b]0;title\x07", true, true},
      {"\x1bP", true, true},
      {"\x1b_", true, true},
      {"\x1b" "7", false, false},
      {"\x1b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(continues(c.text, false), c.output) << c.text;
    EXPECT_EQ(continues(c.text, true), c.afterRun) << c.text;
  }
}

}  // namespace
}  // namespace talvenrik
