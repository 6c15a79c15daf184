#pragma once

#include <cstdio>

namespace talvenrik {

// The executable's entry: picks the mode from the command line and runs it.
// Output goes to the given streams so that tests can read it.
[[nodiscard]] int runMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace talvenrik
