#pragma once

// A terminal's whole state as one checked record (the terminal state
// record): the next placed-block number and ten sections, each a framed
// state record of its own except the terminal snapshot of section 0. The
// reader works in two passes: every section is checked before a terminal is
// made, then a new terminal is built and cross-checked against them.

#include <cstdint>
#include <memory>
#include <span>

#include "core/byte_budget.h"
#include "handover/records/state_writer.h"
#include "handover/terminal/scrollback_section.h"
#include "terminal/parser/print_records.h"

namespace talvenrik {

class Terminal;

inline constexpr int32_t kTerminalSections = 10;
// Each section as the refusals of both hosts name it.
inline constexpr const char* kTerminalSectionWords[kTerminalSections] = {
    "its screens (the snapshot)", "its history", "its links", "its clusters", "its parser state",
    "its images", "its soft fonts and Tektronix drawing", "its sounds", "its terminal fields", "its row widths"};
// Version, placed-block number, ten lengths, digest.
inline constexpr uint64_t kTerminalRecordFixedBytes = 62;
inline constexpr uint64_t kRowLengthsRecordCap = 4118;
inline constexpr uint64_t kParserStateRecordBytes = 128;

struct PaneImageLimits {
  uint64_t bytes = 0;
  uint64_t pixelBudget = 0;
};
struct PaneScrollbackLimits {
  uint64_t bytes = 0;
  uint32_t maxLines = 0;
  uint32_t maxLineCount = 0;
  uint64_t maxCells = 0;
};
struct PaneClusterLimits {
  uint64_t bytes = 0;
  uint16_t maxClusters = 0;
  uint16_t maxStrings = 0;
  uint32_t maxCodePoints = 0;
};
struct PaneTekLimits {
  uint64_t bytes = 0;
  uint64_t maxItems = 0;
};
struct PaneSoundLimits {
  uint64_t bytes = 0;
  uint64_t sampleBytes = 0;
};
struct PaneChannelLimits {
  uint64_t channelBytes = 0;
  uint32_t maxStyles = 0;
  uint32_t maxTexts = 0;
  uint32_t maxValues = 0;
  uint32_t maxTriples = 0;
};

// The 38 limits both host processes apply to a pane's records: the
// writer's caps and the readers' bounds are the same words.
struct PaneStateLimits {
  // The terminal state record and its sections.
  uint64_t recordBytes = 0;
  uint64_t snapshotBytes = 0;
  uint64_t cellAreaBytes = 0;
  uint64_t terminalBytes = 0;
  uint64_t hyperlinkBytes = 0;
  uint64_t parserStateBytes = 0;
  PaneImageLimits images;
  PaneScrollbackLimits scrollback;
  PaneClusterLimits clusters;
  PaneTekLimits tek;
  PaneSoundLimits sound;
  uint64_t restoreBytes = 0;
  // The pane's client-facing head record.
  PaneChannelLimits headLimits;
  // The pane state record and its other sections.
  uint64_t paneRecordBytes = 0;
  uint64_t clientRecordBytes = 0;
  uint64_t fieldsRecordBytes = 0;
  uint64_t handoverStateBytes = 0;
  uint64_t pendingInputBytes = 0;
  uint64_t pathListCount = 0;
  // The other pieces of the pane blob.
  uint64_t sessionClipboardBytes = 0;
  uint64_t clipboardTextBytes = 0;
  uint64_t transferTextBytes = 0;
  uint64_t clipboardDataBytes = 0;
  uint64_t trackerRecordBytes = 0;
  uint64_t pendingInputEntries = 0;
  uint64_t settingsRecordBytes = 0;
  uint64_t readerValueCount = 0;
  uint64_t readerTextBytes = 0;
  uint64_t readerBlobBytes = 0;
  // The byte budget of one pane blob; the predecessor sets it per pane.
  uint64_t paneBudget = 0;
};
static_assert(sizeof(PaneStateLimits) == 38 * 8);

inline constexpr uint64_t kMiB = 1024 * 1024;

// What both sides of a handover apply.
inline constexpr PaneStateLimits kHandoverLimits = {
    .recordBytes = 160 * kMiB,
    .snapshotBytes = 64 * kMiB,
    .cellAreaBytes = 64 * kMiB,
    .terminalBytes = 8 * kMiB,
    .hyperlinkBytes = 1 * kMiB,
    .parserStateBytes = 4096,
    .images = {64 * kMiB, 256 * kMiB},
    .scrollback = {64 * kMiB, 1000000, 1000000, 16 * kMiB},
    .clusters = {4 * kMiB, 32767, 32767, 1048576},
    .tek = {256 * 1024, 4096},
    .sound = {32 * kMiB, 28 * kMiB},
    .restoreBytes = 256 * kMiB,
    .headLimits = {4 * kMiB, 65536, 65536, 65536, 1048576},
    .paneRecordBytes = 192 * kMiB,
    .clientRecordBytes = 16 * kMiB,
    .fieldsRecordBytes = 1 * kMiB,
    .handoverStateBytes = 4 * kMiB,
    .pendingInputBytes = 32 * kMiB,
    .pathListCount = 64,
    .sessionClipboardBytes = 4 * kMiB,
    .clipboardTextBytes = 4096,
    .transferTextBytes = 65536,
    .clipboardDataBytes = 2 * kMiB,
    .trackerRecordBytes = 4096,
    .pendingInputEntries = 64,
    .settingsRecordBytes = 1 * kMiB,
    .readerValueCount = 65536,
    .readerTextBytes = 4096,
    .readerBlobBytes = 4 * kMiB,
    .paneBudget = 224 * kMiB,
};

// What a session started from a recorded pane applies to its terminal.
inline constexpr PaneStateLimits kSessionStartLimits = [] {
  PaneStateLimits limits = kHandoverLimits;
  limits.recordBytes = 0x2400000;
  limits.snapshotBytes = 0x2400000;
  limits.terminalBytes = 0x2400000;
  limits.hyperlinkBytes = 0x2400000;
  limits.parserStateBytes = 0x2400000;
  limits.images.bytes = 0x2400000;
  limits.scrollback = {0x2400000, 0x240000, 0x240000, 0x120000};
  limits.clusters = {0x2400000, 0x7FFF, 0x7FFF, 0xBFFF0};
  limits.tek.bytes = 0x2400000;
  limits.sound = {0x2400000, 26244304};
  return limits;
}();

// The parser's state between two bytes and its record of the last print
// (terminal section 4): 112 bytes of version and fields and the digest.
struct ParserStateRecord {
  uint32_t parserState = 0;  // sequence.parserState: ground or VT52 ground
  uint8_t invalidInput = 0;  // sequence.pendingByteKind
  uint8_t transcoding = 0;   // sequence.transcodedInput
  uint8_t inputEncoding = 0; // legacyDecoder: kind, lead, accumulator, pending
  uint16_t decoderState = 0;
  uint32_t decoderValue = 0;
  uint8_t decoderPending = 0;
  LastCluster lastPrint;     // sequence.lastCluster
};

[[nodiscard]] ParserStateRecord parserStateRecordOf(const Terminal& terminal);
// The record's rules: 256, or 1 when a field is out of its bounds.
[[nodiscard]] bool isValidParserStateRecord(const ParserStateRecord& record);
void writeParserStateFields(StateWriter& writer, const ParserStateRecord& record);

struct ParserStateResult {
  ParserStateRecord record;
  uint8_t status = 0;
  bool ok = false;
};
[[nodiscard]] ParserStateResult decodeParserState(std::span<const uint8_t> bytes, uint64_t limit);
void loadParserStateRecord(Terminal& terminal, const ParserStateRecord& record);

// Terminal section 9: the used width of every screen row, primary buffer
// then alternate.
void writeRowLengthsFields(StateWriter& writer, Terminal& terminal);

// The ten sections and the next placed-block number. The scrollback, by far
// the largest, is only drafted when `scrollback` is set: it is written in
// place, straight into the record that frames it, and `sections[1]` stays
// empty.
struct TerminalSections {
  uint32_t nextBlockNumber = 1;
  const char* refusal = nullptr;  // when refused: the part that refused it
  StateRecordBytes sections[kTerminalSections];
  ScrollbackSectionDraft scrollback;
};
// Frames them under `cap`: 2 when they do not fit (or a section passes a
// u32 length), 4 when the buffer is refused.
[[nodiscard]] StateRecordBytes encodeTerminalStateRecord(const TerminalSections& sections, uint64_t cap);

// A terminal state record measured around its sections, to be written in
// place into the record that holds it.
struct TerminalRecordDraft {
  std::unique_ptr<TerminalSections> sections;
  uint64_t size = 0;
  uint8_t status = 0;
  const char* rule = nullptr;  // when not ok: the part and rule that refused it, where known
  bool ok = false;
};

// The revision a recorded terminal's snapshot opens with when no pane
// names another; never 0.
inline constexpr uint64_t kTerminalSnapshotLead = 1;

// Every section of a live terminal: 256, or the status that refused it.
// The snapshot opens with `lead`, which a pane's record sets to the frame
// generation its head carries.
[[nodiscard]] uint16_t encodeTerminalSections(Terminal& terminal, const PaneStateLimits& limits,
                                             TerminalSections& out, uint64_t lead = kTerminalSnapshotLead);
// The whole record of a live terminal, drafted under limits.recordBytes.
// Nothing in the terminal may change until it is written.
[[nodiscard]] TerminalRecordDraft draftTerminalState(Terminal& terminal, const PaneStateLimits& limits,
                                                     uint64_t lead = kTerminalSnapshotLead);
// Writes a drafted record in place, its u32 length first
// (StateWriter::writeBlobInPlace).
void writeTerminalState(StateWriter& writer, const TerminalRecordDraft& draft);
// The whole record of a live terminal in a buffer of its own: the pane-run
// and test road.
[[nodiscard]] StateRecordBytes recordTerminalState(Terminal& terminal, const PaneStateLimits& limits,
                                                   uint64_t lead = kTerminalSnapshotLead);

struct DecodedPaneState {
  std::unique_ptr<Terminal> terminal;
  uint64_t snapshotLead = 0;
  std::shared_ptr<ByteBudget> budget;
  SingleBudgetCharge charge;
  uint8_t status = 0;
  const char* rule = nullptr;  // when not ok: the part and rule that refused it, where known
  bool ok = false;

  DecodedPaneState();
  DecodedPaneState(DecodedPaneState&&) noexcept;
  DecodedPaneState& operator=(DecodedPaneState&&) noexcept;
  ~DecodedPaneState();
};

// The snapshot layout a record version's section 0 was written in.
[[nodiscard]] uint32_t snapshotLayoutForVersion(uint16_t version);

// Rebuilds a terminal from a terminal state record, or gives the status
// that refused it; a budget, when given, is charged for the restore first.
[[nodiscard]] DecodedPaneState decodePaneState(std::span<const uint8_t> record, const PaneStateLimits& limits,
                                               std::shared_ptr<ByteBudget> budget);

}  // namespace talvenrik
