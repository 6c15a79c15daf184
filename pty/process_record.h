#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvenrik {

// A snapshot of one process of a pane's terminal, as the pane status gathers
// them (at most kMaxProcessRecords per pane).
struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  std::string name;         // the command name
  std::string commandLine;  // the arguments joined by single spaces
  bool foreground = false;  // in the terminal's foreground process group
  bool shell = false;       // the pane's own top process
};

inline constexpr std::size_t kMaxProcessRecords = 128;

}  // namespace talvenrik
