// host.refresh: one call that brings a waking client up to date with the
// attention events after its cursor and the panes of the host, page by page.

#include <xxhash.h>

#include "core/base64.h"
#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/events/event_journal.h"
#include "rpc/operation_catalogue.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"

namespace talvenrik {

namespace {

constexpr std::size_t kRefreshEventLimit = 64;
constexpr std::size_t kRefreshEventBytes = 262144;
constexpr std::uint64_t kRefreshEventAgeMs = 604800000;
constexpr std::size_t kRefreshPaneLimit = 32;
constexpr std::size_t kRefreshPaneEntryBytes = 1046528;
constexpr std::size_t kRefreshResultBytes = 1047552;
// A screen is served only from a terminal this small, and only when its
// checkpoint stays within this many bytes.
constexpr uint64_t kScreenCellLimit = 32768;
constexpr uint64_t kScreenCodePointLimit = 32768;
constexpr std::size_t kScreenCheckpointBytes = 262144;

JsonValue emptyArray() { return JsonValue{.kind = JsonKind::Array}; }

// The pane's metadata encoding as base64 text.
std::string paneFactsText(const PaneMetadata& metadata) {
  std::vector<uint8_t> bytes;
  encodePaneMetadata(bytes, metadata);
  return base64Text(bytes).value_or(std::string());
}

// The pane's status reports as base64 chunks that together cover the list;
// an empty list is one chunk.
JsonValue paneStatusTexts(const StatusRecordList& inventory) {
  JsonValue texts = emptyArray();
  std::size_t start = 0;
  do {
    std::vector<uint8_t> bytes;
    const std::size_t next = encodeStatusChunk(bytes, inventory, start);
    texts.elements.push_back(JsonValue{.kind = JsonKind::String, .string = base64Text(bytes).value_or(std::string())});
    // A chunk always holds a record while any is left; stop rather than
    // repeat one that could not.
    if (next <= start) break;
    start = next;
  } while (start < inventory.records.size());
  return texts;
}

// The code points the terminal's clusters hold; counting stops past `limit`.
uint64_t clusterCodePoints(const ClusterTable& clusters, uint64_t limit) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < clusters.count && total <= limit; ++i) total += clusters.entries[i].length;
  return total;
}

// The screen of the pane named by its identity, as a checkpoint for a client
// that holds nothing of it: its digest and bytes. None when no such pane
// has a terminal, while the program holds its updates back, when the
// terminal is too large, or when the checkpoint cannot be made small enough.
struct ScreenCheckpointText {
  std::string revision;
  std::string checkpoint;
};

