/*
 * Checks the rules that tie clients to a pane: the bytes of the bound message, who gets or loses
 * an effect cursor slot, which viewer sets the pane's size and when, which client items are
 * pending, and which rosters can be encoded. The tests set fields directly to reach a state, then
 * call the method under test. Times are plain numbers passed in, so no test waits on a clock.
 * Several tests run as one sequence in which each step relies on the state left by those before
 * it, so reordering their lines changes what they check.
 */
#include "protocol/panes/pane_binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PaneBound, Payload) {
  Bytes out;
  // The two halves are chosen so that little-endian order writes the bytes 0 to 15 in a row: the
  // first half gives 00 to 07, the second 08 to 0f. A swapped half or byte order would show at
  // once.
  encodePaneBound(out, 1, {0x0706050403020100, 0x0f0e0d0c0b0a0908});
  Bytes expected = {0x01};
  for (uint8_t i = 0; i < 16; ++i) expected.push_back(i);
  EXPECT_EQ(out, expected);
  const PaneBound back = decodePaneBound(out);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.number, 1u);
  // An 18th byte is refused, so the length must match exactly. The zero payload checked next has
  // the right 17 bytes and fails for its content instead.
  out.push_back(0);
  EXPECT_FALSE(decodePaneBound(out).ok);
  EXPECT_FALSE(decodePaneBound(Bytes(17, 0)).ok);  // number 0
}

TEST(EffectCursorSlots, ClaimAndFind) {
  EffectCursorSlots slots;
  slots.oldest = 10;
  slots.latest = 20;
  // A zero identity in either of the first two arguments is refused, even though cursor 15 lies
  // within 10..20.
  EXPECT_EQ(slots.claim({}, {1, 1}, 15), ClaimResult::Refused);
  EXPECT_EQ(slots.claim({1, 0}, {}, 15), ClaimResult::Refused);
  EXPECT_EQ(slots.claim({1, 0}, {1, 1}, 21), ClaimResult::OutOfRange);
  EXPECT_EQ(slots.claim({1, 0}, {1, 1}, 15), ClaimResult::Claimed);
  EXPECT_EQ(slots.claim({1, 0}, {1, 1}, 15), ClaimResult::Refused);  // already holds one
  ASSERT_NE(slots.find({1, 0}), nullptr);
  EXPECT_EQ(slots.find({1, 0})->first, 15u);
  // These 63 claims join the one of holder 1 to fill all 64 slots, so holder 65 finds none.
  for (uint64_t i = 2; i <= 64; ++i) ASSERT_EQ(slots.claim({i, 0}, {1, 1}, 12), ClaimResult::Claimed);
  EXPECT_EQ(slots.claim({65, 0}, {1, 1}, 12), ClaimResult::NoFreeSlot);

  // Full, with readers whose connections ended: the one that left first
  // gives up its slot; active readers never do.
  slots.find({7, 0})->state = static_cast<uint8_t>(EffectCursorSlot::State::Detached);
  slots.find({7, 0})->detachedAt = 300;
  // Holder 5 is marked after holder 7 but carries the earlier time, 200 against 300, so it must go
  // first: detachedAt decides, not the order of these lines.
  slots.find({5, 0})->state = static_cast<uint8_t>(EffectCursorSlot::State::Detached);
  slots.find({5, 0})->detachedAt = 200;
  EXPECT_EQ(slots.claim({65, 0}, {1, 1}, 12), ClaimResult::Claimed);
  EXPECT_EQ(slots.find({5, 0}), nullptr);
  EXPECT_NE(slots.find({7, 0}), nullptr);
  EXPECT_EQ(slots.claim({66, 0}, {1, 1}, 12), ClaimResult::Claimed);
  EXPECT_EQ(slots.find({7, 0}), nullptr);
  // Both detached slots have been reused and the other holders are active, so nothing can be given
  // up.
  EXPECT_EQ(slots.claim({67, 0}, {1, 1}, 12), ClaimResult::NoFreeSlot);

  // A slot tied to a connection token frees itself once the token is gone.
  EffectCursorSlots tied;
  tied.latest = 5;
  auto token = std::make_shared<int>(0);
  ASSERT_EQ(tied.claim({9, 9}, {1, 1}, 0, token), ClaimResult::Claimed);
  EXPECT_NE(tied.find({9, 9}), nullptr);
  // The test drops its only reference here. The slot can free itself only if it keeps no share in
  // the token, so this also checks that it merely watches it. The same holder may then claim
  // again, which is refused while a slot is live.
  token.reset();
  EXPECT_EQ(tied.find({9, 9}), nullptr);
  EXPECT_EQ(tied.claim({9, 9}, {1, 1}, 0), ClaimResult::Claimed);
}

