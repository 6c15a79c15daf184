// Sessions in a daemon: construction all or nothing, the settings' defaults,
// the hooks, the read pass, the frame scheduler and the end.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/host_helpers.h"
#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_defaults.h"
#include "protocol/clipboard/clipboard_items.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// Counts the names in a directory that do not begin with a dot. A directory that cannot be opened
// counts as 0 instead of failing.
std::size_t entriesOf(const char* path) {
  std::size_t count = 0;
  if (DIR* directory = ::opendir(path)) {
    while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
    ::closedir(directory);
  }
  return count;
}

// The descriptor opendir holds for the scan is itself listed in /proc/self/fd, so one is taken
// off. Callers compare two of these counts, before and after, and never rely on an absolute
// number.
std::size_t openDescriptors() { return entriesOf("/proc/self/fd") - 1; }

// Children of this process, zombies included, once the pane reapers had a
// moment to finish them.
std::size_t childrenLeft() {
  std::size_t children = 0;
  // At most 100 scans, 20 ms apart, so a child that is slow to be reaped gets about two seconds
  // before it is reported as left over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each scan starts from zero, so the value returned is that of the last scan and not a sum
    // over the attempts.
    children = 0;
    std::ifstream tasks;
    if (DIR* directory = ::opendir("/proc/self/task")) {
      while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        // The kernel lists children under the thread that forked them, so the lists of the
        // process's threads have to be added up. Reading the main thread's list alone would miss a
        // child started from another thread.
        std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
        std::string pid;
        while (list >> pid) ++children;
      }
      ::closedir(directory);
    }
    if (children == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return children;
}

// Fixture with a daemon whose shell, socket path and instance id are fixed, so that environment
// strings and pane ids can be compared literally. Sessions from make() belong to the test and are
// not in the daemon's table; a test that wants the loop to run one has to add it.
struct SessionDaemon : testing::Test {
  SessionDaemon() {
    daemon.newSessions.shellPath = "/bin/sh";
    daemon.listenSockets.socketPath = "/tmp/talvenrik-test/host-0123.sock";
    daemon.hostFacts.instanceId = 0x1122334455667788ULL;
  }
  // The body runs before members are destroyed, so the sessions in the table end while the daemon
  // and the stored program vectors still exist.
  ~SessionDaemon() override { daemon.sessionTable.sessions.clear(); }

  // Asks for a session of the given size and returns null when the daemon refuses. The default
  // program sleeps, so a session stays alive while the test looks at it.
  std::unique_ptr<Session> make(std::int32_t columns, std::int32_t rows,
                                std::vector<std::string> program = {"/bin/sh", "-c", "sleep 30"}) {
    // The arguments stay in the fixture for its whole life. When the outer vector grows, it moves
    // the inner vectors, whose string storage stays where it is, so what an earlier request was
    // given remains valid.
    programs.push_back(std::move(program));
    SessionRequest request;
    request.columns = columns;
    request.rows = rows;
    request.program = programs.back();
    return daemon.makeSession(std::move(request));
  }

  // Runs the loop until the daemon goes idle, at most a few seconds.
  void runUntilIdle() { (void)daemon.runServiceLoop(); }

  Daemon daemon;
  std::vector<std::vector<std::string>> programs;
};

// ---- Construction ----

TEST_F(SessionDaemon, SizesAreDefaultedLimitedAndAtLeastTwo) {
  struct Case {
    std::int32_t columns, rows, wantColumns, wantRows;
  };
  // Each axis is judged alone: zero or less takes the default of 80 or 24, anything above 1024
  // becomes 1024, and 1 becomes 2. So {-3, 10} gives 80x10, with the given row count kept.
  const Case cases[] = {{0, 0, 80, 24}, {-3, 10, 80, 10}, {5000, 30, 1024, 30}, {40, 1, 40, 2}, {100, 5000, 100, 1024}};
  for (const Case& c : cases) {
    const std::unique_ptr<Session> session = make(c.columns, c.rows);
    ASSERT_NE(session, nullptr) << c.columns << "x" << c.rows;
    EXPECT_EQ(session->terminal->columns, c.wantColumns);
    EXPECT_EQ(session->terminal->rows, c.wantRows);
    // A new session starts with a frame due, before its program has written anything.
    EXPECT_EQ(session->frameDue, 1);
    // The terminal holds plain pointers to hooks that are members of the session, so a session
    // must keep its address while its terminal lives. Passing it around as a unique_ptr does that.
    EXPECT_EQ(session->terminal->hooks.clipboardHook, &session->clipboardHook);
    EXPECT_EQ(session->terminal->hooks.policyHook, &session->policyHook);
    EXPECT_EQ(session->paneState->encoder, session->inputEncoder.get());
  }
}

// The limit is 64, counting live sessions and pending starts together: 63 + 1 and 0 + 64 are
// refused, while 0 + 63 leaves room for one more.
TEST_F(SessionDaemon, CapacityCountsSessionsAndPendingStarts) {
  for (std::uint32_t i = 0; i < 63; ++i) {
    daemon.sessionTable.sessions.push_back(std::make_unique<Session>());
    daemon.sessionTable.sessions.back()->id = 1000 + i;
  }
  // Taken after the table is filled, so the comparison below covers just the two refused attempts.
  // A refusal must leave no descriptor open and no child running.
  const std::size_t descriptors = openDescriptors();
  daemon.sessionTable.pendingStartCount = 1;
  EXPECT_EQ(make(0, 0), nullptr);
  daemon.sessionTable.sessions.clear();
  daemon.sessionTable.pendingStartCount = 64;
  EXPECT_EQ(make(0, 0), nullptr);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(childrenLeft(), 0u);
  daemon.sessionTable.pendingStartCount = 63;
  EXPECT_NE(make(0, 0), nullptr);
}

