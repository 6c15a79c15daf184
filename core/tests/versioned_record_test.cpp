/*
 * Encodes a small payload into a versioned record that ends in a digest, decodes it again, and
 * checks how damaged, foreign or oversized records are refused. Helpers build a good record and,
 * when the digest must not be the reason for a refusal, recompute it after an edit. The cases also
 * fix an order: size limit and version are checked before the digest, and the digest before the
 * payload.
 */
#include "core/versioned_record.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/tests/exact_buffer.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

// A small payload schema: one string and one u32.
struct Payload {
  std::string text;
  uint32_t number = 0;
};

// The lambda keeps a reference, so payload must outlive the writer. A temporary, as in
// writerOf({"", 0}), works because it lives until the enclosing full expression ends.
RecordPayloadWriter writerOf(const Payload& payload) {
  return [&payload](RecordWriter& w) {
    w.putString(payload.text);
    w.putU32(payload.number);
  };
}

// With no target the reader passes null pointers, so values are read and dropped. decode passes
// this form as the first reader and the filling one as the second; only the second counts its
// calls, so decodeCalls 0 means the payload was never filled.
RecordPayloadReader readerInto(Payload* target, int* calls = nullptr) {
  return [target, calls](RecordReader& r) {
    if (calls) ++*calls;
    r.readString(target ? &target->text : nullptr);
    r.readU32(target ? &target->number : nullptr);
  };
}

struct Decoded {
  VersionedRecordOutcome outcome;
  Payload payload;
  int decodeCalls = 0;
};

Decoded decode(const Bytes& bytes, const RecordLimits& limits = {}, uint64_t charge = 100) {
  ExactBuffer input(bytes);
  Decoded d;
  d.outcome = decodeVersionedFrame(input.span(), limits, charge, readerInto(nullptr),
                                   readerInto(&d.payload, &d.decodeCalls));
  return d;
}

void putU64(Bytes& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Recomputes the digest after the caller has edited the record.
void reseal(Bytes& bytes) {
  // The digest covers everything before its own 16 bytes, version included, and is stored low half
  // first.
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size() - 16);
  putU64(bytes, bytes.size() - 16, digest.low64);
  putU64(bytes, bytes.size() - 8, digest.high64);
}

Bytes encodeOk(const Payload& payload) {
  const VersionedRecordBytes record = encodeVersionedFrame({}, 100, writerOf(payload));
  EXPECT_TRUE(record.ok);
  return record.bytes;
}

TEST(VersionedRecord, LayoutIsVersionPayloadDigest) {
  const Payload payload{"hi", 0x01020304};
  const Bytes bytes = encodeOk(payload);
  ASSERT_EQ(bytes.size(), 2u + 8 + 2 + 4 + 16);
  // Version 4 in two bytes, the string length 2 in eight, the text, then the number, lowest byte
  // first throughout.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16),
            (Bytes{0x04, 0x00, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i', 4, 3, 2, 1}));
  Bytes copy = bytes;
  // Resealing an untouched record must change nothing, which ties the digest's algorithm, range
  // and byte order to the encoder's.
  reseal(copy);
  EXPECT_EQ(copy, bytes);

  const Decoded d = decode(bytes);
  EXPECT_TRUE(d.outcome.ok);
  EXPECT_EQ(d.payload.text, "hi");
  EXPECT_EQ(d.payload.number, 0x01020304u);
}

TEST(VersionedRecord, FrameChecksInOrder) {
  const Bytes good = encodeOk({"abc", 7});
  Bytes newer = good;
  newer[0] = 5;  // digest now wrong too: the version is looked at first
  Bytes older = good;
  older[0] = 3;
  Bytes newerHigh = good;
  newerHigh[1] = 1;  // version 0x0104
  Bytes leftover = good;
  leftover.insert(leftover.end() - 16, 0x00);
  reseal(leftover);
  Bytes shortPayload = good;
  shortPayload.erase(shortPayload.end() - 17);
  reseal(shortPayload);
  Bytes bare = {0x04, 0x00};
  bare.resize(18);
  reseal(bare);

  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t error;
  };
  // A frame needs at least 2 + 16 = 18 bytes, yet a newer version is reported from two bytes
  // alone. Dropping the final byte shifts the digest window by one, so that row ends as a
  // mismatch, not as malformed.
  const Case cases[] = {
      {"empty", {}, kRecordErrorMalformed},
      {"one byte", {0x04}, kRecordErrorMalformed},
      {"version 5, bad digest", newer, kRecordNewerVersion},
      {"version 5 alone", {0x05, 0x00}, kRecordNewerVersion},
      {"version 0x0104", newerHigh, kRecordNewerVersion},
      {"version 3", older, kRecordErrorMalformed},
      {"17 bytes", Bytes(good.begin(), good.begin() + 17), kRecordErrorMalformed},
      {"18 bytes, empty payload", bare, kRecordErrorMalformed},
      {"truncated digest", Bytes(good.begin(), good.end() - 1), kRecordDigestMismatch},
      {"byte left over", leftover, kRecordErrorMalformed},
      {"payload cut", shortPayload, kRecordErrorMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.bytes);
    EXPECT_FALSE(d.outcome.ok);
    EXPECT_EQ(d.outcome.error, c.error);
    EXPECT_EQ(d.decodeCalls, 0);
  }
}

TEST(VersionedRecord, AnyFlippedBitAfterTheVersionIsADigestMismatch) {
  const Bytes good = encodeOk({"payload", 99});
  // Starts at 2 because a changed version has its own outcomes. Bytes 2 to 9 hold the string
  // length; flipping them still gives a digest mismatch, so the digest is checked before the
  // payload is parsed.
  for (size_t byte = 2; byte < good.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bytes = good;
      bytes[byte] ^= static_cast<uint8_t>(1u << bit);
      const Decoded d = decode(bytes);
      ASSERT_FALSE(d.outcome.ok);
      ASSERT_EQ(d.outcome.error, kRecordDigestMismatch) << byte << ":" << bit;
    }
  }
}

