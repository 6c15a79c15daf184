#pragma once

// The person's management view of the host: who is connected, what has been
// granted, which access tokens exist, and the calls that change them. The
// daemon carries a call out into a ManagementResult; this turns the call and
// its result into the JSON-RPC reply the catalogue's result schemas fix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace talvenrik {

// The management calls, in the order of their selectors.
enum class ManagementMethod : uint8_t {
  List = 0,
  DisconnectClient = 1,
  RevokeGrant = 2,
  IssueToken = 3,
  RevokeToken = 4,
  TerminateSession = 5,  // never carried out here: it has its own typed call
};
inline constexpr uint8_t kManagementMethodCount = 6;

// "host.management.list" … "host.session.terminate"; empty past the table.
[[nodiscard]] std::string_view managementMethodName(uint8_t method);
// The selector of a management method name; none for any other name (and
// for host.session.terminate, which is not served through this road).
[[nodiscard]] std::optional<uint8_t> managementSelector(std::string_view method);

enum class ManagementStatus : uint8_t { Success = 0, Refused = 1, NotFound = 2, Invalid = 3, Failed = 4 };
// "success", "refused", "not-found", "invalid", "failed"; empty past them.
[[nodiscard]] std::string_view managementStatusWord(uint8_t status);

// One management call's checked parameters.
struct ManagementRequest {
  uint64_t tag = 0;  // copied into the result unchanged
  uint8_t method = 0;
  uint64_t daemonInstance = 0;
  uint32_t client = 0;
  std::string identity;
  std::string label;
  uint8_t scopes = 0;
  uint64_t expiryUnix = 0;
};

struct ManagedClient {
  uint32_t client = 0;
  uint32_t session = 0;
  uint64_t attachedUnix = 0;
  std::string principal;
  std::string label;
  std::string transport;
  std::string identity;
};

struct ManagedGrant {
  std::string identifier;
  std::string capability;
  std::string origin;
  std::string identity;
  std::string lifetime;
  uint32_t session = 0;
  uint64_t grantedUnix = 0;
  std::string grantedBy;
};

struct ManagedToken {
  std::string fingerprint;
  std::string label;
  uint8_t scopes = 0;
  uint64_t expiryUnix = 0;
  uint64_t createdUnix = 0;
  uint64_t lastUsedUnix = 0;
  std::string lastUsedBy;
};

// What a management call came to.
struct ManagementResult {
  uint64_t tag = 0;
  uint64_t daemonInstance = 0;
  uint8_t status = 0;
  std::string detail;
  std::vector<ManagedClient> clients;
  std::vector<ManagedGrant> grants;
  std::vector<ManagedToken> tokens;
  std::string issuedToken;  // the secret of a token just issued, shown once
};
using ManagementOutcome = ManagementResult;

inline constexpr std::size_t kManagementTextLimit = 4096;
inline constexpr std::size_t kManagementListLimit = 1024;
inline constexpr std::size_t kManagementReplyLimit = 4194304;
inline constexpr std::size_t kTokenLabelLimit = 128;

// A label of 1 to 128 bytes without control bytes (below 32, or 127).
[[nodiscard]] bool isWellFormedTokenLabel(std::string_view label);
// The label as above, nonzero scopes and a nonzero expiry.
[[nodiscard]] bool isWellFormedTokenRequest(const ManagementRequest& request);

// What a person is shown for a capability grant of that code.
[[nodiscard]] std::string_view capabilityDescription(uint16_t code);

// Adds the call's own parameters to the result under construction; false
// when they are not acceptable for its method.
[[nodiscard]] bool echoManagementParams(JsonValue& result, const ManagementRequest& request);

// The whole result reply for the call, or none when the result breaks a rule
// (another instance, a stray secret, a text or list over its limit, a reply
// over 4 MiB); a listing is never cut short.
[[nodiscard]] std::optional<JsonValue> managementListing(const ManagementRequest& request,
                                                         const ManagementResult& outcome, const JsonValue* id);

}  // namespace talvenrik
