#pragma once

// A terminal's whole state as one checked byte string: both screens row by
// row, the tables the rows refer to, the seven state sections, the parser's
// state and a closing digest. The snapshot lives beside its terminal and is
// refreshed incrementally: a row is encoded again only when its cells or line
// bytes changed, and the style table the rows index lives on from capture to
// capture until it has grown too far.
//
// The stream, in order:
//   u64 revision, u32 style generation, u16 rows, u16 columns, u8 alternate;
//   the seven sections as byte strings in kSnapshotSectionOrder;
//   the style table: varint count, count × 20-byte CellStyle;
//   the links: varint count, per link u16 number, text id, text URI;
//   the clusters: varint count, per cluster varint n and n varint code points
//     (n = 0 for an entry emptied by a sweep, so ids keep their positions);
//   the code-point strings: varint count, per string varint index, varint n,
//     n varint values;
//   the block contents: varint count, per content varint id and the body;
//   the active screen's rows, then the other screen's, each as a byte string
//     (three line bytes, then the cell runs of encodeCellRow);
//   u32 historyTag, u64 nextAbsoluteLine, the parser block as a byte string;
//   the StateDigest: two u64, the low half first.

#include <array>
#include <cstdint>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/terminal_state.h"
#include "terminal/parser/print_records.h"
#include "terminal/screen/cell.h"
#include "terminal/screen/cell_style.h"
#include "terminal/row_encoding/style_table.h"

namespace talvenrik {

class Terminal;

// --- Stream bounds, shared by the writer and the reader ---

// Rows and columns lie in 1..kSnapshotMaxSide.
inline constexpr uint32_t kSnapshotMaxSide = 1024;
// revision, style generation, rows, columns, alternate flag.
inline constexpr uint64_t kSnapshotHeaderBytes = 17;
// The section types in the order the stream carries them.
inline constexpr int32_t kSnapshotSectionOrder[kStateParts] = {1, 2, 0, 3, 4, 5, 6};
inline constexpr uint64_t kSnapshotStyleBytes = kCellStyleSize;
inline constexpr uint64_t kSnapshotLinkLimit = 64;
inline constexpr uint64_t kSnapshotLinkMinBytes = 4;
inline constexpr uint64_t kSnapshotLinkIdLimit = 31;
inline constexpr uint64_t kSnapshotLinkUriLimit = 2047;
inline constexpr uint64_t kSnapshotClusterLimit = 32767;
inline constexpr uint64_t kSnapshotClusterMinBytes = 2;
inline constexpr uint64_t kSnapshotClusterCodePoints = 16;
inline constexpr uint64_t kSnapshotStringLimit = 32767;
inline constexpr uint64_t kSnapshotStringMinBytes = 3;
inline constexpr uint64_t kSnapshotStringCodePoints = 4096;
inline constexpr uint64_t kSnapshotStringTotalCodePoints = 262144;
inline constexpr uint64_t kSnapshotBlockContentLimit = 512;
inline constexpr uint64_t kSnapshotBlockContentMinBytes = 6;
// Both screens' rows need at least this many bytes each.
inline constexpr uint64_t kSnapshotRowMinBytes = 11;
// Three line bytes open every row.
inline constexpr uint64_t kSnapshotLineBytes = 3;
inline constexpr uint64_t kSnapshotParserBlockLimit = 380;
// The parser states the block may carry: ground and the escape states
// without a collected sequence.
inline constexpr int32_t kSnapshotParserStates = 5;
inline constexpr uint64_t kSnapshotDigestBytes = 16;

// How far the style table may grow past what the last stream sent before a
// capture starts it afresh.
inline constexpr uint64_t kSnapshotStyleGrowth = 65535;
inline constexpr uint64_t kSnapshotLinkPairGrowth = 4096;
inline constexpr uint64_t kSnapshotClusterHashGrowth = 4096;
// How much the style table may hold at all, however much of it clients were
// sent: a client that takes every frame keeps the sent counts level with the
// table, and a program that never repeats a link or a style would grow it
// without end. The ring holds at most 64 links for cells to name, and the
// screens hold at most their cells' styles; past these bounds (the styles'
// beyond the growth above) most of the table names nothing any cell shows,
// and a capture starts it afresh.
inline constexpr uint64_t kSnapshotLinkPairLimit = 4 * kHyperlinkSlots;

static_assert(kSnapshotClusterLimit == kClusterLimit);
static_assert(kSnapshotClusterCodePoints == kClusterMaxCodePoints);
static_assert(kSnapshotLinkIdLimit + 1 == kHyperlinkIdTextSize);
static_assert(kSnapshotLinkUriLimit + 1 == kHyperlinkUriSize);

// What a receiver holds after a stream: enough to name the state it has
// (digestTargetLists) and to tell what a later stream must add.
struct SnapshotSummary {
  uint32_t styleGeneration = 0;
  uint64_t styleCount = 0;
  uint64_t linkPairCount = 0;
  uint64_t clusterHashCount = 0;
  uint8_t alternate = 0;
  uint32_t columns = 0;
  std::vector<uint64_t> primaryRowHashes;
  std::vector<uint64_t> alternateRowHashes;
  std::array<uint64_t, kStateParts> sectionHashes{};
  // The content ids (placement serials) of the placed blocks, the primary
  // screen's list, then the alternate screen's.
  std::vector<uint32_t> blockIds;
};

// One screen row as the last capture saw it, with what it held before it
// last changed (the pane frame sender compares the two).
struct SnapshotRow {
  std::vector<Cell> cells;
  // Line kind, continuation flag (0 or 1), line extra.
  std::array<uint8_t, kSnapshotLineBytes> lineBytes{};
  // The row encoding: the line bytes, then the cell runs.
  std::vector<uint8_t> bytes;
  uint64_t hash = 0;
  std::vector<Cell> previousCells;
  std::array<uint8_t, kSnapshotLineBytes> previousLineBytes{};
  uint64_t previousHash = 0;
  // Some cell shows a sized run.
  bool textSize = false;
  // `bytes` is a valid encoding of `cells`.
  bool encoded = false;
  // The last capture encoded the row again over an earlier encoding.
  bool changed = false;
};

// One screen's rows as encoded against the snapshot's style table.
struct ScreenEncoding {
  std::vector<SnapshotRow> rows;
  std::vector<Cell> scratch;  // one row of cells, columns long
  // Rows the last capture encoded.
  int32_t encodedCount = 0;
  // What the row records were made for: a new style generation or width
  // makes every row encode again.
  uint32_t styleGeneration = 0;
  int32_t columns = 0;

