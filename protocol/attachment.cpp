#include "protocol/attachment.h"

#include <utility>
#include <vector>

#include "protocol/welcome.h"

namespace talvenrik {

namespace {
constexpr uint8_t codeOf(FarewellCode code) { return static_cast<uint8_t>(code); }
}  // namespace

void FrameAssembler::reset() {
  payload.reset();
  capacity = 0;
  received = 0;
  inPayload = 0;
}

Attachment::Attachment(const AttachmentSettings& givenSettings, HostDescription givenHost, AttachmentHooks givenHooks,
                       uint32_t givenClientId)
    : settings(givenSettings), host(std::move(givenHost)), hooks(std::move(givenHooks)), clientId(givenClientId) {}

void Attachment::dispatchFrame(const AttachmentFrame& frame, bool datagram, uint64_t receiveMicros) {
  if (state == AttachmentState::Closing) return;
  lastReceiveMicros = receiveMicros;
  if (frameDirection(frame.kind) == FrameDirection::HostToClient) {
    fail(codeOf(FarewellCode::Malformed), "a host-to-client frame from the client");
    return;
  }
  const bool greetOrFarewell = frame.kind == kind(FrameKind::Greet) || frame.kind == kind(FrameKind::Farewell);
  if (state == AttachmentState::BeforeGreet && !greetOrFarewell) {
    fail(codeOf(FarewellCode::Malformed), "a frame before Greet");
    return;
  }
  if (datagram && frame.kind != kind(FrameKind::Probe) && frame.kind != kind(FrameKind::Echo)) {
    fail(codeOf(FarewellCode::Malformed), "a stream-only frame in a datagram");
    return;
  }
  if (frame.kind == kind(FrameKind::Farewell)) {
    // The client said goodbye: nothing more goes to it.
    queue = OutboundQueue{};
    state = AttachmentState::Closing;
    return;
  }
  if (frame.kind == kind(FrameKind::Greet)) {
    if (!hooks.greet || !hooks.greet(frame)) fail(codeOf(FarewellCode::Ended), {});
    return;
  }
}

void Attachment::fail(uint8_t code, std::string_view text) {
  Farewell farewell;
  farewell.code = code;
  farewell.reason = std::string(text);
  farewell.versionBlock = FarewellVersion{1, host.protocolNumber, host.version, host.hostName};
  std::vector<uint8_t> payload;
  encodeFarewell(payload, farewell);
  queue = OutboundQueue{};  // the Farewell is the last thing the client gets
  (void)queue.pushFrame(kind(FrameKind::Farewell), 0, payload.data(), payload.size(), 0);
  farewellCode = code;
  farewellCodeSet = true;
  state = AttachmentState::Closing;
}

}  // namespace talvenrik
