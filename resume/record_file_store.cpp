#include "resume/record_file_store.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace talvenrik {

void ResumeRecordWriter::putBytes(const uint8_t* bytes, uint64_t count) {
  if (failed) return;
  if (capacity - length < count) {
    status = kNoRoom;
    failed = true;
    return;
  }
  if (output != nullptr && count > 0) std::memcpy(output + length, bytes, count);
  length += count;
}

uint8_t RecordFileStore::writeAtomically(const ResumeRecord& record) {
  if (encoder_ == nullptr) return 1;
  ResumeRecordWriter sizing;
  sizing.capacity = std::min<uint64_t>(byteLimit_, UINT32_MAX);
  encoder_(sizing, record);
  if (sizing.failed) return 1;

  const std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[std::max<uint64_t>(sizing.length, 1)]);
  if (!buffer) return 1;
  ResumeRecordWriter writing;
  writing.capacity = sizing.length;
  writing.output = buffer.get();
  encoder_(writing, record);
  if (writing.failed || writing.length != sizing.length) return 1;
  // Saved but not confirmed on disk counts as not written: the caller
  // cannot rely on the record surviving a crash.
  return file_.write(buffer.get(), writing.length) == DurableWrite::Durable ? 0 : 1;
}

std::optional<ResumeRecord> RecordFileStore::read() {
  std::optional<std::vector<uint8_t>> bytes = file_.read(byteLimit_);
  if (!bytes) return std::nullopt;
  DecodedResumeRecord decoded = decodeResumeRecord(*bytes, byteLimit_, byteLimit_);
  return std::move(decoded.record);
}

uint8_t RecordFileStore::remove() { return file_.remove() ? 0 : 1; }

}  // namespace talvenrik
