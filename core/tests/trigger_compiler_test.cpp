/*
 * Compiles short pattern texts with compileBytePattern and compares the outcome with tables of
 * expected results. An accepted pattern is turned back into text by describe, so a row pairs a
 * source with its elements in one normal form, while the two anchors are compared as separate
 * flags. Refused texts must leave the output zeroed, and the last test probes the element limit
 * from both sides.
 */
#include "core/trigger_compiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace talvenrik {
namespace {

// Printable starts at 0x21, not 0x20: describe separates elements with spaces, so a space byte
// must appear as \x20 to stay distinguishable.
std::string byteText(unsigned c) {
  if (c >= 0x21 && c <= 0x7E) return std::string(1, static_cast<char>(c));
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  return hex;
}

// One bit per byte value, lowest bit first: 'a' is 97, so it lives in classBits[12], bit 1.
bool inSet(const PatternNode& n, unsigned c) { return (n.classBits[c / 8] >> (c % 8)) & 1; }

// The elements of a compiled pattern, space-separated: a literal as its byte,
// '.' for any byte, a set as [members] or [^members] with runs of three or
// more written a-z, then the repeat.
std::string describe(const BytePattern& p) {
  std::string out;
  for (int i = 0; i < p.nodeCount; ++i) {
    const PatternNode& n = p.nodes[i];
    if (!out.empty()) out += ' ';
    switch (n.type) {
      case kPatternLiteral: out += byteText(n.character); break;
      case kPatternAnyByte: out += '.'; break;
      case kPatternInSet:
      case kPatternNotInSet:
        out += n.type == kPatternInSet ? "[" : "[^";
        for (unsigned c = 0; c < 256; ++c) {
          if (!inSet(n, c)) continue;
          unsigned last = c;
          while (last + 1 < 256 && inSet(n, last + 1)) ++last;
          // A run of two stays spelled out: a and b give "ab", while a to c gives "a-c".
          if (last - c >= 2) {
            out += byteText(c) + "-" + byteText(last);
          } else {
            for (unsigned k = c; k <= last; ++k) out += byteText(k);
          }
          c = last;
        }
        out += ']';
        break;
      default: out += "?type" + std::to_string(n.type); break;
    }
    out += n.quantifier == kRepeatZeroOrMore ? "*" : n.quantifier == kRepeatOneOrMore ? "+"
         : n.quantifier == kRepeatZeroOrOne  ? "?" : "";
  }
  return out;
}

struct Compiled {
  const char* text;
  bool anchoredStart;
  bool anchoredEnd;
  const char* elements;
};

TEST(CompileBytePattern, CompilesElementsRepeatsAndAnchors) {
  // $ anchors only as the last character, so "a$b" keeps it as a literal and "$$" is a literal
  // plus an anchor. A reversed range is reordered: "[a-\]]" runs from a (0x61) down to ] (0x5D)
  // and comes out as the set ]-a.
  const Compiled cases[] = {
      {"", false, false, ""},
      {"^", true, false, ""},
      {"$", false, true, ""},
      {"^$", true, true, ""},
      {"err(or)?:", false, false, "e r r ( o r )? :"},
      {"^\\$", true, false, "$"},
      {"a$b", false, false, "a $ b"},
      {"a$*", false, false, "a $*"},
      {"^^a", true, false, "^ a"},
      {"x^", false, false, "x ^"},
      {"$$", false, true, "$"},
      {"a*$", false, true, "a*"},
      {".+x?y*", false, false, ".+ x? y*"},
      {"a|b{2}", false, false, "a | b { 2 }"},
      {"\\*\\.", false, false, "* ."},
      {"\\", false, false, "\\"},
      {"ab\\", false, false, "a b \\"},
      {"[]a]", false, false, "[]a]"},
      {"[^]a]+", false, false, "[^]a]+"},
      {"[z-a]", false, false, "[a-z]"},
      {"[a-z]", false, false, "[a-z]"},
      {"[a-]", false, false, "[-a]"},
      {"[-a]", false, false, "[-a]"},
      {"[\\]]", false, false, "[]]"},
      {"[a\\-z]", false, false, "[-az]"},
      {"[a-\\]]", false, false, "[]-a]"},
      {"[0-9a-fA-F]*", false, false, "[0-9A-Fa-f]*"},
      {"[^\\^]", false, false, "[^^]"},
      {"[\x80-\xff]\xc3\xa9", false, false, "[\\x80-\\xFF] \\xC3 \\xA9"},
  };
  for (const Compiled& c : cases) {
    BytePattern p;
    // Garbage in the output object exposes a field the compiler fails to set, such as caseFolding
    // or the end node.
    std::memset(&p, 0x5A, sizeof p);
    ASSERT_TRUE(compileBytePattern(c.text, &p)) << c.text;
    EXPECT_EQ(p.valid, 1) << c.text;
    EXPECT_TRUE(p.isValid()) << c.text;
    EXPECT_EQ(p.anchoredStart, c.anchoredStart) << c.text;
    EXPECT_EQ(p.anchoredEnd, c.anchoredEnd) << c.text;
    EXPECT_EQ(p.caseFolding, 0) << c.text;
    EXPECT_EQ(describe(p), c.elements) << c.text;
    EXPECT_EQ(p.nodes[p.nodeCount].type, kPatternEnd) << c.text;
  }
}

TEST(CompileBytePattern, RefusesMalformedTextsAndLeavesThePatternZeroed) {
  // Two groups: a repeat with no element to apply to (at the start, after the ^ anchor or after
  // another repeat), and a set that never closes. In "[]" the first ] is a member, and in "[a\]"
  // the escaped one is, so both sets are still open when the text ends.
  const char* refused[] = {
      "*",     "+x",   "?",     "^*",   "**",    "a**",    "a*?", "a+*",  "ab[", "[",
      "[^",    "[]",   "[^]",   "[abc", "[a\\]", "[a-\\]", "x[a-", "[\\",
  };
  for (const char* text : refused) {
    BytePattern p;
    std::memset(&p, 0x5A, sizeof p);
    EXPECT_FALSE(compileBytePattern(text, &p)) << text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
    size_t nonZero = 0;
    // Looks at the whole object, so elements compiled before the error, like a and b in "ab[",
    // must be wiped too.
    for (size_t i = 0; i < sizeof p; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u) << text;
  }
}

TEST(CompileBytePattern, RefusesNullArguments) {
  BytePattern p;
  std::memset(&p, 0x5A, sizeof p);
  EXPECT_FALSE(compileBytePattern(nullptr, &p));
  EXPECT_EQ(p.valid, 0);
  EXPECT_EQ(p.nodeCount, 0);
  EXPECT_FALSE(compileBytePattern("abc", nullptr));
}

TEST(CompileBytePattern, HoldsAtMost127Elements) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string max(127, 'a');
  const Case cases[] = {
      {max, true},
      {max + "a", false},
      {"^" + max + "$", true},  // anchors are not elements
      {max + "*", true},        // a repeat belongs to its element
      {std::string(126, 'a') + "[a-z]+", true},
      {max + "[a-z]", false},
      {max + ".", false},
      {max + "\\$", false},
  };
  for (const Case& c : cases) {
    BytePattern p;
    EXPECT_EQ(compileBytePattern(c.text.c_str(), &p), c.ok) << c.text.size() << " bytes";
    if (c.ok) {
      // The accepted rows fill the pattern exactly: 126 literals plus one set make 127.
      EXPECT_EQ(p.nodeCount, kMaxPatternElements);
      EXPECT_TRUE(p.isValid());
    }
  }
}

}  // namespace
}  // namespace talvenrik