// Number 1 is held by a kept workspace record and 2 by a session in the table, so the new session
// gets 3 and the counter moves on to 4.
TEST_F(SessionDaemon, NumbersHeldElsewhereAreSkipped) {
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{1, {}});
  daemon.sessionTable.sessions.push_back(std::make_unique<Session>());
  daemon.sessionTable.sessions.back()->id = 2;
  const std::unique_ptr<Session> session = make(0, 0);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->id, 3u);
  EXPECT_EQ(daemon.sessionTable.nextSessionId, 4u);
  // A counter at zero makes the daemon refuse the session; zero is not handed out as a number.
  daemon.sessionTable.nextSessionId = 0;
  EXPECT_EQ(make(0, 0), nullptr);
}

// The program's environment, as the program sees it.
std::string environmentOf(SessionDaemon& fixture, SessionRequest request, std::string& file) {
  // A writable array and not a string literal, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/session-env-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  file = path;
  // The grep keeps the output free of whatever else the test's own environment holds, and the sort
  // makes the comparison independent of the order in which env prints.
  fixture.programs.push_back({"/bin/sh", "-c", "env | grep -E '^(TALVENRIK_(SESSION|WINDOW|TAB|PANE|SOCKET)|TERM_PROGRAM)=' | sort > " + file});
  request.program = fixture.programs.back();
  std::unique_ptr<Session> session = fixture.daemon.makeSession(std::move(request));
  // A refusal comes back as text, so the caller's string comparison fails with a readable word and
  // no null pointer is followed.
  if (!session) return "refused";
  fixture.daemon.addSession(std::move(session));
  // The file is read after the loop has gone idle, when the program has ended and its output is
  // complete.
  fixture.runUntilIdle();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return text.str();
}

TEST_F(SessionDaemon, TheProgramLearnsWhereItRuns) {
  std::string file;
  EXPECT_EQ(environmentOf(*this, SessionRequest{}, file),
            "TALVENRIK_PANE=pane:1\nTALVENRIK_SESSION=session:1\n"
            "TALVENRIK_SOCKET=/tmp/talvenrik-test/host-0123.sock\nTALVENRIK_TAB=tab:1\n"
            "TALVENRIK_WINDOW=window:1\nTERM_PROGRAM=Talvenrik\n");
  // Second run, without a socket path and with numbersGiven set but no numbers filled in: the
  // socket, window, tab and pane variables are then absent and not empty. The session is number 2,
  // as the ended first one does not give its number back.
  daemon.listenSockets.socketPath.clear();
  SessionRequest paneless;
  paneless.numbersGiven = true;
  EXPECT_EQ(environmentOf(*this, std::move(paneless), file), "TALVENRIK_SESSION=session:2\nTERM_PROGRAM=Talvenrik\n");
}

TEST_F(SessionDaemon, TwoHundredSessionsLeaveNothingBehind) {
  const std::size_t descriptors = openDescriptors();
  for (int round = 0; round < 4; ++round) {
    // Fifty at a time stays below the limit of 64 sessions, and the loop empties the table before
    // the next round, so four rounds make the two hundred.
    for (int i = 0; i < 50; ++i) {
      ASSERT_NE(daemon.createSession(0, 0, 0, 0, 0, programs.emplace_back(std::vector<std::string>{"/bin/true"}), {}),
                nullptr);
    }
    runUntilIdle();
    EXPECT_TRUE(daemon.sessionTable.sessions.empty());
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(childrenLeft(), 0u);
  // Added and ended, each in the event log with its end reason.
  EXPECT_EQ(daemon.eventRecords.eventLog.used, 400u);
}

// A pseudo-terminal whose session a child of this process leads.
struct LedTerminal {
  pid_t leader = -1;
  int master = -1;

  // Forks a child that leads the new terminal's session. With nonBlocking false the master keeps
  // its blocking mode, which the adoption test needs for one of its refusals.
  LedTerminal(bool nonBlocking) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    leader = ::forkpty(&master, nullptr, nullptr, &size);
    // The child never leaves this loop, so it cannot run on into the test's code. It ends by the
    // SIGKILL in the destructor, which also reaps it.
    if (leader == 0) {
      for (;;) ::pause();
    }
    // The flag belongs to the open file description, so the copies the tests make with dup are
    // non-blocking as well.
    if (nonBlocking) ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // forkpty returns before the child has made the terminal its own; the
    // adoption checks who leads it, so wait for that.
    for (int i = 0; i < 400 && ::tcgetsid(master) != leader; ++i) ::usleep(5000);
  }
  ~LedTerminal() {
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
};

// F_GETFD has no side effect and fails for a number that is not open, so it tells whether the
// daemon closed a descriptor it was given.
bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(SessionDaemon, AnAdoptedTerminalMustBeAnOwnedNonblockingTerminal) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  LedTerminal blocking(false);
  LedTerminal led(true);
  struct Case {
    const char* what;
    int descriptor;
    pid_t leader;
    bool accepted;
  };
  // The second case is a real terminal with its true leader and fails on the blocking mode; the
  // third is non-blocking but names the leader of the other terminal.
  const Case cases[] = {
      {"not a terminal", ends[0], led.leader, false},
      {"blocking", blocking.master, blocking.leader, false},
      {"another process's session", led.master, blocking.leader, false},
  };
  for (const Case& c : cases) {
    // The daemon takes over the descriptor in the request and closes it even when it refuses, as
    // checked below. Handing it a copy keeps the original usable for the later cases.
    const int copy = ::dup(c.descriptor);
    SessionRequest request;
    request.adoptedDescriptor = copy;
    request.leaderPid = c.leader;
    request.adoptedTerminal = std::make_unique<Terminal>();
    (void)request.adoptedTerminal->resize(24, 80, false);
    EXPECT_EQ(daemon.makeSession(std::move(request)) != nullptr, c.accepted) << c.what;
    EXPECT_FALSE(descriptorOpen(copy)) << c.what;
  }
  ::close(ends[0]);

  // A terminal with a program named, or without a descriptor, is refused first.
  SessionRequest named;
  named.adoptedTerminal = std::make_unique<Terminal>();
  EXPECT_EQ(daemon.makeSession(std::move(named)), nullptr);

  // The led one is taken: its palette stays, the beam colour is the setting's.
  daemon.newSessions.settings.tek_beam_color = "#102030";
  SessionRequest adopted;
  adopted.adoptedDescriptor = ::dup(led.master);
  adopted.leaderPid = led.leader;
  adopted.adoptedTerminal = std::make_unique<Terminal>();
  (void)adopted.adoptedTerminal->resize(24, 80, false);
  // A colour set before the adoption. Finding it unchanged afterwards shows that the theme was not
  // laid over a terminal that already has its own state.
  adopted.adoptedTerminal->colours.palette[1] = RgbColour{1, 2, 3};
  const std::unique_ptr<Session> session = daemon.makeSession(std::move(adopted));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->adopted, 1);
  EXPECT_EQ(session->terminal->colours.palette[1], (RgbColour{1, 2, 3}));
  // Each 8-bit part of the setting is widened to 16 bits by repeating it, so 0x10 becomes 0x1010.
  EXPECT_EQ(session->terminal->tektronixColours.beam, (RgbColour{0x1010, 0x2020, 0x3030}));

  // A terminal of another size than asked for is refused.
  SessionRequest wrongSize;
  // The adopted terminal has 80 columns, so asking for 100 contradicts it. Adoption does not
  // resize the terminal to fit the request.
  wrongSize.columns = 100;
  wrongSize.adoptedDescriptor = ::dup(led.master);
  wrongSize.leaderPid = led.leader;
  wrongSize.adoptedTerminal = std::make_unique<Terminal>();
  (void)wrongSize.adoptedTerminal->resize(24, 80, false);
  // Remembered before the request is moved from, since its fields cannot be relied on afterwards.
  const int wrongCopy = wrongSize.adoptedDescriptor;
  EXPECT_EQ(daemon.makeSession(std::move(wrongSize)), nullptr);
  EXPECT_FALSE(descriptorOpen(wrongCopy));
}

