/*
 * Pins down the byte form of the handover conversation's messages, the result code for each kind
 * of bad input, and the words and errno mapping of refusals. Small builders make well-formed
 * messages; the tests encode them, alter a field or a byte where a bad case is wanted, and decode
 * the result under handoverMessageLimits. The bad cases rely on the encoder writing out-of-range
 * fields as they stand, so that it is the decoder that judges them. A layout or limit change shows
 * up here as a wrong size, a wrong byte or a wrong result code.
 */
#include "handover/conversation/handover_messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

// The identity halves are nonzero because the decoder refuses a request whose identity is all
// zero. Version is left to the caller, since 0 is itself one of the refused cases.
HandoverMessage request(uint16_t version) {
  HandoverMessage message;
  message.kind = HandoverMessageKind::Request;
  message.version = version;
  message.identityLow = 7;
  message.identityHigh = 9;
  return message;
}

// Each value sits inside the decoder's checks, so a test can break one field and know which check
// answers. Version 30 passes where 31 is refused, and one listening socket passes where 0 and 9
// are refused.
HandoverMessage offer() {
  HandoverMessage message;
  message.kind = HandoverMessageKind::Offer;
  message.version = 30;
  message.identityLow = 1;
  message.identityHigh = 2;
  message.paneCount = 3;
  message.tableBlobSize = 4096;
  message.listeningSockets = 1;
  message.quicFlag = 1;
  return message;
}

// A pane transfer carries its pane index in the version field, so the round trip compares the
// index through version. Index 255 is accepted and 256 is over the limit; a leader pid of 1 is
// refused while a parent pid of 1 is not.
HandoverMessage transfer(uint16_t index) {
  HandoverMessage message;
  message.kind = HandoverMessageKind::PaneTransfer;
  message.version = index;
  message.identityLow = 5;
  message.identityHigh = 6;
  message.paneBlobSize = 100;
  message.leaderPid = 1234;
  message.parentPid = 1;
  return message;
}

// For the kinds that travel as a single byte the refusal code stays 0. Refused needs a code from 1
// to 8 to decode as valid.
HandoverMessage single(HandoverMessageKind kind, uint8_t refusal = 0) {
  HandoverMessage message;
  message.kind = kind;
  message.refusal = refusal;
  return message;
}

HandoverMessage decode(const std::vector<uint8_t>& bytes) {
  return decodeHandoverMessage(bytes.data(), bytes.size(), handoverMessageLimits);
}

TEST(HandoverMessages, EachKindHasItsSizeAndRoundTrips) {
  // The sizes fix the layout. A request's 21 bytes are the kind byte, two bytes of protocol, and
  // 18 for the version and the identity.
  const std::vector<std::pair<HandoverMessage, std::size_t>> cases = {
      {request(30), 21},
      {offer(), 27},
      {transfer(255), 31},
      {single(HandoverMessageKind::Accepted), 1},
      {single(HandoverMessageKind::Refused, 4), 2},
      {single(HandoverMessageKind::Release), 1},
      {single(HandoverMessageKind::Claimed), 1},
  };
  for (const auto& [message, size] : cases) {
    const std::vector<uint8_t> bytes = encodeHandoverMessage(message);
    ASSERT_EQ(bytes.size(), size);
    // The kind byte is the enum value plus one, so a zero byte names no kind and decodes as
    // malformed.
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(message.kind) + 1);
    const HandoverMessage back = decode(bytes);
    ASSERT_TRUE(back.valid) << int(back.result) << " kind " << int(message.kind);
    // All fields are compared for all kinds. A kind that does not carry a field must therefore
    // leave it at its default: an Accepted message comes back with the version a fresh
    // HandoverMessage has.
    EXPECT_EQ(back.kind, message.kind);
    EXPECT_EQ(back.version, message.version);
    EXPECT_EQ(back.identityLow, message.identityLow);
    EXPECT_EQ(back.identityHigh, message.identityHigh);
    EXPECT_EQ(back.paneCount, message.paneCount);
    EXPECT_EQ(back.tableBlobSize, message.tableBlobSize);
    EXPECT_EQ(back.paneBlobSize, message.paneBlobSize);
    EXPECT_EQ(back.leaderPid, message.leaderPid);
    EXPECT_EQ(back.parentPid, message.parentPid);
    EXPECT_EQ(back.refusal, message.refusal);
    // One trailing byte is malformed whatever the kind.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    const HandoverMessage trailing = decode(longer);
    EXPECT_FALSE(trailing.valid);
    EXPECT_EQ(trailing.result, kHandoverMessageMalformed);
  }
  // The request's protocol is always written as 1, little-endian.
  const std::vector<uint8_t> bytes = encodeHandoverMessage(request(30));
  // The protocol fills bytes 1 and 2 and the version starts at byte 3. The protocol cases of the
  // next test patch at offset 1 and depend on this.
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 30);
}

