#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/json_value.h"
#include "rpc/json_rpc.h"
#include "workspace/arrangement.h"
#include "workspace/layout_tree.h"
#include "workspace/object_identity.h"

namespace talvenrik {

// Method-name groups; each compares the whole name byte for byte.
// The host methods that change a workspace's structure.
[[nodiscard]] bool isTreeOperation(std::string_view method) noexcept;
// Those that must name the structure revision they were made against.
[[nodiscard]] bool isStructuralTreeOperation(std::string_view method) noexcept;
// Those that start a new session.
[[nodiscard]] bool createsWorkspaceObject(std::string_view method) noexcept;
// Those that change split fractions.
[[nodiscard]] bool isRatioOperation(std::string_view method) noexcept;

// The first "expectedRevision" member when it is the decimal text of a u64
// without sign, spaces or leading zero; none otherwise.
[[nodiscard]] std::optional<uint64_t> expectedRevision(const JsonRpcRequest& request);

// The object a tree operation is aimed at; none for other methods and for a
// label or tags object that does not parse or names a client.
[[nodiscard]] std::optional<ObjectIdentity> checkTreeOperationParams(const JsonRpcRequest& request);

// Whether the split, pane or tab a ratio operation names still stands.
[[nodiscard]] bool paneStepPath(const JsonRpcRequest& request, const Arrangement& arrangement);
// Whether the two panes of pane.move or pane.swap differ and lie in the
// named window's shown tab.
[[nodiscard]] bool windowParam(const JsonRpcRequest& request, const Arrangement& arrangement);
// Whether the source and target of pane.moveToTab, tab.moveToPane or
// pane.moveToNewTab stand where the call says.
[[nodiscard]] bool targetParams(const JsonRpcRequest& request, const Arrangement& arrangement);

struct SplitAtPath {
  int32_t node = -1;
  bool isSplit = false;
};

// Walks a binary child path (0 first, 1 second, at most 63 steps) from the
// root; the empty path names the root.
[[nodiscard]] SplitAtPath splitAtPath(const LayoutTree& tree, const JsonValue& path);

// True when `value` is an object whose members are exactly `keys`, each once.
[[nodiscard]] bool hasExactKeys(const JsonValue& value, std::initializer_list<std::string_view> keys);

}  // namespace talvenrik
