// The OSC 72 stream on its own: replies and events seen through a recording
// sink, with the client side's states set the way the relay sets them.

#include "terminal/osc/effect_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

// An owned copy of one event. EffectEvent gives its data as a pointer and a length, so the bytes
// are copied into a string that a test can still compare after the call has returned.
struct RecordedEvent {
  uint8_t kind = 0;
  uint64_t transferId = 0;
  uint64_t requestNumber = 0;
  EffectCommand command;
  std::string data;
  uint8_t flag = 0;
};

// Stands in for the client and the program at once: replies are joined in one string, events are
// kept in order of arrival. Writing always succeeds.
struct RecordingSink final : EffectReplySink {
  std::string replies;
  std::vector<RecordedEvent> events;
  bool takeEvents = true;

  bool write(const uint8_t* bytes, size_t length) override {
    replies.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  bool accepts(const EffectEvent& e) override {
    // A refused event leaves no record.
    if (!takeEvents) return false;
    events.push_back({e.kind, e.transferId, e.requestNumber, e.command,
                      std::string(reinterpret_cast<const char*>(e.data), e.length), e.flag});
    return true;
  }
  // Emptying the string on each read means that a check sees only the replies sent since the one
  // before.
  std::string takeReplies() { return std::exchange(replies, std::string{}); }
};

// Wraps a body in the OSC 72 introducer and the string terminator, so the tables below can state
// the body alone.
std::string reply(const std::string& body) { return "\033]72;" + body + "\033\\"; }

// Each test gets a new stream and sink, but the cases inside one test share them, so the state
// left by one case reaches the next.
struct StreamFixture : ::testing::Test {
  std::unique_ptr<EffectStream> stream = std::make_unique<EffectStream>();
  RecordingSink sink;

  void send(const std::string& text) { stream->handleCommand(text.data(), text.size(), sink); }
  std::string sendAndReply(const std::string& text) {
    send(text);
    return sink.takeReplies();
  }
  // The client started an outbound transfer and the program offered types.
  void offerOpen(const std::string& types) {
    // These fields are the relay's part of the handshake; without them the offer would be refused.
    // The command must then move the outgoing state from 1 to 2, in which item data is taken.
    // Events are cleared so that a test counts from its own first command.
    stream->offerCopies = 1;
    stream->outgoingState = 1;
    stream->outgoingTransferId = 9;
    send("t=o:o=1;" + types);
    ASSERT_EQ(stream->outgoingState, 2);
    sink.events.clear();
  }
};

// The number cases sit just outside the limits: -2147483649 is one below the smallest signed value
// and 4294967296 one above the largest unsigned one, while 4294967295 passes. A repeated key is an
// error, but the unknown key z is skipped. Sizes are refused with EFBIG, malformed commands with
// EINVAL.
TEST_F(StreamFixture, CommandsAreParsedAnsweredOrRefused) {
  // One byte more than the 4096 that a single command may carry.
  const std::string big(4097, 'a');
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"t=q:i=7", reply("t=q:i=7;")},
      {"t=q", reply("t=q;")},
      {"t=q;abc", ""},
      {"t=Q:m=1", ""},
      {"x=1:x=2", reply("t=E;EINVAL")},
      {"x=-2147483649", reply("t=E;EINVAL")},
      {"x=4294967296", reply("t=E;EINVAL")},
      {"t=z", reply("t=E;EINVAL")},
      {"t=aa", reply("t=E;EINVAL")},
      {"i=-1", reply("t=E;EINVAL")},
      {"m=2", reply("t=E;EINVAL")},
      {"x=", reply("t=E;EINVAL")},
      {"x=1a", reply("t=E;EINVAL")},
      {"xy", reply("t=E;EINVAL")},
      {"x:1", reply("t=E;EINVAL")},
      {"x=1:", reply("t=E;EINVAL")},
      {"\xc3=1", reply("t=E;EINVAL")},
      {"t=a;text", reply("t=E;EINVAL")},
      {"t=M", reply("t=E;EINVAL")},
      {std::string(257, 'z'), reply("t=E;EFBIG")},
      {"t=a;" + big, reply("t=E;EFBIG")},
      {"t=m:x=4294967295", ""},
      {"z=whatever:t=A", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sendAndReply(c.text), c.expected) << c.text;
  }
}

