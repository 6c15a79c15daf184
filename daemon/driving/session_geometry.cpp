// The driving viewer of a session: whose view sets the session's pixel
// geometry, and how the grid and the pseudo-terminal take the size that the
// viewers' reports settle on.

#include <algorithm>
#include <cstring>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/panes/pane_binding.h"
#include "rpc/operation_catalogue.h"
#include "terminal/screen/grid.h"

namespace talvenrik {

namespace {

constexpr uint32_t kMaxGridSide = 1024;
// A new driver takes over no sooner than this after the last change, so
// two viewers that keep reporting cannot make the program redraw on each.
constexpr uint64_t kDriverSwitchMicros = 50000;

uint32_t clampToU16(uint32_t value) { return std::min<uint32_t>(value, 65535); }

// The size a viewer that wrote input asks for: what it shows of the pane,
// or, for a pane alone in its tab, its window when that report is newer.
std::optional<std::pair<uint32_t, uint64_t>> senderSize(const ViewerEntry& viewer, bool sharesTab) {
  if (!sharesTab && viewer.hasWindowSize &&
      !(viewer.hasViewportSize && viewer.viewportSizeTime >= viewer.windowSizeTime)) {
    return std::pair{viewer.windowSize, viewer.windowSizeTime};
  }
  if (viewer.hasViewportSize) return std::pair{viewer.viewportSize, viewer.viewportSizeTime};
  return std::nullopt;
}

// Whether a live resize rewraps the text. The reflow mode (7723, on unless
// a program turned it off) lets it; then a program in the foreground, which
// redraws for the new size, is rewrapped under, and so is the shell's own
// screen while its grid keeps compact rows (as every grid does from its
// creation). A pane without a process of its
// own follows the mode alone.
bool reflowOnResize(const Terminal& terminal, PaneProcess* pane) {
  if (terminal.modes.mode7723 == 0) return false;
  if (pane == nullptr || terminal.grid == nullptr || terminal.grid->compactEnabled == 1) return true;
  // Asked last: it reads the process table.
  return pane->hasForegroundProgram();
}

}  // namespace

bool ClientView::sameAs(const ClientView& other) const {
  if (hasGeometry != other.hasGeometry || hasPalettes != other.hasPalettes) return false;
  if (hasGeometry && geometry != other.geometry) return false;
  return !hasPalettes || (paletteA == other.paletteA && paletteB == other.paletteB);
}

void Daemon::updateClientView(std::size_t index, const ClientView& view) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  if (view.sameAs(client.view)) return;
  const uint64_t generation = client.view.generation + 1;
  client.view = view;
  client.view.generation = generation;
  // Only a person's client that may drive leads a session's geometry; an
  // agent's or a viewer's view never does.
  const bool mayLead = !clientIsAgent(client) && clientHoldsScopes(client, kScopeDrive);
  const U128 identity = viewerIdentityOf(client);
  const std::vector<uint32_t> bindings = client.sessionBindings;
  for (const uint32_t sessionId : bindings) {
    Session* session = sessionId != 0 ? findSession(sessionId) : nullptr;
    if (session == nullptr) continue;
    if (mayLead) {
      session->preferredIdentity = identity;
      session->hasPreferred = true;
    }
    syncSessionDriver(*session);
  }
}

void Daemon::syncSessionDriver(Session& session) {
  if (!session.terminal || !session.paneState) return;
  const ViewerEntry* picked = session.paneState ? session.paneState->viewers.pickDriver() : nullptr;
  U128 candidate;
  bool fromPreferred = false;
  if (picked != nullptr) {
    candidate = picked->identity;
  } else if (session.hasPreferred) {
    candidate = session.preferredIdentity;
    fromPreferred = true;
  } else {
    session.switchPending = false;
    return;
  }
  const auto driver = std::find_if(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& c) {
    if (!holdsSessionBinding(c, session.id) || viewerIdentityOf(c) != candidate || c.closing ||
        c.drainDeadline != 0 || !clientHoldsScopes(c, kScopeDrive)) {
      return false;
    }
    return !c.attachment ||
           (c.attachment->state == AttachmentState::Attached && greetingRecordOf(c) != nullptr);
  });
  if (driver == clientTable.clients.end()) {
    session.switchPending = false;
    if (fromPreferred) session.hasPreferred = false;
    return;
  }
  const ClientView& view = driver->view;
  if (session.driverKnown && session.driverIdentity == candidate && session.driverGeneration == view.generation) {
    session.switchPending = false;
    return;
  }
  const uint64_t now = monotonicMicroseconds();
  if (session.driverKnown && session.driverIdentity != candidate && now < session.driverChangedAt + kDriverSwitchMicros) {
    session.switchDue = session.driverChangedAt + kDriverSwitchMicros;
    session.switchPending = true;
    return;
  }
  session.switchPending = false;
  session.driverIdentity = candidate;
  session.driverGeneration = view.generation;
  session.driverChangedAt = now;
  session.driverKnown = true;
  if (view.hasGeometry) {
    std::array<uint32_t, 6> clamped{};
    std::transform(view.geometry.begin(), view.geometry.end(), clamped.begin(), clampToU16);
    if (clamped != session.viewGeometry) {
      session.viewGeometry = clamped;
      PixelSize& pixels = session.terminal->geometry.textAreaPixels;
      pixels.width = static_cast<uint16_t>(clamped[2]);
      pixels.height = static_cast<uint16_t>(clamped[3]);
      session.geometryChanged = true;
    }
  }
  Terminal& terminal = *session.terminal;
  if (view.hasPalettes && (view.paletteA != terminal.colours || view.paletteB != terminal.defaultColours)) {
    // The pane shows the driving app's colours: what a program asks of them
    // (OSC 10, 11, the colour scheme) answers what the person sees.
    terminal.colours = view.paletteA;
    terminal.defaultColours = view.paletteB;
    ++terminal.colourRevision;
    if (terminal.grid && terminal.rows > 0) terminal.grid->markRowsDirty(0, terminal.rows - 1);
    if (terminal.modes.paletteNotifications != 0) terminal.reportColorScheme();
    session.changed = true;
    tickSession(session);
  }
}

