// The byte loops between a pane's output and the per-byte step. They keep
// the common cases off that step: text goes to the run writers, line feed,
// carriage return and CSI parameters are handled in the loop, string bodies
// are collected in bulk. Screen damage stays batched across text, line feeds
// and SGR sequences, since the per-byte step flushes it before every byte it
// takes.

#include <algorithm>
#include <cstring>

#include "terminal/decoding/legacy_charset_decoder.h"
#include "terminal/decoding/output_lookahead.h"
#include "terminal/parser/parser.h"
#include "terminal/decoding/printable_run.h"
#include "terminal/parser/terminal.h"
#include "core/control_bytes.h"

namespace talvenrik {
namespace {

constexpr int32_t kMaxLookedParameters = 64;
constexpr int32_t kPassthroughRunMax = 1024;

bool isPrintable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }
bool isFinal(uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool isCombiningLead(uint8_t b) { return b == 0xCC || b == 0xCD; }

// One place where a printed byte meets its hint: a byte printed with no more
// output at once flushes the row damage it left.
void printHinted(Terminal& t, uint8_t byte, int hint) {
  t.printByte(byte);
  if (hint == 0) t.flushPendingRowDamage();
}

bool controlModeActive(const Terminal& t) { return t.controlModeParser.routing(); }
bool simpleEmulation(const Terminal& t) { return t.emulation >= 3 && t.emulation <= 7; }

// Whether the byte after a single character means more output follows at
// once (the general loops' hint).
int hintAt(const uint8_t* d, int32_t position, int32_t end) {
  if (position >= end) return 0;
  const uint8_t b = d[position];
  if (b == '\r' || b == '\n' || isPrintable(b)) return 1;
  if (b == kEsc && end - position >= 10 && d[position + 1] == '[') {
    int32_t i = position + 2;
    const int32_t window = i + 8;
    while (i < window && d[i] >= 0x20 && d[i] <= 0x3F) ++i;
    if (i < window && isFinal(d[i])) return 1;
  }
  return continuesOutput(d, position, end) ? 1 : 0;
}

// ESC [ then digits, colons and semicolons ended within the data by "m".
bool isSgrAhead(const uint8_t* d, int32_t position, int32_t end) {
  int32_t i = position;
  while (i < end && d[i] >= 0x30 && d[i] <= 0x3B) ++i;
  return i < end && d[i] == 'm';
}

// A line feed on the loop's road: the per-byte step's line feed without the
// flush, so the scroll it causes stays batched with the text around it.
void loopLineFeed(Terminal& t) {
  t.endAlignedTab();
  if (t.promptZonePending && t.activeBuffer == 0) Parser::endPromptZone(t);
  t.resetUtf8();
  t.sequence.lastSequence = LastSequence{};
  t.sequence.lastSequence.kind = 2;
  t.sequence.lastSequence.finalByte = '\n';
  CursorState& c = *t.activeCursor;
  if (t.modes.newlineMode) c.column = t.lineHomeColumn();
  // At the bottom of a plain full screen the scroll joins the batch; row
  // triggers must see each row left, so they take the index road.
  const bool triggers = t.triggerTable && t.triggerTable->triggerCount > 0;
  if (!triggers && t.canFastLineFeed()) {
    t.lineFeed();
  } else {
    t.noteCursorRow();
  }
  // The new row may have another line attribute, hence another home.
  if (t.modes.newlineMode && t.modes.rightToLeft) c.column = t.lineHomeColumn();
  t.lastCursorColumn = c.column + c.wrapPending;
}

void loopCarriageReturn(Terminal& t) {
  t.endAlignedTab();
  t.resetUtf8();
  t.sequence.lastSequence = LastSequence{};
  t.sequence.lastSequence.kind = 2;
  t.sequence.lastSequence.finalByte = '\r';
  if (t.statusLineActive) {
    t.statusColumn = t.modes.rightToLeft ? std::max(t.columns - 1, 0) : 0;
    return;
  }
  t.activeCursor->column = t.lineHomeColumn();
  t.activeCursor->wrapPending = 0;
}

// Which loop runs: the fast one over a prefix that ends on a boundary, or the
// general one over any chunk; and whether it is fed program output (stops
// for replies and synchronized output) or a nested passthrough payload.
template <bool kFast, bool kTop>
struct StateLoop {
  Terminal& t;
  const uint8_t* d;
  int32_t end;
  uint8_t* syncEnded;
  uint8_t legacyAtStart;
  bool syncWas;
  bool stopped = false;

  StateLoop(Terminal& terminal, const uint8_t* data, int32_t length, uint8_t* syncOut)
      : t(terminal),
        d(data),
        end(length),
        syncEnded(syncOut),
        legacyAtStart(terminal.sequence.legacyDecoder.kind()),
        syncWas(terminal.modes.synchronizedOutput != 0) {}

  // The stops after a dispatch; true when the loop must return.
  bool stopAfterDispatch() {
    if constexpr (kTop) {
      const bool syncNow = t.modes.synchronizedOutput != 0;
      if (syncWas && !syncNow) {
        if (syncEnded) *syncEnded = 1;
        return stopped = true;
      }
      syncWas = syncNow;
      if (t.replies.replyLength > kReplyDrainThreshold) return stopped = true;
    }
    return false;
  }

  bool stopAfterStep() {
    // A decoder switched on or off by the step: the caller routes the rest
    // through (or around) it.
    if (t.sequence.legacyDecoder.kind() != legacyAtStart) return stopped = true;
    return stopAfterDispatch();
  }

  int32_t ascii(int32_t i) {
    return kFast ? Parser::writeAsciiRun(t, d, i, end) : Parser::writeAsciiRunChecked(t, d, i, end);
  }
  int32_t combining(int32_t i) {
    return kFast ? Parser::writeCombiningRun(t, d, i, end) : Parser::writeCombiningRunChecked(t, d, i, end);
  }
  int32_t unicode(int32_t i) {
    return kFast ? Parser::writeUnicodeRun(t, d, i, end) : Parser::writeUnicodeRunChecked(t, d, i, end);
  }
  int32_t cluster(int32_t i) {
    return kFast ? Parser::writeClusterRun(t, d, i, end) : Parser::writeClusterRunChecked(t, d, i, end);
  }

  // In a CSI: the parameter bytes at `i` and the final byte right after them
  // (the usual whole sequence) without a turn of the loop between them.
  // `plain` when the sequence started at `i` - 2 (no marker or intermediate
  // can be in it). Advances `i`; true when the loop must return.
  bool csiBody(int32_t& i, bool plain) {
    if (i < end && d[i] >= 0x30 && d[i] <= 0x3B) i += Parser::collectCsiParameters(t, d, i, end);
    if (i < end && isFinal(d[i])) {
      t.sequence.parserState = kStateGround;
      if (plain) {
        Parser::dispatchPlainCsi(t, d[i]);
      } else {
        Parser::dispatchCsi(t, d[i]);
      }
      ++i;
      return stopAfterDispatch();
    }
    return false;
  }

  // A printable ASCII byte in ground: a run, or the one-character road.
  int32_t printable(int32_t i) {
    const uint8_t b = d[i];
    if (i + 1 < end) {
      const uint8_t next = d[i + 1];
      if (isPrintable(next)) {
        const int32_t n = ascii(i);
        if (n >= 2) return n;
      } else if (isCombiningLead(next)) {
        if (i + 2 < end) {
          const int32_t n = combining(i);
          if (n > 0) return n;
        } else if (!kFast) {
          printHinted(t, b, continuesOutput(d, i + 1, end) ? 1 : 0);
          return 1;
        }
      }
    }
    printHinted(t, b, kFast ? 1 : hintAt(d, i + 1, end));
    return 1;
  }

  // A UTF-8 lead byte in ground: 0 when it must go to the per-byte step.
  int32_t nonAscii(int32_t i) {
    const bool legacySingleByte = t.sequence.legacyDecoder.kind() >= 1 && t.sequence.legacyDecoder.kind() <= 4;
    if (t.singleShift != 0 || (t.rightLockingShift != 0 && !t.sequence.transcodedInput && legacySingleByte)) return 0;
    bool tried = false;
    int32_t n = 0;
    if (Parser::mayStartCluster(d, i, end) && Parser::needsClusterPath(t, d, i, end)) {
      tried = true;
      n = cluster(i);
    }
    if (n == 0) n = unicode(i);
    if (n == 0 && !tried) n = cluster(i);
    return n;
  }

  // The body of a loop; returns the bytes consumed.
  int32_t run() {
    int32_t i = 0;
    while (i < end) {
      const uint8_t b = d[i];
      // Printer controller mode and Tektronix mode take bytes before any
      // parser state: the printer takes its runs whole, the per-byte step
      // routes Tektronix bytes.
      if (t.printer.printerMode == PrinterMode::controller) {
        i += t.printerControllerInput(d + i, end - i);
        if (stopAfterStep()) return i;
        continue;
      }
      if (t.tektronixMode) {
        Parser::step(t, b, 0);
        ++i;
        if (stopAfterStep()) return i;
        continue;
      }
      switch (t.sequence.parserState) {
        case kStateGround: {
          if (t.utf8InSequence()) {
            int hint = 0;
            if (t.sequence.utf8.expected == 1) hint = kFast ? 1 : hintAt(d, i + 1, end);
            Parser::step(t, b, hint);
            ++i;
            if (stopAfterStep()) return i;
            continue;
          }
          if (b == '\n') {
            loopLineFeed(t);
            ++i;
            continue;
          }
          if (b == '\r') {
            loopCarriageReturn(t);
            ++i;
            continue;
          }
          if (b == kEsc && i + 1 < end && d[i + 1] == '[') {
            const bool damagePending = t.pendingScrollDamage || t.pendingRowDamage;
            if (!damagePending || !isSgrAhead(d, i + 2, end)) t.flushPendingDamage();
            Parser::clearCsi(t);
            t.sequence.parserState = kStateCsiParam;
            i += 2;
            if (csiBody(i, true)) return i;
            continue;
          }
          if (isPrintable(b)) {
            i += printable(i);
            continue;
          }
          if (b >= 0xC2) {
            const int32_t n = nonAscii(i);
            if (n > 0) {
              i += n;
              continue;
            }
          }
          Parser::step(t, b, 0);
          ++i;
          if (stopAfterStep()) return i;
          continue;
        }
        case kStateCsiParam: {
          if (b >= 0x30 && b <= 0x3B) {
            if (csiBody(i, false)) return i;
            continue;
          }
          if (b >= 0x3C && b <= 0x3F) {
            if (t.sequence.csiParamCount > 0 || t.sequence.csiPrivateMarker != 0 || t.sequence.csiIntermediate != 0) {
              t.sequence.csiPrivateMarker = kCsiMarkerInvalid;
            } else {
              t.sequence.csiPrivateMarker = b;
            }
            ++i;
            continue;
          }
          if (isFinal(b)) {
            t.sequence.parserState = kStateGround;
            Parser::dispatchCsi(t, b);
            ++i;
            if (stopAfterDispatch()) return i;
            continue;
          }
          break;
        }
        case kStateOscString: {
          const uint8_t first = t.sequence.stringLength > 0 ? t.sequence.stringBuffer[0] : b;
          if (t.emulation != 1 && first != 'P' && first != 'R') {
            const int32_t n = t.collectOscRun(d, i, end);
            if (n > 0) {
              i += n;
              continue;
            }
          }
          break;
        }
        case kStateDcsData: {
          const int32_t n = t.collectDcsRun(d, i, end);
          if (n > 0) {
            i += n;
            continue;
          }
          break;
        }
        case kStateApcString: {
          if (!t.apcBuffer.overflow) {
            const int32_t n = Parser::collectApcString(t, d, i, end);
            if (n > 0) {
              i += n;
              continue;
            }
          }
          break;
        }
        case kStateVt52Ground:
          if (!t.utf8InSequence() && isPrintable(b)) {
            printHinted(t, b, 0);
            ++i;
            continue;
          }
          break;
        default: break;
      }
      Parser::step(t, b, 0);
      ++i;
      if (stopAfterStep()) return i;
    }
    return i;
  }
};

template <bool kFast, bool kTop>
int32_t runLoop(Terminal& t, const uint8_t* d, int32_t length, uint8_t* syncEnded, bool& stopped) {
  StateLoop<kFast, kTop> loop(t, d, length, syncEnded);
  const int32_t n = loop.run();
  stopped = loop.stopped;
  return n;
}

int32_t feedEachByte(Terminal& t, const uint8_t* d, int32_t length) {
  for (int32_t i = 0; i < length; ++i) Parser::step(t, d[i], 0);
  t.flushPendingDamage();
  return length;
}

bool inStringState(int32_t state) {
  return (state >= kStateOscString && state <= kStateApcEscape) ||
         (state >= kStatePmString && state <= kStateSosEscape);
}

bool inEscapeLikeState(int32_t state) {
  return (state >= kStateEscape && state <= kStateOscString) || state == kStateDcsParam ||
         state == kStateEscapePercent;
}

// The length of the raw run a passthrough payload decodes at once.
int32_t passthroughRun(const Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  const uint8_t first = d[position];
  if (first == kEsc || inEscapeLikeState(t.sequence.parserState) || position + 1 == end) return 1;
  const bool singleByte = isSingleByteCharsetKind(t.sequence.legacyDecoder.kind());
  const bool shifted = t.sequence.parserState == kStateGround && (t.singleShift != 0 || t.rightLockingShift != 0);
  const int32_t limit = std::min(end, position + kPassthroughRunMax);
  int32_t i = position + 1;
  while (i < limit) {
    const uint8_t b = d[i];
    if (b == kEsc) break;
    if (singleByte && ((b >= 0x80 && b <= 0x9F) || (shifted && b >= 0xA0))) break;
    if (!singleByte && b == 0x9C) break;
    ++i;
  }
  return i - position;
}

}  // namespace

void Parser::step(Terminal& t, uint8_t byte, int hint) {
  executeC1(t, byte);
  // The step flushed the damage before the byte; a character printed with
  // more output to come keeps what it added pending.
  if (hint == 0) t.flushPendingRowDamage();
}

void Parser::endPromptZone(Terminal& t) {
  Cell& pen = t.activeCursor->pen;
  pen.underlineColor = static_cast<uint16_t>(pen.underlineColor & ~CellBits::SemanticZoneMask);
  t.promptZonePending = 0;
  t.promptZonePendingFlag = 0;
  t.atPrompt = 0;
}

namespace {

// The bytes the escape state may pass over before its final: controls,
// intermediates, DEL and 8-bit bytes (UTF-8 encoded C1 controls are dropped
// there).
bool escapePassesOver(uint8_t b) { return (b < 0x30 && b != kEsc) || b >= 0x7F; }

// Whether the byte at `k` is reached from an ESC, or from the start of the
// chunk (the chunk before may have ended in one), over bytes the escape
// state passes over only.
bool reachedFromEscape(const uint8_t* d, int32_t k) {
  int32_t j = k - 1;
  while (j >= 0 && escapePassesOver(d[j])) --j;
  return j < 0 || d[j] == kEsc;
}

// Whether the chunk may hold CCH in its 7-bit form (ESC T) or a coding
// selection (ESC %): an ESC, or the start of the chunk, then bytes the escape
// state passes over, among them "%" or followed by "T". A "T" or "%" anywhere
// else is text. Text holds far fewer of them than a dense chunk holds
// sequences, so each is looked at from where it stands, backwards.
bool mayHoldCancelOrCodingEscape(const uint8_t* d, int32_t length) {
  if (std::memchr(d, kEsc, static_cast<size_t>(length)) == nullptr) {
    // Plain text: only the start of the chunk can lead anywhere.
    int32_t i = 0;
    while (i < length && escapePassesOver(d[i])) {
      if (d[i] == '%') return true;
      ++i;
    }
    return i < length && d[i] == 'T';
  }
  // Each look back stops at a byte not passed over, at the latest the "T"
  // before: the chunk is walked about once.
  int32_t i = 0;
  while (i < length) {
    const void* found = std::memchr(d + i, 'T', static_cast<size_t>(length - i));
    if (found == nullptr) break;
    const auto k = static_cast<int32_t>(static_cast<const uint8_t*>(found) - d);
    if (reachedFromEscape(d, k)) return true;
    i = k + 1;
  }
  // "%" is passed over itself: one not reached leaves the rest of its run of
  // passed-over bytes unreached too, so the search resumes after that run.
  i = 0;
  while (i < length) {
    const void* found = std::memchr(d + i, '%', static_cast<size_t>(length - i));
    if (found == nullptr) break;
    const auto k = static_cast<int32_t>(static_cast<const uint8_t*>(found) - d);
    if (reachedFromEscape(d, k)) return true;
    i = k + 1;
    while (i < length && escapePassesOver(d[i])) ++i;
  }
  return false;
}

}  // namespace

int32_t Parser::fastPrefixEnd(const uint8_t* d, int32_t length) noexcept {
  if (d == nullptr || length <= 0) return 0;
  // The fast writers keep no record for CCH, so a chunk that may cancel a
  // character takes the general loop whole; so does one that may select
  // another coding.
  if (mayHoldCancelOrCodingEscape(d, length)) return 0;
  if (std::memchr(d, 0x94, static_cast<size_t>(length))) return 0;
  for (int32_t i = length - 1; i >= 0; --i) {
    const uint8_t b = d[i];
    if (b == '\n') return i;
    if (b == '[' && i >= 1 && d[i - 1] == kEsc) {
      const int32_t start = i + 1;
      const int32_t n = countPrintableRun(d + start, std::min(length - start, kMaxLookedParameters + 1),
                                          kCsiParameterMax);
      const int32_t finalAt = start + n;
      if (n <= kMaxLookedParameters && finalAt < length && isFinal(d[finalAt])) return finalAt;
    }
  }
  return 0;
}

int32_t Parser::collectCsiParameters(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  int32_t i = position;
  if (i >= end) return 0;
  if (t.sequence.csiIntermediate != 0 && d[i] >= 0x30 && d[i] <= 0x3B) t.sequence.csiPrivateMarker = kCsiMarkerInvalid;
  if (!t.sequence.csiOverflow) {
    // The count and the default mask live in registers for the whole run:
    // every store through the terminal would otherwise make the compiler
    // reread them (the byte pointer may alias anything).
    int32_t count = t.sequence.csiParamCount;
    uint32_t defaults = t.sequence.csiDefaultMask;
    int32_t* params = t.sequence.csiParams;
    uint8_t* subFlags = t.sequence.csiSubParamFlags;
    bool overflow = false;
    while (i < end) {
      uint32_t b = d[i];
      if (b - '0' <= 9u) {
        if (count == 0) count = 1;
        const int32_t k = count - 1;
        defaults &= ~(uint32_t{1} << k);
        int32_t v = params[k];
        while (true) {
          const auto digit = static_cast<int32_t>(b - '0');
          // Below 9999 another digit cannot pass the cap.
          v = v < 9999 || v <= (kCsiParamMax - digit) / 10 ? v * 10 + digit : kCsiParamMax;
          if (++i == end) break;
          b = d[i];
          if (b - '0' > 9u) break;
        }
        params[k] = v;
        // The byte after a number is no digit: straight to the separator test.
        if (i == end) break;
      }
      if (b == ';' || b == ':') {
        if (count > kMaxParams - 1) {
          overflow = true;
          ++i;
          break;
        }
        count = count == 0 ? 2 : count + 1;
        params[count - 1] = 0;
        subFlags[count - 1] = b == ':' ? 1 : 0;
        ++i;
      } else {
        break;
      }
    }
    t.sequence.csiParamCount = count;
    t.sequence.csiDefaultMask = defaults;
    if (!overflow) return i - position;
    t.sequence.csiOverflow = 1;
  }
  // Past thirty parameters the rest of the run is taken without effect.
  while (i < end && d[i] >= 0x30 && d[i] <= 0x3B) ++i;
  return i - position;
}

int32_t Parser::feedControlAware(Terminal& t, const uint8_t* d, int32_t length, uint8_t* syncEnded) {
  if (syncEnded) *syncEnded = 0;
  if (d == nullptr || length <= 0) return 0;
  if (simpleEmulation(t)) return feedEachByte(t, d, length);
  if (controlModeActive(t)) {
    // The control-mode reader takes each byte, with the stops of program
    // output.
    bool syncWas = t.modes.synchronizedOutput != 0;
    for (int32_t i = 0; i < length; ++i) {
      t.controlModeParser.feedByte(d[i], t);
      const bool syncNow = t.modes.synchronizedOutput != 0;
      const bool syncStop = syncWas && !syncNow;
      syncWas = syncNow;
      if (syncStop || t.replies.replyLength > kReplyDrainThreshold) {
        if (syncStop && syncEnded) *syncEnded = 1;
        if (i + 1 < length) t.flushPendingDamage();
        return i + 1;
      }
    }
    return length;
  }
  bool stopped = false;
  const int32_t n = runLoop<false, true>(t, d, length, syncEnded, stopped);
  if (n < length) t.flushPendingDamage();
  return n;
}

int32_t Parser::feed(Terminal& t, const uint8_t* d, int32_t length, uint8_t* syncEnded) {
  if (syncEnded) *syncEnded = 0;
  if (d == nullptr || length <= 0) return 0;
  if (controlModeActive(t) || simpleEmulation(t) || t.replies.replyLength > kReplyDrainThreshold) {
    return feedControlAware(t, d, length, syncEnded);
  }
  const int32_t prefixEnd = fastPrefixEnd(d, length);
  if (prefixEnd == 0) return feedControlAware(t, d, length, syncEnded);
  bool stopped = false;
  const int32_t n = runLoop<true, true>(t, d, prefixEnd + 1, syncEnded, stopped);
  if (stopped || n < prefixEnd + 1) {
    if (n < length) t.flushPendingDamage();
    return n;
  }
  if (n == length) return n;
  if (t.replies.replyLength > kReplyDrainThreshold) {
    t.flushPendingDamage();
    return n;
  }
  return n + feedControlAware(t, d + n, length - n, syncEnded);
}

int32_t Parser::feedNested(Terminal& t, const uint8_t* d, int32_t length) {
  if (d == nullptr || length <= 0) return 0;
  if (simpleEmulation(t)) return feedEachByte(t, d, length);
  int32_t n = 0;
  if (controlModeActive(t)) {
    t.controlModeParser.feed(d, static_cast<size_t>(length), t);
    n = length;
  } else {
    bool stopped = false;
    n = runLoop<false, false>(t, d, length, nullptr, stopped);
  }
  t.flushPendingDamage();
  return n;
}

int32_t Parser::feedNestedFast(Terminal& t, const uint8_t* d, int32_t length) {
  if (d == nullptr || length <= 0) return 0;
  if (controlModeActive(t) || simpleEmulation(t)) return feedNested(t, d, length);
  const int32_t prefixEnd = fastPrefixEnd(d, length);
  if (prefixEnd == 0) return feedNested(t, d, length);
  bool stopped = false;
  int32_t n = runLoop<true, false>(t, d, prefixEnd + 1, nullptr, stopped);
  if (!stopped && n == prefixEnd + 1 && n < length) n += feedNested(t, d + n, length - n);
  t.flushPendingDamage();
  return n;
}

int32_t Parser::feedPassthrough(Terminal& t, const uint8_t* d, int32_t length) {
  if (d == nullptr || length <= 0) return 0;
  // A payload may carry another passthrough; the depth stays bounded.
  if (t.tmuxPassthroughDepth >= kMaxPassthroughDepth) return 0;
  ++t.tmuxPassthroughDepth;
  int32_t position = 0;
  uint8_t decoded[kLegacyDecodeCapacity];
  while (position < length) {
    if (t.printer.printerMode == PrinterMode::controller && !controlModeActive(t)) {
      position += t.printerControllerInput(d + position, length - position);
      continue;
    }
    if (t.sequence.legacyDecoder.kind() == 0) {
      const uint8_t saved = t.sequence.transcodedInput;
      t.sequence.transcodedInput = 1;
      const int32_t n = feedNestedFast(t, d + position, length - position);
      t.sequence.transcodedInput = saved;
      position += n;
      // Only a payload that switched a decoder on goes on here.
      if (n == 0 || t.sequence.legacyDecoder.kind() == 0) break;
      continue;
    }
    const uint8_t b = d[position];
    if (isSingleByteCharsetKind(t.sequence.legacyDecoder.kind())) {
      const bool shifted = t.sequence.parserState == kStateGround && (t.singleShift != 0 || t.rightLockingShift != 0);
      if ((b >= 0x80 && b <= 0x9F) || (b >= 0xA0 && shifted)) {
        step(t, b, 0);
        ++position;
        continue;
      }
    } else if (b == 0x9C && inStringState(t.sequence.parserState)) {
      step(t, b, 0);
      ++position;
      continue;
    }
    const int32_t run = passthroughRun(t, d, position, length);
    int32_t consumed = 0;
    const int32_t produced = t.sequence.legacyDecoder.decode(d + position, run, decoded, &consumed);
    if (consumed == 0) break;
    position += consumed;
    const uint8_t saved = t.sequence.transcodedInput;
    t.sequence.transcodedInput = 1;
    (void)feedNestedFast(t, decoded, produced);
    t.sequence.transcodedInput = saved;
  }
  --t.tmuxPassthroughDepth;
  return position;
}

}  // namespace talvenrik
