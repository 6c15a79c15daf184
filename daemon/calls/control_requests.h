#pragma once

// What one client step carries between the call dispatchers and the end of
// the step: the actions on other clients that wait until this client's
// answers have left.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace talvenrik {

struct DeferredClientActions {
  // Clients whose streams restart once this step's answers are flushed.
  std::vector<uint32_t> restartClientIds;
  // The credentials are reloaded after that.
  bool reloadCredentials = false;

  [[nodiscard]] bool holdsActions() const { return !restartClientIds.empty() || reloadCredentials; }
};

// What a management call leaves to do once its answer has left: the clients
// to disconnect, and whether a token was revoked (its holders are checked
// again).
struct ManagementFollowUp {
  std::vector<uint32_t> disconnect;
  bool tokenRevoked = false;
};

// A member naming a pane, window or other numbered object: a whole number
// from 1 to 4294967295; 0 for anything else.
[[nodiscard]] uint32_t numberedObjectMember(const JsonValue& params, std::string_view name);

}  // namespace talvenrik
