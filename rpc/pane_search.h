#pragma once

#include "core/json_value.h"
#include "rpc/json_rpc.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

inline constexpr size_t kPaneSearchPatternLimit = 127;
inline constexpr size_t kPaneSearchMatchLimit = 256;
inline constexpr int64_t kPaneSearchPatternMemory = 8388608;

// Serves pane.search: runs the request's "pattern" over the logical lines the
// terminal's scrollback holds between "from" and "to" and fills `reply` with
// {"epoch","matches":[{"line","startCell","endCell"}],"truncated"} or with the
// error reply; returns it.
JsonValue& paneSearch(JsonValue& reply, Terminal& terminal, const JsonRpcRequest& request);

}  // namespace talvenrik
