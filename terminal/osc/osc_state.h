#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/byte_buffer.h"
#include "core/text_buffer.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {

struct ByteWriter;

class Terminal;

// The OSC numbers a session allows and refuses, and whether its deny list
// overflowed (then every OSC is refused).
struct OscPolicyLists {
  int32_t allowed[64] = {};
  int32_t allowedCount = 0;
  int32_t refused[64] = {};
  int32_t refusedCount = 0;
  uint8_t refuseAll = 0;
};

inline constexpr size_t kNotificationTextLimit = 255;

// An OSC 99 notification whose chunks are still arriving.
struct PendingNotification {
  char identifier[32] = {};
  char title[kNotificationTextLimit] = {};
  char body[kNotificationTextLimit] = {};
  uint8_t identifierLength = 0;
  uint8_t titleLength = 0;
  uint8_t bodyLength = 0;
  uint8_t occasion = 0;
  uint8_t hasOccasion = 0;
  uint8_t startedValid = 0;
  uint32_t started = 0;
};

// Desktop notifications and progress reports (OSC 9, OSC 99, OSC 666).
struct NotificationState {
  int32_t progressState = -1;
  int32_t progressValue = -1;
  uint64_t notificationCounter = 0;
  uint32_t notificationsPosted = 0;
  // Oldest first.
  PendingNotification pending[4];
  uint8_t pendingCount = 0;
  uint8_t reportedState = 0;
  uint8_t reportedValue = 0;
  uint32_t progressChanges = 0;
};

// OSC 52: the session's clipboard switches, and a write sent in pieces.
struct ClipboardSwitches {
  uint8_t enabled = 1;
  uint8_t readMode = 0;   // 0 ask, 1 allow, 2 deny
  uint8_t writeMode = 0;  // 1 refuses every write
};

inline constexpr int32_t kClipboardBase64Limit = 1048576;

// An OSC 52 write arriving in pieces: the base64 text so far and the
// selection text it was started with.
struct ClipboardPieces {
  ByteBuffer text;
  uint8_t inProgress = 0;
  uint8_t overflow = 0;
  char selection[16] = {};
  uint8_t selectionLength = 0;
};

// The one clipboard read that may wait for the owner (OSC 52 and OSC 5522).
struct ClipboardReadState {
  uint8_t pending = 0;
  uint8_t endedWithBel = 0;
  uint8_t selection = 0;
  char id[64] = {};
  uint8_t idLength = 0;
  char mediaTypes[256] = {};
  uint16_t mediaTypesLength = 0;
};

inline constexpr int32_t kClipboardWriteEntries = 8;
inline constexpr int32_t kClipboardWriteLimit = 8388608;
inline constexpr size_t kClipboardAliasLimit = 512;
inline constexpr size_t kClipboardLastAliasLimit = 532;

struct ClipboardWriteEntry {
  char mediaType[128] = {};
  uint8_t mediaTypeLength = 0;
  ByteBuffer data;
};

// An OSC 5522 write transfer: its entries by media type, the base64 carried
// between commands and the aliases of its text.
struct ClipboardWriteTransfer {
  uint8_t inProgress = 0;
  uint8_t failed = 0;
  uint8_t selection = 0;
  char id[64] = {};
  uint8_t idLength = 0;
  ClipboardWriteEntry entries[kClipboardWriteEntries];
  int32_t entryCount = 0;
  char currentType[128] = {};
  uint8_t currentTypeLength = 0;
  uint8_t paddingSeen = 0;
  char carry[3] = {};
  uint8_t carryCount = 0;
  int32_t decodedTotal = 0;
  char aliases[kClipboardAliasLimit] = {};
  uint16_t aliasesLength = 0;
  // The aliases of the last completed write, kept after it.
  char lastAliases[kClipboardLastAliasLimit] = {};
  uint16_t lastAliasesLength = 0;

  // Drops the transfer, keeping the last write's aliases.
  void clear() noexcept;
  void dropEntries() noexcept;
};

// OSC 5522 clipboard requests: the settings a full reset keeps and the
// transfer under way, whose buffer it frees.
struct ClipboardTransfer {
  uint8_t enabled = 0;
  uint32_t maximumBytes = 0;
  uint8_t* buffer = nullptr;  // malloc'd
  uint64_t length = 0;