// ---- Settings ----

RgbColour narrow(std::uint32_t rgb) {
  // Turns 0xRRGGBB into 16-bit channels. Multiplying by 257 repeats the byte, so 0xdd becomes
  // 0xdddd and 0xFF reaches the full 0xFFFF.
  return {static_cast<std::uint16_t>(((rgb >> 16) & 0xFF) * 257), static_cast<std::uint16_t>(((rgb >> 8) & 0xFF) * 257),
          static_cast<std::uint16_t>((rgb & 0xFF) * 257)};
}

TEST(SessionDefaults, NamesAndNumbers) {
  struct Case {
    const char* encoding;
    std::uint8_t number;
  };
  // An unknown name gives 0, the same number as utf-8, so a mistyped setting falls back to that.
  // Letter case does not stop a match, as big5 shows.
  for (const Case& c : {Case{"ISO-8859-1", 1}, Case{"Shift_JIS", 5}, Case{"EBCDIC", 0}, Case{"utf-8", 0},
                        Case{"KOI8-R", 3}, Case{"big5", 9}, Case{"", 0}}) {
    EXPECT_EQ(encodingNumber(c.encoding), c.number) << c.encoding;
  }
  // Surrounding blanks and letter case are ignored, but the word has to be complete: the shortened
  // tritan counts as no mode.
  EXPECT_EQ(colourVisionMode("  Protanopia "), 2);
  EXPECT_EQ(colourVisionMode("none"), 0);
  EXPECT_EQ(colourVisionMode("tritan"), 0);
}

TEST(SessionDefaults, SettingsShapeTheTerminal) {
  Settings settings;
  // A theme name that is not found must not leave the palette unset. The terminal gets the colours
  // of Noir, which the second terminal below loads by name for comparison.
  settings.appearance_theme = "No Such Theme";
  settings.terminal_encoding = "Shift_JIS";
  settings.terminal_scrollback_lines = 5;
  settings.security_clipboard_write = "allow";
  settings.security_clipboard_read = "ALLOW";
  settings.terminal_ambiguous_width = 2;
  settings.terminal_invalid_utf8 = "Latin-1";
  settings.security_password_detect = false;
  settings.bell_visual = true;
  settings.security_osc_deny = "52, 1337";
  settings.security_dcs_allow = "sixel tmux";
  settings.security_apc_allow = "G";
  Terminal t;
  EXPECT_EQ(applySessionDefaults(t, settings), "");
  Terminal noir;
  Settings named;
  named.appearance_theme = "Noir";
  (void)applySessionDefaults(noir, named);
  EXPECT_EQ(t.colours.palette[1], noir.colours.palette[1]);
  EXPECT_EQ(t.colours.palette[1], narrow(0xdd717a));
  EXPECT_EQ(t.sequence.legacyDecoder.kind(), 5);
  // The 5 asked for is raised to 24, and further down 5000000 is cut to 1000000.
  EXPECT_EQ(t.scrollbackLimit, 24);
  // The mode numbers cannot be compared across the two switches: for writing, allow is 0 and Deny
  // is 1, while for reading the 1 here comes from ALLOW.
  EXPECT_EQ(t.clipboardSwitches.writeMode, 0);
  EXPECT_EQ(t.clipboardSwitches.readMode, 1);
  EXPECT_EQ(t.modes.ambiguousWidth, 2);
  EXPECT_EQ(t.displayDefaults.invalidUtf8Policy, 2);
  EXPECT_EQ(t.secretPromptDetection, 0);
  EXPECT_EQ(t.displayDefaults.bellMode, 3);
  EXPECT_EQ(t.cursorShape, 2);
  // Both lists split into two entries, one written with a comma and one with a blank, so either
  // separates.
  EXPECT_EQ(t.policy.oscPolicyLists.refusedCount, 2);
  EXPECT_EQ(t.policy.oscPolicyLists.refused[1], 1337);
  EXPECT_EQ(t.policy.oscPolicyLists.allowedCount, 0);
  EXPECT_EQ(t.policy.dcsAllowedClassCount, 2);
  EXPECT_EQ(t.policy.apcAllowedKindCount, 1);
  EXPECT_EQ(t.policy.apcAllowedKinds[0], 'G');

  // The same terminal is configured a second time, which shows two ways of treating an unusable
  // value: an unknown invalid-UTF-8 policy leaves the earlier one in place, whereas a width of 3
  // sets the width back to 1.
  settings.terminal_scrollback_lines = 5000000;
  settings.terminal_invalid_utf8 = "ignore";
  settings.security_clipboard_write = "Deny";
  settings.terminal_ambiguous_width = 3;
  (void)applySessionDefaults(t, settings);
  EXPECT_EQ(t.scrollbackLimit, 1000000);
  EXPECT_EQ(t.displayDefaults.invalidUtf8Policy, 2);  // unchanged
  EXPECT_EQ(t.clipboardSwitches.writeMode, 1);
  EXPECT_EQ(t.modes.ambiguousWidth, 1);
}

