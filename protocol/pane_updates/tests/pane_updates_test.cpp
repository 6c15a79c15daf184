// The update pass, the pacer and its Acks, region streams and checkpoints,
// on an attachment with real terminals behind its panes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/attachment.h"
#include "protocol/pane_updates/checkpoint_deflate.h"
#include "protocol/pane_updates/tests/pane_test_support.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/output_corpus.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using namespace pane_test;

// ------------------------------------------------------------ pacer and Acks

TEST(SendPacerTest, AcknowledgedBytesOpenTheWindowAgain) {
  SendPacer pacer;
  EXPECT_TRUE(pacer.hasRoom(0, 0));
  pacer.noteSent(262144);
  EXPECT_FALSE(pacer.hasRoom(0, 0));
  EXPECT_FALSE(pacer.allows(1, 0, 0));
  // Not news, or beyond what was sent: ignored.
  EXPECT_FALSE(pacer.acknowledgeBytes(0));
  EXPECT_FALSE(pacer.acknowledgeBytes(262145));
  EXPECT_TRUE(pacer.acknowledgeBytes(100000));
  EXPECT_TRUE(pacer.hasRoom(0, 0));
  EXPECT_TRUE(pacer.allows(100000, 0, 0));
  EXPECT_FALSE(pacer.allows(100001, 0, 0));
  EXPECT_EQ(pacer.sent.size(), 1u);  // the record reaching past the position stays
  EXPECT_TRUE(pacer.acknowledgeBytes(262144));
  EXPECT_TRUE(pacer.sent.empty());
}

TEST_F(UpdatePass, AckRoundTripSamples) {
  struct Case {
    const char* name;
    uint64_t echo;
    uint32_t hold;
    bool sample;
    uint64_t roundTrip;
  };
  const Case cases[] = {
      {"plain", now - 3000, 1000, true, 2000},
      {"echo in the future", now + 1, 0, false, 0},
      {"hold beyond the elapsed time", now - 100, 200, false, 0},
      {"no echo", 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    Attachment fresh{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};
    fresh.state = AttachmentState::Attached;
    Ack ack;
    ack.echoTime = c.echo;
    ack.holdTime = c.hold;
    ack.ok = true;
    fresh.handleAck(ack, now);
    EXPECT_EQ(fresh.hasRoundTrip, c.sample) << c.name;
    EXPECT_EQ(fresh.roundTripMicros, c.roundTrip) << c.name;
  }
  // Smoothed: (7 × old + sample) / 8.
  Ack first{now - 8000, 0, 0, {}, true};
  a.handleAck(first, now);
  Ack second{now + 1000 - 16000, 0, 0, {}, true};
  a.handleAck(second, now + 1000);
  EXPECT_EQ(a.roundTripMicros, (7 * 8000 + 16000) / 8);
}

TEST_F(UpdatePass, TheFirstAckGivesNoDeliverySampleTheSecondDoes) {
  a.pacer.noteSent(10000);
  a.handleAck({0, 0, 4000, {}, true}, now);
  EXPECT_TRUE(a.pacer.rateSamples.empty());
  a.handleAck({0, 0, 10000, {}, true}, now + 500000);
  ASSERT_EQ(a.pacer.rateSamples.size(), 1u);
  EXPECT_EQ(a.pacer.rateSamples[0].bytesPerSecond, 6000u * 2);
}

TEST_F(UpdatePass, AckFaults) {
  LivePane pane(1);
  pane.publish("x");
  (void)bind(pane);
  // An effect sequence no binding emitted fails the connection.
  a.handleAck({0, 0, 0, {{1, 0, 0, 3}}, true}, now);
  EXPECT_EQ(a.state, AttachmentState::Closing);
  auto frames = drainAll(a);
  ASSERT_EQ(countOf(frames, FrameKind::Farewell), 1u);

  Attachment other{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};
  other.state = AttachmentState::Attached;
  other.handleAck({0, 0, 0, {{1, 0, 0, 0}}, true}, now);
  EXPECT_EQ(other.state, AttachmentState::Closing);
  const auto farewell = drainAll(other);
  ASSERT_FALSE(farewell.empty());
  EXPECT_EQ(decodeFarewell(farewell.back().payload).farewell.code, codeOf(FarewellCode::UnboundPane));
}

// ------------------------------------------------------------ the pass

TEST_F(UpdatePass, FramesStopAtTheWindowWithoutAcksAndResumeAtTheNext) {
  LivePane pane(1);
  pane.publish("hello\r\n");
  PaneBinding& bound = bind(pane);
  a.sendPaneUpdates(now);
  auto frames = drainAll(a);
  EXPECT_EQ(countOf(frames, FrameKind::PaneCheckpoint), 1u);
  EXPECT_EQ(bound.clientState->sentGeneration, pane.state.frameGeneration);
  // Nothing acknowledged: the client holds a window's worth.
  a.pacer.noteSent(a.pacer.window);
  pane.publish("more\r\n");
  now += 100000;
  a.sendPaneUpdates(now);
  EXPECT_TRUE(drainAll(a).empty());
  EXPECT_TRUE(a.pacerBlocked);
  a.handleAck({0, 0, a.pacer.handedBytes, {}, true}, now);
  a.sendPaneUpdates(now + 1);
  frames = drainAll(a);
  EXPECT_EQ(countOf(frames, FrameKind::PaneFrame), 1u);
  EXPECT_EQ(countOf(frames, FrameKind::PaneCheckpoint), 0u);
}

TEST_F(UpdatePass, UnansweredOutputIsLostAfterTheStallLimit) {
  LivePane pane(1);
  pane.publish("x");
  (void)bind(pane);
  a.sendPaneUpdates(now);
  (void)drainAll(a);
  ASSERT_TRUE(a.stallArmed);
  const uint64_t since = a.echoAwaitedSince;
  a.sendPaneUpdates(since + 29'999'999);
  EXPECT_EQ(a.state, AttachmentState::Attached);
  a.sendPaneUpdates(since + 30'000'000);
  EXPECT_EQ(a.state, AttachmentState::Lost);
  EXPECT_EQ(a.lostCount, 1u);
  EXPECT_TRUE(drainAll(a).empty());
}

TEST_F(UpdatePass, AStalledClientWithARecordLeavesItAwaitingResume) {
  AttachmentTable table;
  a.attachmentTable = &table;
  a.connectionSerial = 9;
  a.attachmentRecord = table.createRecord(a.clientIdentity, 0, "someone", {1, 0}, a.connectionSerial, now, true);
  ASSERT_NE(a.attachmentRecord, nullptr);
  const U128 identity = a.attachmentRecord->identity;
  LivePane pane(1);
  pane.publish("x");
  PaneBinding& bound = bind(pane);
  a.sendPaneUpdates(now);
  (void)drainAll(a);
  ASSERT_TRUE(a.stallArmed);
  const uint64_t lostAt = a.echoAwaitedSince + 30'000'000;
  a.sendPaneUpdates(lostAt);
  EXPECT_EQ(a.state, AttachmentState::Lost);
  EXPECT_EQ(a.attachmentRecord, nullptr);
  const AttachmentRecord* record = table.findByIdentity(identity);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->linkState, AttachmentRecord::LinkState::Awaiting);
  EXPECT_EQ(record->awaitingSince, lostAt);
  // The binding keeps its own copy of what the client held.
  ASSERT_NE(bound.clientState, nullptr);
  EXPECT_EQ(bound.clientState->sentGeneration, pane.state.frameGeneration);
}

