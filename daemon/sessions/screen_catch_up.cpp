// Catching a pane's clients up: the pane's metadata and status reports are
// built afresh, published under a new generation only when they changed,
// and no more often than the clients that follow the pane need.

#include <algorithm>
#include <utility>

#include "daemon/daemon.h"

namespace talvenrik {

namespace {

// Catch-up intervals: a client bound to the pane, else one that only
// watches every session.
constexpr uint64_t kBoundCatchUpMs = 50;
constexpr uint64_t kWatcherCatchUpMs = 1000;
// Changes of the two volatile stamps alone reach clients at most this often.
constexpr uint64_t kVolatileStampMs = 1000;
// The cell size a terminal uses when its owner gave none.
constexpr uint16_t kDefaultCellWidth = 8;
constexpr uint16_t kDefaultCellHeight = 16;

// The next generation of a published record; 0 stays "never published".
uint32_t nextGeneration(uint32_t generation) { return generation == UINT32_MAX ? 1 : generation + 1; }

// Whose size governs the pane: the pin, else the override, else the viewer
// picked to drive.
void fillGeometry(PaneMetadata& metadata, const PaneViewerSet& viewers) {
  if (viewers.hasFixedSize) {
    metadata.geometryPinned = true;
    if (viewers.fixedOwnerKnown != 0) metadata.pinnedBy = viewers.fixedOwner;
  } else if (viewers.hasExplicitSize) {
    metadata.geometryOverridden = true;
    metadata.sizeClient = viewers.explicitOwner;
  } else if (const ViewerEntry* driver = viewers.pickDriver()) {
    metadata.sizeClient = driver->identity;
  }
}

}  // namespace

void gatherPaneSessionFacts(PaneSessionFacts& facts, const Daemon& daemon, const Session& session) {
  facts.homeDirectory = daemon.hostFacts.homeDirectory;
  facts.hostName = daemon.hostFacts.hostName;
  facts.directory = session.foregroundDirectory;
  facts.processTitle = session.summaryTitle;
  facts.processTitleAlt = session.summaryTitleAlt;
  facts.programName = session.summaryProgram;
  facts.ttyName = session.summaryTty;
  facts.foregroundName = session.summaryProcessName;
  const ExitRecord& exit = session.exitRecord;
  facts.programExit = {exit.exited ? uint8_t{1} : uint8_t{0}, exit.statusKnown ? uint8_t{1} : uint8_t{0},
                       exit.bySignal ? uint8_t{1} : uint8_t{0}, exit.code};
  facts.foregroundProcessGroup = static_cast<uint32_t>(std::max(session.foregroundGroup, 0));
  facts.processChangeCount = session.foregroundChanges;
  // Kept by the foreground refresh; a foreground it could not read counts as
  // the shell's.
  facts.shellInForeground = session.foregroundRunning == 0;
  if (session.terminal) {
    const WindowGeometry& geometry = session.terminal->geometry;
    facts.cellWidth = geometry.cellWidthPixels;
    facts.cellHeight = geometry.cellHeightPixels;
    facts.reportedCellWidth = geometry.cellWidthPixels != 0 ? geometry.cellWidthPixels : kDefaultCellWidth;
    facts.reportedCellHeight = geometry.cellHeightPixels != 0 ? geometry.cellHeightPixels : kDefaultCellHeight;
  }
  facts.activityStamp = session.paneState ? session.paneState->lastReadMicros : 0;
  // The latest input a client gave the pane, and when the session began.
  facts.sessionStamp2 = session.paneState ? session.paneState->latestInputMicros : 0;
  facts.sessionStamp3 = static_cast<uint64_t>(std::max<int64_t>(session.createdUnixSeconds, 0)) * 1000;
  // The pane's program is reached through a descriptor of this host.
  facts.sessionLocal = session.paneProcess && session.paneProcess->masterFd() >= 0;
}

void Daemon::screenCatchUp(Session& session, uint64_t nowMs) {
  if (!session.terminal || !session.paneState) return;
  Terminal& terminal = *session.terminal;
  PaneState& channel = *session.paneState;
  PaneSessionFacts facts;
  gatherPaneSessionFacts(facts, *this, session);
  PaneMetadata fresh = buildPaneMetadata(terminal, facts);
  if (session.paneState) fillGeometry(fresh, session.paneState->viewers);
  // The highlight (a region, a mark or the first found item) joins here.
  fresh = PaneMetadata::clamp(std::move(fresh));

  // Compared without the revision and the two volatile stamps, which are
  // weighed apart.
  PaneMetadata& published = channel.metadata;
  const uint64_t activity = fresh.activityStamp;
  const uint64_t stamp2 = fresh.sessionStamp2;
  const bool volatileMoved = activity != published.activityStamp || stamp2 != published.sessionStamp2;
  fresh.revision = published.revision;
  fresh.activityStamp = published.activityStamp;
  fresh.sessionStamp2 = published.sessionStamp2;
  const bool changed = !(fresh == published);
  fresh.activityStamp = activity;
  fresh.sessionStamp2 = stamp2;
  const bool stampDue = nowMs >= session.metadataStampAt && nowMs - session.metadataStampAt >= kVolatileStampMs;
  // A bell or a notification the terminal still holds came after the last
  // record was published: it is news even when that record said the same.
  const bool notice = fresh.bell || fresh.hasNotification;
  if (channel.metadataVersion == 0 || changed || notice || (stampDue && volatileMoved)) {
    channel.metadataVersion = nextGeneration(channel.metadataVersion);
    fresh.revision = channel.metadataVersion;
    published = std::move(fresh);
    if (stampDue) session.metadataStampAt = nowMs;
    // Each is told once: the record that carries it is out, so the next one
    // is built without it, and one that comes after this point is kept for
    // the next. (The pending bell is its delivery's to clear: the catch-up
    // runs before the bell effect is offered.)
    if (published.bell) terminal.bellMark = 0;
    if (published.hasNotification) {
      terminal.notificationPending = 0;
      (void)terminal.notificationTitle.assign(0, nullptr);
      (void)terminal.notificationBody.assign(0, nullptr);
    }
  }

  // The status reports, only when the terminal's changed since the last look.
  const uint32_t statusGeneration = terminal.statusList.revision;
  if (session.inventoryKnown != 0 && statusGeneration == session.inventoryResetCount) return;
  session.inventoryResetCount = statusGeneration;
  session.inventoryKnown = 1;
  StatusRecordList inventory = buildStatusRecordList(terminal);
  if (channel.inventoryVersion == 0 || !sameStatusRecords(inventory, channel.inventory)) {
    channel.inventoryVersion = nextGeneration(channel.inventoryVersion);
    inventory.revision = channel.inventoryVersion;
    channel.inventory = std::move(inventory);
  }
}

void Daemon::scheduleCatchUp(Session& session, uint64_t nowMs) {
  bool followed = false;
  bool bound = false;
  for (const Client& client : clientTable.clients) {
    followed = followed || client.boundTo(session.id);
    bound = bound || holdsSessionBinding(client, session.id);
  }
  if (!followed) return;
  const uint64_t interval = bound ? kBoundCatchUpMs : kWatcherCatchUpMs;
  if (session.catchUpAt != 0 && nowMs >= session.catchUpAt && nowMs - session.catchUpAt < interval) {
    const uint64_t due = session.catchUpAt + interval;
    if (session.catchUpDeferredTo == 0 || due < session.catchUpDeferredTo) session.catchUpDeferredTo = due;
    return;
  }
  session.catchUpDeferredTo = 0;
  session.catchUpAt = nowMs;
  screenCatchUp(session, nowMs);
}

void Daemon::followPublishedChanges(uint64_t nowMs) {
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& session = *held;
    if (!session.paneState || session.paneState->frameGeneration == session.generationSeen) continue;
    session.generationSeen = session.paneState->frameGeneration;
    scheduleCatchUp(session, nowMs);
  }
}

void Daemon::runDeferredCatchUps(uint64_t nowMs) {
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& session = *held;
    if (session.catchUpDeferredTo == 0 || nowMs < session.catchUpDeferredTo) continue;
    session.catchUpAt = nowMs;
    session.catchUpDeferredTo = 0;
    screenCatchUp(session, nowMs);
  }
}

}  // namespace talvenrik
