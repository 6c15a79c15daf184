// Fuzz target for the attachment's dispatcher: client frames of every kind,
// from the stream and from datagrams, handed to an attachment with fake daemon
// hooks, an attachment table and one live pane with a terminal behind it.
// Nothing may crash or leak, and every refusal leaves exactly one frame
// queued: its Farewell.
//
// Input: one set-up byte (bit 0 table, bit 1 admission hook, bits 2-3 the
// requested role, bit 4 an agent principal, bit 5 a pending consent, bits 6-7
// the client kind), then frames {kind, pane reference, flags (bit 0 datagram,
// bit 1 replay held input first, bit 2 the daemon takes the calls, bit 3 the
// pane moves on and the update pass runs after the frame, so that Acks,
// Resyncs, Views, viewports and history wants meet frames, checkpoints and
// region streams), u16 little-endian payload length, payload}.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "protocol/attachment.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 256 * 1024;

struct FixedRandom final : RandomSource {
  uint8_t next = 1;
  bool draw(Secret16& out) override {
    out.fill(next++);
    return true;
  }
};

// Every refusal is one Farewell, and nothing follows it.
void checkQueue(Attachment& a) {
  std::vector<uint8_t> wire;
  while (a.queue.fill(wire, true, 65535) != FillResult::Nothing) {
  }
  uint64_t frames = 0;
  uint64_t farewells = 0;
  uint8_t last = 0;
  for (uint64_t at = 0; at < wire.size();) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(wire.data() + at, wire.size() - at, header, fault) != HeaderResult::Complete) std::abort();
    ++frames;
    last = header.kind;
    farewells += header.kind == kind(FrameKind::Farewell) ? 1 : 0;
    at += header.headerSize + header.payloadLength;
  }
  if (farewells > 1 || (farewells == 1 && last != kind(FrameKind::Farewell))) std::abort();
  if (a.state != AttachmentState::Closing && farewells != 0) std::abort();
  a.pacer.noteSent(wire.size());
}

// The pane takes a little output and is published as a session publishes it.
void publish(PaneState& pane, Terminal& terminal, uint64_t step) {
  static constexpr std::string_view kOutputs[] = {"line\r\n", "\x1b[31mred\x1b[0m\r\n", "\x1b[2;3Hx",
                                                  "\x1b[?1049h", "\x1b[?1049l", "\xe4\xb8\xad\r\n"};
  const std::string_view output = kOutputs[step % std::size(kOutputs)];
  (void)Parser::feed(terminal, reinterpret_cast<const uint8_t*>(output.data()), static_cast<int32_t>(output.size()));
  ++pane.frameGeneration;
  pane.statusPublished = pane.snapshot.capture(terminal) ? 1 : 0;
  pane.region.endLine = terminal.scrollback ? terminal.scrollback->nextAbsoluteLine : 0;
  pane.published = 1;
  ++pane.hintGeneration;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const uint8_t setup = data[0];
  AttachmentTable table;
  table.hostIdentity = {1, 2};
  table.gracePeriod = 1000;
  table.randomSource = std::make_shared<FixedRandom>();
  PaneState pane;
  pane.paneIdentity = {5, 6};
  auto terminal = std::make_unique<Terminal>();
  terminal->scrollbackLimit = 200;
  (void)terminal->resize(10, 40, false);
  pane.terminal = terminal.get();
  pane.region.epoch = 1;
  publish(pane, *terminal, 0);

  HostDescription host;
  host.buildIdentity = hostBuildIdentity();
  host.hostName = "fuzz";
  AttachmentHooks hooks;
  if (setup & 2) {
    hooks.admission = [setup](const Greet&) {
      AdmissionVerdict v;
      v.admitted = true;
      v.mayDrive = 1;
      v.isAgent = (setup >> 4) & 1;
      v.roleCeiling = (setup >> 2) & 3;
      v.principalLabel = "connection:1";
      v.grantedTarget.kind = 0;
      v.grantedTarget.session = 1;
      v.grantedTarget.daemonInstance = 9;
      v.grantedTarget.socketName = "host-fuzz.sock";
      v.pendingConsent = (setup >> 5) & 1;
      v.consentRequest = {1, 2};
      return v;
    };
  }
  hooks.paneLookup = [&pane](U128 identity) { return identity == pane.paneIdentity ? &pane : nullptr; };
  hooks.busyReply = [](std::string_view) { return std::string("{\"error\":\"busy\"}"); };
  hooks.nativeDrag = [](uint32_t) { return true; };
  Attachment a(AttachmentSettings{}, host, std::move(hooks), 1);
  if (setup & 1) a.attachmentTable = &table;
  a.connectionSerial = 1;
  if (setup & 0x40) {
    // Skip the Greet: an attached client of the set-up's role with one pane.
    a.state = AttachmentState::Attached;
    a.role = (setup >> 2) & 3;
    a.clientKind = setup >> 7;
    a.mayDrive = 1;
    a.clientIdentity = {5, 5};
    a.fallbackIdentity = {7, 7};
    const uint32_t number = a.bindPane(pane);
    // A clipboard request and a measurement the client owes for its pane,
    // so that answers and measurement chunks reach their checks.
    ClipboardRequest asked;
    asked.requestId = 5;
    asked.operation = 1;
    asked.hasType = true;
    asked.type = "text/plain";
    ClipboardRequestSlot& slot = a.clipboardSlots[0];
    slot.binding = number;
    slot.request = 5;
    slot.requestBytes = encodeClipboardRequest(asked).value_or(std::vector<uint8_t>{});
    slot.present = true;
    slot.active = true;
    a.richTextAssemblies.push_back({number, 7, 1, UINT64_MAX, 0, 5, {}});
  }
  checkQueue(a);

  size_t at = 1;
  uint64_t now = 1000;
  while (at + 5 <= size && a.state != AttachmentState::Closing) {
    const uint8_t k = data[at];
    const uint32_t reference = data[at + 1];
    const uint8_t flags = data[at + 2];
    const size_t length = std::min<size_t>(data[at + 3] | data[at + 4] << 8, size - at - 5);
    at += 5;
    now += 10;
    if (flags & 4) a.pendingCalls.clear();
    if (flags & 2) a.replayHeldInput();
    if (a.state != AttachmentState::Closing) a.dispatchFrame({k, reference, data + at, length}, flags & 1, now);
    at += length;
    checkQueue(a);
    if ((flags & 8) != 0 && a.state == AttachmentState::Attached) {
      publish(pane, *terminal, at);
      a.sendPaneUpdates(now);
      checkQueue(a);
    }
  }
  return 0;
}
