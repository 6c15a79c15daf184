// The effect log (append rules, trimming by its readers), its producers, and
// the effect sender with the Acks that move its cursors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/panes/effect_log.h"
#include "protocol/pane_updates/tests/pane_test_support.h"

namespace talvenrik {
namespace {

using pane_test::drainAll;
using pane_test::LivePane;
using pane_test::PassFrame;

// Gives the log the pane's own nonzero identity, because a log whose identity is zero refuses its
// appends.
PaneState paneWithLog() {
  PaneState pane;
  pane.paneIdentity = {3, 4};
  pane.effectLog.logIdentity = pane.paneIdentity;
  return pane;
}

// A minimal valid record. With the stamp left at 0, repeated calls still keep the log's order,
// since equal stamps are accepted and only a falling one is refused.
EffectAppend bell(uint64_t stamp = 0) {
  EffectAppend record;
  record.stamp = stamp;
  record.type = static_cast<uint8_t>(EffectType::Bell);
  return record;
}

TEST(EffectLog, AppendRefusesWhatBreaksItsRules) {
  const std::vector<uint8_t> bytes(16, 1);
  struct Case {
    const char* name;
    EffectAppend record;
    // This rule concerns the log and not the record, so the loop clears the identity on the pane
    // before it appends.
    bool zeroIdentity;
    AppendResult expected;
  };
  EffectAppend countZero = bell();
  countZero.count = 0;
  EffectAppend typeSix = bell();
  // A clipboard write has type 5, so this value lies just past a type the log takes.
  typeSix.type = 6;
  EffectAppend extraOnBell = bell();
  extraOnBell.extra = bytes;
  EffectAppend tooLarge = bell();
  // The record only views these bytes, so the vector has to stay alive until the loop below has
  // appended it.
  const std::vector<uint8_t> large(1048577, 0);
  tooLarge.payload = large;
  // Each record breaks one rule, so its result can be pinned to that rule. An oversized payload is
  // reported as NoRoom, while a malformed record is Refused.
  const Case cases[] = {
      {"zero identity", bell(), true, AppendResult::Refused},
      {"count 0", countZero, false, AppendResult::Refused},
      {"type 6", typeSix, false, AppendResult::Refused},
      {"extra bytes on a bell", extraOnBell, false, AppendResult::Refused},
      {"1 MiB + 1 byte", tooLarge, false, AppendResult::NoRoom},
  };
  for (const Case& c : cases) {
    // A fresh log per case keeps an earlier append from influencing the result.
    PaneState pane = paneWithLog();
    if (c.zeroIdentity) pane.effectLog.logIdentity = {};
    const Appended result = pane.effectLog.append(c.record);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.result, c.expected) << c.name;
  }

  PaneState pane = paneWithLog();
  ASSERT_TRUE(pane.effectLog.append(bell(5)).ok);
  EXPECT_EQ(pane.effectLog.append(bell(4)).result, AppendResult::Refused);  // stamps never fall
  // No sequence can follow the largest one without wrapping to 0. The next append repeats stamp 5,
  // which is allowed, so the result comes from the exhausted sequence and not from the stamp rule.
  pane.effectLog.lastSequence = UINT64_MAX;
  EXPECT_EQ(pane.effectLog.append(bell(5)).result, AppendResult::Exhausted);
}

TEST(EffectLog, The257thEffectWaitsUntilEveryReaderPassedTheFirst) {
  PaneState pane = paneWithLog();
  EffectLog& log = pane.effectLog;
  // The reader starts at cursor 0, meaning it has passed nothing, so it holds back sequence 1 and
  // all that follow.
  ASSERT_EQ(log.readers.claim({1, 1}, {2, 2}, 0), ClaimResult::Claimed);
  for (uint64_t i = 1; i <= 256; ++i) {
    const Appended appended = log.append(bell());
    ASSERT_TRUE(appended.ok);
    ASSERT_EQ(appended.sequence, i);
  }
  // All 256 slots are taken. The refused append leaves lastSequence alone, which is why the one
  // that succeeds below still gets 257.
  EXPECT_EQ(log.append(bell()).result, AppendResult::NoRoom);
  log.trim(0);  // the reader still stands at 0
  EXPECT_EQ(log.slotsUsed, 256u);
  // A cursor names the last sequence its reader has passed. At 10, records 1 to 10 can go, leaving
  // 256 - 10 = 246 with 11 in front.
  log.findReader({1, 1})->first = 10;
  log.trim(0);
  EXPECT_EQ(log.slotsUsed, 246u);
  EXPECT_EQ(log.trimmedThrough, 10u);
  EXPECT_EQ(log.used().front().sequence, 11u);
  const Appended next = log.append(bell());
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.sequence, 257u);
}

