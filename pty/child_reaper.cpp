// Closing a pane process, and making sure no child of the host stays a
// zombie: a child that does not end on SIGHUP at once is reaped by a
// detached thread that kills it after a short grace period.
#include "pty/child_reaper.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <set>

#include "pty/pane_process.h"

namespace talvenrik {

namespace {

constexpr int kGraceRounds = 50;  // of 1 ms each

struct ChildRegistry {
  std::mutex lock;
  std::set<std::int32_t> pids;
};

ChildRegistry* registryInstance = nullptr;

// A fork while a reaper thread holds the lock would leave the copy's lock
// held forever (the thread does not exist there), so the copy's exit handler
// would hang: the fork waits for the lock and both sides let it go.
void lockRegistryForFork() { registryInstance->lock.lock(); }
void unlockRegistryAfterFork() { registryInstance->lock.unlock(); }

// Created on first use and never destroyed: reaper threads may still use it
// while the process exits.
ChildRegistry& childRegistry() {
  static ChildRegistry* registry = [] {
    auto* created = new ChildRegistry();
    registryInstance = created;
    (void)::pthread_atfork(lockRegistryForFork, unlockRegistryAfterFork, unlockRegistryAfterFork);
    ::atexit(killRegisteredChildren);
    return created;
  }();
  return *registry;
}

void sleepOneMillisecond() {
  timespec interval{0, 1000000};
  while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

struct ThreadTask {
  void (*body)(std::int32_t);
  std::int32_t pid;
};

void* runThreadTask(void* argument) {
  const ThreadTask task = *static_cast<ThreadTask*>(argument);
  delete static_cast<ThreadTask*>(argument);
  task.body(task.pid);
  return nullptr;
}

// Starts a detached thread running body(pid); false when the system refuses
// one.
bool startDetached(void (*body)(std::int32_t), std::int32_t pid) {
  auto* task = new (std::nothrow) ThreadTask{body, pid};
  if (task == nullptr) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete task;
    return false;
  }
  (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = ::pthread_create(&thread, &attributes, runThreadTask, task);
  (void)::pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete task;
    return false;
  }
  return true;
}

}  // namespace

void startChildReaper(std::int32_t pid) {
  ChildRegistry& registry = childRegistry();
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.pids.insert(pid);
  }
  if (!startDetached(reapChildInBackground, pid)) {
    // Without a thread the child would stay a zombie, or keep running; end
    // it here.  The blocking wait is short after SIGKILL.
    reapChildInBackground(pid);
  }
}

void reapChildInBackground(std::int32_t pid) {
  bool done = false;
  for (int round = 0; round < kGraceRounds; ++round) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid || waited < 0) {
      done = true;
      break;
    }
    sleepOneMillisecond();
  }
  if (!done) {
    (void)::kill(pid, SIGKILL);
    (void)::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildRegistry& registry = childRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.pids.erase(pid);
}

void waitForChild(std::int32_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void killRegisteredChildren() {
  ChildRegistry& registry = childRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (const std::int32_t pid : registry.pids) {
    (void)::kill(pid, SIGKILL);
    (void)::kill(-pid, SIGKILL);
  }
  registry.pids.clear();
}

std::size_t registeredChildCount() {
  ChildRegistry& registry = childRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.pids.size();
}

void abandonSpawnedChild(std::int32_t pid, UniqueFd& master) {
  master.close();
  if (pid <= 0) return;
  (void)::kill(pid, SIGHUP);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  startChildReaper(pid);
}

namespace {

// The hang-up of an adopted pane goes to the shell's process group, unless
// that is this host's own: a host started in a pane by a shell without job
// control shares the shell's group, and hangs up only the shell.
int hangUpAdopted(std::int32_t leader) {
  return leader == ::getpgrp() ? ::kill(leader, SIGHUP) : ::killpg(leader, SIGHUP);
}

}  // namespace

PaneProcess::~PaneProcess() { closePaneProcess(); }

std::int32_t PaneProcess::hangUp() {
  ChildRecord& child = record();
  if (closeMode_ != CloseMode::terminate || child.pid <= 0 || child.exited) return 0;
  const std::int32_t leader = child.pid;
  if (child.adopted != 0) return adoptedProcessMatches() && hangUpAdopted(leader) == 0 ? leader : 0;
  return ::kill(leader, SIGHUP) == 0 ? leader : 0;
}

bool PaneProcess::hasEnded() {
  ChildRecord& child = record();
  if (child.pid <= 0 || child.exited) return true;
  // Not this process's child: once gone it is reaped elsewhere.
  if (child.adopted != 0) return ::kill(child.pid, 0) != 0 && errno == ESRCH;
  child.reap();
  return child.exited;
}

void PaneProcess::closePaneProcess() noexcept {
  ChildRecord& child = record();
  if (child.adopted != 0) {
    // A pid whose process no longer matches is someone else's: send nothing.
    if (closeMode_ == CloseMode::terminate && adoptedProcessMatches()) (void)hangUpAdopted(child.pid);
    master_.close();
    child.pid = -1;
  } else {
    const bool running = child.pid > 0 && !child.exited;
    const bool leaveRunning = closeMode_ == CloseMode::keepRunning && running;
    master_.close();
    if (running) {
      const std::int32_t pid = child.pid;
      if (leaveRunning) {
        // Not registered: a program left to another host process must not be
        // killed when this one exits.
        // Without a thread the child stays unreaped until this host exits.
        (void)startDetached(waitForChild, pid);
        child.pid = -1;
      } else {
        (void)::kill(pid, SIGHUP);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          child.exited = true;
        } else {
          startChildReaper(pid);
        }
        child.pid = -1;
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(inputLock_);
    input_.reset();
  }
  child_.reset();
}

}  // namespace talvenrik
