// A binding's region stream: the history lines that changed or were added
// since its last update, the screen region when it moved, and the stretches
// of history the client asked for, as small patches or as chunks carried by
// bulk transfers; restarted with a RegionReset when the numbering restarts.

#include <algorithm>

#include "core/byte_codec.h"
#include "protocol/attachment.h"
#include "terminal/codec/screen_checkpoint.h"

namespace talvenrik {

namespace {

// The 12 bytes taken off are a 32-bit epoch and a 64-bit line, which each patch writes ahead of
// its body.
constexpr uint64_t kPatchBodyLimit = 65523;  // 65535 less the epoch and line

// Counts seven bits per byte: 0 and 127 take one byte, 128 and 300 take two.
uint64_t leb128Length(uint64_t value) {
  uint64_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// What a chunk adds to the pacer's estimate: its header frame without the body. Pane number 5
// gives 22 bytes, number 200 gives 23.
uint64_t chunkHeaderFrameBytes(uint32_t number) { return 21 + leb128Length(number); }

std::vector<uint8_t> chunkHeader(uint32_t transferId, uint32_t epoch, uint64_t line, uint16_t count,
                                 uint8_t direction) {
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  putRegionTransfer(writer, {transferId, epoch, line, count, direction});
  return payload;
}

}  // namespace

// Region data yields to the pane's own state: nothing is due until the current frame generation
// and status have gone out and no state transfer is queued.
bool Attachment::regionUpdateDue(const PaneBinding& bound) const {
  if (bound.pane == nullptr || historyLinesWanted == 0 || bound.subscription != 0 || bound.needsPaneState ||
      bound.refreshNeeded) {
    return false;
  }
  const PaneState& pane = *bound.pane;
  // Without client state this counts as generation 0, so a pane that has produced a frame keeps
  // its region waiting.
  const uint64_t sent = bound.clientState != nullptr ? bound.clientState->sentGeneration : 0;
  if (sent < pane.frameGeneration || paneStatusChanged(bound)) return false;
  const RegionSource& source = pane.region;
  // Under another epoch the line numbers do not compare; restartRegionStream brings the two epochs
  // together.
  if (bound.regionEpoch != source.epoch) return false;
  if (bound.stateTransfer.set && queue.hasBulkTransfer(bound.stateTransfer.id)) return false;
  // History that grew or changed is due as much as a moved screen: a
  // history ending in a whole line has no screen identity at all, and its
  // new lines would otherwise wait for the next wrapped one.
  if (bound.linesThrough < source.endLine || bound.journalSerialSent < source.journalSerial) return true;
  const ScreenIdentity& screen = source.screen;
  const ScreenIdentity& held = bound.screenSent;
  // A screen that vanished needs an update just while history has not covered its line: held at
  // 120 it is due with endLine 120, but not with 121.
  if (screen.present != held.present) return screen.present || held.top >= source.endLine;
  return screen.present && (screen.top != held.top || screen.second != held.second || screen.third != held.third);
}

// Gathers what is owed without touching the binding's marks; sendRegionUpdate commits them. An
// update the pacer refuses can therefore be thrown away and built again, though transfers
// abandoned on the way stay abandoned.
RegionUpdate Attachment::buildRegionUpdate(PaneBinding& bound) {
  RegionUpdate update;
  update.screen = bound.screenSent;
  if (bound.pane == nullptr) return update;
  PaneState& pane = *bound.pane;
  RegionSource& source = pane.region;
  // Taking the larger value keeps the mark from moving backwards.
  update.linesThrough = std::max(bound.linesThrough, source.endLine);
  if (historyLinesWanted == 0 || pane.terminal == nullptr) return update;
  Terminal& terminal = *pane.terminal;

  uint64_t firstWanted = 0;
  if (clientFacts.visibility != 0) {
    // With a nonzero visibility, older lines are left out: endLine 1000 and 40 rows start at 960.
    firstWanted = clientFacts.rows < source.endLine ? source.endLine - clientFacts.rows : 0;
  }
  std::vector<LineRange> ranges;
  if (bound.journalSerialSent < source.journalSerial) {
    // Changed lines are looked for below this point; those past it go out whole in the range of
    // new lines, so none is sent twice. Stopping at the first entry beyond it relies on a journal
    // sorted by line.
    const uint64_t stop = std::min(bound.linesThrough, source.endLine);
    for (const LineIndexEntry& entry : source.journal) {
      if (entry.line >= stop) break;
      if (entry.generation <= bound.journalSerialSent || entry.line < firstWanted) continue;
      // Neighbouring lines join into one range: 10, 11 and 14 become 10 to 12 and 14 to 15, ends
      // exclusive.
      if (!ranges.empty() && ranges.back().end == entry.line) {
        ++ranges.back().end;
      } else {
        ranges.push_back({entry.line, entry.line + 1});
      }
    }
  }
  if (bound.linesThrough < source.endLine) {
    // When firstLine lies at or past endLine this range comes out empty or reversed, and the loop
    // below skips it.
    ranges.push_back({std::max({bound.linesThrough, source.firstLine, firstWanted}), source.endLine});
  }

  bool abandoned = false;
  // Runs at most once per build, however many ranges need chunks, and does nothing while transfers
  // are already being abandoned.
  const auto abandonOnce = [&] {
    if (!abandoned && !abandoningTransfers) abandonQueuedTransfers();
    abandoned = true;
  };
  for (const LineRange& range : ranges) {
    if (range.start >= range.end) continue;
    std::vector<uint8_t> patch;
    ByteWriter head{patch};
    head.putU32(source.epoch);
    head.putU64(range.start);
    const uint64_t fitted =
        ScreenCheckpoint::encodeRegion(source.cache, terminal, range.start, range.end, kRegionUpwards, kPatchBodyLimit,
                                       patch);
    // A patch counts just when it holds the entire range. A partial one is discarded, and the
    // range is encoded again from its start as chunks.
    if (fitted == range.end - range.start) {
      update.frameBytes += frameSize(bound.number, patch.size());
      update.lines += fitted;
      update.patches.push_back(std::move(patch));
      continue;
    }
    abandonOnce();
    for (uint64_t p = range.start; p < range.end && sendConfig.regionChunkLines != 0;) {
      const uint64_t to = std::min(p + sendConfig.regionChunkLines, range.end);
      std::vector<uint8_t> body;
      const uint64_t count = ScreenCheckpoint::encodeRegion(source.cache, terminal, p, to, kRegionUpwards,
                                                            sendConfig.regionChunkBytes, body);
      if (count == 0) break;
      update.chunks.push_back({p, static_cast<uint16_t>(count), 0, std::move(body), false});
      update.frameBytes += chunkHeaderFrameBytes(bound.number);
      update.lines += count;
      p += count;
    }
  }

  const ScreenIdentity& screen = source.screen;
  const ScreenIdentity& held = bound.screenSent;
  // With an equal identity on both sides there is nothing to add. Two absent screens pass this
  // test but match neither branch below.
  if (screen.present && held.present && screen.top == held.top && screen.second == held.second &&
      screen.third == held.third) {
    return update;
  }
  // A screen that vanished before history reached its line is still reported, at endLine, so that
  // the client can replace what it holds.
  if (screen.present || (held.present && held.top >= source.endLine)) {
    const uint64_t line = screen.present ? screen.top : source.endLine;
    std::vector<uint8_t> patch;
    ByteWriter head{patch};
    head.putU32(source.epoch);
    head.putU64(line);
    if (ScreenCheckpoint::encodeRegionUpdate(source.cache, terminal, kPatchBodyLimit, patch)) {
      update.frameBytes += frameSize(bound.number, patch.size());
      update.patches.push_back(std::move(patch));
      // The new identity is taken over just when an encoding succeeded. If both the patch and the
      // chunk fail, the old one stays and the update remains due.
      update.screen = screen;
    } else {
      abandonOnce();
      std::vector<uint8_t> body;
      if (ScreenCheckpoint::encodeRegionUpdate(source.cache, terminal, sendConfig.regionChunkBytes, body)) {
        update.chunks.push_back({line, 1, 0, std::move(body), true});
        update.frameBytes += chunkHeaderFrameBytes(bound.number);
        update.screen = screen;
      }
    }
  } else if (held.present) {
    // History has passed the held line by now, so forgetting the identity is enough and no patch
    // is needed.
    update.screen.present = false;
  }
  return update;
}

void Attachment::sendRegionUpdate(PaneBinding& bound, RegionUpdate& update) {
  const bool screenMoved = !(update.screen == bound.screenSent);
  const bool finalChunk =
      std::any_of(update.chunks.begin(), update.chunks.end(), [](const RegionUpdate::Chunk& c) { return c.final; });
  // A queued screen chunk is superseded by the newer screen and is cancelled before the new one is
  // queued; otherwise the client could receive an outdated screen.
  if (screenMoved || finalChunk) {
    if (bound.pendingScreenChunk.set) (void)cancelTransfer(bound.pendingScreenChunk.id);
    bound.pendingScreenChunk = {};
    if (screenMoved) ++screenUpdatesSent;
  }
  for (const std::vector<uint8_t>& patch : update.patches) {
    const uint64_t size = frameSize(bound.number, patch.size());
    budgetAllows(size);
    (void)queue.pushFrame(kind(FrameKind::RegionPatch), bound.number, patch.data(), patch.size(), 0);
    regionBytesSent += size;
  }
  for (RegionUpdate::Chunk& chunk : update.chunks) {
    // This id is written into the header and also recorded below, which is how later code finds
    // the transfer to cancel it.
    const uint32_t id = queue.nextSequence();
    const std::vector<uint8_t> header = chunkHeader(id, bound.regionEpoch, chunk.firstLine, chunk.lineCount, 0);
    // The body's size has to be read here, since the push below moves the bytes away.
    regionBytesSent += frameSize(bound.number, header.size()) + chunk.bytes.size();
    if (!queue.pushSequencedFrame(kind(FrameKind::RegionChunk), bound.number, header.data(), header.size(),
                                  std::move(chunk.bytes), 2, 0, 0)) {
      continue;
    }
    // The screen chunk has its own field because a later screen replaces it, while history chunks
    // stay wanted side by side.
    if (chunk.final) {
      bound.pendingScreenChunk = {id, true};
    } else {
      bound.regionChunkIds.push_back(id);
    }
  }
  regionLinesSent += update.lines;
  bound.linesThrough = update.linesThrough;
  bound.screenSent = update.screen;
  // The serial is read afresh from the pane, not from the update, so build and send must run back
  // to back, as serveRegionUpdate does. A journal change in between would count as sent.
  if (bound.pane != nullptr) bound.journalSerialSent = bound.pane->region.journalSerial;
}

// Returns a copy, so the caller may cancel transfers and clear the binding's records while walking
// it.
std::vector<uint32_t> collectRegionTransferIds(const PaneBinding& bound) {
  std::vector<uint32_t> ids = bound.regionChunkIds;
  if (bound.pendingScreenChunk.set) ids.push_back(bound.pendingScreenChunk.id);
  for (const HistorySlot& slot : bound.historySlots) {
    if (slot.valid) ids.push_back(slot.transferId);
  }
  return ids;
}

// Ends all that was sent under the old numbering, then announces the new one. The cancels come
// before the RegionReset, so old chunks do not follow it in the queue, and the marks are then set
// as if the client held nothing past resetLine.
void Attachment::restartRegionStream(PaneBinding& bound) {
  if (bound.pane == nullptr) return;
  const RegionSource& source = bound.pane->region;
  for (const uint32_t id : collectRegionTransferIds(bound)) (void)cancelTransfer(id);
  bound.regionChunkIds.clear();
  bound.pendingScreenChunk = {};
  bound.historySlots = {};
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putU32(source.epoch);
  writer.putU64(source.resetLine);
  writer.putU64(source.endLine);
  (void)sendFrame(kind(FrameKind::RegionReset), bound.number, payload);
  ++regionResets;
  bound.regionEpoch = source.epoch;
  // The next update starts here: a reset at 300 with endLine 450 leaves 150 lines owed, before any
  // limit by visibility or by the first line kept.
  bound.linesThrough = source.resetLine;
  bound.linesThroughAtReset = source.resetLine;
  // Earlier journal changes are settled, as lines from resetLine on go out afresh.
  bound.journalSerialSent = source.journalSerial;
  for (auto& list : bound.historyWanted.lists) list.clear();
  bound.screenSent.present = false;
}

// Turns wanted ranges into chunks, at most one queued transfer for each of the three lists. The
// first two are served from their lowest line, the third from its newest.
void Attachment::serveHistoryRanges(PaneBinding& bound) {
  if (bound.pane == nullptr || bound.needsPaneState || bound.subscription == 2) return;
  PaneState& pane = *bound.pane;
  if (pane.terminal == nullptr) return;
  const RegionSource& source = pane.region;
  for (uint8_t side = 0; side < 3; ++side) {
    if (side == 2 && bound.subscription == 1) break;
    auto& list = bound.historyWanted.lists[side];
    HistorySlot& slot = bound.historySlots[side];
    if (slot.valid && slot.joined && !queue.hasBulkTransfer(slot.transferId)) {
      // A kept fetch has gone out: its lines were joined back only to be
      // owed while on their way, not to be sent a second time.
      bound.historyWanted.remove(slot.firstLine, slot.endLine);
      slot.joined = false;
    }
    if (list.empty()) continue;
    // Returning, not continuing, is right here: the epoch applies to the whole binding, so no
    // other list could be served either.
    if (bound.regionEpoch != source.epoch) return;
    // The range stays in its list in these cases, so a later call can take it up again.
    if ((bound.stateTransfer.set && queue.hasBulkTransfer(bound.stateTransfer.id)) ||
        (slot.valid && queue.hasBulkTransfer(slot.transferId)) || queue.specialBytes() >= sendConfig.regionQueueCap ||
        sendConfig.regionChunkLines == 0) {
      continue;
    }
    LineRange taken;
    if (side == 2) {
      const LineRange last = list.back();
      // From 800 to 1000 with 64 lines per chunk, the third list takes 936 to 1000, where the
      // others take 800 to 864.
      taken = {last.end - std::min<uint64_t>(last.end - last.start, sendConfig.regionChunkLines), last.end};
    } else {
      const LineRange first = list.front();
      taken = {first.start, first.start + std::min<uint64_t>(first.end - first.start, sendConfig.regionChunkLines)};
    }
    const LineRange clipped{std::max(taken.start, source.firstLine), std::min(taken.end, source.endLine)};
    // Lines outside the history kept can no longer be sent. Removing them stops such a range from
    // holding up the rest of its list.
    if (clipped.start >= clipped.end) {
      bound.historyWanted.remove(taken.start, taken.end);
      continue;
    }
    if (!abandoningTransfers) abandonQueuedTransfers();
    // The subtraction cannot wrap, because a full queue was turned away above. With a cap of 1000,
    // 700 bytes queued and chunks of 500, the limit is 300.
    const uint64_t limit = std::min(sendConfig.regionChunkBytes, sendConfig.regionQueueCap - queue.specialBytes());
    std::vector<uint8_t> body;
    const uint8_t direction = side == 2 ? kRegionDownwards : kRegionUpwards;
    const uint64_t n =
        ScreenCheckpoint::encodeRegion(pane.region.cache, *pane.terminal, clipped.start, clipped.end, direction, limit,
                                       body);
    if (n == 0) {
      // Nothing fitting under the full chunk limit means waiting will not help, so the range is
      // given up. Under a limit reduced by queued bytes it stays wanted.
      if (limit == sendConfig.regionChunkBytes) bound.historyWanted.remove(taken.start, taken.end);
      continue;
    }
    const uint32_t id = queue.nextSequence();
    // A chunk encoded downwards names its last line: for 936 to 1000 that is 999.
    const uint64_t line = side == 2 ? clipped.end - 1 : clipped.start;
    const std::vector<uint8_t> header = chunkHeader(id, bound.regionEpoch, line, static_cast<uint16_t>(n), direction);
    const uint64_t bodyBytes = body.size();
    if (!queue.pushSequencedFrame(kind(FrameKind::RegionChunk), bound.number, header.data(), header.size(),
                                  std::move(body), static_cast<uint8_t>(2 + side), 0, 0)) {
      continue;
    }
    regionLinesSent += n;
    regionBytesSent += frameSize(bound.number, header.size()) + bodyBytes;
    // The encoder may stop early. If 40 lines of 936 to 1000 fit downwards, 960 to 1000 is sent
    // and 936 to 960 stays wanted.
    const LineRange sent = side == 2 ? LineRange{clipped.end - n, clipped.end} : LineRange{clipped.start, clipped.start + n};
    bound.historySlots[side] = {id, sent.start, sent.end, true};
    bound.historyWanted.remove(sent.start, sent.end);
    // The parts cut off by clipping are removed as well, since they lie outside the history kept.
    if (taken.start < clipped.start) bound.historyWanted.remove(taken.start, clipped.start);
    if (clipped.end < taken.end) bound.historyWanted.remove(clipped.end, taken.end);
    ++historyServed;
  }
}

// The marks move just after the pacer agrees, so a refused update is still due at the next call
// and is built again from the newer state.
void Attachment::serveRegionUpdate(PaneBinding& bound, uint64_t now) {
  if (!regionUpdateDue(bound)) return;
  RegionUpdate update = buildRegionUpdate(bound);
  if (!pacer.allows(update.frameBytes, now, pacedBytes())) return;
  sendRegionUpdate(bound, update);
}

}  // namespace talvenrik