TEST(EffectLog, TheByteBudgetCountsPayloadAndExtra) {
  PaneState pane = paneWithLog();
  EffectLog& log = pane.effectLog;
  const std::vector<uint8_t> megabyte(1048576, 7);
  EffectAppend record;
  record.type = static_cast<uint8_t>(EffectType::Clipboard);
  // A short payload beside an extra part of exactly 1 MiB: if the log counted only one of the two,
  // the expected sum below would not come out.
  record.payload = std::span<const uint8_t>(megabyte).first(10);
  record.extra = megabyte;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.append(record).ok);
  // Three records take 3 x 1048586 = 3145758 bytes. A fourth would bring the sum to 4194344, which
  // is over the budget, though only three slots are in use.
  EXPECT_EQ(log.bytesUsed, 3u * (1048576 + 10));
  EXPECT_EQ(log.append(record).result, AppendResult::NoRoom);
  log.trim(0);  // no reader holds anything back
  // Trimming has to return the bytes along with the slots, or the budget would stay spent on
  // records that no longer exist.
  EXPECT_EQ(log.slotsUsed, 0u);
  EXPECT_EQ(log.bytesUsed, 0u);
}

// Readers hold effects back until they pass them: a detached reader for the
// log's time limit, one tied to a connection token only while it lives.
TEST(EffectLog, TrimFollowsTheRemainingReaders) {
  PaneState pane = paneWithLog();
  EffectLog& log = pane.effectLog;
  log.readerTimeLimit = 1000;
  // This is the only strong reference the test holds, so resetting it below ends the connection
  // that the second reader depends on.
  auto token = std::make_shared<uint32_t>(1);
  ASSERT_EQ(log.readers.claim({1, 1}, {9, 9}, 0), ClaimResult::Claimed);
  ASSERT_EQ(log.readers.claim({2, 2}, {9, 9}, 0, token), ClaimResult::Claimed);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(log.append(bell()).ok);
  // The two cursors differ so that each trim shows which reader decided it: 1 while both count, 3
  // once only the detached one does, and 4 when neither is left.
  log.findReader({1, 1})->first = 3;
  log.findReader({2, 2})->first = 1;
  log.detachReader({1, 1}, 5000);

  // Only 500 of the detached reader's 1000 have passed, so both readers count and the lower
  // cursor, 1, sets the limit.
  log.trim(5500);
  EXPECT_EQ(log.trimmedThrough, 1u);
  token.reset();  // the tokened reader's connection is gone
  log.trim(5500);
  EXPECT_EQ(log.trimmedThrough, 3u);  // the detached reader still counts
  EXPECT_EQ(log.findReader({2, 2}), nullptr);
  // 6000 - 5000 = 1000, so a detached reader is dropped as soon as its time reaches the limit, not
  // one step later. Without readers, all four records go.
  log.trim(6000);
  EXPECT_EQ(log.trimmedThrough, 4u);
  EXPECT_EQ(log.slotsUsed, 0u);
  EXPECT_EQ(log.findReader({1, 1}), nullptr);
  // With no reader left, the oldest cursor moves up to the last sequence instead of staying at a
  // departed reader's position.
  EXPECT_EQ(log.readers.oldest, 4u);
}

TEST(EffectProducers, SoundsBellsAndRefusedValues) {
  PaneState pane = paneWithLog();
  // Producers stamp an effect with the pane's current frame generation. The sender uses that stamp
  // to hold an effect until the client has its screen.
  pane.frameGeneration = 7;
  const Appended rung = appendBell(pane, 10, {5, 5});
  ASSERT_TRUE(rung.ok);
  EXPECT_EQ(pane.effectLog.used().back().count, 10u);
  EXPECT_EQ(pane.effectLog.used().back().stamp, 7u);
  EXPECT_FALSE(appendBell(pane, 0, {}).ok);

  // appendEffect refuses an empty clipboard effect and a sampled sound that names a slot, yet
  // takes a notification. The same sampled sound is accepted through appendSound further down.
  EXPECT_FALSE(appendEffect(pane, ClipboardEffect{}, {}).ok);
  SoundEffect slotted;
  slotted.kind = SoundEffect::kSampled;
  slotted.parameterH = 3;
  EXPECT_FALSE(appendEffect(pane, slotted, {}).ok);
  ASSERT_TRUE(appendEffect(pane, NotificationEffect{"T", "B", "", 0}, {}).ok);

  // A sound of 441001 frames is refused; one of 0 frames carries an all-zero
  // digest and needs 362 free bytes.
  std::vector<int16_t> frames(441001, 1);
  SoundEffect sampled = slotted;
  sampled.pcm = frames;
  EXPECT_EQ(appendSound(pane, sampled, 0x10, {}).result, AppendResult::Refused);
  sampled.pcm = {};
  // bytesUsed is set by hand to leave 361 bytes free, one short of the need. The next attempt
  // leaves 362 and succeeds, which fixes the exact boundary.
  pane.effectLog.bytesUsed = pane.effectLog.byteBudget - 361;
  EXPECT_EQ(appendSound(pane, sampled, 0x10, {}).result, AppendResult::NoRoom);
  pane.effectLog.bytesUsed = pane.effectLog.byteBudget - 362;
  ASSERT_TRUE(appendSound(pane, sampled, 0x10, {}).ok);
  // Type 3 is the sound. Decoding the stored payload shows that the record carries the sample's
  // head in its body, even when there are no samples to put beside it.
  const DecodedEffect logged = decodeEffect(3, pane.effectLog.used().back().payload());
  ASSERT_TRUE(logged.ok);
  const SoundEffect& sound = std::get<SoundEffect>(logged.effect);
  EXPECT_EQ(sound.sampleHead.tag, 0x10u);
  EXPECT_EQ(sound.sampleHead.sampleCount, 0u);
  EXPECT_EQ(sound.sampleHead.digest, Sha256Digest{});

  // Samples are kept little-endian beside the body, under their digest.
  pane.effectLog.bytesUsed = 0;
  // 0x0102 shows the byte order, as it must be stored as 02 01. The -1 shows that a negative
  // sample keeps its two's complement bits, FF FF.
  const std::vector<int16_t> two{0x0102, -1};
  sampled.pcm = two;
  ASSERT_TRUE(appendSound(pane, sampled, 0x10, {}).ok);
  const EffectRecord& kept = pane.effectLog.used().back();
  EXPECT_EQ(std::vector<uint8_t>(kept.extra().begin(), kept.extra().end()),
            (std::vector<uint8_t>{0x02, 0x01, 0xFF, 0xFF}));
}

