// Who drives a session: the driving and the designated client, input that makes its writer the driver, the gate's
// restrictions, the size that follows the driver's view, and the bells and
// effects handed to the driver.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/host_helpers.h"
#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/panes/pane_binding.h"
#include "pty/pane_spawn.h"
#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"
#include "pty/tests/input_test_sink.h"

namespace talvenrik {
namespace {

constexpr uint32_t kSessionId = 7;
constexpr BinaryIdentity kDriverAppBinary{1, 2};
constexpr InputKey kKey{5, 0};

using testing_support::bytesOf;

// A daemon with one session whose program is the test, over a socket pair,
// and clients the test sets up as a greeting and a binding would.
struct DriverFixture : testing::Test {
  DriverFixture() {
    daemon.clientTable.trustedAppBinaries = {kDriverAppBinary};
    daemon.tokenState.requireToken = true;
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    program = UniqueFd(ends[1]);
    auto made = std::make_unique<Session>();
    made->id = kSessionId;
    made->terminal = std::make_unique<Terminal>();
    (void)made->terminal->resize(24, 80, false);
    made->paneProcess = std::make_unique<PaneProcess>(UniqueFd(ends[0]));
    made->paneState = std::make_unique<PaneState>();
    made->paneState->terminal = made->terminal.get();
    made->paneState->paneIdentity = {kSessionId, 1};
    made->paneState->effectLog.logIdentity = made->paneState->paneIdentity;
    session = &daemon.addSession(std::move(made));
  }
  ~DriverFixture() override {
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  // The person's own app on this machine, bound to the session to drive it.
  Client& app(uint32_t id) {
    Client& c = daemon.clientTable.clients.emplace_back();
    c.clientId = id;
    c.greeted = true;
    c.isLocal = 1;
    c.peerExecutablePath = "/opt/talvenrik/app";
    c.peerBinary = kDriverAppBinary;
    c.peerBinaryKnown = true;
    c.sessionBindings = {kSessionId};
    c.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, c.clientId);
    c.attachment->state = AttachmentState::Attached;
    c.attachment->connectionSerial = c.clientId;
    c.attachment->mayDrive = 1;
    return c;
  }

  // The client greeted with the identity and holds its attachment record.
  void attach(Client& c, U128 greetedAs) {
    c.attachment->clientIdentity = greetedAs;
    auto& record = records.emplace_back(std::make_unique<AttachmentRecord>());
    record->identity = U128{0x1000 + c.clientId, 0xA77AC4};
    record->clientIdentity = greetedAs;
    record->liveSerial = c.clientId;
    c.attachment->attachmentRecord = record.get();
  }

