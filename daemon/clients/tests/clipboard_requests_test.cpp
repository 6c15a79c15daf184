// Clipboard helper requests against real panes: the helper's process found
// in its session, the request routed to the app client that drives it, and
// the one reply the helper's end of a socket pair receives.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard_exchange.h"
#include "core/host_helpers.h"
#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "pty/pane_spawn.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns copies of the text, since the decoded items only point into the received bytes, which are
// gone once the reply is returned.
struct Reply {
  uint8_t status = 0;
  bool native = false;
  std::vector<std::pair<std::string, std::string>> items;
};

// Sessions whose programs are real processes on real pseudo-terminals, an
// app client that drives them, and helpers speaking for those processes.
class HelperFixture : public testing::Test {
 public:
  HelperFixture() { daemon.hostFacts.instanceId = 77; }
  ~HelperFixture() override {
    // Clients go before sessions because an app's pane bindings hold plain pointers to the
    // sessions' pane state. The cases that start over between rows keep the same order.
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  Session& pane(uint32_t id) {
    auto made = std::make_unique<Session>();
    made->id = id;
    made->terminal = std::make_unique<Terminal>();
    // The person's setting lets programs read, so routing is what is tested.
    made->terminal->clipboardSwitches.readMode = 1;
    // A program that does nothing but stay alive long enough for a case, so that its pid can stand
    // for a helper inside the pane.
    const std::vector<std::string> program{"/bin/sleep", "30"};
    made->paneProcess = spawnPaneProcess(program, SpawnOptions{});
    made->paneState = std::make_unique<PaneState>();
    // The pane state only borrows the terminal, which the session owns.
    made->paneState->terminal = made->terminal.get();
    made->paneState->paneIdentity = {id, 1};
    return daemon.addSession(std::move(made));
  }

  // The pid of the pane's program, once it runs.
  int32_t programOf(Session& session) {
    ProcessEntry entries[8];
    // The process may not be listed right after the spawn, so this tries 200 times, 5 ms apart,
    // for about a second. A result of 0 means that it never showed up.
    for (int i = 0; i < 200; ++i) {
      if (session.paneProcess->listProcesses(entries, 8) > 0) return entries[0].pid;
      ::usleep(5000);
    }
    return 0;
  }

  // Takes a record that is already partly filled, so callers can set the pid or the bindings
  // first. The index returned is also that of the far end in `peers`.
  std::size_t connect(Client client) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    client.connection = UniqueFd(ends[0]);
    client.isLocal = 1;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.connectedMonotonicMs = monotonicMilliseconds();
    daemon.clientTable.clients.push_back(std::move(client));
    peers.emplace_back(ends[1]);
    return daemon.clientTable.clients.size() - 1;
  }

