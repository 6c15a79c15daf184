// The head and client records of a pane's client-facing state: written from
// a live pane, read back into a pane that writes the same bytes, and refused
// when damaged.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handover/panes/pane_handover_state.h"
#include "handover/panes/tests/live_pane.h"
#include "handover/records/tests/record_bytes.h"
#include "protocol/clipboard/clipboard_items.h"
#include "protocol/panes/effect_log.h"
#include "terminal/parser/terminal.h"
#include "workspace/pane_metadata.h"

namespace talvenrik {
namespace {

using handover_testing::addStatus;
using handover_testing::kPane;
using handover_testing::LivePane;
using record_test::bytesOf;

// The client record takes the metadata already encoded, so this is done before its writer runs.
std::vector<uint8_t> metadataOf(const PaneState& pane) {
  std::vector<uint8_t> bytes;
  encodePaneMetadata(bytes, pane.metadata);
  return bytes;
}

StateRecordBytes headRecord(const PaneChannelCapture& capture) {
  std::vector<uint8_t> images;
  // A capture without images passes an empty byte list to the head writer.
  if (capture.images) ImageStore::encode(images, *capture.images);
  return encodeStateRecord(kHandoverLimits.headLimits.channelBytes,
                           [&](StateWriter& writer) { writeHandoverHead(writer, capture, images); });
}

// Writes the pane as it stands, without running checkPaneHandoverState. The refusal tests depend
// on this to get a well-formed record of a pane that breaks a rule.
StateRecordBytes clientRecord(const PaneState& pane) {
  const std::vector<uint8_t> metadata = metadataOf(pane);
  return encodeStateRecord(0x1000000, [&](StateWriter& writer) { writeHandoverClient(writer, pane, metadata); });
}

// Writes the version and closes the bytes with their digest again.
void relabelClientRecord(std::vector<uint8_t>& record, uint16_t version) {
  // The version is the record's first two bytes. The digest covers them, so it has to be computed
  // after this write.
  std::memcpy(record.data(), &version, 2);
  // Covers all but the last 16 bytes, which are then overwritten with the low half and the high
  // half. The record must therefore already have room for a digest at its end.
  const XXH128_hash_t digest = XXH3_128bits(record.data(), record.size() - 16);
  std::memcpy(record.data() + record.size() - 16, &digest.low64, 8);
  std::memcpy(record.data() + record.size() - 8, &digest.high64, 8);
}

// Takes a pane through the whole handover: capture, both records, decoding, and a rebuild over a
// second terminal. Comparing re-encoded bytes at each stage covers every field the records carry,
// while the single expectations show which field went wrong.
TEST(PaneChannelRecords, HeadAndClientReadBackToTheSameBytes) {
  LivePane live;
  ASSERT_TRUE(checkPaneHandoverState(*live.pane));
  const std::optional<PaneChannelCapture> capture = capturePaneChannel(*live.pane);
  ASSERT_TRUE(capture.has_value());
  const StateRecordBytes head = headRecord(*capture);
  ASSERT_TRUE(head.ok);

  PaneChannelCapture decoded;
  // The reader returns 256 for a record it accepts and a smaller status for a refusal. A null
  // target asks for the check alone and must give the same answer.
  EXPECT_EQ(decodePaneChannelRecord(head.bytes(), kHandoverLimits.headLimits, nullptr), 256);
  ASSERT_EQ(decodePaneChannelRecord(head.bytes(), kHandoverLimits.headLimits, &decoded), 256);
  EXPECT_EQ(decoded.paneIdentity, kPane);
  EXPECT_EQ(decoded.frameGeneration, 9u);
  EXPECT_EQ(decoded.rows, 24u);
  EXPECT_EQ(decoded.primaryRows.size(), 24u);
  EXPECT_EQ(bytesOf(headRecord(decoded)), bytesOf(head));

  const StateRecordBytes client = clientRecord(*live.pane);
  ASSERT_TRUE(client.ok);
  DecodedClientState state = decodePaneClientState(client.bytes());
  ASSERT_TRUE(state.client) << int(state.status);
  // Three texts, one key list and one pointer list from the fixture. The viewer's receipts add
  // nothing to the queue.
  EXPECT_EQ(state.client->queue.items.size(), 5u);
  EXPECT_EQ(state.client->effectLog.slotsUsed, 2u);
  EXPECT_EQ(state.client->inventory.records.size(), 2u);
  EXPECT_EQ(state.client->metadata, live.pane->metadata);
  // The input controls the pane was published with.
  EXPECT_EQ(state.modes.eraseChar, std::optional<uint8_t>(127));
  EXPECT_TRUE(state.modes.atPrompt);
  EXPECT_FALSE(state.modes.echoOff);
  EXPECT_EQ(state.modes.interruptChar, std::optional<uint8_t>(3));
  EXPECT_EQ(state.modes.quitChar, std::nullopt);
  // The decoded client is a pane state of its own, so the same writer can encode it again for
  // comparison.
  EXPECT_EQ(bytesOf(clientRecord(*state.client)), bytesOf(client));

  // The successor's pane, over a terminal of the same size.
  auto successor = std::make_unique<Terminal>();
  (void)successor->resize(24, 80, false);
  PaneHandoverState handed;
  // Both halves are moved into the handover, so the comparisons that need `decoded` and
  // `state.client` have to come before this point.
  handed.capture = std::move(decoded);
  handed.client = std::move(state.client);
  std::unique_ptr<PaneState> rebuilt = rebuildPaneChannel(*successor, handed);
  ASSERT_TRUE(rebuilt);
  // The rebuilt pane must point to the successor's terminal, since the terminal of the live pane
  // stays with the old host.
  EXPECT_EQ(rebuilt->terminal, successor.get());
  EXPECT_EQ(rebuilt->frameGeneration, 9u);
  EXPECT_EQ(rebuilt->modes, live.pane->modes);
  EXPECT_EQ(rebuilt->status.optional[2], 9);
  EXPECT_EQ(rebuilt->status.present[2], 1);
  EXPECT_EQ(rebuilt->inputEchoGeneration, 10u);
  EXPECT_EQ(rebuilt->generationTimes, live.pane->generationTimes);
  // capturePaneChannel refuses a pane whose region is not built, so without this the rebuilt pane
  // could not be captured in its turn.
  EXPECT_TRUE(rebuilt->region.built);
  EXPECT_EQ(bytesOf(clientRecord(*rebuilt)), bytesOf(client));
}

TEST(PaneChannelRecords, AnUnpublishedPaneHasNoCapture) {
  LivePane live;
  live.pane->published = 0;
  EXPECT_FALSE(capturePaneChannel(*live.pane));
  // A second fixture is needed: the first is already unpublished, which would hide whether the
  // missing line index is refused by itself.
  LivePane unindexed;
  unindexed.pane->region.built = false;
  EXPECT_FALSE(capturePaneChannel(*unindexed.pane));
}

// Each case damages a capture, not the encoded bytes. The digest therefore matches, and the
// refusal has to come from the field checks.
TEST(PaneChannelRecords, HeadRefusals) {
  struct Case {
    const char* name;
    std::function<void(PaneChannelCapture&)> change;
    uint16_t status;
  };
  // Status 1 is for a malformed head and 2 for one over a limit. The row cases resize both row
  // lists along with the count, so that the row count itself is what gets refused and not a list
  // of the wrong length.
  const Case cases[] = {
      {"zero identity", [](PaneChannelCapture& c) { c.paneIdentity = {}; }, 1},
      {"last full above the generation", [](PaneChannelCapture& c) { c.lastFull = c.frameGeneration + 1; }, 1},
      {"reason 5", [](PaneChannelCapture& c) { c.reason = 5; }, 1},
      {"one row", [](PaneChannelCapture& c) {
         c.rows = 1;
         c.primaryRows.resize(1);
         c.alternateRows.resize(1);
       }, 1},
      {"1025 rows", [](PaneChannelCapture& c) {
         c.rows = 1025;
         c.primaryRows.resize(1025);
         c.alternateRows.resize(1025);
       }, 1},
      {"a row list one short", [](PaneChannelCapture& c) { c.alternateRows.pop_back(); }, 1},
      {"styles below their count", [](PaneChannelCapture& c) { c.counts[1] = 1; }, 1},
      {"link key 0", [](PaneChannelCapture& c) { c.links.push_back({0, "a", "b"}); }, 1},
      {"used link 0", [](PaneChannelCapture& c) { c.usedLinks.push_back(0); }, 1},
      {"epoch 0", [](PaneChannelCapture& c) { c.epoch = 0; }, 1},
      {"more styles than allowed", [](PaneChannelCapture& c) { c.styles.resize(3); }, 2},
  };
  LivePane live;
  const PaneChannelCapture base = *capturePaneChannel(*live.pane);
  PaneChannelLimits limits = kHandoverLimits.headLimits;
  // Lowered so that three styles are enough to pass the limit in the last case.
  limits.maxStyles = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's damage out of the next.
    PaneChannelCapture capture = *capturePaneChannel(*live.pane);
    c.change(capture);
    const StateRecordBytes record = headRecord(capture);
    ASSERT_TRUE(record.ok);
    PaneChannelCapture target = *capturePaneChannel(*live.pane);
    EXPECT_EQ(decodePaneChannelRecord(record.bytes(), limits, &target), c.status);
    // Without a target the reader must reach the same verdict, so a check alone can be relied on
    // before a real decode.
    EXPECT_EQ(decodePaneChannelRecord(record.bytes(), limits, nullptr), c.status);
    EXPECT_EQ(target.frameGeneration, base.frameGeneration);  // untouched
  }
  // Every strict prefix is refused, nothing read past its end.
  const std::vector<uint8_t> whole = bytesOf(headRecord(base));
  // Starts with empty input and goes on in steps of 37 bytes: 0, 37, 74 and so on, below the full
  // length.
  for (size_t length = 0; length < whole.size(); length += 37) {
    // Each prefix is copied into its own vector, so a read past its end leaves the buffer and does
    // not quietly find the rest of the record.
    const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length));
    EXPECT_LT(decodePaneChannelRecord(prefix, kHandoverLimits.headLimits, nullptr), 256);
  }
}

