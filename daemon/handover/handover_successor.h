#pragma once

// The newer host's side of a handover, beyond its entry in
// handover_sides.h: what it has taken and not yet made its own, the commit
// that makes it so, and the refusal it sends while it is still free to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/handover/handover_sides.h"
#include "daemon/handover/handover_staging.h"
#include "daemon/sessions/session.h"

namespace talvenrik {

class Daemon;

// The host tables and sessions taken from a predecessor, held apart from
// the daemon until the commit. The sessions' pane processes leave their
// programs running when destroyed and their files are not removed, so that
// dropping a TakenHost leaves everything with the predecessor.
struct TakenHost {
  explicit TakenHost(Daemon& into) : daemon(into) {}
  TakenHost(const TakenHost&) = delete;
  TakenHost& operator=(const TakenHost&) = delete;
  ~TakenHost();

  // Takes a session in: its pane process keeps its program running and its
  // files stay on disk while it is held here.
  void hold(std::unique_ptr<Session> session);

  Daemon& daemon;
  std::unique_ptr<HandedOverState> tables;
  std::vector<std::unique_ptr<Session>> sessions;
  // Per session: whether it removes the files it recorded once it ends.
  std::vector<uint8_t> removesFiles;
};

// Moves every taken table into the daemon in place of its own (empty) ones
// and makes the taken sessions the daemon's session table; each session
// owns its files again and its pane process ends its program when closed.
// The TakenHost is left empty.
void commitTakenHost(TakenHost& taken);

// Where the successor's refusal goes: the connection, the deadline (ns of
// the monotonic clock) and the predecessor's pid; and where the note that
// tells the predecessor why goes: the control directory and this host's
// identity, which names the take-over.
struct SuccessorConversation {
  int connection = -1;
  int64_t deadline = 0;
  int32_t predecessorPid = 0;
  std::string directory;
  U128 self;
  // Where the line that ends the take-over is kept besides the log (see
  // HandoverState::takeOverOutcome); none when it is not kept.
  std::string* outcome = nullptr;
};

// What the successor found wrong, when it found something worth naming: the
// record and the rule it broke ("the host tables' HBTW (workspace 2: ...;
// status 1)"), and the place of the pane it concerns among those sent (0
// the first), if it concerns one.
struct SuccessorRefusalCause {
  std::string text;
  std::optional<uint16_t> pane;
};

// In a refusal's note, this byte parts the place of the pane the refusal
// concerns from the cause: a control character, so no cause holds it.
inline constexpr char kRefusalNotePaneSeparator = '\x1f';

// The note a refusal leaves for the running host: the cause, after the
// pane's place among those sent and kRefusalNotePaneSeparator when it names
// one. The running host reads it back with readRefusalNote.
[[nodiscard]] std::string refusalNoteText(const SuccessorRefusalCause& cause);
[[nodiscard]] SuccessorRefusalCause readRefusalNote(std::string_view note);

// Logs the cause, leaves it in a note for the running host, sends the
// refusal before the deadline, logs it, and gives it as the result of
// taking over.
[[nodiscard]] Host::TakeOverResult reportHandoverRefusal(const SuccessorConversation& conversation, uint8_t code,
                                                         const SuccessorRefusalCause& cause = {});

}  // namespace talvenrik

namespace talvenrik {

// Start-up's way to a handover, once the daemon listens and before it
// accepts anything or starts QUIC: asks the other host sockets of the
// control directory, oldest first, for their sessions until one hands them
// over. True when one did.
[[nodiscard]] bool takeOverRunningHost(Daemon& daemon);

// The stop signal (SIGINT or SIGTERM) that came while start-up holds the
// signals, or 0. Start-up holds them from before the daemon listens until
// the service loop waits, so that one arriving during a take-over is seen
// here rather than ending sessions just taken.
[[nodiscard]] int heldStopSignal();

// The name of a stop signal for the output.
[[nodiscard]] const char* stopSignalName(int signalNumber);

}  // namespace talvenrik
