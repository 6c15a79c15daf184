// What the service loop shares out between panes: scrollback compaction one
// session a pass in turn by id (and the panes still writing in a budget of
// their own), and a read pass that parses a bounded amount
// of output, shared among the ready panes, beginning one pane further on
// each time.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

// Line n of a history: its number, then letters up to 80 columns.
std::string historyLine(int n) {
  std::string text = "line " + std::to_string(n) + " ";
  while (text.size() < 80) text += static_cast<char>('a' + (text.size() + static_cast<size_t>(n)) % 26);
  return text;
}

// Plain lines are held as text from their first store and need no
// compaction; these histories keep them as cells, so that there is some.
void holdLinesAsCells(Terminal& t) {
  if (Scrollback* s = t.ensureScrollback()) s->plainLinesAsText = false;
}

// A session without a program whose terminal holds `lines` lines of
// history (800 kept: eight blocks of cells).
std::unique_ptr<Session> sessionWithHistory(uint32_t id, int lines) {
  auto session = std::make_unique<Session>();
  session->id = id;
  session->terminal = std::make_unique<Terminal>();
  holdLinesAsCells(*session->terminal);
  std::string text;
  for (int n = 0; n < lines; ++n) text += historyLine(n) + "\r\n";
  (void)testing_support::feed(*session->terminal, text);
  return session;
}

int blocksLeft(const Session& session) {
  const Scrollback& s = *session.terminal->scrollback;
  int left = 0;
  for (uint64_t i = 0; i + 2 < s.blockCount; ++i) left += s.blockAt(i).compacted || s.blockAt(i).notCompactable ? 0 : 1;
  return left;
}

struct CompactionCase {
  const char* name;
  std::vector<uint32_t> ids;
  uint32_t exited;  // 0 none
  std::vector<uint32_t> order;
};

TEST(ScrollbackCompaction, PassesTakeTheSessionsInTurnById) {
  const CompactionCase cases[] = {
      {"three sessions", {1, 2, 3}, 0, {1, 2, 3, 1, 2, 3}},
      {"table order is not id order", {7, 3, 5}, 0, {3, 5, 7, 3, 5, 7}},
      {"an exited session waits", {1, 2, 3}, 2, {1, 3, 1, 3}},
  };
  for (const CompactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    for (uint32_t id : c.ids) {
      daemon.sessionTable.sessions.push_back(sessionWithHistory(id, 900));
      daemon.sessionTable.sessions.back()->exited = id == c.exited;
    }
    std::vector<uint32_t> order;
    for (size_t step = 0; step < c.order.size(); ++step) {
      daemon.compactionTurns.compactionDeadline = 0;
      const uint64_t before = monotonicMilliseconds();
      daemon.compactScrollbackStep();
      order.push_back(daemon.compactionTurns.lastCompactedSession);
      EXPECT_GE(daemon.compactionTurns.compactionDeadline, before + 1);
    }
    EXPECT_EQ(order, c.order);
    daemon.sessionTable.sessions.clear();
  }
}

TEST(ScrollbackCompaction, OneBlockAPassUntilDoneAndTheHistoryReadsTheSame) {
  Daemon daemon;
  daemon.sessionTable.sessions.push_back(sessionWithHistory(1, 900));
  Session& session = *daemon.sessionTable.sessions.front();
  const int before = blocksLeft(session);
  ASSERT_GE(before, 3);
  // Due and past its deadline: the poll does not wait.
  EXPECT_EQ(daemon.pollTimeout(), 0);
  daemon.compactScrollbackStep();
  EXPECT_EQ(blocksLeft(session), before - 1);
  // Within the millisecond the deadline holds the next block back, and the
  // timeout waits for it.
  if (monotonicMilliseconds() < daemon.compactionTurns.compactionDeadline) {
    daemon.compactScrollbackStep();
    EXPECT_EQ(blocksLeft(session), before - 1);
    EXPECT_LE(daemon.pollTimeout(), 1);
  }
  for (int i = 0; i < before + 2; ++i) {
    daemon.compactionTurns.compactionDeadline = 0;
    daemon.compactScrollbackStep();
  }
  EXPECT_EQ(blocksLeft(session), 0);
  EXPECT_FALSE(daemon.anyCompactionDue());
  // Every line kept decodes back to what was printed.
  Scrollback& scrollback = *session.terminal->scrollback;
  const int first = 900 + 1 - 24 - scrollback.lineCount;
  for (int32_t i = 0; i < scrollback.lineCount; ++i) {
    const ScrollbackLine* line = scrollback.lineAt(i);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(line->cells, nullptr) << i;
    std::string text;
    for (int32_t k = 0; k < line->cellCount; ++k) text += static_cast<char>(line->cells[k].codePoint);
    ASSERT_EQ(text, historyLine(first + i)) << i;
  }
  daemon.sessionTable.sessions.clear();
}

