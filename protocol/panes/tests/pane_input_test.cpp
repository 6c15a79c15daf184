/*
 * These tests drive one pane's input path through applyClientInput, abortPaste, setInputFocus and
 * drainInput, then compare the verdicts, the deliveries recorded by an encoder or sink, and the
 * bookkeeping left behind. An accepted item goes out at once or waits in the queue, depending on
 * the status the encoder answers, and the tests switch that status to build up a backlog before
 * releasing it. The queue and the receipts together decide whether a resent sequence is new, so
 * most tests end by checking that the two still agree. The last part breaks valid states on
 * purpose and then runs seeded random input through the same checks.
 */
#include "protocol/panes/pane_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/panes/pane_state.h"
#include "protocol/panes/tests/fake_input_encoder.h"
#include "pty/pty_input_encoder.h"

namespace talvenrik {
namespace {

using testing::FakeInputEncoder;
using testing::id;
using testing::kFlushingInterrupt;
using testing::kKeepingInterrupt;

ProtocolValue text(std::string bytes) {
  ProtocolValue value;
  value.value = std::move(bytes);
  return value;
}

// Only the physical key is set; the other record fields keep their defaults, which is enough for
// the fake encoder to show codes 4 and 5 as "k4k5".
ProtocolValue keys(std::vector<uint32_t> codes) {
  std::vector<KeyRecord> records;
  for (uint32_t code : codes) records.push_back(KeyRecord{.physicalKey = code});
  ProtocolValue value;
  value.value = std::move(records);
  return value;
}

ProtocolValue pointers(size_t count) {
  ProtocolValue value;
  value.value = std::vector<MouseRecord>(count);
  return value;
}

// The offset is where these bytes start within the whole paste, not within the piece. After "abcd"
// at 0, the exact continuation starts at 4. A nonzero final closes the paste, even when the piece
// carries no bytes.
ProtocolValue piece(std::string bytes, uint64_t offset, uint8_t final) {
  ProtocolValue value;
  value.value = PastePieceValue{std::move(bytes), offset, final};
  return value;
}

std::string interrupt(uint8_t signal) { return std::string(1, static_cast<char>(signal)); }

// A pane with a fake encoder; client n sends through attachment 100 + n.
struct Pane {
  FakeInputEncoder encoder;
  PaneState state;

  Pane() { state.encoder = &encoder; }
  // The state points at the encoder inside the same object, so a copied pane would go on
  // delivering into the encoder of the pane it was copied from.
  Pane(const Pane&) = delete;

