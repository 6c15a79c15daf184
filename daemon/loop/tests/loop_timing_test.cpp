// The loop's timing: when a session's foreground is next looked at, the
// wake pipe a pane process on another thread ends the sleep through, and
// the poll timeout those make.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/panes/pane_binding.h"
#include "protocol/panes/pane_state.h"
#include "pty/pty_input_encoder.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// A pane process that reports its program's activity through the callback,
// as one that reads on a thread of its own would: it keeps the callback and
// releases the context when it goes.
class ReportingPane final : public PaneProcess {
 public:
  explicit ReportingPane(UniqueFd master) : PaneProcess(std::move(master)) {}
  ~ReportingPane() override {
    if (release_ != nullptr) release_(context_);
  }
  bool takesActivityCallback() override { return true; }
  void setActivityCallback(ActivityNotify notify, void* context, ActivityRelease release) override {
    notify_ = notify;
    context_ = context;
    release_ = release;
  }
  // The program wrote something.
  void active() { (void)notify_(context_); }

 private:
  ActivityNotify notify_ = nullptr;
  void* context_ = nullptr;
  ActivityRelease release_ = nullptr;
};

struct LoopTiming : testing::Test {
  ~LoopTiming() override {
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  // A session whose pane process reads the far end of a pipe; reporting or
  // not.
  Session& session(uint32_t id, bool reporting) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    programs.emplace_back(ends[1]);
    auto made = std::make_unique<Session>();
    made->id = id;
    made->paneState = std::make_unique<PaneState>();
    if (reporting) {
      made->paneProcess = std::make_unique<ReportingPane>(UniqueFd(ends[0]));
    } else {
      made->paneProcess = std::make_unique<PaneProcess>(UniqueFd(ends[0]));
    }
    daemon.sessionTable.sessions.push_back(std::move(made));
    return *daemon.sessionTable.sessions.back();
  }

  void watch(uint32_t sessionId) {
    Client& client = daemon.clientTable.clients.emplace_back();
    client.clientId = static_cast<uint32_t>(daemon.clientTable.clients.size());
    client.sessionBindings.push_back(sessionId);
  }

  std::vector<UniqueFd> programs;
  Daemon daemon;
};

int bytesIn(const UniqueFd& pipe) {
  int count = -1;
  EXPECT_EQ(::ioctl(pipe.get(), FIONREAD, &count), 0);
  return count;
}

