// host.refresh: attention events after a cursor, panes in pages, and what
// the call refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/byte_codec.h"
#include "daemon/daemon.h"
#include "rpc/tests/pane_fixture.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

// Appends the encoded record after whatever the vector already holds, so a test can write a
// chunk's head by hand and let the codec supply the rest.
void encodeStatus(std::vector<uint8_t>& bytes, const StatusRecord& record) {
  ByteWriter writer{bytes};
  StatusRecord::encode(writer, record);
}

using testing_support::errorOf;
using testing_support::feed;
using testing_support::requestWith;
using testing_support::resultOf;
using testing_support::rowText;

// The wall clock stands still at this value, so event ages and the host time in a reply can be
// compared exactly.
constexpr uint64_t kNow = 1700000000000;

// Decoded base64 is never longer than its text, so a buffer of the text's length is enough. A
// negative result fails the test and is clamped to zero, because the resize would otherwise see a
// huge size.
std::vector<uint8_t> decoded(const JsonValue& text) {
  std::vector<uint8_t> bytes(text.string.size());
  const int32_t n = base64Decode(text.string.size(), text.string.data(), bytes.data(), bytes.size());
  EXPECT_GE(n, 0) << text.string;
  bytes.resize(static_cast<std::size_t>(std::max(n, 0)));
  return bytes;
}

// The revision and title at the head of a pane's facts.
std::pair<uint32_t, std::string> factsHead(const JsonValue& pane) {
  const std::vector<uint8_t> bytes = decoded(*pane.find("facts"));
  ByteReader reader{std::span<const uint8_t>(bytes)};
  // The reads must follow the order of the encoding: four bytes of revision, then the title, read
  // here with a bound of 4096.
  const uint32_t revision = reader.readU32();
  std::string title = reader.readBoundedString(4096);
  EXPECT_TRUE(reader.ok);
  return {revision, title};
}

// The revision, whole count, start and count at the head of a status chunk.
std::vector<uint64_t> chunkHead(const JsonValue& text) {
  const std::vector<uint8_t> bytes = decoded(text);
  ByteReader reader{std::span<const uint8_t>(bytes)};
  // The revision takes four fixed bytes and the other three numbers are varints: 2,0,0,0,1,0,1
  // reads as revision 2, whole count 1, start 0, count 1.
  std::vector<uint64_t> head{reader.readU32()};
  for (int i = 0; i < 3; ++i) head.push_back(reader.readVarint());
  EXPECT_TRUE(reader.ok);
  return head;
}

// Calls refreshHost directly on a daemon held in the fixture, with no connection between them.
// Epoch 77 and inventory 5 are the values a request must quote for its cursor or page offset to be
// honoured.
struct Refresh : testing::Test {
  Refresh() {
    daemon.loopState.wallClock = [] { return static_cast<int64_t>(kNow); };
    daemon.eventRecords.eventJournal.epoch = 77;
    daemon.sessionTable.inventoryRevision = 5;
  }
  // The destructor's body runs before the members are destroyed, so the sessions go while the
  // daemon and the client are still whole.
  ~Refresh() override { daemon.sessionTable.sessions.clear(); }

  // Sessions with a terminal and a published pane, without programs.
  void addPanes(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      auto session = std::make_unique<Session>();
      // Ids continue from the sessions already there, starting at 1, so a pane's session id is
      // also its one-based place in the table.
      session->id = static_cast<uint32_t>(daemon.sessionTable.sessions.size()) + 1;
      session->terminal = std::make_unique<Terminal>();
      session->paneState = std::make_unique<PaneState>();
      // The pane state only borrows the terminal; the session owns both.
      session->paneState->terminal = session->terminal.get();
      // The second half is printed first: session 1 becomes sixteen digits ending in 99, then
      // sixteen ending in 1.
      session->paneState->paneIdentity = {session->id, 0x99};
      daemon.sessionTable.sessions.push_back(std::move(session));
    }
  }

  // The sequence number is not set here. The tests count on the journal numbering insertions from
  // 1, whatever creation time an event carries.
  void addEvent(uint64_t created, bool current = true) {
    AttentionEvent event;
    event.paneID = std::string(32, 'a');
    event.sessionID = 1;
    event.statusID = std::string("q");
    event.createdUnixMilliseconds = created;
    event.current = current;
    daemon.eventRecords.eventJournal.insert(event);
  }

  // The reply holds either a result or an error, so callers pick it apart with resultOf or
  // errorOf. The client has no token unless the test called holdRegion.
  JsonValue call(const std::string& params) {
    JsonValue reply;
    daemon.refreshHost(reply, client, requestWith(params));
    return reply;
  }

  Daemon daemon;
  Client client;
};

