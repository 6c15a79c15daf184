#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace talvenrik {

// How long the bootstrap waits for the daemon's reply.
inline constexpr int kQuicBootstrapReplyMs = 3000;

// `--quic-bootstrap`: asks the daemon on the socket (given, or this
// executable's own, which it first makes sure runs) for a one-time QUIC
// address token and prints "quic_port=… quic_token=… quic_cert_sha256=…".
// 0 on success; 1 with the reason on `err` otherwise.
[[nodiscard]] int runQuicBootstrap(std::optional<std::string_view> socketName, std::string_view executablePath,
                                   std::FILE* out, std::FILE* err);

}  // namespace talvenrik