  ClipboardTransfer() = default;
  ClipboardTransfer(const ClipboardTransfer&) = delete;
  ClipboardTransfer& operator=(const ClipboardTransfer&) = delete;
  ClipboardTransfer(ClipboardTransfer&& other) noexcept { *this = std::move(other); }
  ClipboardTransfer& operator=(ClipboardTransfer&& other) noexcept {
    if (this == &other) return *this;
    releaseTransfer();
    enabled = other.enabled;
    maximumBytes = other.maximumBytes;
    buffer = std::exchange(other.buffer, nullptr);
    length = std::exchange(other.length, 0);
    return *this;
  }
  ~ClipboardTransfer();
  void releaseTransfer() noexcept;
};

// Bits of a row's prompt-mark byte.
struct PromptMark {
  static constexpr uint8_t PromptStart = 0x01;
  static constexpr uint8_t InputStart = 0x02;
  static constexpr uint8_t OutputStart = 0x04;
  static constexpr uint8_t CommandFinished = 0x08;
  static constexpr uint8_t CommittedPrompt = 0x10;
  static constexpr uint8_t CommandFailed = 0x20;
};

// The cursor's semantic zone, kept in the pen.
enum class PromptZone : uint16_t { Output = 0, Prompt = 1, Input = 2 };

inline constexpr size_t kPromptAidLimit = 256;
inline constexpr uint8_t kPromptStackLimit = 16;

// One shell of a nested prompt stack. Rows are absolute; the generation and
// scrollback identity tell whether they still name the same lines.
struct PromptRecord {
  char aid[kPromptAidLimit] = {};
  uint16_t aidLength = 0;
  int32_t promptRow = -1;
  int32_t savedPromptRow = -1;
  int32_t generation = 0;
  int64_t scrollbackIdentity = 0;
  uint32_t savedStartTime = 0;
  uint8_t savedStartValid = 0;
  uint8_t saved = 0;
  uint8_t savedInputActive = 0;
  uint8_t savedSecondaryInput = 0;
  uint16_t savedZone = 0;
};

struct CommandExit {
  int32_t status = -1;
  uint32_t commandsStarted = 0;
  int32_t duration = -1;
};

// What shell integration sets through OSC 7, OSC 133, OSC 633 and their kin.
// The current prompt row is the terminal's `promptMarkRow`, which resizes keep.
struct ShellIntegrationState {
  int32_t commandStatus = -1;  // of the last finished command
  TextBuffer workingDirectory;  // as reported
  TextBuffer remoteHost;        // as reported; empty for this machine
  TextBuffer fallbackDirectory;
  TextBuffer publishedDirectory;
  TextBuffer commandLine;
  uint8_t directoryChanged = 0;  // the owner reads and clears it
  uint8_t inputActive = 0;
  uint8_t secondaryInput = 0;
  uint8_t startTimeValid = 0;
  uint8_t promptSeen = 0;
  uint32_t startTime = 0;
  uint32_t commandsStarted = 0;
  uint32_t commandLinesReported = 0;
  uint32_t exitCount = 0;
  CommandExit exits[8];
  std::unique_ptr<PromptRecord[]> promptStack;  // kPromptStackLimit records
  uint8_t promptCount = 0;
};

// The pane's tab colour (OSC 6): a set flag and three channels, all zero when
// cleared; the revision counts every change of the tab's appearance.
struct TabAppearance {
  uint8_t colourSet = 0;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint32_t revision = 0;
};

// A texts-as-views form of a status record, as the state codecs read it.
struct StatusRecordView {
  std::string_view id;
  std::string_view app;
  std::string_view title;
  std::string_view message;
  uint8_t state = 0;  // 1 idle, 2 working, 3 done, 4 blocked, 5 error
  uint8_t reason = 0;  // when blocked: 1 permission, 2 question, 3 auth
  int32_t progress = -1;

  [[nodiscard]] bool isValid() const noexcept;
  bool operator==(const StatusRecordView&) const = default;
};

// What an agent or tool in the pane reports it is doing (OSC 7501).
struct StatusRecord {
  TextBuffer id;
  TextBuffer app;
  TextBuffer title;
  TextBuffer message;
  uint8_t state = 0;
  uint8_t reason = 0;
  int32_t progress = -1;

  [[nodiscard]] StatusRecordView view() const noexcept;
  [[nodiscard]] bool isValid() const noexcept { return view().isValid(); }
  // Appends the four texts (varint length and bytes), the state and reason
  // bytes and the zigzag progress.
  static void encode(ByteWriter& writer, const StatusRecord& record);
};

