// One call's way through the JSON-RPC layer: the Call text parsed, the method
// found and its caller and parameters checked against the catalogue, and the
// reply text built. The parameter schemas are read once, not per call.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/json_value.h"
#include "rpc/call_authorization.h"
#include "rpc/json_rpc.h"
#include "rpc/operation_catalogue.h"
#include "rpc/rpc_call.h"

namespace {

using namespace talvenrik;

void answerCalls(benchmark::State& state, std::string_view text) {
  const RpcCaller caller{.role = kRoleAgent, .scopes = 0x1F, .remote = kCallerLocalOther};
  for (auto _ : state) {
    ParsedCall call = parseRpcCall(text);
    const JsonValue* id = call.request.hasId ? &call.request.id : nullptr;
    const RpcError error = authorizeCall(findOperation(call.request.method), call.request.params, caller);
    JsonValue result{.kind = JsonKind::Object};
    result.addNumber("pane", 1);
    const JsonValue reply = error.engaged ? rpcErrorReply(id, error.code, error.message, JsonValue{.kind = JsonKind::Object})
                                          : rpcResultReply(id, std::move(result));
    std::string answer = reply.toJson();
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AcceptedCall(benchmark::State& state) {
  answerCalls(state, R"({"jsonrpc":"2.0","id":41,"method":"pane.search",)"
                     R"("params":{"pane":1,"pattern":"error: .*","from":0,"to":5000,"caseSensitive":true}})");
}
BENCHMARK(BM_AcceptedCall);

void BM_RefusedParams(benchmark::State& state) {
  answerCalls(state, R"({"jsonrpc":"2.0","id":42,"method":"pane.overrideGeometry",)"
                     R"("params":{"pane":1,"rows":0,"columns":80}})");
}
BENCHMARK(BM_RefusedParams);

void BM_TreeCall(benchmark::State& state) {
  answerCalls(state, R"({"jsonrpc":"2.0","id":43,"method":"divider.setRatio","params":{"window":1,"tab":2,)"
                     R"("path":[0,1,0],"ratio":0.25,"expectedRevision":"18446744073709551615"}})");
}
BENCHMARK(BM_TreeCall);

}  // namespace