TEST(PaneChannelRecords, ClientRefusals) {
  struct Case {
    const char* name;
    std::function<void(PaneState&)> change;
  };
  // Slot 0 is the fixture's bell and slot 1 its clipboard write, in the order they were appended.
  // The payload bound is one byte above 4 MiB, and "tools/make" is an id the fixture already
  // reports.
  const Case cases[] = {
      {"two reports with one id", [](PaneState& p) { addStatus(p, "tools/make", 1, -1); }},
      {"progress while done", [](PaneState& p) { addStatus(p, "tools/other", 3, 50); }},
      {"payload bound above 4 MiB", [](PaneState& p) { p.effectLog.maxEffectBytes = 0x400001; }},
      {"a bell with a flag", [](PaneState& p) { p.effectLog.slots[0].key = 1; }},
      {"a clipboard write for another selection", [](PaneState& p) { p.effectLog.slots[1].key = 3; }},
      {"an effect of another pane", [](PaneState& p) { p.effectLog.slots[0].logIdentity = {1, 1}; }},
      {"viewers with one identity twice", [](PaneState& p) { p.viewers.viewers.push_back(p.viewers.viewers[0]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePane live;
    c.change(*live.pane);
    // The pane check and the record reader must agree: what the first refuses to hand over, the
    // second refuses to take.
    EXPECT_FALSE(checkPaneHandoverState(*live.pane));
    const StateRecordBytes record = clientRecord(*live.pane);
    ASSERT_TRUE(record.ok);
    const DecodedClientState state = decodePaneClientState(record.bytes());
    EXPECT_FALSE(state.client);
    // The record was closed with a correct digest, so a broken rule shows as malformed and not as
    // a digest mismatch.
    EXPECT_EQ(state.status, 1);
  }
}

TEST(PaneChannelRecords, TheRebuildChecksWhatTheReaderKeeps) {
  // The reader keeps receipts as they are; the rebuild refuses a table whose
  // use stamps run past its counter.
  LivePane live;
  live.pane->receipts.receipts[0].useStamp = 99;
  EXPECT_FALSE(checkPaneHandoverState(*live.pane));
  // The record is a temporary that is gone after this statement, so the test relies on the decoded
  // client owning its data.
  DecodedClientState state = decodePaneClientState(clientRecord(*live.pane).bytes());
  ASSERT_TRUE(state.client);
  PaneHandoverState handed;
  const StateRecordBytes head = headRecord(*capturePaneChannel(*live.pane));
  ASSERT_EQ(decodePaneChannelRecord(head.bytes(), kHandoverLimits.headLimits, &handed.capture), 256);
  handed.client = std::move(state.client);
  auto successor = std::make_unique<Terminal>();
  (void)successor->resize(24, 80, false);
  // Head and client were each accepted by their readers, so only the rebuild's own check of the
  // receipts can refuse here.
  EXPECT_FALSE(rebuildPaneChannel(*successor, handed));

  // Nor does a pane rebuild over a terminal of another size.
  LivePane other;
  // Uses an undamaged pane, so the terminal's size is the only thing left to refuse.
  PaneHandoverState resized;
  resized.client = decodePaneClientState(clientRecord(*other.pane).bytes()).client;
  ASSERT_EQ(decodePaneChannelRecord(headRecord(*capturePaneChannel(*other.pane)).bytes(), kHandoverLimits.headLimits,
                                    &resized.capture),
            256);
  (void)successor->resize(25, 80, false);
  // The captured pane has 24 rows and the terminal now has 25.
  EXPECT_FALSE(rebuildPaneChannel(*successor, resized));
}

TEST(PaneChannelRecords, InputFloorsMustBeTheReceiptsPublished) {
  struct Case {
    const char* name;
    std::function<void(PaneState&)> change;
    bool rebuilt;
  };
  // The fixture's receipt for the viewer has floor 2. A published floor of 1 may lag behind it, 3
  // would run ahead of it, and client {7, 7} has no receipt at all.
  const Case cases[] = {
      {"as published", [](PaneState&) {}, true},
      {"a floor below its receipt's", [](PaneState& p) { p.inputFloors[0].floor = 1; }, true},
      {"a floor above its receipt's", [](PaneState& p) { p.inputFloors[0].floor = 3; }, false},
      {"a floor without a receipt", [](PaneState& p) { p.inputFloors[0].clientIdentity = {7, 7}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePane live;
    c.change(*live.pane);
    PaneHandoverState handed;
    handed.client = decodePaneClientState(clientRecord(*live.pane).bytes()).client;
    // The reader accepts all of these cases, so the verdict compared below is the rebuild's.
    ASSERT_TRUE(handed.client);
    ASSERT_EQ(decodePaneChannelRecord(headRecord(*capturePaneChannel(*live.pane)).bytes(), kHandoverLimits.headLimits,
                                      &handed.capture),
              256);
    auto successor = std::make_unique<Terminal>();
    (void)successor->resize(24, 80, false);
    EXPECT_EQ(rebuildPaneChannel(*successor, handed) != nullptr, c.rebuilt);
  }
}

TEST(PaneChannelRecords, ClientRecordVersions) {
  LivePane live;
  std::vector<uint8_t> record = bytesOf(clientRecord(*live.pane));
  // Before version 16 the record ends before the erase character.
  std::vector<uint8_t> older(record.begin(), record.end() - 18);
  // The cut removed the old digest and two more bytes; this makes room for the new digest that
  // relabelClientRecord writes.
  older.resize(older.size() + 16);
  relabelClientRecord(older, 15);
  DecodedClientState state = decodePaneClientState(older);
  ASSERT_TRUE(state.client) << int(state.status);
  // The shortened record does not carry the erase character, so this 127 is what the reader
  // supplies in its place.
  EXPECT_EQ(state.modes.eraseChar, std::optional<uint8_t>(127));
  relabelClientRecord(older, 16);
  // The same bytes labelled 16 lack a field that version must have. The digest was renewed, so the
  // status is 1 and not 3.
  EXPECT_EQ(decodePaneClientState(older).status, 1);
  std::vector<uint8_t> damaged = record;
  // The digest is left as it was here, so one flipped bit must be reported as a mismatch.
  damaged[20] ^= 1;
  EXPECT_EQ(decodePaneClientState(damaged).status, 3);
  // A newer version is reported as such, although the rest of the record is intact and its digest
  // matches.
  relabelClientRecord(record, kStateRecordVersion + 1);
  EXPECT_EQ(decodePaneClientState(record).status, 0);
}

// The pane's effect readers travel with the time each was let go of, so a
// successor's full pane still gives up the place of the client that left
// first; a record of an older build says no time, and its readers are let
// go of when the successor takes them. A reader tied to a connection stays
// behind.
TEST(PaneChannelRecords, ReadersTravelWithWhenTheyWereLetGo) {
  LivePane live;
  EffectCursorSlots& readers = live.pane->effectLog.readers;
  const U128 stream{9, 9};
  // These three claims carry no token, so they are the readers expected in the record.
  for (uint64_t holder = 1; holder <= 3; ++holder) {
    ASSERT_EQ(readers.claim({holder, 0}, stream, readers.latest), ClaimResult::Claimed);
  }
  auto token = std::make_shared<int>(0);
  // The token ties this fourth reader to a connection, which is why it must be missing after
  // decoding.
  ASSERT_EQ(readers.claim({4, 0}, stream, readers.latest, token), ClaimResult::Claimed);
  // Holder 1 is let go of later than holder 2, so the times cannot be mistaken for the order of
  // the slots. Holder 3 is never let go of.
  live.pane->effectLog.detachReader({1, 0}, 700);
  live.pane->effectLog.detachReader({2, 0}, 300);
  const std::vector<uint8_t> record = bytesOf(clientRecord(*live.pane));

  DecodedClientState state = decodePaneClientState(record);
  ASSERT_TRUE(state.client) << int(state.status);
  EffectCursorSlots& carried = state.client->effectLog.readers;
  EXPECT_EQ(carried.find({4, 0}), nullptr);
  // Gives the time 5000 to readers that have none yet and must leave the known times 700 and 300
  // alone.
  carried.letGoAll(5000);
  EXPECT_EQ(carried.find({1, 0})->detachedAt, 700u);
  EXPECT_EQ(carried.find({2, 0})->detachedAt, 300u);
  EXPECT_EQ(carried.find({3, 0})->detachedAt, 5000u);  // still held at the handover

  // Version 30 ends before the times.
  std::vector<uint8_t> older(record.begin(), record.end() - 16 - 3 * 8);
  // The cut took the digest and one 8-byte time for each of the three carried readers. The 16
  // bytes added here are for the new digest.
  older.resize(older.size() + 16);
  relabelClientRecord(older, 30);
  DecodedClientState old = decodePaneClientState(older);
  ASSERT_TRUE(old.client) << int(old.status);
  EffectCursorSlots& untimed = old.client->effectLog.readers;
  // A missing time is marked as unknown and not as 0, which would read as the earliest time of
  // all.
  for (uint64_t holder = 1; holder <= 3; ++holder) EXPECT_EQ(untimed.find({holder, 0})->detachedAt, kLetGoUnknown);
  untimed.letGoAll(5000);
  // With no times in the record, holders 1 and 2 get 5000 as well, although the live pane let go
  // of them earlier.
  for (uint64_t holder = 1; holder <= 3; ++holder) EXPECT_EQ(untimed.find({holder, 0})->detachedAt, 5000u);
  relabelClientRecord(older, 31);
  // Version 31 requires the times, so the same bytes under that label end too early and are
  // malformed.
  EXPECT_EQ(decodePaneClientState(older).status, 1);
}

}  // namespace
}  // namespace talvenrik
