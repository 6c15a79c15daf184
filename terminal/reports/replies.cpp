#include <cstdlib>
#include <cstring>

#include "terminal/parser/terminal.h"
#include "core/control_bytes.h"

namespace talvenrik {
namespace {

constexpr int32_t kWorkAreaSize = 4096;

// ESC followed by a byte in 0x40..0x5F becomes that byte plus 0x40, consuming
// both; anything else is copied. Returns the bytes written; never more than
// the input. `consumed` reports how far the input was read, so that a caller
// converting through a bounded area can resume.
size_t convertTo8Bit(const uint8_t* in, size_t length, uint8_t* out, size_t capacity, size_t& consumed) {
  size_t i = 0;
  size_t n = 0;
  while (i < length && n < capacity) {
    const uint8_t b = in[i];
    if (b == kEsc && i + 1 < length && in[i + 1] >= 0x40 && in[i + 1] <= 0x5F) {
      out[n++] = static_cast<uint8_t>(in[i + 1] + 0x40);
      i += 2;
    } else {
      out[n++] = b;
      ++i;
    }
  }
  consumed = i;
  return n;
}

}  // namespace

bool Terminal::replyAllowed(uint16_t kind, const void* bytes, size_t length) {
  if (hooks.policyHook == nullptr) return isOscAllowed(kind, 0, nullptr);
  const int32_t answer = hooks.policyHook->allow(kind, hooks.policyLevel, 0, nullptr);
  // A reply a person must decide on is handed over, not lost: the owner
  // writes it once the answer allows it.
  if (answer == 2) hooks.policyHook->deferReply(kind, hooks.policyLevel, static_cast<const uint8_t*>(bytes), length);
  return answer == 1;
}

void Terminal::writeReply(uint16_t kind, const void* bytes, size_t length) {
  // Once anything waits in the long buffer every reply follows it there, so
  // the two buffers drained in order give the replies in the order made.
  if (replies.longReply.length > 0 || length > static_cast<size_t>(kReplyBufferSize - replies.replyLength)) {
    (void)writeLongReply(kind, bytes, length);
    return;
  }
  if (hooks.repliesMuted == 1) return;
  if (!replyAllowed(kind, bytes, length)) return;
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (!eightBitControls) {
    if (length > 0) std::memcpy(replies.replyBuffer + replies.replyLength, in, length);
    replies.replyLength += static_cast<int32_t>(length);
    return;
  }
  size_t consumed = 0;
  const size_t written = convertTo8Bit(in, length, replies.replyBuffer + replies.replyLength,
                                       static_cast<size_t>(kReplyBufferSize - replies.replyLength), consumed);
  replies.replyLength += static_cast<int32_t>(written);
}

bool Terminal::writeLongReply(uint16_t kind, const void* bytes, size_t length) {
  if (hooks.repliesMuted == 1 || !replyAllowed(kind, bytes, length)) return true;
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (!eightBitControls) return replies.longReply.append(length, in, kLongReplyLimit);

  const int32_t before = replies.longReply.length;
  auto failBack = [&]() {
    replies.longReply.length = before;
    if (replies.longReply.data != nullptr) replies.longReply.data[before] = 0;
    return false;
  };
  uint8_t work[kWorkAreaSize];
  size_t position = 0;
  while (position < length) {
    size_t consumed = 0;
    const size_t n = convertTo8Bit(in + position, length - position, work, sizeof work, consumed);
    position += consumed;
    if (n == sizeof work && position < length) {
      // A full work area goes out whole; the buffer's growth doubles up to
      // the limit and its NUL by itself.
      if (replies.longReply.length > kLongReplyLimit - 0x1000) return failBack();
      if (!replies.longReply.append(n, work, kLongReplyLimit)) return failBack();
      continue;
    }
    if (!replies.longReply.append(n, work, kLongReplyLimit)) return failBack();
  }
  return true;
}

void Terminal::writeReply(uint16_t kind, const ReplyBuffer& reply) {
  if (reply.overflow == 0 && reply.length != 0) writeReply(kind, reply.bytes, reply.length);
}

void Terminal::writeReplyText(uint16_t kind, const char* text) {
  writeReply(kind, text, text != nullptr ? std::strlen(text) : 0);
}

Terminal::Terminator Terminal::oscTerminator() const noexcept {
  if (sequence.oscEndedWithBel) return Terminator{1, "\a"};
  return Terminator{2, "\x1b\\"};
}

void Terminal::ringBell() {
  bellPending = 1;
  bellMark = 1;
  // Several changes before the owner publishes count as one revision.
  if (!stateChanged) {
    ++stateRevision;
    stateChanged = 1;
  }
  if (hooks.bellHook != nullptr) hooks.bellHook->ring();
}

std::optional<uint32_t> Terminal::ownerValue() {
  if (hooks.valueHook != nullptr) return hooks.valueHook->value();
  if (hooks.host != nullptr) return hooks.host->clock();
  return std::nullopt;
}

PixelSize Terminal::textAreaPixelSize() const noexcept {
  if (modes.useOwnerTextAreaPixels && ownerTextAreaPixels.width != 0 && ownerTextAreaPixels.height != 0) {
    return ownerTextAreaPixels;
  }
  return geometry.textAreaPixels;
}

int32_t decodeHexBytes(int32_t hexLength, const char* hex, uint8_t* out, int32_t capacity) {
  if (hexLength < 0 || hexLength % 2 != 0) return -1;
  const int32_t count = hexLength / 2;
  if (count > capacity) return -1;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int32_t i = 0; i < count; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return count;
}

}  // namespace talvenrik
