#pragma once

// Setting a pane's size explicitly, over its set of viewers: a pin that
// holds whoever types, or an override that holds until a driver types or
// reports another size.

#include <cstdint>

#include "core/byte_codec.h"
#include "core/json_value.h"
#include "protocol/panes/pane_binding.h"
#include "rpc/json_rpc.h"

namespace talvenrik {

// The caller as the pin records it: its attachment's identity, when known.
struct GeometryCaller {
  U128 identity;
  bool known = false;
};

// pane.pinGeometry over the pane's viewer set (null when the pane has no
// published state). True when the pane's state is to be published.
[[nodiscard]] bool pinGeometry(JsonValue& reply, PaneViewerSet* viewers, GeometryCaller caller,
                               const JsonRpcRequest& request);
// pane.overrideGeometry, once the caller's Drive scope was checked.
JsonValue& overrideGeometry(JsonValue& reply, PaneViewerSet* viewers, U128 caller, const JsonRpcRequest& request,
                            uint64_t nowMicros);

}  // namespace talvenrik
