#include "daemon/sessions/pane_output.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/host_helpers.h"
#include "pty/pane_process.h"
#include "terminal/decoding/legacy_charset_decoder.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// How a feeding pass over part of a slice ended.
enum class FeedStop : uint8_t {
  whole,          // everything up to the end of the slice was taken
  syncEnded,      // synchronized output ended: publish now, go on at once
  repliesQueued,  // more replies wait than the fixed buffer should hold
  nothingTaken,   // a step took no byte
};

struct FeedOutcome {
  int32_t taken = 0;
  FeedStop stop = FeedStop::whole;
};

bool stringState(int32_t state) {
  return (state >= kStateOscString && state <= kStateApcEscape) ||
         (state >= kStatePmString && state <= kStateSosEscape);
}

bool controlModeOn(const Terminal& t) { return t.controlModeParser.routing(); }

// Feeds UTF-8 text (plain output, or a decoder's output) with the UTF-8-input
// flag set, restoring it afterwards.
int64_t feedUtf8(Terminal& t, const uint8_t* data, int64_t length, uint8_t* syncEnded) {
  const uint8_t saved = t.sequence.transcodedInput;
  t.sequence.transcodedInput = 1;
  const int64_t taken = Parser::feed(t, data, length, syncEnded);
  t.sequence.transcodedInput = saved;
  return taken;
}

// One decoder step: the byte through the terminal's legacy decoder, its
// output to the parser. The decoder's output is the byte's meaning, so it is
// fed whole even when the parser would rather stop for replies; those go to
// the long reply buffer. False when the decoder took nothing.
bool decodeOneByte(Terminal& t, uint8_t byte) {
  uint8_t out[kLegacyDecodeCapacity];
  int32_t consumed = 0;
  const int32_t produced = t.sequence.legacyDecoder.decode(&byte, 1, out, &consumed);
  int64_t fed = 0;
  while (fed < produced) {
    const int64_t n = feedUtf8(t, out + fed, produced - fed, nullptr);
    if (n > 0) {
      fed += n;
      continue;
    }
    const uint8_t saved = t.sequence.transcodedInput;
    t.sequence.transcodedInput = 1;
    Parser::executeC1(t, out[fed++]);
    t.sequence.transcodedInput = saved;
  }
  return consumed > 0;
}

// Feeds [p, end) until the slice is taken or a stop condition.
FeedOutcome feedSome(Terminal& t, const uint8_t* p, const uint8_t* end) {
  FeedOutcome outcome;
  const uint8_t synchronized = t.modes.synchronizedOutput;
  const uint8_t* at = p;
  while (at < end) {
    if (t.printer.printerMode == PrinterMode::controller && !controlModeOn(t)) {
      // Printer controller mode takes raw bytes until it ends itself.
      at += t.printerControllerInput(at, static_cast<int32_t>(end - at));
    } else if (t.sequence.legacyDecoder.kind() == 0) {
      uint8_t syncEnded = 0;
      at += feedUtf8(t, at, end - at, &syncEnded);
      if (at == end) break;
      if (syncEnded) {
        outcome.stop = FeedStop::syncEnded;
        break;
      }
      // ESC % selected a decoder: the rest goes through it.
      if (t.sequence.legacyDecoder.kind() != 0) continue;
      outcome.stop = t.replies.replyLength > kReplyDrainThreshold || at > p ? FeedStop::repliesQueued : FeedStop::nothingTaken;
      break;
    } else {
      const uint8_t byte = *at;
      const uint8_t kind = t.sequence.legacyDecoder.kind();
      bool raw = false;
      if (isSingleByteCharsetKind(kind)) {
        // 8-bit C1 controls, and GR bytes that a single shift or a set
        // invoked into GR prints through the character sets.
        raw = (byte >= 0x80 && byte <= 0x9F) || (byte >= 0xA0 && t.sequence.parserState == kStateGround &&
                                                 (t.singleShift != 0 || t.rightLockingShift != 0));
      } else if (isMultiByteCharsetKind(kind)) {
        raw = byte == 0x9C && stringState(t.sequence.parserState);
      }
      if (raw) {
        Parser::executeC1(t, byte);
      } else if (!decodeOneByte(t, byte)) {
        outcome.stop = FeedStop::nothingTaken;
        break;
      }
      ++at;
    }
    if (synchronized && !t.modes.synchronizedOutput) {
      outcome.stop = FeedStop::syncEnded;
      break;
    }
    if (t.replies.replyLength > kReplyDrainThreshold) {
      outcome.stop = FeedStop::repliesQueued;
      break;
    }
  }
  if (at == end) outcome.stop = FeedStop::whole;
  outcome.taken = static_cast<int32_t>(at - p);
  return outcome;
}

