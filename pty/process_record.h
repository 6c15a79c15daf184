#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvenrik {

// A snapshot of one process of a pane's terminal, as the pane status gathers
// them (at most kMaxProcessRecords per pane).
struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;    // parent process
  std::string name;         // the command name
  std::string commandLine;  // the arguments joined by single spaces
  bool foreground = false;  // in the terminal's foreground process group
  bool isRoot = false;      // the pane's own top process (the root of its tree)
  std::int32_t pgrp = 0;    // process group
  std::string user{};       // login name of the owner, empty when unknown
  std::string tty{};        // the pane's terminal name ("3" for /dev/pts/3)
  std::uint8_t state = 0;   // one of the kProcessState values
};

// A pane process lists its processes in these records.
using ProcessEntry = ProcessRecord;

inline constexpr std::uint8_t kProcessStateOther = 0;
inline constexpr std::uint8_t kProcessStateRunning = 1;   // 'R'
inline constexpr std::uint8_t kProcessStateSleeping = 2;  // 'S', 'D', 'I'
inline constexpr std::uint8_t kProcessStateStopped = 3;   // 'T', 't'
inline constexpr std::uint8_t kProcessStateZombie = 4;    // 'Z'

inline constexpr std::size_t kMaxProcessRecords = 128;

}  // namespace talvenrik
