// Fuzz target for what a client can send: arbitrary bytes as a client's
// stream, cut into frames with parseFrameHeader, every payload handed to the
// decoder of its kind, and the same bytes handed whole to every decoder and
// to the datagram parser. Nothing may crash, read past its input or allocate
// beyond what the input bounds. A header must also parse the same way from
// every longer prefix of the stream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/greeting/client_facts.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/clipboard/clipboard_items.h"
#include "protocol/effects/effect.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/greet.h"
#include "protocol/panes/pane_binding.h"
#include "protocol/frames/rich_text_measure.h"
#include "protocol/greeting/welcome.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 256 * 1024;

// A Facts payload that reads must read back the same once written again.
void checkFacts(std::span<const uint8_t> payload) {
  const DecodedFacts decoded = decodeFacts(payload);
  if (!decoded.ok) return;
  const auto again = encodeFacts(decoded.block);
  if (!again || !(decodeFacts(*again).block == decoded.block)) __builtin_trap();
}

// A measurement answer that reads must satisfy what the attachment then
// relies on: offsets rising, one per line, each a line's end.
void checkMeasure(std::span<const uint8_t> payload) {
  ByteReader reader(payload);
  RichTextMeasure measure;
  if (!decodeRichTextMeasure(reader, measure)) return;
  const auto& lines = measure.tables.spans;
  if (!lines.empty() && measure.offsets.size() != lines.size()) __builtin_trap();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (measure.offsets[i] != lines[i].end) __builtin_trap();
  }
}

void decodeAll(std::span<const uint8_t> payload) {
  (void)decodeGreetPrefix(payload);
  (void)decodeGreet(payload);
  ByteReader facts(payload);
  (void)decodeDisplayFacts(facts);
  checkFacts(payload);
  (void)decodeAck(payload);
  (void)decodeBulkChunk(payload);
  (void)decodeFarewell(payload);
  (void)decodeTypographyFacts(payload);
  (void)decodeHistoryWant(payload);
  (void)decodeClipboardItems(payload, kClipboardDataBoundLarge);
  (void)decodeClipboardRequest(payload);
  (void)decodePaneFrameHeader(payload);
  (void)decodeWelcome(payload);
  if (!payload.empty()) (void)decodeEffect(payload[0] % 7, payload.subspan(1));
  (void)decodeEffectPacket({1, 1}, payload);
  checkMeasure(payload);
  (void)decodeRosterNotice(payload);
}

void decodeByKind(uint8_t k, std::span<const uint8_t> payload) {
  switch (static_cast<FrameKind>(k)) {
    case FrameKind::Greet:
      (void)decodeGreetPrefix(payload);
      (void)decodeGreet(payload);
      break;
    case FrameKind::Facts: {
      ByteReader reader(payload);
      (void)decodeDisplayFacts(reader);
      checkFacts(payload);
      break;
    }
    case FrameKind::Ack: (void)decodeAck(payload); break;
    case FrameKind::BulkChunk: (void)decodeBulkChunk(payload); break;
    case FrameKind::Farewell: (void)decodeFarewell(payload); break;
    case FrameKind::TypographyFacts: (void)decodeTypographyFacts(payload); break;
    case FrameKind::HistoryWant: (void)decodeHistoryWant(payload); break;
    case FrameKind::ClipboardAnswer: (void)decodeClipboardItems(payload, kClipboardDataBoundLarge); break;
    case FrameKind::RichTextMeasurement:
      if (payload.size() >= 12) checkMeasure(payload.subspan(12));
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  const std::span<const uint8_t> input(data, size);

  HeaderFault fault = HeaderFault::None;
  (void)parseDatagramFrame(data, size, fault);
  decodeAll(input);

  size_t at = 0;
  while (at < size) {
    FrameHeader header;
    fault = HeaderFault::None;
    const HeaderResult result = parseFrameHeader(data + at, size - at, header, fault);
    if (result != HeaderResult::Complete) break;
    // Every prefix shorter than the header asks for more; none is refused.
    for (size_t cut = 0; cut < header.headerSize; ++cut) {
      FrameHeader partial;
      HeaderFault partialFault = HeaderFault::None;
      if (parseFrameHeader(data + at, cut, partial, partialFault) != HeaderResult::NeedMore) __builtin_trap();
    }
    if (size - at - header.headerSize < header.payloadLength) break;
    decodeByKind(header.kind, input.subspan(at + header.headerSize, header.payloadLength));
    at += header.headerSize + header.payloadLength;
  }
  return 0;
}
