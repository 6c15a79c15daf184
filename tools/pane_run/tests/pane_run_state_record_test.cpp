// End-to-end: pane-run records the final terminal into a terminal state
// record file and rebuilds a terminal from one; the rebuilt pane prints and
// answers as the recorded one did.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "handover/records/state_writer.h"
#include "tools/test_support/tool_run.h"

namespace {

// Records a terminal with --state-record-out, rebuilds one with --state-record-in and checks that
// nothing visible was lost. A test writes the program's output to file F, has pane-run record the
// pane into R, then compares a rebuilt pane with a direct run, by its printed cells or by its
// answers to queries. Damaged copies go into D and must be refused. The directory has to outlive
// all runs of a test, because each later run reads files the earlier ones left.
struct RecordDirectory {
  std::string path;
  RecordDirectory() {
    char name[] = "/tmp/pane-run-record-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~RecordDirectory() {
    // Names every file the tests put here; rmdir fails while one that is not listed remains.
    for (const char* file : {"/in", "/out", "/err", "/F", "/R", "/D"}) ::unlink((path + file).c_str());
    ::rmdir(path.c_str());
  }
  [[nodiscard]] std::string file(const char* name) const { return path + "/" + name; }
};

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this function, and the
// calling test goes on.
void writeFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

tool_test::ToolRun recordRun(const RecordDirectory& directory, const std::vector<std::string>& arguments) {
  return tool_test::runTool(PANE_RUN_PATH, arguments, "", environ, directory.path, 25);
}

// Output with most of what a terminal keeps: renditions, links, clusters,
// sized text, a kitty image, a sixel picture, a soft font, sounds, a
// Tektronix drawing, user variables, prompt marks, margins and the
// alternate screen.
std::string syntheticOutput() {
  std::string s;
  s += "plain \x1b[1;3;4:3;38:2::10:20:30;48;5;200mstyled\x1b[0m \x1b[9;53;58;5;33munder\x1b[0m\r\n";
  s += "\x1b]8;id=a;https://example.org/x\x1b\\linked\x1b]8;;\x1b\\ e\xcc\x81 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb\r\n";
  s += "\x1b]66;s=2;BIG\x07\r\n\r\n";
  // The one command here that the terminal answers, so printingProgram must wait for its reply.
  // Four base64 characters carry the 3 bytes of a single RGB pixel.
  s += "\x1b_Ga=T,f=24,s=1,v=1,i=7;AAAA\x1b\\\r\n";
  s += "\x1bPq#0;2;100;0;0#0~~~~\x1b\\\r\n";
  // The backslashes between question marks prevent trigraphs: two question marks and a slash could
  // otherwise be read as a backslash.
  s += "\x1bP1;1;1;10;0;2;20;0{ @?\?~~~~?\?/?\?~~~~?\?;~~~~~~~~/~~~~~~~~\x1b\\";
  s += "\x1b[5;3;1,~";
  s += "\x1b]1337;SetUserVar=colour=Ymx1ZQ==\x07\x1b]133;A\x07$ \x1b]133;B\x07run\r\n\x1b]133;C\x07";
  // More lines than the default 24 rows, so the content above moves into the scrollback and is
  // recorded from there.
  for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + "\r\n";
  s += "\x1b]133;D;0\x07";
  // ESC ETX at the end leaves the Tektronix mode; without it the sequences after this line would
  // be taken as drawing input.
  s += "\x1b[?38h\x1d  @ @?`?@\x1b\x03";
  // The alternate screen is entered and left again, so the recording ends on the main screen with
  // text on both. The third case of the first test ends on the alternate one.
  s += "\x1b[3;20r\x1b[?69h\x1b[5;60s\x1b[10;10Hmargins\x1b[?1049h\x1b[2;2Halternate\x1b[?1049l";
  s += "\x1b[?2004h\x1b[?1h\x1b[4;7H";
  return s;
}

// Far more lines than the screen holds, so this case is nearly all scrollback.
std::string seqOutput() {
  std::string s;
  for (int i = 1; i <= 3000; ++i) s += std::to_string(i) + "\n";
  return s;
}

// The program in the pane prints the output with echo off and then reads
// the answers the output asks for ("\e_Gi=7;OK\e\\" to the kitty image).
// With echo on, an answer written while the program still runs would come
// back as output, or not, as the scheduler pleases; one the program never
// waited for might still be owed when the terminal is recorded.
std::vector<std::string> printingProgram(const RecordDirectory& directory, size_t answerBytes) {
  // sh hands the words after the script to it as $0 and $1, here the file and the byte count. With
  // min 1 a read returns without waiting for a newline, which the answer does not have. A count of
  // 0 lets dd end at once.
  return {"sh", "-c", "stty -echo -icanon min 1 time 0; cat \"$0\"; dd bs=1 count=\"$1\" >/dev/null 2>&1",
          directory.file("F"), std::to_string(answerBytes)};
}

std::vector<std::string> joined(std::vector<std::string> options, const std::vector<std::string>& program) {
  options.push_back("--");
  options.insert(options.end(), program.begin(), program.end());
  return options;
}

TEST(PaneRunStateRecord, ARebuiltPanePrintsWhatTheRecordedOneDid) {
  struct Case {
    std::string output;
    size_t answerBytes;
  };
  // The answer is 11 bytes long. A larger count would keep dd waiting until the time limit, a
  // smaller one could leave part of the answer owed at the recording.
  const Case cases[] = {{syntheticOutput(), std::string("\x1b_Gi=7;OK\x1b\\").size()},
                        {seqOutput(), 0},
                        {"\x1b[?1049h\x1b[5;5Hon the alternate screen", 0}};
  for (const Case& c : cases) {
    RecordDirectory directory;
    writeFile(directory.file("F"), c.output);
    const std::vector<std::string> program = printingProgram(directory, c.answerBytes);
    const tool_test::ToolRun direct = recordRun(directory, joined({"--cells", "--scrollback"}, program));
    ASSERT_EQ(direct.status, 0) << direct.err;
    const tool_test::ToolRun recorded =
        recordRun(directory, joined({"--state-record-out", directory.file("R")}, program));
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    // The program is true, which prints nothing, so everything on this screen comes from the
    // record.
    const tool_test::ToolRun rebuilt =
        recordRun(directory, {"--cells", "--scrollback", "--state-record-in", directory.file("R"), "--", "true"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, direct.out);
  }
}

TEST(PaneRunStateRecord, TheRebuiltPaneAnswersAsTheRecordedOne) {
  RecordDirectory directory;
  // Sets a pen, margins on all four sides and several modes, then ends on the alternate screen
  // with the cursor moved. The queries below ask for these one by one.
  writeFile(directory.file("F"),
            "\x1b[1;4;38:2::1:2:3mpen\x1b[3;20r\x1b[?69h\x1b[5;60s\x1b[?6h\x1b[?1h\x1b[?2004h\x1b[?7l\x1b[?25l"
            "\x1b[?1049h\x1b[4;7H");
  const std::vector<std::string> queries = {"\\e[6n",       "\\e[?1$p",    "\\e[?6$p",     "\\e[?7$p",
                                            "\\e[?25$p",    "\\e[?1049$p", "\\e[?2004$p",  "\\eP$qr\\e\\\\",
                                            "\\eP$qs\\e\\\\", "\\eP$qm\\e\\\\"};
  // F becomes $0 and the probe with its queries "$@", so the probe asks in the same pane that has
  // just shown the file.
  std::vector<std::string> direct = {"--", "sh", "-c", "cat \"$0\"; exec \"$@\"", directory.file("F"),
                                     QUERY_PROBE_PATH};
  direct.insert(direct.end(), queries.begin(), queries.end());
  const tool_test::ToolRun before = recordRun(directory, direct);
  ASSERT_EQ(before.status, 0) << before.err;

  // Plain cat is enough here, because this output asks the terminal for nothing.
  const tool_test::ToolRun recorded =
      recordRun(directory, {"--state-record-out", directory.file("R"), "--", "cat", directory.file("F")});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  std::vector<std::string> rebuilt = {"--state-record-in", directory.file("R"), "--", QUERY_PROBE_PATH};
  rebuilt.insert(rebuilt.end(), queries.begin(), queries.end());
  const tool_test::ToolRun after = recordRun(directory, rebuilt);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  // Two panes that both stay silent would also compare equal, so an unanswered query has to be
  // ruled out separately.
  EXPECT_EQ(after.out.find("(none)"), std::string::npos) << after.out;
}

// Lowest byte first; 80 00 00 00 gives 128, and the cast to uint8_t keeps that first byte from
// turning negative. Needs four bytes from at on.
uint32_t u32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

// Puts a valid digest back after an edit. The last 16 bytes hold the XXH3 128-bit hash of
// everything before them, low half first, each half lowest byte first. The record must have at
// least 16 bytes.
void refreshDigest(std::string& record) {
  const XXH128_hash_t digest = XXH3_128bits(record.data(), record.size() - 16);
  for (int i = 0; i < 8; ++i) {
    record[record.size() - 16 + i] = static_cast<char>(digest.low64 >> (8 * i));
    record[record.size() - 8 + i] = static_cast<char>(digest.high64 >> (8 * i));
  }
}

TEST(PaneRunStateRecord, TheRecordHasItsFixedSizesAndDamageIsRefused) {
  RecordDirectory directory;
  writeFile(directory.file("F"), "hello\r\n");
  const tool_test::ToolRun recorded =
      recordRun(directory, {"--state-record-out", directory.file("R"), "--", "cat", directory.file("F")});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string good = tool_test::slurp(directory.file("R"));
  ASSERT_GT(good.size(), 62u);
  EXPECT_EQ(static_cast<uint8_t>(good[0]), talvenrik::kStateRecordVersion);
  uint64_t sections = 0;
  // Six bytes come before the first section, and each of the ten sections has a 4-byte length in
  // front. With the 16-byte digest that makes 6 + 40 + 16 = 62 bytes besides the contents, the sum
  // checked below.
  size_t at = 6;
  uint32_t lengths[10] = {};
  for (uint32_t& length : lengths) {
    length = u32At(good, at);
    sections += length;
    at += 4 + length;
  }
  EXPECT_EQ(good.size(), 62 + sections);
  EXPECT_EQ(lengths[4], 128u);
  EXPECT_EQ(lengths[9], 118u);

  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  std::string changed = good;
  // Flips a single bit and leaves the digest alone, so the two no longer agree.
  changed[good.size() / 2] = static_cast<char>(changed[good.size() / 2] ^ 0x10);
  std::string newer = good;
  newer[0] = static_cast<char>(talvenrik::kStateRecordVersion + 1);
  // With a matching digest the refusal can only come from the version, which is why its status
  // differs from that of the changed byte.
  refreshDigest(newer);
  std::vector<Case> cases = {
      {"a byte changed before the digest", changed, "status 3"},
      {"a newer version", newer, "status 0"},
      {"17 bytes", good.substr(0, 17), "status 1"},
  };
  // Cuts at the edges: nothing, inside the header, one byte short of the 62 fixed ones, inside the
  // sections, just before the digest begins, and one byte short. The statuses may differ, so only
  // the word is matched.
  for (const size_t length : {size_t{0}, size_t{5}, size_t{61}, good.size() / 3, good.size() - 17, good.size() - 1}) {
    cases.push_back({"truncated", good.substr(0, length), "status "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(directory.file("D"), c.bytes);
    const tool_test::ToolRun refused =
        recordRun(directory, {"--state-record-in", directory.file("D"), "--", "true"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(std::string("pane-run: the state record was refused: ") + c.message),
              std::string::npos)
        << refused.err;
  }
}

TEST(PaneRunStateRecord, AProgramEndingInsideASequenceCannotBeRecorded) {
  RecordDirectory directory;
  const tool_test::ToolRun run =
      recordRun(directory, {"--state-record-out", directory.file("R"), "--", "printf", "\\033["});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pane-run: the terminal could not be recorded: status 5"), std::string::npos) << run.err;
}

}  // namespace
