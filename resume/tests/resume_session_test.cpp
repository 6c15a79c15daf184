/*
 * Checks what a ResumeSession writes to its outbound buffer and what it releases when a pane or
 * the whole session goes. The first group encodes a Greet and follows both ways it can end: one
 * Greet frame, or a Farewell that closes the session and drops its panes. The second group drives
 * queued input through encodeInputFrames, one pass at a time, and then checks how facts reach the
 * registry on clear. Helpers build sessions in a known state, and others decode the bytes again,
 * so the tests compare decoded fields instead of raw buffers.
 */
#include "resume/resume_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "protocol/frames/frame.h"
#include "protocol/greeting/welcome.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint8_t kind = 0;
  Bytes payload;
};

// The one whole frame `bytes` must hold.
Frame onlyFrame(const Bytes& bytes) {
  // The sizes must add up exactly, so a second frame or stray bytes after the first would fail.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  FrameHeader header;
  HeaderFault fault = HeaderFault::None;
  EXPECT_EQ(parseFrameHeader(bytes.data(), bytes.size(), header, fault), HeaderResult::Complete);
  EXPECT_EQ(bytes.size(), header.headerSize + header.payloadLength);
  return {header.kind, Bytes(bytes.begin() + header.headerSize, bytes.end())};
}

// A Greet that encodes as it stands; the failing cases below each spoil a copy of it.
Greet plainGreet() {
  Greet greet;
  greet.version = "0.2.0";
  greet.buildIdentity = hostBuildIdentity();
  greet.clientIdentity = {7, 9};
  greet.target.clientName = "resume";
  greet.facts.rows = 24;
  greet.facts.columns = 80;
  greet.capabilities = 31;
  return greet;
}

// A Greet whose payload is exactly `size` bytes (65500 to 65536): sixty
// panes of 64 ranges each, the rest made up by the workspace name.
Greet greetOfSize(uint64_t size) {
  Greet greet = plainGreet();
  GreetResume& resume = greet.resume.emplace();
  resume.attachment = {1, 2};
  for (uint64_t p = 0; p < 60; ++p) {
    GreetPaneEntry& entry = resume.panes.emplace_back();
    entry.paneIdentity = {p, p};
    for (uint64_t r = 0; r < kMaxPaneRanges; ++r) entry.ranges.push_back({r * 10, r * 10 + 5});
  }
  greet.target.workspaceName.assign(128, 'w');  // a two-byte length from here on
  // Measures the Greet with the 128-letter name, then adds one letter for each missing byte. This
  // is exact as long as the length field stays two bytes wide. `size` must not be below the
  // measured size, because the unsigned subtraction would wrap.
  greet.target.workspaceName.append(size - encodeGreet(greet)->size(), 'w');
  return greet;
}

// A session holding one pane with an incoming transfer, a mark and queued
// items, as the refusal must release them.
ResumeSession sessionWithAPane(Greet greet) {
  // Takes four transfer ids in order: 1 for the binding's item, 2 for the incoming slot, 3 and 4
  // for the queued items. Three of them belong to pane 3 and the last to number 4, which has no
  // binding.
  ResumeSession session(std::move(greet), "0.2.0", "laptop");
  SessionBinding& binding = session.bindings.emplace_back();
  binding.number = 3;
  binding.items.push_back({3, session.transferIds.take(), Bytes(10, 1)});
  session.transferSlots[0] = {true, 3, session.transferIds.take(), Bytes(5, 2)};
  session.transferMarks[0] = {true, 3};
  session.queuedItems.push_back({3, session.transferIds.take(), Bytes(7, 3)});
  session.queuedItems.push_back({4, session.transferIds.take(), Bytes(2, 4)});
  // Must equal the queued items' bytes, 7 + 2. The binding's own item and the incoming slot are
  // not part of it.
  session.queuedBytes = 9;
  session.outgoingTransfers[0] = Bytes(100, 5);
  return session;
}

