/*
 * Encodes a resume record into memory and hands the finished bytes to the durable file in one
 * write, and reads them back through decodeResumeRecord. Each write or read first clears the
 * refusal, so the text left there speaks of the latest of the two.
 */
#include "resume/record_file_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace talvenrik {

void ResumeRecordWriter::putBytes(const uint8_t* bytes, uint64_t count) {
  if (failed) return;
  // length never passes capacity here, so the subtraction cannot wrap, where length + count could.
  // With capacity 10 and length 8, three more bytes are refused whole.
  if (capacity - length < count) {
    status = kNoRoom;
    failed = true;
    return;
  }
  if (output != nullptr && count > 0) std::memcpy(output + length, bytes, count);
  length += count;
}

uint8_t RecordFileStore::writeAtomically(const ResumeRecord& record) {
  refusal_.clear();
  lastFileWrite_.reset();
  lastFileError_ = 0;
  if (encoder_ == nullptr) return 1;
  ResumeRecordWriter sizing;
  // decodeResumeRecord caps the length at UINT32_MAX too.
  sizing.capacity = std::min<uint64_t>(byteLimit_, UINT32_MAX);
  encoder_(sizing, record);
  if (sizing.failed) {
    refusal_ = sizing.status == ResumeRecordWriter::kNoRoom
                   ? "the record: more than the " + std::to_string(sizing.capacity) + " bytes a record may have"
                   : "the record: it cannot be encoded";
    return 1;
  }

  const std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[std::max<uint64_t>(sizing.length, 1)]);
  if (!buffer) {
    refusal_ = "the record: memory for its " + std::to_string(sizing.length) + " bytes was refused";
    return 1;
  }
  ResumeRecordWriter writing;
  // Exactly the sized length: a second pass that writes more fails instead of overrunning the
  // buffer, and one that writes less is caught by the length comparison.
  writing.capacity = sizing.length;
  writing.output = buffer.get();
  encoder_(writing, record);
  if (writing.failed || writing.length != sizing.length) {
    refusal_ = "the record: it cannot be encoded";
    return 1;
  }
  // Saved but not confirmed on disk counts as not written: the caller
  // cannot rely on the record surviving a crash.
  const DurableWrite written = file_.write(buffer.get(), writing.length);
  lastFileWrite_ = written;
  lastFileError_ = written == DurableWrite::Durable ? 0 : errno;
  return written == DurableWrite::Durable ? 0 : 1;
}

std::optional<ResumeRecord> RecordFileStore::read() {
  refusal_.clear();
  std::optional<std::vector<uint8_t>> bytes = file_.read(byteLimit_);
  if (!bytes) {
    // A missing record is no refusal: the client has none yet.
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at the path is reported as not a regular
    // file.
    const bool there = ::lstat(file_.path().c_str(), &status) == 0;
    if (!there && errno == ENOENT) return std::nullopt;
    if (there && !S_ISREG(status.st_mode)) {
      refusal_ = "the record: it is not a regular file";
    } else if (there && static_cast<uint64_t>(status.st_size) > byteLimit_) {
      refusal_ = "the record: " + std::to_string(status.st_size) + " bytes, more than the " +
                 std::to_string(byteLimit_) + " a record may have";
    } else {
      refusal_ = "the record: its file cannot be read";
    }
    return std::nullopt;
  }
  // The byte limit serves as the memory budget too, so a record whose bytes fit can still be
  // refused for what it costs decoded.
  DecodedResumeRecord decoded = decodeResumeRecord(*bytes, byteLimit_, byteLimit_);
  if (!decoded.record) refusal_ = std::move(decoded.refusal);
  return std::move(decoded.record);
}

uint8_t RecordFileStore::remove() { return file_.remove() ? 0 : 1; }

}  // namespace talvenrik
