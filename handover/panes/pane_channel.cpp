// Rebuilding a pane's client-facing state on the successor: the decoded
// client part becomes the pane, checked against itself, the head and the
// rebuilt terminal.

#include <xxhash.h>

#include <algorithm>
#include <utility>

#include "handover/panes/pane_handover_state.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/history/scrollback.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

constexpr size_t kMaxChannelIdentities = 64;

bool identitySetIsValid(std::span<const U128> set) {
  if (set.size() > kMaxChannelIdentities) return false;
  for (size_t i = 0; i < set.size(); ++i) {
    if (set[i].isZero()) return false;
    for (size_t j = 0; j < i; ++j) {
      if (set[j] == set[i]) return false;
    }
  }
  return true;
}

// Where the terminal's history begins and ends, as the line index counts it.
struct HistoryRange {
  uint64_t first = 0;
  uint64_t end = 0;
};

HistoryRange historyRangeOf(const Terminal& terminal) {
  HistoryRange range{terminal.firstAbsoluteLine, terminal.firstAbsoluteLine};
  if (const Scrollback* held = terminal.scrollback.get()) {
    range.end = held->nextAbsoluteLine;
    range.first = held->firstAbsoluteLine + (held->headContinues != 0 ? 1 : 0);
    if (held->lineCount == 0 || range.first >= range.end) range.first = range.end;
  }
  range.first = std::min(range.first, range.end);
  return range;
}

void applyHeadValues(PaneState& pane, const PaneChannelCapture& capture) {
  const std::vector<uint64_t>& v = capture.values;
  pane.current = static_cast<uint8_t>(v[0]);
  pane.published = static_cast<uint8_t>(v[1]);
  pane.statusPublished = static_cast<uint8_t>(v[2]);
  pane.stateByte = static_cast<uint8_t>(v[3]);
  pane.hintGeneration = v[4];
  pane.inputEchoGeneration = v[5];
  for (size_t i = 0; i < pane.modes.size(); ++i) pane.modes[i] = static_cast<uint8_t>(v[6 + i / 8] >> (8 * (i % 8)));
  pane.status.first = static_cast<uint32_t>(v[8]);
  pane.status.second = static_cast<uint32_t>(v[9]);
  pane.status.flags[0] = static_cast<uint8_t>(v[10]);
  pane.status.flags[1] = static_cast<uint8_t>(v[10] >> 8);
  for (size_t i = 0; i < 4; ++i) {
    pane.status.optional[i] = static_cast<uint8_t>(v[10] >> (16 + 8 * i));
    pane.status.present[i] = static_cast<uint8_t>(v[11] >> (8 * i));
  }
  pane.frameGeneration = capture.frameGeneration;
  pane.lastFull = capture.lastFull;
  pane.metadataVersion = capture.metadataVersion;
  pane.publications = capture.publications;
  pane.reason = capture.reason;
  pane.generationTimes = capture.generationTimes;
}

bool headValuesAreValid(const PaneChannelCapture& capture) {
  const std::vector<uint64_t>& v = capture.values;
  if (v.size() != PaneChannelCapture::kHeadValues) return false;
  // The four state bytes, then the flags: 0 or 1 each, the condition at most 4.
  if (v[0] > 1 || v[1] > 1 || v[2] > 1 || v[3] > 4) return false;
  return v[8] <= UINT32_MAX && v[9] <= UINT32_MAX && (v[11] >> 32) == 0;
}

// The checkpoint tables as a table would index them: no style twice (by its
// XXH3-64, then its bytes), no link without an id.
bool checkpointTablesAreIndexable(const PaneChannelCapture& capture) {
  std::vector<std::pair<uint64_t, uint32_t>> byHash(capture.styles.size());
  for (size_t i = 0; i < capture.styles.size(); ++i) {
    const std::array<uint8_t, 20>& bytes = capture.styles[i].bytes;
    byHash[i] = {XXH3_64bits(bytes.data(), bytes.size()), static_cast<uint32_t>(i)};
  }
  std::sort(byHash.begin(), byHash.end());
  for (size_t i = 1; i < byHash.size(); ++i) {
    for (size_t j = i; j-- > 0 && byHash[j].first == byHash[i].first;) {
      if (capture.styles[byHash[j].second] == capture.styles[byHash[i].second]) return false;
    }
  }
  return std::none_of(capture.links.begin(), capture.links.end(),
                      [](const ChannelTextEntry& link) { return link.key == 0; });
}

