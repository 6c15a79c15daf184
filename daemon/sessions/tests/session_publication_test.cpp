// The line index a publication keeps of a pane's history: which lines it
// holds, which generation each carries, and when its numbering restarts; and
// what a publication tells beside the pane's state.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

struct History {
  std::unique_ptr<Terminal> terminal = std::make_unique<Terminal>();
  RegionSource region;

  History() {
    terminal->scrollbackLimit = 10000;
    (void)terminal->resize(24, 80, false);
  }
  // Writes `count` numbered lines, enough of them to push `count` lines
  // into the scrollback once the screen is full.
  void lines(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\r\n";
    (void)testing_support::feed(*terminal, text);
  }
  uint64_t end() const { return terminal->scrollback->nextAbsoluteLine; }
};

TEST(PaneLineIndex, HoldsTheNewest1024LinesOfALongHistory) {
  struct Case {
    const char* name;
    int lines;
    uint64_t indexed;
  };
  // A young history holds fewer lines than the window: all of them are
  // indexed, from its first line on.
  const Case cases[] = {{"5000 lines", 5000 + 23, 1024}, {"300 lines", 300 + 23, 300}, {"1024 lines", 1024 + 23, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    h.lines(1, c.lines);
    const uint64_t end = h.end();
    indexPaneLines(h.region, *h.terminal);
    EXPECT_EQ(h.region.endLine, end);
    ASSERT_EQ(h.region.journal.size(), c.indexed);
    EXPECT_EQ(h.region.journal.front().line, end - c.indexed);
    EXPECT_EQ(h.region.journal.back().line, end - 1);
    for (size_t i = 1; i < h.region.journal.size(); ++i) {
      ASSERT_EQ(h.region.journal[i].line, h.region.journal[i - 1].line + 1);
    }
    EXPECT_EQ(h.region.epoch, 1u);
    EXPECT_EQ(h.region.resetLine, h.region.firstLine);
  }
}

TEST(PaneLineIndex, NewLinesJoinAndTheOldestLeave) {
  History h;
  h.lines(1, 1100);
  indexPaneLines(h.region, *h.terminal);
  const uint32_t epoch = h.region.epoch;
  h.lines(2000, 50);
  indexPaneLines(h.region, *h.terminal);
  EXPECT_EQ(h.region.epoch, epoch);  // the numbering goes on
  ASSERT_EQ(h.region.journal.size(), 1024u);
  EXPECT_EQ(h.region.journal.back().line, h.end() - 1);
  EXPECT_EQ(h.region.regionStart, h.end() - 50);
  // A resize renumbers the history: a new numbering starts.
  (void)h.terminal->resize(24, 70, false);
  h.lines(3000, 30);
  indexPaneLines(h.region, *h.terminal);
  EXPECT_EQ(h.region.epoch, epoch + 1);
  EXPECT_EQ(h.region.regionStart, h.region.endLine);
}

TEST(PaneLineIndex, LinesIndexedAgainKeepOrRenewTheirGeneration) {
  History h;
  h.lines(1, 200);
  indexPaneLines(h.region, *h.terminal);
  for (const LineIndexEntry& entry : h.region.journal) ASSERT_EQ(entry.generation, 0u);  // first seen
  const uint64_t end = h.end();
  const uint64_t changedLine = end - 3;
  // The pass sees the last ten lines again (as after the end moved back),
  // one of them held under another digest.
  const auto reindex = [&](bool alterOne) {
    for (LineIndexEntry& entry : h.region.journal) {
      if (alterOne && entry.line == changedLine) entry.digest ^= 1;
    }
    h.region.endLine = end - 10;
    indexPaneLines(h.region, *h.terminal);
  };
  reindex(true);
  EXPECT_EQ(h.region.journalSerial, 1u);
  for (const LineIndexEntry& entry : h.region.journal) {
    EXPECT_EQ(entry.generation, entry.line == changedLine ? 1u : 0u) << entry.line;
  }
  reindex(false);  // nothing differs: every generation is kept
  EXPECT_EQ(h.region.journalSerial, 1u);
  for (const LineIndexEntry& entry : h.region.journal) {
    EXPECT_EQ(entry.generation, entry.line == changedLine ? 1u : 0u) << entry.line;
  }
  reindex(true);  // a second change takes the next number
  EXPECT_EQ(h.region.journalSerial, 2u);
  for (const LineIndexEntry& entry : h.region.journal) {
    if (entry.line == changedLine) {
      EXPECT_EQ(entry.generation, 2u);
    }
  }
  EXPECT_EQ(h.region.journal.size(), 200u - 23u);
}

// Clearing the history (ED 3, as `clear` does) starts a new numbering: a
// mirroring client is told to drop its lines, and none of the cleared ones
// is indexed again. Erasing only the screen keeps the numbering.
TEST(PaneLineIndex, AClearedHistoryStartsANewNumbering) {
  struct Case {
    const char* erase;
    bool renumbered;
  };
  const Case cases[] = {{"\x1b[3J", true}, {"\x1b[H\x1b[2J\x1b[3J", true}, {"\x1b[2J", false}, {"\x1b[J", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.erase + 1);
    History h;
    h.lines(1, 100);
    indexPaneLines(h.region, *h.terminal);
    const uint32_t epoch = h.region.epoch;
    const size_t before = h.region.journal.size();
    (void)testing_support::feed(*h.terminal, c.erase);
    h.lines(500, 30);
    indexPaneLines(h.region, *h.terminal);
    if (!c.renumbered) {
      EXPECT_EQ(h.region.epoch, epoch);
      EXPECT_GT(h.region.journal.size(), before);
      continue;
    }
    EXPECT_EQ(h.region.epoch, epoch + 1);
    EXPECT_EQ(h.region.resetLine, h.region.firstLine);
    // Only lines written after the clear are held.
    EXPECT_LE(h.region.journal.size(), 30u);
    for (const LineIndexEntry& entry : h.region.journal) EXPECT_GE(entry.line, h.region.firstLine);
  }
}

// The screen's region update carries the unfinished line whose first rows
// scrolled into the history, the very line the screen identity names; once
// the line has ended and left the screen it carries the empty line that
// says there is none.
TEST(PaneLineIndex, TheScreenUpdateCarriesTheUnfinishedLine) {
  History h;
  h.lines(1, 40);
  // 30 rows of 80 columns on a screen of 24, and no newline.
  std::string unfinished;
  for (int i = 1; i <= 600; ++i) unfinished += "w" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
  (void)testing_support::feed(*h.terminal, unfinished);
  indexPaneLines(h.region, *h.terminal);
  ASSERT_TRUE(h.region.screen.present);
  EXPECT_EQ(h.region.screen.top, h.region.endLine);

  const auto screenLine = [&] {
    std::vector<uint8_t> body;
    EXPECT_TRUE(ScreenCheckpoint::encodeRegionUpdate(h.region.cache, *h.terminal, 65523, body));
    std::vector<CheckpointLine> lines;
    EXPECT_TRUE(ScreenCheckpoint::decodeCells(body.data(), body.size(), h.region.endLine, false,
                                              {1, kLogicalLineCells, body.size() + 1}, lines));
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? CheckpointLine{} : lines[0];
  };
  const CheckpointLine tail = screenLine();
  EXPECT_EQ(tail.flags & kLineContinues, kLineContinues);
  EXPECT_EQ(tail.digest, h.region.screen.second);
  // Every row of the line that left the screen, from its first piece on.
  const std::optional<LogicalLine> held = ScreenCheckpoint::collectTailLine(*h.terminal);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(tail.cells.size(), held->cells.size());
  EXPECT_EQ(tail.cells.size() % 80, 0u);
  EXPECT_GE(tail.cells.size(), 6u * 80);
  EXPECT_EQ(tail.cells[0].codePoint, static_cast<uint32_t>('w'));
  EXPECT_EQ(tail.cells[3].codePoint, static_cast<uint32_t>('1'));

  // Ended and pushed off the screen, it is a history line.
  (void)testing_support::feed(*h.terminal, "\r\n");
  h.lines(1000, 30);
  indexPaneLines(h.region, *h.terminal);
  ASSERT_FALSE(h.region.screen.present);
  const CheckpointLine none = screenLine();
  EXPECT_EQ(none.flags, kLineContinues);
  EXPECT_TRUE(none.cells.empty());
}

// A region the publication keeps answers only for the new lines of its own
// pass. Six more rows take six lines back from the history and a new
// numbering starts; the screen is erased and six other lines fill the same
// numbers in one pass, the very range an earlier pass kept: the pass, and a
// client's request for that range, get the lines as they are now.
TEST(PaneLineIndex, ARebuiltHistoryIsNotAnsweredFromAnOldRegion) {
  History h;
  h.lines(1, 100);
  indexPaneLines(h.region, *h.terminal);
  h.lines(101, 6);
  indexPaneLines(h.region, *h.terminal);
  const uint64_t from = h.region.endLine - 6;
  const uint64_t to = h.region.endLine;
  ASSERT_EQ(h.region.regionStart, from);
  ASSERT_EQ(h.region.cache.lineCount, 6u);

  (void)h.terminal->resize(30, 80, true);
  indexPaneLines(h.region, *h.terminal);
  const uint32_t epoch = h.region.epoch;
  ASSERT_EQ(h.region.endLine, from);
  (void)testing_support::feed(*h.terminal, "\x1b[H\x1b[2J");
  for (int i = 0; i < 100 && h.end() < to; ++i) (void)testing_support::feed(*h.terminal, "other " + std::to_string(i) + "\r\n");
  ASSERT_EQ(h.end(), to);
  indexPaneLines(h.region, *h.terminal);
  ASSERT_EQ(h.region.epoch, epoch);
  ASSERT_EQ(h.region.regionStart, from);

  const auto region = [&](RegionEncodeCache& cache) {
    std::vector<uint8_t> body;
    EXPECT_EQ(ScreenCheckpoint::encodeRegion(cache, *h.terminal, from, to, kRegionUpwards, 65523, body), 6u);
    return body;
  };
  RegionEncodeCache fresh;
  const std::vector<uint8_t> now = region(fresh);
  EXPECT_EQ(region(h.region.cache), now);
  std::vector<CheckpointLine> lines;
  ASSERT_TRUE(ScreenCheckpoint::decodeCells(now.data(), now.size(), from, false, {6, kLogicalLineCells, now.size() + 1},
                                            lines));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].cells[0].codePoint, static_cast<uint32_t>('o'));
}

