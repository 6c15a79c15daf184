/*
 * Checks the ring of recorded events from three sides: the check that accepts or refuses a ring's
 * state, appending with overwrite and text cutting, and the encoding of one entry as bytes. A ring
 * is described by its slots, the index of the oldest entry, the number held and the next sequence
 * number, and these must agree with each other. Helpers build a valid ring directly in the slots,
 * without the append function, and the refusal cases then damage it. Some of them renumber the
 * entries afterwards, so that the sequence run stays intact and a different rule is what fails.
 */
#include "rpc/event_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

// A ring of `capacity` slots after `recorded` events went in the way the log
// appends them: event k lands in slot (k - 1) mod capacity, so once the ring
// is full the oldest held event sits at recorded mod capacity.
EventLog recordedRing(std::size_t capacity, std::uint64_t recorded) {
  EventLog ring(capacity);
  for (std::uint64_t sequence = 1; sequence <= recorded; ++sequence) {
    // Sequences start at 1, hence the minus one: with 4 slots, sequence 5 returns to slot 0 and
    // overwrites sequence 1.
    EventLogEntry& slot = ring.slots[(sequence - 1) % capacity];
    // The kind runs from 1 to kEventKindLast and is never 0, which a held entry may not have. The
    // state runs from 0 to kEventStateLast, both included.
    slot = EventLogEntry{.sequence = sequence,
                         .kind = static_cast<std::uint8_t>(1 + sequence % kEventKindLast),
                         .session = 3,
                         .pane = 4,
                         .code = static_cast<std::int32_t>(sequence),
                         .state = static_cast<std::uint8_t>(sequence % (kEventStateLast + 1)),
                         .flag = 1,
                         .value = 7,
                         .text = "session ended",
                         .detail = "/home"};
  }
  ring.used = std::min<std::uint64_t>(recorded, capacity);
  // Six events in 4 slots put the head at 2, where sequence 3 sits. A ring that is not yet full
  // must keep its head at 0: two events in 4 slots would otherwise give 2, a free slot.
  ring.head = recorded > capacity ? recorded % capacity : 0;
  ring.nextSequence = recorded + 1;
  return ring;
}

// The slot of the held entry at `position` from the oldest.
EventLogEntry& held(EventLog& ring, std::uint64_t position) {
  // Positions wrap past the last slot: with 4 slots and the head at 2, position 3 is slot 1.
  return ring.slots[(ring.head + position) % ring.slots.size()];
}

// Renumbers the held entries so that they end just below the counter.
void renumber(EventLog& ring) {
  for (std::uint64_t position = 0; position < ring.used; ++position) {
    // With the counter at 7 and 4 entries held, the numbers become 3, 4, 5 and 6. The arithmetic
    // is unsigned, so a counter of 0 wraps and still gives a consecutive run.
    held(ring, position).sequence = ring.nextSequence - ring.used + position;
  }
}

TEST(EventLog, StartsWithEmptySlotsAndTheCounterAtOne) {
  const EventLog ring(kEventLogCapacity);
  ASSERT_EQ(ring.slots.size(), kEventLogCapacity);
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.used, 0u);
  EXPECT_EQ(ring.nextSequence, 1u);
  EXPECT_EQ(ring.slots[17].code, kEventCodeNone);
  // Even a request for no slots yields one, so taking an index modulo the slot count never divides
  // by zero.
  EXPECT_EQ(EventLog(0).slots.size(), 1u);
}

