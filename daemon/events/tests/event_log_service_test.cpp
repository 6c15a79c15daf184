// The event log and the attention journal: the ring, the recorders that turn
// a terminal's commands and status entries into events, the journal's write
// deadline and the wire form of one event.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// Lists the kinds from oldest to newest. `head` is the oldest entry's slot, and the remainder
// carries the walk past the end of the storage.
std::vector<std::uint8_t> kinds(const EventLog& ring) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t i = 0; i < ring.used; ++i) out.push_back(ring.slots[(ring.head + i) % ring.slots.size()].kind);
  return out;
}

// The ring must hold at least one entry. With eight slots, head 6 and four used, the newest is in
// slot (6 + 4 - 1) % 8 = 1. The result refers to the slot itself, so a test that needs the entry
// after recording more takes a copy.
const EventLogEntry& newest(const EventLog& ring) {
  return ring.slots[(ring.head + ring.used - 1) % ring.slots.size()];
}

// Each test gets a daemon of its own with its journal in a fresh temporary directory, so tests
// running side by side do not share a file.
struct EventDaemon : testing::Test {
  EventDaemon() {
    daemon.newSessions.shellPath = "/bin/sh";
    daemon.hostFacts.instanceId = 0x1122334455667788ULL;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/talvenrik-events-XXXXXX";
    directory = ::mkdtemp(pattern);
    daemon.eventRecords.journalPath = directory + "/host.background-events";
    // A fixed wall clock lets a test compare a journal time exactly. The journal's deadline is
    // compared with monotonicMilliseconds instead, which this does not touch.
    daemon.loopState.wallClock = [] { return std::int64_t{1700000000000}; };
  }
  ~EventDaemon() override {
    // Sessions go first, then the files, since rmdir removes only an empty directory. The
    // ".writing" file is removed as well in case one was left beside the journal.
    daemon.sessionTable.sessions.clear();
    std::remove(daemon.eventRecords.journalPath.c_str());
    std::remove((daemon.eventRecords.journalPath + ".writing").c_str());
    ::rmdir(directory.c_str());
  }

  // The program only sleeps and prints nothing, so what a test finds in the terminal is what it
  // fed there itself.
  Session& add() {
    static const std::vector<std::string> program = {"/bin/sh", "-c", "sleep 30"};
    SessionRequest request;
    request.program = program;
    std::unique_ptr<Session> made = daemon.makeSession(std::move(request));
    EXPECT_NE(made, nullptr);
    return daemon.addSession(std::move(made));
  }

  Daemon daemon;
  std::string directory;
};

// ---- Recorders ----

TEST_F(EventDaemon, SessionsAddedAndEndedAreNumberedInOrder) {
  Session& first = add();
  Session& second = add();
  // Copied while the session is still there, so nothing reads `first` after it has ended.
  const std::uint32_t firstId = first.id;
  daemon.onSessionTerminated(firstId);
  // Kind 1 is a session added and kind 2 one ended; the three events take sequences 1, 2 and 3.
  EXPECT_EQ(kinds(daemon.eventRecords.eventLog), (std::vector<std::uint8_t>{1, 1, 2}));
  EXPECT_EQ(newest(daemon.eventRecords.eventLog).session, firstId);
  EXPECT_EQ(newest(daemon.eventRecords.eventLog).sequence, 3u);
  (void)second;
}

TEST_F(EventDaemon, PaneIsTheFirstNonzeroPaneAWorkspaceLists) {
  Session& session = add();
  // The session's own pane number is the fallback when no workspace lists it under a nonzero pane.
  session.paneId = 40;
  EXPECT_EQ(daemon.paneOfSession(session), 40u);
  daemon.workspaceTable.workspaces.push_back(std::make_unique<Workspace>(daemon.workspaceTable.idAllocator, 0, 0, 0));
  // A listing under pane 0 does not count: the search goes on, and here it ends at the fallback of
  // 40.
  daemon.workspaceTable.workspaces.back()->panes.push_back({0, session.id});
  EXPECT_EQ(daemon.paneOfSession(session), 40u);
  daemon.workspaceTable.workspaces.push_back(std::make_unique<Workspace>(daemon.workspaceTable.idAllocator, 0, 0, 0));
  daemon.workspaceTable.workspaces.back()->panes.push_back({12, session.id});
  EXPECT_EQ(daemon.paneOfSession(session), 12u);
}

