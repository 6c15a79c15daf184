#pragma once

// A pane's lines as compact, checked bytes and back: logical lines and their
// digests, the line and region encoders clients and records receive, the
// strict reader of "SCH1" screen checkpoints and of single blocks, and the
// restorer that puts decoded lines back into a terminal's scrollback.
//
// One line encoding serves all of them (terminal/row_encoding/row_walk.h): styles,
// links and clusters are numbered through tables written once ahead of the
// lines, so a line's bytes depend on what it shows, never on the link ids
// and cluster ids of the terminal that wrote it. A line's digest hashes
// those bytes with its tables written without ids: two lines digest alike
// exactly when they carry the same text, styles, link targets, cluster code
// points and row attributes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/screen/cell.h"
#include "terminal/screen/cell_style.h"
#include "terminal/side_tables/hyperlink_registry.h"
#include "terminal/row_encoding/row_walk.h"

namespace talvenrik {

class Terminal;

inline constexpr uint64_t kLogicalLineCells = 0x4000;
inline constexpr uint8_t kLineCut = 0x1;        // flags: the line was cut at kLogicalLineCells cells
inline constexpr uint8_t kLineContinues = 0x2;  // flags: the line goes on onto the screen
inline constexpr uint64_t kRegionMaxLines = 65535;
inline constexpr uint8_t kRegionUpwards = 0;
inline constexpr uint8_t kRegionDownwards = 1;

// One logical line collected from scrollback rows.
struct LogicalLine {
  std::vector<Cell> cells;  // each row without its trailing blank cells
  uint8_t flags = 0;
  uint8_t rowAttributes = 0;       // the first row's line attribute
  uint8_t firstRowAttributes = 0;  // the first row's prompt marks
  bool ok = false;
};

// A sized-text cell of a line: its column and the string it shows.
struct SizedTextEntry {
  uint64_t column = 0;
  const uint32_t* codePoints = nullptr;
  uint64_t count = 0;
};

// A decoded sized-text run.
struct SizedTextRun {
  uint32_t column = 0;
  uint16_t textIndex = 0;
  std::vector<uint32_t> codePoints;

  bool operator==(const SizedTextRun&) const = default;
};

// One decoded line with its own tables. Cells refer to links and clusters by
// their 1-based place in `links` and `clusterCodePoints`.
struct CheckpointLine {
  uint64_t lineNumber = 0;
  uint8_t flags = 0;
  uint8_t rowAttributes = 0;
  uint8_t firstRowAttributes = 0;
  std::vector<Cell> cells;
  std::vector<CheckpointLink> links;
  std::vector<std::vector<uint32_t>> clusterCodePoints;
  std::vector<uint16_t> clusterNumbers;
  std::vector<SizedTextRun> sizedTextRuns;
  uint64_t digest = 0;
};

struct CheckpointLimits {
  uint64_t maxLines = 1;
  uint64_t maxCells = kLogicalLineCells;
  uint64_t maxBytes = 0x400000;
};

// The tables a decoded line's references point into.
struct DecodedLineTables {
  std::span<const CheckpointLink> links;
  std::span<const std::vector<uint32_t>> clusterCodePoints;
  std::span<const uint16_t> clusterNumbers;
};

// The growing style, link and cluster tables of one region, one record or
// one line digest, with the running estimate of the bytes they will take.
struct CheckpointTables {
  // Where references resolve: the live terminal (encodeLine) or a decoded
  // line's tables (encodeLineForRecord).
  const Terminal* terminal = nullptr;
  DecodedLineTables decoded;

  std::vector<CellStyle> styles;
  std::vector<uint16_t> linkKeys;
  std::vector<CheckpointLink> links;
  std::vector<uint16_t> clusterKeys;
  std::vector<uint16_t> clusterNumbers;
  std::vector<std::vector<uint32_t>> clusterCodePoints;
  uint64_t estimate = 0;

  struct Mark {
    size_t styles = 0;
    size_t links = 0;
    size_t clusters = 0;
    uint64_t estimate = 0;
  };

  CheckpointTables() = default;
  explicit CheckpointTables(const Terminal& source) : terminal(&source) {}
  explicit CheckpointTables(const DecodedLineTables& source) : decoded(source) {}

