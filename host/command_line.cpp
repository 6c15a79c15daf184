#include "host/command_line.h"

#include <cstring>
#include <string_view>

#include "core/version.h"

namespace talvenrik {

namespace {

void printGeneralUsage(std::FILE* err, const char* self) {
  std::fprintf(err,
               "usage: %s --daemon | --attach | --ensure-daemon [--columns N --rows N] "
               "[--quic-port N] [--socket NAME]\n"
               "  --quic-port: all-interface UDP listener; 0 = ephemeral (default when built "
               "with QUIC), -1 = disabled\n"
               "       %s token <issue|list|revoke>  (agent capability tokens; run with no "
               "further arguments for usage)\n"
               "       %s resume-record <write|read|purge> PATH  (an editor client's resume "
               "record)\n"
               "       %s clipboard-env [--socket ABSOLUTE_PATH]  (prints the assignments that "
               "give an existing shell its session's clipboard tools)\n",
               self, self, self, self);
}

}  // namespace

int runMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "talvenrik-host";
  if (argc < 2) {
    printGeneralUsage(err, self);
    return 2;
  }

  // Informational options act as soon as the scan reaches them; later ones are not read.
  std::string_view mode;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      printGeneralUsage(err, self);
      return 0;
    }
    if (arg == "--version") {
      std::string_view text = versionText();
      std::fprintf(out, "%.*s\n", static_cast<int>(text.size()), text.data());
      return 0;
    }
    if (arg == "--daemon" || arg == "--attach" || arg == "--ensure-daemon" ||
        arg == "--quic-bootstrap") {
      mode = arg;
    }
  }

  if (mode.empty()) {
    printGeneralUsage(err, self);
    return 2;
  }
  std::fprintf(err, "talvenrik-host: %.*s is not available in this build yet\n",
               static_cast<int>(mode.size()), mode.data());
  return 1;
}

}  // namespace talvenrik