// Without a "t" key the letter is taken as 'a', so even an empty command has a meaning and
// publishes events.
TEST_F(StreamFixture, AnEmptyTextIsAnAcceptOfNothing) {
  send("");
  EXPECT_EQ(sink.replies, "");
  EXPECT_EQ(stream->accepting, 1);
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events[0].command.type, 'a');
}

TEST_F(StreamFixture, AcceptPublishesTheTypesAndAnOffer) {
  send("t=a:i=3;text/plain image/png");
  EXPECT_EQ(sink.replies, "");
  // One accept gives two events, and their order matters: first the types with the program's id,
  // then the offer with x set to 2. Withdrawing with 'A' follows the same pattern, without the
  // earlier id.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].command.type, 'a');
  EXPECT_EQ(sink.events[0].command.i, 3u);
  EXPECT_EQ(sink.events[0].data, "text/plain image/png");
  EXPECT_EQ(sink.events[1].command.type, 'o');
  EXPECT_EQ(sink.events[1].command.x, 2);
  sink.events.clear();
  send("t=A");
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].command.type, 'A');
  EXPECT_EQ(sink.events[0].data, "");
  EXPECT_FALSE(sink.events[0].command.hasI);
}

TEST_F(StreamFixture, ChunkedCommandsJoinAndContinuationsNeedM) {
  send("t=a:m=1;text/pl");
  send("t=o:m=0;ain");  // the continuation keeps the saved letter
  EXPECT_EQ(sink.replies, "");
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events[0].data, "text/plain");
  EXPECT_EQ(stream->chunkActive, 0);

  send("t=a:m=1;text/pl");
  // A continuation without "m" is an error, and it also drops the part already saved.
  EXPECT_EQ(sendAndReply("t=a;ain"), reply("t=E;EINVAL"));
  EXPECT_EQ(stream->chunkActive, 0);
  // The chunked command ended: a later m=0 is a command of its own.
  EXPECT_EQ(sendAndReply("m=0;ain"), reply("t=E;EINVAL"));
}

TEST_F(StreamFixture, AJoinedPayloadOver32768BytesIsTooBig) {
  const std::string piece(4096, 'a');
  // Eight pieces of 4096 bytes make exactly 32768, which is still accepted; the single byte sent
  // next goes over.
  for (int i = 0; i < 8; ++i) send("t=a:m=1;" + piece);
  EXPECT_EQ(sink.replies, "");
  EXPECT_EQ(sendAndReply("m=1;a"), reply("t=E;EFBIG"));
}

// The refused offer still leaves its id behind, so the unrelated error after it carries i=5 too.
// Swapping the two commands would lose that.
TEST_F(StreamFixture, ErrorsCarryTheOfferId) {
  EXPECT_EQ(sendAndReply("t=o:o=1:i=5;text/plain"), reply("t=E:i=5;EPERM"));
  EXPECT_EQ(sendAndReply("t=z"), reply("t=E:i=5;EINVAL"));
}

TEST_F(StreamFixture, OfferChecks) {
  stream->offerCopies = 1;
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"t=o;text/plain", reply("t=E;EINVAL")},
      {"t=o:o=4;text/plain", reply("t=E;EINVAL")},
      {"t=o:o=0;text/plain", reply("t=E;EINVAL")},
      {"t=o:o=1", reply("t=E;EINVAL")},
      {"t=o:o=1;plain", reply("t=E;EINVAL")},
  };
  for (const Case& c : cases) {
    // A refused offer sets the state back to 0, so it has to be armed again before each case, or
    // later cases would fail for lack of a transfer and not for their own fault in the text.
    stream->outgoingState = 1;
    stream->outgoingTransferId = 4;
    EXPECT_EQ(sendAndReply(c.text), c.expected) << c.text;
    EXPECT_EQ(stream->outgoingState, 0) << c.text;
  }
  stream->outgoingState = 1;
  stream->outgoingTransferId = 4;
  // Drops what the refused offers recorded, so that the count of 1 covers the valid offer alone.
  sink.events.clear();
  EXPECT_EQ(sendAndReply("t=o:o=3;text/plain"), "");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].kind, static_cast<uint8_t>(EffectEventKind::offer));
  EXPECT_EQ(sink.events[0].transferId, 4u);
  EXPECT_EQ(sink.events[0].data, "text/plain");
}