// Lines a session's terminal took of `yes` output, each "y\r\n" once the
// terminal has turned the line feed into two bytes.
uint64_t linesTaken(const Session& session) {
  const Terminal& t = *session.terminal;
  return (t.scrollback ? t.scrollback->linesAppended : 0) + static_cast<uint64_t>(t.activeCursor->row);
}

// Sixty-four panes (the most a host holds) whose programs fill their
// terminals (some tens of KiB each) with `yes` output.
constexpr int kBusyPanes = 64;

// Whether the program leading the pane's terminal session sleeps in a write:
// the terminal took all it can hold.
bool writerBlocked(const Session& session) {
  const pid_t leader = ::tcgetsid(session.paneProcess->masterFd());
  if (leader <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(leader) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_write;
}

void startBusyPanes(Daemon& daemon) {
  daemon.newSessions.shellPath = "/bin/sh";
  const std::vector<std::string> program = {"/bin/sh", "-c", "exec yes"};
  for (int i = 0; i < kBusyPanes; ++i) ASSERT_NE(daemon.createSession(80, 24, 0, 0, 0, program, {}), nullptr);
  // Every terminal full: a pass then has its whole share to read from each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto allFull = [&] {
    return std::all_of(daemon.sessionTable.sessions.begin(), daemon.sessionTable.sessions.end(),
                       [](const std::unique_ptr<Session>& session) { return writerBlocked(*session); });
  };
  while (!allFull() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(allFull()) << "not every pane's program filled its terminal";
}

// Two panes whose programs keep writing, each with output waiting unread.
void startPanesWithOutputWaiting(Daemon& daemon) {
  daemon.newSessions.shellPath = "/bin/sh";
  const std::vector<std::string> program = {"/bin/sh", "-c", "yes | head -c 4000000"};
  for (int i = 0; i < 2; ++i) ASSERT_NE(daemon.createSession(80, 24, 0, 0, 0, program, {}), nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    while (!Daemon::ptyOutputWaiting(*session) && std::chrono::steady_clock::now() < limit) {
      pollfd entry{session->paneProcess->masterFd(), POLLIN, 0};
      (void)::poll(&entry, 1, 100);
    }
    ASSERT_TRUE(Daemon::ptyOutputWaiting(*session));
  }
}

TEST(ScrollbackCompaction, PanesWithOutputWaitingAreCompactedInTheirOwnTurn) {
  // Two panes whose programs keep writing (output waits unread) and one
  // quiet pane, each with 900 lines of history: the one-block step leaves
  // the busy ones alone, the busy step compacts only them, every call
  // making progress, and their histories read as they were printed.
  Daemon daemon;
  startPanesWithOutputWaiting(daemon);
  if (testing::Test::HasFatalFailure()) return;
  std::string history;
  for (int n = 0; n < 900; ++n) history += historyLine(n) + "\r\n";
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    holdLinesAsCells(*session->terminal);
    (void)testing_support::feed(*session->terminal, history);
  }
  daemon.sessionTable.sessions.push_back(sessionWithHistory(daemon.sessionTable.sessions.back()->id + 1, 900));
  Session& quiet = *daemon.sessionTable.sessions.back();
  Session* busy[2] = {daemon.sessionTable.sessions[0].get(), daemon.sessionTable.sessions[1].get()};
  const int before = blocksLeft(*busy[0]);
  ASSERT_GE(before, 3);
  ASSERT_EQ(blocksLeft(*busy[1]), before);

  daemon.compactionTurns.compactionDeadline = 0;
  daemon.compactScrollbackStep();
  EXPECT_EQ(daemon.compactionTurns.lastCompactedSession, quiet.id);
  EXPECT_EQ(blocksLeft(*busy[0]) + blocksLeft(*busy[1]), 2 * before);
  const int quietLeft = blocksLeft(quiet);
  for (int call = 0; call < 4 * before && blocksLeft(*busy[0]) + blocksLeft(*busy[1]) > 0; ++call) {
    const int left = blocksLeft(*busy[0]) + blocksLeft(*busy[1]);
    daemon.compactBusyScrollbacks();
    EXPECT_LT(blocksLeft(*busy[0]) + blocksLeft(*busy[1]), left) << call;
  }
  EXPECT_EQ(blocksLeft(*busy[0]) + blocksLeft(*busy[1]), 0);
  EXPECT_EQ(blocksLeft(quiet), quietLeft);
  for (Session* session : busy) {
    Scrollback& scrollback = *session->terminal->scrollback;
    for (int32_t i = 0; i < scrollback.lineCount; ++i) {
      const ScrollbackLine* line = scrollback.lineAt(i);
      ASSERT_NE(line, nullptr);
      ASSERT_NE(line->cells, nullptr) << i;
      std::string text;
      for (int32_t k = 0; k < line->cellCount; ++k) text += static_cast<char>(line->cells[k].codePoint);
      ASSERT_EQ(text, historyLine(900 + 1 - 24 - scrollback.lineCount + i)) << i;
    }
  }
  daemon.sessionTable.sessions.clear();
}

