/*
 * Encodes and decodes the two payloads that answer a Greet, and writes the Greet frame itself.
 * Each encoder checks its record and adds up the payload size before it writes, so a refused
 * record leaves the buffer as it was. Each decoder reads the fields in its encoder's order and
 * returns ok false unless the payload ends right after the last one. A new field therefore goes
 * into the writes, the size sum and the reads together.
 */
#include "protocol/greeting/welcome.h"

#include <cstring>

#include "config/config_text.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

// Indexed by the Farewell code, so the order must follow FarewellCode: entry 13 is the text for
// TokenExpired. With fewer than 23 texts the last entries would be empty, not a compile error.
inline constexpr std::array<std::string_view, 23> kFarewellMessages{{
    "The connection ended.",
    "This app and the host are from different builds of Talvenrik. Update the older one.",
    "The connection ended on data that couldn’t be read. Connect again.",
    "The connection ended on a message over the size limit. Connect again.",
    "The connection ended on a message this app and the host don’t share. Update both to the same build.",
    "The connection ended on data for a pane it wasn’t showing. Connect again.",
    "The connection ended on a transfer that arrived damaged or too large. Connect again.",
    "This workspace moved to another connection.",
    "This workspace is already reconnecting on another connection.",
    "The connection is paused while this device sleeps.",
    "The host is updating. Your workspaces are being kept for reconnecting.",
    "This host requires an access token.",
    "This host doesn’t recognize the access token.",
    "The access token for this host has expired.",
    "The access token for this host was revoked.",
    "This access token doesn’t allow this request.",
    "The host refused a second sign-in on one connection. Connect again.",
    "Nobody on the host could allow this connection. Open this workspace on the host first.",
    "The host can’t open that SSH destination. Give a plain host name or user@host.",
    "This workspace is no longer available on the host. Choose another workspace, or create a new one.",
    "The host has reached its session limit. Close a session on the host, then try again.",
    "This device fell too far behind the host’s output. Reconnecting after a pause.",
    "The host heard nothing from this device for too long and dropped the connection. Reconnecting.",
}};
// Counts bytes, so rewording entry 13 needs its new length here.
static_assert(kFarewellMessages[13].size() == 43);

// Bounds in bytes, the same for encoding and decoding. A text within its own bound can still push
// a payload over the frame limit.
constexpr uint64_t kMaxSocketName = 65535;
constexpr uint64_t kMaxHostName = 64;
constexpr uint64_t kMaxPrincipal = 65535;
constexpr uint64_t kMaxReason = 65535;


bool isSocketNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A NUL-free text of at most `bound` bytes, or an empty view with ok cleared.
std::string_view readCleanText(ByteReader& reader, uint64_t bound) {
  const std::string_view text = reader.readText(bound);
  // A NUL fails the reader itself, not just this field, so the decoders' later checks of ok refuse
  // the whole payload.
  if (text.find('\0') != std::string_view::npos) reader.ok = false;
  return reader.ok ? text : std::string_view{};
}

}  // namespace

// Both directions apply these rules: encodeWelcome before it writes, decodeWelcome as its last
// step.
bool GrantedSelection::isValid() const {
  if (kind > 3 || daemonInstance == 0 || socketName.empty() || socketName.size() > kMaxSocketName ||
      endpointKind > 3 || !isNulFreeUtf8(kMaxHostName, hostName)) {
    return false;
  }
  for (char c : socketName) {
    if (!isSocketNameByte(c)) return false;
  }
  // A previous instance goes only with kind 1 and a named session and workspace, and must differ
  // from the current one: 5 after 5 is refused. Zero means none and leaves the decision to the
  // kind below.
  if (previousDaemonInstance != 0) {
    return previousDaemonInstance != daemonInstance && kind == 1 && session != 0 && workspace != 0;
  }
  // A session target may carry a workspace number or leave it zero. Kinds without a case of their
  // own must have both numbers zero.
  switch (static_cast<TargetKind>(kind)) {
    case TargetKind::Session: return session != 0;
    case TargetKind::Workspace: return session != 0 && workspace != 0;
    default: return session == 0 && workspace == 0;
  }
}

// Doubles the base up to the ceiling and stops after the first step that reaches the limit, or
// after eight. Base 1000, ceiling 5000 and limit 4000 give 1000, 2000, 4000; limit 10000 gives
// 1000, 2000, 4000, then 5000 five times. A base at or above the ceiling stays as it is. The limit
// is tested after the push, so the list is never empty.
std::vector<uint32_t> welcomeRateSteps(uint64_t base, uint64_t ceiling, uint64_t limit) {
  std::vector<uint32_t> steps;
  for (uint64_t i = 0; i < kMaxRateSteps; ++i) {
    uint64_t step = base;
    if (base < ceiling && i > 0) {
      // Shifting the ceiling right keeps the left shift from overflowing: for base 1000 and
      // ceiling 5000, i = 3 compares with 625 and takes the ceiling.
      step = (i < 64 && base <= (ceiling >> i)) ? base << i : ceiling;
      if (step >= ceiling) step = ceiling;
    }
    steps.push_back(step > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(step));
    if (step >= limit) break;
  }
  return steps;
}

