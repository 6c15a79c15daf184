#include "daemon/clients/trusted_peers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/tests/scratch_directory.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;
using test_support::writeText;

BinaryIdentity identityOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

TEST(TrustedPeers, BundlePaths) {
  EXPECT_EQ(appBundlePaths("/Applications/T.app/Contents/Helpers/talvenrik-host"),
            "/Applications/T.app/Contents/MacOS/Talvenrik");
  EXPECT_EQ(appBundlePaths("/Contents/Helpers/talvenrik-host"), "");
  EXPECT_EQ(appBundlePaths("/usr/bin/talvenrik-host"), "");
}

TEST(TrustedPeers, IdentitiesOfTheExecutableItsReplacementAndItsBundle) {
  ScratchDirectory scratch;
  const std::string helpers = scratch.file("T.app/Contents/Helpers");
  const std::string macos = scratch.file("T.app/Contents/MacOS");
  for (const std::string& folder : {scratch.file("T.app"), scratch.file("T.app/Contents"), helpers, macos}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  }
  const std::string host = helpers + "/talvenrik-host";
  const std::string app = macos + "/Talvenrik";
  writeText(host, "host");
  writeText(app, "app");

  EXPECT_EQ(trustedPeerBinaries(host), (std::vector<BinaryIdentity>{identityOf(host), identityOf(app)}));
  // A replaced executable: the " (deleted)" path names nothing; the file now
  // at the plain path and its bundle's app are taken once each.
  EXPECT_EQ(trustedPeerBinaries(host + " (deleted)"),
            (std::vector<BinaryIdentity>{identityOf(host), identityOf(app)}));
  EXPECT_TRUE(trustedPeerBinaries(scratch.file("missing")).empty());
  EXPECT_EQ(trustedPeerBinaries(app), (std::vector<BinaryIdentity>{identityOf(app)}));
}

TEST(TrustedPeers, PartialFrameDeadlineFromTheEnvironment) {
  // Read once per process: each value is tried in a process of its own,
  // started afresh so that no value read earlier in this one is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    std::int64_t deadline;
  } cases[] = {{nullptr, 10000}, {"", 10000}, {"0", 10000}, {"abc", 10000}, {"750ms", 10000}, {"-5", 10000},
               {"750", 750}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.value == nullptr) {
            ::unsetenv("TALVENRIK_PARTIAL_FRAME_DEADLINE_MS");
          } else {
            ::setenv("TALVENRIK_PARTIAL_FRAME_DEADLINE_MS", c.value, 1);
          }
          const bool first = partialFrameDeadlineMs() == c.deadline;
          ::setenv("TALVENRIK_PARTIAL_FRAME_DEADLINE_MS", "1234", 1);
          std::exit(first && partialFrameDeadlineMs() == c.deadline ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace talvenrik
