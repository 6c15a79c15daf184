// Applying a decoded terminal section to a terminal: everything that can
// fail is prepared first, then the terminal's members are replaced in steps
// that cannot fail.

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "handover/terminal/terminal_section.h"
#include "terminal/osc/effect_stream.h"
#include "terminal/parser/print_transaction.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// One past the largest uint8_t, so it cannot equal a status kept in a byte. decodePaneState
// compares the result of decodeTerminalState with its own kRecordDone, so the two constants must
// stay equal.
inline constexpr uint16_t kRebuildDone = 256;

bool assignSectionText(TextBuffer& out, const SectionText& text) {
  return out.assign(text.length, text.data).ok != 0;
}

// An empty text counts as success and leaves the buffer as it was; append runs only when there are
// bytes, with maximum as its limit.
bool assignSectionBytes(ByteBuffer& out, const SectionText& text, int32_t maximum) {
  return text.length == 0 || out.append(text.length, text.data, maximum);
}

// Everything the rebuild makes before it touches the terminal.
struct PreparedTerminalState {
  // Stays null when the record carries no subscription, and the commit then moves that null over
  // the terminal's own stream.
  std::unique_ptr<EffectStream> effects;
  // Indexed by the slot order of the record's texts, which the targets table in
  // commitTerminalState has to follow.
  TextBuffer texts[kSectionTexts];
  TextBuffer applicationId;
  // Null when all sixteen pairs are unassigned, otherwise 32 values: the two halves of each pair
  // side by side.
  std::unique_ptr<uint16_t[]> attributeColours;
  std::string userNames[kSectionUserVariables];
  std::string userValues[kSectionUserVariables];
  ByteBuffer longReplies;
  TextBuffer fontRequest;
  std::shared_ptr<const TypographyFacts> facts;
  std::unique_ptr<TriggerTable> triggers;
  // Null when the record holds no prompts, otherwise an array of kPromptStackLimit entries of
  // which the first promptCount are filled.
  std::unique_ptr<PromptRecord[]> prompts;
  std::unique_ptr<PrintTransaction> printCheckpoint;
};

