#include "handover/conversation/host_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace talvenrik {
namespace {

// A lease file as the predecessor makes it: private, unlinked at once.
UniqueFd makeLeaseFile() {
  char path[] = "/tmp/lease-test-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) return {};
  ::unlink(path);
  ::fchmod(fd, 0600);
  return UniqueFd(fd);
}

constexpr uint64_t kWord1 = 0x1111;
constexpr uint64_t kWord2 = 0x2222;

HostLease leaseFor(int fd, bool claimant, int32_t holder, int32_t other, uint64_t w1 = kWord1, uint64_t w2 = kWord2) {
  HostLease lease;
  lease.descriptor = UniqueFd(::dup(fd));
  ::fcntl(lease.descriptor.get(), F_SETFD, FD_CLOEXEC);
  lease.owner = ::getpid();
  lease.claimant = claimant;
  lease.holder = holder;
  lease.other = other;
  lease.word1 = w1;
  lease.word2 = w2;
  return lease;
}

void patchRecord(int fd, std::size_t at, const void* bytes, std::size_t count, bool rehash) {
  uint8_t record[64];
  ASSERT_EQ(::pread(fd, record, 64, 0), 64);
  std::memcpy(record + at, bytes, count);
  if (rehash) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < 56; ++i) {
      hash ^= record[i];
      hash *= 0x100000001b3ull;
    }
    std::memcpy(record + 56, &hash, 8);
  }
  ASSERT_EQ(::pwrite(fd, record, 64, 0), 64);
}