void requestFullRepaint(Terminal& t) {
  if (!t.grid) return;
  t.grid->scrollValid = 0;
  t.grid->scrollCount = 0;
  t.grid->fullRefresh = 1;
}

// Tells the owner what the bytes just fed changed.
void publish(Terminal& t, const uint8_t* fed, int32_t count) {
  // Line feeds batched inside the pass (a terminal whose record carries the
  // switch) become grid damage before anyone outside the parser looks.
  t.flushPendingDamage();
  if (count > 0 && (t.modes.screenSaver || t.screenBlanked[1])) {
    // Output restarts the silence watch of mode 97 from the owner's time.
    if (const std::optional<uint32_t> now = t.ownerValue()) {
      t.screenSaverStart = *now;
      t.screenSaverRunning = 1;
    }
    if (t.screenBlanked[1]) {
      t.screenBlanked[0] = 0;
      t.screenBlanked[1] = 0;
      ++t.screenRevision;
      requestFullRepaint(t);
    }
  }
  if (count > 0) ++t.screenRevision;
  // Blocks whose covered cells this output overwrote lose their place.
  pruneBlocksAfterScreenChange(t);
  t.resolvedPaneNumber = 0;
  t.resolvedTerminal = nullptr;
  if (t.outputCallback != nullptr) t.outputCallback(t.ownerUserData);
  t.detectSecretPrompt();
  if ((t.modes.logging || t.logSetting) && t.hooks.logSink != nullptr && count > 0) {
    t.hooks.logSink->write(fed, static_cast<size_t>(count));
  }
}

void drainJobs(Terminal& t) {
  if (!t.jobQueue || t.jobQueue->pending.load(std::memory_order_acquire) == 0) return;
  t.jobQueue->drain([&t](void* job) { t.finishImageJob(job); });
}

// Replies the program does not take now wait behind one another in the
// long buffer, in the order made, so that the parser (which stops while the
// short buffer holds more than a few) reads on meanwhile. Else a program
// that asks without end and reads nothing has its output parsed a byte at
// a time, each byte followed by a write that cannot be made, and the host
// serves nobody else. They stay where they are when the long buffer has no
// room for them.
void setRepliesAside(Terminal& t) {
  ReplyQueue& replies = t.replies;
  if (replies.replyLength == 0) return;
  ByteBuffer joined;
  if (!joined.append(static_cast<size_t>(replies.replyLength), replies.replyBuffer, kLongReplyLimit) ||
      !joined.append(static_cast<size_t>(replies.longReply.length), replies.longReply.data, kLongReplyLimit)) {
    return;
  }
  replies.longReply = std::move(joined);
  replies.replyLength = 0;
}

void servicePoint(Terminal& t, PtyReadContext& context) {
  context.expireCredentials();
  context.fireDueTimers(monotonicMicroseconds());
  if (!context.ptyGone()) context.flushReplies(t);
  if (t.replies.replyLength > kReplyDrainThreshold) setRepliesAside(t);
}

PtyReadResult makeResult(uint32_t total, uint8_t reason, int64_t readCode, int32_t error) {
  PtyReadResult r;
  r.first = total | static_cast<uint64_t>(reason) << 32;
  if (reason == kPtyReadDrained) r.first |= uint64_t{1} << 40;
  if (reason == kPtyReadEnded) {
    r.first |= uint64_t{1} << 48;
    if (readCode == kPaneFailed) r.first |= uint64_t{1} << 56;
  }
  const uint32_t code = reason == kPtyReadDrained || reason == kPtyReadEnded ? static_cast<uint32_t>(readCode) : 0;
  r.second = static_cast<uint32_t>(error) | static_cast<uint64_t>(code) << 32;
  return r;
}

// Replies that can never be written: the program they answer is gone, or its
// terminal failed. Kept, they would hold the parser stopping for them and
// every service point writing them again.
int64_t dropReplies(Terminal& t, int64_t result) {
  t.replies.replyLength = 0;
  t.replies.longReply.length = 0;
  if (t.replies.longReply.data != nullptr) t.replies.longReply.data[0] = 0;
  return result;
}

}  // namespace