TEST_F(StreamFixture, AnswersAreIgnoredWithoutAnOfferAndCheckedAgainstIt) {
  // With no incoming exchange an answer disappears silently: neither an error reply nor an event.
  EXPECT_EQ(sendAndReply("t=m;text/plain"), "");
  EXPECT_TRUE(sink.events.empty());

  stream->incomingState = 1;
  stream->incomingTransferId = 11;
  // The length is given apart from the text: 10 bytes, a space and 9 bytes make 20.
  ASSERT_TRUE(assignEffectBuffer(stream->offeredTypes, 20, "text/plain image/png"));
  // Only operation 1 is allowed, so answers with o=2 or o=3 reach the client as operation 0 with
  // no types. The same happens to o=1 with a type that was not offered. An answer without "o" also
  // has operation 0 but keeps its list. None of these gets an error reply.
  stream->allowedOperations = 1;
  struct Case {
    std::string text;
    uint32_t operation;
    std::string data;
  } cases[] = {
      {"t=m:o=3;text/plain", 0, ""},
      {"t=m:o=2;text/plain", 0, ""},
      {"t=m:o=1;text/html", 0, ""},
      {"t=m:o=1;image/png", 1, "image/png"},
      {"t=m;text/plain image/png", 0, "text/plain image/png"},
  };
  for (const Case& c : cases) {
    sink.events.clear();
    send(c.text);
    ASSERT_EQ(sink.events.size(), 1u) << c.text;
    EXPECT_EQ(sink.events[0].kind, static_cast<uint8_t>(EffectEventKind::answer));
    EXPECT_EQ(sink.events[0].transferId, 11u);
    EXPECT_EQ(sink.events[0].command.o, c.operation) << c.text;
    EXPECT_EQ(sink.events[0].data, c.data) << c.text;
  }
  EXPECT_EQ(sink.replies, "");
}

TEST_F(StreamFixture, RequestsBeforeTheDropAndBeyondTheOffer) {
  EXPECT_EQ(sendAndReply("t=r:x=1:i=4"), reply("t=R:x=1:i=4;EPERM"));
  // EINVAL and not EPERM: the payload is refused before the state of the exchange is looked at.
  // The error repeats the request's own keys, here x.
  EXPECT_EQ(sendAndReply("t=r:x=1;data"), reply("t=R:x=1;EINVAL"));

  stream->incomingState = 2;
  stream->incomingTransferId = 3;
  ASSERT_TRUE(assignEffectBuffer(stream->offeredTypes, 24, "text/plain text/uri-list"));
  // Types are counted from 1, so with two on offer x=3 points past the end.
  EXPECT_EQ(sendAndReply("t=r:x=3"), reply("t=R:x=3;ENOENT"));
  // A failed request in a dropped exchange ends it.
  EXPECT_EQ(stream->incomingState, 0);

  // The failure above ended the exchange, so it is set up again for the next request.
  stream->incomingState = 2;
  stream->incomingTransferId = 3;
  ASSERT_TRUE(assignEffectBuffer(stream->offeredTypes, 24, "text/plain text/uri-list"));
  EXPECT_EQ(sendAndReply("t=r:x=2:y=2"), reply("t=R:x=2:y=2;EINVAL"));
}