TEST_F(Refresh, PanesComeInPagesOfThirtyTwo) {
  addPanes(40);
  JsonValue reply = call("{}");
  ASSERT_NE(resultOf(reply), nullptr) << reply.toJson();
  EXPECT_EQ(resultOf(reply)->find("panes")->elements.size(), 32u);
  // The offset is one-based and names the first pane of the next page: 32 panes were sent, so the
  // next is 33.
  EXPECT_EQ(resultOf(reply)->find("nextPaneOffset")->number, 33);
  EXPECT_EQ(resultOf(reply)->find("inventory")->string, "5");
  const JsonValue& first = resultOf(reply)->find("panes")->elements[0];
  EXPECT_EQ(first.find("paneID")->string, "0000000000000099" "0000000000000001");
  EXPECT_EQ(first.find("sessionID")->number, 1);

  reply = call(R"({"epoch":"77","inventory":"5","paneOffset":33})");
  ASSERT_EQ(resultOf(reply)->find("panes")->elements.size(), 8u);
  EXPECT_EQ(resultOf(reply)->find("panes")->elements[0].find("sessionID")->number, 33);
  // The second page brings the remaining 8 of 40 panes, and offset 0 says that none follow.
  EXPECT_EQ(resultOf(reply)->find("nextPaneOffset")->number, 0);

  // Another inventory or another epoch starts the sweep over.
  for (const std::string params : {R"({"epoch":"77","inventory":"4","paneOffset":33})",
                                   R"({"epoch":"76","inventory":"5","paneOffset":33})"}) {
    // A full page of 32 shows that offset 33 was ignored; had it been honoured, only 8 panes would
    // have come.
    reply = call(params);
    EXPECT_EQ(resultOf(reply)->find("panes")->elements.size(), 32u) << params;
  }
}

TEST_F(Refresh, EachPaneCarriesItsPublishedFactsAndStatus) {
  addPanes(1);
  Terminal& terminal = *daemon.sessionTable.sessions[0]->terminal;
  // OSC 2 sets the window title and BEL ends the sequence.
  feed(terminal, "\x1b]2;deploy\x07");
  JsonValue reply = call("{}");
  ASSERT_NE(resultOf(reply), nullptr) << reply.toJson();
  // This points into the reply, so it has to be looked up again each time the reply is replaced.
  const JsonValue* pane = &resultOf(reply)->find("panes")->elements.at(0);
  EXPECT_EQ(factsHead(*pane), std::make_pair(1u, std::string("deploy")));
  // No reports yet: still one chunk, of none.
  ASSERT_EQ(pane->find("status")->elements.size(), 1u);
  // Revision 1 in four little-endian bytes, then a whole count, a start and a count of zero.
  EXPECT_EQ(decoded(pane->find("status")->elements[0]), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0}));

  // Unchanged, the same revisions come back.
  reply = call("{}");
  pane = &resultOf(reply)->find("panes")->elements.at(0);
  EXPECT_EQ(factsHead(*pane).first, 1u);

  // One feed changes both the title and the status list, so the facts and the status chunk each
  // move from revision 1 to 2.
  feed(terminal, "\x1b]2;release\x07\x1b]7501;state=working:id=ship:progress=10\x07");
  reply = call("{}");
  pane = &resultOf(reply)->find("panes")->elements.at(0);
  EXPECT_EQ(factsHead(*pane), std::make_pair(2u, std::string("release")));
  ASSERT_EQ(pane->find("status")->elements.size(), 1u);
  const std::vector<uint8_t> chunk = decoded(pane->find("status")->elements[0]);
  // Revision 2, one record in all, starting at 0, one in this chunk; the record itself follows.
  std::vector<uint8_t> expected = {2, 0, 0, 0, 1, 0, 1};
  encodeStatus(expected, terminal.statusList.records[0]);
  EXPECT_EQ(chunk, expected);
}