int64_t writeTerminalReplies(Terminal& t, PaneProcess& pane) {
  // The short buffer first: the long one only ever holds later replies.
  while (t.replies.replyLength > 0) {
    const int64_t n = pane.write(t.replies.replyBuffer, static_cast<size_t>(t.replies.replyLength));
    if (n == kPaneTryLater || n == 0) return kPaneTryLater;
    if (n < 0) return dropReplies(t, n);
    const auto left = static_cast<int32_t>(t.replies.replyLength - n);
    std::memmove(t.replies.replyBuffer, t.replies.replyBuffer + n, static_cast<size_t>(left));
    t.replies.replyLength = left;
  }
  while (t.replies.longReply.length > 0) {
    const int64_t n = pane.write(reinterpret_cast<const uint8_t*>(t.replies.longReply.data),
                                 static_cast<size_t>(t.replies.longReply.length));
    if (n == kPaneTryLater || n == 0) return kPaneTryLater;
    if (n < 0) return dropReplies(t, n);
    const auto left = static_cast<int32_t>(t.replies.longReply.length - n);
    std::memmove(t.replies.longReply.data, t.replies.longReply.data + n, static_cast<size_t>(left));
    t.replies.longReply.length = left;
    t.replies.longReply.data[left] = 0;
  }
  return 0;
}

PtyReadResult readFromPty(Terminal& terminal, PaneProcess& source, PtyReadContext& context,
                          const PtyReadLimits& limits) {
  if (limits.budget <= 0) return makeResult(0, kPtyReadNoData, 0, 0);
  const int32_t slice = std::max(limits.slice, 1);
  const auto budget = static_cast<uint32_t>(limits.budget);
  uint8_t buffer[kPtyReadChunk];
  uint32_t total = 0;

  for (;;) {
    context.time = context.clock();
    const auto want = std::min<uint32_t>(budget - total, kPtyReadChunk);
    const int64_t got = source.read(buffer, want);
    if (got <= 0) {
      if (got == kPaneTryLater) return makeResult(total, kPtyReadDrained, got, 0);
      if (got == kPaneFailed) return makeResult(total, kPtyReadEnded, got, source.lastError());
      if (got == kPaneEnd || got == kPaneClosed) return makeResult(total, kPtyReadEnded, got, 0);
      return makeResult(total, kPtyReadNoData, 0, 0);
    }
    context.setOutputTick(static_cast<uint32_t>(context.clock() / 1000 * 60 / 1000));

    const uint8_t* const end = buffer + got;
    for (const uint8_t* sliceStart = buffer; sliceStart < end;) {
      const uint8_t* const sliceEnd = sliceStart + std::min<int64_t>(slice, end - sliceStart);
      const uint8_t* p = sliceStart;
      // Every byte read is parsed, never skipped: a pass that takes nothing
      // gets a service point, and when the pass after it still takes nothing
      // (the replies could not be written) the byte goes through the
      // per-byte step, which always takes it.
      bool servicedHere = false;
      while (p < sliceEnd) {
        const FeedOutcome outcome = feedSome(terminal, p, sliceEnd);
        publish(terminal, p, outcome.taken);
        p += outcome.taken;
        if (outcome.taken > 0) servicedHere = false;
        if (outcome.stop == FeedStop::whole) {
          drainJobs(terminal);
          break;
        }
        if (outcome.stop == FeedStop::syncEnded) continue;
        if (outcome.taken == 0 && servicedHere) {
          Parser::executeC1(terminal, *p);
          publish(terminal, p, 1);
          ++p;
          servicedHere = false;
          if (p == sliceEnd) drainJobs(terminal);
          continue;
        }
        servicePoint(terminal, context);
        servicedHere = true;
      }
      sliceStart = sliceEnd;
    }

    total += static_cast<uint32_t>(got);
    if (total > kPtyReadCallCap || total >= budget) return makeResult(total, kPtyReadBudget, 0, 0);
    if (limits.deadline != 0 && static_cast<uint32_t>(monotonicMicroseconds()) >= limits.deadline) {
      return makeResult(total, kPtyReadDeadline, 0, 0);
    }
  }
}

}  // namespace talvenrik