TEST(HandoverMessages, RefusalsCarryTheirResultCodes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t result;
  };
  // Overwrites bytes of an encoded message in place, which reaches the protocol number that no
  // message field sets. It does not grow the vector: at plus the length of with must stay within
  // the encoded size.
  auto patched = [](HandoverMessage message, std::size_t at, std::vector<uint8_t> with) {
    std::vector<uint8_t> bytes = encodeHandoverMessage(message);
    for (std::size_t i = 0; i < with.size(); ++i) bytes[at + i] = with[i];
    return bytes;
  };
  HandoverMessage badOffer = offer();
  badOffer.version = 31;
  badOffer.listeningSockets = 0;  // bad too, but the version is judged first
  HandoverMessage manyPanes = offer();
  manyPanes.paneCount = 257;
  HandoverMessage noSockets = offer();
  noSockets.listeningSockets = 0;
  HandoverMessage nineSockets = offer();
  nineSockets.listeningSockets = 9;
  HandoverMessage quic2 = offer();
  quic2.quicFlag = 2;
  HandoverMessage bigTable = offer();
  // One byte more than 16 MiB (16777216).
  bigTable.tableBlobSize = 16777217;
  HandoverMessage zeroIdentity = request(30);
  zeroIdentity.identityLow = zeroIdentity.identityHigh = 0;
  HandoverMessage leaderOne = transfer(1);
  leaderOne.leaderPid = 1;
  HandoverMessage noBlob = transfer(1);
  noBlob.paneBlobSize = 0;
  HandoverMessage negativeParent = transfer(1);
  // The top bit alone is set, which as a signed 32-bit pid is the lowest negative number.
  negativeParent.parentPid = 0x80000000u;
  HandoverMessage bigBlob = transfer(1);
  // One byte more than 224 MiB (234881024).
  bigBlob.paneBlobSize = 234881025;
  // The code matters as much as the refusal. Protocol 2 is reported as newer while protocol 0 is
  // malformed, and a value past a limit is told apart from one that makes no sense, such as no
  // sockets at all.
  const std::vector<Case> cases = {
      {"empty", {}, kHandoverMessageMalformed},
      {"kind byte 0", {0}, kHandoverMessageMalformed},
      {"kind byte 8", {8}, kHandoverMessageMalformed},
      {"protocol 2", patched(request(30), 1, {2, 0}), kHandoverMessageNewerProtocol},
      {"protocol 0", patched(request(30), 1, {0, 0}), kHandoverMessageMalformed},
      {"request version 0", encodeHandoverMessage(request(0)), kHandoverMessageMalformed},
      {"request zero identity", encodeHandoverMessage(zeroIdentity), kHandoverMessageMalformed},
      {"request cut", {1, 1, 0, 30}, kHandoverMessageMalformed},
      {"offer version 31 before anything else", encodeHandoverMessage(badOffer), kHandoverMessageNewerVersion},
      {"offer 257 panes", encodeHandoverMessage(manyPanes), kHandoverMessageOverLimit},
      {"offer table over limit", encodeHandoverMessage(bigTable), kHandoverMessageOverLimit},
      {"offer no sockets", encodeHandoverMessage(noSockets), kHandoverMessageMalformed},
      {"offer nine sockets", encodeHandoverMessage(nineSockets), kHandoverMessageMalformed},
      {"offer QUIC flag 2", encodeHandoverMessage(quic2), kHandoverMessageMalformed},
      {"pane index 256", encodeHandoverMessage(transfer(256)), kHandoverMessageOverLimit},
      {"pane leader 1", encodeHandoverMessage(leaderOne), kHandoverMessageMalformed},
      {"pane blob 0", encodeHandoverMessage(noBlob), kHandoverMessageMalformed},
      {"pane negative parent", encodeHandoverMessage(negativeParent), kHandoverMessageMalformed},
      {"pane blob over limit", encodeHandoverMessage(bigBlob), kHandoverMessageOverLimit},
      {"refused code 0", {5, 0}, kHandoverMessageMalformed},
      {"refused code 9", {5, 9}, kHandoverMessageMalformed},
      {"refused third byte", {5, 4, 0}, kHandoverMessageMalformed},
      {"accepted with a byte", {4, 0}, kHandoverMessageMalformed},
  };
  for (const Case& c : cases) {
    const HandoverMessage message = decode(c.bytes);
    // Expectations rather than assertions, so one failing row does not hide the rows after it; the
    // name says which row it was.
    EXPECT_FALSE(message.valid) << c.name;
    EXPECT_EQ(message.result, c.result) << c.name;
  }
  // The predecessor reads a request with every limit 0: a request checks none.
  const std::vector<uint8_t> bytes = encodeHandoverMessage(request(29));
  EXPECT_TRUE(decodeHandoverMessage(bytes.data(), bytes.size(), {}).valid);
}