TEST(ResumeSession, GreetsWithItsFieldsAsOneFrame) {
  // The upper size is the limit itself, which must still go out as a Greet; one byte more is among
  // the failing cases below.
  for (const uint64_t size : {uint64_t{65500}, kMaxFramePayload}) {
    ResumeSession session = sessionWithAPane(greetOfSize(size));
    session.encodeGreet();
    const Frame frame = onlyFrame(session.outbound);
    EXPECT_EQ(frame.kind, kind(FrameKind::Greet));
    EXPECT_EQ(frame.payload.size(), size);
    const Greet back = decodeGreet(frame.payload);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.target.workspaceName, session.greet.target.workspaceName);
    EXPECT_EQ(back.resume->panes.size(), 60u);
    EXPECT_TRUE(session.greeted);
    // Sending the Greet sets the greeted flag but does not move the state.
    EXPECT_EQ(session.state, ResumeSessionState::New);
    EXPECT_EQ(session.bindings.size(), 1u);  // a Greet that went out keeps the panes
    EXPECT_EQ(session.transferIds.inUse(), 4u);
  }
}

TEST(ResumeSession, AGreetThatCannotBeEncodedBecomesAFarewellAndReleasesThePanes) {
  // Three separate reasons for a failed encoding: a payload one byte too long, a visibility of 3,
  // and a Control target that also carries resume data. The outcome must be the same for each.
  Greet badVisibility = plainGreet();
  badVisibility.facts.visibility = 3;
  Greet resumedControl = plainGreet();
  resumedControl.target.kind = static_cast<uint8_t>(TargetKind::Control);
  resumedControl.resume.emplace();
  // Taken by value because the elements of an initializer list are const, and the copy can then be
  // moved into the session.
  for (Greet greet : {greetOfSize(kMaxFramePayload + 1), badVisibility, resumedControl}) {
    ResumeSession session = sessionWithAPane(std::move(greet));
    session.encodeGreet();
    const Frame frame = onlyFrame(session.outbound);
    ASSERT_EQ(frame.kind, kind(FrameKind::Farewell));
    const DecodedFarewell farewell = decodeFarewell(frame.payload);
    ASSERT_TRUE(farewell.ok);
    // The same code appears on the wire and as closingReason, so both sides know the same cause.
    EXPECT_EQ(farewell.farewell.code, 2);
    EXPECT_EQ(farewell.farewell.reason, "the complete Greet cannot be encoded");
    // The version and host name are the ones given to the session's constructor, not fields of the
    // Greet.
    ASSERT_TRUE(farewell.farewell.versionBlock.has_value());
    EXPECT_EQ(farewell.farewell.versionBlock->protocol, kProtocolNumber);
    EXPECT_EQ(farewell.farewell.versionBlock->version, "0.2.0");
    EXPECT_EQ(farewell.farewell.versionBlock->hostName, "laptop");

    EXPECT_FALSE(session.greeted);
    EXPECT_EQ(session.state, ResumeSessionState::Closing);
    EXPECT_EQ(session.closingReason, 2);
    EXPECT_TRUE(session.farewellSent);
    EXPECT_TRUE(session.bindings.empty());
    EXPECT_FALSE(session.transferSlots[0].active);
    EXPECT_FALSE(session.transferMarks[0].active);
    EXPECT_TRUE(session.outgoingTransfers[0].empty());
    // Only the item queued for another binding number stays, with its id.
    ASSERT_EQ(session.queuedItems.size(), 1u);
    EXPECT_EQ(session.queuedItems[0].bindingNumber, 4u);
    // Of the 9 queued bytes the 7 for pane 3 are gone, and of the four ids three are given back,
    // leaving one.
    EXPECT_EQ(session.queuedBytes, 2u);
    EXPECT_EQ(session.transferIds.inUse(), 1u);
  }
}