  // Client and attachment are separate identities: sequences are counted per client, while
  // withdrawing items and continuing a paste depend on the attachment. A test that needs a
  // mismatched pair calls applyClientInput directly.
  InputVerdict send(uint64_t client, uint64_t sequence, ProtocolValue value, uint64_t now = 1000) {
    return applyClientInput(state, id(client), sequence, std::move(value), now, id(100 + client));
  }
  void abort(uint64_t client, uint64_t sequence, uint64_t now = 1000) {
    abortPaste(state, id(client), id(100 + client), sequence, now);
  }
  // The queue is checked against the receipts, because an item still waiting must not already
  // count as taken. The receipts are checked against the flush serial, because no flush record may
  // carry a serial the pane has not reached.
  [[nodiscard]] bool consistent() const {
    return state.queue.isConsistent(state.receipts) && state.receipts.isConsistent(state.flushSerial);
  }
};

TEST(PaneInput, EachInputIsTakenOnceWhereverItWas) {
  Pane pane;
  // delivered: the receipt knows it
  EXPECT_EQ(pane.send(1, 1, text("a")), InputVerdict::Taken);
  EXPECT_EQ(pane.send(1, 1, text("a")), InputVerdict::AlreadyTaken);
  EXPECT_EQ(pane.state.receipts.highestTaken(id(1)).value, 1u);
  // still queued: the queue knows it
  pane.encoder.blockOrdinary = true;
  EXPECT_EQ(pane.send(1, 2, text("b")), InputVerdict::Taken);
  EXPECT_EQ(pane.send(1, 2, text("b")), InputVerdict::AlreadyTaken);
  // delivered early, ahead of that queued typing: not yet in the receipt,
  // but the early deliveries know it
  EXPECT_EQ(pane.send(1, 3, text(interrupt(kKeepingInterrupt))), InputVerdict::Taken);
  EXPECT_EQ(pane.encoder.delivered(), "a \x1c");
  EXPECT_TRUE(pane.encoder.deliveries.back().priority);
  ASSERT_EQ(pane.state.queue.early.size(), 1u);
  // The receipt stays at 1 although 3 went out, because 2 is still queued and a receipt of 3 would
  // cover it as well. The early list remembers 3 until the gap closes.
  EXPECT_EQ(pane.state.receipts.highestTaken(id(1)).value, 1u);
  EXPECT_EQ(pane.send(1, 3, text(interrupt(kKeepingInterrupt))), InputVerdict::AlreadyTaken);
  EXPECT_TRUE(pane.consistent());

  // Once the typing before it went, the interrupt counts as taken too.
  pane.encoder.blockOrdinary = false;
  pane.state.drainInput(1100);
  EXPECT_EQ(pane.encoder.delivered(), "a \x1c b");
  EXPECT_TRUE(pane.state.queue.early.empty());
  // Delivering 2 removes the last thing holding 3 back, so the receipt moves from 1 straight to 3
  // and the early entry is dropped.
  EXPECT_EQ(pane.state.receipts.highestTaken(id(1)).value, 3u);
  EXPECT_EQ(pane.send(1, 2, text("b")), InputVerdict::AlreadyTaken);
  // An interrupt is delivered but not counted as typed input.
  EXPECT_EQ(pane.state.queue.deliveredInputs, 2u);
  EXPECT_TRUE(pane.consistent());
}

// Four items from three clients wait when client 1 sends its interrupt. The flush empties the
// queue for the whole pane, not just for the sender, and raises the receipts of the other clients
// past input that was never delivered.
TEST(PaneInput, AFlushingInterruptOvertakesAndDiscardsQueuedTyping) {
  Pane pane;
  pane.encoder.answer = SinkStatus::NotNow;
  ASSERT_EQ(pane.send(1, 5, text("ls")), InputVerdict::Taken);
  ASSERT_EQ(pane.send(1, 6, text("-l")), InputVerdict::Taken);
  ASSERT_EQ(pane.send(2, 9, text("rm")), InputVerdict::Taken);
  ASSERT_EQ(pane.send(3, 4, piece("pasted", 0, 0)), InputVerdict::Taken);
  pane.encoder.answer = SinkStatus::Written;
  ASSERT_EQ(pane.send(1, 7, text(interrupt(kFlushingInterrupt)), 2000), InputVerdict::Taken);

  EXPECT_EQ(pane.encoder.delivered(), interrupt(kFlushingInterrupt));
  ASSERT_EQ(pane.encoder.deliveries.size(), 1u);
  // the paste it cut off is closed for its client
  ASSERT_EQ(pane.encoder.deliveries[0].targets.size(), 1u);
  EXPECT_EQ(pane.encoder.deliveries[0].targets[0], (ClientIdentity{3, 0}));
  EXPECT_TRUE(pane.state.queue.items.empty());
  EXPECT_TRUE(pane.state.queue.pastes.empty());
  EXPECT_EQ(pane.state.queue.queuedCost, 0u);

  // One flush record per client whose highest rose, each with its own serial.
  EXPECT_EQ(pane.state.flushSerial, 3u);
  const InputReceipt* second = pane.state.receipts.find(id(2));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->flushes.size(), 1u);
  // Client 2 had nothing taken before, so its record runs from 0 to the discarded 9. The record is
  // what separates sequences lost to a flush from sequences that were really delivered.
  EXPECT_EQ(second->flushes[0].previousHighest, 0u);
  EXPECT_EQ(second->flushes[0].discarded, 9u);
  EXPECT_EQ(pane.state.receipts.highestTaken(id(1)).value, 7u);
  EXPECT_EQ(pane.state.receipts.highestTaken(id(3)).value, 4u);

