/*
 * Checks parseJson from four sides: how each kind of value is converted, which texts are refused,
 * how numbers are rounded, and whether the writer's output survives a round trip. A refusal comes
 * back as an empty optional, so the tests assert that a result exists before they look into it.
 * Expected trees are read through the public fields of JsonValue, and toJson turns a tree back
 * into text for comparison. The last test builds random trees with randomValue and sends them
 * through writer, parser and writer again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/tests/json_test_values.h"

namespace talvenrik {
namespace {

using namespace talvenrik::testing;

// For example, nestedArrays(2, "1") gives "[[1]]".
std::string nestedArrays(int count, std::string_view innermost = "") {
  return std::string(static_cast<size_t>(count), '[') + std::string(innermost) +
         std::string(static_cast<size_t>(count), ']');
}

// Every kind converts; members keep text order and duplicates; the parsed tree
// prints back exactly.
TEST(ParseJson, ConvertsEveryKindKeepingOrderAndDuplicates) {
  const std::string text =
      R"({"z":null,"a":[true,false,1.5,"s"],"z":{},"":[],"n":-3,"a":"again"})";
  std::optional<JsonValue> v = parseJson(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind, JsonKind::Object);
  ASSERT_EQ(v->members.size(), 6u);
  std::vector<std::string> keys;
  for (const JsonMember& m : v->members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "z", "", "n", "a"}));
  // A lookup answers with the first of two equal keys, so "z" is the null; the later object under
  // the same key is reached only by its index.
  EXPECT_EQ(v->find("z")->kind, JsonKind::Null);
  EXPECT_EQ(v->find("a")->kind, JsonKind::Array);
  EXPECT_EQ(v->members[2].value.kind, JsonKind::Object);
  EXPECT_EQ(v->members[5].value.string, "again");
  EXPECT_EQ(v->toJson(), text);
}

// Any value may be the root, not just an object or array, and white space around it is accepted.
TEST(ParseJson, RootsOfEveryKind) {
  struct Case {
    std::string_view text;
    JsonKind kind;
  };
  const Case cases[] = {
      {"{}", JsonKind::Object}, {"[]", JsonKind::Array},  {R"("s")", JsonKind::String},
      {"0", JsonKind::Number},  {"true", JsonKind::Bool}, {" null \n", JsonKind::Null},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> v = parseJson(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind, c.kind) << c.text;
  }
  EXPECT_TRUE(parseJson("{}")->members.empty());
}

TEST(ParseJson, StringsAreUnescapedWithEmbeddedNulKept) {
  std::optional<JsonValue> v = parseJson(R"(["a\u0000b","\u00e9\ud83d\ude00\n\"\\\/"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->elements[0].string, std::string("a\0b", 3));
  EXPECT_EQ(v->elements[1].string, "\xC3\xA9\xF0\x9F\x98\x80\n\"\\/");
  std::optional<JsonValue> key = parseJson(R"({"k\u0000":1})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->members[0].key, std::string("k\0", 2));
}

TEST(ParseJson, DepthLimitCountsTheRootAsZero) {
  // 128 arrays: the innermost, empty, sits at depth 127.
  EXPECT_TRUE(parseJson(nestedArrays(128)));
  // A scalar inside 128 arrays sits at depth 128.
  EXPECT_FALSE(parseJson(nestedArrays(128, "1")));
  EXPECT_TRUE(parseJson(nestedArrays(127, "1")));
  EXPECT_FALSE(parseJson(nestedArrays(129)));
  // Very deep input has to end as an ordinary refusal like any other text over the limit.
  EXPECT_FALSE(parseJson(nestedArrays(5000)));

  // Objects count the same way.
  std::string objects;
  // The 127 wrappers plus the innermost empty object make 128 levels, the last at depth 127.
  // Wrapping it once more pushes that object to depth 128, which is refused.
  for (int i = 0; i < 127; ++i) objects += R"({"k":)";
  objects += "{}" + std::string(127, '}');
  EXPECT_TRUE(parseJson(objects));
  objects.insert(0, R"({"k":)");
  objects += "}";
  EXPECT_FALSE(parseJson(objects));
}

TEST(ParseJson, RefusesTextThatIsNoJsonDocument) {
  // A document is exactly one value, so a second value, trailing text or even a trailing NUL makes
  // it fail; the last case carries its length so that the NUL reaches the parser. 1e309 is
  // well-formed JSON but too large for a double, and it is refused instead of becoming infinity.
  const std::string_view cases[] = {
      "",
      " ",
      "\n",
      "[",
      "]",
      "{",
      R"({"a":1)",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":1,})",
      "[1,]",
      "[1 2]",
      "{} {}",
      "[1] x",
      "1 2",
      "'single'",
      R"("unterminated)",
      "\"tab\tinside\"",
      R"("\x41")",
      R"("\u12")",
      "tru",
      "nul",
      "True",
      "NaN",
      "Infinity",
      "-",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "0x10",
      "1e309",
      "-1e309",
      "// comment\n{}",
      "[1,2]garbage",
      std::string_view("[1]\0", 4),
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(parseJson(text)) << "accepted: " << text;
  }
}

TEST(ParseJson, RefusesIllFormedUtf8AnywhereInTheText) {
  // The raw strings hand the parser a backslash escape, while the others contain the bad bytes
  // themselves. In the last case both surrogate halves are present but in the wrong order, so they
  // form no pair.
  const std::string_view cases[] = {
      "\"\xFF\"",
      "\"\xC3\"",               // Cut short.
      "\"\xC0\xAF\"",           // Overlong.
      "\"\xED\xA0\x80\"",       // Encoded surrogate.
      "\"\xF4\x90\x80\x80\"",   // Above U+10FFFF.
      "{\"\xFE\":1}",           // In a key.
      "[1] \xFF",               // After the document.
      R"("\ud800")",            // Escaped lone surrogate.
      R"("\udc00\ud800")",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(parseJson(text)) << "accepted: " << text;
  }
  std::optional<JsonValue> fine = parseJson("\"\xE2\x82\xAC \xF0\x9F\x98\x80\"");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->string, "\xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST(ParseJson, NumbersBecomeTheNearestDouble) {
  struct Case {
    std::string_view text;
    double expected;
  };
  // The 64-bit limits are not exact doubles: 9223372036854775807 is 2^63 - 1 and becomes 2^63. The
  // smallest subnormal, 5e-324, is kept, while 1e-400 falls below it and becomes zero.
  const Case cases[] = {
      {"0", 0.0},
      {"-7", -7.0},
      {"2.5e-3", 0.0025},
      {"1e308", 1e308},
      {"-1.7976931348623157e308", -1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},  // Underflow is no error.
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to 2^53.
      {"9223372036854775807", 9223372036854775808.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"18446744073709551615", 18446744073709551616.0},
      // Beyond the 64-bit integer ranges: still a number, as a double.
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-123456789012345678901234567890", -123456789012345678901234567890.0},
      {"123456789012345678901234567890.5", 123456789012345678901234567890.5},
      {"123456789012345678901234567890e2", 123456789012345678901234567890e2},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> v = parseJson(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind, JsonKind::Number) << c.text;
    // Compared without tolerance, so a result that is off by even the last bit fails.
    EXPECT_EQ(v->number, c.expected) << c.text;
  }
}

TEST(ParseJson, NegativeZero) {
  // An integer -0 is the integer zero; a real -0.0 keeps its sign. Both print 0.
  std::optional<JsonValue> integer = parseJson("-0");
  std::optional<JsonValue> real = parseJson("-0.0");
  ASSERT_TRUE(integer);
  ASSERT_TRUE(real);
  // This holds for either sign of zero; only the real value has its sign bit tested.
  EXPECT_EQ(integer->number, 0.0);
  EXPECT_TRUE(std::signbit(real->number));
  EXPECT_EQ(integer->toJson(), "0");
  EXPECT_EQ(real->toJson(), "0");
}

TEST(ParseJson, LongIntegersAmongOtherTokens) {
  // Long digit runs inside strings and keys stay text; those in values become
  // numbers wherever they stand.
  std::optional<JsonValue> v = parseJson(
      R"({"12345678901234567890123":"98765432109876543210987","s\"1234567890123456789012":)"
      R"([1,-22222222222222222222222,33333333333333333333333]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members[0].key, "12345678901234567890123");
  EXPECT_EQ(v->members[0].value.string, "98765432109876543210987");
  // The quote before the digits is escaped, so they still belong to the key. Taking that quote for
  // the end of the string would turn them into a number.
  EXPECT_EQ(v->members[1].key, "s\"1234567890123456789012");
  const JsonValue& list = v->members[1].value;
  ASSERT_EQ(list.elements.size(), 3u);
  EXPECT_EQ(list.elements[1].number, -22222222222222222222222.0);
  EXPECT_EQ(list.elements[2].number, 33333333333333333333333.0);

  // A long integer does not rescue a text that is broken elsewhere.
  const std::string_view broken[] = {
      "[12345678901234567890123,]",
      "[012345678901234567890123]",
      "[12345678901234567890123 1]",
      "[1-2345678901234567890123]",
      "[--12345678901234567890123]",
      "[12345678901234567890123",
      "\"12345678901234567890123",
      "[01, 12345678901234567890123]",
  };
  for (std::string_view text : broken) {
    EXPECT_FALSE(parseJson(text)) << "accepted: " << text;
  }
  // An integer too large even for a double is refused like 1e309.
  EXPECT_FALSE(parseJson(std::string(400, '9')));
}

TEST(ParseJson, ResultIsIndependentOfTheText) {
  std::string text = R"({"k":["value"]})";
  std::optional<JsonValue> v = parseJson(text);
  // Overwrites the source after parsing and before the tree is read, so a string that still
  // pointed into the text would now show "x" characters.
  text.assign(text.size(), 'x');
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members[0].key, "k");
  EXPECT_EQ(v->members[0].value.elements[0].string, "value");
}

// Random trees print, parse and print again to the same text.
JsonValue randomValue(std::mt19937& rng, int depth) {
  // From depth 4 on only the scalar cases 0 to 3 can be picked, which ends the recursion.
  std::uniform_int_distribution<int> pick(0, depth >= 4 ? 3 : 5);
  switch (pick(rng)) {
    case 0: return jsonNull();
    case 1: return jsonBool(rng() & 1);
    case 2: {
      // Mixes 32-bit integers, values scaled by 2^-100 to 2^99, negative fractions and numbers
      // that can exceed the 64-bit integer range.
      switch (rng() % 4) {
        case 0: return jsonNumber(static_cast<int32_t>(rng()));
        case 1: return jsonNumber(std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100));
        case 2: return jsonNumber(-static_cast<double>(rng()) / 7.0);
        default: return jsonNumber(static_cast<double>(rng()) * 1e12);
      }
    }
    case 3: {
      std::string s(rng() % 12, '\0');
      // Random bytes are often not valid UTF-8, and the writer repairs such text. A parsed string
      // can therefore differ from the one generated here.
      for (char& c : s) c = static_cast<char>(rng());
      return jsonString(s);
    }
    case 4: {
      JsonValue a = jsonArray({});
      for (unsigned n = rng() % 4; n > 0; --n) a.elements.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      JsonValue o = jsonObject({});
      for (unsigned n = rng() % 4; n > 0; --n) {
        // Keys come from just three letters, so objects with duplicate keys turn up often.
        o.members.push_back({std::string(1, static_cast<char>('a' + rng() % 3)), randomValue(rng, depth + 1)});
      }
      return o;
    }
  }
}

TEST(ParseJson, WriterOutputParsesBackToTheSameText) {
  // The fixed seed gives the same generator sequence on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 300; ++i) {
    JsonValue value = randomValue(rng, 0);
    std::string text = value.toJson();
    std::optional<JsonValue> parsed = parseJson(text);
    ASSERT_TRUE(parsed) << text;
    // Compares text with text, not tree with tree, because repaired strings and non-finite numbers
    // change on the first print.
    EXPECT_EQ(parsed->toJson(), text);
  }
}

}  // namespace
}  // namespace talvenrik
