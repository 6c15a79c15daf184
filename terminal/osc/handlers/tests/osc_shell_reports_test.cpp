// Shell integration marks, notifications and the structured status
// reports: OSC bytes in, row marks, published texts and hook calls out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// The mark byte is a set of bits, so one row can carry several marks and the tests compare the
// whole byte, which also catches a bit too many.
uint8_t marksOf(Terminal& t, int32_t row) { return t.grid->rowMeta(0, row)->promptMarks; }

// Copies each record's texts by pointer and length while the hook runs, so a test can look at them
// after feed has returned.
struct NotifyRecorder : TerminalNotifyHook {
  struct Posted {
    std::string title, body, identifier;
    uint8_t occasion;
  };
  std::vector<Posted> posted;
  std::vector<std::string> directories;
  void notifyRecord(const NotificationRecord& r) override {
    posted.push_back({std::string(r.title, r.titleLength), std::string(r.body, r.bodyLength),
                      std::string(r.identifier, r.identifierLength), r.occasion});
  }
  void directoryChanged(size_t length, const char* s) override { directories.emplace_back(s, length); }
};

// Keeps the reports as state and value pairs in the order they came, so a test can compare the
// whole sequence and catch an extra report as well as a lost one.
struct ProgressRecorder : TerminalHost {
  std::vector<std::pair<int32_t, int32_t>> reports;
  int32_t statusChanges = 0;
  void reportProgress(int32_t state, int32_t value) override { reports.emplace_back(state, value); }
  void statusChanged() override { ++statusChanges; }
};

TEST(OscPromptMarks, CommandCycleMarksRows) {
  for (const char* finish : {"D;0", "D;2"}) {
    Terminal t;
    // The prompt and the typed ls share row 0, and the line feed puts OSC 133 C on row 1. The
    // lines out and more fill rows 1 and 2, so OSC 133 D arrives on row 3.
    feed(t, std::string("\x1b]133;A\x07$ \x1b]133;B\x07ls\r\n\x1b]133;C\x07out\r\nmore\r\n\x1b]133;") + finish + "\x07");
    // The byte after "D;" is the exit status digit.
    const bool failed = finish[2] == '2';
    // A non-zero status sets the failed bit on the prompt's row, not on row 3 where the finish
    // mark itself lands. Row 0 therefore ends as 0x13 for D;0 and as 0x33 for D;2.
    EXPECT_EQ(marksOf(t, 0), 0x01 | 0x02 | 0x10 | (failed ? 0x20 : 0)) << finish;
    EXPECT_EQ(marksOf(t, 1), 0x04) << finish;
    EXPECT_EQ(marksOf(t, 3), 0x08) << finish;
    EXPECT_EQ(t.shellIntegrationState.commandStatus, failed ? 2 : 0);
    EXPECT_EQ(t.shellIntegrationState.commandsStarted, 1u);
  }
}

TEST(OscPromptMarks, ExitStatusForms) {
  // A missing status and one without digits both count as unknown, -1. 70000 saturates at 65535,
  // and reading stops at the first byte that is no digit, so 7x gives 7.
  const struct {
    const char* text;
    int32_t status;
  } cases[] = {{"D", -1}, {"D;x", -1}, {"D;70000", 65535}, {"D;7x", 7}};
  for (const auto& c : cases) {
    Terminal t;
    feed(t, std::string("\x1b]133;A\x07\x1b]133;") + c.text + "\x07");
    EXPECT_EQ(t.shellIntegrationState.commandStatus, c.status) << c.text;
  }
}