  // Later copies of what was discarded count as taken; new typing goes.
  EXPECT_EQ(pane.send(2, 9, text("rm")), InputVerdict::AlreadyTaken);
  EXPECT_EQ(pane.send(1, 6, text("-l")), InputVerdict::AlreadyTaken);
  // The piece continues at offset 6, right after "pasted", and would be new if the paste were
  // still open. The flush put client 3's receipt at 4, so the rest of that paste counts as taken
  // instead of starting a stray one.
  EXPECT_EQ(pane.send(3, 4, piece("pasted", 6, 1)), InputVerdict::AlreadyTaken);
  EXPECT_EQ(pane.send(2, 10, text("echo")), InputVerdict::Taken);
  EXPECT_EQ(pane.encoder.deliveries.back().what, "echo");
  EXPECT_TRUE(pane.consistent());
}

TEST(PaneInput, BoundsRefuseOrdinaryInputWhileAnInterruptStillEnters) {
  Pane pane;
  pane.encoder.answer = SinkStatus::NotNow;
  for (uint64_t n = 1; n <= kMaxOrdinaryItems; ++n) ASSERT_EQ(pane.send(1, n, text("a")), InputVerdict::Taken);
  EXPECT_EQ(pane.send(1, 5000, text("a")), InputVerdict::Refused);
  // Client 2 has nothing queued and is refused all the same: the item bound belongs to the pane
  // and is shared by its clients.
  EXPECT_EQ(pane.send(2, 1, keys({4})), InputVerdict::Refused);
  EXPECT_EQ(pane.send(1, 5001, text(interrupt(kKeepingInterrupt))), InputVerdict::Taken);
  EXPECT_EQ(pane.state.queue.items.size(), kMaxOrdinaryItems + 1);
  EXPECT_TRUE(pane.state.queue.items.front().priority);
  EXPECT_TRUE(pane.consistent());

  // The cost bound: what fits exactly enters, one more unit does not.
  Pane costly;
  costly.encoder.answer = SinkStatus::NotNow;
  for (uint64_t n = 1; n <= 8; ++n) ASSERT_EQ(costly.send(1, n, text(std::string(65535, 'x'))), InputVerdict::Taken);
  // Plain text costs one unit per byte. Eight items of 65535 bytes cost 524280, and the ninth is
  // sized to fill exactly what remains, so the next single byte is the first to go over.
  ASSERT_EQ(costly.send(1, 9, text(std::string(kMaxOrdinaryCost - 8 * 65535, 'y'))), InputVerdict::Taken);
  EXPECT_EQ(costly.state.queue.queuedCost, kMaxOrdinaryCost);
  EXPECT_EQ(costly.send(1, 10, text("z")), InputVerdict::Refused);
  // Interrupts have a budget of their own.
  EXPECT_EQ(costly.send(1, 11, text(interrupt(kKeepingInterrupt) + std::string(4095, 'q'))), InputVerdict::Taken);
  EXPECT_EQ(costly.send(1, 12, text(interrupt(kKeepingInterrupt))), InputVerdict::Refused);
  EXPECT_TRUE(costly.consistent());
}

TEST(PaneInput, TheSixtyFifthConcurrentPasteIsRefused) {
  Pane pane;
  // The pieces are delivered at once, yet each paste keeps its record because no final piece has
  // come. What runs out here is the number of open pastes, not room in the queue.
  for (uint64_t client = 1; client <= kMaxPasteRecords; ++client) {
    ASSERT_EQ(pane.send(client, 1, piece("ab", 0, 0)), InputVerdict::Taken);
  }
  EXPECT_EQ(pane.send(kMaxPasteRecords + 1, 1, piece("ab", 0, 0)), InputVerdict::Refused);
  // Finishing one makes room.
  ASSERT_EQ(pane.send(1, 1, piece("", 2, 1)), InputVerdict::Taken);
  EXPECT_EQ(pane.send(kMaxPasteRecords + 1, 1, piece("ab", 0, 0)), InputVerdict::Taken);
  EXPECT_TRUE(pane.consistent());
}

TEST(PaneInput, PastePiecesAreTrimmedJoinedAndCheckedForGaps) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t offset;
    uint8_t final;
    InputVerdict verdict;
    const char* delivered;  // after "p:abcd"
  };
  // Four bytes are already in when each case runs. "cdef" at 2 covers bytes 2 to 5, so its first
  // two are cut and "ef" goes on. "gh" at 6 would leave 4 and 5 missing. "bc" at 1 ends at 3 and
  // brings nothing, while "cd" at 2 also brings no bytes but still carries the close, shown as
  // "|".
  const Case cases[] = {
      {"overlap trimmed", "cdef", 2, 0, InputVerdict::Taken, "p:abcd p:ef"},
      {"exact continuation", "ef", 4, 1, InputVerdict::Taken, "p:abcd p:ef|"},
      {"gap", "gh", 6, 0, InputVerdict::PasteGap, "p:abcd"},
      {"nothing new", "bc", 1, 0, InputVerdict::AlreadyTaken, "p:abcd"},
      {"repeated bytes closing the paste", "cd", 2, 1, InputVerdict::Taken, "p:abcd p:|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pane pane;
    ASSERT_EQ(pane.send(1, 3, piece("abcd", 0, 0)), InputVerdict::Taken);
    EXPECT_EQ(pane.send(1, 3, piece(c.bytes, c.offset, c.final)), c.verdict);
    EXPECT_EQ(pane.encoder.delivered(), c.delivered);
    EXPECT_TRUE(pane.consistent());
  }

  Pane pane;
  ASSERT_EQ(pane.send(1, 3, piece("ab", 0, 1)), InputVerdict::Taken);
  EXPECT_EQ(pane.send(1, 3, piece("ab", 0, 1)), InputVerdict::AlreadyTaken);  // a repeated final piece
  EXPECT_EQ(pane.state.queue.deliveredInputs, 1u);
  // Another connection may not continue a paste it did not start.
  Pane other;
  ASSERT_EQ(other.send(1, 3, piece("ab", 0, 0)), InputVerdict::Taken);
  // The sequence and offset are right, but the paste was opened through attachment 101 and this
  // piece arrives through 999, so it is refused rather than joined on.
  EXPECT_EQ(applyClientInput(other.state, id(1), 3, piece("cd", 2, 1), 1, id(999)), InputVerdict::Refused);
}

