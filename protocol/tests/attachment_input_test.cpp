/*
 * Drives an attachment's input handling with hand-built frame payloads and checks what reaches the
 * pane's encoder, what stays queued and which Farewell, if any, goes back. A Payload builds the
 * bytes, a Connection holds one driver attachment bound to one pane with a fake encoder, and its
 * send and farewell methods are the way in and the way out. The table tests build a new Connection
 * for each case, because a refused frame closes the attachment and would colour the next case. The
 * later tests send several frames over one Connection to follow duplicates, interrupts and pastes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/attachment.h"
#include "protocol/frames/input_payloads.h"
#include "protocol/panes/pane_state.h"
#include "protocol/panes/tests/fake_input_encoder.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FakeInputEncoder;
using testing::id;

constexpr uint8_t kKeys = kind(FrameKind::KeyInput);
constexpr uint8_t kPointer = kind(FrameKind::PointerInput);
constexpr uint8_t kPaste = kind(FrameKind::PastePiece);
constexpr uint8_t kAbort = kind(FrameKind::PasteAbort);
constexpr uint8_t kText = kind(FrameKind::TextInput);

constexpr const char* kUnreadable = "an unreadable input frame, or one in a datagram";

// Payload pieces, written as the client would.
struct Payload {
  // Must stay declared before writer, which is bound to it when the object is built.
  Bytes bytes;
  ByteWriter writer{bytes};

  Payload() = default;
  // Copies the bytes alone and lets writer's default initialiser bind to the new object's own
  // buffer. A memberwise copy would leave the copy's writer appending to the source's bytes, and
  // the case tables copy payloads freely.
  Payload(const Payload& other) : bytes(other.bytes) {}
  // The append helpers return *this after the comma, so a whole frame can be written as one chain
  // of calls.
  Payload& u8(uint8_t v) { return writer.putU8(v), *this; }
  Payload& u16(uint16_t v) { return writer.putU16(v), *this; }
  Payload& u32(uint32_t v) { return writer.putU32(v), *this; }
  Payload& u64(uint64_t v) { return writer.putU64(v), *this; }
  Payload& varint(uint64_t v) { return writer.putVarint(v), *this; }
  Payload& raw(const Bytes& b) { return bytes.insert(bytes.end(), b.begin(), b.end()), *this; }
  // The length prefix counts bytes, not characters: one four-byte character is written with length
  // 4.
  Payload& text(const std::string& t) { return varint(t.size()), raw(Bytes(t.begin(), t.end())); }
  // One key record: code, modifiers, action, text, three values, flag.
  Payload& key(uint32_t code, const std::string& t = "", uint8_t action = 0, uint8_t flag = 0) {
    // With empty text a record takes 21 bytes: 4 for the code, 2 for the modifiers, 1 for the
    // action, 1 for the text length, 12 for the three values and 1 for the flag.
    return u32(code).u16(0).u8(action).text(t).u32(0).u32(0).u32(0).u8(flag);
  }
  Payload& pointer(uint8_t action) { return u8(action).u8(0).u16(0).u16(1).u16(2).u16(0xFFFF).u16(0xFFFF); }
};

// A frame of exactly one key record, so adding or removing a byte makes the count and the length
// disagree.
Payload keyFrame(uint64_t sequence, uint32_t code = 4) { return Payload().u64(sequence).varint(1).key(code); }
Payload textFrame(uint64_t sequence, const std::string& t) { return Payload().u64(sequence).text(t); }
Payload pasteFrame(uint64_t sequence, uint64_t offset, uint8_t final, const std::string& t) {
  return Payload().u64(sequence).u64(offset).u8(final).text(t);
}

// The defaults stand for silence: sent stays false unless a Farewell was found and decoded.
struct SeenFarewell {
  uint8_t code = 0;
  std::string reason;
  bool sent = false;
};

// A driver attachment with pane number 1 already bound. The fields are set directly instead of
// through a Greet, so a test starts from a known state and can change a single one of them. Input
// is owned by identity 70 unless a test attaches a record, while the client's numbering is kept
// under identity 7.
struct Connection {
  FakeInputEncoder encoder;
  PaneState pane;
  Attachment attachment{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};

  Connection() {
    // The pane and the binding below hold plain pointers to other members of this object, so a
    // Connection has to stay where it was built.
    pane.encoder = &encoder;
    attachment.role = 1;  // driver
    attachment.mayDrive = 1;
    attachment.clientIdentity = id(7);
    attachment.fallbackIdentity = id(70);
    PaneBinding& bound = attachment.paneBindings.emplace_back();
    bound.pane = &pane;
    bound.number = 1;
  }
  // A copy's pane would still point at the source's encoder, and its binding at the source's pane.
  Connection(const Connection&) = delete;

  void send(uint8_t kind, const Payload& payload, uint32_t reference = 1, bool datagram = false,
            uint64_t now = 5000) {
    // The frame only points at the payload's bytes, which live until the call is over.
    attachment.handleInput({kind, reference, payload.bytes.data(), payload.bytes.size()}, datagram, now);
  }

  // Asks the queue for output once and looks at the first frame of it. Any other kind of frame in
  // front gives the same result as an empty queue, so a test that expects a Farewell also proves
  // that nothing was sent ahead of it.
  SeenFarewell farewell() {
    SeenFarewell result;
    Bytes buffer;
    if (attachment.queue.fill(buffer, false, 65535) == FillResult::Nothing) return result;
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(buffer.data(), buffer.size(), header, fault) != HeaderResult::Complete ||
        header.kind != kind(FrameKind::Farewell)) {
      return result;
    }
    const DecodedFarewell decoded =
        decodeFarewell({buffer.data() + header.headerSize, static_cast<size_t>(header.payloadLength)});
    return {decoded.farewell.code, decoded.farewell.reason, decoded.ok};
  }
};

// Each payload goes both to the decoder and through the attachment, and the two must agree. What
// the decoder refuses must end the connection with code 2 and leave the pane untouched.
TEST(AttachmentInput, UnreadableInputFramesEndTheConnection) {
  const std::string fourByteChar = "\xF0\x9F\x98\x80";
  std::string longest;
  // Eight characters of four bytes make exactly 32 bytes, the longest key text that is accepted;
  // one more letter makes 33.
  for (int i = 0; i < 8; ++i) longest += fourByteChar;
  struct Case {
    const char* name;
    uint8_t kind;
    Payload payload;
    bool readable;
  };
  // The cases sit in pairs around a bound. A final empty piece at offset 0x1000000 is readable,
  // but two bytes at 0xFFFFFF would end one past it. The count 81 00 is the number 1 spread over
  // two bytes, which is refused although its value is fine. Text is held to three standards: key
  // text must be valid UTF-8, a paste needs only well-formed sequences, so the surrogate ED A0 80
  // passes there, and TextInput takes any bytes.
  const Case cases[] = {
      {"a key", kKeys, keyFrame(1), true},
      {"keys: sequence 0", kKeys, keyFrame(0), false},
      {"keys: count 0", kKeys, Payload().u64(1).varint(0), false},
      {"keys: count 65", kKeys,
       [] {
         Payload p;
         // All 65 records are really present, so the count itself is the only thing wrong with
         // this frame.
         p.u64(1).varint(65);
         for (int i = 0; i < 65; ++i) p.key(4);
         return p;
       }(),
       false},
      {"keys: count 64", kKeys,
       [] {
         Payload p;
         // The highest accepted count, with the bytes to match.
         p.u64(1).varint(64);
         for (int i = 0; i < 64; ++i) p.key(4);
         return p;
       }(),
       true},
      {"keys: count above what the bytes can hold", kKeys, Payload().u64(1).varint(2).key(4), false},
      {"keys: count written 81 00", kKeys, Payload().u64(1).u8(0x81).u8(0x00).key(4), false},
      {"keys: 32 bytes of text", kKeys, Payload().u64(1).varint(1).key(4, longest), true},
      {"keys: 33 bytes of text", kKeys, Payload().u64(1).varint(1).key(4, longest + "a"), false},
      {"keys: overlong text", kKeys, Payload().u64(1).varint(1).key(4, "\xC0\x80"), false},
      {"keys: surrogate text", kKeys, Payload().u64(1).varint(1).key(4, "\xED\xA0\x80"), false},
      {"keys: a spare byte", kKeys, keyFrame(1).u8(0), false},
      {"keys: one byte short", kKeys,
       [] {
         Payload p = keyFrame(1);
         // Takes away the flag byte that closes the single record.
         p.bytes.pop_back();
         return p;
       }(),
       false},
      {"keys: code 65535", kKeys, keyFrame(1, 65535), true},
      {"keys: code 65536", kKeys, keyFrame(1, 65536), false},
      {"keys: negative code", kKeys, keyFrame(1, 0xFFFFFFFF), false},
      {"keys: action 3", kKeys, Payload().u64(1).varint(1).key(4, "", 3), false},
      {"keys: flag 2", kKeys, Payload().u64(1).varint(1).key(4, "", 0, 2), false},
      {"pointer: motion", kPointer, Payload().u64(1).varint(1).pointer(2), true},
      {"pointer: action 3", kPointer, Payload().u64(1).varint(1).pointer(3), false},
      {"pointer: a spare byte", kPointer, Payload().u64(1).varint(1).pointer(0).u8(0), false},
      {"pointer: count above the bytes", kPointer, Payload().u64(1).varint(2).pointer(0), false},
      {"paste: at the very end, empty", kPaste, pasteFrame(1, 0x1000000, 1, ""), true},
      {"paste: past the end", kPaste, pasteFrame(1, 0xFFFFFF, 0, "ab"), false},
      {"paste: 32768 bytes", kPaste, pasteFrame(1, 0, 0, std::string(32768, 'a')), true},
      {"paste: 32769 bytes", kPaste, pasteFrame(1, 0, 0, std::string(32769, 'a')), false},
      {"paste: final flag 2", kPaste, pasteFrame(1, 0, 2, "a"), false},
      {"paste: a character cut at the end", kPaste, pasteFrame(1, 0, 0, "a\xE2\x82"), false},
      {"paste: a stray continuation byte", kPaste, pasteFrame(1, 0, 0, "\x80"), false},
      {"paste: shape only, value unchecked", kPaste, pasteFrame(1, 0, 0, "\xED\xA0\x80"), true},
      {"paste: length beyond the bytes", kPaste, Payload().u64(1).u64(0).u8(0).varint(3).u8('a'), false},
      {"text: empty", kText, textFrame(1, ""), false},
      {"text: 65535 bytes", kText, textFrame(1, std::string(65535, 'a')), true},
      {"text: not checked as UTF-8", kText, textFrame(1, "\xFF"), true},
      {"text: a spare byte", kText, textFrame(1, "a").u8(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    connection.send(c.kind, c.payload);
    const SeenFarewell farewell = connection.farewell();
    // Calls the decoder directly as well, so a case fails if decoder and attachment ever come to
    // differ.
    EXPECT_EQ(decodeInputPayload(c.kind, c.payload.bytes).ok, c.readable);
    if (c.readable) {
      // The pane may still refuse it (a first paste piece must start at 0),
      // but not as unreadable.
      EXPECT_NE(farewell.reason, kUnreadable);
    } else {
      EXPECT_TRUE(farewell.sent);
      EXPECT_EQ(farewell.code, 2);
      EXPECT_EQ(farewell.reason, kUnreadable);
      EXPECT_EQ(connection.attachment.state, AttachmentState::Closing);
      // A refused frame must leave no trace: nothing delivered to the program and no paste opened.
      EXPECT_TRUE(connection.encoder.deliveries.empty());
      EXPECT_TRUE(connection.pane.queue.pastes.empty());
    }
  }
}

// Several cases break more than one rule at once, and the expected reason shows which check comes
// first. An unreadable frame from a viewer is reported as unreadable, and a viewer's frame for an
// unbound reference is reported as lacking the right to drive. So readability is tested before
// permission, and permission before the binding.
TEST(AttachmentInput, ChecksRunInOrderEachWithItsReason) {
  using Setup = void (*)(Connection&);
  struct Case {
    const char* name;
    Setup setup;
    uint8_t kind;
    Payload payload;
    uint32_t reference;
    bool datagram;
    uint8_t code;
    const char* reason;
  };
  const auto none = [](Connection&) {};
  const auto viewer = [](Connection& c) { c.attachment.role = 2; };
  const auto watching = [](Connection& c) { c.attachment.clientKind = 2; };
  const auto mayNotDrive = [](Connection& c) { c.attachment.mayDrive = 0; };
  // Fills the pane's queue from another client. The encoder answers NotNow, so the items stay
  // queued. They are numbered under identity 8, which leaves sequence 1 of the tested client new;
  // under identity 7 the frame would count as a duplicate and never meet the bound.
  const auto full = [](Connection& c) {
    c.encoder.answer = SinkStatus::NotNow;
    for (uint64_t n = 1; n <= kMaxOrdinaryItems; ++n) {
      ProtocolValue value;
      value.value = std::string("a");
      (void)applyClientInput(c.pane, id(8), n, std::move(value), 1, id(80));
    }
  };
  // Two bytes of paste 3 are taken here, so the next piece has to start at offset 2; the case
  // sends one at 5.
  const auto pasteUnderWay = [](Connection& c) { c.send(kPaste, pasteFrame(3, 0, 0, "ab")); };
  const Case cases[] = {
      {"in a datagram", none, kText, textFrame(1, "a"), 1, true, 2, kUnreadable},
      {"abort in a datagram", none, kAbort, Payload().u64(3), 1, true, 2,
       "an unreadable PasteAbort, or one in a datagram"},
      {"abort of 7 bytes", none, kAbort, Payload().u32(3).u16(0).u8(0), 1, false, 2,
       "an unreadable PasteAbort, or one in a datagram"},
      {"abort of sequence 0", none, kAbort, Payload().u64(0), 1, false, 2,
       "an unreadable PasteAbort, or one in a datagram"},
      {"unreadable from a viewer", viewer, kText, textFrame(1, ""), 1, false, 2, kUnreadable},
      {"viewer", viewer, kText, textFrame(1, "a"), 1, false, 2, "input from a client that may not drive"},
      {"watching client", watching, kKeys, keyFrame(1), 1, false, 2, "input from a client that may not drive"},
      {"no right to drive", mayNotDrive, kAbort, Payload().u64(3), 1, false, 2,
       "input from a client that may not drive"},
      {"viewer with an unbound reference", viewer, kText, textFrame(1, "a"), 9, false, 2,
       "input from a client that may not drive"},
      {"reference 0", none, kText, textFrame(1, "a"), 0, false, 5, "input for an unbound pane"},
      {"reference never bound", none, kPointer, Payload().u64(1).varint(1).pointer(0), 2, false, 5,
       "input for an unbound pane"},
      {"abort for an unbound pane", none, kAbort, Payload().u64(3), 7, false, 5, "a PasteAbort for an unbound pane"},
      {"queue full", full, kText, textFrame(1, "a"), 1, false, 3,
       "input past the pane's bound, or for a program that is gone"},
      {"paste piece after a gap", pasteUnderWay, kPaste, pasteFrame(3, 5, 0, "c"), 1, false, 2,
       "a paste piece past what was taken of the paste"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    c.setup(connection);
    // The setup sends frames of its own in one case, so this makes sure that the refusal seen
    // later comes from the tested frame.
    ASSERT_NE(connection.attachment.state, AttachmentState::Closing);
    // Taken after the setup, because the full queue starts with items in it.
    const size_t queuedBefore = connection.pane.queue.items.size();
    connection.send(c.kind, c.payload, c.reference, c.datagram);
    const SeenFarewell farewell = connection.farewell();
    EXPECT_TRUE(farewell.sent);
    EXPECT_EQ(farewell.code, c.code);
    EXPECT_EQ(farewell.reason, c.reason);
    EXPECT_EQ(connection.pane.queue.items.size(), queuedBefore);  // nothing of a refused item stays
  }
}

// A binding whose pane is gone differs from a reference that was never bound, which gets code 5.
// The client may not have heard yet that the pane went, so its frames are dropped and neither the
// input time nor the duplicate count moves.
TEST(AttachmentInput, InputForAPaneThatWentAwayIsDroppedWithoutAWord) {
  for (const uint8_t kind : {kText, kAbort}) {
    Connection connection;
    connection.attachment.paneBindings[0].pane = nullptr;
    connection.send(kind, kind == kText ? textFrame(1, "a") : Payload().u64(1));
    EXPECT_FALSE(connection.farewell().sent);
    EXPECT_NE(connection.attachment.state, AttachmentState::Closing);
    EXPECT_EQ(connection.attachment.lastInputMicros, 0u);
    EXPECT_EQ(connection.attachment.duplicateInputs, 0u);
  }
}

TEST(AttachmentInput, AResentInputIsCountedAsDuplicateAndDeliveredOnce) {
  Connection connection;
  // Starts above zero so that the reset by input can be seen.
  connection.attachment.probesSinceInput = 4;
  connection.send(kText, textFrame(1, "echo hi\n"), 1, false, 5000);
  // The same sequence number again, as a client sends when it does not know whether the first copy
  // arrived.
  connection.send(kText, textFrame(1, "echo hi\n"), 1, false, 6000);
  EXPECT_EQ(connection.encoder.delivered(), "echo hi\n");
  EXPECT_EQ(connection.attachment.duplicateInputs, 1u);
  // The duplicate still counts as a sign of life: the time is that of the second copy, 6000, not
  // of the delivered one.
  EXPECT_EQ(connection.attachment.lastInputMicros, 6000u);
  EXPECT_EQ(connection.attachment.probesSinceInput, 0u);
  EXPECT_FALSE(connection.farewell().sent);
  // The client's numbering is its own: the pane knows it by its identity.
  EXPECT_EQ(connection.pane.receipts.highestTaken(id(7)).value, 1u);
  EXPECT_EQ(connection.encoder.deliveries[0].attachment, id(70));
}

// With a record attached, deliveries carry the record's identity 4242 in place of the fallback
// identity 70 that the test above sees.
TEST(AttachmentInput, AnAttachmentWithARecordOwnsItsInputUnderTheRecordsIdentity) {
  Connection connection;
  AttachmentRecord record;
  record.identity = id(4242);
  connection.attachment.attachmentRecord = &record;
  connection.send(kKeys, keyFrame(1, 30));
  ASSERT_EQ(connection.encoder.deliveries.size(), 1u);
  EXPECT_EQ(connection.encoder.deliveries[0].attachment, id(4242));
  EXPECT_EQ(connection.encoder.deliveries[0].what, "k30");
}

// Keys, text and paste from an app record the client as a focused viewer, stamped with the time of
// the input. An agent's keys record it too, but passive and without focus, and a pointer press
// records nobody.
TEST(AttachmentInput, TypingMakesAnInteractiveAppTheFocusedViewer) {
  struct Case {
    const char* name;
    uint8_t kind;
    Payload payload;
    uint8_t clientKind;
    uint8_t isAgent;
    bool recorded;
    bool focused;
  };
  const Case cases[] = {
      {"keys from an app", kKeys, keyFrame(1), 0, 0, true, true},
      {"text from an app", kText, textFrame(1, "a"), 0, 0, true, true},
      {"paste from an app", kPaste, pasteFrame(1, 0, 1, "a"), 0, 0, true, true},
      {"pointer from an app", kPointer, Payload().u64(1).varint(1).pointer(0), 0, 0, false, false},
      {"keys from an agent", kKeys, keyFrame(1), 1, 1, true, false},
      {"keys from an agent principal", kKeys, keyFrame(1), 0, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    connection.attachment.clientKind = c.clientKind;
    connection.attachment.isAgent = c.isAgent;
    // Role 3 is the agent role and 1 the driver role; both are let through here, so the difference
    // lies in the focus alone.
    connection.attachment.role = c.isAgent ? 3 : 1;
    // Set beforehand so that the test can tell a focused client's input, which clears it, from an
    // agent's, which leaves it alone.
    connection.pane.viewers.heldSizeMark = 1;
    connection.send(c.kind, c.payload, 1, false, 7777);
    ASSERT_FALSE(connection.farewell().sent);
    // An assertion that stops the test, because the code below reads the first viewer.
    ASSERT_EQ(connection.pane.viewers.viewers.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    const ViewerEntry& viewer = connection.pane.viewers.viewers[0];
    EXPECT_EQ(viewer.identity, id(70));
    EXPECT_EQ(viewer.passive, !c.focused);
    EXPECT_EQ(viewer.focused, c.focused);
    EXPECT_EQ(viewer.focusTime, c.focused ? 7777u : 0u);
    EXPECT_EQ(connection.pane.viewers.heldSizeMark, c.focused ? 0 : 1);
  }
}

TEST(AttachmentInput, AFlushingInterruptOvertakesQueuedTypingAndAnInterruptEntersAFullQueue) {
  Connection connection;
  // Makes ordinary typing wait in the queue, so the interrupt has something to overtake.
  connection.encoder.blockOrdinary = true;
  connection.send(kText, textFrame(1, "sleep 100"));
  connection.send(kText, textFrame(2, "\n"));
  connection.send(kText, textFrame(3, std::string(1, static_cast<char>(testing::kFlushingInterrupt))));
  EXPECT_EQ(connection.encoder.delivered(), "\x03");
  // The two waiting items are discarded rather than kept for later: only the interrupt reaches the
  // program.
  EXPECT_TRUE(connection.pane.queue.items.empty());
  // Unblocked first, so that typing let in by mistake would now be delivered and show up in the
  // check below.
  connection.encoder.blockOrdinary = false;
  connection.send(kText, textFrame(2, "\n"));  // a copy of discarded typing
  EXPECT_EQ(connection.attachment.duplicateInputs, 1u);
  EXPECT_EQ(connection.encoder.delivered(), "\x03");
  EXPECT_FALSE(connection.farewell().sent);
}

// The abort reaches the encoder as a closing mark after the piece already delivered. The last
// piece starts at offset 3, just where "par" ended, so it is turned away because paste 4 is over
// and not for a gap. It counts as a duplicate and does not end the connection.
TEST(AttachmentInput, AbortingAPasteClosesItForTheProgram) {
  Connection connection;
  connection.send(kPaste, pasteFrame(4, 0, 0, "par"));
  connection.send(kAbort, Payload().u64(4), 1, false, 9000);
  connection.send(kPaste, pasteFrame(4, 3, 1, "tial"));
  EXPECT_EQ(connection.encoder.delivered(), "p:par p:!");
  EXPECT_EQ(connection.attachment.duplicateInputs, 1u);
  EXPECT_FALSE(connection.farewell().sent);
}

}  // namespace
}  // namespace talvenrik
