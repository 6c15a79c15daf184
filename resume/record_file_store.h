#pragma once

// The file in which one client's resume record lives: written whole and
// atomically, read back within a byte limit and decoded, and removed. The
// file operations are the back-end's; the encoding is the encoder's, run
// through a bounded writer twice (once to size, once to write).

#include <cstdint>
#include <optional>
#include <string>

#include "core/durable_file.h"
#include "resume/resume_record.h"

namespace talvenrik {

// The bounded writer the record encoder writes through. Without an output
// buffer it only counts (the sizing pass).
struct ResumeRecordWriter {
  static constexpr uint32_t kNoRoom = 2;

  uint32_t status = 0;  // 0 also when the encoder refused the record
  bool failed = false;  // sticky: once set, every write is ignored
  uint64_t capacity = 0;
  uint8_t* output = nullptr;
  uint64_t length = 0;

  void putBytes(const uint8_t* bytes, uint64_t count);
  // The encoder found the record malformed.
  void refuse() {
    status = 0;
    failed = true;
  }
};

// Writes the whole record through the writer, or refuses it.
using ResumeRecordEncoder = void (*)(ResumeRecordWriter& writer, const ResumeRecord& record);

class RecordFileStore {
 public:
  // Neither the file nor the encoder is owned; both outlive the store.
  RecordFileStore(DurableFile& file, uint64_t byteLimit, ResumeRecordEncoder encoder)
      : file_(file), byteLimit_(byteLimit), encoder_(encoder) {}
  virtual ~RecordFileStore() = default;
  RecordFileStore(const RecordFileStore&) = delete;
  RecordFileStore& operator=(const RecordFileStore&) = delete;

  // Whether the store keeps its record only in memory, and whether what it
  // writes outlives the process.
  [[nodiscard]] virtual bool inMemory() const { return false; }
  [[nodiscard]] virtual bool durable() const { return true; }

  // 0 when the record is in place, 1 when it is not (the old file, if any,
  // then stays as it was, unless only the directory sync failed).
  [[nodiscard]] virtual uint8_t writeAtomically(const ResumeRecord& record);
  // What became of the last write in the file: Failed with the system
  // error (errno) that stopped it, SavedUnconfirmed with the error of the
  // directory sync, or Durable with 0. Nothing before any write, and after
  // one the encoder or the memory refused: the file was not touched.
  [[nodiscard]] std::optional<DurableWrite> lastFileWrite() const { return lastFileWrite_; }
  [[nodiscard]] int lastFileError() const { return lastFileError_; }
  // The decoded record, or nothing when the file is missing, unreadable, too
  // large or does not decode.
  [[nodiscard]] virtual std::optional<ResumeRecord> read();
  // Why the last read gave nothing, or why the last write refused its
  // record before the file, as one line naming the part of the record and
  // the rule it broke; empty when there was no file, the read gave a
  // record, or the write reached the file.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  // 0 when the file is gone (or never was) and the directory is synced.
  [[nodiscard]] virtual uint8_t remove();

  [[nodiscard]] uint64_t byteLimit() const { return byteLimit_; }

 private:
  DurableFile& file_;
  uint64_t byteLimit_;
  ResumeRecordEncoder encoder_;
  std::string refusal_;
  std::optional<DurableWrite> lastFileWrite_;
  int lastFileError_ = 0;
};

}  // namespace talvenrik
