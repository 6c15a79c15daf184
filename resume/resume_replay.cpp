#include "resume/resume_replay.h"

#include <xxhash.h>

#include <algorithm>
#include <new>
#include <utility>

#include "resume/resume_record_file.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/state_digests.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// What the replay holds for one recorded pane until it installs or drops
// the outcome.
struct ReplaySlot {
  OwnedTerminal terminal;
  SnapshotRestore restore;
};

// The grids and scrollback the registry's terminals already hold.
bool heldMemory(const ReplayRegistry& registry, uint64_t& held) {
  held = 0;
  for (const Terminal* terminal : registry.terminals()) {
    if (terminal->grid) {
      const GridSizing sizing = gridSizeFor(*terminal->grid, terminal->rows, terminal->columns);
      if (!sizing.ok || __builtin_add_overflow(held, sizing.peakBytes, &held)) return false;
    }
    if (terminal->scrollback) {
      const ScrollbackFootprint footprint = terminal->scrollback->memoryFootprint();
      if (!footprint.ok || __builtin_add_overflow(held, footprint.bytes, &held)) return false;
    }
  }
  return true;
}

U128 digestOfBytes(const std::vector<uint8_t>& bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return {hash.low64, hash.high64};
}

}  // namespace

U128 factsListsDigest(const SnapshotBaseline& facts) {
  std::span<const uint64_t> lists[2];
  if (facts.styles) {
    for (int table = 0; table < 2; ++table) {
      lists[table] = std::span<const uint64_t>(facts.styles->rowValues[table].get(), facts.styles->rowCounts[table]);
    }
  }
  return hashRecordLists(lists[0], lists[1], std::span<const uint64_t, kStatePartCount>(facts.sectionHashes));
}

ResumeReplayHandler::~ResumeReplayHandler() {
  stateValues.clear();
  for (std::unique_ptr<ResumeSession>* session : {&currentSession, &previousSession}) {
    if (*session) (*session)->clear();
    session->reset();
  }
  paneTable.clear();
}

void ResumeReplayHandler::attachSession(std::unique_ptr<ResumeSession> session) {
  session->paneEvents = this;
  session->batchEvents = this;
  session->checkEvents = this;
  session->registry = &registry;
  if (previousSession) previousSession->clear();
  previousSession = std::move(currentSession);
  currentSession = std::move(session);
}

uint8_t ResumeReplayHandler::onPaneOutput(const PaneOutputEvent& event, const std::array<uint64_t, 4>& values) {
  if (outputSink == nullptr) return 0;
  batchTaken = false;
  outputAccepted = outputSink->takeOutput(event, values);
  outputSeen = true;
  uint64_t value = 0;
  if (currentSession) {
    const std::vector<SessionPaneEntry>& table = currentSession->paneTable;
    const auto named = std::find_if(table.begin(), table.end(),
                                    [&](const SessionPaneEntry& entry) { return entry.key == event.pane; });
    if (named != table.end() && named->paneNumber != 0) {
      const auto first = std::find_if(table.begin(), table.end(), [&](const SessionPaneEntry& entry) {
        return entry.paneNumber == named->paneNumber;
      });
      value = first->value;
    }
  }
  ReplayOutputPane& pane = ResumeReplay::findPane(*this, event.pane);
  pane.value = value;
  pane.hasOutput = true;
  return outputAccepted ? 1 : 0;
}

uint8_t ResumeReplayHandler::onPaneBatch(const ReplayPaneKey& key, uint64_t first, uint64_t second) {
  if (outputSink == nullptr) return 1;
  if (!currentSession || !currentSession->ready) return 0;
  const std::vector<SessionPaneEntry>& table = currentSession->paneTable;
  const auto named =
      std::find_if(table.begin(), table.end(), [&](const SessionPaneEntry& entry) { return entry.key == key; });
  if (named == table.end() || named->paneNumber == 0) return 0;
  if (!firstBatchApplied) {
    firstBatchApplied = true;
    if (currentSession->pendingUpdate) {
      ResumeReplay::applyStateUpdate(*this, *currentSession->pendingUpdate);
      currentSession->pendingUpdate.reset();
    }
    phase = 2;
  }
  for (const ReplayPaneKey& listed : currentSession->listPaneKeys()) (void)ResumeReplay::findPane(*this, listed);
  ResumeReplay::applyPaneBatch(*this, key, first, second, 1);
  return batchTaken ? 1 : 0;
}

ReplayOutputPane& ResumeReplay::findPane(ResumeReplayHandler& context, const ReplayPaneKey& key) {
  for (ReplayOutputPane& pane : context.outputPanes) {
    if (pane.key == key) return pane;
  }
  ReplayOutputPane& made = context.outputPanes.emplace_back();
  made.key = key;
  return made;
}

void ResumeReplay::applyStateUpdate(ResumeReplayHandler& context, const SessionStateUpdate& update) {
  for (ReplayPaneEntry& entry : context.paneTable) {
    if (std::find(update.retiredPanes.begin(), update.retiredPanes.end(), entry.paneIdentity) !=
        update.retiredPanes.end()) {
      entry.removed = true;
    }
  }
}

void ResumeReplay::applyPaneBatch(ResumeReplayHandler& context, const ReplayPaneKey& key, uint64_t first,
                                  uint64_t second, uint8_t flag) {
  context.batchTaken = false;
  for (ReplayOutputPane& pane : context.outputPanes) {
    if (!(pane.key == key)) continue;
    pane.batch[0] = first;
    pane.batch[1] = second;
    pane.batchFlag = flag;
    ++pane.batchesTaken;
    context.outputSeen = false;
    context.batchTaken = true;
    return;
  }
}

