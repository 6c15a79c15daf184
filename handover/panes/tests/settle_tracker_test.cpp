/*
 * Exercises a tracker of terminal output times and its deadlines, the list of client input states
 * kept beside it, and the byte record that carries both. Two builders supply valid values, and the
 * table tests change a new copy or a default tracker in each case, so cases cannot affect one
 * another. Record cases encode, alter bytes, close them with a new digest where needed, and
 * decode. The other tests feed one tracker rising times from a terminal whose modes change between
 * calls, and convert a paste state there and back.
 */
#include "handover/panes/settle_tracker.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// A paste that opened with the delimiter and holds back the first two bytes
// of a possible closing one.
ClientInputState midDelimiter(uint64_t client, uint64_t key) {
  ClientInputState state;
  state.client = {client, 1};
  state.inputKey = {key, 2};
  state.tail.bracketedMode = 1;
  state.tail.pasteModes = pasteModesOf(1, 0);
  // ESC and '[' begin the six-byte closing delimiter ESC [ 201 ~. The bytes past the held length
  // of 2 stay zero.
  state.tail.bytes = {0x1B, '[', 0, 0, 0};
  state.tail.length = 2;
  state.lastWriteLength = 30;
  state.bracketOpen = true;
  state.lastWriteOpened = true;
  return state;
}

// A valid tracker with its optional parts in use. Its periods and times all differ from one
// another, so two of them swapped in the record would fail the round trip.
SettleTracker busyTracker() {
  SettleTracker t;
  t.quietPeriod = 200000;
  t.outputPeriod = 50000;
  t.sizePeriod = 1000000;
  t.sizePeriodUsed = true;
  t.changeTracked = true;
  t.firstOutputSeen = true;
  t.firstOutputAt = 1000;
  t.updated = true;
  t.lastOutputAt = 5000;
  t.readKind = 1;
  t.sizeKnown = true;
  t.rows = 24;
  t.columns = 80;
  t.sizeKnownAt = 4000;
  t.changeState = 1;
  t.changedAt = 4500;
  t.hidingsAtChange = 3;
  return t;
}

// Closes bytes 0 .. size-17 with their digest again.
void resealSettleRecord(std::vector<uint8_t>& record) {
  // The record must hold at least 16 bytes, because a shorter one would make the subtraction wrap.
  // The digest covers everything before its own 16 bytes, with the low half stored first.
  const XXH128_hash_t digest = XXH3_128bits(record.data(), record.size() - 16);
  std::memcpy(record.data() + record.size() - 16, &digest.low64, 8);
  std::memcpy(record.data() + record.size() - 8, &digest.high64, 8);
}

TEST(SettleTrackerRecord, SizesAndRoundTrip) {
  // No entries, one entry and the largest accepted count.
  for (const uint32_t count : {0u, 1u, 64u}) {
    SCOPED_TRACE(count);
    std::vector<ClientInputState> entries;
    // Clients count up from 1, since a list may not repeat a pair of client and input key, and the
    // key is the same here.
    for (uint32_t i = 0; i < count; ++i) entries.push_back(midDelimiter(i + 1, 7));
    const SettleTracker tracker = busyTracker();
    const std::vector<uint8_t> record = encodeSettleTrackerRecord(tracker, entries);
    // The fixed part takes 93 bytes before the entries and 16 for the digest after them, 109
    // together. One entry of 51 bytes makes 160.
    EXPECT_EQ(record.size(), 109 + 51 * count);
    const DecodedSettleTracker decoded = decodeSettleTrackerRecord(record);
    ASSERT_TRUE(decoded.ok) << int(decoded.status);
    EXPECT_EQ(decoded.tracker, tracker);
    EXPECT_EQ(decoded.entries, entries);
    // Encoding the decoded values again must give identical bytes, so one state has one record.
    EXPECT_EQ(encodeSettleTrackerRecord(decoded.tracker, decoded.entries), record);
  }
  // The full record as a literal number: 109 + 51 * 64 = 3373. Only the size matters here, so all
  // 64 entries may be the same.
  EXPECT_EQ(encodeSettleTrackerRecord(busyTracker(), std::vector<ClientInputState>(64, midDelimiter(1, 1))).size(),
            3373u);
}

