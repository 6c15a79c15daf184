#pragma once

// A live terminal taking over a decoded snapshot's state, and the lookup
// through which a resume replay finds the live terminal of a recorded pane.

#include <cstdint>
#include <map>

#include "core/byte_codec.h"
#include "terminal/codec/snapshot_reader.h"

namespace talvenrik {

class Terminal;

// What identifies the snapshot a terminal was restored from. Callers start
// it zeroed with the style threshold all ones.
struct SnapshotBaseline {
  uint64_t revision = 0;
  uint32_t styleGeneration = 0;
  DecodedStylesRef styles;
  uint64_t styleThreshold = UINT64_MAX;
  uint64_t sectionHashes[7] = {};
  uint32_t historyTag = 0;
  uint64_t nextAbsoluteLine = 0;
  U128 digest;
};

// Applies a decoded snapshot to a live terminal: 0 restored, 4 refused (no
// grid, a budget below the measured need, a grid that does not fit the rest
// of the budget), before anything of the terminal changed. The tables and
// buffers it installs are taken out of the decoded record; the rest stays
// there for its owner to release.
[[nodiscard]] uint8_t applyTerminalSnapshot(Terminal& live, SnapshotRestore& restore, SnapshotBaseline& baseline);

// Decodes (current layout), applies and releases the decoded snapshot
// whatever came of it: 0, or the code of the step that refused.
[[nodiscard]] uint8_t restoreTerminalFromSnapshot(Terminal& live, const uint8_t* bytes, uint64_t length,
                                                  SnapshotBaseline& baseline, uint64_t cellAreaLimit,
                                                  uint64_t budget);

// What a resume replay knows of its recorded panes beyond its claims: the
// session's lists and the host that holds live terminals. The default
// answers none: no pane is known to have gone and no host terminal exists.
class RecordedPaneSource {
 public:
  virtual ~RecordedPaneSource() = default;
  // Whether the pane a claim names has gone (finished, unbound and listed
  // among the panes given up).
  [[nodiscard]] virtual bool paneGone(uint32_t pane, uint64_t ownerKey) const {
    (void)pane;
    (void)ownerKey;
    return false;
  }
  // The host's terminal of a pane number, or none.
  [[nodiscard]] virtual Terminal* hostTerminal(uint32_t pane) {
    (void)pane;
    return nullptr;
  }
};

// The replay's claims on recorded panes: each pane number is given to one
// owner key, and at most 256 are claimed at once.
class RecordedPaneClaims {
 public:
  static constexpr size_t kMaxClaims = 256;

  RecordedPaneClaims(RecordedPaneSource& source, uint64_t ownKey) : source_(source), ownKey_(ownKey) {}
  // Serve one pane only: the first number asked for gets `terminal`.
  void serveSinglePane(Terminal* terminal) {
    singlePane_ = true;
    ownTerminal_ = terminal;
  }
  // Give `terminal` for `pane` instead of asking the host.
  void pin(Terminal* terminal, uint32_t pane) {
    ownTerminal_ = terminal;
    pinnedPane_ = pane;
  }
  [[nodiscard]] Terminal* terminalForRecordedPane(uint64_t pane, uint64_t ownerKey);
  [[nodiscard]] size_t claimCount() const { return claims_.size(); }

 private:
  RecordedPaneSource& source_;
  uint64_t ownKey_ = 0;
  bool singlePane_ = false;
  Terminal* ownTerminal_ = nullptr;
  uint32_t pinnedPane_ = 0;
  std::map<uint32_t, uint64_t> claims_;  // pane number → owner key of the claim
};

}  // namespace talvenrik
