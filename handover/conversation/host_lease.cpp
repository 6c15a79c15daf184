/*
 * Reads, writes and checks the 64-byte lease record and moves a lease through its lock.
 * HostLease::lockAndCheck takes the write lock, then compares the record with the object's own
 * fields, and keeps the lock only if the record and its state are acceptable. release needs that
 * lock still held and rewrites an Offered record as Released; unlock is a separate step
 * afterwards. The methods first check that they run in the process named by `owner`.
 */
#include "handover/conversation/host_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/durable_file.h"

namespace talvenrik {

namespace {

// The layout in bytes: magic at 0, version and state at 8, holder at 16, other at 24, word1 at 32,
// word2 at 40, a zero word at 48, and the hash of the first 56 bytes at 56.
constexpr char kLeaseMagic[8] = {'T', 'V', 'K', 'L', 'E', 'A', 'S', 'E'};
constexpr uint32_t kLeaseVersion = 1;

// The 64-bit FNV-1a hash, xor before multiply, which tells a whole record from a damaged or
// half-written one.
uint64_t leaseHash(const uint8_t* bytes, std::size_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

uint64_t leaseWord(const uint8_t* at) {
  uint64_t value = 0;
  // Words are little-endian whatever the host's order: bytes 1, 2 and six zeros read as 513.
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

void putLeaseWord(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool recordDiffers(const LeaseRecord& record, const HostLease& lease) {
  // The state is not compared, because it moves on while these four fields stay; callers judge it
  // on their own.
  return record.holder != lease.holder || record.other != lease.other || record.word1 != lease.word1 ||
         record.word2 != lease.word2;
}

}  // namespace

std::string leaseFailureText(const LeaseFailure& failure) {
  std::string text = failure.step != nullptr ? failure.step : "";
  if (failure.error != 0) text.append(": ").append(std::strerror(failure.error));
  return text;
}

bool setWholeLeaseLock(int fd, short type, bool& unsupported) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 reaches to the end of the file, however long it is.
  lock.l_len = 0;
  // F_SETLK doesn't wait. A conflicting lock fails at once, and errno is left for the caller to
  // tell that from other errors.
  if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
  if (!locksUnsupported(errno)) return false;
  unsupported = true;
  return true;
}

LeaseRecord readLeaseRecord(int fd) {
  uint8_t bytes[kLeaseRecordSize];
  ssize_t got = 0;
  do {
    // pread leaves the file offset alone, which a passed descriptor shares with the other process.
    got = ::pread(fd, bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  LeaseRecord record;
  // Each refusal below returns the default record, whose ok is false, so no half-checked field
  // gets out.
  if (got != static_cast<ssize_t>(sizeof bytes)) return record;
  if (std::memcmp(bytes, kLeaseMagic, sizeof kLeaseMagic) != 0) return record;
  // The version is the low half and the state the high half: state 2 with version 1 is
  // 0x0000000200000001.
  const uint32_t version = static_cast<uint32_t>(leaseWord(bytes + 8) & 0xFFFFFFFFu);
  const uint32_t state = static_cast<uint32_t>(leaseWord(bytes + 8) >> 32);
  const uint64_t holder = leaseWord(bytes + 16);
  const uint64_t other = leaseWord(bytes + 24);
  const uint64_t word1 = leaseWord(bytes + 32);
  const uint64_t word2 = leaseWord(bytes + 40);
  if (version != kLeaseVersion || state > 3 || holder == 0 || leaseWord(bytes + 48) != 0) return record;
  // Checked before narrowing to int32_t. A negative id is written sign-extended, so it reads back
  // as a huge value and is refused here.
  if (holder > 2147483647u || other > 2147483647u) return record;
  if (leaseHash(bytes, 56) != leaseWord(bytes + 56)) return record;
  // A Created record names no other process and carries no words yet; the later states need
  // another process than the holder and at least one nonzero word.
  if (state == 0 && (other != 0 || word1 != 0 || word2 != 0)) return record;
  if (state != 0 && (other == 0 || other == holder || (word1 | word2) == 0)) return record;
  record.state = state;
  record.holder = static_cast<int32_t>(holder);
  record.other = static_cast<int32_t>(other);
  record.word1 = word1;
  record.word2 = word2;
  record.ok = true;
  return record;
}

LeaseResult writeLeaseRecord(int fd, uint32_t state, int32_t holder, int32_t other, uint64_t word1,
                             uint64_t word2) {
  // Zeroing the buffer also sets the word at 48, which readLeaseRecord requires to be 0.
  uint8_t bytes[kLeaseRecordSize]{};
  std::memcpy(bytes, kLeaseMagic, sizeof kLeaseMagic);
  putLeaseWord(bytes + 8, static_cast<uint64_t>(state) << 32 | kLeaseVersion);
  putLeaseWord(bytes + 16, static_cast<uint64_t>(static_cast<int64_t>(holder)));
  putLeaseWord(bytes + 24, static_cast<uint64_t>(static_cast<int64_t>(other)));
  putLeaseWord(bytes + 32, word1);
  putLeaseWord(bytes + 40, word2);
  // Must come after the other fields are in place, since the hash covers them.
  putLeaseWord(bytes + 56, leaseHash(bytes, 56));
  ssize_t wrote = 0;
  do {
    wrote = ::pwrite(fd, bytes, sizeof bytes, 0);
  } while (wrote < 0 && errno == EINTR);
  if (wrote != static_cast<ssize_t>(sizeof bytes)) {
    // A file that took only part of the record had no room for the rest.
    if (wrote >= 0) errno = ENOSPC;
    return LeaseResult::failure(LeaseResult::SystemError);
  }
  return LeaseResult::success();
}

bool isPrivateLeaseFile(int fd, uint64_t size) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 0) return false;
  // The mask 07777 takes in the set-id and sticky bits, so these must be clear as well.
  if (static_cast<uint64_t>(status.st_size) != size || (status.st_mode & 07777) != 0600) return false;
  const int fdFlags = ::fcntl(fd, F_GETFD);
  const int statusFlags = ::fcntl(fd, F_GETFL);
  if (fdFlags < 0 || (fdFlags & FD_CLOEXEC) == 0 || statusFlags < 0) return false;
#ifdef O_PATH
  if ((statusFlags & O_PATH) != 0) return false;
#endif
  return (statusFlags & O_ACCMODE) == O_RDWR;
}

LeaseResult HostLease::unlock() {
  // A forked child does not inherit fcntl locks, so its copy of the object holds nothing it could
  // release.
  if (owner != ::getpid()) return LeaseResult::failure(LeaseResult::OtherProcess);
  if (!locked || !descriptor.valid()) return LeaseResult::failure(LeaseResult::NotLocked);
  // Cleared before the call, so the object counts as unlocked even when the system call fails.
  locked = false;
  if (!setWholeLeaseLock(descriptor.get(), F_UNLCK, unlocked)) return LeaseResult::failure(LeaseResult::SystemError);
  return LeaseResult::success();
}

LeaseResult HostLease::lockAndCheck() {
  if (owner != ::getpid()) return LeaseResult::failure(LeaseResult::OtherProcess);
  if (!isPrivateLeaseFile(descriptor.get(), kLeaseRecordSize)) {
    // A lock kept from an earlier call is dropped when the file no longer passes.
    if (locked && descriptor.valid()) (void)unlock();
    return LeaseResult::failure(LeaseResult::NotPrivate);
  }
  if (!setWholeLeaseLock(descriptor.get(), F_WRLCK, unlocked)) {
    // POSIX allows either errno for a lock held by another process.
    const bool busy = errno == EAGAIN || errno == EACCES;
    return LeaseResult::failure(busy ? LeaseResult::LockedElsewhere : LeaseResult::SystemError);
  }
  locked = true;
  // Read after locking, so that where locks work, a process that also locks can't change the
  // record between this check and the caller's next step.
  const LeaseRecord record = readLeaseRecord(descriptor.get());
  LeaseResult result = LeaseResult::success();
  if (!record.ok || recordDiffers(record, *this)) {
    result = LeaseResult::failure(LeaseResult::Invalid);
  } else if (record.state == static_cast<uint32_t>(LeaseState::Claimed)) {
    result = LeaseResult::failure(LeaseResult::AlreadyClaimed);
  } else if (record.state == static_cast<uint32_t>(LeaseState::Released)) {
    result = LeaseResult::failure(LeaseResult::AlreadyReleased);
  } else if (record.state == static_cast<uint32_t>(LeaseState::Created) && claimant) {
    result = LeaseResult::failure(LeaseResult::NotOffered);
  }
  // Success returns with the lock held, and a refusal gives it back.
  if (!result.ok) (void)unlock();
  return result;
}

LeaseResult HostLease::release() {
  if (owner != ::getpid()) return LeaseResult::failure(LeaseResult::OtherProcess);
  if (!locked || !descriptor.valid()) return LeaseResult::failure(LeaseResult::NotLocked);
  // Just the process recorded as holder may give the sessions up.
  if (claimant || owner != holder) return LeaseResult::failure(LeaseResult::MayNotRelease);
  if (!isPrivateLeaseFile(descriptor.get(), kLeaseRecordSize)) return LeaseResult::failure(LeaseResult::NotPrivate);
  const LeaseRecord record = readLeaseRecord(descriptor.get());
  if (!record.ok || recordDiffers(record, *this)) return LeaseResult::failure(LeaseResult::Invalid);
  // lockAndCheck lets the holder in with a Created record too, so the state is judged again and
  // just an Offered one is rewritten.
  switch (static_cast<LeaseState>(record.state)) {
    case LeaseState::Offered:
      return writeLeaseRecord(descriptor.get(), static_cast<uint32_t>(LeaseState::Released), record.holder,
                              record.other, record.word1, record.word2);
    case LeaseState::Claimed:
      return LeaseResult::failure(LeaseResult::AlreadyClaimed);
    case LeaseState::Released:
      return LeaseResult::failure(LeaseResult::AlreadyReleased);
    case LeaseState::Created:
      return LeaseResult::failure(LeaseResult::NotOffered);
  }
  return LeaseResult::failure(LeaseResult::Invalid);
}

}  // namespace talvenrik
