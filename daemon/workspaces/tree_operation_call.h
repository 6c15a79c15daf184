#pragma once

// One tree operation on its way through the daemon once every check passed:
// what it names and where that lies, and what its own work answers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "core/object_identity.h"
#include "rpc/json_rpc.h"
#include "workspace/layout_tree.h"
#include "workspace/object_identity.h"

namespace talvenrik {

class Daemon;
class Workspace;

struct TreeCall {
  Daemon& daemon;
  std::size_t clientIndex;
  std::string_view method;
  const JsonRpcRequest& request;
  ObjectIdentity object;
  std::string identity;  // the object as "kind:number"
  Workspace& workspace;
  uint32_t window;  // where the object lies, 0 for none
  uint32_t tab;
};

// Adds a text member to a result; a refused allocation leaves it out.
inline void addText(JsonValue& result, std::string_view name, std::string_view text) {
  (void)result.addString(name, text);
}

// A result object, or an error with its optional data members.
struct TreeOutcome {
  JsonValue result{.kind = JsonKind::Object};
  RpcError error;
  JsonValue errorData{.kind = JsonKind::Object};
};

[[nodiscard]] TreeOutcome treeRefusal(int32_t code, std::string message);

// The first member named `name` of an object as a whole non-negative number,
// truncated toward zero; 0 for a member that is missing, of another type,
// negative, not finite or too large for a u64.
[[nodiscard]] uint64_t jsonNumberMember(const JsonValue& value, std::string_view name);
// The same as a u32; 0 past 4294967295.
[[nodiscard]] uint32_t treeNumberParam(const JsonRpcRequest& request, std::string_view name);
// "left", "right", "up" or "down" of the "direction" member.
[[nodiscard]] LayoutDirection directionParam(const JsonRpcRequest& request);
[[nodiscard]] std::string identityText(ObjectKind kind, uint64_t number);
// Appends the request's own member `name` (null when it has none).
void copyRequestMember(JsonValue& result, const JsonRpcRequest& request, std::string_view name);

using TreeMethodWork = TreeOutcome (*)(TreeCall& call);

// One row of a method table.
struct TreeMethodEntry {
  std::string_view method;
  TreeMethodWork work;
};

// The work the table holds for the method; null when it holds none.
[[nodiscard]] TreeMethodWork findTreeWork(std::span<const TreeMethodEntry> table, std::string_view method);

// The work of the methods that rearrange, size, create and close; null for
// a method that has none here.
[[nodiscard]] TreeMethodWork arrangementWork(std::string_view method);

}  // namespace talvenrik