TEST(OscPromptMarks, NestedPromptsAndAids) {
  Terminal t;
  // Seventeen prompts go onto a stack of 16 records. The oldest, aid 0, falls off the bottom and
  // aid 1 takes its place.
  for (int i = 0; i < 17; ++i) feed(t, "\x1b]133;A;aid=" + std::to_string(i) + "\x07");
  EXPECT_EQ(t.shellIntegrationState.promptCount, 16);
  EXPECT_EQ(std::string(t.shellIntegrationState.promptStack[0].aid), "1");
  // N closes the record with its aid and every newer one, then pushes.
  feed(t, "\x1b]133;N;aid=14\x07");
  // The stack held aids 1 to 16. Closing 14, 15 and 16 leaves 13 records and counts three exits,
  // and the push of the new prompt makes 14.
  EXPECT_EQ(t.shellIntegrationState.promptCount, 14);
  EXPECT_EQ(t.shellIntegrationState.exitCount, 3u);
  feed(t, "\x1b]133;N;aid=nomatch\x07");
  // An aid that matches no record closes nothing, so N only pushes here.
  EXPECT_EQ(t.shellIntegrationState.promptCount, 15);
  // A control byte in the aid drops the report.
  feed(t, "\x1b]133;A;aid=a\x01\x07");
  EXPECT_EQ(t.shellIntegrationState.promptCount, 15);
}

TEST(OscPromptMarks, AlternateScreenAndFreshLine) {
  Terminal t;
  feed(t, "\x1b[?1049h\x1b]133;A\x07\x1b]133;B\x07");
  // A prompt start on the alternate screen pushes no record, while the input mark still sets the
  // input flag there.
  EXPECT_EQ(t.shellIntegrationState.promptCount, 0);
  EXPECT_EQ(t.shellIntegrationState.inputActive, 1);
  // Back on the primary screen, abc leaves the cursor at column 3. The prompt start must bring it
  // to column 0 and put the pen in the prompt zone, which is 1.
  feed(t, "\x1b[?1049labc\x1b]133;A\x07");
  EXPECT_EQ(t.activeCursor->column, 0);
  EXPECT_EQ(t.activeCursor->pen.semanticZone(), 1);
}