TEST_F(Refresh, StatusPastOneFrameComesInChunksThatFollowOnEachOther) {
  addPanes(1);
  Terminal& terminal = *daemon.sessionTable.sessions[0]->terminal;
  // With 256 reports of 2048 message bytes each, the messages alone come to 524288 bytes, far
  // beyond the 65535 allowed for one chunk.
  const std::string message = *base64Text(std::vector<uint8_t>(2048, 'm'));
  for (int i = 0; i < 256; ++i) {
    feed(terminal, "\x1b]7501;state=idle:id=r" + std::to_string(i) + ":msg=" + message + "\x07");
  }
  ASSERT_EQ(terminal.statusList.count, 256);
  const JsonValue reply = call("{}");
  ASSERT_NE(resultOf(reply), nullptr) << reply.toJson().substr(0, 200);
  const JsonValue& status = *resultOf(reply)->find("panes")->elements.at(0).find("status");
  ASSERT_GT(status.elements.size(), 1u);
  // Each chunk must start where the one before it ended. Together with the final sum of 256, this
  // rules out gaps and overlaps.
  uint64_t start = 0;
  for (const JsonValue& text : status.elements) {
    const std::vector<uint64_t> head = chunkHead(text);
    // All 256 reports arrived before the first refresh, and the list still stands at revision 1:
    // the number does not count reports.
    EXPECT_EQ(head[0], 1u);    // the list's revision
    EXPECT_EQ(head[1], 256u);  // every chunk names the whole count
    EXPECT_EQ(head[2], start);
    EXPECT_GT(head[3], 0u);
    EXPECT_LE(decoded(text).size(), 65535u);
    start += head[3];
  }
  EXPECT_EQ(start, 256u);
}

TEST_F(Refresh, EventsAfterTheCursorThatStillStand) {
  addEvent(kNow - 1000);                     // 1
  addEvent(kNow - 1000, false);              // 2: no longer stands
  // 604800000 ms is exactly seven days, and an event of that age is already left out.
  addEvent(kNow - 604800000);                // 3: a week old
  addEvent(kNow + 5000);                     // 4: from the future
  addEvent(kNow - 10);                       // 5
  struct Case {
    std::string params;
    std::string sequences;
    std::string cursor;
    bool gap;
  };
  // The cursor moves past events that are left out, so it ends at 5 in every case. A cursor beyond
  // the newest event comes back as 5 with a gap; one from another epoch is dropped and the events
  // are sent from the start, also with a gap.
  const Case cases[] = {
      {"{}", "1,4,5", "5", false},
      {R"({"after":"1","epoch":"77"})", "4,5", "5", false},
      {R"({"after":"9","epoch":"77"})", "", "5", true},  // beyond the newest
      {R"({"after":"3","epoch":"12"})", "1,4,5", "5", true},  // another inbox
  };
  for (const Case& c : cases) {
    const JsonValue reply = call(c.params);
    const JsonValue* result = resultOf(reply);
    ASSERT_NE(result, nullptr) << reply.toJson();
    std::string sequences;
    for (const JsonValue& event : result->find("events")->elements) {
      sequences += (sequences.empty() ? "" : ",") + event.find("sequence")->string;
    }
    EXPECT_EQ(sequences, c.sequences) << c.params;
    EXPECT_EQ(result->find("cursor")->string, c.cursor) << c.params;
    EXPECT_EQ(result->find("gap")->boolean, c.gap) << c.params;
    EXPECT_EQ(result->find("hostNowUnixMilliseconds")->string, std::to_string(kNow));
    // No case names a screenPane, so the member must be absent altogether.
    EXPECT_EQ(result->find("screen"), nullptr);
  }
}

TEST_F(Refresh, SixtyFourEventsAtATime) {
  for (int i = 0; i < 70; ++i) addEvent(kNow);
  JsonValue reply = call("{}");
  EXPECT_EQ(resultOf(reply)->find("events")->elements.size(), 64u);
  EXPECT_EQ(resultOf(reply)->find("cursor")->string, "64");
  EXPECT_TRUE(resultOf(reply)->find("hasMore")->boolean);
  // The cursor counts even without an epoch beside it: events 65 to 70 remain, which makes 6.
  reply = call(R"({"after":"64"})");
  EXPECT_EQ(resultOf(reply)->find("events")->elements.size(), 6u);
  EXPECT_FALSE(resultOf(reply)->find("hasMore")->boolean);
}

