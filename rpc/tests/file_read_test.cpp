// file.read against real files, links and devices in a temporary directory.

#include "rpc/file_read.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "rpc/tests/pane_fixture.h"

namespace talvenrik {
namespace {

using testing_support::errorOf;
using testing_support::requestWith;
using testing_support::resultOf;

// A pane directory holding files, a directory and links, beside a directory
// that lies outside it.
class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/file-read-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    pane_ = base_ + "/pane";
    outside_ = base_ + "/outside";
    ASSERT_EQ(::mkdir(pane_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((pane_ + "/sub").c_str(), 0700), 0);
    write(pane_ + "/notes.txt", "hello");
    write(pane_ + "/empty", "");
    // One byte above the largest size that is read; "exact" below sits right on the limit.
    write(pane_ + "/big", std::string(4194305, 'b'));
    write(pane_ + "/exact", std::string(4194304, 'e'));
    write(outside_ + "/secret", "outside");
    ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (pane_ + "/escape").c_str()), 0);
    // A relative link target is resolved from the link's own directory, so this one stays inside
    // the pane.
    ASSERT_EQ(::symlink("notes.txt", (pane_ + "/alias").c_str()), 0);
  }
  void TearDown() override {
    // rm removes the links themselves and does not follow them.
    const std::string command = "rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  static void write(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before a test reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // "status bytes data" of a read of `path` with the pane directory as the
  // confinement, or the error.
  std::string read(const std::string& path, const std::string* confinement) {
    JsonValue reply;
    FileReadCaller caller;
    // Each call builds a new caller, but all share the fixture's counter, so the read limit adds
    // up over a test.
    caller.readCount = &count_;
    caller.confinement = confinement;
    caller.log = log_;
    // The parameters are built as values, not JSON text, so a path with a NUL or of great length
    // reaches the check without any escaping.
    JsonValue params{.kind = JsonKind::Object};
    (void)params.addString("pane", "1");
    (void)params.addString("path", path);
    JsonRpcRequest request = requestWith("{}");
    request.params = params;
    fileRead(reply, caller, 1, request);
    const JsonValue* result = resultOf(reply);
    if (result == nullptr) return errorOf(reply);
    EXPECT_EQ(result->find("path")->string, path);
    const std::string& data = result->find("data")->string;
    // Data above 12 characters is shown by its length alone. Base64 turns each started group of 3
    // bytes into 4 characters: 4194304 bytes make 1398102 groups, or 5592408 characters.
    return result->find("status")->string + " " + std::to_string(static_cast<int64_t>(result->find("bytes")->number)) +
           " " + (data.size() > 12 ? std::to_string(data.size()) + " chars" : data);
  }
  std::string read(const std::string& path) { return read(path, &pane_); }

  std::string loggedLines() {
    // The stream is flushed and moved back to its start before switching from writing to reading.
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, log_) != nullptr) text += buffer;
    return text;
  }

  std::string base_;
  std::string pane_;
  std::string outside_;
  uint32_t count_ = 0;
  // GoogleTest creates a new fixture object for each test, so the log and the counter start empty
  // every time.
  std::FILE* log_ = std::tmpfile();
};

