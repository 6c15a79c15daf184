// The line and region encoders: scrollback lines as the compact line
// encoding with their tables, cut to a byte budget.

#include <xxhash.h>

#include <algorithm>

#include "terminal/codec/screen_checkpoint.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// Styles, links, clusters and lines each lead with one count, and five bytes allowed for each
// makes 4 * 5 = 20.
constexpr uint64_t kRegionFrameBytes = 20;  // the four count varints
// Line index, column and code point count at five bytes each, plus the two-byte text index: 3 * 5
// + 2 = 17.
constexpr uint64_t kRunFixedBytes = 17;
constexpr uint64_t kRegionUpdateSizedRunsBytes = 5;

uint64_t linkEstimate(const CheckpointLink& link) { return link.idText.size() + link.uri.size() + 12; }
// Five bytes for each code point, five for their count and two for the cluster number, so three
// code points are charged 22.
uint64_t clusterEstimate(uint64_t codePoints) { return 5 * codePoints + 7; }

// The entry walk shared by both encoders; `resolveCluster(cell, r)` and
// `resolveLink(l)` add a reference the tables do not know yet and return its
// number, or 0.
template <class ResolveCluster, class ResolveLink>
bool encodeWith(const Cell* cells, size_t count, CheckpointTables& tables, ByteWriter& writer,
                ResolveCluster&& resolveCluster, ResolveLink&& resolveLink) {
  const int32_t kept = keptCellCount(cells, static_cast<int32_t>(std::min<size_t>(count, INT32_MAX)));
  const bool walked = walkRowEntries(cells, kept, tables.runs, [&](const Cell& cell, RowEntryValues& values) {
    if (const uint16_t r = cell.extraId(); r != 0) values.cluster = resolveCluster(cell, r);
    values.style = tables.styleIndex(cell);
    if (const uint16_t l = cell.linkId; l != 0) {
      const std::optional<uint32_t> place = tables.linkPlace(l);
      // Places count from zero but a cell's reference counts from one, because 0 stands for no
      // link; the first link in the table is written as 1.
      values.link = place ? *place + 1 : resolveLink(l);
    }
    return true;
  });
  // A failed walk has written nothing, yet may have added styles, links or clusters to the tables;
  // undoing that is left to the caller, as encodeRegion does with its mark.
  if (!walked) return false;
  tables.runs.write(writer, static_cast<uint64_t>(kept));
  return true;
}

// The field order is the one readSizedTextRuns expects, and callers leave the section out when
// there are no runs because that reader refuses a count of zero.
void putSizedRuns(ByteWriter& writer, const RegionSizedRuns& sized) {
  writer.putVarint(sized.runs.size());
  for (const RegionSizedRun& run : sized.runs) {
    writer.putVarint(run.lineIndex);
    writer.putVarint(run.column);
    writer.putU16(run.textIndex);
    writer.putVarint(run.count);
    for (uint64_t i = 0; i < run.count; ++i) writer.putVarint(run.codePoints[i]);
  }
}

uint64_t sizedRunsCost(const RegionSizedRuns& sized) {
  return sized.runs.empty() ? 0 : sized.estimate + kRegionUpdateSizedRunsBytes;
}

