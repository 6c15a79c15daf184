#pragma once

#include <utmp.h>

namespace talvenrik {

// Fills a login record for a terminal device ("/dev/pts/3" or "pts/3") and a
// record type (USER_PROCESS, DEAD_PROCESS, ...).  False for a missing or
// empty device, or, for USER_PROCESS, when the real user's name is unknown,
// empty or longer than 255 bytes.
[[nodiscard]] bool fillLoginRecord(const char* device, short type, utmp& record);

// Writes the record for the device into the platform's login-record database
// (setutent, pututline, endutent).  True when the database took it; callers
// may ignore the result (writing needs privileges most hosts lack).
[[nodiscard]] bool writeLoginRecord(const char* device, short type);

}  // namespace talvenrik