  [[nodiscard]] std::vector<uint64_t> rowHashes() const;
};

struct TerminalSnapshot {
  StyleTable styleTable;
  ScreenEncoding screens[2];  // primary, alternate
  TerminalStateParts sections;
  std::array<uint64_t, kStateParts> sectionHashes{};
  bool valid = false;
  // Why the last capture or encoding failed, in words for the owner's log;
  // none after one that succeeded.
  const char* failure = nullptr;
  bool alternate = false;
  int32_t rows = 0;
  int32_t columns = 0;
  uint32_t historyTag = 0;
  // The first line the terminal still holds, for the callers; not streamed.
  uint64_t firstLine = 0;
  uint64_t nextAbsoluteLine = 0;
  uint64_t firstAbsoluteLine = 0;

  // Refreshes the snapshot from the terminal. False when the terminal has no
  // grid or a step failed even over a fresh style table; the snapshot is not
  // valid then. Reading rows may expand the grid's compact rows.
  [[nodiscard]] bool capture(Terminal& terminal);
  // Brings one screen's row records (0 primary, 1 alternate) up to date.
  [[nodiscard]] static bool encodeScreen(ScreenEncoding& encoding, Terminal& terminal, int screen,
                                         StyleTable& styles);
  // Appends the stream to `out` and fills `summary`; false with nothing
  // appended when the snapshot is not valid or the cluster hashes cannot be
  // brought up to date.
  [[nodiscard]] bool encodeFor(const Terminal& terminal, uint64_t revision, std::vector<uint8_t>& out,
                               SnapshotSummary& summary);

 private:
  [[nodiscard]] bool encodeAll(Terminal& terminal);
};

// The parser block: state, four numbers, five bytes, the parameter count,
// thirty parameters, thirty parameter flags.
//
// What the block holds of a terminal's parser: the state when it is one the
// block may carry (else ground: a sequence half collected is dropped), the
// last action REP repeats (count, code point, stored and companion code
// points; kind, final byte, two intermediates) with the private marker, and
// the parameters collected last. Always a valid record.
[[nodiscard]] LastActionRecord parserStateOf(const Terminal& terminal);
// Puts a record back into a terminal's parser: the inverse of parserStateOf.
void loadParserState(Terminal& terminal, const LastActionRecord& record);
// Writes the block's fields (not its length).
void writeParserState(ByteWriter& writer, const LastActionRecord& record);

}  // namespace talvenrik