TEST_F(LoopTiming, TheForegroundIsLookedAtAsActivityAndWatchersAsk) {
  constexpr uint64_t kBase = 1000000;
  struct Case {
    const char* name;
    bool capable;
    bool watched;
    uint64_t firstActivity;
    uint64_t lastActivity;
    uint64_t lastRefresh;
    uint64_t due;
  };
  const Case cases[] = {
      {"activity keeps coming or stops", true, false, kBase, kBase + 50, kBase - 200, kBase + 170},
      {"refreshes stay 100 ms apart", true, false, kBase, kBase + 50, kBase + 100, kBase + 200},
      {"no activity seen", true, true, 0, 0, kBase, 0},
      {"watched without reports", false, true, 0, 0, kBase, kBase + 1000},
      {"asked for at once", false, true, 0, 0, static_cast<uint64_t>(-1000), 1},
      {"not watched, no reports", false, false, 0, 0, kBase, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
    Session& s = session(4, c.capable);
    daemon.setUpActivityCallbacks();
    ASSERT_EQ(s.activityCapable, c.capable ? 1 : 0);
    if (c.watched) watch(4);
    s.firstActivity = c.firstActivity;
    s.lastActivity = c.lastActivity;
    s.lastForegroundRefresh = c.lastRefresh;
    EXPECT_EQ(daemon.foregroundRefreshDue(s), c.due);
    s.exited = true;
    EXPECT_EQ(daemon.foregroundRefreshDue(s), 0u);
  }
}

TEST_F(LoopTiming, ManyNotificationsWriteOneByteAndTheDrainNotesTheActivity) {
  Session& quiet = session(1, false);
  Session& busy = session(2, true);
  Session& idle = session(3, true);
  daemon.setUpActivityCallbacks();
  ASSERT_TRUE(daemon.loopState.wakePipe);
  EXPECT_EQ(quiet.activityCapable, 0);
  ASSERT_TRUE(quiet.activityFlag);
  EXPECT_NE(::fcntl(daemon.loopState.wakePipe->readEnd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(daemon.loopState.wakePipe->writeEnd.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto& reporter = static_cast<ReportingPane&>(*busy.paneProcess);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) reporter.active();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bytesIn(daemon.loopState.wakePipe->readEnd), 1);

  daemon.drainWakePipe();
  EXPECT_EQ(bytesIn(daemon.loopState.wakePipe->readEnd), 0);
  EXPECT_EQ(daemon.loopState.wakePipe->pending.load(), 0);
  EXPECT_NE(busy.firstActivity, 0u);
  EXPECT_EQ(busy.lastActivity, busy.firstActivity);
  EXPECT_EQ(idle.firstActivity, 0u);
  EXPECT_EQ(busy.activityFlag->load(), 0);

  // The next report after a drain wakes the loop again; the first activity
  // stays until a refresh takes it.
  const uint64_t first = busy.firstActivity;
  ::usleep(2000);
  reporter.active();
  EXPECT_EQ(bytesIn(daemon.loopState.wakePipe->readEnd), 1);
  daemon.drainWakePipe();
  EXPECT_EQ(busy.firstActivity, first);
  EXPECT_GT(busy.lastActivity, first);

  // Another session's pane process taking the callback shares the pipe.
  const int read = daemon.loopState.wakePipe->readEnd.get();
  (void)session(5, true);
  daemon.setUpActivityCallbacks();
  EXPECT_EQ(daemon.loopState.wakePipe->readEnd.get(), read);
}

TEST_F(LoopTiming, TheContextOutlivesNeitherItsPaneNorTheDaemonsShare) {
  Session& busy = session(2, true);
  daemon.setUpActivityCallbacks();
  const std::weak_ptr<WakeNotifier> pipe = daemon.loopState.wakePipe;
  ASSERT_EQ(pipe.use_count(), 2);
  busy.paneProcess.reset();
  EXPECT_EQ(pipe.use_count(), 1);
  EXPECT_EQ(busy.activityFlag.use_count(), 1);
}

TEST_F(LoopTiming, SettingTheFlagsNeedsAnOpenDescriptor) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd readEnd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  ASSERT_TRUE(WakePipe::setNonBlockingCloexec(readEnd));
  EXPECT_NE(::fcntl(readEnd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(readEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(WakePipe::setNonBlockingCloexec(UniqueFd()));
}

TEST_F(LoopTiming, AWatchedSessionBoundsTheSleepAndIsLookedAtWhenDue) {
  Session& watched = session(1, false);
  watch(1);
  daemon.setUpActivityCallbacks();
  const uint64_t now = monotonicMilliseconds();
  watched.lastForegroundRefresh = now - 200;
  const int timeout = daemon.pollTimeout();
  EXPECT_GE(timeout, 0);
  EXPECT_LE(timeout, 800);

  // Once due, the look resets its time; a session nobody watches is left.
  Session& unwatched = session(2, false);
  daemon.setUpActivityCallbacks();
  unwatched.lastForegroundRefresh = 7;
  watched.lastForegroundRefresh = now - 1500;
  daemon.runForegroundRefreshes(monotonicMilliseconds());
  EXPECT_GE(watched.lastForegroundRefresh, now);
  EXPECT_EQ(unwatched.lastForegroundRefresh, 7u);

  // A watched session with nothing published yet is not looked at, and is
  // not due again at once.
  watched.paneState.reset();
  watched.lastForegroundRefresh = now - 1500;
  daemon.runForegroundRefreshes(monotonicMilliseconds());
  EXPECT_GT(daemon.foregroundRefreshDue(watched), monotonicMilliseconds());
}

TEST_F(LoopTiming, AnUnclaimedSyncTokenBoundsTheSleepUntilItExpires) {
  EXPECT_EQ(daemon.pollTimeout(), -1) << "nothing to wait for";
  const uint64_t now = monotonicMilliseconds();
  daemon.quicState.resumeEntries.push_back({"later", now + 60000, 1, 0x3F, true});
  daemon.quicState.resumeEntries.push_back({"sooner", now + 1500, 2, 0x3F, true});
  int timeout = daemon.pollTimeout();
  EXPECT_GE(timeout, 0);
  EXPECT_LE(timeout, 1500);
  EXPECT_GT(timeout, 1000);
  daemon.quicState.resumeEntries.push_back({"gone", now - 1, 3, 0x3F, true});
  EXPECT_EQ(daemon.pollTimeout(), 0) << "an expired one is pruned at once";
}

TEST_F(LoopTiming, ALostClientsPlaceGoesAtItsDeadlineWithWhatIsKeptForIt) {
  constexpr uint64_t kGrace = 600000000;
  AttachmentTable& table = daemon.attachmentBook.attachmentTable;
  table.hostIdentity = {1, 2};
  table.gracePeriod = kGrace;
  // Times ahead of the clock, so that only the times the test gives count.
  const uint64_t since = monotonicMicroseconds() + 3600000000ULL;
  const auto waiting = [&](uint64_t number, uint64_t from) {
    auto record = std::make_unique<AttachmentRecord>();
    record->identity = {number, 2};
    record->linkState = AttachmentRecord::LinkState::Awaiting;
    record->admitted = record->resumable = true;
    record->awaitingSince = from;
    table.records.push_back(std::move(record));
    daemon.tokenState.tokenWatch.push_back({U128{number, 2}, 0x03, "fingerprint", 0, false});
  };
  waiting(1, since);
  waiting(2, since + 10000000);
  Session& pane = session(1, false);
  EffectCursorSlot& slot = pane.paneState->effectLog.readers.slots[0];
  slot.holder = {1, 2};
  slot.state = static_cast<uint8_t>(EffectCursorSlot::State::Detached);

  EXPECT_EQ(daemon.nextServiceDeadline(since), since + kGrace) << "the loop wakes for the first deadline";
  daemon.fireDueTimers(since + kGrace - 1);
  EXPECT_EQ(table.records.size(), 2u);

  daemon.fireDueTimers(since + kGrace);
  ASSERT_EQ(table.records.size(), 1u);
  EXPECT_EQ(table.records[0]->identity, (U128{2, 2}));
  EXPECT_EQ(slot.state, static_cast<uint8_t>(EffectCursorSlot::State::Free)) << "its pane cursor is let go";
  ASSERT_EQ(daemon.tokenState.tokenWatch.size(), 1u) << "its token standing is no longer watched";
  EXPECT_EQ(daemon.tokenState.tokenWatch[0].identity, (U128{2, 2}));
  EXPECT_EQ(daemon.nextServiceDeadline(since + kGrace), since + 10000000 + kGrace);

  // Live records set no deadline.
  table.records[0]->linkState = AttachmentRecord::LinkState::Live;
  EXPECT_EQ(daemon.nextServiceDeadline(since), std::nullopt);
}

TEST_F(LoopTiming, ATableWhoseIdentityCameFirstStillKeepsLostPlacesTheirTime) {
  // A refused handover draws the table's identity before any client came.
  daemon.attachmentBook.attachmentTable.hostIdentity = {1, 2};
  Client& client = daemon.clientTable.clients.emplace_back();
  client.clientId = 1;
  client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1);
  daemon.prepareAttachment(client);
  EXPECT_EQ(daemon.attachmentBook.attachmentTable.gracePeriod, 600000000u);
  EXPECT_EQ(daemon.attachmentBook.attachmentTable.hostIdentity, (U128{1, 2}));
}

// An encoder whose program takes nothing yet: items stay queued, and the
// notices that an identity's input was withdrawn are counted.
class HoldingEncoder final : public PtyInputEncoder {
 public:
  HoldingEncoder() : PtyInputEncoder(nullptr, nullptr) {}
  uint32_t signalEffect(const InputEvent&) override { return 0; }
  SinkStatus submitEvent(InputKey, ClientIdentity, const InputEvent&) override { return SinkStatus::NotNow; }
  SinkStatus sendForClients(InputKey, ClientIdentity, const InputEvent&, std::span<const ClientIdentity>) override {
    return SinkStatus::NotNow;
  }
  SinkStatus repairAfterWithdrawal(InputKey key) override {
    repaired.push_back(key);
    return SinkStatus::Written;
  }
  std::vector<InputKey> repaired;
};

ProtocolValue typed(std::string bytes) {
  ProtocolValue value;
  value.value = std::move(bytes);
  return value;
}

TEST_F(LoopTiming, AnExpiredIdentityLosesItsQueuedInputAndGrantsWithNoOtherEvent) {
  constexpr uint64_t kGrace = 600000000;
  AttachmentTable& table = daemon.attachmentBook.attachmentTable;
  table.hostIdentity = {1, 2};
  table.gracePeriod = kGrace;
  const uint64_t since = monotonicMicroseconds() + 3600000000ULL;
  const U128 lost{1, 2};
  const U128 back{2, 2};
  for (const U128 identity : {lost, back}) {
    auto record = std::make_unique<AttachmentRecord>();
    record->identity = identity;
    record->linkState = AttachmentRecord::LinkState::Awaiting;
    record->admitted = record->resumable = true;
    record->awaitingSince = since;
    table.records.push_back(std::move(record));
    daemon.attachmentBook.inputGrants.push_back(
        {ClientIdentity{identity.low + 10, 0}, InputKey{identity.low, identity.high}, true, 0});
  }
  Session& pane = session(1, false);
  HoldingEncoder encoder;
  pane.paneState->encoder = &encoder;
  ASSERT_EQ(applyClientInput(*pane.paneState, U128{11, 0}, 1, typed("lost"), 10, lost), InputVerdict::Taken);
  ASSERT_EQ(applyClientInput(*pane.paneState, U128{12, 0}, 1, typed("back"), 10, back), InputVerdict::Taken);
  ASSERT_EQ(pane.paneState->queue.items.size(), 2u);

  // The one that came back in time is live again: it keeps everything.
  table.records[1]->linkState = AttachmentRecord::LinkState::Live;
  daemon.fireDueTimers(since + kGrace - 1);
  EXPECT_EQ(pane.paneState->queue.items.size(), 2u) << "nothing goes within the grace period";
  EXPECT_TRUE(encoder.repaired.empty());

  daemon.fireDueTimers(since + kGrace);
  ASSERT_EQ(pane.paneState->queue.items.size(), 1u);
  EXPECT_EQ(pane.paneState->queue.items[0].attachmentIdentity, back);
  EXPECT_TRUE(pane.paneState->queue.isConsistent(pane.paneState->receipts));
  ASSERT_EQ(encoder.repaired.size(), 1u) << "the pane's encoder hears that the identity is gone";
  EXPECT_EQ(encoder.repaired[0], (InputKey{lost.low, lost.high}));
  ASSERT_EQ(daemon.attachmentBook.inputGrants.size(), 1u);
  EXPECT_EQ(daemon.attachmentBook.inputGrants[0].key, (InputKey{back.low, back.high}));
  EXPECT_GE(pane.paneState->latestInputMicros, monotonicMicroseconds() - 60000000ULL);
  pane.paneState->encoder = nullptr;
}

TEST_F(LoopTiming, TheServiceDeadlineTakesEveryTermInForce) {
  const uint64_t now = monotonicMicroseconds();
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt) << "nothing due: only descriptors wake the loop";

  // A session's own due time, from the windows of its output tracker.
  Session& pane = session(1, false);
  pane.settleTracker.quietPeriod = 500000;
  pane.settleTracker.firstOutputSeen = true;
  pane.settleTracker.firstOutputAt = now - 400000;
  daemon.tickSession(pane);
  ASSERT_TRUE(pane.dueTime.has_value());
  EXPECT_EQ(*pane.dueTime, now + 100000);
  EXPECT_EQ(daemon.nextServiceDeadline(now), now + 100000);
  // Once its window ended the tick finds nothing further: no busy loop.
  pane.settleTracker.firstOutputAt = now - 600000;
  daemon.tickDueSessions(monotonicMicroseconds());
  EXPECT_TRUE(pane.dueTime.has_value()) << "not due yet: not ticked";
  pane.dueTime = now - 100000;
  daemon.tickDueSessions(monotonicMicroseconds());
  EXPECT_FALSE(pane.dueTime.has_value());
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt);

  // A closed window's panes and a workspace to settle are due at once.
  daemon.workspaceTable.workspacesToSettle.push_back(7);
  EXPECT_EQ(daemon.nextServiceDeadline(now), now);
  daemon.workspaceTable.workspacesToSettle.clear();
  daemon.questionTables.queuedTerminations.push_back({});
  EXPECT_EQ(daemon.nextServiceDeadline(now), now);
  daemon.questionTables.queuedTerminations.clear();

  // A follower of the event log that is behind, with nothing queued, is
  // due at once; one that is not attached, closing or caught up is not.
  EventLogEntry entry;
  entry.kind = 1;
  entry.session = 1;
  daemon.recordEvent(entry);
  Client& client = daemon.clientTable.clients.emplace_back();
  client.clientId = 1;
  client.eventsSubscribed = true;
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt) << "without an attachment";
  client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1);
  client.attachment->state = AttachmentState::Attached;
  EXPECT_EQ(daemon.nextServiceDeadline(now), now);
  client.closing = true;
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt);
  client.closing = false;
  client.lastEventSequence = daemon.eventRecords.eventLog.nextSequence - 1;
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt);
  client.eventGapPending = true;
  EXPECT_EQ(daemon.nextServiceDeadline(now), now);
}

