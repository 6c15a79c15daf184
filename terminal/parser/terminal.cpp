#include "terminal/parser/terminal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>


namespace talvenrik {
namespace {

constexpr int32_t kInitialStringCapacity = 256;

void freeJob(void* job) { delete static_cast<TerminalJob*>(job); }

}  // namespace

void StringAccumulator::release() noexcept {
  std::free(data);
  data = nullptr;
  length = 0;
  capacity = 0;
  overflow = 0;
}

Terminal::Terminal(int variant) {
  if (variant == 0) {
    sequence.stringBuffer = static_cast<uint8_t*>(std::calloc(kInitialStringCapacity, 1));
    if (sequence.stringBuffer == nullptr) std::abort();  // fatal, as every ordinary allocation of a terminal
    sequence.stringCapacity = kInitialStringCapacity;
  }
  columns = kDefaultColumns;
  rows = kDefaultRows;
  buildDefaultPalette256(colours);
  defaultColours = colours;
  activeCursor = &cursors[0];
  for (int32_t column = 8; column < columns; column += 8) tabStops.set(column);
  setVt340Palette(sixelPalette);
  marginBellColumn = std::max(columns, 10) - 10;
  marginBellArmed = 1;
  if (variant == 0) {
    grid = std::make_unique<Grid>();
    grid->allocate(rows, columns);
    grid->fullRefresh = 1;
    grid->dirty = 1;
    grid->scrollValid = 0;
    cursors[0].referTo(grid.get(), 0);
    cursors[1].referTo(grid.get(), 1);
  } else {
    rowFlagTable = std::make_unique<RowMeta[]>(kRowFlagTableSize);
  }
}

Terminal::~Terminal() {
  // Completions still in flight see another generation and discard themselves.
  ++jobGeneration;
  if (jobQueue) jobQueue->drain(freeJob);
  for (auto& queue : imageDecodeQueues) {
    if (queue) queue->drain(freeJob);
  }
  imageStore.clear();

  dcsStream.release();
  apcBuffer.release();
  graphicsChunk.release();
  clipboardTransfer.releaseTransfer();

  replies.longReply = ByteBuffer{};
  scrollback.reset();
  triggerTable.reset();
  restoredHistory.reset();
  if (grid) grid->releaseBuffers();
  grid.reset();
  std::free(sequence.stringBuffer);
  sequence.stringBuffer = nullptr;
  sequence.stringCapacity = 0;
  sequence.stringLength = 0;
  jobQueue.reset();
  for (auto& queue : imageDecodeQueues) queue.reset();
  historyArchive.reset();
  placedBlocks[0].clear();
  placedBlocks[1].clear();
  codepointStrings.clear();
  clusterTable = ClusterTable{};
  hyperlinks.reset();
  colourStack.reset();
  windowTitle = TextBuffer{};
  iconName = TextBuffer{};
  for (auto& title : titleStackTitles) title = TextBuffer{};
  for (auto& icon : titleStackIcons) icon = TextBuffer{};
  statusLine.reset();
  alternateTextColours.reset();
  soundQueue.reset();
  soundSamples.reset();
  softCharset.reset();
  userKeys.reset();
  alignedTabScratch.reset();
  alignedTabCells.reset();
  tabKinds.clear();
  tabCharacters.clear();
  answerback = TextBuffer{};
  sequence.printTransaction.reset();

  // Releasing only lowers the counts: the hooks are the owner's.
  dropHook(hooks.logSink);
  dropHook(hooks.printerSink);
  dropHook(hooks.policyHook);
  dropHook(hooks.triggerHook);
  dropHook(hooks.graphicsTransportHook);
  dropHook(hooks.oscFallbackHook);
  hooks.effectStream.reset();
  dropHook(hooks.imageHook);
  dropHook(hooks.notifyHook);
  dropHook(hooks.valueHook);
  dropHook(hooks.bellHook);
  dropHook(hooks.clipboardHook);
  dropHook(hooks.host);
}

namespace {

// Everything a full reset carries over, taken out of the terminal before it is
// destroyed and put back into the one built in its place.
struct KeptState {
  int32_t rows;
  int32_t columns;
  uint8_t legacyCharset;
  uint8_t pendingByteKind;
  uint8_t ownerByteA;
  uint8_t emulation;
  TextBuffer answerback;
  uint8_t answerbackConcealed;
  OwnerRecords ownerRecords;
  uint64_t notificationCounter;
  uint8_t stateChanged;
  uint8_t notificationPending;
  TextBuffer notificationTitle;
  TextBuffer notificationBody;
  uint32_t stateRevision;
  uint8_t secretPromptDetection;
  uint8_t allowOps[7];
  OscPolicyLists oscPolicyLists;
  uint8_t dcsAllowedClasses[8];
  int32_t dcsAllowedClassCount;
  uint8_t dcsRefusedClasses[8];
  int32_t dcsRefusedClassCount;
  uint8_t apcAllowedKinds[16];
  int32_t apcAllowedKindCount;
  uint8_t apcRefusedKinds[16];
  int32_t apcRefusedKindCount;
  uint8_t dcsDisabled;
  uint8_t apcDisabled;
  TextBuffer fontName;
  OwnerSettings ownerSettings;
  uint8_t logSetting;
  std::unique_ptr<SoundQueue> soundQueue;
  uint8_t ownerByteB;
  uint32_t ownerValues[3];
  uint8_t sizedTextEnabled;
  uint8_t sizedStringsEnabled;
  uint16_t savedModeNumbers[32];
  uint8_t savedModeValues[32];
  OwnerHooks hooks;
  PixelSize ownerTextAreaPixels;
  uint64_t imageMemoryLimit;
  uint8_t clipboardEnabled;
  uint32_t clipboardMaximumBytes;
  int32_t tmuxPassthroughDepth;
  CursorSettings cursorSettings;
  uint8_t cursorBlinkDefault;
  uint8_t cursorShape;
  WindowGeometry geometry;
  // Replies queued before the reset still belong to the program that asked:
  // a query followed by RIS in the same write must still be answered.
  ReplyQueue replies;
  DynamicColourSlots programColours;
  ColourSet defaultColours;
  DynamicColours dynamicColours;
  uint64_t colourRevision;
  BlockPlacementState blockPlacementState;
  int32_t blockScreen;
  uint64_t firstAbsoluteLine;
  uint64_t scrollbackNextLine;
  bool hadScrollback;
  uint32_t historyEpoch;
  std::unique_ptr<TriggerTable> triggerTable;
  uint8_t fastLineFeed;
  uint8_t batchedMarginScroll;
  int32_t scrollbackLimit;
  TmuxControlParser controlModeParser;
  void (*outputCallback)(void*);
  void* ownerUserData;
  std::unique_ptr<Grid> grid;
  int32_t clearGeneration;
  uint32_t jobGeneration;
};

}  // namespace

void Terminal::finishImageJob(void* job) {
  auto* finished = static_cast<TerminalJob*>(job);
  finished->finish(*this);
  delete finished;
}

void Terminal::fullReset() {
  if (hooks.effectStream) EffectStream::reset(*hooks.effectStream, *this);
  sequence.printTransaction.reset();

  auto kept = std::make_unique<KeptState>();
  KeptState& k = *kept;
  k.rows = rows;
  k.columns = modes.columnMode132 ? kDefaultColumns : columns;
  k.legacyCharset = sequence.legacyDecoder.kind();
  k.pendingByteKind = sequence.pendingByteKind;
  k.ownerByteA = ownerByteA;
  k.emulation = emulation;
  k.answerback = std::move(answerback);
  k.answerbackConcealed = answerbackConcealed;
  k.ownerRecords = std::move(ownerRecords);
  k.notificationCounter = notificationState.notificationCounter;
  k.stateChanged = stateChanged;
  k.notificationPending = notificationPending;
  k.notificationTitle = std::move(notificationTitle);
  k.notificationBody = std::move(notificationBody);
  k.stateRevision = stateRevision;
  k.secretPromptDetection = secretPromptDetection;
  const uint8_t allowOps[7] = {policy.allowTitleOps,     policy.allowFontOps, policy.allowColorOps,
                               policy.allowWindowOps,    policy.allowTcapOps, policy.allowMouseOps,
                               policy.allowPasteControls};
  std::memcpy(k.allowOps, allowOps, sizeof allowOps);
  k.oscPolicyLists = policy.oscPolicyLists;
  std::memcpy(k.dcsAllowedClasses, policy.dcsAllowedClasses, sizeof policy.dcsAllowedClasses);
  k.dcsAllowedClassCount = policy.dcsAllowedClassCount;
  std::memcpy(k.dcsRefusedClasses, policy.dcsRefusedClasses, sizeof policy.dcsRefusedClasses);
  k.dcsRefusedClassCount = policy.dcsRefusedClassCount;
  std::memcpy(k.apcAllowedKinds, policy.apcAllowedKinds, sizeof policy.apcAllowedKinds);
  k.apcAllowedKindCount = policy.apcAllowedKindCount;
  std::memcpy(k.apcRefusedKinds, policy.apcRefusedKinds, sizeof policy.apcRefusedKinds);
  k.apcRefusedKindCount = policy.apcRefusedKindCount;
  k.dcsDisabled = policy.dcsDisabled;
  k.apcDisabled = policy.apcDisabled;
  k.fontName = std::move(policy.fontName);
  k.ownerSettings = policy.ownerSettings;
  k.logSetting = logSetting;
  k.soundQueue = std::move(soundQueue);
  k.ownerByteB = ownerByteB;
  std::memcpy(k.ownerValues, ownerValues, sizeof ownerValues);
  k.sizedTextEnabled = sizedTextEnabled;
  k.sizedStringsEnabled = sizedStringsEnabled;
  std::memcpy(k.savedModeNumbers, savedModeNumbers, sizeof savedModeNumbers);
  std::memcpy(k.savedModeValues, savedModeValues, sizeof savedModeValues);
  // The hooks move over with their references: the counts do not change.
  k.hooks = std::exchange(hooks, OwnerHooks{});
  k.ownerTextAreaPixels = ownerTextAreaPixels;
  k.imageMemoryLimit = imageStore.imageMemoryLimit;
  k.clipboardEnabled = clipboardTransfer.enabled;
  k.clipboardMaximumBytes = clipboardTransfer.maximumBytes;
  k.tmuxPassthroughDepth = tmuxPassthroughDepth;
  k.cursorSettings = cursorSettings;
  k.cursorBlinkDefault = cursorBlinkDefault;
  k.cursorShape = cursorShape;
  k.geometry = geometry;
  k.replies = std::move(replies);
  k.programColours = programColours;
  k.defaultColours = defaultColours;
  k.dynamicColours = colours.dynamicColours;
  k.colourRevision = colourRevision;
  k.blockPlacementState = blockPlacementState;
  k.blockScreen = blockScreen;
  k.firstAbsoluteLine = firstAbsoluteLine;
  k.hadScrollback = scrollback != nullptr;
  k.scrollbackNextLine = scrollback ? scrollback->nextAbsoluteLine : 0;
  k.historyEpoch = historyEpoch;
  k.triggerTable = std::move(triggerTable);
  k.fastLineFeed = fastLineFeed;
  k.batchedMarginScroll = batchedMarginScroll;
  k.scrollbackLimit = scrollbackLimit;
  k.controlModeParser = controlModeParser;
  k.outputCallback = outputCallback;
  k.ownerUserData = ownerUserData;
  k.grid = std::move(grid);
  k.clearGeneration = clearGeneration;
  k.jobGeneration = jobGeneration;

  // The owner's pointer to this terminal stays valid: the object is rebuilt
  // where it stands.
  this->~Terminal();
  new (this) Terminal(0);

  // A bare terminal had no grid to carry over; it keeps the one just built.
  if (k.grid) grid = std::move(k.grid);
  grid->releaseBuffers();
  ++grid->generation;
  grid->allocate(k.rows, k.columns);
  cursors[0].referTo(grid.get(), 0);
  cursors[1].referTo(grid.get(), 1);

  scrollbackLimit = std::clamp(k.scrollbackLimit, 24, 1000000);
  resize(k.rows, k.columns, false);

  sequence.legacyDecoder.setKind(k.legacyCharset);
  sequence.pendingByteKind = k.pendingByteKind;
  ownerByteA = k.ownerByteA;
  emulation = k.emulation;
  answerback = std::move(k.answerback);
  answerbackConcealed = k.answerbackConcealed;
  ownerRecords = std::move(k.ownerRecords);
  ++ownerRecords.counter;
  notificationState.notificationCounter = k.notificationCounter + 1;
  stateChanged = k.stateChanged;
  notificationPending = k.notificationPending;
  notificationTitle = std::move(k.notificationTitle);
  notificationBody = std::move(k.notificationBody);
  stateRevision = k.stateRevision;
  secretPromptDetection = k.secretPromptDetection;
  policy.allowTitleOps = k.allowOps[0];
  policy.allowFontOps = k.allowOps[1];
  policy.allowColorOps = k.allowOps[2];
  policy.allowWindowOps = k.allowOps[3];
  policy.allowTcapOps = k.allowOps[4];
  policy.allowMouseOps = k.allowOps[5];
  policy.allowPasteControls = k.allowOps[6];
  policy.oscPolicyLists = k.oscPolicyLists;
  std::memcpy(policy.dcsAllowedClasses, k.dcsAllowedClasses, sizeof policy.dcsAllowedClasses);
  policy.dcsAllowedClassCount = k.dcsAllowedClassCount;
  std::memcpy(policy.dcsRefusedClasses, k.dcsRefusedClasses, sizeof policy.dcsRefusedClasses);
  policy.dcsRefusedClassCount = k.dcsRefusedClassCount;
  std::memcpy(policy.apcAllowedKinds, k.apcAllowedKinds, sizeof policy.apcAllowedKinds);
  policy.apcAllowedKindCount = k.apcAllowedKindCount;
  std::memcpy(policy.apcRefusedKinds, k.apcRefusedKinds, sizeof policy.apcRefusedKinds);
  policy.apcRefusedKindCount = k.apcRefusedKindCount;
  policy.dcsDisabled = k.dcsDisabled;
  policy.apcDisabled = k.apcDisabled;
  policy.fontName = std::move(k.fontName);
  policy.ownerSettings = k.ownerSettings;
  logSetting = k.logSetting;
  soundQueue = std::move(k.soundQueue);
  ownerByteB = k.ownerByteB;
  std::memcpy(ownerValues, k.ownerValues, sizeof ownerValues);
  sizedTextEnabled = k.sizedTextEnabled;
  sizedStringsEnabled = k.sizedStringsEnabled;
  std::memcpy(savedModeNumbers, k.savedModeNumbers, sizeof savedModeNumbers);
  std::memcpy(savedModeValues, k.savedModeValues, sizeof savedModeValues);
  hooks = std::move(k.hooks);
  ownerTextAreaPixels = k.ownerTextAreaPixels;
  imageStore.imageMemoryLimit = k.imageMemoryLimit;
  clipboardTransfer.enabled = k.clipboardEnabled;
  clipboardTransfer.maximumBytes = k.clipboardMaximumBytes;
  tmuxPassthroughDepth = k.tmuxPassthroughDepth;
  cursorSettings = k.cursorSettings;
  cursorBlinkDefault = k.cursorBlinkDefault;
  cursorShape = k.cursorShape;
  geometry = k.geometry;
  replies = std::move(k.replies);
  // Back to the default palette, but the default text, background and cursor
  // colours a program set stay; so do the colours set by name.
  programColours = k.programColours;
  defaultColours = k.defaultColours;
  colours = k.defaultColours;
  colours.dynamicColours = k.dynamicColours;
  colourRevision = k.colourRevision + 1;
  blockPlacementState = k.blockPlacementState;
  blockScreen = k.blockScreen;
  // Absolute line numbers never go backwards across a reset.
  firstAbsoluteLine = k.firstAbsoluteLine;
  historyEpoch = k.historyEpoch;
  if (k.hadScrollback && k.scrollbackNextLine > k.firstAbsoluteLine) {
    firstAbsoluteLine = k.scrollbackNextLine;
    ++historyEpoch;
  }
  triggerTable = std::move(k.triggerTable);
  fastLineFeed = k.fastLineFeed;
  batchedMarginScroll = k.batchedMarginScroll;
  controlModeParser = k.controlModeParser;
  // The output callback is an owner hook like the others.
  outputCallback = k.outputCallback;
  ownerUserData = k.ownerUserData;
  clearGeneration = k.clearGeneration + 1;
  jobGeneration = k.jobGeneration + 1;

  // Silence must precede the next sound.
  if (soundQueue && !soundQueue->pending) {
    const SoundEvent* last = soundQueue->lastWaiting();
    if (last == nullptr || !last->silent()) soundQueue->pending = 1;
  }

  if (hooks.host != nullptr) hooks.host->coloursChanged();
  tellKeyboardFlags();
  if (hooks.host != nullptr) hooks.host->playSound(SoundEvent{});
}

}  // namespace talvenrik
