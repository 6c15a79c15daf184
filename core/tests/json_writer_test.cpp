/*
 * Checks the exact text that the JSON writer produces for trees, single numbers and strings.
 * toJson returns a new text, while writeJson and writeJsonString append to a string the caller
 * passes in. The output must stay valid JSON even for values with no JSON form, such as infinities
 * and ill-formed UTF-8, and the tests fix what is written in their place.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/tests/json_test_values.h"

namespace talvenrik {
namespace {

using namespace talvenrik::testing;

TEST(WriteJson, CompactTextInStoredOrder) {
  struct Case {
    JsonValue value;
    std::string_view text;
  };
  const Case cases[] = {
      {jsonObject({{"b", jsonNumber(1)}, {"a", jsonArray({jsonBool(true), jsonNull()})}}),
       R"({"b":1,"a":[true,null]})"},
      {jsonObject({{"k", jsonNumber(1)}, {"k", jsonNumber(2)}}), R"({"k":1,"k":2})"},
      {jsonArray({jsonArray({}), jsonObject({}), jsonString("")}), R"([[],{},""])"},
      {jsonBool(false), "false"},
      {jsonNull(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.toJson(), c.text);
}

TEST(WriteJson, AppendsToWhatTheOutputHolds) {
  std::string out = "prefix:";
  writeJson(jsonArray({jsonNumber(1)}), out);
  EXPECT_EQ(out, "prefix:[1]");
}

TEST(WriteJson, Numbers) {
  struct Case {
    double number;
    std::string_view text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are written with up to 17 significant digits, enough to read the same double back,
  // which is why 0.1 looks longer than typed. The literal 9007199254740993.0 is already rounded to
  // an even neighbour before the writer sees it.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {3.0, "3"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {0.1, "0.10000000000000001"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {4294967295.0, "4294967295"},
      {9007199254740993.0, "9007199254740992"},
      {1e300, "1.0000000000000001e+300"},
      {5e-324, "4.9406564584124654e-324"},
      // No JSON text exists for these; null keeps the output valid.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonNumber(c.number).toJson(), c.text) << c.number;
  }
  EXPECT_EQ(jsonArray({jsonNumber(std::nan("")), jsonNumber(inf)}).toJson(), "[null,null]");
}

TEST(WriteJsonString, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  writeJsonString("A\n\"\\\x01\x7F", out);
  EXPECT_EQ(out, "\"A\\n\\\"\\\\\\u0001\x7F\"");

  out.clear();
  writeJsonString(std::string_view("\x00\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x1F\x20", 11), out);
  EXPECT_EQ(out, R"("\u0000\u0007\b\t\n\u000b\f\r\u000e\u001f ")");

  // Slash, DEL and well-formed multi-byte text pass as they are.
  out.clear();
  writeJsonString("/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", out);
  EXPECT_EQ(out, "\"/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
}

TEST(WriteJsonString, IllFormedTextIsRepairedBeforeEscaping) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // Repair puts in U+FFFD, the bytes EF BF BD. The cut-short sequence E2 82 yields one such mark,
  // not one for each byte.
  const Case cases[] = {
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"a\xFF\n", "\"a\xEF\xBF\xBD\\n\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\"\xC0\"", "\"\\\"\xEF\xBF\xBD\\\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    writeJsonString(c.text, out);
    EXPECT_EQ(out, c.json);
  }
  // Keys are strings too.
  EXPECT_EQ(jsonObject({{"\xFF", jsonString("\xFE")}}).toJson(),
            "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}");
}

TEST(WriteJson, UnknownKindWritesNothing) {
  JsonValue odd;
  // A kind outside the expected values writes nothing at all, not even null, so the array around
  // it comes out empty.
  odd.kind = static_cast<JsonKind>(6);
  odd.string = "ignored";
  EXPECT_EQ(jsonArray({odd}).toJson(), "[]");
  EXPECT_EQ(odd.toJson(), "");
}

}  // namespace
}  // namespace talvenrik
