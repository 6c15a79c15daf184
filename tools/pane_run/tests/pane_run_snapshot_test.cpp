// End-to-end: pane-run writes the final terminal's snapshot stream to a file.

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

#include "tools/test_support/tool_run.h"

namespace {

// Runs pane-run with --snapshot-out and checks the binary stream it leaves behind. snapshotPaneRun
// does the run in a private directory and returns the file's bytes with the status and both
// outputs, before the directory goes away. One test walks a blank terminal's stream from header to
// digest with littleEndian and varint; others check header fields, the order of the screens and
// the exits on a bad file name.
struct SnapshotRun {
  int status = -1;
  std::string out;
  std::string err;
  std::string snapshot;  // the file's bytes, empty when it was not written
};

// A private directory for one run's files, removed with them.
struct TemporaryDirectory {
  std::string path;
  TemporaryDirectory() {
    char name[] = "/tmp/pane-run-snapshot-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~TemporaryDirectory() {
    // rmdir removes only an empty directory, so a file a run leaves under another name has to be
    // added to this list.
    for (const char* file : {"/in", "/out", "/err", "/snapshot"}) ::unlink((path + file).c_str());
    ::rmdir(path.c_str());
  }
};

// Runs pane-run with the arguments, --snapshot-out first unless `withSnapshot`
// is false; the file is the given path or one in a private directory.
SnapshotRun snapshotPaneRun(std::vector<std::string> arguments, bool withSnapshot = true,
                    const std::string& snapshotPath = "") {
  TemporaryDirectory directory;
  const std::string file = snapshotPath.empty() ? directory.path + "/snapshot" : snapshotPath;
  // The option goes to the front because everything after "--" belongs to the program in the pane.
  if (withSnapshot) arguments.insert(arguments.begin(), {"--snapshot-out", file});
  const tool_test::ToolRun ran = tool_test::runTool(PANE_RUN_PATH, arguments, "", environ, directory.path, 20);
  return SnapshotRun{ran.status, ran.out, ran.err, tool_test::slurp(file)};
}

// Reads width bytes, at most 8, lowest first: 02 01 gives 258. The cast to uint8_t keeps a byte
// from 0x80 up from being sign-extended over the higher ones. The caller checks that the bytes
// exist.
uint64_t littleEndian(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

// A varint at `at`, which moves past it.
uint64_t varint(const std::string& bytes, size_t& at) {
  uint64_t value = 0;
  // Seven bits a byte, lowest first, until a byte without the top bit: AC 02 gives 44 + (2 << 7) =
  // 300. It stops at the end of the input or after ten bytes.
  for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

TEST(PaneRunSnapshot, ABlankTerminalsStreamIsClosedByTheDigestOfItsRowsAndSections) {
  const SnapshotRun run = snapshotPaneRun({"--cols", "3", "--rows", "2", "--", "true"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& s = run.snapshot;
  // The fixed header is 17 bytes and the digest at the end 16. The rows are at 12, the columns at
  // 14 and the active screen's flag at 16.
  ASSERT_GT(s.size(), 17u + 16u);
  EXPECT_EQ(littleEndian(s, 0, 8), 0u);  // revision 0
  EXPECT_EQ(littleEndian(s, 12, 2), 2u);
  EXPECT_EQ(littleEndian(s, 14, 2), 3u);
  EXPECT_EQ(s[16], 0);

  size_t at = 17;
  uint64_t sectionHashes[7] = {};
  for (const int type : {1, 2, 0, 3, 4, 5, 6}) {
    const uint64_t length = varint(s, at);
    ASSERT_LE(at + length, s.size());
    // Sections lie in the stream in the order 1, 2, 0, 3 and so on, but the digest takes their
    // hashes by type, hence the store by index.
    sectionHashes[type] = XXH3_64bits(s.data() + at, length);
    at += length;
  }
  // No style, link, cluster, string or block content; four bare rows.
  const std::string tables(5, '\0');
  ASSERT_EQ(s.substr(at, 5), tables);
  at += 5;
  // A length byte of 10, then ten zero bytes. The explicit 11 is needed because the text holds
  // NULs.
  const std::string blankRow("\x0a\0\0\0\0\0\0\0\0\0\0", 11);
  for (int r = 0; r < 4; ++r, at += 11) ASSERT_EQ(s.substr(at, 11), blankRow) << r;
  at += 4 + 8;
  const uint64_t parser = varint(s, at);
  at += parser;
  // Only the 16 digest bytes may be left once the parser's part is skipped, so an extra field
  // anywhere shows up here.
  ASSERT_EQ(at + 16, s.size());

  // Rebuilds the digest's input: the screen flag, rows and columns in two bytes each, four row
  // hashes, seven section hashes, 5 + 32 + 56 = 93 bytes. Row hashes leave out the length byte.
  std::string input("\0\2\0\3\0", 5);
  const uint64_t rowHash = XXH3_64bits(blankRow.data() + 1, 10);
  for (int r = 0; r < 4; ++r) input.append(reinterpret_cast<const char*>(&rowHash), 8);
  for (const uint64_t hash : sectionHashes) input.append(reinterpret_cast<const char*>(&hash), 8);
  const XXH128_hash_t digest = XXH3_128bits(input.data(), input.size());
  EXPECT_EQ(littleEndian(s, at, 8), digest.low64);
  EXPECT_EQ(littleEndian(s, at + 8, 8), digest.high64);
}

TEST(PaneRunSnapshot, TheScreenIsPrintedAsWithoutTheOption) {
  const std::string script = std::string(PANE_RUN_DATA) + "/checkpoint_mixed.sh";
  const std::vector<std::string> common = {"--cols", "20", "--rows", "5", "--scrollback", "--cells", "--", "sh",
                                           script};
  // Both runs share every argument but the option, so any difference in the output comes from
  // writing the snapshot.
  const SnapshotRun without = snapshotPaneRun(common, false);
  const SnapshotRun with = snapshotPaneRun(common);
  ASSERT_EQ(without.status, 0) << without.err;
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, without.out);
  EXPECT_TRUE(with.err.empty()) << with.err;
  EXPECT_TRUE(without.snapshot.empty());
  ASSERT_GT(with.snapshot.size(), 17u);
  EXPECT_EQ(littleEndian(with.snapshot, 12, 2), 5u);
  EXPECT_EQ(littleEndian(with.snapshot, 14, 2), 20u);
  // The rows carry the text.
  EXPECT_NE(with.snapshot.find("ollback and still go"), std::string::npos);
}

TEST(PaneRunSnapshot, TheAlternateScreenActiveAtTheEndIsFlagged) {
  const SnapshotRun run = snapshotPaneRun({"--", "sh", "-c", "printf 'main'; printf '\\033[?1049hfull screen'"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GT(run.snapshot.size(), 17u);
  EXPECT_EQ(run.snapshot[16], 1);
  // The active screen's rows come first.
  EXPECT_LT(run.snapshot.find("full screen"), run.snapshot.find("main"));
}

TEST(PaneRunSnapshot, AFileThatCannotBeWrittenExits74) {
  const SnapshotRun run = snapshotPaneRun({"--", "sh", "-c", "printf hi"}, true, "/nonexistent-directory/snapshot");
  EXPECT_EQ(run.status, 74);
  EXPECT_NE(run.err.find("pane-run: cannot write snapshot /nonexistent-directory/snapshot:"), std::string::npos)
      << run.err;
  // The screen is not printed either when the snapshot fails.
  EXPECT_TRUE(run.out.empty());
}

TEST(PaneRunSnapshot, TheOptionNeedsAFile) {
  TemporaryDirectory directory;
  // Calls runTool directly, since snapshotPaneRun would replace an empty path with one of its own.
  const tool_test::ToolRun ran =
      tool_test::runTool(PANE_RUN_PATH, {"--snapshot-out", "", "--", "true"}, "", environ, directory.path, 20);
  EXPECT_EQ(ran.status, 2);
}

}  // namespace
