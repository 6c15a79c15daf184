#include "rpc/reply_builders.h"

namespace talvenrik {

void makeErrorReply(JsonValue& out, const JsonRpcRequest& request, int32_t code,
                    std::string_view message) {
  const JsonValue noExtraData{.kind = JsonKind::Object};
  out = rpcErrorReply(request.hasId ? &request.id : nullptr, code, message, noExtraData);
}

}  // namespace talvenrik