  // An app client bound to the sessions; it drives them unless told not to.
  std::size_t app(std::vector<Session*> bound, bool drives = true) {
    Client c;
    c.greeted = true;
    for (Session* session : bound) c.sessionBindings.push_back(session->id);
    const std::size_t index = connect(std::move(c));
    // The attachment needs the client's id, which `connect` has just given out, so it is built on
    // the record in the table and not before.
    Client& added = daemon.clientTable.clients[index];
    added.attachment =
        std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, added.clientId);
    added.attachment->state = AttachmentState::Attached;
    added.attachment->connectionSerial = added.clientId;
    added.attachment->mayDrive = drives ? 1 : 0;
    for (Session* session : bound) {
      PaneBinding binding;
      binding.pane = session->paneState.get();
      // Binding numbers count from 1 in the order the sessions are given. That is why the cases
      // with one session pass 1 when they deliver an answer.
      binding.number = static_cast<uint32_t>(added.attachment->paneBindings.size() + 1);
      added.attachment->paneBindings.push_back(std::move(binding));
    }
    return index;
  }

  // A helper has only its pid. It does not greet and names no session; the daemon has to find the
  // pane from the process.
  std::size_t helper(int32_t pid) {
    Client c;
    c.peerPid = pid;
    return connect(std::move(c));
  }

  // Sends the request a helper sends: preamble, kind 4, serial 1, body.
  void ask(std::size_t index, uint8_t operation, std::string_view text, Bytes trailing = {}) {
    Bytes request = *encodeClipboardHelperRequest(operation, text);
    // Trailing bytes go into the same read as the request, which is how a case sends too much in
    // one piece.
    request.insert(request.end(), trailing.begin(), trailing.end());
    daemon.readClient(index, request.data(), request.size());
  }

  Bytes received(std::size_t peer) {
    Bytes bytes;
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(peers[peer].get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

  // The helper's reply, or none when it got nothing (or something else).
  std::optional<Reply> replyTo(std::size_t peer) {
    // Reads the socket empty, so a reply can be seen only once. No reply, a broken head and a
    // wrong total length all come out as none.
    const Bytes bytes = received(peer);
    if (bytes.size() < kClipboardReplyHead) return std::nullopt;
    const auto head = checkClipboardReplyHead(std::span<const uint8_t, 39>(bytes.data(), 39));
    // The length must match exactly, so a second reply sent after the first would not go
    // unnoticed.
    if (!head || bytes.size() != kClipboardReplyHead + head->payloadLength) return std::nullopt;
    Reply reply{head->status, head->native, {}};
    // Items are decoded for status 0 only; with any other status the list in the result stays
    // empty.
    if (head->status == 0) {
      const DecodedClipboardItems items =
          decodeClipboardItems(std::span(bytes).subspan(kClipboardReplyHead), kClipboardReplyDataBound);
      if (!items.ok) return std::nullopt;
      for (const ClipboardItem& item : items.items.view()) {
        reply.items.emplace_back(std::string(item.type), std::string(item.data.begin(), item.data.end()));
      }
    }
    return reply;
  }

  Daemon daemon;
  std::vector<UniqueFd> peers;
};

// The item only points at the text, so the text has to outlive it. The string literals used here
// do.
ClipboardItem itemOf(std::string_view type, std::string_view data) {
  return {type, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())};
}

TEST_F(HelperFixture, AReadGoesToTheDriverAndItsAnswerBackToTheHelper) {
  Session& session = pane(1);
  const std::size_t driver = app({&session});
  const std::size_t asking = helper(programOf(session));
  ask(asking, 1, "text/plain");
  const Client& waiting = daemon.clientTable.clients[asking];
  // A read cannot be answered at once when an app drives the pane. The helper is left open and
  // tied to the driver by a transfer id that both records carry.
  ASSERT_FALSE(waiting.closing);
  EXPECT_EQ(waiting.helperSessionId, 1u);
  const uint32_t transfer = waiting.helperTransferId;
  ASSERT_NE(transfer, 0u);
  EXPECT_EQ(daemon.clientTable.clients[driver].pendingHelperTransfers, std::vector<uint32_t>{transfer});
  // The wait is about 10 seconds; the check asks for more than 9 so that a slow run does not fail
  // it.
  EXPECT_GT(waiting.answerDeadline, monotonicMilliseconds() + 9000);
  EXPECT_FALSE(received(driver).empty());  // the ClipboardRequest frame

  ClipboardItems items;
  items.items[0] = itemOf("text/plain", "clip-App");
  items.count = 1;
  // The answer is matched by binding number and transfer id, not by which helper it is for. The
  // daemon finds the waiting helper from these.
  EXPECT_TRUE(daemon.deliverClipboardAnswer(driver, 1, transfer, 0, items));
  const std::optional<Reply> reply = replyTo(asking);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->items, (std::vector<std::pair<std::string, std::string>>{{"text/plain", "clip-App"}}));
  // Delivering also has to release what the request took at the driver: its pending entry and its
  // slot. Otherwise answered requests would go on counting against the driver's limit.
  EXPECT_TRUE(daemon.clientTable.clients[driver].pendingHelperTransfers.empty());
  for (const ClipboardRequestSlot& slot : daemon.clientTable.clients[driver].attachment->clipboardSlots)
    EXPECT_FALSE(slot.present);
  // After the reply the helper gets about one second to read it. The 200 ms allow for the time
  // that passes between the two clock readings.
  EXPECT_NEAR(static_cast<double>(daemon.clientTable.clients[asking].stallDeadline),
              static_cast<double>(monotonicMilliseconds() + 1000), 200.0);
  // Answered once: a second answer finds nothing owed.
  EXPECT_FALSE(daemon.deliverClipboardAnswer(driver, 1, transfer, 0, items));
}