TEST(PaneInput, AClientsInputWaitsBehindItsOpenPasteWhileOthersPass) {
  Pane pane;
  ASSERT_EQ(pane.send(1, 1, piece("one", 0, 0)), InputVerdict::Taken);
  // The text is taken but held, since delivering it now would put typed bytes in the middle of the
  // client's own paste. Client 2 has no open paste and is not held up.
  ASSERT_EQ(pane.send(1, 2, text("after")), InputVerdict::Taken);
  ASSERT_EQ(pane.send(2, 1, text("other")), InputVerdict::Taken);
  EXPECT_EQ(pane.encoder.delivered(), "p:one other");
  ASSERT_EQ(pane.send(1, 1, piece("two", 3, 1)), InputVerdict::Taken);
  // The closing piece releases the held text within the same call; no separate drain is needed.
  EXPECT_EQ(pane.encoder.delivered(), "p:one other p:two| after");
  EXPECT_EQ(pane.state.receipts.highestTaken(id(1)).value, 2u);
  EXPECT_TRUE(pane.consistent());
}

TEST(PaneInput, AnInterruptDuringAPasteDoesNotCountTheRestOfThePasteAsTaken) {
  // The terminal keeps its input on a signal, so nothing is flushed: the
  // paste must still finish, and the client's later typing must still go.
  Pane pane;
  ASSERT_EQ(pane.send(1, 5, piece("first", 0, 0)), InputVerdict::Taken);
  ASSERT_EQ(pane.send(1, 6, text(interrupt(kKeepingInterrupt))), InputVerdict::Taken);
  EXPECT_TRUE(pane.consistent());
  // The interrupt numbered 6 has already gone out while paste 5 is open. Had the receipt risen to
  // 6, this piece would come back as AlreadyTaken and the paste would never close.
  EXPECT_EQ(pane.send(1, 5, piece("last", 5, 1)), InputVerdict::Taken);
  EXPECT_EQ(pane.send(1, 7, text("typed")), InputVerdict::Taken);
  EXPECT_EQ(pane.encoder.delivered(), "p:first \x1c p:last| typed");
  EXPECT_EQ(pane.state.receipts.highestTaken(id(1)).value, 7u);
  EXPECT_TRUE(pane.consistent());
}

TEST(PaneInput, AbortingAPasteReplacesItsQueuedPiecesByOneMarker) {
  Pane pane;
  ASSERT_EQ(pane.send(1, 2, piece("ab", 0, 0)), InputVerdict::Taken);
  pane.encoder.answer = SinkStatus::NotNow;
  ASSERT_EQ(pane.send(1, 2, piece("cd", 2, 0)), InputVerdict::Taken);
  ASSERT_EQ(pane.send(1, 2, piece("ef", 4, 0)), InputVerdict::Taken);
  ASSERT_EQ(pane.send(1, 3, text("next")), InputVerdict::Taken);
  pane.abort(1, 2);
  ASSERT_EQ(pane.state.queue.items.size(), 2u);
  // The pieces "cd" and "ef" are gone along with their cost. What is left is four bytes of "next"
  // and a marker that costs the piece overhead alone.
  EXPECT_EQ(pane.state.queue.queuedCost, 4 + kPastePieceOverhead);
  EXPECT_TRUE(pane.consistent());
  pane.encoder.answer = SinkStatus::Written;
  pane.state.drainInput(2000);
  // The marker, shown as "p:!", keeps its place ahead of "next", so the paste whose "ab" already
  // went out is ended before the client's later typing arrives.
  EXPECT_EQ(pane.encoder.delivered(), "p:ab p:! next");
  EXPECT_EQ(pane.state.queue.deliveredInputs, 1u);  // "next"; an abort is no input
  EXPECT_EQ(pane.send(1, 2, piece("gh", 2, 1)), InputVerdict::AlreadyTaken);
  EXPECT_TRUE(pane.consistent());

  // Aborts that find nothing to abort change nothing.
  Pane idle;
  ASSERT_EQ(idle.send(1, 4, text("x")), InputVerdict::Taken);
  idle.abort(1, 4);  // already taken
  idle.abort(1, 3);  // below what was taken
  EXPECT_TRUE(idle.state.queue.pastes.empty());
  EXPECT_EQ(idle.encoder.delivered(), "x");
}

TEST(PaneInput, AnAttachmentWhoseInputIsRefusedLosesAllItsQueuedItems) {
  Pane pane;
  pane.encoder.answer = SinkStatus::NotNow;
  ASSERT_EQ(pane.send(1, 1, text("a")), InputVerdict::Taken);
  ASSERT_EQ(pane.send(2, 1, text("b")), InputVerdict::Taken);
  ASSERT_EQ(pane.send(1, 2, piece("c", 0, 0)), InputVerdict::Taken);
  pane.encoder.answer = SinkStatus::Written;
  pane.encoder.refusedOwner = id(101);
  pane.state.drainInput(2000);
  // The refusal costs attachment 101 both its text and its queued paste, including the paste
  // record. Client 2's item, queued between them, still goes out in the same drain.
  EXPECT_EQ(pane.encoder.delivered(), "b");
  // Two items were withdrawn, but the encoder is asked to repair the attachment once.
  ASSERT_EQ(pane.encoder.repaired.size(), 1u);
  EXPECT_EQ(pane.encoder.repaired[0], id(101));
  EXPECT_TRUE(pane.state.queue.pastes.empty());
  EXPECT_EQ(pane.state.queue.queuedCost, 0u);
  EXPECT_TRUE(pane.consistent());
}