// ------------------------------------------------------------ the sender

struct SentEffect {
  uint64_t stamp = 0;
  // The last sequence the frame's batch covers. It can lie beyond this effect's own sequence, and
  // the client can acknowledge up to it.
  uint64_t lastSequence = 0;
  // How many effects of the batch still follow this one; 0 marks the last.
  uint8_t remaining = 0;
  // False for a frame that is only a prefix. Such a frame moves the client past effects that were
  // withheld from it.
  bool hasPacket = false;
  uint64_t sequence = 0;
  uint8_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> body;
  size_t payloadSize = 0;
};

// Reads effect frames in the order they were sent and skips the other kinds. The prefix is 8 + 8 +
// 1 + 1 = 18 bytes, and whatever follows it is a single effect packet.
std::vector<SentEffect> effectsIn(const std::vector<PassFrame>& frames, U128 pane) {
  std::vector<SentEffect> out;
  for (const PassFrame& frame : frames) {
    if (frame.kind != kind(FrameKind::EffectPacket)) continue;
    ByteReader reader(frame.payload);
    SentEffect e;
    e.payloadSize = frame.payload.size();
    e.stamp = reader.readU64();
    e.lastSequence = reader.readU64();
    e.remaining = reader.readU8();
    (void)reader.readU8();
    if (reader.remaining() != 0) {
      const DecodedEffectPacket packet =
          decodeEffectPacket(pane, std::span<const uint8_t>(frame.payload).subspan(kEffectFramePrefix));
      EXPECT_TRUE(packet.ok);
      e.hasPacket = true;
      e.sequence = packet.entry.sequence;
      e.type = packet.entry.type;
      e.count = packet.entry.count;
      // The body is copied because callers pass in a temporary list of frames, which is gone
      // before they look at the result.
      e.body.assign(packet.entry.body.begin(), packet.entry.body.end());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Encodes one text/plain item, which adds 15 bytes to the data: 5 bytes of data give a list of 20.
// The encoder's result is dereferenced unchecked, so the length has to stay within the bound
// passed to it.
std::vector<uint8_t> clipboardList(size_t dataLength) {
  const std::vector<uint8_t> data(dataLength, 'x');
  ClipboardItems items;
  items.items[0] = {"text/plain", data};
  items.count = 1;
  return *encodeClipboardList(items, kClipboardDataBoundSmall);
}

struct EffectSender : pane_test::UpdatePass {
  LivePane pane{1};
  PaneBinding* bound = nullptr;

  // The order matters: publishing first gives the pane a frame generation, and seeScreen then
  // records that generation as acknowledged. Without an acknowledged screen the sender would emit
  // nothing.
  void SetUp() override {
    pane.publish("x");
    bound = &bind(pane);
    bound->effectsWanted = true;
    seeScreen();
  }
  // The client acknowledged the screen the effects belong to.
  void seeScreen() {
    ClientFrameState::FrameRecord record;
    // Copies the pane's generation at the time of the call. A later publish puts the client behind
    // again, so a test that publishes has to call seeScreen once more before effects flow.
    record.generation = pane.state.frameGeneration;
    bound->clientState->acked = record;
  }
  // Calls the sender the given number of times and then drains the queue. Draining also lets a
  // queued bulk transfer leave, which the sender may be waiting for, so tests about a transfer
  // still in the queue call sendEffect directly.
  std::vector<SentEffect> send(int calls = 1) {
    for (int i = 0; i < calls; ++i) (void)a.sendEffect(*bound, now);
    return effectsIn(drainAll(a), pane.state.paneIdentity);
  }
  std::vector<SentEffect> sendAll() {
    std::vector<SentEffect> all;
    // The log holds at most 256 effects, so 300 rounds are enough to empty it, and a sender that
    // never goes quiet still ends. An empty round can also mean that the sender is waiting.
    for (int i = 0; i < 300; ++i) {
      const std::vector<SentEffect> some = send();
      if (some.empty()) break;
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  }
};

TEST_F(EffectSender, BellsCoalesceOnlyForAClientThatSkipsFrames) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  const std::vector<SentEffect> plain = sendAll();
  ASSERT_EQ(plain.size(), 10u);
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].sequence, i + 1);
    // The ten bells form one batch: the first frame announces nine more, the last none, and all
    // ten name 10 as the batch's end.
    EXPECT_EQ(plain[i].remaining, 9 - i);
    EXPECT_EQ(plain[i].lastSequence, 10u);
  }
  // The cursor moves when effects are emitted, without an Ack. The reader in the log moves only
  // when the Ack arrives.
  EXPECT_EQ(bound->effectCursor, 10u);

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  bound->coalesceEffects = true;
  const std::vector<SentEffect> merged = sendAll();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].count, 10u);
  // Bells 11 to 20 become one effect that carries the newest sequence, so acknowledging it covers
  // all ten.
  EXPECT_EQ(merged[0].sequence, 20u);
  EXPECT_EQ(merged[0].remaining, 0u);
}