std::optional<ScreenCheckpointText> screenCheckpoint(const SessionTable& sessions, std::string_view paneId) {
  const Session* found = nullptr;
  for (const std::unique_ptr<Session>& session : sessions.sessions) {
    if (!session->terminal || !session->paneState) continue;
    const U128 identity = session->paneState->paneIdentity;
    if (formatHexId(identity.high, identity.low) == paneId) {
      found = session.get();
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  Terminal& terminal = *found->terminal;
  if (holdingFrames(*found, terminal) || terminal.rows <= 0 || terminal.columns <= 0) return std::nullopt;
  if (static_cast<uint64_t>(terminal.rows) * static_cast<uint64_t>(terminal.columns) > kScreenCellLimit ||
      clusterCodePoints(terminal.clusterTable, kScreenCodePointLimit) > kScreenCodePointLimit) {
    return std::nullopt;
  }
  // A snapshot of its own: the pane's published one keeps what its clients
  // were sent, which this call must not move. It names no frame of the
  // pane's stream, so that the same screen always gives the same digest and
  // a client that holds it is not sent it again.
  TerminalSnapshot snapshot;
  SnapshotSummary summary;
  std::vector<uint8_t> bytes;
  if (!snapshot.capture(terminal) || !snapshot.encodeFor(terminal, 0, bytes, summary) ||
      bytes.size() > kScreenCheckpointBytes) {
    return std::nullopt;
  }
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  std::optional<std::string> text = base64Text(bytes);
  if (!text) return std::nullopt;
  return ScreenCheckpointText{formatHexId(digest.high64, digest.low64), std::move(*text)};
}

}  // namespace

JsonValue& Daemon::refreshHost(JsonValue& reply, Client& client, const JsonRpcRequest& request) {
  const JsonValue& params = request.params;
  const std::optional<uint64_t> after = parseDecimalU64(params.getString("after", "0"));
  const std::optional<uint64_t> epoch = parseDecimalU64(params.getString("epoch", "0"));
  const std::optional<uint64_t> inventory = parseDecimalU64(params.getString("inventory", "0"));
  if (!after || !epoch || !inventory) {
    makeErrorReply(reply, request, kRpcBadRequest, "epoch, after and inventory must be unsigned decimal strings");
    return reply;
  }
  const std::string screenPane = params.getString("screenPane", "");
  if (!screenPane.empty() && !isHexId(screenPane)) {
    makeErrorReply(reply, request, kRpcBadRequest, "screenPane must be a canonical pane identity");
    return reply;
  }
  const std::string screenRevision = params.getString("screenRevision", "");
  if (!screenRevision.empty() && !isHexId(screenRevision)) {
    makeErrorReply(reply, request, kRpcBadRequest, "screenRevision must be a canonical checkpoint digest");
    return reply;
  }
  if (!screenPane.empty() && !clientHoldsScopes(client, kScopeRegion)) {
    makeErrorReply(reply, request, kRpcForbidden, "screen prefetch requires the region scope");
    return reply;
  }

  const auto now = static_cast<uint64_t>(loopState.wallClock());
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->terminal && session->paneState) recordSessionEvents(*session);
  }
  // What the call serves is on disk before it is served.
  bool persisted = eventRecords.journalPersistEnabled;
  if (persisted && !eventRecords.journalPath.empty() &&
      eventRecords.eventJournal.changes != eventRecords.journalPersistedRevision) {
    persisted = EventJournal::toJson(*this);
  } else if (persisted) {
    eventRecords.journalPersistDeadline = 0;
  }
  if (!persisted) {
    makeErrorReply(reply, request, kRpcInternalError, "the host could not persist its background inbox");
    return reply;
  }

  // Events after the cursor; another epoch starts the client over.
  const AttentionInbox& inbox = eventRecords.eventJournal;
  const bool sameEpoch = *epoch == 0 || *epoch == inbox.epoch;
  bool gap = !sameEpoch;
  uint64_t start = 0;
  if (sameEpoch) {
    start = *after;
    gap = *after < inbox.droppedThrough || *after > inbox.latest;
  }
  start = std::min(start, inbox.latest);
  uint64_t cursor = start;
  bool hasMore = false;
  std::size_t eventBytes = 0;
  JsonValue events = emptyArray();
  for (const AttentionEvent& event : inbox.events) {
    if (event.sequence <= start) continue;
    const bool fresh = event.createdUnixMilliseconds > now || now - event.createdUnixMilliseconds < kRefreshEventAgeMs;
    if (event.current && fresh) {
      JsonValue rendered = event.toJson();
      const std::size_t size = rendered.toJson().size();
      if (events.elements.size() >= kRefreshEventLimit || eventBytes + size > kRefreshEventBytes) {
        hasMore = true;
        break;
      }
      eventBytes += size;
      events.elements.push_back(std::move(rendered));
    }
    cursor = event.sequence;
  }
  if (!hasMore) cursor = inbox.latest;

  JsonValue result{.kind = JsonKind::Object};
  result.addDecimalString("epoch", inbox.epoch);
  result.addDecimalString("inventory", sessionTable.inventoryRevision);
  result.addDecimalString("cursor", cursor);
  addMember(result, "hasMore", jsonBool(hasMore));
  addMember(result, "gap", jsonBool(gap));
  result.addDecimalString("hostNowUnixMilliseconds", now);
  addMember(result, "events", std::move(events));

  // Panes, from where the client's last page stopped while the set of
  // sessions it paged through is still the same.
  const JsonValue* offsetMember = params.find("paneOffset");
  const double offset = offsetMember != nullptr && offsetMember->kind == JsonKind::Number ? offsetMember->number : 0;
  std::size_t index = 0;
  if (sameEpoch && *inventory == sessionTable.inventoryRevision && offset >= 1) {
    index = offset - 1 >= static_cast<double>(sessionTable.sessions.size()) ? sessionTable.sessions.size()
                                                                            : static_cast<std::size_t>(offset - 1);
  }
  // The result's size without panes, its closing members counted roughly high.
  std::size_t resultBytes = result.toJson().size() + 64;
  JsonValue panes = emptyArray();
  bool omitted = false;
  std::size_t next = 0;
  for (; index < sessionTable.sessions.size(); ++index) {
    Session& session = *sessionTable.sessions[index];
    if (!session.terminal || !session.paneState) continue;
    if (panes.elements.size() >= kRefreshPaneLimit) {
      next = index + 1;
      break;
    }
    screenCatchUp(session, monotonicMilliseconds());
    const PaneState& channel = *session.paneState;
    JsonValue entry{.kind = JsonKind::Object};
    (void)entry.addString("paneID", formatHexId(channel.paneIdentity.high, channel.paneIdentity.low));
    entry.addNumber("sessionID", session.id);
    (void)entry.addString("facts", paneFactsText(channel.metadata));
    addMember(entry, "status", paneStatusTexts(channel.inventory));
    const std::size_t size = entry.toJson().size() + 1;
    if (size > kRefreshPaneEntryBytes) {
      omitted = true;
      continue;
    }
    if (resultBytes + size > kRefreshResultBytes) {
      next = index + 1;
      break;
    }
    resultBytes += size;
    panes.elements.push_back(std::move(entry));
  }
  addMember(result, "panes", std::move(panes));
  addMember(result, "nextPaneOffset", jsonNumber(static_cast<double>(next)));
  addMember(result, "panesOmitted", jsonBool(omitted));
  if (!screenPane.empty()) {
    std::optional<ScreenCheckpointText> screen = screenCheckpoint(sessionTable, screenPane);
    if (screen && screen->revision != screenRevision) {
      JsonValue entry{.kind = JsonKind::Object};
      (void)entry.addString("paneID", screenPane);
      (void)entry.addString("revision", screen->revision);
      (void)entry.addString("checkpoint", screen->checkpoint);
      // Its member name and separators counted roughly high.
      if (resultBytes + entry.toJson().size() + 16 <= kRefreshResultBytes) addMember(result, "screen", std::move(entry));
    }
  }
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, std::move(result));
  return reply;
}

}  // namespace talvenrik
