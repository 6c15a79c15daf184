#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace talvenrik {

// The values the daemon modes take from the command line.
struct DaemonOptions {
  std::string_view mode;  // --daemon, --attach, --ensure-daemon or --quic-bootstrap; empty when none
  std::int32_t columns = 80;
  std::int32_t rows = 24;
  std::int32_t quicPort = 0;  // -1 disabled, 0 ephemeral
  std::optional<std::string_view> socketName;
  std::int32_t readyFd = -1;
  std::uint32_t sessionUmask = 0;
  bool sessionUmaskGiven = false;
  // --take-over: the daemon takes the sessions of a running host first.
  bool takeOver = false;
};

// What the option scan decided: run a mode with the options, or stop at once
// with an exit status (an informational option, or a malformed value).
struct OptionScan {
  DaemonOptions options;
  std::optional<int> exitStatus;
  // The first argument that matched nothing, for a usage error to name.
  std::string_view firstUnknown;
};

// Scans the arguments after argv[0].  Informational options act when the scan
// reaches them and end it; unknown arguments are skipped.
[[nodiscard]] OptionScan scanDaemonOptions(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// Runs the mode the scan chose, for the executable at the path (which names
// the daemon's socket unless --socket does).
[[nodiscard]] int startMode(const DaemonOptions& options, std::string_view executablePath, std::FILE* out,
                            std::FILE* err);

// The stop signals (SIGINT, SIGTERM) the executable blocked at its entry,
// before anything else ran, for what looked like a foreground take-over;
// runMain lets them through again when the mode is another after all.
void noteStopSignalsHeldAtEntry(const sigset_t& held);

// The executable's entry: picks the mode from the command line and runs it.
// Output goes to the given streams so that tests can read it.
[[nodiscard]] int runMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace talvenrik
