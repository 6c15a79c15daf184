#pragma once

// The writer of a client's resume record ("TVKR"): the exact bytes the
// record reader takes back, or a refusal. It writes through the store's
// bounded writer, so the same call both sizes and fills the file.

#include <cstdint>

#include "resume/record_file_store.h"
#include "resume/resume_record.h"
#include "terminal/codec/snapshot_restore.h"

namespace talvenrik {

// Fixed-width little-endian puts through the bounded writer: nothing once it
// has failed; no room fails it.
void putRecordU8(ResumeRecordWriter& writer, uint8_t value);
void putRecordU32(ResumeRecordWriter& writer, uint32_t value);
void putRecordU64(ResumeRecordWriter& writer, uint64_t value);

// Writes `record` in file order, refusing (status 0, failed) a record the
// reader would refuse: a zero identity, more than 256 panes or 65536 items,
// a zero or repeated pane identity, a mode above 2, a range that runs
// backwards, a snapshot that disagrees with its digest or its facts, an
// item for no pane or outside its kind's rules, items costing more than
// 65536 together.
void writeResumeRecordFile(ResumeRecordWriter& writer, const ResumeRecord& record);

// The facts a restore reported as the record keeps them, and back. The
// record's 84-byte tail holds the seven section hashes, the history tag, the
// next absolute line and the snapshot's own digest. The tables are copied
// (the restore may share them); nothing when that copy is refused.
[[nodiscard]] std::optional<ResumeSnapshotFacts> recordFactsOf(const SnapshotBaseline& baseline);
[[nodiscard]] SnapshotBaseline baselineOf(ResumeSnapshotFacts&& facts);

}  // namespace talvenrik
