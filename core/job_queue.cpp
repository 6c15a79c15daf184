#include "core/job_queue.h"

namespace talvenrik {

void JobQueue::post(void* job) {
  std::lock_guard guard(lock);
  jobs.push_back(job);
  // Counted under the lock: a drain cannot take the job, and so cannot lower
  // the count, before it has been raised.
  pending.fetch_add(1, std::memory_order_acq_rel);
}

bool JobQueue::takeFront(void*& job) {
  std::lock_guard guard(lock);
  if (jobs.empty()) return false;
  job = jobs.front();
  jobs.pop_front();
  return true;
}

}  // namespace talvenrik
