// A protocol connection's bytes cut into frames for its attachment.


#include <algorithm>
#include <new>
#include <string_view>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

namespace {



// The Farewell code of each assembly failure.
constexpr uint8_t kFaultCodes[] = {
    codeOf(FarewellCode::Malformed),        // none (not used)
    codeOf(FarewellCode::Malformed),        // header refused: see headerRefusalCode
    codeOf(FarewellCode::Malformed),        // header longer than 9 bytes
    codeOf(FarewellCode::Malformed),        // payload over the largest
    codeOf(FarewellCode::TransferRefused),  // no payload buffer
};

// A default Refusal, with cause None, means the header was admitted; callers test only the cause.
// The text is a view, so it must point at storage that outlives the refusal, as the string
// literals used here do.
struct Refusal {
  AssemblyFault cause = AssemblyFault::None;
  uint8_t code = 0;
  // What the client is told it did; a Farewell for a broken frame says so.
  std::string_view text;
};

constexpr Refusal headerFaultRefusal(HeaderFault fault) {
  switch (fault) {
    case HeaderFault::BadLength:
      return {AssemblyFault::HeaderRefused, codeOf(FarewellCode::TooLarge), "a frame header whose length is too large"};
    case HeaderFault::UndefinedKind:
      return {AssemblyFault::HeaderRefused, codeOf(FarewellCode::UnsharedKind), "a frame of a kind the host does not know"};
    default:
      return {AssemblyFault::HeaderRefused, codeOf(FarewellCode::Malformed), "a frame header that cannot be read"};
  }
}

// Admits a complete header for the connection's state, or says why not.
Refusal admitHeader(Attachment& attachment, const FrameHeader& header) {
  const uint8_t k = header.kind;
  const AttachmentState state = attachment.state;
  const bool greetOrFarewell = k == kind(FrameKind::Greet) || k == kind(FrameKind::Farewell);
  // A connection in state New may open only with a Greet or a Farewell, and a Greet after that is
  // refused. Kinds that only the host sends are refused in either case.
  if (frameDirection(k) == FrameDirection::HostToClient || (state == AttachmentState::New && !greetOrFarewell) ||
      (state != AttachmentState::New && k == kind(FrameKind::Greet))) {
    return {AssemblyFault::HeaderRefused, codeOf(FarewellCode::Malformed),
            state == AttachmentState::New ? "a frame other than a Greet first" : "a frame the host does not accept here"};
  }
  const bool awaitingConsent =
      state == AttachmentState::AwaitingConsent || state == AttachmentState::ConsentAsked;
  if (awaitingConsent && !(k >= 3 && k <= 6) && k != kind(FrameKind::Farewell)) {
    return {AssemblyFault::HeaderRefused, codeOf(FarewellCode::NotPermitted),
            "a frame other than input while a person is asked to allow this connection"};
  }
  FrameAssembler& assembler = attachment.assembler;
  // The hook is asked for the larger of the buffer held and the payload, because the buffer is
  // never shrunk for a smaller frame. With 4096 bytes held and a 1000-byte payload it is asked for
  // 4096, which is no growth. It has to agree before the allocation below.
  if (attachment.hooks.frameAdmission &&
      !attachment.hooks.frameAdmission(std::max(assembler.capacity, header.payloadLength))) {
    return {AssemblyFault::HeaderRefused, codeOf(FarewellCode::TransferRefused),
            "a frame the host has no room to take now"};
  }
  if (header.payloadLength > assembler.maxPayload) {
    return {AssemblyFault::PayloadTooLong, kFaultCodes[3], "a frame past the largest payload"};
  }
  // The buffer is reused from frame to frame and replaced only by a larger one. The old one is
  // freed first, so the two are never held together; nothing needs copying, since no byte of this
  // payload has been taken yet.
  if (assembler.capacity < header.payloadLength) {
    assembler.payload.reset();
    assembler.payload.reset(new (std::nothrow) uint8_t[header.payloadLength]);
    if (!assembler.payload) {
      // Capacity must match the buffer, which is now null; a stale value would let a later frame
      // pass without an allocation.
      assembler.capacity = 0;
      return {AssemblyFault::NoBuffer, kFaultCodes[4], "a frame the host has no memory to take"};
    }
    assembler.capacity = header.payloadLength;
  }
  return {};
}

// Ends assembly for good: receiveClientData drops later bytes once the state is Failed. State and
// cause are set after the reset so that they stand. An attachment already closing is not failed
// again, so its first reason is kept.
void failAssembly(Attachment& attachment, Refusal refusal) {
  FrameAssembler& assembler = attachment.assembler;
  assembler.reset();
  assembler.receiveState = ReceiveState::Failed;
  assembler.headerLength = 0;
  assembler.failCause = refusal.cause;
  assembler.receiving = 0;
  if (attachment.state != AttachmentState::Closing) attachment.fail(refusal.code, refusal.text);
}

// Consumes one chunk. Stops at the first failure or when a frame leaves the
// attachment closing.
void assemble(Attachment& attachment, const uint8_t* bytes, std::size_t length, uint64_t nowMicros) {
  FrameAssembler& assembler = attachment.assembler;
  std::size_t at = 0;
  while (at < length) {
    FrameHeader header;
    if (assembler.inPayload == 0) {
      HeaderFault fault = HeaderFault::None;
      // Header bytes are taken singly and kept in the assembler, so a header may be split over
      // several receives. The length test below fails the connection before a byte could be
      // written past the header array.
      assembler.header[assembler.headerLength++] = bytes[at++];
      const HeaderResult result = parseFrameHeader(assembler.header, assembler.headerLength, header, fault);
      if (result == HeaderResult::NeedMore) {
        if (assembler.headerLength == kMaxFrameHeader) {
          failAssembly(attachment, {AssemblyFault::HeaderTooLong, kFaultCodes[2], "a frame header longer than 9 bytes"});
          return;
        }
        continue;
      }
      if (result == HeaderResult::Invalid) {
        failAssembly(attachment, headerFaultRefusal(fault));
        return;
      }
      if (const Refusal refusal = admitHeader(attachment, header); refusal.cause != AssemblyFault::None) {
        failAssembly(attachment, refusal);
        return;
      }
      assembler.expected = header.payloadLength;
      assembler.inPayload = 1;
    }
    // Takes no more than the frame still lacks. With 10 bytes expected, 4 received and 8 left in
    // the chunk, it takes 6, and the other 2 start the next header. An empty payload takes nothing
    // and is dispatched in this same turn.
    const std::size_t take =
        std::min<std::size_t>(length - at, static_cast<std::size_t>(assembler.expected - assembler.received));
    if (take > 0) {
      std::copy_n(bytes + at, take, assembler.payload.get() + assembler.received);
      assembler.received += take;
      at += take;
    }
    if (assembler.received < assembler.expected) continue;
    // The header is local to one turn of the loop, so a payload that arrived over several turns
    // has lost it; the kept bytes are parsed again to recover kind and pane reference.
    HeaderFault fault = HeaderFault::None;
    (void)parseFrameHeader(assembler.header, assembler.headerLength, header, fault);
    // The frame borrows the assembler's buffer, which the next frame overwrites.
    const AttachmentFrame frame{header.kind, header.paneReference, assembler.payload.get(), assembler.expected};
    attachment.dispatchFrame(frame, false, nowMicros);
    assembler.headerLength = 0;
    assembler.received = 0;
    assembler.inPayload = 0;
    // The rest of the chunk is dropped, and Stopped keeps later receives from assembling.
    if (attachment.state == AttachmentState::Closing) {
      assembler.receiveState = ReceiveState::Stopped;
      assembler.reset();
      return;
    }
  }
}

}  // namespace