// Fills p from the decoded record and returns kRebuildDone or a status. It is given no terminal,
// so a refusal halfway leaves only a partly filled p, which the caller drops. Values that break a
// rule give kStateRecordMalformed, failed allocations kStateRecordOutOfMemory.
uint16_t prepareTerminalState(const TerminalSectionBlock& r, PreparedTerminalState& p) {
  if (r.effects.present) {
    const SectionEffectSubscription& e = r.effects;
    const auto chars = [](const SectionText& text) { return reinterpret_cast<const char*>(text.data); };
    // A stream that accepted nothing yet has no type list: it travels as it is.
    if (e.targetTypes.length > 0 && !isValidEffectNameList(e.targetTypes.length, chars(e.targetTypes)).valid)
      return kStateRecordMalformed;
    // Options may be absent, so the form check runs only on text that has a length; the same holds
    // for the source options.
    if (e.targetOptions.length > 0 && !isPrintableKeyValue(e.targetOptions.length, chars(e.targetOptions)))
      return kStateRecordMalformed;
    if (e.sourceOptions.length > 0 && !isPrintableKeyValue(e.sourceOptions.length, chars(e.sourceOptions)))
      return kStateRecordMalformed;
    // With std::nothrow a failed allocation comes back as null and turns into a status instead of
    // an exception.
    p.effects.reset(new (std::nothrow) EffectStream());
    if (!p.effects) return kStateRecordOutOfMemory;
    // The chain stops at the first copy that fails. The stream already belongs to p, so it is
    // freed together with it.
    if (!assignEffectBuffer(p.effects->targetTypes, e.targetTypes.length, e.targetTypes.data) ||
        !assignEffectBuffer(p.effects->targetOptions, e.targetOptions.length, e.targetOptions.data) ||
        !assignEffectBuffer(p.effects->sourceOptions, e.sourceOptions.length, e.sourceOptions.data))
      return kStateRecordOutOfMemory;
    p.effects->targetId = e.targetId;
    p.effects->hasTargetId = e.hasTargetId;
    p.effects->sourceId = e.sourceId;
    p.effects->hasSourceId = e.hasSourceId;
    p.effects->requestCount = e.requestCount;
    p.effects->accepting = e.targetEnabled;
    p.effects->offerCopies = e.sourceEnabled;
  }
  for (int32_t i = 0; i < kSectionTexts; ++i) {
    if (!assignSectionText(p.texts[i], r.texts[i])) return kStateRecordOutOfMemory;
  }
  if (p.applicationId.assign(r.applicationIdLength, r.applicationId.data()).ok == 0) return kStateRecordOutOfMemory;
  bool ownColours = false;
  // One assigned half is enough: a pair of {kSectionUnassigned, 5} makes the table, and both
  // halves are then stored as they stand, the unassigned one included.
  for (const auto& pair : r.attributeColours) ownColours |= pair[0] != kSectionUnassigned || pair[1] != kSectionUnassigned;
  if (ownColours) {
    p.attributeColours.reset(new (std::nothrow) uint16_t[32]);
    if (!p.attributeColours) return kStateRecordOutOfMemory;
    for (int32_t i = 0; i < 16; ++i) {
      // Pair i lands at 2i and 2i + 1, so pair 3 fills entries 6 and 7 and pair 15 ends at 31.
      p.attributeColours[2 * i] = r.attributeColours[i][0];
      p.attributeColours[2 * i + 1] = r.attributeColours[i][1];
    }
  }
  for (int32_t i = 0; i < kSectionUserVariables; ++i) {
    const SectionUserVariable& variable = r.userVariables[i];
    // The strings take their own copies here, which lets the commit hand them over by move.
    p.userNames[i].assign(reinterpret_cast<const char*>(variable.name.data), variable.name.length);
    p.userValues[i].assign(reinterpret_cast<const char*>(variable.value.data), variable.value.length);
  }
  if (!assignSectionBytes(p.longReplies, r.longReplies, static_cast<int32_t>(kSectionLongReplyLimit)))
    return kStateRecordOutOfMemory;
  // The first two serials must agree and may not lie below the third; the commit relies on this,
  // as it stores only the first and third and sets the pending count to 0. The size must be
  // exactly 0 without a request and above 0 with one. Serials {4, 4, 3} with a name and size 12.5
  // pass, {4, 3, 3} does not. The isfinite test is needed because NaN <= 0 is false, so a NaN size
  // would otherwise pass beside a name.
  if (r.fontSerials[0] != r.fontSerials[1] || r.fontSerials[0] < r.fontSerials[2] || !std::isfinite(r.fontSize) ||
      (r.fontRequest.length == 0 ? r.fontSize != 0 : r.fontSize <= 0))
    return kStateRecordMalformed;
  if (!assignSectionText(p.fontRequest, r.fontRequest)) return kStateRecordOutOfMemory;
  if (r.hasFacts) {
    // Built through a pointer to a mutable object so that ok can be set, then kept as a pointer to
    // const.
    auto facts = std::make_shared<TypographyFacts>(r.facts);
    facts->ok = true;
    p.facts = std::move(facts);
  }
  if (r.hasTriggers) {
    p.triggers.reset(new (std::nothrow) TriggerTable());
    if (!p.triggers) return kStateRecordOutOfMemory;
    // The table has its own encoding inside the section, so it can still be refused here after the
    // section itself decoded well.
    if (!readSectionTriggerTable(r.triggerBytes.bytes(), p.triggers.get())) return kStateRecordMalformed;
  }
  if (r.hasPrintCheckpoint) {
    p.printCheckpoint.reset(new (std::nothrow) PrintTransaction());
    if (!p.printCheckpoint) return kStateRecordOutOfMemory;
    if (!readSectionPrintCheckpoint(r.printCheckpointBytes.bytes(), *p.printCheckpoint)) return kStateRecordMalformed;
  }
  if (r.promptCount > 0) {
    // Takes the full stack size instead of promptCount, so the array handed to the terminal has
    // room for prompts pushed later. The loop below fills only the first promptCount entries.
    p.prompts.reset(new (std::nothrow) PromptRecord[kPromptStackLimit]);
    if (!p.prompts) return kStateRecordOutOfMemory;
    for (int32_t i = 0; i < r.promptCount; ++i) {
      const SectionPromptEntry& entry = r.prompts[i];
      PromptRecord& out = p.prompts[i];
      // The guard keeps memcpy from being called for an empty id, whose data pointer may be null;
      // memcpy does not allow that even for zero bytes.
      if (entry.aid.length > 0) std::memcpy(out.aid, entry.aid.data, entry.aid.length);
      out.aidLength = static_cast<uint16_t>(entry.aid.length);
      out.promptRow = entry.row;
      out.savedPromptRow = entry.markRow;
      out.generation = static_cast<int32_t>(entry.screenGeneration);
      out.scrollbackIdentity = static_cast<int64_t>(entry.historyGeneration);
      out.savedStartTime = entry.startTime;
      out.savedStartValid = entry.commandRunning;
      out.saved = entry.inUse;
      out.savedInputActive = entry.promptInput;
      out.savedSecondaryInput = entry.secondPrompt;
      out.savedZone = entry.promptState;
    }
  }
  return kRebuildDone;
}

