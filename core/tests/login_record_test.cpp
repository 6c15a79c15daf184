/*
 * Checks how a login accounting record is filled from a terminal's device name and then stored in
 * the utmp database. The first tests call fillLoginRecord on a local record and read its fields
 * back; the last writes through writeLoginRecord and finds the entry with the C library. That
 * library keeps the database path and read position for the whole process, so the path is set
 * before the write and restored afterwards.
 */
#include "core/login_record.h"

#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

// A utmp text field that is completely full has no terminating NUL, so the length is bounded by
// the field size.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

TEST(LoginRecordTest, LineAndIdentifierComeFromTheDeviceName) {
  struct Case {
    const char* device;
    const char* line;
    const char* id;
  };
  // The id is the last three characters of the line: "pts/12" gives "/12", and "tty" is kept
  // whole.
  const Case cases[] = {
      {"/dev/pts/3", "pts/3", "s/3"},
      {"pts/12", "pts/12", "/12"},
      {"/dev/tty", "tty", "tty"},
      {"/dev/tty1", "tty1", "ty1"},
  };
  for (const Case& c : cases) {
    utmp record;
    ASSERT_TRUE(fillLoginRecord(c.device, DEAD_PROCESS, record)) << c.device;
    EXPECT_EQ(record.ut_type, DEAD_PROCESS);
    EXPECT_EQ(record.ut_pid, ::getpid());
    EXPECT_EQ(field(record.ut_line, sizeof record.ut_line), c.line) << c.device;
    EXPECT_EQ(field(record.ut_id, sizeof record.ut_id), c.id) << c.device;
    EXPECT_EQ(record.ut_user[0], '\0');
    EXPECT_NE(record.ut_tv.tv_sec, 0);
  }
}

TEST(LoginRecordTest, UserProcessCarriesTheUserAndLongLinesAreCut) {
  const std::string device = "/dev/" + std::string(40, 'p');
  utmp record;
  ASSERT_TRUE(fillLoginRecord(device.c_str(), USER_PROCESS, record));
  EXPECT_NE(record.ut_user[0], '\0');
  // Linux gives ut_line 32 bytes, so 40 characters are cut to 31 plus the NUL.
  EXPECT_EQ(field(record.ut_line, sizeof record.ut_line), std::string(31, 'p'));
  EXPECT_EQ(record.ut_line[31], '\0');
}

TEST(LoginRecordTest, RefusesAMissingOrEmptyDevice) {
  utmp record;
  EXPECT_FALSE(fillLoginRecord(nullptr, USER_PROCESS, record));
  EXPECT_FALSE(fillLoginRecord("", USER_PROCESS, record));
  EXPECT_FALSE(fillLoginRecord("/dev/", USER_PROCESS, record));
  EXPECT_FALSE(writeLoginRecord("/dev/", USER_PROCESS));
}

TEST(LoginRecordTest, WritesIntoTheLoginDatabase) {
  // Point the database at a scratch file so the test leaves the system's
  // own records alone.
  test_support::ScratchDirectory scratch;
  const std::string database = scratch.file("utmp");
  test_support::writeText(database, "");
  ASSERT_EQ(::utmpname(database.c_str()), 0);
  const bool written = writeLoginRecord("/dev/pts/77", USER_PROCESS);
  utmp query{};
  std::strncpy(query.ut_line, "pts/77", sizeof query.ut_line);
  ::setutent();
  const utmp* found = ::getutline(&query);
  // getutline returns a pointer to static storage, so the fields are copied out before the
  // database is closed.
  const std::string foundId = found != nullptr ? field(found->ut_id, sizeof found->ut_id) : "";
  const pid_t foundPid = found != nullptr ? found->ut_pid : 0;
  ::endutent();
  ::utmpname(_PATH_UTMP);

  // Asserted only after the path is restored, because a failing ASSERT returns at once.
  ASSERT_TRUE(written);
  EXPECT_EQ(foundId, "/77");
  EXPECT_EQ(foundPid, ::getpid());
}

}  // namespace
}  // namespace talvenrik