// A connection the host is closing (cut, say, by a notice it could not be
// sent during the receive that ends in delivering answers) is delivered
// nothing: its answers stay as they were, and the host goes on.
TEST_F(HelperFixture, AClosingConnectionIsDeliveredNoAnswer) {
  Session& session = pane(1);
  const std::size_t driver = app({&session});
  Client& closing = daemon.clientTable.clients[driver];
  closing.closing = true;
  ClipboardRequestSlot& slot = closing.attachment->clipboardSlots[0];
  // The slot looks like a finished answer in every way, so only the closing mark can hold it back.
  // `ready` staying true shows that the answer was not consumed.
  slot.present = slot.ready = slot.done = true;
  slot.binding = 1;
  daemon.deliverClipboardAnswers(driver);
  EXPECT_TRUE(slot.ready);
  EXPECT_FALSE(closing.attachment->clipboardDelivering);
}

TEST_F(HelperFixture, TheAppsItemsMustAnswerWhatWasAsked) {
  struct Case {
    const char* name;
    uint8_t operation;
    const char* text;
    uint8_t appStatus;
    std::vector<ClipboardItem> items;
    uint8_t status;
  };
  // The items have no data, so in a list of types each of them is valid alone and only their
  // number, 33, is wrong.
  const std::vector<ClipboardItem> many(33, itemOf("text/plain", ""));
  // A read must bring back exactly one item whose type equals the one asked for, letter for letter
  // and without a parameter. A list of types must carry no data. What breaks this is sent on as a
  // refusal, 2, except for too many items, which gets 3; the app's own 1 and 2 pass through
  // unchanged.
  const Case cases[] = {
      {"one item of the type", 1, "text/plain", 0, {itemOf("text/plain", "x")}, 0},
      {"two items", 1, "text/plain", 0, {itemOf("text/plain", "x"), itemOf("text/html", "y")}, 2},
      {"another type", 1, "text/plain", 0, {itemOf("text/html", "x")}, 2},
      {"the type in other letters", 1, "text/plain", 0, {itemOf("TEXT/plain", "x")}, 2},
      {"the type with a parameter", 1, "text/plain", 0, {itemOf("text/plain;charset=utf-8", "x")}, 2},
      {"no items", 1, "text/plain", 0, {}, 2},
      {"types without data", 0, "", 0, {itemOf("text/plain", ""), itemOf("image/png", "")}, 0},
      {"a type with data", 0, "", 0, {itemOf("text/plain", "x")}, 2},
      {"33 items", 0, "", 0, many, 3},
      {"the app has nothing", 1, "text/plain", 1, {}, 1},
      {"the app refuses", 0, "", 2, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
    peers.clear();
    Session& session = pane(1);
    (void)app({&session});
    const std::size_t asking = helper(programOf(session));
    ask(asking, c.operation, c.text);
    ASSERT_NE(daemon.clientTable.clients[asking].helperTransferId, 0u);
    // Goes straight to the step that checks and writes the reply, past the driver's slot, so a
    // failing row points to the check of the items.
    daemon.answerHelperWithItems(asking, c.appStatus, c.items);
    const std::optional<Reply> reply = replyTo(asking);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_FALSE(reply->native);
    // A refused answer must not let any item through, not even a valid one that came along with
    // the bad one.
    EXPECT_EQ(reply->items.size(), c.status == 0 ? c.items.size() : 0u);
  }
}

TEST_F(HelperFixture, RequestsAnsweredAtOnceByWhoIsThere) {
  struct Case {
    const char* name;
    int apps;  // 0 none, 1 a driver, 2 a watcher that does not drive
    uint8_t operation;
    uint8_t status;
    bool native;
  };
  // Operation 2 is a probe, and the daemon answers it by itself: 1 when a driver could be asked, 2
  // when no app is bound. An app that only watches is not asked either; the read then gets status
  // 1 with the native mark.
  const Case cases[] = {
      {"a probe with a driver", 1, 2, 1, false},
      {"no app bound", 0, 1, 2, false},
      {"a probe and no app bound", 0, 2, 2, false},
      {"a watcher alone leaves the read to the native tools", 2, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
    peers.clear();
    Session& session = pane(1);
    if (c.apps != 0) (void)app({&session}, c.apps == 1);
    const std::size_t asking = helper(programOf(session));
    // Only the read carries a type. It would be malformed with an empty text, as the probe is
    // expected to have.
    ask(asking, c.operation, c.operation == 1 ? "text/plain" : "");
    const std::optional<Reply> reply = replyTo(asking);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->native, c.native);
    if (c.apps != 0) {
      // No request may have been passed on to the app, which is index 0 because it connected
      // first.
      EXPECT_TRUE(daemon.clientTable.clients[0].pendingHelperTransfers.empty());
    }
  }
}

TEST_F(HelperFixture, ANinthRequestToADriverHoldingEightIsRefused) {
  Session& session = pane(1);
  const std::size_t driver = app({&session});
  const int32_t pid = programOf(session);
  std::vector<std::size_t> waiting;
  // All eight come from the same process, as the limit is on what one driver owes and not on who
  // asks.
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(helper(pid));
    ask(waiting.back(), 1, "text/plain");
  }
  EXPECT_EQ(daemon.clientTable.clients[driver].pendingHelperTransfers.size(), 8u);
  const std::size_t ninth = helper(pid);
  ask(ninth, 1, "text/plain");
  const std::optional<Reply> reply = replyTo(ninth);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 2);
  // The refusal of the ninth must leave the others waiting: none of them has received anything.
  for (const std::size_t w : waiting) EXPECT_FALSE(replyTo(w)) << w;
}

