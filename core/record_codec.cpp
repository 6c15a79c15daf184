/*
 * Encodes and decodes records field by field under shared limits. Writer and reader each carry a
 * position, the budget used and a sticky status; after the first failure further calls change
 * nothing, so a caller may run through a whole record and test the status once at the end. Fields
 * carry no tags, so they must be read in the order they were written. Optional values are a
 * presence byte followed, when it is 1, by the plain encoding. Variable-length data is charged to
 * the budget before it is copied or allocated.
 */
#include "core/record_codec.h"

#include <bit>
#include <cstring>
#include <limits>

namespace talvenrik {

namespace {

// The charge of `count` elements, or nothing when it would overflow.
std::optional<uint64_t> elementsCharge(uint64_t count, uint64_t elementCharge) {
  // Dividing the maximum avoids the overflow that testing the product would suffer. A zero charge
  // is let through first, since it would divide by zero and its product is 0 anyway.
  if (elementCharge != 0 && count > std::numeric_limits<uint64_t>::max() / elementCharge) {
    return std::nullopt;
  }
  return count * elementCharge;
}

bool fitsBudget(uint64_t used, uint64_t budget, uint64_t bytes) {
  // The first test keeps budget - used from wrapping around. With 4194300 of 4194304 used, 4 bytes
  // still fit and 5 do not; used + bytes could overflow for a huge count.
  return used <= budget && bytes <= budget - used;
}

}  // namespace

// ---------------------------------------------------------------- writer

uint64_t RecordWriter::room() const {
  // The smaller of capacity and buffer size decides: with capacity 1048576, a 100-byte output and
  // pos 96, 4 bytes are left. Without an output only the capacity counts.
  uint64_t limit = capacity;
  // Never write past the buffer, whatever the capacity says.
  if (output && output->size() < limit) limit = output->size();
  return pos < limit ? limit - pos : 0;
}

bool RecordWriter::chargeBudget(uint64_t bytes) {
  if (failed()) return false;
  if (!fitsBudget(budgetUsed, limits.allocationBudget, bytes)) {
    fail(kRecordNoRoom);
    return false;
  }
  budgetUsed += bytes;
  return true;
}

bool RecordWriter::chargeElements(uint64_t count, uint64_t elementCharge) {
  if (failed()) return false;
  const std::optional<uint64_t> charge = elementsCharge(count, elementCharge);
  // The element limit applies even when the elements are charged nothing. Nothing is written here,
  // so the caller still has to put the count itself.
  if (count > limits.maxElements || !charge) {
    fail(kRecordNoRoom);
    return false;
  }
  return chargeBudget(*charge);
}

void RecordWriter::putBytes(const void* bytes, uint64_t count) {
  if (failed()) return;
  // A field that does not fit is refused whole, so pos never stops inside one putBytes call.
  if (count > room()) {
    fail(kRecordNoRoom);
    return;
  }
  if (output && count > 0) std::memcpy(output->data() + pos, bytes, count);
  // pos also advances without an output, which is how the sizing pass arrives at the same size as
  // the real one.
  pos += count;
}

void RecordWriter::putU32(uint32_t value) {
  uint8_t bytes[4];
  // Shifting instead of copying memory fixes the byte order on every machine: 0x01020304 is
  // written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  putBytes(bytes, sizeof bytes);
}

void RecordWriter::putTriState(uint32_t value) {
  if (failed()) return;
  if (value > 2) {
    fail(kRecordMalformed);
    return;
  }
  putU32(value);
}

void RecordWriter::putU64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  putBytes(bytes, sizeof bytes);
}

void RecordWriter::putString(std::string_view text) {
  if (failed()) return;
  if (text.size() > limits.maxStringBytes) {
    fail(kRecordNoRoom);
    return;
  }
  // Only the text is charged, not its 8-byte length: "abc" costs 3 of the budget but takes 11
  // bytes of output.
  if (!chargeBudget(text.size())) return;
  putU64(text.size());
  putBytes(text.data(), text.size());
}

void RecordWriter::putOptionalString(const std::optional<std::string>& value) {
  putByte(value ? 1 : 0);
  if (value) putString(*value);
}

void RecordWriter::putOptionalBool(const std::optional<bool>& value) {
  putByte(value ? 1 : 0);
  if (value) putByte(*value ? 1 : 0);
}

void RecordWriter::putOptionalBool(const std::optional<uint8_t>& value) {
  putByte(value ? 1 : 0);
  if (value) putByte(*value);
}

void RecordWriter::putOptionalU32(const std::optional<uint32_t>& value) {
  putByte(value ? 1 : 0);
  if (value) putU32(*value);
}

void RecordWriter::putOptionalU32(const std::optional<int32_t>& value) {
  putByte(value ? 1 : 0);
  // The bit pattern is kept, so -1 travels as 0xFFFFFFFF and the reader's cast turns it back into
  // -1.
  if (value) putU32(static_cast<uint32_t>(*value));
}

void RecordWriter::putOptionalU64(const std::optional<uint64_t>& value) {
  putByte(value ? 1 : 0);
  if (value) putU64(*value);
}

void RecordWriter::putOptionalU64(const std::optional<double>& value) {
  putByte(value ? 1 : 0);
  // Copies the bits without rounding: 1.0 becomes 0x3FF0000000000000, and negative zero keeps its
  // sign.
  if (value) putU64(std::bit_cast<uint64_t>(*value));
}

