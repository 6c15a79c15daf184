#pragma once

// A client's resume record ("TVKR") as read back from its file: four
// identities, a reserved block, one entry per pane with the pane's snapshot
// and the facts its restore reported, and the input items queued for the
// panes. The reader is all or nothing: it checks the whole record, prices
// what the decoded form will hold against the caller's budget, and only then
// builds it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/frames/protocol_value.h"
#include "terminal/codec/snapshot_tables.h"

namespace talvenrik {

inline constexpr uint32_t kMaxResumeRecordPanes = 256;
inline constexpr uint32_t kMaxResumeRecordValues = 65536;
// What all the values of one record may cost together.
inline constexpr uint64_t kResumeValueBudget = 65536;
// The end of the text a text-at-an-offset value may reach.
inline constexpr uint64_t kResumeTextOffsetLimit = 16777216;
inline constexpr uint64_t kMaxResumeStyleCapacity = 0x10000fffeULL;
inline constexpr uint32_t kMaxResumeColumns = 1024;

// What restoring a pane's snapshot reported, as the record keeps it.
struct ResumeSnapshotFacts {
  uint64_t serial = 0;  // the serial the snapshot begins with
  uint32_t factsWord = 0;
  uint64_t styleCapacity = 0;
  // The styles and the two column tables (`rowValues`, one u64 per column).
  std::unique_ptr<SnapshotTables> tables;
  std::array<uint64_t, 7> counters{};
  uint32_t tailWord = 0;
  std::array<uint64_t, 2> tailNumbers{};
  uint8_t tailFirstByte = 0;
  uint16_t tailShort = 0;
  uint32_t tailLong = 0;
  uint8_t tailLastByte = 0;
};

struct ResumePaneEntry {
  U128 paneIdentity;  // non-zero, unique within the record
  uint64_t clientMark = 0;
  std::optional<uint8_t> paneMode;  // 0..2
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;  // not below rangeStart
  std::vector<uint8_t> checkpoint;
  std::vector<uint8_t> snapshot;
  U128 snapshotDigest;                       // XXH3-128 of `snapshot`; zero when it is empty
  std::optional<ResumeSnapshotFacts> facts;  // present exactly when `snapshot` is not empty
};

// One input item queued for a pane of the record.
struct ResumePaneValue {
  U128 paneIdentity;
  ProtocolValue value;
};

struct ResumeRecord {
  std::array<U128, 4> identities{};  // each non-zero
  std::array<uint8_t, 32> reserved{};
  std::vector<ResumePaneEntry> panes;
  std::vector<ResumePaneValue> values;
};

enum class ResumeRecordStatus : uint32_t {
  Malformed = 0,  // wrong magic, truncated, out of range, a digest that differs, bytes left over
  UnsupportedVersion = 1,
  TooLarge = 2,  // longer than the limit, or its decoded form over the budget
  NoMemory = 3,  // a snapshot's tables could not be allocated
};

struct DecodedResumeRecord {
  std::optional<ResumeRecord> record;
  ResumeRecordStatus status = ResumeRecordStatus::Malformed;  // when there is no record
  // When there is no record: the part of it refused and the rule it broke,
  // as one line ("pane 1 snapshot part: the snapshot does not match its
  // digest").
  std::string refusal;
};

// What decoding may still allocate. Once a charge did not fit, the budget
// stays exhausted.
struct ResumeMemoryBudget {
  uint64_t remaining = 0;
  bool exhausted = false;

  [[nodiscard]] bool charge(uint64_t amount) {
    if (exhausted || amount > remaining) {
      exhausted = true;
      return false;
    }
    remaining -= amount;
    return true;
  }
};

// The parts of a record a refusal can name.
enum class ResumeRecordPart : uint8_t {
  Record,
  Head,
  Identities,
  Reserved,
  PaneCount,
  Pane,
  SnapshotPart,
  ItemCount,
  Item,
  End,
};

// Where a reader stands in a record and why it stopped: the part being read
// (a pane or item by its 1-based number) and the first rule it found broken;
// no rule when the bytes ran out.
struct ResumeReadTrace {
  ResumeRecordPart part = ResumeRecordPart::Head;
  uint64_t number = 0;
  std::string rule;

  void at(ResumeRecordPart where, uint64_t index = 0) {
    part = where;
    number = index;
  }
  // Clears the reader's ok flag with `broken` as the reason; false.
  bool breach(ByteReader& reader, std::string broken) {
    reader.ok = false;
    if (rule.empty()) rule = std::move(broken);
    return false;
  }
  // "pane 2 snapshot part: the snapshot does not match its digest"
  [[nodiscard]] std::string line() const;
};

// Decodes a whole record of `bytes`. A record longer than `lengthLimit` is
// too large before anything of it is read; `memoryBudget` bounds what the
// decoded record holds.
[[nodiscard]] DecodedResumeRecord decodeResumeRecord(std::span<const uint8_t> bytes, uint64_t lengthLimit,
                                                     uint64_t memoryBudget);

// Reads the value list after its count: each value must name one of
// `paneIdentities`. With no output it only checks; with a budget it charges
// what the values will hold, marking the budget exhausted when they do not
// fit. A refused value clears the reader's ok flag and, with a trace, names
// the item and its rule.
void decodeResumeValues(ByteReader& reader, uint64_t count, std::span<const U128> paneIdentities,
                        std::vector<ResumePaneValue>* output, ResumeMemoryBudget* budget,
                        ResumeReadTrace* trace = nullptr);

struct SummaryResult {
  ResumeRecordStatus status = ResumeRecordStatus::Malformed;
  bool ok = false;
};
// Reads the facts that follow a snapshot's digest. With no output it checks
// and charges only; with one it allocates the tables and fills the facts.
[[nodiscard]] SummaryResult decodeCheckpointSummary(ByteReader& reader, ResumeSnapshotFacts* output,
                                                    ResumeMemoryBudget* budget, ResumeReadTrace* trace = nullptr);

}  // namespace talvenrik
