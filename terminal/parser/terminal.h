#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_buffer.h"
#include "core/job_queue.h"
#include "core/text_buffer.h"
#include "core/trigger_patterns.h"
#include "core/utf8.h"
#include "terminal/blocks/block_layout.h"
#include "terminal/graphics/graphics_command.h"
#include "terminal/graphics/image_store.h"
#include "terminal/blocks/placed_block_table.h"
#include "terminal/graphics/sixel_palette.h"
#include "terminal/owner/display_defaults.h"
#include "terminal/osc/effect_ring.h"
#include "terminal/osc/osc_state.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/osc/terminal_capability.h"
#include "terminal/decoding/legacy_charset_decoder.h"
#include "terminal/owner/owner_hooks.h"
#include "terminal/parser/print_transaction.h"
#include "terminal/parser/printer_state.h"
#include "terminal/parser/reply_queue.h"
#include "terminal/owner/resource_policy.h"
#include "terminal/parser/sequence_state.h"
#include "terminal/parser/soft_charset.h"
#include "terminal/parser/sound.h"
#include "terminal/owner/terminal_hooks.h"
#include "terminal/parser/tmux_control_parser.h"
#include "terminal/owner/window_geometry.h"
#include "terminal/screen/cell.h"
#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/screen/cursor_state.h"
#include "terminal/screen/grid.h"
#include "terminal/history/history_archive.h"
#include "terminal/side_tables/hyperlink_registry.h"
#include "terminal/history/scrollback.h"
#include "terminal/side_tables/text_size.h"
#include "terminal/state/colour_set.h"
#include "terminal/state/pty_input_modes.h"

namespace talvenrik {

struct PromptMarkTie;
struct RewrapOutcome;
struct TrackedLineCapture;

inline constexpr int32_t kDefaultColumns = 80;
inline constexpr int32_t kDefaultRows = 24;
inline constexpr int32_t kMaxScreenSide = 1024;


inline constexpr uint8_t kConformanceLevelDefault = 65;
// The XTMODKEYS resources 0..7 at start and after their reset.
inline constexpr uint8_t kModifyKeysDefaults[8] = {0, 2, 2, 0, 0, 0, 0, 0};

// A set of 1024 columns or rows.
struct PositionSet {
  uint64_t words[kMaxScreenSide / 64] = {};

  bool test(int32_t i) const { return i >= 0 && i < kMaxScreenSide && ((words[i >> 6] >> (i & 63)) & 1); }
  void set(int32_t i) {
    if (i >= 0 && i < kMaxScreenSide) words[i >> 6] |= uint64_t{1} << (i & 63);
  }
  void clear(int32_t i) {
    if (i >= 0 && i < kMaxScreenSide) words[i >> 6] &= ~(uint64_t{1} << (i & 63));
  }
  void clearAll() {
    for (auto& w : words) w = 0;
  }
  friend bool operator==(const PositionSet&, const PositionSet&) = default;
};

// A rectangle of the screen, 0-based and inclusive.
struct ScreenRect {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
};

// DAQ area starts of each screen, sorted.
struct AreaStarts {
  uint32_t count[2] = {0, 0};
  uint32_t entries[2][64] = {};
};

struct OwnerRecords {
  std::vector<TextBuffer> records;
  std::optional<TextBuffer> current;
  std::vector<TextBuffer> secondary;
  uint64_t counter = 0;
};

struct KeyboardFlagsReported {
  uint16_t stack[2][8] = {};
  uint8_t depth[2] = {0, 0};
};

struct CursorSettings {
  uint8_t shape = 0;
  uint8_t blink = 0;
  uint16_t blinkIntervalMs = 0;
};

struct TriggerMark {
  int32_t line = 0;
  int32_t startColumn = 0;
  int32_t endColumn = 0;
};

struct TriggerMarks {
  TriggerMark marks[64];
  int32_t count = 0;
  int32_t oldest = 0;
};

struct PendingRowRegion {
  int32_t top = 0;
  int32_t bottom = 0;
  int32_t left = 0;
  int32_t right = 0;
};

struct SgrStackEntry {
  Cell pen = defaultBlankCell;
  uint32_t extra = 0;
};

// One entry of a Tektronix display list, in Tektronix units (x 0..4095 left
// to right, y 0..3119 bottom to top).
enum class TektronixEntryKind : uint8_t { vector = 0, point = 1, character = 2 };

struct TektronixEntry {
  TektronixEntryKind kind = TektronixEntryKind::vector;
  uint8_t lineStyle = 0;  // vectors and points, 0..4
  uint8_t charSize = 0;   // characters, 0..3
  uint8_t reserved = 0;
  uint16_t x = 0;         // a vector's start
  uint16_t y = 0;
  uint16_t x2 = 0;        // a vector's end
  uint16_t y2 = 0;
  uint32_t code = 0;      // a character's byte, 0x20..0x7E
};
static_assert(sizeof(TektronixEntry) == 16);

inline constexpr int32_t kTektronixListEntries = 4096;

// The 4014's geometry in Tektronix units, for the mode and for whatever
// carries its state: every beam position, alpha cursor and list entry lies
// on the drawing area of 4096 x 3120. The address registers are assembled
// from the program's 12-bit address bytes and may hold any value below 4096
// on both axes until an address completes and is clamped to the drawing
// area; a high Y byte alone can put Y past it.
inline constexpr int32_t kTektronixWidth = 4096;
inline constexpr int32_t kTektronixHeight = 3120;
inline constexpr int32_t kTektronixAddressRange = 4096;

// The bits of `tektronixSeen` that decide what the next address byte means:
// a low-Y byte was seen (high bytes are high X from then on) and the 4014's
// extra byte was taken.
inline constexpr uint8_t kTektronixSeenExtra = 0x2;
inline constexpr uint8_t kTektronixSeenLowY = 0x4;

// A byte run the terminal accumulates into (APC, streaming DCS): malloc'd,
// NUL kept after the content where the readers need one.
struct StringAccumulator {
  uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t capacity = 0;
  uint8_t overflow = 0;