TEST_F(Refresh, RefusesBadCursorsAndAScreenWithoutRegion) {
  struct Case {
    std::string params;
    std::string error;
  };
  const std::string cursors = "-32602 epoch, after and inventory must be unsigned decimal strings";
  // The third cursor has 21 digits, more than a 64-bit number can have. The bad screenRevision
  // gets its own error although this client lacks the region scope, so the form of the parameters
  // is judged before the scope.
  const Case cases[] = {
      {R"({"after":"-1"})", cursors},
      {R"({"after":"1.0"})", cursors},
      {R"({"epoch":"123456789012345678901"})", cursors},
      {R"({"screenPane":"xyz"})", "-32602 screenPane must be a canonical pane identity"},
      {R"({"screenPane":")" + std::string(32, 'a') + R"(","screenRevision":"AB"})",
       "-32602 screenRevision must be a canonical checkpoint digest"},
      {R"({"screenPane":")" + std::string(32, 'a') + R"("})", "-32002 screen prefetch requires the region scope"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(call(c.params)), c.error) << c.params;

  // With persistence switched off, even a request without parameters is refused.
  daemon.eventRecords.journalPersistEnabled = false;
  EXPECT_EQ(errorOf(call("{}")), "-32603 the host could not persist its background inbox");
}

// A client that may read a pane's screen.
void holdRegion(Client& client) {
  client.hasToken = true;
  client.tokenScopes = kScopeObserve | kScopeRegion;
}

TEST_F(Refresh, AScreenComesAsACheckpointOfThePaneNamed) {
  // Two panes are made and the second is asked for, so a checkpoint of the wrong pane would show.
  addPanes(2);
  holdRegion(client);
  Terminal& terminal = *daemon.sessionTable.sessions[1]->terminal;
  // The size differs from the 24 by 80 given to the receiving terminal below, so 6 by 20 can only
  // come from the checkpoint.
  ASSERT_TRUE(terminal.resize(6, 20, false));
  feed(terminal, "one\r\ntwo \xe2\x82\xac");
  const std::string pane = "0000000000000099" "0000000000000002";
  JsonValue reply = call(R"({"screenPane":")" + pane + R"("})");
  ASSERT_NE(resultOf(reply), nullptr) << reply.toJson();
  const JsonValue* screen = resultOf(reply)->find("screen");
  ASSERT_NE(screen, nullptr) << reply.toJson().substr(0, 300);
  EXPECT_EQ(screen->find("paneID")->string, pane);
  const std::string revision = screen->find("revision")->string;
  EXPECT_TRUE(isHexId(revision)) << revision;

  // The checkpoint restores the screen into a terminal that held nothing.
  const std::vector<uint8_t> bytes = decoded(*screen->find("checkpoint"));
  Terminal restored;
  (void)restored.resize(24, 80, false);
  SnapshotBaseline baseline;
  ASSERT_EQ(restoreTerminalFromSnapshot(restored, bytes.data(), bytes.size(), baseline, uint64_t{1} << 26,
                                        uint64_t{1} << 30),
            0);
  EXPECT_EQ(restored.rows, 6);
  EXPECT_EQ(restored.columns, 20);
  EXPECT_EQ(rowText(restored, 0), "one");
  EXPECT_EQ(rowText(restored, 1), "two \xe2\x82\xac");

  // The client that holds this revision is sent no screen; once the screen
  // moves on, it is.
  reply = call(R"({"screenPane":")" + pane + R"(","screenRevision":")" + revision + R"("})");
  // The call still succeeds; a matching revision only leaves the screen out.
  EXPECT_EQ(resultOf(reply)->find("screen"), nullptr);
  // A single character is enough to give the screen another revision.
  feed(terminal, "!");
  reply = call(R"({"screenPane":")" + pane + R"(","screenRevision":")" + revision + R"("})");
  ASSERT_NE(resultOf(reply)->find("screen"), nullptr);
  EXPECT_NE(resultOf(reply)->find("screen")->find("revision")->string, revision);
}

TEST_F(Refresh, NoScreenWhereNoneCanBeServed) {
  addPanes(3);
  holdRegion(client);
  Terminal& held = *daemon.sessionTable.sessions[0]->terminal;
  // Private mode 2026 is synchronized output: setting it begins an update and resetting it ends
  // one.
  feed(held, "\x1b[?2026h");  // the program holds its updates back
  ASSERT_TRUE(daemon.sessionTable.sessions[1]->terminal->resize(200, 200, false));  // 40000 cells
  daemon.sessionTable.sessions[2]->paneState.reset();  // no published state
  // Session 4 does not exist. None of the four cases is an error: the reply has its result and
  // merely lacks the screen.
  for (const uint64_t session : {1, 2, 3, 4}) {
    // Sixteen digits, fifteen zeros and the session's one digit make the 32 digits of a pane
    // identity.
    const std::string pane = "0000000000000099" + std::string(15, '0') + std::to_string(session);
    const JsonValue reply = call(R"({"screenPane":")" + pane + R"("})");
    ASSERT_NE(resultOf(reply), nullptr) << reply.toJson();
    EXPECT_EQ(resultOf(reply)->find("screen"), nullptr) << session;
  }
  // Once the update ends the screen is served.
  feed(held, "\x1b[?2026l");
  const JsonValue reply = call(R"({"screenPane":"0000000000000099)" + std::string(15, '0') + R"(1"})");
  EXPECT_NE(resultOf(reply)->find("screen"), nullptr);
}

}  // namespace
}  // namespace talvenrik
