/*
 * Checks the contract of JobQueue: runAndPost runs the work at once on the calling thread and
 * queues the job, and drain later calls a completion for each queued job on the draining thread.
 * Jobs are the caller's own structs passed as void pointers, and both callbacks cast them back.
 * The atomic pending count links the two sides, as an owner can poll it without taking the lock.
 */
#include "core/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace talvenrik {
namespace {

// Producer and serial are written before the job is posted, and completions only by the draining
// thread. The fields need no atomics because the queue hands the job from one thread to the other.
struct TestJob {
  int producer = 0;
  int serial = 0;
  bool worked = false;
  std::thread::id workedOn;
  int completions = 0;
};

void work(void* job) {
  auto* j = static_cast<TestJob*>(job);
  j->worked = true;
  j->workedOn = std::this_thread::get_id();
}

TEST(JobQueue, DrainingAnEmptyQueueCallsNothing) {
  JobQueue queue;
  int calls = 0;
  queue.drain([&](void*) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(queue.pending.load(), 0u);
}

TEST(JobQueue, RunsWorkAtPostingAndCompletesInPostingOrder) {
  JobQueue queue;
  TestJob jobs[3];
  for (int i = 0; i < 3; ++i) {
    jobs[i].serial = i;
    EXPECT_TRUE(queue.runAndPost(work, &jobs[i]));
    EXPECT_TRUE(jobs[i].worked);
    EXPECT_EQ(jobs[i].workedOn, std::this_thread::get_id());
  }
  EXPECT_EQ(queue.pending.load(), 3u);

  std::vector<int> order;
  std::vector<uint64_t> pendingSeen;
  queue.drain([&](void* job) {
    order.push_back(static_cast<TestJob*>(job)->serial);
    // The count drops only after the completion has run.
    pendingSeen.push_back(queue.pending.load());
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pendingSeen, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(queue.pending.load(), 0u);
  EXPECT_TRUE(queue.jobs.empty());
}

TEST(JobQueue, JobPostedByACompletionIsCompletedByTheSameDrain) {
  JobQueue queue;
  TestJob first;
  TestJob second;
  first.serial = 1;
  second.serial = 2;
  ASSERT_TRUE(queue.runAndPost(work, &first));
  std::vector<int> order;
  queue.drain([&](void* job) {
    auto* j = static_cast<TestJob*>(job);
    order.push_back(j->serial);
    // Posting from inside the completion must not deadlock on the lock.
    if (j == &first) {
      EXPECT_TRUE(queue.runAndPost(work, &second));
    }
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(second.worked);
  EXPECT_EQ(queue.pending.load(), 0u);
}

TEST(JobQueue, ConcurrentProducersWhileTheOwnerDrains) {
  constexpr int kProducers = 4;
  constexpr int kJobsEach = 500;
  // The vectors get their full size before any thread starts, because the queue is given pointers
  // to the elements and a reallocation would leave them dangling.
  std::vector<std::vector<TestJob>> jobs(kProducers, std::vector<TestJob>(kJobsEach));
  JobQueue queue;
  std::vector<int> nextSerial(kProducers, 0);
  int completed = 0;
  bool inOrder = true;
  auto complete = [&](void* job) {
    auto* j = static_cast<TestJob*>(job);
    ++j->completions;
    // Order is checked for each producer separately, since jobs of different producers may
    // interleave freely.
    inOrder = inOrder && j->serial == nextSerial[j->producer];
    ++nextSerial[j->producer];
    ++completed;
  };

  std::atomic<int> started{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // The index is captured by value because the loop changes it while the thread may still be
    // running.
    producers.emplace_back([&, p] {
      ++started;
      for (int i = 0; i < kJobsEach; ++i) {
        TestJob& j = jobs[p][i];
        j.producer = p;
        j.serial = i;
        queue.runAndPost(work, &j);
      }
    });
  }
  // The owner drains while the producers post; the pending count is read
  // without the lock, as an owner polling for finished work would.
  while (started.load() < kProducers || completed < kProducers * kJobsEach / 2) {
    // Polling stops at 1000 of the 2000 completions, leaving the rest for the last drain.
    if (queue.pending.load() > 0) queue.drain(complete);
    std::this_thread::yield();
  }
  for (std::thread& t : producers) t.join();
  // After the joins nothing more can be posted, so one drain empties the queue.
  queue.drain(complete);

  EXPECT_EQ(completed, kProducers * kJobsEach);
  EXPECT_TRUE(inOrder) << "jobs of one producer completed out of posting order";
  EXPECT_EQ(queue.pending.load(), 0u);
  for (int p = 0; p < kProducers; ++p) {
    for (const TestJob& j : jobs[p]) {
      EXPECT_EQ(j.completions, 1);
      EXPECT_TRUE(j.worked);
      EXPECT_NE(j.workedOn, std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace talvenrik