// The program rings as often as it likes: merged counts saturate instead of
// failing every coalescing client.
TEST_F(EffectSender, MergedBellCountsSaturate) {
  ASSERT_TRUE(appendBell(pane.state, 0xFFFFFFFFu, {}).ok);
  // A wrapping 32-bit sum of the two counts would give 0xFFFFFFFE, so the expected 0xFFFFFFFF can
  // only come from saturation.
  ASSERT_TRUE(appendBell(pane.state, 0xFFFFFFFFu, {}).ok);
  bound->coalesceEffects = true;
  const std::vector<SentEffect> merged = sendAll();
  EXPECT_EQ(a.state, AttachmentState::Attached);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].count, 0xFFFFFFFFu);
}

TEST_F(EffectSender, ACoalescingClientGetsTheNewestEightNotifications) {
  for (int i = 1; i <= 12; ++i) {
    const std::string title = "n" + std::to_string(i);
    ASSERT_TRUE(appendEffect(pane.state, NotificationEffect{title, "", "", 0}, {}).ok);
  }
  // Here coalesceEffects stays unset: this subscription value alone is enough to make the sender
  // drop older notifications. Of 1 to 12, the newest eight are 5 to 12.
  bound->subscription = 1;
  const std::vector<SentEffect> sent = sendAll();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent.front().sequence, 5u);
  EXPECT_EQ(sent.back().sequence, 12u);
}

TEST_F(EffectSender, ClipboardWritesReachOnlyTheirDriverAndEndTheirBatch) {
  const std::vector<uint8_t> list = clipboardList(5);
  ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  // This write takes sequence 2. It gets no frame here, but the batch's last sequence still passes
  // over it, so it holds nothing up.
  ASSERT_TRUE(appendClipboardWrite(pane.state, 1, list, {6, 6}).ok);  // another client's
  ASSERT_TRUE(appendClipboardWrite(pane.state, 2, list, a.clientIdentity).ok);
  ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);

  std::vector<SentEffect> sent = sendAll();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].sequence, 1u);
  EXPECT_EQ(sent[0].lastSequence, 3u);  // the batch ends at the write
  EXPECT_EQ(sent[1].sequence, 3u);
  EXPECT_EQ(sent[1].type, 5u);
  const DecodedEffect write = decodeEffect(5, sent[1].body);
  ASSERT_TRUE(write.ok);
  const ClipboardEffect& clip = std::get<ClipboardEffect>(write.effect);
  EXPECT_EQ(clip.operation, 2u);
  // A transfer id of 0 means that the bytes travel inside the effect itself.
  EXPECT_EQ(clip.payload.transferId, 0u);
  EXPECT_EQ(std::vector<uint8_t>(clip.payload.inlineBytes.begin(), clip.payload.inlineBytes.end()), list);
  EXPECT_EQ(sent[2].sequence, 4u);
  EXPECT_EQ(sent[2].lastSequence, 4u);

  // Neither a viewer nor an agent ever gets a clipboard write.
  for (const auto& [kindByte, roleByte] : {std::pair<uint8_t, uint8_t>{0, 2}, {1, 0}, {0, 3}}) {
    // The write is addressed to this very client, so only the kind or the role set below can be
    // what withholds it.
    ASSERT_TRUE(appendClipboardWrite(pane.state, 2, list, a.clientIdentity).ok);
    a.clientKind = kindByte;
    a.role = roleByte;
    const std::vector<SentEffect> none = sendAll();
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none[0].hasPacket);
    EXPECT_EQ(none[0].payloadSize, kEffectFramePrefix);
    // The cursor passes the withheld write, so it is not tried again on a later pass.
    EXPECT_EQ(bound->effectCursor, pane.state.effectLog.lastSequence);
  }
}

