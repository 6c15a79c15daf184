/*
 * Checks how objects are named and annotated: parsing of "kind:number" identities, the registries
 * of labels and tags keyed by kind and number, the list of remembered daemon instances, and the
 * readers that take short texts and tag lists from bytes. Registry calls return a code, with 0 for
 * success, and separate functions turn a code into the sentence shown to the user. A refused
 * change leaves the stored entry as it was, and setting an empty label or tag list removes it. The
 * identity parser also matters to labels, because a label that reads as an identity is refused.
 */
#include "workspace/object_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {
namespace {

// An identity has one accepted spelling, so other case, leading zeros, signs, spaces and trailing
// text are refused, as is the number 0. The largest accepted number is 2^64 - 1; the next one up
// also has twenty digits, so counting digits cannot detect the overflow.
TEST(ObjectIdentity, ParsesOnlyTheCanonicalForm) {
  struct Case {
    std::string_view text;
    bool parses;
    ObjectKind kind;
    uint64_t number;
  };
  const Case cases[] = {
      {"tab:7", true, ObjectKind::Tab, 7},
      {"workspace:1", true, ObjectKind::Workspace, 1},
      {"client:10", true, ObjectKind::Client, 10},
      {"pane:18446744073709551615", true, ObjectKind::Pane, UINT64_MAX},
      {"pane:18446744073709551616", false, {}, 0},
      {"pane:99999999999999999999", false, {}, 0},
      {"Tab:7", false, {}, 0},
      {"tab:0", false, {}, 0},
      {"tab:07", false, {}, 0},
      {"tab: 7", false, {}, 0},
      {"tab:7:", false, {}, 0},
      {"tab:+7", false, {}, 0},
      {"tab:-7", false, {}, 0},
      {"tab:", false, {}, 0},
      {"tab", false, {}, 0},
      {"", false, {}, 0},
      {":7", false, {}, 0},
      {"tabs:7", false, {}, 0},
  };
  for (const Case& c : cases) {
    const auto identity = parseObjectIdentity(c.text);
    // Fatal on a mismatch, because the next check reads the optional, which must not be done when
    // it is empty.
    ASSERT_EQ(identity.has_value(), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(*identity, (ObjectIdentity{c.kind, c.number})) << c.text;
    }
  }
}

TEST(LabelRegistry, CheckLabelCodesInOrder) {
  const std::string sixtyFour(64, 'x');
  // 65 bytes ending in a control character break two rules at once. The length code is expected,
  // so length is checked first.
  const std::string sixtyFiveWithControl = std::string(64, 'x') + "\x01";
  struct Case {
    std::string text;
    uint8_t code;
  };
  // Lengths count bytes. DEL (0x7f) is a control character, but the bytes of a UTF-8 letter are
  // not. "tab:07" is allowed because it does not parse as an identity, while "tab:7" does. "here"
  // is matched whole and without regard to case, so "heres" passes.
  const Case cases[] = {
      {"build", 0},
      {"", 0},
      {sixtyFour, 0},
      {std::string(65, 'x'), kLabelTooLong},
      {sixtyFiveWithControl, kLabelTooLong},
      {"a\tb", kLabelControlCharacter},
      {"a\x7f", kLabelControlCharacter},
      {"caf\xc3\xa9", 0},
      {"tab:07", 0},
      {"tab:7", kLabelReadsAsTarget},
      {"123", kLabelReadsAsTarget},
      {"HeRe", kLabelIsHere},
      {"here", kLabelIsHere},
      {"heres", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(checkLabel(c.text), c.code) << c.text;
}

TEST(LabelRegistry, RefusalTexts) {
  // Codes are passed as plain numbers, so a text that becomes attached to a different code fails
  // here. Numbers without a text of their own, such as 0 and 7, get the general sentence.
  EXPECT_EQ(labelRefusalText(1), "A label is at most 64 bytes.");
  EXPECT_EQ(labelRefusalText(2), "A label cannot contain a control character.");
  EXPECT_EQ(labelRefusalText(3),
            "A label cannot read as an ID or a number, because a target would resolve it as one.");
  EXPECT_EQ(labelRefusalText(4), "'here' always means the caller's own pane, so it cannot be a label.");
  EXPECT_EQ(labelRefusalText(5), "Too many objects are labelled; clear a label first.");
  EXPECT_EQ(labelRefusalText(0), "The label was refused.");
  const std::string_view pastCarried =
      "The names, labels and tags of this host's objects come to at most 65536 bytes together, so that an upgrade "
      "carries them; shorten or clear some first.";
  // Code 6 means the same in both functions, unlike 1 to 5, whose meanings differ between labels
  // and tags.
  EXPECT_EQ(labelRefusalText(6), pastCarried);
  EXPECT_EQ(tagRefusalText(6), pastCarried);
  EXPECT_EQ(labelRefusalText(7), "The label was refused.");
  EXPECT_EQ(tagRefusalText(1), "An object carries at most 16 tags.");
  EXPECT_EQ(tagRefusalText(2), "A tag has a name.");
  EXPECT_EQ(tagRefusalText(3), "A tag is at most 64 bytes.");
  EXPECT_EQ(tagRefusalText(4), "A tag cannot contain a control character.");
  EXPECT_EQ(tagRefusalText(5), "Too many objects are tagged; clear an object's tags first.");
  EXPECT_EQ(tagRefusalText(9), "The tags were refused.");
}

TEST(LabelRegistry, SetReplaceClearKeepsOrder) {
  LabelRegistry registry;
  // An empty label means "clear", so on an object without a label it succeeds and must not leave
  // an empty entry behind.
  EXPECT_EQ(registry.set(ObjectKind::Pane, 1, ""), 0);  // clearing nothing
  EXPECT_TRUE(registry.entries.empty());
  ASSERT_EQ(registry.set(ObjectKind::Pane, 1, "one"), 0);
  ASSERT_EQ(registry.set(ObjectKind::Tab, 1, "tab one"), 0);
  ASSERT_EQ(registry.set(ObjectKind::Pane, 2, "two"), 0);
  EXPECT_EQ(registry.find(ObjectKind::Tab, 1), "tab one");  // kind is part of the key
  EXPECT_EQ(registry.find(ObjectKind::Window, 1), "");
  ASSERT_EQ(registry.set(ObjectKind::Pane, 1, "uno"), 0);
  EXPECT_EQ(registry.find(ObjectKind::Pane, 1), "uno");
  // The label is checked before anything is stored, so pane 2 keeps "two".
  EXPECT_EQ(registry.set(ObjectKind::Pane, 2, "here"), kLabelIsHere);
  EXPECT_EQ(registry.find(ObjectKind::Pane, 2), "two");
  // Removal must close the gap and keep the order. Moving the last entry into the freed place
  // would give "two", "tab one" instead.
  ASSERT_EQ(registry.set(ObjectKind::Pane, 1, ""), 0);
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0].label, "tab one");
  EXPECT_EQ(registry.entries[1].label, "two");
}

TEST(LabelRegistry, FullRegistryRelabelsButRefusesNewObjects) {
  LabelRegistry registry;
  for (uint64_t n = 1; n <= kRegistryEntryLimit; ++n) ASSERT_EQ(registry.set(ObjectKind::Pane, n, "x"), 0);
  // The limit applies to the number of entries, so an object that already has one can still be
  // relabelled when the registry is full.
  EXPECT_EQ(registry.set(ObjectKind::Pane, 7, "renamed"), 0);
  EXPECT_EQ(registry.set(ObjectKind::Pane, kRegistryEntryLimit + 1, "new"), kLabelRegistryFull);
  EXPECT_EQ(registry.entries.size(), kRegistryEntryLimit);
  // Clearing a label frees its place, which is why the object refused above is accepted next.
  ASSERT_EQ(registry.set(ObjectKind::Pane, 3, ""), 0);
  EXPECT_EQ(registry.set(ObjectKind::Pane, kRegistryEntryLimit + 1, "new"), 0);
}

// Builds count tags of which distinct differ when case is ignored. For 20 and 16 that is tag0 to
// tag15, then Tag0 to Tag3. distinct must not be 0, as it is used as a divisor.
std::vector<std::string> numberedTags(int count, int distinct) {
  std::vector<std::string> tags;
  for (int i = 0; i < count; ++i) {
    std::string tag = "tag" + std::to_string(i % distinct);
    if (i >= distinct) tag[0] = 'T';  // a repeat in another case
    tags.push_back(tag);
  }
  return tags;
}

TEST(TagRegistry, RepeatsIgnoringCaseAreKeptOnceInFirstSpelling) {
  TagRegistry registry;
  const std::vector<std::string> tags = {"Build", "ci", "BUILD", "build", "CI", "Deploy"};
  ASSERT_EQ(registry.set(ObjectKind::Window, 4, tags), 0);
  const auto kept = registry.find(ObjectKind::Window, 4);
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()),
            (std::vector<std::string>{"Build", "ci", "Deploy"}));

  // Repeats are dropped before the limit of 16 is applied: 20 tags with 16 distinct names are
  // accepted, while 17 distinct ones are refused.
  EXPECT_EQ(registry.set(ObjectKind::Pane, 1, numberedTags(20, 16)), 0);
  EXPECT_EQ(registry.find(ObjectKind::Pane, 1).size(), 16u);
  EXPECT_EQ(registry.set(ObjectKind::Pane, 2, numberedTags(17, 17)), kTagsTooMany);
}

