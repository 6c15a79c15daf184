#pragma once

// workspace.share: the window of the person's app whose adopted terminals
// the host is to gather into one workspace, read from the call's params and
// proven buildable before anything is touched.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "workspace/layout_record.h"

namespace talvenrik {

// The only arrangement record layout read here.
inline constexpr uint8_t kSharePlanVersion = 3;
inline constexpr std::size_t kShareArrangementLimit = 60000;
inline constexpr std::size_t kShareSessionLimit = 256;

struct SharePlan {
  bool valid = false;  // nothing else means anything when false
  std::string name;
  std::vector<PlanWindow> windows;  // exactly one
  uint32_t activeWindow = 0;
  std::vector<uint32_t> sessions;  // one per pane, in pane order
  uint32_t workspace = 0;          // 0 for a new workspace
};

// Reads "workspace", "arrangement" (a base64 record of version 3 holding one
// window) and "sessions" (1 to 256 distinct numbers, one per pane the
// window's layouts make); any fault gives a plan that is not valid.
[[nodiscard]] SharePlan parseSharePlan(const JsonValue& params);

}  // namespace talvenrik
