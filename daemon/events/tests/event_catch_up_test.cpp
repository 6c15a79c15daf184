// Following the event log from a client's connection: what each step sends,
// what a subscriber may see, and the question-closed notices.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "daemon/daemon.h"
#include "protocol/frames/frame.h"

namespace talvenrik {
namespace {

// One notice frame the attachment queued: its payload.
using Notice = std::vector<uint8_t>;

// Takes every frame the client's attachment queued and keeps the notices.
std::vector<Notice> takeNotices(Client& client) {
  // Pieces are joined before anything is parsed, so a frame split across two of them is still read
  // whole. An empty piece ends the loop too, since otherwise a queue that yields nothing would
  // keep it spinning.
  std::vector<uint8_t> bytes;
  while (!client.attachment->queue.empty()) {
    std::vector<uint8_t> piece;
    if (client.attachment->queue.fill(piece, false, 65535) == FillResult::Nothing || piece.empty()) break;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  std::vector<Notice> notices;
  std::size_t at = 0;
  while (at < bytes.size()) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    // The header's size is not known beforehand, so the parser is offered one byte, then two, and
    // so on, until it stops asking for more. The bytes at hand and kMaxFrameHeader bound the
    // growth.
    uint64_t length = 1;
    HeaderResult result = HeaderResult::NeedMore;
    while (result == HeaderResult::NeedMore && at + length <= bytes.size() && length <= kMaxFrameHeader) {
      result = parseFrameHeader(bytes.data() + at, length, header, fault);
      if (result == HeaderResult::NeedMore) ++length;
    }
    // A faulty or cut-off header ends the walk, and the notices found before it are still
    // returned.
    if (result != HeaderResult::Complete) break;
    const std::size_t start = at + header.headerSize;
    if (header.kind == kind(FrameKind::Notice)) {
      notices.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(start + header.payloadLength));
    }
    // Frames of other kinds are stepped over by the same sum, which keeps the walk aligned on
    // frame starts.
    at = start + header.payloadLength;
  }
  return notices;
}

// The sequence, kind, session and value of an event notice.
struct SeenEvent {
  uint64_t sequence;
  uint8_t kind;
  uint32_t session;
  // In a gap notice, kind 0, this is how many sequences the follower missed.
  uint64_t value;
  bool operator==(const SeenEvent&) const = default;
};

// Reads from the highest byte down, shifting as it goes: the bytes 4, 3, 2, 1 with width 4 give
// 0x01020304. The notice must hold at least `at` + `width` bytes.
uint64_t littleEndian(const Notice& notice, std::size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | notice[at + static_cast<std::size_t>(i)];
  return value;
}

// The code is the one field of varying length, so everything before it sits at a fixed offset and
// the value after it has to be searched for. The scan starts at byte 19 and stops on the code's
// last byte, the one with its high bit clear.
SeenEvent readEvent(const Notice& notice) {
  // 2, 1, sequence, kind, session, pane, zigzag code, state, flag, value.
  std::size_t at = 2 + 8 + 1 + 4 + 4;
  while (notice[at] & 0x80) ++at;
  // Steps over the code's last byte, then state and flag. With a one-byte code the value starts at
  // 19 + 3 = 22.
  at += 1 + 2;
  return {littleEndian(notice, 2, 8), notice[10], static_cast<uint32_t>(littleEndian(notice, 11, 4)),
          littleEndian(notice, at, 8)};
}

// Clients are put into the daemon's table by hand, and what they would receive is read straight
// from their attachment's queue, so no socket is involved.
struct Following : testing::Test {
  Following() { daemon.tokenState.requireToken = true; }

  // An attached client holding a token with `scopes`, following from `after`.
  Client& follower(uint8_t scopes, uint64_t after, bool fromLatest = false) {
    // The reference points into the table's contiguous storage and would dangle if that grew,
    // which is why the tests reserve room for four clients before calling this.
    Client& client = daemon.clientTable.clients.emplace_back();
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.greeted = true;
    client.hasToken = true;
    client.tokenScopes = scopes;
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{},
                                                     client.clientId);
    client.attachment->state = AttachmentState::Attached;
    // The attachment keeps a bare pointer to its record. Each record is allocated on its own, so
    // its address holds when `records` grows.
    records.push_back(std::make_unique<AttachmentRecord>());
    AttachmentRecord& record = *records.back();
    record.linkState = AttachmentRecord::LinkState::Live;
    record.liveSerial = client.attachment->connectionSerial;
    client.attachment->attachmentRecord = &record;
    client.eventsSubscribed = true;
    client.lastEventSequence = after;
    client.eventGapPending = fromLatest;
    return client;
  }