TEST(PaneInput, InputClosedForGoodRefusesEverythingAfter) {
  Pane pane;
  pane.encoder.answer = SinkStatus::NotNow;
  ASSERT_EQ(pane.send(1, 1, text("a")), InputVerdict::Taken);
  pane.encoder.answer = SinkStatus::Failed;
  // Unlike NotNow, which leaves items waiting, Failed closes the pane's input and drops the queue.
  // After that even a flushing interrupt is refused and a focus change queues nothing.
  pane.state.drainInput(2000);
  EXPECT_TRUE(pane.state.queue.inputClosed);
  EXPECT_TRUE(pane.state.queue.items.empty());
  EXPECT_EQ(pane.send(1, 2, text("b")), InputVerdict::Refused);
  EXPECT_EQ(pane.send(1, 3, text(interrupt(kFlushingInterrupt))), InputVerdict::Refused);
  pane.state.setInputFocus(id(101), true, false);
  EXPECT_TRUE(pane.state.queue.items.empty());
  EXPECT_TRUE(pane.consistent());
}

TEST(PaneInput, FocusIsReportedOnlyWhenThePaneGainsItsFirstOrLosesItsLastOwner) {
  Pane pane;
  pane.state.setInputFocus(id(101), true, false);
  pane.state.setInputFocus(id(102), true, true);  // a second focusing attachment: no item
  pane.state.setInputFocus(id(102), true, true);  // already an owner
  EXPECT_EQ(pane.state.focusGrants, 1u);
  // Two attachments own focus, but only 102 passed true as the third argument, and its repeated
  // call adds no second entry.
  EXPECT_EQ(pane.state.activeFocusOwners.size(), 1u);
  // Attachment 102 still owns focus, so nothing is reported here; the report waits until the last
  // owner leaves.
  pane.state.setInputFocus(id(101), false, false);
  EXPECT_EQ(pane.encoder.delivered(), "focus1");
  pane.state.setInputFocus(id(102), false, true);
  EXPECT_EQ(pane.encoder.delivered(), "focus1 focus0");
  pane.state.setInputFocus(id(103), false, false);  // never an owner
  EXPECT_EQ(pane.encoder.deliveries.size(), 2u);
  EXPECT_EQ(pane.state.queue.deliveredInputs, 0u);
}

TEST(PaneInput, AFocusReportTheEncoderRefusesIsDroppedNotOfferedForever) {
  Pane pane;
  pane.encoder.answer = SinkStatus::Refused;
  pane.state.setInputFocus(id(101), true, false);
  EXPECT_TRUE(pane.state.queue.items.empty());
  EXPECT_EQ(pane.state.queue.queuedCost, 0u);
}

TEST(PaneInput, ItemsWaitWithoutAnEncoderAndGoOnceOneIsInstalled) {
  Pane pane;
  pane.state.encoder = nullptr;
  ASSERT_EQ(pane.send(1, 1, keys({4, 5})), InputVerdict::Taken);
  ASSERT_EQ(pane.send(1, 2, pointers(2)), InputVerdict::Taken);
  // Two key records and two pointer records cost 64 units apiece as items, so records are charged
  // differently from text, which costs one unit per byte.
  EXPECT_EQ(pane.state.queue.queuedCost, 64u + 64u);
  pane.state.encoder = &pane.encoder;
  pane.state.frameGeneration = 41;
  pane.state.drainInput(3000);
  EXPECT_EQ(pane.encoder.delivered(), "k4k5 m2");
  // Input delivered while generation 41 is current can show up in the next one at the earliest,
  // hence 42. The generation therefore has to be set before the drain.
  EXPECT_EQ(pane.state.inputEchoGeneration, 42u);
  EXPECT_EQ(pane.state.queue.deliveredInputs, 1u);  // pointer input is not counted
  // This is the time of the drain, not the 1000 at which the items were sent.
  EXPECT_EQ(pane.state.latestInputMicros, 3000u);
}