TEST_F(HelperFixture, ADriverChangeOrTheDriversRemovalAnswersTheWaitingHelper) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removal" : "driver change");
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
    peers.clear();
    Session& session = pane(1);
    const std::size_t driver = app({&session});
    // Set by hand so that the session already has a driver, and the call below is a change away
    // from it.
    session.drivingClientId = daemon.clientTable.clients[driver].clientId;
    const std::size_t asking = helper(programOf(session));
    ask(asking, 0, "");
    const uint32_t transfer = daemon.clientTable.clients[asking].helperTransferId;
    ASSERT_NE(transfer, 0u);
    if (removed) {
      daemon.removeClient(driver);
    } else {
      const std::size_t other = app({&session});
      // The request was put to the former driver, and the new one knows nothing of it. The helper
      // is refused at once and does not have to wait for its deadline.
      daemon.setDrivingClient(session, daemon.clientTable.clients[other].clientId);
    }
    const std::optional<Reply> reply = replyTo(asking);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 2);
    // Still readable after the removal, because `removeClient` only marks the record and leaves it
    // at its index.
    EXPECT_TRUE(daemon.clientTable.clients[driver].pendingHelperTransfers.empty());
    for (const ClipboardRequestSlot& slot : daemon.clientTable.clients[driver].attachment->clipboardSlots) {
      EXPECT_FALSE(slot.present);
    }
    // An answer that comes too late finds its transfer gone and is turned down, so the helper
    // cannot get a second reply.
    EXPECT_FALSE(daemon.acceptHelperAnswer(driver, 1, transfer));
  }
}

TEST_F(HelperFixture, TheDeadlineAnswersAHelperNobodyAnswered) {
  Session& session = pane(1);
  (void)app({&session});
  const std::size_t asking = helper(programOf(session));
  ask(asking, 1, "text/plain");
  // The time is passed in, so nothing has to wait: after 5 seconds the helper is still owed its
  // answer, after 10001 ms it is past the limit.
  daemon.answerExpiredHelpers(monotonicMilliseconds() + 5000);
  EXPECT_FALSE(replyTo(asking));
  daemon.answerExpiredHelpers(monotonicMilliseconds() + 10001);
  const std::optional<Reply> reply = replyTo(asking);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 2);
  // Cleared with the reply, or the next pass would find the same helper expired again.
  EXPECT_EQ(daemon.clientTable.clients[asking].answerDeadline, 0u);
}

