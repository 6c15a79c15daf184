// Pane frames: a binding follows its pane as a chain of differences on top
// of the last checkpoint, or gets change hints only.

#include <algorithm>
#include <cstring>

#include "protocol/attachment.h"
#include "protocol/pane_updates/pane_frame_records.h"
#include "terminal/codec/state_digests.h"
#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/cell_rows.h"

namespace talvenrik {

namespace {

using namespace pane_frame_records;

// Bounds the search in detectScroll to at most 64 rows either way, which is 128 passes over the
// screen.
constexpr int32_t kScrollReach = 64;
// Unchanged cells that end a run of changed ones.
constexpr int32_t kRunGap = 8;
// A larger payload is dropped and the pane goes as a checkpoint instead.
constexpr uint64_t kFramePayloadLimit = 65535;

// These are bits of clientCapabilities; a client without them gets changed rows whole.
constexpr uint32_t kTakesCellRuns = 2;
constexpr uint32_t kTakesScrolls = 4;

// The summary of what the pane's capture holds now: what a client holds
// once the frame built from it is applied.
SnapshotSummary currentSummary(const TerminalSnapshot& snapshot, const Terminal& terminal) {
  SnapshotSummary summary;
  // Counts are enough for the tables: sendPaneFrame sends the entries from the base's count
  // upwards, and goes over to a checkpoint when the generation differs.
  summary.styleGeneration = snapshot.styleTable.generation;
  summary.styleCount = snapshot.styleTable.styles.size();
  summary.linkPairCount = snapshot.styleTable.links.size();
  summary.clusterHashCount = snapshot.styleTable.clusterDigests.size();
  summary.alternate = snapshot.alternate ? 1 : 0;
  summary.columns = static_cast<uint32_t>(snapshot.columns);
  summary.primaryRowHashes = snapshot.screens[0].rowHashes();
  summary.alternateRowHashes = snapshot.screens[1].rowHashes();
  summary.sectionHashes = snapshot.sectionHashes;
  // By placement serial, as the snapshot keys block contents.
  summary.blockIds = collectPlacedBlockSerials(terminal.placedBlocks[0], terminal.placedBlocks[1]);
  return summary;
}

// Whether every frame in flight left the client with the same geometry and
// the same hash at `at` of `pick`'s list as the acknowledged frame.
template <typename Pick>
bool sameInFlight(const std::vector<ClientFrameState::FrameRecord>& frames, const SnapshotSummary& acked,
                  size_t at, Pick pick) {
  // With no frames in flight the answer is true. The index must be valid in the acknowledged list,
  // which holds for settleAckedBase because it walks a copy of that list.
  for (const ClientFrameState::FrameRecord& f : frames) {
    const SnapshotSummary& s = f.summary;
    // With another geometry or style generation the same index need not mean the same content, so
    // the frame counts as different.
    if (s.styleGeneration != acked.styleGeneration || s.columns != acked.columns ||
        s.primaryRowHashes.size() != acked.primaryRowHashes.size() ||
        s.alternateRowHashes.size() != acked.alternateRowHashes.size()) {
      return false;
    }
    const auto& list = pick(s);
    if (at >= list.size() || list[at] != pick(acked)[at]) return false;
  }
  return true;
}

// The acknowledged base as the client may hold it: a row or section that a
// frame in flight may have changed is marked different from the current
// one, so it goes again whichever of those frames arrived.
void settleAckedBase(SnapshotSummary& base, const SnapshotSummary& acked, const TerminalSnapshot& now,
                     const std::vector<ClientFrameState::FrameRecord>& frames) {
  // The complement can never equal the current hash, so the row is sure to be sent. If the
  // acknowledged frame had A, one in flight has B and the screen shows A again, the client may
  // hold B, and the row goes although the base looks equal. The loop stops at the shorter list
  // because sizes are checked only later.
  const auto settle = [&](std::vector<uint64_t>& hashes, const std::vector<uint64_t>& current, auto pick) {
    for (size_t i = 0; i < hashes.size() && i < current.size(); ++i) {
      if (hashes[i] != current[i] || !sameInFlight(frames, acked, i, pick)) hashes[i] = ~current[i];
    }
  };
  settle(base.primaryRowHashes, now.screens[0].rowHashes(),
         [](const SnapshotSummary& s) -> const std::vector<uint64_t>& { return s.primaryRowHashes; });
  settle(base.alternateRowHashes, now.screens[1].rowHashes(),
         [](const SnapshotSummary& s) -> const std::vector<uint64_t>& { return s.alternateRowHashes; });
  for (size_t i = 0; i < base.sectionHashes.size(); ++i) {
    const uint64_t current = now.sectionHashes[i];
    bool same = base.sectionHashes[i] == current;
    for (const ClientFrameState::FrameRecord& f : frames) {
      if (!same) break;
      same = f.summary.styleGeneration == acked.styleGeneration && f.summary.columns == acked.columns &&
             f.summary.primaryRowHashes.size() == acked.primaryRowHashes.size() &&
             f.summary.alternateRowHashes.size() == acked.alternateRowHashes.size() &&
             f.summary.sectionHashes[i] == acked.sectionHashes[i];
    }
    if (!same) base.sectionHashes[i] = ~current;
  }
}

// The range includes both ends, and an offset of 0 means no scroll.
struct Scroll {
  int32_t first = 0;
  int32_t last = -1;
  int32_t offset = 0;
  [[nodiscard]] bool found() const { return offset != 0; }
  [[nodiscard]] bool covers(int32_t row) const { return found() && row >= first && row <= last; }
};

// The offset whose rows, read from the base shifted by it, match the most
// consecutive rows that changed.
Scroll detectScroll(const std::vector<uint64_t>& current, const std::vector<uint64_t>& base) {
  // An offset k means that row l now holds what row l + k held. With base A B C D and current B C
  // D E, k = 1 matches rows 0 to 2, and the range becomes 0 to 3. The base must have as many rows
  // as the current list.
  const auto rows = static_cast<int32_t>(current.size());
  const int32_t reach = std::min(rows - 1, kScrollReach);
  Scroll best;
  int32_t bestLength = 0;
  int32_t bestStart = 0;
  for (int32_t k = -reach; k <= reach; ++k) {
    if (k == 0) continue;
    int32_t length = 0;
    for (int32_t l = 0; l < rows; ++l) {
      const int32_t source = l + k;
      const bool matches = source >= 0 && source < rows && current[static_cast<size_t>(l)] ==
                                                                 base[static_cast<size_t>(source)] &&
                           current[static_cast<size_t>(l)] != base[static_cast<size_t>(l)];
      length = matches ? length + 1 : 0;
      // Only a longer match replaces the best one, so on a tie the lowest offset stays.
      if (length > bestLength) {
        bestLength = length;
        bestStart = l - length + 1;
        best.offset = k;
      }
    }
  }
  // A single matching row is no scroll. The result is a fresh value because best may already carry
  // an offset by now.
  if (bestLength < 2) return {};
  const int32_t end = bestStart + bestLength - 1;
  // The range is widened to cover the rows read from as well as the rows written to.
  best.first = std::min(bestStart, bestStart + best.offset);
  best.last = std::max(end, end + best.offset);
  return best;
}

// Moves the base's hashes as the client will move its rows.
void applyScroll(std::vector<uint64_t>& hashes, const Scroll& scroll) {
  // A row whose source lies outside the range gets 0 in place of a hash. With offset 1 and range 0
  // to 3, rows 0 to 2 take the hashes of rows 1 to 3, and row 3 gets 0 because its source would be
  // row 4.
  const auto take = [&](int32_t r) {
    const int32_t source = r + scroll.offset;
    hashes[static_cast<size_t>(r)] =
        source >= scroll.first && source <= scroll.last ? hashes[static_cast<size_t>(source)] : 0;
  };
  // The move is done in place, so the order matters: each source must be read before it is
  // overwritten. A positive offset reads from higher rows and goes upwards through the indices, a
  // negative one goes the other way.
  if (scroll.offset > 0) {
    for (int32_t r = scroll.first; r <= scroll.last; ++r) take(r);
  } else {
    for (int32_t r = scroll.last; r >= scroll.first; --r) take(r);
  }
}

bool isWide(const Cell& cell) { return (cell.flags & CellFlag::WideLead) != 0; }

// The runs of changed cells between two versions of a row: a run goes on
// across fewer than kRunGap unchanged cells and takes in the other half of
// a wide character at either end.
void changedRuns(const std::vector<Cell>& before, const std::vector<Cell>& after,
                 std::vector<std::pair<int32_t, int32_t>>& runs) {
  // Both versions must have the same number of cells, which sendPaneFrame checks before the call.
  // Runs come out in ascending order with both ends included.
  runs.clear();
  const auto n = static_cast<int32_t>(after.size());
  const auto differs = [&](int32_t i) {
    return std::memcmp(&before[static_cast<size_t>(i)], &after[static_cast<size_t>(i)], sizeof(Cell)) != 0;
  };
  const auto wideAt = [&](int32_t i) {
    return isWide(before[static_cast<size_t>(i)]) || isWide(after[static_cast<size_t>(i)]);
  };
  int32_t i = 0;
  while (i < n) {
    if (!differs(i)) {
      ++i;
      continue;
    }
    int32_t first = i;
    int32_t last = i;
    int32_t gap = 0;
    // Changes at cells 3 and 11 have 7 unchanged cells between them and form one run; changes at 3
    // and 12 have 8 and form two.
    for (int32_t j = i + 1; j < n && gap < kRunGap; ++j) {
      if (differs(j)) {
        last = j;
        gap = 0;
      } else {
        ++gap;
      }
    }
    i = last + 1;
    // If the cell to the left leads a wide character, the run began at its second half and moves
    // back by one. If the last cell is such a lead, the run takes in the second half after it.
    // Either version of the row counts, since a change can also break up a wide character.
    if (first > 0 && wideAt(first - 1)) --first;
    if (last + 1 < n && wideAt(last)) ++last;
    if (!runs.empty() && first <= runs.back().second) {
      runs.back().second = std::max(runs.back().second, last);
    } else {
      runs.emplace_back(first, last);
    }
    // The run may have grown by a cell at its end, and the scan must not start inside it.
    i = std::max(i, last + 1);
  }
}

// Effects in the log that no batch has taken yet.
bool effectsWaiting(const PaneBinding& bound) {
  // A pending batch counts as taken up to its last sequence; without one the cursor decides.
  const uint64_t taken = bound.effectBatch.pending ? bound.effectBatch.lastSequence : bound.effectCursor;
  return bound.pane->effectLog.lastSequence > taken;
}

}  // namespace

// Cheap checks come first, then the choice of a base, the rows and tables that differ from it, and
// the size and pacer checks; only then does anything go out. Whatever a frame cannot express is
// left to sendPaneState. The second value of the result is true when the pacer refused, and the
// bytes of a checkpoint are not reported.
SendResult Attachment::sendPaneFrame(PaneBinding& bound, uint64_t now) {
  if (bound.pane == nullptr) return {};
  PaneState& pane = *bound.pane;
  const uint32_t ref = bound.number;
  if (bound.subscription == 1) {
    // One hint is out at a time: the flag set below blocks another until it is cleared.
    if (bound.hintTransferWaiting || bound.hintedGeneration >= pane.hintGeneration) return {};
    if (!pacer.allows(frameSize(ref, 0), now, pacedBytes())) {
      ++pacerRefusals;
      pacerBlocked = true;
      return {0, true};
    }
    const uint64_t bytes = sendFrame(kind(FrameKind::PaneChanged), ref, {});
    bound.hintTransferWaiting = true;
    ++hintsSent;
    return {bytes, false};
  }
  if (bound.subscription != 0) return {};
  if (pane.published == 0) return {};
  // Frames build on the checkpoint, so none is made while it is still queued.
  if (bound.stateTransfer.set && queue.hasBulkTransfer(bound.stateTransfer.id)) return {};
  if (bound.needsPaneState) {
    // A withheld checkpoint is not tried again for the generation it was withheld at.
    if (!(bound.withheld && pane.frameGeneration == bound.withheldGeneration)) sendPaneState(bound, now);
    return {};
  }
  ClientFrameState* held = bound.clientState;
  if (held == nullptr) return {};
  uint64_t generation = pane.frameGeneration;
  const uint64_t sent = held->sentGeneration;
  // A client that skipped screens gets the effects that waited through them
  // coalesced. With none waiting there is nothing to coalesce: the flag
  // would otherwise stay up until the next effect, and drop a sound that
  // comes long after the client caught up.
  if (sent < generation && generation - sent != 1 && effectsWaiting(bound)) bound.coalesceEffects = true;
  if (sent >= generation && !bound.refreshNeeded) {
    // The generation belongs to the pane, so its other bindings see the new one too. If a later
    // check stops this call, the next one finds sent below generation and carries on without
    // opening another.
    if (!paneStatusChanged(bound)) return {};
    // A status change alone opens a generation of its own.
    generation = ++pane.frameGeneration;
    pane.generationTimes[generation % PaneState::kGenerationTimes] = now;
  }
  // Region chunks that have left the queue are forgotten; while one is still there, the frame
  // waits.
  std::erase_if(bound.regionChunkIds, [&](uint32_t id) { return !queue.hasBulkTransfer(id); });
  if (!bound.regionChunkIds.empty()) return {};
  // Half rate doubles the interval, so 16000 becomes 32000; the configured minimum then applies on
  // top for visibility 2. A binding that has sent nothing yet does not wait.
  uint64_t interval = clientFacts.batchIntervalMicros;
  if (clientFacts.halfRate == 1) interval *= 2;
  if (clientFacts.visibility == 2) interval = std::max(interval, sendConfig.minFrameInterval);
  if (bound.frameSent && now - bound.lastFrameMicros < interval) return {};
  // This spares the work of building a frame when there is no room at all. The real size is
  // checked once it is known.
  if (!pacer.hasRoom(now, pacedBytes())) {
    ++pacerRefusals;
    pacerBlocked = true;
    return {0, true};
  }
  // Without a published status no difference frame is made, so each new generation goes as a
  // checkpoint.
  if (pane.statusPublished == 0) {
    if (sent < generation) sendPaneState(bound, now);
    return {};
  }

  // The base: the acknowledged frame when frames may travel as datagrams
  // (losing one then breaks nothing), else the frame last sent.
  const bool ackedBase = sendConfig.datagramSize != 0 && !bound.checkpointAwaited && held->acked.has_value();
  uint64_t baseGeneration = 0;
  SnapshotSummary base;
  TerminalSnapshot& snapshot = pane.snapshot;
  if (ackedBase) {
    baseGeneration = held->acked->generation;
    // The client has already acknowledged this generation, so the wanted refresh is settled.
    if (baseGeneration >= generation) {
      bound.refreshNeeded = false;
      return {};
    }
    base = held->acked->summary;
    settleAckedBase(base, held->acked->summary, snapshot, held->framesInFlight);
  } else {
    // A frame of this binding is still queued. Waiting lets the next one cover all changes since
    // then, instead of piling up frames.
    if (queue.holdsFrame(kind(FrameKind::PaneFrame), ref)) return {};
    if (sent >= generation) {
      bound.refreshNeeded = false;
      return {};
    }
    baseGeneration = sent;
    base = held->sentSummary;
  }

  // A capture the base cannot be brought to by differences goes whole.
  const auto rowCount = static_cast<size_t>(std::max(snapshot.rows, 0));
  // The order of the tests matters: the terminal is checked for null before its cluster table is
  // used. The digests of new clusters are brought up to date last, and both the cluster records
  // and the summary below read them.
  if (!snapshot.valid || pane.terminal == nullptr || snapshot.styleTable.generation != base.styleGeneration ||
      static_cast<uint32_t>(snapshot.columns) != base.columns || base.primaryRowHashes.size() != rowCount ||
      base.alternateRowHashes.size() != rowCount || snapshot.screens[0].rows.size() != rowCount ||
      snapshot.screens[1].rows.size() != rowCount ||
      !snapshot.styleTable.hashNewClusters(pane.terminal->clusterTable)) {
    sendPaneState(bound, now);
    return {};
  }
  Terminal& terminal = *pane.terminal;
  // Runs and scrolls change what the client holds in place, so its exact rows must be known. On an
  // acknowledged base it may hold any of the frames in flight, and rows go whole.
  const bool runsAllowed = !ackedBase && (clientCapabilities & kTakesCellRuns) != 0;
  const bool scrollsAllowed = !ackedBase && (clientCapabilities & kTakesScrolls) != 0;
  const int activeScreen = snapshot.alternate ? 1 : 0;
  // These point into base itself, so applyScroll changes the hashes that the row loop compares
  // with.
  std::vector<uint64_t>* baseRows[2] = {&base.primaryRowHashes, &base.alternateRowHashes};

  Scroll scroll;
  // After a switch between screens the base's active rows belong to the other screen, so no scroll
  // is looked for.
  if (scrollsAllowed && base.alternate == (snapshot.alternate ? 1 : 0)) {
    scroll = detectScroll(snapshot.screens[activeScreen].rowHashes(), *baseRows[activeScreen]);
    if (scroll.found()) applyScroll(*baseRows[activeScreen], scroll);
  }

  // Rows first: their records decide whether a frame can be made at all.
  std::vector<uint8_t> rowRecords;
  ByteWriter rows{rowRecords};
  uint64_t recordCount = 0;
  uint64_t rowsCounted = 0;
  uint64_t runRowsCounted = 0;
  std::vector<std::pair<int32_t, int32_t>> runs;
  std::vector<uint8_t> runRecord;
  CellRowContext context{&terminal.clusterTable, &terminal.textSizeSlots, &terminal.codepointStrings,
                         terminal.linkRing(), &snapshot.styleTable, true, {}};
  for (const int screen : {activeScreen, 1 - activeScreen}) {
    const std::vector<SnapshotRow>& records = snapshot.screens[screen].rows;
    const std::vector<uint64_t>& baseHashes = *baseRows[screen];
    for (size_t r = 0; r < rowCount; ++r) {
      const SnapshotRow& row = records[r];
      if (row.hash == baseHashes[r]) continue;
      // A row record cannot carry such a row. Only a changed one forces a checkpoint, as equal
      // rows were skipped above.
      if (row.textSize) {
        sendPaneState(bound, now);
        return {};
      }
      ++rowsCounted;
      // The size of the whole-row record: its type byte, the row number and the row's bytes with
      // their length. Runs must beat it.
      const uint64_t wholeSize = 1 + varintSize(r) + textSize(row.bytes.size());
      bool asRuns = false;
      // Runs are built against previousCells, so those must be what the client holds: the previous
      // hash has to equal the base's. The line's other bytes must be unchanged because runs carry
      // cells only. Rows inside the scroll are left out, since the client's copy has moved by
      // then.
      if (runsAllowed && row.previousCells.size() == row.cells.size() && row.previousHash == baseHashes[r] &&
          row.previousLineBytes == row.lineBytes && !(screen == activeScreen && scroll.covers(static_cast<int32_t>(r)))) {
        changedRuns(row.previousCells, row.cells, runs);
        runRecord.clear();
        ByteWriter record{runRecord};
        record.putU8(kCellRunRecord);
        record.putU8(screen == activeScreen ? 0 : 1);
        record.putVarint(r);
        // The record names the row it starts from and the row it leads to, by hash.
        record.putU64(baseHashes[r]);
        record.putU64(row.hash);
        record.putVarint(runs.size());
        bool encoded = !runs.empty();
        for (const auto& [first, last] : runs) {
          if (!encoded) break;
          // Both ends belong to the run, so cells 3 to 10 make a count of 8.
          const int32_t count = last - first + 1;
          record.putU16(static_cast<uint16_t>(first));
          record.putU16(static_cast<uint16_t>(count));
          std::vector<uint8_t> cells;
          ByteWriter cellWriter{cells};
          // If any run cannot be encoded, the whole attempt is dropped and the row goes as its
          // full bytes.
          encoded = encodeCellRow(row.cells.data() + first, count, context, cellWriter);
          record.putBytes(cells);
        }
        asRuns = encoded && runRecord.size() < wholeSize;
      }
      // Every record written must be counted here or below, because the count goes out ahead of
      // the records.
      ++recordCount;
      if (asRuns) {
        ++runRowsCounted;
        rowRecords.insert(rowRecords.end(), runRecord.begin(), runRecord.end());
      } else {
        rows.putU8(screen == activeScreen ? kActiveRowRecord : kOtherRowRecord);
        rows.putVarint(r);
        rows.putBytes(row.bytes);
      }
    }
  }

  // Then the tables the rows name and the state around them.
  const StyleTable& styles = snapshot.styleTable;
  const PaneStatusRecord status = paneStatusFor(pane);
  const bool withStatus = (clientCapabilities & 8) != 0 && !(status == bound.statusSent);
  std::vector<uint8_t> payload;
  ByteWriter out{payload};
  out.putU8(ackedBase ? 1 : 0);
  out.putU64(baseGeneration);
  out.putU64(generation);
  out.putU8(pane.stateByte);
  out.putU64(now);
  // The age sent is that of the first generation after the base, but at most 63 back. From base 98
  // to generation 100 it is 99; from base 10 it would be 11 and becomes 37.
  uint64_t opened = baseGeneration + 1;
  opened = std::max(opened, std::max<uint64_t>(1, generation > 63 ? generation - 63 : 1));
  opened = std::min(opened, generation);
  const uint64_t openedAt = pane.generationTimes[opened % PaneState::kGenerationTimes];
  out.putVarint(now > openedAt ? now - openedAt : 0);
  // A client with no receipt on this pane is told 0.
  const InputReceipt* receipt = pane.receipts.find(clientIdentity);
  const uint64_t taken = receipt != nullptr ? receipt->highest : 0;
  const uint64_t floor = pane.inputFloorOf(clientIdentity);
  out.putU64(taken);
  out.putU64(floor);
  out.putU64(pane.region.endLine);
  out.putU64(0);
  out.putU8(snapshot.alternate ? 1 : 0);
  out.putU16(static_cast<uint16_t>(snapshot.rows));
  out.putU16(static_cast<uint16_t>(snapshot.columns));
  out.putU32(styles.generation);

  std::vector<uint8_t> tableRecords;
  ByteWriter tables{tableRecords};
  if (withStatus) {
    ++recordCount;
    tables.putU8(kStatusRecord);
    tables.putU32(status.first);
    tables.putU32(status.second);
    tables.putU8(status.bits);
    // One bit for each optional value on top of 0x10: with the first and third present the byte is
    // 0x15. The first three values are written either way, but the fourth only if present, so the
    // record's length depends on that bit.
    uint8_t presence = 0x10;
    for (int i = 0; i < 4; ++i) presence |= status.present[i] != 0 ? static_cast<uint8_t>(1 << i) : 0;
    tables.putU8(presence);
    for (int i = 0; i < 3; ++i) tables.putU8(status.optional[i]);
    if (status.present[3] != 0) tables.putU8(status.optional[3]);
  }
  for (uint64_t i = base.styleCount; i < styles.styles.size(); ++i) {
    ++recordCount;
    tables.putU8(kStyleRecord);
    tables.putVarint(i);
    CellStyle::encode(tables, styles.styles[i]);
  }
  for (uint64_t i = base.linkPairCount; i < styles.links.size(); ++i) {
    ++recordCount;
    const CheckpointLink& link = styles.links[i];
    tables.putU8(kLinkRecord);
    tables.putU16(link.id);
    tables.putString(link.idText);
    tables.putString(link.uri);
  }
  const ClusterTable& clusters = terminal.clusterTable;
  // Clusters are numbered from 1 in the record, so entry 0 goes out as 1. The length is held to
  // the table's maximum before the code points are read.
  for (uint64_t i = base.clusterHashCount; i < styles.clusterDigests.size() && i < clusters.count; ++i) {
    ++recordCount;
    const ClusterEntry& entry = clusters.entries[i];
    const uint8_t n = std::min<uint8_t>(entry.length, kClusterMaxCodePoints);
    tables.putU8(kClusterRecord);
    tables.putVarint(i + 1);
    tables.putVarint(n);
    for (uint8_t k = 0; k < n; ++k) tables.putVarint(entry.codePoints[k]);
  }
  for (const PlacedBlockTable& list : terminal.placedBlocks) {
    for (const PlacedBlock& block : list) {
      // Content goes once for each serial: a block the base already knows is not repeated.
      if (std::find(base.blockIds.begin(), base.blockIds.end(), block.serial) != base.blockIds.end()) continue;
      ++recordCount;
      tables.putU8(kBlockRecord);
      tables.putVarint(block.serial);
      BlockContent::encode(tables, block.content);
    }
  }
  const bool switched = base.alternate != (snapshot.alternate ? 1 : 0);
  for (size_t slot = 0; slot < kStatePartCount; ++slot) {
    // After a screen switch all sections go, whether or not their hashes match.
    if (!switched && snapshot.sectionHashes[slot] == base.sectionHashes[slot]) continue;
    ++recordCount;
    tables.putU8(kSectionRecord);
    tables.putU8(static_cast<uint8_t>(slot));
    tables.putBytes(snapshot.sections.parts[slot]);
  }
  // The scroll record stands ahead of the row records, because those were chosen against the base
  // already shifted by it.
  if (scroll.found()) {
    ++recordCount;
    tables.putU8(kScrollRecord);
    tables.putU8(0);
    tables.putU16(static_cast<uint16_t>(scroll.first));
    tables.putU16(static_cast<uint16_t>(scroll.last));
    tables.putZigzag(scroll.offset);
  }
  out.putVarint(recordCount);
  payload.insert(payload.end(), tableRecords.begin(), tableRecords.end());
  payload.insert(payload.end(), rowRecords.begin(), rowRecords.end());
  const std::vector<uint64_t> primaryHashes = snapshot.screens[0].rowHashes();
  const std::vector<uint64_t> alternateHashes = snapshot.screens[1].rowHashes();
  const bool alternate = snapshot.alternate;
  // The digest covers the current state, not the differences: the active screen's rows, then the
  // sections, then the other screen's rows.
  const U128 digest =
      snapshotSummaryDigest(alternate ? 1 : 0, static_cast<uint16_t>(snapshot.rows),
                            static_cast<uint16_t>(snapshot.columns), alternate ? alternateHashes : primaryHashes,
                            snapshot.sectionHashes, alternate ? primaryHashes : alternateHashes);
  out.putU128(digest);
  // This comes before the region update and the counters, so nothing has to be undone when the
  // frame is given up.
  if (payload.size() > kFramePayloadLimit) {
    sendPaneState(bound, now);
    return {};
  }

  // The history lines and screen region this frame moves go with it: the
  // region update is built for the state the frame brings the client to.
  RegionUpdate region;
  // The region goes along only if history is wanted and the client's stream is in the pane's
  // current epoch.
  const bool regionDue = historyLinesWanted != 0 && bound.regionEpoch != 0 && bound.regionEpoch == pane.region.epoch;
  if (regionDue) region = buildRegionUpdate(bound);
  const uint64_t size = frameSize(ref, payload.size());
  // Both sizes are asked for together, so that the region does not go out without its frame.
  if (!pacer.allows(size + (regionDue ? region.frameBytes : 0), now, pacedBytes())) {
    ++pacerRefusals;
    pacerBlocked = true;
    return {0, true};
  }
  if (regionDue) sendRegionUpdate(bound, region);

  uint64_t bytes = 0;
  // Status records stay off datagrams, so a frame with one, or one larger than a datagram, goes
  // through sendFrame instead.
  if (ackedBase && !withStatus && sendConfig.datagramSize >= size) {
    std::vector<uint8_t> datagram;
    budgetAllows(size);
    if (writeFrame(datagram, kind(FrameKind::PaneFrame), ref, payload.data(), payload.size())) {
      bytes = datagram.size();
      datagramOut.push_back(std::move(datagram));
      ackWindow.records.push_back({ref, generation, bytes, now});
      pacer.datagramBytesAwaiting += bytes;
      ++datagramFramesSent;
    }
  } else {
    bytes = sendFrame(kind(FrameKind::PaneFrame), ref, payload);
    if (withStatus) {
      // What the client was told is noted only on this path. A datagram may be lost, so what it
      // reported cannot be taken as known.
      bound.statusSent = status;
      ++statusRecordsSent;
    }
    bound.reportedTaken = std::max(bound.reportedTaken, taken);
    bound.reportedFloor = std::max(bound.reportedFloor, floor);
    ++(ackedBase ? framesOnAckedBase : framesSent);
  }

  rowsSent += rowsCounted;
  rowsSentAsRuns += runRowsCounted;
  if (scroll.found()) ++scrollsSent;
  lastInputMicros = now;
  probesSinceInput = 0;
  // This becomes the base of the next frame, or one of the states settleAckedBase has to allow for
  // while it is unacknowledged.
  SnapshotSummary summary = currentSummary(snapshot, terminal);
  snapshot.styleTable.sentStyles = summary.styleCount;
  snapshot.styleTable.sentLinks = summary.linkPairCount;
  snapshot.styleTable.sentClusters = summary.clusterHashCount;
  // The record names the state as a client that resumes names it, not by
  // the digest the frame closes with.
  held->framesInFlight.push_back({generation, digestTargetLists(summary), pane.region.epoch, pane.region.endLine,
                                  pane.region.journalSerial, summary});
  held->sentGeneration = generation;
  // The move comes last, since the record above needed its own copy.
  held->sentSummary = std::move(summary);
  bound.refreshNeeded = false;
  bound.frameSent = true;
  bound.lastFrameMicros = now;
  return {bytes, false};
}

}  // namespace talvenrik