TEST(ScrollbackCompaction, ABusyPaneWhoseFullHistoryOutranCompactionWaitsForTheQuietStep) {
  // Two panes whose programs keep writing: one whose full history has its
  // oldest block due in the half the next lines drop (a flood turning the
  // history over), one whose history has room. The busy step compacts only
  // the second: the first's blocks would be dropped soon after.
  Daemon daemon;
  startPanesWithOutputWaiting(daemon);
  if (testing::Test::HasFatalFailure()) return;
  Session& flooded = *daemon.sessionTable.sessions[0];
  Session& roomy = *daemon.sessionTable.sessions[1];
  flooded.terminal->scrollbackLimit = 600;
  std::string history;
  for (int n = 0; n < 900; ++n) history += historyLine(n) + "\r\n";
  for (Session* session : {&flooded, &roomy}) {
    holdLinesAsCells(*session->terminal);
    (void)testing_support::feed(*session->terminal, history);
  }
  ASSERT_TRUE(flooded.terminal->scrollback->compactionFallsBehind());
  ASSERT_FALSE(roomy.terminal->scrollback->compactionFallsBehind());
  const int floodedLeft = blocksLeft(flooded);
  ASSERT_GE(floodedLeft, 3);
  for (int call = 0; call < 64 && blocksLeft(roomy) > 0; ++call) daemon.compactBusyScrollbacks();
  EXPECT_EQ(blocksLeft(roomy), 0);
  EXPECT_EQ(blocksLeft(flooded), floodedLeft);
  daemon.sessionTable.sessions.clear();
}

TEST(ReadPass, ABusyPassIsBoundedSharedAndTurnsRound) {
  // A pass parses at most 1 MiB, 16 KiB from each pane and no more, and the
  // next pass begins one pane further on.
  constexpr int kPanes = kBusyPanes;
  Daemon daemon;
  startBusyPanes(daemon);
  if (testing::Test::HasFatalFailure()) return;

  const uint32_t turn = daemon.loopState.nextReadTurn;
  ASSERT_TRUE(daemon.runServicePass());
  uint64_t taken = 0;
  size_t served = 0;
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    const uint64_t lines = linesTaken(*session);
    EXPECT_LE(lines * 3, 16u * 1024) << session->id;
    taken += lines * 3;
    served += lines > 0 ? 1 : 0;
  }
  EXPECT_LE(taken, 1024u * 1024);
  EXPECT_EQ(served, static_cast<size_t>(kPanes));
  EXPECT_NE(daemon.loopState.nextReadTurn, turn);
  EXPECT_EQ(daemon.loopState.nextReadTurn, daemon.sessionTable.sessions[1]->id);
  daemon.sessionTable.sessions.clear();
}

TEST(ReadPass, AWaitingClientEndsTheReadingAndThePanesLeftGoFirstNext) {
  // A client with bytes waiting (here a greeting that never completes) is
  // served after a millisecond or so of reading, not after every busy pane;
  // the panes left out are read first by the next pass.
  Daemon daemon;
  startBusyPanes(daemon);
  if (testing::Test::HasFatalFailure()) return;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  UniqueFd peer(ends[1]);
  Client client;
  client.connection = UniqueFd(ends[0]);
  client.isLocal = 1;
  client.clientId = daemon.clientTable.nextConnectionId++;
  client.connectedMonotonicMs = monotonicMilliseconds();
  daemon.clientTable.clients.push_back(std::move(client));
  ASSERT_EQ(::send(peer.get(), "\x01", 1, MSG_NOSIGNAL), 1);

  const auto servedPanes = [&] {
    std::vector<uint32_t> served;
    for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
      if (linesTaken(*session) > 0) served.push_back(session->id);
    }
    return served;
  };
  ASSERT_TRUE(daemon.runServicePass());
  const std::vector<uint32_t> first = servedPanes();
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), static_cast<size_t>(kBusyPanes));
  EXPECT_EQ(first.front(), daemon.sessionTable.sessions.front()->id);
  // The turn passed to the first pane this pass left out.
  EXPECT_EQ(daemon.loopState.nextReadTurn, daemon.sessionTable.sessions[first.size()]->id);
  // The client's byte was read in this pass: its frame waits to be completed.
  ASSERT_EQ(daemon.clientTable.clients.size(), 1u);
  EXPECT_NE(daemon.clientTable.clients.front().completionDeadline, 0u);
  daemon.sessionTable.sessions.clear();
}

}  // namespace
}  // namespace talvenrik
