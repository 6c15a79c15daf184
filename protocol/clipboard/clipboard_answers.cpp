// Clipboard answers (kind 74): a client's reply to a pane's clipboard
// request, checked against the request it claims to answer; and the OSC 72
// commands of a pane forwarded to the client that drives it (kind 56).

#include <algorithm>
#include <new>

#include "core/text_helpers.h"
#include "protocol/attachment.h"

namespace talvenrik {

namespace {

// Equals what clipboardListLimit gives for kAnswerDataBound, so a longer list could not be decoded
// anyway.
constexpr uint64_t kMaxAnswerLength = 6291649;
constexpr uint64_t kAnswerDataBound = 4194304;
constexpr uint8_t kMaxAnswerStatus = 3;
// A request with this operation must be answered with exactly one item of the type it asked for;
// for other operations an inline answer may hold only items without data.
constexpr uint8_t kReadOneType = 1;
constexpr uint64_t kMaxOsc72Data = 32768;
constexpr uint8_t kMaxOsc72Code = 11;
constexpr uint64_t kOsc72Slack = 128;
constexpr std::string_view kOsc72Actions = "aAmMrRopPeEkqQ";
// The two limits span the lowest signed to the highest unsigned 32-bit value, so a key may come
// from either kind of number.
constexpr int64_t kLowestKey = -2147483648LL;
constexpr int64_t kHighestKey = 4294967295LL;
constexpr uint32_t kNativeDragAndOsc72Capability = 1u << 4;

}  // namespace

// Checks run from cheap to costly: the frame's shape, the matching slot and pane, the authority
// hook, then the content. The slot is written only after the checks that apply have passed, so an
// answer that ends the connection leaves it as it was.
void Attachment::handleClipboardAnswer(uint32_t number, std::span<const uint8_t> payload) {
  constexpr std::string_view kUnauthorized = "a clipboard answer without its authorized request";
  ByteReader reader(payload);
  const uint32_t request = reader.readU32();
  const uint8_t status = reader.readU8();
  uint32_t transferId = 0;
  uint32_t length = 0;
  if (status == 0) {
    transferId = reader.readU32();
    length = reader.readU32();
  }
  const bool inlineAnswer = status == 0 && transferId == 0;
  // The bytes left must match exactly: an inline answer declaring 20 bytes has 20 after the length
  // field, while a refusal or an answer by transfer has none.
  const bool shaped = reader.ok && request != 0 && status <= kMaxAnswerStatus && payload.size() <= kMaxFramePayload &&
                      (status != 0 || (length >= 1 && length <= kMaxAnswerLength)) &&
                      reader.remaining() == (inlineAnswer ? length : 0);
  if (!shaped) return fail(kMalformedFarewell, kUnauthorized);

  ClipboardRequestSlot* slot = nullptr;
  ClipboardRequestSlot& current = clipboardSlots[0];
  // Slot 0 matches only while it is active and has no transfer id, so a second answer cannot
  // replace a transfer under way there. The later slots are searched by binding and request alone.
  if (current.present && current.active && current.binding == number && current.request == request &&
      current.transferId == 0) {
    slot = &current;
  } else {
    const auto found = std::find_if(clipboardSlots.begin() + 1, clipboardSlots.end(), [&](const ClipboardRequestSlot& s) {
      return s.present && s.binding == number && s.request == request;
    });
    if (found != clipboardSlots.end()) slot = &*found;
  }
  const PaneBinding* bound = binding(number);
  if (slot == nullptr || bound == nullptr || bound->pane == nullptr ||
      (hooks.clipboardAuthority && !hooks.clipboardAuthority(number, request))) {
    return fail(kMalformedFarewell, kUnauthorized);
  }

  if (status != 0) {
    slot->status = status;
    slot->answered = true;
    // A refusal can arrive while a transfer is running. With 100 of 300 bytes received the slot
    // stays neither done nor ready; without a transfer it is finished at once.
    slot->done = slot->transferId == 0 || slot->received == slot->expectedLength;
    slot->ready = slot->done;
    return;
  }
  // The decoded type is a view into slot->requestBytes, which therefore must stay unchanged until
  // the comparison below is over.
  const ClipboardRequest asked = decodeClipboardRequest(slot->requestBytes);
  if (transferId != 0) {
    // The chunks of one transfer id go to one taker: an answer may not
    // claim an id that a slot or an upload still waits on.
    const bool reused = std::any_of(clipboardSlots.begin(), clipboardSlots.end(), [&](const ClipboardRequestSlot& s) {
      return s.present && s.active && !s.done && s.transferId == transferId;
    }) || (hooks.creditedUploadHolds && hooks.creditedUploadHolds(transferId));
    if (reused) return fail(kMalformedFarewell, "a clipboard transfer ID reused before completion");
    // The items of a transfer have not arrived yet, so all that can be checked here is that the
    // stored request decodes.
    if (!asked.ok) return fail(kMalformedFarewell, "a clipboard answer for a different operation");
  } else {
    const std::span<const uint8_t> bytes = reader.readSpan(length);
    const DecodedClipboardItems items = decodeClipboardItems(bytes, kAnswerDataBound);
    bool answers = asked.ok && items.ok;
    if (answers) {
      const auto list = items.items.view();
      answers = asked.operation == kReadOneType
                    ? list.size() == 1 && sameMediaType(list[0].type, asked.type)
                    : std::none_of(list.begin(), list.end(), [](const ClipboardItem& item) { return !item.data.empty(); });
    }
    if (!answers) return fail(kMalformedFarewell, "a clipboard answer for a different operation");
  }
  // The declared length is counted for a transfer too, although none of its bytes are in this
  // frame.
  if (!hasOutboundRoom(length)) return fail(codeOf(FarewellCode::TransferRefused), "no room for a clipboard answer");
  std::vector<uint8_t> buffer;
  // A refused allocation is a value here, not an exception.
  try {
    // The length comes from the client and can reach 6291649 bytes, so the allocation is tried
    // before the slot is touched.
    buffer.reserve(length);
  } catch (const std::bad_alloc&) {
    return fail(codeOf(FarewellCode::TransferRefused), "clipboard answer allocation refused");
  }
  if (transferId == 0) {
    // The shape check proved that exactly `length` bytes follow the fixed fields, so the payload's
    // tail is the encoded list.
    const std::span<const uint8_t> bytes = std::span<const uint8_t>(payload).last(length);
    buffer.assign(bytes.begin(), bytes.end());
  }
  slot->answer = std::move(buffer);
  slot->expectedLength = length;
  slot->transferId = transferId;
  slot->nextSequence = 0;
  // An inline answer counts as fully received, which makes it done and ready below; a transfer
  // starts at 0.
  slot->received = transferId == 0 ? length : 0;
  slot->status = 0;
  slot->answered = true;
  slot->active = true;
  slot->done = transferId == 0;
  slot->ready = slot->done;
}

// Roles are compared by order, so every role numbered up to Driver passes if mayDrive is set as
// well.
bool Attachment::receivesEffectCommands() const {
  return state == AttachmentState::Attached && clientKind == static_cast<uint8_t>(ClientKind::App) &&
         role <= static_cast<uint8_t>(AttachmentRole::Driver) && mayDrive != 0 &&
         (clientCapabilities & kNativeDragAndOsc72Capability) != 0;
}

bool Attachment::sendOsc72Command(uint32_t number, uint64_t id, const Osc72Command& command) {
  const PaneBinding* bound = binding(number);
  if (number == 0 || bound == nullptr || bound->pane == nullptr || !receivesEffectCommands()) return false;
  // Kind-56 frames and bulk transfers share one count in the queue.
  const uint64_t queued = queue.specialBytes();
  // With 1000 bytes of data and 500 already queued, 1628 must fit within bulkLimit. Too little
  // room returns false and leaves the connection open.
  if (command.data.size() + queued + kOsc72Slack > sendConfig.bulkLimit) return false;
  if (id == 0 || command.code > kMaxOsc72Code || command.action == 0 ||
      kOsc72Actions.find(command.action) == std::string_view::npos || command.data.size() > kMaxOsc72Data ||
      (command.bits >> 9) != 0) {
    return false;
  }
  const int64_t keys[4] = {command.x, command.y, command.bigX, command.bigY};
  for (int k = 0; k < 4; ++k) {
    // Bits 0 to 3 say which of the four keys are sent. A key whose bit is clear is not written, so
    // its value is not checked.
    if (((command.bits >> k) & 1) != 0 && (keys[k] < kLowestKey || keys[k] > kHighestKey)) return false;
  }
  std::vector<uint8_t> payload;
  ByteWriter w{payload};
  w.putVarint(id);
  w.putU8(command.code);
  w.putVarint(command.first);
  w.putVarint(command.second);
  w.putU8(command.byte);
  w.putU8(static_cast<uint8_t>(command.action));
  w.putU16(command.bits);
  for (int k = 0; k < 4; ++k) {
    if (((command.bits >> k) & 1) != 0) w.putU64(static_cast<uint64_t>(keys[k]));
  }
  // Optional fields follow the keys in bit order, and a reader finds them only through `bits`.
  // Bits 6 to 8 are carried along without adding a field here.
  if ((command.bits & (1u << 4)) != 0) w.putU32(command.i);
  if ((command.bits & (1u << 5)) != 0) w.putU32(command.o);
  w.putBytes(command.data);
  budgetAllows(frameSize(number, payload.size()));
  return queue.pushFrame(kind(FrameKind::Osc72Command), number, payload.data(), payload.size(), 0) != 0;
}

}  // namespace talvenrik
