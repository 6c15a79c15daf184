/*
 * Wakes a sleeping service loop from another thread through a pipe. A notification sets the
 * session's flag, then writes a byte if none is marked pending; the loop clears that mark and
 * empties the pipe. Both ends are non-blocking, so neither side stalls.
 */
#include "daemon/loop/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace talvenrik {

bool WakePipe::setNonBlockingCloexec(const UniqueFd& descriptor) {
  // F_SETFL and F_SETFD replace the whole set, so the present flags are read first.
  const int statusFlags = ::fcntl(descriptor.get(), F_GETFL);
  const int descriptorFlags = ::fcntl(descriptor.get(), F_GETFD);
  if (statusFlags < 0 || descriptorFlags < 0) return false;
  if (::fcntl(descriptor.get(), F_SETFL, statusFlags | O_NONBLOCK) < 0) return false;
  return ::fcntl(descriptor.get(), F_SETFD, descriptorFlags | FD_CLOEXEC) == 0;
}

std::shared_ptr<WakeNotifier> WakeNotifier::make() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return nullptr;
  auto notifier = std::make_shared<WakeNotifier>();
  notifier->readEnd = UniqueFd(ends[0]);
  notifier->writeEnd = UniqueFd(ends[1]);
  if (!WakePipe::setNonBlockingCloexec(notifier->readEnd) || !WakePipe::setNonBlockingCloexec(notifier->writeEnd)) {
    return nullptr;
  }
  return notifier;
}

bool WakeNotifier::notify(void* context) {
  auto* activity = static_cast<ActivityContext*>(context);
  activity->flag->store(1);
  WakeNotifier& wake = *activity->wake;
  if (wake.pending.exchange(1) == 0) {
    const uint8_t byte = 1;
    // A full pipe already wakes the loop; a failed write changes nothing.
    (void)!::write(wake.writeEnd.get(), &byte, 1);
  }
  return true;
}

void WakeNotifier::drain() {
  pending.store(0);
  uint8_t bytes[64];
  // An empty non-blocking pipe makes read return -1, which ends the loop.
  while (::read(readEnd.get(), bytes, sizeof bytes) > 0) {
  }
}

// The context must come from new.
void releaseActivityContext(void* context) { delete static_cast<ActivityContext*>(context); }

}  // namespace talvenrik
