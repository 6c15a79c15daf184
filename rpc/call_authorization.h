#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "rpc/json_rpc.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {

// Roles of an attachment; bit n of a role mask stands for role n.
inline constexpr uint8_t kRoleOwner = 0;
inline constexpr uint8_t kRoleDriver = 1;
inline constexpr uint8_t kRoleViewer = 2;
inline constexpr uint8_t kRoleAgent = 3;

// Where a caller runs, as the local-only test sees it.
inline constexpr uint8_t kCallerOnHostAsUser = 0;
inline constexpr uint8_t kCallerLocalOther = 1;
inline constexpr uint8_t kCallerRemote = 2;

// A caller's standing.
struct RpcCaller {
  uint8_t role = kRoleViewer;
  ScopeMask scopes = 0;
  uint8_t remote = kCallerRemote;
};

// What is known of a client when its place is decided.
struct CallerPlaceFacts {
  // Carried by QUIC, or a local stream whose peer credentials are unknown.
  bool remoteOrUnknownPeer = true;
  bool hasToken = false;
  bool hasGreetingText = false;
  bool localAppFlag = false;
  // The peer executable (device and inode) is one of the person's own binaries.
  bool trustedExecutable = false;
};

// kCallerOnHostAsUser only for a same-user local client without a token and
// without a greeting text that runs one of the person's binaries; a token
// holder always counts as remote, since a token can be carried anywhere.
[[nodiscard]] uint8_t callerPlace(const CallerPlaceFacts& facts) noexcept;

// The scope words of `scopes` in bit order joined by ",", or "none".
[[nodiscard]] std::string scopeNames(ScopeMask scopes);

// Whether the caller's role, place and scopes allow `operation` (in that
// order); a refusal is -32002 with a text naming what is missing.
[[nodiscard]] RpcError checkCallerStanding(const Operation& operation, const RpcCaller& caller);

// Whether a call may go ahead: the host serves the method, the caller's
// standing allows it, and `params` pass the method's parameter schema.
// `operation` is what findOperation returned.
[[nodiscard]] RpcError authorizeCall(const Operation* operation, const JsonValue& params, const RpcCaller& caller);

// The first place `value` breaks `schema`: a JSON Pointer to the value
// (escaped member names) and a sentence for people.
struct SchemaViolation {
  std::string path;
  std::string message;
  bool engaged = false;
};

// Checks `value` (found at `path`, "" for the params object) against the
// schema keywords type, enum, minimum, maximum, minLength, maxLength,
// minItems, maxItems, items, required, properties and additionalProperties
// (false); other keywords document only. A schema that is no object accepts
// everything.
[[nodiscard]] SchemaViolation validateParams(const JsonValue& value, const JsonValue& schema, const std::string& path);

// The value of a JSON text, or none for text that is no JSON document or is
// nested too deep.
[[nodiscard]] std::optional<JsonValue> parseJsonText(std::string_view text);

}  // namespace talvenrik