TEST_F(StreamFixture, TheSixtyFifthOpenRequestIsTooMany) {
  stream->incomingState = 2;
  stream->incomingTransferId = 3;
  ASSERT_TRUE(assignEffectBuffer(stream->offeredTypes, 24, "text/plain text/uri-list"));
  for (int i = 0; i < 64; ++i) send("t=r:x=1");
  EXPECT_EQ(sink.replies, "");
  ASSERT_EQ(sink.events.size(), 64u);
  EXPECT_EQ(sink.events[63].kind, static_cast<uint8_t>(EffectEventKind::request));
  // Request numbers start at 1, so the event at index 63 has number 64.
  EXPECT_EQ(sink.events[63].requestNumber, 64u);
  // The refusal ends the exchange and with it the 64 open requests, which is why a new request
  // succeeds once the state is set again.
  EXPECT_EQ(sendAndReply("t=r:x=1"), reply("t=R:x=1;EMFILE"));
  // The list request carries its flag.
  stream->incomingState = 2;
  stream->incomingTransferId = 3;
  ASSERT_TRUE(assignEffectBuffer(stream->offeredTypes, 24, "text/plain text/uri-list"));
  sink.events.clear();
  send("t=r:x=2");
  ASSERT_EQ(sink.events.size(), 1u);
  // The flag marks x=2 because that type is text/uri-list.
  EXPECT_EQ(sink.events[0].flag, 1);
}

// Items of the offered list count from 0, so x=2 is past a list of two. Negative numbers are extra
// items, which must start in order: -2 is refused while -1 has not been sent, and -17 is beyond
// the number allowed. Each refusal closes the offer, hence the repeated offerOpen and the final
// EPERM.
TEST_F(StreamFixture, OfferDataPicksItsItem) {
  offerOpen("text/plain image/png");
  EXPECT_EQ(sendAndReply("t=p:x=-2;AAAA"), reply("t=E;EINVAL"));
  offerOpen("text/plain image/png");
  EXPECT_EQ(sendAndReply("t=p:x=-17;AAAA"), reply("t=E;EFBIG"));
  offerOpen("text/plain image/png");
  EXPECT_EQ(sendAndReply("t=p:x=2;AAAA"), reply("t=E;EINVAL"));
  // Without an offer.
  EXPECT_EQ(sendAndReply("t=p;AAAA"), reply("t=E;EPERM"));
}

TEST_F(StreamFixture, AnExtraItemIsCheckedAtItsEnd) {
  offerOpen("text/plain");
  // 2 x 2 pixels of 32 bits need 16 bytes; 15 arrive.
  EXPECT_EQ(sendAndReply("t=p:x=-1:y=32:X=2:Y=2;" + std::string(20, 'A')), "");
  // A command without data ends the item, and only then is the size compared: 20 base64 characters
  // gave 15 bytes, one short. The chunk itself was accepted.
  EXPECT_EQ(sendAndReply("t=p:x=-1"), reply("t=E;EINVAL"));

  offerOpen("text/plain");
  // The added "AA==" decodes to one more byte, which makes the 16 needed.
  EXPECT_EQ(sendAndReply("t=p:x=-1:y=32:X=2:Y=2;" + std::string(20, 'A') + "AA=="), "");
  EXPECT_EQ(sendAndReply("t=p:x=-1"), "");
  EXPECT_EQ(stream->extraItems[0].complete, 1);
  EXPECT_EQ(stream->extraItems[0].received, 16u);
  // A complete item takes nothing more; the next extra item may start now.
  EXPECT_EQ(sendAndReply("t=p:x=-2:y=100:X=1:Y=1;AAAA"), "");
  EXPECT_EQ(sendAndReply("t=p:x=-1;AAAA"), reply("t=E;EINVAL"));
}

TEST_F(StreamFixture, Base64IsCarriedBetweenChunks) {
  offerOpen("text/plain");
  // Base64 decodes in groups of four, so "aGVs" gives "hel" at once and "bG" waits. The next chunk
  // completes it to "bG8=", which is "lo".
  send("t=p:m=1;aGVsbG");  // six characters: "hel" and two carried
  EXPECT_EQ(sink.replies, "");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].kind, static_cast<uint8_t>(EffectEventKind::offerData));
  EXPECT_EQ(sink.events[0].data, "hel");
  EXPECT_EQ(stream->base64Carry.count, 2);
  send("m=0;8=");
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].data, "lo");
  EXPECT_EQ(stream->base64Carry.count, 0);
  EXPECT_EQ(stream->chunkActive, 0);

  offerOpen("text/plain");
  // Padding ends the base64 text, so further characters after "aA==" are an error, and the error
  // closes the chunked command too.
  EXPECT_EQ(sendAndReply("t=p:m=1;aA==AAAA"), reply("t=E;EINVAL"));
  EXPECT_EQ(stream->chunkActive, 0);
}

