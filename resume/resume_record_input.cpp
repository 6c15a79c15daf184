#include "resume/resume_record_input.h"

#include <xxhash.h>

#include <memory>
#include <new>

#include "core/byte_codec.h"
#include "protocol/panes/pane_state.h"
#include "resume/resume_record_file.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

std::optional<ResumeRecord> resumeRecordFromInput(std::span<const uint8_t> input, const BudgetSettings& limits) {
  constexpr uint8_t kNoMode = 255;
  ByteReader reader(input);
  ResumeRecord record;
  for (U128& identity : record.identities) identity = reader.readU128();
  ResumePaneEntry pane;
  pane.paneIdentity = reader.readU128();
  pane.clientMark = reader.readU64();
  const uint8_t mode = reader.readU8();
  pane.rangeStart = reader.readU64();
  pane.rangeEnd = reader.readU64();
  const uint32_t length = reader.readU32();
  if (!reader.ok || length > limits.recordByteLimit || length != reader.remaining()) return std::nullopt;
  const std::span<const uint8_t> snapshot = reader.readSpan(length);
  if (!reader.ok || pane.paneIdentity.isZero() || record.identities[1].isZero() || pane.rangeEnd < pane.rangeStart ||
      (mode > 2 && mode != kNoMode)) {
    return std::nullopt;
  }
  if (mode != kNoMode) pane.paneMode = mode;

  if (!snapshot.empty()) {
    // The trial restore checks the snapshot as the replay will use it.
    const OwnedTerminal trial(new (std::nothrow) Terminal(0));
    if (!trial) return std::nullopt;
    SnapshotBaseline baseline;
    if (restoreTerminalFromSnapshot(*trial, snapshot.data(), snapshot.size(), baseline, limits.cellAreaPerSnapshot,
                                    limits.decodeBound) != 0) {
      return std::nullopt;
    }
    pane.facts = recordFactsOf(baseline);
    if (!pane.facts) return std::nullopt;
    pane.snapshot.assign(snapshot.begin(), snapshot.end());
    const XXH128_hash_t digest = XXH3_128bits(pane.snapshot.data(), pane.snapshot.size());
    pane.snapshotDigest = {digest.low64, digest.high64};
  }
  record.panes.push_back(std::move(pane));
  return record;
}

}  // namespace talvenrik
