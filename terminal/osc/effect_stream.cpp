// The OSC 72 stream: the checks of its texts, its replies and the ends of its
// exchanges, and the parsing and joining of one command.

#include "terminal/osc/effect_stream.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace talvenrik {
namespace {

// Turns one OSC 72 text into a command, joins chunked commands, hands them to the letter handlers
// and builds the replies. handleCommand is the way in: it splits control part from payload, parses
// the keys, answers queries itself, then passes streamed letters to handleData chunk by chunk and
// the others to handleControl with the payload joined. Its failures go through replyError, which
// also ends the outbound exchange and drops the saved chunk and the base64 carry. replyCode and
// replyStatus clear the inbound and outbound exchanges but keep the registrations, which reset
// clears too.
constexpr const char* kEffectErrorNames[] = {"EINVAL", "EFBIG", "ENOMEM", "EPERM", "ENOENT", "EMFILE", "EIO"};
// Equals 256 control bytes plus 4096 payload bytes; the separator and the two closing bytes must
// fit in the same space.
constexpr size_t kReplyChunkLimit = 4352;

// Appends ":k=value"; false when the value lies outside the keys' range.
bool appendEffectKey(char* out, size_t& at, char key, int64_t value) {
  if (value < kEffectKeyMinimum || value > kEffectKeyMaximum) return false;
  // snprintf returns the length it needed, not what it wrote, so a cut key is detected here and
  // the head's length stays as it was.
  const int n = std::snprintf(out + at, kEffectControlLimit - at, ":%c=%lld", key, static_cast<long long>(value));
  if (n < 0 || at + static_cast<size_t>(n) >= kEffectControlLimit) return false;
  at += static_cast<size_t>(n);
  return true;
}

// Reads a key's decimal value, optionally negative; false when empty,
// malformed or outside -2147483648..4294967295.
bool parseEffectNumber(const char* text, size_t length, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < length && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == length) return false;
  int64_t v = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v is at most 4294967296 before the next multiplication and
    // cannot overflow 64 bits. That one value passes here and is refused by the range test below.
    if (v > kEffectKeyMaximum + 1) return false;
  }
  value = negative ? -v : v;
  return value >= kEffectKeyMinimum && value <= kEffectKeyMaximum;
}

