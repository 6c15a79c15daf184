// Catching a pane's clients up: when the published metadata and status
// reports move to a new generation, how often, and for whom.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

constexpr uint32_t kCaughtUpSession = 1;
constexpr uint64_t kStart = 100000;  // ms

// A daemon with one session: a terminal, its published pane, no program.
struct OnePane {
  OnePane() {
    auto made = std::make_unique<Session>();
    made->id = kCaughtUpSession;
    made->terminal = std::make_unique<Terminal>();
    (void)made->terminal->resize(24, 80, false);
    made->paneState = std::make_unique<PaneState>();
    made->paneState->terminal = made->terminal.get();
    made->paneState->paneIdentity = {kCaughtUpSession, 1};
    session = made.get();
    daemon.sessionTable.sessions.push_back(std::move(made));
  }
  ~OnePane() {
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  // A client holding a binding to the session, or watching every session.
  void follow(bool everySession) {
    Client& client = daemon.clientTable.clients.emplace_back();
    client.clientId = static_cast<uint32_t>(daemon.clientTable.clients.size());
    client.greeted = true;
    if (everySession) {
      client.bindsAllSessions = true;
    } else {
      client.sessionBindings = {kCaughtUpSession};
    }
  }

  uint32_t metadataVersion() const { return session->paneState->metadataVersion; }
  const PaneMetadata& published() const { return session->paneState->metadata; }

  Daemon daemon;
  Session* session = nullptr;
};

struct CatchUp : testing::Test, OnePane {};

TEST_F(CatchUp, TwoRequestsTwentyMsApartPublishAtOnceAndFiftyMsAfterTheFirst) {
  follow(false);
  daemon.scheduleCatchUp(*session, kStart);
  EXPECT_EQ(metadataVersion(), 1u);
  EXPECT_EQ(published().revision, 1u);

  feed(*session->terminal, "\x1b]2;second\x07");
  daemon.scheduleCatchUp(*session, kStart + 20);
  EXPECT_EQ(metadataVersion(), 1u);
  EXPECT_EQ(session->catchUpDeferredTo, kStart + 50);
  daemon.scheduleCatchUp(*session, kStart + 30);  // the deferred time stays
  EXPECT_EQ(session->catchUpDeferredTo, kStart + 50);

  daemon.runDeferredCatchUps(kStart + 49);
  EXPECT_EQ(metadataVersion(), 1u);
  daemon.runDeferredCatchUps(kStart + 50);
  EXPECT_EQ(metadataVersion(), 2u);
  EXPECT_EQ(published().title, "second");
  EXPECT_EQ(published().revision, 2u);
  EXPECT_EQ(session->catchUpDeferredTo, 0u);
  EXPECT_EQ(session->catchUpAt, kStart + 50);
}

TEST_F(CatchUp, ANewSubscriberIsCaughtUpAtOnce) {
  follow(false);
  const uint64_t now = monotonicMilliseconds();
  daemon.scheduleCatchUp(*session, now);
  ASSERT_EQ(metadataVersion(), 1u);
  feed(*session->terminal, "\x1b]2;while waiting\x07");
  daemon.scheduleCatchUp(*session, now + 1);
  ASSERT_NE(session->catchUpDeferredTo, 0u);

  JsonValue result;
  (void)daemon.subscribeSessions(result, 0, false);
  EXPECT_EQ(published().title, "while waiting");
  EXPECT_EQ(metadataVersion(), 2u);
  EXPECT_EQ(session->catchUpDeferredTo, 0u);
  EXPECT_GE(session->catchUpAt, now);
}

TEST(CatchUpInterval, WhoFollowsTheSessionSetsIt) {
  struct Case {
    const char* name;
    int followers;  // 0 none, 1 a bound client, 2 a watcher of every session
    uint64_t secondAfter;
    uint32_t generationAfterSecond;
    uint64_t deferredTo;  // after the second request, relative to the first
  } const cases[] = {
      {"nobody follows", 0, 2000, 0, 0},
      {"a bound client, within 50 ms", 1, 49, 1, 50},
      {"a bound client, 50 ms on", 1, 50, 2, 0},
      {"an all-session watcher, within a second", 2, 999, 1, 1000},
      {"an all-session watcher, a second on", 2, 1000, 2, 0},
  };
  for (const Case& c : cases) {
    OnePane fresh;
    if (c.followers != 0) fresh.follow(c.followers == 2);
    fresh.daemon.scheduleCatchUp(*fresh.session, kStart);
    feed(*fresh.session->terminal, "\x1b]2;changed\x07");
    fresh.daemon.scheduleCatchUp(*fresh.session, kStart + c.secondAfter);
    EXPECT_EQ(fresh.metadataVersion(), c.generationAfterSecond) << c.name;
    EXPECT_EQ(fresh.session->catchUpDeferredTo, c.deferredTo == 0 ? 0 : kStart + c.deferredTo) << c.name;
  }
}

TEST_F(CatchUp, ChangesOfTheVolatileStampsAlonePublishAtMostOnceASecond) {
  PaneState& channel = *session->paneState;
  daemon.screenCatchUp(*session, kStart);
  ASSERT_EQ(metadataVersion(), 1u);
  struct Step {
    uint64_t at;              // ms after the start
    uint64_t readMicros;      // the stamp of the latest read
    const char* title;        // a real change when not null
    uint32_t generation;
    uint64_t activityStamp;   // as published
  } const steps[] = {
      {300, 5, nullptr, 1, 0},
      {999, 5, nullptr, 1, 0},
      {1000, 5, nullptr, 2, 5},
      {1500, 6, nullptr, 2, 5},
      {1600, 6, "real", 3, 6},   // a real change carries the stamps along at once
      {1700, 7, nullptr, 3, 6},
      {2000, 7, nullptr, 4, 7},  // a second after the last volatile publication
      {2500, 7, nullptr, 4, 7},  // nothing moved
  };
  for (const Step& step : steps) {
    channel.lastReadMicros = step.readMicros;
    if (step.title != nullptr) feed(*session->terminal, std::string("\x1b]2;") + step.title + "\x07");
    daemon.screenCatchUp(*session, kStart + step.at);
    EXPECT_EQ(metadataVersion(), step.generation) << step.at;
    EXPECT_EQ(published().activityStamp, step.activityStamp) << step.at;
    EXPECT_EQ(published().revision, step.generation) << step.at;
  }
}

// A notification is carried by one published record; the catch-up after it
// clears it in the terminal, so the next record goes without it.
TEST_F(CatchUp, ANotificationIsPublishedOnce) {
  daemon.screenCatchUp(*session, kStart);
  feed(*session->terminal, "\x1b]777;notify;Done;all built\x07");
  daemon.screenCatchUp(*session, kStart + 10);
  ASSERT_TRUE(published().hasNotification);
  EXPECT_EQ(published().notificationTitle, "Done");
  EXPECT_EQ(published().notificationBody, "all built");
  const uint32_t carried = metadataVersion();

  daemon.screenCatchUp(*session, kStart + 20);
  EXPECT_EQ(session->terminal->notificationPending, 0);
  EXPECT_EQ(session->terminal->notificationTitle.size, 0u);
  EXPECT_FALSE(published().hasNotification);
  EXPECT_EQ(metadataVersion(), carried + 1);
  daemon.screenCatchUp(*session, kStart + 30);
  EXPECT_EQ(metadataVersion(), carried + 1);

  // The next notification is published again.
  feed(*session->terminal, "\x1b]777;notify;Again;\x07");
  daemon.screenCatchUp(*session, kStart + 40);
  EXPECT_TRUE(published().hasNotification);
  EXPECT_EQ(published().notificationTitle, "Again");
}

TEST_F(CatchUp, ABellIsPublishedOnceWhetherOrNotItsEffectWentOut) {
  daemon.screenCatchUp(*session, kStart);
  feed(*session->terminal, "\x07");
  // The driving app took the bell as an effect before the catch-up: the
  // record still tells those who only read the pane's metadata.
  session->terminal->bellPending = 0;
  daemon.screenCatchUp(*session, kStart + 10);
  ASSERT_TRUE(published().bell);
  const uint32_t carried = metadataVersion();

  daemon.screenCatchUp(*session, kStart + 20);
  EXPECT_FALSE(published().bell);
  EXPECT_EQ(session->terminal->bellMark, 0);
  EXPECT_EQ(metadataVersion(), carried + 1);
  daemon.screenCatchUp(*session, kStart + 30);
  EXPECT_EQ(metadataVersion(), carried + 1);

  feed(*session->terminal, "\x07");
  daemon.screenCatchUp(*session, kStart + 40);
  EXPECT_TRUE(published().bell);
}

// A notice that comes after the record carrying the previous one was built
// is a new one: the next record carries it, under a new revision, even when
// nothing else moved and the record before said the same.
TEST_F(CatchUp, ANoticeThatFollowsAPublishedOneIsPublishedToo) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool bell;
    const char* title;  // the second record's notification title
  };
  const Case cases[] = {
      {"bell after bell", "\x07", "\x07", true, ""},
      {"notification after notification", "\x1b]777;notify;First;one\x07", "\x1b]777;notify;Second;two\x07", false,
       "Second"},
      {"same notification again", "\x1b]777;notify;Same;text\x07", "\x1b]777;notify;Same;text\x07", false, "Same"},
      {"bell after bell and notification", "\x07\x1b]777;notify;First;one\x07", "\x07", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePane pane;
    pane.daemon.screenCatchUp(*pane.session, kStart);
    feed(*pane.session->terminal, c.first);
    pane.daemon.screenCatchUp(*pane.session, kStart + 10);
    ASSERT_TRUE(pane.published().bell || pane.published().hasNotification);
    const uint32_t carried = pane.metadataVersion();

    feed(*pane.session->terminal, c.second);
    pane.daemon.screenCatchUp(*pane.session, kStart + 20);
    EXPECT_EQ(pane.metadataVersion(), carried + 1);
    EXPECT_EQ(pane.published().bell, c.bell);
    EXPECT_EQ(pane.published().hasNotification, *c.title != '\0');
    EXPECT_EQ(pane.published().notificationTitle, c.title);

    // Told once: the record after goes without it.
    pane.daemon.screenCatchUp(*pane.session, kStart + 30);
    EXPECT_EQ(pane.metadataVersion(), carried + 2);
    EXPECT_FALSE(pane.published().bell);
    EXPECT_FALSE(pane.published().hasNotification);
    EXPECT_EQ(pane.session->terminal->bellMark, 0);
    EXPECT_EQ(pane.session->terminal->notificationPending, 0);
  }
}