  void recordEvents(uint32_t count, uint32_t session = 7) {
    for (uint32_t i = 0; i < count; ++i) daemon.recordEvent(6, session, 0, kEventCodeNone, {});
  }

  // Runs a single catch-up step and drains what it queued. The index comes from the client's
  // address, so `client` must be an element of the table, not a copy.
  std::vector<SeenEvent> step(Client& client) {
    EXPECT_TRUE(daemon.catchUpEvents(static_cast<std::size_t>(&client - daemon.clientTable.clients.data())));
    std::vector<SeenEvent> seen;
    for (const Notice& notice : takeNotices(client)) seen.push_back(readEvent(notice));
    return seen;
  }

  Daemon daemon;
  std::vector<std::unique_ptr<AttachmentRecord>> records;
};

TEST_F(Following, FortyBehindArriveSixteenAtATime) {
  recordEvents(40);
  daemon.clientTable.clients.reserve(4);
  Client& client = follower(0x3f, 0);
  client.sessionBindings.push_back(7);
  // Forty events make two full steps of 16 and one of 8; the fourth step shows that a follower who
  // is level gets nothing.
  const std::size_t sizes[] = {16, 16, 8, 0};
  // Counts on across the steps, so an event repeated or skipped at a step's edge would fail.
  uint64_t expected = 1;
  for (const std::size_t size : sizes) {
    const std::vector<SeenEvent> seen = step(client);
    ASSERT_EQ(seen.size(), size);
    for (const SeenEvent& event : seen) EXPECT_EQ(event.sequence, expected++);
  }
  EXPECT_EQ(client.lastEventSequence, 40u);
  EXPECT_EQ(daemon.eventRecords.eventsDelivered, 40u);
}

TEST_F(Following, AFollowerLeftBehindIsToldWhatItMissed) {
  recordEvents(4100);  // sequences 5..4100 are held
  daemon.clientTable.clients.reserve(4);
  Client& client = follower(0x3f, 2);
  client.sessionBindings.push_back(7);
  const std::vector<SeenEvent> seen = step(client);
  // One gap notice and sixteen events, 5 to 20: the gap does not use up a place among the sixteen.
  ASSERT_EQ(seen.size(), 17u);
  EXPECT_EQ(seen[0], (SeenEvent{4, 0, 0, 2}));  // sequences 3 and 4 are gone
  EXPECT_EQ(seen[1].sequence, 5u);
  EXPECT_EQ(seen[16].sequence, 20u);
}

TEST_F(Following, ANewFollowerFromTheNewestGetsAnEmptyGapFirst) {
  recordEvents(3);
  daemon.clientTable.clients.reserve(4);
  Client& client = follower(0x3f, 3, true);
  // The client is bound to no session yet, so the gap notice does not depend on a binding. It
  // carries the position 3 and a count of 0.
  EXPECT_EQ(step(client), (std::vector<SeenEvent>{{3, 0, 0, 0}}));
  EXPECT_FALSE(client.eventGapPending);
  recordEvents(1);
  client.sessionBindings.push_back(7);
  EXPECT_EQ(step(client), (std::vector<SeenEvent>{{4, 6, 7, 0}}));
}

TEST_F(Following, ARemoteFollowerSeesOnlyItsOwnSessions) {
  daemon.recordEvent(6, 7, 0, kEventCodeNone, {});
  daemon.recordEvent(6, 8, 0, kEventCodeNone, {});
  daemon.recordEvent(6, 0, 0, kEventCodeNone, {});
  daemon.recordEvent(6, 7, 0, kEventCodeNone, {});
  daemon.clientTable.clients.reserve(4);
  Client& client = follower(0x3f, 0);
  client.sessionBindings.push_back(7);
  const std::vector<SeenEvent> seen = step(client);
  // Sequence 2 belongs to session 8 and sequence 3 to session 0; both are left out, and no gap
  // notice stands in for them.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sequence, 1u);
  EXPECT_EQ(seen[1].sequence, 4u);
  // Its position moves past what it may not see.
  EXPECT_EQ(client.lastEventSequence, 4u);
}

TEST_F(Following, LosingTheRightStopsTheFollowingButNotTheConnection) {
  struct Case {
    uint8_t scopes;
    // 0 sets no limit, as the first case shows.
    int64_t expiry;
    bool follows;
  };
  const Case cases[] = {
      {0x3f, 0, true},
      {0x3b, 0, false},  // no control scope
      {0x3f, 1, false},  // a token that expired long ago
  };
  for (const Case& c : cases) {
    daemon.clientTable.clients.clear();
    daemon.clientTable.clients.reserve(4);
    // The follower starts from 0, so there is something to send in each case, and an empty step
    // can only mean the right is gone.
    recordEvents(1);
    Client& client = follower(c.scopes, 0);
    client.tokenExpiry = c.expiry;
    client.sessionBindings.push_back(7);
    const std::vector<SeenEvent> seen = step(client);
    EXPECT_EQ(client.eventsSubscribed, c.follows) << int(c.scopes);
    EXPECT_EQ(!seen.empty(), c.follows) << int(c.scopes);
    EXPECT_FALSE(client.closing);
  }
}

