/*
 * Turns a byte buffer into a record of one pane, or into one line saying why it cannot. The fixed
 * fields are read first and held against the buffer's size, then their values are checked, and
 * only then is the snapshot restored into a throwaway terminal. That restore yields the facts kept
 * beside the snapshot; the replay later checks both them and the digest computed here.
 */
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

ResumeRecordInput resumeRecordFromInput(std::span<const uint8_t> input, const BudgetSettings& limits) {
  constexpr uint8_t kNoMode = 255;
  // Five u128 take 80 bytes, the mark 8, the mode 1, the two range ends 16 and the length 4. The
  // size check below keeps the fixed reads from running short.
  constexpr uint64_t kFieldBytes = 109;
  const auto refuse = [](std::string line) { return ResumeRecordInput{std::nullopt, std::move(line)}; };
  if (input.size() < kFieldBytes) {
    return refuse("the input: " + std::to_string(input.size()) + " bytes, fewer than the 109 of its fields");
  }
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
  if (length > limits.recordByteLimit) {
    return refuse("the input: a snapshot of " + std::to_string(length) + " bytes, more than the " +
                  std::to_string(limits.recordByteLimit) + " a record may have");
  }
  // Equality refuses a short snapshot and trailing bytes alike: a declared length of 10 needs an
  // input of exactly 119 bytes.
  if (length != reader.remaining()) {
    return refuse("the input: " + std::to_string(input.size()) + " bytes, where its fields and the snapshot of " +
                  std::to_string(length) + " bytes they declare take " + std::to_string(kFieldBytes + length));
  }
  const std::span<const uint8_t> snapshot = reader.readSpan(length);
  // No record holds a zero identity: the reader would refuse what was stored.
  for (std::size_t i = 0; i < record.identities.size(); ++i) {
    if (record.identities[i].isZero()) return refuse("identities: identity " + std::to_string(i + 1) + " is zero");
  }
  if (pane.paneIdentity.isZero()) return refuse("pane 1: its identity is zero");
  if (mode > 2 && mode != kNoMode) return refuse("pane 1: its mode byte is not 0, 1, 2 or 255");
  if (pane.rangeEnd < pane.rangeStart) return refuse("pane 1: its range ends below its start");
  // 255 leaves paneMode unset, which stays distinct from a stored mode of 0.
  if (mode != kNoMode) pane.paneMode = mode;

  if (!snapshot.empty()) {
    // The trial restore checks the snapshot as the replay will use it.
    const std::string noMemory = "pane 1 snapshot part: its trial restore found no memory";
    const OwnedTerminal trial(new (std::nothrow) Terminal(0));
    if (!trial) return refuse(noMemory);
    SnapshotBaseline baseline;
    if (restoreTerminalFromSnapshot(*trial, snapshot.data(), snapshot.size(), baseline, limits.cellAreaPerSnapshot,
                                    limits.decodeBound) != 0) {
      return refuse("pane 1 snapshot part: the snapshot does not restore into a terminal");
    }
    pane.facts = recordFactsOf(baseline);
    // The snapshot has restored by now, so missing facts mean that their tables could not be
    // copied.
    if (!pane.facts) return refuse(noMemory);
    pane.snapshot.assign(snapshot.begin(), snapshot.end());
    // The replay computes this digest the same way, low half first, and gives no terminal to a
    // pane whose digest differs.
    const XXH128_hash_t digest = XXH3_128bits(pane.snapshot.data(), pane.snapshot.size());
    pane.snapshotDigest = {digest.low64, digest.high64};
  }
  record.panes.push_back(std::move(pane));
  return {std::move(record), {}};
}

}  // namespace talvenrik
