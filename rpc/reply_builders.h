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

}  // namespace talvenrik
