/*
 * Checks the HBTG blob, which carries a host's settings, defaults, event journal, attention inbox
 * and session bookkeeping to its successor. The settings travel as a record encoded beforehand and
 * come back as bytes in the decoder's result, while the other members are read into GeneralTables.
 * Builders make a valid sample, the comparison helpers check ring and inbox entry by entry, and
 * the edge tests change the tables or the finished bytes and expect a status of 0 to 3 as for the
 * consent blob. One test covers fitHbtgCap, which empties the oldest journal texts until the blob
 * fits.
 */
#include "handover/host_tables/general_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record_codec.h"
#include "handover/host_tables/settings_fields.h"
#include "host_table_blob_support.h"

namespace talvenrik {
namespace {

// One theme, one profile and one key binding, so that none of these lists is empty in the settings
// record.
Settings hbtgSettings() {
  Settings s;
  s.font_family = "Iosevka";
  ThemeEntry theme;
  theme.name = "dusk";
  theme.is_dark = true;
  s.themes.push_back(theme);
  ProfileEntry profile;
  profile.name = "work";
  profile.font_size = 13.5;
  s.profiles.push_back(profile);
  s.keyBindings.push_back({"cmd+t", "new_tab"});
  return s;
}

// Writes n as lower-case hex into the last 16 of 32 characters and leaves the first 16 at '0'.
std::string paneIdOf(uint64_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string id(32, '0');
  // Nibble i, counted from the lowest, lands at position 31 - i: for n = 26 the last two
  // characters are '1' and 'a'.
  for (int i = 0; i < 16; ++i) id[31 - i] = kDigits[(n >> (4 * i)) & 0xF];
  return id;
}

// A ring of `capacity` slots after `events` events with texts of `textBytes`.
EventLog ringOf(std::size_t capacity, uint64_t events, std::size_t textBytes) {
  EventLog ring(capacity);
  for (uint64_t i = 0; i < events; ++i) {
    EventLogEntry entry;
    // The remainders keep each field in its accepted range: kinds start at 1 because 0 is refused
    // in a used slot, sessions run from 1 to 7, states from 0 to 5 and flags are 0 or 1.
    entry.kind = static_cast<uint8_t>(1 + i % kEventKindLast);
    entry.session = static_cast<uint32_t>(i % 7 + 1);
    entry.pane = 3;
    entry.state = static_cast<uint8_t>(i % 6);
    entry.flag = static_cast<uint8_t>(i % 2);
    entry.value = i * 3;
    entry.text.assign(textBytes, static_cast<char>('a' + i % 26));
    entry.detail.assign(textBytes, 'd');
    // The entry's sequence is not set here; numbering is left to the append. Once the ring is
    // full, each further event takes the place of the oldest.
    appendEventEntry(ring, std::move(entry));
  }
  return ring;
}

AttentionInbox inboxOf(std::size_t events) {
  AttentionInbox inbox;
  inbox.epoch = 42;
  // Three more events go in than asked for. With the full capacity requested, the oldest three are
  // pushed out, which gives an inbox that has already dropped events.
  for (std::size_t i = 0; i < events + 3; ++i) {
    AttentionEvent event;
    event.createdUnixMilliseconds = 1700000000000 + i;
    event.paneID = paneIdOf(i + 1);
    event.sessionID = 5;
    event.title = std::string(kAttentionTitleLimit, 't');
    event.body = std::string(kAttentionBodyLimit, 'b');
    // An event carries either a status id or a notification id; one with both is refused. The
    // texts have their full permitted length, so a full inbox is also about as large as it can
    // get.
    if (i % 2 == 0) event.statusID = std::string(kAttentionStatusIdLimit, 's');
    else event.notificationID = std::string(kAttentionNotificationIdLimit, 'n');
    event.occasion = static_cast<uint8_t>(i % 3);
    event.current = i % 2 == 0;
    inbox.insert(std::move(event));
  }
  return inbox;
}

// The valid base for the edge cases, which reach into it by index: they need used slots at the
// front of the journal, a free slot at its end and at least two inbox events.
GeneralTables sampleGeneralTables(std::size_t journalEvents = 20, std::size_t inboxEvents = 3) {
  GeneralTables t;
  t.settings = hbtgSettings();
  t.defaultShell = "/bin/zsh";
  t.hostName = "workstation";
  t.homeDirectory = "/home/ada";
  t.defaultColumns = 132;
  t.defaultRows = 43;
  // The ring has all its slots whatever the number of events. With the default 20 events, slots 20
  // onward are free.
  t.journal = ringOf(kEventLogCapacity, journalEvents, 100);
  t.inbox = inboxOf(inboxEvents);
  t.sessionInventoryRevision = 6;
  t.inboxPath = "/home/ada/.talvenrik/host-0123.sock.background-events";
  t.inboxPersistDeadline = 900;
  t.inboxWrittenRevision = 4;
  t.inboxPersistent = true;
  t.deliveredEventCount = 19;
  t.nextCompactionTime = 1234;
  t.lastCompactedSession = 3;
  t.workspacesToRecheck = {2, 9};
  // One pending end, of session 4 and pane {1, 2}; the edge cases refuse it once either the
  // session or the pane is zero.
  t.pendingSessionEnds = {{4, {1, 2}}};
  t.hadSession = true;
  return t;
}

std::vector<uint8_t> settingsRecordOf(const Settings& settings) {
  const VersionedRecordBytes record = encodeVersionedRecord(settings, RecordLimits{});
  // ASSERT cannot be used in a function that returns a value, so a failed encoding is recorded and
  // the test goes on.
  EXPECT_TRUE(record.ok);
  return record.bytes;
}

// Takes the settings as ready bytes, so a caller can send back the record it received or one of an
// arbitrary size. An empty result means the blob did not fit under kHbtgCap.
std::vector<uint8_t> hbtgOf(const GeneralTables& t, std::span<const uint8_t> settings) {
  return closedBlob([&](HandoverWriter& w) { encodeHbtg(w, t, settings); }, kHbtgCap);
}

std::vector<uint8_t> hbtgOf(const GeneralTables& t) { return hbtgOf(t, settingsRecordOf(t.settings)); }

BlobReadResult checkHbtg(std::span<const uint8_t> bytes) { return decodeHbtg(bytes, nullptr).result; }

// Encodes again with the settings bytes the decoder handed back, not from t.settings, so the
// result depends on this blob's own reader and writer alone. Refused bytes give an empty vector.
std::vector<uint8_t> hbtgRoundTrip(std::span<const uint8_t> bytes) {
  GeneralTables t;
  const HbtgReadResult read = decodeHbtg(bytes, &t);
  if (!read.result.ok()) return {};
  const std::vector<uint8_t> settings(read.settingsRecord.begin(), read.settingsRecord.end());
  return hbtgOf(t, settings);
}

// Compares the slots by position, free ones included, so the ring must arrive with the same layout
// and not just with the same events in order.
void expectSameRing(const EventLog& a, const EventLog& b) {
  EXPECT_EQ(a.head, b.head);
  EXPECT_EQ(a.used, b.used);
  EXPECT_EQ(a.nextSequence, b.nextSequence);
  ASSERT_EQ(a.slots.size(), b.slots.size());
  for (std::size_t i = 0; i < a.slots.size(); ++i) {
    const EventLogEntry& x = a.slots[i];
    const EventLogEntry& y = b.slots[i];
    // One ASSERT for the whole slot stops at the first difference, instead of reporting thousands
    // of slots after a shift.
    ASSERT_TRUE(x.sequence == y.sequence && x.kind == y.kind && x.session == y.session && x.pane == y.pane &&
                x.code == y.code && x.state == y.state && x.flag == y.flag && x.value == y.value &&
                x.text == y.text && x.detail == y.detail)
        << "slot " << i;
  }
}

void expectSameInbox(const AttentionInbox& a, const AttentionInbox& b) {
  EXPECT_EQ(a.epoch, b.epoch);
  // These counters are compared besides the events, because the order rules for events are checked
  // against them.
  EXPECT_EQ(a.latest, b.latest);
  EXPECT_EQ(a.droppedThrough, b.droppedThrough);
  EXPECT_EQ(a.changes, b.changes);
  ASSERT_EQ(a.events.size(), b.events.size());
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const AttentionEvent& x = a.events[i];
    const AttentionEvent& y = b.events[i];
    ASSERT_TRUE(x.sequence == y.sequence && x.createdUnixMilliseconds == y.createdUnixMilliseconds &&
                x.paneID == y.paneID && x.sessionID == y.sessionID && x.title == y.title && x.body == y.body &&
                x.statusID == y.statusID && x.notificationID == y.notificationID && x.occasion == y.occasion &&
                x.current == y.current)
        << "event " << i;
  }
}

// The host of an ordinary day: a full journal of commands and titles and a
// full inbox travel whole.
TEST(HbtgBlob, AFullJournalAndInboxTravel) {
  // 4196 events in 4096 slots overwrite the first 100, so the oldest event sits in slot 100 and
  // the ring wraps. The journal's texts come to 4096 times 200, or 819200 bytes, which leaves room
  // for the inbox below the cap of 0x200000.
  const GeneralTables tables = sampleGeneralTables(kEventLogCapacity + 100, kAttentionInboxCapacity);
  ASSERT_EQ(tables.journal.used, kEventLogCapacity);
  ASSERT_EQ(tables.inbox.events.size(), kAttentionInboxCapacity);
  // The input is checked before encoding, so the same checks after decoding can fail only through
  // the blob.
  ASSERT_TRUE(isWellFormedEventRing(tables.journal, kEventLogCapacity));
  ASSERT_TRUE(isWellFormedIdTable(tables.inbox));
  const std::vector<uint8_t> settings = settingsRecordOf(tables.settings);
  const std::vector<uint8_t> blob = hbtgOf(tables, settings);
  ASSERT_FALSE(blob.empty());
  EXPECT_LE(blob.size(), kHbtgCap);

  GeneralTables read;
  const HbtgReadResult result = decodeHbtg(blob, &read);
  ASSERT_EQ(result.result.value, BlobReadResult::kDone);
  // The settings record must come back byte for byte; decoding it afterwards shows that it is
  // still readable as settings.
  EXPECT_EQ(std::vector<uint8_t>(result.settingsRecord.begin(), result.settingsRecord.end()), settings);
  const DecodedSettings decoded = decodeVersionedRecord(result.settingsRecord, RecordLimits{});
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.settings, tables.settings);
  expectSameRing(read.journal, tables.journal);
  expectSameInbox(read.inbox, tables.inbox);
  EXPECT_TRUE(isWellFormedEventRing(read.journal, kEventLogCapacity));
  EXPECT_TRUE(isWellFormedIdTable(read.inbox));
  EXPECT_EQ(hbtgOf(read, settings), blob);
}

