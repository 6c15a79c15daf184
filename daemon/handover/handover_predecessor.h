#pragma once

// The running host's side of a handover, past the request: what its reports
// need to know, and the reports that end a refused or abandoned handover
// with the host serving on.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/byte_codec.h"
#include "core/unique_fd.h"
#include "handover/conversation/host_lease.h"

namespace talvenrik {

class Daemon;
struct Client;
struct HandoverIntake;

// What a client's first bytes made of it: an ordinary client, a request
// still arriving, a request that failed, or a whole request to act on.
enum class HandoverIntakeOutcome : uint8_t { Ordinary, Waiting, Failed, Request };

// Reads the client's request as far as it goes without waiting; now and the
// deadline in monotonic ms. A failed or whole request leaves its state so.
[[nodiscard]] HandoverIntakeOutcome advanceHandoverIntake(Client& client, uint64_t nowMs, uint64_t deadlineMs);

// An accepted handover: the connection to the requester, the deadline of the
// whole conversation and when it was accepted (monotonic ns), the
// requester's pid, the lease made for it and the QUIC socket taken out of
// the listener once the clients were let go.
struct HandoverPredecessorContext {
  explicit HandoverPredecessorContext(Daemon& owner) : daemon(owner) {}

  Daemon& daemon;
  UniqueFd connection;
  int64_t deadline = 0;
  int64_t acceptedAt = 0;
  int32_t requesterPid = 0;
  // The identity the request named, and the control directory: a busy
  // pane is named to the requester in a note there.
  U128 requesterIdentity;
  std::string controlDirectory;
  HostLease lease;
  UniqueFd quicSocket;
};

// Closes the descriptor that came with the request, forgets the request and
// marks the intake failed.
void failHandoverIntake(HandoverIntake& intake);

// Sends the refusal before the deadline and says so in the log.
void reportHandoverRefused(HandoverPredecessorContext& context, uint8_t code);

// Releases the lease, ends the quiesce and says why the host keeps serving.
void reportHandoverAbandoned(HandoverPredecessorContext& context, std::string_view reason);

// As reportHandoverAbandoned, once the clients were let go: every program
// is hung up again when its pane closes, and QUIC serves on the kept socket.
void abandonHandover(HandoverPredecessorContext& context, std::string_view reason);

}  // namespace talvenrik
