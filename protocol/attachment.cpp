/*
 * Serves the host's end of one client attachment: each frame passes the state, direction, role and
 * transport checks of dispatchFrame, then goes by its kind to one handler. Handlers decode the
 * whole payload before acting on it; a malformed one ends in fail with a farewell code, while a
 * well-formed one that no longer applies is mostly dropped. Input that arrives behind unserved
 * calls is copied aside, and replayHeldInput sends it through the same checks once the calls are
 * gone. Pane references count from 1 and index the shared array of pane bindings. Once the state
 * is Closing, further frames are ignored.
 */
#include "protocol/attachment.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "core/sha256.h"
#include "core/text_helpers.h"
#include "core/utf8.h"
#include "protocol/greeting/client_facts.h"
#include "protocol/clipboard/clipboard_items.h"

namespace talvenrik {

namespace {

constexpr uint8_t kUnbound = codeOf(FarewellCode::UnboundPane);

// The kinds a client may send while a person has not yet admitted it.
constexpr bool allowedAwaitingConsent(uint8_t k) { return (k >= 3 && k <= 6) || k == kind(FrameKind::Farewell); }

constexpr uint64_t kMaxRichTextTotal = 0x80000;
constexpr uint64_t kMaxClipboardChunk = 65486;
// 4 MiB (4 * 1048576 = 4194304 bytes), the bound given to the item decoder for a complete answer,
// not for one chunk.
constexpr uint64_t kClipboardAnswerBound = 4u << 20;
constexpr uint64_t kMaxNativeDrags = 256;
// The two bounds together admit each value of a signed and of an unsigned 32-bit integer, so
// coordinates must be compared as 64-bit.
constexpr int64_t kLowestCoordinate = -2147483648LL;
constexpr int64_t kHighestCoordinate = 4294967295LL;

// Media types compare up to their parameters and without regard to ASCII case.
ByteReader readerOf(const AttachmentFrame& frame) { return ByteReader({frame.payload, frame.length}); }

}  // namespace

// The buffer is let go together with its capacity and counters, so that no later frame can be
// measured against a buffer that is gone.
void FrameAssembler::reset() {
  payload.reset();
  capacity = 0;
  received = 0;
  inPayload = 0;
}

Attachment::Attachment(const AttachmentSettings& givenSettings, HostDescription givenHost, AttachmentHooks givenHooks,
                       uint32_t givenClientId)
    : sendConfig(givenSettings), host(std::move(givenHost)), hooks(std::move(givenHooks)), clientId(givenClientId) {
  // Read from the member, since the parameter was moved from in the initializer list.
  grantedTarget.hostName = host.hostName;
}

// Without a record in the attachment table the fallback identity stands in, so focus claims and
// viewer entries can be keyed in both cases.
U128 Attachment::attachmentIdentity() const {
  return attachmentRecord != nullptr ? attachmentRecord->identity : fallbackIdentity;
}

// A client kind of 0 counts as not stated, and isAgent then decides.
uint8_t Attachment::effectiveKind() const { return clientKind != 0 ? clientKind : isAgent; }

// Numbers start at 1; one that namesBinding refuses gives null. A non-null result may still have
// no pane, so callers test both.
PaneBinding* Attachment::binding(uint32_t number) {
  return namesBinding(number) ? &paneBindings[number - 1] : nullptr;
}

void Attachment::dispatchFrame(const AttachmentFrame& frame, bool inDatagram, uint64_t now) {
  if (state == AttachmentState::Closing) return;
  // Set before the checks, so even a refused frame counts as received. Handlers that are not
  // passed a time read nowMicros, which makes this the clock for the whole dispatch.
  nowMicros = now;
  lastReceiveMicros = now;
  const uint8_t k = frame.kind;
  const bool fromHost = frameDirection(k) == FrameDirection::HostToClient;
  // This test comes first, so that before consent each other kind gets NotPermitted, whatever the
  // later checks would have said of it.
  if (state == AttachmentState::AwaitingConsent || state == AttachmentState::ConsentAsked) {
    if (!allowedAwaitingConsent(k)) return fail(codeOf(FarewellCode::NotPermitted), "consent has not admitted this attachment");
  } else if (state == AttachmentState::Attached && attachmentTable != nullptr && attachmentRecord != nullptr &&
             (attachmentRecord->linkState != AttachmentRecord::LinkState::Live ||
              attachmentRecord->liveSerial != connectionSerial)) {
    return failSuperseded();
  }
  if (fromHost) return fail(kMalformedFarewell, "a host-to-client frame from the client");
  if (state == AttachmentState::New && k != kind(FrameKind::Greet) && k != kind(FrameKind::Farewell)) {
    return fail(kMalformedFarewell, "a frame before Greet");
  }
  if (!roleMaySend(k, role)) {
    if (k != kind(FrameKind::Viewport)) return fail(kMalformedFarewell, "a frame the granted role may not send");
    return fail(kMalformedFarewell, effectiveKind() == static_cast<uint8_t>(ClientKind::Agent)
                                ? "a Viewport from an agent, which has no viewport of a pane; it sets a size by the "
                                  "call pane.overrideGeometry"
                                : "a Viewport from a client that may not drive");
  }
  // Reached only by a frame that passed the checks above, so one they refuse does not retire the
  // previous secret. The serial comparison limits this to the connection for which the secret was
  // rotated.
  if (state == AttachmentState::Attached && !firstFrameSeen) {
    firstFrameSeen = true;
    // The client that resumed spoke: the secret it replaced is no longer one
    // a duplicate could be told apart by.
    if (attachmentRecord != nullptr && attachmentRecord->rotationPending &&
        attachmentRecord->rotatedForSerial == connectionSerial) {
      attachmentRecord->hasPreviousSecret = false;
      attachmentRecord->rotationPending = false;
      attachmentRecord->previousSecret = {};
    }
  }
  if (inDatagram && k != kind(FrameKind::Probe) && k != kind(FrameKind::Echo)) {
    return fail(kMalformedFarewell, "a stream-only frame in a datagram");
  }
  // Input is held even with no call pending if older input still waits; otherwise the newer frame
  // would overtake it.
  if (isHeldInputKind(k) && !inDatagram && (!pendingCalls.empty() || !heldInput.empty())) {
    // The held bytes never exceed the maximum, so the subtraction cannot wrap; adding the frame's
    // length to the total could need a wider check.
    if (heldInput.size() >= kMaxHeldInputs || frame.length > kMaxHeldInputBytes - heldInputBytes) {
      return fail(codeOf(FarewellCode::TooLarge), "input held behind unserved calls past its bound");
    }
    // The frame only points at its payload, so the bytes are copied to outlive this call.
    heldInput.push_back({k, frame.paneReference, std::vector<uint8_t>(frame.payload, frame.payload + frame.length)});
    heldInputBytes += frame.length;
    return;
  }
  dispatchKind(frame, inDatagram);
}

// Does nothing while a call is pending. Entries go through dispatchFrame, not dispatchKind, so the
// state, the record and the role are judged as they are now, not as they were on arrival.
void Attachment::replayHeldInput() {
  if (!pendingCalls.empty() || heldInput.empty() || state == AttachmentState::Closing) return;
  // The list is emptied before the loop: dispatchFrame holds input whenever heldInput is not
  // empty, so entries left there would be held again instead of served. If a call becomes pending
  // midway, the rest are held anew in their order.
  std::vector<HeldInput> held = std::move(heldInput);
  heldInput.clear();
  heldInputBytes = 0;
  for (const HeldInput& entry : held) {
    // Replayed input carries the current nowMicros, not the time at which it first arrived.
    dispatchFrame({entry.kind, entry.paneReference, entry.payload.data(), entry.payload.size()}, false, nowMicros);
    if (state == AttachmentState::Closing) break;
  }
}

void Attachment::dispatchKind(const AttachmentFrame& frame, bool inDatagram) {
  switch (static_cast<FrameKind>(frame.kind)) {
    case FrameKind::Greet:
      return handleGreet(frame);
    case FrameKind::Facts:
      return handleFacts(frame);
    case FrameKind::Ack: {
      const Ack ack = decodeAck({frame.payload, frame.length});
      if (!ack.ok) return fail(kMalformedFarewell, "an unreadable Ack");
      return handleAck(ack, nowMicros);
    }
    case FrameKind::Probe: {
      ByteReader reader = readerOf(frame);
      const uint64_t value = reader.readU64();
      if (!reader.ok || reader.remaining() != 0) return fail(kMalformedFarewell, "an unreadable Probe");
      // Only the latest Probe is remembered: a second one overwrites the value, the time and the
      // transport of the first.
      clientProbeValue = value;
      clientProbePending = true;
      clientProbeAtMicros = nowMicros;
      clientProbeByDatagram = inDatagram;
      return;
    }
    case FrameKind::Echo:
      return handleEcho(frame);
    case FrameKind::BulkChunk:
      return handleBulkChunk(frame);
    case FrameKind::Farewell:
      return handleClientFarewell(frame);
    case FrameKind::TypographyFacts:
      return handleTypographyFacts(frame);
    case FrameKind::Call: {
      if (!isValidUtf8(frame.payload, frame.length)) return fail(kMalformedFarewell, "a Call that is not UTF-8");
      return handleCall(std::string(reinterpret_cast<const char*>(frame.payload), frame.length));
    }
    case FrameKind::Resync:
    case FrameKind::View:
    case FrameKind::HistoryWant:
    case FrameKind::ImageWant:
      return handlePaneMessage(frame);
    case FrameKind::KeyInput:
    case FrameKind::PointerInput:
    case FrameKind::PastePiece:
    case FrameKind::PasteAbort:
    case FrameKind::TextInput:
      return handleInput(frame, inDatagram, nowMicros);
    case FrameKind::Focus:
      return handleFocus(frame, inDatagram);
    case FrameKind::Viewport:
      return handleViewport(frame, inDatagram, nowMicros);
    case FrameKind::ClipboardAnswer:
      return handleClipboardAnswer(frame.paneReference, {frame.payload, frame.length});
    case FrameKind::RichTextMeasurement:
      return handleRichTextChunk(frame);
    case FrameKind::NativeDragInput:
      return handleNativeDrag(frame);
    default:
      return fail(kMalformedFarewell, "a frame the host does not accept");
  }
}

// Replaces the display facts as a whole, then recomputes what was derived from them for each bound
// pane.
void Attachment::handleFacts(const AttachmentFrame& frame) {
  const DecodedFacts decoded = decodeFacts({frame.payload, frame.length});
  if (!decoded.ok) return fail(kMalformedFarewell, "an unreadable Facts");
  // Compared before clientFacts is overwritten. Only a change between zero and non-zero counts: 1
  // to 2 does not move the mode, 0 to 2 does.
  const bool modeMoved = (clientFacts.visibility != 0) != (decoded.block.display.visibility != 0);
  clientFacts = decoded.block.display;
  if (modeMoved) {
    for (PaneBinding& each : paneBindings) {
      // A binding whose region epoch differs from its pane's is passed over.
      if (each.pane != nullptr && each.regionEpoch == each.pane->region.epoch) handleHistoryWant(each, true);
    }
  }
  hasClientPalettes = decoded.block.hasPalettes;
  if (hasClientPalettes != 0) {
    clientPalettes[0] = decoded.block.palettes[0];
    clientPalettes[1] = decoded.block.palettes[1];
  }
  greetedAtMicros = nowMicros;
  for (PaneBinding& each : paneBindings) {
    if (each.pane == nullptr) continue;
    // The claim depends on drivesPanes, which these facts may have changed without any new Focus
    // frame.
    noteFocusClaim(each);
    (void)noteViewer(*each.pane);
  }
}

// Our probe value is the time of sending, so the elapsed time less the client's hold is the round
// trip. An Echo that does not match the outstanding probe gives no sample.
void Attachment::handleEcho(const AttachmentFrame& frame) {
  ByteReader reader = readerOf(frame);
  const uint64_t value = reader.readU64();
  const uint32_t hold = reader.readU32();
  if (!reader.ok || reader.remaining() != 0) return fail(kMalformedFarewell, "an unreadable Echo");
  lastEchoMicros = nowMicros;
  if (probeOutstanding && value == probeValue) {
    probeOutstanding = false;
    // Both comparisons keep the unsigned subtractions from wrapping when the value lies ahead of
    // the clock or the hold exceeds the time elapsed.
    if (nowMicros >= value && nowMicros - value >= hold) {
      const uint64_t sample = nowMicros - value - hold;
      // A moving average with weight 1/8 for the new sample; the first sample is taken as it is.
      // With 80000 before and a sample of 40000: (40000 + 560000) / 8 = 75000.
      roundTripMicros = hasRoundTrip ? (sample + 7 * roundTripMicros) / 8 : sample;
      hasRoundTrip = true;
      roundTripAtMicros = nowMicros;
    }
  }
  // Any readable Echo disarms the stall, even one whose value did not match.
  stallArmed = false;
}

// Offers the chunk to the upload hook first, and only then looks for an active clipboard request
// with its transfer id. Chunks must come in sequence and fill the expected length exactly, the
// last one marked final.
void Attachment::handleBulkChunk(const AttachmentFrame& frame) {
  const ClientBulkChunk chunk = decodeBulkChunk({frame.payload, frame.length});
  if (!chunk.ok) return fail(kMalformedFarewell, "an unreadable client bulk chunk");
  if (hooks.creditedUpload) {
    // 1 means the hook took the chunk, 2 that it refused it; any other answer leaves the chunk to
    // the clipboard requests.
    const uint8_t answer = hooks.creditedUpload(chunk);
    if (answer == 1) return;
    if (answer == 2) return fail(kMalformedFarewell, "a client chunk refused by its credited upload");
  }
  ClipboardRequestSlot* slot = nullptr;
  for (ClipboardRequestSlot& each : clipboardSlots) {
    if (each.present && each.active && !each.done && each.transferId == chunk.transferId) {
      slot = &each;
      break;
    }
  }
  if (slot == nullptr) return fail(kMalformedFarewell, "a client bulk chunk without its clipboard request");
  // Checked again for each chunk, since the pane or the authority may have gone after the transfer
  // began. With no authority hook set, a bound pane is enough.
  const PaneBinding* bound = binding(slot->binding);
  if (bound == nullptr || bound->pane == nullptr ||
      (hooks.clipboardAuthority && !hooks.clipboardAuthority(slot->binding, slot->request))) {
    return fail(kMalformedFarewell, "clipboard request authority was withdrawn");
  }
  // An empty chunk is refused, so the final marker must travel with the last bytes. The received
  // count never passes the expected length, so the subtraction cannot wrap.
  if (chunk.sequence != slot->nextSequence || chunk.data.empty() || chunk.data.size() > kMaxClipboardChunk ||
      chunk.hasExtra || chunk.data.size() > slot->expectedLength - slot->received) {
    return fail(kMalformedFarewell, "an invalid clipboard answer chunk");
  }
  slot->answer.insert(slot->answer.end(), chunk.data.begin(), chunk.data.end());
  slot->received += chunk.data.size();
  ++slot->nextSequence;
  if (!chunk.final) {
    if (slot->received == slot->expectedLength) return fail(kMalformedFarewell, "clipboard bytes ended before their final marker");
    return;
  }
  if (slot->received != slot->expectedLength) return fail(kMalformedFarewell, "an incomplete final clipboard answer");
  const ClipboardRequest request = decodeClipboardRequest(slot->requestBytes);
  const DecodedClipboardItems items = decodeClipboardItems(slot->answer, kClipboardAnswerBound);
  // The digest of the final chunk covers the whole assembled answer, not that chunk's data.
  bool answers = request.ok && items.ok && sha256(slot->answer) == chunk.digest;
  if (answers) {
    const auto list = items.items.view();
    // Operation 1 needs exactly one item of the requested type; for any other operation no item
    // may carry data.
    if (request.operation == 1) {
      answers = list.size() == 1 && sameMediaType(list[0].type, request.type);
    } else {
      answers = std::none_of(list.begin(), list.end(), [](const ClipboardItem& item) { return !item.data.empty(); });
    }
  }
  if (!answers) return fail(kMalformedFarewell, "an invalid complete clipboard answer");
  slot->done = true;
  slot->ready = true;
}

// Closes without a reply. Ended removes the attachment's record and its viewer entries; any other
// code, an unreadable farewell included, detaches the record instead.
void Attachment::handleClientFarewell(const AttachmentFrame& frame) {
  const DecodedFarewell decoded = decodeFarewell({frame.payload, frame.length});
  const uint8_t code = decoded.ok ? decoded.farewell.code : kMalformedFarewell;
  farewellCode = code;
  farewellSent = true;
  state = AttachmentState::Closing;
  clearClipboardRequests();
  queue = OutboundQueue{};
  releaseBindings();
  if (code == codeOf(FarewellCode::Ended)) {
    const U128 identity = attachmentIdentity();
    for (const PaneBinding& each : paneBindings) {
      if (each.pane == nullptr) continue;
      auto& viewers = each.pane->viewers.viewers;
      std::erase_if(viewers, [&](const ViewerEntry& entry) { return entry.identity == identity; });
    }
  }
  if (attachmentTable != nullptr && attachmentRecord != nullptr) {
    // Copied before the record is removed or detached, so the table is not handed a reference into
    // the record it is changing.
    const U128 identity = attachmentRecord->identity;
    saveResumeCursors();
    if (code == codeOf(FarewellCode::Ended)) {
      attachmentTable->remove(identity);
    } else {
      attachmentTable->detachRecord(identity, connectionSerial, nowMicros);
    }
  }
}

void Attachment::handleTypographyFacts(const AttachmentFrame& frame) {
  const TypographyFacts facts = decodeTypographyFacts({frame.payload, frame.length});
  if (!facts.ok || !facts.isValid()) return fail(kMalformedFarewell, "an unreadable TypographyFacts");
  // Field by field: the record has no padding before its ok flag.
  if (typography != nullptr && std::memcmp(typography.get(), &facts, offsetof(TypographyFacts, ok)) == 0) return;
  // A new object replaces the old one rather than changing it, so whoever shares the old pointer
  // keeps consistent facts. The counter moves only when the facts differ.
  typography = std::make_shared<const TypographyFacts>(facts);
  ++typographyChanges;
}

// Resync, View, HistoryWant and ImageWant: read whole, checked against the
// bindings, then handed to the pane senders that serve them.
void Attachment::handlePaneMessage(const AttachmentFrame& frame) {
  // The first pass only validates, so a malformed frame changes no binding; the second reader
  // below takes the values.
  ByteReader reader = readerOf(frame);
  const char* text = nullptr;
  switch (static_cast<FrameKind>(frame.kind)) {
    case FrameKind::Resync: {
      text = "an unreadable Resync or one for an unbound pane";
      const uint8_t reason = reader.readU8();
      (void)reader.readU64();
      const uint64_t count = reader.readVarint();
      // Dividing the remaining bytes avoids an overflow in count * 8: 24 bytes allow at most 3
      // hashes. The limit also bounds the vector allocated in the second pass.
      if (reader.ok && (reason >= 5 || count > 1024 || count > reader.remaining() / 8)) reader.ok = false;
      for (uint64_t i = 0; reader.ok && i < count; ++i) (void)reader.readU64();
      break;
    }
    case FrameKind::View:
      text = "an unreadable View or one for an unbound pane";
      if (reader.readU8() >= 3) reader.ok = false;
      break;
    case FrameKind::HistoryWant:
      text = "an unreadable HistoryWant or one for an unbound pane";
      reader.ok = decodeHistoryWant({frame.payload, frame.length}).ok;
      // The decoder has judged the payload by itself, so the reader is moved to its end to pass
      // the common check for leftover bytes.
      reader.pos = reader.size;
      break;
    default:
      text = "an unreadable ImageWant or one for an unbound pane";
      (void)reader.readU64();
      (void)reader.readU64();
      break;
  }
  if (!reader.ok || reader.remaining() != 0) return fail(kMalformedFarewell, text);
  if (!namesBinding(frame.paneReference)) return fail(kUnbound, text);
  PaneBinding& bound = paneBindings[frame.paneReference - 1];
  // A valid number whose binding has no pane is dropped without closing the attachment.
  if (bound.pane == nullptr) return;
  ByteReader again = readerOf(frame);
  if (frame.kind == kind(FrameKind::Resync)) {
    const uint8_t reason = again.readU8();
    ++resyncCount;
    lastResyncValue = again.readU64();
    resyncMismatchIndex = UINT32_MAX;
    const uint64_t count = again.readVarint();
    std::vector<uint64_t> hashes(count);
    for (uint64_t& hash : hashes) hash = again.readU64();
    noteResyncMismatch(bound, lastResyncValue, hashes);
    // Counts successive requests of reason 3 against one checkpoint: the same digest adds 1, a
    // different one starts again at 1.
    if (reason == 3 && bound.checkpointDigestValid) {
      const bool same = bound.resyncDigestValid && bound.resyncDigest == bound.checkpointDigest;
      bound.resyncRepeats = same ? bound.resyncRepeats + 1 : 1;
      bound.resyncDigest = bound.checkpointDigest;
      bound.resyncDigestValid = true;
    }
    handleResync(bound);
    bound.needsPaneState = true;
  } else if (frame.kind == kind(FrameKind::View)) {
    bound.effectsWanted = true;
    handleView(bound, again.readU8());
  } else if (frame.kind == kind(FrameKind::HistoryWant)) {
    takeHistoryWant(bound, decodeHistoryWant({frame.payload, frame.length}));
  } else {
    U128 image;
    image.low = again.readU64();
    image.high = again.readU64();
    wantImage(bound, image);
  }
}

// A request the binding already holds is served from it; otherwise fetches
// still queued that no longer overlap what the client wants are cancelled,
// and those that do are joined to it.
void Attachment::takeHistoryWant(PaneBinding& bound, const HistoryWant& want) {
  // Wants of another epoch are ignored, since their line numbers belong to a different region.
  const PaneState& pane = *bound.pane;
  if (historyLinesWanted == 0 || (want.list == 2 && clientFacts.visibility != 0) || want.epoch != pane.region.epoch) {
    return;
  }
  auto& list = bound.historyWanted.lists[want.list];
  // Copied because set changes the list in place; the comparison below needs the earlier ranges.
  const std::vector<LineRange> before = list;
  bound.historyWanted.cap = sendConfig.rangeLimit;
  if (bound.historyWanted.set(want.ranges, want.list, {pane.region.firstLine, pane.region.endLine, 0}) != 0) return;
  if (list == before) {
    ++historyServed;
    return;
  }
  // Slots whose transfer is no longer queued are left alone.
  for (uint8_t side = 0; side < bound.historySlots.size(); ++side) {
    HistorySlot& slot = bound.historySlots[side];
    if (!slot.valid || !queue.hasBulkTransfer(slot.transferId)) continue;
    bool overlaps = false;
    for (auto& wanted : bound.historyWanted.lists) {
      for (const LineRange& range : wanted) {
        overlaps = overlaps || (range.start < slot.endLine && slot.firstLine < range.end);
      }
    }
    if (overlaps) {
      // The fetch goes on as part of what the client now wants.
      bound.historyWanted.join(side, {slot.firstLine, slot.endLine});
      slot.joined = true;
      continue;
    }
    (void)cancelTransfer(slot.transferId);
    slot = {};
  }
}

void Attachment::handleFocus(const AttachmentFrame& frame, bool inDatagram) {
  // The length is tested first, so an empty payload is never read.
  if (frame.length != 1 || frame.payload[0] > 1 || inDatagram) {
    return fail(kMalformedFarewell, "an unreadable Focus, or one in a datagram");
  }
  if (!namesBinding(frame.paneReference)) return fail(kUnbound, "a Focus for an unbound pane");
  PaneBinding& bound = paneBindings[frame.paneReference - 1];
  if (bound.pane == nullptr) return;
  bound.focus = frame.payload[0];
  noteFocusClaim(bound);
}

// Passes on a false claim as well as a true one, so losing any condition withdraws an earlier
// claim. Called for a Focus frame and again after new Facts.
void Attachment::noteFocusClaim(PaneBinding& bound) {
  if (bound.pane == nullptr) return;
  const bool claims = role != static_cast<uint8_t>(AttachmentRole::Viewer) &&
                      clientKind != static_cast<uint8_t>(ClientKind::Viewer) && mayDrive != 0 &&
                      clientFacts.drivesPanes != 0 && bound.focus == 1;
  bound.pane->setInputFocus(attachmentIdentity(), claims, effectiveKind() != 0);
}

void Attachment::handleRichTextChunk(const AttachmentFrame& frame) {
  ByteReader reader = readerOf(frame);
  // A chunk is judged only against the request it names: one for a request
  // that lapsed (or one too short to name any) is dropped, whatever follows.
  const uint32_t id = reader.readU32();
  if (!reader.ok) return;
  const auto assembly = std::find_if(richTextAssemblies.begin(), richTextAssemblies.end(), [&](const RichTextAssembly& a) {
    return a.binding == frame.paneReference && a.measurementId == id;
  });
  if (assembly == richTextAssemblies.end()) return;
  const uint32_t total = reader.readU32();
  const uint32_t offset = reader.readU32();
  if (!reader.ok) return fail(kMalformedFarewell, "invalid rich-text measurement chunk");
  const uint64_t data = reader.remaining();
  // Chunks must arrive in order without gaps, and all must name the same total; a stored total of
  // 0 means none came yet. The sum is widened to 64 bits so a large offset cannot wrap. With total
  // 100 and offset 60, 40 bytes fit and 41 do not.
  if (total == 0 || total > kMaxRichTextTotal || data == 0 || offset != assembly->received.size() ||
      total < uint64_t{offset} + data || (assembly->total != 0 && assembly->total != total)) {
    return fail(kMalformedFarewell, "invalid rich-text measurement chunk");
  }
  assembly->total = total;
  const auto bytes = reader.readSpan(data);
  assembly->received.insert(assembly->received.end(), bytes.begin(), bytes.end());
  if (assembly->received.size() < total) return;
  ByteReader whole(assembly->received);
  // Takes its copies of the request's fields now, since the assembly is erased before the result
  // is queued.
  RichTextResult result{assembly->binding, assembly->measurementId, assembly->blockNumber, {}};
  const std::vector<uint32_t>& offsets = result.measure.offsets;
  // The last offset must land exactly on the length of the text that was asked about, so a
  // measurement of some other text is refused.
  if (!decodeRichTextMeasure(whole, result.measure) || whole.remaining() != 0 || offsets.empty() ||
      offsets.back() != assembly->textLength || result.measure.measuredLength() > assembly->textLength) {
    return fail(kMalformedFarewell, "invalid rich-text measurement geometry");
  }
  richTextAssemblies.erase(assembly);
  richTextMeasurements.push_back(std::move(result));
}

// Three outcomes: a malformed event fails the attachment, a well-formed one the client may not
// send now is dropped, and one that finds the queue full fails with TransferRefused.
void Attachment::handleNativeDrag(const AttachmentFrame& frame) {
  ByteReader reader = readerOf(frame);
  const uint64_t dragId = reader.readU64();
  const uint8_t dragKind = reader.readU8();
  const uint64_t source = reader.readU64();
  (void)reader.readU64();
  // Only kind 16 may come without a source. The result is gathered in ok and judged once, after
  // all fields are read.
  bool ok = reader.ok && dragId != 0 && dragKind <= 16 && (source != 0 || dragKind == 16);
  for (int i = 0; i < 4; ++i) {
    const int64_t coordinate = static_cast<int64_t>(reader.readU64());
    ok = ok && coordinate >= kLowestCoordinate && coordinate <= kHighestCoordinate;
  }
  (void)reader.readU32();
  const uint8_t small = reader.readU8();
  const uint8_t flags = reader.readU8();
  // The event's payload: its own length, within the event's bound, and
  // nothing after it.
  const uint64_t limit = dragKind == 14 ? 3072 : 32768;
  const uint64_t payloadLength = reader.readVarint();
  (void)reader.readSpan(payloadLength);
  ok = ok && reader.ok && small < 8 && flags < 4 && payloadLength <= limit && reader.remaining() == 0;
  if (!ok) return fail(kMalformedFarewell, "invalid native drag input");
  const PaneBinding* bound = binding(frame.paneReference);
  // The hook is asked last, for a bound pane only; with no hook set the event is dropped.
  const bool takes = clientKind == static_cast<uint8_t>(ClientKind::App) &&
                     role != static_cast<uint8_t>(AttachmentRole::Viewer) && mayDrive != 0 &&
                     (clientCapabilities & 0x10) != 0 && bound != nullptr && bound->pane != nullptr &&
                     hooks.nativeDrag && hooks.nativeDrag(frame.paneReference);
  if (!takes) return;
  if (nativeDragQueue.size() >= kMaxNativeDrags) {
    return fail(codeOf(FarewellCode::TransferRefused), "native drag input queue is full");
  }
  // The whole raw payload is queued, not the fields read above, and copied because the frame does
  // not own it.
  nativeDragQueue.push_back({frame.paneReference, std::vector<uint8_t>(frame.payload, frame.payload + frame.length)});
}

}  // namespace talvenrik
