#pragma once

// The records the tree operations hand around: where an object lies, the
// steps that create or close windows, tabs and panes, and the work they
// leave for the next pass of the service loop.

#include <cstdint>
#include <memory>
#include <vector>

#include "workspace/structure_record.h"

namespace talvenrik {

class Workspace;

// Where an object lies: its workspace, and the window and tab holding it
// (0 when it lies in none).
struct ObjectLocation {
  Workspace* workspace = nullptr;
  uint32_t window = 0;
  uint32_t tab = 0;
  bool found = false;
};

// The steps that create or close windows, tabs and panes with their
// sessions.
enum class TreeStepKind : uint8_t {
  addWindow = 0,
  addTab = 3,
  closeTab = 4,
  split = 6,
  closePane = 8,
};

struct TreeStep {
  TreeStepKind kind = TreeStepKind::addWindow;
  uint32_t window = 0;
  uint32_t tab = 0;
  uint32_t pane = 0;       // closes it; also picks the source session
  uint8_t horizontal = 0;  // a split stacks its panes
  float ratio = 0.0f;      // the first pane's share of a split
};

// What a step created.
struct TreeStepResult {
  uint8_t ok = 0;
  uint32_t window = 0;
  uint32_t tab = 0;
  uint32_t pane = 0;
  uint32_t session = 0;
};

// A session an administration outcome ends in the next pass, pinned to the
// identity of its published state so that a number reused meanwhile is
// left alone.
struct QueuedTermination {
  uint32_t session = 0;
  uint64_t identityHigh = 0;
  uint64_t identityLow = 0;
};


}  // namespace talvenrik