TEST_F(StreamFixture, FinishingTheOfferNeedsCompleteItems) {
  offerOpen("text/plain");
  send("t=p;aGk=");
  // The item has data but no end yet, so the offer cannot be finished. The second round sends an
  // empty "t=p" first, and the same command then moves the state to 3.
  EXPECT_EQ(sendAndReply("t=P:x=-1"), reply("t=E;EINVAL"));
  offerOpen("text/plain");
  send("t=p;aGk=");
  send("t=p");
  EXPECT_EQ(sendAndReply("t=P:x=-1"), "");
  EXPECT_EQ(stream->outgoingState, 3);
  EXPECT_EQ(sink.events.back().kind, static_cast<uint8_t>(EffectEventKind::offerComplete));
  // The offer has left state 2, so finishing it twice is refused.
  EXPECT_EQ(sendAndReply("t=P"), reply("t=E;EPERM"));
}

TEST_F(StreamFixture, ClosableAndKeyedItemsNeedTheRelaysState) {
  EXPECT_EQ(sendAndReply("t=E:y=1"), reply("t=E;EINVAL"));
  EXPECT_EQ(sendAndReply("t=e:y=1;AAAA"), reply("t=E;EINVAL"));
  EXPECT_EQ(sendAndReply("t=k:x=7;AAAA"), reply("t=E;EINVAL"));
  stream->outgoingState = 4;
  stream->outgoingTransferId = 8;
  // For "t=e" the y key is the index into closableItems; for "t=k" the x key is matched against
  // the stored key 7. The three commands above failed because nothing had been set up here.
  stream->closableItems[1] = 1;
  stream->keyedItems[0] = {7, 1};
  EXPECT_EQ(sendAndReply("t=e:y=1:m=1;aGVs"), "");
  // The final empty chunk keeps the letter and item of the first, and closes the item.
  EXPECT_EQ(sendAndReply("m=0"), "");
  EXPECT_EQ(stream->closableItems[1], 0);
  EXPECT_EQ(sendAndReply("t=k:x=7;aGk="), "");
  EXPECT_EQ(sink.events.back().kind, static_cast<uint8_t>(EffectEventKind::keyedData));
  EXPECT_EQ(sink.events.back().data, "hi");
  // Without a y key "t=E" ends the whole exchange and not one item.
  EXPECT_EQ(sendAndReply("t=E"), "");
  EXPECT_EQ(stream->outgoingState, 0);
  EXPECT_EQ(sink.events.back().kind, static_cast<uint8_t>(EffectEventKind::outgoingEnd));
}

TEST_F(StreamFixture, ALongReplyGoesInThreeChunks) {
  const std::string payload(10000, 'x');
  EffectCommand r;
  r.type = 'r';
  r.i = 2;
  r.hasI = 1;
  ASSERT_TRUE(writeEffectReply(payload.size(), reinterpret_cast<const uint8_t*>(payload.data()), sink, r));
  // 10000 bytes split into 4096, 4096 and 1808. Each chunk repeats the letter and the id, and m
  // stays 1 until the last one.
  EXPECT_EQ(sink.replies, reply("t=r:i=2:m=1;" + payload.substr(0, 4096)) + reply("t=r:i=2:m=1;" + payload.substr(0, 4096)) +
                              reply("t=r:i=2:m=0;" + payload.substr(0, 1808)));
  r.type = 'z';
  EXPECT_FALSE(writeEffectReply(0, nullptr, sink, r));
  // The valid letter is put back so that the next refusal can only come from x being over the
  // maximum.
  r.type = 'r';
  r.x = kEffectKeyMaximum + 1;
  r.hasX = 1;
  EXPECT_FALSE(writeEffectReply(0, nullptr, sink, r));
}

