#pragma once

// The records an attachment leaves behind for a client that may come back
// (AttachmentTable), a pane's retained effect batches with their cursors
// (EffectLog), a binding's sent and unacknowledged batches (SentBatches), and
// the order in which the pane sender serves an attachment's bindings.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

// A bound pane's effect cursor as kept in the attachment's record.
struct EffectCursorRecord {
  U128 paneIdentity;
  bool live = false;
  bool hasCursor = false;
  uint64_t savedCursor = 0;
  uint64_t cursor = 0;
};

struct AttachmentRecord {
  enum class State : uint8_t { Live = 0, Awaiting = 1 };
  U128 identity;
  std::string text;
  U128 link;
  State state = State::Live;
  uint8_t kind = 0;
  uint64_t stamp = 0;
  std::vector<std::unique_ptr<EffectCursorRecord>> savedCursors;

  // Removes and destroys every occurrence of `cursor`.
  void forgetCursor(const EffectCursorRecord* cursor);
};

// What the table's owner learns of the records that left.
struct RemovedRecords {
  struct Entry {
    U128 identity;
    U128 link;
  };
  std::vector<Entry> removed;
  uint64_t expired = 0;
};

struct AttachmentTable {
  std::vector<std::unique_ptr<AttachmentRecord>> records;
  uint64_t gracePeriod = 0;
  uint64_t changes = 0;

  // Removes every awaiting record stamped at least the grace period ago.
  void expireAwaiting(uint64_t now, RemovedRecords& owner);
  // Removes every record whose identity matches both halves.
  void remove(U128 identity, RemovedRecords& owner);
};

struct RetainedBatch {
  uint64_t endMark = 0;
  std::vector<uint8_t> first;
  std::vector<uint8_t> second;
};

struct EffectLogCursor {
  enum class State : uint8_t { Live = 0, Parked = 1, Expired = 2 };
  State state = State::Expired;  // an unused slot holds nothing back
  uint64_t position = 0;
  uint64_t stamp = 0;
  bool ownedByAttachment = false;
  // The owner's live count; 0 (or no owner) once the owner is gone.
  std::shared_ptr<const uint32_t> owner;
};

struct EffectLog {
  uint64_t retention = 0;
  std::vector<RetainedBatch> batches;
  uint64_t retainedBytes = 0;
  uint64_t endMark = 0;
  uint64_t lowWater = 0;
  std::array<EffectLogCursor, 64> cursors{};

  // Expires cursors whose owner is gone or whose parking outlived the
  // retention, then drops every batch no remaining cursor needs.
  void prune(uint64_t now);
};

struct SentBatch {
  uint64_t endMark = 0;
  std::vector<uint8_t> bytes;
};

struct SentBatches {
  std::deque<SentBatch> batches;

  // Removes every batch ending at or before `mark`.
  void dropAcknowledged(uint64_t mark);
};

// The binding numbers to serve: those with work, gathered from the one after
// `lastServed` (wrapping), then in ascending order of bytes already sent (a
// stable sort). `sentBytes[i]` belongs to binding i + 1; an idle binding's
// count is first raised to within one largest frame of the busiest.
[[nodiscard]] std::vector<uint32_t> bindingServiceOrder(std::span<uint64_t> sentBytes,
                                                        std::span<const bool> hasWork, uint32_t lastServed);

}  // namespace talvenrik
