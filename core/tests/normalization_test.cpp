#include "core/normalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace talvenrik {
namespace {

using CodePoints = std::vector<std::uint32_t>;

CodePoints normalized(CodePoints cps, NormalizationForm form) {
  normalizeCodePoints(cps, form);
  return cps;
}

std::string codePointsHex(const CodePoints& cps) {
  std::ostringstream out;
  out << std::hex << std::uppercase;
  for (std::size_t i = 0; i < cps.size(); ++i) out << (i ? " " : "") << cps[i];
  return out.str();
}

// ---------------------------------------------------------------------------
// Unicode's conformance test, from the compact fixture the table generator
// writes: source;NFC;NFD;NFKC;NFKD, an empty field repeating the one before.

struct ConformanceCase {
  int line = 0;
  CodePoints column[5];  // c1 source, c2 NFC, c3 NFD, c4 NFKC, c5 NFKD
};

struct Conformance {
  std::vector<ConformanceCase> cases;
  std::unordered_set<std::uint32_t> partOne;  // single code points of the @Part1 section
  bool loaded = false;
};

bool parseField(const std::string& field, CodePoints& out) {
  std::istringstream in(field);
  std::string word;
  while (in >> word) {
    std::size_t used = 0;
    unsigned long value = std::stoul(word, &used, 16);
    if (used != word.size() || value > 0x10FFFF) return false;
    out.push_back(static_cast<std::uint32_t>(value));
  }
  return !out.empty();
}

const Conformance& conformance() {
  static const Conformance data = [] {
    Conformance c;
    std::ifstream in(TALVENRIK_SOURCE_DIR "/core/tests/data/normalization_test_15_1.txt");
    if (!in) return c;
    std::string line;
    std::string part;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '@') {
        part = line;
        continue;
      }
      ConformanceCase k;
      k.line = number;
      if (std::count(line.begin(), line.end(), ';') != 4) return Conformance{};
      std::size_t start = 0;
      for (int i = 0; i < 5; ++i) {
        const std::size_t end = std::min(line.find(';', start), line.size());
        const std::string field = line.substr(start, end - start);
        start = end + 1;
        if (field.empty() && i > 0) {
          k.column[i] = k.column[i - 1];
        } else if (!parseField(field, k.column[i])) {
          return Conformance{};
        }
      }
      if (part == "@Part1") {
        if (k.column[0].size() != 1) return Conformance{};
        c.partOne.insert(k.column[0][0]);
      }
      c.cases.push_back(std::move(k));
    }
    c.loaded = true;
    return c;
  }();
  return data;
}

TEST(NormalizationConformance, FixtureIsComplete) {
  const Conformance& c = conformance();
  ASSERT_TRUE(c.loaded) << "fixture missing or malformed";
  EXPECT_EQ(c.cases.size(), 19074u);
  EXPECT_EQ(c.partOne.size(), 17029u);
}

