#pragma once

#include <cstdint>
#include <string_view>

namespace talvenrik {

// How long `--ensure-daemon` waits for a spawned daemon to listen.
inline constexpr int kDaemonReadySeconds = 120;

// Makes sure a daemon of this executable listens on the socket: returns 0 at
// once when one answers, else starts a detached daemon (new session, cwd "/",
// umask 077, output to the ".log" beside the socket), waits for its readiness
// byte and returns 0 once it listens, 1 otherwise. With `takeOver` the
// daemon started takes the sessions of a running host before it listens
// for clients (--take-over), and exits when none hands them over.
[[nodiscard]] int ensureDaemon(std::string_view executablePath, std::int32_t columns, std::int32_t rows,
                               std::int32_t quicPort, std::string_view socketName, bool takeOver = false);

}  // namespace talvenrik