// A daemon with one session whose state is published as during a handover,
// which needs it whoever is bound.
struct Publishing : testing::Test {
  Publishing() {
    auto made = std::make_unique<Session>();
    made->id = 3;
    made->terminal = std::make_unique<Terminal>();
    made->terminal->scrollbackLimit = 1000;
    (void)made->terminal->resize(24, 80, false);
    made->paneState = std::make_unique<PaneState>();
    made->paneState->terminal = made->terminal.get();
    made->paneState->paneIdentity = {3, 1};
    session = &daemon.addSession(std::move(made));
    daemon.handoverState.handoverActive = true;
  }
  ~Publishing() override { daemon.sessionTable.sessions.clear(); }

  // The events of a kind recorded since `from`, as their texts.
  std::vector<std::string> events(uint8_t kind, uint64_t from) const {
    std::vector<std::string> texts;
    const EventLog& log = daemon.eventRecords.eventLog;
    for (uint64_t i = from; i < log.used; ++i) {
      if (log.slots[i].kind == kind && log.slots[i].session == 3) texts.push_back(log.slots[i].text);
    }
    return texts;
  }

  Daemon daemon;
  Session* session = nullptr;
};

TEST_F(Publishing, ANewTitleIsJournalledOnce) {
  (void)testing_support::feed(*session->terminal, "\x1b]2;build 7\x07");
  uint64_t from = daemon.eventRecords.eventLog.used;
  daemon.publishSessionState(*session, 1);
  EXPECT_EQ(events(7, from), std::vector<std::string>{"build 7"});
  // Output that leaves the title alone tells nothing.
  from = daemon.eventRecords.eventLog.used;
  daemon.publishSessionState(*session, 1);
  (void)testing_support::feed(*session->terminal, "x");
  daemon.publishSessionState(*session, 1);
  EXPECT_TRUE(events(7, from).empty());
  // Published or not, the change is told.
  daemon.handoverState.handoverActive = false;
  (void)testing_support::feed(*session->terminal, "\x1b]2;build 8\x07");
  daemon.publishSessionState(*session, 1);
  EXPECT_EQ(events(7, from), std::vector<std::string>{"build 8"});
}