// Luminance weighs red, green and blue by 0.2126, 0.7152 and 0.0722. #E69F00 has about 162.6, so
// it is scaled by 133.31 / 162.6, or 0.82: 230 becomes 189 (0xBD) and 159 becomes 130 (0x82).
TEST(SessionDefaults, ColourVisionKeepsTheLuminance) {
  Settings settings;
  // emplace, not assignment: GCC 12 at -O3 misreads assigning to an empty
  // optional string as reading an uninitialised one.
  settings.appearance_theme.emplace("One Dark");
  settings.appearance_colorblind_mode.emplace("protanopia");
  Terminal t;
  (void)applySessionDefaults(t, settings);
  // #e06c75 has luminance 133.31; #E69F00 scaled to it is #BD8200.
  EXPECT_EQ(t.colours.palette[1], narrow(0xBD8200));
  // Blue keeps the theme's value in this mode. So do the colour cube and the grey ramp: index 196
  // (16 + 36 * 5) is still pure red, and 232 is still the first grey.
  EXPECT_EQ(t.colours.palette[4], narrow(0x61afef));
  EXPECT_EQ(t.colours.palette[12], narrow(0x61afef));
  EXPECT_EQ(t.colours.palette[16 + 36 * 5], narrow(0xFF0000));
  EXPECT_EQ(t.colours.palette[232], narrow(0x080808));
  EXPECT_EQ(t.defaultColours.palette[1], narrow(0xBD8200));
}

// The reset copy is the theme's whatever the colour-vision mode: a reset
// brings back the theme, not the built-in colours.
TEST(SessionDefaults, ResetsBringBackTheThemesColours) {
  for (const char* mode : {"none", "deuteranopia"}) {
    Settings settings;
    settings.appearance_theme = std::string("One Dark");
    settings.appearance_colorblind_mode = mode;
    Terminal t;
    (void)applySessionDefaults(t, settings);
    (void)t.resize(24, 80, false);
    const RgbColour red = t.colours.palette[1];
    feed(t, "\x1b]4;1;rgb:01/02/03\x07");
    // Without this check a terminal that ignored the colour change would pass the reset check
    // below.
    ASSERT_NE(t.colours.palette[1], red);
    feed(t, "\x1b]104;1\x07");
    EXPECT_EQ(t.colours.palette[1], red) << mode;
  }
}

TEST(SessionDefaults, TriggersBeyondTheTableAreNotInstalled) {
  Settings settings;
  // One more than the table's 64 places, so error0 to error63 are installed and error64 is the one
  // the message names.
  for (int i = 0; i < 65; ++i) settings.triggers.push_back({"error" + std::to_string(i), "notify:found"});
  settings.triggers.push_back({"beep", "beep:x"});
  settings.characterClasses.push_back({"word", "[a-z]+"});
  Terminal t;
  const std::string diagnostic = applySessionDefaults(t, settings);
  ASSERT_NE(t.triggerTable, nullptr);
  EXPECT_EQ(t.triggerTable->triggerCount, 64);
  EXPECT_EQ(t.triggerTable->triggers[0].kind, 1);
  // The action is split at its colon: notify gives the kind and the rest is the text to show.
  EXPECT_STREQ(t.triggerTable->triggers[0].text, "found");
  EXPECT_EQ(t.triggerTable->classCount, 1);
  EXPECT_EQ(diagnostic, "config: 1 trigger not installed: error64 (table full)");
}

// ---- Hooks ----

TEST(SessionHooks, ClipboardWritesWithinTheirLimitsAreQueued) {
  // A bare session without a daemon or terminal is enough here, because the hook writes straight
  // into the session's event queue.
  Session session;
  const std::uint8_t text[] = {'h', 'i'};
  std::vector<ClipboardEntry> entries(33, ClipboardEntry{"text/plain", text, 2});
  // Two refusals that must queue nothing: 33 entries is one over the limit, and selection 12 is
  // one past the highest number, 11, which the next write uses successfully.
  session.clipboardHook.setClipboard(0, entries.data(), 33);
  session.clipboardHook.setClipboard(12, entries.data(), 1);
  EXPECT_TRUE(session.eventQueue.events.empty());
  // Null with length zero is a valid write. It is queued as an item list that consists of a single
  // zero byte.
  session.clipboardHook.setClipboardText(11, nullptr, 0);
  ASSERT_EQ(session.eventQueue.events.size(), 1u);
  EXPECT_EQ(session.eventQueue.events[0].selection, 11);
  EXPECT_EQ(session.eventQueue.events[0].items, std::vector<std::uint8_t>{0});
  // The queue already holds the write for selection 11, so nine more make ten for eight places.
  // The writes for 11 and 0 drop out, and 1 is left at the front.
  for (int i = 0; i < 9; ++i) session.clipboardHook.setClipboard(i, entries.data(), 1);
  ASSERT_EQ(session.eventQueue.events.size(), 8u);
  EXPECT_EQ(session.eventQueue.events.front().selection, 1);  // the ninth pushed the oldest out
}