TEST_F(FileReadTest, StatusOfEachKindOfPath) {
  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::string dir = pane_;
  // The confining directory itself does not count as inside. The path that adds "x" to its name
  // shows that sharing the leading characters is not enough: the match must end at a path
  // component.
  const Case cases[] = {
      {dir + "/notes.txt", "ok 5 aGVsbG8="},
      {"notes.txt", "ok 5 aGVsbG8="},        // relative to the pane's directory
      {"sub/../notes.txt", "ok 5 aGVsbG8="},
      {dir + "/alias", "ok 5 aGVsbG8="},     // a link to a file inside
      {dir + "/empty", "ok 0 "},
      {dir + "/exact", "ok 4194304 5592408 chars"},
      {dir + "/big", "too-large 0 "},
      {dir + "/sub", "not-regular 0 "},
      {dir + "/missing", "not-found 0 "},
      {dir, "outside-confinement 0 "},
      {dir + "/escape", "outside-confinement 0 "},
      {"../outside/secret", "outside-confinement 0 "},
      {outside_ + "/secret", "outside-confinement 0 "},
      // Outside, a missing path answers as an existing one does: the
      // caller learns nothing of what exists there.
      {dir + "x/notes.txt", "outside-confinement 0 "},
      {outside_ + "/missing", "outside-confinement 0 "},
      {"../outside/missing", "outside-confinement 0 "},
      {"/no/such/place", "outside-confinement 0 "},
      {"sub/../../outside/missing", "outside-confinement 0 "},
      {dir + "/sub/missing/deeper", "not-found 0 "},
      {dir + "/escape/missing", "outside-confinement 0 "},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.path), c.outcome) << c.path;
}

TEST_F(FileReadTest, ConfinementItselfDecidesFirst) {
  const std::string none;
  const std::string root = "/";
  const std::string devices = "/dev";
  const std::string gone = base_ + "/gone";
  EXPECT_EQ(read(pane_ + "/notes.txt", nullptr), "outside-confinement 0 ");  // no pane process
  EXPECT_EQ(read(pane_ + "/notes.txt", &none), "outside-confinement 0 ");
  // A confinement that does not exist lets nothing through, although the requested file itself is
  // there.
  EXPECT_EQ(read(pane_ + "/notes.txt", &gone), "outside-confinement 0 ");
  EXPECT_EQ(read(pane_ + "/notes.txt", &root), "outside-confinement 0 ");  // nothing lies inside "/"
  // /dev/null lies inside this confinement, so the answer comes from the file type: a device is
  // not read.
  EXPECT_EQ(read("null", &devices), "not-regular 0 ");
}

TEST_F(FileReadTest, PathChecksComeBeforeCountingAndLogging) {
  EXPECT_EQ(read(std::string(65536, 'a')), "-32602 path must be a bounded path without NUL");
  // The explicit length of 10 keeps the NUL and what follows it; building the string from the
  // literal alone would stop after "notes".
  EXPECT_EQ(read(std::string("notes\0.txt", 10)), "-32602 path must be a bounded path without NUL");
  EXPECT_EQ(read(""), "-32602 path must be a bounded path without NUL");
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(loggedLines(), "");
  // One byte shorter than the refused path, this one passes the check, so it gets a status and is
  // counted even though no such file exists.
  EXPECT_EQ(read(std::string(65535, 'a')), "not-found 0 ");
  EXPECT_EQ(count_, 1u);
}

TEST_F(FileReadTest, EachAnsweredReadLogsOneLine) {
  (void)read("notes.txt");
  (void)read(pane_ + "/escape");
  // Refused reads are logged too, with zero bytes. With no peer executable set, the client is
  // written as "remote".
  EXPECT_EQ(loggedLines(),
            "talvenrik-host: file.read client=remote bytes=5 status=ok\n"
            "talvenrik-host: file.read client=remote bytes=0 status=outside-confinement\n");
}