TEST_F(Publishing, ANewTitleReachesAFollowerAtOnce) {
  struct Case {
    const char* name;
    bool subscribed;
    bool bound;
    bool caughtUp;
  };
  const Case cases[] = {
      {"nobody follows", false, false, false},
      {"a subscriber to every session", true, false, true},
      {"a client bound to the session", false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.clientTable.clients.clear();
    Client& client = daemon.clientTable.clients.emplace_back();
    client.clientId = 9;
    client.subscribed = c.subscribed;
    if (c.bound) client.sessionBindings = {session->id};
    session->catchUpAt = 0;
    const std::string title = "step " + std::to_string(++n);
    (void)testing_support::feed(*session->terminal, "\x1b]2;" + title + "\x07");
    daemon.publishSessionState(*session, 1);
    EXPECT_EQ(session->catchUpAt != 0, c.caughtUp);
    if (c.caughtUp) {
      EXPECT_EQ(session->paneState->metadata.title, title);
    }
  }
  daemon.clientTable.clients.clear();
}

TEST_F(Publishing, LinksOfHistoryLinesJoinThePublishedStyles) {
  // The link scrolls off the screen before the first publication: only the
  // history holds it.
  std::string text = "\x1b]8;id=doc;https://example.org/doc\x1b\\docs\x1b]8;;\x1b\\\r\n";
  for (int i = 0; i < 30; ++i) text += "plain " + std::to_string(i) + "\r\n";
  (void)testing_support::feed(*session->terminal, text);
  daemon.publishSessionState(*session, 1);
  const std::vector<CheckpointLink>& links = session->paneState->snapshot.styleTable.links;
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].uri, "https://example.org/doc");
}

