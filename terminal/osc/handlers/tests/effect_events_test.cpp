// OSC 72 through a terminal: the permission, the replies the program reads
// and the session's event queue with its coalescing and limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/owner/effect_event_queue.h"
#include "terminal/parser/effect_reply_sink.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

std::string osc72(const std::string& body) { return "\033]72;" + body + "\033\\"; }

struct QueuedView {
  uint8_t kind;
  char letter;
  uint64_t id;
  std::string data;
};

// Copies the queue from head to tail, data included, so a view stays valid after the events are
// cleared.
std::vector<QueuedView> viewOf(const EffectEventQueue& queue) {
  std::vector<QueuedView> out;
  for (const EffectEventNode* n = queue.head; n != nullptr; n = n->next) {
    out.push_back({n->event.kind, static_cast<char>(n->event.command.type), n->event.transferId,
                   std::string(reinterpret_cast<const char*>(n->event.data), n->event.length)});
  }
  return out;
}

// The event only points into the caller's string, which has to live at least until post() returns.
EffectEvent commandEvent(char letter, int64_t x = 0, bool hasX = false, const std::string* data = nullptr) {
  EffectEvent e;
  e.command.type = static_cast<uint8_t>(letter);
  e.command.x = x;
  e.command.hasX = hasX ? 1 : 0;
  if (data != nullptr) {
    e.data = reinterpret_cast<const uint8_t*>(data->data());
    e.length = data->size();
  }
  return e;
}

EffectEvent endEvent(EffectEventKind kind, uint64_t id) {
  EffectEvent e;
  e.kind = static_cast<uint8_t>(kind);
  e.transferId = id;
  return e;
}

TEST(EffectEventQueue, NewerEventsReplaceStaleOnes) {
  EffectEventQueue queue;
  const std::string types = "text/plain";
  ASSERT_TRUE(queue.post(commandEvent('a', 0, false, &types)));
  ASSERT_TRUE(queue.post(commandEvent('a', 1, true, &types)));
  ASSERT_TRUE(queue.post(commandEvent('o', 2, true)));
  ASSERT_TRUE(queue.post(commandEvent('A')));
  // "A" took both "a" events, not the "o".
  auto view = viewOf(queue);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].letter, 'o');
  EXPECT_EQ(view[1].letter, 'A');
  // A withdrawal "o" stays before an offer without x=2; a new withdrawal replaces it.
  ASSERT_TRUE(queue.post(commandEvent('o', 1, true)));
  EXPECT_EQ(viewOf(queue).size(), 3u);
  // The new withdrawal takes out both earlier "o" events, the withdrawal and the offer, so three
  // entries shrink to "A" and the new "o".
  ASSERT_TRUE(queue.post(commandEvent('o', 2, true)));
  view = viewOf(queue);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].letter, 'A');
  EXPECT_EQ(view[1].letter, 'o');
  // Events were removed from the list, so the tail must have been relinked to the second and last
  // node.
  EXPECT_EQ(queue.tail, queue.head->next);

  // An end event removes every event of its id, whatever the kind.
  EffectEventQueue ends;
  EffectEvent data = endEvent(EffectEventKind::offerData, 7);
  ASSERT_TRUE(ends.post(data));
  ASSERT_TRUE(ends.post(endEvent(EffectEventKind::request, 8)));
  ASSERT_TRUE(ends.post(endEvent(EffectEventKind::closing, 7)));
  ASSERT_TRUE(ends.post(endEvent(EffectEventKind::outgoingEnd, 7)));
  view = viewOf(ends);
  ASSERT_EQ(view.size(), 2u);
  // Of the four events posted, the two earlier ones with id 7 are gone; id 8 stays, followed by
  // the end event itself.
  EXPECT_EQ(view[0].id, 8u);
  EXPECT_EQ(view[1].kind, static_cast<uint8_t>(EffectEventKind::outgoingEnd));
  EXPECT_EQ(ends.count, 2u);
}

TEST(EffectEventQueue, LimitsRefuseTheEventPastThem) {
  EffectEventQueue queue;
  // Requests with the same id do not replace one another, so each one counts. The 32768th is still
  // accepted and the next is refused.
  for (int i = 0; i < 32768; ++i) ASSERT_TRUE(queue.post(endEvent(EffectEventKind::request, 1))) << i;
  EXPECT_FALSE(queue.post(endEvent(EffectEventKind::request, 1)));
  clearEffectEvents(queue);
  EXPECT_EQ(queue.count, 0u);
  EXPECT_EQ(queue.head, nullptr);

  const std::string big(kEffectEventByteLimit / 2, 'b');
  EffectEvent e = endEvent(EffectEventKind::offerData, 3);
  e.data = reinterpret_cast<const uint8_t*>(big.data());
  e.length = big.size();
  // Two halves fill the byte limit exactly and are both accepted, so the limit is inclusive; one
  // further byte is then refused.
  ASSERT_TRUE(queue.post(e));
  ASSERT_TRUE(queue.post(e));
  EXPECT_EQ(queue.bytes, kEffectEventByteLimit);
  e.length = 1;
  EXPECT_FALSE(queue.post(e));
  // The notification sees each queued event.
  struct Seen {
    uint64_t count = 0, bytes = 0;
  } seen;
  EffectEventQueue told;
  told.notifyUserData = &seen;
  told.notify = [](void* user, uint64_t count, uint64_t bytes) {
    static_cast<Seen*>(user)->count = count;
    static_cast<Seen*>(user)->bytes = bytes;
  };
  const std::string two = "ab";
  ASSERT_TRUE(told.post(commandEvent('a', 0, false, &two)));
  EXPECT_EQ(seen.count, 1u);
  EXPECT_EQ(seen.bytes, 2u);
  // take() hands the chain over to the caller, who has to free it.
  freeEffectEventChain(told.take());
}

