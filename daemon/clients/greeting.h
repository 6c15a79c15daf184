#pragma once

// The pieces of the greeting that stand alone: SSH destinations and the
// command that opens one, and the host's system description.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// Besides the destination, what an ssh child is started with.
struct SshOptions {
  uint8_t agentForwarding = 0;
  int32_t proxyKind = 0;  // 0 none, 1 SOCKS 5, 2 SOCKS 4, 3 HTTP CONNECT
  std::string proxyHost;
  int32_t proxyPort = 0;
};

// 1 to 255 bytes of letters, digits and "%-.:@[]_", not starting with '-',
// whose parts between at signs are all non-empty and none starts with '-':
// nothing in it can be taken for an option of ssh.
[[nodiscard]] bool isValidSshDestination(std::string_view destination);

// The argument list of the ssh child; empty when the destination is not
// valid. A proxy is named only with a valid host and a port of 1..65535.
[[nodiscard]] std::vector<std::string> buildSshCommand(std::string_view program, std::string_view destination,
                                                       const SshOptions& options);

// The system name and machine from uname joined by a blank; empty when uname
// fails.
[[nodiscard]] std::string systemDescription();

// Keeps at most 256 bytes, cut before a character that would cross the
// limit.
[[nodiscard]] std::string agentTextOf(std::string_view declared);

}  // namespace talvenrik
