#pragma once

// What a resume replay keeps of the panes it brought back, and the
// callbacks through which a client session reports pane events to the
// replay context.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/pane_state.h"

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

// The pane events a client session reports. Nothing of the resume reader
// raises them; a live client would.
class PaneEventListener {
 public:
  virtual ~PaneEventListener() = default;
  virtual void paneOutput(uint32_t bindingNumber, std::span<const uint8_t> bytes) {
    (void)bindingNumber;
    (void)bytes;
  }
  virtual void paneBatch(uint32_t bindingNumber) { (void)bindingNumber; }
  virtual void paneCheck(uint32_t bindingNumber) { (void)bindingNumber; }
};

class PaneBatchListener {
 public:
  virtual ~PaneBatchListener() = default;
  virtual void paneBatchDone(uint32_t bindingNumber) { (void)bindingNumber; }
};

class PaneCheckListener {
 public:
  virtual ~PaneCheckListener() = default;
  virtual void paneCheckDone(uint32_t bindingNumber) { (void)bindingNumber; }
};

}  // namespace talvenrik