TEST_F(HelperFixture, MalformedRequestsAndStrangersAreRemovedUnanswered) {
  struct Case {
    const char* name;
    std::function<void(HelperFixture&, std::size_t)> send;
    bool samePid = true;
  };
  const auto raw = [](HelperFixture& f, std::size_t index, Bytes body) {
    // Keeps the 25 bytes of preamble, kind and serial from a valid request and puts the row's own
    // body after them, so only the body is wrong.
    Bytes bytes = *encodeClipboardHelperRequest(2, "");
    bytes.resize(25);
    bytes.insert(bytes.end(), body.begin(), body.end());
    f.daemon.readClient(index, bytes.data(), bytes.size());
  };
  // A body is a four-byte length, the operation, a two-byte text length and the text, with the low
  // byte first. {3, 0, 0, 0, 1, 0, 0} is thus a read with no text: 1 + 2 = 3 bytes. In the second
  // row the length says 4 but 3 bytes follow.
  const Case cases[] = {
      {"a read with an empty text", [&](HelperFixture& f, std::size_t i) { raw(f, i, {3, 0, 0, 0, 1, 0, 0}); }},
      {"a length that disagrees", [&](HelperFixture& f, std::size_t i) { raw(f, i, {4, 0, 0, 0, 2, 0, 0}); }},
      {"operation 3", [&](HelperFixture& f, std::size_t i) { raw(f, i, {3, 0, 0, 0, 3, 0, 0}); }},
      {"a text that is no UTF-8", [&](HelperFixture& f, std::size_t i) { raw(f, i, {4, 0, 0, 0, 1, 1, 0, 0xFF}); }},
      {"bytes after the request", [](HelperFixture& f, std::size_t i) { f.ask(i, 2, "", {0}); }},
      {"a second chunk after the request", [](HelperFixture& f, std::size_t i) {
         // The first chunk is a complete probe and gets its reply, which is read away here. What
         // the row checks is the byte after it: it closes the connection and brings no further
         // reply.
         f.ask(i, 2, "");
         (void)f.received(f.peers.size() - 1);
         const uint8_t more = 0;
         f.daemon.readClient(i, &more, 1);
       }},
      {"a process in no pane", [](HelperFixture& f, std::size_t i) { f.ask(i, 2, ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
    peers.clear();
    Session& session = pane(1);
    (void)app({&session});
    // The test's own pid is a real process but runs in no pane, so a valid request from it has no
    // session to go to.
    const std::size_t asking = helper(c.samePid ? programOf(session) : ::getpid());
    c.send(*this, asking);
    EXPECT_TRUE(daemon.clientTable.clients[asking].closing);
    EXPECT_FALSE(replyTo(asking));
  }
}

TEST_F(HelperFixture, AProcessReplacedBeforeItsAnswerIsWrittenGetsNone) {
  Session& session = pane(1);
  (void)app({&session});
  const std::size_t asking = helper(programOf(session));
  ask(asking, 1, "text/plain");
  // A pid can be given to a new process once the old one ends, so the start time noted with the
  // request is compared again before the reply is written. Clipboard contents must not reach a
  // process that did not ask for them.
  ASSERT_TRUE(daemon.clientTable.clients[asking].peerStartTimeKnown);
  daemon.clientTable.clients[asking].peerStartTime += 1;  // as if the pid now named another process
  daemon.answerHelperWithItems(asking, 1, {});
  // The connection is closed without even a refusal, as with a stranger's request.
  EXPECT_TRUE(daemon.clientTable.clients[asking].closing);
  EXPECT_FALSE(replyTo(asking));
}

}  // namespace
}  // namespace talvenrik