TEST_F(EventDaemon, OnlyTheLastEightCommandsAndStartsAreRecorded) {
  struct Case {
    std::uint32_t finished, started;
    std::size_t finishedEvents, startEvents;
  };
  // In the second case the last eight finished are commands 13 to 20. The starts up to command 13
  // are cut to eight, 6 to 13, and the starts of 14 to 20 add seven, which makes 15. Three
  // commands fit whole, so nothing is cut in the last case.
  const Case cases[] = {
      {0, 30, 0, 8},   // starts alone: eight, and the count catches up
      {20, 20, 8, 15},  // twenty finished: the last eight; starts up to the first of them count eight
      {3, 3, 3, 3},
  };
  for (const Case& c : cases) {
    Session& session = add();
    ShellIntegrationState& shell = session.terminal->shellIntegrationState;
    for (std::uint32_t i = 0; i < c.finished; ++i) {
      // The terminal keeps its exits in eight slots, so with twenty commands the later ones
      // overwrite the first twelve. The codes run through -1, 0 and 1.
      shell.exits[i % 8] = CommandExit{static_cast<std::int32_t>(i % 3) - 1, i + 1, 60};
    }
    shell.exitCount = c.finished;
    shell.commandsStarted = c.started;
    // Events from this sequence on belong to this case; the log still holds those of earlier cases
    // and the one for adding the session.
    const std::uint64_t before = daemon.eventRecords.eventLog.nextSequence;
    daemon.recordSessionState(session);
    std::size_t finishedEvents = 0;
    std::size_t startEvents = 0;
    for (std::uint64_t i = 0; i < daemon.eventRecords.eventLog.used; ++i) {
      const EventLogEntry& entry = daemon.eventRecords.eventLog.slots[i];
      if (entry.sequence < before) continue;
      finishedEvents += entry.kind == 5;
      startEvents += entry.kind == 12;
      if (entry.kind == 5) {
        // An exit code of -1 must come out as kEventCodeNone, since only that, 0 and 1 are
        // accepted here.
        EXPECT_TRUE(entry.code == kEventCodeNone || entry.code == 0 || entry.code == 1) << entry.code;
      }
    }
    EXPECT_EQ(finishedEvents, c.finishedEvents) << c.finished;
    EXPECT_EQ(startEvents, c.startEvents) << c.finished;
    // The counters move to the full totals even when just eight were recorded. Otherwise the
    // commands left out would turn up as new on the next pass.
    EXPECT_EQ(session.recordedCommandStarts, c.started);
    EXPECT_EQ(session.recordedCommandsFinished, c.finished);
    // A second pass finds nothing new.
    const std::uint64_t after = daemon.eventRecords.eventLog.nextSequence;
    daemon.recordSessionState(session);
    EXPECT_EQ(daemon.eventRecords.eventLog.nextSequence, after);
  }
}

TEST_F(EventDaemon, CommandLineGoesWithTheNewestCommandOnlyOnce) {
  Session& session = add();
  // Three sequences in a row: the command line, with its space escaped as \x20, then the command's
  // start, then its end with exit code 2. The event carries the line with the escape resolved.
  feed(*session.terminal, "\x1b]633;E;make\\x20all\x07\x1b]133;C\x07\x1b]133;D;2\x07");
  daemon.recordSessionState(session);
  const EventLogEntry finished = newest(daemon.eventRecords.eventLog);
  EXPECT_EQ(finished.kind, 5);
  EXPECT_EQ(finished.code, 2);
  EXPECT_EQ(finished.text, "make all");
  feed(*session.terminal, "\x1b]133;C\x07\x1b]133;D;0\x07");
  daemon.recordSessionState(session);
  EXPECT_EQ(newest(daemon.eventRecords.eventLog).kind, 5);
  // The second command came without a line of its own, and it must not inherit "make all" from the
  // one before.
  EXPECT_EQ(newest(daemon.eventRecords.eventLog).text, "");
}

