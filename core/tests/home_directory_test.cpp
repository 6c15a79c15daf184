/*
 * Checks that homeDirectory fills the buffer from HOME or else from the password entry, returning
 * the text's length, or -1 when it does not fit.
 */
#include "core/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

TEST(HomeDirectoryTest, HomeWinsWhenSetElseThePasswordEntry) {
  char buffer[kHomeDirectoryBufferSize];
  {
    // The inner scope ends this override before the fallback cases begin.
    test_support::ScopedEnv home("HOME", "/home/elsewhere");
    EXPECT_EQ(homeDirectory(buffer), 15);
    EXPECT_STREQ(buffer, "/home/elsewhere");
  }
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') GTEST_SKIP() << "no password entry";
  const std::string expected = entry->pw_dir;
  // An empty HOME and a null one must both lead to the password entry.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    test_support::ScopedEnv home("HOME", value);
    EXPECT_EQ(homeDirectory(buffer), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer), expected);
  }
}

TEST(HomeDirectoryTest, ATextThatDoesNotFitWithItsNulFails) {
  char buffer[kHomeDirectoryBufferSize];
  // 1023 bytes and the NUL make 1024, the largest text accepted; one byte more fails instead of
  // being cut.
  const std::string fits(1023, 'h');
  const std::string tooLong(1024, 'h');
  {
    test_support::ScopedEnv home("HOME", fits.c_str());
    EXPECT_EQ(homeDirectory(buffer), 1023);
  }
  test_support::ScopedEnv home("HOME", tooLong.c_str());
  EXPECT_EQ(homeDirectory(buffer), -1);
}

}  // namespace
}  // namespace talvenrik
