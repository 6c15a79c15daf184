/*
 * Feeds gate-list texts to the OSC, DCS and APC parsers and compares what they store, count and
 * print. Three helpers wrap one parse each in a stderr capture and return a Parsed, so a test can
 * check values and warning together. The table tests cover how single entries are read, and the
 * overflow tests go past the 64, 8 and 16 slots. There the role decides: an Allow list keeps its
 * first entries, a Deny list sets refuseAll.
 */
#include "pty/sequence_gates.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

// What a parser stored, what it said about the rest and what it wrote to
// standard error.
template <typename Value>
struct Parsed {
  // Just the first result.count slots of the output array, so a stored 0 can't be confused with an
  // unused slot.
  std::vector<Value> values;
  SequenceGateParse result;
  std::string warning;
};

// The array is exactly as large as the OSC limit, so a 65th number has no slot. The capture must
// end before returning, as gtest allows one stderr capture at a time.
Parsed<int32_t> numbers(const std::string& text, SequenceGateRole role = SequenceGateRole::Allow) {
  std::array<int32_t, kOscGateCapacity> out{};
  testing::internal::CaptureStderr();
  const SequenceGateParse r = parseSequenceGateNumbers(text.size(), text.data(), out, role);
  std::string warning = testing::internal::GetCapturedStderr();
  return {std::vector<int32_t>(out.begin(), out.begin() + r.count), r, warning};
}

Parsed<uint8_t> kinds(const std::string& text, SequenceGateRole role = SequenceGateRole::Allow) {
  std::array<uint8_t, kDcsGateCapacity> out{};
  testing::internal::CaptureStderr();
  const SequenceGateParse r = parseSequenceGateKinds(text.size(), text.data(), out, role);
  std::string warning = testing::internal::GetCapturedStderr();
  return {std::vector<uint8_t>(out.begin(), out.begin() + r.count), r, warning};
}

Parsed<uint8_t> chars(const std::string& text, SequenceGateRole role = SequenceGateRole::Allow) {
  std::array<uint8_t, kApcGateCapacity> out{};
  testing::internal::CaptureStderr();
  const SequenceGateParse r = parseSequenceGateChars(text.size(), text.data(), out, role);
  std::string warning = testing::internal::GetCapturedStderr();
  return {std::vector<uint8_t>(out.begin(), out.begin() + r.count), r, warning};
}

// Puts a separator after each copy, space and comma by turns: three copies of G give "G G,G ". The
// last one stays, so a caller can append another entry directly.
std::string repeated(const std::string& entry, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += entry + (i % 2 ? "," : " ");
  return text;
}

TEST(SequenceGateNumbers, ReadsLeadingDigitsOfEachEntry) {
  struct Case {
    std::string text;
    std::vector<int32_t> values;
  };
  // An entry is read up to its first non-digit: 4;5 gives 4, as a semicolon doesn't separate
  // entries, while x7 and -5 store nothing. Values above 1048576 are cut to it, even when the
  // digits would overflow 64 bits. Repeats take a slot each.
  const Case cases[] = {
      {"52, 8,133", {52, 8, 133}},
      {"7x", {7}},
      {"x7", {}},
      {"-5 +6", {}},
      {"99999999", {1048576}},
      {"1048576 1048577 104857", {1048576, 1048576, 104857}},
      {"99999999999999999999999999", {1048576}},
      {"0 007", {0, 7}},
      {" ,\t52\r\n,,8 ", {52, 8}},
      {"4;5 6", {4, 6}},
      {"52 52", {52, 52}},
      {"", {}},
      {" , \t", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = numbers(c.text);
    EXPECT_EQ(parsed.values, c.values) << c.text;
    EXPECT_EQ(parsed.result.ignored, 0) << c.text;
    EXPECT_FALSE(parsed.result.refuseAll) << c.text;
    EXPECT_EQ(parsed.warning, "") << c.text;
  }
}

TEST(SequenceGateKinds, ReadsWholeNamesInAnyCase) {
  struct Case {
    std::string text;
    std::vector<uint8_t> codes;
  };
  // Codes come out in text order. The third row holds near misses that must store nothing: a
  // letter too many, a name cut short, a semicolon attached and a bare code number.
  const Case cases[] = {
      {"SIXEL tmux foo", {0, 4}},
      {"sixel,DecUdk,decrqss,XTGETTCAP,tmux,decdld,decrsts,Sample", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"tmuxx tmu sixel; 4", {}},
      {"\ttmux\n", {4}},
  };
  for (const Case& c : cases) {
    const auto parsed = kinds(c.text);
    EXPECT_EQ(parsed.values, c.codes) << c.text;
    EXPECT_EQ(parsed.warning, "") << c.text;
  }
}

TEST(SequenceGateChars, ReadsSinglePrintableCharacters) {
  struct Case {
    std::string text;
    std::vector<uint8_t> characters;
  };
  // An entry must be a single byte, with ! (0x21) and ~ (0x7e) as the outermost characters tried.
  // Two letters such as ab are dropped, not cut to a.
  const Case cases[] = {
      {"G, ab _", {'G', '_'}},
      {"G\tab\t_", {'G', '_'}},
      {"! ~", {'!', '~'}},
      {std::string("\x7f \x01 \xc3\xa9 \x80", 9), {}},
  };
  for (const Case& c : cases) {
    const auto parsed = chars(c.text);
    EXPECT_EQ(parsed.values, c.characters) << c.text;
    EXPECT_EQ(parsed.warning, "") << c.text;
  }
}

TEST(SequenceGates, EmptyOrAbsentTextStoresNothing) {
  std::array<int32_t, kOscGateCapacity> values{};
  testing::internal::CaptureStderr();
  // A zero length with a null pointer is a valid call. Deny is the stricter role to try: an unset
  // deny list must not refuse the whole class.
  const SequenceGateParse r = parseSequenceGateNumbers(0, nullptr, values, SequenceGateRole::Deny);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.ignored, 0);
  EXPECT_FALSE(r.refuseAll);
}