struct TerminalWithQueue : ::testing::Test {
  // Declared before the terminal so that it is destroyed after it; the terminal holds a pointer to
  // this queue.
  EffectEventQueue queue;
  Terminal t;
  void SetUp() override { t.installImageHook(&queue); }
};

TEST_F(TerminalWithQueue, ProgramsGetRepliesAndTheQueueItsEvents) {
  EXPECT_EQ(feed(t, osc72("t=q:i=7")), osc72("t=q:i=7;"));
  // The request ends in BEL, yet the expected reply ends in ESC backslash, as osc72() writes it.
  EXPECT_EQ(feed(t, "\033]72;t=z\007"), osc72("t=E;EINVAL"));
  EXPECT_EQ(feed(t, osc72("t=a;text/plain")), "");
  const auto view = viewOf(queue);
  // One "a" command leaves two events in the queue: the "a" with its types, then an "o".
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].letter, 'a');
  EXPECT_EQ(view[0].data, "text/plain");
  EXPECT_EQ(view[1].letter, 'o');
}

TEST_F(TerminalWithQueue, AtLevelThreeThereIsNoStream) {
  // The level is raised before the first OSC 72, so the test also shows that a refused command
  // does not create the stream.
  t.hooks.policyLevel = 3;
  EXPECT_EQ(feed(t, osc72("t=q:i=7")), "");
  EXPECT_EQ(feed(t, osc72("t=a;text/plain")), "");
  EXPECT_FALSE(t.hooks.effectStream);
  EXPECT_EQ(queue.count, 0u);
}

TEST_F(TerminalWithQueue, AFullResetKeepsTheStreamAndWithdraws) {
  feed(t, osc72("t=a;text/plain"));
  ASSERT_TRUE(t.hooks.effectStream);
  // The transfer states are set by hand to stand for one running transfer in each direction.
  // Clearing the queue afterwards leaves only the events of the reset to be checked.
  t.hooks.effectStream->incomingState = 1;
  t.hooks.effectStream->incomingTransferId = 5;
  t.hooks.effectStream->outgoingState = 2;
  t.hooks.effectStream->outgoingTransferId = 6;
  clearEffectEvents(queue);
  feed(t, "\033c");
  ASSERT_TRUE(t.hooks.effectStream);
  const auto view = viewOf(queue);
  ASSERT_EQ(view.size(), 4u);
  // The order matters here: both transfers are ended before the "A" and "o" events follow.
  EXPECT_EQ(view[0].kind, static_cast<uint8_t>(EffectEventKind::incomingEnd));
  EXPECT_EQ(view[1].kind, static_cast<uint8_t>(EffectEventKind::outgoingEnd));
  EXPECT_EQ(view[2].letter, 'A');
  EXPECT_EQ(view[2].data, "");
  EXPECT_EQ(view[3].letter, 'o');
}

TEST_F(TerminalWithQueue, ARefusingPolicyLetsOnlyEndsAndWithdrawalsThrough) {
  struct Refusing : TerminalPolicyHook {
    // Only kind 34 is ever allowed, and only while `open` holds, so one flag shuts the policy
    // halfway through the test.
    int32_t allow(uint16_t kind, uint8_t, int32_t, const void*) override { return kind == 34 && open ? 1 : 0; }
    bool open = true;
  } policy;
  t.installPolicyHook(&policy);
  feed(t, osc72("t=a;text/plain"));
  EXPECT_EQ(queue.count, 2u);
  clearEffectEvents(queue);
  policy.open = false;
  TerminalEffectReplySink sink(t);
  // Flushed directly, since feeding another command would add events of its own.
  t.hooks.effectStream->flush(sink);
  // "a" is the program reporting; the withdrawal "o" x=2 always passes.
  const auto view = viewOf(queue);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].letter, 'o');
  // The hook is a local object while the terminal belongs to the fixture and outlives this body,
  // so the pointer is taken out before the hook is destroyed.
  t.installPolicyHook(nullptr);
}

}  // namespace
}  // namespace talvenrik