  [[nodiscard]] Mark mark() const { return Mark{styles.size(), links.size(), clusterKeys.size(), estimate}; }
  // Empty again for another line of the same source, keeping the memory.
  void reset() { rollBack(Mark{}); }
  // Back to a mark taken before a line that did not fit.
  void rollBack(const Mark& mark);

  // Lookups, kept in step with the tables (linear scans would make a region
  // of many styles quadratic).
  [[nodiscard]] uint32_t styleIndex(const Cell& cell);
  [[nodiscard]] std::optional<uint32_t> linkPlace(uint16_t key) const;
  [[nodiscard]] std::optional<uint32_t> clusterPlace(uint16_t key) const;
  void addLink(uint16_t key, CheckpointLink link);
  void addCluster(uint16_t key, uint16_t number, std::vector<uint32_t> codePoints);

  RowRuns runs;                    // scratch of the line being encoded
  std::vector<uint8_t> digestInput;  // scratch of a line digest

 private:
  std::unordered_multimap<uint64_t, uint32_t> styleByHash_;
  std::unordered_map<uint16_t, uint32_t> linkByKey_;
  std::unordered_map<uint16_t, uint32_t> clusterByKey_;
  uint32_t lastStyle_ = UINT32_MAX;
};

// A sized-text run collected for a region; the code points stay the
// terminal's until the region is written.
struct RegionSizedRun {
  uint64_t lineIndex = 0;
  uint32_t column = 0;
  uint16_t textIndex = 0;
  const uint32_t* codePoints = nullptr;
  uint64_t count = 0;
};

struct RegionSizedRuns {
  std::vector<RegionSizedRun> runs;
  uint64_t estimate = 0;  // 5 × code points + 17 per run
};

// A session's last complete upward region, answered again without touching
// the scrollback.
struct RegionEncodeCache {
  uint64_t firstLine = 0;
  uint64_t endLine = 0;
  std::vector<uint8_t> bytes;
  uint64_t lineCount = 0;  // 0 = nothing cached
  uint8_t trailingLine = 0;

  // Encodes the upward region [from, to) within 65535 bytes (from the cache
  // when it holds that range) and keeps it in `bytes` when it covers the
  // whole range, else empties the cache; the lines covered.
  uint64_t encode(Terminal& terminal, uint64_t from, uint64_t to);
};

// The cached digest of the scrollback's unfinished last line.
struct TailLineDigestCache {
  uint32_t keyCallerWord = 0;
  uint64_t keyCallerValue = 0;
  uint32_t keyRows = 0;
  uint64_t keyAppended = 0;
  uint32_t keyColumns = 0;
  bool keyValid = false;
  uint64_t callerValue = 0;
  uint64_t baseDigest = 0;
  uint64_t digest = 0;
  bool digestValid = false;
  uint64_t computed = 0;  // digests computed, for the tests of the key
};

struct LineDigest {
  uint64_t digest = 0;
  bool ok = false;
};

// What ScreenCheckpoint::read fills: the replay's view of one pane's lines.
struct ScreenReplica {
  uint64_t identity[4] = {};  // the replay context's identity, then the pane's
  uint32_t generation = 0;
  uint64_t maxRecords = 0;
  uint64_t maxBytes = 0;
  uint64_t usedBytes = 0;
  uint64_t firstLine = 0;
  uint64_t liveLine = 0;
  uint64_t extraLine = 0;
  std::map<uint64_t, CheckpointLine> history;
  std::map<uint64_t, CheckpointLine> pending;  // left empty by a read
  CheckpointLine live;
  bool hasLive = false;
};

// The row buffer of a line being restored.
struct RestoredRows {
  std::vector<Cell> cells;
  uint8_t rowAttributes = 0;
  uint8_t firstRowAttributes = 0;
  bool firstRow = true;
  bool rightToLeft = false;
  uint16_t clearMask = 0;  // text-size slots the terminal cannot keep
  int rows = 0;
};

struct ScreenCheckpoint {
  // --- Logical lines and digests (logical_lines.cpp) ---
  // Rows first .. first + count - 1, counted from the oldest row held.
  [[nodiscard]] static LogicalLine collectLogicalLine(Terminal& terminal, int32_t firstRow, int32_t rowCount);
  // The same into `line`, whose cell storage is kept for the next line.
  static void collectLogicalLine(Terminal& terminal, int32_t firstRow, int32_t rowCount, LogicalLine& line);
  [[nodiscard]] static std::optional<LogicalLine> collectTailLine(Terminal& terminal);
  [[nodiscard]] static std::vector<SizedTextEntry> sizedTextEntries(const Terminal& terminal,
                                                                    std::span<const Cell> cells);
  [[nodiscard]] static LineDigest computeLineDigest(const Terminal& terminal, const Cell* cells, size_t count,
                                                    uint8_t rowAttributes);
  // The same with tables of that terminal that are emptied first and keep
  // their memory: many lines digested one after another allocate nothing.
  [[nodiscard]] static LineDigest computeLineDigest(CheckpointTables& tables, const Cell* cells, size_t count,
                                                    uint8_t rowAttributes);
  [[nodiscard]] static LineDigest recordLineDigest(const Cell* cells, size_t count, uint8_t rowAttributes,
                                                   CheckpointTables& tables);

