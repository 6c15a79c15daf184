// A session across a handover: its pane blob written from a live session and
// taken into a second daemon over a duplicate of its pseudo-terminal.

#include "daemon/handover/handover_panes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session_input_sink.h"
#include "handover/panes/session_service_state.h"
#include "protocol/clipboard/clipboard_items.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/history/scrollback.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

// ---- The session service state ----

std::vector<uint8_t> serviceBlob(const SessionPolicyHook& policy, const SessionEventQueue& queue) {
  // The first pass has no buffer, so it writes nothing and only counts: sizing.length ends as the
  // exact size of the body. The second pass then gets a buffer and a limit of just that size, and
  // would set failed if the two passes disagreed. The 4194304 only caps the count.
  HandoverWriter sizing{.limit = 4194304};
  encodeSessionServiceState(sizing, policy, queue);
  std::vector<uint8_t> blob(sizing.length);
  HandoverWriter writer{.limit = sizing.length, .buffer = blob.data(), .bufferSize = sizing.length};
  encodeSessionServiceState(writer, policy, queue);
  EXPECT_FALSE(writer.failed);
  // The digest is taken before the trailer is appended, so it covers the body alone. Low word
  // first, then high: the reader and closeServiceBlob depend on this order.
  const XXH128_hash_t digest = XXH3_128bits(blob.data(), blob.size());
  ByteWriter trailer{blob};
  trailer.putU64(digest.low64);
  trailer.putU64(digest.high64);
  return blob;
}

// Makes a changed blob's digest agree with its content again, so that a test reaches the checks
// behind the digest. The last 16 bytes are taken to be the trailer and are overwritten in place.
// The blob must hold at least 16 bytes, or the size subtraction wraps. The pane blob ends in the
// same kind of trailer, so the container tests use this function too.
void closeServiceBlob(std::vector<uint8_t>& blob) {
  const XXH128_hash_t digest = XXH3_128bits(blob.data(), blob.size() - 16);
  std::memcpy(blob.data() + blob.size() - 16, &digest.low64, 8);
  std::memcpy(blob.data() + blob.size() - 8, &digest.high64, 8);
}

// A valid encoded item list with one text/plain item of two bytes. The item refers to data rather
// than holding it, so the array is static; the encoded vector that is returned stands on its own.
std::vector<uint8_t> textItems() {
  ClipboardItems items;
  static const uint8_t data[] = {'o', 'k'};
  items.items[0] = {"text/plain", data};
  items.count = 1;
  return *encodeClipboardList(items, kClipboardDataBoundSmall);
}

// Pins the byte positions of the record, so that a change of layout shows here before two daemons
// disagree about it. It encodes a fresh session, then one with a decided level and two effects,
// and reads the second blob back.
TEST(SessionServiceState, FixedLayout) {
  Session session;
  std::vector<uint8_t> blob = serviceBlob(session.policyHook, session.eventQueue);
  // 22 bytes of body and 16 of digest. A fresh session has no principal, no held write and no
  // effects, so this is the body with nothing of variable length in it.
  EXPECT_EQ(blob.size(), 38u);
  const std::vector<uint8_t> fresh(blob.begin(), blob.begin() + 22);
  // A fresh body is zero but for its first byte, the version, which is 1. Zero therefore has to
  // mean undecided, absent or empty in the other fields.
  std::vector<uint8_t> expected(22, 0);
  expected[0] = 1;
  EXPECT_EQ(fresh, expected);

  // Level 2 for origin 1, category 0 is the fourth level byte, 3.
  session.policyHook.capability.decisions[5] = {2, 1};
  // The write is left unstamped and the notice below is stamped, so that both forms of an effect
  // are in one blob: without the two target words and with them.
  SessionEvent write;
  write.kind = SessionEvent::Kind::ClipboardWrite;
  write.selection = 1;
  write.items = textItems();
  write.boundClient = 9;
  session.eventQueue.events.push_back(write);
  SessionEvent notice;
  notice.kind = SessionEvent::Kind::Notification;
  notice.stamped = true;
  notice.stampLow = 5;
  session.eventQueue.events.push_back(notice);
  blob = serviceBlob(session.policyHook, session.eventQueue);
  // A level travels as its value plus one, which leaves 0 for a level nobody decided. Level 2 is
  // thus written as 3 and decoded as 2 below, while the first level byte stays 0 and decodes to
  // nothing.
  EXPECT_EQ(blob[2 + 3], 3);
  // Clipboard write: kind, flag, stamp, selection, items; no target words.
  const size_t effects = 2 + 9 + 8 + 1 + 1;
  // With no principal and no held write, offset 21 (2 + 9 + 8 + 1 + 1) is the count of effects,
  // here 2. The first effect starts one byte later: its kind at effects + 1, its flag at + 2, the
  // bound client 9 from + 3 and the selection at + 7.
  EXPECT_EQ(blob[effects], 2);
  EXPECT_EQ(blob[effects + 1], 0);
  EXPECT_EQ(blob[effects + 2], 0);
  EXPECT_EQ(blob[effects + 3], 9);
  EXPECT_EQ(blob[effects + 7], 1);
  // The first effect ends with its items, after eight more bytes that follow the selection. Adding
  // their size gives the start of the notification, whose kind is 1. An item list of another
  // length moves this offset with it.
  const size_t second = effects + 8 + 8 + write.items.size();
  EXPECT_EQ(blob[second], 1);
  // The notification takes 2 + 16 + 4 + 24 + 1 = 47 bytes, and the digest 16 more. The 16 bytes in
  // that sum are the target words that the unstamped write leaves out. The notice's texts are
  // empty, so nothing of variable length is added.
  EXPECT_EQ(blob.size(), second + 2 + 16 + 4 + 3 * 8 + 1 + 16);

  const DecodedServiceState decoded = checkSessionClipboardRecord(blob, ServiceStateLimits{});
  ASSERT_TRUE(decoded.ok) << int(decoded.status);
  EXPECT_EQ(decoded.state.levels[3], std::optional<uint8_t>(2));
  EXPECT_FALSE(decoded.state.levels[0]);
  ASSERT_EQ(decoded.state.effects.size(), 2u);
  // The flag decides whether an effect has a target. The write was bound to client 9 but not
  // stamped, so it has none; the notice's stampLow of 5 comes back as the low word, with a high
  // word of 0.
  EXPECT_FALSE(decoded.state.effects[0].target);
  EXPECT_EQ(decoded.state.effects[1].target, (U128{5, 0}));
}

// One valid blob is spoiled in ten ways, and the status tells what the reader objected to: 0 a
// version it does not know, 1 a malformed record, 2 something beyond a limit, 3 a digest that does
// not match. Since 0 is also a refusal here, ok has to be looked at before status.
TEST(SessionServiceState, ReaderRefusals) {
  Session session;
  session.policyHook.principal = "person:me";
  HeldClipboardWrite held;
  held.data = {'x'};
  // Selection 11 is accepted, as the check on the unchanged blob shows; one of the cases below
  // raises this very entry to 12, which is refused.
  held.selections = {0, 11};
  held.principal = "person:me";
  session.policyHook.held = held;
  const std::vector<uint8_t> good = serviceBlob(session.policyHook, session.eventQueue);
  ASSERT_TRUE(checkSessionClipboardRecord(good, ServiceStateLimits{}).ok);
  const size_t pending = 2 + 9 + 8 + 9 + 1;  // the presence byte of the held write
  // The count byte of the held write's selections. The sum depends on the nine letters of the
  // principal and the single byte of data, so a change to either above moves it. The selections
  // follow as one byte each, which puts the second, 11, at selections + 2.
  const size_t selections = pending + 1 + 1 + 8 + 9 + 4;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    // Whether the digest is made anew after the change. With true the reader gets past the digest
    // and must find the fault in the content; with false the blob keeps a stale or cut trailer.
    bool closed;
    uint8_t status;
  };
  // Without held effects the count is the last byte before the digest, at size - 17. Nine is
  // refused as too many, status 2, although no effect follows, so the count is held against its
  // limit before any effect is read. Seventeen bytes give 1 rather than 3: a blob too short for
  // the record is malformed before its digest matters.
  const Case cases[] = {
      {"level code 4", [](std::vector<uint8_t>& b) { b[2] = 4; }, true, 1},
      {"presence 2", [pending](std::vector<uint8_t>& b) { b[pending] = 2; }, true, 1},
      {"13 selections", [selections](std::vector<uint8_t>& b) { b[selections] = 13; }, true, 1},
      {"no selection", [selections](std::vector<uint8_t>& b) { b[selections] = 0; }, true, 1},
      {"selection 12", [selections](std::vector<uint8_t>& b) { b[selections + 2] = 12; }, true, 1},
      {"nine effects", [](std::vector<uint8_t>& b) { b[b.size() - 17] = 9; }, true, 2},
      {"version 2", [](std::vector<uint8_t>& b) { b[0] = 2; }, true, 0},
      {"a changed byte", [](std::vector<uint8_t>& b) { b[5] ^= 1; }, false, 3},
      {"a byte left over", [](std::vector<uint8_t>& b) { b.insert(b.end() - 16, 0); }, true, 1},
      {"17 bytes", [](std::vector<uint8_t>& b) { b.resize(17); }, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = good;
    c.change(blob);
    if (c.closed) closeServiceBlob(blob);
    const DecodedServiceState decoded = checkSessionClipboardRecord(blob, ServiceStateLimits{});
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.status, c.status);
  }
  // The limit applies to the whole blob, digest included. One byte under the size of a blob that
  // was accepted above is enough for status 2.
  ServiceStateLimits small;
  small.totalBytes = good.size() - 1;
  EXPECT_EQ(checkSessionClipboardRecord(good, small).status, 2);

  // A clipboard effect whose items are not an item list.
  session.policyHook.held.reset();
  // The encoder writes the items as they are, and serviceBlob expects it to succeed even with
  // these three bytes. It is the reader that parses them as an item list, so a bad list surfaces
  // on the side that takes the session.
  SessionEvent write;
  write.kind = SessionEvent::Kind::ClipboardWrite;
  write.items = {7, 7, 7};
  session.eventQueue.events.push_back(write);
  EXPECT_EQ(checkSessionClipboardRecord(serviceBlob(session.policyHook, session.eventQueue), ServiceStateLimits{}).status,
            1);
}

