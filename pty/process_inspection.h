#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty/process_record.h"

namespace talvenrik {

// What /proc says about one process.  Unreadable or malformed files give an
// empty or not-ok result; numbers that overflow make the field invalid.

struct ProcStat {
  std::int32_t ppid = 0;
  std::int32_t pgrp = 0;
  std::uint64_t startTime = 0;  // field 22 of the stat line, clock ticks after boot
  std::uint64_t reserved = 0;   // always 0
  bool ok = false;
};

struct ProcessLink {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgrp = 0;
  std::int32_t session = 0;
  std::uint32_t uid = 0;  // owner of the process's /proc directory
  std::uint8_t state = 0; // the stat state letter
  bool ok = false;
};

struct SignalInfo {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  bool hasExeced = false;         // not a fork that never executed a program
  bool ignoresInterrupt = false;  // SIGINT is ignored
  bool zombie = false;
  bool ok = false;
};

struct ParsedProcStat {
  std::int32_t ppid = 0;
  std::int32_t pgrp = 0;
  char state = 0;
};

struct TerminalDescriptorInfo {
  std::int32_t sessionLeader = 0;
  std::uint64_t startTime = 0;
  std::uint64_t reserved = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool valid = false;
};

[[nodiscard]] std::string readProcComm(std::int64_t pid);
[[nodiscard]] std::string readProcCwd(std::int64_t pid);
// The first child of the process's main task, or 0.
[[nodiscard]] std::int32_t readProcChildren(std::int64_t pid);
// The state, parent and group of a stat line, read after its last ')'.
[[nodiscard]] std::optional<ParsedProcStat> parseProcStat(const char* text, std::size_t length);
[[nodiscard]] ProcStat readProcStat(std::int64_t pid);
[[nodiscard]] ProcessLink readProcEntry(std::int64_t pid);
// Every readable process in /proc, in directory order.
[[nodiscard]] std::vector<ProcessLink> scanProcesses();
// Whether pid is ancestor itself or one of its descendants (64 levels).
[[nodiscard]] bool isAncestorProcess(std::int32_t ancestor, std::int32_t pid);
[[nodiscard]] SignalInfo readProcSignalInfo(std::int64_t pid, std::int32_t expectedParent, bool checkParent);
// Fills entries with the processes of the tree under root; the count.
[[nodiscard]] std::int32_t collectProcessEntries(std::int32_t root, std::int32_t foregroundGroup, std::string_view tty,
                                                 ProcessEntry* entries, std::size_t capacity);
// Checks a terminal that a client offers: its session leader must be the
// client or a descendant, stay the same process, and the descriptor must be
// non-blocking.
[[nodiscard]] TerminalDescriptorInfo inspectTerminalDescriptor(int descriptor, std::int32_t clientPid);

}  // namespace talvenrik
