/*
 * Covers three value types that are checked before they travel: ProtocolValue, a tagged variant
 * whose assign moves both content and tag; SessionNotice, whose encoder returns no value for
 * fields that do not fit together; and ViewerRecord, whose isValid ties its optional fields to one
 * another. Most cases start from a valid object and change one field at a time, so the order of
 * the edits within a test matters.
 */
#include "protocol/frames/protocol_value.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenrik {
namespace {

TEST(ProtocolValue, AssignTakesContentAndTag) {
  ProtocolValue text;
  text.value = std::string("typed");
  ProtocolValue flag;
  // The explicit uint8_t picks the variant's alternative; a plain 1 is an int.
  flag.value = uint8_t{1};
  text.assign(std::move(flag));
  EXPECT_EQ(text.tag(), 3);
  EXPECT_EQ(std::get<uint8_t>(text.value), 1);

  ProtocolValue keys;
  keys.value = std::vector<KeyRecord>{{.physicalKey = 1}};
  ProtocolValue target;
  target.value = std::vector<KeyRecord>{{.physicalKey = 2}, {.physicalKey = 3}};
  target.assign(std::move(keys));
  // Assigning replaces the two old records instead of appending to them, and the source is left
  // empty.
  EXPECT_EQ(std::get<1>(target.value).size(), 1u);
  EXPECT_TRUE(std::get<1>(keys.value).empty());

  ProtocolValue empty;
  EXPECT_EQ(empty.tag(), ProtocolValue::kEmpty);
  // Assigning an empty value clears the target instead of leaving its old content.
  target.assign(std::move(empty));
  EXPECT_EQ(target.tag(), ProtocolValue::kEmpty);
}

SessionNotice notice(uint8_t kind) {
  SessionNotice n;
  n.kind = kind;
  n.firstId = 1;
  n.secondId = 2;
  n.clientNumber = 3;
  n.text = "please";
  n.name = "laptop";
  return n;
}

TEST(SessionNotice, Encoding) {
  const auto attach = encodeSessionNotice(notice(0));
  ASSERT_TRUE(attach.has_value());
  // 16 fixed bytes, 6 for "please" and 6 for "laptop".
  EXPECT_EQ(attach->size(), 16u + 6 + 6);
  EXPECT_EQ((*attach)[0], 4);
  SessionNotice event = notice(2);
  event.code = 40;
  event.level = 2;
  ASSERT_TRUE(encodeSessionNotice(event).has_value());
  // The event has a code, which adds 4 bytes. Code 40 is accepted and 41 is not, and a notice of
  // kind 0 may carry no code at all.
  EXPECT_EQ(encodeSessionNotice(event)->size(), 16u + 12 + 4);
  event.code = 41;
  EXPECT_FALSE(encodeSessionNotice(event).has_value());
  SessionNotice coded = notice(0);
  coded.code = 1;
  EXPECT_FALSE(encodeSessionNotice(coded).has_value());
  SessionNotice anonymous = notice(0);
  anonymous.clientNumber = 0;
  EXPECT_FALSE(encodeSessionNotice(anonymous).has_value());
  SessionNotice big = notice(1);
  // The text alone fills a 65535-byte payload, leaving no room for the fixed part; 65000 leaves
  // enough.
  big.text.assign(65535, 't');
  EXPECT_FALSE(encodeSessionNotice(big).has_value());
  big.text.assign(65000, 't');
  EXPECT_TRUE(encodeSessionNotice(big).has_value());
}

ViewerRecord recordWith(uint8_t count) {
  ViewerRecord record;
  record.count = count;
  // The count keeps the value asked for, even 65, while the loop stops at the array's end, so an
  // oversized count can be tested without writing past the entries.
  for (uint8_t i = 0; i < std::min<uint8_t>(count, ViewerRecord::kMaxEntries); ++i) {
    // Identities must differ, and counting from 1 makes them do so.
    record.entries[i].identity = {i + 1u, 0};
  }
  return record;
}

TEST(ViewerRecord, Validity) {
  EXPECT_TRUE(recordWith(64).isValid());
  EXPECT_FALSE(recordWith(65).isValid());
  ViewerRecord mode = recordWith(1);
  mode.mode = 2;
  EXPECT_FALSE(mode.isValid());
  ViewerRecord twins = recordWith(2);
  twins.entries[1].identity = twins.entries[0].identity;
  EXPECT_FALSE(twins.isValid());
  // Both halves of an identity count, so a different high half is enough to part the twins.
  twins.entries[1].identity.high = 1;
  EXPECT_TRUE(twins.isValid());

  ViewerRecord sized = recordWith(1);
  ViewerRecordEntry& e = sized.entries[0];
  e.hasFirstSize = true;
  e.firstSize = {24, 80};
  e.secondTime = 10;
  e.lastUpdate = 9;
  EXPECT_FALSE(sized.isValid());  // updated before its second time
  e.lastUpdate = 10;
  EXPECT_TRUE(sized.isValid());
  e.thirdTime = 5;  // a third time needs the second size
  EXPECT_FALSE(sized.isValid());
  e.hasSecondSize = true;
  e.secondSize = {10, 10};
  EXPECT_TRUE(sized.isValid());

  ViewerRecord deadline = recordWith(0);
  deadline.hasDeadline = true;
  // A deadline needs the third size beside it.
  deadline.deadline = 5;
  EXPECT_FALSE(deadline.isValid());
  deadline.hasThirdSize = true;
  deadline.thirdSize = {1, 1};
  EXPECT_TRUE(deadline.isValid());
  // UINT64_MAX - 4 plus the deadline of 5 would wrap to 0, and such a record is refused.
  deadline.serial = UINT64_MAX - 4;
  EXPECT_FALSE(deadline.isValid());
}

}  // namespace
}  // namespace talvenrik