// Goes past the byte reader and hands views straight to rebuildHandedOverClipboard, which has to
// check them itself. Status 0 means success here, unlike in the decoded record. A broken rule is
// 1, and 4 is kept for a copy that could not be made.
TEST(SessionServiceState, APendingWriteThatBreaksItsRulesIsMalformedNotMemory) {
  static const uint8_t data[] = {'d'};
  struct Case {
    const char* name;
    std::function<void(PendingClipboardWriteView&)> change;
    uint8_t status;
  };
  const Case cases[] = {
      {"as it is", [](PendingClipboardWriteView&) {}, 0},
      {"no selection", [](PendingClipboardWriteView& v) { v.selections.clear(); }, 1},
      {"13 selections", [](PendingClipboardWriteView& v) { v.selections.assign(13, 0); }, 1},
      {"selection 12", [](PendingClipboardWriteView& v) { v.selections = {12}; }, 1},
      {"data without bytes", [](PendingClipboardWriteView& v) { v.data = {static_cast<const uint8_t*>(nullptr), 4}; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State, view and results are made anew for each case. One case changes the view before it
    // goes into the state, so nothing of it may linger into the next.
    SessionServiceState state;
    PendingClipboardWriteView view;
    view.principal = "person:me";
    view.selections = {0, 1};
    view.data = data;
    c.change(view);
    state.pending = view;
    std::optional<HeldClipboardWrite> held;
    std::vector<SessionEvent> effects;
    EXPECT_EQ(rebuildHandedOverClipboard(state, held, effects), c.status);
    // The held write is filled on success alone; a refusal leaves the caller's optional empty
    // rather than half built.
    EXPECT_EQ(held.has_value(), c.status == 0);
  }
  // Only a refused copy is a matter of memory.
  SessionServiceState state;
  PendingClipboardWriteView view;
  view.principal = "person:me";
  view.selections = {0};
  view.data = data;
  state.pending = view;
  std::optional<HeldClipboardWrite> held;
  std::vector<SessionEvent> effects;
  // Stands in for the byte copy and reports failure each time. The view is otherwise valid, so
  // status 4 can only come from the copy.
  const HandoverByteCopy refusing = [](std::span<const uint8_t>, std::vector<uint8_t>&) { return false; };
  EXPECT_EQ(rebuildHandedOverClipboard(state, held, effects, refusing), 4);
  EXPECT_FALSE(held);
}

// ---- The pane fields of a session ----

std::vector<uint8_t> paneFieldBytes(const PaneFieldsRecord& f) {
  // The record owns its bytes and goes away on return, so they are copied into a vector. The limit
  // of 0x100000 is one mebibyte.
  const StateRecordBytes record = encodePaneFieldsRecord(f, 0x100000);
  EXPECT_TRUE(record.ok) << int(record.status);
  return {record.data.get(), record.data.get() + record.size};
}

// Each case changes one field of a session's record; given to a new session
// through the record's bytes, the field must come back when that session is
// recorded again. A field the predecessor writes as a default, or one the
// successor reads and leaves out of the session, comes back changed.
TEST(PaneFieldsOfASession, EveryFieldReachesTheNewSessionAndBack) {
  using F = PaneFieldsRecord;
  // A case edits the record, not the session, so applyPaneFields and paneFieldsOf are both put to
  // the test: the first must store the value in the session and the second must find it there.
  struct Case {
    const char* name;
    std::function<void(F&)> change;
  };
  // Fields that belong together are set in one case: the tracked flag with the modes it speaks of,
  // and the creator principal with the flag that says there is one.
  const Case cases[] = {
      {"#2 created", [](F& f) { f.createdUnixSeconds = 1700000000; }},
      {"#3 window", [](F& f) { f.windowId = 3; }},
      {"#4 tab", [](F& f) { f.tabId = 4; }},
      {"#5 pane", [](F& f) { f.paneId = 5; }},
      {"#6 creator client", [](F& f) { f.creatorClientId = 6; }},
      {"#7 generation", [](F& f) { f.generation = 7; }},
      {"#8 driver generation", [](F& f) { f.driverGeneration = 8; }},
      {"#9 driver changed at", [](F& f) { f.driverChangedAt = 9; }},
      {"#10 resizes", [](F& f) { f.resizeCount = 10; }},
      {"#11 last output", [](F& f) { f.lastOutput = 11; }},
      {"#12 owed since", [](F& f) { f.owedSince = 12; }},
      {"#13 effect epoch", [](F& f) { f.effectEpoch = 13; }},
      {"#14 view geometry tail", [](F& f) { f.viewGeometryTail = 0x0000000E0000000Full; }},
      {"#15 last full publication", [](F& f) { f.lastFullPublication = 15; }},
      {"#16 switch due", [](F& f) { f.switchDue = 16; }},
      {"#17 size wanted", [](F& f) { f.sizeWanted = true; }},
      {"#19 owed since known", [](F& f) { f.owedSinceKnown = true; }},
      {"#20 driving client", [](F& f) { f.drivingClientId = 20; }},
      {"#21 driver kind", [](F& f) { f.driverKind = 2; }},
      {"#22 highest driver kind", [](F& f) { f.highestDriverKind = 1; }},
      {"#23 geometry changed", [](F& f) { f.geometryChanged = true; }},
      {"#24 changed", [](F& f) { f.changed = true; }},
      {"#25 size", [](F& f) { f.size = std::pair<uint16_t, uint16_t>{25, 81}; }},
      {"#26 grant held", [](F& f) { f.grantHeld = true; }},
      {"#27 viewer counter", [](F& f) { f.viewerCounter = 27; }},
      {"#28 driver", [](F& f) { f.driver = F::Driver{{28, 29}, 0x0000001800000050ull, 0x0000030000000280ull}; }},
      {"#29 output since", [](F& f) { f.outputSince = 29; }},
      {"#30 preferred identity", [](F& f) { f.preferredIdentity = U128{30, 31}; }},
      {"#31 agent attachment", [](F& f) { f.agentAttachment = 31; }},
      {"#32 designated driver", [](F& f) { f.designatedDriverId = 32; }},
      {"#33 effect receiver", [](F& f) { f.effectReceiverId = 33; }},
      {"#34 input controls word", [](F& f) { f.inputControlsWord = 34; }},
      {"#35 exited", [](F& f) { f.exited = true; }},
      {"#36 foreground name", [](F& f) { f.foregroundName = "vim"; }},
      {"#37 foreground changes", [](F& f) { f.foregroundChanges = 37; }},
      {"#38 and #63 the input controls shown",
       [](F& f) {
         f.paneModesTracked = true;
         f.paneModes = TerminalModeSnapshot{};
         // A mix of set, cleared and numeric members, so that an optional that is absent has to
         // come back absent as well, not as a zero character.
         f.paneModes->echoOff = true;
         f.paneModes->quitChar.reset();
         f.paneModes->suspendChar = 25;
         f.paneModes->value = 38;
         f.paneModes->eraseChar = 8;
       }},
      {"#39 the statuses last recorded",
       [](F& f) {
         // Two reports, so the order and the count of the list are compared too. The lengths given
         // to assign are those of the literals without their terminating zero: 5, 6 and 9.
         for (const char* id : {"job", "job/build"}) {
           StatusRecord record;
           (void)record.id.assign(std::strlen(id), id);
           (void)record.app.assign(5, "agent");
           (void)record.title.assign(6, "Allow?");
           (void)record.message.assign(9, "rm -rf x?");
           record.state = 4;
           record.reason = 2;
           f.statusReports.records.push_back(std::move(record));
         }
       }},
      {"#40 reporting owner state", [](F& f) { f.reportingOwnerState = 40; }},
      {"#42 foreground directory", [](F& f) { f.foregroundDirectory = "/srv/42"; }},
      {"#43 summary title", [](F& f) { f.summaryTitle = "title 43"; }},
      {"#44 second summary title", [](F& f) { f.summaryTitleAlt = "title 44"; }},
      {"#45 summary program", [](F& f) { f.summaryProgram = "make"; }},
      {"#46 summary tty", [](F& f) { f.summaryTty = "/dev/pts/46"; }},
      {"#47 summary process name", [](F& f) { f.summaryProcessName = "cc1"; }},
      {"#48 and #49 creator principal",
       [](F& f) {
         f.hasCreatorPrincipal = true;
         f.creatorPrincipal = "agent:49";
       }},
      {"#50 foreground group", [](F& f) { f.foregroundGroup = 50; }},
      {"#51 foreground known", [](F& f) { f.foregroundValid = true; }},
      {"#52 origin", [](F& f) { f.origin = 2; }},
      {"#53 workspace name", [](F& f) { f.workspaceName = "work"; }},
      {"#54 foreground running", [](F& f) { f.foregroundRunning = true; }},
      {"#55 ssh destination", [](F& f) { f.sshDestination = "me@far"; }},
      {"#56 temporary files kept", [](F& f) { f.removeTemporaryFiles = false; }},
      {"#57 linger for persons", [](F& f) { f.lingerForPersons = true; }},
      {"#58 linger deadline", [](F& f) { f.lingerDeadline = 58; }},
      {"#59 summary directory", [](F& f) { f.summaryDirectory = "/home/59"; }},
      {"#60 last listing", [](F& f) { f.lastListingMillis = 60; }},
      {"#61 adopted", [](F& f) { f.adopted = true; }},
      {"#62 temporary files", [](F& f) { f.temporaryFiles = {"/tmp/a62", "/tmp/b62"}; }},
  };
  Session original;
  original.id = 7;
  // What a session with no changed field sends. It is the measure for the check that a case really
  // alters the record.
  const std::vector<uint8_t> baseline = paneFieldBytes(paneFieldsOf(original));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaneFieldsRecord changed = paneFieldsOf(original);
    c.change(changed);
    const std::vector<uint8_t> sent = paneFieldBytes(changed);
    // Without this a case that set a field to its default would pass even if the field were
    // dropped on the way, since both sides would then hold the default.
    ASSERT_NE(sent, baseline);
    const DecodedPaneFields decoded = decodePaneFieldsRecord(sent);
    ASSERT_TRUE(decoded.ok) << int(decoded.status);
    // A session with default fields, so whatever differs from the baseline in its record must have
    // come from the decoded one.
    Session taken;
    applyPaneFields(taken, decoded.fields);
    // The whole record is compared as bytes, not just the field of the case. A value that lands in
    // a second field as well is therefore noticed too.
    EXPECT_EQ(paneFieldBytes(paneFieldsOf(taken)), sent);
  }
}

// ---- A live session taken over ----

struct HandoverDaemons : testing::Test {
  // Both daemons get the same shell, socket path and instance id, so the successor stands where
  // its predecessor stood and a difference between the sessions does not stem from these facts.
  HandoverDaemons() {
    for (Daemon* daemon : {&from, &to}) {
      daemon->newSessions.shellPath = "/bin/sh";
      daemon->listenSockets.socketPath = "/tmp/talvenrik-test/host-0123.sock";
      daemon->hostFacts.instanceId = 0x1122334455667788ULL;
    }
  }
  // The sessions go while both daemons are still whole; the members themselves are destroyed after
  // this body has run. Tests may therefore leave sessions in either table.
  ~HandoverDaemons() override {
    from.sessionTable.sessions.clear();
    to.sessionTable.sessions.clear();
  }

  // A session running cat that has published its state, with three bytes of
  // input queued and a client's paste holding back the start of a delimiter.
  Session& liveSession() {
    // The command is a member of the fixture, so it outlives the call that uses it.
    program = {"/bin/cat"};
    Session* session = from.createSession(80, 24, 0, 0, 0, program, {});
    // The ASSERT macros return from a void function, so they cannot be used in one that returns a
    // reference.
    EXPECT_NE(session, nullptr);
    (void)from.readPty(*session, 65536);
    // The flag is set before the publication. A pane that was not published cannot be encoded and
    // gives status 5, so this pair of lines is needed before any call of encodeHandoverPane.
    from.handoverState.handoverActive = true;
    from.publishSessionState(*session, 4);
    // The bytes are put into the pane's queue as a restored snapshot rather than written, so they
    // are still waiting when the blob is made. The single run {77, 3} accounts for all three
    // bytes, and its 77 is also the low word of the paste's input key below.
    const uint8_t queued[] = {'a', 'b', 'c'};
    const PendingInputQueue::Segment runs[] = {{77, 3}};
    InputQueueSnapshot snapshot = makeInputQueueSnapshot(queued, 3, runs, 1);
    EXPECT_TRUE(session->paneProcess->restoreInputQueue(snapshot));
    PasteState paste;
    paste.clientIdentity = {31, 32};
    paste.inputKey = {77, 0};
    paste.bracketOpen = 1;
    paste.bracketedMode = 1;
    // ESC [ 2 is how both bracketed paste delimiters begin, ESC [ 200 ~ and ESC [ 201 ~. The
    // encoder cannot tell yet whether a delimiter is coming, so it holds the bytes back. A
    // delimiter has six bytes, which is why five places suffice for an incomplete one;
    // pendingLength says that three are in use.
    paste.pendingTail = {0x1B, '[', '2', 0, 0};
    paste.pendingLength = 3;
    paste.lastWriteLength = 20;
    paste.lastWriteOpened = 1;
    // States can be adopted only by an encoder that has none. That holds here because the session
    // was made a few lines above.
    EXPECT_TRUE(session->inputEncoder->adoptPasteStates({paste}));
    // Gives the tracker content of its own, so that comparing it after the take-over says more
    // than that two fresh trackers are equal.
    session->settleTracker.noteOutput(*session->terminal, 1000, 0);
    return *session;
  }

  // The predecessor, which owns the sessions made by liveSession.
  Daemon from;
  // The successor. A session taken for it is not in its table until a test puts it there.
  Daemon to;
  std::vector<std::string> program;
};

// Reduces a terminal to one comparable value: it is captured, encoded to a snapshot stream, and
// the digest that closes the stream is returned. Two terminals with equal digests encoded to the
// same content, so a test need not compare cells one by one.
U128 sessionSnapshotDigest(Terminal& terminal) {
  TerminalSnapshot snapshot;
  SnapshotSummary summary;
  std::vector<uint8_t> stream;
  EXPECT_TRUE(snapshot.capture(terminal));
  EXPECT_TRUE(snapshot.encodeFor(terminal, 1, stream, summary));
  // The digest is the last 16 bytes of the stream, whatever its length.
  ByteReader reader({stream.data() + stream.size() - 16, 16});
  return reader.readU128();
}

// The plain take-over from start to end: publish, encode, check the container, take it over a
// second descriptor, then compare the two sessions, which exist side by side for the rest of the
// test.
TEST_F(HandoverDaemons, ASessionIsTakenOverTheSamePseudoTerminal) {
  Session& session = liveSession();
  // Published at a prompt, with the session's word in its controls.
  session.terminal->atPrompt = 1;
  // Both values are set before the publication below, since the controls that travel are those
  // recorded when the pane was last published.
  session.inputControlsWord = 0xA5C3;
  from.publishSessionState(session, 4);
  ASSERT_TRUE(session.paneModesTracked);
  ASSERT_EQ(session.paneModes.atPrompt, 1);
  ASSERT_EQ(session.paneModes.hasInterrupt, 1);  // cat runs with signals on
  const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
  ASSERT_TRUE(blob.ok) << int(blob.status);
  // The container starts with two bytes that include the version, then the tag, then four 32-bit
  // piece lengths at offsets 6 to 21. The pieces follow from offset 22.
  ByteReader lengths({blob.bytes.data() + 6, 16});
  uint64_t pieces = 0;
  for (int i = 0; i < 4; ++i) pieces += lengths.readU32();
  // 22 bytes of header and 16 of digest make 38; the four pieces fill the rest without gaps.
  EXPECT_EQ(blob.bytes.size(), 38 + pieces);
  EXPECT_EQ(std::string(blob.bytes.begin() + 2, blob.bytes.begin() + 6), "HSES");

  // dup gives a second descriptor for the same pseudo-terminal, so each session owns and closes
  // its own while the program behind it stays the same.
  auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
  TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
  ASSERT_TRUE(taken.session) << int(taken.status);
  // On success the process object has moved into the session and the caller's pointer is empty. On
  // a refusal it stays with the caller, as the test of corrupted pieces checks.
  EXPECT_FALSE(duplicate);
  Session& again = *taken.session;
  EXPECT_EQ(again.id, session.id);
  EXPECT_EQ(again.paneState->paneIdentity, session.paneState->paneIdentity);
  // This is a plain pointer inside the pane state. It must lead to the new session's own encoder;
  // one that still led to the predecessor's would dangle once that session is gone.
  EXPECT_EQ(again.paneState->encoder, again.inputEncoder.get());
  EXPECT_EQ(sessionSnapshotDigest(*again.terminal), sessionSnapshotDigest(*session.terminal));
  // The queued bytes were carried, not written to the shared terminal by the take-over.
  EXPECT_EQ(again.paneProcess->queuedInputBytes(), 3u);
  const InputQueueSnapshot queued = again.paneProcess->inputQueueState();
  ASSERT_TRUE(queued.valid);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(queued.bytes.get()), queued.length), "abc");
  ASSERT_EQ(again.inputEncoder->pasteStates().size(), 1u);
  EXPECT_EQ(again.inputEncoder->pasteStates()[0].pendingLength, 3);
  EXPECT_EQ(again.settleTracker, session.settleTracker);
  EXPECT_TRUE(again.paneModesTracked);
  EXPECT_EQ(again.paneModes, session.paneModes);
  EXPECT_EQ(again.paneState->modes, session.paneState->modes);
  // The terminal itself still waits at the prompt, so the successor's next
  // publication says so too, not only the one handed over.
  EXPECT_EQ(again.terminal->atPrompt, 1);
  EXPECT_EQ(paneInputControls(again).atPrompt, 1);
  // The terminal's hook, too, has to point into the session that now owns it.
  EXPECT_EQ(again.terminal->hooks.policyHook, &again.policyHook);
  EXPECT_GE(again.paneProcess->masterFd(), 0);
  // Destroyed without being entered: close mode 1 leaves cat running.
  taken.session.reset();
  EXPECT_TRUE(session.paneProcess->isChildRunning());
}