// The keys of a control part into a command; the error code when malformed.
std::optional<uint8_t> parseEffectKeys(const char* text, size_t length, EffectCommand& command) {
  bool seen[128] = {};
  size_t at = 0;
  // Runs once more when at equals length, so a trailing colon yields an empty item and is refused:
  // in "t=a:" the second item starts at 4 with length 0.
  while (at <= length) {
    const char* colon = static_cast<const char*>(std::memchr(text + at, ':', length - at));
    const size_t end = colon != nullptr ? static_cast<size_t>(colon - text) : length;
    const char* item = text + at;
    const size_t itemLength = end - at;
    // The shortest item is a key, "=" and one value byte, so "x=" is malformed.
    if (itemLength < 3 || item[1] != '=') return static_cast<uint8_t>(EffectError::invalid);
    const auto key = static_cast<uint8_t>(item[0]);
    // The bound keeps the index inside seen. A repeated key is refused even when the key is one
    // that carries nothing.
    if (key >= 0x80 || seen[key]) return static_cast<uint8_t>(EffectError::invalid);
    seen[key] = true;
    const char* value = item + 2;
    const size_t valueLength = itemLength - 2;
    int64_t number = 0;
    switch (key) {
      case 't':
        if (valueLength != 1 || !isEffectLetter(static_cast<uint8_t>(value[0]))) {
          return static_cast<uint8_t>(EffectError::invalid);
        }
        command.type = static_cast<uint8_t>(value[0]);
        command.typeGiven = 1;
        break;
      case 'x':
      case 'y':
      case 'X':
      case 'Y':
        if (!parseEffectNumber(value, valueLength, number)) return static_cast<uint8_t>(EffectError::invalid);
        // The comma puts both assignments under the if. The has flag tells a given x=0 from a key
        // that was left out.
        if (key == 'x') command.x = number, command.hasX = 1;
        if (key == 'y') command.y = number, command.hasY = 1;
        if (key == 'X') command.X = number, command.hasBigX = 1;
        if (key == 'Y') command.Y = number, command.hasBigY = 1;
        break;
      case 'i':
      case 'o':
        // Negative numbers must go before the cast to 32 bits; the parser's upper bound,
        // 4294967295, is the largest value the field holds.
        if (!parseEffectNumber(value, valueLength, number) || number < 0) {
          return static_cast<uint8_t>(EffectError::invalid);
        }
        if (key == 'i') command.i = static_cast<uint32_t>(number), command.hasI = 1;
        if (key == 'o') command.o = static_cast<uint32_t>(number), command.hasO = 1;
        break;
      case 'm':
        if (valueLength != 1 || (value[0] != '0' && value[0] != '1')) return static_cast<uint8_t>(EffectError::invalid);
        command.more = static_cast<uint8_t>(value[0] - '0');
        command.moreGiven = 1;
        break;
      default:
        break;  // other keys are allowed and carry nothing
    }
    if (colon == nullptr) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool isEffectLetter(uint8_t letter) noexcept {
  // The length leaves out the array's closing zero, so just the listed letters match.
  return letter != 0 && std::memchr(kEffectLetters, letter, sizeof kEffectLetters - 1) != nullptr;
}

const char* effectErrorName(uint8_t code) noexcept {
  // EffectError values index the table, so a new code needs its name at the same position.
  return code < std::size(kEffectErrorNames) ? kEffectErrorNames[code] : "EUNKNOWN";
}

EffectNameListCheck isValidEffectNameList(size_t length, const char* text) noexcept {
  if (length > static_cast<size_t>(kEffectNameListLimit)) return {static_cast<int32_t>(EffectError::tooBig), false};
  // An empty list is valid with a count of 0; a caller that needs at least one name must test the
  // count as well.
  if (length == 0) return {0, true};
  int32_t count = 0;
  size_t start = 0;
  // As with the keys, a trailing space leads to one more pass with an empty name, which is
  // refused; so are a leading space and two spaces in a row.
  while (start <= length) {
    size_t end = start;
    bool slash = false;
    while (end < length && text[end] != ' ') {
      const auto b = static_cast<uint8_t>(text[end]);
      if (b < 0x21 || b > 0x7E) return {static_cast<int32_t>(EffectError::invalid), false};
      slash = slash || b == '/';
      ++end;
    }
    const size_t nameLength = end - start;
    if (nameLength == 0 || nameLength > 255 || !slash) return {static_cast<int32_t>(EffectError::invalid), false};
    if (++count > kEffectNameLimit) return {static_cast<int32_t>(EffectError::tooBig), false};
    if (end == length) break;
    start = end + 1;
  }
  return {count, true};
}

// Returns a view into text, not terminated and valid as long as text is. In "a/b c/d", n=1 gives
// length 3 at offset 4, and n=2 finds no further space and gives nothing. Each call scans from the
// start.
std::optional<std::pair<size_t, const char*>> nthSpaceSeparatedWord(size_t length, const char* text,
                                                                     size_t n) noexcept {
  if (length == 0) return std::nullopt;
  size_t start = 0;
  for (size_t word = 0;; ++word) {
    const void* space = std::memchr(text + start, ' ', length - start);
    const size_t end = space != nullptr ? static_cast<size_t>(static_cast<const char*>(space) - text) : length;
    if (word == n) return std::make_pair(end - start, text + start);
    if (space == nullptr) return std::nullopt;
    start = end + 1;
  }
}

bool isPrintableKeyValue(size_t length, const char* text) noexcept {
  if (length == 0 || length > kEffectPayloadLimit) return false;
  bool colon = false;
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    // Spaces are allowed here, unlike in a name list, where they separate.
    if (b < 0x20 || b > 0x7E) return false;
    colon = colon || b == ':';
  }
  return colon;
}

// A length over the limit leaves the old bytes in place, but once past that test they are gone
// even if the append fails. The bytes must not come from the buffer itself, whose first byte is
// zeroed before the copy.
bool assignEffectBuffer(ByteBuffer& buffer, size_t length, const void* bytes) noexcept {
  if (length >= static_cast<size_t>(INT32_MAX)) return false;
  buffer.length = 0;
  if (buffer.data != nullptr) buffer.data[0] = 0;
  // Clearing cannot fail, which is why callers that pass length 0 drop the result.
  if (length == 0) return true;
  return buffer.append(length, bytes, INT32_MAX - 1);
}

// Each chunk is a complete sequence that repeats the head. A payload of 5000 bytes goes out as
// 4096 bytes with m=1 and 904 with m=0; an empty payload still sends one chunk, because the loop
// tests at its end.
bool writeEffectReply(size_t length, const uint8_t* payload, EffectReplySink& sink, const EffectCommand& reply) {
  if (!isEffectLetter(reply.type)) return false;
  char head[kEffectControlLimit];
  size_t headLength = static_cast<size_t>(std::snprintf(head, sizeof head, "\033]72;t=%c", reply.type));
  const struct {
    char key;
    uint8_t present;
    int64_t value;
  } keys[] = {{'x', reply.hasX, reply.x},       {'y', reply.hasY, reply.y},   {'X', reply.hasBigX, reply.X},
              {'Y', reply.hasBigY, reply.Y},    {'o', reply.hasO, reply.o},   {'i', reply.hasI, reply.i}};
  for (const auto& key : keys) {
    if (key.present && !appendEffectKey(head, headLength, key.key, key.value)) return false;
  }
  // A single chunk is marked only when the reply asks for it, and the mark's value comes from the
  // bytes remaining, not from reply.more.
  const bool marked = length > kEffectPayloadLimit || reply.moreGiven;
  uint8_t chunk[kReplyChunkLimit];
  size_t at = 0;
  do {
    const size_t remaining = length - at;
    const size_t take = remaining > kEffectPayloadLimit ? kEffectPayloadLimit : remaining;
    size_t n = headLength;
    std::memcpy(chunk, head, headLength);
    if (marked) {
      std::memcpy(chunk + n, remaining > kEffectPayloadLimit ? ":m=1" : ":m=0", 4);
      n += 4;
    }
    if (n >= kEffectControlLimit) return false;
    chunk[n++] = ';';
    // The 2 is for the closing ESC and backslash.
    if (n + take + 2 > kReplyChunkLimit) return false;
    if (take > 0) std::memcpy(chunk + n, payload + at, take);
    n += take;
    chunk[n++] = 0x1B;
    chunk[n++] = '\\';
    if (!sink.write(chunk, n)) return false;
    at += take;
  } while (at < length);
  return true;
}

void EffectStream::clearCarry() noexcept { base64Carry = EffectBase64Carry{}; }

void EffectStream::clearChunk() noexcept {
  chunkActive = 0;
  savedCommand = EffectCommand{};
  chunkBuffer.length = 0;
  if (chunkBuffer.data != nullptr) chunkBuffer.data[0] = 0;
}

// Writes nothing to the program: the code goes to the owner as an event, and only when a transfer
// is open, so calling this with none is harmless. Accepted types, options and the target id stay,
// ready for the next offer.
void EffectStream::replyCode(EffectReplySink& sink, uint32_t code) {
  if (incomingTransferId != 0) {
    EffectEvent event;
    event.kind = static_cast<uint8_t>(EffectEventKind::incomingEnd);
    event.transferId = incomingTransferId;
    event.command.o = code;
    event.command.hasO = 1;
    (void)sink.accepts(event);
  }
  incomingState = 0;
  incomingTransferId = 0;
  (void)assignEffectBuffer(offeredTypes, 0, nullptr);
  allowedOperations = 0;
  chosenOperation = 0;
  entryRequestsBlocked = 0;
  listDelivered = 0;
  requestCount = 0;
  acceptedMask = 0;
  offerFlag = 0;
  for (EffectRequestRecord& record : pendingRequests) record = EffectRequestRecord{};
  for (EffectIdEntry& entry : itemIds) entry = EffectIdEntry{};
}

// The source options, source id and offerCopies stay, so the client can start another exchange.
// Chunk and carry are left to the callers.
void EffectStream::replyStatus(EffectReplySink& sink) {
  if (outgoingTransferId != 0) {
    EffectEvent event;
    event.kind = static_cast<uint8_t>(EffectEventKind::outgoingEnd);
    event.transferId = outgoingTransferId;
    (void)sink.accepts(event);
  }
  outgoingState = 0;
  outgoingTransferId = 0;
  (void)assignEffectBuffer(offerTypes, 0, nullptr);
  offeredOperations = 0;
  offeredMask = 0;
  for (EffectItem& item : typeItems) item = EffectItem{};
  for (EffectItem& item : extraItems) item = EffectItem{};
  extraItemsInUse = 0;
  typeItemBytes = 0;
  extraItemBytes = 0;
  std::memset(closableItems, 0, sizeof closableItems);
  for (EffectIdEntry& entry : keyedItems) entry = EffectIdEntry{};
}

// The inbound exchange is untouched. Item tables are cleared on return, so a caller must stop
// working on its item after this.
void EffectStream::replyError(uint8_t code, EffectReplySink& sink) {
  EffectCommand reply;
  reply.type = 'E';
  reply.i = sourceId;
  reply.hasI = hasSourceId;
  const char* name = effectErrorName(code);
  (void)writeEffectReply(std::strlen(name), reinterpret_cast<const uint8_t*>(name), sink, reply);
  replyStatus(sink);
  clearCarry();
  // A failed chunked command is over: its later chunks are not taken.
  clearChunk();
}

void EffectStream::replyErrorFor(const EffectCommand& item, uint8_t code, EffectReplySink& sink) {
  EffectCommand reply;
  reply.type = 'R';
  reply.x = item.x;
  reply.hasX = item.hasX;
  reply.y = item.y;
  reply.hasY = item.hasY;
  reply.Y = item.Y;
  reply.hasBigY = item.hasBigY;
  // The registered id wins over the one in the request, so the program sees the id it registered
  // with.
  reply.i = hasTargetId ? targetId : item.i;
  reply.hasI = hasTargetId ? 1 : item.hasI;
  const char* name = effectErrorName(code);
  (void)writeEffectReply(std::strlen(name), reinterpret_cast<const uint8_t*>(name), sink, reply);
  // In state 2 a failed request ends the whole inbound exchange. In state 1 the client's offer
  // stays open after the refusal.
  if (incomingState == 2) replyCode(sink, 0);
}

// The events keep the default kind, command. The data points into the stream's own buffers.
void EffectStream::flush(EffectReplySink& sink) {
  EffectEvent registration;
  registration.command.type = accepting ? 'a' : 'A';
  registration.command.i = targetId;
  registration.command.hasI = hasTargetId;
  registration.data = reinterpret_cast<const uint8_t*>(targetTypes.data);
  registration.length = static_cast<uint64_t>(targetTypes.length);
  (void)sink.accepts(registration);
  if (targetOptions.length > 0) {
    EffectEvent options;
    // The type stays at its default 'a'; x=1 is what tells options from the list of types.
    options.command.x = 1;
    options.command.hasX = 1;
    options.data = reinterpret_cast<const uint8_t*>(targetOptions.data);
    options.length = static_cast<uint64_t>(targetOptions.length);
    (void)sink.accepts(options);
  }
  EffectEvent offer;
  offer.command.type = 'o';
  // Gives x=1 when offerCopies is 1 and x=2 when it is 0, the same values an 'o' command uses to
  // register and withdraw.
  offer.command.x = 2 - offerCopies;
  offer.command.hasX = 1;
  offer.command.i = sourceId;
  offer.command.hasI = hasSourceId;
  offer.data = reinterpret_cast<const uint8_t*>(sourceOptions.data);
  offer.length = static_cast<uint64_t>(sourceOptions.length);
  (void)sink.accepts(offer);
}

void EffectStream::reset(EffectReplySink& sink) {
  replyCode(sink, 0);
  replyStatus(sink);
  clearCarry();
  clearChunk();
  accepting = 0;
  offerCopies = 0;
  (void)assignEffectBuffer(targetTypes, 0, nullptr);
  (void)assignEffectBuffer(targetOptions, 0, nullptr);
  (void)assignEffectBuffer(sourceOptions, 0, nullptr);
  hasTargetId = 0;
  targetId = 0;
  hasSourceId = 0;
  sourceId = 0;
  // Must come last, so that the owner is told the cleared state: 'A' with no types, and an offer
  // with x=2.
  flush(sink);
}

void EffectStream::handleCommand(const char* text, size_t length, EffectReplySink& sink) {
  // The first semicolon ends the keys; later ones belong to the payload. The length test keeps
  // memchr away from an empty text.
  const char* semicolon = static_cast<const char*>(length > 0 ? std::memchr(text, ';', length) : nullptr);
  const size_t controlLength = semicolon != nullptr ? static_cast<size_t>(semicolon - text) : length;
  const auto* payload = reinterpret_cast<const uint8_t*>(semicolon != nullptr ? semicolon + 1 : text + length);
  const size_t payloadLength = semicolon != nullptr ? length - controlLength - 1 : 0;
  if (controlLength > kEffectControlLimit || payloadLength > kEffectPayloadLimit) {
    replyError(static_cast<uint8_t>(EffectError::tooBig), sink);
    return;
  }
  EffectCommand command;
  // An empty control part is allowed and leaves the default type 'a'; the key parser would refuse
  // it as an empty item.
  if (controlLength > 0) {
    if (const std::optional<uint8_t> failed = parseEffectKeys(text, controlLength, command)) {
      replyError(*failed, sink);
      return;
    }
  }
  // Handled before the chunk logic, so a query may arrive between two chunks without disturbing
  // them.
  if (command.type == 'q' || command.type == 'Q') {
    if (command.more == 1 || payloadLength > 0) return;
    EffectCommand reply;
    reply.type = 'q';
    reply.i = command.i;
    reply.hasI = command.hasI;
    (void)writeEffectReply(0, nullptr, sink, reply);
    return;
  }
  if (chunkActive) {
    if (!command.moreGiven) {
      replyError(static_cast<uint8_t>(EffectError::invalid), sink);
      return;
    }
    const uint8_t more = command.more;
    // Later chunks supply just m and payload; their other keys are parsed, then dropped. After
    // "t=o:o=1:m=1;text/pl", the text "m=0;ain" becomes an 'o' command with o=1 and the payload
    // "text/plain".
    command = savedCommand;
    command.moreGiven = 1;
    command.more = more;
  } else if (command.more == 1) {
    chunkActive = 1;
    savedCommand = command;
  }
  const bool streamed = command.type == 'e' || command.type == 'k' || command.type == 'p';
  if (streamed) {
    handleData(command, payload, payloadLength, sink);
    // The carry must not reach the next command, whose base64 starts a new group.
    if (command.more == 0) {
      clearChunk();
      clearCarry();
    }
    return;
  }
  // A non-empty buffer marks the last chunk of a joined command. If the earlier chunks were all
  // empty, the last payload is used directly below.
  if (command.more == 1 || chunkBuffer.length > 0) {
    // Tested apart from the append so that too much data and a failed allocation get different
    // codes. Eight full chunks of 4096 bytes just fit.
    if (chunkBuffer.length + payloadLength > static_cast<size_t>(kEffectJoinLimit)) {
      replyError(static_cast<uint8_t>(EffectError::tooBig), sink);
      return;
    }
    if (payloadLength > 0 && !chunkBuffer.append(payloadLength, payload, kEffectJoinLimit)) {
      replyError(static_cast<uint8_t>(EffectError::noMemory), sink);
      return;
    }
    if (command.more == 1) return;
    // The bytes are moved out before the dispatch because a handler may call replyError, which
    // clears chunkBuffer while the payload is still being read.
    ByteBuffer joined = std::move(chunkBuffer);
    clearChunk();
    handleControl(command, reinterpret_cast<const uint8_t*>(joined.data), static_cast<size_t>(joined.length), sink);
    return;
  }
  clearChunk();
  handleControl(command, payload, payloadLength, sink);
}

}  // namespace talvenrik