TEST_F(EffectSender, LargeClipboardDataGoesByTransferAndHoldsLaterEffects) {
  struct Case {
    size_t data;
    bool inlineData;
  };
  // A list of 65471 bytes is the largest sent inline; one byte more goes by bulk transfer. The 15
  // subtracted are what clipboardList adds around the data.
  for (const Case c : {Case{65471 - 15, true}, Case{65472 - 15, false}}) {
    const std::vector<uint8_t> list = clipboardList(c.data);
    ASSERT_EQ(list.size(), c.inlineData ? 65471u : 65472u);
    ASSERT_TRUE(appendClipboardWrite(pane.state, 0, list, a.clientIdentity).ok);
    ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
    (void)a.sendEffect(*bound, now);
    const std::vector<PassFrame> frames = drainAll(a);  // the transfer's chunks go too
    const std::vector<SentEffect> first = effectsIn(frames, pane.state.paneIdentity);
    // The bell is already in the log but does not come along, because a clipboard write ends its
    // batch in both cases.
    ASSERT_EQ(first.size(), 1u);
    const ClipboardEffect clip = std::get<ClipboardEffect>(decodeEffect(5, first[0].body).effect);
    EXPECT_EQ(clip.payload.transferId == 0, c.inlineData);
    EXPECT_EQ(clip.payload.size, list.size());
    if (!c.inlineData) {
      EXPECT_GE(pane_test::countOf(frames, FrameKind::BulkChunk), 1u);
      // The flag is still set although the chunks have been drained. The next sendEffect finds the
      // transfer gone from the queue, clears the flag and goes on to the bell.
      EXPECT_TRUE(bound->awaitedTransfer.waiting);
    }
    const std::vector<SentEffect> bell = send();
    ASSERT_EQ(bell.size(), 1u);
    EXPECT_EQ(bell[0].type, 0u);
    EXPECT_FALSE(bound->awaitedTransfer.waiting);
  }
}

TEST_F(EffectSender, ATransferStillQueuedHoldsTheNextBatch) {
  // 70000 bytes of data are over the inline limit, so a transfer is needed. Nothing drains the
  // queue in this test, so the transfer stays in it.
  ASSERT_TRUE(appendClipboardWrite(pane.state, 0, clipboardList(70000), a.clientIdentity).ok);
  ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  (void)a.sendEffect(*bound, now);
  EXPECT_TRUE(a.queue.hasBulkTransfer(bound->awaitedTransfer.id));
  // The bell at sequence 2 is still unsent, but it cannot go while the transfer is queued, so the
  // binding does not report pending effects.
  EXPECT_FALSE(a.effectsPending(*bound));
  (void)a.sendEffect(*bound, now);
  EXPECT_EQ(bound->effectCursor, 1u);
}

TEST_F(EffectSender, EffectsWaitForTheirScreenAndTheFirstView) {
  ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  bound->effectsWanted = false;
  // The screen is acknowledged here, so effectsWanted alone holds the bell back.
  EXPECT_TRUE(send().empty());
  bound->effectsWanted = true;
  pane.publish("y");  // a newer screen the client has not acknowledged
  ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  // Even the first bell waits, though the client has acknowledged the screen it was stamped with.
  // Being behind the pane's newest screen holds back both.
  EXPECT_TRUE(send().empty());
  bound->clientState->acked.reset();
  EXPECT_TRUE(send().empty());
  seeScreen();
  // Waiting loses nothing: both bells come once the newest screen is acknowledged.
  EXPECT_EQ(sendAll().size(), 2u);
}

// Screens the client skipped coalesce the effects that waited through them,
// not a sound that comes after it caught up.
TEST_F(EffectSender, SkippedScreensCoalesceOnlyTheEffectsThatWaitedThroughThem) {
  a.sendPaneUpdates(now);  // the checkpoint
  (void)drainAll(a);
  // Two screens in one frame interval; the client then has the newest.
  const auto skipScreens = [&] {
    pane.publish("a");
    pane.publish("b");
    // Both publishes come before this one pass, so the client is sent only the second screen. The
    // step is added to the fixture's clock itself, so later sends see the advanced time too.
    a.sendPaneUpdates(now += 100000);
    (void)drainAll(a);
    seeScreen();
  };
  const auto typesSent = [&] {
    std::vector<uint8_t> types;
    // Frames without a packet are left out, since they only move the cursor and bring the client
    // no effect.
    for (const SentEffect& e : sendAll()) {
      if (e.hasPacket) types.push_back(e.type);
    }
    return types;
  };
  const auto sound = static_cast<uint8_t>(EffectType::Sound);
  const auto bell = static_cast<uint8_t>(EffectType::Bell);

  skipScreens();
  // Added after the client caught up, this sound carries the newest generation. The screens
  // skipped before it must not count against it.
  ASSERT_TRUE(appendSound(pane.state, SoundEffect{}, 0, {}).ok);
  EXPECT_EQ(typesSent(), std::vector<uint8_t>{sound});

  // A sound that waited through skipped screens would play late: it goes.
  ASSERT_TRUE(appendSound(pane.state, SoundEffect{}, 0, {}).ok);
  skipScreens();
  // The bell is stamped after the skipped screens and the sound before them, so in the same send
  // the bell survives and the sound is dropped.
  ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  EXPECT_EQ(typesSent(), std::vector<uint8_t>{bell});
}

