/*
 * Feeds the host helpers tables of accepted and refused inputs and compares exact results. The
 * helpers fall into three groups: strict readers of ids, decimals and JSON numbers; formatters for
 * ids, diagnostics and masked log text; and the monotonic clock and random ids, where only bounds
 * and distinctness can be checked. The appending helpers get an output string that may already
 * hold text and must leave that text in place. Masked text is tested twice, first against
 * hand-written results, then by a sweep over short byte strings that checks a property instead of
 * exact output.
 */
#include "core/host_helpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

TEST(HostHelpersTest, IsHexIdWantsExactly32LowercaseDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(isHexId(good));
  const std::string bad[] = {
      good.substr(1),                       // 31 digits
      good + "0",                           // 33 digits
      "0123456789ABCDEF0123456789abcdef",   // upper case
      "0123456789abcdeg0123456789abcdef",   // not a digit
      "",
  };
  for (const std::string& text : bad) EXPECT_FALSE(isHexId(text)) << text;
}

// Each 64-bit half is padded to 16 digits, so small values keep the full width: (0, 42) ends in
// "2a" after 30 zeros and still passes isHexId.
TEST(HostHelpersTest, FormatHexIdWritesTheHighHalfFirst) {
  EXPECT_EQ(formatHexId(1, 0), "0000000000000001" "0000000000000000");
  EXPECT_EQ(formatHexId(0x0123456789abcdefULL, 0xfedcba9876543210ULL), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(formatHexId(UINT64_MAX, UINT64_MAX), std::string(32, 'f'));
  EXPECT_TRUE(isHexId(formatHexId(0, 42)));
}

TEST(HostHelpersTest, ParseDecimalU64IsStrict) {
  EXPECT_EQ(parseDecimalU64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseDecimalU64("0"), 0u);
  // Leading zeros are fine up to 20 digits, the length of 2^64 - 1. The 21 zeros below are refused
  // for their length although their value would fit.
  EXPECT_EQ(parseDecimalU64("00000000000000000042"), 42u);  // 20 digits
  const char* refused[] = {
      "18446744073709551616",   // 2^64
      "99999999999999999999",
      "000000000000000000000",  // 21 digits
      "", "+1", "-1", " 1", "1 ", "1a", "0x10",
  };
  for (const char* text : refused) EXPECT_FALSE(parseDecimalU64(text).has_value()) << text;
}

TEST(HostHelpersTest, IsWholeNumberInRangeWantsAFiniteIntegerInsideTheRange) {
  const auto number = [](double v) { return JsonValue{.kind = JsonKind::Number, .number = v}; };
  EXPECT_TRUE(isWholeNumberInRange(number(1), 1, 10));
  EXPECT_TRUE(isWholeNumberInRange(number(10), 1, 10));
  // Negative zero compares equal to 0, so it lies inside the range 0 to 0.
  EXPECT_TRUE(isWholeNumberInRange(number(-0.0), 0, 0));
  // 1e300 is a whole number and fails only on the range, 2.5 only on being fractional. The string
  // "5" shows that text is not converted to a number.
  const JsonValue refused[] = {
      number(0), number(11), number(2.5), number(1e300),
      number(std::numeric_limits<double>::infinity()),
      number(std::numeric_limits<double>::quiet_NaN()),
      JsonValue{.kind = JsonKind::String, .string = "5"},
      JsonValue{.kind = JsonKind::Bool, .boolean = true},
      JsonValue{},
  };
  for (const JsonValue& value : refused) EXPECT_FALSE(isWholeNumberInRange(value, 1, 10)) << value.toJson();
}

TEST(HostHelpersTest, FormatDiagnosticListAppendsNamesAndReasons) {
  std::string out = "settings not installed";
  const std::vector<DiagnosticEntry> entries{{"a", kDiagnosticMalformed}, {"b", kDiagnosticTableFull}};
  // The return value counts only the appended bytes, here 31, not the length of the whole string.
  const std::size_t appended = formatDiagnosticList(out, entries);
  EXPECT_EQ(out, "settings not installed: a (malformed), b (table full)");
  EXPECT_EQ(appended, std::string(": a (malformed), b (table full)").size());

  std::string unchanged = "x";
  // An empty list must not even add the ": " separator.
  EXPECT_EQ(formatDiagnosticList(unchanged, {}), 0u);
  EXPECT_EQ(unchanged, "x");
  // Any reason other than "table full" reads as malformed.
  const std::vector<DiagnosticEntry> other{{"c", 7}};
  // This call changes the string, so it has to come after the check that the empty list left it
  // alone.
  EXPECT_EQ(formatDiagnosticList(unchanged, other), std::string(": c (malformed)").size());
}

TEST(HostHelpersTest, Tick60RoundsToTheNearestSixtieth) {
  struct Case {
    time_t seconds;
    long nanoseconds;
    std::uint32_t tick;
  };
  // The pair 8333332 and 8333333 ns pins the step from tick 0 to tick 1, at half of 16666666 ns.
  // In the wrapping case 71582789 * 60 is 4294967340, which is 44 once reduced modulo 2^32.
  const Case cases[] = {
      {1, 991666667, 120}, {0, 0, 0}, {0, 8333332, 0}, {0, 8333333, 1}, {2, 16666666, 121}, {0, 999999999, 60},
      // The tick wraps at 32 bits rather than overflowing.
      {71582789, 0, 71582789u * 60u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tick60At(timespec{c.seconds, c.nanoseconds}), c.tick) << c.seconds << "s " << c.nanoseconds;
  }
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
  // The clock is read before monotonicTick60 runs, so the later tick can only be equal or ahead.
  // One tick of slack covers a boundary passing between the two reads, and the unsigned difference
  // stays right across a 32-bit wrap.
  const std::uint32_t expected = tick60At(now);
  EXPECT_LE(monotonicTick60() - expected, 1u);
}

// With uniformly random 128-bit values, a zero or a repeat has a chance of about 2^-128, so a
// failure here points at the generator and not at bad luck.
TEST(HostHelpersTest, RandomId128GivesDistinctNonZeroValues) {
  const unsigned __int128 first = randomId128();
  const unsigned __int128 second = randomId128();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
}

// Each case: the text, as escapeLogText writes it, as a log shown again
// (ControlMask::Replaced) shows it, and as a JSON text carries it.
struct MaskCase {
  // Label shown in failure messages, since the texts themselves hold control bytes.
  const char* what;
  std::string text;
  std::string escaped;
  std::string replaced;
  std::string json;
};

TEST(HostHelpersTest, MaskedTextShowsNoControlCharacterRaw) {
  const std::string wide = "\xc2\xa0\xc3\xa9\xe2\x82\xac\xe4\xb8\xad\xf0\x9f\x98\x80";  // NBSP é € 中 😀
  const MaskCase cases[] = {
      {"plain ASCII", "pane 1 of \"w\"", "pane 1 of \"w\"", "pane 1 of \"w\"", "pane 1 of \"w\""},
      {"backslash", "a\\x1b", "a\\\\x1b", "a\\x1b", "a\\x1b"},
      {"C0 controls", std::string("\x1b]2;t\x07\0e", 8), "\\x1b]2;t\\x07\\x00e", "?]2;t??e",
       "\\u001b]2;t\\u0007\\u0000e"},
      {"line end and tab", "a\nb\tc\r", "a\\x0ab\\x09c\\x0d", "a\nb\tc?", "a\\u000ab\\u0009c\\u000d"},
      {"DEL", "a\x7f", "a\\x7f", "a?", "a\\u007f"},
      {"C1 in UTF-8", "w\xc2\x9b" "31m\xc2\x9d" "52;c;\xc2\x80\xc2\x9f",
       "w\\xc2\\x9b31m\\xc2\\x9d52;c;\\xc2\\x80\\xc2\\x9f", "w?31m?52;c;??", "w\\u009b31m\\u009d52;c;\\u0080\\u009f"},
      {"raw C1 bytes", "\x9b" "31m\x9d\x80", "\\x9b31m\\x9d\\x80", "?31m??", "\\ufffd31m\\ufffd\\ufffd"},
      {"C1 byte after a lead", "\xe2\x9b", "\\xe2\\x9b", "??", "\\ufffd\\ufffd"},
      {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b", "??", "\\ufffd\\ufffd"},
      {"sequence cut short", "ab\xe2\x82", "ab\\xe2\\x82", "ab??", "ab\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "???", "\\ufffd\\ufffd\\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "????", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"Latin-1 byte", "caf\xe9!", "caf\\xe9!", "caf?!", "caf\\ufffd!"},
      {"cut sequence then a good one", "\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9", "??\xc3\xa9", "\\ufffd\\ufffd\xc3\xa9"},
      {"ordinary non-ASCII", wide, wide, wide, wide},
      {"empty", "", "", "", ""},
  };
  for (const MaskCase& entry : cases) {
    EXPECT_EQ(escapeLogText(entry.text), entry.escaped) << entry.what;
    // Starting with text in the string shows that masking appends instead of overwriting.
    std::string replaced = "> ";
    appendMaskedText(replaced, entry.text, ControlMask::Replaced);
    EXPECT_EQ(replaced, "> " + entry.replaced) << entry.what;
    std::string json;
    appendMaskedText(json, entry.text, ControlMask::Json);
    EXPECT_EQ(json, entry.json) << entry.what;
  }
}

TEST(HostHelpersTest, MaskedTextHoldsNoControlByteWhateverTheInput) {
  // Every byte alone and every pair of bytes, in each form: what comes out
  // is printable ASCII (line ends and tabs where the form keeps them) or
  // well-formed UTF-8 of a character that is no control.
  std::string text;
  std::string shown;
  for (const ControlMask mask : {ControlMask::Escaped, ControlMask::Replaced, ControlMask::Json}) {
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        text.assign({static_cast<char>(a), static_cast<char>(b)});
        // Length 1 tests the first byte alone, length 2 the pair.
        for (const std::size_t length : {1, 2}) {
          shown.clear();
          appendMaskedText(shown, std::string_view(text).substr(0, length), mask);
          for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto byte = static_cast<unsigned char>(shown[i]);
            // Only the Replaced form may pass a raw line end or tab; in the other two these bytes
            // count as failures.
            const bool kept = mask == ControlMask::Replaced && (byte == '\n' || byte == '\t');
            ASSERT_TRUE(kept || (byte >= 0x20 && byte != 0x7f)) << a << " " << b;
            if (byte < 0x80) continue;
            // Two bytes can only hold a two-byte sequence, one past U+009F.
            ASSERT_TRUE(byte >= 0xC2 && byte <= 0xDF && i + 1 < shown.size()) << a << " " << b;
            const auto next = static_cast<unsigned char>(shown[++i]);
            // After the lead byte C2, the trail bytes 80 to 9F would spell U+0080 to U+009F, the
            // C1 controls, so the trail must start at A0. Other leads may take any trail from 80
            // to BF.
            ASSERT_TRUE(next >= (byte == 0xC2 ? 0xA0 : 0x80) && next <= 0xBF) << a << " " << b;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvenrik
