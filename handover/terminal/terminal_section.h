#pragma once

// The terminal section of a pane's state record: the terminal-wide state that
// the terminal snapshot does not carry (the session's switches, what OSC
// commands built up, replies still owed, the client's font facts, the
// trigger table, the prompt stack and the OSC 72 subscription), as a framed
// state record of its own. Sections of every version from 1 are read; fields
// a version lacks take fixed defaults.

#include <array>
#include <cstdint>
#include <span>

#include "core/trigger_patterns.h"
#include "handover/records/state_writer.h"
#include "terminal/blocks/typography_facts.h"

namespace talvenrik {

class Terminal;
struct PrintTransaction;

// A text of the section: a view into the section bytes (decoded) or into the
// terminal (captured).
struct SectionText {
  const uint8_t* data = nullptr;
  uint32_t length = 0;

  [[nodiscard]] std::span<const uint8_t> bytes() const { return {data, length}; }
};

inline constexpr int32_t kSectionTexts = 12;
inline constexpr uint32_t kSectionTextLimits[kSectionTexts] = {1024, 256, 1024, 8192, 4096, 4096,
                                                               1024, 4096, 256,  255,  255,  4096};
inline constexpr int32_t kSectionUserVariables = 32;
inline constexpr uint32_t kSectionUserNameLimit = 128;
inline constexpr uint32_t kSectionUserValueLimit = 1024;
inline constexpr uint32_t kSectionReplyLimit = 256;
inline constexpr uint32_t kSectionLongReplyLimit = 4194304;
inline constexpr uint32_t kSectionClipboardRequestLimit = 512;
inline constexpr uint32_t kSectionFontNameLimit = 256;
inline constexpr uint32_t kSectionControlNameLimit = 32;
inline constexpr uint32_t kSectionAidLimit = 256;
inline constexpr int32_t kSectionPromptEntries = 16;
inline constexpr int32_t kSectionRingSlots = 64;
inline constexpr uint32_t kSectionEffectTypesLimit = 32768;
inline constexpr uint32_t kSectionEffectOptionsLimit = 4096;
inline constexpr uint16_t kSectionUnassigned = 256;

struct SectionUserVariable {
  uint8_t set = 0;
  SectionText name;
  SectionText value;
};

struct SectionRingMatch {
  int32_t row = 0;
  int32_t firstColumn = 0;
  int32_t lastColumn = 0;
};

struct SectionPromptEntry {
  SectionText aid;
  int32_t row = -1;
  int32_t markRow = -1;
  uint32_t screenGeneration = 0;
  uint64_t historyGeneration = 0;
  uint32_t startTime = 0;
  uint8_t commandRunning = 0;
  uint8_t inUse = 0;
  uint8_t promptInput = 0;
  uint8_t secondPrompt = 0;
  uint16_t promptState = 0;
};

struct SectionEffectSubscription {
  uint8_t present = 0;
  uint8_t targetEnabled = 0;
  uint8_t sourceEnabled = 0;
  uint64_t requestCount = 0;
  uint8_t hasTargetId = 0;
  uint32_t targetId = 0;
  uint8_t hasSourceId = 0;
  uint32_t sourceId = 0;
  SectionText targetTypes;
  SectionText targetOptions;
  SectionText sourceOptions;
};

// The decoded (or captured) terminal section. Each field names the
// `Terminal` member it copies; fields without one travel at their defaults
// and the rebuild leaves the terminal's own value.
struct TerminalSectionBlock {
  uint16_t version = kStateRecordVersion;