// Typing ahead of a program that has not read yet: what its terminal could
// not take waits in the pane's queue and, behind it, as the client's items.
// Both travel; the client's connection stays behind with the predecessor,
// and the successor lets every byte out, whole and in order. An owner the
// predecessor's gate refuses already leaves nothing to carry.
TEST_F(HandoverDaemons, InputTypedAheadReachesTheProgramWholeThroughTheSuccessor) {
  // Three runs of one scenario. With a grant every byte must arrive; without it the waiting items
  // are dropped on the predecessor and nothing of them may turn up on the successor.
  struct Case {
    const char* name;
    bool granted;
    bool pasted;  // one paste in pieces rather than typed text
  };
  for (const Case& c : {Case{"typed", true, false}, Case{"pasted", true, true},
                        Case{"typed, refused by the gate", false, false}}) {
    SCOPED_TRACE(c.name);
    const bool granted = c.granted;
    // A directory for each case, so that the marker files of one run cannot release or end the
    // next.
    test_support::ScratchDirectory scratch;
    const std::string ready = scratch.file("ready");
    const std::string go = scratch.file("go");
    const std::string out = scratch.file("out");
    // Each line is 1000 bytes, six digits, 993 letters and one end character, which makes 200000
    // in all. That has to be more than the terminal and the pane's queue take, so that some input
    // is still waiting as items; this is checked before the handover.
    constexpr size_t kLines = 200;
    // Raw mode without echo lets the bytes through unaltered and without line editing. The program
    // reports ready, then reads nothing until the go file exists. It collects exactly the expected
    // number of bytes in a .part file and renames it, so once the out file exists it is complete.
    program = {"/bin/sh", "-c",
               "stty raw -echo; : >" + ready + "; while [ ! -e " + go + " ]; do sleep 0.02; done; head -c " +
                   std::to_string(kLines * 1000) + " >" + out + ".part; mv " + out + ".part " + out};
    Session* created = from.createSession(80, 24, 0, 0, 0, program, {});
    ASSERT_NE(created, nullptr);
    Session& session = *created;
    // Tries the condition about every 10 ms for up to 30 seconds, and once more at the end so that
    // the last wait is not lost.
    const auto waitFor = [](const std::function<bool()>& done) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < until) (void)::poll(nullptr, 0, 10);
      return done();
    };
    // Typing must not start earlier: until ready exists the terminal may still echo or edit lines.
    ASSERT_TRUE(waitFor([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    (void)from.readPty(session, 65536);
    from.handoverState.handoverActive = true;
    from.publishSessionState(session, 4);

    const U128 client{41, 42};
    const U128 owner{43, 44};
    // The grant ties the client to the owner under which the input below is applied. Clearing it
    // later is what makes the gate refuse that owner.
    from.attachmentBook.inputGrants.push_back(
        {ClientIdentity{client.low, client.high}, InputKey{owner.low, owner.high}, true, 0});
    std::string typed;
    for (size_t line = 0; line < kLines; ++line) {
      // A paste's line ends are the program's to see as the paste gives
      // them: its pieces end in a space.
      std::string text = std::to_string(100000 + line) + std::string(993, 'a') + (c.pasted ? " " : "\n");
      ProtocolValue value;
      if (c.pasted) {
        // A piece carries its offset in the paste, which is the length typed so far: the fourth
        // piece starts at 3000. The text is therefore appended to typed after the value is built.
        // The last piece alone has the flag 1, which ends the paste.
        value.value = PastePieceValue{text, typed.size(), static_cast<uint8_t>(line + 1 == kLines ? 1 : 0)};
      } else {
        value.value = text;
      }
      typed += text;
      // Typed lines are inputs of their own, numbered 1 to 200, while the pieces of a paste all
      // share input number 1.
      ASSERT_EQ(applyClientInput(*session.paneState, client, c.pasted ? 1 : line + 1, std::move(value), 10, owner),
                InputVerdict::Taken);
    }
    // Input has to wait in both places, as bytes in the process's queue and as items in the pane
    // state. If either were empty the test would pass without showing that the two travel and keep
    // their order.
    ASSERT_TRUE(session.paneProcess->hasQueuedInput());
    ASSERT_FALSE(session.paneState->queue.items.empty()) << "the terminal took it all: nothing waits";

    if (!granted) from.attachmentBook.inputGrants.clear();
    // Drops the items whose owner has no grant. With the grant in place it leaves them alone, so
    // the same call serves all three cases.
    from.withdrawRefusedInput(session);
    EXPECT_EQ(session.paneState->queue.items.empty(), !granted);
    const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
    ASSERT_TRUE(blob.ok) << int(blob.status);
    auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
    TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
    ASSERT_TRUE(taken.session) << int(taken.status);
    Session& again = *taken.session;
    EXPECT_EQ(again.paneState->queue.items.size(), session.paneState->queue.items.size());
    // Bytes already in the process's queue are past the gate. They are carried in the refused case
    // too, and only the items behind them are gone.
    EXPECT_EQ(again.paneProcess->queuedInputBytes(), session.paneProcess->queuedInputBytes());
    // The session has to be in the successor's table before resumeHandedInput, which works on the
    // daemon's sessions. Moving the pointer does not move the session, so again stays valid.
    to.sessionTable.sessions.push_back(std::move(taken.session));
    to.resumeHandedInput();
    if (!granted) {
      EXPECT_TRUE(to.attachmentBook.inputGrants.empty());
      // Both tables are emptied before the scratch directory goes at the end of the iteration, and
      // before the next case makes its own session.
      from.sessionTable.sessions.clear();
      to.sessionTable.sessions.clear();
      continue;
    }

    // The program reads now; the successor serves the pane as its loop does.
    { std::ofstream{go}; }
    const int master = again.paneProcess->masterFd();
    ASSERT_TRUE(waitFor([&] {
      // Waits up to 10 ms for the terminal to have room, which also keeps this loop from spinning
      // while the program reads.
      pollfd room{master, POLLOUT, 0};
      (void)::poll(&room, 1, 10);
      // Bytes go out first, which makes room in the queue; then held items may follow into it;
      // then grants with nothing left waiting are pruned. One pass cannot move 200000 bytes, so
      // the three steps repeat until the program has them all.
      to.writePtyInput(again);
      to.resumeHeldInput();
      to.pruneDepartedInputGrants();
      return ::access(out.c_str(), F_OK) == 0;
    }));
    std::ifstream file(out, std::ios::binary);
    const std::string arrived{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The size is compared by itself for a readable failure. The content is compared inside
    // EXPECT_TRUE, so a mismatch does not print two strings of 200000 bytes.
    EXPECT_EQ(arrived.size(), typed.size());
    EXPECT_TRUE(arrived == typed) << "the bytes arrived out of order";
    EXPECT_TRUE(again.paneState->queue.items.empty());
    EXPECT_TRUE(to.attachmentBook.inputGrants.empty()) << "its grant goes once nothing of it waits";
    from.sessionTable.sessions.clear();
    to.sessionTable.sessions.clear();
  }
}

// Every value the head and client records and the settings record carry is
// taken from the live session and lands in the successor's: each case
// changes one of them on the predecessor's session, away from what a fresh
// published pane holds, and finds it again on the session taken over.
TEST_F(HandoverDaemons, EachCarriedValueIsTheLiveOneAndArrivesInTheTakenSession) {
  using Read = std::function<std::string(const Session&)>;
  // Turns a getter on the pane state into a reader that gives the number as text, so that numbers,
  // strings and lists can be compared in the same way.
  const auto number = [](auto member) -> Read {
    return [member](const Session& s) { return std::to_string(member(*s.paneState)); };
  };
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    Read read;
  };
  const Case cases[] = {
      // The head record.
      {"frame generation", [](Session& s) { s.paneState->frameGeneration += 1000; },
       number([](const PaneState& p) { return p.frameGeneration; })},
      {"last full publication",
       [](Session& s) {
         // Keeps the last full publication behind the current generation. From generation g the
         // pane goes to g + 5 and lastFull to g + 3, a new value that is still not ahead of its
         // pane.
         s.paneState->frameGeneration += 5;
         s.paneState->lastFull = s.paneState->frameGeneration - 2;
       },
       number([](const PaneState& p) { return p.lastFull; })},
      {"metadata version", [](Session& s) { s.paneState->metadataVersion += 70; },
       number([](const PaneState& p) { return p.metadataVersion; })},
      {"publications", [](Session& s) { s.paneState->publications += 900; },
       number([](const PaneState& p) { return p.publications; })},
      {"reason", [](Session& s) { s.paneState->reason = 3; }, number([](const PaneState& p) { return p.reason; })},
      {"a generation time", [](Session& s) { s.paneState->generationTimes[9] = 123456789; },
       number([](const PaneState& p) { return p.generationTimes[9]; })},
      {"current", [](Session& s) { s.paneState->current = 0; }, number([](const PaneState& p) { return p.current; })},
      {"state byte", [](Session& s) { s.paneState->stateByte = 3; },
       number([](const PaneState& p) { return p.stateByte; })},
      {"hint generation", [](Session& s) { s.paneState->hintGeneration = 4242; },
       number([](const PaneState& p) { return p.hintGeneration; })},
      {"input echo generation", [](Session& s) { s.paneState->inputEchoGeneration = 777; },
       number([](const PaneState& p) { return p.inputEchoGeneration; })},
      {"status first value", [](Session& s) { s.paneState->status.first = 0xC0FFEE; },
       number([](const PaneState& p) { return p.status.first; })},
      {"status second value", [](Session& s) { s.paneState->status.second = 0xBEEF; },
       number([](const PaneState& p) { return p.status.second; })},
      {"status flag", [](Session& s) { s.paneState->status.flags[1] = 1; },
       number([](const PaneState& p) { return p.status.flags[1]; })},
      {"status optional byte", [](Session& s) { s.paneState->status.optional[3] = 0x5A; },
       number([](const PaneState& p) { return p.status.optional[3]; })},
      {"status presence", [](Session& s) { s.paneState->status.present[2] = 1; },
       number([](const PaneState& p) { return p.status.present[2]; })},
      {"line index epoch", [](Session& s) { s.paneState->region.epoch += 31; },
       number([](const PaneState& p) { return p.region.epoch; })},
      {"line index serial", [](Session& s) { s.paneState->region.journalSerial += 12; },
       number([](const PaneState& p) { return p.region.journalSerial; })},
      // The client record.
      {"a receipt and the use counter",
       [](Session& s) {
         InputReceipt receipt;
         receipt.clientIdentity = {91, 1};
         receipt.highest = receipt.floor = 12;
         // The stamp of a receipt does not exceed the table's use counter: 2 against 3 here, 1
         // against 1 in the flush case. Whoever changes one of the pair should look at the other.
         receipt.useStamp = 2;
         s.paneState->receipts.receipts.push_back(receipt);
         s.paneState->receipts.useCounter = 3;
       },
       [](const Session& s) {
         // Three values in one text. After the change it reads 3/1/12: the counter, the number of
         // receipts and the highest input of the first one.
         const InputReceiptTable& table = s.paneState->receipts;
         return std::to_string(table.useCounter) + "/" + std::to_string(table.receipts.size()) + "/" +
                (table.receipts.empty() ? std::string() : std::to_string(table.receipts[0].highest));
       }},
      {"a flush and the flush serial",
       [](Session& s) {
         InputReceipt receipt;
         receipt.clientIdentity = {92, 1};
         receipt.highest = receipt.floor = 20;
         receipt.useStamp = 1;
         receipt.flushes.push_back(FlushRecord{4, 9, 6});
         s.paneState->receipts.receipts.push_back(receipt);
         s.paneState->receipts.useCounter = 1;
         s.paneState->flushSerial = 7;
       },
       [](const Session& s) {
         // The pane's own flush serial and that of the first recorded flush are read together. A
         // lost receipt or flush leaves the second half empty instead of failing on the access.
         const PaneState& p = *s.paneState;
         return std::to_string(p.flushSerial) + "/" +
                (p.receipts.receipts.empty() || p.receipts.receipts[0].flushes.empty()
                     ? std::string()
                     : std::to_string(p.receipts.receipts[0].flushes[0].serial));
       }},
      {"viewers' interval", [](Session& s) { s.paneState->viewers.minimumInterval = 33333; },
       number([](const PaneState& p) { return p.viewers.minimumInterval; })},
      {"delivered inputs", [](Session& s) { s.paneState->queue.deliveredInputs += 17; },
       number([](const PaneState& p) { return p.queue.deliveredInputs; })},
      {"latest input", [](Session& s) { s.paneState->latestInputMicros = 5555555; },
       number([](const PaneState& p) { return p.latestInputMicros; })},
      {"settle window", [](Session& s) { s.paneState->settleWindowMicros = 70000; },
       number([](const PaneState& p) { return p.settleWindowMicros; })},
      {"focus grants", [](Session& s) { s.paneState->focusGrants = 6; },
       number([](const PaneState& p) { return p.focusGrants; })},
      {"last read", [](Session& s) { s.paneState->lastReadMicros = 8888888; },
       number([](const PaneState& p) { return p.lastReadMicros; })},
      {"inventory revision", [](Session& s) { s.paneState->inventory.revision += 11; },
       number([](const PaneState& p) { return p.inventory.revision; })},
      {"inventory version", [](Session& s) { s.paneState->inventoryVersion += 13; },
       number([](const PaneState& p) { return p.inventoryVersion; })},
      {"metadata title", [](Session& s) { s.paneState->metadata.title = "carried title"; },
       [](const Session& s) { return s.paneState->metadata.title; }},
      {"focus owners",
       [](Session& s) {
         // The active owner, 62, is also one of the owners, so the second list is a part of the
         // first.
         s.paneState->focusOwners = {U128{61, 1}, U128{62, 1}};
         s.paneState->activeFocusOwners = {U128{62, 1}};
       },
       [](const Session& s) {
         std::string owners;
         // Each list ends in a slash, so an owner that moved from one list to the other changes
         // the text. The case above reads 61,62,/62,/ when both arrive intact.
         for (const std::vector<U128>* list : {&s.paneState->focusOwners, &s.paneState->activeFocusOwners}) {
           for (const U128& owner : *list) owners += std::to_string(owner.low) + ",";
           owners += "/";
         }
         return owners;
       }},
      {"status clients", [](Session& s) { s.paneState->status.clients = {U128{71, 2}}; },
       [](const Session& s) {
         // Both halves of the identity are read, so the expected text is 71/2 and a lost high word
         // would show.
         const std::vector<U128>& clients = s.paneState->status.clients;
         return clients.empty() ? std::string() : std::to_string(clients[0].low) + "/" + std::to_string(clients[0].high);
       }},
      {"effect log capacity", [](Session& s) { s.paneState->effectLog.capacity = 40; },
       number([](const PaneState& p) { return p.effectLog.capacity; })},
      {"effect byte bound", [](Session& s) { s.paneState->effectLog.maxEffectBytes = 65536; },
       number([](const PaneState& p) { return p.effectLog.maxEffectBytes; })},
      {"effect budget", [](Session& s) { s.paneState->effectLog.byteBudget = 1048576; },
       number([](const PaneState& p) { return p.effectLog.byteBudget; })},
      {"notifications kept", [](Session& s) { s.paneState->effectLog.notificationsKept = 5; },
       number([](const PaneState& p) { return p.effectLog.notificationsKept; })},
      {"reader time limit", [](Session& s) { s.paneState->effectLog.readerTimeLimit = 1234567; },
       number([](const PaneState& p) { return p.effectLog.readerTimeLimit; })},
      {"last effect sequence", [](Session& s) { s.paneState->effectLog.lastSequence += 21; },
       number([](const PaneState& p) { return p.effectLog.lastSequence; })},
      {"last effect stamp", [](Session& s) { s.paneState->effectLog.lastStamp += 22; },
       number([](const PaneState& p) { return p.effectLog.lastStamp; })},
      // The settings record.
      {"a text setting", [](Session& s) { s.settings.term_program = "Elsewhere"; },
       [](const Session& s) { return s.settings.term_program.value_or("unset"); }},
      {"a number setting", [](Session& s) { s.settings.font_size = 13.5; },
       [](const Session& s) { return s.settings.font_size ? std::to_string(*s.settings.font_size) : "unset"; }},
      {"a choice setting", [](Session& s) { s.settings.cursor_shape = 1; },
       [](const Session& s) { return s.settings.cursor_shape ? std::to_string(*s.settings.cursor_shape) : "unset"; }},
      {"a list setting", [](Session& s) { s.settings.linkHandlers.push_back({"gopher", "open"}); },
       [](const Session& s) {
         return s.settings.linkHandlers.empty() ? std::string() : s.settings.linkHandlers.back().name;
       }},
      {"the title-report switch",
       [](Session& s) {
         // As a session made under the setting holds it.
         s.settings.security_title_reports = true;
         // The setting and the terminal's policy are two stores of one switch. Both are set, and
         // the read below joins them to 1/1, so the successor has to bring back both.
         s.terminal->policy.allowTitleReports = 1;
       },
       [](const Session& s) {
         return std::to_string(s.settings.security_title_reports.value_or(false)) + "/" +
                std::to_string(s.terminal->policy.allowTitleReports);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so a value left by an earlier case cannot hide one that is
    // lost.
    Session& session = liveSession();
    const std::string before = c.read(session);
    c.change(session);
    const std::string sent = c.read(session);
    // A value equal to that of a fresh pane would arrive even if it were not carried.
    ASSERT_NE(sent, before) << "the case changes nothing";
    const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
    ASSERT_TRUE(blob.ok) << int(blob.status);
    auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
    TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
    ASSERT_TRUE(taken.session) << int(taken.status);
    EXPECT_EQ(c.read(*taken.session), sent);
    // Checked in all cases, not only those of the settings record, so a change elsewhere may not
    // disturb the settings either.
    EXPECT_EQ(taken.session->settings, session.settings);
    taken.session.reset();
  }
}

// A taken session answers for its colours as it did before: the scheme its
// settings named and what a program set travel with its terminal, and the
// Tektronix colours, which the terminal record does not carry, come from
// its settings as they do for any terminal a session adopts.
TEST_F(HandoverDaemons, ATakenSessionKeepsItsColoursAndTheTektronixOnesOfItsSettings) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> settings;
    std::string program = {};  // what the pane's program printed
  };
  const Case cases[] = {
      {"no theme named", [](Settings&) {}},
      {"a light theme", [](Settings& s) { s.appearance_theme = "Noir Clair"; }},
      {"a theme seen with deuteranopia",
       [](Settings& s) {
         s.appearance_theme = "One Dark";
         s.appearance_colorblind_mode = "deuteranopia";
       }},
      {"Tektronix colours",
       [](Settings& s) {
         s.tek_color_mode = 1;
         s.tek_beam_color = "#12ab34";
         s.tek_background_color = "#050607";
       }},
      {"a colour a program set", [](Settings& s) { s.appearance_theme = "Noir Clair"; }, "\033]4;1;rgb:12/34/56\007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are put in place before liveSession makes the session, because a session has
    // the settings that were current at its creation. Starting from a default Settings clears what
    // the previous case set.
    from.newSessions.settings = Settings{};
    c.settings(from.newSessions.settings);
    Session& session = liveSession();
    if (!c.program.empty()) {
      (void)testing_support::feed(*session.terminal, c.program);
      // The sequence was fed to the terminal directly, after liveSession had published, so the
      // pane is published again to bring its record up to date.
      from.publishSessionState(session, 4);
    }
    const Terminal& sent = *session.terminal;
    const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
    ASSERT_TRUE(blob.ok) << int(blob.status);
    auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
    TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
    ASSERT_TRUE(taken.session) << int(taken.status);
    const Terminal& got = *taken.session->terminal;
    EXPECT_TRUE(got.colours == sent.colours);
    EXPECT_TRUE(got.defaultColours == sent.defaultColours);
    // Compared apart from the colours above because they reach the new terminal by another way,
    // through the settings.
    EXPECT_EQ(got.tektronixColours.colourMode, sent.tektronixColours.colourMode);
    EXPECT_TRUE(got.tektronixColours.beam == sent.tektronixColours.beam);
    EXPECT_TRUE(got.tektronixColours.background == sent.tektronixColours.background);
    if (!c.program.empty()) {
      EXPECT_EQ(got.colours.tags[1], 255);  // the program's, not the theme's
    }
    taken.session.reset();
  }
  // The cases differ: a scheme the settings do not name is not what came.
  from.newSessions.settings = Settings{};
  Session& plain = liveSession();
  // Changing the settings for new sessions leaves plain as it was. The two sessions thus differ by
  // the named theme alone, and unequal colours show that the comparisons above can fail.
  from.newSessions.settings.appearance_theme = "Noir Clair";
  Session& light = liveSession();
  EXPECT_FALSE(plain.terminal->colours == light.terminal->colours);
}

// The readers of a pane's effects come along with it. A reader whose client
// was still connected waits for it from the take-over on, since no
// connection holds it on the host that took over; one let go of before keeps
// its let-go time, so that which place goes first when a pane's places run
// out is the same on either host.
TEST_F(HandoverDaemons, EffectReadersKeepTheirLetGoTimesAcrossTheTakeOver) {
  Session& session = liveSession();
  EffectLog& log = session.paneState->effectLog;
  const U128 live{41, 1};
  const U128 away{42, 1};
  // Both readers claim their place at the latest effect. One is then let go of and the other stays
  // attached, which gives the two starting states that the take-over must treat differently.
  ASSERT_EQ(log.readers.claim(live, {51, 1}, log.readers.latest), ClaimResult::Claimed);
  ASSERT_EQ(log.readers.claim(away, {52, 1}, log.readers.latest), ClaimResult::Claimed);
  const uint64_t letGo = monotonicMicroseconds();
  log.detachReader(away, letGo);
  const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
  ASSERT_TRUE(blob.ok) << int(blob.status);

  // Read before the take-over, so it is a lower bound for the let-go time that the successor gives
  // to the connected reader.
  const uint64_t before = monotonicMicroseconds();
  auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
  TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
  ASSERT_TRUE(taken.session) << int(taken.status);
  EffectLog& carried = taken.session->paneState->effectLog;
  // On the successor both are detached, whichever state they had: neither client has a connection
  // there.
  for (const U128 holder : {live, away}) {
    const EffectCursorSlot* reader = carried.findReader(holder);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->state, static_cast<uint8_t>(EffectCursorSlot::State::Detached));
  }
  EXPECT_EQ(carried.findReader(away)->detachedAt, letGo);
  const uint64_t takenAt = carried.findReader(live)->detachedAt;
  EXPECT_GE(takenAt, before);
  // A reader goes as soon as its let-go time plus the limit is reached, not one step later. At
  // this moment the earlier reader is due and the other is not, as its time began at the
  // take-over; the trim at takenAt plus the limit removes that one too.
  carried.trim(letGo + carried.readerTimeLimit);
  EXPECT_EQ(carried.findReader(away), nullptr);
  EXPECT_NE(carried.findReader(live), nullptr);
  carried.trim(takenAt + carried.readerTimeLimit);
  EXPECT_EQ(carried.findReader(live), nullptr);
  taken.session.reset();
}

// The pieces have digests of their own inside the container. One bit is flipped in each piece in
// turn, and the refusal must name that piece and leave both the terminal and the successor
// untouched.
TEST_F(HandoverDaemons, ACorruptedPieceRefusesTheTakeAndWritesNothing) {
  Session& session = liveSession();
  const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
  ASSERT_TRUE(blob.ok) << int(blob.status);
  // The lengths are needed to aim at a piece. Piece one starts at 22, piece two at 22 + first,
  // piece three at 22 + first + second, and piece four after the third.
  ByteReader lengths({blob.bytes.data() + 6, 16});
  const uint32_t first = lengths.readU32();
  const uint32_t second = lengths.readU32();
  const uint32_t third = lengths.readU32();
  struct Case {
    const char* name;
    size_t at;
    uint8_t status;
    const char* rule;  // the part the refusal names
  };
  const Case cases[] = {
      {"pane record", 22 + first / 2, 3, "its pane state record"},
      {"service state", 22 + first + 3, 3, "its service state"},
      {"settle tracker", 22 + first + second + 30, 3, "its settle tracker record"},
      {"settings", 22 + first + second + third + 4, 3, "its settings record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = blob.bytes;
    bytes[c.at] ^= 0x40;
    // The outer digest is made to match again; otherwise the container would be refused before any
    // piece was looked at, and the rule would not name the part.
    closeServiceBlob(bytes);
    auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
    TakenSession taken = takeHandoverSessions(to, bytes, duplicate);
    EXPECT_FALSE(taken.session);
    EXPECT_EQ(taken.status, c.status);
    EXPECT_EQ(taken.rule, c.rule);
    ASSERT_TRUE(duplicate);  // still the caller's
    // The queued input is not restored into the process object when a piece is refused, so the
    // caller can use it for another attempt without stray bytes in it.
    EXPECT_EQ(duplicate->queuedInputBytes(), 0u);
  }
  EXPECT_TRUE(to.sessionTable.sessions.empty());
  // The program runs on and read nothing of the queued input.
  EXPECT_TRUE(session.paneProcess->isChildRunning());
  EXPECT_EQ(session.paneProcess->queuedInputBytes(), 3u);
}

// Faults of the container itself, found before its pieces are read: all of them report the same
// rule and differ by status. After them come a missing process object and the limits of the
// budget.
TEST_F(HandoverDaemons, BlobRefusals) {
  Session& session = liveSession();
  const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
  ASSERT_TRUE(blob.ok);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    bool closed;
    uint8_t status;
  };
  // 37 bytes is one less than the header and digest need. Version 2 is unknown, status 0, while
  // version 0 is malformed, status 1. Piece 2 counts from zero: its length is at offset 14, and
  // the bytes 01 10 there read as 0x1001, or 4097, one over a bound of 4096. An added byte makes
  // the lengths no longer fill the blob.
  const Case cases[] = {
      {"37 bytes", [](std::vector<uint8_t>& b) { b.resize(37); }, false, 1},
      {"version 2", [](std::vector<uint8_t>& b) { b[0] = 2; }, true, 0},
      {"version 0", [](std::vector<uint8_t>& b) { b[0] = 0; }, true, 1},
      {"another tag", [](std::vector<uint8_t>& b) { b[2] = 'X'; }, true, 1},
      {"piece 2 of 4097 bytes", [](std::vector<uint8_t>& b) { b[14] = 0x01; b[15] = 0x10; }, true, 2},
      {"a byte more before the digest", [](std::vector<uint8_t>& b) { b.insert(b.end() - 16, 0); }, true, 1},
      {"a changed byte", [](std::vector<uint8_t>& b) { b[40] ^= 1; }, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = blob.bytes;
    c.change(bytes);
    if (c.closed) closeServiceBlob(bytes);
    auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
    const TakenSession taken = takeHandoverSessions(to, bytes, duplicate);
    EXPECT_EQ(taken.status, c.status);
    EXPECT_EQ(taken.rule, "its container");
  }
  // The blob is unchanged here; without a process object there is no terminal to attach the
  // session to, and that is reported as malformed too.
  std::unique_ptr<PaneProcess> none;
  const TakenSession without = takeHandoverSessions(to, blob.bytes, none);
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.rule, "its terminal");

  // The budget holds the whole blob: 37 bytes refuse even the smallest.
  PaneStateLimits limits = kHandoverLimits;
  limits.paneBudget = 37;
  EXPECT_EQ(encodeHandoverPane(session, limits).status, 2);
  // The budget is inclusive: exactly the size of the blob passes and one byte less does not.
  limits.paneBudget = blob.bytes.size();
  EXPECT_TRUE(encodeHandoverPane(session, limits).ok);
  limits.paneBudget = blob.bytes.size() - 1;
  EXPECT_EQ(encodeHandoverPane(session, limits).status, 2);
}

// The floor a predecessor sizes before it encodes anything is the pane's
// history as the blob carries it; a blob without memory is status 4.
TEST_F(HandoverDaemons, APaneFloorIsItsHistoryAndABlobWithoutMemoryIsRefused) {
  // 3000 lines of 79 digits on 24 rows. After the last line feed the cursor stands on an empty
  // row, so 23 lines remain on the screen and 3000 - 23 = 2977 are in the history, the number
  // waited for below. cat then keeps the terminal open.
  program = {"/bin/sh", "-c", "seq -f '%079.0f' 1 3000; exec cat"};
  Session* session = from.createSession(80, 24, 0, 0, 0, program, {});
  ASSERT_NE(session, nullptr);
  const auto printed = [&] {
    // The scrollback may not exist before the first line has left the screen, so it is tested
    // before its count is read.
    return session->terminal->scrollback && session->terminal->scrollback->lineCount >= 2977;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!printed() && std::chrono::steady_clock::now() < until) {
    // Waits up to 100 ms for output and then reads it. Without this reading the terminal would
    // fill up and seq would stop partway.
    pollfd readable{session->paneProcess->masterFd(), POLLIN, 0};
    (void)::poll(&readable, 1, 100);
    (void)from.readPty(*session, 65536);
  }
  ASSERT_TRUE(printed());
  from.handoverState.handoverActive = true;
  from.publishSessionState(*session, 4);
  session->settleTracker.noteOutput(*session->terminal, 1000, 0);

  // Taken before encoding, from the session alone. A line of 79 cells counts 8 + 79 * 33 = 2615
  // bytes, so 2977 lines make at least 7784855.
  const uint64_t floor = handoverPaneFloor(*session);
  const PaneBlob blob = encodeHandoverPane(*session, kHandoverLimits);
  ASSERT_TRUE(blob.ok) << int(blob.status);
  // Every history line's eight bytes and 33 a cell, within the blob; what
  // the floor leaves out is the screen and the small records.
  EXPECT_GE(floor, 2977u * (8 + 79 * 33));
  EXPECT_LE(floor, blob.bytes.size());
  // The remainder is bounded by two screens of 24 by 80 cells, 126720 bytes, and 65536 for the
  // small records. A part of the history that the floor missed would soon exceed that.
  EXPECT_LT(blob.bytes.size() - floor, 2u * 24 * 80 * 33 + 65536);

  // Drafted first and written later into a buffer that held other bytes,
  // as a predecessor writes each pane into one buffer, it is the same
  // blob; a buffer of another size is refused.
  const PaneBlobDraft draft = draftHandoverPane(*session, kHandoverLimits);
  ASSERT_TRUE(draft.ok) << int(draft.status);
  ASSERT_EQ(draft.size, blob.bytes.size());
  // The fill value makes any byte that the writer skips stand out in the comparison with the first
  // blob. Shrinking the vector to the draft's size keeps that fill in the remaining bytes.
  std::vector<uint8_t> shared(draft.size + 4096, 0xA5);
  EXPECT_EQ(writeHandoverPane(draft, std::span<uint8_t>(shared).first(draft.size - 1)), kStateRecordMalformed);
  shared.resize(draft.size);
  ASSERT_EQ(writeHandoverPane(draft, shared), 0);
  EXPECT_EQ(shared, blob.bytes);

  // Stands in for the reservation of the blob's memory and refuses it. The result has to be empty,
  // without a partly written blob.
  const PaneBlobReserve refusing = [](std::vector<uint8_t>&, uint64_t) { return false; };
  const PaneBlob refused = encodeHandoverPane(*session, kHandoverLimits, refusing);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, kStateRecordOutOfMemory);
  EXPECT_TRUE(refused.bytes.empty());

  // History held compacted is decoded as the blob is written, into the same
  // bytes, and comes back cell for cell in the successor's scrollback.
  Scrollback& history = *session->terminal->scrollback;
  // Goes on until compact reports nothing more to do, so the encoding below meets as much
  // compacted history as there can be.
  while (history.compact(64)) {
  }
  const PaneBlob compacted = encodeHandoverPane(*session, kHandoverLimits);
  ASSERT_TRUE(compacted.ok) << int(compacted.status);
  EXPECT_EQ(compacted.bytes, blob.bytes);
  auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session->paneProcess->masterFd())));
  TakenSession taken = takeHandoverSessions(to, compacted.bytes, duplicate);
  ASSERT_TRUE(taken.session) << int(taken.status);
  Scrollback& rebuilt = *taken.session->terminal->scrollback;
  ASSERT_EQ(rebuilt.lineCount, history.lineCount);
  // The absolute numbering of lines must go on where it was, not start again from the lines that
  // were carried.
  EXPECT_EQ(rebuilt.nextAbsoluteLine, history.nextAbsoluteLine);
  for (int32_t i = 0; i < history.lineCount; ++i) {
    const ScrollbackLine* want = history.lineAt(i);
    const ScrollbackLine* got = rebuilt.lineAt(i);
    ASSERT_TRUE(want != nullptr && got != nullptr);
    // Equal counts are required before the cells are compared, because std::equal reads as many
    // cells from got as want has.
    ASSERT_EQ(got->cellCount, want->cellCount) << "line " << i;
    EXPECT_EQ(got->wrapped, want->wrapped) << "line " << i;
    EXPECT_TRUE(std::equal(want->cells, want->cells + want->cellCount, got->cells)) << "line " << i;
  }
}