TEST_F(CatchUp, StatusReportsArePublishedWhenTheTerminalsDiffer) {
  daemon.screenCatchUp(*session, kStart);
  // The first list is published even when empty.
  EXPECT_EQ(session->paneState->inventoryVersion, 1u);
  EXPECT_EQ(session->paneState->inventory.revision, 1u);
  EXPECT_TRUE(session->paneState->inventory.records.empty());

  feed(*session->terminal, "\x1b]7501;state=working:id=build:progress=40\x07");
  daemon.screenCatchUp(*session, kStart + 10);
  EXPECT_EQ(session->paneState->inventoryVersion, 2u);
  ASSERT_EQ(session->paneState->inventory.records.size(), 1u);
  EXPECT_EQ(session->paneState->inventory.revision, 2u);

  // The same report again moves the terminal's generation, not the list.
  const uint32_t before = session->terminal->statusList.revision;
  feed(*session->terminal, "\x1b]7501;state=working:id=build:progress=40\x07");
  ASSERT_NE(session->terminal->statusList.revision, before);
  daemon.screenCatchUp(*session, kStart + 20);
  EXPECT_EQ(session->paneState->inventoryVersion, 2u);
}

TEST_F(CatchUp, TheGoverningSizeNamesItsClient) {
  PaneViewerSet& viewers = session->paneState->viewers;
  ViewerEntry& viewer = viewers.update(U128{7, 8}, false, 1);
  viewer.hasViewportSize = true;
  viewer.viewportSizeTime = 1;
  daemon.screenCatchUp(*session, kStart);
  EXPECT_EQ(published().sizeClient, (U128{7, 8}));
  EXPECT_FALSE(published().geometryOverridden);

  viewers.hasExplicitSize = true;
  viewers.explicitOwner = U128{3, 0};
  daemon.screenCatchUp(*session, kStart + 10);
  EXPECT_EQ(metadataVersion(), 2u);
  EXPECT_TRUE(published().geometryOverridden);
  EXPECT_EQ(published().sizeClient, (U128{3, 0}));

  viewers.hasFixedSize = true;
  viewers.fixedOwner = U128{9, 9};
  viewers.fixedOwnerKnown = 1;
  daemon.screenCatchUp(*session, kStart + 20);
  EXPECT_TRUE(published().geometryPinned);
  EXPECT_FALSE(published().geometryOverridden);
  EXPECT_FALSE(published().sizeClient.has_value());
  EXPECT_EQ(published().pinnedBy, (U128{9, 9}));
}