void Daemon::resizeSession(Session& session, U128 sender, bool fromInput) {
  syncSessionDriver(session);
  Terminal* terminal = session.terminal.get();
  if (session.paneState && terminal != nullptr && session.paneState) {
    PaneViewerSet& set = session.paneState->viewers;
    if (!set.hasLastSize) {
      set.lastSize = packSize(static_cast<uint16_t>(terminal->rows), static_cast<uint16_t>(terminal->columns));
      set.hasLastSize = true;
    }
    set.sharesTab = paneSharesTab(session.id);
    const uint64_t now = monotonicMicroseconds();
    std::optional<uint32_t> size;
    const ViewerEntry* driver = set.pickDriver();
    if (fromInput && !set.hasFixedSize && !set.hasExplicitSize && driver != nullptr && driver->identity == sender) {
      // The viewer that typed sees the pane at its own size: it gets that
      // size at once rather than after the settling interval.
      const auto wanted = senderSize(*driver, set.sharesTab);
      if (wanted && wanted->first != set.lastSize && (!set.hasChanged || wanted->second > set.lastChange)) {
        set.lastSize = wanted->first;
        set.lastChange = now;
        set.hasChanged = true;
        size = wanted->first;
      }
    }
    if (!size) {
      if (const std::optional<ChosenSize> chosen = set.chooseSize(now)) size = chosen->size;
    }
    if (size) {
      session.rows = std::min<uint32_t>(*size & 0xFFFF, kMaxGridSide);
      session.columns = std::min<uint32_t>(*size >> 16, kMaxGridSide);
      session.sizeWanted = true;
    }
  }
  if (!session.sizeWanted && !session.geometryChanged) return;
  const bool sizeWanted = session.sizeWanted;
  const bool geometryChanged = session.geometryChanged;
  session.sizeWanted = false;
  session.geometryChanged = false;
  if (terminal == nullptr) return;
  const int32_t columns = sizeWanted ? static_cast<int32_t>(session.columns) : terminal->columns;
  const int32_t rows = sizeWanted ? static_cast<int32_t>(session.rows) : terminal->rows;
  // The second pixel size is the owner's own text area, which the
  // terminal's mode tells the program to prefer.
  const bool second = terminal->modes.useOwnerTextAreaPixels != 0 && session.viewGeometry[4] != 0 &&
                      session.viewGeometry[5] != 0;
  const auto pixelWidth = static_cast<int32_t>(session.viewGeometry[second ? 4 : 2]);
  const auto pixelHeight = static_cast<int32_t>(session.viewGeometry[second ? 5 : 3]);
  PaneProcess* pane = session.paneProcess.get();
  if (columns == terminal->columns && rows == terminal->rows) {
    // A new pixel size alone reaches the program; the grid stays.
    if (geometryChanged && pane != nullptr) pane->resize(columns, rows, pixelWidth, pixelHeight);
    return;
  }
  if (pane != nullptr) pane->resize(std::min(columns, 65535), std::min(rows, 65535), pixelWidth, pixelHeight);
  (void)terminal->resize(rows, columns, reflowOnResize(*terminal, pane));
  ++session.resizeCount;
  ++session.frameStats.geometryChanges;
  session.changed = true;
  session.frameDue = 1;
}

void Daemon::applySessionGeometry(Session& session, U128 sender, bool found) { resizeSession(session, sender, found); }

}  // namespace talvenrik