void RecordWriter::putOptionalChoice(const std::optional<uint8_t>& value, uint32_t max) {
  putByte(value ? 1 : 0);
  if (!value || failed()) return;
  // The presence byte is already out when a code is refused, so the output of a failed writer must
  // be discarded.
  if (*value > max) {
    fail(kRecordMalformed);
    return;
  }
  putU32(*value);
}

// ---------------------------------------------------------------- reader

bool RecordReader::chargeBudget(uint64_t bytes) {
  if (failed()) return false;
  if (!fitsBudget(budgetUsed, limits.allocationBudget, bytes)) {
    fail(kRecordNoRoom);
    return false;
  }
  budgetUsed += bytes;
  return true;
}

bool RecordReader::chargeElements(uint64_t count, uint64_t elementCharge) {
  if (failed()) return false;
  const std::optional<uint64_t> charge = elementsCharge(count, elementCharge);
  if (count > limits.maxElements || !charge) {
    fail(kRecordNoRoom);
    return false;
  }
  // The limits come before the bytes-left test, so a count that breaks both reports 258, not 257.
  if (!chargeBudget(*charge)) return false;
  // Every element takes at least one byte.
  if (count > input.remaining()) {
    fail(kRecordMalformed);
    return false;
  }
  return true;
}

void RecordReader::readU8(uint8_t* target) {
  if (failed()) return;
  const uint8_t value = input.readU8();
  sync();
  // Unlike readU32 and readU64, a short read leaves the target as it was.
  if (target && !failed()) *target = value;
}

void RecordReader::readBool(bool* target) {
  if (failed()) return;
  const uint8_t value = input.readU8();
  sync();
  if (failed()) return;
  // Only 0 and 1 are accepted, so each truth value has exactly one encoding.
  if (value > 1) {
    fail(kRecordMalformed);
    return;
  }
  if (target) *target = value == 1;
}

void RecordReader::readU32(uint32_t* target) {
  if (failed()) return;
  const uint32_t value = input.readU32();
  if (target) *target = value;  // 0 after a short read
  sync();
}

void RecordReader::readU64(uint64_t* target) {
  if (failed()) return;
  const uint64_t value = input.readU64();
  if (target) *target = value;
  sync();
}

void RecordReader::readString(std::string* target) {
  if (failed()) return;
  const uint64_t count = input.readU64();
  sync();
  if (failed()) return;
  if (count > limits.maxStringBytes) {
    fail(kRecordNoRoom);
    return;
  }
  if (!chargeBudget(count)) return;
  // Must precede the copy, which reads straight from the input's memory. It also keeps the
  // addition to pos below within the input.
  if (count > input.remaining()) {
    fail(kRecordMalformed);
    return;
  }
  // Without a target the text is still charged and skipped, so a checking pass gives the same
  // verdict as a storing one.
  if (target) target->assign(reinterpret_cast<const char*>(input.data + input.pos), count);
  input.pos += count;
}

void RecordReader::readOptionalString(std::optional<std::string>* target) {
  readOptional(target, [this](std::string* value) { readString(value); });
}

void RecordReader::readOptionalBool(std::optional<bool>* target) {
  readOptional(target, [this](bool* value) { readBool(value); });
}

void RecordReader::readOptionalU32(std::optional<uint32_t>* target) {
  readOptional(target, [this](uint32_t* value) { readU32(value); });
}

void RecordReader::readOptionalU32(std::optional<int32_t>* target) {
  readOptional(target, [this](int32_t* value) {
    // The bits go through an unsigned temporary because readU32 takes no signed target. A short
    // read leaves 0 there, and that 0 is stored.
    uint32_t bits = 0;
    readU32(&bits);
    if (value) *value = static_cast<int32_t>(bits);
  });
}

void RecordReader::readOptionalU64(std::optional<uint64_t>* target) {
  readOptional(target, [this](uint64_t* value) { readU64(value); });
}

void RecordReader::readOptionalU64(std::optional<double>* target) {
  readOptional(target, [this](double* value) {
    uint64_t bits = 0;
    readU64(&bits);
    if (value) *value = std::bit_cast<double>(bits);
  });
}

// The code travels as four bytes but is stored in one, so max must not exceed 255 or the cast
// would cut it. A short read stores 0; a code above max leaves the target alone.
void RecordReader::readEnum(uint8_t* target, uint32_t max) {
  if (failed()) return;
  const uint32_t value = input.readU32();
  if (!input.ok) {
    if (target) *target = 0;
    sync();
    return;
  }
  if (value > max) {
    fail(kRecordMalformed);
    return;
  }
  if (target) *target = static_cast<uint8_t>(value);
}

void RecordReader::readOptionalEnumTriple(std::array<std::optional<uint8_t>, 3>* target) {
  // Each entry has its own presence byte, so the triple takes from 3 bytes (all absent) to 15 (all
  // present). After a failure the remaining rounds do nothing.
  for (size_t i = 0; i < 3; ++i) {
    readOptional(target ? &(*target)[i] : nullptr,
                 [this](uint8_t* value) { readEnumMax2(value); });
  }
}

void RecordReader::readOptionalChoice(std::optional<uint8_t>* target, uint32_t max) {
  readOptional(target, [this, max](uint8_t* value) { readEnum(value, max); });
}

}  // namespace talvenrik