TEST_F(EffectSender, ASampledSoundWaitsForTheAckOfItsSlotsLastUse) {
  std::vector<int16_t> first(100, 1);
  std::vector<int16_t> second(100, 2);
  SoundEffect sound;
  sound.kind = SoundEffect::kSampled;
  // Slots are numbered from 1 in the effect and from 0 in the binding, so slot 4 is sampleSlots[3]
  // below.
  sound.parameterH = 4;
  sound.pcm = first;
  ASSERT_TRUE(appendSound(pane.state, sound, 1, a.clientIdentity).ok);
  sound.pcm = second;
  ASSERT_TRUE(appendSound(pane.state, sound, 1, a.clientIdentity).ok);

  (void)a.sendEffect(*bound, now);
  std::vector<PassFrame> frames = drainAll(a);
  // The samples have to reach the client before a sound can play them, so the first sound brings a
  // head for its slot.
  ASSERT_EQ(pane_test::countOf(frames, FrameKind::SampleHead), 1u);
  const std::vector<SentEffect> sent = effectsIn(frames, pane.state.paneIdentity);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lastSequence, 1u);  // the second sound reloads the slot: a batch of its own
  const SampleSlot& slot = bound->sampleSlots[3];
  EXPECT_TRUE(slot.valid);
  EXPECT_EQ(slot.lastUse, 1u);

  EXPECT_TRUE(send(3).empty());
  // The slot was last used by sequence 1. Reloading it earlier could replace samples the client
  // has yet to play, so further calls emit nothing until that sequence is acknowledged.
  EXPECT_EQ(bound->awaitedAck, 1u);
  // The last number in the pane's entry is the effect sequence being acknowledged.
  a.handleAck({0, 0, 0, {{bound->number, 0, 0, 1}}, true}, now);
  ASSERT_EQ(a.state, AttachmentState::Attached);
  (void)a.sendEffect(*bound, now);
  frames = drainAll(a);
  // The second sound has other samples, so the slot is loaded again with a new head, and its last
  // use moves on to sequence 2.
  EXPECT_EQ(pane_test::countOf(frames, FrameKind::SampleHead), 1u);
  ASSERT_EQ(effectsIn(frames, pane.state.paneIdentity).size(), 1u);
  EXPECT_EQ(bound->sampleSlots[3].lastUse, 2u);
}

TEST_F(EffectSender, AcksMoveTheReaderAndTrimTheLog) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  EXPECT_EQ(sendAll().size(), 3u);
  EffectLog& log = pane.state.effectLog;
  // Emitting frees nothing: the reader is still at 0 until an Ack moves it.
  EXPECT_EQ(log.slotsUsed, 3u);
  a.handleAck({0, 0, 0, {{bound->number, 0, 0, 2}}, true}, now);
  EXPECT_EQ(log.slotsUsed, 1u);
  EXPECT_EQ(log.trimmedThrough, 2u);
  // The same sequence again changes nothing.
  a.handleAck({0, 0, 0, {{bound->number, 0, 0, 2}}, true}, now);
  EXPECT_EQ(log.slotsUsed, 1u);
  EXPECT_EQ(a.state, AttachmentState::Attached);
  // A sequence never emitted fails the connection.
  a.handleAck({0, 0, 0, {{bound->number, 0, 0, 4}}, true}, now);
  // Only sequences 1 to 3 were emitted, so 4 cannot have been received.
  EXPECT_EQ(a.state, AttachmentState::Closing);
}

TEST_F(EffectSender, AnAckBehindTheReaderIsInvalid) {
  ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
  EXPECT_EQ(sendAll().size(), 1u);
  // Frees the reader's slot behind the attachment's back. Sequence 1 was really emitted, so the
  // lost reader is the only thing that can make the Ack invalid.
  pane.state.effectLog.findReader(a.attachmentIdentity())->state =
      static_cast<uint8_t>(EffectCursorSlot::State::Free);
  a.handleAck({0, 0, 0, {{bound->number, 0, 0, 1}}, true}, now);
  EXPECT_EQ(a.state, AttachmentState::Closing);
}

// An app attached to `table`, as one that leaves and one that comes back
// are, wanting `historyLines` lines of history.
std::unique_ptr<Attachment> attachedApp(AttachmentTable& table, uint32_t historyLines) {
  auto a = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1);
  a->state = AttachmentState::Attached;
  a->role = 0;
  a->mayDrive = 1;
  // Both attachments carry the identity the tests create their record with, so the second one
  // appears as the same client coming back.
  a->clientIdentity = {5, 5};
  // The attachment keeps a plain pointer, so the table has to outlive it. The tests declare the
  // table first, which destroys it last.
  a->attachmentTable = &table;
  a->connectionSerial = 1;
  a->historyLinesWanted = historyLines;
  return a;
}

