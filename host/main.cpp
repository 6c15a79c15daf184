#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "host/command_line.h"

namespace {

// The stop signals blocked at entry, as the kernel's mask: 0 when none were.
std::uint64_t blockedAtEntry = 0;

// Runs from the pre-initialization array, before every initializer of the
// program (a sanitizer's runtime alone starts earlier), so it touches no
// instrumented code: plain loops, and the system call itself. No code of
// the program can run earlier, whatever a constructor's priority: before
// this array only the dynamic loader maps and relocates the libraries, and
// a stop signal then has its default action, ending the process before it
// touched anything.
__attribute__((no_sanitize("address", "undefined"))) bool sameWord(const char* word, const char* expected) {
  if (word == nullptr) return false;
  while (*word != '\0' && *word == *expected) {
    ++word;
    ++expected;
  }
  return *word == *expected;
}

// A foreground take-over (--daemon and --take-over) blocks SIGINT and
// SIGTERM before anything of the program runs: its initializers and its
// reading of its own executable take a good part of a second in a
// sanitized build, and a Ctrl-C then ended it with no word. Held, the signal
// is seen by the take-over, which gives up and says so.
__attribute__((no_sanitize("address", "undefined"))) void holdStopSignalsAtEntry(int argc, char** argv, char**) {
  bool daemon = false;
  bool takeOver = false;
  for (int i = 1; i < argc; ++i) {
    daemon = daemon || sameWord(argv[i], "--daemon");
    takeOver = takeOver || sameWord(argv[i], "--take-over");
  }
  if (!daemon || !takeOver) return;
  const std::uint64_t stops = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
  std::uint64_t before = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &stops, &before, sizeof stops) == 0) blockedAtEntry = stops & ~before;
}

__attribute__((used, section(".preinit_array"))) void (*const holdAtEntry)(int, char**, char**) =
    holdStopSignalsAtEntry;

}  // namespace

int main(int argc, char** argv) {
  if (blockedAtEntry != 0) {
    sigset_t held;
    sigemptyset(&held);
    for (const int signalNumber : {SIGINT, SIGTERM}) {
      if ((blockedAtEntry & (std::uint64_t{1} << (signalNumber - 1))) != 0) sigaddset(&held, signalNumber);
    }
    talvenrik::noteStopSignalsHeldAtEntry(held);
  }
  return talvenrik::runMain(argc, argv, stdout, stderr);
}
