// OSC 6: the tab's colour one channel at a time, or the document the pane
// shows.

#include <string_view>

#include "core/utf8.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr std::string_view kTabColourPrefix = "1;bg;";
constexpr std::string_view kBrightness = "brightness;";
constexpr size_t kDocumentLimit = 4096;

}  // namespace

// Text that starts with "1;bg;" is handled as a colour command to the end, even when malformed; it
// is never taken for a document name. All other text goes to the document branch below.
void Terminal::oscTabColour(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(length));
  if (all.size() > 4 && all.starts_with(kTabColourPrefix)) {
    const std::string_view rest = all.substr(kTabColourPrefix.size());
    if (rest.empty()) return;
    if (rest == "*;default") {
      // Resetting a tab that has no colour leaves the revision alone and tells the host nothing.
      if (tabAppearance.colourSet != 1) return;
      tabAppearance.colourSet = tabAppearance.red = tabAppearance.green = tabAppearance.blue = 0;
      ++tabAppearance.revision;
      if (hooks.host != nullptr) hooks.host->coloursChanged();
      return;
    }
    const size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return;
    const std::string_view channel = rest.substr(0, semicolon);
    const std::string_view value = rest.substr(semicolon + 1);
    uint8_t* target = channel == "red"     ? &tabAppearance.red
                      : channel == "green" ? &tabAppearance.green
                      : channel == "blue"  ? &tabAppearance.blue
                                           : nullptr;
    if (target == nullptr || !value.starts_with(kBrightness)) return;
    if (value.size() < kBrightness.size() + 1 || value.size() > kBrightness.size() + 3) return;
    const std::string_view digits = value.substr(kBrightness.size());
    // This check has to come before the loop: with the value held to 255, the running uint8_t
    // cannot wrap. "255" goes through 2, 25 and 255.
    if (!isDecimalAtMost(digits.size(), digits.data(), 255)) return;
    uint8_t level = 0;
    for (char c : digits) level = static_cast<uint8_t>(level * 10 + (c - '0'));
    // An equal level is skipped only once a colour is set. Red 0 on an uncoloured tab still
    // counts, because it turns colourSet on while the channels not named keep their values.
    if (tabAppearance.colourSet == 1 && *target == level) return;
    *target = level;
    tabAppearance.colourSet = 1;
    ++tabAppearance.revision;
    if (hooks.host != nullptr) hooks.host->coloursChanged();
    return;
  }
  // Leading blanks are dropped before the cut, so they use up none of the 4096 bytes.
  size_t skip = 0;
  while (skip < all.size() && (all[skip] == ' ' || all[skip] == '\t')) ++skip;
  if (!isOscAllowed(capabilityKind(TerminalCapability::ReportEditedFile), 0, nullptr)) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(all.data() + skip);
  const size_t n = truncateUtf8(all.size() - skip, bytes, kDocumentLimit);
  (void)documentText.assign(n, bytes);
}

}  // namespace talvenrik