// What a client coming back gets: its place, its effects from its cursor
// (or from the place's first kept one when it names less); no place when it
// was taken or is another client's; a cursor past what the place was sent
// is refused.
TEST(EffectCursorSlots, ComebackTerms) {
  using Terms = Comeback::Terms;
  struct Case {
    const char* name;
    U128 holder;
    U128 stream;
    uint64_t cursor;
    Terms terms;
    uint64_t resumedAt;
  };
  const Case cases[] = {
      {"within its place", {1, 0}, {1, 1}, 14, Terms::ItsPlace, 14},
      {"at its first", {1, 0}, {1, 1}, 12, Terms::ItsPlace, 12},
      {"at its last", {1, 0}, {1, 1}, 15, Terms::ItsPlace, 15},
      {"saw nothing", {1, 0}, {1, 1}, 0, Terms::ItsPlace, 12},
      {"before its first", {1, 0}, {1, 1}, 11, Terms::ItsPlace, 12},
      {"past its last", {1, 0}, {1, 1}, 16, Terms::PastEmitted, 16},
      {"another client's place", {1, 0}, {2, 2}, 14, Terms::ThePaneWhole, 0},
      {"no client identity", {1, 0}, {}, 14, Terms::ThePaneWhole, 0},
      {"no place", {3, 0}, {1, 1}, 14, Terms::ThePaneWhole, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectCursorSlots slots;
    slots.oldest = 10;
    slots.latest = 20;
    ASSERT_EQ(slots.claim({1, 0}, {1, 1}, 12), ClaimResult::Claimed);
    // The claim set the place's first to 12, so it now covers 12..15. The log itself reaches 20,
    // so cursor 16 is refused because of what this place was sent, not because of the log's end.
    // Cursors 0 and 11 are raised to 12.
    slots.find({1, 0})->last = 15;
    const Comeback back = slots.comeback(c.holder, c.stream, c.cursor);
    EXPECT_EQ(back.terms, c.terms);
    // Rows that get the whole pane stop here; their resumedAt is not compared. A cursor past the
    // last one still returns the place and the cursor as given.
    if (c.terms == Terms::ThePaneWhole) continue;
    EXPECT_EQ(back.cursor, c.resumedAt);
    EXPECT_EQ(back.place, slots.find({1, 0}));
  }
}

// Letting every place go keeps who left first first: the places let go of
// before keep their times, the held ones and those of unknown time take
// `now`, and a full pane then gives up the place let go of longest ago.
TEST(EffectCursorSlots, LettingAllGoKeepsTheOrder) {
  EffectCursorSlots slots;
  slots.latest = 5;
  for (uint64_t i = 1; i <= 64; ++i) ASSERT_EQ(slots.claim({i, 0}, {1, 1}, 5), ClaimResult::Claimed);
  const auto letGo = [&](uint64_t holder, uint64_t at) {
    slots.find({holder, 0})->state = static_cast<uint8_t>(EffectCursorSlot::State::Detached);
    slots.find({holder, 0})->detachedAt = at;
  };
  // Holder 1 leaves at 999 and holder 62 at 938, so the order of leaving is the reverse of the
  // order of claiming, and eviction by slot order would fail below.
  for (uint64_t i = 1; i <= 62; ++i) letGo(i, 1000 - i);  // the later claimed, the earlier gone
  letGo(63, kLetGoUnknown);
  slots.letGoAll(5000);  // holder 64 was still held
  for (uint64_t i = 1; i <= 64; ++i) {
    EXPECT_EQ(slots.find({i, 0})->state, static_cast<uint8_t>(EffectCursorSlot::State::Detached));
  }
  EXPECT_EQ(slots.find({62, 0})->detachedAt, 938u);
  EXPECT_EQ(slots.find({63, 0})->detachedAt, 5000u);
  EXPECT_EQ(slots.find({64, 0})->detachedAt, 5000u);
  // The eight newcomers push out holders 62 down to 55, one each. Holders 63 and 64, stamped 5000,
  // now count as the last to leave.
  for (uint64_t newer = 65; newer <= 72; ++newer) {
    ASSERT_EQ(slots.claim({newer, 0}, {1, 1}, 5), ClaimResult::Claimed);
    EXPECT_EQ(slots.find({62 - (newer - 65), 0}), nullptr) << newer;
  }
  EXPECT_NE(slots.find({1, 0}), nullptr);
  EXPECT_NE(slots.find({64, 0}), nullptr);
}

TEST(PaneViewerSet, EvictionSparesTheDriver) {
  PaneViewerSet set;
  // The driver has the oldest update time, 1, so eviction by age alone would remove it. It is the
  // only viewer here with a size, which makes it the driver.
  ViewerEntry& driver = set.update({1, 0}, false, 1);
  driver.hasViewportSize = true;
  driver.viewportSize = packSize(24, 80);
  driver.viewportSizeTime = 5;
  for (uint64_t i = 2; i <= 64; ++i) set.update({i, 0}, false, 100 + i);
  ASSERT_EQ(set.viewers.size(), 64u);
  set.update({65, 0}, false, 1000);
  ASSERT_EQ(set.viewers.size(), 64u);
  EXPECT_EQ(set.viewers[0].identity, (U128{1, 0}));  // the driver stays
  // Viewer 2, updated at 102, was the oldest of the rest. Finding viewer 3 at index 1 also shows
  // that removal keeps the order of the others.
  EXPECT_EQ(set.viewers[1].identity, (U128{3, 0}));  // the oldest other went
}

// One time serves as both the update time and the size time, and the width is fixed at 80, so
// viewers made here differ in size by their rows only.
ViewerEntry& viewer(PaneViewerSet& set, uint64_t id, bool passive, uint64_t sizeTime, uint16_t rows) {
  ViewerEntry& e = set.update({id, 0}, passive, sizeTime);
  e.hasViewportSize = true;
  e.viewportSize = packSize(rows, 80);
  e.viewportSizeTime = sizeTime;
  return e;
}

TEST(PaneViewerSet, DriverAndSize) {
  PaneViewerSet set;
  set.minimumInterval = 50;
  // This viewer has the newest size and the focus, so it would win on either count if passive
  // viewers were not left out.
  viewer(set, 1, true, 900, 10).focused = true;  // passive: never drives
  viewer(set, 2, false, 100, 20);
  viewer(set, 3, false, 200, 30);
  EXPECT_EQ(set.pickDriver()->identity, (U128{3, 0}));  // the newest size, none focused
  ViewerEntry& two = set.viewers[1];
  two.focused = true;
  two.focusTime = 7;
  set.viewers[2].focused = true;
  set.viewers[2].focusTime = 9;
  EXPECT_EQ(set.pickDriver()->identity, (U128{3, 0}));  // the later focus
  // Viewer 2 now has the later focus, 7 against 6, and wins although its size is older, 100
  // against 200: among focused viewers the focus time comes before the size time.
  set.viewers[2].focusTime = 6;
  EXPECT_EQ(set.pickDriver()->identity, (U128{2, 0}));

  // The first size is taken at once, since there is no earlier change to wait for. It starts the
  // interval: 1020 is 20 after it and too soon, while 1050 is exactly 50 after it and allowed.
  const auto first = set.chooseSize(1000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, packSize(20, 80));
  EXPECT_FALSE(set.chooseSize(1001).has_value());  // unchanged
  two.viewportSize = packSize(21, 80);
  EXPECT_FALSE(set.chooseSize(1020).has_value());  // within the interval
  EXPECT_TRUE(set.chooseSize(1050).has_value());
  set.hasExplicitSize = true;
  // The explicit size replaces the driver's, and 2000 is well past the interval that began at
  // 1050, so only the choice of size is tested.
  set.explicitSize = packSize(5, 5);
  const auto explicitSize = set.chooseSize(2000);
  ASSERT_TRUE(explicitSize.has_value());
  EXPECT_TRUE(explicitSize->explicitSize);
}

// The resize deadline says when chooseSize will take the size the viewers
// ask for: never earlier (the loop would wake for nothing) and never later.
TEST(PaneViewerSet, TheResizeDeadlineIsWhenChooseSizeTakesTheSize) {
  // Every row starts from this size as the last one taken, with an interval of 50, so a change
  // made at 1000 gives the deadline 1050.
  const uint32_t applied = packSize(24, 80);
  struct Case {
    const char* name;
    void (*setUp)(PaneViewerSet&);
    std::optional<uint64_t> deadline;
  };
  const Case cases[] = {
      {"no viewer asks for a size", [](PaneViewerSet&) {}, std::nullopt},
      {"the driver asks for the size it has", [](PaneViewerSet& s) { viewer(s, 1, false, 10, 24); }, std::nullopt},
      {"a passive viewer asks for another", [](PaneViewerSet& s) { viewer(s, 1, true, 10, 30); }, std::nullopt},
      {"a new size before any change", [](PaneViewerSet& s) { viewer(s, 1, false, 10, 30); }, 0},
      {"a new size after a change",
       [](PaneViewerSet& s) {
         viewer(s, 1, false, 10, 30);
         s.hasChanged = true;
         s.lastChange = 1000;
       },
       1050},
      {"a pin wins over the driver's size",
       [](PaneViewerSet& s) {
         // The driver already has the applied 24 by 80, so the change that falls due can come only
         // from the pin.
         viewer(s, 1, false, 10, 24);
         s.hasFixedSize = true;
         s.fixedSize = packSize(30, 100);
         s.hasChanged = true;
         s.lastChange = 1000;
       },
       1050},
      {"a pin at the size it has",
       [](PaneViewerSet& s) {
         // Here the driver wants 30 rows, but the pin equals the applied size, so nothing is due.
         viewer(s, 1, false, 10, 30);
         s.hasFixedSize = true;
         s.fixedSize = packSize(24, 80);
       },
       std::nullopt},
      {"an override over the driver",
       [](PaneViewerSet& s) {
         viewer(s, 1, false, 10, 24);
         s.hasExplicitSize = true;
         s.explicitSize = packSize(40, 120);
       },
       0},
      {"a change so late the sum overflows",
       [](PaneViewerSet& s) {
         viewer(s, 1, false, 10, 30);
         s.hasChanged = true;
         // Adding 50 would wrap round to 39, a deadline long past; the sum must stop at UINT64_MAX
         // instead.
         s.lastChange = UINT64_MAX - 10;
       },
       UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaneViewerSet set;
    set.minimumInterval = 50;
    set.lastSize = applied;
    set.hasLastSize = true;
    c.setUp(set);
    const std::optional<uint64_t> deadline = set.resizeDeadline(applied);
    EXPECT_EQ(deadline, c.deadline);
    // Without a deadline there is no moment to try, and the capped one is not a time at which the
    // size is taken.
    if (!deadline || *deadline == UINT64_MAX) continue;
    // A deadline of 0 has no moment before it, and subtracting 1 would wrap to the largest value.
    if (*deadline > 0) {
      EXPECT_FALSE(set.chooseSize(*deadline - 1).has_value()) << "not taken before it";
    }
    const std::optional<ChosenSize> taken = set.chooseSize(*deadline);
    ASSERT_TRUE(taken.has_value()) << "taken when it comes";
    EXPECT_EQ(set.resizeDeadline(taken->size), std::nullopt) << "and then nothing is due";
  }
}

TEST(ClientItems, Pending) {
  // Client 1's record is pending when the last argument is true and the third argument does not
  // match it: {7, 2} falls short of {7, 3}, and {8, 3} differs in its first number. A record
  // ending in 0, as client 2's does, is not pending.
  const ClientItemRecord records[] = {{{1, 0}, 7, 3}, {{2, 0}, 7, 0}};
  EXPECT_FALSE(clientItemsPending(records, {1, 0}, {}, false));
  EXPECT_TRUE(clientItemsPending(records, {1, 0}, {}, true));
  EXPECT_FALSE(clientItemsPending(records, {2, 0}, {}, true));
  EXPECT_FALSE(clientItemsPending(records, {3, 0}, {}, true));
  EXPECT_FALSE(clientItemsPending(records, {1, 0}, {true, 7, 3}, true));
  EXPECT_TRUE(clientItemsPending(records, {1, 0}, {true, 7, 2}, true));
  EXPECT_TRUE(clientItemsPending(records, {1, 0}, {true, 8, 3}, true));
}

RosterEntry entry(uint64_t id, std::vector<U128> panes, bool primary = false) {
  RosterEntry e;
  e.identity = {id, 0};
  e.paneIdentities = std::move(panes);
  e.primary = primary;
  return e;
}

TEST(AttachmentRoster, SizesAndRules) {
  EXPECT_EQ((AttachmentRoster{}).encodedSize().size, 10u);
  EXPECT_TRUE((AttachmentRoster{}).encodedSize().ok);
  AttachmentRoster roster{{entry(1, {{5, 0}}), entry(2, {}, true)}};
  const AttachmentRoster::Size size = roster.encodedSize();
  ASSERT_TRUE(size.ok);
  // The empty roster takes 10, each entry adds 25 and the one pane identity adds 16, which makes
  // 76. The second entry may have no panes because it is primary.
  EXPECT_EQ(size.size, 10u + 25 + 16 + 25);
  roster.entries[1].primary = false;
  EXPECT_FALSE(roster.encodedSize().ok);  // no panes and not primary
  roster.entries[1].primary = true;
  roster.entries[0].primary = true;
  EXPECT_FALSE(roster.encodedSize().ok);  // two primaries
  roster.entries[0].primary = false;

  RosterDetail detail;
  detail.first = 1;
  detail.panes = {{{5, 0}, 2}};
  roster.entries[0].detail = detail;
  const AttachmentRoster::Size withDetail = roster.encodedSize();
  ASSERT_TRUE(withDetail.ok);
  // The detail adds 30 bytes, from 76 to 106. Only the first entry has one, so entries with and
  // without detail can share a roster.
  EXPECT_EQ(withDetail.size, size.size + 9 + 3 + 1 + 17);
  // A detail must name each pane of its entry exactly once. The same list fails again after pane 6
  // joins the entry, and passes once it names 5 and 6.
  roster.entries[0].detail->panes = {{{5, 0}, 0}, {{5, 0}, 0}};
  EXPECT_FALSE(roster.encodedSize().ok);  // named twice
  roster.entries[0].paneIdentities = {{5, 0}, {6, 0}};
  EXPECT_FALSE(roster.encodedSize().ok);  // 6 never named
  roster.entries[0].detail->panes = {{{5, 0}, 0}, {{6, 0}, 0}};
  EXPECT_TRUE(roster.encodedSize().ok);
}

}  // namespace
}  // namespace talvenrik