// A journal of 4096 events with texts as long as the host keeps them passes
// the blob's cap: the texts of the oldest events are left out until it fits,
// the ring and the newest texts whole; a journal that fits is untouched.
TEST(HbtgBlob, TheOldestJournalTextsGoUntilTheBlobFits) {
  // The shorter length covers the journal that fits and must stay as it is, the longer one the
  // journal that has to lose texts.
  for (const std::size_t textBytes : {std::size_t{100}, kEventTextLimit}) {
    SCOPED_TRACE(std::to_string(textBytes) + " bytes of text and detail per event");
    GeneralTables tables = sampleGeneralTables(kEventLogCapacity + 100, kAttentionInboxCapacity);
    tables.journal = ringOf(kEventLogCapacity, kEventLogCapacity + 100, textBytes);
    const GeneralTables before = tables;
    const std::vector<uint8_t> settings = settingsRecordOf(tables.settings);
    // Encoding before the fit records whether anything has to go, which the count returned by the
    // fit is then held to.
    const bool fitted = !hbtgOf(tables, settings).empty();
    // Texts as long as the host keeps them do not fit as they are.
    EXPECT_EQ(fitted, textBytes < kEventTextLimit);
    // Changes the tables in place and returns how many events lost their texts; 0 means the blob
    // fitted already.
    const std::size_t emptied = fitHbtgCap(tables, settings);
    EXPECT_EQ(emptied == 0, fitted);
    const std::vector<uint8_t> blob = hbtgOf(tables, settings);
    ASSERT_FALSE(blob.empty()) << "over the cap after fitting";
    ASSERT_EQ(checkHbtg(blob).value, BlobReadResult::kDone);
    // Only the oldest texts went, and only as many as needed.
    const EventLog& ring = tables.journal;
    for (uint64_t i = 0; i < ring.used; ++i) {
      // Walks from the oldest event to the newest. With the head at slot 100, i = 0 is slot 100
      // and i = 3996 wraps round to slot 0.
      const std::size_t at = (ring.head + i) % ring.slots.size();
      const EventLogEntry& now = ring.slots[at];
      const EventLogEntry& was = before.journal.slots[at];
      EXPECT_EQ(now.sequence, was.sequence);
      // Each event starts with a text that is not empty, so an empty one marks an event the fit
      // has touched. These must be exactly the first ones, without a gap.
      EXPECT_EQ(now.text.empty(), i < emptied) << i;
      if (i >= emptied) {
        EXPECT_EQ(now.text, was.text);
      }
    }
    if (emptied != 0) {
      // Proves that the fit stops in time: a second copy is fitted the same way, then the newest
      // of the emptied events gets its text and detail back. That blob must be over the cap again.
      GeneralTables oneLess = before;
      ASSERT_EQ(fitHbtgCap(oneLess, settings), emptied);
      // The events emptied are numbers 0 to emptied - 1 counted from the head, so this is the last
      // one to go. The subtraction needs emptied to be above 0, which the condition around it
      // ensures.
      EventLogEntry& last = oneLess.journal.slots[(ring.head + emptied - 1) % ring.slots.size()];
      last.text = before.journal.slots[(ring.head + emptied - 1) % ring.slots.size()].text;
      last.detail = before.journal.slots[(ring.head + emptied - 1) % ring.slots.size()].detail;
      EXPECT_TRUE(hbtgOf(oneLess, settings).empty()) << "one text fewer left out would not fit";
    }
  }
}