  // --- Fixed fields ---
  int32_t notedCursorRow = 0;          // triggerRow
  uint8_t printing = 0;                // not held: travels 0
  uint8_t deferredLineFeeds = 0;       // fastLineFeed
  uint8_t deferredRowScrolls = 0;      // batchedMarginScroll
  uint32_t reportedAmbiguousWidth = 0; // modes.ambiguousWidthAtMode
  uint32_t syncOffCount = 0;           // modes.syncFrameCount
  uint32_t cursorHideCount = 0;        // modes.cursorHideCount
  uint8_t outputLogging = 0;           // logSetting
  uint8_t repliesMuted = 0;            // hooks.repliesMuted
  uint8_t allowTitleOps = 0;           // policy.allowTitleOps
  uint8_t allowFontOps = 0;            // policy.allowFontOps
  uint8_t allowColorOps = 0;           // policy.allowColorOps
  uint8_t allowWindowOps = 0;          // policy.allowWindowOps
  uint8_t allowTcapOps = 0;            // policy.allowTcapOps
  uint8_t allowMouseOps = 0;           // policy.allowMouseOps
  uint8_t allowPasteControls = 0;      // policy.allowPasteControls
  uint8_t passwordDetection = 0;       // secretPromptDetection
  uint8_t bellStyle = 0;               // displayDefaults.bellMode
  uint8_t textSizing = 0;              // sizedTextEnabled
  uint8_t textSizing2 = 0;             // sizedStringsEnabled
  uint8_t oscPermissionLevel = 0;      // hooks.policyLevel
  uint8_t clipboardEnabled = 0;        // clipboardSwitches.enabled
  uint8_t clipboardReadPolicy = 0;     // clipboardSwitches.readMode
  uint8_t clipboardWritePolicy = 0;    // clipboardSwitches.writeMode
  uint8_t ownerSwitch = 0;             // ownerByteB
  uint16_t locatorRow = 0;             // locatorRow
  uint16_t locatorColumn = 0;          // locatorColumn
  uint8_t locatorButtons = 0;          // locatorButtons
  uint16_t ownerTextWidth = 0;         // ownerTextAreaPixels.width
  uint16_t ownerTextHeight = 0;        // ownerTextAreaPixels.height
  uint32_t reserved1 = 0;              // not held: travels 0
  uint8_t screenSaverRunning = 0;      // screenSaverRunning
  uint32_t screenSaverStart = 0;       // screenSaverStart
  int32_t cursorLinger = 0;            // displayDefaults.cursorLinger
  int32_t cursorBlinkRate = 0;         // displayDefaults.cursorBlinkRate
  uint8_t cursorBlinkDefault = 0;      // cursorBlinkDefault
  uint8_t cursorShape = 0;             // cursorShape
  uint8_t cursorMotion = 0;            // displayDefaults.cursorMotion
  int32_t cursorMotionDuration = 0;    // displayDefaults.cursorMotionDuration
  uint16_t pixelGeometry[6] = {};      // geometry: cell, text area and screen sizes
  uint8_t iconified = 0;               // geometry.iconified
  uint32_t windowPosition[2] = {};     // geometry.windowX, geometry.windowY
  uint8_t fontRequestQueued = 0;       // policy.fonts.requestPending
  uint32_t progressUpdates = 0;        // notificationState.progressChanges
  uint32_t metadataChanges = 0;        // stateRevision
  uint32_t attentionCount = 0;         // notificationState.notificationsPosted
  uint8_t directoryChanged = 0;        // shellIntegrationState.directoryChanged
  uint8_t bellFlag = 0;                // bellMark
  uint32_t reserved2 = 0;              // not held: travels 0
  uint32_t lastExitStatus = 0;         // shellIntegrationState.commandStatus
  uint32_t completedCommands = 0;      // shellIntegrationState.exitCount
  int32_t exitStatuses[8] = {};        // shellIntegrationState.exits[].status
  uint32_t startedCommands = 0;        // shellIntegrationState.commandsStarted
  uint32_t startedNumbers[8] = {};     // shellIntegrationState.exits[].commandsStarted
  uint8_t commandRunning = 0;          // shellIntegrationState.startTimeValid
  uint32_t commandStart = 0;           // shellIntegrationState.startTime
  int32_t durations[8] = {};           // shellIntegrationState.exits[].duration
  int32_t markRow = 0;                 // promptMarkRow
  uint8_t promptInput = 0;             // shellIntegrationState.inputActive
  uint8_t promptFlag = 0;              // shellIntegrationState.promptSeen
  uint32_t commandLines = 0;           // shellIntegrationState.commandLinesReported
  int32_t directoryBookkeeping[2] = {};  // not held: travel 0
  int32_t titleBookkeeping[2] = {};      // automaticTitleState, titleOwnerGroup
  uint8_t progressState = 0;           // notificationState.reportedState
  uint8_t progressPercent = 0;         // notificationState.reportedValue
  int32_t reportedProgressState = 0;   // notificationState.progressState
  int32_t reportedProgressPercent = 0; // notificationState.progressValue
  uint8_t indicatorSet = 0;            // statusIndicator.set
  uint8_t indicatorBytes[3] = {};      // statusIndicator.red, green, blue
  std::array<uint8_t, 48> indicatorText{};  // statusIndicator.text
  uint8_t indicatorLength = 0;         // statusIndicator.textLength
  uint8_t tabColourSet = 0;            // tabAppearance.colourSet
  uint8_t tabColour[3] = {};           // tabAppearance.red, green, blue
  uint8_t bellPending = 0;             // bellPending
  uint8_t notificationPending = 0;     // notificationPending
  uint32_t blockRequestSerial = 0;     // blockLayouts.requestCounter
  uint8_t passwordMode = 0;            // secretPromptState
  uint8_t answerbackConcealed = 0;     // answerbackConcealed
  uint16_t colourAssignments[4] = {};  // assignedNormalColours, assignedFrameColours
  uint32_t lineLimit = 0;              // lineLimitPosition
  uint8_t implicitMovement = 0;        // implicitMovementOpposite
  uint32_t linePosition = 0;           // lineHomePosition
  std::array<uint8_t, 255> applicationId{};  // applicationId
  uint8_t applicationIdLength = 0;
  uint16_t attributeColours[16][2] = {};  // alternateTextColours

