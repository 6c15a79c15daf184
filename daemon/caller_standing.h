#pragma once

// A client's standing as the tree operations weigh it: role, place and
// scopes, whether it acts as an agent, and whether it may change a
// workspace. Read afresh from the client table on every call.

#include <optional>
#include <string>

#include "rpc/call_authorization.h"

namespace talvenrik {

class Daemon;
class Workspace;
struct Client;

struct CallerStanding {
  RpcCaller caller;
  bool personsOwnApp = false;
  bool agent = false;
};

[[nodiscard]] CallerStanding callerStanding(const Daemon& daemon, const Client& client);
// Whether the client holds every scope bit of `scopes`.
[[nodiscard]] bool standingHoldsScopes(const Daemon& daemon, const Client& client, ScopeMask scopes);
// None when the client may change the workspace, else why not.
[[nodiscard]] std::optional<std::string> standingChangeRefusal(const Daemon& daemon, const Client& client,
                                                               const Workspace& workspace);
// The text a session's creator is recorded under: the token, else the
// client's executable.
[[nodiscard]] std::string standingPrincipalText(const Client& client);
// Whether an approving person may still change the workspace.
[[nodiscard]] bool approverStillMayChange(const Daemon& daemon, const Client& client, const Workspace& workspace);

}  // namespace talvenrik
