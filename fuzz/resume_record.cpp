// Fuzz target for a client's resume record as it lies in its file and as
// `resume-record write` takes it on standard input: damaged bytes must be
// refused or read without touching memory outside the input, and whatever
// is accepted must be written again to bytes the reader takes back whole.
//
// Input layout: one mode byte, then the bytes. Even modes read a record
// file, which, once accepted, must be written again to the same bytes. Odd
// modes take the writer's input (its snapshot restored into a scratch
// terminal); an input refused must say why, and the record made of one
// taken must be written, read back, and written again to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/budget_settings.h"
#include "resume/record_file_store.h"
#include "resume/resume_record.h"
#include "resume/resume_record_file.h"
#include "resume/resume_record_input.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kLimit = 1 << 24;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The record in file form, sized and written as the store does it, or
// nothing when the writer refuses it.
std::optional<Bytes> tryWritten(const ResumeRecord& record) {
  ResumeRecordWriter sizing;
  sizing.capacity = kLimit;
  writeResumeRecordFile(sizing, record);
  if (sizing.failed) return std::nullopt;
  Bytes bytes(sizing.length);
  ResumeRecordWriter writing;
  writing.capacity = sizing.length;
  writing.output = bytes.data();
  writeResumeRecordFile(writing, record);
  require(!writing.failed && writing.length == sizing.length);
  return bytes;
}

// The same for a record the writer must take.
Bytes written(const ResumeRecord& record) {
  std::optional<Bytes> bytes = tryWritten(record);
  require(bytes.has_value());
  return std::move(*bytes);
}

void readFile(std::span<const uint8_t> input) {
  const DecodedResumeRecord decoded = decodeResumeRecord(input, kLimit, kLimit);
  if (!decoded.record) {
    require(!decoded.refusal.empty());
    return;
  }
  const Bytes again = written(*decoded.record);
  require(std::equal(again.begin(), again.end(), input.begin(), input.end()));
}

void takeInput(std::span<const uint8_t> input) {
  BudgetSettings limits;
  // Smaller than the command's own, so that one input stays quick; the
  // rules are the same.
  limits.recordByteLimit = kLimit;
  limits.cellAreaPerSnapshot = 1 << 20;
  limits.decodeBound = 1 << 26;
  const ResumeRecordInput taken = resumeRecordFromInput(input, limits);
  const std::optional<ResumeRecord>& record = taken.record;
  if (!record) {
    require(!taken.refusal.empty());
    return;
  }
  const Bytes bytes = written(*record);
  const DecodedResumeRecord decoded = decodeResumeRecord(bytes, kLimit, kLimit);
  require(decoded.record.has_value());
  require(written(*decoded.record) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  // The reader gets its own copy, exactly as long as its input, so that a
  // read past the end is a read past an allocation.
  const Bytes input(data + 1, data + size);
  if (data[0] % 2 == 0) {
    readFile(input);
  } else {
    takeInput(input);
  }
  return 0;
}
