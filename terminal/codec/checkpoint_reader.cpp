// The strict reader of screen checkpoints and of single blocks. Every count
// is bounded by its limit and by the bytes left before anything is reserved,
// every line is re-encoded and checked against its stored digest, and a
// failed read hands nothing out.

#include <algorithm>
#include <cstring>

#include "terminal/codec/screen_checkpoint.h"

namespace talvenrik {

namespace {

constexpr uint8_t kMagic[4] = {'S', 'C', 'H', '1'};
constexpr uint64_t kMaxBlock = 0x400000;
constexpr uint64_t kMaxStyles = 0xffff;
constexpr uint64_t kMaxTableLinks = 4096;
constexpr uint64_t kMaxTableClusters = 4096;
constexpr uint64_t kMaxClusterCodePoints = 16;
constexpr uint64_t kMaxLinkText = 0x400000;
constexpr uint64_t kMinLineBytes = 18;
constexpr uint64_t kMaxSizedRuns = 0x7fff;
constexpr uint64_t kMaxSizedRunColumn = 0x4000;
constexpr uint64_t kMaxSizedRunCodePoints = 4096;
constexpr uint64_t kMaxSizedCodePoints = 0x40000;
constexpr uint64_t kLineBaseCost = 144;

// Surrogates are no characters of their own, so 0xd7ff and 0xe000 pass and what lies between them
// does not.
bool isValidCodePoint(uint64_t cp) { return cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff); }

// The block's tables, as read.
struct BlockTables {
  std::vector<CellStyle> styles;
  std::vector<CheckpointLink> links;
  std::vector<std::vector<uint32_t>> clusterCodePoints;
  std::vector<uint16_t> clusterNumbers;
};

bool readTables(ByteReader& reader, BlockTables& tables) {
  const uint64_t styleCount = reader.readVarint();
  // Dividing the bytes left cannot overflow as multiplying the count could, and it bounds the
  // count before the resize.
  if (!reader.ok || styleCount > kMaxStyles || reader.remaining() / kCellStyleSize < styleCount) return false;
  tables.styles.resize(styleCount);
  for (CellStyle& style : tables.styles) {
    CellStyle::decode(style, reader);
    if (!reader.ok) return false;
  }
  const uint64_t linkCount = reader.readVarint();
  // A link takes at least four bytes: two for its id and one for the length of each string, even
  // when both are empty.
  if (!reader.ok || linkCount > kMaxTableLinks || reader.remaining() / 4 < linkCount) return false;
  tables.links.reserve(linkCount);
  for (uint64_t i = 0; i < linkCount; ++i) {
    CheckpointLink link;
    link.id = reader.readU16();
    const std::string_view idText = reader.readText(kMaxLinkText);
    const std::string_view uri = reader.readText(kMaxLinkText);
    if (!reader.ok || link.id == 0) return false;
    link.idText.assign(idText);
    link.uri.assign(uri);
    tables.links.push_back(std::move(link));
  }
  const uint64_t clusterCount = reader.readVarint();
  if (!reader.ok || clusterCount > kMaxTableClusters || reader.remaining() / 4 < clusterCount) return false;
  tables.clusterCodePoints.reserve(clusterCount);
  tables.clusterNumbers.reserve(clusterCount);
  for (uint64_t i = 0; i < clusterCount; ++i) {
    const uint16_t number = reader.readU16();
    const uint64_t n = reader.readVarint();
    if (!reader.ok || number == 0 || n < 1 || n > kMaxClusterCodePoints || n > reader.remaining()) return false;
    std::vector<uint32_t> codePoints(n);
    for (uint32_t& cp : codePoints) {
      const uint64_t value = reader.readVarint();
      if (!reader.ok || !isValidCodePoint(value)) return false;
      cp = static_cast<uint32_t>(value);
    }
    tables.clusterNumbers.push_back(number);
    tables.clusterCodePoints.push_back(std::move(codePoints));
  }
  return true;
}

// What a line is charged against the budget, from fixed weights and the lengths of its lists. An
// empty line costs 144, and one with 80 plain cells 144 + 32 * 80 = 2704.
uint64_t lineCost(const CheckpointLine& line) {
  uint64_t cost = kLineBaseCost + 32 * line.cells.size() + 72 * line.links.size() +
                  24 * line.clusterCodePoints.size() + 2 * line.clusterNumbers.size() +
                  32 * line.sizedTextRuns.size();
  for (const CheckpointLink& link : line.links) cost += link.idText.size() + link.uri.size();
  for (const auto& cluster : line.clusterCodePoints) cost += 4 * cluster.size();
  for (const SizedTextRun& run : line.sizedTextRuns) cost += 4 * run.codePoints.size();
  return cost;
}

}  // namespace

