#pragma once

// What a resume replay keeps of the panes it brought back, and the
// callbacks through which a client session reports pane events to the
// replay context.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/panes/pane_state.h"

namespace talvenrik {

// The range each recorded pane stood at. A pane's range only moves forward.
class ReplayRangeTable {
 public:
  static constexpr size_t kMaxEntries = 256;
  struct Entry {
    U128 paneIdentity;
    uint64_t start = 0;
    uint64_t end = 0;
  };

  // False for a zero identity, a range that runs backwards, a range behind
  // the one stored for the pane, or a 257th pane.
  [[nodiscard]] bool record(U128 paneIdentity, uint64_t start, uint64_t end);
  [[nodiscard]] const Entry* find(U128 paneIdentity) const;
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The restored panes by identity, each with its own PaneState.
class ReplayRegistry {
 public:
  // Each replaces any entry of the same identity.
  PaneState& adoptTerminal(U128 paneIdentity, OwnedTerminal terminal);
  PaneState& borrowTerminal(U128 paneIdentity, Terminal* terminal);
  [[nodiscard]] PaneState* find(U128 paneIdentity) const;
  [[nodiscard]] size_t size() const { return directory_.size(); }
  // Each terminal the registry knows, once.
  [[nodiscard]] std::vector<const Terminal*> terminals() const;

  ReplayRangeTable rangeTable;

 private:
  PaneState& add(U128 paneIdentity);

  std::vector<std::pair<U128, std::unique_ptr<PaneState>>> directory_;
};

// A pane as the replay names it: the terminal that shows it and a serial.
struct ReplayPaneKey {
  const Terminal* terminal = nullptr;
  uint64_t serial = 0;
  bool operator==(const ReplayPaneKey&) const = default;
};

// Output of one pane, as the piece that produced it reports it.
struct PaneOutputEvent {
  ReplayPaneKey pane;
  std::span<const uint8_t> bytes;
};

// The pane events a client session reports, each answered with a byte.
// Nothing of the resume reader raises them; a live client would.
class PaneEventListener {
 public:
  virtual ~PaneEventListener() = default;
  virtual uint8_t onPaneOutput(const PaneOutputEvent& event, const std::array<uint64_t, 4>& values) {
    (void)event, (void)values;
    return 0;
  }
  virtual uint8_t onPaneBatch(const ReplayPaneKey& pane, uint64_t first, uint64_t second) {
    (void)pane, (void)first, (void)second;
    return 0;
  }
  virtual void onPaneCheck(uint32_t bindingNumber) { (void)bindingNumber; }
};

class PaneBatchListener {
 public:
  virtual ~PaneBatchListener() = default;
  virtual uint8_t onPaneBatch(const ReplayPaneKey& pane, uint64_t first, uint64_t second) {
    (void)pane, (void)first, (void)second;
    return 0;
  }
};

class PaneCheckListener {
 public:
  virtual ~PaneCheckListener() = default;
  virtual void onPaneCheck(uint32_t bindingNumber) { (void)bindingNumber; }
};

}  // namespace talvenrik
