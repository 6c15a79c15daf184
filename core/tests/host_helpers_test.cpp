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

TEST(HostHelpersTest, FormatHexIdWritesTheHighHalfFirst) {
  EXPECT_EQ(formatHexId(1, 0), "0000000000000001" "0000000000000000");
  EXPECT_EQ(formatHexId(0x0123456789abcdefULL, 0xfedcba9876543210ULL), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(formatHexId(UINT64_MAX, UINT64_MAX), std::string(32, 'f'));
  EXPECT_TRUE(isHexId(formatHexId(0, 42)));
}

TEST(HostHelpersTest, ParseDecimalU64IsStrict) {
  EXPECT_EQ(parseDecimalU64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseDecimalU64("0"), 0u);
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
  EXPECT_TRUE(isWholeNumberInRange(number(-0.0), 0, 0));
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
  const std::size_t appended = formatDiagnosticList(out, entries);
  EXPECT_EQ(out, "settings not installed: a (malformed), b (table full)");
  EXPECT_EQ(appended, std::string(": a (malformed), b (table full)").size());

  std::string unchanged = "x";
  EXPECT_EQ(formatDiagnosticList(unchanged, {}), 0u);
  EXPECT_EQ(unchanged, "x");
  // Any reason other than "table full" reads as malformed.
  const std::vector<DiagnosticEntry> other{{"c", 7}};
  EXPECT_EQ(formatDiagnosticList(unchanged, other), std::string(": c (malformed)").size());
}

TEST(HostHelpersTest, Tick60RoundsToTheNearestSixtieth) {
  struct Case {
    time_t seconds;
    long nanoseconds;
    std::uint32_t tick;
  };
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
  const std::uint32_t expected = tick60At(now);
  EXPECT_LE(monotonicTick60() - expected, 1u);
}

TEST(HostHelpersTest, RandomId128GivesDistinctNonZeroValues) {
  const unsigned __int128 first = randomId128();
  const unsigned __int128 second = randomId128();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace talvenrik