// What a program writes through the terminal either reaches the session's
// queue whole, or the program is told it failed: a client takes at most 32
// entries and 1 MiB of data in one write.
TEST(SessionHooks, TypedClipboardWritesReachTheQueueWholeOrAnswerEIO) {
  const auto base64 = [](std::string_view bytes) {
    std::string out(base64EncodedLength(bytes.size()), '\0');
    EXPECT_EQ(base64Encode(bytes.data(), bytes.size(), out.data(), out.size()), static_cast<int32_t>(out.size()));
    return out;
  };
  const auto osc5522 = [](const std::string& body) { return "\x1b]5522;" + body + "\x1b\\"; };
  // One transfer: its aliases of the text, then each type's data in
  // commands of whole quanta that stay below the parser's bound.
  const auto transfer = [&](const std::vector<std::pair<std::string, std::string>>& types,
                            const std::vector<std::string>& aliases) {
    std::string all = osc5522("type=write:id=t");
    std::string words;
    for (const std::string& alias : aliases) words += (words.empty() ? "" : " ") + alias;
    // The aliases travel as one blank-separated list, encoded as a whole, and stand for the type
    // named in mime.
    if (!words.empty()) all += osc5522("type=walias:mime=" + base64("text/plain") + ";" + base64(words));
    for (const auto& [type, data] : types) {
      // A multiple of three, so each full piece encodes to 64000 characters without padding.
      // Padding can then occur only in the last piece of a type.
      constexpr std::size_t kPiece = 48000;
      for (std::size_t offset = 0; offset < data.size(); offset += kPiece) {
        all += osc5522("type=wdata:mime=" + base64(type) + ";" + base64(std::string_view(data).substr(offset, kPiece)));
      }
    }
    // A wdata command without type or data closes the transfer, and the terminal answers with the
    // status at that point.
    return all + osc5522("type=wdata");
  };
  std::vector<std::string> aliases;
  for (int i = 0; i < 32; ++i) aliases.push_back("a/" + std::to_string(i));
  // The text type itself counts as an entry, so 31 aliases reach the limit of 32 and the full list
  // of 32 goes one past it.
  const std::vector<std::string> thirtyOne(aliases.begin(), aliases.begin() + 31);
  std::vector<std::string> thirtyTwoTypes{"text/plain"};
  thirtyTwoTypes.insert(thirtyTwoTypes.end(), thirtyOne.begin(), thirtyOne.end());
  const std::string mebibyte(1048576, 'x');
  const std::string overMebibyte(1048577, 'x');
  // Two of these make 1200000 bytes, more than the 1048576 allowed. An alias counts as another
  // copy of the data, so one type of this size with one alias is refused just like two types.
  const std::string half(600000, 'y');
  struct Case {
    const char* name;
    std::string input;
    const char* status;
    std::vector<std::string> types;  // queued, in order; none when refused
  };
  const Case cases[] = {
      {"32 entries", transfer({{"text/plain", "hi"}}, thirtyOne), "DONE", thirtyTwoTypes},
      {"33 entries", transfer({{"text/plain", "hi"}}, aliases), "EIO", {}},
      {"1 MiB", transfer({{"text/plain", mebibyte}}, {}), "DONE", {"text/plain"}},
      {"1 MiB and a byte", transfer({{"text/plain", overMebibyte}}, {}), "EIO", {}},
      {"two types past 1 MiB", transfer({{"text/plain", half}, {"image/png", half}}, {}), "EIO", {}},
      {"an alias repeats the text past 1 MiB", transfer({{"text/plain", half}}, {"UTF8_STRING"}), "EIO", {}},
      {"an empty type beside a named one", transfer({{"", "lost"}, {"text/html", "<b>"}}, {}), "DONE", {"text/html"}},
  };
  for (const Case& c : cases) {
    // A fresh session for each case, so the queue holds nothing from the case before.
    Session session;
    session.terminal = std::make_unique<Terminal>();
    (void)session.terminal->resize(24, 80, false);
    session.attachHooks();
    EXPECT_EQ(feed(*session.terminal, c.input), std::string("\x1b]5522;type=write:status=") + c.status + ":id=t\x1b\\")
        << c.name;
    std::vector<std::string> queued;
    for (const SessionEvent& event : session.eventQueue.events) {
      const DecodedClipboardItems decoded = decodeClipboardItems(event.items, kClipboardDataBoundSmall);
      EXPECT_TRUE(decoded.ok) << c.name;
      for (const ClipboardItem& item : decoded.items.view()) queued.emplace_back(item.type);
    }
    // An accepted transfer is one event however many types it carries, and a refused one leaves no
    // partial event behind.
    EXPECT_EQ(session.eventQueue.events.size(), c.types.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(queued, c.types) << c.name;
  }

  // OSC 52 takes at most 1 MiB of base64, which decodes well within what a
  // client takes: the largest write is queued.
  Session session;
  session.terminal = std::make_unique<Terminal>();
  (void)session.terminal->resize(24, 80, false);
  session.attachHooks();
  EXPECT_EQ(feed(*session.terminal, "\x1b]52;c;" + std::string(1048576, 'A') + "\x1b\\"), "");
  ASSERT_EQ(session.eventQueue.events.size(), 1u);
  const DecodedClipboardItems decoded = decodeClipboardItems(session.eventQueue.events[0].items, kClipboardDataBoundSmall);
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.items.count, 1);
  // Four base64 characters carry three bytes: 1048576 / 4 * 3 = 786432.
  EXPECT_EQ(decoded.items.items[0].data.size(), 786432u);
}

TEST(SessionHooks, PlainTextTypes) {
  struct Case {
    const char* type;
    bool plain;
  };
  // The part before a semicolon has to match as a whole, in any letter case, and parameters after
  // it are ignored. That is why text/plainx;a fails although it begins with the right words.
  for (const Case& c : {Case{"text/plain", true}, Case{"TEXT/Plain;charset=utf-8", true}, Case{"text/plainx;a", false},
                        Case{"text/html", false}, Case{"text\\plain", false}, Case{"", false}}) {
    EXPECT_EQ(isPlainTextType(c.type), c.plain) << c.type;
  }
}

TEST(SessionHooks, BellCountStopsAtItsTop) {
  Session session;
  // One below the top: the first ring reaches it, and the second must stay there and not wrap
  // round to zero.
  session.bellHook.count = 0xFFFFFFFEu;
  session.bellHook.ring();
  session.bellHook.ring();
  EXPECT_EQ(session.bellHook.count, 0xFFFFFFFFu);
}