TEST(IsWellFormedEventRing, AcceptsRingsThatRecordingCanProduce) {
  struct Case {
    const char* name;
    EventLog ring;
    std::size_t expectedCapacity;
  };
  EventLog longTexts = recordedRing(4, 2);
  held(longTexts, 0).text.assign(kEventTextLimit, 'x');
  held(longTexts, 1).detail.assign(kEventTextLimit, 'y');
  EventLog extremes = recordedRing(4, 2);
  held(extremes, 0).kind = 1;
  held(extremes, 0).state = kEventStateLast;
  held(extremes, 1).kind = kEventKindLast;
  EventLog lateCounter = recordedRing(4, 6);
  // This is the largest counter accepted; one more is refused below. The entries must be
  // renumbered to follow it. The head stays at 2 although (counter - 1) mod 4 is now 1, so a full
  // ring's head is not tied to the counter.
  lateCounter.nextSequence = UINT64_MAX - 1;
  renumber(lateCounter);

  Case cases[] = {
      {"fresh daemon ring", EventLog(kEventLogCapacity), kEventLogCapacity},
      {"ring asked for no slots", EventLog(0), 1},
      {"partly filled", recordedRing(4, 2), 4},
      {"exactly full", recordedRing(4, 4), 4},
      {"wrapped", recordedRing(4, 6), 4},
      {"wrapped with the oldest in the last slot", recordedRing(4, 7), 4},
      {"wrapped many times", recordedRing(3, 1000), 3},
      {"one slot", recordedRing(1, 5), 1},
      {"texts at their limit", std::move(longTexts), 4},
      {"kinds and states at their bounds", std::move(extremes), 4},
      {"counter just below the largest number", std::move(lateCounter), 4},
  };
  for (const Case& c : cases) EXPECT_TRUE(isWellFormedEventRing(c.ring, c.expectedCapacity)) << c.name;
}

TEST(IsWellFormedEventRing, RefusesEachBrokenCondition) {
  struct Case {
    const char* name;
    std::uint64_t recorded;  // into a ring of 4 slots
    std::function<void(EventLog&)> breakRing;
    std::size_t expectedCapacity = 4;
  };
  const Case cases[] = {
      {"expected capacity 0", 0, [](EventLog& r) { r.slots.clear(); }, 0},
      {"more slots than expected", 6, [](EventLog&) {}, 3},
      {"fewer slots than expected", 6, [](EventLog&) {}, 5},
      {"head at the capacity of a full ring", 4, [](EventLog& r) { r.head = 4; }},
      {"head a lap beyond the oldest", 6, [](EventLog& r) { r.head += 4; }},
      {"more held than slots", 6, [](EventLog& r) { r.used = 5; }},
      {"counter 0", 0, [](EventLog& r) { r.nextSequence = 0; }},
      {"counter 0 on a full ring", 4,
       [](EventLog& r) {
         // Renumbering keeps the entries in an unbroken run up to the counter, here across the
         // unsigned wrap, so the zero counter is what is left to refuse.
         r.nextSequence = 0;
         renumber(r);
       }},
      {"counter at the largest number", 6,
       [](EventLog& r) {
         r.nextSequence = UINT64_MAX;
         renumber(r);
       }},
      {"held count short of a full ring", 6,
       [](EventLog& r) {
         r.used = 3;
         // Position 3, no longer counted, is emptied so that it passes as a free slot. What
         // remains wrong is the count: a counter of 7 means six events, which would have filled
         // all 4 slots.
         held(r, 3) = EventLogEntry{};
         renumber(r);
       }},
      {"held count short of the events recorded", 2,
       [](EventLog& r) {
         r.used = 1;
         held(r, 1) = EventLogEntry{};
         renumber(r);
       }},
      {"held count beyond the events recorded", 2,
       [](EventLog& r) {
         r.used = 3;
         // The extra position gets a copy of a real entry, so its kind and texts are valid. After
         // renumbering the three entries are 0, 1 and 2, one more than the two events the counter
         // of 3 stands for.
         held(r, 2) = held(r, 1);
         renumber(r);
       }},
      {"unwrapped ring whose oldest is not in slot 0", 2,
       [](EventLog& r) {
         // The entries move up by one slot, the later one first so that it isn't overwritten. Read
         // from head 1 they are still in order, which leaves only the head's place to object to.
         r.slots[2] = r.slots[1];
         r.slots[1] = r.slots[0];
         r.slots[0] = EventLogEntry{};
         r.head = 1;
       }},
      {"a skipped sequence", 6, [](EventLog& r) { held(r, 2).sequence += 1; }},
      {"the newest below the counter", 6, [](EventLog& r) { r.nextSequence += 1; }},
      {"kind 0 held", 6, [](EventLog& r) { held(r, 1).kind = 0; }},
      {"kind 13", 6, [](EventLog& r) { held(r, 1).kind = kEventKindLast + 1; }},
      {"state 6", 6, [](EventLog& r) { held(r, 3).state = kEventStateLast + 1; }},
      {"text of 1025 bytes", 6, [](EventLog& r) { held(r, 0).text.assign(kEventTextLimit + 1, 'x'); }},
      {"detail of 1025 bytes", 6, [](EventLog& r) { held(r, 0).detail.assign(kEventTextLimit + 1, 'x'); }},
      {"free slot with a sequence", 2, [](EventLog& r) { r.slots[3].sequence = 9; }},
      {"free slot with a kind", 2, [](EventLog& r) { r.slots[2].kind = 1; }},
      {"free slot with a session", 2, [](EventLog& r) { r.slots[2].session = 1; }},
      {"free slot with a pane", 2, [](EventLog& r) { r.slots[2].pane = 1; }},
      {"free slot with code 0", 2, [](EventLog& r) { r.slots[2].code = 0; }},
      {"free slot with a state", 2, [](EventLog& r) { r.slots[2].state = 1; }},
      {"free slot with a flag", 2, [](EventLog& r) { r.slots[2].flag = 1; }},
      {"free slot with a value", 2, [](EventLog& r) { r.slots[2].value = 1; }},
      // assign(1, 'x'), not = "x": GCC 12 at -O3 gives a false -Wrestrict on
      // a one-character literal assigned to a string.
      {"free slot with a text", 2, [](EventLog& r) { r.slots[2].text.assign(1, 'x'); }},
      {"free slot with a detail", 2, [](EventLog& r) { r.slots[3].detail.assign(1, 'x'); }},
      {"fresh ring with a used slot", 0, [](EventLog& r) { r.slots[0].kind = 1; }},
  };
  for (const Case& c : cases) {
    EventLog ring = recordedRing(4, c.recorded);
    // The ring must pass before it is damaged; otherwise the refusal below could come from the
    // starting state and prove nothing.
    ASSERT_TRUE(isWellFormedEventRing(ring, 4)) << c.name;
    c.breakRing(ring);
    EXPECT_FALSE(isWellFormedEventRing(ring, c.expectedCapacity)) << c.name;
  }
}

