/*
 * Exercises BytePattern::matchesByte and the isValid checks of BytePattern and TriggerTable on
 * hand-built data, without the compiler. The tests start from a sound object, and their tables
 * then vary one thing at a time: a byte and its folding flag, or one spoiled field. A row that
 * gives the wrong answer therefore points to the rule concerned.
 */
#include "core/trigger_patterns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace talvenrik {
namespace {

// The casts keep bytes above 0x7F from turning negative where char is signed, and the int counter
// lets a range that ends at 0xFF finish. 'a' to 'c' sets bits 1 to 3 of classBits[12].
void addToSet(PatternNode& node, char from, char to) {
  for (int c = static_cast<uint8_t>(from); c <= static_cast<uint8_t>(to); ++c) node.classBits[c / 8] |= 1u << (c % 8);
}

// A sound one-element pattern: element 0 as given, end node after it.
BytePattern oneElement(uint8_t type, uint8_t quantifier = kRepeatOnce) {
  // Zero-initialization also makes nodes[1] the end node, since kPatternEnd is 0; isValid wants
  // one at nodeCount.
  BytePattern p{};
  p.nodes[0].type = type;
  p.nodes[0].quantifier = quantifier;
  p.nodeCount = 1;
  p.valid = 1;
  return p;
}

TEST(BytePatternMatchesByte, ByteTestsByKind) {
  BytePattern literal = oneElement(kPatternLiteral);
  literal.nodes[0].character = 'a';
  BytePattern inSet = oneElement(kPatternInSet);
  addToSet(inSet.nodes[0], 'a', 'c');
  BytePattern notInSet = oneElement(kPatternNotInSet);
  addToSet(notInSet.nodes[0], 'a', 'c');
  BytePattern any = oneElement(kPatternAnyByte);
  BytePattern endOfText = oneElement(kPatternEndOfText);
  BytePattern unknown = oneElement(5);

  struct Case {
    const BytePattern* pattern;
    bool folding;
    uint8_t byte;
    bool accepted;
  };
  // Folding lowers the tested byte before the set is looked up: with folding on, 'C' becomes 'c',
  // is found in a-c, and the negated set refuses it. End-of-text and unknown kinds accept no byte.
  const Case cases[] = {
      {&literal, false, 'a', true},    {&literal, false, 'A', false}, {&literal, true, 'A', true},
      {&literal, true, 'a', true},     {&literal, true, 'b', false},  {&inSet, false, 'b', true},
      {&inSet, false, 'd', false},     {&inSet, false, 'B', false},   {&inSet, true, 'B', true},
      {&notInSet, false, 'b', false},  {&notInSet, false, 'd', true}, {&notInSet, true, 'C', false},
      {&any, false, 0x00, true},       {&any, false, 0xFF, true},     {&endOfText, false, 'a', false},
      {&unknown, false, 'a', false},
  };
  for (const Case& c : cases) {
    BytePattern p = *c.pattern;
    p.caseFolding = c.folding;
    EXPECT_EQ(p.matchesByte(0, c.byte), c.accepted)
        << "type " << int(p.nodes[0].type) << " folding " << c.folding << " byte " << int(c.byte);
  }
}

TEST(BytePatternMatchesByte, FoldingTouchesOnlyAsciiCapitals) {
  // '@' and '[' sit just outside 'A'..'Z'; folding them would turn them into
  // '`' and '{'.
  BytePattern p = oneElement(kPatternLiteral);
  p.caseFolding = 1;
  p.nodes[0].character = '`';
  EXPECT_FALSE(p.matchesByte(0, '@'));
  p.nodes[0].character = '{';
  EXPECT_FALSE(p.matchesByte(0, '['));
  // 0xC0 and 0xE0 differ by 0x20, as 'A' and 'a' do, so folding by that distance without a range
  // check would match them.
  p.nodes[0].character = 0xE0;
  EXPECT_FALSE(p.matchesByte(0, 0xC0));
}

TEST(BytePatternMatchesByte, NodeIndexOutsideThePatternAcceptsNothing) {
  const BytePattern p = oneElement(kPatternAnyByte);
  EXPECT_FALSE(p.matchesByte(-1, 'a'));
  EXPECT_FALSE(p.matchesByte(kPatternNodeSlots, 'a'));
  EXPECT_FALSE(p.matchesByte(1, 'a'));  // the end node
}

TEST(BytePatternIsValid, StructuralChecks) {
  // The longest sound pattern: 127 literals in nodes 0 to 126, with the zeroed node 127 as the end
  // node.
  auto full = [] {
    BytePattern p{};
    for (int i = 0; i < kMaxPatternElements; ++i) p.nodes[i].type = kPatternLiteral;
    p.nodeCount = kMaxPatternElements;
    p.valid = 1;
    return p;
  };
  EXPECT_TRUE(full().isValid());

  BytePattern empty{};
  empty.valid = 1;
  EXPECT_TRUE(empty.isValid());

  struct Case {
    const char* what;
    void (*spoil)(BytePattern&);
  };
  // The last row lowers nodeCount to 126, where a literal sits instead of the end node. The repeat
  // 4 row spoils node 126, the last element, so a check that stops one short would miss it.
  const Case spoiled[] = {
      {"valid clear", [](BytePattern& p) { p.valid = 0; }},
      {"count 128", [](BytePattern& p) { p.nodeCount = 128; }},
      {"negative count", [](BytePattern& p) { p.nodeCount = -1; }},
      {"element of kind 5", [](BytePattern& p) { p.nodes[10].type = 5; }},
      {"element of kind 0", [](BytePattern& p) { p.nodes[10].type = kPatternEnd; }},
      {"end-of-text element", [](BytePattern& p) { p.nodes[10].type = kPatternEndOfText; }},
      {"repeat 4", [](BytePattern& p) { p.nodes[126].quantifier = 4; }},
      {"no end node at count", [](BytePattern& p) { p.nodeCount = 126; }},
  };
  for (const Case& c : spoiled) {
    BytePattern p = full();
    c.spoil(p);
    EXPECT_FALSE(p.isValid()) << c.what;
  }
}

TEST(TriggerTable, ClearZeroesEverything) {
  auto table = std::make_unique<TriggerTable>();
  std::memset(static_cast<void*>(table.get()), 0xA5, sizeof(TriggerTable));
  table->clear();
  EXPECT_EQ(table->triggerCount, 0);
  EXPECT_EQ(table->classCount, 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(table.get());
  size_t nonZero = 0;
  for (size_t i = 0; i < sizeof(TriggerTable); ++i) nonZero += bytes[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  // Cleared patterns have valid 0 and would fail on their own; the table still passes because both
  // counts are 0 and no slot is in use.
  EXPECT_TRUE(table->isValid());
}

TEST(TriggerTable, AcceptsOnlySoundEntriesInUse) {
  auto make = [] {
    auto t = std::make_unique<TriggerTable>();
    t->clear();
    t->triggerCount = 2;
    t->triggers[0].kind = 0;
    t->triggers[1].kind = kMaxTriggerKind;
    std::strcpy(t->triggers[1].text, "notify-send done");
    t->triggerPatterns[0].valid = 1;
    t->triggerPatterns[1] = oneElement(kPatternLiteral);
    t->classCount = 1;
    std::strcpy(t->classNames[0], "word");
    t->classPatterns[0].valid = 1;
    return t;
  };
  EXPECT_TRUE(make()->isValid());

  struct Case {
    const char* what;
    void (*spoil)(TriggerTable&);
  };
  // A field filled to its full size has no terminating NUL left. The class pattern row keeps valid
  // at 1 but sets nodeCount to 200, so the table must run the pattern's whole check, not just read
  // its flag.
  const Case spoiled[] = {
      {"kind 7", [](TriggerTable& t) { t.triggers[1].kind = 7; }},
      {"text fills its field", [](TriggerTable& t) { std::memset(t.triggers[0].text, 'x', kTriggerTextSize); }},
      {"name fills its field",
       [](TriggerTable& t) { std::memset(t.classNames[0], 'x', kCharacterClassNameSize); }},
      {"pattern in use not valid", [](TriggerTable& t) { t.triggerPatterns[1].valid = 0; }},
      {"class pattern not valid", [](TriggerTable& t) { t.classPatterns[0].nodeCount = 200; }},
      {"trigger count 65", [](TriggerTable& t) { t.triggerCount = 65; }},
      {"class count -1", [](TriggerTable& t) { t.classCount = -1; }},
      {"class count 33", [](TriggerTable& t) { t.classCount = 33; }},
  };
  for (const Case& c : spoiled) {
    auto t = make();
    c.spoil(*t);
    EXPECT_FALSE(t->isValid()) << c.what;
  }

  // Slots past the counts are not looked at.
  auto t = make();
  // With two triggers and one class in use, slots 5 and 3 are spare.
  t->triggers[5].kind = 200;
  t->classPatterns[3].valid = 0;
  EXPECT_TRUE(t->isValid());
}

}  // namespace
}  // namespace talvenrik
