/*
 * Pins which inboxes isWellFormedIdTable accepts or refuses, and how AttentionInbox::add turns a
 * pane's status entries into events. The first two tests start from inboxes built by inboxHolding
 * or emptyInbox and then push a value to its limit or break a condition. The add tests pass a
 * pane's previous and current entries, so the list handed over as current normally becomes
 * previous in the next call. New events go to the back, and a question that ends stays in place
 * with its current flag cleared, which is why the tests can address events by fixed index.
 */
#include "workspace/attention_inbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

// 32 lower-case hexadecimal digits, the form the check accepts; 31 or 33 digits, an upper-case
// letter or a 'g' are refused below.
constexpr const char* kPane = "0123456789abcdef0123456789abcdef";

// With no events, the result is well formed only if latest equals droppedThrough: 300 and 300
// pass, while 5 and 4 or 4 and 5 are refused.
AttentionInbox emptyInbox(std::uint64_t epoch, std::uint64_t latest, std::uint64_t droppedThrough) {
  AttentionInbox inbox;
  inbox.epoch = epoch;
  inbox.latest = latest;
  inbox.droppedThrough = droppedThrough;
  return inbox;
}

// An inbox of epoch 7 that dropped events 1 to `droppedThrough` and holds the
// `held` events after them: questions and notifications in turn.
AttentionInbox inboxHolding(std::uint64_t droppedThrough, std::size_t held) {
  // latest must equal the newest event's sequence: inboxHolding(10, 4) holds sequences 11 to 14,
  // so latest is 10 + 4 = 14.
  AttentionInbox inbox = emptyInbox(7, droppedThrough + held, droppedThrough);
  inbox.changes = held + 3;
  for (std::size_t i = 0; i < held; ++i) {
    AttentionEvent event;
    event.sequence = droppedThrough + 1 + i;
    event.createdUnixMilliseconds = 1700000000000 + i;
    event.paneID = kPane;
    event.sessionID = 2;
    event.title = "Permission";
    event.body = "Allow the edit?";
    event.occasion = static_cast<std::uint8_t>(i % 3);
    event.current = i % 2 == 0;
    // An event may carry a statusID or a notificationID, not both. Tests rely on this parity:
    // indices 0 and 2 are questions, 1 and 3 are notifications.
    if (i % 2 == 0) {
      event.statusID = "status-" + std::to_string(i);
    } else {
      event.notificationID = "build";
    }
    inbox.events.push_back(event);
  }
  return inbox;
}

TEST(IsWellFormedIdTable, AcceptsInboxesTheDaemonCanHold) {
  struct Case {
    const char* name;
    AttentionInbox inbox;
  };
  // Index 0 is a question and index 1 a notification, so each identifier is stretched on the kind
  // of event that may carry it.
  AttentionInbox textsAtLimits = inboxHolding(0, 2);
  textsAtLimits.events[0].title.assign(kAttentionTitleLimit, 't');
  textsAtLimits.events[0].body.assign(kAttentionBodyLimit, 'b');
  textsAtLimits.events[0].statusID.assign(kAttentionStatusIdLimit, 's');
  textsAtLimits.events[1].notificationID.assign(kAttentionNotificationIdLimit, 'n');
  textsAtLimits.events[1].occasion = kAttentionOccasionLast;
  AttentionInbox untagged = inboxHolding(0, 2);
  // An event with both identifiers empty still passes, as a notification without a tag.
  untagged.events[1].notificationID.clear();
  AttentionInbox lastCounter = inboxHolding(3, 1);
  // The highest value accepted; UINT64_MAX itself is refused in the next test.
  lastCounter.changes = UINT64_MAX - 1;

  // The full case drops event 1 and holds 2 to 257: capacity bounds how many events are held, not
  // how high their sequences climb.
  Case cases[] = {
      {"new inbox", emptyInbox(1, 0, 0)},
      {"every event dropped", emptyInbox(1, 300, 300)},
      {"nothing dropped", inboxHolding(0, 5)},
      {"oldest dropped", inboxHolding(40, 10)},
      {"full", inboxHolding(1, kAttentionInboxCapacity)},
      {"texts and occasion at their limits", std::move(textsAtLimits)},
      {"untagged notification", std::move(untagged)},
      {"change counter one below running out", std::move(lastCounter)},
  };
  for (const Case& c : cases) EXPECT_TRUE(isWellFormedIdTable(c.inbox)) << c.name;
}

