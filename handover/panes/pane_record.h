#pragma once

// A whole pane as one checked record (the pane state record): its identity
// and five sections, the terminal state record, the head and client records
// of its client-facing state, its session fields and its unread input.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "handover/panes/pane_fields.h"
#include "handover/panes/pane_handover_state.h"
#include "handover/records/state_writer.h"
#include "handover/terminal/terminal_record.h"
#include "pty/pending_input_queue.h"

namespace talvenrik {

class ByteBudget;
class Terminal;

inline constexpr uint64_t kPaneRecordBound = 0xC000000;

// The pane state record of a live, quiesced pane; nothing in the pane
// changes. Status 5 for a pane that cannot travel now (never published, its
// client tables over their bounds, its terminal in flight), 1 for one that
// is inconsistent, 2 for one over a cap, 4 when memory is refused.
[[nodiscard]] StateRecordBytes encodePaneSnapshot(PaneState& pane, const PaneFieldsRecord& fields,
                                                  const InputQueueSnapshot& queue, const PaneStateLimits& limits);

// The same record measured around its sections, to be written in place into
// the pane blob; its terminal state record is only drafted.
struct PaneSnapshotDraft {
  U128 identity;
  StateRecordBytes sections[5];  // 1 to 4; section 0 is `terminal`
  TerminalRecordDraft terminal;
  uint64_t size = 0;
  uint8_t status = 0;
  std::string rule;  // when not ok: the part and rule that refused it, where known
  bool ok = false;
};
[[nodiscard]] PaneSnapshotDraft draftPaneSnapshot(PaneState& pane, const PaneFieldsRecord& fields,
                                                  const InputQueueSnapshot& queue, const PaneStateLimits& limits);
// Writes a drafted record in place (StateWriter::writeRecordInPlace). Nothing
// in the pane may change between the draft and the write.
void writePaneSnapshot(StateWriter& writer, const PaneSnapshotDraft& draft);

// A pane taken from its record: the rebuilt terminal and the pane that shows
// it, the session fields and the input to give back to the program.
struct TakenPane {
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<PaneState> pane;  // its terminal is `terminal`
  PaneFieldsRecord fields;
  InputQueueSnapshot input;
  uint8_t layoutGeneration = 0;
  uint8_t status = 0;  // when not ok: 0 newer, 1 malformed, 2 too long, 3 digest, 4 memory, 5 cannot take
  std::string rule;    // and the part and rule that refused it, where known
  bool ok = false;

  TakenPane();
  TakenPane(TakenPane&&) noexcept;
  TakenPane& operator=(TakenPane&&) noexcept;
  ~TakenPane();
};

// Which layout a record of that version was written in: 0 the current one.
[[nodiscard]] uint8_t paneLayoutGeneration(uint16_t version);

// Reads every section, checks that they describe one pane, rebuilds the
// terminal and the pane; nothing survives a refusal.
[[nodiscard]] TakenPane takeHandoverPane(std::span<const uint8_t> record, std::shared_ptr<ByteBudget> budget);

}  // namespace talvenrik
