#pragma once

#include <cstdint>
#include <string_view>

#include "core/json_value.h"
#include "core/object_identity.h"  // formatObjectIdentity, the other builder handlers use.
#include "rpc/json_rpc.h"

namespace talvenrik {

// Fills `out` with the JSON-RPC error reply to `request`: its id when it has one
// (null otherwise), `code`, `message`, and a data object holding only the kind
// word of the code.
void makeErrorReply(JsonValue& out, const JsonRpcRequest& request, int32_t code,
                    std::string_view message);

// What the administration methods report after releasing a pane's claim.
struct PaneReclaimRecord {
  uint32_t pane = 0;
  uint32_t session = 0;
  uint64_t daemonInstance = 0;
  unsigned __int128 host = 0;
  unsigned __int128 attachment = 0;
  unsigned __int128 paneIdentity = 0;
};

// The result reply to `call`: {"pane","session","daemonInstance" (decimal text),
// "host","attachment","paneIdentity" (32-digit identifier text, empty for 0),
// "outcome":"released"}.
[[nodiscard]] JsonValue paneReclaimResult(const JsonRpcRequest& call, const PaneReclaimRecord& record);

}  // namespace talvenrik
