#pragma once

// Which binaries count as the person's own app, and how long a client may
// take to finish a frame it has begun.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/clients/client.h"

namespace talvenrik {

// For a host executable inside an application bundle
// ("<bundle>/Contents/Helpers/talvenrik-host"), the bundle's application
// binary "<bundle>/Contents/MacOS/Talvenrik"; empty otherwise.
[[nodiscard]] std::string appBundlePaths(std::string_view path);

// The (device, inode) identities of the executable as given, of the file now
// at its path without a " (deleted)" mark, and of the bundle's application
// binary derived from each; without duplicates, in that order.
[[nodiscard]] std::vector<BinaryIdentity> trustedPeerBinaries(std::string_view path);

// TALVENRIK_PARTIAL_FRAME_DEADLINE_MS when it is a whole positive decimal
// number, else 10000; read once per process.
[[nodiscard]] std::int64_t partialFrameDeadlineMs();

}  // namespace talvenrik