TEST_F(StreamFixture, AResetEndsBothExchangesThenWithdraws) {
  // Registers types first, so that the reset has something to withdraw.
  send("t=a;text/plain");
  stream->incomingState = 1;
  stream->incomingTransferId = 5;
  stream->outgoingState = 2;
  stream->outgoingTransferId = 6;
  sink.events.clear();
  stream->reset(sink);
  // Both transfers must end, incoming first, before the empty 'A' and 'o' events withdraw the
  // types; each end event still carries its own transfer id.
  ASSERT_EQ(sink.events.size(), 4u);
  EXPECT_EQ(sink.events[0].kind, static_cast<uint8_t>(EffectEventKind::incomingEnd));
  EXPECT_EQ(sink.events[0].transferId, 5u);
  EXPECT_EQ(sink.events[1].kind, static_cast<uint8_t>(EffectEventKind::outgoingEnd));
  EXPECT_EQ(sink.events[1].transferId, 6u);
  EXPECT_EQ(sink.events[2].command.type, 'A');
  EXPECT_EQ(sink.events[2].data, "");
  EXPECT_EQ(sink.events[3].command.type, 'o');
  EXPECT_EQ(sink.events[3].command.x, 2);
  EXPECT_EQ(sink.events[3].data, "");
  EXPECT_EQ(stream->targetTypes.length, 0);
}

// countOrCode has two meanings: the number of names when the list is valid, otherwise 0 for a
// malformed list and 1 for one that is too large. A single overlong name counts as malformed,
// while 32769 bytes in all is too large. The split literal after \x01 stops the hex escape from
// taking in the "a" that follows.
TEST(EffectTexts, NameLists) {
  struct Case {
    std::string text;
    bool valid;
    int32_t countOrCode;
  } cases[] = {
      {"text/plain image/png", true, 2},
      {"", true, 0},
      {"text/plain  image/png", false, 0},
      {"text/plain ", false, 0},
      {" text/plain", false, 0},
      {"plain", false, 0},
      {"text/pl\x01" "ain", false, 0},
      {std::string(256, 'a') + "/", false, 0},
      {std::string(32769, 'a'), false, 1},
  };
  for (const Case& c : cases) {
    const EffectNameListCheck check = isValidEffectNameList(c.text.size(), c.text.data());
    EXPECT_EQ(check.valid, c.valid) << c.text.substr(0, 40);
    EXPECT_EQ(check.countOrCode, c.countOrCode) << c.text.substr(0, 40);
  }
  std::string names;
  // The 129 short names take well under 1000 bytes, so the limit on their number is what refuses
  // them.
  for (int i = 0; i < 129; ++i) names += (i ? " a/" : "a/") + std::to_string(i);
  EXPECT_EQ(isValidEffectNameList(names.size(), names.data()).countOrCode, 1);
  EXPECT_FALSE(isValidEffectNameList(names.size(), names.data()).valid);
}

TEST(EffectTexts, WordsAndKeyValues) {
  // Words count from 0, and the pair holds the length first, then the start.
  const auto b = nthSpaceSeparatedWord(3, "a b", 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->second, b->first), "b");
  EXPECT_FALSE(nthSpaceSeparatedWord(3, "a b", 2));
  // Two spaces in a row enclose an empty word, which is found with length 0; an index past the end
  // gives no result at all.
  const auto empty = nthSpaceSeparatedWord(4, "a  b", 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 0u);
  EXPECT_FALSE(nthSpaceSeparatedWord(0, "", 0));

  // With the colon the text is exactly 4096 bytes and passes although its value is empty; one more
  // byte is too long.
  std::string text(4095, 'k');
  text += ':';
  EXPECT_TRUE(isPrintableKeyValue(text.size(), text.data()));
  text += 'v';
  EXPECT_FALSE(isPrintableKeyValue(text.size(), text.data()));
  EXPECT_FALSE(isPrintableKeyValue(4, "a:\tb"));
  EXPECT_FALSE(isPrintableKeyValue(3, "abc"));
  EXPECT_FALSE(isPrintableKeyValue(0, ""));
}

}  // namespace
}  // namespace talvenrik
