// Whether a terminal is at rest: the in-flight conditions that the handover's
// state records cannot carry, as one mask.

#include "terminal/osc/effect_stream.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

bool jobsOutstanding(const std::unique_ptr<JobQueue>& queue) {
  return queue && queue->pending.load(std::memory_order_acquire) != 0;
}

}  // namespace

uint32_t Terminal::stateFeatureMask() const {
  uint32_t mask = 0;
  const int32_t state = sequence.parserState;
  if (!parserIdle(this)) mask |= kFeatureInSequence;
  const LegacyDecoderState& legacy = sequence.legacyDecoder.state;
  if (utf8InSequence() || legacy.pending != 0 || legacy.lead != 0) mask |= kFeatureInCharacter;
  if (state == kStateVt52Escape || state == kStateVt52Row || state == kStateVt52Column) mask |= kFeatureVt52Escape;
  if (dcsHooked != 0 || dcsStreaming != 0 || tmuxPassthroughDepth > 0) mask |= kFeatureDcsString;
  if (clipboardPieces.inProgress != 0) mask |= kFeatureClipboardPieces;
  if (clipboardRead.pending != 0) mask |= kFeatureClipboardRequest;
  if (clipboardWrite.inProgress != 0 || clipboardTransfer.buffer != nullptr) mask |= kFeatureClipboardTransfer;
  if (graphicsTransfer.active) mask |= kFeatureGraphicsChunks;
  if (jobsOutstanding(jobQueue) || jobsOutstanding(imageDecodeQueues[0]) || jobsOutstanding(imageDecodeQueues[1])) {
    mask |= kFeatureImageDecoding;
  }
  if (notificationState.pendingCount != 0) mask |= kFeatureNotificationChunks;
  if (modes.synchronizedOutput != 0) mask |= kFeatureSynchronizedOutput;
  if (pendingScrollDamage != 0 || pendingRowDamage != 0 || pendingReflow != 0) mask |= kFeaturePendingDamage;
  // Printer controller mode passes the program's output by the screen until
  // it ends, which no record carries. Auto print and logging are switches
  // the records keep: they open nothing that would have to travel.
  if (printer.printerMode == PrinterMode::controller) mask |= kFeatureOutputFiles;
  if (policy.fonts.requestCount != 0) mask |= kFeatureFontRequests;
  const TmuxControlParser& control = controlModeParser;
  if (control.controlState != 0 || control.lineLength != 0 || control.blockDepth != 0 || control.dcsMatch != 0 ||
      control.beginMatch != 0 || control.escapeHeld != 0) {
    mask |= kFeatureControlMode;
  }
  if (placedBlocks[0].size() != 0 || placedBlocks[1].size() != 0 || !blockLayouts.pending.empty()) {
    mask |= kFeaturePlacedBlocks;
  }
  if (const EffectStream* effects = hooks.effectStream.get()) {
    if (effects->chunkActive != 0 || effects->incomingState == 1 || effects->outgoingState != 0) {
      mask |= kFeatureEffectExchange;
    }
  }
  return mask;
}

}  // namespace talvenrik
