#pragma once

// A pane's client input: the items its attached clients sent that its
// program has not read yet, the pastes being put together from pieces, and
// the receipts that tell which input of each client the pane has taken.
// Clients number their input and may resend it after reconnecting, so each
// input is taken exactly once and in order, an interrupt may overtake queued
// typing, and everything stays within fixed bounds whatever clients send.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/frames/protocol_value.h"

namespace talvenrik {

class PtyInputEncoder;

inline constexpr uint64_t kMaxOrdinaryItems = 4096;
inline constexpr uint64_t kMaxOrdinaryCost = 0x80000;
inline constexpr uint64_t kMaxPriorityCost = 4096;
inline constexpr size_t kMaxPasteRecords = 64;
inline constexpr size_t kMaxItemTargets = 64;
inline constexpr uint64_t kPastePieceOverhead = 12;
inline constexpr uint64_t kFocusItemCost = 3;

// What the pane made of one client input.
enum class InputVerdict : uint8_t {
  Taken = 0,         // delivered or queued
  AlreadyTaken = 1,  // or dropped as stale
  Refused = 2,       // bounds full or input closed
  PasteGap = 3,      // a piece starts past what was taken of its paste
};

struct ClientItem {
  U128 clientIdentity;      // zero for a focus item
  U128 attachmentIdentity;  // the encoder charges and withdraws input by it
  uint64_t sequence = 0;    // 0 for a focus item
  ProtocolValue event;
  bool priority = false;
  // For a flush: the clients whose pastes it cut off.
  std::vector<U128> targets;

  [[nodiscard]] uint64_t cost() const;
  [[nodiscard]] bool isPastePiece() const { return event.tag() == ProtocolValue::kPaste; }
};

struct PasteProgress {
  U128 clientIdentity;
  U128 attachmentIdentity;
  uint64_t sequence = 0;
  uint64_t accepted = 0;   // end of the bytes taken into the queue
  uint64_t delivered = 0;  // end of the bytes handed to the encoder
  uint8_t finalSeen = 0;
};

// A priority item that went out while ordinary items of the same client
// with lower numbers still waited: taken only once those are gone.
struct EarlyDelivery {
  U128 clientIdentity;
  uint64_t sequence = 0;
  uint64_t time = 0;
};

struct FlushRecord {
  uint64_t previousHighest = 0;
  uint64_t discarded = 0;  // the highest sequence the flush discarded
  uint64_t serial = 0;
};

struct ReceiptLogEntry {
  uint64_t sequence = 0;
  uint64_t time = 0;
};

struct InputReceipt {
  static constexpr size_t kMaxLog = 64;
  static constexpr size_t kMaxFlushes = 8;

  U128 clientIdentity;
  uint64_t highest = 0;  // everything at or below it is taken
  uint64_t lastTime = 0;
  uint64_t floor = 0;  // taken longer than the settle window ago
  std::vector<ReceiptLogEntry> log;
  uint64_t useStamp = 0;
  std::vector<FlushRecord> flushes;
};

struct HighestTaken {
  uint64_t value = 0;
  bool found = false;
};

struct InputReceiptTable {
  static constexpr size_t kCapacity = 64;

  size_t capacity = kCapacity;
  std::vector<InputReceipt> receipts;
  uint64_t useCounter = 0;
  std::vector<U128> recent;

  InputReceiptTable() { receipts.reserve(kCapacity); }

  [[nodiscard]] const InputReceipt* find(U128 clientIdentity) const;
  // The client's receipt, made (evicting the least recently used one when
  // full) when it has none, with room for one more log entry.
  InputReceipt& receipt(U128 clientIdentity);
  void recordTaken(U128 clientIdentity, uint64_t sequence, uint64_t time);
  [[nodiscard]] HighestTaken highestTaken(U128 clientIdentity) const;
  // Forgets the takes older than the window, raising each floor past them.
  void settle(uint64_t nowMicros, uint64_t windowMicros);
  [[nodiscard]] HighestTaken nextSettleDeadline(uint64_t windowMicros) const;
  [[nodiscard]] bool isConsistent(uint64_t flushSerial) const;
};

struct ClientItemQueue {
  std::deque<ClientItem> items;  // priority items first, then in delivery order
  std::vector<PasteProgress> pastes;
  std::vector<EarlyDelivery> early;
  uint64_t queuedCost = 0;
  uint64_t deliveredInputs = 0;
  bool inputClosed = false;
  // The last drain stopped at an item the pane could not take yet: it goes
  // on once the pane's program has read what was written before it.
  bool waitingForRoom = false;

  // Whether an item, an early delivery or a paste of the client numbered at
  // or above `sequence` is held: the client's numbering has passed it.
  [[nodiscard]] bool holdsTaken(U128 clientIdentity, uint64_t sequence) const;
  [[nodiscard]] size_t priorityCount() const;
  [[nodiscard]] uint64_t priorityCost() const;
  [[nodiscard]] PasteProgress* findPaste(U128 clientIdentity, uint64_t sequence);

  // Replaces the queued pieces of the client's paste by an abort marker;
  // false when there was nothing to abort or no room for the marker.
  bool abortPaste(U128 clientIdentity, U128 attachmentIdentity, uint64_t sequence,
                  const InputReceiptTable& receipts);
  // Hands items to the encoder in order; true when any went.
  bool drain(PtyInputEncoder& encoder, InputReceiptTable& receipts, uint64_t nowMicros);
  // Drops every item and paste of the attachment.
  void withdrawOwner(U128 attachmentIdentity, InputReceiptTable& receipts);
  // Takes the early deliveries that no lower item of their client holds back.
  void pruneEarly(InputReceiptTable& receipts);
  [[nodiscard]] bool isConsistent(const InputReceiptTable& receipts) const;
};

}  // namespace talvenrik