TEST(ResumeSession, DroppingANumberWithoutABindingStillEmptiesItsQueue) {
  ResumeSession session = sessionWithAPane(plainGreet());
  // Number 4 has a queued item but no binding. The item's 2 bytes and its id must still be
  // released, while everything of pane 3 stays: 9 - 2 = 7 bytes and 4 - 1 = 3 ids.
  session.dropPane(4);
  ASSERT_EQ(session.queuedItems.size(), 1u);
  EXPECT_EQ(session.queuedItems[0].bindingNumber, 3u);
  EXPECT_EQ(session.queuedBytes, 7u);
  EXPECT_EQ(session.transferIds.inUse(), 3u);
  EXPECT_EQ(session.transferIds.take(), 4u);  // the given-back id comes first
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik::session_input_test {
namespace {

struct Chunk {
  uint32_t reference = 0;
  uint64_t itemId = 0;
  uint8_t final = 0;
  std::vector<uint8_t> bytes;
};

// Every kind-67 frame of `bytes`, decoded.
std::vector<Chunk> inputChunks(const std::vector<uint8_t>& bytes) {
  std::vector<Chunk> chunks;
  uint64_t at = 0;
  // Steps from frame to frame by header plus payload length. A header that does not parse ends the
  // loop early, which the callers notice by the number of chunks.
  while (at < bytes.size()) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(bytes.data() + at, bytes.size() - at, header, fault) != HeaderResult::Complete) break;
    EXPECT_EQ(header.kind, kInputFrameKind);
    // The payload is an item id, a final flag, a length and that many bytes. The reader must end
    // with nothing left over, so extra bytes in a payload fail too.
    ByteReader reader({bytes.data() + at + header.headerSize, header.payloadLength});
    Chunk& chunk = chunks.emplace_back();
    chunk.reference = header.paneReference;
    chunk.itemId = reader.readU64();
    chunk.final = reader.readU8();
    const uint64_t length = reader.readVarint();
    const std::span<const uint8_t> data = reader.readSpan(length);
    chunk.bytes.assign(data.begin(), data.end());
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    at += header.headerSize + header.payloadLength;
  }
  return chunks;
}

// Meets every condition for sending input: attached state, both permission flags, a window larger
// than any input used here, and a binding for the queued item's number. A test can then take away
// one condition at a time.
ResumeSession attachedSession(uint32_t chunkSize, std::vector<uint8_t> input) {
  ResumeSession session(Greet{}, "0.2.0", "host");
  session.state = ResumeSessionState::Attached;
  session.inputPermitted[0] = session.inputPermitted[1] = true;
  session.inputChunkSize = chunkSize;
  session.inputWindow = 1 << 20;
  SessionBinding& binding = session.bindings.emplace_back();
  binding.number = 4;
  binding.paneIdentity = {1, 1};
  session.queuedInput.push_back({.bindingNumber = 4, .itemId = 99, .bytes = std::move(input)});
  return session;
}

// 10000 bytes at 8192 a chunk make 8192 and 1808. Each call sends one chunk, and the item leaves
// the queue with the final one.
TEST(ResumeSessionInput, LongItemGoesOutOneChunkPerPass) {
  ResumeSession session = attachedSession(8192, std::vector<uint8_t>(10000, 'a'));
  session.encodeInputFrames();
  std::vector<Chunk> chunks = inputChunks(session.outbound);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].reference, 4u);
  EXPECT_EQ(chunks[0].itemId, 99u);
  EXPECT_EQ(chunks[0].bytes.size(), 8192u);
  EXPECT_EQ(chunks[0].final, 0);
  session.encodeInputFrames();
  // The session appends to outbound, so decoding it again gives the first chunk as well.
  chunks = inputChunks(session.outbound);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].bytes.size(), 1808u);
  EXPECT_EQ(chunks[1].final, 1);
  EXPECT_TRUE(session.queuedInput.empty());
  EXPECT_EQ(session.bindings[0].inputBytesSent, 10000u);
}

