#pragma once

#include <cstdint>

namespace talvenrik {

// One connection in the daemon's client table. Only what the workspace rules
// read so far: the connection's number.
struct Client {
  uint32_t clientId = 0;
};

}  // namespace talvenrik
