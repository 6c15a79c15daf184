#pragma once

// OSC 72: a program offers typed data to the client app and takes data the
// client offers, in commands of a type letter, numeric keys and a payload.
// The stream keeps both exchanges of one terminal; what it tells the program
// goes out as OSC 72 replies and what it tells the client as events, both
// through an `EffectReplySink` the terminal makes for each call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/byte_buffer.h"

namespace talvenrik {

inline constexpr char kEffectLetters[] = "aAmMrRopPeEkqQ";
inline constexpr size_t kEffectControlLimit = 256;
inline constexpr size_t kEffectPayloadLimit = 4096;
inline constexpr int32_t kEffectJoinLimit = 32768;
inline constexpr int32_t kEffectNameListLimit = 32768;
inline constexpr int32_t kEffectNameLimit = 128;
inline constexpr int64_t kEffectKeyMinimum = -2147483648LL;
inline constexpr int64_t kEffectKeyMaximum = 4294967295LL;
inline constexpr int32_t kEffectPendingRequests = 64;
inline constexpr int32_t kEffectItemIds = 128;
inline constexpr int32_t kEffectTypeItems = 128;
inline constexpr int32_t kEffectExtraItems = 16;
inline constexpr int32_t kEffectKeyedItems = 1024;
inline constexpr uint64_t kEffectTypeItemLimit = 0x4000000;
inline constexpr uint64_t kEffectExtraItemLimit = 0x1000000;

[[nodiscard]] bool isEffectLetter(uint8_t letter) noexcept;

// The codes of the stream's error replies; their names are what the program
// reads.
enum class EffectError : uint8_t { invalid = 0, tooBig = 1, noMemory = 2, denied = 3, noEntry = 4, tooMany = 5, io = 6 };

// "EINVAL" … "EIO", "EUNKNOWN" for any other code.
[[nodiscard]] const char* effectErrorName(uint8_t code) noexcept;

// One parsed command (and the form of every reply).
struct EffectCommand {
  uint8_t type = 'a';
  int64_t x = 0;
  uint8_t hasX = 0;
  int64_t y = 0;
  uint8_t hasY = 0;
  int64_t X = 0;
  uint8_t hasBigX = 0;
  int64_t Y = 0;
  uint8_t hasBigY = 0;
  uint32_t i = 0;
  uint8_t hasI = 0;
  uint32_t o = 0;
  uint8_t hasO = 0;
  uint8_t typeGiven = 0;
  uint8_t moreGiven = 0;
  uint8_t more = 0;
};

enum class EffectEventKind : uint8_t {
  command = 0,         // the program's settings for the client
  answer = 1,          // 'm': the program's answer to the client's offer
  request = 2,         // 'r': a data request
  releaseId = 3,       // 'r': a registered item id is let go
  incomingEnd = 4,     // the inbound exchange ended, code in o
  offer = 5,           // 'o': the program's offer
  offerData = 6,       // 'p': decoded data of an offer item
  offerComplete = 7,   // 'P' x=-1: every offer item is complete
  closing = 8,         // 'P' in state 4
  closableData = 9,    // 'e', 'E'
  keyedData = 10,      // 'k'
  outgoingEnd = 11,    // the outbound exchange ended
};

// What the stream posts to the terminal's owner. The data is the caller's and
// lives for the call only.
struct EffectEvent {
  uint8_t kind = 0;
  uint64_t transferId = 0;
  uint64_t requestNumber = 0;
  EffectCommand command;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint8_t flag = 0;
};

// How the stream reaches its terminal: replies to the program and events for
// the owner. The terminal makes one for each call.
class EffectReplySink {
 public:
  virtual ~EffectReplySink() = default;
  // Queues reply bytes for the program; false when refused.
  virtual bool write(const uint8_t* bytes, size_t length) = 0;
  // Hands an event to the owner's hook; false when not taken.
  virtual bool accepts(const EffectEvent& event) = 0;
};

// Writes a reply in chunks of at most 4096 payload bytes; false when a chunk
// could not be formed or was refused.
[[nodiscard]] bool writeEffectReply(size_t length, const uint8_t* payload, EffectReplySink& sink,
                                    const EffectCommand& reply);

struct EffectNameListCheck {
  int32_t countOrCode = 0;  // the names when valid, else the error code
  bool valid = false;
};

// Space-separated type names, each 1..255 printable bytes holding "/"; at
// most 128 names in 32768 bytes.
[[nodiscard]] EffectNameListCheck isValidEffectNameList(size_t length, const char* text) noexcept;
// The n-th word (from 0) between single spaces, empty words counted.
[[nodiscard]] std::optional<std::pair<size_t, const char*>> nthSpaceSeparatedWord(size_t length, const char* text,
                                                                                   size_t n) noexcept;
// 1..4096 printable bytes holding a ":".
[[nodiscard]] bool isPrintableKeyValue(size_t length, const char* text) noexcept;
// Replaces the buffer's bytes; false when it cannot grow.
[[nodiscard]] bool assignEffectBuffer(ByteBuffer& buffer, size_t length, const void* bytes) noexcept;

struct EffectRequestRecord {
  uint64_t number = 0;  // 0: free
  EffectCommand command;
  uint8_t list = 0;
};

struct EffectIdEntry {
  uint64_t id = 0;
  uint8_t present = 0;
};

struct EffectItem {
  uint64_t received = 0;
  EffectCommand first;
  uint8_t started = 0;
  uint8_t complete = 0;
};

// The base64 characters of an incomplete group, carried to the next chunk.
struct EffectBase64Carry {
  char characters[3] = {};
  uint8_t count = 0;
};

// The per-terminal OSC 72 state. Large (its item tables), so it is made on
// first use without throwing.
struct EffectStream {
  // The program as a target of the client's data (inbound).
  uint8_t accepting = 0;
  ByteBuffer targetTypes;
  ByteBuffer targetOptions;
  uint32_t targetId = 0;
  uint8_t hasTargetId = 0;
  uint8_t incomingState = 0;  // 0 none, 1 the client offers, 2 dropped
  uint64_t incomingTransferId = 0;
  ByteBuffer offeredTypes;
  uint32_t allowedOperations = 0;
  uint32_t chosenOperation = 0;
  uint8_t entryRequestsBlocked = 0;
  uint8_t listDelivered = 0;
  uint64_t requestCount = 0;
  EffectRequestRecord pendingRequests[kEffectPendingRequests];
  EffectIdEntry itemIds[kEffectItemIds];

