/*
 * Checks which bytes decodeResumeRecord accepts, the status and wording of its refusals, and the
 * fields it fills. Small builders nest: record writes the header, twoPanes and oneValue add a
 * sound body, and a test's lambda breaks one thing in it, so a refusal can be tied to one rule.
 * The decoder takes two limits, one on the length of the bytes and one on the memory their
 * contents need. Apart from these, the values of a record share a budget of 65536 with its own way
 * of counting. Most tests sit right at a limit and one step past it.
 */
#include "resume/resume_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "resume/tests/resume_record_bytes.h"

namespace talvenrik {
namespace {

using test_support::Bytes;
using test_support::PaneSpec;
using test_support::RecordBytes;
using test_support::plainStyle;
using test_support::snapshotBytes;

constexpr U128 kPaneA{1, 2};
constexpr U128 kPaneB{3, 4};
// Passed as length limit and memory budget where neither is under test, so that a refusal must
// come from the contents.
constexpr uint64_t kLarge = uint64_t{1} << 40;

// A pane with a snapshot of three columns and two rows and two styles.
PaneSpec snapshotPane() {
  PaneSpec pane;
  pane.identity = kPaneA;
  pane.clientMark = 77;
  pane.mode = 1;
  pane.rangeStart = 5;
  pane.rangeEnd = 9;
  pane.checkpoint = {0xC1, 0xC2, 0xC3};
  pane.snapshot = snapshotBytes(42, 3, 2);
  pane.facts.styles = {plainStyle(), plainStyle(0x0F)};
  return pane;
}

// No snapshot, so no facts are called for. The default identity is kPaneB, which keeps this pane
// distinct from snapshotPane in twoPanes; using the default twice makes the repeated-identity
// case.
PaneSpec emptyPane(U128 identity = kPaneB) {
  PaneSpec pane;
  pane.identity = identity;
  return pane;
}

// A whole record: the header, then what `body` writes.
Bytes record(const std::function<void(RecordBytes&)>& body, uint16_t second = 1) {
  RecordBytes out;
  out.header(1, second);
  body(out);
  return out.bytes();
}

// Two panes and no values, with the first pane changed by `change`.
Bytes twoPanes(const std::function<void(PaneSpec&)>& change) {
  return record([&](RecordBytes& out) {
    PaneSpec pane = snapshotPane();
    change(pane);
    out.count(2).pane(pane).pane(emptyPane()).count(0);
  });
}

// A record with kPaneA as its one pane and a count of one value, which the lambda must then write.
// A value for kPaneB therefore names no pane, and a refusal speaks of item 1.
Bytes oneValue(const std::function<void(RecordBytes&)>& value) {
  return record([&](RecordBytes& out) {
    out.count(1).pane(emptyPane(kPaneA)).count(1);
    value(out);
  });
}

// For records that must be refused: besides returning the status, it fails the test if a record
// came back with it.
ResumeRecordStatus statusOf(const Bytes& bytes, uint64_t lengthLimit = kLarge, uint64_t budget = kLarge) {
  const DecodedResumeRecord decoded = decodeResumeRecord(bytes, lengthLimit, budget);
  EXPECT_FALSE(decoded.record.has_value());
  return decoded.status;
}

// Gives the wording alone and does not check that the record was refused, so the tests call it
// next to statusOf on the same bytes.
std::string refusalOf(const Bytes& bytes, uint64_t lengthLimit = kLarge, uint64_t budget = kLarge) {
  return decodeResumeRecord(bytes, lengthLimit, budget).refusal;
}

bool accepted(const Bytes& bytes) { return decodeResumeRecord(bytes, kLarge, kLarge).record.has_value(); }

TEST(ResumeRecordReader, RefusedRecordsCarryTheirStatus) {
  using enum ResumeRecordStatus;
  // Accepted first, so that the copies changed below are known to fail for their one change and
  // not for a flaw in the base record.
  const Bytes good = twoPanes([](PaneSpec&) {});
  ASSERT_TRUE(accepted(good));
  Bytes wrongMagic = good;
  wrongMagic[3] = 'X';
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cutShort = good;
  // The record ends with the four bytes of its item count. Without the last one, three are left,
  // and the refusal names the item count.
  cutShort.pop_back();

  // Each refusal names the part of the record and the rule it broke.
  struct Case {
    const char* name;
    Bytes bytes;
    ResumeRecordStatus status;
    const char* refusal;
  };
  // The expected wording is compared whole, so a change of text in the decoder must be made here
  // too. Panes, items and identities are counted from 1 in it. Where a case changes a snapshot,
  // the digest must still fit for the later rule to be reached, which is why the 15-byte snapshot
  // is refused for its head and not for its digest. The raw bytes of the kind 5 case begin with
  // kPaneA, low half first, so the pane is found and the kind is what fails.
  const Case cases[] = {
      {"second version word 2", record([](RecordBytes& out) { out.count(0).count(0); }, 2), UnsupportedVersion,
       R"(head: version 1.2, where this host reads version 1.1)"},
      {"wrong magic", wrongMagic, Malformed,
       R"(head: it does not begin with TVKR)"},
      {"only the magic", Bytes(good.begin(), good.begin() + 5), Malformed,
       R"(head: the record ends inside it)"},
      {"a zero identity",
       [] {
         RecordBytes out;
         // Calls header itself because record passes on only the version words and cannot change
         // an identity.
         out.header(1, 1, U128{2, 0}).count(0).count(0);
         return out.bytes();
       }(),
       Malformed,
       R"(identities: identity 3 is zero)"},
      {"a trailing byte", trailing, Malformed,
       R"(after the last item: 1 byte follows it)"},
      {"one byte short", cutShort, Malformed,
       R"(item count: the record ends inside it)"},
      {"257 panes",
       record([](RecordBytes& out) {
         out.count(257);
         // The identities {1, 0} to {257, 0} are distinct and nonzero, so the count alone breaks a
         // rule.
         for (uint64_t p = 1; p <= 257; ++p) out.pane(emptyPane({p, 0}));
         out.count(0);
       }),
       Malformed,
       R"(pane count: 257 panes, more than 256)"},
      {"a repeated pane identity",
       record([](RecordBytes& out) { out.count(2).pane(emptyPane()).pane(emptyPane()).count(0); }), Malformed,
       R"(pane 2: its identity is that of pane 1)"},
      {"a zero pane identity",
       record([](RecordBytes& out) { out.count(1).pane(emptyPane({0, 0})).count(0); }), Malformed,
       R"(pane 1: its identity is zero)"},
      {"pane mode 3", twoPanes([](PaneSpec& p) { p.mode = 3; }), Malformed,
       R"(pane 1: its mode byte is not 0, 1, 2 or 255)"},
      {"range end below its start", twoPanes([](PaneSpec& p) { p.rangeEnd = 4; }), Malformed,
       R"(pane 1: its range ends below its start)"},
      {"a digest that differs", twoPanes([](PaneSpec& p) { p.facts.badDigest = true; }), Malformed,
       R"(pane 1 snapshot part: the snapshot does not match its digest)"},
      {"a snapshot without its facts", twoPanes([](PaneSpec& p) { p.facts.present = false; }), Malformed,
       R"(pane 1 snapshot part: the snapshot does not match its digest)"},
      {"a snapshot too short for its head", twoPanes([](PaneSpec& p) { p.snapshot.resize(15); }), Malformed,
       R"(pane 1 snapshot part: the snapshot is too short for its head)"},
      {"facts of another serial", twoPanes([](PaneSpec& p) { p.facts.serialDelta = 1; }), Malformed,
       R"(pane 1 snapshot part: its serial is not the one its snapshot begins with)"},
      {"style capacity below the count", twoPanes([](PaneSpec& p) { p.facts.capacity = 1; }), Malformed,
       R"(pane 1 snapshot part: its style capacity is below its style count or past 0x10000FFFE)"},
      {"style capacity past its limit", twoPanes([](PaneSpec& p) { p.facts.capacity = 0x10000ffffULL; }), Malformed,
       R"(pane 1 snapshot part: its style capacity is below its style count or past 0x10000FFFE)"},
      {"a style with underline colour 258",
       twoPanes([](PaneSpec& p) { p.facts.styles[1][6] = 0x02; }), Malformed,
       R"(pane 1 snapshot part: a style entry is not one a terminal can hold)"},
      {"zero columns", twoPanes([](PaneSpec& p) { p.snapshot = snapshotBytes(42, 0, 2); }), Malformed,
       R"(pane 1 snapshot part: its snapshot's columns or rows are not 1 to 1024)"},
      {"1025 rows", twoPanes([](PaneSpec& p) { p.snapshot = snapshotBytes(42, 3, 1025); }), Malformed,
       R"(pane 1 snapshot part: its snapshot's columns or rows are not 1 to 1024)"},
      {"a column table one short", twoPanes([](PaneSpec& p) { p.facts.secondCount = 2; }), Malformed,
       R"(pane 1 snapshot part: a column table does not hold one entry per column)"},
      {"a value naming an unknown pane", oneValue([](RecordBytes& out) { out.flagValue(kPaneB, 1); }), Malformed,
       R"(item 1: it names no pane of the record)"},
      {"value kind 5",
       oneValue([](RecordBytes& out) { out.raw({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0}); }),
       Malformed,
       R"(item 1: its kind 5 is not 0 to 4)"},
      {"flag 2", oneValue([](RecordBytes& out) { out.flagValue(kPaneA, 2); }), Malformed,
       R"(item 1: its flag is not 0 or 1)"},
      {"65 keys", oneValue([](RecordBytes& out) { out.keysValue(kPaneA, std::vector<RecordBytes::Key>(65)); }),
       Malformed,
       R"(item 1: its list does not hold 1 to 64 entries)"},
      {"no keys", oneValue([](RecordBytes& out) { out.keysValue(kPaneA, {}); }), Malformed,
       R"(item 1: its list does not hold 1 to 64 entries)"},
      {"key code 0x10000",
       oneValue([](RecordBytes& out) { out.keysValue(kPaneA, {RecordBytes::Key{.code = 0x10000}}); }), Malformed,
       R"(item 1: a key code is above 0xFFFF)"},
      {"key text of 33 bytes",
       oneValue([](RecordBytes& out) { out.keysValue(kPaneA, {RecordBytes::Key{.text = std::string(33, 'k')}}); }),
       Malformed,
       R"(item 1: a key's text is longer than the 32 bytes allowed)"},
      {"key text not UTF-8",
       oneValue([](RecordBytes& out) { out.keysValue(kPaneA, {RecordBytes::Key{.text = "\xC0\x80"}}); }), Malformed,
       R"(item 1: a key's text is not well-formed UTF-8)"},
      {"pointer action 3",
       oneValue([](RecordBytes& out) { out.pointersValue(kPaneA, {RecordBytes::Pointer{.action = 3}}); }), Malformed,
       R"(item 1: a pointer action is above 2)"},
      {"text at offset 2^24 with one byte",
       oneValue([](RecordBytes& out) { out.textAtValue(kPaneA, 16777216, 0, "x"); }), Malformed,
       R"(item 1: its text reaches past offset 0x1000000)"},
      {"text with final 3", oneValue([](RecordBytes& out) { out.textAtValue(kPaneA, 0, 3, "x"); }), Malformed,
       R"(item 1: its final mark is above 2)"},
  };
  for (const Case& c : cases) {
    // A case is judged on both its status and its wording, since many cases share the status
    // Malformed and only the wording shows which rule refused them.
    EXPECT_EQ(statusOf(c.bytes), c.status) << c.name;
    EXPECT_EQ(refusalOf(c.bytes), c.refusal) << c.name;
  }
}

TEST(ResumeRecordReader, ValuesShareOneBudgetOf65536) {
  // Two byte strings on one pane, sized so that their sum is what meets or passes the budget.
  const auto strings = [](size_t first, size_t second) {
    return record([&](RecordBytes& out) {
      out.count(1).pane(emptyPane(kPaneA)).count(2);
      out.bytesValue(kPaneA, Bytes(first, 'a')).bytesValue(kPaneA, Bytes(second, 'b'));
    });
  };
  EXPECT_TRUE(accepted(strings(32768, 32768)));
  EXPECT_EQ(statusOf(strings(32768, 32769)), ResumeRecordStatus::Malformed);
  // The number in the message is what the first string left over, 65536 - 32768 = 32768, and not a
  // fixed limit on a string.
  EXPECT_EQ(refusalOf(strings(32768, 32769)), "item 2: its byte string is longer than the 32768 bytes allowed");
  EXPECT_EQ(statusOf(strings(65536, 0)), ResumeRecordStatus::Malformed);  // an empty string still costs one
  // A text at an offset costs its length and 12 more.
  const auto text = [](size_t length) {
    return record([&](RecordBytes& out) {
      out.count(1).pane(emptyPane(kPaneA)).count(1).textAtValue(kPaneA, 0, 0, std::string(length, 't'));
    });
  };
  // 65524 + 12 = 65536 just fits, and one more byte makes 65537.
  EXPECT_TRUE(accepted(text(65524)));
  EXPECT_EQ(statusOf(text(65525)), ResumeRecordStatus::Malformed);
}

TEST(ResumeRecordReader, TextAtTheOffsetLimit) {
  // Uses 2 as the final mark, the highest one allowed, so the mark cannot be the cause of a
  // refusal.
  const auto at = [](uint64_t offset, const std::string& text) {
    return oneValue([&](RecordBytes& out) { out.textAtValue(kPaneA, offset, 2, text); });
  };
  // The rule is on offset plus length, which may be at most 16777216. 16777216 + 0 and 16777215 +
  // 1 both reach it exactly. 16777217 fails even with an empty text, so having no bytes does not
  // excuse an offset past the limit.
  EXPECT_TRUE(accepted(at(16777216, "")));
  EXPECT_TRUE(accepted(at(16777215, "x")));
  EXPECT_EQ(statusOf(at(16777216, "x")), ResumeRecordStatus::Malformed);
  EXPECT_EQ(statusOf(at(16777217, "")), ResumeRecordStatus::Malformed);
}

TEST(ResumeRecordReader, PaneCountsUpTo256) {
  const Bytes full = record([](RecordBytes& out) {
    out.count(256);
    for (uint64_t p = 1; p <= 256; ++p) out.pane(emptyPane({p, 7}));
    // The value names the last pane, {256, 7}, so the lookup of a value's pane has to cover the
    // full 256.
    out.count(1).flagValue({256, 7}, 0);
  });
  const DecodedResumeRecord decoded = decodeResumeRecord(full, kLarge, kLarge);
  ASSERT_TRUE(decoded.record.has_value());
  EXPECT_EQ(decoded.record->panes.size(), 256u);
}

TEST(ResumeRecordReader, TooLongIsRefusedBeforeItsMagicIsRead) {
  const Bytes good = twoPanes([](PaneSpec&) {});
  // The length limit is inclusive: a record of exactly that size is read, and a limit one byte
  // lower refuses it.
  EXPECT_TRUE(decodeResumeRecord(good, good.size(), kLarge).record.has_value());
  EXPECT_EQ(statusOf(good, good.size() - 1), ResumeRecordStatus::TooLarge);
  EXPECT_EQ(refusalOf(good, good.size() - 1), "the record: " + std::to_string(good.size()) + " bytes, more than the " +
                                                  std::to_string(good.size() - 1) + " a record may have");
  // The same length with no valid magic. One byte over the limit it is TooLarge, and at the limit
  // it is Malformed, which shows that the length is judged first.
  const Bytes garbage(good.size(), 'x');
  EXPECT_EQ(statusOf(garbage, garbage.size() - 1), ResumeRecordStatus::TooLarge);
  EXPECT_EQ(statusOf(garbage, garbage.size()), ResumeRecordStatus::Malformed);
}

// A record with one value of each kind, on both panes.
Bytes everyKind() {
  return record([](RecordBytes& out) {
    // Panes A and B both get values, so the values on B show that a pane without a snapshot can be
    // named too.
    out.count(2).pane(snapshotPane()).pane(emptyPane()).count(5);
    out.bytesValue(kPaneA, {'h', 'e', 'l', 'l', 'o'});
    out.keysValue(kPaneB, {RecordBytes::Key{.code = 300, .modifiers = 0x0104, .action = 2, .text = "\xC3\xA9",
                                            .codePoints = {0xE9, 0xC9, 'e'}, .exempt = 1},
                           RecordBytes::Key{.text = ""}});
    out.pointersValue(kPaneA, {RecordBytes::Pointer{.action = 2, .button = 65, .words = {8, 3, 4, 100, 200}}});
    out.flagValue(kPaneB, 1);
    out.textAtValue(kPaneB, 4096, 1, "tail");
  });
}

TEST(ResumeRecordReader, MemoryBudgetIsPricedExactly) {
  const Bytes bytes = everyKind();
  const PaneSpec pane = snapshotPane();
  // The fixed part is 144 + 544 + 320 = 1008, and the facts add 40 + 24 + 24 + 72 = 160. With the
  // checkpoint and the values the sum is 1308 plus the snapshot's size. The texts of keys cost one
  // byte more than their length, while the text at an offset costs its 4 bytes without the 12 that
  // the shared value budget adds. The flag has no line of its own beyond its share of 64. A change
  // to what the decoder charges must be matched here.
  const uint64_t cost = 144 + 272 * 2 + 64 * 5                              // record, panes, values
                        + pane.checkpoint.size() + pane.snapshot.size()      // byte strings
                        + 20 * 2 + 8 * 3 + 8 * 3 + 72                        // the snapshot's facts
                        + 5                                                  // bytes
                        + 56 * 2 + (2 + 1) + (0 + 1)                         // keys and their texts
                        + 12                                                 // one pointer
                        + 4;                                                 // the text at an offset
  // The budget is inclusive too: the exact cost is enough, and one byte less is not.
  EXPECT_TRUE(decodeResumeRecord(bytes, bytes.size(), cost).record.has_value());
  EXPECT_EQ(statusOf(bytes, bytes.size(), cost - 1), ResumeRecordStatus::TooLarge);
  EXPECT_EQ(refusalOf(bytes, bytes.size(), cost - 1),
            "the record: what it holds needs more than the " + std::to_string(cost - 1) + " bytes of memory allowed");
  // Over the budget in the fixed part alone, and in the snapshot's facts.
  EXPECT_EQ(statusOf(bytes, bytes.size(), 143), ResumeRecordStatus::TooLarge);
  // Enough for the fixed part, the 3 bytes of checkpoint and the snapshot, then 100 where the
  // facts need 160, so the budget runs out inside them.
  EXPECT_EQ(statusOf(bytes, bytes.size(), 144 + 272 * 2 + 64 * 5 + 3 + pane.snapshot.size() + 100),
            ResumeRecordStatus::TooLarge);
}

TEST(ResumeRecordReader, MalformedFactsWinOverAnExhaustedBudget) {
  const Bytes bytes = twoPanes([](PaneSpec& p) { p.facts.styles[0][7] = 0x06; });  // zone 3
  // A budget of 10 does not even cover the record's 144, yet the status is Malformed. The decoder
  // must go on checking the facts after the budget is spent, because stopping at once would report
  // TooLarge here.
  EXPECT_EQ(statusOf(bytes, bytes.size(), 10), ResumeRecordStatus::Malformed);
}

TEST(ResumeRecordReader, HandBuiltRecordReadsBackFieldByField) {
  const DecodedResumeRecord decoded = decodeResumeRecord(everyKind(), kLarge, kLarge);
  ASSERT_TRUE(decoded.record.has_value());
  const ResumeRecord& r = *decoded.record;
  // Each half of each identity has its own value, so swapped halves or a shifted index would show.
  // The reserved bytes count from 0 to 31 for the same reason and must be kept as they are.
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(r.identities[i], (U128{100 + i, 200 + i}));
  for (uint8_t i = 0; i < 32; ++i) EXPECT_EQ(r.reserved[i], i);

  ASSERT_EQ(r.panes.size(), 2u);
  const ResumePaneEntry& a = r.panes[0];
  const PaneSpec spec = snapshotPane();
  EXPECT_EQ(a.paneIdentity, kPaneA);
  EXPECT_EQ(a.clientMark, 77u);
  EXPECT_EQ(a.paneMode, std::optional<uint8_t>(1));
  EXPECT_EQ(a.rangeStart, 5u);
  EXPECT_EQ(a.rangeEnd, 9u);
  EXPECT_EQ(a.checkpoint, spec.checkpoint);
  EXPECT_EQ(a.snapshot, spec.snapshot);
  // Computed here from the snapshot bytes, so the stored digest is checked against the hash
  // itself, low half first.
  const XXH128_hash_t digest = XXH3_128bits(spec.snapshot.data(), spec.snapshot.size());
  EXPECT_EQ(a.snapshotDigest, (U128{digest.low64, digest.high64}));
  ASSERT_TRUE(a.facts.has_value());
  const ResumeSnapshotFacts& facts = *a.facts;
  EXPECT_EQ(facts.serial, 42u);
  EXPECT_EQ(facts.factsWord, 0x0A0B0C0Du);
  // Capacity and count are separate facts: room for 4 styles while the table holds 2.
  EXPECT_EQ(facts.styleCapacity, 4u);
  ASSERT_NE(facts.tables, nullptr);
  ASSERT_EQ(facts.tables->styleCount, 2u);
  // The argument of plainStyle lands in the last of a style's 20 bytes, which also shows that the
  // second entry starts at the right place.
  EXPECT_EQ(facts.tables->styles[1].bytes[19], 0x0F);
  EXPECT_EQ(facts.tables->styles[0].flags(), 0u);
  for (int table = 0; table < 2; ++table) {
    ASSERT_EQ(facts.tables->rowCounts[table], 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(facts.tables->rowValues[table][i], 1000 + i);
  }
  // The tail: bytes 0x11, 0x12, ... in little-endian order.
  EXPECT_EQ(facts.counters[0], 0x1817161514131211u);
  EXPECT_EQ(facts.counters[6], 0x4847464544434241u);
  EXPECT_EQ(facts.tailWord, 0x4C4B4A49u);
  EXPECT_EQ(facts.tailNumbers[1], 0x5C5B5A5958575655u);
  EXPECT_EQ(facts.tailFirstByte, 0x5D);
  EXPECT_EQ(facts.tailShort, 0x5F5E);
  EXPECT_EQ(facts.tailLong, 0x63626160u);
  EXPECT_EQ(facts.tailLastByte, 0x64);

  // An entry with an empty snapshot has no digest and no facts, and values
  // may still name it.
  const ResumePaneEntry& b = r.panes[1];
  EXPECT_EQ(b.paneIdentity, kPaneB);
  // An absent mode stays an empty optional and does not turn into mode 0, which is a valid mode of
  // its own.
  EXPECT_FALSE(b.paneMode.has_value());
  EXPECT_TRUE(b.snapshot.empty());
  EXPECT_TRUE(b.snapshotDigest.isZero());
  EXPECT_FALSE(b.facts.has_value());

  ASSERT_EQ(r.values.size(), 5u);
  EXPECT_EQ(r.values[0].paneIdentity, kPaneA);
  // The get by index also checks the kind, since std::get throws if the variant holds another
  // alternative.
  EXPECT_EQ(std::get<ProtocolValue::kText>(r.values[0].value.value), "hello");
  EXPECT_EQ(r.values[1].paneIdentity, kPaneB);
  const auto& keys = std::get<ProtocolValue::kKeys>(r.values[1].value.value);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].physicalKey, 300u);
  // The modifiers need more than one byte, so a read that kept only the low half would give 0x04.
  EXPECT_EQ(keys[0].keyModifiers, 0x0104);
  EXPECT_EQ(keys[0].action, KeyRecord::kRelease);
  // The text lies in a fixed array, and textLength tells how much of it counts; the rest must not
  // be read as text.
  EXPECT_EQ(std::string(keys[0].text.begin(), keys[0].text.begin() + keys[0].textLength), "\xC3\xA9");
  EXPECT_EQ(keys[0].unshiftedCodePoint, 0xE9);
  EXPECT_EQ(keys[0].shiftedCodePoint, 0xC9);
  EXPECT_EQ(keys[0].baseLayoutCodePoint, 'e');
  EXPECT_EQ(keys[0].keypadExempt, 1);
  EXPECT_EQ(keys[1].textLength, 0);
  const auto& pointers = std::get<ProtocolValue::kPointers>(r.values[2].value.value);
  ASSERT_EQ(pointers.size(), 1u);
  EXPECT_EQ(pointers[0].action, MouseRecord::kMotion);
  EXPECT_EQ(pointers[0].button, 65);
  // The five words were written as 8, 3, 4, 100, 200 and come back as modifiers, row, column and
  // the two pixel positions, all different so that a swap would show.
  EXPECT_EQ(pointers[0].mouseModifiers, 8);
  EXPECT_EQ(pointers[0].row, 3);
  EXPECT_EQ(pointers[0].column, 4);
  EXPECT_EQ(pointers[0].pixelX, 100);
  EXPECT_EQ(pointers[0].pixelY, 200);
  EXPECT_EQ(std::get<ProtocolValue::kFocus>(r.values[3].value.value), 1);
  const auto& piece = std::get<ProtocolValue::kPaste>(r.values[4].value.value);
  EXPECT_EQ(piece.bytes, "tail");
  EXPECT_EQ(piece.offset, 4096u);
  EXPECT_EQ(piece.final, 1);
}

}  // namespace
}  // namespace talvenrik
