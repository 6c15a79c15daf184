// From outside: a program's vttest-like output through pane-run, its final
// terminal sent through a snapshot and back, and the snapshot file checked
// by snapshot-check, whole, cut short, lengthened and changed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/test_support/tool_run.h"

// Checks snapshots through the two command-line tools, with no terminal code called in process.
// vttestLike builds a byte stream that touches many kinds of terminal state, and pane-run plays it
// through cat and prints the screen or writes a snapshot. Two tests compare printed screens, with
// and without a snapshot in between; the third damages a snapshot and expects snapshot-check's
// exit code. Files live in one temporary directory per test, which the fixture empties and
// removes.
extern char** environ;

namespace {

using tool_test::runTool;
using tool_test::slurp;

class SnapshotCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/snapshot-check-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the files go first. A path listed twice, or never
    // created, just makes unlink fail, which is ignored.
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    files_.push_back(path);
    return path;
  }
  tool_test::ToolRun paneRun(std::vector<std::string> arguments, const std::string& output) {
    // The name must differ from in, out and err, which runTool creates and removes in the same
    // directory.
    const std::string path = file("output", output);
    arguments.insert(arguments.end(), {"--", "cat", path});
    return runTool(PANE_RUN_PATH, arguments, "", environ, dir_, 60);
  }
  tool_test::ToolRun check(const std::vector<std::string>& arguments) {
    return runTool(SNAPSHOT_CHECK_PATH, arguments, "", environ, dir_, 60);
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// Colours, wide characters, margins, tab stops, DECALN, origin mode, titles,
// palette colours, links, sized strings and clusters, with 600 coloured
// lines before the screen and the alternate screen active at the end.
std::string vttestLike(bool alternateAtEnd) {
  std::string out;
  for (int i = 0; i < 600; ++i) {
    out += "\x1b[3" + std::to_string(i % 8) + "mcoloured line " + std::to_string(i) + "\x1b[0m\r\n";
  }
  // With origin mode on, row 1 means the top margin, so the text lands on row 5 of the screen
  // filled by DECALN.
  out += "\x1b#8\x1b[5;20r\x1b[?6h\x1b[1;1Hinside the margins\x1b[?6l\x1b[r";
  // Clears the tab stops and sets new ones at columns 5 and 17, so "one" starts at column 5 and
  // "two" at column 17.
  out += "\x1b[3g\x1b[1;5H\x1bH\x1b[1;17H\x1bH\x1b[2;1H\tone\ttwo\r\n";
  out += "\xe4\xb8\xad\xe6\x96\x87 wide e\xcc\x81\xcc\x80 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\r\n";
  out += "\x1b]2;vt title\x07\x1b]1;vt icon\x07\x1b]4;1;rgb:12/34/56\x07\x1b[31mred\x1b[0m\r\n";
  out += "\x1b]8;;http://example.test/\x07link\x1b]8;;\x07 \x1b]66;p=1:c=2;wide\x07 \x1b]66;s=2;AB\x07\r\n";
  out += "\x1b[1;4;38;2;1;2;3mstyled\x1b[0m";
  // Ends with margins and a cursor position still in force on the alternate screen, while the
  // primary screen waits behind it. The cursor move comes last because setting margins sends the
  // cursor home.
  if (alternateAtEnd) out += "\x1b[?1049h\x1b[2;3Halternate \xe4\xb8\xad\x1b[4;8r\x1b[5;5H";
  return out;
}

TEST_F(SnapshotCheckTest, ARoundTripPrintsTheSameTerminal) {
  for (const bool alternate : {false, true}) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--cells"}, std::vector<std::string>{"--cells", "--scrollback"}}) {
      SCOPED_TRACE(std::string(alternate ? "alternate " : "primary ") + options.back());
      const tool_test::ToolRun plain = paneRun(options, vttestLike(alternate));
      std::vector<std::string> roundTrip = options;
      roundTrip.push_back("--snapshot-roundtrip");
      const tool_test::ToolRun restored = paneRun(roundTrip, vttestLike(alternate));
      ASSERT_EQ(plain.status, 0) << plain.err;
      ASSERT_EQ(restored.status, 0) << restored.err;
      EXPECT_EQ(restored.out, plain.out);
      unsigned long long bytes = 0;
      char digest[33] = {};
      char again[33] = {};
      int used = 0;
      // Each digest is capped at 32 characters to leave room for the terminator in its 33 bytes.
      // %n is not counted in the result, hence 3, and its offset shows below that nothing follows
      // the line.
      ASSERT_EQ(std::sscanf(restored.err.c_str(), "pane-run: snapshot %llu bytes, digest %32[0-9a-f]; restored digest %32[0-9a-f]\n%n",
                            &bytes, digest, again, &used),
                3)
          << restored.err;
      EXPECT_EQ(static_cast<size_t>(used), restored.err.size()) << restored.err;
      EXPECT_EQ(std::string(digest).size(), 32u);
      EXPECT_EQ(std::string(digest), std::string(again));
      EXPECT_GT(bytes, 0u);
    }
  }
}

