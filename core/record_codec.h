#pragma once

// The bounded little-endian record codec in which records (the settings among
// them) travel between host processes. Built for hostile input: every length
// and count is checked against `RecordLimits` before memory is taken, the
// memory a decoded record will occupy is charged to an allocation budget, and
// failures are a sticky status rather than exceptions. The writer and the
// reader apply the same limits and charge the same amounts, so whatever the
// writer accepts the reader accepts again.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

struct RecordLimits {
  uint64_t maxRecordBytes = 1048576;  // whole record, digest included
  uint64_t maxStringBytes = 65536;
  uint64_t maxElements = 4096;  // of any one vector
  // Bytes the decoded record may occupy: string bytes, vector elements and
  // the record object itself.
  uint64_t allocationBudget = 4194304;
};

// Status values. Below 256 is no failure; the high byte is the failure flag
// and the low byte the error code callers report. The first failure sticks.
inline constexpr uint16_t kRecordMalformed = 257;  // out of range, bad byte, short input, leftovers
inline constexpr uint16_t kRecordNoRoom = 258;     // output full, a limit or the budget exceeded

[[nodiscard]] constexpr bool recordFailed(uint16_t status) { return status >= 256; }

// Writes a record into `output`, or, without an output, only counts: the
// sizing pass applies every check and ends with `pos` at the exact size.
struct RecordWriter {
  const RecordLimits& limits;
  uint64_t budgetUsed = 0;
  uint16_t status = 0;
  uint64_t capacity = 0;
  std::optional<std::span<uint8_t>> output;
  uint64_t pos = 0;

  explicit RecordWriter(const RecordLimits& recordLimits,
                        std::optional<std::span<uint8_t>> out = std::nullopt)
      : limits(recordLimits), capacity(recordLimits.maxRecordBytes), output(out) {}

  [[nodiscard]] bool failed() const { return recordFailed(status); }
  void fail(uint16_t code) {
    if (!failed()) status = code;
  }
  // Charges `bytes` to the allocation budget; 258 when they do not fit.
  bool chargeBudget(uint64_t bytes);
  // The checks a vector's count passes before it is written: at most
  // `maxElements`, and count times `elementCharge` charged to the budget.
  bool chargeElements(uint64_t count, uint64_t elementCharge);

  void putBytes(const void* bytes, uint64_t count);
  void putU32(uint32_t value);
  void putU64(uint64_t value);
  // A three-valued field (0..2) as a u32; a larger value sets 257.
  void putTriState(uint32_t value);
  void putString(std::string_view text);
  void putOptionalString(const std::optional<std::string>& value);
  void putOptionalBool(const std::optional<bool>& value);
  void putOptionalBool(const std::optional<uint8_t>& value);
  void putOptionalU32(const std::optional<uint32_t>& value);
  void putOptionalU32(const std::optional<int32_t>& value);
  void putOptionalU64(const std::optional<uint64_t>& value);
  void putOptionalU64(const std::optional<double>& value);
  // Presence byte, then the code as a u32; a code above `max` sets 257.
  void putOptionalChoice(const std::optional<uint8_t>& value, uint32_t max);
  void putByte(uint8_t value) { putBytes(&value, 1); }

 private:
  [[nodiscard]] uint64_t room() const;
};

// Reads a record. Every read takes an optional target (nullptr: check and
// consume the field, store nothing), and none does anything once the status
// has failed, so a target is never touched after the first failure.
struct RecordReader {
  const RecordLimits& limits;
  uint64_t budgetUsed = 0;
  uint16_t status = 0;
  ByteReader input;

  RecordReader(const RecordLimits& recordLimits, std::span<const uint8_t> data)
      : limits(recordLimits), input(data) {}

  [[nodiscard]] bool failed() const { return recordFailed(status); }
  void fail(uint16_t code) {
    if (!failed()) status = code;
  }
  // Turns a short read of the embedded reader into 257.
  void sync() {
    if (!input.ok) fail(kRecordMalformed);
  }
  bool chargeBudget(uint64_t bytes);
  // The vector rule's checks for a count already read, before the target
  // grows: at most `maxElements` (258), count times `elementCharge` charged
  // to the budget (258), and no more elements than bytes left (257).
  bool chargeElements(uint64_t count, uint64_t elementCharge);

  void readU8(uint8_t* target);
  void readBool(bool* target);
  void readU32(uint32_t* target);
  void readU64(uint64_t* target);
  void readString(std::string* target);
  void readOptionalString(std::optional<std::string>* target);
  void readOptionalBool(std::optional<bool>* target);
  void readOptionalU32(std::optional<uint32_t>* target);
  void readOptionalU32(std::optional<int32_t>* target);
  void readOptionalU64(std::optional<uint64_t>* target);
  void readOptionalU64(std::optional<double>* target);
  void readEnumMax1(uint8_t* target) { readEnum(target, 1); }
  void readEnumMax2(uint8_t* target) { readEnum(target, 2); }
  void readEnumMax3(uint8_t* target) { readEnum(target, 3); }
  void readOptionalEnumTriple(std::array<std::optional<uint8_t>, 3>* target);
  // Presence byte, then a u32 of at most `max` stored as one byte.
  void readOptionalChoice(std::optional<uint8_t>* target, uint32_t max);

  // A presence byte, then (when 1) the target engaged with its zero value and
  // `readValue` run on it. A missing presence byte leaves the target absent.
  template <typename T, typename ReadValue>
  void readOptional(std::optional<T>* target, ReadValue readValue);
  // The vector rule: a u64 count through chargeElements, the target resized
  // to it, then each element read in place by `readElement(reader, element)`
  // (element nullptr without a target) until the first failure.
  template <typename T, typename ReadElement>
  void readVector(std::vector<T>* target, uint64_t elementCharge, ReadElement readElement);

 private:
  void readEnum(uint8_t* target, uint32_t max);
};

template <typename T, typename ReadValue>
void RecordReader::readOptional(std::optional<T>* target, ReadValue readValue) {
  if (failed()) return;
  const uint8_t presence = input.readU8();
  if (!input.ok) {
    if (target) target->reset();
    sync();
    return;
  }
  if (presence > 1) {
    fail(kRecordMalformed);
    return;
  }
  if (presence == 0) {
    if (target) target->reset();
    return;
  }
  T* value = nullptr;
  if (target) value = &target->emplace();
  readValue(value);
  sync();
}

template <typename T, typename ReadElement>
void RecordReader::readVector(std::vector<T>* target, uint64_t elementCharge, ReadElement readElement) {
  if (failed()) return;
  uint64_t count = 0;
  readU64(&count);
  // Limits, budget and bytes left are all checked before the target grows.
  if (failed() || !chargeElements(count, elementCharge)) return;
  if (target) target->resize(count);
  for (uint64_t i = 0; i < count && !failed(); ++i) {
    readElement(*this, target ? &(*target)[i] : nullptr);
    sync();
  }
}

}  // namespace talvenrik