// Collects the sized-text runs of a line's cells, spacers included in the
// column count.
void collectSizedRuns(const Terminal& terminal, const LogicalLine& line, uint64_t lineIndex,
                      RegionSizedRuns& sized) {
  for (size_t p = 0; p < line.cells.size(); ++p) {
    const Cell& cell = line.cells[p];
    const CodePointSpan text = cellExtraText(&terminal.textSizeSlots, terminal.codepointStrings, cell);
    if (text.count == 0) continue;
    sized.runs.push_back({lineIndex, static_cast<uint32_t>(p), cell.extraId(), text.codePoints, text.count});
    sized.estimate += 5 * text.count + kRunFixedBytes;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

uint32_t CheckpointTables::styleIndex(const Cell& cell) {
  // Neighbouring cells often share a style, so the last answer is tried before hashing.
  if (lastStyle_ < styles.size() && styles[lastStyle_].sameAs(cell)) return lastStyle_;
  const CellStyle style = CellStyle::of(cell);
  const uint64_t hash = XXH3_64bits(style.bytes, kCellStyleSize);
  const auto [first, last] = styleByHash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (styles[it->second] == style) return lastStyle_ = it->second;
  }
  const auto index = static_cast<uint32_t>(styles.size());
  styles.push_back(style);
  styleByHash_.emplace(hash, index);
  estimate += kCellStyleSize;
  return lastStyle_ = index;
}

std::optional<uint32_t> CheckpointTables::linkPlace(uint16_t key) const {
  const auto found = linkByKey_.find(key);
  if (found == linkByKey_.end()) return std::nullopt;
  return found->second;
}

std::optional<uint32_t> CheckpointTables::clusterPlace(uint16_t key) const {
  const auto found = clusterByKey_.find(key);
  if (found == clusterByKey_.end()) return std::nullopt;
  return found->second;
}

// The caller must have found linkPlace empty for this key: a second add would leave the map at the
// first place while the lists still grew.
void CheckpointTables::addLink(uint16_t key, CheckpointLink link) {
  estimate += linkEstimate(link);
  linkByKey_.emplace(key, static_cast<uint32_t>(links.size()));
  linkKeys.push_back(key);
  links.push_back(std::move(link));
}

// The key is what cells refer to in the source and serves for lookup, while the number is what the
// encoding carries for the cluster. The two may differ when a decoded line is encoded again.
void CheckpointTables::addCluster(uint16_t key, uint16_t number, std::vector<uint32_t> codePoints) {
  estimate += clusterEstimate(codePoints.size());
  clusterByKey_.emplace(key, static_cast<uint32_t>(clusterKeys.size()));
  clusterKeys.push_back(key);
  clusterNumbers.push_back(number);
  clusterCodePoints.push_back(std::move(codePoints));
}

// Takes the tables back to a mark, so that a refused line leaves no entries behind. The maps are
// cleaned before the lists shrink, since the hashes and keys to erase are taken from the entries
// about to go.
void CheckpointTables::rollBack(const Mark& mark) {
  if (mark.styles == 0 && mark.links == 0 && mark.clusters == 0) {
    styleByHash_.clear();
    linkByKey_.clear();
    clusterByKey_.clear();
  }
  for (size_t i = std::min(mark.styles, styles.size()); i < styles.size(); ++i) {
    const auto [first, last] = styleByHash_.equal_range(XXH3_64bits(styles[i].bytes, kCellStyleSize));
    for (auto it = first; it != last; ++it) {
      // A kept style may have the same hash, so the entry is erased by its index.
      if (it->second == i) {
        styleByHash_.erase(it);
        break;
      }
    }
  }
  for (size_t i = std::min(mark.links, links.size()); i < links.size(); ++i) linkByKey_.erase(linkKeys[i]);
  for (size_t i = std::min(mark.clusters, clusterKeys.size()); i < clusterKeys.size(); ++i) {
    clusterByKey_.erase(clusterKeys[i]);
  }
  styles.resize(mark.styles);
  links.resize(mark.links);
  linkKeys.resize(mark.links);
  clusterKeys.resize(mark.clusters);
  clusterNumbers.resize(mark.clusters);
  clusterCodePoints.resize(mark.clusters);
  estimate = mark.estimate;
  lastStyle_ = UINT32_MAX;
}

void ScreenCheckpoint::writeStyleTables(const CheckpointTables& tables, ByteWriter& writer, bool withIds) {
  writer.putVarint(tables.styles.size());
  for (const CellStyle& style : tables.styles) CellStyle::encode(writer, style);
  writer.putVarint(tables.links.size());
  for (const CheckpointLink& link : tables.links) {
    if (withIds) writer.putU16(link.id);
    writer.putString(link.idText);
    writer.putString(link.uri);
  }
  writer.putVarint(tables.clusterKeys.size());
  for (size_t i = 0; i < tables.clusterKeys.size(); ++i) {
    if (withIds) writer.putU16(tables.clusterNumbers[i]);
    writer.putVarint(tables.clusterCodePoints[i].size());
    for (const uint32_t cp : tables.clusterCodePoints[i]) writer.putVarint(cp);
  }
}

// ---------------------------------------------------------------------------
// Lines

bool ScreenCheckpoint::encodeLine(const Cell* cells, size_t count, CheckpointTables& tables, ByteWriter& writer) {
  // The tables must have been built from a terminal, since it supplies the clusters, links and
  // sized text.
  const Terminal& terminal = *tables.terminal;
  return encodeWith(
      cells, count, tables, writer,
      [&](const Cell& cell, uint16_t r) -> uint64_t {
        // A cell of a sized string names a CodepointStringTable text, not a
        // cluster, whatever clusters the region met before.
        if (cellTextSizeState(&terminal.textSizeSlots, cell) != 0) return 0;
        if (const std::optional<uint32_t> place = tables.clusterPlace(r)) return *place + 1;
        const ClusterEntry* entry = terminal.clusterTable.find(r);
        if (entry == nullptr || entry->length == 0) return 0;
        const size_t n = std::min<size_t>(entry->length, kClusterMaxCodePoints);
        tables.addCluster(r, r, std::vector<uint32_t>(entry->codePoints, entry->codePoints + n));
        return tables.clusterKeys.size();
      },
      [&](uint16_t l) -> uint64_t {
        std::optional<CheckpointLink> link = terminal.findHyperlink(l);
        if (!link) return 0;
        tables.addLink(l, std::move(*link));
        return tables.links.size();
      });
}

// Does the work of encodeLine for cells that were decoded before: their references are positions,
// counted from one, in the decoded tables and not ids of a terminal.
bool ScreenCheckpoint::encodeLineForRecord(const Cell* cells, size_t count, CheckpointTables& tables,
                                           ByteWriter& writer) {
  const DecodedLineTables& source = tables.decoded;
  return encodeWith(
      cells, count, tables, writer,
      [&](const Cell&, uint16_t r) -> uint64_t {
        if (const std::optional<uint32_t> place = tables.clusterPlace(r)) return *place + 1;
        // encodeWith passes r only when it is not 0, so r - 1 can't wrap; a reference past the
        // table becomes 0.
        if (r > source.clusterCodePoints.size() || source.clusterCodePoints[r - 1].empty()) return 0;
        const uint16_t number = r <= source.clusterNumbers.size() ? source.clusterNumbers[r - 1] : 0;
        tables.addCluster(r, number, source.clusterCodePoints[r - 1]);
        return tables.clusterKeys.size();
      },
      [&](uint16_t l) -> uint64_t {
        if (l > source.links.size()) return 0;
        tables.addLink(l, source.links[l - 1]);
        return tables.links.size();
      });
}

// A record is four header bytes, the encoded cells and an eight-byte digest. On failure the output
// is cut back to its old length, but entries added to the tables stay until the caller rolls them
// back.
bool ScreenCheckpoint::encodeLineRecord(const Terminal& terminal, const LogicalLine& line, CheckpointTables& tables,
                                        std::vector<uint8_t>& out) {
  const LineDigest digest = computeLineDigest(terminal, line.cells.data(), line.cells.size(), line.rowAttributes);
  if (!digest.ok) return false;
  const size_t before = out.size();
  ByteWriter writer{out};
  writer.putU8(line.flags);
  writer.putU8(line.rowAttributes);
  writer.putU8(0);
  writer.putU8(line.firstRowAttributes);
  if (!encodeLine(line.cells.data(), line.cells.size(), tables, writer)) {
    out.resize(before);
    return false;
  }
  writer.putU64(digest.digest);
  return true;
}

// Encodes one logical line, which may be spread over several held rows. The sized runs are filed
// under lineIndex, the line's position in the region, and are collected last so that a failed
// record adds none.
bool ScreenCheckpoint::encodeHistoryLine(Terminal& terminal, uint64_t absoluteLine, uint64_t lineIndex,
                                         CheckpointTables& tables, RegionSizedRuns& sizedRuns,
                                         std::vector<uint8_t>& out) {
  if (!terminal.scrollback || absoluteLine < terminal.firstAbsoluteLine) return false;
  const LineSpan span = terminal.scrollback->indexOfAbsoluteLine(absoluteLine);
  if (!span.found()) return false;
  const LogicalLine line = collectLogicalLine(terminal, span.index, span.count);
  if (!line.ok || !encodeLineRecord(terminal, line, tables, out)) return false;
  collectSizedRuns(terminal, line, lineIndex, sizedRuns);
  return true;
}

// ---------------------------------------------------------------------------
// Regions

uint64_t ScreenCheckpoint::encodeRegion(RegionEncodeCache& cache, Terminal& terminal, uint64_t from, uint64_t to,
                                        uint8_t direction, uint64_t budget, std::vector<uint8_t>& out) {
  // The cached bytes hold a whole range read upwards, so they answer just that range in that
  // direction, and when the budget has room for them; a lineCount of 0 marks the cache as empty.
  if (direction == kRegionUpwards && cache.lineCount != 0 && from == cache.firstLine && to == cache.endLine &&
      budget >= cache.bytes.size()) {
    out.insert(out.end(), cache.bytes.begin(), cache.bytes.end());
    return cache.lineCount;
  }
  uint64_t lo = terminal.firstAbsoluteLine;
  uint64_t hi = lo;
  if (const Scrollback* held = terminal.scrollback.get()) {
    hi = held->nextAbsoluteLine;
    lo = held->lineCount > 0 ? std::min(held->firstAbsoluteLine + (held->headContinues ? 1 : 0), hi) : hi;
  }
  from = std::max(from, lo);
  to = std::min(to, hi);
  if (from >= to) return 0;

  CheckpointTables tables(terminal);
  RegionSizedRuns sized;
  std::vector<uint8_t> lines;
  uint64_t accepted = 0;
  for (uint64_t k = 0; k < to - from && k < kRegionMaxLines; ++k) {
    const uint64_t absolute = direction == kRegionUpwards ? from + k : to - 1 - k;
    const CheckpointTables::Mark mark = tables.mark();
    const size_t runMark = sized.runs.size();
    const uint64_t runEstimate = sized.estimate;
    const size_t lineMark = lines.size();
    const bool encoded = encodeHistoryLine(terminal, absolute, k, tables, sized, lines);
    // The size is an estimate that allows for the tables and runs along with the lines. The first
    // line that fails or doesn't fit ends the region, which keeps its lines consecutive, and what
    // it added is undone so that the tables don't carry entries no line uses.
    if (!encoded || lines.size() + tables.estimate + sizedRunsCost(sized) + kRegionFrameBytes > budget) {
      lines.resize(lineMark);
      sized.runs.resize(runMark);
      sized.estimate = runEstimate;
      tables.rollBack(mark);
      break;
    }
    ++accepted;
  }
  if (accepted == 0) return 0;
  ByteWriter writer{out};
  // The tables come first in the output but are complete only after the last line, which is why
  // the lines were gathered in a buffer of their own.
  writeStyleTables(tables, writer, true);
  writer.putVarint(accepted);
  writer.putRaw(lines);
  if (!sized.runs.empty()) putSizedRuns(writer, sized);
  return accepted;
}

bool ScreenCheckpoint::encodeRegionUpdate(RegionEncodeCache& cache, Terminal& terminal, uint64_t budget,
                                          std::vector<uint8_t>& out) {
  LogicalLine line;
  if (cache.trailingLine != 0) {
    if (std::optional<LogicalLine> tail = collectTailLine(terminal)) line = std::move(*tail);
  }
  // With no tail cells the update is an empty line flagged as continuing.
  if (line.cells.empty()) {
    line = LogicalLine{};
    line.flags = kLineContinues;
    line.ok = true;
  }
  CheckpointTables tables(terminal);
  std::vector<uint8_t> record;
  if (!encodeLineRecord(terminal, line, tables, record)) return false;
  RegionSizedRuns sized;
  collectSizedRuns(terminal, line, 0, sized);
  if (record.size() + tables.estimate + sizedRunsCost(sized) + kRegionFrameBytes > budget) return false;
  ByteWriter writer{out};
  writeStyleTables(tables, writer, true);
  writer.putVarint(1);
  writer.putRaw(record);
  if (!sized.runs.empty()) putSizedRuns(writer, sized);
  return true;
}

// Encodes a range upwards and remembers it. Passing itself as the cache lets encodeRegion return
// the stored bytes when the same range is asked for again.
uint64_t RegionEncodeCache::encode(Terminal& terminal, uint64_t from, uint64_t to) {
  constexpr uint64_t kRegionBudget = 65535;
  std::vector<uint8_t> region;
  const uint64_t count =
      ScreenCheckpoint::encodeRegion(*this, terminal, from, to, kRegionUpwards, kRegionBudget, region);
  // Only a whole range is kept: a cut one would answer a later request for
  // that range with fewer lines than its encoder could now give.
  if (count == 0 || from > to || count != to - from) {
    lineCount = 0;
    return count;
  }
  firstLine = from;
  endLine = to;
  bytes = std::move(region);
  lineCount = count;
  return count;
}

}  // namespace talvenrik