// An allow list that overflows keeps the entries that fitted and refuses the
// rest, which is the safe way round; it is reported once.
TEST(SequenceGates, AllowListOverflowKeepsWhatFitsAndWarnsOnce) {
  std::string text;
  for (int i = 1; i <= 70; ++i) text += std::to_string(i) + ",";
  const auto osc = numbers(text, SequenceGateRole::Allow);
  // Stops the test on a wrong size, since front() and back() are undefined on an empty vector.
  // Numbers 65 to 70 are the 6 ignored.
  ASSERT_EQ(osc.values.size(), 64u);
  EXPECT_EQ(osc.values.front(), 1);
  EXPECT_EQ(osc.values.back(), 64);
  EXPECT_EQ(osc.result.ignored, 6);
  EXPECT_FALSE(osc.result.refuseAll);
  EXPECT_EQ(osc.warning,
            "talvenrik: OSC sequence-gate list holds 64 entries at most; 6 more were ignored. "
            "An ALLOW list shortened this way refuses what it could not hold.\n");

  const auto dcs = kinds(repeated("tmux", 9) + "bogus", SequenceGateRole::Allow);
  EXPECT_EQ(dcs.values.size(), 8u);
  EXPECT_EQ(dcs.result.ignored, 1);  // unknown names are not counted
  EXPECT_EQ(dcs.warning,
            "talvenrik: DCS sequence-gate list holds 8 entries at most; 1 more were ignored. "
            "An ALLOW list shortened this way refuses what it could not hold.\n");

  // The seventeenth G is the one that doesn't fit; ab is no valid entry, so it isn't counted even
  // with the list full.
  const auto apc = chars(repeated("G", 17) + " ab", SequenceGateRole::Allow);
  EXPECT_EQ(apc.values.size(), 16u);
  EXPECT_EQ(apc.result.ignored, 1);
  EXPECT_FALSE(apc.result.refuseAll);
}

// A deny list that overflows would let through what it could not hold, so
// the whole setting is refused and the caller denies the class outright.
TEST(SequenceGates, DenyListOverflowRefusesTheWholeClass) {
  std::string text;
  for (int i = 1; i <= 70; ++i) text += std::to_string(i) + " ";
  const auto osc = numbers(text, SequenceGateRole::Deny);
  EXPECT_EQ(osc.result.ignored, 6);
  // The count is the same 6 as for the allow list; the role changes refuseAll and the advice in
  // the warning.
  EXPECT_TRUE(osc.result.refuseAll);
  EXPECT_EQ(osc.warning,
            "talvenrik: OSC sequence-gate list holds 64 entries at most; 6 more did not fit. "
            "A DENY list that does not fit is refused whole: every OSC sequence is denied.\n");

  const auto dcs = kinds(repeated("sixel", 10), SequenceGateRole::Deny);
  EXPECT_EQ(dcs.result.ignored, 2);
  EXPECT_TRUE(dcs.result.refuseAll);
  EXPECT_EQ(dcs.warning,
            "talvenrik: DCS sequence-gate list holds 8 entries at most; 2 more did not fit. "
            "A DENY list that does not fit is refused whole: every DCS sequence is denied.\n");

  const auto apc = chars(repeated("X", 20), SequenceGateRole::Deny);
  EXPECT_EQ(apc.result.ignored, 4);
  EXPECT_TRUE(apc.result.refuseAll);
  EXPECT_EQ(apc.warning,
            "talvenrik: APC sequence-gate list holds 16 entries at most; 4 more did not fit. "
            "A DENY list that does not fit is refused whole: every APC sequence is denied.\n");

  // Exactly full is not an overflow.
  const auto full = chars(repeated("X", 16), SequenceGateRole::Deny);
  EXPECT_EQ(full.values.size(), 16u);
  EXPECT_FALSE(full.result.refuseAll);
  EXPECT_EQ(full.warning, "");
}

}  // namespace
}  // namespace talvenrik