TEST(HostLeaseRecord, WrittenRecordsReadBackAndDamageIsRefused) {
  UniqueFd file = makeLeaseFile();
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(writeLeaseRecord(file.get(), 1, 100, 200, kWord1, kWord2).ok);
  const LeaseRecord record = readLeaseRecord(file.get());
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.state, 1u);
  EXPECT_EQ(record.holder, 100);
  EXPECT_EQ(record.other, 200);
  EXPECT_EQ(record.word1, kWord1);
  EXPECT_EQ(record.word2, kWord2);

  struct Case {
    const char* name;
    std::size_t at;
    std::vector<uint8_t> bytes;
    bool rehash;
  };
  const std::vector<Case> cases = {
      {"state 4", 12, {4, 0, 0, 0}, true},
      {"version 2", 8, {2, 0, 0, 0}, true},
      {"bad magic", 0, {'X'}, true},
      {"hash off", 56, {0}, false},
      {"holder with high bits", 20, {1, 0, 0, 0}, true},
      {"holder 0", 16, {0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"reserved word", 48, {1}, true},
      {"offered without words", 32, std::vector<uint8_t>(16, 0), true},
      {"other equals holder", 24, {100, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeLeaseRecord(file.get(), 1, 100, 200, kWord1, kWord2).ok);
    patchRecord(file.get(), c.at, c.bytes.data(), c.bytes.size(), c.rehash);
    EXPECT_FALSE(readLeaseRecord(file.get()).ok) << c.name;
  }
  // State 0 must carry no other pid and no words.
  ASSERT_TRUE(writeLeaseRecord(file.get(), 0, 100, 0, 0, 0).ok);
  EXPECT_TRUE(readLeaseRecord(file.get()).ok);
  ASSERT_TRUE(writeLeaseRecord(file.get(), 0, 100, 200, 0, 0).ok);
  EXPECT_FALSE(readLeaseRecord(file.get()).ok);
}

TEST(HostLeaseRecord, PrivacyOfTheFile) {
  UniqueFd file = makeLeaseFile();
  EXPECT_TRUE(isPrivateLeaseFile(file.get(), 0));
  EXPECT_FALSE(isPrivateLeaseFile(file.get(), 64));
  ::fchmod(file.get(), 0640);
  EXPECT_FALSE(isPrivateLeaseFile(file.get(), 0));
  ::fchmod(file.get(), 0600);
  // Without close-on-exec, read-only, or still linked: not private.
  UniqueFd plain(::dup(file.get()));
  EXPECT_FALSE(isPrivateLeaseFile(plain.get(), 0));
  char path[] = "/tmp/lease-linked-XXXXXX";
  UniqueFd linked(::mkostemp(path, O_CLOEXEC));
  ::fchmod(linked.get(), 0600);
  EXPECT_FALSE(isPrivateLeaseFile(linked.get(), 0));
  UniqueFd readOnly(::open(path, O_RDONLY | O_CLOEXEC));
  ::unlink(path);
  EXPECT_TRUE(isPrivateLeaseFile(linked.get(), 0));
  EXPECT_FALSE(isPrivateLeaseFile(readOnly.get(), 0));
}

TEST(HostLease, StatesWalkedByTwoProcesses) {
  UniqueFd file = makeLeaseFile();
  const int32_t self = ::getpid();
  const int32_t successor = self + 1;  // the record names it; the lock is what counts
  ASSERT_TRUE(writeLeaseRecord(file.get(), 0, self, 0, 0, 0).ok);
  HostLease predecessor = leaseFor(file.get(), false, self, 0, 0, 0);
  ASSERT_TRUE(predecessor.lockAndCheck().ok);
  ASSERT_TRUE(writeLeaseRecord(file.get(), 1, self, successor, kWord1, kWord2).ok);
  predecessor.other = successor;
  predecessor.word1 = kWord1;
  predecessor.word2 = kWord2;

  // A second process cannot lock while the predecessor holds it, and a
  // claimant finding state 0 gets 10 (tried from a child, where the lock is
  // its own).
  auto inChild = [&](auto body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(inChild([&] {
              HostLease claim = leaseFor(file.get(), true, self, successor);
              const LeaseResult result = claim.lockAndCheck();
              return result.ok ? 0 : int(result.code);
            }),
            LeaseResult::LockedElsewhere);
  // The object refuses to act in a forked child.
  EXPECT_EQ(inChild([&] { return int(predecessor.unlock().code); }), LeaseResult::OtherProcess);

  ASSERT_TRUE(predecessor.unlock().ok);
  EXPECT_EQ(predecessor.unlock().code, LeaseResult::NotLocked);
  // The successor claims: locks, finds state 1, writes state 2.
  EXPECT_EQ(inChild([&] {
              HostLease claim = leaseFor(file.get(), true, self, successor);
              if (!claim.lockAndCheck().ok) return 1;
              if (!writeLeaseRecord(claim.descriptor.get(), 2, self, successor, kWord1, kWord2).ok) return 2;
              return claim.release().ok ? 3 : int(claim.release().code);
            }),
            LeaseResult::MayNotRelease);
  // The predecessor now finds the claim.
  EXPECT_EQ(predecessor.lockAndCheck().code, LeaseResult::AlreadyClaimed);
  EXPECT_FALSE(predecessor.locked);

  // A release of an offered lease rewrites it as state 3, same pids and words.
  ASSERT_TRUE(writeLeaseRecord(file.get(), 1, self, successor, kWord1, kWord2).ok);
  ASSERT_TRUE(predecessor.lockAndCheck().ok);
  ASSERT_TRUE(predecessor.release().ok);
  const LeaseRecord released = readLeaseRecord(file.get());
  ASSERT_TRUE(released.ok);
  EXPECT_EQ(released.state, 3u);
  EXPECT_EQ(released.other, successor);
  EXPECT_EQ(released.word2, kWord2);
  EXPECT_EQ(predecessor.release().code, LeaseResult::AlreadyReleased);
  ASSERT_TRUE(predecessor.unlock().ok);
  // A claim after the release finds 13; a claimant with other words finds 8.
  EXPECT_EQ(inChild([&] {
              HostLease claim = leaseFor(file.get(), true, self, successor);
              return int(claim.lockAndCheck().code);
            }),
            LeaseResult::AlreadyReleased);
  EXPECT_EQ(inChild([&] {
              HostLease claim = leaseFor(file.get(), true, self, successor, 5, 6);
              return int(claim.lockAndCheck().code);
            }),
            LeaseResult::Invalid);
  // A claimant finding state 0 gets 10 and gives the lock back.
  ASSERT_TRUE(writeLeaseRecord(file.get(), 0, self, 0, 0, 0).ok);
  HostLease early = leaseFor(file.get(), true, self, 0, 0, 0);
  EXPECT_EQ(early.lockAndCheck().code, LeaseResult::NotOffered);
  EXPECT_FALSE(early.locked);
  // A lease file that is no longer private is refused before the lock.
  ::fchmod(file.get(), 0644);
  EXPECT_EQ(predecessor.lockAndCheck().code, LeaseResult::NotPrivate);
}

}  // namespace
}  // namespace talvenrik
