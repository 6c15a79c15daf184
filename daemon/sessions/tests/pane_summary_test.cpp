/*
 * Drives the reporting of a pane's input characters and the process summary of a session through a
 * pane process with scripted answers. A test sets the foreground group, process list or modes,
 * calls the session or the daemon, then reads the resulting fields. The number of listings made is
 * the main evidence: it tells a refresh that reused the last result from one that asked for the
 * processes again. The early summary tests call the refresh directly, while the last one reaches
 * it through the daemon, with the session held in the daemon's table.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "pty/pane_process.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

// A pane process without a master whose answers about its processes and
// modes the test sets.
class SummaryPane final : public PaneProcess {
 public:
  SummaryPane() : PaneProcess(UniqueFd()) {}

  std::optional<std::int32_t> foregroundProcessGroup() override { return group; }
  bool isListingThrottled() override { return throttled; }
  TerminalModes terminalModes() override { return modes; }
  std::string ttyName() override { return "pts/ask"; }
  // Copies no more than the caller's capacity and returns the number written. The counter moves
  // even when the list is empty, so an empty listing can be told from none.
  std::int32_t listProcesses(ProcessEntry* entries, std::size_t capacity) override {
    ++listings;
    const std::size_t count = std::min(capacity, processes.size());
    for (std::size_t i = 0; i < count; ++i) entries[i] = processes[i];
    return static_cast<std::int32_t>(count);
  }

  // Empty until a test sets it, which stands for a foreground group that is not known.
  std::optional<std::int32_t> group;
  bool throttled = false;
  TerminalModes modes;
  std::vector<ProcessEntry> processes;
  int listings = 0;
};

// Each process leads its own group, so process(50, 40, ...) belongs to group 50. The tty "3"
// differs from the pane's own "pts/ask", which shows where a summary took its tty from.
ProcessEntry process(int32_t pid, int32_t ppid, std::string name, bool root, bool foreground) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.ppid = ppid;
  entry.name = name;
  entry.commandLine = name;
  entry.isRoot = root;
  entry.foreground = foreground;
  entry.pgrp = pid;
  entry.tty = "3";
  return entry;
}

struct SummarySession {
  SummarySession() {
    auto owned = std::make_unique<SummaryPane>();
    // Taken before the move, which leaves owned null; the session owns the pane, so the pointer
    // lasts only as long as the session keeps it.
    pane = owned.get();
    session.paneProcess = std::move(owned);
    session.terminal = std::make_unique<Terminal>();
  }
  Daemon daemon;
  Session session;
  SummaryPane* pane = nullptr;
};

TEST(PaneInputControls, DefaultsWithoutAPaneProcess) {
  Session session;
  session.inputControlsWord = 0xABCD;
  const PaneInputControls controls = paneInputControls(session);
  EXPECT_EQ(controls.echoOff, 0);
  EXPECT_EQ(controls.atPrompt, 0);
  EXPECT_EQ(controls.interruptChar, 3);
  EXPECT_EQ(controls.quitChar, 28);
  EXPECT_EQ(controls.suspendChar, 26);
  EXPECT_EQ(controls.eraseChar, 127);
  EXPECT_EQ(controls.hasInterrupt + controls.hasQuit + controls.hasSuspend + controls.hasErase, 4);
  EXPECT_EQ(controls.sessionWord, 0xABCDu);
}

// Erase is not a signal character, so 8 is still reported with signals off, while the interrupt
// character 3 becomes 0.
TEST(PaneInputControls, RawModeTakesNoSignalCharacters) {
  SummarySession s;
  s.session.terminal->atPrompt = 1;
  s.pane->modes = TerminalModes{.echo = false, .signals = false, .interruptChar = 3, .hasInterrupt = true,
                                .eraseChar = 8, .hasErase = true, .valid = true};
  const PaneInputControls raw = paneInputControls(s.session);
  EXPECT_EQ(raw.echoOff, 1);
  EXPECT_EQ(raw.atPrompt, 1);
  EXPECT_EQ(raw.interruptChar, 0);
  EXPECT_EQ(raw.hasInterrupt, 0);
  EXPECT_EQ(raw.eraseChar, 8);
  EXPECT_EQ(raw.hasErase, 1);
  s.pane->modes.signals = true;
  s.pane->modes.echo = true;
  const PaneInputControls cooked = paneInputControls(s.session);
  EXPECT_EQ(cooked.echoOff, 0);
  EXPECT_EQ(cooked.interruptChar, 3);
  EXPECT_EQ(cooked.hasInterrupt, 1);
  // These modes name no quit character, and the default 28 used without a pane process is not
  // filled in.
  EXPECT_EQ(cooked.hasQuit, 0);
}

TEST(ProcessSummary, ASteadyShellIsListedOnce) {
  SummarySession s;
  s.pane->group = 40;
  s.pane->processes = {process(40, 1, "bash", true, true)};
  s.session.foregroundName = "bash";
  s.session.refreshProcessSummary(s.daemon);
  s.session.refreshProcessSummary(s.daemon);
  EXPECT_EQ(s.pane->listings, 1);
  EXPECT_EQ(s.session.summaryProgram, "bash");
  EXPECT_EQ(s.session.summaryTty, "3");
  EXPECT_FALSE(s.session.summaryTitle.empty());
  // One process was listed, yet the daemon's shared buffer has its full size: the size does not
  // say how many entries are valid.
  EXPECT_EQ(s.daemon.sessionTable.processEntries.size(), kMaxProcessRecords);
  // Either change is enough alone: here group 40 stays, and below the name stays "vim".
  s.session.foregroundName = "vim";  // the name changed
  s.session.refreshProcessSummary(s.daemon);
  EXPECT_EQ(s.pane->listings, 2);
  s.pane->group = 41;  // the group changed
  s.session.refreshProcessSummary(s.daemon);
  EXPECT_EQ(s.pane->listings, 3);
}

// Without a group there is nothing to compare, so an unchanged name does not spare a listing.
TEST(ProcessSummary, AnUnknownGroupListsEveryTime) {
  SummarySession s;
  s.pane->processes = {process(40, 1, "bash", true, true)};
  for (int i = 0; i < 3; ++i) s.session.refreshProcessSummary(s.daemon);
  EXPECT_EQ(s.pane->listings, 3);
}

// The program comes from the foreground child 50, not from the root 40, and loses the leading dash
// that marks a login shell.
TEST(ProcessSummary, ALoginRootShowsItsShell) {
  SummarySession s;
  s.pane->group = 50;
  s.pane->processes = {process(40, 1, "login", true, false), process(50, 40, "-zsh", false, true)};
  s.session.refreshProcessSummary(s.daemon);
  EXPECT_EQ(s.session.summaryProgram, "zsh");
}

TEST(ProcessSummary, EmptyListingsFallBackToTheProcessName) {
  SummarySession s;
  s.session.foregroundName = "top";
  s.session.foregroundDirectory = "/tmp";
  // Set beforehand so that a program left alone can be told from one that was cleared.
  s.session.summaryProgram = "kept";
  s.session.refreshProcessSummary(s.daemon);
  EXPECT_EQ(s.pane->listings, 1);
  EXPECT_EQ(s.session.summaryTitle, "top");
  EXPECT_EQ(s.session.summaryTitleAlt, "top");
  EXPECT_EQ(s.session.summaryProgram, "kept");
  EXPECT_EQ(s.session.summaryTty, "pts/ask");
  EXPECT_EQ(s.session.summaryDirectory, "/tmp");
  EXPECT_EQ(s.session.lastListedGroup, 0);

  // The name is set so that the empty summary below is not just a lack of anything to copy.
  Session bare;
  bare.foregroundName = "x";
  bare.refreshProcessSummary(s.daemon);  // no pane process: nothing happens
  EXPECT_EQ(bare.summaryProcessName, "");
}

// A session in the daemon's table whose pane runs bash, not yet listed.
struct TabledSession {
  TabledSession() {
    auto owned = std::make_unique<Session>();
    owned->id = 1;
    auto process = std::make_unique<SummaryPane>();
    pane = process.get();
    pane->group = 40;
    // Qualified because the local variable process hides the function.
    pane->processes = {talvenrik::process(40, 1, "bash", true, true)};
    owned->paneProcess = std::move(process);
    owned->terminal = std::make_unique<Terminal>();
    owned->foregroundName = "bash";
    // The table takes over the pointer, not the object, so this address stays good when the table
    // grows.
    session = owned.get();
    daemon.sessionTable.sessions.push_back(std::move(owned));
  }
  Daemon daemon;
  SummaryPane* pane = nullptr;
  Session* session = nullptr;
};

// The summary is brought up to date where its readers look: before a
// session's commands or statuses are recorded, before clients are bound to
// a workspace's panes, and for the management listing; a pass with nothing
// to record lists nothing.
TEST(ProcessSummary, RefreshedWhereItsReadersLook) {
  struct Case {
    const char* name;
    void (*act)(TabledSession&);
    int listings;
  };
  const Case cases[] = {
      {"a finished command is recorded",
       [](TabledSession& s) {
         // The OSC 133 marks give prompt start, command start, output start and end with exit
         // status 0. Start and end arrive in one feed, and still only one listing is made.
         testing_support::feed(*s.session->terminal,
                               "\x1b]133;A\x07$ \x1b]133;B\x07ls\x1b]133;C\x07\r\n\x1b]133;D;0\x07");
         s.daemon.recordSessionState(*s.session);
       },
       1},
      {"a started command is recorded",
       [](TabledSession& s) {
         // Without the D mark the command is still running.
         testing_support::feed(*s.session->terminal, "\x1b]133;A\x07$ \x1b]133;B\x07ls\x1b]133;C\x07");
         s.daemon.recordSessionState(*s.session);
       },
       1},
      {"a status report is recorded",
       [](TabledSession& s) {
         testing_support::feed(*s.session->terminal, "\x1b]7501;id=job:state=working\x07");
         s.daemon.recordSessionState(*s.session);
       },
       1},
      {"nothing to record", [](TabledSession& s) { s.daemon.recordSessionState(*s.session); }, 0},
      {"clients follow the workspace",
       [](TabledSession& s) { s.daemon.detachClientsFromWorkspace(s.daemon.workspaceOfSession(*s.session)); }, 1},
      {"the management listing",
       [](TabledSession& s) {
         Client manager;
         manager.clientId = 9;
         ManagementRequest request;
         request.method = static_cast<uint8_t>(ManagementMethod::List);
         request.daemonInstance = s.daemon.hostFacts.instanceId;
         ManagementFollowUp followUp;
         const ManagementResult result = s.daemon.manage(manager, request, followUp);
         // Ties the listing count to a request that succeeded.
         EXPECT_EQ(result.status, static_cast<uint8_t>(ManagementStatus::Success));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case: a steady shell is not listed twice, so a reused one would
    // hide later listings.
    TabledSession s;
    c.act(s);
    EXPECT_EQ(s.pane->listings, c.listings);
    EXPECT_EQ(s.session->summaryProgram, c.listings > 0 ? "bash" : "");
  }
}

}  // namespace
}  // namespace talvenrik
