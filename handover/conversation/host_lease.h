#pragma once

// The lease two host processes share while one hands its sessions to the
// other: a 64-byte record in an unlinked private file, serialised by a
// whole-file fcntl write lock. Classic (process-owned) locks on purpose: the
// passed descriptor shares its open file description, so an open-file lock
// would belong to both hosts at once. A process keeps one descriptor of the
// file, since closing any descriptor of it drops the process's lock.

#include <cstdint>
#include <string>

#include "core/unique_fd.h"

namespace talvenrik {

inline constexpr uint64_t kLeaseRecordSize = 64;

enum class LeaseState : uint32_t { Created = 0, Offered = 1, Claimed = 2, Released = 3 };

struct LeaseRecord {
  uint32_t state = 0;
  int32_t holder = 0;
  int32_t other = 0;
  uint64_t word1 = 0;
  uint64_t word2 = 0;
  bool ok = false;
};

// Why a lease could not be made or claimed: the step that failed and its
// errno (0 for a check that failed); no step when nothing failed.
struct LeaseFailure {
  const char* step = nullptr;
  int error = 0;
};

// The step, and the errno's words after it when there is one.
[[nodiscard]] std::string leaseFailureText(const LeaseFailure& failure);

struct LeaseResult {
  enum Code : uint8_t {
    NotPrivate = 1,
    OtherProcess = 2,
    MayNotRelease = 3,
    NotLocked = 4,
    LockedElsewhere = 5,
    SystemError = 6,
    Invalid = 8,
    NotOffered = 10,
    AlreadyClaimed = 11,
    AlreadyReleased = 13,
  };
  bool ok = true;
  uint8_t code = 0;  // meaningful only when !ok

  [[nodiscard]] static LeaseResult success() { return {}; }
  [[nodiscard]] static LeaseResult failure(uint8_t value) { return {false, value}; }
};

// The record at offset 0, or not ok (code 8 in its caller's terms).
[[nodiscard]] LeaseRecord readLeaseRecord(int fd);
// A failed write leaves its cause in errno (ENOSPC for a short write).
[[nodiscard]] LeaseResult writeLeaseRecord(int fd, uint32_t state, int32_t holder, int32_t other, uint64_t word1,
                                           uint64_t word2);
// A regular, unlinked, 0600 file of the effective user of exactly `size`
// bytes, held by a close-on-exec read-write descriptor.
[[nodiscard]] bool isPrivateLeaseFile(int fd, uint64_t size);

// Where the file system takes no locks at all (an NFS home without a lock
// service: ENOLCK), a lease goes on unlocked, as the durable writes do:
// refusing would leave such a host never upgraded. Its record alone then
// says who holds the sessions.
// Locks (type F_WRLCK or F_UNLCK) the whole file; true also when the file
// system takes no locks, which sets `unsupported`.
[[nodiscard]] bool setWholeLeaseLock(int fd, short type, bool& unsupported);

struct HostLease {
  UniqueFd descriptor;
  int32_t owner = 0;  // the process that built the object
  bool locked = false;
  bool unlocked = false;  // the file system took no lock (see setWholeLeaseLock)
  bool claimant = false;
  int32_t holder = 0;
  int32_t other = 0;
  uint64_t word1 = 0;
  uint64_t word2 = 0;

  [[nodiscard]] LeaseResult unlock();
  [[nodiscard]] LeaseResult lockAndCheck();
  [[nodiscard]] LeaseResult release();
};

}  // namespace talvenrik
