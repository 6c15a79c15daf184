#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace talvenrik {

// Finished jobs waiting for their owner's safe point. A job's work runs when
// it is posted, on the posting thread; the finished job then waits here, first
// in first out, until the owner drains the queue and applies (or discards) it
// on its own thread. Posting is safe from any thread, and `pending` lets a
// reader see that jobs wait without taking the lock.
//
// A job is an opaque record owned by whoever made it until the completion
// function of a drain takes it; the queue never frees one.
class JobQueue {
 public:
  std::mutex lock;                     // guards `jobs`
  std::deque<void*> jobs;              // finished jobs, oldest first
  std::atomic<uint64_t> pending{0};    // posted and not yet completed

  // Runs work(job) outside the lock, then queues the job. Always true.
  template <typename Work>
  bool runAndPost(Work&& work, void* job) {
    work(job);
    post(job);
    return true;
  }

  // Takes the jobs one by one, oldest first, and calls complete(job) on each
  // with the lock released, so a completion may post again; such jobs are
  // completed by this same drain. Returns once the queue is empty.
  template <typename Complete>
  void drain(Complete&& complete) {
    void* job = nullptr;
    while (takeFront(job)) {
      complete(job);
      pending.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

 private:
  void post(void* job);
  [[nodiscard]] bool takeFront(void*& job);
};

}  // namespace talvenrik
