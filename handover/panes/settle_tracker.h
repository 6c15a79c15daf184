#pragma once

// How a session follows its pane's output until it has settled, and the
// per-client paste states of the pane's input: both travel to a successor
// host in the settle tracker record, the third piece of a session's pane
// blob.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "pty/paste.h"

namespace talvenrik {

class Terminal;

// The record carries these fields in this order with these widths.
struct SettleTracker {
  uint64_t quietPeriod = 0;      // A: quiet this long after output, the pane has settled
  uint64_t outputPeriod = 0;     // B
  uint64_t sizePeriod = 0;       // C
  bool sizePeriodUsed = false;   // D
  bool changeTracked = false;    // E: the change test below counts
  uint64_t firstOutputAt = 0;    // F
  uint64_t lastOutputAt = 0;     // G
  uint64_t sizeKnownAt = 0;      // H
  uint64_t changedAt = 0;        // I
  uint32_t hidingsAtChange = 0;  // J1: the terminal's cursor hidings at the last change
  uint32_t hidingsBaseline = 0;  // J2: the hidings the change test compares with
  uint32_t ownerWord = 0;        // K1
  uint32_t syncOffsAtOutput = 0; // K2: the terminal's synchronized-output ends at the last output
  int32_t rows = 0;              // L
  int32_t columns = 0;           // M
  uint8_t changeState = 0;       // N: 0 nothing seen, 1 output seen, 2 quiet
  uint8_t readKind = 0;          // O: of the latest read, 0..3
  bool firstOutputSeen = false;  // P
  bool sizeKnown = false;        // Q: rows and columns hold the terminal's size
  bool updated = false;          // R
  bool forceChange = true;       // S: the next hidden cursor counts as a change
  bool syncAtOutput = false;     // U: synchronized output was on at the last output
  bool settled = false;          // V

  // After each read of the pane's output at `now` (monotonic µs).
  void noteOutput(const Terminal& terminal, uint64_t now, uint8_t kind);
  // The rules every tracker keeps: bounded states, a size only when known,
  // and no deadline it computes can overflow.
  [[nodiscard]] bool isValid() const;
  // The earliest end of one of the tracker's windows that lies after
  // `after` (monotonic µs): when the session must look at its pane again
  // though nothing happened. None once every window in force has ended.
  [[nodiscard]] std::optional<uint64_t> nextDeadline(uint64_t after) const;

  bool operator==(const SettleTracker&) const = default;
};

// One client's paste state as the record carries it (the pane's encoder keeps
// it as a `PasteState`).
struct ClientInputState {
  U128 client;    // never zero
  U128 inputKey;
  PasteTail tail;  // paste mode, the two mode flags and the held-back bytes
  uint64_t lastWriteLength = 0;
  bool bracketOpen = false;      // W1
  bool lastWriteOpened = false;  // W2
  bool lastWriteClosed = false;  // W3
  bool finished = false;         // W4

  bool operator==(const ClientInputState& other) const {
    return client == other.client && inputKey == other.inputKey && tail.bracketedMode == other.tail.bracketedMode &&
           tail.pasteModes == other.tail.pasteModes && tail.bytes == other.tail.bytes &&
           tail.length == other.tail.length && lastWriteLength == other.lastWriteLength &&
           bracketOpen == other.bracketOpen && lastWriteOpened == other.lastWriteOpened &&
           lastWriteClosed == other.lastWriteClosed && finished == other.finished;
  }
};

inline constexpr uint32_t kMaxClientInputStates = 64;
inline constexpr uint64_t kSettleRecordFixedBytes = 109;
inline constexpr uint64_t kClientInputStateBytes = 51;
inline constexpr uint64_t kSettleRecordLimit = 4096;
inline constexpr uint16_t kSettleRecordVersion = 2;

[[nodiscard]] ClientInputState clientInputStateOf(const PasteState& paste) noexcept;
[[nodiscard]] PasteState pasteStateOf(const ClientInputState& state) noexcept;

// At most 64 entries, each with a client, a well-formed tail, a write length
// its paste could have made and flags that agree, no two with both
// identities equal.
[[nodiscard]] bool isValidClientInputList(std::span<const ClientInputState> entries);

// The record of a tracker and its entries, closed by its digest. Nothing is
// checked here: the caller checks both first.
[[nodiscard]] std::vector<uint8_t> encodeSettleTrackerRecord(const SettleTracker& tracker,
                                                             std::span<const ClientInputState> entries);

struct DecodedSettleTracker {
  SettleTracker tracker;
  std::vector<ClientInputState> entries;
  uint8_t status = 0;  // when not ok: 0 newer, 1 malformed, 2 too large, 3 digest mismatch
  bool ok = false;
};

// Reads and checks a record whole: its length, version, digest, fields and
// entries.
[[nodiscard]] DecodedSettleTracker decodeSettleTrackerRecord(std::span<const uint8_t> bytes);

}  // namespace talvenrik
