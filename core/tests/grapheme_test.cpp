#include "core/grapheme.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/char_width.h"

namespace talvenrik {
namespace {

// Breaks of a code point sequence: element i is true when code point i + 1
// joins code point i.
std::vector<bool> joins(const std::vector<uint32_t>& cps) {
  std::vector<bool> out;
  GraphemeState state;
  graphemeBreakClass(state, cps[0]);
  for (size_t i = 1; i < cps.size(); ++i) {
    out.push_back(joinsGraphemeCluster(state, cps[i - 1], cps[i]));
  }
  return out;
}

struct JoinCase {
  const char* what;
  std::vector<uint32_t> codePoints;
  std::vector<bool> joins;
};

TEST(JoinsGraphemeCluster, Cases) {
  const JoinCase cases[] = {
      {"CR LF", {0x0D, 0x0A}, {true}},
      {"LF CR", {0x0A, 0x0D}, {false}},
      {"C1 control", {0x41, 0x85, 0x0301}, {false, false}},
      {"combining acute", {0x65, 0x0301}, {true}},
      {"prepend", {0x0600, 0x41}, {true}},
      {"three regional indicators", {0x1F1E6, 0x1F1E7, 0x1F1E8}, {true, false}},
      {"four regional indicators", {0x1F1E6, 0x1F1E7, 0x1F1E8, 0x1F1E9}, {true, false, true}},
      {"emoji ZWJ sequence", {0x1F468, 0x200D, 0x1F469}, {true, true}},
      {"extend between ZWJ and emoji", {0x1F468, 0x200D, 0x0301, 0x1F469}, {true, true, false}},
      {"extend before ZWJ", {0x1F468, 0x1F3FB, 0x200D, 0x1F469}, {true, true, true}},
      {"ZWJ after a letter", {0x61, 0x200D, 0x1F469}, {true, false}},
      {"non-emoji pictograph", {0x2605, 0x200D, 0x1F469}, {true, false}},
      {"jamo L V T", {0x1100, 0x1161, 0x11A8}, {true, true}},
      {"LV syllable + T", {0xAC00, 0x11A8}, {true}},
      {"LV syllable + V", {0xAC00, 0x1161}, {true}},
      {"LVT syllable + V", {0xAC01, 0x1161}, {false}},
      {"LVT syllable + T", {0xAC01, 0x11A8}, {true}},
      {"T + L", {0x11A8, 0x1100}, {false}},
      {"conjunct", {0x0915, 0x094D, 0x0937}, {true, true}},
      {"conjunct broken by ZWNJ", {0x0915, 0x094D, 0x200C, 0x0937}, {true, true, false}},
      {"no linker", {0x0915, 0x0937}, {false}},
      {"conjunct with nukta", {0x0915, 0x093C, 0x094D, 0x0937}, {true, true, true}},
      {"Myanmar conjunct", {0x1000, 0x1039, 0x1000}, {true, true}},
      {"Kawi conjunct", {0x11F12, 0x11F42, 0x11F13}, {true, true}},
      {"Myanmar consonants without linker", {0x1000, 0x1001}, {false}},
      {"spacing mark closes a conjunct", {0x0915, 0x094D, 0x093E, 0x0937}, {true, true, false}},
      {"format character is no control", {0x200B, 0x0301}, {true}},
      {"prepend + format character", {0x0600, 0x200B}, {true}},
      {"spacing mark", {0x0915, 0x093F}, {true}},
      {"line separator", {0x41, 0x2028, 0x0301}, {false, false}},
      {"above the code space", {0x41, 0x110000, 0x0301}, {false, true}},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(joins(c.codePoints), c.joins) << c.what;
  }
}

TEST(GraphemeBreakClass, StartState) {
  GraphemeState state;
  state.conjunct = 2;
  EXPECT_EQ(graphemeBreakClass(state, 0xA8), 0);
  EXPECT_EQ(state.previousProperty, 0);
  EXPECT_EQ(state.conjunct, 0);
  const uint8_t flag = graphemeBreakClass(state, 0x1F1E6);
  EXPECT_EQ(flag, codePointProperty(0x1F1E6));
  EXPECT_EQ(state.riCount, 1);
  graphemeBreakClass(state, 0x1F600);
  EXPECT_EQ(state.pictographic, 1);
  EXPECT_EQ(state.riCount, 0);
  graphemeBreakClass(state, 0x0915);
  EXPECT_EQ(state.conjunct, 1);
  EXPECT_EQ(graphemeBreakClass(state, 0x110000), 0);
}

TEST(IsConjunctLinker, AllAndOnlyTheLinkers) {
  int count = 0;
  for (uint32_t c = 0; c < 0x120000; ++c) count += isConjunctLinker(c) ? 1 : 0;
  EXPECT_EQ(count, 20);
  EXPECT_TRUE(isConjunctLinker(0x094D));
  EXPECT_TRUE(isConjunctLinker(0x11F42));
  EXPECT_FALSE(isConjunctLinker(0x094C));
}

// Unicode's own conformance cases. The rules here depart from UAX #29 in
// three stated ways; a case that fails must be listed below with the
// departure that explains it, and a listed case must still fail.
enum class Departure {
  FormatNotControl,     // format characters are Other here, not Control
  ExtendKeepsConjunct,  // every Extend but U+200C keeps a conjunct sequence open
  NarrowPictographic,   // only emoji (and unassigned) pictographs carry the flag
};

const char* departureName(Departure d) {
  switch (d) {
    case Departure::FormatNotControl: return "format characters are not controls";
    case Departure::ExtendKeepsConjunct: return "Extend keeps a conjunct open";
    case Departure::NarrowPictographic: return "narrowed pictographic flag";
  }
  return "?";
}

struct ExpectedFailure {
  const char* text;
  Departure departure;
};

// U+2701 is Extended_Pictographic in this 16.0 file but no emoji, so it has
// no pictographic flag here (17.0 narrowed the property itself the same way)
// and no ZWJ sequence forms with it. In the 17.0 data every Extend character
// but U+200C is InCB=Extend, and the file's only control sample is U+0001, so
// the other two departures show in no case of the file; the table of cases
// above shows the format-character one.
const ExpectedFailure kExpectedFailures[] = {
    {"\xC3\xB7 2701 \xC3\x97 200D \xC3\x97 2701 \xC3\xB7", Departure::NarrowPictographic},
};

struct ParsedCase {
  int line;
  std::string text;
  std::vector<uint32_t> codePoints;
  std::vector<bool> joins;
};

std::vector<ParsedCase> readConformanceCases() {
  std::ifstream in(std::string(TALVENRIK_SOURCE_DIR) +
                   "/core/tests/data/grapheme_break_test_16_0.txt");
  std::vector<ParsedCase> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    ParsedCase c{number, line, {}, {}};
    std::istringstream fields(line);
    std::string token;
    std::vector<bool> marks;  // one before, between and after the code points
    while (fields >> token) {
      if (token == "\xC3\xB7" || token == "\xC3\x97") {  // ÷ and ×
        marks.push_back(token == "\xC3\x97");
      } else {
        c.codePoints.push_back(static_cast<uint32_t>(std::stoul(token, nullptr, 16)));
      }
    }
    if (marks.size() >= 2) c.joins.assign(marks.begin() + 1, marks.end() - 1);
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(JoinsGraphemeCluster, UnicodeConformance) {
  const std::vector<ParsedCase> cases = readConformanceCases();
  ASSERT_GT(cases.size(), 1000u);
  std::vector<bool> listedFailed(std::size(kExpectedFailures), false);
  for (const ParsedCase& c : cases) {
    ASSERT_EQ(c.joins.size() + 1, c.codePoints.size()) << c.text;
    if (joins(c.codePoints) == c.joins) continue;
    bool explained = false;
    for (size_t i = 0; i < std::size(kExpectedFailures); ++i) {
      if (c.text == kExpectedFailures[i].text) {
        explained = true;
        listedFailed[i] = true;
        std::cout << "line " << c.line << " departs ("
                  << departureName(kExpectedFailures[i].departure) << "): " << c.text << "\n";
      }
    }
    EXPECT_TRUE(explained) << "line " << c.line << ": " << c.text;
  }
  for (size_t i = 0; i < std::size(kExpectedFailures); ++i) {
    EXPECT_TRUE(listedFailed[i]) << "listed case no longer fails: " << kExpectedFailures[i].text;
  }
  // The departure named for U+2701 is what the tables say.
  EXPECT_FALSE(codePointProperty(0x2701) & kPropertyPictographic);
}

}  // namespace
}  // namespace talvenrik