TEST_F(CatchUp, TheLoopFollowsAMovedGenerationAndRunsWhatCameDue) {
  follow(false);
  daemon.followPublishedChanges(kStart);
  EXPECT_EQ(metadataVersion(), 0u);  // nothing moved yet

  ++session->paneState->frameGeneration;
  daemon.followPublishedChanges(kStart);
  EXPECT_EQ(metadataVersion(), 1u);
  EXPECT_EQ(session->catchUpAt, kStart);

  feed(*session->terminal, "\x1b]2;later\x07");
  ++session->paneState->frameGeneration;
  daemon.followPublishedChanges(kStart + 10);
  EXPECT_EQ(metadataVersion(), 1u);
  EXPECT_EQ(session->catchUpDeferredTo, kStart + 50);
  daemon.followPublishedChanges(kStart + 60);  // the generation did not move again
  EXPECT_EQ(metadataVersion(), 1u);
  daemon.runDeferredCatchUps(kStart + 60);
  EXPECT_EQ(metadataVersion(), 2u);
  EXPECT_EQ(published().title, "later");
}

TEST_F(CatchUp, TheFactsComeFromTheDaemonAndTheSession) {
  daemon.hostFacts.homeDirectory = "/home/u";
  daemon.hostFacts.hostName = "box";
  session->foregroundDirectory = "/srv";
  session->summaryTitle = "vim notes";
  session->summaryProcessName = "vim";
  session->exitRecord = {true, true, true, 15};
  session->foregroundGroup = -4;
  session->foregroundChanges = 6;
  session->foregroundRunning = 1;
  session->createdUnixSeconds = 1700000000;
  session->paneState->lastReadMicros = 123;
  PaneSessionFacts facts;
  gatherPaneSessionFacts(facts, daemon, *session);
  EXPECT_EQ(facts.homeDirectory, "/home/u");
  EXPECT_EQ(facts.hostName, "box");
  EXPECT_EQ(facts.directory, "/srv");
  EXPECT_EQ(facts.processTitle, "vim notes");
  EXPECT_EQ(facts.foregroundName, "vim");
  EXPECT_EQ(facts.programExit, (ProgramExit{1, 1, 1, 15}));
  EXPECT_EQ(facts.foregroundProcessGroup, 0u);  // a negative group is none
  EXPECT_EQ(facts.processChangeCount, 6u);
  EXPECT_FALSE(facts.shellInForeground);
  EXPECT_EQ(facts.activityStamp, 123u);
  EXPECT_EQ(facts.sessionStamp3, 1700000000000u);
  EXPECT_FALSE(facts.sessionLocal);  // no pane process
  // Without a size from the owner the image cells are 0 (the defaults) and
  // the reported ones the defaults themselves.
  EXPECT_EQ(facts.cellWidth, 0);
  EXPECT_EQ(facts.reportedCellWidth, 8);
  EXPECT_EQ(facts.reportedCellHeight, 16);
  session->terminal->geometry.cellWidthPixels = 10;
  session->terminal->geometry.cellHeightPixels = 21;
  gatherPaneSessionFacts(facts, daemon, *session);
  EXPECT_EQ(facts.cellWidth, 10);
  EXPECT_EQ(facts.cellHeight, 21);
  EXPECT_EQ(facts.reportedCellWidth, 10);
  EXPECT_EQ(facts.reportedCellHeight, 21);
}

TEST_F(CatchUp, AHeldBackCatchUpBoundsTheLoopsSleep) {
  EXPECT_EQ(daemon.pollTimeout(), -1);
  session->catchUpDeferredTo = monotonicMilliseconds() + 300;
  const int timeout = daemon.pollTimeout();
  EXPECT_GT(timeout, 200);
  EXPECT_LE(timeout, 300);
  session->catchUpDeferredTo = monotonicMilliseconds() - 5;
  EXPECT_EQ(daemon.pollTimeout(), 0);
}

}  // namespace
}  // namespace talvenrik
