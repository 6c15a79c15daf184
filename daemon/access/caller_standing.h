#pragma once

// Whether an approving person may still change a workspace, as the tree
// operations weigh it beyond the daemon's principal rules.

#include "rpc/call_authorization.h"

namespace talvenrik {

class Daemon;
class Workspace;
struct Client;

// Whether an approving person may still change the workspace.
[[nodiscard]] bool approverStillMayChange(const Daemon& daemon, const Client& client, const Workspace& workspace);

}  // namespace talvenrik