// The pane's published facts follow what was just recorded, for those who
// read them: a client listing the host, or one bound to the session.
TEST_F(EventDaemon, RecordedStateReachesThePublishedPaneWhileSomeoneFollowsIt) {
  enum class Follower { None, Listing, Bound, BoundElsewhere };
  struct Case {
    Follower follower;
    bool republished;
  };
  const Case cases[] = {
      {Follower::None, false},
      {Follower::Listing, true},
      {Follower::Bound, true},
      {Follower::BoundElsewhere, false},
  };
  for (const Case& c : cases) {
    daemon.clientTable.clients.clear();
    Session& session = add();
    // Records what adding the session brought before any client is there, so the revision read
    // below is a settled starting point.
    daemon.recordSessionState(session);
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.subscribed = c.follower == Follower::Listing;
    if (c.follower == Follower::Bound) client.sessionBindings.push_back(session.id);
    // An id that is not this session's: being bound to something is not enough to have this pane
    // published.
    if (c.follower == Follower::BoundElsewhere) client.sessionBindings.push_back(session.id + 100);
    if (c.follower != Follower::None) daemon.clientTable.clients.push_back(std::move(client));
    const std::uint64_t revision = session.paneState->publishedRevision;
    // Cleared by hand, so that the check below sees only what the next recording sets.
    daemon.workspaceTable.structureChanged = 0;

    feed(*session.terminal, "\x1b]7501;state=blocked:kind=question:id=deploy:msg=R28gb24h\x07");
    daemon.recordSessionState(session);
    EXPECT_EQ(session.paneState->publishedRevision != revision, c.republished) << static_cast<int>(c.follower);
    EXPECT_EQ(daemon.workspaceTable.structureChanged, c.republished ? 1 : 0) << static_cast<int>(c.follower);
    // Nothing new: the facts stand as published.
    const std::uint64_t settled = session.paneState->publishedRevision;
    daemon.recordSessionState(session);
    EXPECT_EQ(session.paneState->publishedRevision, settled);

    // A command that finished in another directory.
    feed(*session.terminal, "\x1b]7;file://localhost/srv/build\x07\x1b]133;C\x07\x1b]133;D;0\x07");
    daemon.recordSessionState(session);
    EXPECT_EQ(newest(daemon.eventRecords.eventLog).kind, 5);
    // The event's detail is the path alone, without the scheme and host of the reported URL.
    EXPECT_EQ(newest(daemon.eventRecords.eventLog).detail, "/srv/build");
    EXPECT_EQ(session.paneState->publishedRevision != settled, c.republished) << static_cast<int>(c.follower);
  }
  daemon.clientTable.clients.clear();
}

TEST_F(EventDaemon, StatusEntriesComeGoAndRaiseQuestions) {
  Session& session = add();
  // The msg field travels as base64, and the event carries it decoded, as the text checked below.
  feed(*session.terminal, "\x1b]7501;state=blocked:kind=question:id=deploy:msg=R28gb24h\x07");
  daemon.recordSessionEvents(session);
  // A copy, because later recordings write into the same ring.
  EventLogEntry raised = newest(daemon.eventRecords.eventLog);
  EXPECT_EQ(raised.kind, 4);
  EXPECT_EQ(raised.state, 4);
  EXPECT_EQ(raised.text, "Go on!");
  EXPECT_EQ(raised.detail, "deploy");
  ASSERT_EQ(daemon.eventRecords.eventJournal.events.size(), 1u);
  // `current` marks a question that still stands. Clearing the status turns it off but leaves the
  // entry in the journal, so index 0 is still valid at the end of the test.
  EXPECT_TRUE(daemon.eventRecords.eventJournal.events[0].current);
  EXPECT_EQ(daemon.eventRecords.eventJournal.events[0].statusID, "deploy");
  EXPECT_EQ(daemon.eventRecords.eventJournal.events[0].createdUnixMilliseconds, 1700000000000u);

  // Unchanged generation: nothing.
  const std::uint64_t sequence = daemon.eventRecords.eventLog.nextSequence;
  daemon.recordSessionEvents(session);
  EXPECT_EQ(daemon.eventRecords.eventLog.nextSequence, sequence);

  feed(*session.terminal, "\x1b]7501;state=clear:id=deploy\x07");
  daemon.recordSessionEvents(session);
  const EventLogEntry gone = newest(daemon.eventRecords.eventLog);
  EXPECT_EQ(gone.kind, 4);
  // A status that went away is recorded as state 0 with no text; the detail still names which one
  // it was.
  EXPECT_EQ(gone.state, 0);
  EXPECT_EQ(gone.text, "");
  EXPECT_EQ(gone.detail, "deploy");
  EXPECT_FALSE(daemon.eventRecords.eventJournal.events[0].current);
}

TEST_F(EventDaemon, AnEndedSessionsQuestionsStopStanding) {
  Session& session = add();
  feed(*session.terminal, "\x1b]7501;state=blocked:kind=permission:id=rm\x07");
  daemon.recordSessionEvents(session);
  ASSERT_TRUE(daemon.eventRecords.eventJournal.events.at(0).current);
  // No clear sequence was fed: the end of the session alone takes its questions down.
  daemon.onSessionTerminated(session.id);
  EXPECT_FALSE(daemon.eventRecords.eventJournal.events.at(0).current);
}

