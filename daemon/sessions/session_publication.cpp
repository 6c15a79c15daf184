// A session's state is published for the clients that serve from it: when
// somebody needs it now, the pane's generation moves on, its history is
// indexed line by line for region streams and its status is copied;
// otherwise only the owed time is noted, so that the next publication
// covers the earliest skipped output.

#include <algorithm>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "terminal/codec/screen_checkpoint.h"

namespace talvenrik {

namespace {

constexpr uint8_t kFullReason = 4;
constexpr uint64_t kRegionBytesLines = 256;
constexpr uint64_t kRegionBytesLimit = 65535;
constexpr uint64_t kLocationRecordDelayMs = 1000;

PaneCondition conditionOf(const Session& s) {
  const ExitRecord& exit = s.exitRecord;
  if (exit.exited || s.exited != 0) {
    if (exit.bySignal) return PaneCondition::Killed;
    return exit.statusKnown && exit.code != 0 ? PaneCondition::ExitedFailing : PaneCondition::Exited;
  }
  return s.foregroundRunning != 0 ? PaneCondition::Running : PaneCondition::Idle;
}

// The status values a frame's status record carries: the exit status and
// the foreground process group, whether a program runs in the foreground
// and whether the session ended, and the exit code and signal when known.
void copyStatus(const Session& s, PaneStatusValues& status) {
  const ExitRecord& exit = s.exitRecord;
  status.first = exit.statusKnown ? static_cast<uint32_t>(exit.code) : 0;
  status.second = static_cast<uint32_t>(std::max(s.foregroundGroup, 0));
  status.flags[0] = s.foregroundRunning != 0 ? 1 : 0;
  status.flags[1] = exit.exited || s.exited != 0 ? 1 : 0;
  status.present[0] = exit.statusKnown && !exit.bySignal ? 1 : 0;
  status.optional[0] = status.present[0] != 0 ? static_cast<uint8_t>(exit.code) : 0;
  status.present[1] = exit.statusKnown && exit.bySignal ? 1 : 0;
  status.optional[1] = status.present[1] != 0 ? static_cast<uint8_t>(exit.code) : 0;
}

// The rows of the logical line after `previous`: from the row after its
// last up to the first row that does not wrap; none when the scrollback
// ends first (the line goes on onto the screen).
LineSpan nextLineSpan(const Scrollback& scrollback, const LineSpan& previous) {
  const int32_t first = previous.index + previous.count;
  for (int32_t row = first; row < scrollback.lineCount; ++row) {
    if (!scrollback.ringLine(row).wrapped) return {first, row - first + 1};
  }
  return {};
}

}  // namespace

void indexPaneLines(RegionSource& region, Terminal& terminal) {
  uint64_t end = terminal.firstAbsoluteLine;
  uint64_t first = end;
  if (const Scrollback* held = terminal.scrollback.get()) {
    end = held->nextAbsoluteLine;
    first = held->firstAbsoluteLine + (held->headContinues != 0 ? 1 : 0);
    if (held->lineCount == 0 || first >= end) first = end;
  }
  first = std::min(first, end);
  const bool rebuild = !region.built || terminal.clearGeneration != region.historyGeneration;
  uint64_t start = first;
  if (rebuild) {
    region.journal.clear();
    // A new numbering: clients drop what they hold and start at its first line.
    region.epoch = region.epoch == UINT32_MAX ? 1 : region.epoch + 1;
    region.resetLine = first;
  } else {
    start = std::min(region.endLine, end);
  }
  // A young scrollback holds fewer lines than the window: index from 0 then.
  start = std::max(start, end > RegionSource::kIndexedLines ? end - RegionSource::kIndexedLines : 0);
  const uint64_t low = std::max(first, start);
  std::vector<LineIndexEntry> previous;
  std::erase_if(region.journal, [&](const LineIndexEntry& entry) {
    if (entry.line < low || entry.line >= end) return false;
    previous.push_back(entry);
    return true;
  });
  region.usedLinks.clear();
  std::vector<LineIndexEntry> fresh;
  fresh.reserve(static_cast<std::size_t>(end - start));
  bool changed = false;
  bool complete = true;
  // A busy pane brings up to a thousand lines a pass: the line and the
  // digest tables are reused from one line to the next, and each line is
  // found from the one before it (it begins where that one ended).
  CheckpointTables tables(terminal);
  LogicalLine logical;
  LineSpan span;
  for (uint64_t line = start; line < end; ++line) {
    const Scrollback* held = terminal.scrollback.get();
    if (held == nullptr) {
      complete = false;
      break;
    }
    span = line == start ? held->indexOfAbsoluteLine(line) : nextLineSpan(*held, span);
    if (!span.found()) {
      complete = false;
      break;
    }
    ScreenCheckpoint::collectLogicalLine(terminal, span.index, span.count, logical);
    if (!logical.ok) {
      complete = false;
      break;
    }
    const LineDigest digest = logicalLineDigest(tables, terminal, logical);
    if (!digest.ok) {
      complete = false;
      break;
    }
    for (const Cell& cell : logical.cells) {
      const uint16_t link = cell.linkId;
      if (link != 0 && (region.usedLinks.empty() || region.usedLinks.back() != link)) region.usedLinks.push_back(link);
    }
    const auto old = std::find_if(previous.begin(), previous.end(), [&](const LineIndexEntry& e) { return e.line == line; });
    uint64_t generation = 0;
    if (old != previous.end()) {
      if (old->digest == digest.digest) {
        generation = old->generation;
      } else {
        generation = region.journalSerial + 1;
        changed = true;
      }
    }
    fresh.push_back({line, digest.digest, generation});
  }
  if (changed) ++region.journalSerial;
  auto at = std::lower_bound(region.journal.begin(), region.journal.end(), start,
                             [](const LineIndexEntry& e, uint64_t line) { return e.line < line; });
  region.journal.insert(at, fresh.begin(), fresh.end());
  while (region.journal.size() > RegionSource::kIndexedLines) region.journal.pop_front();
  region.regionStart = rebuild ? end : start;
  region.firstLine = first;
  region.endLine = end;
  region.historyGeneration = terminal.clearGeneration;
  region.built = true;

  tailLineDigest(region.tail, terminal, static_cast<uint32_t>(region.historyGeneration), first);
  region.screen = {};
  if (region.tail.digestValid) region.screen = {end, region.tail.baseDigest, region.tail.digest, true};
  // The screen's region update carries the line the identity names: the
  // unfinished line whose first rows are in the history, or, once there is
  // none, the empty line that tells the client so.
  region.cache.trailingLine = region.screen.present ? 1 : 0;

  // The cached region is this pass's new lines or nothing: one kept from an
  // earlier pass could name a range whose lines a rebuilt history now holds
  // otherwise, and a request for exactly that range would be answered from
  // the cache with the old bytes.
  const uint64_t count = end - region.regionStart;
  region.cache.lineCount = 0;
  if (complete && count >= 1 && count <= kRegionBytesLines) {
    std::vector<uint8_t> bytes;
    const uint64_t covered = ScreenCheckpoint::encodeRegion(region.cache, terminal, region.regionStart, end,
                                                            kRegionUpwards, kRegionBytesLimit, bytes);
    if (covered == count) {
      region.cache.firstLine = region.regionStart;
      region.cache.endLine = end;
      region.cache.bytes = std::move(bytes);
      region.cache.lineCount = covered;
    }
  }
}

bool capturePane(PaneState& pane, Terminal& terminal) {
  // The published rows are encoded for clients until the next publication,
  // while the terminal runs on: the clusters a scrollback clear leaves
  // unreferenced go only now, when the rows that may still name them are
  // captured anew.
  terminal.holdClusterSweeps = true;
  terminal.clusterTable.sweepHeld();
  return pane.snapshot.capture(terminal);
}

bool Daemon::updatePublishedState(Session& s) {
  if (!s.paneState) return false;
  PaneState& pane = *s.paneState;
  // The facts in one encoding, compared whole with the last; a frame of the
  // screen changes none of them.
  std::vector<uint8_t> facts;
  facts.reserve(s.publishedFacts.size());
  ByteWriter writer{facts};
  writer.putU128(pane.paneIdentity);
  if (const Terminal* t = s.terminal.get()) {
    writer.putU32(static_cast<uint32_t>(t->rows));
    writer.putU32(static_cast<uint32_t>(t->columns));
    writer.putString(t->windowTitle.text());
    const std::string_view reported = t->shellIntegrationState.workingDirectory.text();
    writer.putString(reported.empty() ? std::string_view(s.foregroundDirectory) : reported);
    writer.putU32(t->statusList.revision);
  } else {
    writer.putString(s.foregroundDirectory);
  }
  writer.putString(s.foregroundName);
  writer.putU8(s.foregroundRunning);
  const ExitRecord& exit = s.exitRecord;
  writer.putU8(static_cast<uint8_t>((exit.exited || s.exited != 0 ? 1 : 0) | (exit.statusKnown ? 2 : 0) |
                                    (exit.bySignal ? 4 : 0)));
  writer.putU32(static_cast<uint32_t>(exit.code));
  const auto putNames = [&](ObjectKind kind, uint32_t number) {
    writer.putString(workspaceTable.labelRegistry.find(kind, number));
    const std::vector<std::string> tags = tagsOf(kind, number);
    writer.putVarint(tags.size());
    for (const std::string& tag : tags) writer.putString(tag);
  };
  putNames(ObjectKind::Pane, paneOfSession(s));
  putNames(ObjectKind::Session, s.id);
  const std::vector<AttachedClient> clients = attachedClients(s.id);
  writer.putVarint(clients.size());
  for (const AttachedClient& client : clients) {
    writer.putU32(client.clientId);
    writer.putU8(client.isAgent);
  }
  if (pane.publishedRevision != 0 && facts == s.publishedFacts) return false;
  s.publishedFacts = std::move(facts);
  ++pane.publishedRevision;
  return true;
}

bool Daemon::paneStateNeeded(const Session& session) const {
  if (handoverState.handoverActive) return true;
  const PaneState* pane = session.paneState.get();
  for (const Client& client : clientTable.clients) {
    if (!client.attachment || client.closing) continue;
    for (const PaneBinding& bound : client.attachment->paneBindings) {
      if (bound.pane == pane && bound.subscription != 2) return true;
    }
  }
  return false;
}

namespace {

// Calls `visit` with the identity of each attachment bound to the pane, once
// for each identity, in client table order.
template <typename Visit>
void visitClientsOnPane(const std::vector<Client>& clients, const PaneState& pane, Visit&& visit) {
  const auto boundHere = [&](const Client& client) {
    if (!client.attachment || client.closing || client.attachment->clientIdentity == U128{}) return false;
    const std::vector<PaneBinding>& bindings = client.attachment->paneBindings;
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const PaneBinding& binding) { return binding.pane == &pane && !binding.released; });
  };
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!boundHere(clients[i])) continue;
    const U128 identity = clients[i].attachment->clientIdentity;
    const bool told = std::any_of(clients.begin(), clients.begin() + static_cast<std::ptrdiff_t>(i),
                                  [&](const Client& earlier) {
                                    return earlier.attachment && earlier.attachment->clientIdentity == identity &&
                                           boundHere(earlier);
                                  });
    if (!told) visit(identity);
  }
}

}  // namespace