bool ResumeReplay::run(ResumeReplayHandler& context) {
  if (context.store == nullptr) return false;
  std::optional<ResumeRecord> read = context.store->read();
  if (!read) return false;
  ResumeRecord& record = *read;
  const size_t paneCount = record.panes.size();
  const BudgetSettings& limits = context.limits;

  if (paneCount > kMaxResumeRecordPanes) return false;
  for (size_t p = 0; p < paneCount; ++p) {
    const ResumePaneEntry& pane = record.panes[p];
    if (pane.paneIdentity.isZero() || pane.rangeEnd < pane.rangeStart) return false;
    for (size_t q = 0; q < p; ++q) {
      if (record.panes[q].paneIdentity == pane.paneIdentity) return false;
    }
  }

  // The cells every snapshot asks for, from its header alone.
  uint64_t cellArea = 0;
  for (const ResumePaneEntry& pane : record.panes) {
    if (pane.snapshot.empty()) continue;
    const SnapshotHeader::CellArea area = SnapshotHeader::cellAreaBytes(pane.snapshot.data(), pane.snapshot.size());
    if (!area.valid || area.bytes > limits.cellAreaPerSnapshot ||
        __builtin_add_overflow(cellArea, area.bytes, &cellArea) || cellArea > limits.totalCellArea) {
      return false;
    }
  }

  std::unique_ptr<ReplaySlot[]> slots(new (std::nothrow) ReplaySlot[std::max<size_t>(paneCount, 1)]);
  if (!slots) return false;
  // Screen checkpoints a record may carry are kept, never replayed: the
  // file store does not keep them.

  uint64_t held = 0;
  if (!heldMemory(context.registry, held)) return false;

  // A terminal per intact snapshot, each weighed by a dry-run measure.
  for (size_t p = 0; p < paneCount; ++p) {
    const ResumePaneEntry& pane = record.panes[p];
    if (pane.snapshot.empty() || digestOfBytes(pane.snapshot) != pane.snapshotDigest) continue;
    OwnedTerminal terminal(new (std::nothrow) Terminal(0));
    if (!terminal) return false;
    const MeasureResult measured = measureTerminalSnapshot(pane.snapshot.data(), pane.snapshot.size(), 0);
    if (measured.code == kSnapshotRefused) return false;
    if (measured.code != 0) continue;
    const SnapshotMeasure::Bytes need = measured.measure.restoreBytes(*terminal);
    if (!need.ok || need.bytes > limits.decodeBound || !terminal->grid) return false;
    const GridSizing sizing = gridSizeFor(*terminal->grid, static_cast<int32_t>(measured.measure.rows),
                                          static_cast<int32_t>(measured.measure.columns));
    if (!sizing.ok || __builtin_add_overflow(held, sizing.peakBytes, &held) || held > limits.memoryLimit) return false;
    slots[p].terminal = std::move(terminal);
  }

  for (size_t p = 0; p < paneCount; ++p) {
    if (!slots[p].terminal) continue;
    const std::vector<uint8_t>& snapshot = record.panes[p].snapshot;
    DecodeResult decoded = decodeTerminalSnapshot(snapshot.data(), snapshot.size(), *slots[p].terminal,
                                                  limits.cellAreaPerSnapshot, limits.decodeBound, 0);
    if (!decoded.ok) return false;
    slots[p].restore = std::move(decoded.restore);
  }

  for (size_t p = 0; p < paneCount; ++p) {
    if (!slots[p].terminal) continue;
    const SnapshotRestore::Holder& holder = *slots[p].restore.get();
    if (holder.measuredTotal > limits.decodeBound) return false;
    const uint64_t room = limits.decodeBound - holder.measuredTotal;
    const int64_t budget = room > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(room);
    if (slots[p].terminal->grid->resize(static_cast<int32_t>(holder.decoded.rows),
                                        static_cast<int32_t>(holder.decoded.columns), budget) == 2) {
      return false;
    }
  }

  // The new tables, beside the context's.
  std::vector<ReplayPaneEntry> paneTable;
  paneTable.reserve(paneCount);
  ReplayRegistry registry;
  std::vector<Terminal*> terminals(paneCount, nullptr);
  for (size_t p = 0; p < paneCount; ++p) {
    ResumePaneEntry& pane = record.panes[p];
    ReplayPaneEntry& entry = paneTable.emplace_back();
    entry.paneIdentity = pane.paneIdentity;
    entry.clientMark = pane.clientMark;
    entry.paneMode = pane.paneMode;
    if (!registry.rangeTable.record(pane.paneIdentity, pane.rangeStart, pane.rangeEnd)) return false;
    if (!slots[p].terminal) continue;
    terminals[p] = slots[p].terminal.get();
    PaneState& state = registry.adoptTerminal(pane.paneIdentity, std::move(slots[p].terminal));
    if (pane.facts) state.facts = baselineOf(std::move(*pane.facts));
    state.restored = true;
  }

  for (size_t p = 0; p < paneCount; ++p) {
    if (terminals[p] == nullptr) continue;
    SnapshotBaseline fresh;
    const uint8_t applied = applyTerminalSnapshot(*terminals[p], slots[p].restore, fresh);
    slots[p].restore.release();
    if (applied != 0) return false;
    paneTable[p].stateDigest = factsListsDigest(fresh);
    paneTable[p].stateDigestPresent = true;
  }

  context.greetTemplate.clientIdentity = record.identities[1];
  context.recordIdentities = {record.identities[0], record.identities[2], record.identities[3]};
  context.reserved = record.reserved;
  context.stateValues = std::move(record.values);
  context.registry = std::move(registry);
  context.paneTable = std::move(paneTable);
  context.loaded = true;
  return true;
}

}  // namespace talvenrik
