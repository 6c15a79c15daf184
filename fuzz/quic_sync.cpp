// Fuzz target for what a QUIC peer sends on its sync stream: the sync hello
// that anyone on the network reaches before any token is checked, then,
// once a hello carries the token the host issued, the greeting and frames
// that follow it on the same stream. The bytes go through
// Daemon::onSyncConnectionFrame (collectSyncHello, the token's check,
// readClient) on a connection record without a network, once whole and
// once cut into chunks: nothing may crash, and the cut must not change what
// the peer is sent, whether it is closed and with which reason, nor the
// standing it was given. collectSyncHello is also checked on its own.
//
// Input layout: one byte seeding the chunking, then the stream. The host has
// issued one sync token, the eight bytes "fuzzsync" (hello: 01 08 "fuzzsync").
// When the seed byte is odd, a Greet frame right after the hello first gets
// this build's identity written over its own, so that mutations reach what
// the host reads after it (a peer of another build is refused there).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/host_helpers.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/greet.h"
#include "quic/sync_hello.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 64 * 1024;
constexpr std::string_view kIssuedToken = "fuzzsync";

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The chunk lengths a seed gives, from 1 to 17 bytes.
struct Chunks {
  uint32_t state;
  size_t next(size_t left) {
    state = state * 1103515245u + 12345u;
    return std::min<size_t>(left, 1 + (state >> 16) % 17);
  }
};

// A hello gathered chunk by chunk comes out as it does from one chunk: the
// same bytes, the same verdict, after the same number of stream bytes.
void checkHelloAlone(std::span<const uint8_t> stream, uint8_t seed) {
  std::vector<uint8_t> whole;
  const SyncHelloProgress once = collectSyncHello(whole, stream);
  require(once.consumed <= stream.size() && !(once.complete && once.refused));
  if (once.complete) require(whole.size() == (whole[0] == kSyncHelloToken ? whole[1] + 2u : kSyncResumeHelloLength));

  std::vector<uint8_t> gathered;
  Chunks chunks{seed};
  size_t at = 0;
  SyncHelloProgress last;
  while (at < stream.size()) {
    const size_t length = chunks.next(stream.size() - at);
    last = collectSyncHello(gathered, stream.subspan(at, length));
    require(last.consumed <= length);
    at += last.consumed;
    if (last.complete || last.refused) break;
    require(last.consumed == length);
  }
  require(last.complete == once.complete && last.refused == once.refused);
  if (once.complete) require(gathered == whole && at == once.consumed);
}

struct Outcome {
  bool present = false;
  bool closing = false;
  bool syncReady = false;
  bool hasToken = false;
  bool closePending = false;
  uint8_t closeCode = 0;
  uint8_t scopes = 0;
  size_t tokensLeft = 0;
  std::vector<uint8_t> sent;

  bool operator==(const Outcome&) const = default;
};

Outcome run(std::span<const uint8_t> stream, uint8_t seed) {
  Daemon daemon;
  // A host that serves: an instance of its own and one session without a
  // program to attach to, but no session numbers left, so that no greeting
  // starts a program.
  daemon.hostFacts.instanceId = 77;
  auto session = std::make_unique<Session>();
  session->id = 1;
  session->terminal = std::make_unique<Terminal>();
  session->paneState = std::make_unique<PaneState>();
  session->paneState->paneIdentity = {1, 0x4242};
  (void)daemon.addSession(std::move(session));
  daemon.sessionTable.nextSessionId = 0;
  ResumeEntry issued;
  issued.fingerprint = hexEncode(sha256({reinterpret_cast<const uint8_t*>(kIssuedToken.data()), kIssuedToken.size()}));
  issued.expiresAtMs = monotonicMilliseconds() + kSyncTokenLifetimeMs;
  issued.issuingClient = 77;
  issued.scopes = kSyncTokenScopes;
  issued.live = true;
  issued.actsForPerson = true;
  daemon.quicState.resumeEntries.push_back(issued);

  QuicConnection connection;
  connection.streamId = 0;
  Chunks chunks{seed};
  size_t at = 0;
  auto client = [&]() -> Client* {
    const std::optional<size_t> index = daemon.clientOfConnection(&connection);
    return index ? &daemon.clientTable.clients[*index] : nullptr;
  };
  while (at < stream.size()) {
    const Client* now = client();
    if (now != nullptr && now->closing) break;
    const size_t length = seed == 0 ? stream.size() - at : chunks.next(stream.size() - at);
    daemon.onSyncConnectionFrame(connection, stream.data() + at, length);
    at += length;
  }

  Outcome outcome;
  outcome.tokensLeft = daemon.quicState.resumeEntries.size();
  if (const std::optional<size_t> index = daemon.clientOfConnection(&connection)) {
    daemon.flushClientOutput(*index);
  }
  if (Client* found = client()) {
    outcome.present = true;
    outcome.closing = found->closing;
    outcome.syncReady = found->syncReady;
    outcome.hasToken = found->hasToken;
    outcome.closePending = found->quicClosePending;
    outcome.closeCode = found->quicCloseCode;
    outcome.scopes = found->tokenScopes;
    // The connection record goes before the daemon: the client must not
    // reach it on the way out.
    found->quicConnection = nullptr;
    outcome.sent.assign(found->outBuffer.begin() + static_cast<std::ptrdiff_t>(found->outSent), found->outBuffer.end());
  }
  std::vector<uint8_t> streamed;
  for (uint64_t offset = connection.baseOffset; offset < connection.endOffset; ++offset) {
    const uint64_t relative = offset - connection.baseOffset;
    streamed.push_back((*connection.sendChunks[relative / kQuicChunkSize])[relative % kQuicChunkSize]);
  }
  outcome.sent.insert(outcome.sent.begin(), streamed.begin(), streamed.end());
  return outcome;
}

// Writes this build's identity into a Greet frame that directly follows a
// complete hello.
void ownBuildIdentity(std::vector<uint8_t>& stream) {
  if (stream.size() < 2) return;
  const size_t hello = stream[0] == kSyncHelloToken ? size_t{stream[1]} + 2 : kSyncResumeHelloLength;
  if (stream.size() <= hello) return;
  FrameHeader header;
  HeaderFault fault = HeaderFault::None;
  if (parseFrameHeader(stream.data() + hello, stream.size() - hello, header, fault) != HeaderResult::Complete ||
      header.kind != kind(FrameKind::Greet) || stream.size() - hello - header.headerSize < header.payloadLength) {
    return;
  }
  const std::span<uint8_t> payload(stream.data() + hello + header.headerSize, header.payloadLength);
  ByteReader reader(payload);
  (void)reader.readU16();
  (void)reader.readText(kMaxVersionText);
  if (!reader.ok || reader.remaining() < 32) return;
  const BuildIdentity& own = hostBuildIdentity();
  std::memcpy(payload.data() + (payload.size() - reader.remaining()), own.data(), own.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  std::vector<uint8_t> stream(data + 1, data + size);
  if (data[0] % 2 == 1) ownBuildIdentity(stream);
  const uint8_t seed = data[0] == 0 ? 1 : data[0];
  checkHelloAlone(stream, seed);
  const Outcome whole = run(stream, 0);
  const Outcome chunked = run(stream, seed);
  require(whole == chunked);
  // Only the issued token gives standing, and it is spent by doing so.
  if (whole.hasToken) require(whole.tokensLeft == 0 && whole.scopes == kSyncTokenScopes);
  return 0;
}