TEST(ResumeSessionInput, ChunkNeverEndsInsideACharacter) {
  // Chunks of 8: "abcdefg" then a three-byte character across the cut.
  const std::string text = "abcdefg\xe4\xb8\xadxyz";
  ResumeSession session = attachedSession(8, std::vector<uint8_t>(text.begin(), text.end()));
  session.encodeInputFrames();
  session.encodeInputFrames();
  const std::vector<Chunk> chunks = inputChunks(session.outbound);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(std::string(chunks[0].bytes.begin(), chunks[0].bytes.end()), "abcdefg");
  EXPECT_EQ(std::string(chunks[1].bytes.begin(), chunks[1].bytes.end()), "\xe4\xb8\xadxyz");
  EXPECT_EQ(chunks[1].final, 1);
}

// Each case changes one thing in a session that would otherwise send. What counts against the
// window is sent minus acknowledged: 3 - 0 fills a window of 3, while 3 - 1 leaves room for one
// byte.
TEST(ResumeSessionInput, NothingGoesUntilAttachedAndAllowedWithinTheWindow) {
  struct Case {
    const char* name;
    std::function<void(ResumeSession&)> change;
    size_t chunks;
  };
  const std::vector<Case> cases = {
      {"new session", [](ResumeSession& s) { s.state = ResumeSessionState::New; }, 0},
      {"one flag missing", [](ResumeSession& s) { s.inputPermitted[1] = false; }, 0},
      {"window 0", [](ResumeSession& s) { s.inputWindow = 0; }, 0},
      {"window reached", [](ResumeSession& s) {
         s.queuedInput[0].sent = 3;
         s.inputWindow = 3;
       },
       0},
      {"window room after an acknowledgement", [](ResumeSession& s) {
         s.queuedInput[0].sent = 3;
         s.queuedInput[0].acknowledged = 1;
         s.inputWindow = 3;
       },
       1},
      {"binding gone", [](ResumeSession& s) { s.bindings.clear(); }, 0},
      {"chunk size 2 is raised to 4", [](ResumeSession& s) { s.inputChunkSize = 2; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSession session = attachedSession(8192, {'a', 'b', 'c', 'd', 'e', 'f'});
    c.change(session);
    session.encodeInputFrames();
    EXPECT_EQ(inputChunks(session.outbound).size(), c.chunks);
  }
}

TEST(ResumeSessionRegistry, SyncCopiesFactsOnlyToTheSameTerminalAndClearSyncsLast) {
  ReplayRegistry registry;
  Terminal shared;
  Terminal other;
  registry.borrowTerminal({1, 1}, &shared);
  registry.borrowTerminal({2, 2}, &other);
  ResumeSession session(Greet{}, "0.2.0", "host");
  session.registry = &registry;
  // All three bindings use the shared terminal, but the registry knows it only under {1, 1}.
  // Identity {2, 2} has another terminal there and {3, 3} has no entry, so clear has one match to
  // copy and two to pass over.
  for (uint32_t number = 1; number <= 3; ++number) {
    SessionBinding& binding = session.bindings.emplace_back();
    binding.number = number;
    binding.paneIdentity = {number, number};
    binding.terminal = &shared;
  }
  // Gives revisions 41, 42 and 43, so a copy into the wrong entry would show by its number.
  for (SessionBinding& binding : session.bindings) binding.facts.revision = 40 + binding.number;
  const std::vector<ListedPane> listed = session.listPanes();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].bindingNumber, 2u);
  EXPECT_EQ(listed[1].paneIdentity, (U128{2, 2}));
  // The sync has to happen before the bindings are emptied, since they hold the facts to be
  // copied.
  session.clear();
  EXPECT_EQ(registry.find({1, 1})->facts.revision, 41u);
  EXPECT_EQ(registry.find({2, 2})->facts.revision, 0u);  // another terminal
  EXPECT_TRUE(session.bindings.empty());
  EXPECT_TRUE(session.outbound.empty());
  // A fresh session clears without a registry or bindings.
  ResumeSession fresh(Greet{}, "0.2.0", "host");
  fresh.clear();
  EXPECT_TRUE(fresh.listPanes().empty());
}

}  // namespace
}  // namespace talvenrik::session_input_test
