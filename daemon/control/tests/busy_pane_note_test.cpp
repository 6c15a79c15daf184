/*
 * Checks the notes one host leaves for another in a directory: how they are named, written, cut to
 * a bound, taken once and refused. The fixture gives each test a scratch directory; a test writes
 * through the functions under test or plants a file by hand, then looks at both the text taken and
 * what is left on disk. A successful take returns the text and removes the file, while a refused
 * one returns an empty string and leaves the file. Steps within a test build on each other, as
 * each take sees what the earlier writes and takes left.
 */
#include "daemon/control/busy_pane_note.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;

// The halves differ so that a swap would show: the name prints the second half first, then the
// first, as aaaabbbbccccdddd1111222233334444.
const U128 kNewer{0x1111222233334444, 0xaaaabbbbccccdddd};
const U128 kOther{5, 6};

struct BusyPaneNote : testing::Test {
  std::string noteOf(U128 identity) const { return scratch.path() + "/" + busyPaneNoteName(identity); }
  // Uses lstat so that a link under the name counts as present itself, whatever it points to.
  bool present(U128 identity) const {
    struct stat status {};
    return ::lstat(noteOf(identity).c_str(), &status) == 0;
  }
  // Plants a file past the writer's own checks. The mode is set again after the open because the
  // umask may narrow it: 0644 under a umask of 077 would become 0600, and a note meant to be
  // refused would be accepted.
  void place(U128 identity, const std::string& text, mode_t mode) const {
    const int fd = ::open(noteOf(identity).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
  }

  ScratchDirectory scratch;
};

TEST_F(BusyPaneNote, TheNewerHostReadsWhatWasWrittenForItOnceAndItIsGone) {
  EXPECT_EQ(busyPaneNoteName(kNewer), "busy-pane-aaaabbbbccccdddd1111222233334444");
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kNewer, "pane 2 of workspace 1 \"busy\" (session 2, running yes)"));
  struct stat status {};
  ASSERT_EQ(::lstat(noteOf(kNewer).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "pane 2 of workspace 1 \"busy\" (session 2, running yes)");
  EXPECT_FALSE(present(kNewer));
  // A note already taken reads the same as one never written: an empty string.
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "");
}

TEST_F(BusyPaneNote, ALaterTryReplacesAnEarlierOneAndAnotherTakeOversNoteIsLeftAlone) {
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kOther, "pane 9"));
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kNewer, "pane 1"));
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kNewer, "pane 2"));
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "pane 2");
  EXPECT_TRUE(present(kOther));
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kOther), "pane 9");
}

TEST_F(BusyPaneNote, OneLineWithinTheBoundTravels) {
  // The text ends at its first newline, so a second line never reaches the taker.
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kNewer, "pane 1\nforged line"));
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "pane 1");
  // Text over the bound is cut, not refused: the write still succeeds and the first
  // kMostBusyPaneNoteBytes bytes come back.
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kNewer, std::string(3 * kMostBusyPaneNoteBytes, 'x')));
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), std::string(kMostBusyPaneNoteBytes, 'x'));
  // A longer file than any writer makes is read only up to the bound.
  place(kNewer, std::string(kMostBusyPaneNoteBytes + 10, 'y'), 0600);
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), std::string(kMostBusyPaneNoteBytes, 'y'));
  // An empty text or a zero identity makes the write fail.
  EXPECT_FALSE(writeBusyPaneNote(scratch.path(), kNewer, ""));
  EXPECT_FALSE(writeBusyPaneNote(scratch.path(), U128{}, "pane 1"));
}

TEST_F(BusyPaneNote, WhatIsNotAPrivateFileOfThisUserIsNeitherReadNorRemoved) {
  place(kNewer, "pane 1", 0644);
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "");
  EXPECT_TRUE(present(kNewer));
  ASSERT_EQ(::unlink(noteOf(kNewer).c_str()), 0);

  const std::string target = scratch.path() + "/elsewhere";
  // The link's target is a regular file of mode 0600, so the link alone is the reason the take
  // refuses it.
  place(kOther, "pane 1", 0600);
  ASSERT_EQ(::rename(noteOf(kOther).c_str(), target.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), noteOf(kNewer).c_str()), 0);
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "");
  EXPECT_TRUE(present(kNewer));
  // Nor is a note written through a link planted under its name: the
  // link goes and a new file takes the name.
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kNewer, "pane 3"));
  struct stat status {};
  ASSERT_EQ(::lstat(noteOf(kNewer).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "pane 3");
  char kept[16] = {};
  const int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Six bytes is the length of "pane 1", so the write of "pane 3" did not go through the link.
  EXPECT_EQ(::read(fd, kept, sizeof kept), 6);
  ::close(fd);
  EXPECT_STREQ(kept, "pane 1");

  // A directory open to others is not used at all.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  EXPECT_FALSE(writeBusyPaneNote(scratch.path(), kNewer, "pane 4"));
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
}

// The refusal's note goes the other way under its own name: each side
// takes only the note of its own kind, the same private file as the busy
// pane's.
TEST_F(BusyPaneNote, ARefusalsNoteIsKeptApartFromTheBusyPanesNote) {
  EXPECT_EQ(refusalNoteName(kNewer), "refusal-aaaabbbbccccdddd1111222233334444");
  ASSERT_TRUE(writeBusyPaneNote(scratch.path(), kNewer, "pane 2"));
  ASSERT_TRUE(writeRefusalNote(scratch.path(), kNewer, "the host tables' record (HBTW: workspace 2)\nforged"));
  struct stat status {};
  ASSERT_EQ(::lstat((scratch.path() + "/" + refusalNoteName(kNewer)).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Asking under another identity finds nothing and leaves this note in place for the next take.
  EXPECT_EQ(takeRefusalNote(scratch.path(), kOther), "");
  EXPECT_EQ(takeRefusalNote(scratch.path(), kNewer), "the host tables' record (HBTW: workspace 2)");
  EXPECT_EQ(takeRefusalNote(scratch.path(), kNewer), "");
  // Both notes carry the same identity, so only the prefix of the name keeps this one from being
  // taken with the refusal.
  EXPECT_EQ(takeBusyPaneNote(scratch.path(), kNewer), "pane 2");
  EXPECT_FALSE(writeRefusalNote(scratch.path(), U128{}, "x"));
}

}  // namespace
}  // namespace talvenrik