TEST_F(SnapshotCheckTest, ThePrintedSnapshotIsThePrintedTerminal) {
  const std::string snapshot = dir_ + "/final.snap";
  // pane-run writes this file itself, so it is listed here by hand for TearDown.
  files_.push_back(snapshot);
  for (const bool cells : {true, false}) {
    std::vector<std::string> options = {"--snapshot-out", snapshot};
    if (cells) options.push_back("--cells");
    const tool_test::ToolRun ran = paneRun(options, vttestLike(true));
    ASSERT_EQ(ran.status, 0) << ran.err;
    const tool_test::ToolRun checked = check(cells ? std::vector<std::string>{"--cells", snapshot}
                                                   : std::vector<std::string>{snapshot});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, ran.out);
  }
}

TEST_F(SnapshotCheckTest, DamagedSnapshotsAreRefusedWithTheirCode) {
  const std::string snapshot = dir_ + "/final.snap";
  files_.push_back(snapshot);
  ASSERT_EQ(paneRun({"--snapshot-out", snapshot}, vttestLike(true)).status, 0);
  const std::string whole = slurp(snapshot);
  ASSERT_GT(whole.size(), 100u);
  // Cuts inside and just after the header, 16 lengths spread over the rest
  // and the last bytes; the reader's own tests take every length in process.
  std::vector<size_t> lengths = {1, 8, 12, 16, 17, 18};
  // The size check above keeps step from being zero. For 1600 bytes step is 100, giving cuts at 0,
  // 100 and so on to 1500, and the second condition adds 1597, 1598 and 1599.
  const size_t step = whole.size() / 16;
  for (size_t n = 0; n < whole.size(); ++n) {
    if (n % step == 0 || n + 4 > whole.size()) lengths.push_back(n);
  }
  for (const size_t n : lengths) {
    const tool_test::ToolRun cut = check({file("cut.snap", whole.substr(0, n))});
    ASSERT_EQ(cut.status, 1) << n << " " << cut.err;
    ASSERT_EQ(cut.err, "snapshot-check: refused 1\n");
  }
  // One byte too many counts as malformed, just like a cut.
  EXPECT_EQ(check({file("longer.snap", whole + '\0')}).status, 1);
  std::string changed = whole;
  // Flipping one bit keeps the length, so the stream still reads as whole and only the digest
  // comparison refuses it.
  changed.back() = static_cast<char>(changed.back() ^ 0x01);
  const tool_test::ToolRun mismatch = check({file("changed.snap", changed)});
  EXPECT_EQ(mismatch.status, 2);
  // A usage error also exits with 2, so the message is what proves the refusal.
  EXPECT_EQ(mismatch.err, "snapshot-check: refused 2\n");
  EXPECT_EQ(check({dir_ + "/missing.snap"}).status, 64);
  EXPECT_EQ(check({}).status, 2);
}

}  // namespace