// Reads one block: tables, line count, lines, then the sized-run section if bytes remain. Lines
// are built in a list of their own and appended to the caller's at the end, so a refused block
// leaves that list unchanged.
bool ScreenCheckpoint::decodeCells(const uint8_t* data, uint64_t length, uint64_t firstLineNumber, bool countDown,
                                   const CheckpointLimits& limits, std::vector<CheckpointLine>& lines) {
  if (length > limits.maxBytes || (data == nullptr && length > 0)) return false;
  ByteReader reader(std::span<const uint8_t>(data, length));
  BlockTables tables;
  if (!readTables(reader, tables)) return false;
  const uint64_t lineCount = reader.readVarint();
  if (!reader.ok || lineCount > limits.maxLines || reader.remaining() / kMinLineBytes < lineCount) return false;
  // Counting down must not pass 0: a first number of 2 allows three lines, 2, 1 and 0, and refuses
  // four.
  if (countDown && lineCount != 0 && firstLineNumber < lineCount - 1) return false;

  const DecodedLineTables source{tables.links, tables.clusterCodePoints, tables.clusterNumbers};
  const uint64_t maxCells = std::min<uint64_t>(limits.maxCells, UINT32_MAX);
  std::vector<Cell> buffer(lineCount == 0 ? 0 : maxCells, defaultBlankCell);
  LineDecodeScratch scratch;
  CheckpointTables own(source);  // each line's own tables, reused
  std::vector<CheckpointLine> decoded;
  decoded.reserve(lineCount);
  for (uint64_t k = 0; k < lineCount; ++k) {
    CheckpointLine line;
    line.lineNumber = countDown ? firstLineNumber - k : firstLineNumber + k;
    line.flags = reader.readU8();
    line.rowAttributes = reader.readU8();
    const uint8_t reserved = reader.readU8();
    line.firstRowAttributes = reader.readU8();
    if (!reader.ok || line.flags > 3 || reserved > 1) return false;
    uint64_t kept = 0;
    if (!decodeRowCells(reader, tables.styles.data(), tables.styles.size(), buffer.data(), maxCells, scratch, kept)) {
      return false;
    }
    if (reserved == 1) return false;
    line.digest = reader.readU64();
    if (!reader.ok) return false;
    // Trailing default cells are no part of a line.
    while (kept > 0 && buffer[kept - 1] == defaultBlankCell) --kept;
    for (uint64_t i = 0; i < kept; ++i) {
      const Cell& cell = buffer[i];
      // References count from one, so a number equal to the table size names the last entry and 0
      // names none.
      if (cell.linkId > tables.links.size() || cell.extraId() > tables.clusterCodePoints.size()) return false;
    }
    own.reset();
    // Computing the digest also fills own with the links and clusters this line uses, in the order
    // they are met, which the renumbering below relies on.
    const LineDigest digest = recordLineDigest(buffer.data(), kept, line.rowAttributes, own);
    if (!digest.ok || digest.digest != line.digest) return false;
    // The line keeps only its own links and clusters, renumbered by first use.
    line.cells.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept));
    // If a line uses the block's link 7 and then its link 3, its cells end up with 1 and 2 and it
    // holds those two links alone.
    for (Cell& cell : line.cells) {
      if (cell.linkId != 0) {
        const std::optional<uint32_t> place = own.linkPlace(cell.linkId);
        cell.linkId = place ? static_cast<uint16_t>(*place + 1) : 0;
      }
      if (const uint16_t r = cell.extraId(); r != 0) {
        const std::optional<uint32_t> place = own.clusterPlace(r);
        cell.setExtraId(place ? static_cast<uint16_t>(*place + 1) : 0);
      }
    }
    line.links = own.links;
    line.clusterCodePoints = own.clusterCodePoints;
    line.clusterNumbers = own.clusterNumbers;
    decoded.push_back(std::move(line));
  }
  if (reader.remaining() > 0) {
    if (!readSizedTextRuns(reader, decoded) || reader.remaining() != 0) return false;
  }
  lines.insert(lines.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
  return true;
}

// Attaches sized text to lines already decoded. Runs are pushed as they are read, so after a
// failure the lines may hold some of them; decodeCells then discards its whole list.
bool ScreenCheckpoint::readSizedTextRuns(ByteReader& reader, std::span<CheckpointLine> lines) {
  // The section is there only when it holds runs: an empty one would give
  // a block two encodings.
  const uint64_t count = reader.readVarint();
  // Five is the least a run's fixed fields take: one byte each for line, column and count, and two
  // for the text index.
  if (!reader.ok || count == 0 || count > kMaxSizedRuns || reader.remaining() / 5 < count) return false;
  uint64_t total = 0;
  bool first = true;
  uint64_t previousLine = 0;
  uint64_t previousColumn = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t lineIndex = reader.readVarint();
    const uint64_t column = reader.readVarint();
    const uint16_t textIndex = reader.readU16();
    const uint64_t n = reader.readVarint();
    // The cells were trimmed of trailing defaults before this, so a column in the dropped part is
    // refused.
    if (!reader.ok || lineIndex >= lines.size() || column > kMaxSizedRunColumn ||
        column >= lines[lineIndex].cells.size() || textIndex == 0 || textIndex > kMaxSizedRuns || n < 1 ||
        n > kMaxSizedRunCodePoints || n > reader.remaining()) {
      return false;
    }
    if (!first && (lineIndex < previousLine || (lineIndex == previousLine && column <= previousColumn))) return false;
    first = false;
    previousLine = lineIndex;
    previousColumn = column;
    // Every sized cell but a spacer may carry a run: a one-cell string has
    // no wide lead bit.
    const Cell& cell = lines[lineIndex].cells[column];
    if (cell.textSizeSlot() == 0 || (cell.flags & CellFlag::WideTail) != 0) return false;
    if (n > kMaxSizedCodePoints - total) return false;
    total += n;
    SizedTextRun run;
    run.column = static_cast<uint32_t>(column);
    run.textIndex = textIndex;
    run.codePoints.resize(n);
    for (uint32_t& cp : run.codePoints) {
      const uint64_t value = reader.readVarint();
      if (!reader.ok || !isValidCodePoint(value)) return false;
      cp = static_cast<uint32_t>(value);
    }
    lines[lineIndex].sizedTextRuns.push_back(std::move(run));
  }
  return true;
}

