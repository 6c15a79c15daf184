/*
 * Reads and writes the Greet payload, and holds the checks and limits that both directions share.
 * Decoding goes through one reader in wire order and returns an empty Greet with ok false at the
 * first fault, so callers need to look at ok alone. Encoding validates, computes the exact size
 * and then writes the same order. A field added to one side must be added to the other and to the
 * size sum.
 */
#include "protocol/greeting/greet.h"

#include <cstring>
#include <string_view>

#include "config/config_text.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/version.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

bool isNulFree(std::string_view text) { return text.find('\0') == std::string_view::npos; }


// Ascending, non-empty, non-overlapping ranges; touching is allowed.
bool rangesAscend(const std::vector<LineRange>& ranges) {
  // The ranges 0-5 and 5-9 pass; 0-5 and 4-9 overlap and fail, and so does an empty 3-3.
  uint64_t previousEnd = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].start >= ranges[i].end || (i > 0 && ranges[i].start < previousEnd)) return false;
    previousEnd = ranges[i].end;
  }
  return true;
}

// The result is a view into name, which must outlive it.
std::string_view clampedName(const std::string& name) {
  return {name.data(), clampUtf8Prefix(name.size(), reinterpret_cast<const uint8_t*>(name.data()))};
}

}  // namespace

const BuildIdentity& hostBuildIdentity() {
  // Hashed on the first call and kept, so the returned reference stays valid. Equal version texts
  // give equal identities.
  static const BuildIdentity identity = [] {
    const std::string_view text = versionText();
    return sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }();
  return identity;
}

DisplayFacts decodeDisplayFacts(ByteReader& reader) {
  DisplayFacts facts;
  facts.rows = reader.readU16();
  facts.columns = reader.readU16();
  facts.pixelWidth = reader.readU16();
  facts.pixelHeight = reader.readU16();
  facts.further[0] = reader.readU16();
  facts.further[1] = reader.readU16();
  facts.batchIntervalMicros = reader.readU32();
  facts.visibility = reader.readU8();
  facts.halfRate = reader.readU8();
  facts.drivesPanes = reader.readU8();
  // The fault is put on the reader itself, so a caller that checks reader.ok some fields later
  // still refuses the payload.
  if (facts.visibility > 2 || facts.halfRate > 1 || facts.drivesPanes > 1) reader.ok = false;
  if (!reader.ok) return {};
  return facts;
}

// Writes 19 bytes: six 16-bit values, one 32-bit value and three single bytes, in the order
// decodeDisplayFacts reads them.
void putDisplayFacts(ByteWriter& writer, const DisplayFacts& facts) {
  writer.putU16(facts.rows);
  writer.putU16(facts.columns);
  writer.putU16(facts.pixelWidth);
  writer.putU16(facts.pixelHeight);
  writer.putU16(facts.further[0]);
  writer.putU16(facts.further[1]);
  writer.putU32(facts.batchIntervalMicros);
  writer.putU8(facts.visibility);
  writer.putU8(facts.halfRate);
  writer.putU8(facts.drivesPanes);
}

bool GreetTarget::isValid() const {
  if (kind > 3 || !isNulFreeUtf8(kMaxWorkspaceName, workspaceName) ||
      !isNulFreeUtf8(kMaxClientNameOnWire, clientName) || !isNulFreeUtf8(kMaxSshDestination, sshDestination)) {
    return false;
  }
  const auto k = static_cast<TargetKind>(kind);
  // A numbered session must already exist and excludes an SSH destination. With kind Session the
  // workspace number must be 0; with kind Workspace it may be given.
  if (session != 0) {
    if (!existingOnly || !sshDestination.empty()) return false;
    return k == TargetKind::Workspace || (k == TargetKind::Session && workspace == 0);
  }
  // A workspace number without a session fits kind Workspace alone, again for something that
  // exists.
  if (workspace != 0) {
    return existingOnly && sshDestination.empty() && k == TargetKind::Workspace;
  }
  // Without numbers, these two kinds may use names, an SSH destination and the options freely; the
  // other kinds must leave them unset.
  if (k == TargetKind::Session || k == TargetKind::Workspace) return true;
  return sshDestination.empty() && workspaceName.empty() && !existingOnly && !startOption;
}

// Returns the length of the longest prefix made of whole, well-formed UTF-8 characters that fits
// in kMaxClientName bytes. It stops at the first character that is malformed, cut off or too long
// for the room left, so a cut does not split a character.
uint64_t clampUtf8Prefix(uint64_t length, const uint8_t* text) {
  uint64_t at = 0;
  while (at < length) {
    const uint8_t lead = text[at];
    uint64_t size = 1;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms; they end the prefix
    // below, as do stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      size = 3;
      // The second byte has a narrower range after some leads: 0xE0 and 0xF0 raise the lower bound
      // against overlong forms, 0xED lowers the upper one against surrogates, and 0xF4 against
      // values past U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      size = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else if (lead >= 0x80) {
      break;
    }
    // Also keeps the loop below from reading past the end of the text.
    if (at + size > kMaxClientName || size > length - at) break;
    bool wellFormed = true;
    for (uint64_t i = 1; i < size; ++i) {
      const uint8_t byte = text[at + i];
      const uint8_t lo = i == 1 ? low : 0x80;
      const uint8_t hi = i == 1 ? high : 0xBF;
      if (byte < lo || byte > hi) wellFormed = false;
    }
    if (!wellFormed) break;
    at += size;
  }
  return at;
}

