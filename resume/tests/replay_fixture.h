#pragma once

// Resume records with real terminal snapshots, and a store that hands out a
// record built in memory, for the replay and reader tests.

#include <xxhash.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/durable_file.h"
#include "resume/record_file_store.h"
#include "resume/resume_record.h"
#include "resume/resume_record_file.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/codec/tests/snapshot_fixture.h"

namespace talvenrik::replay_test {

inline U128 digestOf(const std::vector<uint8_t>& bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return {hash.low64, hash.high64};
}

// A snapshot of a terminal of that size that was shown `text`.
inline std::vector<uint8_t> snapshotShowing(const std::string& text, int32_t columns = 80, int32_t rows = 24,
                                            uint64_t revision = 9) {
  std::unique_ptr<Terminal> t = codec_test::makeTerminal(columns, rows);
  codec_test::feed(*t, text);
  return snapshot_test::streamOf(*t, revision);
}

// A pane carrying `snapshot` with the facts a restore of it reports.
inline ResumePaneEntry paneWithSnapshot(U128 identity, std::vector<uint8_t> snapshot) {
  ResumePaneEntry pane;
  pane.paneIdentity = identity;
  pane.clientMark = identity.low * 10;
  pane.rangeStart = 1;
  pane.rangeEnd = 2;
  Terminal trial;
  SnapshotBaseline baseline;
  EXPECT_EQ(restoreTerminalFromSnapshot(trial, snapshot.data(), snapshot.size(), baseline, 33554432, 134217728), 0);
  pane.facts = recordFactsOf(baseline);
  pane.snapshotDigest = digestOf(snapshot);
  pane.snapshot = std::move(snapshot);
  return pane;
}

inline ResumeRecord recordOf(std::vector<ResumePaneEntry> panes) {
  ResumeRecord record;
  for (uint64_t i = 0; i < 4; ++i) record.identities[i] = {0x100 + i, 0x200 + i};
  record.panes = std::move(panes);
  return record;
}

// Hands out a fresh record from `make` on every read, as a file whose
// bytes the writer could not have produced (a digest that does not match).
class MemoryRecordStore : public RecordFileStore {
 public:
  explicit MemoryRecordStore(std::function<std::optional<ResumeRecord>()> make)
      : RecordFileStore(file_, 134217728, nullptr), make_(std::move(make)) {}
  [[nodiscard]] std::optional<ResumeRecord> read() override { return make_(); }
  void set(std::function<std::optional<ResumeRecord>()> make) { make_ = std::move(make); }

 private:
  DurableFile file_{"/nonexistent/record"};
  std::function<std::optional<ResumeRecord>()> make_;
};

}  // namespace talvenrik::replay_test
