#pragma once

// The session-level facts of a pane (section 3 of its pane state record) and
// the input its program had not read yet (section 4).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "handover/panes/pane_handover_state.h"
#include "handover/records/state_writer.h"
#include "pty/pending_input_queue.h"
#include "workspace/status_records.h"

namespace talvenrik {

// A session's members as the pane fields record carries them, in the
// record's order (the numbers are the record's). The daemon fills it from
// its `Session` and gives every member back to the same one.
struct PaneFieldsRecord {
  uint32_t sessionId = 0;                 // #1, the low word of the pane identity
  uint64_t createdUnixSeconds = 0;        // #2
  uint32_t windowId = 0;                  // #3
  uint32_t tabId = 0;                     // #4
  uint32_t paneId = 0;                    // #5
  uint32_t creatorClientId = 0;           // #6
  uint32_t generation = 0;                // #7
  uint64_t driverGeneration = 0;          // #8
  uint64_t driverChangedAt = 0;           // #9
  uint64_t resizeCount = 0;               // #10
  uint64_t lastOutput = 0;                // #11
  uint64_t owedSince = 0;                 // #12
  uint64_t effectEpoch = 0;               // #13
  uint64_t viewGeometryTail = 0;          // #14: the driver's second pixel width and height
  uint64_t lastFullPublication = 0;       // #15, not above the head's last full generation
  std::optional<uint64_t> switchDue;      // #16, while a driver switch is pending
  bool sizeWanted = false;                // #17
  bool paneModesTracked = false;          // #18
  bool owedSinceKnown = false;            // #19
  uint32_t drivingClientId = 0;           // #20
  uint8_t driverKind = 0;                 // #21, 0..2
  uint8_t highestDriverKind = 0;          // #22, 0..2
  bool geometryChanged = false;           // #23
  bool changed = false;                   // #24
  std::optional<std::pair<uint16_t, uint16_t>> size;  // #25: rows and columns once settled, 2..1024
  bool grantHeld = false;                 // #26
  uint64_t viewerCounter = 0;             // #27
  // #28, while the driver is known: its identity, then the driver's rows and
  // columns and its pixel width and height, two u32 to a word.
  struct Driver {
    U128 identity;
    uint64_t geometryHead = 0;
    uint64_t geometryMiddle = 0;
    bool operator==(const Driver&) const = default;
  };
  std::optional<Driver> driver;
  std::optional<uint64_t> outputSince;    // #29
  std::optional<U128> preferredIdentity;  // #30
  std::optional<uint64_t> agentAttachment;  // #31: the agent attachment held on the session
  uint32_t designatedDriverId = 0;        // #32
  uint32_t effectReceiverId = 0;          // #33
  uint32_t inputControlsWord = 0;         // #34
  bool exited = false;                    // #35
  std::string foregroundName;             // #36, at most 255 bytes
  uint32_t foregroundChanges = 0;         // #37
  std::optional<TerminalModeSnapshot> paneModes;  // #38 (and #63, its erase character)
  StatusRecordList statusReports;         // #39: the statuses the session last recorded
  uint64_t reportingOwnerState = 0;       // #40
  uint32_t reserved = 0;                  // #41, always 0
  std::string foregroundDirectory;        // #42, at most 4096 bytes
  std::string summaryTitle;               // #43, at most 1024
  std::string summaryTitleAlt;            // #44, at most 2048
  std::string summaryProgram;             // #45, at most 255
  std::string summaryTty;                 // #46, at most 255
  std::string summaryProcessName;         // #47, at most 255
  bool hasCreatorPrincipal = false;       // #48
  std::string creatorPrincipal;           // #49, at most 256
  uint32_t foregroundGroup = 0;           // #50
  bool foregroundValid = false;           // #51
  uint32_t origin = 0;                    // #52
  std::string workspaceName;              // #53, at most 255
  bool foregroundRunning = false;         // #54
  std::string sshDestination;             // #55, at most 255
  bool removeTemporaryFiles = true;       // #56
  bool lingerForPersons = false;          // #57
  uint64_t lingerDeadline = 0;            // #58
  std::string summaryDirectory;           // #59, at most 4096
  uint64_t lastListingMillis = 0;         // #60
  bool adopted = false;                   // #61
  std::vector<std::string> temporaryFiles;  // #62, at most 64 absolute paths
};

inline constexpr uint64_t kMaxPanePaths = 64;
// #39 holds at most this many status records.
inline constexpr uint64_t kMaxPaneStatusReports = 256;

// The bounds of the record: #1 not zero, the two kinds at most 2, the size
// pair's sides 2..1024, every text within its bound, at most 256 valid status
// reports unique by id and at most `pathLimit` absolute paths of 1..4096
// bytes without NUL.
[[nodiscard]] bool checkPaneFields(const PaneFieldsRecord& fields, uint64_t pathLimit = kMaxPanePaths);

// Section 3's body from #1 to #62; the caller appends #63.
void writePaneFields(StateWriter& writer, const PaneFieldsRecord& fields);
// The whole record, #63 included.
[[nodiscard]] StateRecordBytes encodePaneFieldsRecord(const PaneFieldsRecord& fields, uint64_t cap);

struct DecodedPaneFields {
  PaneFieldsRecord fields;
  uint8_t status = 0;  // when not ok: 0 newer, 1 malformed, 2 too long, 3 digest, 4 memory
  bool ok = false;
};
[[nodiscard]] DecodedPaneFields decodePaneFieldsRecord(std::span<const uint8_t> record);

// Section 4: the queued input, its runs and their keys.
inline constexpr uint64_t kMaxPendingInputBytes = 0x2000000;
inline constexpr uint64_t kPendingInputRecordBound = kMaxPendingInputBytes + 1560;
[[nodiscard]] StateRecordBytes encodePendingInputRecord(const InputQueueSnapshot& queue, uint64_t cap);
struct DecodedPendingInput {
  InputQueueSnapshot queue;
  uint8_t status = 0;  // when not valid: 0 newer, 1 malformed, 2 too many or too long, 3 digest, 4 memory
};
[[nodiscard]] DecodedPendingInput decodePendingInputRecord(std::span<const uint8_t> record);

}  // namespace talvenrik