// Reads a whole checkpoint into the replica, which supplies the expected identity and the limits.
// Records are decoded into local variables and moved over once the last check has passed, so a
// refused checkpoint leaves the replica as it was.
bool ScreenCheckpoint::read(ScreenReplica& replica, const uint8_t* data, uint64_t length, uint64_t maxLength,
                            uint64_t budget) {
  if (length > maxLength || length < 4 || data == nullptr || std::memcmp(data, kMagic, 4) != 0) return false;
  ByteReader reader(std::span<const uint8_t>(data, length));
  reader.pos = 4;
  uint64_t identity[4];
  for (uint64_t& word : identity) word = reader.readU64();
  const uint32_t generation = reader.readU32();
  const uint64_t firstLine = reader.readU64();
  const uint64_t liveLine = reader.readU64();
  const uint64_t extraLine = reader.readU64();
  const uint32_t recordCount = reader.readU32();
  // One record beyond maxRecords is allowed for the live line. The largest possible maxRecords is
  // refused, as adding one to it would wrap to 0.
  if (!reader.ok || std::memcmp(identity, replica.identity, sizeof identity) != 0 || generation == 0 ||
      liveLine < firstLine || liveLine < extraLine || recordCount > replica.maxRecords + 1 ||
      replica.maxRecords == UINT64_MAX) {
    return false;
  }

  std::map<uint64_t, CheckpointLine> history;
  CheckpointLine live;
  bool hasLive = false;
  // History records come newest first: each key must lie below the one before, starting from
  // liveLine, which also rules out duplicates. With liveLine 50, keys 49 and 40 pass but a
  // following 45 does not.
  uint64_t keyBound = liveLine;
  uint64_t left = budget;
  uint64_t accounted = 0;
  // Each record is a block of exactly one line; the limit refuses more and the size test below
  // refuses none.
  const CheckpointLimits limits{1, kLogicalLineCells, kMaxBlock};
  for (uint32_t i = 0; i < recordCount; ++i) {
    const uint8_t kind = reader.readU8();
    const uint64_t key = reader.readU64();
    const uint64_t blockLength = reader.readVarint();
    if (!reader.ok || blockLength > kMaxBlock || blockLength > reader.remaining()) return false;
    if (kind > 1 || key < firstLine) return false;
    // The live line may be absent, but when present it is the first record and its key is
    // liveLine.
    if (kind == 1 && (i != 0 || key != liveLine)) return false;
    if (kind == 0 && key >= keyBound) return false;
    std::vector<CheckpointLine> lines;
    if (!decodeCells(data + reader.pos, blockLength, key, false, limits, lines)) return false;
    // decodeCells works on its own reader and accepts a block only when it is used up, so the
    // position moves by the full length.
    reader.pos += blockLength;
    // The continues flag must agree with the kind: a live line is still open and a history line is
    // finished.
    if (lines.size() != 1 || ((lines[0].flags & kLineContinues) != 0) != (kind == 1)) return false;
    const uint64_t cost = lineCost(lines[0]);
    if (left < kLineBaseCost || cost > left) return false;
    left -= cost;
    accounted += cost;
    if (kind == 1) {
      live = std::move(lines[0]);
      hasLive = true;
    } else {
      history.emplace(key, std::move(lines[0]));
      keyBound = key;
    }
  }
  // recordCount allowed one extra, so history is counted again here: with maxRecords 10, eleven
  // records pass this test if the first is live.
  if (reader.remaining() != 0 || history.size() > replica.maxRecords || accounted > replica.maxBytes) return false;

  std::memcpy(replica.identity, identity, sizeof identity);
  replica.generation = generation;
  replica.usedBytes = accounted;
  replica.firstLine = firstLine;
  replica.liveLine = liveLine;
  replica.extraLine = extraLine;
  replica.history = std::move(history);
  replica.pending.clear();
  replica.live = hasLive ? std::move(live) : CheckpointLine{};
  replica.hasLive = hasLive;
  return true;
}

}  // namespace talvenrik