// The real encoder behind the queue: the records lent to it for the signal
// check come back whole, so what is queued and later written is the key.
class RecordingSink final : public PtyInputSink {
 public:
  std::string written;
  SinkStatus answer = SinkStatus::Written;
  SinkStatus writeText(InputKey, ClientIdentity, const PasteState&, std::span<const uint8_t> bytes) override {
    return write(bytes);
  }
  SinkStatus writeKeyed(InputKey, ClientIdentity, std::span<const uint8_t> bytes) override { return write(bytes); }
  uint64_t queuedBytes(InputKey) override { return 0; }
  void repairPasteDelimiter(InputKey, std::span<const uint8_t>) override {}
  // The queue's choice between ordinary and overtaking input rests on this answer. The flushing
  // character counts anywhere in the bytes; anything else, the keeping interrupt included, is
  // reported as no signal.
  uint32_t signalEffect(std::span<const uint8_t> bytes) override {
    return std::find(bytes.begin(), bytes.end(), kFlushingInterrupt) != bytes.end() ? kSignalFlushesInput : kNoSignal;
  }

 private:
  SinkStatus write(std::span<const uint8_t> bytes) {
    // Nothing is recorded unless the write is accepted, so an item offered again after NotNow
    // shows up once in the written bytes.
    if (answer != SinkStatus::Written) return answer;
    written.append(bytes.begin(), bytes.end());
    return SinkStatus::Written;
  }
};

TEST(PaneInput, TheRealEncoderWritesWhatWasQueued) {
  RecordingSink sink;
  PtyInputEncoder encoder(nullptr, &sink);
  PaneState pane;
  pane.encoder = &encoder;
  const auto letter = [](uint32_t physical, char character) {
    const KeyRecord key{.physicalKey = physical, .unshiftedCodePoint = character, .shiftedCodePoint = character};
    ProtocolValue value;
    value.value = std::vector<KeyRecord>{key};
    return value;
  };
  sink.answer = SinkStatus::NotNow;
  ASSERT_EQ(applyClientInput(pane, id(1), 1, letter(kPhysicalLetterA, 'a'), 1, id(101)), InputVerdict::Taken);
  ASSERT_EQ(applyClientInput(pane, id(1), 2, piece("pasted", 0, 1), 1, id(101)), InputVerdict::Taken);
  sink.answer = SinkStatus::Written;
  pane.drainInput(2);
  // The key and the paste were both turned away at first and are written in order once the sink
  // accepts. The "a" comes from the code points in the key record, so it would be lost if the
  // record did not come back intact.
  EXPECT_EQ(sink.written, "apasted");
  // A control key whose bytes hold the interrupt character overtakes and
  // flushes what waits.
  sink.answer = SinkStatus::NotNow;
  ASSERT_EQ(applyClientInput(pane, id(1), 3, text("queued"), 3, id(101)), InputVerdict::Taken);
  sink.answer = SinkStatus::Written;
  ASSERT_EQ(applyClientInput(pane, id(1), 4, text(interrupt(kFlushingInterrupt)), 4, id(101)), InputVerdict::Taken);
  EXPECT_EQ(sink.written, "apasted\x03");
  EXPECT_TRUE(pane.queue.items.empty());
  EXPECT_EQ(pane.receipts.highestTaken(id(1)).value, 4u);
}

TEST(InputReceipts, ANewClientEvictsTheLeastRecentlyUsedReceipt) {
  InputReceiptTable table;
  for (uint64_t client = 1; client <= InputReceiptTable::kCapacity; ++client) table.recordTaken(id(client), 1, 10);
  table.recordTaken(id(1), 2, 20);  // client 1 is used again; client 2 is now the oldest
  table.recordTaken(id(500), 1, 30);
  EXPECT_EQ(table.receipts.size(), InputReceiptTable::kCapacity);
  // Eviction makes client 2 unknown, which is different from a highest of zero: found tells the
  // two apart.
  EXPECT_FALSE(table.highestTaken(id(2)).found);
  EXPECT_EQ(table.highestTaken(id(1)).value, 2u);
  EXPECT_TRUE(table.highestTaken(id(500)).found);
  EXPECT_TRUE(table.isConsistent(0));
}