// ---- Question-closed notices ----

TEST_F(Following, AQuestionIsTakenDownAtEachLiveRecipient) {
  daemon.clientTable.clients.reserve(4);
  Client& person = follower(0x3f, 0);
  Client& other = follower(0x3f, 0);
  // Each entry pairs a client with the number it knows the question by. An entry numbered 0 and
  // one for an unknown client, 999, are passed over, so each of the two clients gets a single
  // notice.
  const QuestionRecipient recipients[] = {
      {person.clientId, 5}, {other.clientId, 0}, {999, 5}, {other.clientId, 6}};
  daemon.closeQuestion(QuestionKind::Structure, 0x01020304, recipients);
  const std::vector<Notice> toPerson = takeNotices(person);
  ASSERT_EQ(toPerson.size(), 1u);
  // After the leading 6 and the question's kind come the question's number and the recipient's own
  // number, four bytes each, low byte first.
  EXPECT_EQ(toPerson[0], (Notice{6, 3, 4, 3, 2, 1, 5, 0, 0, 0}));
  const std::vector<Notice> toOther = takeNotices(other);
  ASSERT_EQ(toOther.size(), 1u);
  EXPECT_EQ(toOther[0][6], 6);

  // A question numbered 0 tells nobody.
  daemon.closeQuestion(QuestionKind::Attach, 0, recipients);
  EXPECT_TRUE(takeNotices(person).empty());
}

TEST_F(Following, NoticesWaitForRoomOnceAndCloseAClientThatNeverReads) {
  daemon.clientTable.clients.reserve(4);
  Client& client = follower(0x3f, 0);
  // A queue past its allowance refuses notices: they are held.
  const std::vector<uint8_t> filler(65000, 'x');
  while (client.attachment->sendNotice(filler)) {
  }
  const QuestionRecipient recipient[] = {{client.clientId, 9}};
  daemon.closeQuestion(QuestionKind::Capability, 1, recipient);
  daemon.closeQuestion(QuestionKind::Capability, 1, recipient);
  // The same question closed twice for the same recipient is held once.
  EXPECT_EQ(client.heldQuestionNotices.size(), 1u);
  for (uint32_t number = 2; number <= 303; ++number) daemon.closeQuestion(QuestionKind::Capability, number, recipient);
  // Numbers 2 to 303 add 302 to the one already held.
  EXPECT_EQ(client.heldQuestionNotices.size(), 303u);
  daemon.closeQuestion(QuestionKind::Capability, 304, recipient);
  EXPECT_EQ(client.heldQuestionNotices.size(), 304u);
  EXPECT_FALSE(client.closing);
  daemon.closeQuestion(QuestionKind::Capability, 305, recipient);
  // The 305th is not added: the list stops at 304, and the client is marked for closing instead.
  EXPECT_EQ(client.heldQuestionNotices.size(), 304u);
  EXPECT_TRUE(client.closing);

  // Once there is room they go out in order.
  client.closing = false;
  (void)takeNotices(client);
  daemon.offerHeldQuestionNotices(client);
  const std::vector<Notice> sent = takeNotices(client);
  EXPECT_GT(sent.size(), 0u);
  // How many fit in the queue is left open; those sent and those still held must add up to 304, so
  // none is lost on the way.
  EXPECT_EQ(sent.size() + client.heldQuestionNotices.size(), 304u);
  EXPECT_EQ(sent[0], (Notice{6, 2, 1, 0, 0, 0, 9, 0, 0, 0}));
}

TEST_F(Following, AClientsOwnQuestionIsClosedOnce) {
  daemon.clientTable.clients.reserve(4);
  Client& person = follower(0x3f, 0);
  Client& asker = follower(0x3f, 0);
  asker.ownQuestion = OwnQuestion{true, 12, {{person.clientId, 3}}};
  daemon.closeClientQuestion(asker);
  EXPECT_EQ(takeNotices(person), (std::vector<Notice>{{6, 1, 12, 0, 0, 0, 3, 0, 0, 0}}));
  EXPECT_TRUE(asker.ownQuestion.recipients.empty());
  // Closing empties the recipients but leaves the number in place, so the second call finds nobody
  // to tell.
  EXPECT_EQ(asker.ownQuestion.number, 12u);
  daemon.closeClientQuestion(asker);
  EXPECT_TRUE(takeNotices(person).empty());
}

}  // namespace
}  // namespace talvenrik