TEST(HbtgBlob, EveryMemberReadsBack) {
  const GeneralTables tables = sampleGeneralTables();
  // The blob starts with version 1, low byte first, and the four letters of the tag.
  const std::vector<uint8_t> blob = hbtgOf(tables);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 6), (std::vector<uint8_t>{1, 0, 'H', 'B', 'T', 'G'}));
  GeneralTables read;
  ASSERT_TRUE(decodeHbtg(blob, &read).result.ok());
  EXPECT_EQ(read.defaultShell, tables.defaultShell);
  EXPECT_EQ(read.hostName, tables.hostName);
  EXPECT_EQ(read.homeDirectory, tables.homeDirectory);
  EXPECT_EQ(read.defaultColumns, 132u);
  EXPECT_EQ(read.defaultRows, 43u);
  expectSameRing(read.journal, tables.journal);
  expectSameInbox(read.inbox, tables.inbox);
  EXPECT_EQ(read.sessionInventoryRevision, 6u);
  EXPECT_EQ(read.inboxPath, tables.inboxPath);
  EXPECT_EQ(read.inboxPersistDeadline, 900u);
  EXPECT_EQ(read.inboxWrittenRevision, 4u);
  EXPECT_TRUE(read.inboxPersistent);
  EXPECT_EQ(read.deliveredEventCount, 19u);
  EXPECT_EQ(read.nextCompactionTime, 1234u);
  EXPECT_EQ(read.lastCompactedSession, 3u);
  EXPECT_EQ(read.workspacesToRecheck, tables.workspacesToRecheck);
  EXPECT_EQ(read.pendingSessionEnds, tables.pendingSessionEnds);
  EXPECT_TRUE(read.hadSession);
}

