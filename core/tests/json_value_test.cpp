/*
 * Checks JsonValue as a plain data tree: its defaults, copying, lookup by key and the methods that
 * append members. Lookup goes through find, and the string getters are expected to follow the same
 * first-match rule. Trees come mostly from the shared builders, while the last test uses the
 * value's own add methods and reads the stored members back by index.
 */
#include "core/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/tests/json_test_values.h"

namespace talvenrik {
namespace {

using namespace talvenrik::testing;

TEST(JsonValue, DefaultIsNullWithEveryFieldEmpty) {
  JsonValue v;
  EXPECT_EQ(v.kind, JsonKind::Null);
  EXPECT_FALSE(v.boolean);
  EXPECT_EQ(v.number, 0.0);
  EXPECT_TRUE(v.string.empty());
  EXPECT_TRUE(v.elements.empty());
  EXPECT_TRUE(v.members.empty());
}

TEST(JsonValue, CopyIsDeep) {
  JsonValue original = jsonObject({{"list", jsonArray({jsonString("x")})}});
  JsonValue copy = original;
  // Changes a string two levels down, so a copy that shared any of the nested containers would
  // alter the original as well.
  copy.members[0].value.elements[0].string = "changed";
  EXPECT_EQ(original.members[0].value.elements[0].string, "x");
}

TEST(JsonValue, FindOnValuesThatAreNoObjectYieldsNone) {
  // An element that is itself an object with the key must not answer.
  JsonValue array = jsonArray({jsonObject({{"a", jsonNumber(1)}})});
  EXPECT_EQ(array.find("a"), nullptr);
  EXPECT_EQ(jsonString("a").find("a"), nullptr);
  EXPECT_EQ(jsonNull().find("a"), nullptr);
  EXPECT_EQ(jsonObject({}).find("a"), nullptr);
}

TEST(JsonValue, DuplicateKeysAnswerWithTheFirstMember) {
  JsonValue v = jsonObject({{"a", jsonNumber(1)}, {"a", jsonString("second")}});
  const JsonValue* found = v.find("a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, JsonKind::Number);
  // The first "a" is no string; the later string one is not consulted.
  EXPECT_EQ(v.getString("a", "fallback"), "fallback");
  std::string out = "untouched";
  EXPECT_FALSE(v.copyStringMember("a", out));
  EXPECT_EQ(out, "untouched");
}

TEST(JsonValue, KeysCompareByteForByte) {
  // The explicit length keeps the NUL inside the key. If keys were compared as C strings, looking
  // up "a" would wrongly find this member.
  JsonValue v = jsonObject({{std::string_view("a\0b", 3), jsonString("nul")}, {"A", jsonString("upper")}});
  EXPECT_EQ(v.getString(std::string_view("a\0b", 3), ""), "nul");
  EXPECT_EQ(v.find("a"), nullptr);
  EXPECT_EQ(v.getString("A", ""), "upper");
}

TEST(JsonValue, GetStringCopiesTheMemberOrTheFallback) {
  JsonValue v = jsonObject({{"name", jsonString("tab one")}, {"n", jsonNumber(3)}});
  EXPECT_EQ(v.getString("name", "x"), "tab one");
  EXPECT_EQ(v.getString("n", "x"), "x");
  EXPECT_EQ(v.getString("missing", "x"), "x");
}

TEST(JsonValue, CopyStringMemberTakesAtMost4096Bytes) {
  // The limit is inclusive: 4096 bytes are copied and 4097 refused, not cut. A refusal leaves the
  // output as it was, whereas an empty string is a valid value and clears it.
  JsonValue v = jsonObject({{"fits", jsonString(std::string(4096, 'a'))},
                            {"long", jsonString(std::string(4097, 'b'))},
                            {"empty", jsonString("")}});
  std::string out = "before";
  EXPECT_TRUE(v.copyStringMember("fits", out));
  EXPECT_EQ(out, std::string(4096, 'a'));
  out = "before";
  EXPECT_FALSE(v.copyStringMember("long", out));
  EXPECT_EQ(out, "before");
  EXPECT_FALSE(v.copyStringMember("missing", out));
  EXPECT_EQ(out, "before");
  EXPECT_TRUE(v.copyStringMember("empty", out));
  EXPECT_EQ(out, "");
}

TEST(JsonValue, BuildersAppendInOrderWithoutCheckingKeys) {
  JsonValue v{.kind = JsonKind::Object};
  EXPECT_TRUE(v.addString("s", std::string_view("a\0b", 3)));
  v.addNumber("max", UINT32_MAX);
  // A double cannot hold 2^64 - 1 exactly and would round it to 2^64, so large integers travel as
  // decimal text.
  v.addDecimalString("big", UINT64_MAX);
  v.addDecimalString("zero", 0);
  // Adds a second "s" that neither replaces nor hides the first; find below still returns the
  // string.
  v.addNumber("s", 7);

  ASSERT_EQ(v.members.size(), 5u);
  EXPECT_EQ(v.members[0].key, "s");
  EXPECT_EQ(v.members[0].value.kind, JsonKind::String);
  EXPECT_EQ(v.members[0].value.string, std::string("a\0b", 3));
  EXPECT_EQ(v.members[1].value.kind, JsonKind::Number);
  EXPECT_EQ(v.members[1].value.number, 4294967295.0);
  EXPECT_EQ(v.members[2].value.kind, JsonKind::String);
  EXPECT_EQ(v.members[2].value.string, "18446744073709551615");
  EXPECT_EQ(v.members[3].value.string, "0");
  EXPECT_EQ(v.members[4].key, "s");
  EXPECT_EQ(v.find("s")->kind, JsonKind::String);
}

}  // namespace
}  // namespace talvenrik
