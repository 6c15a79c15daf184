#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace talvenrik {

// JSON-RPC error codes the host answers with.
inline constexpr int32_t kRpcParseError = -32700;
inline constexpr int32_t kRpcInvalidRequest = -32600;
inline constexpr int32_t kRpcMethodNotFound = -32601;
inline constexpr int32_t kRpcBadRequest = -32602;
inline constexpr int32_t kRpcInternalError = -32603;
inline constexpr int32_t kRpcUnauthorized = -32001;
inline constexpr int32_t kRpcForbidden = -32002;
inline constexpr int32_t kRpcNotFound = -32003;
inline constexpr int32_t kRpcAmbiguous = -32004;
inline constexpr int32_t kRpcBusy = -32005;

// One parsed call.
struct JsonRpcRequest {
  // The text of the "method" member; any string, the empty one included.
  std::string method;
  // Always an object: the "params" object, or an empty one when there was none.
  JsonValue params{.kind = JsonKind::Object};
  // The "id" member copied unchanged, whatever its JSON type.
  JsonValue id;
  // True for "id": null as well.
  bool hasId = false;
};

// The optional error of a check: `engaged` false means "no error", and then
// `code` and `message` mean nothing.
struct RpcError {
  int32_t code = 0;
  std::string message;
  bool engaged = false;
};

// The machine-readable word an error reply's "data"."kind" carries for `code`;
// "internal" for any code outside the host's table.
[[nodiscard]] std::string_view rpcErrorKind(int32_t code) noexcept;

// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…,"data":{"kind":…,…}}}.
// A missing id (null pointer) is written as null. "data" starts with the kind
// word of the code, followed by the members of `data` in order except any named
// "kind", which the word replaces.
[[nodiscard]] JsonValue rpcErrorReply(const JsonValue* id, int32_t code, std::string_view message,
                                      const JsonValue& data);

// {"jsonrpc":"2.0","id":…,"result":…}, taking the result over. A missing id
// (null pointer) is written as null.
[[nodiscard]] JsonValue rpcResultReply(const JsonValue* id, JsonValue result);

}  // namespace talvenrik