TEST_F(UpdatePass, AnAckDisarmsTheStall) {
  LivePane pane(1);
  pane.publish("x");
  (void)bind(pane);
  a.sendPaneUpdates(now);
  (void)drainAll(a);
  ASSERT_TRUE(a.stallArmed);
  a.handleAck({0, 0, a.pacer.handedBytes, {}, true}, now + 1000);
  EXPECT_FALSE(a.stallArmed);
  a.sendPaneUpdates(now + 40'000'000);
  EXPECT_EQ(a.state, AttachmentState::Attached);
}

// What the pass does on its own time is due exactly when the pass acts on
// it: the loop wakes for it, and once done it is no longer due.
TEST_F(UpdatePass, TheNextSendTimeIsWhenThePassActsOnItsOwn) {
  EXPECT_EQ(a.nextSendTime(now), std::nullopt) << "nothing bound, nothing sent";
  LivePane pane(1);
  pane.publish("x");
  PaneBinding& bound = bind(pane);
  a.sendPaneUpdates(now);
  (void)drainAll(a);
  ASSERT_TRUE(a.stallArmed);
  const uint64_t lostAt = a.echoAwaitedSince + 30'000'000;
  EXPECT_EQ(a.nextSendTime(now), lostAt) << "the stall limit";

  // An input receipt 20 ms after the take comes first.
  pane.state.receipts.recordTaken(a.clientIdentity, 7, now);
  EXPECT_EQ(a.nextSendTime(now), now + 20000);
  a.sendPaneUpdates(now + 20000);
  ASSERT_EQ(countOf(drainAll(a), FrameKind::InputReceiptReport), 1u);
  EXPECT_EQ(a.nextSendTime(now + 20000), lostAt) << "reported: no longer due";

  // A datagram frame not acknowledged in time, two round trips at least.
  a.ackWindow.records.push_back({bound.number, 1, 100, now + 30000});
  a.pacer.datagramBytesAwaiting = 100;
  EXPECT_EQ(a.nextSendTime(now + 30000), now + 30000 + 20000);
  a.hasRoundTrip = true;
  a.roundTripMicros = 40000;
  EXPECT_EQ(a.nextSendTime(now + 30000), now + 30000 + 80000);
  a.sendPaneUpdates(now + 30000 + 80000);
  EXPECT_TRUE(a.ackWindow.records.empty()) << "presumed lost when it said";
  EXPECT_EQ(a.lostFrames, 1u);
  (void)drainAll(a);

  // Given up at the stall limit: an attachment no longer attached owes nothing.
  a.sendPaneUpdates(lostAt);
  ASSERT_EQ(a.state, AttachmentState::Lost);
  EXPECT_EQ(a.nextSendTime(lostAt), std::nullopt);
}

// The Probe's back-off doubles from 2 s to 30 s; one the pacer holds back is
// left to the Ack that opens the window rather than woken for again and again.
TEST_F(UpdatePass, TheNextProbeFollowsItsBackOffAndThePacer) {
  LivePane pane(1);
  pane.publish("x");
  (void)bind(pane);
  a.answersProbes = 1;
  a.lastInputMicros = now;
  struct Case {
    uint64_t probes;
    uint64_t interval;
  };
  for (const Case c : {Case{0, 2'000'000}, Case{1, 4'000'000}, Case{3, 16'000'000}, Case{4, 30'000'000},
                       Case{9, 30'000'000}}) {
    a.probesSinceInput = c.probes;
    EXPECT_EQ(a.probeDueAt(), now + c.interval + 1) << c.probes;
  }
  a.probesSinceInput = 0;
  const uint64_t due = now + 2'000'001;
  EXPECT_EQ(a.nextSendTime(now), due);
  a.sendPaneUpdates(due - 1);
  EXPECT_FALSE(a.probeOutstanding);
  a.sendPaneUpdates(due);
  EXPECT_TRUE(a.probeOutstanding) << "sent when it said";
  (void)drainAll(a);
  // The next one after the doubled interval; the stall limit is later.
  const uint64_t next = due + 4'000'001;
  EXPECT_EQ(a.nextSendTime(due), next);

  // The window full, a Probe already due is not due again until an Ack.
  a.pacer.noteSent(a.pacer.window);
  a.stallArmed = false;
  EXPECT_EQ(a.nextSendTime(next), std::nullopt);
  EXPECT_EQ(a.nextSendTime(due), next) << "still ahead: woken for";
}