// Copies the values that need no preparation: plain assignments and one memcpy of fixed size.
// Members that own memory are moved in by commitTerminalState, and the permission lists are left
// to storeGates.
void storeFixedFields(const TerminalSectionBlock& r, Terminal& t) {
  t.triggerRow = r.notedCursorRow;
  t.fastLineFeed = r.deferredLineFeeds;
  t.batchedMarginScroll = r.deferredRowScrolls;
  t.modes.ambiguousWidthAtMode = static_cast<int32_t>(r.reportedAmbiguousWidth);
  t.modes.syncFrameCount = r.syncOffCount;
  t.modes.cursorHideCount = r.cursorHideCount;
  t.logSetting = r.outputLogging;
  t.hooks.repliesMuted = r.repliesMuted;
  t.policy.allowTitleOps = r.allowTitleOps;
  t.policy.allowFontOps = r.allowFontOps;
  t.policy.allowColorOps = r.allowColorOps;
  t.policy.allowWindowOps = r.allowWindowOps;
  t.policy.allowTcapOps = r.allowTcapOps;
  t.policy.allowMouseOps = r.allowMouseOps;
  t.policy.allowPasteControls = r.allowPasteControls;
  t.secretPromptDetection = r.passwordDetection;
  t.displayDefaults.bellMode = r.bellStyle;
  t.sizedTextEnabled = r.textSizing;
  t.sizedStringsEnabled = r.textSizing2;
  t.hooks.policyLevel = r.oscPermissionLevel;
  t.clipboardSwitches.enabled = r.clipboardEnabled;
  t.clipboardSwitches.readMode = r.clipboardReadPolicy;
  t.clipboardSwitches.writeMode = r.clipboardWritePolicy;
  t.ownerByteB = r.ownerSwitch;
  t.locatorRow = r.locatorRow;
  t.locatorColumn = r.locatorColumn;
  t.locatorButtons = r.locatorButtons;
  t.ownerTextAreaPixels = {r.ownerTextWidth, r.ownerTextHeight};
  t.screenSaverRunning = r.screenSaverRunning;
  t.screenSaverStart = r.screenSaverStart;
  t.displayDefaults.cursorLinger = r.cursorLinger;
  t.displayDefaults.cursorBlinkRate = r.cursorBlinkRate;
  t.displayDefaults.cursorMotion = r.cursorMotion;
  t.displayDefaults.cursorMotionDuration = r.cursorMotionDuration;
  t.cursorBlinkDefault = r.cursorBlinkDefault;
  t.cursorShape = r.cursorShape;
  // The six numbers are three pairs of width and height, in the order cell, text area, screen.
  t.geometry.cellWidthPixels = r.pixelGeometry[0];
  t.geometry.cellHeightPixels = r.pixelGeometry[1];
  t.geometry.textAreaPixels = {r.pixelGeometry[2], r.pixelGeometry[3]};
  t.geometry.screenWidthPixels = r.pixelGeometry[4];
  t.geometry.screenHeightPixels = r.pixelGeometry[5];
  t.geometry.iconified = r.iconified;
  t.geometry.windowX = static_cast<int32_t>(r.windowPosition[0]);
  t.geometry.windowY = static_cast<int32_t>(r.windowPosition[1]);
  t.notificationState.progressChanges = r.progressUpdates;
  t.stateRevision = r.metadataChanges;
  t.notificationState.notificationsPosted = r.attentionCount;
  ShellIntegrationState& shell = t.shellIntegrationState;
  shell.directoryChanged = r.directoryChanged;
  shell.commandStatus = static_cast<int32_t>(r.lastExitStatus);
  shell.exitCount = r.completedCommands;
  // Joins three parallel arrays into one entry per command. Index i must mean the same command in
  // all three, and the slots keep their positions.
  for (int32_t i = 0; i < 8; ++i) shell.exits[i] = {r.exitStatuses[i], r.startedNumbers[i], r.durations[i]};
  shell.commandsStarted = r.startedCommands;
  shell.startTimeValid = r.commandRunning;
  shell.startTime = r.commandStart;
  t.promptMarkRow = r.markRow;
  shell.inputActive = r.promptInput;
  shell.promptSeen = r.promptFlag;
  shell.commandLinesReported = r.commandLines;
  t.automaticTitleState = static_cast<uint32_t>(r.titleBookkeeping[0]);
  t.titleOwnerGroup = static_cast<uint32_t>(r.titleBookkeeping[1]);
  t.notificationState.reportedState = r.progressState;
  t.notificationState.reportedValue = r.progressPercent;
  t.notificationState.progressState = r.reportedProgressState;
  t.notificationState.progressValue = r.reportedProgressPercent;
  t.statusIndicator.set = r.indicatorSet;
  t.statusIndicator.red = r.indicatorBytes[0];
  t.statusIndicator.green = r.indicatorBytes[1];
  t.statusIndicator.blue = r.indicatorBytes[2];
  // The length copied is that of the record's array, so the terminal's array must be at least as
  // large. The whole array is copied, and textLength tells how much of it counts.
  std::memcpy(t.statusIndicator.text, r.indicatorText.data(), r.indicatorText.size());
  t.statusIndicator.textLength = r.indicatorLength;
  t.tabAppearance.colourSet = r.tabColourSet;
  t.tabAppearance.red = r.tabColour[0];
  t.tabAppearance.green = r.tabColour[1];
  t.tabAppearance.blue = r.tabColour[2];
  t.bellMark = r.bellFlag;
  t.bellPending = r.bellPending;
  t.notificationPending = r.notificationPending;
  t.blockLayouts.requestCounter = r.blockRequestSerial;
  t.secretPromptState = r.passwordMode;
  t.answerbackConcealed = r.answerbackConcealed;
  // Entries 0 and 1 are the normal pair, entries 2 and 3 the frame pair.
  t.assignedNormalColours[0] = r.colourAssignments[0];
  t.assignedNormalColours[1] = r.colourAssignments[1];
  t.assignedFrameColours[0] = r.colourAssignments[2];
  t.assignedFrameColours[1] = r.colourAssignments[3];
  t.lineLimitPosition = static_cast<int32_t>(r.lineLimit);
  t.implicitMovementOpposite = r.implicitMovement;
  t.lineHomePosition = static_cast<int32_t>(r.linePosition);
}