// Pane states a program can leave behind, drawn by a seeded generator:
// lines of text, clears and resets of the screen and the history, scroll
// regions, the alternate screen and Tektronix drawing with addresses past
// the drawing area. Each round leaves the pane quiet, published as a
// handover publishes a pane nobody watches, and must be taken with the same
// terminal; some rounds publish between their steps, as a watched pane is.
TEST_F(HandoverDaemons, GeneratedPaneStatesAreTakenWithTheSameTerminal) {
  // The literal "\x1b" "c" is in two parts because a hex escape takes in all hex digits that
  // follow, and c is one. Failures refer to these entries by index, so inserting one in the middle
  // changes both the trace numbers and the states drawn.
  const std::string_view steps[] = {
      "line of text\r\n",
      "\x1b[H\x1b[2J\x1b[3J",                // clear
      "\x1b" "c",                            // RIS
      "\x1b[2J",
      "\x1b[3J",
      "\x1b[1J",
      "\x1b[0J",
      "\x1b[5;10r\x1b[10H\n\n\n\x1b[r",      // a scroll region
      "\x1b[S\x1b[2T",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?47h\x1b[2J",
      "\x1b[1;31mred\x1b[0m\r\n",
      "\x1b[?38h\x1d;\x1b\x03",              // a high Y byte past the area, then out
      "\x1b[?38h\x1d\x1b]0;title\x07\x1b\x03",  // an OSC in graph mode
      "\x1b[?38h\x1c?\x7f\x7f?_\x1b\x03",    // a point at the corner
      "\x1b[?38h\x1d!`!@\"`\"@\x1b\x0c\x1b\x03",  // a vector, then a page erase
  };
  constexpr size_t kSteps = sizeof steps / sizeof steps[0];
  Session& session = liveSession();
  // A fixed seed: each run draws the same states, so a failing round can be repeated.
  uint64_t seed = 0x5eed'c1ea'4b1eULL;
  // A linear congruential generator that relies on unsigned wrap-around. The upper 31 bits are
  // used because the low bits of such a generator repeat after short periods. The result lies
  // between 0 and bound - 1, so bound must not be zero.
  const auto next = [&seed](uint64_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % bound;
  };
  // The rounds share one session and nothing is reset between them, so a state may build on all
  // earlier rounds. To repeat round n the rounds before it have to run as well.
  for (int round = 0; round < 40; ++round) {
    std::string trace;
    const uint64_t count = 1 + next(6);
    for (uint64_t i = 0; i < count; ++i) {
      const size_t step = next(kSteps);
      trace += std::to_string(step) + " ";
      (void)testing_support::feed(*session.terminal, steps[step]);
      // About one step in three is followed by a publication. The draw is made even when nothing
      // is published, so it is part of the sequence that the seed fixes.
      if (next(3) == 0) from.publishSessionState(session, 4);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": steps " + trace);
    // Cleared before the closing publication, so that it is made as for a pane nobody watches,
    // whatever the publications between the steps left.
    session.paneState->current = 0;
    from.publishSessionState(session, 4);
    const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
    ASSERT_TRUE(blob.ok) << int(blob.status);
    auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
    TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
    ASSERT_TRUE(taken.session) << int(taken.status);
    Terminal& again = *taken.session->terminal;
    EXPECT_EQ(sessionSnapshotDigest(again), sessionSnapshotDigest(*session.terminal));
    // These two are compared by value beside the digest, so a difference in them is reported with
    // its numbers.
    EXPECT_EQ(again.scrollbackCount, session.terminal->scrollbackCount);
    EXPECT_EQ(again.tektronixAddressY, session.terminal->tektronixAddressY);
  }
}

// States live output left in a pane that its record once broke: each is
// fed into a pane of its size, left quiet and published as a handover
// leaves it, written and taken back, and must be the same terminal.
TEST_F(HandoverDaemons, FoundPaneStatesAreTakenWithTheSameTerminal) {
  // The width is part of a case because the states depend on where a line is cut.
  struct Case {
    const char* name;
    int32_t columns;
    std::string_view bytes;
  };
  // The last case is a D with a variation selector and a combining accent, three code points in
  // one cell. That cell needs an entry in the cluster table, and the two erase sequences then
  // remove the only use of it.
  const Case cases[] = {
      // 132 columns cut to 80 (the line rewrapped, the screen cleared) and
      // widened back by DECSCPP: the cut column came back in the row's
      // storage past its used width, which the reader refused.
      {"a line cut by DECCOLM and widened by DECSCPP", 90,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
       "\x1b[?40h\x1b[?3l\x1b[132$|"},
      {"the same from 132 columns", 132,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
       "\x1b[?40h\x1b[?3l\x1b[132$|"},
      // The only cluster of several code points cleared with the history:
      // the sweep emptied the table but kept its next id, which the writer
      // refused.
      {"a cluster cleared with the screen and the history", 80, "D\xef\xb8\x8f\xcc\x81\x1b[2J\x1b[3J"},
  };
  program = {"/bin/cat"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session* made = from.createSession(c.columns, 24, 0, 0, 0, program, {});
    ASSERT_NE(made, nullptr);
    Session& session = *made;
    (void)from.readPty(session, 65536);
    from.handoverState.handoverActive = true;
    (void)testing_support::feed(*session.terminal, c.bytes);
    // As in the generated states: quiet first, then published. The bytes were fed before this, so
    // the publication includes them.
    session.paneState->current = 0;
    from.publishSessionState(session, 4);
    session.settleTracker.noteOutput(*session.terminal, 1000, 0);
    const PaneBlob blob = encodeHandoverPane(session, kHandoverLimits);
    EXPECT_TRUE(blob.ok) << int(blob.status);
    // A case that fails is reported and skipped rather than ending the test, so the remaining ones
    // still run. The same holds for the take below.
    if (!blob.ok) continue;
    auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(session.paneProcess->masterFd())));
    TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
    EXPECT_TRUE(taken.session) << int(taken.status) << " " << taken.rule;
    if (!taken.session) continue;
    Terminal& again = *taken.session->terminal;
    EXPECT_EQ(again.columns, session.terminal->columns);
    EXPECT_EQ(sessionSnapshotDigest(again), sessionSnapshotDigest(*session.terminal));
  }
}