  StringAccumulator() = default;
  StringAccumulator(const StringAccumulator&) = delete;
  StringAccumulator& operator=(const StringAccumulator&) = delete;
  StringAccumulator(StringAccumulator&& other) noexcept { *this = std::move(other); }
  StringAccumulator& operator=(StringAccumulator&& other) noexcept {
    if (this == &other) return *this;
    release();
    data = std::exchange(other.data, nullptr);
    length = std::exchange(other.length, 0);
    capacity = std::exchange(other.capacity, 0);
    overflow = std::exchange(other.overflow, 0);
    return *this;
  }
  ~StringAccumulator() { release(); }
  void release() noexcept;
};

// A job of a terminal's job queues. Jobs of every kind derive from it, so a
// terminal being destroyed frees the finished jobs it never applied with their
// buffers, whatever their kind.
struct TerminalJob {
  virtual ~TerminalJob() = default;
  // Applies the finished work to the terminal, on the loop thread.
  virtual void finish(Terminal& terminal) { (void)terminal; }
};

struct DcsStartCursor {
  int16_t row = 0;
  int16_t column = 0;
};

// The modes a program sets and resets (SM/RM, DECSET/DECRST and the
// modes the owner switches beside them), as one record: a full reset
// starts them afresh together.
struct TerminalModeFlags {
  uint8_t cursorVisible = 1;
  uint8_t autowrap = 1;
  uint8_t applicationCursorKeys = 0;
  uint8_t applicationKeypad = 0;
  uint8_t bracketedPaste = 0;
  uint8_t clipboardPasteEvents = 0;
  uint8_t screenSaver = 0;
  uint8_t keyPositionMode = 0;
  uint8_t readlineMouse1 = 0;
  uint8_t readlineMouse2 = 0;
  uint8_t readlineMouse3 = 0;
  uint8_t readlineQuoting = 0;
  uint8_t readlineNewline = 0;
  uint8_t focusEvents = 0;
  uint8_t altScreenAllowed = 1;
  uint8_t scrollOnOutput = 0;
  uint8_t scrollOnKey = 1;
  uint8_t paletteNotifications = 0;
  uint8_t originMode = 0;
  uint8_t extendedReverseWrap = 0;
  uint8_t horizontalCursorCoupling = 0;
  uint8_t verticalCouplingOff = 0;
  uint8_t pageCouplingOff = 0;
  uint8_t keyboardLocked = 0;
  uint8_t newlineMode = 0;
  uint8_t sendReceive = 1;
  uint8_t insertMode = 0;
  uint8_t reverseVideo = 0;
  uint8_t synchronizedOutput = 0;
  uint32_t syncFrameCount = 0;
  uint32_t cursorHideCount = 0;
  uint8_t vt52Mode = 0;
  uint8_t vt52Graphics = 0;
  uint8_t sixelDisplayMode = 0;
  uint8_t clearOnColumnChange = 1;
  uint8_t columnMode132 = 0;
  uint8_t attributeChangeExtent = 0;
  uint8_t leftRightMarginMode = 0;
  int32_t syncFrameTicks = 0;
  uint8_t x10Mouse = 0;
  uint8_t mouseButtons = 0;
  uint8_t sgrMouse = 0;
  uint8_t mouseDrag = 0;
  uint8_t mouseAnyMotion = 0;
  uint8_t utf8Mouse = 0;
  uint8_t urxvtMouse = 0;
  uint8_t sgrPixelMouse = 0;
  uint8_t mode7403 = 0;
  uint8_t highlightMouse = 0;
  uint8_t highlightFunction = 0;
  int32_t highlightRange[4] = {0, 0, 0, 0};
  uint8_t highlightState = 0;
  uint8_t alternateScroll = 0;
  uint8_t reverseWrap = 0;
  uint8_t smoothScroll = 0;
  uint8_t autoRepeat = 1;
  uint8_t nationalCharsets = 0;
  uint8_t backarrowSendsBackspace = 0;
  uint8_t metaSendsEscape = 1;
  uint8_t altSendsEscape = 0;
  uint8_t eightBitInput = 0;
  uint8_t deleteSendsDel = 0;
  uint8_t numLockModifiers = 1;
  uint8_t functionKeyMode = 0;
  uint8_t termcapVariant = 0;
  uint8_t graphemeClusterMode = 0;
  uint8_t fontShiftKeys = 0;
  uint8_t keepClipboard = 0;
  uint8_t inBandResize = 0;
  uint8_t useOwnerTextAreaPixels = 0;
  uint8_t allowColumnSwitch = 0;
  uint8_t eraseToDefaultColours = 0;
  uint8_t privateSixelColours = 1;
  uint8_t sixelCursorRight = 0;
  uint8_t mode7723 = 1;
  uint8_t mode7700 = 0;
  uint8_t mode77096 = 1;
  uint8_t fastScroll = 1;
  uint8_t keepSelection = 1;
  uint8_t selectToClipboard = 0;
  uint8_t mode43 = 0;
  uint8_t keyboardUsage = 0;
  uint8_t upssIsDecSupplemental = 0;
  uint8_t ambiguousWidth = 1;
  int32_t ambiguousWidthAtMode = 0;
  // The printer, bell, logging and cursor-blink modes: DECSET sets them like
  // the rest.
  uint8_t marginBell = 0;
  uint8_t bellIsUrgent = 0;
  uint8_t popOnBell = 0;
  uint8_t ignoreNul = 1;
  uint8_t rightToLeftCopy = 0;
  uint8_t rightToLeft = 0;
  uint8_t printFormFeed = 0;
  uint8_t printFullScreen = 0;
  uint8_t moreFix = 0;
  uint8_t logging = 0;
  uint8_t cursorBlink = 0;