// Stores the allow and refuse lists, the three switches and the trigger marks. Each list is a
// count plus a whole fixed array, copied with the size of the record's array; slots past the count
// are copied too but do not count. The element types and capacities on both sides therefore have
// to agree.
void storeGates(const TerminalSectionBlock& r, Terminal& t) {
  OscPolicyLists& osc = t.policy.oscPolicyLists;
  osc.allowedCount = static_cast<int32_t>(r.oscAllowCount);
  std::memcpy(osc.allowed, r.oscAllow, sizeof(r.oscAllow));
  osc.refusedCount = static_cast<int32_t>(r.oscDenyCount);
  std::memcpy(osc.refused, r.oscDeny, sizeof(r.oscDeny));
  t.policy.dcsAllowedClassCount = static_cast<int32_t>(r.dcsAllowCount);
  std::memcpy(t.policy.dcsAllowedClasses, r.dcsAllow, sizeof(r.dcsAllow));
  t.policy.dcsRefusedClassCount = static_cast<int32_t>(r.dcsDenyCount);
  std::memcpy(t.policy.dcsRefusedClasses, r.dcsDeny, sizeof(r.dcsDeny));
  t.policy.apcAllowedKindCount = static_cast<int32_t>(r.apcAllowCount);
  std::memcpy(t.policy.apcAllowedKinds, r.apcAllow, sizeof(r.apcAllow));
  t.policy.apcRefusedKindCount = static_cast<int32_t>(r.apcDenyCount);
  std::memcpy(t.policy.apcRefusedKinds, r.apcDeny, sizeof(r.apcDeny));
  // The switch order is fixed by position: 0 for OSC, 1 for DCS, 2 for APC.
  osc.refuseAll = r.gateSwitches[0];
  t.policy.dcsDisabled = r.gateSwitches[1];
  t.policy.apcDisabled = r.gateSwitches[2];
  t.triggerMarks.count = r.ringCount;
  t.triggerMarks.oldest = r.ringStart;
  for (int32_t i = 0; i < kSectionRingSlots; ++i) {
    // Slots are copied in place, not rotated to start at the oldest, so ringStart stays a valid
    // index into them.
    t.triggerMarks.marks[i] = {r.ring[i].row, r.ring[i].firstColumn, r.ring[i].lastColumn};
  }
}