// Every invariant of the five columns, for every case of every part.
TEST(NormalizationConformance, AllFormsSatisfyColumnInvariants) {
  const Conformance& c = conformance();
  ASSERT_TRUE(c.loaded);
  struct Check {
    NormalizationForm form;
    int expected;
    std::vector<int> inputs;
  };
  const Check checks[] = {
      {NormalizationForm::Nfc, 1, {0, 1, 2}},         {NormalizationForm::Nfc, 3, {3, 4}},
      {NormalizationForm::Nfd, 2, {0, 1, 2}},         {NormalizationForm::Nfd, 4, {3, 4}},
      {NormalizationForm::Nfkc, 3, {0, 1, 2, 3, 4}},  {NormalizationForm::Nfkd, 4, {0, 1, 2, 3, 4}},
  };
  int failures = 0;
  for (const ConformanceCase& k : c.cases) {
    for (const Check& check : checks) {
      for (int input : check.inputs) {
        const CodePoints got = normalized(k.column[input], check.form);
        if (got == k.column[check.expected]) continue;
        if (++failures <= 20) {
          ADD_FAILURE() << "line " << k.line << ": form " << int(check.form) << " of c"
                        << input + 1 << " [" << codePointsHex(k.column[input]) << "] gave [" << codePointsHex(got)
                        << "], expected c" << check.expected + 1 << " ["
                        << codePointsHex(k.column[check.expected]) << "]";
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// Code points not listed in the @Part1 section of NormalizationTest are their
// own normal form in every form. Checked for every code point of planes 0-3
// and 14, where every assigned character other than private use lies
// (surrogates and unassigned ones included), and for a sparse sample of the
// rest.
TEST(NormalizationConformance, UnlistedCodePointsAreStable) {
  const Conformance& c = conformance();
  ASSERT_TRUE(c.loaded);
  const NormalizationForm forms[] = {NormalizationForm::Nfc, NormalizationForm::Nfd,
                                     NormalizationForm::Nfkc, NormalizationForm::Nfkd};
  int failures = 0;
  CodePoints one;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool dense = cp < 0x40000 || (cp >= 0xE0000 && cp < 0xF0000);
    if ((!dense && cp % 61 != 0 && cp != 0x10FFFF) || c.partOne.count(cp) != 0) continue;
    for (NormalizationForm form : forms) {
      one.assign(1, cp);
      normalizeCodePoints(one, form);
      if (one.size() == 1 && one[0] == cp) continue;
      if (++failures <= 20) {
        ADD_FAILURE() << "U+" << codePointsHex({cp}) << " form " << int(form) << " gave [" << codePointsHex(one)
                      << "]";
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Named cases.

struct FormCase {
  const char* name;
  CodePoints input;
  NormalizationForm form;
  CodePoints expected;
};

TEST(NormalizeCodePoints, NamedCases) {
  using F = NormalizationForm;
  const FormCase cases[] = {
      {"e acute composes", {0x65, 0x301}, F::Nfc, {0xE9}},
      {"e acute decomposes", {0xE9}, F::Nfd, {0x65, 0x301}},
      {"Hangul LVT composes", {0x1100, 0x1161, 0x11A8}, F::Nfc, {0xAC01}},
      {"Hangul LVT decomposes", {0xAC01}, F::Nfd, {0x1100, 0x1161, 0x11A8}},
      {"Hangul LV decomposes without T", {0xAC00}, F::Nfd, {0x1100, 0x1161}},
      {"Hangul LV + T composes", {0xAC00, 0x11A8}, F::Nfc, {0xAC01}},
      {"Hangul LVT + T stays", {0xAC01, 0x11A8}, F::Nfc, {0xAC01, 0x11A8}},
      {"T below the range stays", {0xAC00, 0x11A7}, F::Nfc, {0xAC00, 0x11A7}},
      {"last syllable", {0xD7A3}, F::Nfd, {0x1112, 0x1175, 0x11C2}},
      {"marks in order", {0x61, 0x323, 0x302}, F::Nfc, {0x1EAD}},
      {"marks reordered first", {0x61, 0x302, 0x323}, F::Nfc, {0x1EAD}},
      {"NFD orders marks", {0x61, 0x302, 0x323}, F::Nfd, {0x61, 0x323, 0x302}},
      {"ligature kept by NFC", {0xFB01}, F::Nfc, {0xFB01}},
      {"ligature split by NFKC", {0xFB01}, F::Nfkc, {0x66, 0x69}},
      {"exclusion stays decomposed", {0x958}, F::Nfc, {0x915, 0x93C}},
      {"exclusion pair does not compose", {0x915, 0x93C}, F::Nfc, {0x915, 0x93C}},
      {"singleton maps", {0x212B}, F::Nfc, {0xC5}},  // ANGSTROM SIGN
      {"blocked by equal class", {0x61, 0x301, 0x301}, F::Nfc, {0xE1, 0x301}},
      {"starter between blocks", {0x61, 0x62, 0x301}, F::Nfc, {0x61, 0x62, 0x301}},
      {"leading mark kept", {0x301, 0x61}, F::Nfc, {0x301, 0x61}},
      {"long compatibility expansion", {0xFDFA}, F::Nfkd,
       {0x635, 0x644, 0x649, 0x20, 0x627, 0x644, 0x644, 0x647, 0x20, 0x639, 0x644, 0x64A, 0x647,
        0x20, 0x648, 0x633, 0x644, 0x645}},
      {"compat then canonical", {0x1E9B, 0x323}, F::Nfkc, {0x1E69}},
      {"canonical only", {0x1E9B, 0x323}, F::Nfc, {0x1E9B, 0x323}},
      {"empty array", {}, F::Nfc, {}},
  };
  for (const FormCase& k : cases) {
    EXPECT_EQ(normalized(k.input, k.form), k.expected) << k.name;
  }
}

// Pane search keeps undecodable bytes as values with bit 31 set; they, the
// surrogates and values past U+10FFFF must come back as they went in, and act
// as starters that nothing combines across.
TEST(NormalizeCodePoints, NonScalarValuesPassThrough) {
  const CodePoints inputs[] = {
      {0x65, 0xD800, 0x301},
      {0x800000C3, 0x301},
      {0x65, 0x800000CC, 0x81},
      {0x110000, 0x301},
      {0xFFFFFFFF, 0xE9},
      {0xDFFF, 0x1161},
  };
  for (const CodePoints& input : inputs) {
    for (NormalizationForm form : {NormalizationForm::Nfc, NormalizationForm::Nfkc}) {
      EXPECT_EQ(normalized(input, form), input) << codePointsHex(input);
    }
  }
  EXPECT_EQ(normalized({0x800000C3, 0xE9}, NormalizationForm::Nfd),
            (CodePoints{0x800000C3, 0x65, 0x301}));
}

TEST(NormalizeCodePoints, AsciiAndFormZeroLeaveTheArrayAlone) {
  CodePoints ascii = {0x48, 0x69, 0x7F, 0x00};
  const std::uint32_t* before = ascii.data();
  for (auto form : {NormalizationForm::Nfc, NormalizationForm::Nfd, NormalizationForm::Nfkc,
                    NormalizationForm::Nfkd}) {
    normalizeCodePoints(ascii, form);
    EXPECT_EQ(ascii, (CodePoints{0x48, 0x69, 0x7F, 0x00}));
    EXPECT_EQ(ascii.data(), before);
  }

  const CodePoints decomposable = {0xE9, 0xFB01, 0xAC01, 0x65, 0x301};
  for (auto form : {NormalizationForm::Unchanged, static_cast<NormalizationForm>(5),
                    static_cast<NormalizationForm>(255)}) {
    CodePoints cps = decomposable;
    before = cps.data();
    normalizeCodePoints(cps, form);
    EXPECT_EQ(cps, decomposable) << int(form);
    EXPECT_EQ(cps.data(), before);
  }
}

// Canonical ordering is a stable sort of each run of marks by class, whatever
// the run's length; checked against a plain stable sort with a fixed seed.
TEST(NormalizeCodePoints, OrderingIsAStableSortOfEachRun) {
  struct Mark {
    std::uint32_t cp;
    std::uint8_t cls;
  };
  // Marks none of which composes with 'x' or with each other.
  const Mark marks[] = {{0x334, 1},   {0x5B0, 10},  {0x327, 202}, {0x316, 220},
                        {0x31B, 216}, {0x301, 230}, {0x315, 232}, {0x302, 230}};
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const std::size_t length = 1 + rng() % 80;
    std::vector<Mark> run;
    for (std::size_t i = 0; i < length; ++i) run.push_back(marks[rng() % std::size(marks)]);
    CodePoints input = {0x78};
    for (const Mark& m : run) input.push_back(m.cp);
    std::stable_sort(run.begin(), run.end(),
                     [](const Mark& a, const Mark& b) { return a.cls < b.cls; });
    CodePoints expected = {0x78};
    for (const Mark& m : run) expected.push_back(m.cp);
    ASSERT_EQ(normalized(input, NormalizationForm::Nfd), expected) << codePointsHex(input);
  }
}

// A long run of alternating classes: ordered correctly and in n log n time
// (an insertion sort would take many seconds here under the sanitizers).
TEST(NormalizeCodePoints, LongRunOfMarks) {
  constexpr std::size_t kPairs = 200000;
  CodePoints input = {0x61};
  for (std::size_t i = 0; i < kPairs; ++i) {
    input.push_back(0x301);  // class 230
    input.push_back(0x323);  // class 220
  }
  const CodePoints nfd = normalized(input, NormalizationForm::Nfd);
  CodePoints expected = {0x61};
  expected.insert(expected.end(), kPairs, 0x323);
  expected.insert(expected.end(), kPairs, 0x301);
  EXPECT_EQ(nfd, expected);

  // NFC: the first dot below joins the a (U+1EA1); every other mark is kept,
  // since U+1EA1 has no composite with U+0301 and equal classes block.
  const CodePoints nfc = normalized(input, NormalizationForm::Nfc);
  ASSERT_EQ(nfc.size(), 2 * kPairs);
  EXPECT_EQ(nfc[0], 0x1EA1u);
  EXPECT_EQ(nfc[1], 0x323u);
  EXPECT_EQ(nfc.back(), 0x301u);
}

// ---------------------------------------------------------------------------

TEST(DecomposeCodePoint, AppendsAndHonoursTheCompatibilitySwitch) {
  struct Case {
    std::uint32_t cp;
    bool compatibility;
    CodePoints expected;
  };
  const Case cases[] = {
      {0x41, false, {0x41}},
      {0xFB01, false, {0xFB01}},
      {0xFB01, true, {0x66, 0x69}},
      {0x1E9B, false, {0x17F, 0x307}},  // canonical mapping onto a compatibility character
      {0x1E9B, true, {0x73, 0x307}},
      {0x1E69, false, {0x73, 0x323, 0x307}},  // nested canonical mappings
      {0xAC00, false, {0x1100, 0x1161}},
      {0xAC01, true, {0x1100, 0x1161, 0x11A8}},
      {0x2FA1D, false, {0x2A600}},  // last mapped code point
      {0xD800, true, {0xD800}},
      {0x110000, true, {0x110000}},
  };
  for (const Case& k : cases) {
    CodePoints out = {0x7E};
    decomposeCodePoint(k.cp, k.compatibility, out);
    CodePoints expected = {0x7E};
    expected.insert(expected.end(), k.expected.begin(), k.expected.end());
    EXPECT_EQ(out, expected) << codePointsHex({k.cp}) << " compatibility " << k.compatibility;
  }
}

}  // namespace
}  // namespace talvenrik