// A pane its record refuses is named with the part and the rule it broke,
// on the side that writes it and on the side that takes it.
TEST_F(HandoverDaemons, RecordRefusalsNameThePartAndRule) {
  Session& writing = liveSession();
  (void)testing_support::feed(*writing.terminal, "text\r\n");
  from.publishSessionState(writing, 4);
  // A cluster table whose next id no table holds.
  writing.terminal->clusterTable.nextId = 0;
  // The writing side refuses already at the draft, before a buffer is needed. The rule reads from
  // the outside in, with a colon between levels: the piece, the part of it, then the field group.
  const PaneBlobDraft refused = draftHandoverPane(writing, kHandoverLimits);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, kStateRecordMalformed);
  EXPECT_EQ(refused.rule, "its pane state record: its terminal: its clusters");
  // A next id of 1 is accepted for this table, as the encoding below shows. The first fault has to
  // be gone, or it would be reported instead of the second.
  writing.terminal->clusterTable.nextId = 1;

  // A row whose text lies past the width it records, which the taker
  // cannot set.
  writing.terminal->grid->rowEntry(0, 0)->usedColumns = 1;
  // The word text fills four columns of row 0, which now claims to use one. The writer lets this
  // pass, so the blob is well formed with matching digests; the taking side finds the cells past
  // the width and names the detail in brackets.
  const PaneBlob blob = encodeHandoverPane(writing, kHandoverLimits);
  ASSERT_TRUE(blob.ok) << int(blob.status);
  auto duplicate = std::make_unique<PaneProcess>(UniqueFd(::dup(writing.paneProcess->masterFd())));
  const TakenSession taken = takeHandoverSessions(to, blob.bytes, duplicate);
  EXPECT_FALSE(taken.session);
  EXPECT_EQ(taken.status, kStateRecordMalformed);
  EXPECT_EQ(taken.rule, "its pane state record: its terminal: its row widths (a cell past a row's width)");
}