TEST_F(EventDaemon, ABurstIsWrittenOnceASecondAfterItsFirstChange) {
  Session& session = add();
  // The deadline is set from a clock reading somewhere between this one and the later one, so it
  // must lie between the two plus 1000 milliseconds.
  const std::uint64_t before = monotonicMilliseconds();
  feed(*session.terminal, "\x1b]7501;state=blocked:kind=question:id=a\x07");
  daemon.recordSessionEvents(session);
  const std::uint64_t armed = daemon.eventRecords.journalPersistDeadline;
  EXPECT_GE(armed, before + 1000);
  EXPECT_LE(armed, monotonicMilliseconds() + 1000);
  feed(*session.terminal, "\x1b]7501;state=blocked:kind=question:id=b\x07");
  daemon.recordSessionEvents(session);
  // The second change leaves the deadline where the first put it. If each change moved it, a
  // steady stream could put the write off without end.
  EXPECT_EQ(daemon.eventRecords.journalPersistDeadline, armed);
  EXPECT_EQ(daemon.eventRecords.eventJournal.events.size(), 2u);

  // The test does not wait for the deadline: the call writes the pending change at once and sets
  // the deadline to 0, which means no write is pending.
  EXPECT_TRUE(daemon.persistJournalIfDue());
  EXPECT_EQ(daemon.eventRecords.journalPersistDeadline, 0u);
  std::ifstream file(daemon.eventRecords.journalPath);
  std::stringstream text;
  text << file.rdbuf();
  // Status b came after the deadline was set, yet it is in the file: the write takes the journal
  // as it stands at that moment.
  EXPECT_NE(text.str().find("\"statusID\":\"b\""), std::string::npos) << text.str();
  // Nothing changed since: no new deadline, and a due call writes nothing.
  daemon.armJournalDeadline();
  EXPECT_EQ(daemon.eventRecords.journalPersistDeadline, 0u);
  EXPECT_TRUE(daemon.persistJournalIfDue());

  daemon.eventRecords.journalPersistEnabled = false;
  EXPECT_FALSE(daemon.persistJournalIfDue());
}

// ---- events.subscribe ----

JsonRpcRequest subscribeRequest(const std::string& params) {
  // `params` must be valid JSON, since the parsed value is used without a check. Members that are
  // wrong or absent are fine and are what the refused cases pass.
  JsonRpcRequest request;
  request.method = "events.subscribe";
  request.params = *parseJson(params);
  request.id.kind = JsonKind::Number;
  request.id.number = 4;
  request.hasId = true;
  return request;
}

TEST_F(EventDaemon, SubscribingTakesAnExactCursor) {
  // Five events put the newest sequence at 5, the cursor that both "99" and fromLatest end up
  // with.
  for (int i = 0; i < 5; ++i) daemon.recordEvent(6, 1, 0, kEventCodeNone, {});
  struct Case {
    std::string params;
    std::string reply;  // the result or error text
    // A refused request leaves the client as it was, at position 0 and with no gap pending.
    uint64_t position;
    bool gap;
  };
  const std::string refused = "after is an exact decimal cursor; fromLatest requires after zero";
  // The refused cursors are an empty one, one with leading zeros, 2^64, which is one more than 64
  // bits hold, and a JSON number in place of a string. A missing fromLatest or an extra member is
  // refused as well.
  const Case cases[] = {
      {R"({"after":"0","fromLatest":false})", R"({"cursor":"0"})", 0, false},
      {R"({"after":"3","fromLatest":false})", R"({"cursor":"3"})", 3, false},
      {R"({"after":"99","fromLatest":false})", R"({"cursor":"5"})", 5, false},
      {R"({"after":"0","fromLatest":true})", R"({"cursor":"5"})", 5, true},
      {R"({"after":"","fromLatest":false})", refused, 0, false},
      {R"({"after":"007","fromLatest":false})", refused, 0, false},
      {R"({"after":"18446744073709551616","fromLatest":false})", refused, 0, false},
      {R"({"after":"2","fromLatest":true})", refused, 0, false},
      {R"({"after":"2"})", refused, 0, false},
      {R"({"after":"2","fromLatest":false,"more":1})", refused, 0, false},
      {R"({"after":2,"fromLatest":false})", refused, 0, false},
  };
  for (const Case& c : cases) {
    // A new client for each case, so a subscription accepted earlier cannot make a refused one
    // look accepted.
    Client client;
    JsonValue reply;
    daemon.subscribeEvents(reply, client, subscribeRequest(c.params));
    const std::string text = reply.toJson();
    // Searched for as a part of the reply, so the test does not depend on the members around it.
    EXPECT_NE(text.find(c.reply), std::string::npos) << c.params << " " << text;
    const bool accepted = c.reply != refused;
    EXPECT_EQ(client.eventsSubscribed, accepted) << c.params;
    EXPECT_EQ(client.lastEventSequence, c.position) << c.params;
    EXPECT_EQ(client.eventGapPending, c.gap) << c.params;
  }
}

}  // namespace
}  // namespace talvenrik