TEST(IsWellFormedIdTable, RefusesEachBrokenCondition) {
  struct Case {
    const char* name;
    std::function<void(AttentionInbox&)> breakInbox;
  };
  // The sequence cases start from events 11 to 14 with latest 14. The swap gives 11, 13, 12, 14;
  // lowering latest to 13 leaves event 14 beyond it; raising it to 15 leaves no event that matches
  // it.
  const Case cases[] = {
      {"epoch 0", [](AttentionInbox& in) { in.epoch = 0; }},
      {"257 events",
       [](AttentionInbox& in) { in = inboxHolding(0, kAttentionInboxCapacity + 1); }},
      {"change counter run out", [](AttentionInbox& in) { in.changes = UINT64_MAX; }},
      {"dropped beyond latest, no events",
       [](AttentionInbox& in) { in = emptyInbox(7, 4, 5); }},
      {"no events but latest beyond dropped",
       [](AttentionInbox& in) { in = emptyInbox(7, 5, 4); }},
      {"first event not above dropped", [](AttentionInbox& in) { in.events[0].sequence = in.droppedThrough; }},
      {"repeated sequence", [](AttentionInbox& in) { in.events[2].sequence = in.events[1].sequence; }},
      {"falling sequence",
       [](AttentionInbox& in) { std::swap(in.events[1].sequence, in.events[2].sequence); }},
      {"sequence beyond latest", [](AttentionInbox& in) { --in.latest; }},
      {"newest below latest", [](AttentionInbox& in) { ++in.latest; }},
      {"pane in upper case", [](AttentionInbox& in) { in.events[1].paneID = "0123456789ABCDEF0123456789abcdef"; }},
      {"pane of 31 digits", [](AttentionInbox& in) { in.events[1].paneID.pop_back(); }},
      {"pane of 33 digits", [](AttentionInbox& in) { in.events[1].paneID += "0"; }},
      {"pane not hexadecimal", [](AttentionInbox& in) { in.events[1].paneID[5] = 'g'; }},
      {"empty pane", [](AttentionInbox& in) { in.events[1].paneID.clear(); }},
      {"session 0", [](AttentionInbox& in) { in.events[3].sessionID = 0; }},
      {"title of 193 bytes",
       [](AttentionInbox& in) { in.events[0].title.assign(kAttentionTitleLimit + 1, 't'); }},
      {"body of 2049 bytes",
       [](AttentionInbox& in) { in.events[0].body.assign(kAttentionBodyLimit + 1, 'b'); }},
      {"statusID of 129 bytes",
       [](AttentionInbox& in) { in.events[0].statusID.assign(kAttentionStatusIdLimit + 1, 's'); }},
      {"notificationID of 33 bytes",
       [](AttentionInbox& in) { in.events[1].notificationID.assign(kAttentionNotificationIdLimit + 1, 'n'); }},
      // assign(1, 'x'), not = "x": GCC 12 at -O3 gives a false -Wrestrict
      // on a one-character literal assigned to a string.
      {"question with a notificationID", [](AttentionInbox& in) { in.events[0].notificationID.assign(1, 'x'); }},
      {"notification with a statusID", [](AttentionInbox& in) { in.events[1].statusID.assign(1, 'x'); }},
      {"occasion 3", [](AttentionInbox& in) { in.events[2].occasion = kAttentionOccasionLast + 1; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one break can't leak into the next. Four events are needed
    // because the cases index up to events[3].
    AttentionInbox inbox = inboxHolding(10, 4);
    // Proves the starting inbox is accepted, so the refusal below comes from the break alone.
    ASSERT_TRUE(isWellFormedIdTable(inbox)) << c.name;
    c.breakInbox(inbox);
    EXPECT_FALSE(isWellFormedIdTable(inbox)) << c.name;
  }
}

// Gives a question when only `status` is set and a notification when only `notification` is set.
// The sequence keeps its default here.
AttentionEvent standing(const std::string& pane, std::uint32_t session, const std::string& status,
                        const std::string& notification) {
  AttentionEvent event;
  event.paneID = pane;
  event.sessionID = session;
  event.statusID = status;
  event.notificationID = notification;
  event.current = true;
  return event;
}

TEST(AttentionInboxAdd, FollowsThePanesQuestions) {
  const std::string pane(32, 'a');
  const std::string other(32, 'b');
  const AttentionStatusEntry ask{"deploy", "ci", "Deploy", "Go on?", kAttentionBlockedState, 2};
  // State 2 is not the blocked state, so this entry must not raise an event.
  const AttentionStatusEntry working{"build", "ci", "", "", 2, 0};
  AttentionInbox inbox;
  inbox.epoch = 1;
  // The other pane's question has the same statusID as `ask`, so add has to match on the pane as
  // well as on the identity, or it would end or reuse the wrong event.
  inbox.insert(standing(other, 9, "deploy", ""));

  // A question and a mere status: one event, the question, for this pane.
  const std::vector<AttentionStatusEntry> first = {ask, working};
  inbox.add(pane, 3, {}, first, 1000);
  ASSERT_EQ(inbox.events.size(), 2u);
  // A reference into events: read it before the next add, which may grow the container and move
  // its elements.
  const AttentionEvent& raised = inbox.events[1];
  EXPECT_EQ(raised.paneID, pane);
  EXPECT_EQ(raised.sessionID, 3u);
  EXPECT_EQ(raised.statusID, "deploy");
  EXPECT_EQ(raised.body, "Go on?");
  // A question is surfaced always, whatever it waits for.
  EXPECT_EQ(raised.occasion, 0);
  EXPECT_EQ(raised.createdUnixMilliseconds, 1000u);
  EXPECT_TRUE(raised.current);

  // Unchanged entries add nothing; a changed body replaces the question.
  const std::uint64_t changes = inbox.changes;
  inbox.add(pane, 3, first, first, 2000);
  EXPECT_EQ(inbox.changes, changes);
  AttentionStatusEntry changed = ask;
  changed.body = "Really?";
  const std::vector<AttentionStatusEntry> second = {changed};
  inbox.add(pane, 3, first, second, 3000);
  ASSERT_EQ(inbox.events.size(), 3u);
  EXPECT_FALSE(inbox.events[1].current);
  EXPECT_TRUE(inbox.events[2].current);

  // Its entry gone, the question stops standing; the other pane's stays.
  const std::vector<AttentionStatusEntry> third = {working};
  inbox.add(pane, 3, second, third, 4000);
  EXPECT_FALSE(inbox.events[2].current);
  EXPECT_TRUE(inbox.events[0].current);

  // No entries at all: every standing question of the pane ends; its
  // notifications and the other pane's question keep standing.
  inbox.insert(standing(pane, 3, "", "n"));
  // With an empty previous list `ask` counts as new again, although its earlier events at 1 and 2
  // have ended. The inbox now holds the notification at 3 and the new question at 4.
  inbox.add(pane, 3, {}, first, 5000);
  ASSERT_EQ(inbox.events.size(), 5u);
  ASSERT_TRUE(inbox.events[4].current);
  inbox.add(pane, 3, first, {}, 6000);
  EXPECT_FALSE(inbox.events[4].current);
  EXPECT_TRUE(inbox.events[3].current);
  EXPECT_TRUE(inbox.events[0].current);
}

// Title, body and occasion make up what is asked, so a change in one of them ends the standing
// event and raises a new one. The source is not part of it.
TEST(AttentionInboxAdd, AQuestionAskedAnotherWayIsRaisedAgain) {
  const std::string pane(32, 'd');
  const AttentionStatusEntry ask{"deploy", "ci", "Deploy", "Go on?", kAttentionBlockedState, 2};
  struct Case {
    const char* name;
    std::function<void(AttentionStatusEntry&)> change;
    bool raisedAgain;
  };
  const Case cases[] = {
      {"unchanged", [](AttentionStatusEntry&) {}, false},
      {"another source", [](AttentionStatusEntry& e) { e.source = "cd"; }, false},
      {"another title", [](AttentionStatusEntry& e) { e.title = "Deploy now"; }, true},
      {"another text", [](AttentionStatusEntry& e) { e.body = "Really?"; }, true},
      {"waits for a sign-in instead", [](AttentionStatusEntry& e) { e.occasion = 3; }, true},
  };
  for (const Case& c : cases) {
    AttentionInbox inbox;
    inbox.epoch = 1;
    const std::vector<AttentionStatusEntry> before = {ask};
    inbox.add(pane, 4, {}, before, 1);
    AttentionStatusEntry asked = ask;
    c.change(asked);
    const std::vector<AttentionStatusEntry> after = {asked};
    inbox.add(pane, 4, before, after, 2);
    ASSERT_EQ(inbox.events.size(), c.raisedAgain ? 2u : 1u) << c.name;
    EXPECT_TRUE(inbox.events.back().current) << c.name;
    // When nothing is raised again, front and back are the same event, which must still stand.
    // Otherwise front is the old question, ended, and back its replacement.
    EXPECT_EQ(inbox.events.front().current, !c.raisedAgain) << c.name;
    EXPECT_EQ(inbox.events.back().title, asked.title) << c.name;
  }
}

TEST(AttentionInboxAdd, WeighsTextsAsTheEventKeepsThem) {
  // Texts past their limits are kept cut: an entry that differs only beyond
  // the cut asks the same question, and the cut event still stands.
  const std::string pane(32, 'e');
  // Both texts sit exactly at their limits, so `longer` is cut down to the same texts when its
  // event is stored.
  AttentionStatusEntry ask{"q", "", std::string(kAttentionTitleLimit, 't'), std::string(kAttentionBodyLimit, 'b'),
                           kAttentionBlockedState, 1};
  AttentionStatusEntry longer = ask;
  longer.title += "more";
  longer.body += "more";
  AttentionInbox inbox;
  inbox.epoch = 1;
  const std::vector<AttentionStatusEntry> first = {longer};
  inbox.add(pane, 1, {}, first, 1);
  ASSERT_EQ(inbox.events.size(), 1u);
  EXPECT_EQ(inbox.events[0].title.size(), kAttentionTitleLimit);
  const std::vector<AttentionStatusEntry> second = {ask};
  // The raw entries differ here, so comparing them uncut would raise a second event; comparing the
  // cut texts finds the same question.
  inbox.add(pane, 1, first, second, 2);
  EXPECT_EQ(inbox.events.size(), 1u);
  EXPECT_TRUE(inbox.events[0].current);
  // Only the first entry of an identity counts: a second one that still
  // asks does not keep a question whose first entry stopped asking.
  AttentionStatusEntry answered = ask;
  answered.state = 2;
  // The order matters: `answered` comes first and decides for identity "q", so the blocked entry
  // behind it is ignored.
  const std::vector<AttentionStatusEntry> third = {answered, ask};
  inbox.add(pane, 1, second, third, 3);
  EXPECT_FALSE(inbox.events[0].current);
}

// A question needs state 4, an occasion from 1 to 3 and an identity of 1 to 128 bytes. The entry's
// occasion has another range than the event's: 3 raises a question here, while an event holding
// occasion 3 is refused as malformed.
TEST(AttentionInboxAdd, TakesOnlyWellFormedQuestions) {
  struct Case {
    AttentionStatusEntry entry;
    bool raised;
  };
  const Case cases[] = {
      {{"q", "", "", "", 4, 1}, true},
      {{"q", "", "", "", 4, 3}, true},
      {{"q", "", "", "", 4, 0}, false},  // blocked without saying on what
      {{"q", "", "", "", 4, 4}, false},
      {{"q", "", "", "", 5, 2}, false},  // an error is no question
      {{"", "", "", "", 4, 2}, false},
      {{std::string(128, 'q'), "", "", "", 4, 2}, true},
      {{std::string(129, 'q'), "", "", "", 4, 2}, false},
  };
  for (const Case& c : cases) {
    AttentionInbox inbox;
    inbox.epoch = 1;
    const std::vector<AttentionStatusEntry> current = {c.entry};
    inbox.add(std::string(32, 'c'), 1, {}, current, 1);
    // The casts make the values print as numbers, since a byte-wide integer would stream as a
    // character. The identity's size tells apart the cases that share state 4 and occasion 2.
    EXPECT_EQ(inbox.events.size(), c.raised ? 1u : 0u) << int(c.entry.state) << "/" << int(c.entry.occasion) << " "
                                                        << c.entry.identity.size();
  }
}

}  // namespace
}  // namespace talvenrik
