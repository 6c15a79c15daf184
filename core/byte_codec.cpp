/*
 * Encodes values by appending to the writer's vector, and decodes them by moving a single cursor
 * over a byte span. Lengths and counts are compared with the caller's limits and with the bytes
 * left before a view, a copy or a reservation is made from them. A refusal clears ok, and nothing
 * here sets it again, so callers can chain reads and test ok afterwards; they have to, because 0,
 * false and empty are also valid results. Reads that return a span or string_view point into the
 * input, which must outlive them. The budgeted reads also subtract accepted lengths from counters
 * that the caller carries from one read to the next.
 */
#include "core/byte_codec.h"

#include <cassert>

#include "core/byte_buffer.h"

#include <simdjson.h>

#include "core/object_identity.h"

namespace talvenrik {

namespace {

// A varint never needs more than this many bytes for a u64.
constexpr int kMaxVarintBytes = 10;

// Strictly well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. simdjson's validator applies exactly these rules and needs no
// padding after the input.
bool isStrictUtf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace

void ByteWriter::putVarint(uint64_t value) {
  uint8_t bytes[kMaxVarintBytes];
  size_t n = 0;
  while (value >= 0x80) {
    // The cast keeps the low eight bits and the OR turns the top one into the continuation mark,
    // so seven bits of value go out per byte, lowest first: 300 becomes AC 02.
    bytes[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  bytes[n++] = static_cast<uint8_t>(value);
  out.insert(out.end(), bytes, bytes + n);
}

void ByteWriter::putString(std::string_view text) {
  putBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void ByteWriter::putBytes(std::span<const uint8_t> bytes) {
  putVarint(bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A zero length is written as given, yet readRuns refuses it, so callers must drop empty runs
// before they get here.
void ByteWriter::putRuns(std::span<const RunEntry> runs) {
  putVarint(runs.size());
  for (const RunEntry& run : runs) {
    putVarint(run.length);
    putVarint(run.value);
  }
}

void ByteWriter::putDeltaRuns(std::span<const PositionEntry> entries, bool withValues) {
  putVarint(entries.size());
  uint64_t previous = 0;
  for (const PositionEntry& entry : entries) {
    // Positions 5, 9, 12 are written as 5, 4, 3. A repeated position gives 0 and a falling one
    // wraps to a huge distance; readDeltaRuns refuses both.
    putVarint(entry.position - previous);  // modulo 2^64 by design
    previous = entry.position;
    if (withValues) putVarint(entry.value);
  }
}

// The range picks the sequence length, the lead byte takes the top bits and each later byte takes
// six: U+20AC becomes E2 82 AC. A surrogate would come out as three bytes that readText then
// rejects.
void appendUtf8(std::vector<uint8_t>& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<uint8_t>(codePoint));
  } else if (codePoint < 0x800) {
    const uint8_t bytes[] = {static_cast<uint8_t>(0xC0 | (codePoint >> 6)),
                             static_cast<uint8_t>(0x80 | (codePoint & 0x3F))};
    out.insert(out.end(), bytes, bytes + 2);
  } else if (codePoint < 0x10000) {
    const uint8_t bytes[] = {static_cast<uint8_t>(0xE0 | (codePoint >> 12)),
                             static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F)),
                             static_cast<uint8_t>(0x80 | (codePoint & 0x3F))};
    out.insert(out.end(), bytes, bytes + 3);
  } else {
    const uint8_t bytes[] = {static_cast<uint8_t>(0xF0 | (codePoint >> 18)),
                             static_cast<uint8_t>(0x80 | ((codePoint >> 12) & 0x3F)),
                             static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F)),
                             static_cast<uint8_t>(0x80 | (codePoint & 0x3F))};
    out.insert(out.end(), bytes, bytes + 4);
  }
}

uint32_t decodeUtf8At(std::string_view text, uint64_t& position) {
  // Only the lead byte is covered by this assert. The later bytes are read without a size test,
  // relying on validated text, where a lead byte is followed by its whole sequence.
  assert(position < text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + position;
  const uint32_t lead = p[0];
  if (lead < 0x80) {
    position += 1;
    return lead;
  }
  // A continuation byte (80 to BF) would also land in this branch, which is why position has to be
  // on a character start.
  if (lead < 0xE0) {
    position += 2;
    return ((lead & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (lead < 0xF0) {
    position += 3;
    return ((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  position += 4;
  return ((lead & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void ByteWriter::putU16(uint16_t value) {
  const uint8_t bytes[] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  out.insert(out.end(), bytes, bytes + 2);
}

void ByteWriter::putU32(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  out.insert(out.end(), bytes, bytes + 4);
}

void ByteWriter::putU64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  out.insert(out.end(), bytes, bytes + 8);
}

void ByteWriter::putU128(U128 value) {
  putU64(value.low);
  putU64(value.high);
}

uint8_t ByteReader::readU8() {
  if (!ok || pos >= size) {
    fail();
    return 0;
  }
  return data[pos++];
}

uint32_t ByteReader::readU32() {
  if (!ok || remaining() < 4) {
    fail();
    return 0;
  }
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
  pos += 4;
  return value;
}

uint64_t ByteReader::readU64() {
  if (!ok || remaining() < 8) {
    fail();
    return 0;
  }
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data[pos + i]) << (8 * i);
  pos += 8;
  return value;
}

std::string ByteReader::readShortString(uint64_t limit) {
  if (!ok || remaining() < 2) {
    fail();
    return {};
  }
  const uint64_t length = data[pos] | (static_cast<uint64_t>(data[pos + 1]) << 8);
  // Subtracting 2 cannot wrap because two bytes were confirmed above. The cursor moves only once
  // the text is accepted, so a refused length leaves pos on the prefix, whereas readString32 has
  // consumed its prefix by then.
  if (length > limit || length > remaining() - 2) {
    fail();
    return {};
  }
  std::string text(reinterpret_cast<const char*>(data + pos + 2), length);
  pos += 2 + length;
  return text;
}

std::vector<std::string> ByteReader::readTagList() {
  const uint8_t count = readU8();
  if (!ok || count > kMaxTagsPerObject) {
    fail();
    return {};
  }
  std::vector<std::string> tags;
  tags.reserve(count);
  // A failing text still pushes its empty result before the loop sees ok cleared, so the list's
  // size does not show that the read succeeded.
  for (uint8_t i = 0; i < count && ok; ++i) tags.push_back(readShortString(kTagByteLimit));
  return tags;
}

std::string ByteReader::readString32() {
  const uint32_t length = readU32();
  if (!ok || length > remaining()) {
    fail();
    return {};
  }
  std::string text(reinterpret_cast<const char*>(data + pos), length);
  pos += length;
  return text;
}

std::span<const uint8_t> ByteReader::readLengthPrefixed(uint64_t limit) {
  const uint32_t length = readU32();
  if (!ok || length > limit || length > remaining()) {
    fail();
    return {};
  }
  const std::span<const uint8_t> bytes(data + pos, length);
  pos += length;
  return bytes;
}

uint16_t ByteReader::readU16() {
  if (!ok || remaining() < 2) {
    fail();
    return 0;
  }
  const uint16_t value = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
  pos += 2;
  return value;
}

U128 ByteReader::readU128() {
  U128 value;
  value.low = readU64();
  value.high = readU64();
  // If the second half is missing, the low half already read is dropped, so a failure yields zero
  // and not half a value.
  if (!ok) return {};
  return value;
}

bool ByteReader::readIdentityList(std::vector<U128>& out) {
  constexpr uint32_t kMaxIdentities = 64;
  const uint32_t count = readU32();
  // An identity takes 16 bytes, so the remaining() test is only a coarse filter. The cap of 64
  // bounds the reservation, and readU128 catches a list that ends early.
  if (!ok || count > kMaxIdentities || remaining() < count) {
    fail();
    return false;
  }
  out.reserve(out.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    const U128 identity = readU128();
    if (!ok) return false;
    out.push_back(identity);
  }
  return true;
}

bool ByteReader::readBool() {
  const uint8_t byte = readU8();
  if (byte > 1) fail();
  // False stands for a stored 0 as well as for a failure. The optional reads inherit this: nullopt
  // means absent only while ok is still true.
  return ok && byte == 1;
}

std::optional<uint64_t> ByteReader::readOptionalU64() {
  if (!readBool()) return std::nullopt;
  const uint64_t value = readU64();
  if (!ok) return std::nullopt;
  return value;
}

std::optional<uint8_t> ByteReader::readOptionalU8() {
  if (!readBool()) return std::nullopt;
  const uint8_t value = readU8();
  if (!ok) return std::nullopt;
  return value;
}

int64_t ByteReader::readZigzag() {
  const uint64_t u = readVarint();
  if (!ok) return 0;
  // The second operand is 0 for even u and all ones for odd u, which flips every bit: 4 gives 2, 3
  // gives -2 and 1 gives -1. Unsigned arithmetic keeps the negation well defined.
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

int32_t ByteReader::readZigzag32() {
  const int64_t value = readZigzag();
  if (!ok || value < INT32_MIN || value > INT32_MAX) {
    fail();
    return 0;
  }
  return static_cast<int32_t>(value);
}

std::string ByteReader::readBlob32() {
  const uint32_t length = readU32();
  if (!ok || length > kMaxBlob32 || length > remaining()) {
    fail();
    return {};
  }
  std::string bytes(reinterpret_cast<const char*>(data + pos), length);
  pos += length;
  return bytes;
}

std::string ByteReader::readBoundedString(uint64_t bound) {
  const uint64_t length = readVarint();
  if (!ok || length > bound || length > remaining()) {
    fail();
    return {};
  }
  std::string bytes(reinterpret_cast<const char*>(data + pos), length);
  pos += length;
  return bytes;
}

std::vector<std::string> ByteReader::readVarintTagList() {
  constexpr uint64_t kMostTags = 16;
  constexpr uint64_t kLongestTag = 64;
  const uint64_t count = readVarint();
  // Each tag needs at least its one length byte, so a count beyond the bytes left cannot be
  // honest.
  if (!ok || count > kMostTags || count > remaining()) {
    fail();
    return {};
  }
  std::vector<std::string> tags;
  tags.reserve(count);
  for (uint64_t i = 0; i < count && ok; ++i) tags.push_back(readBoundedString(kLongestTag));
  return tags;
}

bool ByteReader::readBytesInto(ByteBuffer& out, uint64_t bound) {
  const uint64_t length = readVarint();
  if (!ok || length > bound || length > remaining() || length > INT32_MAX) {
    fail();
    return false;
  }
  // The buffer may refuse because its existing content plus this length passes its own bound, or
  // because memory runs out. The length prefix is consumed by then and the cursor stays on the
  // first byte of the data.
  if (!out.append(length, data + pos, INT32_MAX)) return false;
  pos += length;
  return true;
}

std::span<const uint8_t> ByteReader::readSpan(uint64_t count) {
  if (!ok || count > remaining()) {
    fail();
    return {};
  }
  const std::span<const uint8_t> bytes(data + pos, count);
  pos += count;
  return bytes;
}

std::span<const uint8_t> ByteReader::readBytes64(uint64_t maximum) {
  const uint64_t length = readU64();
  if (!ok || length > maximum || length > remaining()) {
    fail();
    return {};
  }
  return readSpan(length);
}

std::span<const uint8_t> ByteReader::readSizedBytes(ReadBudget& budget) {
  return readCappedBytes(budget, UINT64_MAX);
}

std::span<const uint8_t> ByteReader::readCappedBytes(ReadBudget& budget, uint64_t cap) {
  const uint32_t length = readU32();
  if (!ok) return {};
  // The limit is tested before the input size, so a length that breaks both is reported as over
  // limit. With 100 remaining and a cap of 40, a length of 50 sets the flag; a length of 30 with
  // 20 bytes of input left only clears ok.
  if (length > std::min(cap, budget.remaining)) {
    budget.overLimit = true;
    fail();
    return {};
  }
  if (length > remaining()) {
    fail();
    return {};
  }
  // Charged only after both tests, so a refused length costs the budget nothing.
  budget.remaining -= length;
  return readSpan(length);
}

uint32_t ByteReader::readCount(uint64_t& counter, uint64_t elementSize, bool& overLimit) {
  const uint32_t count = readU32();
  if (!ok) return 0;
  if (count > counter) {
    overLimit = true;
    fail();
    return 0;
  }
  // Dividing avoids the overflow that count * elementSize could have. With 20 bytes left and
  // elements of 8, 20 / 8 is 2, so a count of 3 fails and counter keeps its value. An element size
  // of 0 skips the test.
  if (elementSize != 0 && remaining() / elementSize < count) {
    fail();
    return 0;
  }
  counter -= count;
  return count;
}

// left must refer to a pool inside the caller's budget, so that the subtraction lasts into later
// reads. Both pools share one overLimit flag, which therefore does not tell which of them ran out.
std::span<const uint8_t> ByteReader::readPooledBytes(BlobReadBudget& budget, uint64_t& left) {
  const uint32_t length = readU32();
  if (!ok) return {};
  if (length > left) {
    budget.overLimit = true;
    fail();
    return {};
  }
  if (length > remaining()) {
    fail();
    return {};
  }
  left -= length;
  return readSpan(length);
}

std::span<const uint8_t> ByteReader::readBoundedBytes(BlobReadBudget& budget) {
  return readPooledBytes(budget, budget.blobBytesLeft);
}

std::string_view ByteReader::readBudgetedString(BlobReadBudget& budget) {
  const std::span<const uint8_t> bytes = readPooledBytes(budget, budget.stringBytesLeft);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool ByteReader::readStringList(BlobReadBudget& budget, std::vector<std::string>* out, uint32_t bound) {
  // Each text takes at least its four length bytes.
  uint64_t allowed = bound;
  // allowed is a local copy, so bound applies to this list alone, while the text bytes are charged
  // to the shared budget.
  const uint32_t count = readCount(allowed, 4, budget.overLimit);
  if (!ok) return false;
  // With a null out the list is still parsed, checked and charged in full, so a caller can
  // validate or skip it without storing anything.
  if (out != nullptr) out->reserve(out->size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view text = readBudgetedString(budget);
    if (!ok) return false;
    if (out != nullptr) out->emplace_back(text);
  }
  return true;
}

bool ByteReader::readShortStringList(BlobReadBudget& budget, std::vector<std::string>* out) {
  constexpr uint32_t kMaxShortListTexts = 16;
  return readStringList(budget, out, kMaxShortListTexts);
}

bool ByteReader::readSmallU64Vector(BlobReadBudget& budget, std::vector<uint64_t>* out) {
  constexpr uint32_t kMaxSmallValues = 4;
  uint64_t allowed = kMaxSmallValues;
  const uint32_t count = readCount(allowed, 8, budget.overLimit);
  if (!ok) return false;
  uint64_t seen[kMaxSmallValues] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t value = readU64();
    // seen catches repeats within this list even when out is null; the search in out extends the
    // rule to values from earlier calls. readCount has limited count to 4, so i stays inside seen.
    const bool repeated = std::find(seen, seen + i, value) != seen + i ||
                          (out != nullptr && std::find(out->begin(), out->end(), value) != out->end());
    if (!ok || value == 0 || repeated) {
      fail();
      return false;
    }
    seen[i] = value;
    if (out != nullptr) out->push_back(value);
  }
  return true;
}

bool ByteReader::readStringLists(BlobReadBudget& budget, std::vector<std::vector<std::string>>* out,
                                 uint32_t bound) {
  uint64_t allowed = bound;
  const uint32_t count = readCount(allowed, 4, budget.overLimit);
  if (!ok) return false;
  if (out != nullptr) out->reserve(out->size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<std::string>* list = nullptr;
    // The pointer is used only during this pass, before the next emplace_back could move the
    // elements. If the inner read fails, its partial list stays as the last element of out.
    if (out != nullptr) list = &out->emplace_back();
    if (!readShortStringList(budget, list)) return false;
  }
  return true;
}

uint64_t ByteReader::readVarint() {
  if (!ok) return 0;
  uint64_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (pos >= size) break;
    const uint8_t byte = data[pos++];
    if (i == kMaxVarintBytes - 1) {
      // Only bit 63 is left to carry: the tenth byte is exactly 01.
      if (byte != 0x01) break;
      return value | (uint64_t{1} << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      // 80 00 would decode to 0 just as 00 does; refusing the padded form leaves one accepted
      // encoding per value. The first byte is exempt because a lone 00 is the proper zero.
      if (i > 0 && byte == 0) break;  // a longer form than needed
      return value;
    }
  }
  fail();
  return 0;
}

std::string_view ByteReader::readText(uint64_t maxLength) {
  const uint64_t length = readVarint();
  if (!ok) return {};
  if (length > maxLength || length > remaining()) {
    fail();
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(data + pos), length);
  pos += length;
  // The cursor is already past the text here, so invalid UTF-8 clears ok with the bytes consumed.
  if (!isStrictUtf8(text)) {
    fail();
    return {};
  }
  return text;
}

uint64_t ByteReader::readRuns(std::vector<RunEntry>& out, uint64_t maxTotal, uint64_t maxValue) {
  if (!ok) return 0;
  const uint64_t count = readVarint();
  if (!ok) return 0;
  // Every entry takes at least two bytes, so the count is bounded by the
  // input before anything is reserved.
  if (count > maxTotal || count > remaining() / 2) {
    fail();
    return 0;
  }
  out.reserve(out.size() + count);
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t length = readVarint();
    if (!ok || length > maxTotal) {
      fail();
      return 0;
    }
    const uint64_t value = readVarint();
    // total never exceeds maxTotal, so the subtraction cannot wrap. With maxTotal 10, runs of 6
    // and 4 are accepted and bring total to 10; any further run fails, since its length is above
    // 0.
    if (!ok || value > maxValue || length == 0 || length > maxTotal - total) {
      fail();
      return 0;
    }
    total += length;
    out.push_back({length, value});
  }
  return total;
}

bool ByteReader::readDeltaRuns(std::vector<PositionEntry>& out, uint64_t limit, bool withValues,
                               uint64_t maxValue) {
  if (!ok) return false;
  const uint64_t count = readVarint();
  if (!ok) return false;
  const uint64_t minEntryBytes = withValues ? 2 : 1;
  // Positions strictly increase and stay below limit, so more than limit entries could never be
  // valid.
  if (count > limit || count > remaining() / minEntryBytes) {
    fail();
    return false;
  }
  out.reserve(out.size() + count);
  uint64_t position = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t delta = readVarint();
    // position < limit holds for every entry already read, so the test below
    // is position + delta < limit without the overflow.
    if (!ok || delta > limit || (i > 0 && delta == 0) || delta >= limit - position) {
      fail();
      return false;
    }
    position += delta;
    uint64_t value = 0;
    if (withValues) {
      value = readVarint();
      if (!ok || value > maxValue) {
        fail();
        return false;
      }
    }
    out.push_back({position, value});
  }
  return true;
}

}  // namespace talvenrik