// Between two publications the published rows are what clients are sent,
// while the terminal runs on. A scrollback clear in between must not take
// the clusters those rows or the digests of the published table name: the
// published state stays encodable, and what a client reads from it is whole.
TEST_F(Publishing, TheLastPublicationStaysShowableAfterAScrollbackClear) {
  struct Case {
    const char* name;
    std::string before;  // output before the publication
    std::string after;   // output after it, before the clear
  };
  std::string away;
  for (int i = 0; i < 30; ++i) away += "x\r\n";
  const Case cases[] = {
      // Only the history holds the cluster: the clear shrinks the table
      // below the published digests.
      {"a cluster only the history held", "e\xcc\x81\xcc\x82\r\n" + away, ""},
      // The published screen shows the first cluster; it scrolls away and a
      // newer one stays on the screen: the clear empties the entry the
      // published rows name.
      {"a cluster the published screen showed", "e\xcc\x81\xcc\x82\r\n", away + "a\xcc\x81\xcc\x82"},
      // A reset (RIS) blanks the screens: it must not take the table from
      // under the published rows either, nor the owner's hold with it.
      {"a reset", "e\xcc\x81\xcc\x82\r\n", "\x1b" "c"},
      {"a clear after a reset", "e\xcc\x81\xcc\x82\r\n", "\x1b" "c" + away + "a\xcc\x81\xcc\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal& terminal = *session->terminal;
    (void)testing_support::feed(terminal, "\x1b[H\x1b[2J\x1b[3J" + c.before);
    daemon.publishSessionState(*session, 1);
    (void)testing_support::feed(terminal, c.after + "\x1b[3J");
    TerminalSnapshot& published = session->paneState->snapshot;
    std::vector<uint8_t> stream;
    SnapshotSummary summary;
    ASSERT_TRUE(published.encodeFor(terminal, 1, stream, summary)) << published.failure;
    const DecodeResult read = decodeTerminalSnapshot(stream.data(), stream.size(), terminal, 1u << 26, 1u << 30, 0);
    EXPECT_TRUE(read.ok) << int{read.code};
    // The next publication lets the clear's sweep happen: the first
    // cluster, which nothing names any more, is emptied.
    daemon.publishSessionState(*session, 1);
    const ClusterTable& clusters = terminal.clusterTable;
    for (uint64_t i = 0; i < clusters.count; ++i) {
      EXPECT_FALSE(clusters.entries[i].length != 0 && clusters.entries[i].codePoints[0] == 'e') << i;
    }
    stream.clear();
    EXPECT_TRUE(published.encodeFor(terminal, 2, stream, summary)) << published.failure;
  }
}

TEST_F(Publishing, AFullPublicationAsksForTheClientsToBeServed) {
  daemon.publishSessionState(*session, 1);
  struct Step {
    uint8_t reason;
    bool raised;
  };
  for (const Step step : {Step{4, true}, Step{1, false}, Step{9, true}}) {
    daemon.workspaceTable.structureChanged = 0;
    daemon.publishSessionState(*session, step.reason);
    EXPECT_EQ(daemon.workspaceTable.structureChanged != 0, step.raised) << int{step.reason};
    EXPECT_EQ(session->lastFullPublication, session->paneState->lastFull);
  }
}

// Who is on a pane, as its status tells each client: every attachment with
// a binding to the pane that is not released, once per identity, and none
// that is closing.
TEST(PaneClients, AreTheAttachmentsBoundToThePaneOncePerIdentity) {
  Daemon daemon;
  auto made = std::make_unique<Session>();
  made->id = 1;
  made->paneState = std::make_unique<PaneState>();
  Session& session = *made;
  daemon.sessionTable.sessions.push_back(std::move(made));
  PaneState other;
  struct Case {
    uint64_t identity;
    PaneState* pane;
    bool released;
    bool closing;
  } const cases[] = {
      {1, session.paneState.get(), false, false},  // on it
      {2, &other, false, false},                   // on another pane
      {3, session.paneState.get(), true, false},   // left it
      {4, session.paneState.get(), false, true},   // going
      {1, session.paneState.get(), false, false},  // the same client again
      {5, session.paneState.get(), false, false},  // on it
  };
  for (const Case& each : cases) {
    Client client;
    client.clientId = static_cast<uint32_t>(daemon.clientTable.clients.size() + 1);
    client.closing = each.closing;
    client.attachment =
        std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, client.clientId);
    client.attachment->clientIdentity = U128{each.identity, 9};
    PaneBinding& binding = client.attachment->paneBindings.emplace_back();
    binding.pane = each.pane;
    binding.number = 1;
    binding.released = each.released;
    daemon.clientTable.clients.push_back(std::move(client));
  }
  const std::vector<U128> expected = {U128{1, 9}, U128{5, 9}};
  EXPECT_EQ(daemon.clientsOnPane(session), expected);
  EXPECT_TRUE(daemon.paneClientsMoved(session)) << "nothing published yet";
  session.paneState->status.clients = {U128{5, 9}, U128{1, 9}};
  EXPECT_FALSE(daemon.paneClientsMoved(session)) << "the same clients, in another order";
  session.paneState->status.clients = {U128{1, 9}, U128{4, 9}};
  EXPECT_TRUE(daemon.paneClientsMoved(session));
  daemon.clientTable.clients.clear();
}

