#pragma once

// The pane of a session as clients are served it: the terminal it shows, the
// pane's 128-bit identity, the limits its queues keep and the generations
// that tell clients what changed. Only what the session side needs so far;
// the client attachment fills in the queues it serves.

#include <cstdint>
#include <utility>
#include <vector>

#include "workspace/pane_metadata.h"
#include "workspace/status_records.h"

namespace talvenrik {

class Terminal;
class PtyInputEncoder;

// The eight limits a pane channel is built with, in their order.
struct PaneChannelLimits {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t third = 0;
  std::uint32_t fourth = 0;
  std::uint32_t fifth = 0;
  std::uint32_t sixth = 0;
  std::uint32_t seventh = 0;
  std::uint32_t eighth = 0;
};

// The limits every session's channel is built with.
inline constexpr PaneChannelLimits kSessionChannelLimits{50000, 20000, 262144, 256, 1048576, 4194304, 8, 600000000};

// Something the pane hands the client that drives it beside its frames: a
// bell with how many rang (bellCount above 0), or an effect's encoded body.
// Addressed by the client's 128-bit identity; zero means whoever drives.
struct PaneEffectItem {
  std::uint64_t identityLow = 0;
  std::uint64_t identityHigh = 0;
  std::uint32_t bellCount = 0;
  std::vector<std::uint8_t> body;
};

// Items wait here until the client attachment sends them; past this many
// the pane takes no more, and the producer keeps what it could not hand on.
inline constexpr std::size_t kPaneEffectItemLimit = 256;

class PaneChannel {
 public:
  PaneChannel(const Terminal& terminal, std::uint64_t identityLow, std::uint64_t identityHigh,
              const PaneChannelLimits& limits) noexcept
      : terminal_(&terminal), identityLow_(identityLow), identityHigh_(identityHigh), limits_(limits) {}
  PaneChannel(const PaneChannel&) = delete;
  PaneChannel& operator=(const PaneChannel&) = delete;

  [[nodiscard]] const Terminal& terminal() const noexcept { return *terminal_; }
  [[nodiscard]] std::uint64_t identityLow() const noexcept { return identityLow_; }
  [[nodiscard]] std::uint64_t identityHigh() const noexcept { return identityHigh_; }
  [[nodiscard]] const PaneChannelLimits& limits() const noexcept { return limits_; }

  // The encoder that turns the pane's client input into bytes (not owned).
  PtyInputEncoder* inputEncoder = nullptr;
  // Published frames: counted so that clients see the state move on.
  std::uint64_t generation = 0;
  std::uint32_t metadataGeneration = 0;
  std::uint32_t inventoryGeneration = 0;
  std::uint64_t lastReadMicros = 0;  // the latest read that drained the master
  // The metadata and status reports (the inventory) as last published;
  // their generations above count the publications, 0 before the first.
  PaneMetadata metadata;
  StatusRecordList inventory;
  std::vector<PaneEffectItem> effectItems;

  // Takes the item unless the pane already holds its limit.
  [[nodiscard]] bool offerEffectItem(PaneEffectItem item) {
    if (effectItems.size() >= kPaneEffectItemLimit) return false;
    effectItems.push_back(std::move(item));
    return true;
  }

 private:
  const Terminal* terminal_;
  std::uint64_t identityLow_;
  std::uint64_t identityHigh_;
  PaneChannelLimits limits_;
};

}  // namespace talvenrik
