#pragma once

// `--attach`: a transparent byte pipe between standard input and output and
// the daemon's socket, for clients that can only start a command on the host.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/unique_fd.h"

namespace talvenrik {

struct AttachRelay {
  // Each direction holds at most this much; a full direction stops reading.
  static constexpr std::size_t kBufferLimit = 1048576;
  static constexpr std::size_t kReadPiece = 65536;
  // After writing to the daemon failed, its output is still copied this long.
  static constexpr std::uint64_t kDrainMs = 5000;

  // Reads what is ready into the buffer while the flag is set and the buffer
  // has room; end of file or a hard error clears the flag.
  static void fill(int fd, std::vector<std::uint8_t>& buffer, bool& open);
  // Writes what the descriptor takes without waiting, removing what was
  // written; false on a hard error (a write of nothing counts as one).
  [[nodiscard]] static bool flush(int fd, std::vector<std::uint8_t>& buffer);

  // Relays until the streams end; ignores SIGPIPE and makes the socket
  // non-blocking. Standard input and output keep their flags.
  void run(int input, int output, UniqueFd socket);

  std::vector<std::uint8_t> towardDaemon;
  std::vector<std::uint8_t> towardOutput;
  bool inputOpen = true;
  bool socketOpen = true;
  // Cleared when writing to standard output failed; the relay then ends
  // once what standard input held by then has reached the daemon.
  bool outputOpen = true;
};

}  // namespace talvenrik
