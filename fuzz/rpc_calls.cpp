// Fuzz target for the JSON-RPC road that any process of the person's, a
// program in a pane through the socket, or a QUIC peer with a token reaches:
// a Call text read by parseRpcCall, its JSON on its own, its params checked
// against the parameter schema of every method of the catalogue, and the
// arrangement that workspace.share reads from them.
//
// Input layout: one byte choosing the road (its value modulo the number of
// roads), then the road's bytes:
//   0  a Call text, whole;
//   1  a session count byte, then an arrangement record that the harness
//      sends as workspace.share's base64 "arrangement" with sessions 1..n,
//      so that the record reader is reached without the base64 in the way.
// Saved inputs keep their road: new roads are added at the end.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/json_value.h"
#include "rpc/call_authorization.h"
#include "rpc/json_rpc.h"
#include "rpc/operation_catalogue.h"
#include "rpc/rpc_call.h"
#include "rpc/share_plan.h"
#include "workspace/arrangement.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 128 * 1024;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// An accepted document writes out as a text that reads back to a value
// which writes out the same again.
void checkJsonRoundTrip(std::string_view text) {
  const std::optional<JsonValue> value = parseJson(text);
  if (!value) return;
  const std::string written = value->toJson();
  const std::optional<JsonValue> again = parseJson(written);
  require(again.has_value() && again->toJson() == written);
}

// The value a JSON Pointer names in `root` (escapes ~0 and ~1), or null.
const JsonValue* resolvePointer(const JsonValue& root, std::string_view pointer) {
  const JsonValue* at = &root;
  while (!pointer.empty()) {
    if (pointer[0] != '/') return nullptr;
    pointer.remove_prefix(1);
    const size_t end = pointer.find('/');
    const std::string_view token = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    std::string key;
    for (size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        key += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        key += token[i];
      }
    }
    if (at->kind == JsonKind::Object) {
      at = at->find(key);
    } else if (at->kind == JsonKind::Array) {
      size_t index = 0;
      if (key.empty() || key.size() > 9) return nullptr;
      for (const char c : key) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      at = index < at->elements.size() ? &at->elements[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A refusal names where the params break the schema: a value that is there,
// or a required member missing from an object that is.
void checkViolation(const JsonValue& params, const SchemaViolation& found) {
  if (!found.engaged) return;
  require(!found.message.empty());
  if (resolvePointer(params, found.path) != nullptr) return;
  const size_t slash = found.path.rfind('/');
  require(slash != std::string::npos && found.message.ends_with("' is required."));
  const JsonValue* parent = resolvePointer(params, std::string_view(found.path).substr(0, slash));
  require(parent != nullptr && parent->kind == JsonKind::Object);
}

// The params against every method's schema; the one the call names also
// through authorizeCall as the owner with every scope, which must agree
// wherever the owner's standing allows the method.
void checkParams(const JsonRpcRequest& request) {
  static const auto schemas = [] {
    std::array<std::optional<JsonValue>, kOperationCount> parsed;
    for (size_t i = 0; i < kOperationCount; ++i) {
      parsed[i] = parseJsonText(operationCatalogue()[i].paramsSchema);
      require(parsed[i].has_value());
    }
    return parsed;
  }();
  const RpcCaller owner{.role = kRoleOwner, .scopes = 0x7F, .remote = kCallerOnHostAsUser};
  for (size_t i = 0; i < kOperationCount; ++i) {
    const Operation& operation = operationCatalogue()[i];
    if (operation.hostMethod.empty()) continue;
    const SchemaViolation found = validateParams(request.params, *schemas[i], "");
    checkViolation(request.params, found);
    if (operation.hostMethod != request.method || checkCallerStanding(operation, owner).engaged) continue;
    const RpcError refusal = authorizeCall(&operation, request.params, owner);
    require(refusal.engaged == found.engaged);
  }
}

// A plan the reader calls valid holds what the daemon then relies on.
void checkSharePlan(const JsonValue& params) {
  const SharePlan plan = parseSharePlan(params);
  if (!plan.valid) return;
  require(plan.windows.size() == 1);
  require(!plan.sessions.empty() && plan.sessions.size() <= kShareSessionLimit);
  for (size_t i = 0; i < plan.sessions.size(); ++i) {
    require(plan.sessions[i] != 0);
    for (size_t j = 0; j < i; ++j) require(plan.sessions[i] != plan.sessions[j]);
  }
  Arrangement scratch;
  require(scratch.makeWindow());
  scratch.activeWindow = scratch.windows[0].windowID;
  const ArrangementPlan trial{.windows = plan.windows,
                              .activeWindow = static_cast<int32_t>(std::min<uint32_t>(plan.activeWindow, INT32_MAX))};
  size_t panes = 0;
  require(scratch.build(
      trial, [](void* context, uint32_t, const PaneLeafData&) { ++*static_cast<size_t*>(context); }, &panes,
      kBuildFresh));
  require(panes == plan.sessions.size());
}

void callText(std::string_view text) {
  checkJsonRoundTrip(text);
  const ParsedCall call = parseRpcCall(text);
  if (call.outcome == kCallRefused) {
    // The error reply is a JSON-RPC error object carrying the request's id.
    const std::optional<JsonValue> reply = parseJson(call.reply.toJson());
    require(reply.has_value() && reply->kind == JsonKind::Object);
    const JsonValue* error = reply->find("error");
    require(error != nullptr && error->find("code") != nullptr && error->find("code")->kind == JsonKind::Number);
    const JsonValue* id = reply->find("id");
    require(id != nullptr);
    if (call.request.hasId) require(id->toJson() == call.request.id.toJson());
    return;
  }
  require(call.outcome == kCallAccepted && call.request.hasId);
  require(parseJson(text).has_value());
  require(call.request.params.kind == JsonKind::Object || call.request.params.kind == JsonKind::Null);
  checkParams(call.request);
  if (call.request.params.kind == JsonKind::Object) checkSharePlan(call.request.params);
}

void arrangementRecord(std::span<const uint8_t> input) {
  if (input.empty()) return;
  const size_t sessions = 1 + input[0] % 16;
  const std::optional<std::string> encoded = base64Text(input.subspan(1));
  if (!encoded) return;
  JsonValue params{.kind = JsonKind::Object};
  (void)params.addString("arrangement", *encoded);
  JsonValue listed{.kind = JsonKind::Array};
  for (size_t i = 1; i <= sessions; ++i) {
    listed.elements.push_back(JsonValue{.kind = JsonKind::Number, .number = static_cast<double>(i)});
  }
  params.members.push_back(JsonMember{"sessions", std::move(listed)});
  checkSharePlan(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0: callText({reinterpret_cast<const char*>(rest.data()), rest.size()}); break;
    case 1: arrangementRecord(rest); break;
  }
  return 0;
}