  friend bool operator==(const TerminalModeFlags&, const TerminalModeFlags&) = default;
};

// A text that a reply types back into the program, without anything that
// could read as a control: C0, DEL, C1 as UTF-8 and lone bytes 0x80..0x9F
// outside well-formed UTF-8.
[[nodiscard]] std::string stripReportControls(const uint8_t* bytes, size_t length);

// The two screens' cursors, which one is active and the screen's size in
// cells.
struct ScreenCursors {
  CursorState cursors[2];
  CursorState* activeCursor = &cursors[0];
  uint8_t activeBuffer = 0;
  int32_t columns = kDefaultColumns;
  int32_t rows = kDefaultRows;
};

// What the print path keeps between characters: the Tektronix and status-line
// switches, the character-set shifts and designations, the margin bell, the
// link being written and the row the triggers last matched.
struct PrintPathState {
  uint8_t tektronixMode = 0;
  uint8_t statusLineActive = 0;
  int32_t singleShift = 0;
  int32_t charsetDesignation[4] = {0, 0, 0, 0};
  int32_t lockingShift = 0;
  int32_t rightLockingShift = 0;
  int32_t marginBellColumn = 70;
  uint8_t marginBellArmed = 1;
  uint16_t currentLinkId = 0;
  int32_t triggerRow = -1;
};

// What the owner made the terminal: the emulation it answers as. A full
// reset keeps it.
struct EmulationIdentity {
  uint8_t emulation = 0;
};

// The sixel colours, the glass-terminal state, 8-bit controls, the
// conformance level and the rectangle and protection settings a program sets.
struct ConformanceState {
  SixelPalette sixelPalette{};
  uint8_t glassState = 0;
  uint8_t glassRow = 0;
  uint8_t eightBitControls = 0;
  uint8_t conformanceLevel = kConformanceLevelDefault;
  uint8_t protectionFlags = 0;
  uint8_t eraseAll = 0;
  uint8_t replacingRendition = 0;
  AreaStarts areaStarts;
  uint8_t checksumFlags = 22;
};

// The answerback message, the owner's records, the pending notification
// and the state revision: the owner's, which a full reset keeps while the
// counters of owner records and notifications move on.
struct AnswerbackState {
  TextBuffer answerback;
  uint8_t answerbackConcealed = 0;
  OwnerRecords ownerRecords;
  uint8_t stateChanged = 0;
  // The one-shot notices the owner publishes beside the screen: a bell rang,
  // a notification waits. Each is cleared once a published record carried
  // it, apart from the pending bell its delivery clears.
  uint8_t bellMark = 0;
  uint8_t notificationPending = 0;
  TextBuffer notificationTitle;
  TextBuffer notificationBody;
  uint32_t stateRevision = 0;
  uint8_t secretPromptDetection = 0;
};

// The key reports and keyboard flags a program sets, the notification
// bookkeeping, the screen blanking and saver timers and the secret-prompt
// state.
struct KeyboardAndBlankState {
  uint8_t modifierKeyReports[2] = {0x30, 0};
  NotificationState notificationState;
  uint8_t screenBlanked[2] = {0, 0};
  uint8_t screenSaverRunning = 0;
  uint16_t consoleBlankMinutes = 0;
  uint16_t consolePowerdownMinutes = 0;
  uint32_t screenSaverStart = 0;
  uint8_t secretPromptState = 0;
  uint8_t secretPromptOverride = 0;
  uint16_t keyboardFlags[2] = {0, 0};
  uint16_t keyboardFlagsStack[2][8] = {};
  uint8_t keyboardFlagsDepth[2] = {0, 0};
  uint8_t modifyKeys[8] = {0, 2, 2, 0, 0, 0, 0, 0};
  uint8_t formatKeys[8] = {};
};

// Tab stops of every kind, the aligned tab under way and the line home and
// limit.
struct TabulationState {
  PositionSet tabStops;
  std::vector<uint8_t> tabKinds;
  std::vector<uint32_t> tabCharacters;
  std::unique_ptr<Terminal> alignedTabScratch;
  std::unique_ptr<Cell[]> alignedTabCells;
  uint64_t alignedTabLength = 0;
  uint64_t alignedTabCapacity = 0;
  int32_t alignedTabRow = 0;
  int32_t alignedTabColumn = 0;
  uint8_t alignedTabActive = 0;
  uint8_t alignedTabOverflow = 0;
  PositionSet verticalTabStops;
  int32_t lineHomePosition = 0;
  int32_t lineLimitPosition = 0;
  uint8_t implicitMovementOpposite = 0;
  int32_t lastCursorColumn = 0;
};

// The locator, user keys, soft character set and sound samples, the colour
// assignments, the status line, the titles and the SGR stack: what a
// program sets for how the terminal looks and answers.
struct PresentationState {
  uint8_t scrollbarShown = 1;
  uint8_t locatorEnabled = 0;
  uint8_t locatorOneShot = 0;
  uint8_t locatorCells = 0;
  uint8_t locatorButtonDown = 0;
  uint8_t locatorButtonUp = 0;
  uint16_t locatorRow = 0;
  uint16_t locatorColumn = 0;
  uint8_t locatorButtons = 0;
  uint8_t locatorFilterActive = 0;
  uint16_t locatorFilter[4] = {};
  std::unique_ptr<UserKeyDefinitions> userKeys;
  std::unique_ptr<SoftCharset> softCharset;
  std::unique_ptr<SoundSamples> soundSamples;
  uint16_t assignedNormalColours[2] = {ColorDefault, ColorDefault};
  uint16_t assignedFrameColours[2] = {ColorDefault, ColorDefault};
  std::unique_ptr<uint16_t[]> alternateTextColours;  // 16 pairs
  uint8_t statusDisplayType = 0;
  uint8_t statusNationalCharsets = 0;
  std::unique_ptr<Cell[]> statusLine;  // 1024 cells
  int32_t statusColumn = 0;
  uint8_t bellPending = 0;
  TextBuffer windowTitle;
  uint8_t titleModes = 0;
  uint32_t sgrStackMasks[10] = {};
  SgrStackEntry sgrStackPens[10];
  uint16_t sgrStackDepth = 0;
  TextBuffer iconName;
  // Set when a program set the window title; the owner reads and clears it,
  // and keeps its automatic-title state here, which a program's title resets.
  uint8_t titleChanged = 0;
  uint32_t automaticTitleState = 0;
  // The process group that set the window title (0 none yet): the owner
  // empties the title once another program takes the foreground.
  uint32_t titleOwnerGroup = 0;
  // Effects the terminal queued for the session's driving client.
  EffectRing effectRing;
};

// The owner's switches beside the program's: logging, the sound queue, the
// owner byte, the display defaults from the session's settings, sized text,
// and the modes saved with XTSAVE. A full reset keeps them.
struct OwnerOutputSettings {
  uint8_t logSetting = 0;  // the owner's switch beside `logging`
  std::unique_ptr<SoundQueue> soundQueue;
  uint8_t ownerByteB = 1;
  DisplayDefaults displayDefaults;
  uint8_t sizedTextEnabled = 0;
  uint8_t sizedStringsEnabled = 0;
  uint16_t savedModeNumbers[32] = {};
  uint8_t savedModeValues[32] = {};
};

// The pushed titles and icon names, and the keyboard flags last reported.
struct TitleStackState {
  TextBuffer titleStackTitles[10];
  TextBuffer titleStackIcons[10];
  uint8_t titleStackDepth = 0;
  uint16_t titleStackHasTitle = 0;
  uint16_t titleStackHasIcon = 0;
  KeyboardFlagsReported keyboardFlagsReported;
};

// The text-area size the owner gave, kept by a full reset.
struct OwnerTextArea {
  PixelSize ownerTextAreaPixels;
};

// The APC, graphics and streaming DCS runs under way, the clipboard
// transfers, the hooked DCS and its parameters, the passthrough depth and
// the cursor style.
struct ControlStringState {
  StringAccumulator apcBuffer;  // capacity 1024 doubling, NUL-terminated
  GraphicsTransfer graphicsTransfer;
  StringAccumulator dcsStream;
  DcsStartCursor dcsStartCursor;
  ClipboardTransfer clipboardTransfer;
  ClipboardSwitches clipboardSwitches;
  ClipboardPieces clipboardPieces;
  ClipboardReadState clipboardRead;
  ClipboardWriteTransfer clipboardWrite;
  uint8_t dcsStreaming = 0;
  uint8_t dcsHooked = 0;
  uint8_t dcsDataOverflow = 0;
  uint8_t dcsIntermediate = 0;
  uint8_t dcsFinal = 0;
  int32_t tmuxPassthroughDepth = 0;
  int32_t dcsParams[30] = {};
  int32_t dcsParamCount = 0;
  uint8_t dcsParamOverflow = 0;
  uint8_t cursorStyle = 0;
};

// The cursor's look the owner set, which a full reset keeps.
struct CursorStyleDefaults {
  uint8_t cursorBlinkDefault = 1;
  uint8_t cursorShape = 0;
  CursorSettings cursorSettings;
};

// The colours in force, the defaults they return to and the colours a
// program set by name, with the revision the owner watches.
struct ColourScheme {
  DynamicColourSlots programColours;
  ColourSet colours{};
  ColourSet defaultColours{};
  uint64_t colourRevision = 0;
};

// The colour stack, the Tektronix colours, the screen revision and clear
// count, and what a program published: shell integration, status, context,
// tab appearance and the document shown.
struct ProgramStatusState {
  std::unique_ptr<SavedColourSet[]> colourStack;  // 10 slots
  TektronixColourSettings tektronixColours;
  uint16_t colourStackUsed = 0;
  uint8_t colourStackDepth = 0;
  uint8_t colourStackMax = 0;
  uint64_t screenRevision = 0;
  uint32_t screenClearCount = 0;
  ShellIntegrationState shellIntegrationState;
  StatusList statusList;
  ContextList contextList;
  TabAppearance tabAppearance;
  // The document shown in the pane (OSC 6), at most 4096 bytes.
  TextBuffer documentText;
  // The user variables and badge of OSC 1337.
  ExtendedCommandState extendedCommands;
};

// Prompt marks, hyperlinks, pointer shapes, the background fit, the status
// indicator, the application id and the side tables cells refer to.
struct PromptAndLinkState {
  int32_t promptMarkRow = -1;
  uint8_t promptZonePending = 0;
  uint8_t promptZonePendingFlag = 0;
  // The program waits at its prompt: set by the prompt marks B and I,
  // cleared by C, D and the end of the prompt zone.
  uint8_t atPrompt = 0;
  int32_t linkRingCount = 0;
  int32_t linkRingStart = 0;
  std::unique_ptr<HyperlinkRegistry> hyperlinks;
  LinkNumbers linkNumbers;
  PointerStacks pointerStacks;
  BackgroundFit backgroundFit;
  StatusIndicator statusIndicator;
  TextBuffer applicationId;  // OSC 176, at most 255 bytes
  ClusterTable clusterTable;
  CodepointStringTable codepointStrings;
  PlacedBlockTable placedBlocks[2];
  TextSizeSlots textSizeSlots;
  // Two rows of cells for the sized-text repair after scrolls, made on first use.
  std::unique_ptr<Cell[]> sizedRepairRows;
};

// The ids of placed text blocks and the screen that holds them: ids are
// never reused, so a full reset keeps them.
struct BlockPlacement {
  BlockPlacementState blockPlacementState;
  int32_t blockScreen = 0;
};

// The scrollback and the history archive, trigger marks, the scroll and
// row damage batched for the owner, the pending reflow and the pane the
// resolver found last.
struct ScrollState {
  std::unique_ptr<Scrollback> scrollback;
  std::unique_ptr<HistoryArchive> historyArchive;
  TriggerMarks triggerMarks;
  int32_t scrollbackCapacity = 0;
  int32_t scrollbackCount = 0;
  uint8_t pendingScrollDamage = 0;
  int32_t pendingScrollCount = 0;
  Cell scrollEraseCell = defaultBlankCell;
  uint8_t pendingRowDamage = 0;
  int32_t pendingRowCount = 0;
  PendingRowRegion pendingRowRegion;
  Cell pendingRowEraseCell = defaultBlankCell;
  ScrollRecord scrollRecord;
  int32_t pendingReflow = 0;
  uint8_t pendingReflowMode = 0;
  uint32_t resolvedPaneNumber = 0;
  Terminal* resolvedTerminal = nullptr;
};

// The owner's part of output handling: absolute line numbering, the
// trigger table, the line-feed and margin-scroll switches, the scrollback
// limit, the control-mode parser and the output callback. A full reset keeps
// it, line numbers moving on past the old scrollback.
struct OutputOwnerState {
  // Set by an owner that keeps a capture of the rows while the terminal
  // runs on: a scrollback clear or a reset then holds its cluster sweep back
  // until the owner's next capture (ClusterTable::sweepHeld), so that the
  // rows it keeps still find every cluster they name. The owner's, so a
  // reset keeps it.
  bool holdClusterSweeps = false;
  uint64_t firstAbsoluteLine = 0;
  uint32_t historyEpoch = 0;
  std::unique_ptr<TriggerTable> triggerTable;
  uint8_t fastLineFeed = 0;
  uint8_t batchedMarginScroll = 0;
  int32_t scrollbackLimit = 800;
  TmuxControlParser controlModeParser;
  // The owner's output callback, called with its user data after each chunk
  // of output; the resolver's one-entry cache is cleared before each call.
  void (*outputCallback)(void* userData) = nullptr;
  void* ownerUserData = nullptr;
  // The owner's answer to which terminal shows a tmux pane, or none; asked
  // with the run about to be delivered (null and 0 for a single byte) and
  // whether the run ends a line.
  Terminal* (*paneResolver)(void* userData, uint32_t pane, const uint8_t* data, size_t length, uint8_t endsLine) =
      nullptr;
};

// The grid with the row fields of a bare terminal and the generations that
// tell stale clears and jobs apart.
struct GridSlot {
  std::unique_ptr<Grid> grid;
  // Row byte fields kept while the terminal has no grid.
  std::unique_ptr<RowMeta[]> rowFlagTable;
  int32_t clearGeneration = 1;
  uint32_t jobGeneration = 0;
};

// The restored history waiting to be applied and the job queues.
struct JobState {
  std::unique_ptr<uint8_t[]> restoredHistory;
  std::unique_ptr<JobQueue> jobQueue;
  std::unique_ptr<JobQueue> imageDecodeQueues[2];
};

// The Tektronix 4014 mode: its display lists, escape state and pen.
struct TektronixState {
  uint8_t mode7400 = 0;
  // Allocated when the mode is first entered (or a handover brings lists).
  std::unique_ptr<TektronixEntry[]> tektronixList;
  int32_t tektronixCount = 0;
  std::unique_ptr<TektronixEntry[]> tektronixPreviousList;
  int32_t tektronixPreviousCount = 0;
  uint8_t tektronixGraphMode = 0;    // 0 alpha, 1 graph, 2 point plot, 3 incremental plot
  uint8_t tektronixEscapeState = 0;  // 0 none, 1 after ESC, 3 inside a CSI
  uint8_t tektronixLineStyle = 0;
  uint8_t tektronixCharSize = 0;
  uint8_t tektronixCsiBytes[4] = {};
  uint8_t tektronixCsiCount = 0;     // stops at 255
  uint8_t tektronixOverflow = 0;
  uint8_t tektronixOverflowSeen = 0;
  int32_t tektronixPosition[2] = {0, 0};
  int32_t tektronixAlphaCursor[2] = {0, 0};
  int32_t tektronixMargin = 0;
  int32_t tektronixAddressX = 0;
  int32_t tektronixAddressY = 0;
  uint8_t tektronixSeen = 0;
  uint8_t tektronixDarkVector = 0;
  uint8_t tektronixPenDown = 0;
  uint8_t tektronixCrosshair = 0;
  uint8_t tektronixSkipAfterReport = 0;
};

// The bits of Terminal::stateFeatureMask.
enum TerminalStateFeature : uint32_t {
  kFeatureInSequence = 0x1,         // the parser between the bytes of a sequence
  kFeatureInCharacter = 0x2,        // a UTF-8 or legacy-encoded character half read
  kFeatureVt52Escape = 0x4,         // a VT52 escape sequence under way
  kFeatureDcsString = 0x8,          // a DCS string (or tmux passthrough) being collected
  kFeatureClipboardPieces = 0x10,   // an OSC 52 write arriving in pieces
  kFeatureClipboardRequest = 0x20,  // a clipboard read waiting for the owner
  kFeatureClipboardTransfer = 0x40, // an OSC 5522 transfer under way
  kFeatureGraphicsChunks = 0x80,    // a chunked graphics command being received
  kFeatureImageDecoding = 0x100,    // an image decode job outstanding
  kFeatureNotificationChunks = 0x200,
  kFeatureSynchronizedOutput = 0x400,
  kFeaturePendingDamage = 0x800,    // scroll, row damage or a reflow not yet flushed
  kFeatureOutputFiles = 0x1000,     // printer controller mode passing output on
  kFeatureFontRequests = 0x2000,
  kFeatureControlMode = 0x4000,     // a tmux control-mode exchange
  kFeaturePlacedBlocks = 0x8000,
  kFeatureEffectExchange = 0x10000, // an OSC 72 exchange under way
};

// The whole state of one emulated terminal. A plain record: the control
// functions and the neighbouring subsystems read and write its members
// directly, always on the service-loop thread. Members keep the order in
// which they are documented; owned pointers are exclusively this terminal's,
// hooks are the owner's and counted.
class Terminal : public PtyInputModeSource,
                 public ScreenCursors,
                 public PrintPathState,
                 public EmulationIdentity,
                 public ConformanceState,
                 public AnswerbackState,
                 public KeyboardAndBlankState,
                 public TabulationState,
                 public PresentationState,
                 public OwnerOutputSettings,
                 public TitleStackState,
                 public OwnerTextArea,
                 public ControlStringState,
                 public CursorStyleDefaults,
                 public ColourScheme,
                 public ProgramStatusState,
                 public PromptAndLinkState,
                 public BlockPlacement,
                 public ScrollState,
                 public OutputOwnerState,
                 public GridSlot,
                 public JobState,
                 public TektronixState {
 public:
  // Variant 0 is every working terminal; variant 1 is the bare terminal a
  // snapshot reader decodes into: no string buffer and no grid.
  explicit Terminal(int variant = 0);
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // --- Parser ---
  SequenceState sequence;

  // --- Modes ---
  TerminalModeFlags modes;

  // --- Resources and control-string policy ---
  ResourcePolicy policy;

  // --- Bell, printer, locator, colour assignment, status line, titles, SGR stack ---
  PrinterState printer;

  // --- Owner hooks ---
  OwnerHooks hooks;

  // --- Title stack, owner sizes and the image store ---
  ImageStore imageStore;

  // --- Placed blocks: the client's facts, the subscriber, queued layouts ---
  PlacedBlockLayouts blockLayouts;

  // --- Control strings, cursor style and window ---
  WindowGeometry geometry;

  // --- Replies and colours ---
  ReplyQueue replies;

  // ===================== Operations =====================

  // Hooks, held as counted references.
  void installHost(TerminalHost* hook) noexcept { exchangeHook(hooks.host, hook); }
  void installClipboardHook(TerminalClipboardHook* hook) noexcept { exchangeHook(hooks.clipboardHook, hook); }
  void installBellHook(TerminalBellHook* hook) noexcept { exchangeHook(hooks.bellHook, hook); }
  void installValueHook(TerminalValueHook* hook) noexcept { exchangeHook(hooks.valueHook, hook); }
  void installNotifyHook(TerminalNotifyHook* hook) noexcept { exchangeHook(hooks.notifyHook, hook); }
  void installImageHook(TerminalImageHook* hook) noexcept { exchangeHook(hooks.imageHook, hook); }
  void installOscFallbackHook(TerminalOscFallbackHook* hook) noexcept { exchangeHook(hooks.oscFallbackHook, hook); }
  void installFileAccess(TerminalFileAccess* hook) noexcept { exchangeHook(hooks.fileAccess, hook); }
  void installTriggerHook(TerminalTriggerHook* hook) noexcept { exchangeHook(hooks.triggerHook, hook); }
  void installPolicyHook(TerminalPolicyHook* hook) noexcept { exchangeHook(hooks.policyHook, hook); }
  void installPrinterSink(TerminalOutputSink* sink) noexcept { exchangeHook(hooks.printerSink, sink); }
  void installLogSink(TerminalOutputSink* sink) noexcept { exchangeHook(hooks.logSink, sink); }
  void installClearHook(TerminalClearHook* hook) noexcept { exchangeHook(hooks.clearHook, hook); }
  // Tells the owner that a control request cleared the screen or history.
  void tellCleared() {
    if (hooks.clearHook != nullptr) hooks.clearHook->cleared();
  }

  // RIS: starts afresh every record a program sets, keeping the owner's
  // records (hooks, policy, settings), the size, the grid object and the
  // replies still queued.
  void fullReset();

  // --- Program output and input ---
  // Applies a finished job taken from `jobQueue` and frees it.
  void finishImageJob(void* job);
  // The modes the input encoder reads, from this terminal's mode members.
  [[nodiscard]] PtyInputModes ptyInputModes() const override;

  // --- Replies ---
  void writeReply(uint16_t kind, const void* bytes, size_t length);
  [[nodiscard]] bool writeLongReply(uint16_t kind, const void* bytes, size_t length);
  void writeReplyText(uint16_t kind, const char* text);
  // A reply built in a ReplyBuffer: sent whole unless it overflowed.
  void writeReply(uint16_t kind, const ReplyBuffer& reply);
  struct Terminator {
    size_t length;
    const char* bytes;
  };
  [[nodiscard]] Terminator oscTerminator() const noexcept;
  void ringBell();
  [[nodiscard]] std::optional<uint32_t> ownerValue();
  [[nodiscard]] PixelSize textAreaPixelSize() const noexcept;
  // Whether an action of a capability kind may proceed.
  [[nodiscard]] bool isOscAllowed(uint16_t kind, int32_t argument, const void* data);
  // The policy's word on a reply; one it answers 2 for goes to the hook's
  // deferReply.
  [[nodiscard]] bool replyAllowed(uint16_t kind, const void* bytes, size_t length);

  // --- Identification and status reports ---
  void primaryDeviceAttributes();
  void secondaryDeviceAttributes();
  void tertiaryDeviceAttributes();
  void reportVersion();
  void reportStatus();
  void reportDecStatus();
  void reportColorScheme();
  void reportResize();
  void acknowledgeSound(int32_t slot, int32_t id);

  // --- Parser support ---
  [[nodiscard]] int32_t firstParam() const noexcept { return sequence.csiParamCount >= 1 ? sequence.csiParams[0] : 0; }
  // Whether CSI parameter i was given with digits.
  [[nodiscard]] bool paramHadDigits(int32_t i) const noexcept {
    return i >= 0 && i < sequence.csiParamCount && i < 32 && ((sequence.csiDefaultMask >> i) & 1) == 0;
  }
  // The text a DCS string collected (empty when none).
  [[nodiscard]] std::string_view dcsData() const noexcept {
    if (sequence.stringBuffer == nullptr || sequence.stringLength <= 0) return {};
    return {reinterpret_cast<const char*>(sequence.stringBuffer),
            static_cast<size_t>(sequence.stringLength < sequence.stringCapacity ? sequence.stringLength
                                                                                : sequence.stringCapacity)};
  }
  void resetUtf8() noexcept { sequence.utf8.reset(); }
  [[nodiscard]] bool utf8InSequence() const noexcept { return sequence.utf8.expected != 0; }
  void endAlignedTab() noexcept;
  void voidPrintTransaction() noexcept {
    if (sequence.printTransaction) sequence.printTransaction->voidRecord();
  }
  [[nodiscard]] bool growStringBuffer(int32_t size);
  // The run collectors of the fast loops: they take the bytes of an OSC or
  // DCS string up to the first that ends or interrupts it, in one copy, and
  // answer how many they consumed.
  [[nodiscard]] int32_t collectOscRun(const uint8_t* data, int32_t position, int32_t end);
  [[nodiscard]] int32_t collectDcsRun(const uint8_t* data, int32_t position, int32_t end);
  void escHash(int32_t final);
  void designateCharset(int32_t final);

  // --- Operations the parser reaches in the screen, print and string code ---
  void flushPendingScroll();
  void flushPendingRowDamage();
  void printByte(uint8_t byte, int nested = 0);
  void printChar(uint32_t codePoint) { printChar(codePoint, codePoint, 0, 0); }
  void printMappedByte(uint8_t byte) { printMapped(byte, false, 0); }
  void moveBackward(int32_t count);
  void horizontalTab();
  void noteCursorRow();
  [[nodiscard]] int32_t lineHomeColumn() const;
  [[nodiscard]] int32_t lineLastColumn() const;
  [[nodiscard]] int32_t rightLimit() const;
  void justifyToNextTab();
  void matchTriggers(int32_t row);
  void detectSecretPrompt();
  void printLine(int32_t row);
  // Printer controller mode: takes bytes while the mode is on and answers
  // how many it took; the bytes after its closing MC 4 are the caller's.
  [[nodiscard]] int32_t printerControllerInput(const uint8_t* bytes, int32_t count);
  void tektronixInput(uint8_t byte);
  void tektronixAlpha(uint8_t byte);
  void glassTerminalInput(uint8_t byte);
  void dispatchOscCommand();
  void dispatchOsc(int32_t length, const uint8_t* text);
  // --- Images (graphics_apc.cpp, graphics_actions.cpp, image_placement.cpp, sixel.cpp) ---
  // What the image store needs to know of the screen.
  [[nodiscard]] ImageScreenView imageScreenView() const noexcept;
  // Asks the owner to draw the whole screen again (an image changed).
  void requestFullRedraw() noexcept;
  // DCS q ended: checks, measures and decodes the sixel data streamed so far.
  void sixelStart();

  // --- OSC commands (osc_*.cpp): each handler takes the text after the
  // number and its ";", NUL-terminated ---
  // The refuse-all flag, the deny list and the allow list for one number.
  [[nodiscard]] bool oscPassesGates(int32_t number) const;
  // which: 0 icon name, 1 window title, 2 both.
  void oscTitle(int64_t length, const char* text, int32_t which);
  void oscIdentity(int64_t length, const char* text);
  void oscCellMetrics(int64_t length, const char* text);
  void oscAllowedOps(int64_t length, const char* text);
  void oscDisallowedOps(int64_t length, const char* text);
  void oscOpsList(int64_t length, const char* text);
  void reportOpsSet(int64_t length, const char* text, int32_t number);
  void oscPalette(int64_t length, const char* text);
  void oscSpecialColour(int64_t length, const char* text);
  void oscDynamicColour(int64_t length, const char* text, int32_t first);
  // One item of OSC 10 to 19 for the colour `number`: the text foreground or
  // background (10, 11), or a colour reported from its fallback while no
  // program set it (13 to 19).
  void setOrQueryTextColour(std::string_view item, int32_t number);
  void setOrQueryDynamicColour(std::string_view item, int32_t number);
  void oscResetColour(int64_t length, const char* text, int32_t number);
  void resetPalette(int64_t length, const char* text);
  void oscPushColours(int64_t length, const char* text);
  void oscPopColours(int64_t length, const char* text);
  void oscColourControl(int64_t length, const char* text);
  void oscTabColour(int64_t length, const char* text);
  void oscWorkingDirectory(int64_t length, const char* text);
  void oscPromptMark(int64_t length, const char* text);
  void oscShellIntegration(int64_t length, const char* text);
  void oscHyperlink(int64_t length, const char* text);
  void oscPointerShape(int64_t length, const char* text);
  void oscApplicationId(int64_t length, const char* text);
  void oscBackgroundFit(int64_t length, const char* text);
  void oscStatusIndicator(int64_t length, const char* text);
  void oscNotify(int64_t length, const char* text);
  void oscNotifyCommand(int64_t length, const char* text);
  void oscNotification(int64_t length, const char* text);
  void oscProgress(int64_t length, const char* text);
  void oscContext(int64_t length, const char* text);
  void oscStatus(int64_t length, const char* text);
  void oscFont(int64_t length, const char* text);
  void oscFontSize(int64_t length, const char* text, int32_t number);
  void oscClipboard(int64_t length, const char* text);
  void oscClipboardRequest(int64_t length, const char* text);
  void oscTextSize(int64_t length, const char* text);
  void oscBlocks(int64_t length, const char* text);
  void oscEffects(int64_t length, const char* text);

  // Decoded tmux control-mode output: to this terminal's parser outside
  // control mode, else to the terminal the owner's resolver names.
  void deliverControlModeEvent(uint8_t byte);
  void deliverControlModeRun(const uint8_t* data, size_t length, uint8_t endsLine);
  void oscItermCommand(int64_t length, const char* text);

  // --- Links and sized text as they leave the terminal ---
  // The OSC 8 link ring's slots in use.
  [[nodiscard]] HyperlinkRing linkRing() const { return HyperlinkRing{hyperlinks.get(), linkRingStart, linkRingCount}; }
  // The link the ring holds under an id (the oldest slot when two do).
  [[nodiscard]] std::optional<CheckpointLink> findHyperlink(uint16_t id) const { return linkRing().find(id); }
  // The text-size slots whose sized text this terminal cannot keep.
  [[nodiscard]] uint16_t textSizeSlotsToClear() const {
    return slotsToFlatten(textSizeSlots, sizedTextEnabled != 0, sizedStringsEnabled != 0);
  }

  // --- Shell integration marks (osc_shell_marks.cpp) ---
  void setReportedDirectory(int64_t length, const char* text);
  [[nodiscard]] int32_t freshLineColumn() const;
  void freshLine();
  void commitPromptRow();
  void markCursorRow(uint8_t bits);
  void finishCommand(int32_t status);
  void setPromptZone(PromptZone zone);
  // The mark byte of an absolute row (scrollback first, then the primary
  // screen); null when the row is gone.
  [[nodiscard]] uint8_t* promptMarksOf(int64_t absoluteRow);
  void tellDirectoryChanged();

  // --- Notifications and status reports (osc_notifications.cpp, osc_status_reports.cpp) ---
  void postNotification(std::string_view title, std::string_view body, std::string_view identifier,
                        uint8_t occasion);
  void dropActiveStatuses();
  void setProgressFromOsc9(std::string_view text);
  void reportProgressChange(int32_t reportedState, int32_t value);

  // --- Clipboard (osc_clipboard.cpp, osc_clipboard_request.cpp) ---
  void clipboardCommand(int64_t length, const char* text);
  void writeClipboard(std::string_view selectionText, const uint8_t* data, size_t length);
  void replyEmptyClipboard(std::string_view selectionText);
  void requestClipboardRead(int32_t selection, std::string_view selectionText, bool ask);
  void clipboardWriteData(std::string_view mediaType, std::string_view payload);
  void replyClipboardStatus(TerminalCapability kind, std::string_view type, std::string_view status,
                            std::string_view id);
  void clearClipboardWrite();
  void abortClipboardWrite();

  // --- Links, pointer shapes and the background (osc_presentation.cpp) ---
  void publishPointerShape();
  [[nodiscard]] uint16_t nextLinkNumber();
  void sweepLinkNumbers();

  // --- Text sizing (osc_text_size.cpp) ---
  // The columns a text needs at the plain size, 1..1024.
  [[nodiscard]] int32_t measureTextColumns(const uint32_t* codePoints, int32_t count) const;

  // --- Fonts (osc_fonts.cpp) ---
  [[nodiscard]] bool requestFont(std::string_view name, double size, double sizeChange);
  [[nodiscard]] bool queueFontRequest(std::string_view name, double size, double sizeChange, bool reset);
  // The owner takes the queued font requests: the queue empties and the
  // pending flag clears. Gives how many there were.
  int32_t takeFontRequests();

  // Colour-change bookkeeping: count the change and tell the owner.
  void noteColourChange();
  // Changes the size (clamped to 2..1024 each), rewrapping the primary
  // screen when `reflowContent` is set; true when the size changed.
  bool resize(int32_t newRows, int32_t newColumns, bool reflowContent);
  void tellKeyboardFlags();
  [[nodiscard]] RowMeta* cursorRowMeta();

  // --- Resize (resize.cpp, reflow_tracking.cpp) ---
  [[nodiscard]] bool reflow(int32_t newRows, int32_t newColumns, bool reflowContent);
  void reflowScreenRows(int32_t newRows, int32_t mode, int32_t& cursorRow, int32_t& cursorColumn, int32_t& rowShift);
  void writeScreenRow(int32_t row, const Cell* cells, int32_t length, uint8_t lineAttribute, uint8_t promptMarks,
                      bool wrapped);
  [[nodiscard]] bool rewrapPrimary(int32_t newRows, int32_t newColumns, RewrapOutcome& outcome);
  void trackLinesAfterPop(uint64_t physicalEnd);
  void captureTrackedLines(TrackedLineCapture& capture);
  void placeTrackedLines(const TrackedLineCapture& capture);
  void dropTrackedLinesBeyondScreen();
  [[nodiscard]] PromptMarkTie tiePromptMark();
  [[nodiscard]] int32_t placePromptMark(const PromptMarkTie& tie);

  // --- Taking over a restored state (restore_steps.cpp) ---
  // Installs a table of sized strings in place of the terminal's.
  void loadClusterTable(CodepointStringTable&& strings);
  // Sets a row's used width from its cells: the columns up to its last cell
  // that is not the blank cell. 0 for a row off the grid.
  int32_t rowUsedWidth(int buffer, int32_t row);
  // The slot (slot + 1) a pen's text size names when that slot is in use;
  // 0 otherwise.
  [[nodiscard]] int findTextSizeSlot(const Cell& pen) const;
  // The active pen takes a text-size slot (slot + 1).
  void restorePen(int slotPlusOne);

  // --- Placed text blocks (placed_blocks.cpp) ---
  // Whether no block of the screen named holds the id (a screen that is not
  // the current block screen holds none); id 0 is never unused.
  [[nodiscard]] bool blockIdUnusedOnScreen(uint32_t id, int screen) const;
  // Removes the active screen's blocks, all or those with the id, when the
  // policy allows it.
  void removeBlocks(uint32_t id, bool byId);
  // The status reply of a block command: "\033]7404;a=e:i=ID:v=3:s=WORD".
  void replyOsc7404(uint16_t id, std::string_view word);
  // The typography notice to the subscribed program, if any.
  void notifyBlockSubscriber();
  // Takes the driving client's new facts: the epoch rises, waiting measure
  // commands that asked for a reply hear "stale", the queue empties and the
  // subscriber hears of the change. The same facts again change nothing.
  void installTypographyFacts(std::shared_ptr<const TypographyFacts> facts);
  // The answer of the client `client` to the pending measurement `serial`
  // it was handed; false, changing nothing, when no such entry is held by
  // it. A measure command hears its result, stamped with the current
  // epoch; a placed block still on the active screen is laid out from the
  // answer's lines and clusters while the epoch it was asked in holds. The
  // entry is removed either way.
  bool takeBlockMeasurement(uint32_t serial, uint32_t client, BlockMeasurement&& result);
  // Turns the batched scroll count and dirty row span into grid damage.
  // Inline: the byte loops call it at every stop, and with nothing batched
  // the checks spare both calls.
  void flushPendingDamage() {
    if (pendingScrollDamage || pendingScrollCount != 0) flushPendingScroll();
    if (pendingRowDamage || pendingRowCount != 0 || (grid && !grid->rowStash.empty())) flushPendingRowDamage();
  }

  // --- Tabulation and line presentation (tabulation.cpp) ---
  void horizontalTabSet();
  void lineTabSet();
  void forwardTab();
  void backwardTab();
  void tabulationControl();
  void tabulationClear();
  void lineTab();
  void setTabsEvery8();
  void tabStopRemove();
  // TATE, TALE, TAC and TCC, told the final byte.
  void setAlignedTabStop(int32_t final);
  void setLineHome();
  void setLineLimit();
  void selectImplicitMovement();
  void selectPresentationDirections();
  void quad();
  // Moves the text written since the last positioning: 0 to the line home,
  // 1 centred, 2 to the line limit.
  void alignLineText(int32_t mode);
  void armAlignedTab();
  // A character printed after HT reached an aligned stop: composed in the
  // scratch line and the whole run placed again by the stop's kind.
  void printAligned(uint32_t key, uint32_t stored, uint32_t companion);
  // Whether a character continues the last printed cluster.
  [[nodiscard]] bool joinsLastCluster(uint32_t key) const;

  // --- Rectangles (rectangles.cpp, rectangle_functions.cpp) ---
  void fillRect(const ScreenRect& area, const Cell& cell);
  void eraseRect(const ScreenRect& area);
  // Copies a rectangle to a 1-based destination, clipped at the screen.
  void copyRect(const ScreenRect& source, int32_t destinationRow, int32_t destinationColumn);
  void changeAttributesInRect(const ScreenRect& area, uint16_t clearMask, uint16_t setMask);
  void reverseAttributesInRect(const ScreenRect& area, uint16_t toggleMask);
  void repairWideRunsInRows(int32_t firstRow, int32_t lastRow);
  // The rectangle of four parameters from index i, 0-based; none when empty.
  [[nodiscard]] std::optional<ScreenRect> rectangleParams(int32_t i) const;
  void fillRectangle();
  void eraseRectangle();
  void selectiveEraseRectangle();
  void reverseAttributesRectangle();
  void changeAttributesRectangle();
  void copyRectangle();
  void selectAttributeExtent();
  void selectChecksum();
  void rectangleChecksum();
  void reportRectangleRendition();

  // --- Print path (print_path.cpp) ---
  // One character: `key` decides width and joining, `stored` goes into the
  // cell, `companion` (a variation selector given with its base) may be 0;
  // nested = 1 inside a larger print.
  void printChar(uint32_t key, uint32_t stored, uint32_t companion, int nested);
  // A byte or code point through the designated character sets (GL or GR).
  void printMapped(uint32_t value, bool rightHalf, int nested);
  // The character a byte stands for through the designated sets; a pending
  // single shift selects the set and is used up when `consumeShift` is set.
  [[nodiscard]] uint32_t translateMapped(uint32_t value, bool rightHalf, bool consumeShift);
  void printWide(int32_t row, int32_t column, uint32_t key, uint32_t codePoint, uint32_t companion,
                 uint16_t presentation);
  void appendToCluster(uint32_t codePoint);
  void appendRunToCluster(const uint32_t* codePoints, int32_t n);
  void recordCluster(int32_t row, int32_t column, uint32_t codePoint);
  [[nodiscard]] bool cursorAfterLastCluster() const;
  // Whether a run writer may write at the cursor at all; when not, every
  // character goes the one-character road.
  [[nodiscard]] bool canWriteRun() const;
  // Of the n cells from `column` on, how many a run writer may write before
  // the lower rows of sized text: all of them where no sized text was ever
  // written (asked once per run, so that test is inline).
  [[nodiscard]] int32_t writableCells(int32_t row, int32_t column, int32_t n) {
    return grid && grid->sizedSeen ? writableCellsAmongSized(row, column, n) : n;
  }
  [[nodiscard]] int32_t writableCellsAmongSized(int32_t row, int32_t column, int32_t n);
  [[nodiscard]] bool makeRoomAmongSized(int32_t width, int32_t left, int32_t right);
  void clearSizedUnder(int32_t row, int32_t first, int32_t last);

  // --- Print transaction (print_transaction.cpp) ---
  void beginPrintTransaction();
  void recordCells(int32_t row, int32_t first, int32_t last);
  void recordedLineFeed();

  // --- Cancel character (cancel_character.cpp) ---
  // CCH: undoes the last printed character when its record still holds.
  void cancelCharacter();
  // The scrollback part of CCH; false when the counts do not add up.
  [[nodiscard]] bool cancelScrollbackLines(const PrintTransaction& transaction);

  // --- Cursor and erase (cursor_erase.cpp) ---
  void saveCursor();
  void restoreCursor();
  void clampCursor();
  // The cell erasing writes: the pen's erase cell, or the default blank under DECECM.
  [[nodiscard]] Cell eraseCell() const;
  // Whether erasing keeps cells guarded by SPA.
  [[nodiscard]] bool guardedCellsHonoured() const;
  void eraseRowSpan(int32_t row, int32_t from, int32_t to, const Cell& cell);
  void eraseInLine(int32_t mode);
  void eraseInDisplay(int32_t mode);
  // Removes the image placements of the active screen that meet any of the
  // rows first..last (screen rows).
  void removePlacementsMeetingRows(int32_t first, int32_t last);
  void clearScrollback();
  // Empties the clusters that neither screen nor the status line names, or
  // holds that sweep back for the owner's next capture (holdClusterSweeps).
  void sweepUnnamedClusters();
  void insertDeleteChars(int32_t row, int32_t from, int32_t to, int32_t count, bool remove);
  [[nodiscard]] bool scrollbackBypassed() const;
  [[nodiscard]] Cell viewCell(int32_t scrolledBack, int32_t row, int32_t column);
  struct FieldBounds {
    int32_t start = 0;
    int32_t end = 0;  // exclusive: the next tab stop
  };
  [[nodiscard]] std::optional<FieldBounds> currentFieldBounds();
  // Whether the screen must be repainted at this tick (DECCRTSM).
  [[nodiscard]] bool screenSaverTick(uint32_t now);
  // Switches off the reporting modes one owner asked for once another owner
  // takes over; the mode number switched off, or 0.
  [[nodiscard]] int32_t checkReportingOwner(int64_t& ownerSlot, int64_t owner, bool changed);

  // --- Scrolling and line feed (scrolling.cpp) ---
  // The cell scrolled-in rows take: the default blank unless the pen is coloured.
  [[nodiscard]] Cell scrollFillCell() const;
  void scrollUp(int32_t count);
  bool batchMarginScroll(int32_t top, int32_t bottom, int32_t n);
  void scrollUpInMargins(int32_t count);
  void scrollDown(int32_t count);
  void insertLines(int32_t start, int32_t bottom, int32_t left, int32_t right, int32_t count);
  void deleteLines(int32_t top, int32_t bottom, int32_t left, int32_t right, int32_t count);
  void scrollHorizontally(int32_t count, bool right);
  [[nodiscard]] bool canFastLineFeed() const;
  void lineFeed();
  void pushRowToScrollback(int32_t row);
  void restoreRowsFromScrollback(int32_t count);
  Scrollback* ensureScrollback();
  void appendRowsToScrollback(const Cell* cells, int32_t count, uint8_t lineAttribute, uint8_t promptMarks,
                              bool wrapped, bool hasRtl);
  // Row bookkeeping of a region scroll of n rows (positive up).
  void scrollRegion(int32_t top, int32_t bottom, int32_t n, bool withMargins, int32_t left, int32_t right);
  void repairSizedTextRuns(int screen, int32_t from, int32_t to);
  void repairCutWideRuns(int32_t firstRow, int32_t lastRow, const Cell& fill);
  // The same repair after an edit that changed only columns [left, right] of
  // the rows, the rest of each row being whole before it: only the wide runs
  // that meet those columns are looked at, so a scroll inside narrow margins
  // costs what it moved rather than whole rows.
  void repairCutWideRunsNear(int32_t firstRow, int32_t lastRow, int32_t left, int32_t right, const Cell& fill);
  // The same rule over an array of cells; the span it changed (first > last
  // when nothing).
  struct RepairedSpan {
    int32_t first = 0;
    int32_t last = -1;
  };
  RepairedSpan repairCutWideRunsIn(Cell* cells, int32_t n, const Cell& fill) const;
  void reclaimSizedStrings();
  // Runs a history-archive operation with this terminal's screens, scrollback
  // and numbering; `needTrackedLines` skips it while the screen tracks no line.
  template <class Operation>
  void withHistory(bool needTrackedLines, Operation&& operation);
  // The cells a wide run starting at this lead should span.
  [[nodiscard]] int32_t expectedRunWidth(const Cell& lead) const;

  // --- Renditions and colour assignment ---
  void selectGraphicRendition();
  void pushSgr();
  void popSgr();
  void assignColours();
  void pushColours();
  void popColours();
  // The colour stack's slots: the colour set with the program-set colours.
  void saveColourSlot(int32_t slot);
  // True when restoring changed any colour; a slot never saved does nothing.
  bool restoreColourSlot(int32_t slot);
  // Recolours both screen buffers with DECAC colours (0..15 each).
  void assignColors(int32_t foreground, int32_t background);
  // Back to the default colours: the listed palette entries, or all of them.
  void resetPaletteEntries(const int32_t* indexes, int32_t count);
  [[nodiscard]] int32_t leftHomeColumn() const;
  void selectCharacterProtection();

  // --- Modes ---
  void setMode(int32_t mode, int32_t value);
  [[nodiscard]] int32_t modeValue(int32_t mode) const;
  void setAnsiModes();
  void resetAnsiModes();
  void applyAnsiModes(int32_t value);
  void decset();
  void decrst();
  void saveModes();
  void restoreModes();
  void switchScreen(int32_t screen);

  // --- Cursor movement, margins and repetition ---
  void cursorUp();
  void cursorDown();
  void cursorForward();
  void cursorBackward();
  void cursorNextLine();
  void cursorPrecedingLine();
  void cursorColumn();
  void cursorPosition(int32_t final);
  void linePositionAbsolute();
  void linePositionForward();
  void linePositionBackward();
  void characterPositionForward();
  void characterPositionBackward();
  void setTopBottomMargins();
  void setLeftRightMarginsOrSave();
  void restoreCursorSco();
  void repeatLast();
  void requestTerminalParameters();

  // --- ESC functions ---
  void restoreCursorDec();
  void backIndex();
  void forwardIndex();

  // --- Editing, erasing and protection ---
  void insertCharacters();
  void deleteCharacters();
  void insertLinesAtCursor();
  void deleteLinesAtCursor();
  void eraseCharacters();
  void eraseDisplay();
  void eraseLine();
  void scrollUpRequest();
  void scrollDownOrHighlight();
  void scrollLeftRequest();
  void scrollRightRequest();
  void insertColumns();
  void deleteColumns();
  void selectiveEraseDisplay();
  void selectiveEraseLine();
  void defineAreaQualification();
  void eraseArea();
  void eraseField();
  // Empties the scrollback and the screen but keeps what the cursor row held
  // left of the cursor, now on the first row (the clear a client asks for).
  static void clearKeepingCursorLine(Terminal* terminal);
  // The lines (absolute: scrollback lines first, then the screen rows) of the
  // last command output the shell marked; false when no line marks the start
  // of command output.
  [[nodiscard]] bool lastCommandOutputRange(int32_t& first, int32_t& last);
  // After the top cell of a sized character at the last cluster's position
  // was rewritten, the rows below it in the same run take the same cell.
  void copySizedCellDown(const Cell& cell);

  // --- Setting requests and capability queries ---
  // DECRQSS, DCS $ q: the data names the setting.
  void decrqss();
  // XTGETTCAP (DCS + q) and XTGETXRES (DCS + Q): hex-encoded names.
  void xtgettcap();
  void xtgetxres();
  // The value a key capability has under the keyboard modes in force; other
  // capabilities keep the entry's value.
  [[nodiscard]] std::string keyCapabilityValue(std::string_view name, std::string_view tableValue) const;

  // --- Mode and state reports ---
  void reportAnsiMode();
  void reportDecMode();
  void reportUserPreferredSet();
  void reportKeyboardFlags();
  void reportModifyKeys();
  void reportFormatKeys();
  void reportColourStack();
  void reportDisplayedExtent();
  void reportTerminalState();
  void reportGraphicsAttributes();
  // DECRQPSR: DECCIR (1) or DECTABSR (2).
  void reportPresentationState();
  void reportCursorInformation();
  void reportTabStops();

  // --- Window operations, title stack and page size ---
  // CSI t: DECSLPP for a first parameter of 24 or more, else XTWINOPS.
  void windowOpsOrPageSize();
  void windowOperation();
  // A title or icon label as a report carries it back to the program.
  [[nodiscard]] std::string titleReportText(const TextBuffer& text) const;
  void pushTitle();
  void popTitle();
  void reportTitlePosition();
  void setTitleModes();
  void resetTitleModes();
  void changeTitleModes(bool set);
  void setLinesPerScreen();
  void setColumnsPerPage();

  // --- Keyboard, locator and cursor-style settings ---
  void pushKeyboardFlags();
  void popKeyboardFlags();
  void setKeyboardFlags();
  void setModifyKeys();
  void disableModifyKeys();
  void setFormatKeys();
  void selectModifierKeyReporting();
  void enableLocatorReports();
  void selectLocatorEvents();
  void enableFilterRectangle();
  void requestLocatorPosition();
  void setCursorStyle();
  void requestKeyType();

  // --- Soft reset, conformance level and secure reset ---
  void softReset();
  void setConformanceLevel();
  void secureReset();
  // Whether the parser rests in a ground state, so that the terminal may be
  // treated as quiet; false for no terminal.
  [[nodiscard]] static bool parserIdle(const Terminal* terminal);
  // What the terminal holds in flight that a state record cannot carry, one
  // bit per condition (TerminalStateFeature); 0 when the terminal is at rest
  // and can be recorded and rebuilt. Reads only.
  [[nodiscard]] uint32_t stateFeatureMask() const;

  // --- Sound ---
  // DECPS (CSI , ~): a sound event for the queue.
  void playSound();
  void queueSound(const SoundEvent& event);

  // --- DCS control functions ---
  void defineUserKeys();
  void loadSoftCharset();
  void assignPreferredSupplemental();
  void restoreTerminalState();
  void restorePresentationState();
  void restoreCursorInformation();
  void restoreTabStops();
  void selectTermcap();
  void uploadSound();

  // --- Status line ---
  void selectStatusDisplayType();
  void selectActiveStatusDisplay();
  // The status line's cells, made blank on first use.
  [[nodiscard]] Cell* statusLineCells();
  void printToStatusLine(uint32_t codePoint);
  void eraseStatusLine(int32_t mode);
  // ICH (0), DCH (1) and ECH (2) on the status line.
  void editStatusLine(int32_t operation, int32_t count);

  // --- Media copy and console functions ---
  void printScreen();
  void mediaCopy();
  void decMediaCopy();
  void consoleFunction();

 private:
  // What the constructor and a full reset both build.
  void allocateStringBuffer();
  void setStartTabStops();
  void makeGrid();
};

template <class Operation>
void Terminal::withHistory(bool needTrackedLines, Operation&& operation) {
  if (needTrackedLines && (!historyArchive || historyArchive->lists[activeBuffer & 1].count == 0)) return;
  if (!historyArchive) historyArchive = std::make_unique<HistoryArchive>();
  uint64_t epoch = historyEpoch;
  const HistorySources sources{grid.get(), scrollback.get(), rows, columns, activeBuffer, &firstAbsoluteLine, &epoch};
  operation(*historyArchive, sources);
  historyEpoch = static_cast<uint32_t>(epoch);
}

// Erases the cells of a row span that are not protected, as DECSED does.
void selectiveEraseSpan(Terminal& t, int32_t row, int32_t from, int32_t to);
// Widens a column range of a row to whole wide characters.
void widenAroundWide(Terminal& t, int32_t row, int32_t& from, int32_t& to);

// Whether neither list of placed blocks holds the id.
[[nodiscard]] bool blockIdUnused(const PlacedBlockTable& first, const PlacedBlockTable& second,
                                 uint32_t id);

// Results of applyBlockCommand.
enum BlockPlaceResult : int32_t {
  kBlockGeometry = 0,  // it cannot lie at the cursor
  kBlockDenied = 1,
  kBlockLimit = 2,
  kBlockPlaced = 256,
};
// Places one block at the cursor of the active screen, taking the content.
[[nodiscard]] int32_t applyBlockCommand(Terminal& t, const BlockCommand& command, BlockContent&& content);
// Removes the blocks whose place the screen no longer keeps: scrolled out,
// past the edges, or with a covered cell overwritten.
void pruneBlocksAfterScreenChange(Terminal& t);
// Queues the visible blocks whose layout the driving client should shape.
void requestBlockLayouts(Terminal& t);
// The result reply of a measure command, with the glyph chunks before it
// when asked for.
void encodeOsc7404Reply(Terminal& t, uint16_t id, const BlockMeasurement& result, bool glyphs);
// 1 to 5 decimal digits and nothing else, at most `maximum`.
struct BoundedDecimal {
  uint32_t value = 0;
  bool ok = false;
};
[[nodiscard]] BoundedDecimal parseBoundedDecimal(std::string_view text, uint32_t maximum) noexcept;

// The character a byte of a 94- or 96-character set stands for.
[[nodiscard]] uint32_t mapCharset(int32_t set, uint32_t byte);

// Decodes hexadecimal text for the DCS handlers: the byte count, or -1 for an
// odd length, a count above `capacity` or a character that is no hex digit.
[[nodiscard]] int32_t decodeHexBytes(int32_t hexLength, const char* hex, uint8_t* out, int32_t capacity);

}  // namespace talvenrik