TEST(TagRegistry, ARefusedListChangesNothing) {
  TagRegistry registry;
  const std::vector<std::string> original = {"keep"};
  ASSERT_EQ(registry.set(ObjectKind::Tab, 3, original), 0);
  struct Case {
    std::vector<std::string> tags;
    uint8_t code;
  };
  // A valid tag ahead of a bad one shows that the list is stored whole or not at all. In the last
  // row both tags are bad; the first in the list sets the code, not the first rule.
  const Case cases[] = {
      {{"fine", "", "also"}, kTagEmpty},
      {{"fine", std::string(65, 'a')}, kTagTooLong},
      {{"bad\nline"}, kTagControlCharacter},
      {{"", std::string(65, 'a')}, kTagEmpty},  // the first failing tag decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry.set(ObjectKind::Tab, 3, c.tags), c.code);
    // Fatal on a wrong size, since the next line indexes the first tag.
    ASSERT_EQ(registry.find(ObjectKind::Tab, 3).size(), 1u);
    EXPECT_EQ(registry.find(ObjectKind::Tab, 3)[0], "keep");
  }
  // Tab 9 has no tags, so this succeeds, and the entry of tab 3 must survive it.
  EXPECT_EQ(registry.set(ObjectKind::Tab, 9, {}), 0);  // clearing nothing
  EXPECT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.set(ObjectKind::Tab, 3, {}), 0);
  EXPECT_TRUE(registry.entries.empty());
}

