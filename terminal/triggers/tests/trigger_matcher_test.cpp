/*
 * Checks the two matcher functions on patterns assembled by hand, without the pattern compiler.
 * The build helper turns a list of nodes into a BytePattern, and endOfMatch reduces a call of
 * matchBytePattern to one number that tables of cases can compare. Fixed cases cover repeats,
 * folding, bad arguments and anchors, and a randomized test compares the matcher with a slow
 * enumeration of every possible end. The remaining tests pin down how steps are counted and that a
 * spent budget stops later matches too.
 */
#include "terminal/triggers/trigger_matcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace talvenrik {
namespace {

// Patterns are written out node by node here, so that the matcher is tested
// on exactly the compiled form it reads.
struct Node {
  uint8_t type;
  uint8_t quantifier;
  std::string_view members;  // the literal byte, or the members of a set
};

// These helpers default to a single occurrence, so a case names a quantifier only where it
// repeats. The members are views and need text that outlives the node, which string literals do.
constexpr Node lit(std::string_view c, uint8_t q = kRepeatOnce) { return {kPatternLiteral, q, c}; }
constexpr Node any(uint8_t q = kRepeatOnce) { return {kPatternAnyByte, q, {}}; }
constexpr Node in(std::string_view members, uint8_t q = kRepeatOnce) { return {kPatternInSet, q, members}; }
constexpr Node notIn(std::string_view members, uint8_t q = kRepeatOnce) { return {kPatternNotInSet, q, members}; }
constexpr Node endOfText() { return {kPatternEndOfText, kRepeatOnce, {}}; }

// Short names for '*', '+' and '?', to keep the tables of patterns readable.
constexpr uint8_t S = kRepeatZeroOrMore;
constexpr uint8_t P = kRepeatOneOrMore;
constexpr uint8_t Q = kRepeatZeroOrOne;

// The slot after the last node keeps its value-initialized type, which the matcher reads as the
// end of the pattern. A list must therefore leave at least one slot free.
BytePattern build(std::initializer_list<Node> nodes, bool anchoredStart = false, bool anchoredEnd = false) {
  BytePattern p{};
  for (const Node& n : nodes) {
    PatternNode& out = p.nodes[p.nodeCount++];
    out.type = n.type;
    out.quantifier = n.quantifier;
    // The cast matters for bytes above 0x7F: where char is signed, '\xc3' is negative and must
    // become 195 to compare with the text, or to index the bit set below.
    if (n.type == kPatternLiteral) out.character = static_cast<uint8_t>(n.members[0]);
    // Byte c is bit c % 8 of entry c / 8: 'a' is 97, so it sets bit 1 of entry 12.
    for (const char c : n.members) out.classBits[static_cast<uint8_t>(c) / 8] |= 1u << (static_cast<uint8_t>(c) % 8);
  }
  p.anchoredStart = anchoredStart;
  p.anchoredEnd = anchoredEnd;
  p.valid = 1;
  return p;
}

// Gives a view of the same memory, not a copy, so the text must stay alive while the matcher reads
// it.
const uint8_t* bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The end of a match from `position`, or -1.
int32_t endOfMatch(const BytePattern& p, std::string_view text, int32_t position, int64_t budget = 1000) {
  // A value no case expects: if the matcher reported success without writing an end, the result
  // would be -2 and not pass for a failure or a real position.
  int32_t end = -2;
  if (!matchBytePattern(p, 0, bytes(text), static_cast<int32_t>(text.size()), position, &end, budget)) return -1;
  return end;
}

TEST(MatchBytePattern, MatchesFromAPosition) {
  struct Case {
    const char* what;
    BytePattern pattern;
    std::string_view text;
    int32_t position;
    int32_t end;  // -1: no match
  };
  // Two cases show the backtracking. For a* followed by a on "aaa", the star takes 3, the literal
  // finds nothing left, the star gives one back and the match ends at 3. For a+ and end of text on
  // "caaab" from 1, the run reaches 4 but the text ends at 5, and shorter runs are no better, so
  // it fails.
  const Case cases[] = {
      {"a b*", build({lit("a"), lit("b", S)}), "abbbc", 0, 4},
      {"a b*", build({lit("a"), lit("b", S)}), "ac", 0, 1},
      {"a+ end", build({lit("a", P), endOfText()}), "caaa", 1, 4},
      {"a+ end", build({lit("a", P), endOfText()}), "caaa", 0, -1},
      {"a+ end", build({lit("a", P), endOfText()}), "caaab", 1, -1},
      {"a+ end", build({lit("a", P), endOfText()}), "caaab", 4, -1},
      {"b+ needs one", build({lit("b", P)}), "a", 0, -1},
      {"a* gives back", build({lit("a", S), lit("a")}), "aaa", 0, 3},
      {".* is greedy", build({any(S), lit("b")}), "abab", 0, 4},
      {"a? takes one first", build({lit("a", Q)}), "aa", 0, 1},
      {"a? then a", build({lit("a", Q), lit("a")}), "a", 0, 1},
      {"a? b", build({lit("a", Q), lit("b")}), "b", 0, 1},
      {"set+", build({in("0123456789", P), lit(":")}), "x12:", 1, 4},
      {"not-set*", build({notIn(" ", S)}), "ab cd", 0, 2},
      {"empty pattern", build({}), "abc", 2, 2},
      {"x* at the end", build({lit("x", S)}), "ab", 2, 2},
      {"literal at the end", build({lit("b")}), "ab", 2, -1},
      {"end of text", build({endOfText()}), "ab", 2, 2},
      {"end of text early", build({endOfText(), lit("a", S)}), "ab", 1, -1},
      {"high bytes", build({lit("\xc3"), lit("\xa9")}), "caf\xc3\xa9", 3, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(endOfMatch(c.pattern, c.text, c.position), c.end) << c.what;
}

// The patterns hold lower case only, so capitals in the text can match only through folding. In
// "ERROR!" the run stops at the '!', at position 5.
TEST(MatchBytePattern, CaseFoldingFoldsTheText) {
  BytePattern x = build({lit("x")});
  BytePattern lower = build({in("abcdefghijklmnopqrstuvwxyz", P)});
  EXPECT_EQ(endOfMatch(x, "X", 0), -1);
  EXPECT_EQ(endOfMatch(lower, "ERROR", 0), -1);
  x.caseFolding = 1;
  lower.caseFolding = 1;
  EXPECT_EQ(endOfMatch(x, "X", 0), 1);
  EXPECT_EQ(endOfMatch(lower, "ERROR!", 0), 5);
}

// The pattern would match "aaa" from any valid position and the budget is ample, so each refusal
// comes from the argument under test. Position 3 would be allowed, being the end of the text; 4 is
// not.
TEST(MatchBytePattern, RefusesArgumentsOutOfRange) {
  const BytePattern p = build({lit("a", S)});
  int64_t budget = 100;
  int32_t end = 0;
  const uint8_t* text = bytes("aaa");
  EXPECT_FALSE(matchBytePattern(p, 0, text, 3, 4, &end, budget));
  EXPECT_FALSE(matchBytePattern(p, 0, text, 3, -1, &end, budget));
  EXPECT_FALSE(matchBytePattern(p, 0, text, -1, 0, &end, budget));
  EXPECT_FALSE(matchBytePattern(p, -1, text, 3, 0, &end, budget));
  EXPECT_FALSE(matchBytePattern(p, kPatternNodeSlots, text, 3, 0, &end, budget));
  EXPECT_FALSE(matchBytePattern(p, 0, nullptr, 3, 0, &end, budget));
  // A null text is fine when the length is 0, and the end may be left out: a* matches by taking
  // nothing.
  EXPECT_TRUE(matchBytePattern(p, 0, nullptr, 0, 0, nullptr, budget));
}

// A record that did not come from the compiler may hold no end node at all;
// the walk must stop at the last slot.
TEST(MatchBytePattern, StopsAtTheLastSlotWithoutAnEndNode) {
  BytePattern p{};
  for (PatternNode& n : p.nodes) {
    n.type = kPatternLiteral;
    n.character = 'a';
    n.quantifier = kRepeatZeroOrOne;
  }
  // Longer than the number of slots, so every optional node can take a byte and the walk runs off
  // the last slot. It then backtracks through a huge number of combinations, which the budget cuts
  // short.
  const std::string text(300, 'a');
  EXPECT_EQ(endOfMatch(p, text, 0, kTriggerRowStepBudget), -1);
  // Both values fall outside the known ones, so the walk fails in the default branch of the
  // matcher's switch when it reaches this node.
  p.nodes[5].type = 9;  // an unknown type never matches
  p.nodes[5].quantifier = 7;
  EXPECT_EQ(endOfMatch(p, text, 0, kTriggerRowStepBudget), -1);
}

// Every end position that some way through the nodes could reach.
void possibleEnds(const BytePattern& p, int node, std::string_view text, size_t position, std::set<int32_t>& ends) {
  const PatternNode& n = p.nodes[node];
  if (n.type == kPatternEnd) {
    ends.insert(static_cast<int32_t>(position));
    return;
  }
  // A node may take from least to most bytes. The text's length serves as "no limit", since a run
  // cannot be longer than that.
  const size_t least = n.quantifier == kRepeatOnce || n.quantifier == kRepeatOneOrMore ? 1 : 0;
  const size_t most = n.quantifier == kRepeatOnce || n.quantifier == kRepeatZeroOrOne ? 1 : text.size();
  for (size_t taken = 0;; ++taken) {
    // Recurses for every permitted count before trying one byte more. For a* on "aa" from 0, the
    // counts 0, 1 and 2 give the ends 0, 1 and 2.
    if (taken >= least) possibleEnds(p, node + 1, text, position + taken, ends);
    if (taken == most || position + taken >= text.size()) break;
    if (!p.matchesByte(node, static_cast<uint8_t>(text[position + taken]))) break;
  }
}

// Against a brute-force enumeration: the matcher finds a match exactly when
// one exists, its end is one of the possible ends, and a '*' or '+' that
// ends the pattern takes as much as it can.
TEST(MatchBytePattern, AgreesWithExhaustiveSearch) {
  // A fixed seed, with the modulo below in place of a library distribution, gives the same rounds
  // on every run, so a reported round number can be reproduced.
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 3000; ++round) {
    BytePattern p{};
    p.nodeCount = 1 + pick(6);
    p.valid = 1;
    for (int i = 0; i < p.nodeCount; ++i) {
      PatternNode& n = p.nodes[i];
      n.type = static_cast<uint8_t>(1 + pick(4));
      n.quantifier = static_cast<uint8_t>(pick(4));
      n.character = static_cast<uint8_t>('a' + pick(3));
      n.classBits['a' / 8] = static_cast<uint8_t>(random());  // members among '`'..'g'
    }
    p.caseFolding = pick(2);
    std::string text(static_cast<size_t>(pick(10)), ' ');
    // The capitals test folding: the random set bits cover no capital, so an 'A' can be a member
    // of a set only after it is folded.
    for (char& c : text) c = "abcAB"[pick(5)];
    // The extra 1 lets the position fall on the end of the text, where a pattern that takes
    // nothing still matches.
    const auto position = static_cast<int32_t>(pick(static_cast<int>(text.size()) + 1));

    std::set<int32_t> ends;
    possibleEnds(p, 0, text, static_cast<size_t>(position), ends);
    // At most six nodes and nine bytes keep the backtracking far below this budget, so -1 here
    // means that no match exists.
    const int32_t end = endOfMatch(p, text, position, kTriggerRowStepBudget);
    if (ends.empty()) {
      EXPECT_EQ(end, -1) << "round " << round;
    } else {
      // Membership is all that can be asked in general: the matcher returns the first end its
      // greedy order reaches, which need not be the longest.
      EXPECT_TRUE(ends.count(end)) << "round " << round << " end " << end;
    }
    const PatternNode& last = p.nodes[p.nodeCount - 1];
    if (!ends.empty() && (last.quantifier == kRepeatZeroOrMore || last.quantifier == kRepeatOneOrMore)) {
      // The set is sorted, so its last element is the furthest end.
      EXPECT_EQ(end, *ends.rbegin()) << "round " << round;
    }
  }
}

TEST(MatchBytePattern, EveryCallTakesAStep) {
  // a* b? c against "aac": the call for a*, then the attempts after it.
  const BytePattern p = build({lit("a", S), lit("b", Q), lit("c")});
  int64_t budget = 1000;
  int32_t end = 0;
  ASSERT_TRUE(matchBytePattern(p, 0, bytes("aac"), 3, 0, &end, budget));
  ASSERT_EQ(end, 3);
  // Two steps are used. The first call runs a* over two bytes and calls on from position 2; that
  // second call skips b?, takes the 'c' and reaches the end node without a further call.
  const int64_t used = 1000 - budget;
  ASSERT_GT(used, 1);
  // Exactly enough steps still succeed and leave 0; with one fewer, the second call takes the
  // budget to -1 and fails.
  budget = used;
  EXPECT_TRUE(matchBytePattern(p, 0, bytes("aac"), 3, 0, &end, budget));
  EXPECT_EQ(budget, 0);
  budget = used - 1;
  EXPECT_FALSE(matchBytePattern(p, 0, bytes("aac"), 3, 0, &end, budget));
  EXPECT_LT(budget, 0);
}

// Once the budget is gone nothing matches any more, not even through a '?'
// whose "none" branch needs no further call.
TEST(MatchBytePattern, NothingMatchesAfterTheBudgetRunsOut) {
  // A match takes five steps: the first call, the one after a?, two tries of 'z' as .* gives a
  // byte back, and the end after b*. Starting budgets from 1 to 39 thus cover both sides of that
  // limit.
  const BytePattern p = build({lit("a", Q), any(S), lit("z"), lit("b", S)});
  for (int64_t start = 1; start < 40; ++start) {
    int64_t budget = start;
    int32_t end = 0;
    const bool matched = matchBytePattern(p, 0, bytes("aaaaaaaaz"), 9, 0, &end, budget);
    if (budget < 0) {
      EXPECT_FALSE(matched) << "budget " << start;
    }
    if (matched) {
      EXPECT_EQ(end, 9);
    }
  }
}

TEST(FindTriggerMatch, TriesStartsAndHonoursAnchors) {
  struct Case {
    const char* what;
    BytePattern pattern;
    std::string_view text;
    std::optional<TriggerMatch> match;
  };
  auto at = [](int32_t s, int32_t e) { return std::optional<TriggerMatch>(TriggerMatch{s, e}); };
  const std::optional<TriggerMatch> none;
  BytePattern notValid = build({lit("a")});
  notValid.valid = 0;
  // matchBytePattern accepts an end-of-text node, as the cases further up show, but
  // findTriggerMatch is expected to turn the pattern away; a compiled pattern states its end
  // through anchoredEnd.
  BytePattern endOfTextNode = build({lit("a"), endOfText()});
  // With an end anchor the search goes on past a match that ends too soon: in "abxab" the match at
  // 0 ends at 2, so the one from 3 to 5 is returned. An empty pattern with that anchor fits only
  // at position 2 of "ab".
  const Case cases[] = {
      {"first start", build({lit("b", P)}), "abbab", at(1, 3)},
      {"anchored start", build({lit("b", P)}, true), "abbab", none},
      {"anchored start at 0", build({lit("a")}, true), "abbab", at(0, 1)},
      {"anchored end skips early matches", build({lit("a"), lit("b")}, false, true), "abxab", at(3, 5)},
      {"anchored end, greedy end", build({lit("a"), any(S)}, false, true), "xab", at(1, 3)},
      {"both anchors", build({lit("a"), lit("b")}, true, true), "abab", none},
      {"both anchors whole", build({any(P)}, true, true), "abab", at(0, 4)},
      {"empty pattern", build({}), "ab", at(0, 0)},
      {"end anchor alone", build({}, false, true), "ab", at(2, 2)},
      {"empty text", build({lit("x", S)}), "", at(0, 0)},
      {"no match", build({lit("q")}), "abab", none},
      {"pattern not valid", notValid, "abab", none},
      {"end-of-text node is not a compiled form", endOfTextNode, "a", none},
  };
  for (const Case& c : cases) {
    int64_t budget = kTriggerRowStepBudget;
    const auto found = findTriggerMatch(c.pattern, bytes(c.text), static_cast<int32_t>(c.text.size()), budget);
    // Has to be an ASSERT: the expected match is dereferenced below, which is valid only when both
    // sides agree that there is one.
    ASSERT_EQ(found.has_value(), c.match.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->start, c.match->start) << c.what;
      EXPECT_EQ(found->end, c.match->end) << c.what;
    }
  }
}

// Nested repeats over a long row of one byte would take exponential time;
// the row's budget stops them, and the spent budget is shared, so a trigger
// after it on the same row finds nothing either.
TEST(FindTriggerMatch, PathologicalPatternStopsWhenTheBudgetRunsOut) {
  const BytePattern nested = build({lit("a", S), lit("a", S), lit("a", S), lit("a", S), lit("a", S), lit("a", S),
                                    lit("a", S), lit("a", S), lit("a", S), lit("a", S), lit("b")});
  const std::string row(kTriggerRowMaxColumns, 'a');
  const auto length = static_cast<int32_t>(row.size());

  int64_t budget = kTriggerRowStepBudget;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(findTriggerMatch(nested, bytes(row), length, budget));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A negative budget shows that the search was cut off, not that it tried everything and found
  // nothing.
  EXPECT_LT(budget, 0);
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  // This would match at once at 0 with steps left, so the failure comes from the spent budget
  // alone.
  const BytePattern simple = build({lit("a")});
  EXPECT_FALSE(findTriggerMatch(simple, bytes(row), length, budget));

  // The same pattern matches where the text lets it within the budget.
  budget = kTriggerRowStepBudget;
  const auto found = findTriggerMatch(nested, bytes("xaaab"), 5, budget);
  ASSERT_TRUE(found);
  // At start 0 the stars take nothing and 'b' does not match 'x'. At start 1 the first star takes
  // three bytes, the others none, and 'b' ends the match at 5.
  EXPECT_EQ(found->start, 1);
  EXPECT_EQ(found->end, 5);
}

}  // namespace
}  // namespace talvenrik