TEST(SettleTrackerRecord, RefusalsCarryTheirStatus) {
  const std::vector<uint8_t> good = encodeSettleTrackerRecord(busyTracker(), std::vector<ClientInputState>{midDelimiter(1, 1)});
  // Offset of the first entry, directly after the entry count in byte 92. Within an entry the
  // client takes the first 16 bytes, the flags are at 32, the held-back length at 33 and the
  // held-back bytes from 34, so offset 35 is the '[' of the prefix.
  const size_t entry = 93;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    // Set where the refusal must come from a check other than the digest. Cases for a wrong total
    // length go without it, which also shows that length is judged before the digest.
    bool resealed;
    uint8_t status;
  };
  // Sizes are chosen so that one rule decides. With 65 entries the record has 109 + 51 * 65 = 3424
  // bytes, under the 4096 limit, so the count itself is refused. A count of 2 would need 211
  // bytes, but the record has 160.
  const Case cases[] = {
      {"over 4096 bytes", [](std::vector<uint8_t>& r) { r.resize(4097); }, false, 2},
      {"one byte", [](std::vector<uint8_t>& r) { r.resize(1); }, false, 1},
      {"version 3", [](std::vector<uint8_t>& r) { r[0] = 3; }, true, 0},
      {"version 0", [](std::vector<uint8_t>& r) { r[0] = 0; }, true, 1},
      {"shorter than 109", [](std::vector<uint8_t>& r) { r.resize(108); }, false, 1},
      {"65 entries", [](std::vector<uint8_t>& r) { r[92] = 65; r.resize(109 + 51 * 65); }, true, 2},
      {"count against length", [](std::vector<uint8_t>& r) { r[92] = 2; }, true, 1},
      {"digest", [](std::vector<uint8_t>& r) { r[30] ^= 1; }, false, 3},
      {"bool above 1", [](std::vector<uint8_t>& r) { r[26] = 2; }, true, 1},
      {"settle state 3", [](std::vector<uint8_t>& r) { r[84] = 3; }, true, 1},
      {"flags above 7", [entry](std::vector<uint8_t>& r) { r[entry + 32] = 8; }, true, 1},
      {"version 1 knows one flag", [entry](std::vector<uint8_t>& r) { r[0] = 1; r[entry + 32] = 3; }, true, 1},
      {"held-back length 6", [entry](std::vector<uint8_t>& r) { r[entry + 33] = 6; }, true, 1},
      {"held back no prefix", [entry](std::vector<uint8_t>& r) { r[entry + 35] = 'x'; }, true, 1},
      {"zero client", [entry](std::vector<uint8_t>& r) { std::memset(&r[entry], 0, 16); }, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record = good;
    c.change(record);
    // Without a new digest an altered byte would end in status 3, and the rule under test would
    // not show.
    if (c.resealed) resealSettleRecord(record);
    const DecodedSettleTracker decoded = decodeSettleTrackerRecord(record);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.status, c.status);
  }
}

