/*
 * Runs real daemon set-ups on a scratch directory and checks what reaches the disk: socket, pid
 * file, lock, event journal and layouts file. The set-up tests go through one fixture that keeps
 * its daemons until the test ends, so a second daemon can meet the first one's lock and files. The
 * journal tests without the fixture turn an inbox into text and back in memory. The later ones
 * combine both: one daemon writes the journal, is torn down to free the paths, and the next
 * restores it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "core/control_paths.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/events/event_journal.h"

namespace talvenrik {
namespace {

using test_support::exists;
using test_support::permissionsOf;
using test_support::readText;
using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

// Daemons share one set of paths, so at most one can be set up at a time. The scratch directory is
// declared before the daemons and therefore outlives them when members are destroyed in reverse
// order.
class DaemonSetUp : public testing::Test {
 protected:
  std::string socketPath() const { return scratch_.file("host-0123456789abcdef.sock"); }
  std::string pidPath() const { return scratch_.file("host-0123456789abcdef.pid"); }
  std::string journalPath() const { return socketPath() + ".background-events"; }

  // Sets a daemon up on the scratch directory; the fixture tears it down.
  Daemon& start() {
    // A deque keeps references to its elements valid when more are appended, so a test may hold
    // one daemon while it makes another; a vector could move them.
    Daemon& daemon = daemons_.emplace_back();
    // ASSERT_TRUE would not compile in a function that returns a value, so a failed set-up is
    // recorded and the test goes on with that daemon.
    EXPECT_TRUE(daemon.setUp(socketPath(), pidPath(), nullptr, 0, 0));
    return daemon;
  }

  void TearDown() override {
    // This also reaches daemons that a test already tore down or whose set-up was refused, so
    // tearDown() has to bear being called again and after a failure.
    for (Daemon& daemon : daemons_) daemon.tearDown();
  }

  ScratchDirectory scratch_;
  std::deque<Daemon> daemons_;
};

// Leaves the sequence unset, as insert() numbers events in order of arrival, and the statusID
// empty, which the restore test fills in to make a question.
AttentionEvent event(std::uint32_t session, bool current = true) {
  AttentionEvent made;
  made.paneID = std::string(32, 'a');
  made.sessionID = session;
  made.title.assign(1, 't');  // not = "t": a false -Wrestrict from GCC 12 at -O3
  made.current = current;
  return made;
}

TEST_F(DaemonSetUp, ListensPrivatelyAndTearsDownWhatItMade) {
  Daemon& daemon = start();
  EXPECT_EQ(daemon.loopState.setUpResult, SetUpResult::Ok);
  EXPECT_EQ(permissionsOf(socketPath()), 0600u);
  EXPECT_EQ(readText(pidPath()), std::to_string(::getpid()) + "\n");
  // start() passed a null shell and zero sizes, so these three values are the defaults that set-up
  // puts in their place.
  EXPECT_EQ(daemon.newSessions.shellPath, "/bin/sh");
  EXPECT_EQ(daemon.newSessions.columns, 80u);
  EXPECT_EQ(daemon.newSessions.rows, 24u);
  EXPECT_EQ(daemon.tokenState.tokenStorePath, scratch_.file("tokens"));
  EXPECT_EQ(daemon.eventRecords.journalPath, journalPath());
  EXPECT_EQ(daemon.stateFile.layoutsPath, socketPath() + ".layouts");
  // Programs the daemon starts inherit neither the socket nor the lock.
  EXPECT_NE(::fcntl(daemon.listenSockets.listenSocket.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(daemon.listenSockets.socketLock.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(daemon.listenSockets.listenSocket.get(), F_GETFL) & O_NONBLOCK, 0);

  UniqueFd client = connectUnixSocket(socketPath());
  EXPECT_TRUE(client.valid());

  daemon.tearDown();
  EXPECT_FALSE(exists(socketPath()));
  EXPECT_FALSE(exists(pidPath()));
  // The lock file outlives the daemon: flock holds an inode, not a name, so removing the file
  // would let two processes each lock a different file under the same path.
  EXPECT_TRUE(exists(socketPath() + ".lock"));
  EXPECT_FALSE(connectUnixSocket(socketPath()).valid());
}

TEST_F(DaemonSetUp, SecondDaemonIsToldWhyAndRemovesNothing) {
  start();
  // flock belongs to the open file description, so a second open conflicts even within this one
  // process and no child process is needed.
  Daemon& second = daemons_.emplace_back();
  // The first holds the lock for life and already listens.
  EXPECT_FALSE(second.setUp(socketPath(), pidPath(), nullptr, 0, 0));
  EXPECT_EQ(second.loopState.setUpResult, SetUpResult::AlreadyListening);
  // Tearing down a refused daemon must not unlink paths that belong to the one still running.
  second.tearDown();
  EXPECT_TRUE(exists(socketPath()));
  EXPECT_TRUE(exists(pidPath()));
  EXPECT_TRUE(connectUnixSocket(socketPath()).valid());
}

TEST_F(DaemonSetUp, LockHeldButNobodyListeningMeansAnotherIsStarting) {
  // The test holds the lock itself and creates no socket, which is what separates LockBusy from
  // AlreadyListening.
  UniqueFd lock(::open((socketPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  Daemon& daemon = daemons_.emplace_back();
  EXPECT_FALSE(daemon.setUp(socketPath(), pidPath(), nullptr, 0, 0));
  EXPECT_EQ(daemon.loopState.setUpResult, SetUpResult::LockBusy);
  EXPECT_FALSE(exists(socketPath()));
}

TEST_F(DaemonSetUp, StaleSocketIsReplaced) {
  {
    // Closing a bound Unix socket leaves its name in the file system, so the end of this block
    // yields a path that exists but that nobody serves.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(exists(socketPath()));
  start();
  EXPECT_TRUE(connectUnixSocket(socketPath()).valid());
}

TEST_F(DaemonSetUp, SocketPathLengthLimit) {
  // 107 bytes bind; 108 are refused before anything is touched.
  std::string path = scratch_.path() + "/";
  // Pads to exactly 107 bytes: a 30-byte directory prefix gets 77 letters. The prefix must not
  // exceed 107 bytes, or the unsigned subtraction wraps round.
  path += std::string(107 - path.size(), 'p');
  ASSERT_EQ(path.size(), 107u);
  Daemon& fits = daemons_.emplace_back();
  EXPECT_TRUE(fits.setUp(path, scratch_.file("p.pid"), "/bin/bash", 100, 30));
  EXPECT_EQ(fits.newSessions.shellPath, "/bin/bash");
  EXPECT_EQ(fits.newSessions.columns, 100u);

  const std::string tooLong = path + "q";
  Daemon& refused = daemons_.emplace_back();
  EXPECT_FALSE(refused.setUp(tooLong, scratch_.file("q.pid"), nullptr, 0, 0));
  EXPECT_EQ(refused.loopState.setUpResult, SetUpResult::PathTooLong);
  // No lock file and no pid file show that the length is checked before either is created.
  EXPECT_FALSE(exists(tooLong + ".lock"));
  EXPECT_FALSE(exists(scratch_.file("q.pid")));
}

// Only the exact text "0" turns the token off; unset, empty, "00" and "false" leave it required.
TEST_F(DaemonSetUp, RequireTokenIsOffOnlyForZero) {
  struct Case {
    const char* value;
    bool required;
  } cases[] = {{"0", false}, {nullptr, true}, {"", true}, {"00", true}, {"false", true}, {"1", true}};
  for (const Case& c : cases) {
    ScopedEnv variable("TALVENRIK_REQUIRE_TOKEN", c.value);
    Daemon& daemon = start();
    EXPECT_EQ(daemon.tokenState.requireToken, c.required) << (c.value ? c.value : "(unset)");
    // The next case sets up on the same paths and would be refused while this daemon holds the
    // lock.
    daemon.tearDown();
  }
}

TEST(EventJournal, EmptyInboxDocument) {
  AttentionInbox inbox;
  inbox.epoch = 1234;
  EXPECT_EQ(EventJournal::text(inbox),
            R"({"version":1,"epoch":"1234","latest":"0","droppedThrough":"0","events":[]})");
}

TEST(EventJournal, KeepsTheNewest256AndRoundTrips) {
  AttentionInbox inbox;
  inbox.epoch = 7;
  // 300 inserts with 256 kept drop sequences 1 to 44, so the oldest left is 45. Even numbers are
  // current, hence 45 is not and 300 is.
  for (std::uint32_t i = 1; i <= 300; ++i) inbox.insert(event(i, i % 2 == 0));
  const std::string text = EventJournal::text(inbox);
  EXPECT_NE(text.find(R"("latest":"300","droppedThrough":"44","events":[{"sequence":"45",)"), std::string::npos);
  EXPECT_NE(text.find(R"("sequence":"300","createdUnixMilliseconds":"0","paneID":")" + std::string(32, 'a') +
                      R"(","sessionID":300,"kind":"notification","title":"t","body":"","statusID":"",)"
                      R"("notificationID":"","occasion":"always","current":true}]})"),
            std::string::npos);
  const std::optional<AttentionInbox> back = EventJournal::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->events.size(), 256u);
  EXPECT_EQ(back->droppedThrough, 44u);
  EXPECT_EQ(back->latest, 300u);
  EXPECT_EQ(back->events.front().sequence, 45u);
  EXPECT_FALSE(back->events.front().current);
  // Writing the parsed inbox again must give the same bytes, which covers the fields not compared
  // one by one.
  EXPECT_EQ(EventJournal::text(*back), text);
}

TEST(EventJournal, RefusesJournalsThatBreakTheirRules) {
  AttentionInbox inbox;
  inbox.epoch = 7;
  inbox.insert(event(1));
  inbox.insert(event(2));
  const std::string good = EventJournal::text(inbox);
  // The unchanged text has to parse, otherwise the refusals below would prove nothing about the
  // single change in each.
  ASSERT_TRUE(EventJournal::parse(good));
  // Changes the first match only. The searched text must occur in the journal: if find() returned
  // npos, replace() would throw.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each entry breaks one rule. With events 1 and 2, for example, a latest of 3 disagrees with the
  // last event, and turning sequence 2 into 1 makes a duplicate.
  const std::string cases[] = {
      replaced(R"("version":1)", R"("version":2)"),
      replaced(R"("epoch":"7")", R"("epoch":"0")"),
      replaced(R"("latest":"2")", R"("latest":"3")"),
      replaced(R"("sequence":"2")", R"("sequence":"1")"),
      replaced(R"("sessionID":1,)", R"("sessionID":0,)"),
      replaced(R"("kind":"notification")", R"("kind":"question")"),
      replaced(R"("occasion":"always")", R"("occasion":"sometimes")"),
      replaced(R"(,"current":true})", "}"),
      replaced(R"("paneID":"a)", R"("paneID":"A)"),
      good + "x",
  };
  for (const std::string& text : cases) EXPECT_FALSE(EventJournal::parse(text)) << text;
  AttentionInbox none;
  none.epoch = 3;
  // No events is valid when latest equals droppedThrough: nine were numbered and all nine dropped.
  none.latest = none.droppedThrough = 9;
  EXPECT_TRUE(EventJournal::parse(EventJournal::text(none)));
}

TEST_F(DaemonSetUp, WritesAndRestoresTheJournalWithNoQuestionStanding) {
  {
    Daemon& first = start();
    first.eventRecords.eventJournal.epoch = 11;
    AttentionEvent question = event(1, true);
    // The statusID makes this event a question. Events 1 and 3 are both saved as current, so only
    // this field explains why the first comes back retired and the third does not.
    question.statusID.assign(1, 'q');
    first.eventRecords.eventJournal.insert(question);
    first.eventRecords.eventJournal.insert(event(2, false));
    first.eventRecords.eventJournal.insert(event(3, true));
    ASSERT_TRUE(EventJournal::toJson(first));
    EXPECT_EQ(first.eventRecords.journalPersistedRevision, first.eventRecords.eventJournal.changes);
    EXPECT_EQ(permissionsOf(journalPath()), 0600u);
    // Frees the lock and the socket path, without which the second daemon could not start on them.
    first.tearDown();
  }
  EXPECT_TRUE(exists(journalPath()));  // tear-down leaves it
  Daemon& second = start();
  EXPECT_TRUE(second.eventRecords.journalPersistEnabled);
  ASSERT_EQ(second.eventRecords.eventJournal.events.size(), 3u);
  EXPECT_EQ(second.eventRecords.eventJournal.epoch, 11u);
  // The previous host's question is no longer asked; the notification it
  // raised still waits for a person.
  EXPECT_FALSE(second.eventRecords.eventJournal.events[0].current);
  EXPECT_FALSE(second.eventRecords.eventJournal.events[1].current);
  EXPECT_TRUE(second.eventRecords.eventJournal.events[2].current);
  // A standing question was retired, so the journal is due to be written again.
  EXPECT_NE(second.eventRecords.journalPersistDeadline, 0u);
}

TEST_F(DaemonSetUp, UnrestorableJournalIsKeptAndNeverWritten) {
  AttentionInbox inbox;
  inbox.epoch = 5;
  const std::string valid = EventJournal::text(inbox);
  // Each case spoils one thing. The oversized text is the valid journal padded with spaces to one
  // byte over the limit, so its content is still well-formed JSON.
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    bool foreign;
  } cases[] = {
      {"mode 0640", valid, 0640, false},
      {"4 MiB + 1", valid + std::string(kEventJournalLimit + 1 - valid.size(), ' '), 0600, false},
      {"not JSON", "{", 0600, false},
      {"another owner", valid, 0600, true},
  };
  for (const Case& c : cases) {
    // Only root may give a file to another owner, so other users skip this case.
    if (c.foreign && ::getuid() != 0) continue;
    writeText(journalPath(), c.text);
    // Sets the mode outright, so that the result does not depend on the umask in force when the
    // file was written.
    ASSERT_EQ(::chmod(journalPath().c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(journalPath().c_str(), 65534, 65534), 0);
    }
    testing::internal::CaptureStderr();
    Daemon& daemon = start();
    const std::string log = testing::internal::GetCapturedStderr();
    // Compares the whole captured output, so set-up may print nothing besides this line. Set-up
    // itself still succeeds; just the journal is switched off.
    EXPECT_EQ(log, "daemon: background inbox " + journalPath() +
                       " could not be restored; the file is preserved and passive refresh is unavailable\n")
        << c.what;
    EXPECT_FALSE(daemon.eventRecords.journalPersistEnabled) << c.what;
    EXPECT_TRUE(daemon.eventRecords.eventJournal.events.empty()) << c.what;
    EXPECT_EQ(readText(journalPath()), c.text) << c.what;
    daemon.tearDown();
    ::unlink(journalPath().c_str());
  }
}

TEST_F(DaemonSetUp, HostStateFileHandling) {
  Daemon& daemon = start();
  const std::string layouts = daemon.stateFile.layoutsPath;
  const std::vector<std::uint8_t> bytes = {'T', 'V', 'K', 'N', 1, 0, 0};
  ASSERT_TRUE(daemon.replaceHostStateFile(bytes));
  // The explicit length of 7 matters: without it the string would end at the first zero byte,
  // after five.
  EXPECT_EQ(readText(layouts), std::string("TVKN\x01\x00\x00", 7));
  EXPECT_EQ(permissionsOf(layouts), 0600u);
  EXPECT_FALSE(exists(layouts + ".tmp"));

  // The same bytes again touch nothing: the file keeps its inode.
  struct stat before {};
  ASSERT_EQ(::stat(layouts.c_str(), &before), 0);
  ASSERT_TRUE(daemon.replaceHostStateFile(bytes));
  struct stat after {};
  ASSERT_EQ(::stat(layouts.c_str(), &after), 0);
  // A new file renamed into place would have another inode, so equal numbers show that the write
  // was skipped.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A link planted as the temporary file is not written through.
  const std::string victim = scratch_.file("victim");
  writeText(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (layouts + ".tmp").c_str()), 0);
  testing::internal::CaptureStderr();
  // The last byte differs from the stored content; identical bytes would return early and never
  // reach the planted link.
  EXPECT_FALSE(daemon.replaceHostStateFile(std::vector<std::uint8_t>{'T', 'V', 'K', 'N', 1, 0, 1}));
  // rfind with position 0 tests for a prefix, leaving the reason after the colon open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("daemon: could not write " + layouts + ": ", 0), 0u);
  EXPECT_EQ(readText(victim), "keep");
  EXPECT_EQ(readText(layouts), std::string("TVKN\x01\x00\x00", 7));

  // Nothing to keep removes the file; a missing file is no error.
  EXPECT_TRUE(daemon.writeHostStateFile());
  EXPECT_FALSE(exists(layouts));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(daemon.writeHostStateFile());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace talvenrik