TEST(TagRegistry, FullRegistryRefusesNewObjects) {
  TagRegistry registry;
  const std::vector<std::string> tags = {"t"};
  for (uint64_t n = 1; n <= kRegistryEntryLimit; ++n) ASSERT_EQ(registry.set(ObjectKind::Pane, n, tags), 0);
  EXPECT_EQ(registry.set(ObjectKind::Pane, 5, std::vector<std::string>{"u"}), 0);
  EXPECT_EQ(registry.set(ObjectKind::Session, 1, tags), kTagRegistryFull);
}

TEST(DaemonInstances, RememberPutsCurrentFirstWithoutZerosOrRepeats) {
  std::vector<uint64_t> list = {0, 5, 7, 9, 11};
  // 7 is already in the list, so it moves to the front instead of appearing twice; the 0 is
  // dropped and 5, 9, 11 keep their order.
  rememberDaemonInstance(list, 7);
  EXPECT_EQ(list, (std::vector<uint64_t>{7, 5, 9, 11}));
  list = {3, 3, 4};
  // 0 does not count as an instance, so nothing is put in front, but the repeated 3 is still
  // removed.
  rememberDaemonInstance(list, 0);
  EXPECT_EQ(list, (std::vector<uint64_t>{3, 4}));
  list = {1, 2, 3, 4, 5};
  // The list is cut to four, the new one included, so 4 and 5 fall off the end.
  rememberDaemonInstance(list, 6);
  EXPECT_EQ(list, (std::vector<uint64_t>{6, 1, 2, 3}));
}

TEST(RecordTextReaders, ShortStringsAndTagLists) {
  // A short string is a two-byte length, low byte first, and then its text. A tag list is a
  // one-byte count followed by that many short strings. Here "abc" comes first, then a count of 2
  // with "x" and "yz".
  const std::vector<uint8_t> bytes = {3, 0, 'a', 'b', 'c', 2, 1, 0, 'x', 2, 0, 'y', 'z'};
  ByteReader reader(bytes);
  EXPECT_EQ(reader.readShortString(3), "abc");
  EXPECT_EQ(reader.readTagList(), (std::vector<std::string>{"x", "yz"}));
  EXPECT_TRUE(reader.ok);
  EXPECT_EQ(reader.remaining(), 0u);

  // All four bytes of text are there, but the length exceeds the caller's maximum of 3, so the
  // read fails instead of returning a shortened text.
  const std::vector<uint8_t> tooLong = {4, 0, 'a', 'b', 'c', 'd'};
  ByteReader limited(tooLong);
  EXPECT_EQ(limited.readShortString(3), "");
  EXPECT_FALSE(limited.ok);

  const std::vector<uint8_t> pastEnd = {9, 0, 'a'};
  ByteReader shortData(pastEnd);
  EXPECT_EQ(shortData.readShortString(64), "");
  EXPECT_FALSE(shortData.ok);

  // One more than the 16 tags an object can carry.
  const std::vector<uint8_t> seventeen = {17};
  ByteReader many(seventeen);
  EXPECT_TRUE(many.readTagList().empty());
  EXPECT_FALSE(many.ok);

  const std::vector<uint8_t> none = {0};
  ByteReader empty(none);
  EXPECT_TRUE(empty.readTagList().empty());
  EXPECT_TRUE(empty.ok);

  // A reader without data also returns an empty list, so callers need the ok flag to tell this
  // from the valid count of 0 above.
  ByteReader nothing;
  EXPECT_TRUE(nothing.readTagList().empty());
  EXPECT_FALSE(nothing.ok);
}

}  // namespace
}  // namespace talvenrik
