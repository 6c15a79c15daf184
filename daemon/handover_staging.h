#pragma once

// The workspace side of what a successor stages from a handover: the shared
// number allocator loaded with the predecessor's counters, the workspaces
// rebuilt from their entries, the kept and published records, the label
// and tag registries, and the small state of the layouts store. Nothing of
// it is the daemon's until the handover is installed.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "workspace/arrangement.h"
#include "workspace/layout_record.h"
#include "workspace/object_identity.h"
#include "workspace/structure_record.h"
#include "workspace/workspace.h"

namespace talvenrik {

// One saved pane cursor of a handed-over attachment.
struct HandedOverCursor {
  U128 attachment;
  U128 pane;
  bool cursorSet = false;
};

struct StagedWorkspaces {
  std::shared_ptr<IdAllocator> allocator;
  uint32_t nextSession = 1;
  uint32_t nextClient = 1;
  uint32_t nextAdministrationRequest = 1;
  std::vector<std::unique_ptr<Workspace>> workspaces;
  std::vector<KeptWorkspaceRecord> keptRecords;
  std::map<uint32_t, StructureRecordSlot> structureRecords;
  LabelRegistry labelRegistry;
  TagRegistry tagRegistry;
  std::string layoutsPath;
  uint64_t hostStateDue = 0;
  uint64_t hostStateLast = 0;
  std::vector<uint8_t> hostStateBytes;
  uint8_t hostStateChanged = 0;
  uint8_t recordsNeedUpkeep = 0;
};

}  // namespace talvenrik