  // The program as a source of data for the client (outbound).
  uint8_t offerCopies = 0;
  ByteBuffer sourceOptions;
  uint32_t sourceId = 0;
  uint8_t hasSourceId = 0;
  uint8_t outgoingState = 0;  // 0 none, 1 started by the client, 2 offered, 3 sent, 4 closing
  uint64_t outgoingTransferId = 0;
  ByteBuffer offerTypes;
  uint32_t offeredOperations = 0;
  EffectItem typeItems[kEffectTypeItems];
  EffectItem extraItems[kEffectExtraItems];
  uint64_t extraItemsInUse = 0;
  uint64_t typeItemBytes = 0;
  uint64_t extraItemBytes = 0;
  uint8_t closableItems[kEffectTypeItems] = {};
  EffectIdEntry keyedItems[kEffectKeyedItems];

  // What the client's answers keep.
  uint64_t lastAnsweredSequence = 0;
  uint8_t marks = 0;
  uint32_t acceptedMask = 0;
  uint32_t offeredMask = 0;
  uint8_t offerFlag = 0;
  uint8_t endState = 0;

  // A command arriving in chunks.
  uint8_t chunkActive = 0;
  EffectCommand savedCommand;
  ByteBuffer chunkBuffer;
  EffectBase64Carry base64Carry;

  // Parses one OSC 72 text and answers, joins or dispatches it.
  void handleCommand(const char* text, size_t length, EffectReplySink& sink);
  // The letters with a joined payload: a A m o r P E.
  void handleControl(const EffectCommand& command, const uint8_t* payload, size_t length, EffectReplySink& sink);
  // The streamed data letters: p e k, one chunk at a time.
  void handleData(const EffectCommand& command, const uint8_t* payload, size_t length, EffectReplySink& sink);

  // Ends the inbound exchange, telling the owner the code.
  void replyCode(EffectReplySink& sink, uint32_t code);
  // Ends the outbound exchange.
  void replyStatus(EffectReplySink& sink);
  // An 'E' reply to the program; ends the outbound exchange.
  void replyError(uint8_t code, EffectReplySink& sink);
  // An 'R' reply for one request.
  void replyErrorFor(const EffectCommand& item, uint8_t code, EffectReplySink& sink);
  // Posts the program's registration and offer to the owner.
  void flush(EffectReplySink& sink);
  // Ends everything and tells the owner the program accepts and offers nothing.
  void reset(EffectReplySink& sink);

  void clearCarry() noexcept;
  void clearChunk() noexcept;

 private:
  void handleRequest(const EffectCommand& command, size_t length, EffectReplySink& sink);
  // Puts the carried characters before the chunk and decodes what is whole;
  // false after an error reply.
  bool decodeChunk(const EffectCommand& command, const uint8_t* payload, size_t length, uint8_t* out,
                   size_t& decoded, EffectReplySink& sink);
};

}  // namespace talvenrik