  // --- Encoders (checkpoint_encoders.cpp) ---
  [[nodiscard]] static bool encodeLine(const Cell* cells, size_t count, CheckpointTables& tables, ByteWriter& writer);
  [[nodiscard]] static bool encodeLineForRecord(const Cell* cells, size_t count, CheckpointTables& tables,
                                                ByteWriter& writer);
  // The table section; withIds false in the input of a line digest.
  static void writeStyleTables(const CheckpointTables& tables, ByteWriter& writer, bool withIds);
  [[nodiscard]] static bool encodeLineRecord(const Terminal& terminal, const LogicalLine& line,
                                             CheckpointTables& tables, std::vector<uint8_t>& out);
  [[nodiscard]] static bool encodeHistoryLine(Terminal& terminal, uint64_t absoluteLine, uint64_t lineIndex,
                                              CheckpointTables& tables, RegionSizedRuns& sizedRuns,
                                              std::vector<uint8_t>& out);
  [[nodiscard]] static uint64_t encodeRegion(RegionEncodeCache& cache, Terminal& terminal, uint64_t from, uint64_t to,
                                             uint8_t direction, uint64_t budget, std::vector<uint8_t>& out);
  [[nodiscard]] static bool encodeRegionUpdate(RegionEncodeCache& cache, Terminal& terminal, uint64_t budget,
                                               std::vector<uint8_t>& out);

  // --- Reader (checkpoint_reader.cpp) ---
  [[nodiscard]] static bool read(ScreenReplica& replica, const uint8_t* data, uint64_t length, uint64_t maxLength,
                                 uint64_t budget);
  [[nodiscard]] static bool decodeCells(const uint8_t* data, uint64_t length, uint64_t firstLineNumber,
                                        bool countDown, const CheckpointLimits& limits,
                                        std::vector<CheckpointLine>& lines);
  [[nodiscard]] static bool readSizedTextRuns(ByteReader& reader, std::span<CheckpointLine> lines);

  // --- Restoring (line_restore.cpp) ---
  // Appends the line's rows to the terminal's scrollback at `width` columns;
  // the rows appended.
  static int applyLine(Terminal& terminal, const CheckpointLine& line, int32_t width, bool continues);
};

// The digest extended by the sized text a line shows.
[[nodiscard]] uint64_t extendLineDigest(uint64_t digest, std::span<const SizedTextEntry> entries);
// The lineDigest of a logical line extended by its sized text.
[[nodiscard]] LineDigest logicalLineDigest(const Terminal& terminal, const LogicalLine& line);
// The same with reused tables of that terminal (see computeLineDigest).
[[nodiscard]] LineDigest logicalLineDigest(CheckpointTables& tables, const Terminal& terminal, const LogicalLine& line);
// Brings the cached digest of the unfinished last line up to date.
void tailLineDigest(TailLineDigestCache& cache, Terminal& terminal, uint32_t callerWord, uint64_t callerValue);

// Appends the buffered row (continuing onto the next row or not) to the
// terminal's scrollback and empties the buffer.
void appendRestoredRow(Terminal& terminal, RestoredRows& rows, bool continues);

}  // namespace talvenrik