TEST(VersionedRecord, LimitsOnBothSides) {
  const Payload payload{std::string(100, 'x'), 1};
  const Bytes good = encodeOk(payload);

  RecordLimits exact;
  // 2 + 8 + 100 + 4 + 16 = 130 bytes; a limit equal to the size passes.
  exact.maxRecordBytes = good.size();
  EXPECT_TRUE(encodeVersionedFrame(exact, 100, writerOf(payload)).ok);
  EXPECT_TRUE(decode(good, exact).outcome.ok);

  // One byte over the maximum: refused before the digest is computed.
  RecordLimits under;
  under.maxRecordBytes = good.size() - 1;
  const VersionedRecordBytes tooBig = encodeVersionedFrame(under, 100, writerOf(payload));
  EXPECT_FALSE(tooBig.ok);
  EXPECT_EQ(tooBig.error, kRecordErrorTooLarge);
  EXPECT_TRUE(tooBig.bytes.empty());
  Bytes longer = good;
  longer.back() ^= 1;
  EXPECT_EQ(decode(longer, under).outcome.error, kRecordErrorTooLarge);

  RecordLimits tiny;
  tiny.maxRecordBytes = 1;
  EXPECT_EQ(encodeVersionedFrame(tiny, 0, [](RecordWriter&) {}).error, kRecordErrorTooLarge);

  // The record's own charge comes first, then the payload's strings.
  RecordLimits budget;
  budget.allocationBudget = 99;
  EXPECT_EQ(encodeVersionedFrame(budget, 100, writerOf({"", 0})).error, kRecordErrorTooLarge);
  EXPECT_EQ(decode(encodeOk({"", 0}), budget).outcome.error, kRecordErrorTooLarge);
  // 100 for the record plus 100 for the text makes 200, so 199 fails and 200 passes.
  budget.allocationBudget = 199;
  EXPECT_EQ(encodeVersionedFrame(budget, 100, writerOf(payload)).error, kRecordErrorTooLarge);
  const Decoded d = decode(good, budget);
  EXPECT_EQ(d.outcome.error, kRecordErrorTooLarge);
  EXPECT_EQ(d.decodeCalls, 0);
  budget.allocationBudget = 200;
  EXPECT_TRUE(decode(good, budget).outcome.ok);
}

TEST(VersionedRecord, PayloadFailuresBecomeErrorCodes) {
  const VersionedRecordBytes malformed =
      encodeVersionedFrame({}, 0, [](RecordWriter& w) { w.fail(kRecordMalformed); });
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.error, kRecordErrorMalformed);

  // A schema that writes differently on its second pass is refused rather
  // than leaving unwritten bytes under the digest.
  int pass = 0;
  // The counter is captured by reference so that both passes share it: the first writes 8 bytes,
  // the second none.
  const VersionedRecordBytes unstable = encodeVersionedFrame({}, 0, [&pass](RecordWriter& w) {
    if (pass++ == 0) w.putU64(0);
  });
  EXPECT_FALSE(unstable.ok);
  EXPECT_TRUE(unstable.bytes.empty());
}

}  // namespace
}  // namespace talvenrik
