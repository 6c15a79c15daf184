#include "terminal/parser/terminal.h"

#include "terminal/parser/effect_reply_sink.h"

#include <algorithm>
#include <cstdlib>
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
  if (variant == 0) allocateStringBuffer();
  buildDefaultPalette256(colours);
  defaultColours = colours;
  setStartTabStops();
  setVt340Palette(sixelPalette);
  marginBellColumn = std::max(columns, 10) - 10;
  marginBellArmed = 1;
  if (variant == 0) {
    makeGrid();
  } else {
    rowFlagTable = std::make_unique<RowMeta[]>(kRowFlagTableSize);
  }
}

void Terminal::allocateStringBuffer() {
  sequence.stringBuffer = static_cast<uint8_t*>(std::calloc(kInitialStringCapacity, 1));
  if (sequence.stringBuffer == nullptr) std::abort();  // fatal, as every ordinary allocation of a terminal
  sequence.stringCapacity = kInitialStringCapacity;
}

void Terminal::setStartTabStops() {
  for (int32_t column = 8; column < columns; column += 8) tabStops.set(column);
}

void Terminal::makeGrid() {
  grid = std::make_unique<Grid>();
  grid->allocate(rows, columns);
  grid->fullRefresh = 1;
  grid->dirty = 1;
  grid->scrollValid = 0;
  cursors[0].referTo(grid.get(), 0);
  cursors[1].referTo(grid.get(), 1);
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
  graphicsTransfer.chunks = ByteBuffer{};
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
  placedBlocks[0].release();
  placedBlocks[1].release();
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
  dropHook(hooks.clearHook);
  dropHook(hooks.logSink);
  dropHook(hooks.printerSink);
  dropHook(hooks.policyHook);
  dropHook(hooks.triggerHook);
  dropHook(hooks.fileAccess);
  dropHook(hooks.oscFallbackHook);
  hooks.effectStream.reset();
  dropHook(hooks.imageHook);
  dropHook(hooks.notifyHook);
  dropHook(hooks.valueHook);
  dropHook(hooks.bellHook);
  dropHook(hooks.clipboardHook);
  dropHook(hooks.host);
}

void Terminal::finishImageJob(void* job) {
  auto* finished = static_cast<TerminalJob*>(job);
  finished->finish(*this);
  delete finished;
}

void Terminal::fullReset() {
  if (hooks.effectStream) {
    TerminalEffectReplySink sink(*this);
    hooks.effectStream->reset(sink);
  }
  sequence.printTransaction.reset();
  const int32_t keptRows = rows;
  const int32_t keptColumns = modes.columnMode132 ? kDefaultColumns : columns;

  // Completions still in flight see another generation and discard
  // themselves; finished jobs are freed without being applied.
  ++jobGeneration;
  if (jobQueue) jobQueue->drain(freeJob);
  for (auto& queue : imageDecodeQueues) {
    if (queue) queue->drain(freeJob);
  }
  static_cast<JobState&>(*this) = JobState{};

  // What the program set starts afresh, record by record. The records the
  // owner set (hooks, policy, geometry, emulation, answerback, owner output
  // settings, text area, cursor style, block ids, output handling) stay, as
  // do the replies still queued: a query followed by RIS in the same write
  // must still be answered.
  // Whether the bytes come as UTF-8 is the reader's, set for the read in
  // progress: cleared here, the rest of that read was taken as raw bytes and
  // the same output gave another screen when the read was cut elsewhere.
  const uint8_t legacyCharset = sequence.legacyDecoder.kind();
  const uint8_t pendingByteKind = sequence.pendingByteKind;
  const uint8_t transcodedInput = sequence.transcodedInput;
  std::free(sequence.stringBuffer);
  sequence = SequenceState{};
  allocateStringBuffer();
  sequence.legacyDecoder.setKind(legacyCharset);
  sequence.pendingByteKind = pendingByteKind;
  sequence.transcodedInput = transcodedInput;
  modes = TerminalModeFlags{};
  printer = PrinterState{};
  policy.fonts = FontState{};
  const uint64_t byteBudget = imageStore.byteBudget;
  imageStore = ImageStore{};
  imageStore.byteBudget = byteBudget;

  static_cast<ScreenCursors&>(*this) = ScreenCursors{};
  activeCursor = &cursors[0];  // the assignment copied the temporary's pointer
  static_cast<PrintPathState&>(*this) = PrintPathState{};
  static_cast<ConformanceState&>(*this) = ConformanceState{};
  setVt340Palette(sixelPalette);
  const uint64_t notificationCounter = notificationState.notificationCounter;
  static_cast<KeyboardAndBlankState&>(*this) = KeyboardAndBlankState{};
  notificationState.notificationCounter = notificationCounter + 1;
  ++ownerRecords.counter;
  static_cast<TabulationState&>(*this) = TabulationState{};
  setStartTabStops();
  static_cast<PresentationState&>(*this) = PresentationState{};
  static_cast<TitleStackState&>(*this) = TitleStackState{};
  // The clipboard switches are the owner's; the passthrough depth guards a
  // payload that may itself hold this RIS.
  const uint8_t clipboardEnabled = clipboardTransfer.enabled;
  const uint32_t clipboardMaximumBytes = clipboardTransfer.maximumBytes;
  const int32_t passthroughDepth = tmuxPassthroughDepth;
  static_cast<ControlStringState&>(*this) = ControlStringState{};
  clipboardTransfer.enabled = clipboardEnabled;
  clipboardTransfer.maximumBytes = clipboardMaximumBytes;
  tmuxPassthroughDepth = passthroughDepth;
  static_cast<ProgramStatusState&>(*this) = ProgramStatusState{};
  // The cluster table stays through the reset and is swept once the screens
  // are blank: an owner's capture taken before the reset still names its
  // entries until the owner captures again (holdClusterSweeps).
  ClusterTable clusters = std::move(clusterTable);
  static_cast<PromptAndLinkState&>(*this) = PromptAndLinkState{};
  clusterTable = std::move(clusters);
  // The blocks went with the tables; the client's facts, their epoch and
  // the request serials are the session's and stay.
  blockLayouts.subscriber = 0;
  blockLayouts.pending.clear();
  blockLayouts.cache.entries.clear();
  // Absolute line numbers never go backwards across a reset.
  if (scrollback && scrollback->nextAbsoluteLine > firstAbsoluteLine) {
    firstAbsoluteLine = scrollback->nextAbsoluteLine;
    ++historyEpoch;
  }
  static_cast<ScrollState&>(*this) = ScrollState{};
  static_cast<TektronixState&>(*this) = TektronixState{};
  rowFlagTable.reset();

  // Back to the default palette, but the default text, background and cursor
  // colours a program set stay; so do the colours set by name.
  const DynamicColours dynamicColours = colours.dynamicColours;
  colours = defaultColours;
  colours.dynamicColours = dynamicColours;
  ++colourRevision;

  // The grid object stays, for the owner's references to it; a bare terminal
  // gets one.
  if (!grid) makeGrid();
  grid->releaseBuffers();
  ++grid->generation;
  grid->allocate(keptRows, keptColumns);
  cursors[0].referTo(grid.get(), 0);
  cursors[1].referTo(grid.get(), 1);
  scrollbackLimit = std::clamp(scrollbackLimit, 24, 1000000);
  const int32_t keptClearGeneration = clearGeneration;
  resize(keptRows, keptColumns, false);
  clearGeneration = keptClearGeneration + 1;
  // History lines a reset keeps may still name clusters: only without any
  // are the blank screens all that could.
  if (!scrollback || scrollback->lineCount == 0) sweepUnnamedClusters();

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