// Whether the head carries the checkpoint tables. A host built before it
// carried them wrote every per-row value as 0 and the tables empty; a
// capture has a digest for every row of both screens, blank rows too. The
// styles alone do not tell: a screen left blank by a clear or a reset has
// none in its table.
bool headCarriesTables(const PaneChannelCapture& capture) {
  const auto written = [](uint64_t value) { return value != 0; };
  return !capture.styles.empty() || !capture.links.empty() || capture.counts[0] != 0 || capture.counts[1] != 0 ||
         capture.counts[2] != 0 || std::any_of(capture.primaryRows.begin(), capture.primaryRows.end(), written) ||
         std::any_of(capture.alternateRows.begin(), capture.alternateRows.end(), written);
}

// Whether the rebuilt terminal, captured afresh into the pane's snapshot, is
// the one the predecessor captured: the same history tag, row digests on both
// screens, styles and links, element by element. A head written without the
// tables has nothing to compare.
bool terminalMatchesCheckpoint(PaneState& pane, const PaneChannelCapture& capture) {
  const bool carried = headCarriesTables(capture);
  if (capture.counts[1] > capture.styles.size() || capture.counts[2] > capture.links.size() ||
      capture.counts[3] > capture.values.size() || !checkpointTablesAreIndexable(capture)) {
    return false;
  }
  PaneChannelCapture rebuilt;
  if (!captureCheckpointTables(pane.snapshot, *pane.terminal, rebuilt)) return false;
  if (!carried) return true;
  return rebuilt.counts[0] == capture.counts[0] && rebuilt.counts[1] == capture.counts[1] &&
         rebuilt.counts[2] == capture.counts[2] && rebuilt.primaryRows == capture.primaryRows &&
         rebuilt.alternateRows == capture.alternateRows && rebuilt.styles == capture.styles &&
         rebuilt.links == capture.links;
}

// Whether every indexed line the rebuilt terminal still holds reads as it
// did when it was indexed: the history came through, line by line. Lines
// the history has dropped since they were indexed stay in the journal and
// are not asked for.
bool historyMatchesJournal(Terminal& terminal, const PaneChannelCapture& capture) {
  const Scrollback* held = terminal.scrollback.get();
  CheckpointTables tables(terminal);
  LogicalLine logical;
  for (const LineIndexEntry& entry : capture.journal) {
    if (entry.line < capture.firstLine) continue;
    const LineSpan span = held != nullptr ? held->indexOfAbsoluteLine(entry.line) : LineSpan{};
    if (!span.found()) return false;
    ScreenCheckpoint::collectLogicalLine(terminal, span.index, span.count, logical);
    if (!logical.ok) return false;
    const LineDigest digest = logicalLineDigest(tables, terminal, logical);
    if (!digest.ok || digest.digest != entry.digest) return false;
  }
  return true;
}

}  // namespace

