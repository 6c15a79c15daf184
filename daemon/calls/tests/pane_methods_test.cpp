// The pane methods on a real session: file.read confined to the directory of
// the pane's program, pane.clear reaching the program and the clients, and
// pane.capture of the session's terminal.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "rpc/pane_clear.h"
#include "rpc/tests/pane_fixture.h"

namespace talvenrik {
namespace {

using testing_support::errorOf;
using testing_support::feed;
using testing_support::requestWith;
using testing_support::resultOf;

struct PaneMethods : testing::Test {
  PaneMethods() {
    char pattern[] = "/tmp/talvenrik-pane-methods-XXXXXX";
    directory = ::mkdtemp(pattern);
    std::ofstream(directory + "/notes.txt") << "hello";
    daemon.newSessions.shellPath = "/bin/sh";
  }
  ~PaneMethods() override {
    daemon.sessionTable.sessions.clear();
    std::remove((directory + "/notes.txt").c_str());
    std::remove((directory + "/taken").c_str());
    ::rmdir(directory.c_str());
  }

  // A session whose program runs in the temporary directory; returns once
  // the kernel reports that directory for it.
  Session& start(const std::string& script = "exec sleep 30") {
    programs.push_back({"/bin/sh", "-c", script});
    SessionRequest request;
    request.program = programs.back();
    request.workingDirectory = directory;
    std::unique_ptr<Session> made = daemon.makeSession(std::move(request));
    EXPECT_NE(made, nullptr);
    Session& session = daemon.addSession(std::move(made));
    for (int i = 0; i < 200 && session.paneProcess->foregroundWorkingDirectory() != directory; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return session;
  }

  // "status bytes" of a file.read answer, or its error.
  std::string read(Client& client, Session& session, const std::string& path) {
    JsonValue reply;
    daemon.serveFileRead(reply, client, session, 2, requestWith(R"({"pane":2,"path":")" + path + R"("})"));
    const JsonValue* result = resultOf(reply);
    if (result == nullptr) return errorOf(reply);
    return result->find("status")->string + " " + std::to_string(static_cast<int>(result->find("bytes")->number));
  }

  Daemon daemon;
  std::string directory;
  std::vector<std::vector<std::string>> programs;
};

TEST_F(PaneMethods, FileReadIsConfinedToTheProgramsDirectory) {
  Session& session = start();
  ASSERT_EQ(session.paneProcess->foregroundWorkingDirectory(), directory);
  Client client;
  struct Case {
    std::string path;
    std::string answer;
  };
  // A relative path is the pane's, not the host's: the test's own working
  // directory holds no notes.txt.
  const Case cases[] = {
      {"notes.txt", "ok 5"},
      {directory + "/notes.txt", "ok 5"},
      {directory, "outside-confinement 0"},
      {"missing.txt", "not-found 0"},
      {"../", "outside-confinement 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(client, session, c.path), c.answer) << c.path;
  EXPECT_EQ(client.fileReads, 5u);

  session.paneProcess.reset();
  EXPECT_EQ(read(client, session, "notes.txt"), "outside-confinement 0");
  EXPECT_EQ(client.fileReads, 6u);
}

TEST_F(PaneMethods, ClearReachesTheProgramAndMarksTheSessionForClients) {
  // The program keeps the first byte it is sent.
  Session& session = start("stty raw -echo; head -c 1 > taken; exec sleep 30");
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "line-" + std::to_string(i) + "\r\n";
  feed(*session.terminal, lines);
  ASSERT_GT(session.terminal->scrollbackCount, 0);
  session.frameDue = 0;

  JsonValue reply;
  daemon.servePaneClear(reply, session, 2, requestWith(R"({"pane":2,"command":"scrollback"})"));
  ASSERT_NE(resultOf(reply), nullptr) << reply.toJson();
  EXPECT_EQ(resultOf(reply)->toJson(), R"({"pane":2,"command":"scrollback"})");
  EXPECT_EQ(session.terminal->scrollbackCount, 0);
  EXPECT_EQ(session.frameDue, 1);

  // "buffer" sends the program a form feed so that it redraws its prompt.
  daemon.servePaneClear(reply, session, 2, requestWith(R"({"pane":2,"command":"buffer"})"));
  ASSERT_NE(resultOf(reply), nullptr);
  std::string taken;
  for (int i = 0; i < 300 && taken.empty(); ++i) {
    (void)session.paneProcess->flushPendingInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(directory + "/taken");
    std::getline(file, taken, '\n');
  }
  EXPECT_EQ(taken, "\f");

  // Without its program the clear still answers.
  session.paneProcess.reset();
  daemon.servePaneClear(reply, session, 2, requestWith(R"({"pane":2,"command":"screen"})"));
  EXPECT_NE(resultOf(reply), nullptr);
}

TEST_F(PaneMethods, ClearingToTheLastPromptHasHistoryMirrorsStartAgain) {
  // Lines that clients mirror from the history go, and the lines that
  // follow will take their numbers: what the clients hold is numbered anew.
  Session& session = start();
  ASSERT_NE(session.paneState, nullptr);
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "line-" + std::to_string(i) + "\r\n";
  feed(*session.terminal, lines);
  RegionSource& region = session.paneState->region;
  indexPaneLines(region, *session.terminal);
  const uint32_t epoch = region.epoch;
  indexPaneLines(region, *session.terminal);
  ASSERT_EQ(region.epoch, epoch);

  session.terminal->scrollback->lineAt(session.terminal->scrollbackCount - 5)->promptMarks = kCommittedPromptMark;
  session.frameDue = 0;
  JsonValue reply;
  daemon.servePaneClear(reply, session, 2, requestWith(R"({"pane":2,"command":"previous-mark"})"));
  ASSERT_NE(resultOf(reply), nullptr) << reply.toJson();
  EXPECT_EQ(session.frameDue, 1);
  indexPaneLines(region, *session.terminal);
  EXPECT_NE(region.epoch, epoch);
}

TEST_F(PaneMethods, CaptureReadsTheSessionsTerminal) {
  Session& session = start();
  feed(*session.terminal, "first\r\nsecond\r\n");
  JsonValue reply;
  daemon.servePaneCapture(reply, session, 2, requestWith(R"({"pane":2,"source":"rows","start":0,"end":2})"));
  ASSERT_NE(resultOf(reply), nullptr) << reply.toJson();
  EXPECT_EQ(resultOf(reply)->find("text")->string, "first\nsecond\n\n") << reply.toJson();
  EXPECT_EQ(resultOf(reply)->find("totalRows")->number, 24);

  daemon.servePaneCapture(reply, session, 2, requestWith(R"({"pane":2,"source":"screen","lines":3})"));
  EXPECT_EQ(errorOf(reply), "-32602 source requires only its own range parameters");
  session.terminal.reset();
  daemon.servePaneCapture(reply, session, 2, requestWith(R"({"pane":2})"));
  EXPECT_EQ(errorOf(reply), "-32003 no pane is bound to that handle");
}

}  // namespace
}  // namespace talvenrik