TEST(HandoverMessages, RefusalWords) {
  // Codes 1 to 8 have words of their own. 0 and 9 lie just outside on either side and both read as
  // unknown.
  const std::vector<std::pair<uint8_t, std::string>> words = {
      {1, "not the successor"}, {2, "a newer body"}, {3, "a pane did not reach ground"}, {4, "malformed"},
      {5, "geometry"},          {6, "a pane's process ancestry"}, {7, "a full disk"}, {8, "a full disk quota"},
      {0, "unknown"},           {9, "unknown"},
  };
  for (const auto& [code, text] : words) EXPECT_EQ(handoverRefusalText(code), text);
  // Only a cause the code alone names is spelt out for the person; a code
  // the table lacks has none.
  for (const uint8_t code : {0, 1, 2, 3, 4, 5, 6, 9}) EXPECT_EQ(handoverRefusalCause(code, "/c"), "") << int(code);
  EXPECT_EQ(handoverRefusalCause(7, "/c"),
            "it could not write its handover lease in /c, whose file system is full (No space left on device); free "
            "some room there, then start the take-over again");
  EXPECT_EQ(handoverRefusalCause(8, "/c"),
            "it could not write its handover lease in /c, where this user's disk quota is used up (Disk quota "
            "exceeded); free some room there, then start the take-over again");
  // A failed write refuses by its errno.
  EXPECT_EQ(handoverRefusalOfWrite(ENOSPC), HandoverRefusal::FullDisk);
  EXPECT_EQ(handoverRefusalOfWrite(EDQUOT), HandoverRefusal::FullQuota);
  // An errno without a code of its own falls back to Malformed, and so does 0, which is no error
  // at all. Malformed has no cause text, so only the two storage errors lead to advice for the
  // person.
  EXPECT_EQ(handoverRefusalOfWrite(EACCES), HandoverRefusal::Malformed);
  EXPECT_EQ(handoverRefusalOfWrite(0), HandoverRefusal::Malformed);
  // Both new codes travel: a refusal of each decodes as sent.
  for (const uint8_t code : {7, 8}) {
    HandoverMessage refusal;
    refusal.kind = HandoverMessageKind::Refused;
    refusal.refusal = code;
    const std::vector<uint8_t> bytes = encodeHandoverMessage(refusal);
    const HandoverMessage back = decodeHandoverMessage(bytes.data(), bytes.size(), handoverMessageLimits);
    EXPECT_TRUE(back.valid) << int(code);
    EXPECT_EQ(back.refusal, code);
  }
  // A kind outside the table is written as one byte.
  HandoverMessage odd;
  // By the plus-one rule this would be byte 10. The encoder instead falls back to the single byte
  // 6, so the output is still one of the bytes from 1 to 7.
  odd.kind = static_cast<HandoverMessageKind>(9);
  EXPECT_EQ(encodeHandoverMessage(odd), std::vector<uint8_t>{6});
}

}  // namespace
}  // namespace talvenrik