// A size the viewers ask for, or a new driver, that the pass's resize step
// takes later (a pin served after that step, the interval between size
// changes, the switch delay) wakes the loop when it is due.
TEST_F(LoopTiming, TheServiceDeadlineWaitsForAHeldSizeAndADriverSwitch) {
  const uint64_t now = monotonicMicroseconds();
  Session& pane = session(1, false);
  pane.terminal = std::make_unique<Terminal>();
  pane.paneState->terminal = pane.terminal.get();
  PaneViewerSet& viewers = pane.paneState->viewers;
  const uint32_t start = packSize(static_cast<uint16_t>(pane.terminal->rows),
                                  static_cast<uint16_t>(pane.terminal->columns));
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt);

  // A pin to another size before the pane ever changed size: due at once,
  // and taken by the next resize step.
  viewers.hasFixedSize = true;
  viewers.fixedSize = packSize(30, 100);
  ASSERT_NE(viewers.fixedSize, start);
  EXPECT_EQ(daemon.nextServiceDeadline(now), 0u);
  daemon.resizeSession(pane, U128{}, false);
  EXPECT_EQ(pane.terminal->rows, 30);
  EXPECT_EQ(pane.terminal->columns, 100);
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt) << "taken: nothing more is due";

  // Within the interval after that change a new size waits for its end.
  viewers.minimumInterval = 10000000;
  viewers.fixedSize = packSize(40, 120);
  EXPECT_EQ(daemon.nextServiceDeadline(now), viewers.lastChange + 10000000);
  daemon.resizeSession(pane, U128{}, false);
  EXPECT_EQ(pane.terminal->rows, 30) << "held back until the interval ends";
  EXPECT_EQ(daemon.nextServiceDeadline(now), viewers.lastChange + 10000000);
  viewers.fixedSize = packSize(30, 100);
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt) << "back at its size: nothing to take";

  // A new driver waiting out the switch delay.
  pane.switchPending = true;
  pane.switchDue = now + 30000;
  EXPECT_EQ(daemon.nextServiceDeadline(now), now + 30000);
  daemon.resizeSession(pane, U128{}, false);
  EXPECT_FALSE(pane.switchPending) << "no viewer drives it: the resize step drops the wait";
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt);

  // Without a terminal the resize step takes nothing: nothing is due.
  viewers.fixedSize = packSize(50, 100);
  pane.switchPending = true;
  pane.paneState->terminal = nullptr;
  pane.terminal.reset();
  EXPECT_EQ(daemon.nextServiceDeadline(now), std::nullopt);
}

TEST_F(LoopTiming, TheSweepEndsAConsentQuestionNobodyAnsweredInTime) {
  Client& client = daemon.clientTable.clients.emplace_back();
  client.clientId = 1;
  client.greeted = true;
  client.consentPending = true;
  client.consentKind = kConsentAttach;
  client.consentDeadline = monotonicMilliseconds() + 60000;
  daemon.sweepClients();
  EXPECT_FALSE(daemon.clientTable.clients[0].consentAnswered) << "not yet due";
  daemon.clientTable.clients[0].consentDeadline = monotonicMilliseconds() - 1;
  daemon.sweepClients();
  // Without an attachment to tell, the asking client goes.
  EXPECT_EQ(daemon.clientTable.clients[0].consentOutcome, kConsentTimedOut);
  EXPECT_TRUE(daemon.clientTable.clients[0].closing);
}

}  // namespace
}  // namespace talvenrik
