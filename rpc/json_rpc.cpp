/*
 * Builds JSON-RPC 2.0 replies as JsonValue objects, for errors and results alike. Both kinds start
 * from one envelope holding the version and the id, to which exactly one further member is added.
 * For an error, the numeric code is also looked up in a small table, so that clients get a word to
 * match on.
 */
#include "rpc/json_rpc.h"

#include <array>
#include <utility>

namespace talvenrik {

namespace {

struct RpcErrorWord {
  int32_t code;
  std::string_view kind;
};

// kRpcInternalError has no row; it gets its word from the fallback in rpcErrorKind, as does any
// code left out here.
constexpr std::array<RpcErrorWord, 9> kRpcErrorWords = {{
    {kRpcParseError, "parse_error"},
    {kRpcInvalidRequest, "invalid_request"},
    {kRpcMethodNotFound, "method_not_found"},
    {kRpcBadRequest, "bad_request"},
    {kRpcUnauthorized, "unauthorized"},
    {kRpcForbidden, "forbidden"},
    {kRpcNotFound, "not_found"},
    {kRpcAmbiguous, "ambiguous"},
    {kRpcBusy, "busy"},
}};

JsonValue replyEnvelope(const JsonValue* id) {
  JsonValue reply{.kind = JsonKind::Object};
  reply.members.reserve(3);
  reply.addString("jsonrpc", "2.0");
  // The member is added even when there is no id, and its value is then left as constructed; this
  // is how a missing id comes out as null.
  JsonMember& idMember = reply.members.emplace_back();
  idMember.key = "id";
  if (id != nullptr) idMember.value = *id;
  return reply;
}

}  // namespace

std::string_view rpcErrorKind(int32_t code) noexcept {
  for (const RpcErrorWord& word : kRpcErrorWords) {
    if (word.code == code) return word.kind;
  }
  return "internal";
}

JsonValue rpcErrorReply(const JsonValue* id, int32_t code, std::string_view message,
                        const JsonValue& data) {
  JsonValue details{.kind = JsonKind::Object};
  details.members.reserve(1 + data.members.size());
  details.addString("kind", rpcErrorKind(code));
  for (const JsonMember& member : data.members) {
    if (member.key != "kind") details.members.push_back(member);
  }

  JsonValue error{.kind = JsonKind::Object};
  error.members.reserve(3);
  JsonMember& codeMember = error.members.emplace_back();
  codeMember.key = "code";
  codeMember.value.kind = JsonKind::Number;
  codeMember.value.number = code;
  error.addString("message", message);
  error.members.push_back({"data", std::move(details)});

  JsonValue reply = replyEnvelope(id);
  reply.members.push_back({"error", std::move(error)});
  return reply;
}

JsonValue rpcResultReply(const JsonValue* id, JsonValue result) {
  JsonValue reply = replyEnvelope(id);
  reply.members.push_back({"result", std::move(result)});
  return reply;
}

}  // namespace talvenrik