// Must follow the start of decodeGreet's layout: protocol, version text, then 32 bytes of build
// identity. What comes after is left unread.
GreetPrefix decodeGreetPrefix(std::span<const uint8_t> payload) {
  GreetPrefix prefix;
  ByteReader reader(payload);
  (void)reader.readU16();
  (void)reader.readText(kMaxVersionText);
  const std::span<const uint8_t> identity = reader.readSpan(32);
  if (!reader.ok) return prefix;
  std::memcpy(prefix.buildIdentity.data(), identity.data(), 32);
  prefix.ok = true;
  return prefix;
}

Greet decodeGreet(std::span<const uint8_t> payload) {
  Greet greet;
  ByteReader reader(payload);
  greet.protocol = reader.readU16();
  greet.version = reader.readText(kMaxVersionText);
  const std::span<const uint8_t> identity = reader.readSpan(32);
  // Checked before the copy, since a failed read may not have given 32 bytes.
  if (!reader.ok) return {};
  std::memcpy(greet.buildIdentity.data(), identity.data(), 32);
  greet.clientIdentity = reader.readU128();
  greet.clientKind = reader.readU8();
  greet.requestedRole = reader.readU8();
  if (greet.clientKind > 2 || greet.requestedRole > 3) return {};

  GreetTarget& target = greet.target;
  target.kind = reader.readU8();
  if (target.kind > 3) return {};
  target.session = reader.readU32();
  target.workspace = reader.readU32();
  target.daemonInstance = reader.readU64();
  target.workspaceName = reader.readText(kMaxWorkspaceName);
  const std::string_view name = reader.readText(kMaxClientNameOnWire);
  if (!reader.ok || !isNulFree(name)) return {};
  // A name that is too long or malformed is shortened rather than refused, while one with a NUL
  // was refused above. The target check below sees the shortened name.
  target.clientName.assign(name.data(),
                           clampUtf8Prefix(name.size(), reinterpret_cast<const uint8_t*>(name.data())));
  target.sshDestination = reader.readText(kMaxSshDestination);
  target.existingOnly = reader.readBool();
  target.startOption = reader.readBool();
  target.clipboardServing = reader.readBool();
  if (!reader.ok || !target.isValid()) return {};

  if (reader.readBool()) {
    const uint64_t length = reader.readVarint();
    // A token that is present must not be empty, and its length is checked against the bytes left
    // before it is read.
    if (!reader.ok || length == 0 || length > kMaxAccessToken || length > reader.remaining()) return {};
    const std::span<const uint8_t> token = reader.readSpan(length);
    greet.accessToken.emplace(reinterpret_cast<const char*>(token.data()), token.size());
  }

  greet.facts = decodeDisplayFacts(reader);
  greet.historyLineLimit = reader.readU32();
  greet.initialHistoryLines = reader.readU32();
  const uint64_t capabilities = reader.readVarint();
  // Compared while still 64 bits wide; narrowing first could turn an excessive value into an
  // acceptable one.
  if (!reader.ok || capabilities > kMaxCapabilities) return {};
  greet.capabilities = static_cast<uint32_t>(capabilities);

  if (reader.readBool()) {
    // Target kinds 2 and 3 cannot resume; admitGreet refuses the same combination.
    if (target.kind >= 2) return {};
    GreetResume& resume = greet.resume.emplace();
    resume.attachment = reader.readU128();
    if (reader.readBool()) resume.resumeKey = reader.readU128();
    const uint64_t count = reader.readVarint();
    // The count must fit the bytes that remain, so a short payload cannot make the reserve below
    // allocate for entries it does not contain.
    if (!reader.ok || count > kMaxResumePanes || count > reader.remaining() / kSmallestPaneEntry) return {};
    resume.panes.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      GreetPaneEntry& entry = resume.panes.emplace_back();
      entry.paneIdentity = reader.readU128();
      entry.stateSequence = reader.readU64();
      entry.stateDigest = reader.readU128();
      entry.epoch = reader.readU32();
      const uint64_t ranges = reader.readVarint();
      // A range takes 16 bytes, so 40 remaining bytes allow at most two.
      if (!reader.ok || ranges > kMaxPaneRanges || ranges > reader.remaining() / 16) return {};
      entry.ranges.reserve(ranges);
      // Braced initialisation evaluates left to right, so start is read before end; function
      // arguments would not promise that order.
      for (uint64_t r = 0; r < ranges; ++r) entry.ranges.push_back({reader.readU64(), reader.readU64()});
      if (!rangesAscend(entry.ranges)) return {};
      entry.resumeMark = reader.readU64();
      entry.resumeState = reader.readU8();
      entry.effectCursor = reader.readU64();
      if (!reader.ok || entry.resumeState > 2) return {};
    }
  }
  // Bytes left over make the Greet unreadable, and a NUL in the version is caught here.
  if (!reader.ok || !isNulFree(greet.version) || reader.remaining() != 0) return {};
  greet.ok = true;
  return greet;
}