EventLogEntry entryOf(std::uint8_t kind, std::uint64_t sequence = 0, std::uint8_t state = 0) {
  EventLogEntry entry;
  entry.kind = kind;
  entry.sequence = sequence;
  entry.state = state;
  return entry;
}

const EventLogEntry& newestOf(const EventLog& ring) {
  // Needs at least one held entry. With 4096 slots all used and the head at 1, the newest is in
  // slot 0.
  return ring.slots[(ring.head + ring.used - 1) % ring.slots.size()];
}

// ---- The ring ----

TEST(EventRing, KeepsTheNewest4096AndNumbersOnward) {
  EventLog ring{kEventLogCapacity};
  // One append more than the capacity, so sequence 1 is overwritten and 2 becomes the oldest.
  for (int i = 0; i < 4097; ++i) appendEventEntry(ring, entryOf(1));
  EXPECT_EQ(ring.used, 4096u);
  EXPECT_EQ(oldestEventSequence(ring), 2u);
  EXPECT_EQ(newestOf(ring).sequence, 4097u);
  EXPECT_TRUE(isWellFormedEventRing(ring, kEventLogCapacity));
  // The next one takes the slot of sequence 2.
  const std::uint64_t slotOfTwo = ring.head;
  // The 77 set on the entry is ignored: appending assigns the ring's own next number, 4098.
  appendEventEntry(ring, entryOf(5, 77));
  EXPECT_EQ(ring.slots[slotOfTwo].sequence, 4098u);
  EXPECT_EQ(oldestEventSequence(ring), 3u);
}

