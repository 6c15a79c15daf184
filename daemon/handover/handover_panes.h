#pragma once

// A session as it travels to a successor host: the pane blob ("HSES") with
// its four pieces (the pane state record, the session service state, the
// settle tracker record and the settings record), written from a live
// session and taken into a new one around the handed-over pane process.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/sessions/session.h"
#include "handover/panes/pane_fields.h"
#include "handover/panes/pane_record.h"
#include "handover/panes/session_service_state.h"
#include "handover/records/handover_writer.h"
#include "handover/terminal/terminal_record.h"

namespace talvenrik {

class Daemon;

inline constexpr uint64_t kPaneBlobFixedBytes = 38;
inline constexpr uint64_t kPaneBlobLimit = 0xE000000;

struct PaneBlob {
  std::vector<uint8_t> bytes;
  uint8_t status = 0;  // when not ok: the record status that refused the session
  bool ok = false;
};

// The session's members the pane fields record carries, and back.
[[nodiscard]] PaneFieldsRecord paneFieldsOf(const Session& session);
void applyPaneFields(Session& session, const PaneFieldsRecord& fields);

// The session service state blob's fields, without its digest.
void encodeSessionServiceState(HandoverWriter& writer, const SessionPolicyHook& policy, const SessionEventQueue& queue);

// A pane blob measured and checked but not yet written: its pane state
// record drafted (written later straight from the session), its three
// small pieces made, and the blob's exact size.
struct PaneBlobDraft {
  PaneSnapshotDraft piece1;
  std::vector<uint8_t> piece2;
  std::vector<uint8_t> piece3;
  std::vector<uint8_t> piece4;
  uint64_t size = 0;
  uint8_t status = 0;  // when not ok: the record status that refused the session
  std::string rule;    // and the part and rule that refused it, where known, for the log
  bool ok = false;
};

// Everything encodeHandoverPane checks and refuses, without the blob's
// bytes: a host can learn that all its panes travel, and how large the
// largest is, before it holds any of them.
[[nodiscard]] PaneBlobDraft draftHandoverPane(Session& session, const PaneStateLimits& limits);

// Writes a drafted blob into `out`, exactly its size: 0, or the status of
// a writer that failed. Nothing in the session may change between the
// draft and the write.
[[nodiscard]] uint8_t writeHandoverPane(const PaneBlobDraft& draft, std::span<uint8_t> out);

// Makes room for a pane blob's bytes; false when memory is refused.
using PaneBlobReserve = bool (*)(std::vector<uint8_t>& bytes, uint64_t size);

// The pane blob of one session within `limits` (its last word the per-pane
// budget). Nothing in the session changes. The blob's bytes are reserved
// with `reserve`: status 4 when it refuses.
[[nodiscard]] PaneBlob encodeHandoverPane(Session& session, const PaneStateLimits& limits,
                                          PaneBlobReserve reserve = reserveHandoverBytes);

// The fewest bytes the session's pane blob can take: its scrollback as the
// writer's sizing pass measures it, with the blob's own fixed bytes. Nothing
// is encoded, decoded or allocated, so a host can tell that its panes cannot
// fit a budget before it encodes any of them.
[[nodiscard]] uint64_t handoverPaneFloor(const Session& session);

struct TakenSession {
  std::unique_ptr<Session> session;
  uint8_t status = 0;  // when no session: 0 newer, 1 malformed, 2 too large, 3 digest, 4 memory, 5 cannot take
  std::string rule;    // when no session: the part and the rule it broke, where known, for the log
};

// Copies bytes into a vector; false when memory is refused.
using HandoverByteCopy = bool (*)(std::span<const uint8_t> from, std::vector<uint8_t>& to);
[[nodiscard]] bool copyHandoverBytes(std::span<const uint8_t> from, std::vector<uint8_t>& to);

// The pending clipboard write and the queued effects of a checked service
// state, with copies of their bytes: 1 for a pending write that breaks its
// rules (no selection or more than 12, a selection above 11, data over 1 MiB
// or without bytes behind it), 4 when a copy is refused, else 0.
[[nodiscard]] uint8_t rebuildHandedOverClipboard(const SessionServiceState& state,
                                                 std::optional<HeldClipboardWrite>& held,
                                                 std::vector<SessionEvent>& effects,
                                                 HandoverByteCopy copy = copyHandoverBytes);

// Rebuilds a session from its pane blob around the pane process handed over
// with it. The process is set to leave its program running when destroyed
// (close mode 1) before anything is read; on success it moves into the
// session, on failure it stays with `process` unless the partly built
// session already held it. The session is wired to the daemon but not
// entered into its tables. The input the program had not read is queued in
// the process again but nothing is written: the service loop writes it once
// the caller has entered the session.
[[nodiscard]] TakenSession takeHandoverSessions(Daemon& daemon, std::span<const uint8_t> blob,
                                                std::unique_ptr<PaneProcess>& process);

}  // namespace talvenrik