// A client that comes back resumes its effects at a cursor within what its
// reader holds. One below the reader's cursor names effects it acknowledged
// (or that came before it), none it is owed: it goes on from the reader's
// cursor. One beyond what was emitted fails the connection.
TEST(ResumeEffects, AResumedPaneContinuesFromTheClientsCursor) {
  struct Case {
    const char* name;
    uint64_t cursor;
    bool ok;
    // The cursor the resumed binding starts from; it has no meaning when the resume fails.
    uint64_t resumedAt;
  };
  for (const Case c : {Case{"within the emitted effects", 2, true, 2}, Case{"below the acknowledged cursor", 0, true, 1},
                       Case{"at the acknowledged cursor", 1, true, 1}, Case{"beyond what was emitted", 4, false, 0}}) {
    AttachmentTable table;
    LivePane pane(1);
    pane.publish("x");
    constexpr uint32_t historyLines = 0;
    auto first = attachedApp(table, historyLines);
    first->attachmentRecord = table.createRecord({5, 5}, 0, "me", {1, 0}, 1, 0, true);
    AttachmentRecord* record = first->attachmentRecord;
    ASSERT_NE(record, nullptr);
    PaneBinding& bound = *first->binding(first->bindPane(pane.state));
    bound.effectsWanted = true;
    ClientFrameState::FrameRecord seen;
    seen.generation = pane.state.frameGeneration;
    bound.clientState->acked = seen;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(appendBell(pane.state, 1, {}).ok);
    for (int i = 0; i < 3; ++i) {
      (void)first->sendEffect(bound, 0);
      (void)drainAll(*first);
    }
    // The reader now stands at 1 while 3 effects were emitted, so a client's cursor can fall
    // below, at, between or beyond the two.
    first->handleAck({0, 0, 0, {{bound.number, 0, 0, 1}}, true}, 0);
    ASSERT_EQ(first->state, AttachmentState::Attached);
    first->fail(codeOf(FarewellCode::DeviceSleeps), {});  // the reader waits for the client

    auto second = attachedApp(table, historyLines);
    second->attachmentRecord = record;
    GreetPaneEntry entry;
    entry.paneIdentity = pane.state.paneIdentity;
    entry.effectCursor = c.cursor;
    // The false says that the client has no saved frame to resume from, which is why the pane must
    // be sent whole below.
    second->resumeEffects({&pane.state, entry, false, 0});
    std::string farewell;
    for (const PassFrame& f : drainAll(*second)) {
      if (f.kind == kind(FrameKind::Farewell)) farewell = decodeFarewell(f.payload).farewell.reason;
    }
    EXPECT_EQ(farewell, c.ok ? "" : "a resume effect cursor outside emitted batches") << c.name;
    if (!c.ok) continue;
    PaneBinding& resumed = second->paneBindings.back();
    EXPECT_EQ(resumed.effectCursor, c.resumedAt);
    EXPECT_TRUE(resumed.effectsWanted);
    // The client did not name a frame it holds: its pane goes whole first,
    // and its effects follow once that state was taken.
    EXPECT_TRUE(resumed.needsPaneState);
    // Takes the place of the full pane state being sent and acknowledged, since the effects stay
    // back until then.
    resumed.needsPaneState = false;
    resumed.clientState->acked = seen;
    std::vector<uint64_t> sequences;
    for (uint64_t i = c.resumedAt; i < 3; ++i) {
      (void)second->sendEffect(resumed, 0);
      for (const SentEffect& e : effectsIn(drainAll(*second), pane.state.paneIdentity)) sequences.push_back(e.sequence);
    }
    std::vector<uint64_t> owed;
    // A cursor of 2 leaves only sequence 3 owed. Cursors 0 and 1 both resume at 1 and leave 2 and
    // 3, so nothing acknowledged is sent twice.
    for (uint64_t s = c.resumedAt + 1; s <= 3; ++s) owed.push_back(s);
    EXPECT_EQ(sequences, owed);
  }
}