TEST(SettleTrackerRecord, TrackerRules) {
  struct Case {
    const char* name;
    std::function<void(SettleTracker&)> change;
    bool valid;
  };
  // A deadline is a time plus its period and must fit in 64 bits: UINT64_MAX - 5 plus the quiet
  // period of 200000 does not. The same time is accepted once the change is untracked, because
  // that sum is then not in force. Values that are marked unknown must be zero, including their
  // time.
  const Case cases[] = {
      {"as it is", [](SettleTracker&) {}, true},
      {"fresh", [](SettleTracker& t) { t = SettleTracker{}; }, true},
      {"size unknown but a size time", [](SettleTracker& t) { t.sizeKnown = false; t.rows = 0; t.columns = 0; }, false},
      {"size unknown and clear",
       [](SettleTracker& t) { t.sizeKnown = false; t.rows = 0; t.columns = 0; t.sizeKnownAt = 0; }, true},
      {"size known with no rows", [](SettleTracker& t) { t.rows = 0; }, false},
      {"not updated with an output time", [](SettleTracker& t) { t.updated = false; t.readKind = 0; }, false},
      {"read kind 4", [](SettleTracker& t) { t.readKind = 4; }, false},
      {"quiet deadline overflows", [](SettleTracker& t) { t.changedAt = UINT64_MAX - 5; }, false},
      {"unchecked change may sit late",
       [](SettleTracker& t) { t.changedAt = UINT64_MAX - 5; t.changeTracked = false; }, true},
      {"output deadline overflows", [](SettleTracker& t) { t.lastOutputAt = UINT64_MAX; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleTracker tracker = busyTracker();
    c.change(tracker);
    EXPECT_EQ(tracker.isValid(), c.valid);
  }
}

TEST(ClientInputStates, ListRules) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ClientInputState>&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"two clients", [](std::vector<ClientInputState>&) {}, true},
      {"same client, other key", [](std::vector<ClientInputState>& l) { l[1].client = l[0].client; }, true},
      {"same client and key",
       [](std::vector<ClientInputState>& l) { l[1].client = l[0].client; l[1].inputKey = l[0].inputKey; }, false},
      {"65 entries", [](std::vector<ClientInputState>& l) {
         // The list starts with two entries, so 63 more make 65, one above the limit. Clients 100
         // to 162 are all new, which leaves the count as the only broken rule.
         for (uint64_t i = 0; i < 63; ++i) l.push_back(midDelimiter(100 + i, 9));
       }, false},
      {"lone CR held", [](std::vector<ClientInputState>& l) { l[0].tail.bytes = {'\r'}; l[0].tail.length = 1; }, true},
      {"quoted write at its limit", [](std::vector<ClientInputState>& l) { l[0].lastWriteLength = 65558; }, true},
      {"plain write past its limit", [](std::vector<ClientInputState>& l) {
         // The length limit depends on the paste modes: with none set 32786 is too long, while the
         // quoted case above may reach 65558.
         l[0].tail.pasteModes = 0;
         l[0].lastWriteLength = 32786;
       }, false},
      {"opened without the bracket", [](std::vector<ClientInputState>& l) { l[0].tail.bracketedMode = 0; }, false},
      {"opened and closed in one write is finished", [](std::vector<ClientInputState>& l) {
         // A write that both opens and closes the paste must be marked finished. It holds two
         // delimiters of six bytes each, so 12 is the shortest possible length, with an empty
         // paste between them.
         l[0].lastWriteClosed = true;
         l[0].finished = true;
         l[0].lastWriteLength = 12;
       }, true},
      {"both delimiters need twelve bytes", [](std::vector<ClientInputState>& l) {
         l[0].lastWriteClosed = true;
         l[0].finished = true;
         // One byte less than the two delimiters need.
         l[0].lastWriteLength = 11;
       }, false},
      {"closed unbracketed", [](std::vector<ClientInputState>& l) {
         l[0] = ClientInputState{};
         // A client of its own keeps the all-zero client from being the reason for the refusal.
         l[0].client = {5, 5};
         l[0].lastWriteClosed = true;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entries are valid and differ in client and key, so each case breaks only what it
    // changes.
    std::vector<ClientInputState> list = {midDelimiter(1, 1), midDelimiter(2, 2)};
    c.change(list);
    EXPECT_EQ(isValidClientInputList(list), c.valid);
  }
}

TEST(SettleTrackerOutput, FollowsTheCursorAndSynchronizedOutput) {
  const auto owned = std::make_unique<Terminal>();
  Terminal& terminal = *owned;
  SettleTracker tracker;
  tracker.noteOutput(terminal, 100, 0);
  EXPECT_TRUE(tracker.firstOutputSeen);
  EXPECT_EQ(tracker.firstOutputAt, 100u);
  EXPECT_EQ(tracker.changeState, 0);  // the cursor shows

  // The first call that finds the cursor hidden starts a change and records its time.
  terminal.modes.cursorVisible = 0;
  terminal.modes.cursorHideCount = 1;
  tracker.noteOutput(terminal, 200, 1);
  EXPECT_EQ(tracker.changeState, 1);
  EXPECT_EQ(tracker.changedAt, 200u);
  tracker.noteOutput(terminal, 300, 0);
  EXPECT_EQ(tracker.changedAt, 200u);  // the same hiding goes on
  // The cursor is hidden at both calls, and only the higher hide count tells that a new hiding
  // began. The change time therefore moves from 200 to 400.
  terminal.modes.cursorHideCount = 2;
  tracker.noteOutput(terminal, 400, 0);
  EXPECT_EQ(tracker.changedAt, 400u);

  // Seeing synchronized output on does not settle the tracker. The next call, which finds it off
  // again, does.
  terminal.modes.synchronizedOutput = 1;
  tracker.noteOutput(terminal, 500, 0);
  EXPECT_FALSE(tracker.settled);
  terminal.modes.synchronizedOutput = 0;
  tracker.noteOutput(terminal, 600, 0);
  EXPECT_TRUE(tracker.settled);
  EXPECT_EQ(tracker.firstOutputAt, 100u);
  EXPECT_EQ(tracker.lastOutputAt, 600u);
  EXPECT_TRUE(tracker.isValid());
}

// Goes from paste state to input state and back, with different numbers in the two identities so
// that a mix-up would show.
TEST(ClientInputStates, PasteStatesConvertBothWays) {
  PasteState paste;
  paste.clientIdentity = {11, 12};
  paste.inputKey = {13, 14};
  paste.bracketOpen = 1;
  paste.bracketedMode = 1;
  paste.pasteModes = pasteModesOf(0, 1);
  // Three bytes of a possible closing delimiter, with zeros after the held length.
  paste.pendingTail = {0x1B, '[', '2', 0, 0};
  paste.pendingLength = 3;
  paste.lastWriteLength = 40;
  paste.lastWriteOpened = 1;
  const ClientInputState state = clientInputStateOf(paste);
  // The list check takes a span, so a single state is passed as a list of one.
  EXPECT_TRUE(isValidClientInputList({&state, 1}));
  const PasteState back = pasteStateOf(state);
  EXPECT_EQ(back.clientIdentity, paste.clientIdentity);
  EXPECT_EQ(back.inputKey, paste.inputKey);
  EXPECT_EQ(back.pendingTail, paste.pendingTail);
  EXPECT_EQ(back.pendingLength, 3);
  EXPECT_EQ(back.pasteModes, paste.pasteModes);
  EXPECT_EQ(back.lastWriteOpened, 1);
  // The record keeps the mode flags as flags.
  const std::vector<uint8_t> record = encodeSettleTrackerRecord(SettleTracker{}, std::vector<ClientInputState>{state});
  // The flags follow 32 bytes of the first entry, which starts at 93. The expected value is 5,
  // within the three bits a record may set.
  EXPECT_EQ(record[93 + 32], 1 | 4);
}

// Each case starts from a default tracker and sets only the windows it needs. The clock stands at
// 1000 in all of them.
TEST(SettleTrackerDeadline, TheEarliestWindowInForceStillAhead) {
  struct Case {
    const char* name;
    std::function<void(SettleTracker&)> set;
    std::optional<uint64_t> due;
  };
  const std::vector<Case> cases = {
      {"nothing seen", [](SettleTracker&) {}, std::nullopt},
      {"quiet after the first output",
       [](SettleTracker& t) {
         // 900 + 300 = 1200. The size period is left at its default and adds no later candidate
         // that could win.
         t.firstOutputSeen = true;
         t.firstOutputAt = 900;
         t.quietPeriod = 300;
       },
       1200},
      {"the size window after the first output is earlier",
       [](SettleTracker& t) {
         // The windows end at 1200 and 1050, and the earlier one wins. After the first output the
         // size period counts even though sizePeriodUsed is not set.
         t.firstOutputSeen = true;
         t.firstOutputAt = 900;
         t.quietPeriod = 300;
         t.sizePeriod = 150;
       },
       1050},
      {"a size window counts only when used",
       [](SettleTracker& t) {
         // The window would end at 1050, but after a known size it needs sizePeriodUsed as well.
         t.sizeKnown = true;
         t.sizeKnownAt = 1000;
         t.sizePeriod = 50;
       },
       std::nullopt},
      {"a used size window",
       [](SettleTracker& t) {
         t.sizeKnown = t.sizePeriodUsed = true;
         t.sizeKnownAt = 1000;
         t.sizePeriod = 50;
       },
       1050},
      {"output period after the last output",
       [](SettleTracker& t) {
         t.updated = true;
         t.lastOutputAt = 990;
         t.outputPeriod = 20;
       },
       1010},
      {"a change counts only while tracked",
       [](SettleTracker& t) {
         // Would give 1005 if the change were tracked, as in the next case.
         t.changeState = 1;
         t.changedAt = 1000;
         t.quietPeriod = 5;
       },
       std::nullopt},
      {"a tracked change",
       [](SettleTracker& t) {
         t.changeState = 1;
         t.changeTracked = true;
         t.changedAt = 1000;
         t.quietPeriod = 5;
       },
       1005},
      {"a window that ended is no deadline",
       [](SettleTracker& t) {
         // 900 + 100 is exactly the clock's 1000, so a deadline must lie strictly ahead.
         t.updated = true;
         t.lastOutputAt = 900;
         t.outputPeriod = 100;
       },
       std::nullopt},
      {"a sum past the clock's end never comes",
       [](SettleTracker& t) {
         // The sum would wrap round to 89. It must count as no deadline, not as a time.
         t.updated = true;
         t.lastOutputAt = UINT64_MAX - 10;
         t.outputPeriod = 100;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SettleTracker tracker;
    c.set(tracker);
    EXPECT_EQ(tracker.nextDeadline(1000), c.due) << c.name;
  }
}

}  // namespace
}  // namespace talvenrik