std::vector<U128> Daemon::clientsOnPane(const Session& session) const {
  std::vector<U128> on;
  if (session.paneState) visitClientsOnPane(clientTable.clients, *session.paneState, [&](U128 id) { on.push_back(id); });
  return on;
}

bool Daemon::paneClientsMoved(const Session& session) const {
  const PaneState* pane = session.paneState.get();
  if (pane == nullptr) return false;
  std::size_t on = 0;
  bool listed = true;
  visitClientsOnPane(clientTable.clients, *pane, [&](U128 identity) {
    ++on;
    listed = listed && std::find(pane->status.clients.begin(), pane->status.clients.end(), identity) !=
                           pane->status.clients.end();
  });
  return !listed || on != pane->status.clients.size();
}

void Daemon::publishSessionState(Session& s, uint8_t reason) {
  if (!s.terminal || !s.paneState) {
    s.publicationDue = 0;
    return;
  }
  PaneState& pane = *s.paneState;
  // A directory the shell reported changes what the host state file says of
  // a recorded pane: it is written within a second.
  const std::string_view location = s.terminal->shellIntegrationState.workingDirectory.text();
  if (location != s.knownLocation) {
    s.knownLocation = location;
    if (recordsSession(s) && stateFile.hostStateDeadline == 0) {
      stateFile.hostStateDeadline = monotonicMilliseconds() + kLocationRecordDelayMs;
    }
  }
  const uint64_t now = monotonicMicroseconds();
  const uint64_t covered = std::min(s.outputSinceKnown ? s.outputSince : now, s.owedSinceKnown ? s.owedSince : now);
  ++pane.publications;
  if (!paneStateNeeded(s)) {
    pane.current = 0;
    s.owedSince = covered;
    s.owedSinceKnown = true;
  } else {
    Terminal& terminal = *s.terminal;
    // The input controls clients are shown with this publication; input
    // that changes them later asks for another.
    s.paneModes = paneInputControls(s);
    s.paneModesTracked = true;
    pane.modes = s.paneModes.summary();
    ++pane.frameGeneration;
    pane.generationTimes[pane.frameGeneration % PaneState::kGenerationTimes] = covered;
    pane.reason = std::min(reason, kFullReason);
    if (reason >= kFullReason) pane.lastFull = pane.frameGeneration;
    pane.statusPublished = capturePane(pane, terminal) ? 1 : 0;
    indexPaneLines(pane.region, terminal);
    pane.publishImages();
    // Links that history lines use reach clients with the style table, as
    // the links of screen rows do.
    for (const uint16_t link : pane.region.usedLinks) pane.snapshot.styleTable.addHyperlink(terminal.linkRing(), link);
    pane.published = 1;
    ++pane.hintGeneration;
    pane.inputFloors.clear();
    for (const InputReceipt& receipt : pane.receipts.receipts) {
      pane.inputFloors.push_back({receipt.clientIdentity, receipt.floor});
    }
    copyStatus(s, pane.status);
    pane.status.clients = clientsOnPane(s);
    pane.stateByte = static_cast<uint8_t>(conditionOf(s));
    pane.current = 1;
    s.owedSinceKnown = false;
  }
  Terminal& terminal = *s.terminal;
  const bool titleChanged = terminal.titleChanged != 0;
  if (titleChanged) {
    terminal.titleChanged = 0;
    EventLogEntry entry;
    entry.kind = eventKindByte(EventKind::TitleChanged);
    entry.session = s.id;
    entry.pane = paneOfSession(s);
    entry.text = std::string(terminal.windowTitle.text());
    recordEvent(std::move(entry));
  }
  // The bell of this output: to the attached client that drives the pane
  // once its frame is out, or only into the log when none is attached.
  deliverPendingBell(s);
  if (titleChanged && s.paneState &&
      std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                  [&](const Client& client) { return client.subscribed || client.boundTo(s.id); })) {
    // A new title reaches those who follow the pane, or every session of
    // the host, now, not at the next catch-up's turn.
    const uint64_t nowMs = monotonicMilliseconds();
    s.catchUpDeferredTo = 0;
    s.catchUpAt = nowMs;
    screenCatchUp(s, nowMs);
  }
  // A full publication asks the attached clients to be served again.
  if (pane.lastFull != s.lastFullPublication) {
    s.lastFullPublication = pane.lastFull;
    workspaceTable.structureChanged = 1;
  }
  // A title or a size the output brought changes what the structure
  // records say of the pane; the frame itself does not.
  if (updatePublishedState(s)) workspaceTable.structureChanged = 1;
  s.publicationDue = 0;
  s.outputSinceKnown = false;
}

void Daemon::publishChangedSessions() {
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& s = *held;
    // A client that came to the pane or left it changes what the others'
    // status records say: it is published in this pass, not at the pane's
    // next output.
    if (!s.changed && s.paneState && s.paneState->published != 0 && paneClientsMoved(s) && paneStateNeeded(s)) {
      s.changed = true;
    }
    if (!s.changed) continue;
    s.changed = false;
    publishSessionState(s, kFullReason);
  }
}

}  // namespace talvenrik