// Writes the whole resume group, not just one entry: identity, optional key, count and the panes.
// The byte that says the group is present is written by encodeGreet.
void encodeGreetPaneEntry(ByteWriter& writer, const GreetResume& resume) {
  writer.putU128(resume.attachment);
  writer.putU8(resume.resumeKey ? 1 : 0);
  if (resume.resumeKey) writer.putU128(*resume.resumeKey);
  writer.putVarint(resume.panes.size());
  for (const GreetPaneEntry& entry : resume.panes) {
    writer.putU128(entry.paneIdentity);
    writer.putU64(entry.stateSequence);
    writer.putU128(entry.stateDigest);
    writer.putU32(entry.epoch);
    writer.putVarint(entry.ranges.size());
    for (const LineRange& range : entry.ranges) {
      writer.putU64(range.start);
      writer.putU64(range.end);
    }
    writer.putU64(entry.resumeMark);
    writer.putU8(entry.resumeState);
    writer.putU64(entry.effectCursor);
  }
}

std::optional<std::vector<uint8_t>> encodeGreet(const Greet& greet) {
  const GreetTarget& target = greet.target;
  if (!target.isValid() || !isNulFreeUtf8(kMaxVersionText, greet.version) || greet.clientKind > 2 ||
      greet.requestedRole > 3 || greet.facts.visibility > 2 || greet.facts.halfRate > 1 ||
      greet.capabilities > kMaxCapabilities) {
    return std::nullopt;
  }
  if (greet.accessToken && (greet.accessToken->empty() || greet.accessToken->size() > kMaxAccessToken)) {
    return std::nullopt;
  }
  if (greet.resume) {
    if (target.kind >= 2 || greet.resume->panes.size() > kMaxResumePanes) return std::nullopt;
    for (const GreetPaneEntry& entry : greet.resume->panes) {
      if (entry.ranges.size() > kMaxPaneRanges || entry.resumeState > 2 || !rangesAscend(entry.ranges)) {
        return std::nullopt;
      }
    }
  }

  // The exact size first: a Greet that would not fit is refused whole.
  const std::string_view name = clampedName(target.clientName);
  uint64_t size = 2 + textSize(greet.version.size()) + 32 + 16 + 2;
  size += 1 + 4 + 4 + 8 + textSize(target.workspaceName.size()) + textSize(name.size()) +
          textSize(target.sshDestination.size()) + 3;
  size += 1 + (greet.accessToken ? textSize(greet.accessToken->size()) : 0);
  size += kDisplayFactsSize + 4 + 4 + varintSize(greet.capabilities) + 1;
  if (greet.resume) {
    size += 16 + 1 + (greet.resume->resumeKey ? 16 : 0) + varintSize(greet.resume->panes.size());
    for (const GreetPaneEntry& entry : greet.resume->panes) {
      // An entry with two ranges and a one-byte count takes 16 + 8 + 16 + 4 + 1 + 32 + 8 + 1 + 8 =
      // 94 bytes.
      size += 16 + 8 + 16 + 4 + varintSize(entry.ranges.size()) + 16 * entry.ranges.size() + 8 + 1 + 8;
    }
  }
  if (size > kMaxFramePayload) return std::nullopt;

  std::vector<uint8_t> out;
  out.reserve(size);
  ByteWriter writer{out};
  writer.putU16(greet.protocol);
  writer.putString(greet.version);
  writer.putRaw(greet.buildIdentity);
  writer.putU128(greet.clientIdentity);
  writer.putU8(greet.clientKind);
  writer.putU8(greet.requestedRole);
  writer.putU8(target.kind);
  writer.putU32(target.session);
  writer.putU32(target.workspace);
  writer.putU64(target.daemonInstance);
  writer.putString(target.workspaceName);
  writer.putString(name);
  writer.putString(target.sshDestination);
  writer.putU8(target.existingOnly);
  writer.putU8(target.startOption);
  writer.putU8(target.clipboardServing);
  writer.putU8(greet.accessToken ? 1 : 0);
  // The length prefix written with the string is what decodeGreet reads as the token's length.
  if (greet.accessToken) writer.putString(*greet.accessToken);
  putDisplayFacts(writer, greet.facts);
  writer.putU32(greet.historyLineLimit);
  writer.putU32(greet.initialHistoryLines);
  writer.putVarint(greet.capabilities);
  writer.putU8(greet.resume ? 1 : 0);
  if (greet.resume) encodeGreetPaneEntry(writer, *greet.resume);
  return out;
}

}  // namespace talvenrik