bool restoreCheckpointBaseline(PaneState& pane, PaneChannelCapture& capture) {
  Terminal* terminal = pane.terminal;
  if (terminal == nullptr || pane.region.built || pane.images.snapshot.generation != 0) return false;
  if (capture.paneIdentity != pane.paneIdentity) return false;
  if (capture.frameGeneration == 0 || capture.frameGeneration == UINT64_MAX || capture.lastFull > capture.frameGeneration ||
      capture.latestGeneration == UINT64_MAX || capture.latestGeneration < capture.frameGeneration ||
      capture.reason > 4) {
    return false;
  }
  if (capture.rows != static_cast<uint32_t>(terminal->rows) || capture.columns != static_cast<uint32_t>(terminal->columns) ||
      capture.alternateScreen != (terminal->activeBuffer != 0 ? 1 : 0)) {
    return false;
  }
  if (!headValuesAreValid(capture)) return false;
  // The capture below is the published state clients are sent until the
  // next publication: a scrollback clear before then holds its sweep back.
  terminal->holdClusterSweeps = true;
  if (!terminalMatchesCheckpoint(pane, capture)) return false;

  // The line index must describe the rebuilt terminal's history.
  const HistoryRange history = historyRangeOf(*terminal);
  if (capture.historyGeneration == 0 || capture.historyGeneration > INT32_MAX) return false;
  if (capture.epoch == 0 || capture.firstLine != history.first || capture.endLine != history.end ||
      capture.resetLine > capture.firstLine || capture.regionStart > capture.endLine ||
      capture.journal.size() > RegionSource::kIndexedLines) {
    return false;
  }
  uint64_t previous = 0;
  for (size_t i = 0; i < capture.journal.size(); ++i) {
    const LineIndexEntry& entry = capture.journal[i];
    if (entry.line < capture.resetLine || entry.line >= capture.endLine || (i != 0 && entry.line <= previous) ||
        entry.generation > capture.journalSerial) {
      return false;
    }
    previous = entry.line;
  }
  if (!historyMatchesJournal(*terminal, capture)) return false;

  ImageStoreKeeper images;
  images.terminal = terminal;
  if (capture.images && !ImageStoreKeeper::adopt(images, *capture.images)) return false;

  RegionSource& region = pane.region;
  region.epoch = capture.epoch;
  region.resetLine = capture.resetLine;
  region.firstLine = capture.firstLine;
  region.endLine = capture.endLine;
  region.journal.assign(capture.journal.begin(), capture.journal.end());
  region.journalSerial = capture.journalSerial;
  region.regionStart = capture.regionStart;
  region.usedLinks = std::move(capture.usedLinks);
  // The terminal goes on with the clear counter it had: the command stack
  // came stamped with it, and a failed command's mark must still find its
  // own prompt. The region was indexed under it.
  terminal->clearGeneration = static_cast<int32_t>(capture.historyGeneration);
  region.historyGeneration = terminal->clearGeneration;
  region.built = true;
  pane.images = std::move(images);
  return true;
}

std::unique_ptr<PaneState> rebuildPaneChannel(Terminal& terminal, PaneHandoverState& state) {
  if (!state.client) return nullptr;
  PaneState& pane = *state.client;
  const PaneChannelCapture& capture = state.capture;
  if (!identitySetIsValid(pane.focusOwners) || !identitySetIsValid(pane.activeFocusOwners) ||
      !identitySetIsValid(pane.status.clients) || pane.inputFloors.size() > kMaxChannelIdentities) {
    return nullptr;
  }
  if (capture.frameGeneration == UINT64_MAX || capture.paneIdentity != pane.effectLog.logIdentity) return nullptr;
  for (const U128& active : pane.activeFocusOwners) {
    if (std::find(pane.focusOwners.begin(), pane.focusOwners.end(), active) == pane.focusOwners.end()) return nullptr;
  }
  for (size_t i = 0; i < pane.inputFloors.size(); ++i) {
    const U128 client = pane.inputFloors[i].clientIdentity;
    if (client.isZero()) return nullptr;
    for (size_t j = 0; j < i; ++j) {
      if (pane.inputFloors[j].clientIdentity == client) return nullptr;
    }
  }
  pane.paneIdentity = capture.paneIdentity;
  pane.terminal = &terminal;
  if (!checkPaneHandoverState(pane)) return nullptr;
  if (!restoreCheckpointBaseline(pane, state.capture)) return nullptr;
  // A publication copies each receipt's floor, and floors only rise: a floor
  // without its receipt, or above it, was never published.
  for (const InputFloor& floor : pane.inputFloors) {
    const InputReceipt* receipt = pane.receipts.find(floor.clientIdentity);
    if (receipt == nullptr || floor.floor > receipt->floor) return nullptr;
  }
  applyHeadValues(pane, capture);
  return std::move(state.client);
}

}  // namespace talvenrik