TEST_F(FileReadTest, NamesTheLocalPeerInTheLogLine) {
  struct Case {
    std::string executable;
    std::string logged;
  };
  // A path may hold any byte but NUL: one with a line feed must not forge a
  // second log line.
  const Case cases[] = {
      {"/usr/bin/agent", "talvenrik-host: file.read client=/usr/bin/agent bytes=5 status=ok\n"},
      {"/tmp/a\ntalvenrik-host: file.read client=x bytes=0 status=ok",
       "talvenrik-host: file.read client=/tmp/a\\x0atalvenrik-host: file.read client=x bytes=0 status=ok bytes=5 "
       "status=ok\n"},
      {"/tmp/back\\slash\x7f\xc3\xa9", "talvenrik-host: file.read client=/tmp/back\\\\slash\\x7f\xc3\xa9 bytes=5 status=ok\n"},
  };
  for (const Case& c : cases) {
    std::FILE* log = std::tmpfile();
    JsonValue reply;
    FileReadCaller caller;
    caller.readCount = &count_;
    // In the log line a line feed becomes \x0a and the byte 7f becomes \x7f, while a backslash is
    // doubled, so an escape written by the log can't be confused with the same characters in a
    // path. The two UTF-8 bytes of the accented letter pass unchanged.
    caller.peerExecutable = c.executable;
    caller.confinement = &pane_;
    caller.log = log;
    // The pane is sent as a number here and as a string in the fixture's helper. The reply below
    // gives it back as the number 3.
    fileRead(reply, caller, 3, requestWith(R"({"pane":3,"path":"notes.txt"})"));
    EXPECT_EQ(reply.toJson(), R"({"jsonrpc":"2.0","id":7,"result":{"pane":3,"path":"notes.txt","status":"ok",)"
                              R"("bytes":5,"data":"aGVsbG8="}})");
    std::rewind(log);
    std::string logged(4096, '\0');
    logged.resize(std::fread(logged.data(), 1, logged.size(), log));
    std::fclose(log);
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(FileReadTest, The257thReadIsDeniedWhateverThePath) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(read("notes.txt"), "ok 5 aGVsbG8=") << i;
  EXPECT_EQ(read("notes.txt"), "denied 0 ");
  // A missing path would otherwise answer not-found, so the limit is applied before the path's own
  // status is reported.
  EXPECT_EQ(read("missing"), "denied 0 ");
  // Denied reads leave the counter at the limit.
  EXPECT_EQ(count_, 256u);
}

TEST_F(FileReadTest, RunsTheHookOnlyForAFileItWillRead) {
  int runs = 0;
  // A lambda without captures converts to a plain function pointer, so the counter travels through
  // the context pointer.
  const BeforeFileRead hook{[](void* context) { ++*static_cast<int*>(context); }, &runs};
  EXPECT_EQ(readConfinedFile(pane_, "sub", hook).status, FileReadStatus::NotRegular);
  EXPECT_EQ(readConfinedFile(pane_, "big", hook).status, FileReadStatus::TooLarge);
  EXPECT_EQ(runs, 0);
  // An empty file still counts as one to be read, so the hook runs for it as well.
  EXPECT_EQ(readConfinedFile(pane_, "empty", hook).status, FileReadStatus::Ok);
  EXPECT_EQ(readConfinedFile(pane_, "notes.txt", hook).status, FileReadStatus::Ok);
  EXPECT_EQ(runs, 2);
}

TEST_F(FileReadTest, ASwappedDirectoryLinkNeverYieldsAFileOutside) {
  // "pane/d" flips between a directory inside and a link to the outside
  // directory while reads of "d/secret" run: whatever the timing, the bytes
  // outside never come back.
  ASSERT_EQ(::mkdir((pane_ + "/d").c_str(), 0700), 0);
  write(pane_ + "/d/secret", "inside");
  ASSERT_EQ(::symlink(outside_.c_str(), (pane_ + "/flip").c_str()), 0);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so "d" exists at every moment, as
  // either the directory or the link.
  std::thread flipper([&] {
    const std::string a = pane_ + "/d";
    const std::string b = pane_ + "/flip";
    while (!stop.load()) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0;
  int leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    const ConfinedFile file = readConfinedFile(pane_, "d/secret");
    // Other statuses are expected whenever the link is in place during a read; only the content of
    // successful reads matters here.
    if (file.status != FileReadStatus::Ok) continue;
    const std::string bytes(reinterpret_cast<const char*>(file.bytes.get()), file.size);
    ++(bytes == "inside" ? inside : leaked);
  }
  // The thread uses locals by reference, and destroying a thread that is still joinable ends the
  // program, so it is stopped and joined before the results are checked.
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked, 0);
  // Without at least one successful read inside, the zero above could merely mean that every read
  // was refused.
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace talvenrik