  // --- Texts and tables ---
  // answerback, font name, remote host, command line, working directory in
  // effect, reported working directory, OSC 7 path, preferred working
  // directory, badge, notification title and body, tab colour text.
  SectionText texts[kSectionTexts];
  SectionUserVariable userVariables[kSectionUserVariables];
  SectionText replies;          // replies.replyBuffer
  SectionText longReplies;      // replies.longReply
  SectionText clipboardRequest; // not held: travels empty

  // Sequence gates (policy): OSC numbers, DCS kinds, APC characters.
  uint32_t oscAllowCount = 0;
  int32_t oscAllow[64] = {};
  uint32_t oscDenyCount = 0;
  int32_t oscDeny[64] = {};
  uint32_t dcsAllowCount = 0;
  uint8_t dcsAllow[8] = {};
  uint32_t dcsDenyCount = 0;
  uint8_t dcsDeny[8] = {};
  uint32_t apcAllowCount = 0;
  uint8_t apcAllow[16] = {};
  uint32_t apcDenyCount = 0;
  uint8_t apcDeny[16] = {};
  uint8_t gateSwitches[3] = {};  // oscPolicyLists.refuseAll, dcsDisabled, apcDisabled

  // Trigger highlight ring (triggerMarks), slot by slot.
  uint8_t ringCount = 0;
  uint8_t ringStart = 0;
  SectionRingMatch ring[kSectionRingSlots];

  // Font request (policy.fonts) and typography subscription (blockLayouts).
  SectionText fontRequest;
  double fontSize = 0;
  uint64_t fontSerials[3] = {};
  uint32_t typographyEpoch = 0;
  uint16_t typographySubscriber = 0;

  uint8_t hasFacts = 0;
  TypographyFacts facts;

  // The trigger table: its bytes in the section, parsed again by the rebuild.
  uint8_t hasTriggers = 0;
  SectionText triggerBytes;

  // tmux control mode (controlModeParser).
  uint8_t controlSwitches[3] = {};
  int32_t controlTarget = -1;
  SectionText controlName;

  uint8_t promptCount = 0;
  SectionPromptEntry prompts[kSectionPromptEntries];

  // The record of the last print, which CCH takes back: the live record on
  // the writer's side (null when none travels), its bytes in the section on
  // the reader's, parsed again by the rebuild.
  uint8_t hasPrintCheckpoint = 0;
  const PrintTransaction* printCheckpoint = nullptr;
  SectionText printCheckpointBytes;

  SectionEffectSubscription effects;
};

// Sets the defaults a record starts from before it is read.
void resetTerminalSectionBlock(TerminalSectionBlock& record);

// Whole-record check, run before writing and after reading.
[[nodiscard]] bool checkTerminalSectionBlock(const TerminalSectionBlock& record);

// Copies the section out of a live terminal: 256, or 1 (a value the section
// cannot hold) or 5 (a state it cannot carry). The record's texts point into
// the terminal, which must not change while the record is in use.
[[nodiscard]] uint16_t captureTerminalSection(const Terminal& terminal, TerminalSectionBlock& record);

// The section body (version first) of a filled record; the trigger table is
// written from `triggers` when given.
void writeTerminalModes(StateWriter& writer, const TerminalSectionBlock& record, const TriggerTable* triggers);
// The body as a section of an older version has it (for readers' tests):
// the fields and groups that version lacks are left out.
void writeTerminalModesAs(StateWriter& writer, const TerminalSectionBlock& record, const TriggerTable* triggers,
                          uint16_t version);

// Encodes a terminal's section under `limit` bytes: 1, 2, 4 or 5 on failure.
[[nodiscard]] StateRecordBytes encodeTerminalSection(const Terminal& terminal, uint64_t limit);

struct TerminalSectionResult {
  TerminalSectionBlock record;
  uint8_t status = 0;
  bool valid = false;
};
// Decodes a section of `bytes` no longer than `limit`; the record's texts
// point into `bytes`.
[[nodiscard]] TerminalSectionResult decodeTerminalSection(std::span<const uint8_t> bytes, uint64_t limit);

// Parses a trigger table written by writeTerminalModes; the reader must end
// exactly at the end of `bytes`. `table` may be null to check only.
[[nodiscard]] bool readSectionTriggerTable(std::span<const uint8_t> bytes, TriggerTable* table);

// Parses a print record written by writeTerminalModes into `into`; the
// reader must end exactly at the end of `bytes`.
[[nodiscard]] bool readSectionPrintCheckpoint(std::span<const uint8_t> bytes, PrintTransaction& into);

// Applies a section to a terminal, all or nothing: 256, 5 (the terminal is
// in flight), the decoder's status, 1 (a part cannot be applied) or 4.
[[nodiscard]] uint16_t decodeTerminalState(std::span<const uint8_t> bytes, Terminal& terminal, uint64_t limit);

}  // namespace talvenrik
