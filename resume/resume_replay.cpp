/*
 * Rebuilds terminals from a stored record and then serves as the receiver of a client session's
 * pane events. The replay checks, measures, decodes and applies the snapshots into local tables,
 * and moves them into the handler only when every pane has passed. Sessions attached to the
 * handler share its registry and report output and batches back to it; those land in per-pane
 * output entries once a sink is present. The facts digest made here also goes into the resume
 * Greet.
 */
#include "resume/resume_replay.h"

#include <xxhash.h>

#include <algorithm>
#include <new>
#include <string>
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
  // Set only once the snapshot has passed its digest, measure and memory checks; the decode and
  // resize passes skip a slot without one.
  OwnedTerminal terminal;
  SnapshotRestore restore;
};

// The grids and scrollback the registry's terminals already hold.
bool heldMemory(const ReplayRegistry& registry, uint64_t& held) {
  // Grids count at their peak size and scrollbacks at their footprint. An unusable size or a sum
  // past 64 bits gives false rather than a total that is too low.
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

// Whether the facts a record keeps for a pane are the ones restoring its
// snapshot reports. The record's digest covers the snapshot only, and the
// kept facts are what the resume Greet hands the host.
bool sameFacts(const SnapshotBaseline& kept, const SnapshotBaseline& fresh) {
  if (kept.revision != fresh.revision || kept.styleGeneration != fresh.styleGeneration ||
      kept.styleThreshold != fresh.styleThreshold || kept.historyTag != fresh.historyTag ||
      kept.nextAbsoluteLine != fresh.nextAbsoluteLine || kept.digest != fresh.digest ||
      !std::equal(std::begin(kept.sectionHashes), std::end(kept.sectionHashes), std::begin(fresh.sectionHashes)) ||
      static_cast<bool>(kept.styles) != static_cast<bool>(fresh.styles)) {
    return false;
  }
  // Both sides agree on having tables by now, so the other pointer is not null either. Each count
  // is compared before its values, which keeps std::equal inside the second array.
  if (!kept.styles) return true;
  const SnapshotTables& a = *kept.styles.get();
  const SnapshotTables& b = *fresh.styles.get();
  if (a.styleCount != b.styleCount || !std::equal(a.styles.get(), a.styles.get() + a.styleCount, b.styles.get())) {
    return false;
  }
  for (int table = 0; table < 2; ++table) {
    if (a.rowCounts[table] != b.rowCounts[table] ||
        !std::equal(a.rowValues[table].get(), a.rowValues[table].get() + a.rowCounts[table],
                    b.rowValues[table].get())) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Hashes the two row lists together with the section hashes; without tables both lists are empty.
// The replay and the resume Greet both go through here, so equal facts give equal digests.
U128 factsListsDigest(const SnapshotBaseline& facts) {
  std::span<const uint64_t> lists[2];
  if (facts.styles) {
    for (int table = 0; table < 2; ++table) {
      lists[table] = std::span<const uint64_t>(facts.styles->rowValues[table].get(), facts.styles->rowCounts[table]);
    }
  }
  return hashRecordLists(lists[0], lists[1], std::span<const uint64_t, kStatePartCount>(facts.sectionHashes));
}

// Sessions hold raw pointers to this handler and its registry, so they are cleared and destroyed
// here while the handler's members still exist.
ResumeReplayHandler::~ResumeReplayHandler() {
  stateValues.clear();
  for (std::unique_ptr<ResumeSession>* session : {&currentSession, &previousSession}) {
    if (*session) (*session)->clear();
    session->reset();
  }
  paneTable.clear();
}

// Wires the new session to this handler and keeps one predecessor: after attaching A, B and C, C
// is current, B is previous and A has been cleared and destroyed. The raw pointers set here
// require the handler to stay in place while it has sessions.
void ResumeReplayHandler::attachSession(std::unique_ptr<ResumeSession> session) {
  session->paneEvents = this;
  session->batchEvents = this;
  session->checkEvents = this;
  session->registry = &registry;
  if (previousSession) previousSession->clear();
  previousSession = std::move(currentSession);
  currentSession = std::move(session);
}

// Passes the output to the sink and notes it on its pane whether accepted or not; the result tells
// which it was. Without a sink nothing changes and the answer is 0.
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
      // Entries may share a pane number, and the first one supplies the value. With (a, 3, 7) and
      // (b, 3, 9) as key, number and value, output for b notes 7. A missing entry or a number of 0
      // notes 0.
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

// Applies a batch to a pane the current session names. Without a sink the answer is 1, unlike for
// output; a session that is not ready, or a key that is unknown or numbered 0, gives 0 before
// anything changes.
uint8_t ResumeReplayHandler::onPaneBatch(const ReplayPaneKey& key, uint64_t first, uint64_t second) {
  if (outputSink == nullptr) return 1;
  if (!currentSession || !currentSession->ready) return 0;
  const std::vector<SessionPaneEntry>& table = currentSession->paneTable;
  const auto named =
      std::find_if(table.begin(), table.end(), [&](const SessionPaneEntry& entry) { return entry.key == key; });
  if (named == table.end() || named->paneNumber == 0) return 0;
  // A waiting state update goes in ahead of the first batch and is then dropped, so it is applied
  // once.
  if (!firstBatchApplied) {
    firstBatchApplied = true;
    if (currentSession->pendingUpdate) {
      ResumeReplay::applyStateUpdate(*this, *currentSession->pendingUpdate);
      currentSession->pendingUpdate.reset();
    }
    phase = 2;
  }
  // applyPaneBatch only searches the output entries, so the listed panes get theirs first.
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

// Marks entries instead of erasing them; the Greet description built from this table skips marked
// ones.
void ResumeReplay::applyStateUpdate(ResumeReplayHandler& context, const SessionStateUpdate& update) {
  for (ReplayPaneEntry& entry : context.paneTable) {
    if (std::find(update.retiredPanes.begin(), update.retiredPanes.end(), entry.paneIdentity) !=
        update.retiredPanes.end()) {
      entry.removed = true;
    }
  }
}

// The outcome is left in batchTaken, which stays false when no entry has the key. Clearing
// outputSeen means that output noted afterwards came after this batch.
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

// Works in passes over all panes, with cheap checks ahead of costly ones, and fills local tables
// that move into the context at the end. A refusal on the way ends the whole replay and leaves the
// context as it was, apart from its refusal text. A pane with no snapshot or with a digest that
// does not match is still loaded, just without a terminal.
bool ResumeReplay::run(ResumeReplayHandler& context) {
  context.refusal.clear();
  const auto refuse = [&context](std::string why) {
    context.refusal = std::move(why);
    return false;
  };
  const auto pane = [](size_t p) { return "pane " + std::to_string(p + 1) + ": "; };
  if (context.store == nullptr) return refuse("the record: there is no store to read it from");
  std::optional<ResumeRecord> read = context.store->read();
  if (!read) return refuse(context.store->refusal());
  ResumeRecord& record = *read;
  const size_t paneCount = record.panes.size();
  const BudgetSettings& limits = context.limits;

  if (paneCount > kMaxResumeRecordPanes) return refuse("pane count: more than 256 panes");
  for (size_t p = 0; p < paneCount; ++p) {
    const ResumePaneEntry& entry = record.panes[p];
    if (entry.paneIdentity.isZero()) return refuse(pane(p) + "its identity is zero");
    if (entry.rangeEnd < entry.rangeStart) return refuse(pane(p) + "its range ends below its start");
    for (size_t q = 0; q < p; ++q) {
      if (record.panes[q].paneIdentity == entry.paneIdentity) {
        return refuse(pane(p) + "its identity is that of pane " + std::to_string(q + 1));
      }
    }
  }

  // The cells every snapshot asks for, from its header alone.
  uint64_t cellArea = 0;
  // Snapshots whose digest will not match count here too. With limits of 100 bytes each and 150
  // together, two of 80 pass singly, but the second brings the sum to 160 and is refused.
  for (size_t p = 0; p < paneCount; ++p) {
    const ResumePaneEntry& entry = record.panes[p];
    if (entry.snapshot.empty()) continue;
    const SnapshotHeader::CellArea area = SnapshotHeader::cellAreaBytes(entry.snapshot.data(), entry.snapshot.size());
    if (!area.valid || area.bytes > limits.cellAreaPerSnapshot) {
      return refuse(pane(p) + "its snapshot's cells pass the " + std::to_string(limits.cellAreaPerSnapshot) +
                    " bytes one snapshot may take");
    }
    if (__builtin_add_overflow(cellArea, area.bytes, &cellArea) || cellArea > limits.totalCellArea) {
      return refuse(pane(p) + "the snapshots' cells pass the " + std::to_string(limits.totalCellArea) +
                    " bytes all may take");
    }
  }

  std::unique_ptr<ReplaySlot[]> slots(new (std::nothrow) ReplaySlot[std::max<size_t>(paneCount, 1)]);
  if (!slots) return refuse("the record: there is no memory for its panes");
  // Screen checkpoints a record may carry are kept, never replayed: the
  // file store does not keep them.

  uint64_t held = 0;
  // Terminals already in the context stay until the final moves, so old and new exist side by side
  // and both count against memoryLimit.
  if (!heldMemory(context.registry, held)) return refuse("the record: the memory already held cannot be counted");

  // A terminal per intact snapshot, each weighed by a dry-run measure.
  const std::string overMemory = "the restored terminals pass the " + std::to_string(limits.memoryLimit) +
                                 " bytes of memory they may take";
  for (size_t p = 0; p < paneCount; ++p) {
    const ResumePaneEntry& entry = record.panes[p];
    if (entry.snapshot.empty() || digestOfBytes(entry.snapshot) != entry.snapshotDigest) continue;
    OwnedTerminal terminal(new (std::nothrow) Terminal(0));
    if (!terminal) return refuse(pane(p) + "there is no memory for its terminal");
    const MeasureResult measured = measureTerminalSnapshot(entry.snapshot.data(), entry.snapshot.size(), 0);
    // This code refuses the whole record; any other non-zero code only leaves the pane without a
    // terminal.
    if (measured.code == kSnapshotRefused) return refuse(pane(p) + "its snapshot passes the limits of a restore");
    if (measured.code != 0) continue;
    const SnapshotMeasure::Bytes need = measured.measure.restoreBytes(*terminal);
    if (!need.ok || need.bytes > limits.decodeBound || !terminal->grid) {
      return refuse(pane(p) + "its snapshot needs more than the " + std::to_string(limits.decodeBound) +
                    " bytes a restore may take");
    }
    const GridSizing sizing = gridSizeFor(*terminal->grid, static_cast<int32_t>(measured.measure.rows),
                                          static_cast<int32_t>(measured.measure.columns));
    // The total runs on from pane to pane: with 40 already held, a limit of 90 and two grids of
    // 30, the first reaches 70 and the second is refused at 100.
    if (!sizing.ok || __builtin_add_overflow(held, sizing.peakBytes, &held) || held > limits.memoryLimit) {
      return refuse(pane(p) + overMemory);
    }
    slots[p].terminal = std::move(terminal);
  }

  for (size_t p = 0; p < paneCount; ++p) {
    if (!slots[p].terminal) continue;
    const std::vector<uint8_t>& snapshot = record.panes[p].snapshot;
    DecodeResult decoded = decodeTerminalSnapshot(snapshot.data(), snapshot.size(), *slots[p].terminal,
                                                  limits.cellAreaPerSnapshot, limits.decodeBound, 0);
    if (!decoded.ok) return refuse(pane(p) + "its snapshot does not decode");
    slots[p].restore = std::move(decoded.restore);
  }

  for (size_t p = 0; p < paneCount; ++p) {
    if (!slots[p].terminal) continue;
    const SnapshotRestore::Holder& holder = *slots[p].restore.get();
    if (holder.measuredTotal > limits.decodeBound) return refuse(pane(p) + overMemory);
    // The check above keeps this subtraction from wrapping. A bound of 100 with 60 measured leaves
    // 40 for the resize; the clamp is needed because the budget is signed.
    const uint64_t room = limits.decodeBound - holder.measuredTotal;
    const int64_t budget = room > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(room);
    if (slots[p].terminal->grid->resize(static_cast<int32_t>(holder.decoded.rows),
                                        static_cast<int32_t>(holder.decoded.columns), budget) == 2) {
      return refuse(pane(p) + overMemory);
    }
  }

  // The new tables, beside the context's.
  std::vector<ReplayPaneEntry> paneTable;
  paneTable.reserve(paneCount);
  ReplayRegistry registry;
  std::vector<PaneState*> states(paneCount, nullptr);
  for (size_t p = 0; p < paneCount; ++p) {
    ResumePaneEntry& entry = record.panes[p];
    ReplayPaneEntry& made = paneTable.emplace_back();
    made.paneIdentity = entry.paneIdentity;
    made.clientMark = entry.clientMark;
    made.paneMode = entry.paneMode;
    // Comes before the skip below, so panes without a terminal have their range recorded too.
    if (!registry.rangeTable.record(entry.paneIdentity, entry.rangeStart, entry.rangeEnd)) {
      return refuse(pane(p) + "its range cannot be recorded");
    }
    if (!slots[p].terminal) continue;
    // The slot gives up its terminal here. From now on a non-null states[p] marks a pane that has
    // one, and it is last used before the local registry is moved.
    PaneState& state = registry.adoptTerminal(entry.paneIdentity, std::move(slots[p].terminal));
    if (entry.facts) state.facts = baselineOf(std::move(*entry.facts));
    state.restored = true;
    states[p] = &state;
  }

  for (size_t p = 0; p < paneCount; ++p) {
    if (states[p] == nullptr) continue;
    SnapshotBaseline fresh;
    const uint8_t applied = applyTerminalSnapshot(*states[p]->terminal, slots[p].restore, fresh);
    slots[p].restore.release();
    if (applied != 0) return refuse(pane(p) + "its snapshot cannot be applied to its terminal");
    if (!sameFacts(states[p]->facts, fresh)) {
      return refuse("pane " + std::to_string(p + 1) +
                    " snapshot part: its facts are not what restoring its snapshot reports");
    }
    paneTable[p].stateDigest = factsListsDigest(fresh);
    paneTable[p].stateDigestPresent = true;
  }

  // Nothing from here on refuses, so the context takes the new state as a whole.
  context.greetTemplate.clientIdentity = record.identities[1];
  // The record's second identity has just gone into the Greet template, so only the other three
  // are kept here.
  context.recordIdentities = {record.identities[0], record.identities[2], record.identities[3]};
  context.reserved = record.reserved;
  context.stateValues = std::move(record.values);
  context.registry = std::move(registry);
  context.paneTable = std::move(paneTable);
  context.loaded = true;
  return true;
}

}  // namespace talvenrik