void encodeWelcome(std::vector<uint8_t>& out, const Welcome& w) {
  const GrantedSelection& s = w.selection;
  if (!s.isValid() || !isNulFreeUtf8(kMaxVersionText, w.version) || w.principal.size() > kMaxPrincipal ||
      !isNulFreeUtf8(kMaxPrincipal, w.principal) || w.role > 3 || w.rateSteps.size() > kMaxRateSteps) {
    return;
  }
  if (w.resumedPanes.size() > kMaxResumePanes || (s.kind >= 2 && !w.resumedPanes.empty())) return;
  // An admitted client has no consent question open, so both numbers must be zero. A waiting one
  // must name the request and the selected session, and has no resumed panes.
  if (w.admitted) {
    if (w.consentRequest != 0 || w.consentSession != 0) return;
    for (const ResumedPane& pane : w.resumedPanes) {
      if (pane.outcome > 2) return;
    }
  } else if (w.consentRequest == 0 || w.consentSession == 0 || w.consentSession != s.session ||
             !w.resumedPanes.empty()) {
    return;
  }

  uint64_t size = 2 + textSize(w.version.size()) + 32 + 16 * 3 + 1;
  size += 1 + 4 + 4 + 8 + textSize(s.socketName.size()) + 1 + textSize(s.hostName.size()) + 8;
  size += 1 + 4 + 4 + textSize(w.principal.size()) + 2 + 4 + 2;
  size += varintSize(w.rateSteps.size()) + 4 * w.rateSteps.size() + 8;
  size += 1 + (w.previousHostIdentity ? 16 : 0) + varintSize(w.resumedPanes.size());
  // A pane takes 16 bytes of identity, one of outcome and one presence byte, plus 8 when it has a
  // position.
  for (const ResumedPane& pane : w.resumedPanes) size += pane.clientItemPosition ? 26 : 18;
  size += 1 + 12;
  if (size > kMaxFramePayload) return;

  ByteWriter writer{out};
  writer.reserve(size);
  writer.putU16(w.protocol);
  writer.putString(w.version);
  writer.putRaw(w.buildIdentity);
  writer.putU128(w.hostIdentity);
  writer.putU128(w.attachmentIdentity);
  writer.putU128(w.resumeKey);
  writer.putU8(w.role);
  writer.putU8(s.kind);
  writer.putU32(s.session);
  writer.putU32(s.workspace);
  writer.putU64(s.daemonInstance);
  writer.putString(s.socketName);
  writer.putU8(s.endpointKind);
  writer.putString(s.hostName);
  writer.putU64(s.previousDaemonInstance);
  writer.putU8(w.admitted ? 1 : 0);
  writer.putU32(w.consentRequest);
  writer.putU32(w.consentSession);
  writer.putString(w.principal);
  writer.putU16(w.callLimit);
  writer.putU32(w.configLimit);
  writer.putU16(w.rangeLimit);
  writer.putVarint(w.rateSteps.size());
  for (uint32_t step : w.rateSteps) writer.putU32(step);
  writer.putU64(w.greetTime);
  writer.putU8(w.previousHostIdentity ? 1 : 0);
  if (w.previousHostIdentity) writer.putU128(*w.previousHostIdentity);
  writer.putVarint(w.resumedPanes.size());
  for (const ResumedPane& pane : w.resumedPanes) {
    writer.putU128(pane.paneIdentity);
    writer.putU8(pane.outcome);
    writer.putU8(pane.clientItemPosition ? 1 : 0);
    if (pane.clientItemPosition) writer.putU64(*pane.clientItemPosition);
  }
  // decodeWelcome refuses the payload unless this byte reads as true, so it is written although it
  // never varies.
  writer.putU8(1);
  for (uint32_t limit : w.announcedLimits) writer.putU32(limit);
}