// The program waits at its prompt from OSC 133 B or I until C, D or the
// end of the prompt zone; the prompt start and OSC 633 marks leave the flag.
TEST(OscPromptMarks, AtPromptFollowsTheInputMarks) {
  struct Case {
    const char* name;
    const char* bytes;
    bool zoneOpen;  // the prompt zone is to end at the next line feed
    uint8_t atPrompt;
  };
  // The NEL cases are written as two adjacent literals because E is a hexadecimal digit and would
  // otherwise be read as part of the \x1b escape.
  const Case cases[] = {
      {"B", "\x1b]133;A\x07$ \x1b]133;B\x07", false, 1},
      {"I", "\x1b]133;A\x07> \x1b]133;I\x07", false, 1},
      {"A alone", "\x1b]133;A\x07", false, 0},
      {"B then C", "\x1b]133;B\x07ls\x1b]133;C\x07", false, 0},
      {"B then D", "\x1b]133;B\x07\x1b]133;D;0\x07", false, 0},
      {"B then typing", "\x1b]133;B\x07ls", false, 1},
      {"B on the alternate screen", "\x1b[?1049h\x1b]133;B\x07", false, 1},
      {"OSC 633 B", "\x1b]633;B\x07", false, 0},
      {"zone ends at a line feed", "\x1b]133;B\x07ls\n", true, 0},
      {"zone ends at a vertical tab", "\x1b]133;B\x07ls\x0b", true, 0},
      {"zone ends at NEL", "\x1b]133;B\x07ls\x1b" "E", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    const std::string bytes = c.bytes;
    // The first "ls" is the typed command, so everything before it ends with the input mark.
    const size_t split = bytes.find("ls");
    if (c.zoneOpen && split != std::string::npos) {
      feed(t, bytes.substr(0, split));
      // Setting the flag by hand between the mark and the typed text makes these cases depend on
      // the line break alone, whatever the mark did to the flag.
      t.promptZonePending = 1;
      feed(t, bytes.substr(split));
    } else {
      feed(t, bytes);
    }
    EXPECT_EQ(t.atPrompt, c.atPrompt);
  }
}

// Input start on the primary screen opens the input zone, and the line
// feed that submits the command ends it: the text after it is output. A
// prompt start, the command's start and its end close the zone without
// waiting for a line feed, so a later line feed leaves the pen's zone alone.
// Fed whole and byte by byte, so that both line-feed roads are taken.
TEST(OscPromptMarks, InputStartOpensTheZoneALineFeedEnds) {
  struct Case {
    const char* name;
    const char* bytes;
    uint8_t pending;
    PromptZone zone;  // of the cursor's pen at the end
  };
  // Where a prompt start follows the input mark, the line feed after $ must find nothing pending.
  // A flag left set would turn the pen's zone from Prompt to Output.
  const Case cases[] = {
      {"133 B, typing", "\x1b]133;A\x07$ \x1b]133;B\x07ls", 1, PromptZone::Input},
      {"133 B, then a line feed", "\x1b]133;A\x07$ \x1b]133;B\x07ls\r\n", 0, PromptZone::Output},
      {"133 I, typing", "\x1b]133;A\x07> \x1b]133;I\x07x", 1, PromptZone::Input},
      {"133 I, then a line feed", "\x1b]133;A\x07> \x1b]133;I\x07x\n", 0, PromptZone::Output},
      {"633 B, typing", "\x1b]633;A\x07$ \x1b]633;B\x07ls", 1, PromptZone::Input},
      {"633 B, then a line feed", "\x1b]633;A\x07$ \x1b]633;B\x07ls\n", 0, PromptZone::Output},
      {"133 B, then NEL", "\x1b]133;B\x07ls\x1b" "E", 0, PromptZone::Output},
      {"133 C closes it", "\x1b]133;B\x07ls\x1b]133;C\x07", 0, PromptZone::Output},
      {"133 D closes it", "\x1b]133;B\x07\x1b]133;D;0\x07", 0, PromptZone::Output},
      {"133 A closes it, a line feed keeps the prompt", "\x1b]133;B\x07\x1b]133;A\x07$\n", 0, PromptZone::Prompt},
      {"633 C closes it", "\x1b]633;B\x07ls\x1b]633;C\x07", 0, PromptZone::Output},
      {"633 D closes it", "\x1b]633;B\x07\x1b]633;D\x07", 0, PromptZone::Output},
      {"633 A closes it, a line feed keeps the prompt", "\x1b]633;B\x07\x1b]633;A\x07$\n", 0, PromptZone::Prompt},
      {"133 B on the alternate screen", "\x1b[?1049h\x1b]133;B\x07ls", 0, PromptZone::Output},
      {"633 B on the alternate screen", "\x1b[?1049h\x1b]633;B\x07ls", 0, PromptZone::Output},
      // A line feed on the alternate screen is not the submitting one.
      {"a line feed on the alternate screen", "\x1b]133;B\x07ls\x1b[?1049h\n\x1b[?1049l", 1, PromptZone::Input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes;
    Terminal whole;
    feed(whole, bytes);
    Terminal byByte;
    // One byte per feed also cuts every escape sequence apart, so the parser has to carry its
    // state from one call to the next.
    for (char byte : bytes) feed(byByte, std::string(1, byte));
    for (Terminal* t : {&whole, &byByte}) {
      EXPECT_EQ(t->promptZonePending, c.pending) << (t == &whole ? "whole" : "byte by byte");
      // The pending state is kept in two fields, and both must agree at the end of every case.
      EXPECT_EQ(t->promptZonePendingFlag, c.pending);
      EXPECT_EQ(t->activeCursor->pen.semanticZone(), static_cast<int>(c.zone));
    }
  }
}

TEST(OscShellIntegration, CommandLineAndCwd) {
  // The command line ends at the semicolon before the nonce. \x20 becomes a blank and a doubled
  // backslash a single one, while an unknown escape such as \q and the cut-off \x2 stay as
  // written.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {{"E;ls\\x20-la;nonce", "ls -la"}, {"E;a\\\\b;n", "a\\b"}, {"E;plain", "plain"}, {"E;\\q\\x2;n", "\\q\\x2"}};
  for (const auto& c : cases) {
    Terminal t;
    feed(t, std::string("\x1b]633;") + c.text + "\x07");
    EXPECT_EQ(std::string(t.shellIntegrationState.commandLine.text()), c.line) << c.text;
  }
  Terminal t;
  NotifyRecorder notify;
  t.installNotifyHook(&notify);
  // The Cwd property reaches the hook as a directory change, and OSC 633 A marks the row just as
  // OSC 133 A does.
  feed(t, "\x1b]633;P;Cwd=/srv\x07\x1b]633;A\x07");
  EXPECT_EQ(notify.directories, std::vector<std::string>{"/srv"});
  EXPECT_EQ(marksOf(t, 0), 0x01);
  // The recorder is declared after the terminal and so is destroyed before it. Taking the hook out
  // first leaves the terminal no pointer to a dead object.
  t.installNotifyHook(nullptr);
}

TEST(OscWorkingDirectory, LocationReports) {
  // localhost counts as this machine and gives an empty host. %20 is decoded but the incomplete %2
  // stays as it is, and leading blanks are skipped. Without two slashes, or without a path after
  // the host, nothing is published.
  const struct {
    const char* text;
    const char* directory;
    const char* host;
  } cases[] = {
      {"file://localhost/tmp/a%20b", "/tmp/a b", ""},
      {"file://otherhost/x", "/x", "otherhost"},
      {"  file:///p%2", "/p%2", ""},
      {"file:/x", "", ""},
      {"file://nohost", "", ""},
  };
  for (const auto& c : cases) {
    Terminal t;
    feed(t, std::string("\x1b]7;") + c.text + "\x1b\\");
    EXPECT_EQ(std::string(t.shellIntegrationState.publishedDirectory.text()), c.directory) << c.text;
    EXPECT_EQ(std::string(t.shellIntegrationState.remoteHost.text()), c.host) << c.text;
  }
  // The same directory again is no change; a refused host keeps the old one.
  Terminal t;
  feed(t, "\x1b]7;file:///a\x07");
  // The test clears the flag as the owner would, so a second report of /a would show if it set the
  // flag again.
  t.shellIntegrationState.directoryChanged = 0;
  feed(t, "\x1b]7;file:///a\x07");
  EXPECT_EQ(t.shellIntegrationState.directoryChanged, 0);
}

TEST(OscNotifications, DialectsPostOnce) {
  // Each dialect must end in exactly one post. With e=1 the OSC 99 payload is base64, so SGk=
  // arrives as Hi, and OSC 99 text with no second semicolon is taken whole as the title.
  const struct {
    const char* osc;
    const char* title;
    const char* body;
  } cases[] = {
      {"9;hello", "", "hello"},
      {"777;notify;Build;done", "Build", "done"},
      {"777;notify;only", "only", ""},
      {"99;i=a:e=1;SGk=", "Hi", ""},
      {"99;no query", "no query", ""},
  };
  for (const auto& c : cases) {
    Terminal t;
    NotifyRecorder notify;
    t.installNotifyHook(&notify);
    feed(t, std::string("\x1b]") + c.osc + "\x07");
    ASSERT_EQ(notify.posted.size(), 1u) << c.osc;
    EXPECT_EQ(notify.posted[0].title, c.title) << c.osc;
    EXPECT_EQ(notify.posted[0].body, c.body) << c.osc;
    EXPECT_EQ(t.notificationPending, 1);
    t.installNotifyHook(nullptr);
  }
  // None of these may post: a lone 9 after OSC 9, a notify with an empty title, and an OSC 99
  // close request.
  for (const char* silent : {"9;9", "777;notify;", "99;p=close;x"}) {
    Terminal t;
    NotifyRecorder notify;
    t.installNotifyHook(&notify);
    feed(t, std::string("\x1b]") + silent + "\x07");
    EXPECT_TRUE(notify.posted.empty()) << silent;
    t.installNotifyHook(nullptr);
  }
}

TEST(OscNotifications, ChunksQueryPolicyAndLimits) {
  Terminal t;
  NotifyRecorder notify;
  t.installNotifyHook(&notify);
  // d=0 says more chunks follow, so the title is held under identifier a. The next chunk has no
  // d=0 and completes the notification with its body.
  feed(t, "\x1b]99;i=a:d=0;Hello\x07");
  EXPECT_TRUE(notify.posted.empty());
  feed(t, "\x1b]99;i=a:p=body;World\x07");
  ASSERT_EQ(notify.posted.size(), 1u);
  EXPECT_EQ(notify.posted[0].title, "Hello");
  EXPECT_EQ(notify.posted[0].body, "World");
  EXPECT_EQ(notify.posted[0].identifier, "a");
  // feed returns what the terminal answers. The reply repeats the asker's identifier and names the
  // parts and occasions supported.
  EXPECT_EQ(feed(t, "\x1b]99;i=a:p=?;\x07"),
            "\x1b]99;i=a:p=?;p=title,body:o=always,unfocused,invisible\x1b\\");
  // A fifth pending identifier drops the oldest.
  for (const char* id : {"p", "q", "r", "s", "u"}) feed(t, std::string("\x1b]99;d=0:i=") + id + ";x\x07");
  // Only four notifications can wait at once, so p makes room for u and q becomes the oldest. The
  // identifier is an array with a separate length, hence the explicit count of one byte.
  EXPECT_EQ(t.notificationState.pendingCount, 4);
  EXPECT_EQ(std::string(t.notificationState.pending[0].identifier, 1), "q");
  // Titles stop at 255 bytes.
  feed(t, "\x1b]99;i=long;" + std::string(300, 'x') + "\x07");
  EXPECT_EQ(notify.posted.back().title.size(), 255u);
  const size_t before = notify.posted.size();
  // At level 1 the built-in policy refuses desktop notifications, so neither the OSC 9 nor the OSC
  // 777 form may add a post.
  t.hooks.policyLevel = 1;
  feed(t, "\x1b]9;hello\x07\x1b]777;notify;a;b\x07");
  EXPECT_EQ(notify.posted.size(), before);
  t.installNotifyHook(nullptr);
}

TEST(OscStatusReports, StatusRecords) {
  Terminal t;
  feed(t, "\x1b]7501;state=working:id=build:progress=40\x07");
  ASSERT_EQ(t.statusList.count, 1);
  EXPECT_EQ(t.statusList.records[0].progress, 40);
  feed(t, "\x1b]7501;state=done:id=build\x07");
  // A report with a known id updates its record in place, so the count stays 1 while the state
  // goes from 2, working, to 3, done.
  ASSERT_EQ(t.statusList.count, 1);
  EXPECT_EQ(t.statusList.records[0].state, 3);
  feed(t, "\x1b]7501;state=idle:id=build/test\x07\x1b]7501;state=idle:id=builder\x07");
  // Clearing build also takes build/test, whose name lies below it after the slash. builder merely
  // starts with the same letters and stays.
  feed(t, "\x1b]7501;state=clear:id=build\x07");
  ASSERT_EQ(t.statusList.count, 1);
  EXPECT_EQ(std::string(t.statusList.records[0].id.text()), "builder");
  for (const char* invalid : {"state=sleeping:id=x", "state=idle:title=Q", "state=idle:id=a/",
                              "state=idle:title=" /* 193 bytes, below */}) {
    std::string osc = invalid;
    if (osc.ends_with("title=")) osc += std::string(256, 'Q');
    // The revision is read afresh for each report, and a refused one must leave it as it was.
    const uint32_t revision = t.statusList.revision;
    feed(t, "\x1b]7501;" + osc + "\x07");
    EXPECT_EQ(t.statusList.revision, revision) << invalid;
  }
  // A title whose last group comes without its padding is taken.
  feed(t, "\x1b]7501;state=idle:id=short:title=aGk\x07");
  // The new record goes in behind builder, which is why it is looked up at index 1.
  ASSERT_EQ(t.statusList.count, 2);
  EXPECT_EQ(std::string(t.statusList.records[1].title.text()), "hi");
  feed(t, "\x1b]7501;state=clear:id=short\x07");
  feed(t, "\x1b]7501;state=blocked:id=q:kind=question\x07\x1b]7501;state=working:id=w\x07");
  EXPECT_EQ(t.statusList.count, 3);
  // The list holds builder, idle, then q, blocked, and w, working. A new prompt takes two of the
  // three away.
  feed(t, "\x1b]133;A\x07");
  EXPECT_EQ(t.statusList.count, 1);
  // A clear without an id empties the list.
  feed(t, "\x1b]7501;state=clear\x07");
  EXPECT_EQ(t.statusList.count, 0);
  for (int i = 0; i < 257; ++i) feed(t, "\x1b]7501;state=idle:id=n" + std::to_string(i) + "\x07");
  // The list takes 256 records, so n256 pushes out n0 and n1 becomes the first. StatusList::append
  // only answers kFull on a full list, so making room is up to its caller.
  EXPECT_EQ(t.statusList.count, 256);
  EXPECT_EQ(std::string(t.statusList.records[0].id.text()), "n1");
  EXPECT_EQ(feed(t, "\x1b]7501;?\x07"), "\x1b]7501;?\x07");
}

TEST(OscStatusReports, Contexts) {
  Terminal t;
  feed(t, "\x1b]3008;start=a;type=shell;cwd=/tmp;exit=success\x1b\\\x1b]3008;start=b;type=command\x1b\\");
  // Contexts nest with the innermost last, so b stands at index 1. Of a's keys, the cwd at index 8
  // is kept, but exit belongs to the end of a context and stays empty at its start.
  ASSERT_EQ(t.contextList.count, 2);
  EXPECT_EQ(std::string(t.contextList.contexts[1].identifier.text()), "b");
  EXPECT_EQ(std::string(t.contextList.contexts[0].keys[8].text()), "/tmp");
  EXPECT_EQ(std::string(t.contextList.contexts[0].keys[15].text()), "");
  // Ending a also ends b, which was started inside it. The end report supplies exit, but it can't
  // change the type from shell to vm, and a status of 256 is not taken.
  feed(t, "\x1b]3008;end=a;exit=success;type=vm;status=256\x1b\\");
  EXPECT_EQ(t.contextList.count, 0);
  ASSERT_EQ(t.contextList.hasLastEnded, 1);
  EXPECT_EQ(std::string(t.contextList.lastEnded.keys[15].text()), "success");
  EXPECT_EQ(std::string(t.contextList.lastEnded.keys[0].text()), "shell");
  EXPECT_EQ(std::string(t.contextList.lastEnded.keys[16].text()), "");
  feed(t, "\x1b]3008;start=x\\x3by\x1b\\\x1b]3008;start=x\\q\x1b\\\x1b]3008;start=" + std::string(65, 'i') + "\x1b\\");
  // Only the first of the three starts is accepted, with \x3b decoded to a semicolon. An unknown
  // escape and an identifier of 65 bytes are both refused.
  ASSERT_EQ(t.contextList.count, 1);
  EXPECT_EQ(std::string(t.contextList.contexts[0].identifier.text()), "x;y");
  for (int i = 0; i < 70; ++i) feed(t, "\x1b]3008;start=c" + std::to_string(i) + "\x1b\\");
  // The 70 starts come on top of x;y, 71 in all, and the list stops at kContextLimit.
  EXPECT_EQ(t.contextList.count, 64);
}

TEST(OscStatusReports, Progress) {
  Terminal t;
  ProgressRecorder host;
  t.installHost(&host);
  feed(t, "\x1b]666;vte.progress.value=50\x1b\\");
  // The same kind of report ended by BEL instead of ST is ignored, so the value stays 50.
  feed(t, "\x1b]666;vte.progress.value=20\x07");
  EXPECT_EQ(t.notificationState.progressValue, 50);
  // A value above 100 resets the progress to -1 instead of being clamped.
  feed(t, "\x1b]666;vte.progress.value=101\x1b\\");
  EXPECT_EQ(t.notificationState.progressValue, -1);
  EXPECT_EQ(feed(t, "\x1b]666;vte.progress.hint=2;vte.progress.?\x1b\\"), "\x1b]666\x1b\\");
  feed(t, "\x1b]9;4;1;40\x07");
  EXPECT_EQ(t.notificationState.progressState, 1);
  EXPECT_EQ(t.notificationState.progressValue, 40);
  feed(t, "\x1b]9;4;3\x07");
  EXPECT_EQ(t.notificationState.progressValue, 0);
  feed(t, "\x1b]9;4;9;40\x07");
  EXPECT_EQ(t.notificationState.progressState, -1);
  // The host is not told quite what is stored. For 9;4;3 the terminal stores the value 0 but
  // reports -1, and for the unknown state 9 it stores -1 but reports state 0 with the value 40.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 50}, {0, -1}, {0, -1}, {1, 40}, {3, -1}, {0, 40}};
  EXPECT_EQ(host.reports, expected);
  t.installHost(nullptr);
}

}  // namespace
}  // namespace talvenrik