TEST(SessionHooks, AHeldClipboardWriteWaitsForOneAnswer) {
  Session session;
  const std::uint8_t selections[] = {0, 11};
  const std::uint8_t data[] = {'x'};
  session.policyHook.holdClipboardWrite(1, selections, 2, data, 1);
  EXPECT_TRUE(session.policyHook.refused);  // nobody to ask: no principal
  session.policyHook.principal = "uid:1000";
  // With a principal set the same write is held, and the refusal flag left by the attempt before
  // is cleared.
  session.policyHook.holdClipboardWrite(1, selections, 2, data, 1);
  ASSERT_TRUE(session.policyHook.held);
  EXPECT_FALSE(session.policyHook.refused);
  // While one write is held, a second does not replace it: the level is still that of the first.
  session.policyHook.holdClipboardWrite(2, selections, 1, data, 1);
  EXPECT_EQ(session.policyHook.held->level, 1);
  // The slot is emptied first, so that the refusal below comes from the size, one byte over 1 MiB,
  // and not from a write still waiting.
  session.policyHook.held.reset();
  std::vector<std::uint8_t> large(0x100001, 'a');
  session.policyHook.holdClipboardWrite(1, selections, 1, large.data(), large.size());
  EXPECT_TRUE(session.policyHook.refused);
  EXPECT_FALSE(session.policyHook.held);
}

TEST_F(SessionDaemon, NotificationsReachTheJournal) {
  daemon.eventRecords.journalPath = "/tmp/talvenrik-test/journal";
  std::unique_ptr<Session> session = make(0, 0);
  ASSERT_NE(session, nullptr);
  std::string title = "a";
  for (int i = 0; i < 100; ++i) title += "\u20ac";  // 301 bytes
  const std::uint64_t before = monotonicMilliseconds();
  // The program's notifications, as its terminal reads them: two of one
  // identifier, only while unfocused, then one without either.
  const std::string output = "\x1b]99;i=build:o=unfocused;" + title + "\x1b\\\x1b]99;i=build:o=unfocused;again\x1b\\" +
                             "\x1b]777;notify;plain;\x1b\\";
  ASSERT_EQ(Parser::feed(*session->terminal, reinterpret_cast<const std::uint8_t*>(output.data()),
                         static_cast<std::int32_t>(output.size())),
            static_cast<std::int32_t>(output.size()));
  ASSERT_EQ(daemon.eventRecords.eventJournal.events.size(), 3u);
  const auto current =
      std::count_if(daemon.eventRecords.eventJournal.events.begin(), daemon.eventRecords.eventJournal.events.end(),
                    [](const AttentionEvent& e) { return e.current; });
  // The second build notification replaces the first, which stays in the journal but is no longer
  // current. The current ones are therefore the second and the plain one.
  EXPECT_EQ(current, 2);
  EXPECT_FALSE(daemon.eventRecords.eventJournal.events[0].current);
  // One byte for the a and 63 three-byte characters make 190; one character more would make 193.
  EXPECT_EQ(daemon.eventRecords.eventJournal.events[0].title.size(),
            190u);  // cut before a character that would pass 192
  // Sixteen hex digits of the daemon's instance id followed by sixteen of the number 1.
  EXPECT_EQ(daemon.eventRecords.eventJournal.events[0].paneID, "1122334455667788" + std::string("0000000000000001"));
  // The deadline lies one second after the notification. The exact moment is unknown, so it is
  // bracketed by a clock reading from before the feed and one from after it.
  EXPECT_GE(daemon.eventRecords.journalPersistDeadline, before + 1000);
  EXPECT_LE(daemon.eventRecords.journalPersistDeadline, monotonicMilliseconds() + 1000);
  ASSERT_EQ(session->eventQueue.events.size(), 3u);
  EXPECT_EQ(session->eventQueue.events[0].title.size(), 190u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(session->eventQueue.events[i].tag, "build");
    EXPECT_EQ(session->eventQueue.events[i].occasion, 1);
  }
  EXPECT_EQ(session->eventQueue.events[2].title, "plain");
  EXPECT_EQ(session->eventQueue.events[2].tag, "");
  EXPECT_EQ(session->eventQueue.events[2].occasion, 0);
}

// ---- Output, frames and the end ----