TEST(HbtgBlob, PrefixesAndChangedBytesAreRefused) {
  GeneralTables small = sampleGeneralTables(3, 1);
  // Six events in four slots make a ring that has wrapped while staying tiny, where the sample's
  // ring alone has 4096 slots.
  small.journal = ringOf(4, 6, 3);
  small.inbox.events.resize(0);
  small.inbox = inboxOf(0);
  // Keeps only the newest event, whose number still equals the inbox's latest, as the decoder
  // demands.
  small.inbox.events.erase(small.inbox.events.begin(), small.inbox.events.end() - 1);
  // The events just erased now have to count as dropped, so the mark moves up to the number right
  // before the one that is left.
  small.inbox.droppedThrough = small.inbox.events.front().sequence - 1;
  for (AttentionEvent& e : small.inbox.events) e.body = "b";
  small.settings = Settings{};
  expectDamageRefused(hbtgOf(small), checkHbtg, hbtgRoundTrip);
}

TEST(HbtgBlob, EdgeCasesGiveTheirStatus) {
  struct Case {
    const char* name;
    void (*change)(GeneralTables&);
    uint16_t result;
  };
  // A wrong value or a broken relation gives 1, a text, list or ring over its size gives 2, even
  // for a pane id one character too long. Relations matter as much as ranges: raising the
  // journal's count from 20 to 21 makes a free slot count as used, and an empty ring must have its
  // head at 0.
  const Case cases[] = {
      {"columns 0", [](GeneralTables& t) { t.defaultColumns = 0; }, 1},
      {"rows 1025", [](GeneralTables& t) { t.defaultRows = 1025; }, 1},
      {"sizes 1 and 1024", [](GeneralTables& t) { t.defaultColumns = 1; t.defaultRows = 1024; }, BlobReadResult::kDone},
      {"4097 slots", [](GeneralTables& t) { t.journal = ringOf(4097, 0, 0); }, 2},
      {"no slot", [](GeneralTables& t) { t.journal.slots.clear(); }, 1},
      {"empty ring", [](GeneralTables& t) { t.journal = ringOf(16, 0, 0); }, BlobReadResult::kDone},
      {"empty ring with head 5", [](GeneralTables& t) { t.journal = ringOf(16, 0, 0); t.journal.head = 5; }, 1},
      {"full ring whose head is the last slot",
       [](GeneralTables& t) { t.journal = ringOf(kEventLogCapacity, 2 * kEventLogCapacity - 1, 4); },
       BlobReadResult::kDone},
      {"count off by one", [](GeneralTables& t) { t.journal.used += 1; }, 1},
      {"next sequence 0", [](GeneralTables& t) { t.journal = ringOf(4, 0, 0); t.journal.nextSequence = 0; }, 1},
      {"free slot with code 0", [](GeneralTables& t) { t.journal.slots.back().code = 0; }, 1},
      {"used slot of kind 0", [](GeneralTables& t) { t.journal.slots[0].kind = 0; }, 1},
      {"kind 13", [](GeneralTables& t) { t.journal.slots[0].kind = 13; }, 1},
      {"state 6", [](GeneralTables& t) { t.journal.slots[0].state = 6; }, 1},
      {"flag 2", [](GeneralTables& t) { t.journal.slots[0].flag = 2; }, 1},
      {"sequence out of turn", [](GeneralTables& t) { t.journal.slots[1].sequence += 1; }, 1},
      {"journal text of 1024 bytes",
       [](GeneralTables& t) { t.journal.slots[0].text.assign(1024, 'x'); }, BlobReadResult::kDone},
      {"journal text of 1025 bytes", [](GeneralTables& t) { t.journal.slots[0].detail.assign(1025, 'x'); }, 2},
      {"inbox epoch 0", [](GeneralTables& t) { t.inbox.epoch = 0; }, 1},
      {"no events, dropped below latest",
       [](GeneralTables& t) {
         t.inbox.events.clear();
         // With no events left, everything up to the latest number must have been dropped, so a
         // mark one lower leaves a number unaccounted for and is refused. The next case sets both
         // equal and passes.
         t.inbox.droppedThrough = t.inbox.latest - 1;
       },
       1},
      {"no events, dropped through latest",
       [](GeneralTables& t) {
         t.inbox.events.clear();
         t.inbox.droppedThrough = t.inbox.latest;
       },
       BlobReadResult::kDone},
      {"newest event below latest", [](GeneralTables& t) { t.inbox.latest += 1; }, 1},
      {"events out of order", [](GeneralTables& t) { std::swap(t.inbox.events[0], t.inbox.events[1]); }, 1},
      {"upper-case pane id", [](GeneralTables& t) { t.inbox.events[0].paneID[31] = 'A'; }, 1},
      {"pane id of 33 bytes", [](GeneralTables& t) { t.inbox.events[0].paneID += '0'; }, 2},
      {"event of session 0", [](GeneralTables& t) { t.inbox.events[0].sessionID = 0; }, 1},
      {"question and notification",
       [](GeneralTables& t) { t.inbox.events[0].statusID = "s"; t.inbox.events[0].notificationID = "n"; }, 1},
      {"occasion 3", [](GeneralTables& t) { t.inbox.events[0].occasion = 3; }, 1},
      {"body of 2049 bytes", [](GeneralTables& t) { t.inbox.events[0].body.assign(2049, 'b'); }, 2},
      {"257 events",
       [](GeneralTables& t) {
         // Copies of one event would share its number, so they are renumbered from 1 to 257, with
         // nothing dropped and 257 as the latest. That keeps the order rules satisfied and leaves
         // the count as the only thing wrong.
         t.inbox.events.resize(257, t.inbox.events[0]);
         for (std::size_t i = 0; i < 257; ++i) t.inbox.events[i].sequence = i + 1;
         t.inbox.droppedThrough = 0;
         t.inbox.latest = 257;
       },
       2},
      {"changes spent", [](GeneralTables& t) { t.inbox.changes = UINT64_MAX; }, 1},
      {"inventory revision 0 of a host without sessions",
       [](GeneralTables& t) { t.sessionInventoryRevision = 0; }, BlobReadResult::kDone},
      {"inventory revision spent", [](GeneralTables& t) { t.sessionInventoryRevision = UINT64_MAX; }, 1},
      {"workspace 0 to recheck", [](GeneralTables& t) { t.workspacesToRecheck.push_back(0); }, 1},
      {"257 workspaces to recheck", [](GeneralTables& t) { t.workspacesToRecheck.assign(257, 1); }, 2},
      {"pending end of a zero pane", [](GeneralTables& t) { t.pendingSessionEnds[0].pane = {}; }, 1},
      {"pending end of session 0", [](GeneralTables& t) { t.pendingSessionEnds[0].session = 0; }, 1},
      {"257 pending ends", [](GeneralTables& t) { t.pendingSessionEnds.assign(257, {1, {1, 1}}); }, 2},
  };
  for (const Case& c : cases) {
    GeneralTables tables = sampleGeneralTables();
    c.change(tables);
    const std::vector<uint8_t> blob = hbtgOf(tables);
    // The broken tables must still produce a blob; otherwise the decoder would be judging an empty
    // input instead of the change.
    ASSERT_FALSE(blob.empty()) << c.name;
    EXPECT_EQ(checkHbtg(blob).value, c.result) << c.name;
    GeneralTables read;
    // Decoding into tables must give the same status as the check without a target.
    EXPECT_EQ(decodeHbtg(blob, &read).result.value, c.result) << c.name;
  }
}