// Replaces the terminal's members from r and p. It returns no status, so whatever can be refused
// has to be settled in prepareTerminalState. Owned values are moved, which leaves p spent: it can
// be committed only once.
void commitTerminalState(const TerminalSectionBlock& r, PreparedTerminalState& p, Terminal& t) {
  t.hooks.effectStream = std::move(p.effects);
  storeFixedFields(r, t);
  t.applicationId = std::move(p.applicationId);
  t.alternateTextColours = std::move(p.attributeColours);
  ShellIntegrationState& shell = t.shellIntegrationState;
  // The position in this table is the text's slot number in the record, so entries cannot be
  // reordered or removed on their own. A null entry makes the loop skip that slot.
  TextBuffer* const targets[kSectionTexts] = {
      &t.answerback,         &t.policy.fontName,           &shell.remoteHost,       &shell.commandLine,
      &shell.publishedDirectory, &shell.workingDirectory,  nullptr,                 &shell.fallbackDirectory,
      nullptr,               &t.notificationTitle,         &t.notificationBody,     &t.documentText};
  for (int32_t i = 0; i < kSectionTexts; ++i) {
    if (targets[i] != nullptr) *targets[i] = std::move(p.texts[i]);
  }
  // The loop above skipped slot 8, so its text is still in p.texts here.
  t.extendedCommands.badge.assign(p.texts[8].text());
  for (int32_t i = 0; i < kSectionUserVariables; ++i) {
    UserVariable& variable = t.extendedCommands.userVariables[i];
    variable.inUse = r.userVariables[i].set;
    variable.name = std::move(p.userNames[i]);
    variable.value = std::move(p.userValues[i]);
  }
  shell.promptStack = std::move(p.prompts);
  shell.promptCount = r.promptCount;
  // Clearing the whole buffer first leaves no bytes of an earlier, longer reply behind the new
  // length.
  std::memset(t.replies.replyBuffer, 0, sizeof(t.replies.replyBuffer));
  if (r.replies.length > 0) std::memcpy(t.replies.replyBuffer, r.replies.data, r.replies.length);
  t.replies.replyLength = static_cast<int32_t>(r.replies.length);
  t.replies.longReply = std::move(p.longReplies);
  storeGates(r, t);
  // No font request is outstanding after a rebuild, which fits the check that the first two
  // serials are equal.
  t.policy.fonts.requestCount = 0;
  t.policy.fonts.requestPending = 0;
  t.policy.fonts.reportedName = std::move(p.fontRequest);
  t.policy.fonts.reportedSize = r.fontSize;
  t.policy.fonts.requestSerial = r.fontSerials[0];
  t.policy.fonts.fontNameSerial = r.fontSerials[2];
  t.blockLayouts.facts = std::move(p.facts);
  t.blockLayouts.epoch = r.typographyEpoch;
  t.blockLayouts.subscriber = r.typographySubscriber;
  // The cached layouts were made before the facts and the epoch were replaced just above, so they
  // are dropped and get made anew.
  t.blockLayouts.cache.entries.clear();
  t.blockLayouts.cache.layoutsMade = 0;
  t.triggerTable = std::move(p.triggers);
  t.sequence.printTransaction = std::move(p.printCheckpoint);
  t.controlModeParser.recognizeStart = r.controlSwitches[0];
  t.controlModeParser.recognizeStartAllowed = r.controlSwitches[1];
  t.controlModeParser.extendedOutput = r.controlSwitches[2];
  // A pointer to another terminal cannot travel in a record, so the pane number and the pointer
  // are cleared together.
  t.resolvedPaneNumber = 0;
  t.resolvedTerminal = nullptr;
}

}  // namespace

// Works in three stages: decode the section, prepare the new values, commit them. Each return
// before the commit leaves the terminal as it was, and the status tells which rule or allocation
// failed.
uint16_t decodeTerminalState(std::span<const uint8_t> bytes, Terminal& terminal, uint64_t limit) {
  // A terminal with any state feature bit set is refused before any work is done. Callers must
  // therefore load parser state that could set such a bit after this call, as decodePaneState
  // does.
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  auto decoded = std::unique_ptr<TerminalSectionResult>(new (std::nothrow) TerminalSectionResult());
  if (!decoded) return kStateRecordOutOfMemory;
  *decoded = decodeTerminalSection(bytes, limit);
  if (!decoded->valid) return decoded->status;
  auto prepared = std::unique_ptr<PreparedTerminalState>(new (std::nothrow) PreparedTerminalState());
  if (!prepared) return kStateRecordOutOfMemory;
  const uint16_t status = prepareTerminalState(decoded->record, *prepared);
  if (status != kRebuildDone) return status;
  commitTerminalState(decoded->record, *prepared, terminal);
  return kRebuildDone;
}

}  // namespace talvenrik
