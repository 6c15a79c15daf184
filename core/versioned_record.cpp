/*
 * Wraps a payload in a frame of a two-byte version, the payload and a 16-byte XXH3 digest, and
 * unwraps it again. Encoding runs the payload writer twice, first to learn the size and then to
 * fill a buffer of that size. Decoding tests size, version and digest before a payload callback
 * runs, then passes over the payload twice, once to check and once to read.
 */
#include "core/versioned_record.h"

#include <xxhash.h>

namespace talvenrik {

namespace {

// Assembles the value lowest byte first, whatever the machine's byte order.
uint64_t loadU64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

// Low byte first, the order in which decodeVersionedFrame puts the two bytes together.
void putVersion(RecordWriter& writer) {
  const uint8_t version[2] = {kVersionedRecordVersion & 0xFF, kVersionedRecordVersion >> 8};
  writer.putBytes(version, sizeof version);
}

// Keeps the low byte only: 257 becomes 1.
uint8_t errorOf(uint16_t status) { return static_cast<uint8_t>(status & 0xFF); }

// One pass of the payload schema over the payload bytes. Yields the status
// after the sync, or 257 when the schema did not consume the payload whole.
uint16_t runPayloadReader(std::span<const uint8_t> payload, const RecordLimits& limits,
                          uint64_t recordCharge, const RecordPayloadReader& readPayload) {
  RecordReader reader(limits, payload);
  if (reader.chargeBudget(recordCharge)) readPayload(reader);
  reader.sync();
  if (reader.failed()) return reader.status;
  if (reader.input.pos != payload.size()) return kRecordMalformed;
  return reader.status;
}

}  // namespace

VersionedRecordBytes encodeVersionedFrame(const RecordLimits& limits, uint64_t recordCharge,
                                          const RecordPayloadWriter& writePayload) {
  VersionedRecordBytes result;

  RecordWriter sizing(limits);
  if (sizing.chargeBudget(recordCharge)) {
    putVersion(sizing);
    if (!sizing.failed()) writePayload(sizing);
    // The two zeros only count the digest's 16 bytes, so that sizing.pos covers the whole frame.
    sizing.putU64(0);
    sizing.putU64(0);
  }
  if (sizing.failed()) {
    result.error = errorOf(sizing.status);
    return result;
  }

  result.bytes.assign(sizing.pos, 0);
  RecordWriter writer(limits, std::span<uint8_t>(result.bytes));
  if (writer.chargeBudget(recordCharge)) {
    putVersion(writer);
    writePayload(writer);
  }
  if (writer.failed()) {
    result.bytes.clear();
    result.error = errorOf(writer.status);
    return result;
  }
  // A schema that wrote a different amount the second time would leave a
  // gap of zeros under the digest; refuse rather than ship it.
  if (writer.pos + 16 != result.bytes.size()) {
    result.bytes.clear();
    result.error = kRecordErrorMalformed;
    return result;
  }
  // The digest covers version and payload but not itself: a 12-byte payload gives 14 hashed bytes
  // in a 30-byte frame.
  const XXH128_hash_t digest = XXH3_128bits(result.bytes.data(), writer.pos);
  writer.putU64(digest.low64);
  writer.putU64(digest.high64);
  result.ok = true;
  return result;
}

VersionedRecordOutcome decodeVersionedFrame(std::span<const uint8_t> data,
                                            const RecordLimits& limits, uint64_t recordCharge,
                                            const RecordPayloadReader& checkPayload,
                                            const RecordPayloadReader& readPayload) {
  if (data.size() > limits.maxRecordBytes) return {kRecordErrorTooLarge, false};
  if (data.size() < 2) return {kRecordErrorMalformed, false};
  const uint16_t version = static_cast<uint16_t>(data[0] | (data[1] << 8));
  // The version is judged before the minimum length and the digest, so a frame with a newer
  // version number is reported as such even if its layout differs.
  if (version > kVersionedRecordVersion) return {kRecordNewerVersion, false};
  if (version < kVersionedRecordVersion) return {kRecordErrorMalformed, false};
  if (data.size() < kVersionedRecordOverhead) return {kRecordErrorMalformed, false};

  const uint64_t digestAt = data.size() - 16;
  const XXH128_hash_t digest = XXH3_128bits(data.data(), digestAt);
  if (loadU64(data.data() + digestAt) != digest.low64 ||
      loadU64(data.data() + digestAt + 8) != digest.high64) {
    return {kRecordDigestMismatch, false};
  }

  const std::span<const uint8_t> payload = data.subspan(2, digestAt - 2);
  // A fresh reader is made for each pass, so readPayload sees the payload from its start, and only
  // after checkPayload has consumed it whole without failing.
  uint16_t status = runPayloadReader(payload, limits, recordCharge, checkPayload);
  if (recordFailed(status)) return {errorOf(status), false};
  status = runPayloadReader(payload, limits, recordCharge, readPayload);
  if (recordFailed(status)) return {errorOf(status), false};
  return {0, true};
}

}  // namespace talvenrik
