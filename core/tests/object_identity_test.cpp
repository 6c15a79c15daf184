/*
 * Checks that an identity prints as kind word, colon and decimal number, that kinds past 5, such
 * as 6 and 255, print as "object", and that the largest 64-bit number keeps every digit.
 */
#include "core/object_identity.h"

#include <gtest/gtest.h>

namespace talvenrik {
namespace {

TEST(FormatObjectIdentity, KindWordColonAndDecimalNumber) {
  struct Case {
    uint8_t kind;
    uint64_t number;
    std::string_view text;
  };
  const Case cases[] = {
      {0, 1, "workspace:1"},   {1, 42, "session:42"}, {2, 7, "window:7"},
      {3, 12, "tab:12"},       {4, 0, "pane:0"},      {5, 99, "client:99"},
      {6, 3, "object:3"},      {9, 5, "object:5"},    {255, 18446744073709551615u, "object:18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatObjectIdentity(c.kind, c.number), c.text);
}

}  // namespace
}  // namespace talvenrik