  Daemon daemon;
  Session* session = nullptr;
  UniqueFd program;
  std::vector<std::unique_ptr<AttachmentRecord>> records;
};

// ---- The driving and the designated client ----

TEST_F(DriverFixture, TheDrivingClientIsTheOneNamedOrTheOnlyOne) {
  struct Case {
    const char* name;
    std::function<void(DriverFixture&)> shape;
    int expected;  // client index, -1 none
  } const cases[] = {
      {"one drive-bound client", [](DriverFixture& f) { f.app(1); }, 0},
      {"two and none named",
       [](DriverFixture& f) {
         f.app(1);
         f.app(2);
       },
       -1},
      {"two, the second named",
       [](DriverFixture& f) {
         f.app(1);
         f.app(2);
         f.session->drivingClientId = 2;
       },
       1},
      {"the named one is stalled",
       [](DriverFixture& f) {
         f.app(1);
         f.app(2).stallDeadline = 5;
         f.session->drivingClientId = 2;
       },
       -1},
      {"the named one's token expired",
       [](DriverFixture& f) {
         Client& c = f.app(1);
         c.hasToken = true;
         c.tokenExpiry = ::time(nullptr) - 1;
         f.session->drivingClientId = 1;
       },
       -1},
      {"bound only to watch", [](DriverFixture& f) { f.app(1).attachment->mayDrive = 0; }, -1},
      {"a watcher of every session is not bound to this one",
       [](DriverFixture& f) {
         Client& c = f.app(1);
         c.sessionBindings.clear();
         c.bindsAllSessions = true;
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.clientTable.clients.clear();
    session->drivingClientId = 0;
    c.shape(*this);
    const std::size_t index = daemon.drivingClientIndex(kSessionId);
    EXPECT_EQ(index == daemon.clientTable.clients.size() ? -1 : static_cast<int>(index), c.expected);
  }
  EXPECT_EQ(daemon.drivingClientIndex(99), daemon.clientTable.clients.size());
}

TEST_F(DriverFixture, OnlyThePersonsClientBecomesTheDesignatedDriver) {
  app(1);
  Client& agent = app(2);
  agent.agentText = "bot";
  // An agent drives but is not designated; the person's app is.
  daemon.setDrivingClient(*session, 2);
  EXPECT_EQ(session->drivingClientId, 2u);
  EXPECT_EQ(session->designatedDriverId, 0u);
  daemon.setDrivingClient(*session, 1);
  EXPECT_EQ(session->designatedDriverId, 1u);
  daemon.setDrivingClient(*session, 2);
  EXPECT_EQ(session->designatedDriverId, 1u);
  EXPECT_EQ(daemon.designatedClientIndex(*session), 0u);

  // Once the designated client is gone, the one person's client left that
  // may drive is chosen; with two, none is.
  daemon.clientTable.clients[0].closing = true;
  EXPECT_EQ(daemon.designatedClientIndex(*session), daemon.clientTable.clients.size());
  app(3);
  EXPECT_EQ(daemon.designatedClientIndex(*session), 2u);
  app(4);
  EXPECT_EQ(daemon.designatedClientIndex(*session), daemon.clientTable.clients.size());
}

TEST_F(DriverFixture, TheSessionsWatchersAreListedInTableOrder) {
  app(1);
  app(2).agentText = "bot";
  app(3).greeted = false;
  app(4).closing = true;
  app(5).sessionBindings = {kSessionId + 1};
  const std::vector<AttachedClient> attached = daemon.attachedClients(kSessionId);
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0].clientId, 1u);
  EXPECT_EQ(attached[0].isAgent, 0);
  EXPECT_EQ(attached[1].clientId, 2u);
  EXPECT_EQ(attached[1].isAgent, 1);
  EXPECT_TRUE(daemon.attachedClients(0).empty());
}

// ---- Input makes its writer the driver ----

TEST_F(DriverFixture, InputMakesItsWriterTheDriverAndSetsTheTrustLevel) {
  const U128 remoteIdentity{21, 22};
  const U128 appIdentity{31, 32};
  Client& remote = app(1);
  remote.isLocal = 0;
  remote.hasToken = true;
  remote.tokenScopes = 0x03;
  remote.actsForPerson = true;
  remote.tokenFingerprint = "feed";
  attach(remote, remoteIdentity);
  attach(app(2), appIdentity);
  daemon.attachmentBook.inputGrants.push_back({{21, 22}, kKey, true, 1});
  daemon.attachmentBook.inputGrants.push_back({{31, 32}, {6, 0}, true, 2});

  ASSERT_EQ(daemon.writeRemoteInput(*session, kKey, {21, 22}, bytesOf("a")), SinkStatus::Written);
  EXPECT_EQ(session->drivingClientId, 1u);
  EXPECT_EQ(session->designatedDriverId, 1u);  // a token acting for the person
  EXPECT_EQ(session->policyHook.principal, "token:feed");
  EXPECT_EQ(session->terminal->hooks.policyLevel, 2);
  EXPECT_EQ(session->highestDriverKind, 2);

  // The person's app takes over and the remote client leaves; the read pass
  // keeps the trust level at the least trusted driver the session had.
  ASSERT_EQ(daemon.writeRemoteInput(*session, {6, 0}, {31, 32}, bytesOf("b")), SinkStatus::Written);
  EXPECT_EQ(session->drivingClientId, 2u);
  EXPECT_EQ(session->policyHook.principal, "/opt/talvenrik/app");
  EXPECT_EQ(session->terminal->hooks.policyLevel, 0);
  daemon.clientTable.clients[0].closing = true;
  (void)daemon.readPty(*session, 1 << 20);
  EXPECT_EQ(session->driverKind, 2);
  EXPECT_EQ(session->terminal->hooks.policyLevel, 2);
  daemon.clientTable.clients[0].closing = false;

  // The host's own input and an identity nobody greeted with leave the
  // driver alone.
  ASSERT_EQ(daemon.writeRemoteInput(*session, {}, {}, bytesOf("c")), SinkStatus::Written);
  EXPECT_EQ(daemon.writeRemoteInput(*session, kKey, {41, 42}, bytesOf("d")), SinkStatus::Refused);
  EXPECT_EQ(session->drivingClientId, 2u);
  char received[8] = {};
  EXPECT_EQ(std::string(received, std::max<ssize_t>(0, ::read(program.get(), received, sizeof received))), "abc");
}

TEST_F(DriverFixture, TheGateHonoursRestrictionsAndTheDriversToken) {
  Client& holder = app(1);
  holder.hasToken = true;
  holder.tokenScopes = 0x03;
  const ClientIdentity identity{21, 22};
  const int64_t now = ::time(nullptr);
  struct Case {
    const char* name;
    std::vector<IdentityRestriction> restrictions;
    uint8_t scopes;
    int64_t tokenExpiry;
    bool admitted;
  } const cases[] = {
      {"registered and unrestricted", {}, 0x03, 0, true},
      {"restricted without leave to drive", {{identity, 0x01, 0}}, 0x03, 0, false},
      {"restricted with leave to drive", {{identity, kRestrictionMayDrive, 0}}, 0x03, 0, true},
      {"leave to drive that expired", {{identity, kRestrictionMayDrive, now - 1}}, 0x03, 0, false},
      {"leave to drive until later", {{identity, kRestrictionMayDrive, now + 60}}, 0x03, 0, true},
      {"another identity's restriction", {{{21, 23}, 0x01, 0}}, 0x03, 0, true},
      {"a token without drive", {}, 0x01, 0, false},
      {"a token that expired", {}, 0x03, now - 1, false},
  };
  daemon.attachmentBook.inputGrants.push_back({identity, kKey, true, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.attachmentBook.identityRestrictions = c.restrictions;
    daemon.clientTable.clients[0].tokenScopes = c.scopes;
    daemon.clientTable.clients[0].tokenExpiry = c.tokenExpiry;
    EXPECT_EQ(daemon.inputGate(kKey, identity), c.admitted);
  }
}

TEST_F(DriverFixture, ChangedInputControlsAfterInputCallForAFrame) {
  // Nobody follows the pane yet: input asks for nothing.
  ASSERT_EQ(daemon.writeRemoteInput(*session, {}, {}, bytesOf("a")), SinkStatus::Written);
  EXPECT_EQ(session->frameDue, 0);
  // An app follows it: the publication shows it the pane's controls.
  PaneBinding& bound = app(7).attachment->paneBindings.emplace_back();
  bound.pane = session->paneState.get();
  bound.number = 1;
  daemon.publishFrame(*session, 1);
  ASSERT_TRUE(session->paneModesTracked);
  EXPECT_EQ(session->paneState->modes, paneInputControls(*session).summary());
  ASSERT_EQ(daemon.writeRemoteInput(*session, {}, {}, bytesOf("b")), SinkStatus::Written);
  EXPECT_EQ(session->frameDue, 0);
  session->terminal->atPrompt = 1;  // as a shell's prompt mark would
  ASSERT_EQ(daemon.writeRemoteInput(*session, {}, {}, bytesOf("c")), SinkStatus::Written);
  EXPECT_EQ(session->frameDue, 1);
  // Once a frame showed the new controls, input alone asks for none.
  daemon.publishFrame(*session, 1);
  EXPECT_EQ(session->paneState->modes[1], 1);
  ASSERT_EQ(daemon.writeRemoteInput(*session, {}, {}, bytesOf("d")), SinkStatus::Written);
  EXPECT_EQ(session->frameDue, 0);
}

// ---- The size follows the driving viewer ----

struct GeometryFixture : DriverFixture {
  GeometryFixture() {
    int master = -1;
    int slaveEnd = -1;
    EXPECT_EQ(::openpty(&master, &slaveEnd, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    slave = UniqueFd(slaveEnd);
    session->paneProcess = std::make_unique<PaneProcess>(UniqueFd(master));
    session->paneState = std::make_unique<PaneState>();
  }

  winsize windowSize() const {
    winsize size{};
    ::ioctl(slave.get(), TIOCGWINSZ, &size);
    return size;
  }

  Client& viewer(uint32_t id, uint16_t rows, uint16_t columns) {
    Client& c = app(id);
    attach(c, U128{100 + id, 0});
    ViewerEntry& entry = session->paneState->viewers.update(viewerIdentityOf(c), false, monotonicMicroseconds());
    entry.viewportSize = packSize(rows, columns);
    entry.hasViewportSize = true;
    entry.viewportSizeTime = monotonicMicroseconds();
    daemon.attachmentBook.inputGrants.push_back({{100 + id, 0}, {id, 0}, true, id});
    return c;
  }

  UniqueFd slave;
};

TEST_F(GeometryFixture, TheWritersViewportSizesTheGridAndThePseudoTerminal) {
  struct Case {
    uint16_t rows;
    uint16_t columns;
    int32_t expectedRows;
    int32_t expectedColumns;
  } const cases[] = {{30, 100, 30, 100}, {1500, 2000, 1024, 1024}};
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    daemon.clientTable.clients.clear();
    session->paneState->viewers.viewers.clear();
    viewer(id, c.rows, c.columns);
    const uint64_t before = session->resizeCount;
    ASSERT_EQ(daemon.writeRemoteInput(*session, {id, 0}, {100 + id, 0}, bytesOf("x")), SinkStatus::Written);
    EXPECT_EQ(session->terminal->rows, c.expectedRows);
    EXPECT_EQ(session->terminal->columns, c.expectedColumns);
    EXPECT_EQ(windowSize().ws_row, c.expectedRows);
    EXPECT_EQ(windowSize().ws_col, c.expectedColumns);
    EXPECT_EQ(session->resizeCount, before + 1);
    EXPECT_EQ(session->frameDue, 1);
    ++id;
  }
}

TEST_F(GeometryFixture, APixelChangeAloneReachesOnlyThePseudoTerminal) {
  const std::size_t index = static_cast<std::size_t>(&viewer(1, 24, 80) - daemon.clientTable.clients.data());
  ClientView view;
  view.geometry = {24, 80, 640, 384, 0, 0};
  view.hasGeometry = true;
  daemon.updateClientView(index, view);
  EXPECT_EQ(daemon.clientTable.clients[index].view.generation, 1u);
  EXPECT_TRUE(session->driverKnown);
  daemon.resizeSession(*session, {}, false);
  EXPECT_EQ(windowSize().ws_xpixel, 640);
  EXPECT_EQ(windowSize().ws_ypixel, 384);
  EXPECT_EQ(session->resizeCount, 0u);
  EXPECT_EQ(session->terminal->columns, 80);
  // The same view again changes nothing, not even its generation.
  daemon.updateClientView(index, view);
  EXPECT_EQ(daemon.clientTable.clients[index].view.generation, 1u);
}

TEST_F(GeometryFixture, TheOwnersTextAreaModeSelectsTheSecondPixelSize) {
  struct Case {
    uint8_t mode;
    std::array<uint32_t, 6> geometry;
    uint16_t width;
    uint16_t height;
  } const cases[] = {
      {0, {24, 80, 640, 384, 800, 480}, 640, 384},
      {1, {24, 80, 640, 386, 800, 480}, 800, 480},
      // Half a second size is none.
      {1, {24, 80, 640, 388, 800, 0}, 640, 388},
  };
  const std::size_t index = static_cast<std::size_t>(&viewer(1, 24, 80) - daemon.clientTable.clients.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geometry[3]);
    session->terminal->modes.useOwnerTextAreaPixels = c.mode;
    ClientView view = daemon.clientTable.clients[index].view;
    view.geometry = c.geometry;
    view.hasGeometry = true;
    daemon.updateClientView(index, view);
    daemon.resizeSession(*session, {}, false);
    EXPECT_EQ(windowSize().ws_xpixel, c.width);
    EXPECT_EQ(windowSize().ws_ypixel, c.height);
  }
}

TEST_F(GeometryFixture, TheReflowModeDecidesWhetherANarrowerPaneRewrapsItsText) {
  struct Case {
    const char* what;
    uint8_t mode;
    uint8_t compactRows;
    const char* secondRow;
  } const cases[] = {
      {"reflow on", 1, 1, "fghij"},
      {"reflow off", 0, 1, ""},
      // Without compact rows only a program in the foreground is rewrapped
      // under, and this pane runs none.
      {"reflow on, an idle shell without compact rows", 1, 0, ""},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.clientTable.clients.clear();
    session->paneState->viewers = PaneViewerSet{};
    (void)session->terminal->resize(24, 80, false);
    testing_support::feed(*session->terminal, "\x1b[2J\x1b[Habcdefghij");
    session->terminal->modes.mode7723 = c.mode;
    session->terminal->grid->compactEnabled = c.compactRows;
    viewer(id, 24, 5);
    ASSERT_EQ(daemon.writeRemoteInput(*session, {id, 0}, {100 + id, 0}, bytesOf("x")), SinkStatus::Written);
    ASSERT_EQ(session->terminal->columns, 5);
    EXPECT_EQ(testing_support::rowText(*session->terminal, 0), "abcde");
    EXPECT_EQ(testing_support::rowText(*session->terminal, 1), c.secondRow);
    ++id;
  }
}

TEST_F(GeometryFixture, AnAgentsViewNeverLeadsAndDriversChangeAtMostEvery50Ms) {
  Client& agent = viewer(1, 24, 80);
  agent.agentText = "bot";
  ClientView view;
  view.geometry = {24, 80, 800, 600, 0, 0};
  view.hasGeometry = true;
  daemon.updateClientView(0, view);
  EXPECT_FALSE(session->hasPreferred);
  EXPECT_FALSE(session->geometryChanged);

  session->paneState->viewers.viewers.clear();  // the preferred viewer decides without reports
  viewer(2, 24, 80);
  viewer(3, 24, 80);
  session->paneState->viewers.viewers.clear();
  daemon.updateClientView(1, view);
  EXPECT_EQ(session->driverIdentity, viewerIdentityOf(daemon.clientTable.clients[1]));
  view.geometry[2] = 900;
  daemon.updateClientView(2, view);
  EXPECT_TRUE(session->switchPending);
  EXPECT_EQ(session->driverIdentity, viewerIdentityOf(daemon.clientTable.clients[1]));
  EXPECT_EQ(session->switchDue, session->driverChangedAt + 50000);
}

TEST_F(GeometryFixture, TheDriversPalettesBecomeTheTerminalsAndAnAgentsNever) {
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);
  ::fcntl(slave.get(), F_SETFL, ::fcntl(slave.get(), F_GETFL) | O_NONBLOCK);
  Terminal& t = *session->terminal;
  t.modes.paletteNotifications = 1;
  const ColourSet before = t.colours;
  const uint64_t revision = t.colourRevision;
  ClientView view;
  view.paletteA = builtInColourSet();
  view.paletteA.dynamicColours.background = {0xabab, 0xcdcd, 0xefef};
  view.paletteB = builtInColourSet();
  view.hasPalettes = true;

  Client& agent = viewer(1, 24, 80);
  agent.agentText = "bot";
  session->paneState->viewers.viewers.clear();
  daemon.updateClientView(0, view);
  EXPECT_EQ(t.colours, before);
  EXPECT_EQ(t.colourRevision, revision);

  viewer(2, 24, 80);
  session->paneState->viewers.viewers.clear();
  daemon.updateClientView(1, view);
  EXPECT_EQ(t.colours, view.paletteA);
  EXPECT_EQ(t.defaultColours, view.paletteB);
  EXPECT_EQ(t.colourRevision, revision + 1);
  EXPECT_TRUE(session->changed);
  // The program asked for colour-scheme reports: the light background is
  // reported as it takes effect.
  char report[64] = {};
  const ssize_t got = ::read(slave.get(), report, sizeof report - 1);
  EXPECT_EQ(std::string(report, got > 0 ? static_cast<std::size_t>(got) : 0), "\x1b[?997;2n");

  // The same palettes again change nothing.
  daemon.updateClientView(1, view);
  EXPECT_EQ(t.colourRevision, revision + 1);
}

// ---- Title and reporting owners ----

// Gives the session a 24 x 80 terminal and a pane running `sleep 30`, and
// waits until the pane has a foreground process group.
[[nodiscard]] bool startSleepingPane(Session& session) {
  session.terminal = std::make_unique<Terminal>();
  (void)session.terminal->resize(24, 80, false);
  const std::vector<std::string> program = {"/bin/sh", "-c", "sleep 30"};
  session.paneProcess = spawnPaneProcess(program, SpawnOptions{});
  if (session.paneProcess == nullptr) return false;
  const uint64_t deadline = monotonicMilliseconds() + 20000;
  while (session.paneProcess->foregroundProcessGroup().value_or(0) <= 0) {
    if (monotonicMilliseconds() >= deadline) return false;
    ::usleep(10000);
  }
  return true;
}

TEST(SessionOwners, ATitleGoesWithTheProgramThatSetIt) {
  Daemon daemon;
  Session session;
  ASSERT_TRUE(startSleepingPane(session));
  Terminal& t = *session.terminal;
  const auto group = [&] { return session.paneProcess->foregroundProcessGroup().value_or(0); };

  testing_support::feed(t, "\x1b]2;editing notes\x07");
  daemon.refreshForeground(session);
  EXPECT_EQ(t.titleOwnerGroup, static_cast<uint32_t>(group()));
  EXPECT_EQ(session.frameDue, 0);

  // Another program in the foreground than the one that set the title: the
  // title goes.
  t.titleOwnerGroup = static_cast<uint32_t>(group()) + 1;
  t.titleChanged = 0;
  daemon.refreshForeground(session);
  EXPECT_EQ(t.windowTitle.size, 0u);
  EXPECT_EQ(t.titleOwnerGroup, 0u);
  EXPECT_EQ(t.titleChanged, 1);
  EXPECT_EQ(session.frameDue, 1);

  // A one-byte title has no owner.
  testing_support::feed(t, "\x1b]2;x\x07");
  daemon.refreshForeground(session);
  EXPECT_EQ(t.titleOwnerGroup, 0u);
}

TEST(SessionOwners, NoForegroundDirectoryInsideNestedContexts) {
  Daemon daemon;
  Session session;
  ASSERT_TRUE(startSleepingPane(session));
  const auto refreshed = [&] {
    session.foregroundValid = 0;  // past the rate limit
    daemon.refreshForeground(session);
    return session.foregroundDirectory;
  };

  // One context (the shell's own) still runs here: its directory is shown.
  testing_support::feed(*session.terminal, "\x1b]3008;start=a;type=shell\x07");
  ASSERT_EQ(session.terminal->contextList.count, 1);
  EXPECT_FALSE(refreshed().empty());

  // A second one nested in it (a remote login): the local directory is not
  // where it works.
  testing_support::feed(*session.terminal, "\x1b]3008;start=b;type=remote\x07");
  ASSERT_EQ(session.terminal->contextList.count, 2);
  EXPECT_EQ(refreshed(), "");

  testing_support::feed(*session.terminal, "\x1b]3008;end=b\x07");
  EXPECT_FALSE(refreshed().empty());
}

// ---- Bells, effects and resume entries ----

TEST_F(DriverFixture, ABellGoesToTheAttachedClientWithItsCount) {
  EffectLog& log = session->paneState->effectLog;
  ASSERT_EQ(log.readers.claim({1, 1}, {2, 2}, 0), ClaimResult::Claimed);  // keeps what is logged
  // With nobody bound to the session the bell is only journalled, and its
  // flag and count are down for the next one.
  session->terminal->bellPending = 1;
  session->bellHook.count = 2;
  uint64_t eventsBefore = daemon.eventRecords.eventLog.used;
  daemon.deliverPendingBell(*session);
  EXPECT_EQ(log.slotsUsed, 0u);
  EXPECT_EQ(session->terminal->bellPending, 0);
  EXPECT_EQ(session->bellHook.count, 0u);
  ASSERT_EQ(daemon.eventRecords.eventLog.used, eventsBefore + 1);
  EXPECT_EQ(daemon.eventRecords.eventLog.slots[eventsBefore].kind, 6);

  attach(app(1), U128{11, 12});
  session->terminal->bellPending = 1;
  session->bellHook.count = 3;
  eventsBefore = daemon.eventRecords.eventLog.used;
  daemon.serviceSessionUpkeep(*session);
  ASSERT_EQ(log.slotsUsed, 1u);
  const EffectRecord& bell = log.used()[0];
  EXPECT_EQ(bell.type, 0u);
  EXPECT_EQ(bell.count, 3u);
  EXPECT_EQ(bell.target, (U128{11, 12}));
  EXPECT_EQ(session->terminal->bellPending, 0);
  EXPECT_EQ(session->bellHook.count, 0u);
  ASSERT_EQ(daemon.eventRecords.eventLog.used, eventsBefore + 1);
  EXPECT_EQ(daemon.eventRecords.eventLog.slots[eventsBefore].kind, 6);
  EXPECT_EQ(daemon.eventRecords.eventLog.slots[eventsBefore].session, kSessionId);

  // A bell rung with no count recorded still counts once; an agent is
  // attached but drives for nobody, so it goes to the zero identity.
  daemon.clientTable.clients[0].agentText = "bot";
  session->terminal->bellPending = 1;
  daemon.deliverPendingBell(*session);
  ASSERT_EQ(log.slotsUsed, 2u);
  EXPECT_EQ(log.used()[1].count, 1u);
  EXPECT_TRUE(log.used()[1].target.isZero());

  // A full log keeps the bell pending with its count.
  log.slotsUsed = log.capacity;
  session->terminal->bellPending = 1;
  session->bellHook.count = 4;
  daemon.deliverPendingBell(*session);
  EXPECT_EQ(session->terminal->bellPending, 1);
  EXPECT_EQ(session->bellHook.count, 4u);
  log.slotsUsed = 2;
}

TEST_F(DriverFixture, ABellNoAttachedClientCanTakeIsJournalledAtOnce) {
  // Each client is bound to the session but cannot take a bell now; the bell
  // must neither wait for it nor be lost.
  const std::pair<const char*, std::function<void(Client&)>> cases[] = {
      {"leaving", [](Client& c) { c.closing = true; }},
      {"stalled", [](Client& c) { c.stallDeadline = 5; }},
      {"awaiting consent", [](Client& c) { c.attachment->state = AttachmentState::AwaitingConsent; }},
  };
  for (const auto& [name, shape] : cases) {
    daemon.clientTable.clients.clear();
    shape(app(1));
    session->terminal->bellPending = 1;
    session->bellHook.count = 2;
    const uint64_t eventsBefore = daemon.eventRecords.eventLog.used;
    daemon.serviceSessionUpkeep(*session);
    EXPECT_EQ(session->paneState->effectLog.slotsUsed, 0u) << name;
    EXPECT_EQ(session->terminal->bellPending, 0) << name;
    EXPECT_EQ(session->bellHook.count, 0u) << name;
    ASSERT_EQ(daemon.eventRecords.eventLog.used, eventsBefore + 1) << name;
    EXPECT_EQ(daemon.eventRecords.eventLog.slots[eventsBefore].kind, 6) << name;
  }
}

std::vector<uint8_t> ringEntry(std::string_view title) {
  const EffectBytes body = encodeEffectBytes(NotificationEffect{title, "", "", 0});
  std::vector<uint8_t> entry{1};
  entry.insert(entry.end(), body.bytes.get(), body.bytes.get() + body.length);
  return entry;
}

std::string titleOf(const EffectRecord& record) {
  const DecodedEffect decoded = decodeEffect(record.type, record.payload());
  return decoded.ok ? std::string(std::get<NotificationEffect>(decoded.effect).title) : std::string();
}

TEST_F(DriverFixture, EffectsGoInOrderUntilOneIsRefused) {
  attach(app(1), U128{11, 12});
  EffectLog& log = session->paneState->effectLog;
  ASSERT_EQ(log.readers.claim({1, 1}, {2, 2}, 0), ClaimResult::Claimed);
  EffectRing& ring = session->terminal->effectRing;
  for (const char* title : {"a", "b", "c"}) ASSERT_TRUE(ring.push(ringEntry(title)));
  ring.overflowNotice = ringEntry("lost");
  ring.overflow = true;
  // Effects wait behind the output that produced them.
  session->frameDue = 1;
  daemon.serviceSessionUpkeep(*session);
  EXPECT_EQ(ring.count, 3u);

  for (uint32_t i = 0; i < log.capacity - 2; ++i) ASSERT_TRUE(appendBell(*session->paneState, 1, {}).ok);
  session->frameDue = 0;
  daemon.serviceSessionUpkeep(*session);
  EXPECT_EQ(ring.count, 1u);
  EXPECT_EQ(titleOf(log.used().back()), "b");

  log.findReader({1, 1})->first = log.lastSequence;
  log.trim(0);
  daemon.deliverQueuedEffects(*session);
  ASSERT_EQ(log.slotsUsed, 2u);
  EXPECT_EQ(titleOf(log.used()[0]), "c");
  EXPECT_EQ(titleOf(log.used()[1]), "lost");
  EXPECT_EQ(log.used()[1].target, (U128{11, 12}));
  EXPECT_FALSE(ring.overflow);
  EXPECT_EQ(ring.byteCount, 0u);
}

// The voice-2 value (parameterB) of a logged sound effect.
int soundVoice2(const EffectRecord& record) {
  const DecodedEffect decoded = decodeEffect(record.type, record.payload());
  return decoded.ok ? std::get<SoundEffect>(decoded.effect).parameterB : -1;
}

// A reset owes the app silence: it follows the sounds still queued only
// when none of them went, and goes once the queue is empty.
TEST_F(DriverFixture, QueuedSoundsGoAndAResetsSilenceFollowsOnce) {
  attach(app(1), U128{11, 12});
  EffectLog& log = session->paneState->effectLog;
  ASSERT_EQ(log.readers.claim({1, 1}, {2, 2}, 0), ClaimResult::Claimed);
  Terminal& t = *session->terminal;
  // Volume 0 with a voice-2 value: queued without a permission check, and
  // not silent, so the reset after it owes silence.
  testing_support::feed(t, "\x1b[0:3;8;1,~\x1b" "c");
  ASSERT_TRUE(t.soundQueue);
  ASSERT_EQ(t.soundQueue->count, 1);
  ASSERT_EQ(t.soundQueue->pending, 1);
  daemon.deliverQueuedEffects(*session);
  ASSERT_EQ(log.slotsUsed, 1u);
  EXPECT_EQ(log.used()[0].type, static_cast<uint8_t>(EffectType::Sound));
  EXPECT_EQ(soundVoice2(log.used()[0]), 3);
  EXPECT_EQ(t.soundQueue->count, 0);
  EXPECT_EQ(t.soundQueue->pending, 0) << "the sound sent spent the silence";

  // A reset with nothing queued: the silence goes on its own, once.
  testing_support::feed(t, "\x1b" "c");
  ASSERT_EQ(t.soundQueue->pending, 1);
  // A log with no room keeps it owed.
  const uint32_t used = log.slotsUsed;
  log.slotsUsed = log.capacity;
  daemon.deliverQueuedEffects(*session);
  EXPECT_EQ(t.soundQueue->pending, 1);
  log.slotsUsed = used;
  daemon.deliverQueuedEffects(*session);
  ASSERT_EQ(log.slotsUsed, 2u);
  EXPECT_EQ(log.used()[1].type, static_cast<uint8_t>(EffectType::Sound));
  EXPECT_EQ(soundVoice2(log.used()[1]), 0);
  EXPECT_EQ(t.soundQueue->pending, 0);
  daemon.deliverQueuedEffects(*session);
  EXPECT_EQ(log.slotsUsed, 2u);
}

// A RIFF WAVE file of mono 16-bit samples at 44100 Hz, as base64.
std::string waveBase64(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> file;
  const auto put = [&file](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  const auto tag = [&file](const char* four) { file.insert(file.end(), four, four + 4); };
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  tag("RIFF");
  put(36 + dataBytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(44100, 4);
  put(88200, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(dataBytes, 4);
  for (const int16_t s : samples) put(static_cast<uint16_t>(s), 2);
  std::string out(base64EncodedLength(file.size()), '\0');
  const int32_t n = base64Encode(file.data(), file.size(), out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// A sampled sound goes with the samples its slot held when it was queued.
TEST_F(DriverFixture, ASampledSoundGoesWithItsSamples) {
  attach(app(1), U128{11, 12});
  EffectLog& log = session->paneState->effectLog;
  ASSERT_EQ(log.readers.claim({1, 1}, {2, 2}, 0), ClaimResult::Claimed);
  Terminal& t = *session->terminal;
  std::vector<int16_t> samples(300);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 100);
  // Into slot 2, then played: volume 3, waveform 6 (sampled), note 2.
  testing_support::feed(t, "\x1bP2;0;9+s" + waveBase64(samples) + "\x1b\\\x1b[3:0:6;8;2,~");
  ASSERT_TRUE(t.soundQueue);
  ASSERT_EQ(t.soundQueue->count, 1);
  // The slot changing after the sound was queued changes nothing it carries.
  testing_support::feed(t, "\x1bP2;0;9+s" + waveBase64({1, 2, 3}) + "\x1b\\");
  daemon.deliverQueuedEffects(*session);
  ASSERT_EQ(log.slotsUsed, 1u);
  const EffectRecord& record = log.used()[0];
  const DecodedEffect decoded = decodeEffect(record.type, record.payload());
  ASSERT_TRUE(decoded.ok);
  const SoundEffect& sound = std::get<SoundEffect>(decoded.effect);
  EXPECT_EQ(sound.kind, SoundEffect::kSampled);
  EXPECT_EQ(sound.parameterH, 2);
  EXPECT_EQ(sound.sampleHead.sampleCount, 300u);
  ASSERT_EQ(record.extra().size(), 600u);
  EXPECT_EQ(record.extra()[2], 100);  // the second sample, little-endian
  EXPECT_EQ(t.soundQueue->sampleBytes, 0u);
}

TEST(ResumeEntries, ExpiredEntriesGoAndTheRestKeepTheirOrder) {
  Daemon daemon;
  for (const uint64_t expiry : {500u, 1000u, 1500u, 999u, 2000u}) {
    daemon.quicState.resumeEntries.push_back({std::to_string(expiry), expiry, 1, 0x3F, true});
  }
  daemon.pruneResumeEntries(1000);
  ASSERT_EQ(daemon.quicState.resumeEntries.size(), 2u);
  EXPECT_EQ(daemon.quicState.resumeEntries[0].fingerprint, "1500");
  EXPECT_EQ(daemon.quicState.resumeEntries[1].fingerprint, "2000");
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// ---- Sessions left lingering ----

TEST_F(DriverFixture, ALingeringSessionEndsOnlyWhileNobodyItWaitsForIsAttached) {
  struct Case {
    const char* name;
    bool forPersons;
    bool person;  // a person's app attached
    bool agent;   // an agent attached
    uint64_t deadline;
    bool ends;
    bool deadlineCleared;
    bool follower = false;  // a person's app bound only by following every session
  };
  const Case cases[] = {
      {"nobody attached, passed", false, false, false, 100, true, false},
      {"nobody attached, ahead", false, false, false, 5000, false, false},
      {"an agent keeps it", false, false, true, 100, false, true},
      {"waiting for a person, agent only", true, false, true, 100, true, false},
      {"waiting for a person, person there", true, true, true, 100, false, true},
      {"exactly at the deadline", false, false, false, 1000, true, false},
      {"a follower of every session keeps none", false, false, false, 100, true, false, true},
      {"nor while it waits for a person", true, false, false, 100, true, false, true},
      {"a follower leaves the deadline ahead running", false, false, false, 5000, false, false, true},
  };
  for (const Case& c : cases) {
    daemon.clientTable.clients.clear();
    if (daemon.findSession(kSessionId) == nullptr) {
      auto made = std::make_unique<Session>();
      made->id = kSessionId;
      session = &daemon.addSession(std::move(made));
    }
    session->lingerDeadline = c.deadline;
    session->lingerForPersons = c.forPersons ? 1 : 0;
    if (c.person) app(1);
    if (c.agent) app(2).agentText = "bot";
    if (c.follower) {
      Client& follower = app(3);
      follower.subscribed = true;
      follower.subscriptionPanes = {kSessionId};
    }
    daemon.endLingeringSessions(1000);
    Session* left = daemon.findSession(kSessionId);
    EXPECT_EQ(left == nullptr, c.ends) << c.name;
    if (left != nullptr) {
      EXPECT_EQ(left->lingerDeadline == 0, c.deadlineCleared) << c.name;
      EXPECT_EQ(daemon.nextLingerDeadline().has_value(), !c.deadlineCleared) << c.name;
    }
  }
}

}  // namespace
}  // namespace talvenrik