void Daemon::receiveClientData(std::size_t index, const uint8_t* bytes, std::size_t length) {
  if (index >= clientTable.clients.size()) return;
  if (!clientTable.clients[index].attachment || clientTable.clients[index].attachment->state == AttachmentState::New) {
    expireCredentials();
  }
  // Index and closing mark are tested again after expireCredentials, and the reference is taken
  // only now, so neither relies on the table as it was before that call.
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing) return;
  Client& client = clientTable.clients[index];
  if (!client.attachment) {
    HostDescription host;
    host.protocolNumber = hostFacts.protocolNumber;
    host.hostName = hostFacts.hostName;
    host.buildIdentity = hostBuildIdentity();
    AttachmentHooks hooks;
    const uint32_t clientId = client.clientId;
    installAttachmentHooks(hooks, clientId);
    // The hook captures the client's id, not its index or address, because erasing a client from
    // the table shifts the others.
    hooks.frameAdmission = [this, clientId](uint64_t asked) {
      const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                      [&](const Client& c) { return c.clientId == clientId; });
      if (found == clientTable.clients.end() || found->closing) return false;
      const Attachment& attachment = *found->attachment;
      const uint64_t growth = asked > attachment.assembler.capacity ? asked - attachment.assembler.capacity : 0;
      const uint64_t retained = found->retainedInboundBytes();
      // Testing retained against the cap first keeps the unsigned subtraction from wrapping. With
      // a cap of 100 and 90 retained, growth of 10 passes this client's limit and 11 does not.
      return retained <= kPerClientInboundCap && growth <= kPerClientInboundCap - retained &&
             inboundFits(static_cast<std::size_t>(found - clientTable.clients.begin()), growth);
    };
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, std::move(host), std::move(hooks),
                                                      clientId);
    prepareAttachment(client);
    if (!clientTable.outboundBudget)
      clientTable.outboundBudget = std::make_shared<ByteBudget>(ByteBudget{kAggregateOutboundCap, 0});
    client.outboundCharge = std::make_shared<ByteBudget>(ByteBudget{kPerClientOutboundCap, 0});
  }
  Attachment& attachment = *client.attachment;
  const AttachmentState stateBefore = attachment.state;
  const uint64_t resyncsBefore = attachment.resyncCount;
  const uint64_t nowMicros = monotonicMicroseconds();
  if (attachment.state != AttachmentState::Closing) {
    FrameAssembler& assembler = attachment.assembler;
    // A nonzero mark means a receive for this connection is still running further up the stack;
    // assembling here would disturb the frame it is in the middle of.
    if (assembler.receiving != 0) {
      attachment.fail(codeOf(FarewellCode::Malformed), "a reentrant receive on the same connection");
    } else {
      attachment.lastReceiveMicros = nowMicros;
      // Input held earlier goes ahead of the new bytes, which keeps its order. The replay can
      // close the attachment, hence the second state test.
      attachment.replayHeldInput();
      if (attachment.state != AttachmentState::Closing) {
        assembler.receiving = 1;
        if (assembler.receiveState == ReceiveState::Failed) {
          // A failed connection takes no further frames; its later bytes are dropped.
          assembler.receiving = 0;
        } else if (assembler.receiveState == ReceiveState::Open && length > 0) {
          assemble(attachment, bytes, length, nowMicros);
        }
        assembler.receiving = 0;
      }
    }
  }
  followUpReceive(index, stateBefore, resyncsBefore);
  // Follow-ups of a receive: the frames it caused go out.
  serviceClient(index, nowMicros);
}

}  // namespace talvenrik
