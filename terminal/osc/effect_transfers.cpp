// What each OSC 72 letter does to the stream once the command is parsed and
// joined: the program's settings, its answers and requests as a target, its
// offer and data as a source.

#include <cstring>

#include "core/base64.h"
#include "terminal/osc/effect_stream.h"

namespace talvenrik {
namespace {

// Carries out commands that are already parsed and, where needed, joined. handleControl checks
// each letter against the state of its exchange, stores what the program sent and posts an event
// to the owner; it passes 'r' to handleRequest, which validates and records data requests.
// handleData takes the streamed letters and runs each chunk through decodeChunk, which keeps an
// unfinished base64 group in the stream for the next one. Inbound letters depend on incomingState
// and outbound ones on outgoingState. A failure that ends an exchange clears its tables, so
// handlers return right after reporting one.
constexpr uint8_t kInvalid = static_cast<uint8_t>(EffectError::invalid);
constexpr uint8_t kTooBig = static_cast<uint8_t>(EffectError::tooBig);
constexpr uint8_t kOutOfMemory = static_cast<uint8_t>(EffectError::noMemory);
constexpr uint8_t kDenied = static_cast<uint8_t>(EffectError::denied);
constexpr uint8_t kNoEntry = static_cast<uint8_t>(EffectError::noEntry);
constexpr uint8_t kTooMany = static_cast<uint8_t>(EffectError::tooMany);
constexpr uint8_t kIo = static_cast<uint8_t>(EffectError::io);
// Ample for one chunk: 4096 characters plus 3 carried ones decode to fewer than 3075 bytes, as
// base64 turns 4 characters into 3 bytes.
constexpr size_t kDecodedChunkLimit = 4096;

const char* asText(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

// The event borrows data. The request number and flag stay 0 until the caller sets them.
EffectEvent eventOf(EffectEventKind kind, uint64_t transferId, const EffectCommand& command, const uint8_t* data,
                    size_t length) {
  EffectEvent event;
  event.kind = static_cast<uint8_t>(kind);
  event.transferId = transferId;
  event.command = command;
  event.data = data;
  event.length = length;
  return event;
}

// Whether every name of the list is one of the offered names, byte for byte.
bool namesAmongOffered(const uint8_t* list, size_t length, const ByteBuffer& offered) {
  const size_t offeredLength = static_cast<size_t>(offered.length);
  for (size_t n = 0;; ++n) {
    const auto word = nthSpaceSeparatedWord(length, asText(list), n);
    if (!word) return true;
    bool found = false;
    for (size_t k = 0; !found; ++k) {
      const auto candidate = nthSpaceSeparatedWord(offeredLength, offered.data, k);
      if (!candidate) break;
      // Lengths are compared first, so memcmp stays inside both words and "text/pl" does not match
      // "text/plain".
      found = candidate->first == word->first && std::memcmp(candidate->second, word->second, word->first) == 0;
    }
    if (!found) return false;
  }
}

// An operation number of 0..2 that the client allows: 0 always, else its bit.
bool operationAllowed(uint32_t operation, uint32_t allowed) {
  return operation == 0 || (operation <= 2 && (allowed & operation) == operation);
}

// Checks an extra item's first command against the data it received.
std::optional<uint8_t> extraItemFault(const EffectItem& item) {
  const EffectCommand& first = item.first;
  // X has no flag test of its own: left out, it is 0 and fails here.
  if (!first.hasBigY || first.Y <= 0 || first.X <= 0) return kInvalid;
  if (!first.hasY) {
    if (first.hasO && first.o > 1024) return kInvalid;
    return std::nullopt;
  }
  switch (first.y) {
    case 0:
      if (first.hasO && first.o > 1024) return kInvalid;
      return std::nullopt;
    case 24:
    case 32: {
      // Both factors are positive and at most 4294967295, so the product fits in 64 unsigned bits.
      const uint64_t pixels = static_cast<uint64_t>(first.X) * static_cast<uint64_t>(first.Y);
      const uint64_t bytesPerPixel = static_cast<uint64_t>(first.y) / 8;
      // Dividing the limit avoids an overflow in the multiplication below. It allows 5592405
      // pixels at 3 bytes and 4194304 at 4.
      if (pixels > 16777216 / bytesPerPixel) return kTooBig;
      // The data must match exactly: y=24, X=10 and Y=4 need 40 * 3 = 120 bytes.
      if (item.received != pixels * bytesPerPixel) return kInvalid;
      return std::nullopt;
    }
    case 100:
      return std::nullopt;
    default:
      return kInvalid;
  }
}

}  // namespace

void EffectStream::handleControl(const EffectCommand& command, const uint8_t* payload, size_t length,
                                 EffectReplySink& sink) {
  switch (command.type) {
    case 'a': {
      // With x=1 the payload holds options, not types; accepting is left as it is.
      if (command.hasX && command.x == 1) {
        replyCode(sink, 0);
        if (!isPrintableKeyValue(length, asText(payload)) || !assignEffectBuffer(targetOptions, length, payload)) {
          replyError(kInvalid, sink);
          return;
        }
      } else {
        // Checked before anything changes, so a bad list leaves the stored types, the accepting
        // flag and the inbound exchange alone. An empty list is valid.
        const EffectNameListCheck check = isValidEffectNameList(length, asText(payload));
        if (!check.valid) {
          replyError(static_cast<uint8_t>(check.countOrCode), sink);
          return;
        }
        if (!assignEffectBuffer(targetTypes, length, payload)) {
          replyError(kOutOfMemory, sink);
          return;
        }
        replyCode(sink, 0);
        accepting = 1;
      }
      // Without an i key, an id registered earlier stays in force.
      if (command.hasI) {
        targetId = command.i;
        hasTargetId = 1;
      }
      flush(sink);
      return;
    }
    case 'A':
      replyCode(sink, 0);
      accepting = 0;
      hasTargetId = 0;
      (void)assignEffectBuffer(targetOptions, 0, nullptr);
      (void)assignEffectBuffer(targetTypes, 0, nullptr);
      flush(sink);
      return;
    case 'm': {
      // An answer with no open offer is ignored without a reply.
      if (incomingState != 1) return;
      const bool operationOk = !command.hasO || operationAllowed(command.o, allowedOperations);
      const EffectNameListCheck check = isValidEffectNameList(length, asText(payload));
      if (!operationOk || !check.valid || !namesAmongOffered(payload, length, offeredTypes)) {
        // The owner is told of a bad answer as o=0 with no names, and the program gets no error.
        // The state stays 1, so the program can answer again.
        EffectCommand refusal = command;
        refusal.o = 0;
        refusal.hasO = 1;
        chosenOperation = 0;
        (void)sink.accepts(eventOf(EffectEventKind::answer, incomingTransferId, refusal, nullptr, 0));
        return;
      }
      chosenOperation = command.hasO ? command.o : 0;
      acceptedMask = chosenOperation;
      // An answer the owner does not take ends the inbound exchange with code 0.
      if (!sink.accepts(eventOf(EffectEventKind::answer, incomingTransferId, command, payload, length))) {
        replyCode(sink, 0);
      }
      return;
    }
    case 'r':
      handleRequest(command, length, sink);
      return;
    case 'o': {
      // Taken before the checks, so an error reply to this command already carries its id.
      if (command.hasI) {
        sourceId = command.i;
        hasSourceId = 1;
      }
      // x=1 registers the program as a source and x=2 withdraws it; both end a running outbound
      // exchange first. The payload may be empty.
      if (command.hasX && (command.x == 1 || command.x == 2)) {
        if (length > 0 && !isPrintableKeyValue(length, asText(payload))) {
          replyError(kInvalid, sink);
          return;
        }
        replyStatus(sink);
        offerCopies = command.x == 1 ? 1 : 0;
        if (!assignEffectBuffer(sourceOptions, length, payload)) {
          offerCopies = 0;
          replyError(kOutOfMemory, sink);
          return;
        }
        flush(sink);
        return;
      }
      // Offering types needs an earlier x=1 and an exchange the client has started.
      if (!offerCopies || outgoingState != 1) {
        replyError(kDenied, sink);
        return;
      }
      const EffectNameListCheck check = isValidEffectNameList(length, asText(payload));
      if (!check.valid) {
        replyError(static_cast<uint8_t>(check.countOrCode), sink);
        return;
      }
      // The list check accepts an empty list, so the count is tested here.
      if (!command.hasO || check.countOrCode == 0 || command.o < 1 || command.o > 3) {
        replyError(kInvalid, sink);
        return;
      }
      if (!assignEffectBuffer(offerTypes, length, payload)) {
        replyError(kOutOfMemory, sink);
        return;
      }
      offeredOperations = command.o;
      // Set before the event so the owner sees an offer already in place; if it is refused,
      // replyError undoes the whole exchange.
      outgoingState = 2;
      if (!sink.accepts(eventOf(EffectEventKind::offer, outgoingTransferId, command, payload, length))) {
        replyError(kOutOfMemory, sink);
      }
      return;
    }
    case 'P': {
      if (length > 0) {
        replyError(kInvalid, sink);
        return;
      }
      if (command.hasX && command.x == -1) {
        if (outgoingState != 2) {
          replyError(kDenied, sink);
          return;
        }
        // Items that were never started do not hold up completion; a started one must have had its
        // closing empty chunk.
        for (const EffectItem& item : typeItems) {
          if (item.started && !item.complete) return replyError(kInvalid, sink);
        }
        for (const EffectItem& item : extraItems) {
          if (item.started && !item.complete) return replyError(kInvalid, sink);
        }
        outgoingState = 3;
        if (!sink.accepts(eventOf(EffectEventKind::offerComplete, outgoingTransferId, command, nullptr, 0))) {
          replyError(kDenied, sink);
        }
        return;
      }
      if (outgoingState != 4) {
        replyError(kDenied, sink);
        return;
      }
      if (!sink.accepts(eventOf(EffectEventKind::closing, outgoingTransferId, command, nullptr, 0))) {
        replyError(kIo, sink);
      }
      return;
    }
    case 'E': {
      if (outgoingState != 4) {
        replyError(kInvalid, sink);
        return;
      }
      // With no y, or y=-1, the error concerns the whole exchange and ends it; another y names one
      // item.
      if (!command.hasY || command.y == -1) {
        replyStatus(sink);
        return;
      }
      // The range tests must stand before the table lookup they protect.
      if (command.y < 0 || command.y >= kEffectTypeItems || !closableItems[command.y]) {
        replyError(kInvalid, sink);
        return;
      }
      // Each item closes once: a second 'E' or an 'e' for the same y finds 0 here and is refused.
      closableItems[command.y] = 0;
      if (!sink.accepts(eventOf(EffectEventKind::closableData, outgoingTransferId, command, payload, length))) {
        replyError(kOutOfMemory, sink);
      }
      return;
    }
    // The letters 'M' and 'R' pass the key parser but have no case here, so they end up in this
    // branch.
    default:
      replyError(kInvalid, sink);
      return;
  }
}

void EffectStream::handleRequest(const EffectCommand& given, size_t length, EffectReplySink& sink) {
  if (length > 0) return replyErrorFor(given, kInvalid, sink);
  if (incomingState != 2) return replyErrorFor(given, kDenied, sink);
  // From here on, the id in events and errors is the registered one, whatever the request gave.
  EffectCommand command = given;
  command.i = targetId;
  command.hasI = hasTargetId;
  uint8_t list = 0;
  if (command.hasBigY) {
    EffectIdEntry* entry = nullptr;
    for (EffectIdEntry& candidate : itemIds) {
      if (candidate.present && static_cast<int64_t>(candidate.id) == command.Y) entry = &candidate;
    }
    if (entry == nullptr) return replyErrorFor(command, kInvalid, sink);
    // For an item id, x left out or 0 lets the id go; a positive x asks for data.
    if (!command.hasX || command.x == 0) {
      EffectEvent release = eventOf(EffectEventKind::releaseId, incomingTransferId, command, nullptr, 0);
      if (!sink.accepts(release)) return replyErrorFor(command, kIo, sink);
      *entry = EffectIdEntry{};
      return;
    }
    // Zero was handled above, so this catches negative values.
    if (command.x < 1) return replyErrorFor(command, kNoEntry, sink);
    if (command.hasY && command.y != 0) return replyErrorFor(command, kInvalid, sink);
    if (entryRequestsBlocked) return replyErrorFor(command, kDenied, sink);
  } else {
    if (!command.hasX || command.x == 0) {
      // With neither Y nor x the request finishes the inbound exchange and reports the operation
      // performed. With allowedOperations at 1, o=1 ends with code 1, while o=2 or no o ends with
      // code 0.
      if (!command.hasO) return replyCode(sink, 0);
      if (command.o > 2 || !operationAllowed(command.o, allowedOperations)) {
        return replyCode(sink, 0);
      }
      return replyCode(sink, command.o);
    }
    if (command.x < 1) return replyErrorFor(command, kNoEntry, sink);
    if (command.hasY && command.y < 0) return replyErrorFor(command, kNoEntry, sink);
    // x counts from 1, so x=1 is the first offered name, word 0. A number past the last name finds
    // no word.
    const auto name = nthSpaceSeparatedWord(static_cast<size_t>(offeredTypes.length), offeredTypes.data,
                                            static_cast<size_t>(command.x - 1));
    if (!name) return replyErrorFor(command, kNoEntry, sink);
    constexpr char kUriList[] = "text/uri-list";
    const bool uriList = name->first == sizeof kUriList - 1 && std::memcmp(name->second, kUriList, name->first) == 0;
    if (!uriList) {
      if (command.hasY && command.y != 0) return replyErrorFor(command, kInvalid, sink);
    } else if (!command.hasY || command.y == 0) {
      list = 1;
    } else {
      if (!listDelivered) return replyErrorFor(command, kInvalid, sink);
      if (entryRequestsBlocked) return replyErrorFor(command, kDenied, sink);
    }
  }
  EffectRequestRecord* record = nullptr;
  for (EffectRequestRecord& candidate : pendingRequests) {
    // Number 0 marks a free slot, so at most 64 requests can be pending.
    if (candidate.number == 0) {
      record = &candidate;
      break;
    }
  }
  // Refusing at the maximum keeps the counter from wrapping to 0, which would make a used slot
  // look free.
  if (record == nullptr || requestCount == UINT64_MAX) return replyErrorFor(command, kTooMany, sink);
  record->number = ++requestCount;
  record->command = command;
  record->list = list;
  EffectEvent request = eventOf(EffectEventKind::request, incomingTransferId, command, nullptr, 0);
  request.requestNumber = record->number;
  request.flag = list;
  // The exchange is in state 2 here, so the error also ends it and frees the record just filled.
  if (!sink.accepts(request)) replyErrorFor(command, kIo, sink);
}

// With no carry, 10 characters and m=1 decode 8 into 6 bytes and carry 2; a following chunk of 6
// makes 8 again. The carry is stored only after a successful decode.
bool EffectStream::decodeChunk(const EffectCommand& command, const uint8_t* payload, size_t length, uint8_t* out,
                               size_t& decoded, EffectReplySink& sink) {
  // Room for a full payload, whose size handleCommand has checked, plus the largest carry of 3.
  char joined[kEffectPayloadLimit + 3];
  size_t total = base64Carry.count;
  std::memcpy(joined, base64Carry.characters, base64Carry.count);
  if (length > 0) std::memcpy(joined + total, payload, length);
  total += length;
  size_t take = total;
  if (command.more == 1) {
    take = total - total % 4;
    // Padding ends base64 data, so it may not appear in whole groups while more chunks are to
    // come.
    if (std::memchr(joined, '=', take) != nullptr) {
      replyError(kInvalid, sink);
      return false;
    }
  }
  // On the last chunk everything left is decoded at once, so an unfinished group goes to the
  // decoder and is not carried.
  const int32_t n = take == 0 ? 0 : base64Decode(take, joined, out, kDecodedChunkLimit);
  if (n < 0) {
    replyError(kInvalid, sink);
    return false;
  }
  base64Carry = EffectBase64Carry{};
  base64Carry.count = static_cast<uint8_t>(total - take);
  std::memcpy(base64Carry.characters, joined + take, total - take);
  decoded = static_cast<size_t>(n);
  return true;
}

void EffectStream::handleData(const EffectCommand& command, const uint8_t* payload, size_t length,
                              EffectReplySink& sink) {
  // Lives on the stack, so the events' data is gone once this returns.
  uint8_t decoded[kDecodedChunkLimit];
  size_t decodedLength = 0;
  const bool lastChunk = command.more == 0;
  switch (command.type) {
    case 'p': {
      if (outgoingState != 2) return replyError(kDenied, sink);
      const int64_t x = command.hasX ? command.x : 0;
      EffectItem* item = nullptr;
      uint64_t* counter = nullptr;
      uint64_t limit = 0;
      bool extra = false;
      // Zero and above index the offered types; negative values name extra items, x=-1 being slot
      // 0 and x=-16 slot 15.
      if (x >= 0) {
        if (!nthSpaceSeparatedWord(static_cast<size_t>(offerTypes.length), offerTypes.data, static_cast<size_t>(x)) ||
            x >= kEffectTypeItems) {
          return replyError(kInvalid, sink);
        }
        item = &typeItems[x];
        counter = &typeItemBytes;
        limit = kEffectTypeItemLimit;
      } else {
        if (x < -kEffectExtraItems) return replyError(kTooBig, sink);
        const uint64_t k = static_cast<uint64_t>(-x - 1);
        // Extra items open in order: k may be a slot in use or the next new one, and the slot
        // before it must be complete. With one in use, x=-3 gives k=2 and is refused.
        if (k > extraItemsInUse || (k > 0 && !extraItems[k - 1].complete)) return replyError(kInvalid, sink);
        if (k == extraItemsInUse) ++extraItemsInUse;
        item = &extraItems[k];
        counter = &extraItemBytes;
        limit = kEffectExtraItemLimit;
        extra = true;
      }
      if (item->complete) return replyError(kInvalid, sink);
      // The keys of the first command are kept; later events and the final check use them, not
      // those of later commands.
      if (!item->started) {
        item->first = command;
        item->started = 1;
      }
      if (!decodeChunk(command, payload, length, decoded, decodedLength, sink)) return;
      // The limit covers all items of the kind together, not each one, and is tested before the
      // totals grow.
      if (*counter + decodedLength > limit) return replyError(kTooBig, sink);
      item->received += decodedLength;
      *counter += decodedLength;
      // Only an empty command without m=1 completes an item, so data for one item may be spread
      // over several separate commands.
      if (lastChunk && length == 0) {
        if (extra) {
          if (const std::optional<uint8_t> fault = extraItemFault(*item)) return replyError(*fault, sink);
        }
        item->complete = 1;
      }
      EffectEvent event = eventOf(EffectEventKind::offerData, outgoingTransferId, item->first, decoded, decodedLength);
      event.flag = item->complete;
      if (!sink.accepts(event)) replyError(kOutOfMemory, sink);
      return;
    }
    case 'e': {
      const int64_t y = command.hasY ? command.y : 0;
      if (outgoingState != 4 || y < 0 || y >= kEffectTypeItems || !closableItems[y]) return replyError(kInvalid, sink);
      if (!decodeChunk(command, payload, length, decoded, decodedLength, sink)) return;
      // Unlike 'p', the last chunk closes the item even when it carries data.
      if (lastChunk) closableItems[y] = 0;
      EffectEvent event = eventOf(EffectEventKind::closableData, outgoingTransferId, command, decoded, decodedLength);
      event.flag = lastChunk ? 1 : 0;
      if (!sink.accepts(event)) replyError(kOutOfMemory, sink);
      return;
    }
    case 'k': {
      bool known = false;
      // A command without x can match no id and is refused below.
      if (command.hasX) {
        for (const EffectIdEntry& entry : keyedItems) {
          known = known || (entry.present && static_cast<int64_t>(entry.id) == command.x);
        }
      }
      if ((outgoingState != 3 && outgoingState != 4) || !known) return replyError(kInvalid, sink);
      if (!decodeChunk(command, payload, length, decoded, decodedLength, sink)) return;
      EffectEvent event = eventOf(EffectEventKind::keyedData, outgoingTransferId, command, decoded, decodedLength);
      event.flag = lastChunk ? 1 : 0;
      if (!sink.accepts(event)) replyError(kOutOfMemory, sink);
      return;
    }
    // handleCommand sends only the letters e, k and p this way.
    default:
      replyError(kInvalid, sink);
      return;
  }
}

}  // namespace talvenrik