DecodedWelcome decodeWelcome(std::span<const uint8_t> payload) {
  DecodedWelcome decoded;
  Welcome& w = decoded.welcome;
  GrantedSelection& s = w.selection;
  ByteReader reader(payload);
  w.protocol = reader.readU16();
  w.version = readCleanText(reader, kMaxVersionText);
  // The copy below takes 32 bytes whatever the span holds, so a failed read must return first.
  const std::span<const uint8_t> identity = reader.readSpan(32);
  if (!reader.ok) return {};
  std::memcpy(w.buildIdentity.data(), identity.data(), 32);
  w.hostIdentity = reader.readU128();
  w.attachmentIdentity = reader.readU128();
  w.resumeKey = reader.readU128();
  w.role = reader.readU8();
  s.kind = reader.readU8();
  s.session = reader.readU32();
  s.workspace = reader.readU32();
  s.daemonInstance = reader.readU64();
  // Needs no NUL check here, because isValid at the end admits only letters, digits, '-', '.' and
  // '_'.
  s.socketName = reader.readText(kMaxSocketName);
  s.endpointKind = reader.readU8();
  s.hostName = readCleanText(reader, kMaxHostName);
  s.previousDaemonInstance = reader.readU64();
  w.admitted = reader.readBool();
  w.consentRequest = reader.readU32();
  w.consentSession = reader.readU32();
  w.principal = readCleanText(reader, kMaxPrincipal);
  w.callLimit = reader.readU16();
  w.configLimit = reader.readU32();
  w.rangeLimit = reader.readU16();
  const uint64_t steps = reader.readVarint();
  if (!reader.ok || steps > kMaxRateSteps) return {};
  for (uint64_t i = 0; i < steps; ++i) w.rateSteps.push_back(reader.readU32());
  w.greetTime = reader.readU64();
  if (reader.readBool()) w.previousHostIdentity = reader.readU128();
  const uint64_t panes = reader.readVarint();
  // The smallest pane is 18 bytes, so 90 bytes left hold at most 5; a count of 6 is refused before
  // any pane is added.
  if (!reader.ok || panes > kMaxResumePanes || panes > reader.remaining() / 18) return {};
  for (uint64_t i = 0; i < panes; ++i) {
    ResumedPane& pane = w.resumedPanes.emplace_back();
    pane.paneIdentity = reader.readU128();
    pane.outcome = reader.readU8();
    pane.clientItemPosition = reader.readOptionalU64();
  }
  if (!reader.readBool()) return {};
  for (uint32_t& limit : w.announcedLimits) limit = reader.readU32();
  // Relies on ok staying cleared after any failed read above. A single leftover byte also refuses
  // the whole Welcome.
  if (!reader.ok || reader.remaining() != 0 || w.role > 3 || !s.isValid()) return {};
  decoded.ok = true;
  return decoded;
}

std::string_view farewellMessage(uint8_t code) {
  return code < kFarewellMessages.size() ? kFarewellMessages[code] : kFarewellMessages[0];
}

void encodeFarewell(std::vector<uint8_t>& out, const Farewell& f) {
  if (f.code > kMaxFarewellCode || !isNulFreeUtf8(kMaxReason, f.reason)) return;
  uint64_t size = 1 + textSize(f.reason.size()) + 1;
  if (f.versionBlock) {
    const FarewellVersion& v = *f.versionBlock;
    // The marker is never written, yet a zero one refuses the whole Farewell, not just the block.
    if (v.marker == 0 || v.protocol == 0 || !isNulFreeUtf8(kMaxVersionText, v.version) ||
        !isNulFreeUtf8(kMaxHostName, v.hostName)) {
      return;
    }
    size += 2 + textSize(v.version.size()) + textSize(v.hostName.size());
  }
  // A reason of 65535 bytes passes its own bound but stops here, since the code and flag bytes
  // come on top.
  if (size > kMaxFramePayload) return;
  ByteWriter writer{out};
  writer.reserve(size);
  writer.putU8(f.code);
  writer.putString(f.reason);
  writer.putU8(f.versionBlock ? 1 : 0);
  if (f.versionBlock) {
    writer.putU16(f.versionBlock->protocol);
    writer.putString(f.versionBlock->version);
    writer.putString(f.versionBlock->hostName);
  }
}

DecodedFarewell decodeFarewell(std::span<const uint8_t> payload) {
  DecodedFarewell decoded;
  if (payload.size() > kMaxFramePayload) return decoded;
  ByteReader reader(payload);
  Farewell& f = decoded.farewell;
  f.code = reader.readU8();
  if (f.code > kMaxFarewellCode) return {};
  f.reason = readCleanText(reader, kMaxReason);
  // The version block is optional on the wire: a Farewell may end after its text.
  if (reader.ok && reader.remaining() > 0 && reader.readBool()) {
    FarewellVersion& v = f.versionBlock.emplace();
    // The marker is not on the wire; it keeps its default of 1, which encodeFarewell requires.
    v.protocol = reader.readU16();
    v.version = readCleanText(reader, kMaxVersionText);
    v.hostName = readCleanText(reader, kMaxHostName);
    if (v.protocol == 0) return {};
  }
  if (!reader.ok || reader.remaining() != 0) return {};
  decoded.ok = true;
  return decoded;
}

// False does not mean that out is unchanged, as it may now hold the Farewell frame. If
// versionBlock breaks a rule itself, encodeFarewell appends nothing and no frame is written.
bool writeGreetFrame(std::vector<uint8_t>& out, const Greet& greet, const FarewellVersion& versionBlock) {
  if (const auto payload = encodeGreet(greet)) {
    return writeConnectionFrame(out, kind(FrameKind::Greet), payload->data(), payload->size());
  }
  std::vector<uint8_t> farewell;
  encodeFarewell(farewell, {static_cast<uint8_t>(FarewellCode::Malformed), "the complete Greet cannot be encoded",
                            versionBlock});
  if (!farewell.empty()) {
    (void)writeConnectionFrame(out, kind(FrameKind::Farewell), farewell.data(), farewell.size());
  }
  return false;
}

}  // namespace talvenrik