// A resumed pane whose saved cursor still fits the pane's history numbering
// gets the ranges the client listed, up to where its region stream stood,
// and the lines that followed.
TEST(ResumeEffects, HistoryRangesAreServedWhenTheSavedCursorStillFits) {
  struct Case {
    const char* name;
    bool savedCursor;
    uint32_t entryEpoch;
    uint64_t serialShift;  // the saved journal serial behind the pane's
    size_t rangeCount;
    bool served;
  };
  const Case cases[] = {
      {"the cursor fits", true, 1, 0, 1, true},
      {"no saved cursor", false, 1, 0, 1, false},
      {"another epoch named", true, 2, 0, 1, false},
      {"the journal moved on", true, 1, 1, 1, false},
      {"no range listed", true, 1, 0, 0, false},
      {"as many ranges as the limit", true, 1, 0, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentTable table;
    LivePane pane(1);
    RegionSource& region = pane.publishNumberedLines(300);
    // Starting above 0 lets the shifted case save serial 2, a real earlier value, instead of
    // wrapping below zero.
    region.journalSerial = 3;
    constexpr uint32_t historyLines = 1000;
    auto first = attachedApp(table, historyLines);
    first->attachmentRecord = table.createRecord({5, 5}, 0, "me", {1, 0}, 1, 0, true);
    AttachmentRecord* record = first->attachmentRecord;
    ASSERT_NE(record, nullptr);
    PaneBinding& bound = *first->binding(first->bindPane(pane.state));
    ClientFrameState::FrameRecord seen;
    seen.generation = pane.state.frameGeneration;
    seen.regionEpoch = 1;
    // Leaves 50 lines that the client never got from the stream, so the resume has to add them to
    // the ranges the client lists.
    seen.regionEndLine = region.endLine - 50;  // where its region stream stood
    seen.journalSerial = region.journalSerial - c.serialShift;
    bound.clientState->acked = seen;
    first->fail(codeOf(FarewellCode::DeviceSleeps), {});

    auto second = attachedApp(table, historyLines);
    second->attachmentRecord = record;
    GreetPaneEntry entry;
    entry.paneIdentity = pane.state.paneIdentity;
    entry.epoch = c.entryEpoch;
    // Builds separate ranges with a gap of one line between them, such as [0, 1) and [2, 3), so
    // that 64 entries remain 64 ranges.
    for (size_t i = 0; i < c.rangeCount; ++i) entry.ranges.push_back({i * 2, i * 2 + 1});
    // The listed range is cut off at B, the saved end line, and the lines from B onwards are added
    // on their own.
    if (c.rangeCount == 1) entry.ranges[0] = {10, region.endLine};  // reaches past the stream's position
    second->resumeEffects({&pane.state, entry, c.savedCursor, seen.generation});
    ASSERT_EQ(second->state, AttachmentState::Attached);
    PaneBinding& resumed = second->paneBindings.back();
    const std::vector<LineRange>& wanted = resumed.historyWanted.lists[0];
    if (!c.served) {
      EXPECT_TRUE(wanted.empty());
      continue;
    }
    // [10, B) and [B, end) meet: one range of everything from line 10.
    EXPECT_EQ(wanted, (std::vector<LineRange>{{10, region.endLine}}));
    // The stream's position comes from the saved cursor and not from the pane's current end, so
    // the binding keeps to what the client is known to have had.
    EXPECT_EQ(resumed.linesThrough, seen.regionEndLine);
    EXPECT_EQ(resumed.journalSerialSent, seen.journalSerial);
    // The history sender takes them up: one chunk of 256 lines from line 10.
    second->serveHistoryRanges(resumed);
    bool chunk = false;
    for (const PassFrame& f : drainAll(*second)) {
      if (f.kind != kind(FrameKind::RegionChunk)) continue;
      // A chunk starts with two 32-bit fields, the second being the epoch, followed by the first
      // line as 64 bits.
      ByteReader r(f.payload);
      (void)r.readU32();
      EXPECT_EQ(r.readU32(), 1u);
      if (r.readU64() == 10) chunk = true;
    }
    EXPECT_TRUE(chunk);
  }
}

// A pane resumed at the frame its client kept, whose client names the lines
// it holds by another numbering than the pane's (a kept screen carries epoch
// 0), has its history restarted at the first pass, with nothing else to force
// it: the client gets the pane's RegionReset and then its lines.
TEST(ResumeEffects, AResumedPaneOfAnotherNumberingRestartsItsHistoryAtOnce) {
  struct Case {
    const char* name;
    uint32_t entryEpoch;
    bool reset;
  };
  const Case cases[] = {
      {"a kept screen's epoch 0", 0, true},
      {"an older epoch", 7, true},
      {"the pane's own epoch", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentTable table;
    LivePane pane(1);
    RegionSource& region = pane.publishNumberedLines(300);
    constexpr uint32_t historyLines = 1000;
    auto first = attachedApp(table, historyLines);
    first->attachmentRecord = table.createRecord({5, 5}, 0, "me", {1, 0}, 1, 0, true);
    AttachmentRecord* record = first->attachmentRecord;
    ASSERT_NE(record, nullptr);
    PaneBinding& bound = *first->binding(first->bindPane(pane.state));
    ClientFrameState::FrameRecord seen;
    seen.generation = pane.state.frameGeneration;
    seen.regionEpoch = 1;
    // The saved position is already the pane's end and the generation is current, so a difference
    // in epoch is the only thing left that could force a reset.
    seen.regionEndLine = region.endLine;
    bound.clientState->acked = seen;
    bound.clientState->sentGeneration = seen.generation;
    first->fail(codeOf(FarewellCode::DeviceSleeps), {});

    auto second = attachedApp(table, historyLines);
    second->attachmentRecord = record;
    GreetPaneEntry entry;
    entry.paneIdentity = pane.state.paneIdentity;
    // The pane's epoch is 1. Both 0 and 7 have to cause a reset, so what counts is that the epochs
    // differ, not which is larger.
    entry.epoch = c.entryEpoch;
    second->resumeEffects({&pane.state, entry, true, seen.generation});
    ASSERT_EQ(second->state, AttachmentState::Attached);
    PaneBinding& resumed = second->paneBindings.back();
    ASSERT_FALSE(resumed.needsPaneState) << "resumed at its frame, no checkpoint is on its way";
    (void)drainAll(*second);

    const uint64_t now = 1'000'000;
    (void)second->runSenders(resumed, now);
    second->serveRegionUpdate(resumed, now);
    bool reset = false;
    // Counts the frames that carry history, not the lines in them; one is enough to show that the
    // history moves.
    uint64_t lines = 0;
    for (const PassFrame& f : drainAll(*second)) {
      ByteReader r(f.payload);
      if (f.kind == kind(FrameKind::RegionReset)) {
        reset = true;
        // The reset names the pane's numbering, and the frames that carry lines have to use that
        // same epoch, or the client could not place them.
        EXPECT_EQ(r.readU32(), region.epoch);
      } else if (f.kind == kind(FrameKind::RegionPatch)) {
        EXPECT_EQ(r.readU32(), region.epoch);
        ++lines;
      } else if (f.kind == kind(FrameKind::RegionChunk)) {
        (void)r.readU32();
        EXPECT_EQ(r.readU32(), region.epoch);
        ++lines;
      }
    }
    EXPECT_EQ(reset, c.reset);
    // The binding ends on the pane's epoch with or without a reset, so later passes have no cause
    // to restart the history again.
    EXPECT_EQ(resumed.regionEpoch, region.epoch);
    EXPECT_GT(lines, 0u) << "the history did not move";
  }
}

}  // namespace
}  // namespace talvenrik