TEST(InputReceipts, SettlingForgetsTakesOlderThanTheWindow) {
  InputReceiptTable table;
  table.recordTaken(id(1), 1, 100);
  table.recordTaken(id(1), 2, 130);
  table.recordTaken(id(1), 3, 200);
  table.recordTaken(id(2), 7, 90);
  // The earliest take still logged is client 2's at 90, and 90 plus the window of 50 gives 140.
  EXPECT_EQ(table.nextSettleDeadline(50).value, 140u);
  // The cutoff is 180 - 50 = 130, and a take exactly on it is dropped as well. Client 1 loses the
  // takes at 100 and 130, so its floor becomes 2 and only the one at 200 stays; client 2 keeps a
  // floor of 7 and an empty log.
  table.settle(180, 50);
  const InputReceipt* first = table.find(id(1));
  EXPECT_EQ(first->floor, 2u);
  ASSERT_EQ(first->log.size(), 1u);
  EXPECT_EQ(table.find(id(2))->floor, 7u);
  EXPECT_TRUE(table.find(id(2))->log.empty());
  EXPECT_EQ(table.nextSettleDeadline(50).value, 250u);
  // Adding 200 to the largest window would wrap round to 199, a deadline long past. The sum stops
  // at the maximum instead.
  EXPECT_EQ(table.nextSettleDeadline(UINT64_MAX).value, UINT64_MAX);
  // The window is longer than the time itself, so 10 - 50 must not wrap into a huge cutoff that
  // would clear the log.
  table.settle(10, 50);  // a time before the takes drops nothing
  EXPECT_EQ(first->log.size(), 1u);
  table.settle(1000, 50);
  EXPECT_FALSE(table.nextSettleDeadline(50).found);
  EXPECT_TRUE(table.isConsistent(0));

  // A full log keeps its latest 64 takes; the dropped time moves on.
  InputReceiptTable busy;
  for (uint64_t n = 1; n <= 70; ++n) busy.recordTaken(id(1), n, n);
  ASSERT_EQ(busy.find(id(1))->log.size(), InputReceipt::kMaxLog);
  // Of 70 takes the log holds 64, so 1 to 6 fall out and 7 becomes the oldest.
  EXPECT_EQ(busy.find(id(1))->log.front().sequence, 7u);
  EXPECT_EQ(busy.find(id(1))->log.front().time, 7u);
  EXPECT_TRUE(busy.isConsistent(0));
}