// An announced pane whose metadata moved within a second of its last serving
// is due when the second ends, and not before or after.
TEST_F(UpdatePass, AnAnnouncedPaneIsDueWhenItsSecondEnds) {
  LivePane pane(1);
  pane.state.metadataVersion = 1;
  FollowedPaneReference announced;
  announced.reference = 3;
  announced.pane = &pane.state;
  a.paneRefs.push_back(announced);
  // The client takes everything at once: no stall limit runs.
  const auto passAndAck = [&](uint64_t at) {
    a.sendPaneUpdates(at);
    (void)drainAll(a);
    a.handleAck({0, 0, a.pacer.handedBytes, {}, true}, at);
  };
  passAndAck(now);
  ASSERT_TRUE(a.paneRefs[0].served);
  EXPECT_EQ(a.nextSendTime(now), std::nullopt) << "nothing moved";
  pane.state.metadataVersion = 2;
  EXPECT_EQ(a.nextSendTime(now + 10), now + 1'000'000);
  passAndAck(now + 999'999);
  EXPECT_EQ(a.paneRefs[0].sentMetadataVersion, 1u) << "not before";
  EXPECT_EQ(a.nextSendTime(now + 999'999), now + 1'000'000);
  passAndAck(now + 1'000'000);
  EXPECT_EQ(a.paneRefs[0].sentMetadataVersion, 2u);
  EXPECT_EQ(a.nextSendTime(now + 1'000'000), std::nullopt);
}

TEST_F(UpdatePass, WorkspaceRecordsGoInlineUpTo65521Bytes) {
  for (const uint64_t size : {65521u, 65522u}) {
    Attachment fresh{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};
    fresh.state = AttachmentState::Attached;
    StructureSlot& slot = fresh.structureSlots[3];
    slot.revision = 2;
    slot.pending = std::make_shared<const Octets>(size, 0x41);
    fresh.sendPaneUpdates(now);
    EXPECT_EQ(slot.revisionSent, 2u);
    EXPECT_EQ(fresh.workspaceRecordTransfers, size == 65522 ? 1u : 0u) << size;
    EXPECT_EQ(fresh.queue.hasBulkTransfer(slot.transferId), size == 65522) << size;
  }
}

TEST_F(UpdatePass, InputReceiptsWaitTwentyMillisecondsAfterTheLastTake) {
  LivePane pane(1);
  pane.publish("x");
  PaneBinding& bound = bind(pane);
  a.sendPaneUpdates(now);
  (void)drainAll(a);
  pane.state.receipts.recordTaken(a.clientIdentity, 7, now);
  EXPECT_EQ(a.inputReceiptDue(bound, now).time, now + 20000);
  a.sendPaneUpdates(now + 19999);
  EXPECT_EQ(countOf(drainAll(a), FrameKind::InputReceiptReport), 0u);
  a.sendPaneUpdates(now + 20000);
  const auto frames = drainAll(a);
  ASSERT_EQ(countOf(frames, FrameKind::InputReceiptReport), 1u);
  EXPECT_EQ(bound.reportedTaken, 7u);
}

TEST_F(UpdatePass, EqualBindingsAreServedStartingOneFurtherEachPass) {
  LivePane panes[3] = {LivePane(1), LivePane(2), LivePane(3)};
  for (LivePane& pane : panes) {
    pane.state.metadataVersion = 1;
    (void)bind(pane);
    a.binding(static_cast<uint32_t>(&pane - panes) + 1)->subscription = 2;
  }
  std::vector<std::vector<uint32_t>> orders;
  for (uint32_t pass = 0; pass < 3; ++pass) {
    for (LivePane& pane : panes) ++pane.state.metadataVersion;
    for (PaneBinding& b : a.paneBindings) b.servedBytes = 0;
    a.sendPaneUpdates(now + pass);
    std::vector<uint32_t> order;
    for (const PassFrame& f : drainAll(a)) {
      if (f.kind == kind(FrameKind::PaneMetadataFrame)) order.push_back(f.paneReference);
    }
    orders.push_back(order);
  }
  EXPECT_EQ(orders[0], (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(orders[1], (std::vector<uint32_t>{1, 2, 3}));
  // A binding far below the others is lifted to within 65544 bytes of the
  // busiest before the sort.
  for (LivePane& pane : panes) ++pane.state.metadataVersion;
  a.binding(1)->servedBytes = 1'000'000;
  a.binding(2)->servedBytes = 0;
  a.binding(3)->servedBytes = 999'000;
  a.sendPaneUpdates(now + 10);
  EXPECT_EQ(a.binding(2)->servedBytes - 0, a.binding(2)->servedBytes);
  EXPECT_GE(a.binding(2)->servedBytes, 1'000'000u - 65544u);
}

// ------------------------------------------------------------ regions

TEST_F(UpdatePass, HistoryRangesGoInChunksOf256Lines) {
  LivePane pane(1, 10, 40);
  RegionSource& region = pane.publishNumberedLines(400);
  ASSERT_GE(region.endLine - region.firstLine, 391u);
  a.historyLinesWanted = 1000;
  PaneBinding& bound = bind(pane);
  bound.regionEpoch = 1;
  const uint64_t base = region.firstLine;
  bound.historyWanted.lists[0] = {{base, base + 300}};
  a.serveHistoryRanges(bound);
  std::vector<PassFrame> frames = drainAll(a);
  ASSERT_EQ(countOf(frames, FrameKind::RegionChunk), 1u);
  ByteReader head(frames[0].payload);
  (void)head.readU32();
  EXPECT_EQ(head.readU32(), 1u);
  EXPECT_EQ(head.readU64(), base);
  EXPECT_EQ(head.readU16(), 256u);
  a.serveHistoryRanges(bound);
  frames = drainAll(a);
  ASSERT_EQ(countOf(frames, FrameKind::RegionChunk), 1u);
  ByteReader rest(frames[0].payload);
  (void)rest.readU32();
  (void)rest.readU32();
  EXPECT_EQ(rest.readU64(), base + 256);
  EXPECT_EQ(rest.readU16(), 44u);
  EXPECT_TRUE(bound.historyWanted.lists[0].empty());

  // Side 2 serves the newest lines of its range first, backward.
  bound.historyWanted.lists[2] = {{base + 100, base + 390}};
  a.serveHistoryRanges(bound);
  frames = drainAll(a);
  ASSERT_EQ(countOf(frames, FrameKind::RegionChunk), 1u);
  ByteReader back(frames[0].payload);
  (void)back.readU32();
  (void)back.readU32();
  EXPECT_EQ(back.readU64(), base + 389);
  EXPECT_EQ(back.readU16(), 256u);
  EXPECT_EQ(back.readU8(), 1u);
  EXPECT_EQ(bound.historyWanted.lists[2], (std::vector<LineRange>{{base + 100, base + 134}}));
}

// A new HistoryWant keeps each queued fetch it overlaps, joined to the
// ranges it now wants, and cancels the fetch it does not.
TEST_F(UpdatePass, AKeptFetchIsJoinedToTheRangesNowWanted) {
  struct Case {
    const char* name;
    uint64_t from;  // the new request, relative to the first line
    uint64_t to;
    bool kept;
    std::vector<LineRange> wanted;  // list 0 afterwards, relative
    uint64_t sentAfter;             // lines sent once the fetch has gone
  };
  const Case cases[] = {
      {"overlapping the end", 150, 250, true, {{0, 250}}, 50},
      {"inside", 50, 60, true, {{0, 200}}, 0},
      {"touching only", 200, 260, false, {{200, 260}}, 60},
      {"apart", 300, 350, false, {{300, 350}}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePane pane(1, 10, 40);
    RegionSource& region = pane.publishNumberedLines(400);
    a.historyLinesWanted = 1000;
    PaneBinding& bound = bind(pane);
    bound.regionEpoch = 1;
    const uint64_t base = region.firstLine;
    bound.historyWanted.lists[0] = {{base, base + 200}};
    a.serveHistoryRanges(bound);
    ASSERT_TRUE(bound.historySlots[0].valid);
    const uint32_t fetch = bound.historySlots[0].transferId;
    ASSERT_TRUE(a.queue.hasBulkTransfer(fetch));
    ASSERT_TRUE(bound.historyWanted.lists[0].empty());

    HistoryWant want;
    want.epoch = region.epoch;
    want.list = 0;
    want.ranges = {{base + c.from, base + c.to}};
    std::vector<uint8_t> payload;
    encodeHistoryWant(payload, want);
    a.dispatchFrame(AttachmentFrame{kind(FrameKind::HistoryWant), bound.number, payload.data(), payload.size()}, false,
                    now);
    ASSERT_NE(a.state, AttachmentState::Closing);
    EXPECT_EQ(a.queue.hasBulkTransfer(fetch), c.kept);
    EXPECT_EQ(bound.historySlots[0].valid, c.kept);
    std::vector<LineRange> expected;
    for (const LineRange& range : c.wanted) expected.push_back({base + range.start, base + range.end});
    EXPECT_EQ(bound.historyWanted.lists[0], expected);
    // The kept fetch's lines are owed while on their way, never sent twice.
    const uint64_t before = a.regionLinesSent;
    for (int pass = 0; pass < 8 && !bound.historyWanted.lists[0].empty(); ++pass) {
      (void)drainAll(a);
      a.serveHistoryRanges(bound);
    }
    EXPECT_TRUE(bound.historyWanted.lists[0].empty());
    EXPECT_EQ(a.regionLinesSent - before, c.sentAfter);
    a.unbindPane(bound.number);
    (void)drainAll(a);
  }
}

TEST_F(UpdatePass, AnEpochChangeResetsTheStreamAndCancelsItsChunks) {
  LivePane pane(1, 10, 40);
  RegionSource& region = pane.publishNumberedLines(300);
  a.historyLinesWanted = 1000;
  PaneBinding& bound = bind(pane);
  bound.regionEpoch = 1;
  bound.historyWanted.lists[0] = {{region.firstLine, region.firstLine + 200}};
  a.serveHistoryRanges(bound);
  ASSERT_TRUE(bound.historySlots[0].valid);
  const uint32_t chunk = bound.historySlots[0].transferId;
  ASSERT_TRUE(a.queue.hasBulkTransfer(chunk));
  region.epoch = 2;
  region.resetLine = region.endLine;
  (void)a.runSenders(bound, now);
  EXPECT_FALSE(a.queue.hasBulkTransfer(chunk));
  EXPECT_EQ(bound.regionEpoch, 2u);
  const auto frames = drainAll(a);
  ASSERT_FALSE(frames.empty());
  const auto reset = std::find_if(frames.begin(), frames.end(),
                                  [](const PassFrame& f) { return f.kind == kind(FrameKind::RegionReset); });
  ASSERT_NE(reset, frames.end());
  ByteReader r(reset->payload);
  EXPECT_EQ(r.readU32(), 2u);
  EXPECT_EQ(r.readU64(), region.endLine);
  EXPECT_EQ(countOf(frames, FrameKind::RegionChunk), 0u);
}

// New history lines go out as they come, whether or not the screen's tail
// line moved: a history of whole lines has no tail line at all.
TEST_F(UpdatePass, NewHistoryLinesAreDueWithoutATailLine) {
  struct Case {
    const char* name;
    uint64_t linesBehind;
    bool journalBehind;
    bool due;
  };
  const Case cases[] = {
      {"fifty new lines", 50, false, true},
      {"a changed line", 0, true, true},
      {"nothing new", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attachment fresh{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};
    fresh.state = AttachmentState::Attached;
    fresh.role = 0;
    fresh.mayDrive = 1;
    fresh.clientIdentity = {5, 5};
    fresh.fallbackIdentity = {7, 7};
    fresh.historyLinesWanted = 1000;
    LivePane pane(1, 10, 40);
    RegionSource& region = pane.publishNumberedLines(200);
    region.journalSerial = 3;
    ASSERT_FALSE(region.screen.present);
    const uint32_t number = fresh.bindPane(pane.state);
    ASSERT_NE(number, 0u);
    (void)drainAll(fresh);
    PaneBinding& bound = *fresh.binding(number);
    bound.needsPaneState = false;
    bound.clientState->sentGeneration = pane.state.frameGeneration;
    bound.regionEpoch = 1;
    bound.linesThrough = region.endLine - c.linesBehind;
    bound.journalSerialSent = c.journalBehind ? 2 : 3;
    EXPECT_EQ(fresh.regionUpdateDue(bound), c.due);
    if (!c.due) continue;
    fresh.serveRegionUpdate(bound, now);
    const std::vector<PassFrame> frames = drainAll(fresh);
    if (c.linesBehind != 0) {
      ASSERT_EQ(countOf(frames, FrameKind::RegionPatch), 1u);
      ByteReader head(frames[0].payload);
      EXPECT_EQ(head.readU32(), 1u);
      EXPECT_EQ(head.readU64(), region.endLine - c.linesBehind);
    }
    EXPECT_EQ(bound.linesThrough, region.endLine);
    EXPECT_EQ(bound.journalSerialSent, 3u);
    EXPECT_FALSE(fresh.regionUpdateDue(bound));  // sent once
  }
}

// The lines a frame's change pushed into the history go with that frame,
// not a pass later.
TEST_F(UpdatePass, NewHistoryLinesGoWithTheFrameThatScrolledThem) {
  LivePane pane(1, 10, 40);
  RegionSource& region = pane.publishNumberedLines(100);
  a.historyLinesWanted = 1000;
  PaneBinding& bound = bind(pane);
  (void)a.runSenders(bound, now);  // the checkpoint
  (void)drainAll(a);
  ASSERT_FALSE(bound.needsPaneState);
  ASSERT_EQ(bound.regionEpoch, 1u);
  bound.linesThrough = region.endLine;
  bound.journalSerialSent = region.journalSerial;
  const uint64_t before = region.endLine;
  pane.publish("101\r\n102\r\n103\r\n");
  region.endLine = pane.terminal->scrollback->nextAbsoluteLine;
  ASSERT_EQ(region.endLine, before + 3);
  const SendResult sent = a.sendPaneFrame(bound, now + 100000);
  EXPECT_FALSE(sent.stop);
  const std::vector<PassFrame> frames = drainAll(a);
  ASSERT_EQ(countOf(frames, FrameKind::PaneFrame), 1u);
  ASSERT_EQ(countOf(frames, FrameKind::RegionPatch), 1u);
  for (const PassFrame& f : frames) {
    if (f.kind != kind(FrameKind::RegionPatch)) continue;
    ByteReader head(f.payload);
    EXPECT_EQ(head.readU32(), 1u);
    EXPECT_EQ(head.readU64(), before);
  }
  EXPECT_EQ(bound.linesThrough, region.endLine);
  // Nothing is left for the pass's own region update.
  EXPECT_FALSE(a.regionUpdateDue(bound));
}

// A pane announced without a binding gets its metadata when it moved, at
// most once a second.
TEST_F(UpdatePass, AnnouncedPanesGetTheirMetadataAtMostOnceASecond) {
  LivePane pane(1);
  pane.state.metadata.title = "announced";
  pane.state.metadataVersion = 1;
  FollowedPaneReference announced;
  announced.reference = 3;
  announced.pane = &pane.state;
  a.paneRefs.push_back(announced);
  const auto metadataFrames = [&]() {
    std::vector<uint32_t> refs;
    for (const PassFrame& f : drainAll(a)) {
      if (f.kind == kind(FrameKind::PaneMetadataFrame)) refs.push_back(f.paneReference);
    }
    return refs;
  };
  a.sendPaneUpdates(now);
  EXPECT_EQ(metadataFrames(), std::vector<uint32_t>{3});
  a.sendPaneUpdates(now + 10);
  EXPECT_TRUE(metadataFrames().empty());  // nothing moved
  pane.state.metadataVersion = 2;
  a.sendPaneUpdates(now + 999999);
  EXPECT_TRUE(metadataFrames().empty());  // served less than a second ago
  a.sendPaneUpdates(now + 1000000);
  EXPECT_EQ(metadataFrames(), std::vector<uint32_t>{3});
  EXPECT_EQ(a.paneRefs[0].sentMetadataVersion, 2u);
}

// The deferred flush and the notice close move frames with bulk chunks
// between them, count what they move as sent, and see a PaneUnbound go.
TEST_F(UpdatePass, QueueClientBulkMovesWhileFramesWait) {
  Octets buffer;
  EXPECT_FALSE(a.queueClientBulk(buffer));  // nothing queued
  const uint8_t head[] = {1, 2, 3};
  ASSERT_TRUE(a.queue.pushSequencedFrame(kind(FrameKind::WorkspaceStructure), 0, head, sizeof head,
                                         Octets(200000, 7), 1, 0, 0));
  EXPECT_TRUE(a.queueClientBulk(buffer));  // the announcing frame
  EXPECT_EQ(a.pacer.handedBytes, buffer.size());
  Octets rest;
  EXPECT_FALSE(a.queueClientBulk(rest));  // only the transfer is left: the pump's
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(a.queue.hasBulkTransfer(1));

  LivePane pane(1);
  PaneBinding& bound = bind(pane);
  const uint32_t number = bound.number;
  a.releaseBinding(number, false);
  uint64_t moved = 0;
  for (int i = 0; i < 10 && a.queueClientBulk(rest); ++i) moved = rest.size();
  EXPECT_NE(moved, 0u);
  EXPECT_TRUE(a.binding(number)->unboundSent);
}

// A released binding takes every transfer of it along: its state transfer,
// an image's pixels, its region stream's chunks, a sample slot's samples and
// the clipboard write its effects wait on. Each one already under way is
// cancelled to the client (the first three before the PaneUnbound, the
// effects' after it), and no chunk of any of them follows.
TEST_F(UpdatePass, AReleasedBindingCancelsEveryTransferOfIt) {
  LivePane pane(1);
  PaneBinding& bound = bind(pane);
  const uint32_t number = bound.number;
  const auto queued = [&] {
    const uint32_t id = a.queue.nextSequence();
    const uint8_t head[] = {1};
    EXPECT_TRUE(a.queue.pushSequencedFrame(kind(FrameKind::PaneCheckpoint), number, head, sizeof head,
                                           Octets(200000, 7), 1, 0, 0));
    return id;
  };
  bound.stateTransfer = {queued(), true};
  bound.imageSlots[0].used = true;
  bound.imageSlots[0].transferId = queued();
  bound.regionChunkIds.push_back(queued());
  bound.sampleSlots[0].valid = true;
  bound.sampleSlots[0].transferId = queued();
  bound.awaitedTransfer = {queued(), 1, true};
  const std::vector<uint32_t> beforeUnbound = {bound.stateTransfer.id, bound.imageSlots[0].transferId,
                                               bound.regionChunkIds[0]};
  const std::vector<uint32_t> afterUnbound = {bound.sampleSlots[0].transferId, bound.awaitedTransfer.id};
  // Every transfer announced, the first one partly sent.
  Octets wire;
  for (int moves = 0; moves < 40 && countOf(test_support::cutFrames(wire), FrameKind::PaneCheckpoint) < 5; ++moves) {
    (void)a.queue.fill(wire, true, 65535);
  }
  ASSERT_EQ(countOf(test_support::cutFrames(wire), FrameKind::PaneCheckpoint), 5u);

  a.releaseBinding(number, false);
  std::vector<uint32_t> cancelled;
  bool unbound = false;
  for (const PassFrame& f : drainAll(a)) {
    EXPECT_NE(f.kind, kind(FrameKind::BulkChunk)) << "a chunk after the release";
    if (f.kind == kind(FrameKind::PaneUnbound)) {
      unbound = true;
      EXPECT_EQ(cancelled, beforeUnbound);
      cancelled.clear();
    }
    if (f.kind == kind(FrameKind::TransferCancel)) cancelled.push_back(ByteReader(f.payload).readU32());
  }
  EXPECT_TRUE(unbound);
  EXPECT_EQ(cancelled, afterUnbound);
  EXPECT_TRUE(a.queue.empty());
}

// ------------------------------------------------------------ checkpoints

Octets inflateAll(const Octets& in, size_t size) {
  Octets out(size + 1);
  uLongf length = out.size();
  EXPECT_EQ(uncompress(out.data(), &length, in.data(), in.size()), Z_OK);
  out.resize(length);
  return out;
}

TEST(DeflateCheckpoint, InflatesWithZlibToTheSameBytes) {
  std::mt19937 random(7);
  std::vector<Octets> bodies;
  bodies.push_back({});
  bodies.push_back({0x42});
  Octets noise(70000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  bodies.push_back(noise);
  Octets runs(200000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>((i / 300) % 7);
  bodies.push_back(runs);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + " of a terminal's history\r\n";
  bodies.push_back(Octets(text.begin(), text.end()));
  for (const Octets& body : bodies) {
    const Octets deflated = deflateCheckpoint(body);
    EXPECT_EQ(inflateAll(deflated, body.size()), body) << body.size();
  }
  EXPECT_LT(deflateCheckpoint(bodies.back()).size(), text.size() / 4);
}

TEST_F(UpdatePass, CheckpointsOverTheLimitWithdrawThePaneAndRetryWithBackOff) {
  LivePane pane(1);
  pane.publish("hello");
  std::vector<uint8_t> probe;
  SnapshotSummary summary;
  ASSERT_TRUE(pane.state.snapshot.encodeFor(*pane.terminal, pane.state.frameGeneration, probe, summary));
  a.sendConfig.checkpointLimit = probe.size();
  PaneBinding& bound = bind(pane);
  a.sendPaneState(bound, now);
  EXPECT_EQ(a.checkpointsSent, 1u);
  ASSERT_EQ(countOf(drainAll(a), FrameKind::PaneCheckpoint), 1u);

  a.sendConfig.checkpointLimit = probe.size() - 1;
  a.binding(1)->needsPaneState = true;
  a.sendPaneState(*a.binding(1), now);
  EXPECT_EQ(a.checkpointsRefused, 1u);
  EXPECT_EQ(a.binding(1)->pane, nullptr);
  ASSERT_EQ(a.withdrawnPanes.size(), 1u);
  EXPECT_EQ(a.withdrawnPanes[0].retryAt, now + 250000);
  // Retried only once the state changed and the back-off passed.
  a.retryWithdrawnPanes(now + 250000);
  EXPECT_EQ(a.withdrawnRetries, 0u);
  pane.publish("!");
  a.retryWithdrawnPanes(now + 249999);
  EXPECT_EQ(a.withdrawnRetries, 0u);
  a.retryWithdrawnPanes(now + 250000);
  EXPECT_EQ(a.withdrawnRetries, 1u);
  EXPECT_EQ(a.withdrawnPanes[0].retryAt, now + 250000 + 500000);
  // Once it fits, the pane is bound again and the rebind noted.
  a.sendConfig.checkpointLimit = 1 << 20;
  pane.publish("!");
  a.retryWithdrawnPanes(now + 750000);
  EXPECT_TRUE(a.withdrawnPanes[0].rebound);
  ASSERT_EQ(a.rebinds.size(), 1u);
  EXPECT_EQ(a.rebinds[0].oldNumber, 1u);
  EXPECT_EQ(a.rebinds[0].newNumber, 2u);
}

// A pane whose screen cannot be encoded gets no checkpoint, and the owner
// hears which pane, which binding and why: once, until a screen of it goes
// out again.
TEST_F(UpdatePass, AScreenThatCannotBeEncodedIsToldOnce) {
  struct Told {
    const PaneState* pane;
    uint32_t binding;
    std::string reason;
  };
  std::vector<Told> told;
  a.hooks.paneScreenUnsent = [&](const PaneState& pane, uint32_t binding, std::string_view reason) {
    told.push_back({&pane, binding, std::string(reason)});
  };
  LivePane pane(1);
  const auto breakScreen = [&] {
    // A character reference that the terminal's cluster table does not hold.
    Cell cell = *pane.terminal->grid->cellAt(0, 0);
    cell.codePoint = 'x';
    cell.setExtraId(300);
    pane.terminal->grid->setCell(0, 0, cell);
    pane.publish();
  };
  breakScreen();
  ASSERT_EQ(pane.state.statusPublished, 0);
  PaneBinding& bound = bind(pane);
  for (int pass = 0; pass < 3; ++pass) a.sendPaneState(*a.binding(bound.number), now);
  EXPECT_EQ(a.checkpointsSent, 0u);
  EXPECT_EQ(countOf(drainAll(a), FrameKind::PaneCheckpoint), 0u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].pane, &pane.state);
  EXPECT_EQ(told[0].binding, bound.number);
  EXPECT_EQ(told[0].reason, "a row of its screen could not be encoded");

  pane.publish("\rfixed");
  a.sendPaneState(*a.binding(bound.number), now);
  EXPECT_EQ(a.checkpointsSent, 1u);
  EXPECT_EQ(told.size(), 1u);
  (void)drainAll(a);
  breakScreen();
  a.sendPaneState(*a.binding(bound.number), now);
  EXPECT_EQ(told.size(), 2u) << "told again after a screen went out";
}

// A pane withdrawn for its size is due again when its back-off ends, and
// only once its state changed: an unchanged pane would be refused again.
TEST_F(UpdatePass, AWithdrawnPaneIsDueWhenItsBackOffEndsAfterItChanged) {
  LivePane pane(1);
  pane.publish("hello");
  a.sendConfig.checkpointLimit = 1;
  PaneBinding& bound = bind(pane);
  a.sendPaneState(bound, now);
  ASSERT_EQ(a.withdrawnPanes.size(), 1u);
  (void)drainAll(a);
  EXPECT_EQ(a.nextSendTime(now), std::nullopt) << "unchanged: nothing to offer";
  pane.publish("!");
  EXPECT_EQ(a.nextSendTime(now), now + 250000);
  // The client takes everything at once: no stall limit runs.
  const auto passAndAck = [&](uint64_t at) {
    a.sendPaneUpdates(at);
    (void)drainAll(a);
    a.handleAck({0, 0, a.pacer.handedBytes, {}, true}, at);
  };
  passAndAck(now + 249999);
  EXPECT_EQ(a.withdrawnRetries, 0u) << "not before";
  passAndAck(now + 250000);
  EXPECT_EQ(a.withdrawnRetries, 1u) << "retried when it said";
  EXPECT_EQ(a.withdrawnPanes[0].retryAt, now + 750000);
  EXPECT_EQ(a.nextSendTime(now + 250000), std::nullopt) << "refused again for the same state";
  pane.publish("!");
  EXPECT_EQ(a.nextSendTime(now + 250000), now + 750000);
  a.sendConfig.checkpointLimit = 1 << 20;
  passAndAck(now + 750000);
  EXPECT_TRUE(a.withdrawnPanes[0].rebound);
  EXPECT_EQ(a.nextSendTime(now + 750000), std::nullopt) << "bound again: no retry left";
}

TEST_F(UpdatePass, AThirdResyncForTheSameCheckpointIsWithheldUntilThePaneChanges) {
  LivePane pane(1);
  pane.publish("same");
  PaneBinding& bound = bind(pane);
  Octets resync;
  ByteWriter w{resync};
  w.putU8(3);
  w.putU64(0);
  w.putVarint(0);
  for (int round = 0; round < 3; ++round) {
    a.sendPaneUpdates(now + static_cast<uint64_t>(round) * 100000);
    (void)drainAll(a);
    a.dispatchFrame({kind(FrameKind::Resync), 1, resync.data(), resync.size()}, false, now);
  }
  EXPECT_EQ(a.checkpointsSent, 2u);
  EXPECT_EQ(a.checkpointsWithheld, 1u);
  EXPECT_TRUE(bound.withheld);
  pane.publish("changed");
  a.sendPaneUpdates(now + 1'000'000);
  EXPECT_EQ(a.checkpointsSent, 3u);
}

// The checkpoint as the client reassembles it from its chunks and inflates
// it is the pane's snapshot, byte for byte.
TEST_F(UpdatePass, DeflatedCheckpointsInflateToTheExactSnapshot) {
  std::mt19937 random(11);
  std::string noise;
  for (int i = 0; i < 6000; ++i) {
    const uint32_t pick = random() % 40;
    if (pick == 0) {
      noise += "\x1b[3" + std::to_string(random() % 8) + ";4" + std::to_string(random() % 8) + "m";
    } else if (pick == 1) {
      noise += "\r\n";
    } else if (pick == 2) {
      noise += "\xe4\xb8\xad";
    } else {
      noise += static_cast<char>(0x21 + random() % 94);
    }
  }
  std::string listing;
  for (int i = 0; i < 400; ++i) listing += "-rw-r--r-- 1 user group " + std::to_string(i * 37 % 9973) + " file" + std::to_string(i) + ".txt\r\n";
  const std::string outputs[] = {noise, listing, "\x1b[?1049h" + noise};
  a.clientCapabilities = 1;
  uint64_t id = 20;
  for (const std::string& output : outputs) {
    LivePane pane(++id, 60, 200);
    pane.publish(output);
    PaneBinding& bound = bind(pane);
    const uint64_t compressed = a.checkpointsCompressed;
    a.sendPaneState(bound, now);
    ASSERT_EQ(a.checkpointsCompressed, compressed + 1);
    Octets expected;
    SnapshotSummary summary;
    ASSERT_TRUE(pane.state.snapshot.encodeFor(*pane.terminal, pane.state.frameGeneration, expected, summary));
    Octets body;
    for (const PassFrame& f : drainAll(a)) {
      if (f.kind != kind(FrameKind::BulkChunk)) continue;
      ByteReader r(f.payload);
      if (r.readU32() != bound.stateTransfer.id) continue;
      (void)r.readU32();
      (void)r.readU8();
      const auto data = r.readSpan(r.readVarint());
      body.insert(body.end(), data.begin(), data.end());
    }
    ASSERT_LT(body.size(), expected.size());
    EXPECT_EQ(inflateAll(body, expected.size()), expected);
  }
}

// The four kinds of the benchmark corpus (plain lines, colour runs, wide
// and combined characters, full-screen redraws), each checkpointed and
// deflated as a client that takes compressed checkpoints receives it: zlib
// gives back the snapshot byte for byte.
TEST_F(UpdatePass, CorpusCheckpointsInflateWithZlibToTheSnapshot) {
  corpus_test::CorpusMaker corpus(7);
  struct Case {
    const char* name;
    std::string (corpus_test::CorpusMaker::*line)();
  };
  const Case cases[] = {{"ascii", &corpus_test::CorpusMaker::plainLine},
                        {"sgr", &corpus_test::CorpusMaker::colouredLine},
                        {"unicode", &corpus_test::CorpusMaker::unicodeLine},
                        {"tui", &corpus_test::CorpusMaker::redrawFrame}};
  a.clientCapabilities = 1;
  uint64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    while (output.size() < 200000) output += (corpus.*c.line)();
    LivePane pane(++id, 50, 160);
    pane.publish(output);
    PaneBinding& bound = bind(pane);
    const uint64_t compressed = a.checkpointsCompressed;
    a.sendPaneState(bound, now);
    Octets expected;
    SnapshotSummary summary;
    ASSERT_TRUE(pane.state.snapshot.encodeFor(*pane.terminal, pane.state.frameGeneration, expected, summary));
    Octets body;
    bool final = false;
    for (const PassFrame& f : drainAll(a)) {
      if (f.kind != kind(FrameKind::BulkChunk)) continue;
      ByteReader r(f.payload);
      if (r.readU32() != bound.stateTransfer.id) continue;
      (void)r.readU32();
      final = r.readU8() == 1;
      const auto data = r.readSpan(r.readVarint());
      body.insert(body.end(), data.begin(), data.end());
    }
    ASSERT_TRUE(final);
    if (expected.size() <= 4096) {
      // A redrawn screen can be that small: it goes as it is.
      EXPECT_EQ(a.checkpointsCompressed, compressed);
      EXPECT_EQ(body, expected);
      continue;
    }
    ASSERT_EQ(a.checkpointsCompressed, compressed + 1);
    EXPECT_LT(body.size(), expected.size());
    EXPECT_EQ(inflateAll(body, expected.size()), expected);
  }
}

TEST_F(UpdatePass, SmallCheckpointsAreNeverDeflatedLargeOnesAreWhenAccepted) {
  a.clientCapabilities = 1;
  LivePane small(1);
  small.publish("x");
  PaneBinding& first = bind(small);
  a.sendPaneState(first, now);
  EXPECT_EQ(a.checkpointsCompressed, 0u);
  EXPECT_LE(a.lastCheckpointBytes, 4096u);
  (void)drainAll(a);
  LivePane large(2, 50, 200);
  std::string output;
  for (int i = 0; i < 60; ++i) output += "\x1b[3" + std::to_string(i % 8) + "m" + std::string(150, 'a' + i % 26) + "\r\n";
  large.publish(output);
  PaneBinding& second = bind(large);
  a.sendPaneState(second, now);
  EXPECT_GT(a.lastCheckpointBytes, 4096u);
  EXPECT_EQ(a.checkpointsCompressed, 1u);
  EXPECT_LT(a.lastCheckpointPayload, a.lastCheckpointBytes);
}

}  // namespace
}  // namespace talvenrik
