#pragma once

// A client's standing as the tree operations weigh it beyond what the
// daemon's principal rules say: its role, place and scopes together, and
// whether an approving person may still change a workspace.

#include "rpc/call_authorization.h"

namespace talvenrik {

class Daemon;
class Workspace;
struct Client;

[[nodiscard]] RpcCaller callerStanding(const Daemon& daemon, const Client& client);
// Whether an approving person may still change the workspace.
[[nodiscard]] bool approverStillMayChange(const Daemon& daemon, const Client& client, const Workspace& workspace);

}  // namespace talvenrik