TEST(HbtgBlob, FrameEdgesGiveTheirStatus) {
  const GeneralTables tables = sampleGeneralTables();
  const std::vector<uint8_t> good = hbtgOf(tables);
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    uint16_t result;
  };
  // The blobs of zeros show the order of the checks: one byte over the cap gives 2 whatever the
  // content, while at exactly the cap the content is looked at and gives 1. The oversized settings
  // record sits in a blob that is itself under the cap, so its 2 comes from the record's own
  // limit.
  std::vector<Case> cases = {
      {"version 2", good, 0},
      {"flipped bit in a text", good, 3},
      {"byte after the digest", good, 1},
      {"0x200001 bytes", std::vector<uint8_t>(kHbtgCap + 1, 0), 2},
      {"0x200000 bytes", std::vector<uint8_t>(kHbtgCap, 0), 1},
      {"settings record of 0x100001 bytes",
       hbtgOf(tables, std::vector<uint8_t>(kHbtgSettingsRecordCap + 1, 0)), 2},
  };
  // The first three cases start as copies of the good blob and are changed here by index, so they
  // have to stay at the front of the list. The flipped bit turns the '/' of "/bin/zsh" into '+',
  // which is still an ordinary character, so only the digest can give it away.
  cases[0].blob[0] = 2;
  // The first byte of the default shell's text, after the settings record.
  cases[1].blob[6 + 4 + settingsRecordOf(tables.settings).size() + 4] ^= 4;
  cases[2].blob.push_back(0);
  for (const Case& c : cases) {
    // Catches a case whose blob went over the cap while being built, above all the one with the
    // large settings record.
    ASSERT_FALSE(c.blob.empty()) << c.name;
    EXPECT_EQ(checkHbtg(c.blob).value, c.result) << c.name;
  }
}

}  // namespace
}  // namespace talvenrik