// Encoding must refuse these sessions, since a successor could not rebuild them. Status 5 is a
// state that cannot be handed over, 2 a size or count beyond its bound, and 1 a session that lacks
// a needed part.
TEST_F(HandoverDaemons, SessionsThatCannotTravel) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    uint8_t status;
  };
  // The sizes are one over a power of two: 65537 for a text and 4097 for a principal. Nine
  // clipboard writes give the status that the reader gives for a count of nine effects.
  const Case cases[] = {
      {"an invalid tracker", [](Session& s) { s.settleTracker.changeState = 3; }, 5},
      {"a paste holding bytes of no delimiter", [](Session& s) {
         PasteState paste;
         paste.clientIdentity = {1, 1};
         // xy does not begin a paste delimiter, so an encoder would have no reason to hold it
         // back. The encoder adopts such a state all the same; it is the encoding of the session
         // that refuses it.
         paste.pendingTail = {'x', 'y', 0, 0, 0};
         paste.pendingLength = 2;
         // The encoder takes states only while it holds none.
         s.paneState->encoder = nullptr;
         // The pane state's plain pointer is cleared before this assignment destroys the old
         // encoder and is set to the new one afterwards, so it does not point at a destroyed
         // object in between.
         s.inputEncoder = std::make_unique<PtyInputEncoder>(s.terminal.get(), s.inputSink.get());
         s.paneState->encoder = s.inputEncoder.get();
         EXPECT_TRUE(s.inputEncoder->adoptPasteStates({paste}));
       }, 5},
      {"nine clipboard writes waiting", [](Session& s) {
         SessionEvent write;
         write.kind = SessionEvent::Kind::ClipboardWrite;
         write.items = textItems();
         s.eventQueue.events.assign(9, write);
       }, 2},
      {"a notification text of 65537 bytes", [](Session& s) {
         SessionEvent notice;
         notice.kind = SessionEvent::Kind::Notification;
         notice.title.assign(65537, 't');
         s.eventQueue.events = {notice};
       }, 2},
      {"a principal of 4097 bytes", [](Session& s) { s.policyHook.principal.assign(4097, 'p'); }, 2},
      {"never published", [](Session& s) { s.paneState->published = 0; }, 5},
      {"no pane state", [](Session& s) {
         s.paneState->encoder = nullptr;
         s.paneState.reset();
       }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes spoil the session for good, so each case starts with one of its own. The spoiled
    // ones stay in the predecessor's table until the fixture clears it.
    Session& session = liveSession();
    c.change(session);
    EXPECT_EQ(encodeHandoverPane(session, kHandoverLimits).status, c.status);
  }
}

}  // namespace
}  // namespace talvenrik
