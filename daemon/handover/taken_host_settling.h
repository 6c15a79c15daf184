#pragma once

// What a host does once it took the sessions of another, before it serves:
// the sockets it serves kept within what its own next handover passes on,
// and the records files of hosts that no longer run taken in.

namespace talvenrik {

class Daemon;

// After the commit: the sockets within their number (a path let go is
// removed only while it still names the very socket this host held), the
// records files of hosts that no longer run taken in (never those of the
// sockets this host serves, which hold the workspaces it was handed), and
// the host's own earlier file removed once its records, kept beside the
// handed ones, are written to the stores this host now keeps.
void settleTakenHost(Daemon& daemon);

}  // namespace talvenrik
