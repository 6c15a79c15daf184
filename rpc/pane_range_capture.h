#pragma once

#include <cstdint>

#include "core/json_value.h"
#include "rpc/json_rpc.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

// Serves pane.capture. "source" "screen" (the default) without "start", "end"
// or "lines" answers buildPaneCaptureLayout; "rows" (with "start" and "end"),
// "tail" (with "lines") and "last-command" read absolute rows, scrollback
// lines first, as text: {"pane","source","first","last","totalRows",
// "columns","complete","text"}. Fills `reply` and returns it.
JsonValue& paneCaptureRequest(JsonValue& reply, Terminal& terminal, uint32_t pane, const JsonRpcRequest& request);

}  // namespace talvenrik