TEST(EventRing, TextsAreCutWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::size_t kept;
  };
  // The limit is 1024 bytes, and a character that crosses it is dropped whole. After 1022 letters
  // a three-byte character would take bytes 1023 to 1025, so 1022 bytes are kept.
  const Case cases[] = {
      {std::string(2000, 'a'), 1024},
      {std::string(1023, 'a') + "\xc3\xa9" + "tail", 1023},  // the 1025th byte ends a two-byte character
      {std::string(1022, 'a') + "\xe2\x82\xac", 1022},       // a three-byte character across the limit
      {std::string(1024, 'a'), 1024},
      {std::string(1100, '\x80'), 0},  // no whole character fits
  };
  for (const Case& c : cases) {
    EventLog ring{4};
    EventLogEntry entry = entryOf(7);
    entry.text = c.text;
    entry.detail = c.text;
    appendEventEntry(ring, entry);
    EXPECT_EQ(ring.slots[0].text.size(), c.kept) << c.text.size();
    EXPECT_EQ(ring.slots[0].detail.size(), c.kept);
  }
}

// ---- The wire form ----

TEST(EventNotice, LaysOutEveryField) {
  EventLogEntry entry = entryOf(5, 0x0102030405060708);
  entry.session = 7;
  entry.pane = 9;
  entry.code = -1;
  entry.flag = 1;
  entry.value = 3;
  entry.text = std::string("ls");
  entry.detail = "/";
  // Numbers of fixed width are little-endian, so the sequence starts with 8. Each text follows a
  // length: 2 before "ls" and 1 before "/".
  const std::vector<std::uint8_t> expected = {2, 1,  8, 7, 6, 5, 4, 3, 2, 1,  5,  7, 0, 0, 0,  9, 0, 0, 0,
                                              1,  // zigzag of -1
                                              0, 1,  3, 0, 0, 0, 0, 0, 0, 0,  2, 'l', 's', 1, '/'};
  EXPECT_EQ(encodeEventNotice(entry), expected);
  // No code at all is the most negative one: 2^32 - 1 after zigzag, five bytes.
  const std::vector<std::uint8_t> none = encodeEventNotice(entryOf(1, 1));
  ASSERT_GE(none.size(), 24u);
  // The code starts at byte 19, after 2 + 8 + 1 + 4 + 4 bytes. A varint carries 7 bits per byte,
  // so 32 set bits take four bytes of ff and a last 0f.
  EXPECT_EQ(std::vector<std::uint8_t>(none.begin() + 19, none.begin() + 24),
            (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0x0f}));
}

TEST(EventNotice, RefusesWhatCannotBeSent) {
  struct Case {
    EventLogEntry entry;
    bool sent;
  };
  const Case cases[] = {
      {entryOf(12, 1), true},
      {entryOf(13, 1), false},
      {entryOf(4, 1, 5), true},
      {entryOf(4, 1, 6), false},
      {entryOf(1, 0), false},
      {entryOf(0, 0), true},  // a subscriber's gap at the very start
  };
  for (const Case& c : cases) {
    // An empty payload is how the encoder reports a refusal. Sequence 0 is accepted with kind 0
    // but not with kind 1.
    EXPECT_EQ(!encodeEventNotice(c.entry).empty(), c.sent) << int(c.entry.kind) << "/" << int(c.entry.state);
  }
}

TEST(EventNotice, RepairsTextsAndKeepsThemBounded) {
  EventLogEntry entry = entryOf(7, 1);
  entry.text = std::string(1023, 'a') + "\xff";  // repaired into U+FFFD, which no longer fits
  // A lead byte without its continuation is replaced by the three bytes of U+FFFD, so this text
  // grows from 3 bytes to 5.
  entry.detail = "ok\xc3";
  const std::vector<std::uint8_t> payload = encodeEventNotice(entry);
  // Header (2), sequence (8), kind (1), session (4), pane (4), code (5),
  // state, flag (2), value (8): 34 bytes, then the two texts.
  ASSERT_GT(payload.size(), 34u);
  // 1023 is 7 * 128 + 127: the low seven bits with the continuation bit give ff, and the rest is
  // 07.
  EXPECT_EQ(payload[34], 0xff);  // 1023 as a varint: ff 07
  EXPECT_EQ(payload[35], 0x07);
  const std::string detail(payload.end() - 5, payload.end());
  EXPECT_EQ(detail, "ok\xef\xbf\xbd");
}

}  // namespace
}  // namespace talvenrik