inline constexpr int32_t kStatusListLimit = 256;

struct StatusList {
  static constexpr int32_t kAppended = 256;
  static constexpr int32_t kFull = 1;
  static constexpr int32_t kNoMemory = 2;

  std::unique_ptr<StatusRecord[]> records;  // kStatusListLimit, made on first use
  int32_t count = 0;
  uint32_t revision = 0;

  // kAppended (the record's texts move in), kFull or kNoMemory.
  [[nodiscard]] int32_t append(StatusRecord&& record);
  // Removes the records the predicate picks, keeping the order of the rest;
  // true when any was removed.
  template <typename Pick>
  bool removeIf(Pick pick) {
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (pick(records[i])) continue;
      if (kept != i) records[kept] = std::move(records[i]);
      ++kept;
    }
    const bool removed = kept != count;
    for (int32_t i = kept; i < count; ++i) records[i] = StatusRecord{};
    count = kept;
    return removed;
  }
};

// One OSC 3008 execution context: its identifier and one text per key.
struct OscContext {
  TextBuffer identifier;
  TextBuffer keys[18];
};

inline constexpr int32_t kContextLimit = 64;

struct ContextList {
  std::unique_ptr<OscContext[]> contexts;  // kContextLimit, innermost last
  int32_t count = 0;
  OscContext lastEnded;
  uint8_t hasLastEnded = 0;
  uint32_t revision = 0;
};

// A font change queued for the owner while it has no host hook to ask.
struct FontRequest {
  TextBuffer name;  // empty when only the size changes
  double size = 0;
  double sizeChange = 0;
  uint8_t reset = 0;
  uint64_t serial = 0;
};

inline constexpr int32_t kFontRequestLimit = 8;
inline constexpr size_t kFontNameLimit = 256;

// Font requests waiting for the owner, and what it reported in use. The font
// name programs set is the terminal's `fontName`.
struct FontState {
  FontRequest requests[kFontRequestLimit];
  int32_t requestCount = 0;
  uint64_t requestSerial = 0;  // UINT64_MAX stops queuing
  uint8_t requestPending = 0;
  uint64_t fontNameSerial = 0;
  TextBuffer reportedName;
  double reportedSize = 0;
};

// How OSC 8 link numbers are handed out: a counter until it wraps, then the
// numbers a sweep of every cell found unused.
struct LinkNumbers {
  uint16_t counter = 1;
  std::unique_ptr<uint16_t[]> freeList;  // 65535 entries, made by the first sweep
  int32_t freeCount = 0;
  int32_t sweepBudget = 0;
};

inline constexpr int32_t kPointerStackLimit = 16;

// The OSC 22 pointer shapes, one stack per screen.
struct PointerStacks {
  uint8_t shapes[2][kPointerStackLimit] = {};
  uint8_t depth[2] = {0, 0};
};

// How the background image fits the pane (OSC 7402); all zero until set.
struct BackgroundFit {
  uint8_t fit = 0;  // 0 contain, 1 stretch, 2 native, 3 scale
  uint8_t spare0 = 0;
  uint16_t aspectWidth = 0;
  uint16_t aspectHeight = 0;
  uint8_t scale = 0;
  uint8_t fillPassThrough = 0;
  uint32_t fillColour = 0;  // 0xRRGGBB
  uint8_t spare[4] = {};

  bool operator==(const BackgroundFit&) const = default;
};
static_assert(sizeof(BackgroundFit) == 16);

// What the extended commands (OSC 1337) keep: the user variables and the
// badge, whose generation counts its changes.
inline constexpr int32_t kUserVariableSlots = 32;
inline constexpr size_t kUserVariableNameLimit = 128;
inline constexpr size_t kUserVariableValueLimit = 1024;
inline constexpr size_t kBadgeLimit = 256;
struct UserVariable {
  std::string name;
  std::string value;
  uint8_t inUse = 0;
};
struct ExtendedCommandState {
  UserVariable userVariables[kUserVariableSlots];
  std::string badge;
  uint32_t badgeGeneration = 0;
};

// The pane's status indicator (OSC 21337).
struct StatusIndicator {
  uint8_t set = 0;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  char text[48] = {};
  uint8_t textLength = 0;
  uint32_t revision = 0;
};

// Further settings the owner keeps with the terminal; a full reset keeps them.
struct OwnerSettings {
  uint32_t values[4] = {0, 0, 0, 0};
};

}  // namespace talvenrik