TEST(PaneInputConsistency, BrokenStatesAreRefused) {
  using Mutation = void (*)(PaneState&);
  struct Case {
    const char* name;
    Mutation mutate;
  };
  // The mutations rely on the queue built below: text 10, text 20, the paste piece 25 and, at the
  // back, a focus item without a sequence. Setting the first item to 30 makes the order fall to
  // 20, and a receipt of 40 covers everything client 1 has waiting. Client 2 has nothing queued,
  // so nothing could be holding back an early delivery of its 9.
  const Case cases[] = {
      {"cost out of step", [](PaneState& p) { p.queue.queuedCost += 1; }},
      {"closed with items", [](PaneState& p) { p.queue.inputClosed = true; }},
      {"priority after ordinary", [](PaneState& p) { p.queue.items.back().priority = true; }},
      {"item at or below the receipt", [](PaneState& p) { p.receipts.recordTaken(id(1), 40, 5); }},
      {"piece without a record", [](PaneState& p) { p.queue.pastes.clear(); }},
      {"gap in a paste", [](PaneState& p) { p.queue.pastes[0].delivered = 1; }},
      {"sequences fall", [](PaneState& p) { p.queue.items[0].sequence = 30; }},
      {"early delivery not held back", [](PaneState& p) { p.queue.early.push_back({id(2), 9, 1}); }},
      {"focus item with a sequence", [](PaneState& p) { p.queue.items.back().sequence = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pane pane;
    pane.encoder.answer = SinkStatus::NotNow;
    ASSERT_EQ(pane.send(1, 10, text("a")), InputVerdict::Taken);
    ASSERT_EQ(pane.send(1, 20, text("b")), InputVerdict::Taken);
    // Sequence 15 was never sent, but 20 is already queued, and a client's number below its
    // highest counts as taken.
    ASSERT_EQ(pane.send(1, 15, piece("xy", 0, 0)), InputVerdict::AlreadyTaken);
    ASSERT_EQ(pane.send(1, 25, piece("xy", 0, 0)), InputVerdict::Taken);
    pane.state.setInputFocus(id(101), true, false);
    // The state must pass before it is broken; otherwise the failure below would not show that the
    // mutation caused it.
    ASSERT_TRUE(pane.consistent());
    c.mutate(pane.state);
    EXPECT_FALSE(pane.consistent());
  }

  PaneState receipts;
  receipts.receipts.recordTaken(id(1), 5, 1);
  ASSERT_TRUE(receipts.receipts.isConsistent(0));
  // The floor would lie above 5, the highest sequence taken. It goes back to 0 afterwards so that
  // the flush record is the only thing wrong in the next check.
  receipts.receipts.receipts[0].floor = 6;
  EXPECT_FALSE(receipts.receipts.isConsistent(0));
  receipts.receipts.receipts[0].floor = 0;
  receipts.receipts.receipts[0].flushes.push_back({0, 5, 1});
  EXPECT_FALSE(receipts.receipts.isConsistent(0));  // a serial the pane never issued
  EXPECT_TRUE(receipts.receipts.isConsistent(1));
}

// Random input from a few clients, numbered mostly in order with resends
// and jumps back, some sent through a second connection, with the encoder
// blocking, refusing and failing at random: after every step the queue and
// the receipts must still pass the checks a handover applies to them.
void runRandomInput(uint64_t clients, uint32_t seed, int steps) {
  std::mt19937 random(seed);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  Pane pane;
  uint64_t now = 1000;
  // Clients are numbered from 1, so slot 0 stays unused. In pasteSequence a zero means the client
  // has no paste under way.
  std::vector<uint64_t> next(clients + 1);
  std::vector<uint64_t> pasteSequence(clients + 1);
  std::vector<uint64_t> pasteOffset(clients + 1);
  for (int step = 0; step < steps; ++step) {
    now += pick(30000);
    const uint64_t client = 1 + pick(clients);
    // About one send in twelve uses the attachment that normally belongs to the next client, which
    // exercises pastes continued or aborted through the wrong connection.
    const U128 owner = id(100 + client + (pick(12) == 0 ? 1 : 0));
    const auto number = [&] {
      // One number in five repeats or steps back by up to three without advancing the counter. The
      // inner minimum prevents unsigned wrap and the outer maximum keeps sequences at 1 or more:
      // from 2, a step of 3 gives 0 and then 1.
      if (pick(5) == 0) return std::max<uint64_t>(1, next[client] - std::min<uint64_t>(next[client], pick(4)));
      return ++next[client];
    };
    // The verdict is ignored because any of them may be right for random input; what counts is
    // that the state stays consistent afterwards.
    const auto send = [&](uint64_t sequence, ProtocolValue value) {
      (void)applyClientInput(pane.state, id(client), sequence, std::move(value), now, owner);
    };
    switch (pick(16)) {
      case 0:
      case 1:
        send(number(), text(std::string(1 + pick(3), 'a')));
        break;
      case 2:
        send(number(), text(interrupt(pick(2) ? kFlushingInterrupt : kKeepingInterrupt)));
        break;
      case 3:
        send(number(), keys({pick(300)}));
        break;
      case 4:
        send(number(), pointers(1 + pick(3)));
        break;
      case 5:
      case 6:
      case 7: {
        // One time in six an unfinished paste is left behind and another is started, so open
        // records pile up as they would with clients that never finish.
        if (pasteSequence[client] == 0 || pick(6) == 0) {
          pasteSequence[client] = number();
          pasteOffset[client] = 0;
        }
        const uint64_t length = pick(4);
        uint64_t offset = pasteOffset[client];
        const uint32_t shift = pick(8);
        if (shift == 0) offset += 1;                                      // a gap
        if (shift == 1) offset -= std::min<uint64_t>(offset, pick(3));  // an overlap
        const bool last = pick(4) == 0;
        send(pasteSequence[client], piece(std::string(length, 'p'), offset, last ? 1 : 0));
        // The offset never moves back: an overlap from 5 to 3 with one byte ends at 4 and leaves
        // 5. It advances whatever the verdict was, so after a refused gap the following pieces
        // tend to start past what the pane has.
        pasteOffset[client] = std::max(pasteOffset[client], offset + length);
        if (last) pasteSequence[client] = 0;
        break;
      }
      case 8:
        abortPaste(pane.state, id(client), owner, pasteSequence[client] != 0 ? pasteSequence[client] : number(), now);
        pasteSequence[client] = 0;
        break;
      case 9:
        pane.state.setInputFocus(owner, pick(2) == 0, pick(2) == 0);
        break;
      case 10: {
        const uint32_t answer = pick(40);
        // Of 40 values, 30 accept, 9 postpone and 1 fails. The answer stays in force until this
        // case is picked again, so items also pile up during the steps between.
        pane.encoder.answer = answer < 30 ? SinkStatus::Written : answer < 39 ? SinkStatus::NotNow : SinkStatus::Failed;
        pane.encoder.refusedOwner = pick(8) == 0 ? id(100 + 1 + pick(clients + 1)) : U128{};
        pane.state.drainInput(now);
        break;
      }
      case 11:
      case 12:
        pane.encoder.blockOrdinary = pick(2) == 0;
        pane.state.drainInput(now);
        break;
      case 13:
        pane.state.queue.withdrawOwner(owner, pane.state.receipts);
        break;
      case 14:
        pane.state.receipts.settle(now, pane.state.settleWindowMicros);
        break;
      default:
        pane.state.drainInput(now);
        break;
    }
    // Checking after each step rather than at the end pins a broken state to the action that
    // caused it, and the seed and step in the message say which run to repeat.
    ASSERT_TRUE(pane.state.queue.isConsistent(pane.state.receipts)) << "seed " << seed << " step " << step;
    ASSERT_TRUE(pane.state.receipts.isConsistent(pane.state.flushSerial)) << "seed " << seed << " step " << step;
  }
}

TEST(PaneInputConsistency, BothChecksHoldAfterEveryStepOfRandomInput) {
  struct Run {
    uint64_t clients;  // past 64 the receipts and paste records are evicted and refused
    uint32_t seeds;
    int steps;
  };
  for (const Run run : {Run{4, 300, 300}, Run{80, 8, 2000}}) {
    for (uint32_t seed = 1; seed <= run.seeds; ++seed) {
      runRandomInput(run.clients, seed, run.steps);
      // A failed ASSERT returns only from runRandomInput, so without this check the loops would
      // carry on with the remaining seeds.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace talvenrik