TEST_F(Publishing, AReportedDirectoryOfARecordedPaneIsWrittenSoon) {
  daemon.stateFile.layoutsPath = "/tmp/talvenrik-test/host.sock.layouts";
  daemon.stateFile.recordsEnabled = true;
  auto& workspace = daemon.workspaceTable.workspaces.emplace_back(
      std::make_unique<Workspace>(daemon.workspaceTable.idAllocator, 0, 0, 0));
  workspace->panes.push_back({1, 3});
  struct Step {
    const char* name;
    const char* output;
    uint8_t excluded;
    bool armed;
  };
  const Step steps[] = {
      {"a new directory", "\x1b]7;file://host/srv/one\x07", 0, true},
      {"the same directory again", "\x1b]7;file://host/srv/one\x07", 0, false},
      {"output without a report", "ls\r\n", 0, false},
      {"a directory in a workspace not recorded", "\x1b]7;file://host/srv/two\x07", 1, false},
      {"another directory", "\x1b]7;file://host/srv/three\x07", 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    workspace->excluded = step.excluded;
    daemon.stateFile.hostStateDeadline = 0;
    (void)testing_support::feed(*session->terminal, step.output);
    daemon.publishSessionState(*session, 1);
    EXPECT_EQ(daemon.stateFile.hostStateDeadline != 0, step.armed);
  }
  // Records not kept: nothing is armed.
  daemon.stateFile.recordsEnabled = false;
  daemon.stateFile.hostStateDeadline = 0;
  (void)testing_support::feed(*session->terminal, "\x1b]7;file://host/srv/four\x07");
  daemon.publishSessionState(*session, 1);
  EXPECT_EQ(daemon.stateFile.hostStateDeadline, 0u);
  daemon.workspaceTable.workspaces.clear();
}

}  // namespace
}  // namespace talvenrik