// A session over one end of a socket pair: the test plays the program.
struct SocketSession : SessionDaemon {
  // The daemon's end is non-blocking, as the read pass must return when nothing is there. The
  // test's end stays blocking. The session is not in the daemon's table until a test moves it
  // there.
  SocketSession() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    program = UniqueFd(ends[1]);
    session = std::make_unique<Session>();
    // The tests below use this number literally in client bindings, workspace panes and
    // termination calls.
    session->id = 7;
    session->terminal = std::make_unique<Terminal>();
    (void)session->terminal->resize(24, 80, false);
    session->paneProcess = std::make_unique<PaneProcess>(UniqueFd(ends[0]));
  }
  void write(std::string_view bytes) { ASSERT_EQ(::write(program.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  UniqueFd program;
  std::unique_ptr<Session> session;
};

TEST_F(SocketSession, AReadPassSetsTheFrameDueOnlyForOutput) {
  PtyReadResult result = daemon.readPty(*session, 1 << 30);
  EXPECT_EQ(result.total(), 0u);
  EXPECT_EQ(session->frameDue, 0);
  EXPECT_EQ(session->lastOutput, 0);

  // Seven bytes: three letters and a four-byte request for the cursor position. After the letters
  // the cursor is in column 4 of row 1, hence the six-byte reply read back below.
  write("abc\x1b[6n");
  result = daemon.readPty(*session, 1 << 30);
  EXPECT_EQ(result.total(), 7u);
  EXPECT_EQ(session->frameDue, 1);
  EXPECT_NE(session->lastOutput, 0);
  char reply[16] = {};
  EXPECT_EQ(::read(program.get(), reply, sizeof reply), 6);
  EXPECT_STREQ(reply, "\x1b[1;4R");

  // No client is bound: the frame is settled at once.
  EXPECT_EQ(daemon.frameDecision(*session, monotonicMicroseconds()), 0x101);
  daemon.recordFrame(*session, 1, monotonicMicroseconds());
  EXPECT_EQ(session->frameDue, 0);
  EXPECT_EQ(session->frameStats.classes[1], 1u);
  EXPECT_EQ(daemon.frameDecision(*session, monotonicMicroseconds()), 0);
}

std::uint64_t loopClockMicros = 0;
std::uint64_t loopClock() { return loopClockMicros; }

// The time a read gives the terminal (its owner's sixtieths of a second) is
// the loop's clock, the one the screen saver's passes tick on: output
// restarts the saver's wait, which then runs its thirty minutes on that clock.
TEST_F(SocketSession, AReadTellsTheTerminalTheLoopsTime) {
  daemon.loopState.monotonicClock = loopClock;
  session->attachHooks();
  feed(*session->terminal, "\x1b[?97h");
  constexpr std::uint64_t kMinute = 60'000'000;
  // Microseconds are cut to whole milliseconds before they become sixtieths of a second. The order
  // of these integer steps matters, as another rounding could differ by one tick.
  const auto ticks = [](std::uint64_t micros) { return static_cast<std::uint32_t>(micros / 1000 * 60 / 1000); };
  const std::uint64_t first = 1000 * kMinute + 123'456;
  // Two reads ten minutes apart: the second has to move the start of the wait, otherwise the saver
  // would come on ten minutes too early.
  for (const std::uint64_t at : {first, first + 10 * kMinute}) {
    loopClockMicros = at;
    write("x");
    ASSERT_EQ(daemon.readPty(*session, 1 << 30).total(), 1u);
    EXPECT_EQ(session->valueHook.frameTick, ticks(at));
    EXPECT_EQ(session->terminal->screenSaverStart, ticks(at));
  }
  Terminal& terminal = *session->terminal;
  // Thirty minutes after the second read is first + 40 minutes. One second short of that the saver
  // must still be off.
  loopClockMicros = first + 40 * kMinute - 1'000'000;
  EXPECT_FALSE(terminal.screenSaverTick(daemon.screenSaverTicks()));
  loopClockMicros = first + 40 * kMinute;
  EXPECT_TRUE(terminal.screenSaverTick(daemon.screenSaverTicks()));
  EXPECT_NE(terminal.screenBlanked[0], 0);
}

TEST_F(SocketSession, EndReasonsOfAReadPass) {
  program.close();
  (void)daemon.readPty(*session, 1 << 30);
  EXPECT_EQ(session->exited, 1);
  EXPECT_EQ(session->endReason, "pty read end of file");

  // The journal carries the reason, or "terminated" without one.
  daemon.sessionTable.sessions.push_back(std::move(session));
  // This session never had an end reason set, so its log entry falls back to the word terminated.
  daemon.sessionTable.sessions.push_back(std::make_unique<Session>());
  daemon.sessionTable.sessions.back()->id = 8;
  daemon.onSessionTerminated(7);
  daemon.onSessionTerminated(8);
  EXPECT_TRUE(daemon.sessionTable.sessions.empty());
  ASSERT_EQ(daemon.eventRecords.eventLog.used, 2u);
  EXPECT_EQ(daemon.eventRecords.eventLog.slots[0].kind, 2);
  EXPECT_EQ(daemon.eventRecords.eventLog.slots[0].text, "pty read end of file");
  EXPECT_EQ(daemon.eventRecords.eventLog.slots[1].text, "terminated");
  EXPECT_TRUE(daemon.sessionTable.sessionTableChanged);
}

// When a session ends, a bound client loses the binding, remembers the number among its lost
// sessions and gets a stall deadline.
TEST_F(SocketSession, AClientBoundToTheSessionLosesIt) {
  daemon.clientTable.clients.emplace_back();
  daemon.clientTable.clients.back().clientId = 1;
  daemon.clientTable.clients.back().sessionBindings = {7};
  daemon.sessionTable.sessions.push_back(std::move(session));
  daemon.onSessionTerminated(7);
  EXPECT_TRUE(daemon.clientTable.clients.back().sessionBindings.empty());
  EXPECT_TRUE(daemon.clientTable.clients.back().lostSessions.contains(7));
  EXPECT_NE(daemon.clientTable.clients.back().stallDeadline, 0u);
}

TEST(LostSessions, TheOldestGoFirst) {
  LostSessions lost;
  // One number more than the limit, so 1 is forgotten. Remembering 2 again must neither add a
  // second entry nor push another one out.
  for (std::uint32_t id = 1; id <= LostSessions::kLimit + 1; ++id) lost.remember(id);
  lost.remember(2);
  EXPECT_FALSE(lost.contains(1));
  EXPECT_TRUE(lost.contains(2));
  EXPECT_TRUE(lost.contains(LostSessions::kLimit + 1));
  EXPECT_EQ(lost.order.size(), LostSessions::kLimit);
}

TEST(PendingSessionStart, GivingUpReturnsItsCharge) {
  Daemon daemon;
  auto budget = std::make_shared<ByteBudget>();
  budget->used = 500;
  {
    // The constructor counts the pending start and the destructor undoes it. Leaving the block
    // also gives the charge back to the shared budget: 500 - 300 = 200.
    PendingSessionStart start(daemon);
    EXPECT_EQ(daemon.sessionTable.pendingStartCount, 1u);
    start.budget = budget;
    start.charged = 300;
  }
  EXPECT_EQ(daemon.sessionTable.pendingStartCount, 0u);
  EXPECT_EQ(budget->used, 200u);
}

TEST_F(SocketSession, HoldTimesFallIntoTheirBuckets) {
  struct Case {
    std::uint64_t hold;
    std::size_t bucket;
  };
  // From bucket 1 on, bucket n starts at 2 to the power 9 + n, so 1024 opens bucket 1 and 2048
  // bucket 2. Bucket 15 starts at 2^24 and takes whatever is longer.
  for (const Case& c : {Case{0, 0}, Case{1023, 0}, Case{1024, 1}, Case{2047, 1}, Case{2048, 2}, Case{1u << 24, 15},
                        Case{1ull << 40, 15}}) {
    // Cleared for each case, so both the bucket count and the longest hold belong to this hold
    // alone.
    session->frameStats = {};
    session->firstDirtyKnown = 1;
    session->firstDirtyAt = 1ull << 41;
    daemon.recordFrame(*session, 0, (1ull << 41) + c.hold);
    EXPECT_EQ(session->frameStats.holdHistogram[c.bucket], 1u) << c.hold;
    EXPECT_EQ(session->frameStats.longestHold, c.hold);
  }
}

TEST_F(SocketSession, ABoundClientPacesFrames) {
  daemon.clientTable.clients.emplace_back();
  daemon.clientTable.clients.back().sessionBindings = {7};
  Session& s = *session;
  s.frameDue = 1;
  const std::uint64_t start = 1'000'000'000;
  // The first frame says the screen's size: structural.
  EXPECT_EQ(daemon.frameDecision(s, start), 0x104);
  daemon.recordFrame(s, 4, start);
  // Output within the flood interval waits; then a settled frame, the
  // boundary counter not having moved.
  s.frameDue = 1;
  s.lastFrameAt = start;
  // One millisecond after the last frame is too soon; at 20 ms the settled class 1 is due. That
  // frame is not recorded here, so it is still due for the steps that follow.
  EXPECT_EQ(daemon.frameDecision(s, start + 1000), 0);
  EXPECT_EQ(daemon.frameDecision(s, start + 20000), 0x101);
  // A cursor-hidden redraw that lasts the hold limit is forced.
  s.pacing = 0;
  s.terminal->modes.cursorVisible = 0;
  s.redrawArmed = 1;
  EXPECT_EQ(daemon.frameDecision(s, start + 40000), 0);
  // The decision at 40 ms waits because a redraw is under way. Once the hold limit has passed
  // since then, class 3 is returned even though the cursor is still hidden.
  EXPECT_EQ(daemon.frameDecision(s, start + 40000 + s.holdLimit), 0x103);
}

TEST_F(SocketSession, AWriteThatWouldBlockKeepsTheQueue) {
  const int small = 4096;
  ::setsockopt(session->paneProcess->masterFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string chunk(8192, 'x');
  // The test never reads its end, so the small socket buffer soon fills and the rest stays queued.
  // The bound of 16 chunks, 128 KiB, keeps the loop finite; input that is merely queued is
  // reported as Written too.
  for (int i = 0; i < 16 && !session->paneProcess->hasQueuedInput(); ++i) {
    ASSERT_EQ(daemon.writeRemoteInput(*session, InputKey{}, ClientIdentity{},
                                      std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())),
              SinkStatus::Written);
  }
  ASSERT_TRUE(session->paneProcess->hasQueuedInput());
  const std::uint64_t queued = session->paneProcess->queuedInputBytes();
  // The socket is still full, so this write makes no progress. That must neither drop queued bytes
  // nor count as the end of the session.
  daemon.writePtyInput(*session);
  EXPECT_EQ(session->paneProcess->queuedInputBytes(), queued);
  EXPECT_EQ(session->exited, 0);
}

TEST_F(SocketSession, IdentitiesWithoutAFirstHalfAreRefused) {
  struct Case {
    InputKey key;
    SinkStatus status;
  };
  const std::uint8_t byte[] = {'a'};
  // Both halves zero means no identity and is accepted. A key with just one half set is refused,
  // whichever half is missing.
  for (const Case& c : {Case{InputKey{0, 5}, SinkStatus::Refused}, Case{InputKey{0, 0}, SinkStatus::Written},
                        Case{InputKey{9, 0}, SinkStatus::Refused}}) {
    EXPECT_EQ(daemon.writeRemoteInput(*session, c.key, ClientIdentity{c.key.first, c.key.second}, byte), c.status);
  }
}

TEST_F(SocketSession, AnEnteredLineSchedulesTheRecord) {
  daemon.stateFile.layoutsPath = "/tmp/talvenrik-test/layouts";
  daemon.stateFile.recordsEnabled = true;
  daemon.workspaceTable.workspaces.push_back(std::make_unique<Workspace>(daemon.workspaceTable.idAllocator, 1, 1, 1));
  // The pane ties session 7 to the workspace, and through it a line typed into the session
  // concerns the workspace's record.
  daemon.workspaceTable.workspaces.back()->panes = {WorkspacePane{1, 7}};
  const auto write = [&](std::string_view text) {
    return daemon.writeRemoteInput(*session, InputKey{}, ClientIdentity{},
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // Text without a line end schedules nothing; the carriage return below does, one second ahead.
  ASSERT_EQ(write("ls"), SinkStatus::Written);
  EXPECT_EQ(daemon.stateFile.hostStateDeadline, 0u);
  const std::uint64_t before = monotonicMilliseconds();
  ASSERT_EQ(write("\r"), SinkStatus::Written);
  const std::uint64_t deadline = daemon.stateFile.hostStateDeadline;
  EXPECT_GE(deadline, before + 1000);
  EXPECT_LE(deadline, monotonicMilliseconds() + 1000);
  const std::uint64_t mark = daemon.stateFile.hostStateHoldMark;
  // Lets the millisecond clock move on, so that the later hold mark can be strictly greater than
  // the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(write("pwd\n"), SinkStatus::Written);
  // A second line, ended by a newline this time, leaves the running deadline alone and advances
  // the hold mark. Steady typing therefore does not push the deadline back.
  EXPECT_EQ(daemon.stateFile.hostStateDeadline, deadline);
  EXPECT_GT(daemon.stateFile.hostStateHoldMark, mark);
  // A workspace left out of the record upkeep schedules nothing.
  daemon.workspaceTable.workspaces.back()->excluded = 1;
  // Set back to zero, so that a deadline scheduled for the excluded workspace would show.
  daemon.stateFile.hostStateDeadline = 0;
  ASSERT_EQ(write("\r"), SinkStatus::Written);
  EXPECT_EQ(daemon.stateFile.hostStateDeadline, 0u);
}

}  // namespace
}  // namespace talvenrik
