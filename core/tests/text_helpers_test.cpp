/*
 * Checks with tables of cases how media types are compared and how the kernel's mark for a deleted
 * executable is cut from a path.
 */
#include "core/text_helpers.h"

#include <gtest/gtest.h>

#include <string_view>

namespace talvenrik {
namespace {

TEST(SameMediaType, ComparesTypeBeforeParametersWithoutCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // Only the text before the semicolon counts, and spaces there are significant. '@' and '`'
  // differ by 0x20, just as 'A' and 'a' do, so folding by that bit without a range check would
  // wrongly match them.
  const Case cases[] = {
      {"Text/Plain;charset=utf-8", "text/plain", true},
      {"text/plain", "TEXT/PLAIN;charset=latin1", true},
      {"", ";charset=utf-8", true},
      {"", "", true},
      {"text/plain", "text/html", false},
      {"text/plain ", "text/plain", false},
      {"text/plain ;a=b", "text/plain", false},
      {"text/plain", "text/plai", false},
      {"image/png;x", "image/png;y", true},
      {"\xc3\x84/x", "\xc3\xa4/x", false},  // only ASCII letters fold
      {"a@", "A`", false},                   // neighbours of the letter range do not fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameMediaType(c.a, c.b), c.same) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(sameMediaType(c.b, c.a), c.same) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(StripDeletedSuffix, RemovesTheKernelMarkOnly) {
  struct Case {
    std::string_view path;
    std::string_view stripped;
  };
  // One mark is removed per call, and a path that is nothing but the mark stays whole instead of
  // becoming empty.
  const Case cases[] = {
      {"/usr/bin/talvenrik-host (deleted)", "/usr/bin/talvenrik-host"},
      {"x (deleted)", "x"},
      {" (deleted)", " (deleted)"},
      {" (deleted) (deleted)", " (deleted)"},
      {"/usr/bin/tool", "/usr/bin/tool"},
      {"/usr/bin/tool (deleted) ", "/usr/bin/tool (deleted) "},
      {"/usr/bin/tool(deleted)", "/usr/bin/tool(deleted)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripDeletedSuffix(c.path), c.stripped) << c.path;
}

}  // namespace
}  // namespace talvenrik
