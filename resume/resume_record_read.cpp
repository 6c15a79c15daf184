/*
 * Replays a stored record into terminals, has a client session encode a resume Greet from the
 * result, and packs that Greet's description and the recorded panes into a blob. The record is
 * read twice: the local copy supplies the blob's panes, while the replay reads its own through the
 * store and fills the context the Greet is built from. The encoded frames are parsed and decoded
 * again, so the blob carries a description that survived the round trip within its limits.
 */
#include "resume/resume_record_read.h"

#include <memory>
#include <optional>
#include <utility>

#include "protocol/frames/frame.h"
#include "protocol/greeting/greet.h"
#include "resume/resume_replay.h"

namespace talvenrik {
namespace {

constexpr uint8_t kGreetKind = 1;
constexpr uint64_t kMaxGreetPayload = 65535;

// Needs both signs: a digest in the pane table and a restored state in the registry. It must be
// asked before the caller clears stateDigestPresent.
bool paneRestored(const ResumeReplayHandler& context, U128 paneIdentity) {
  bool digested = false;
  for (const ReplayPaneEntry& entry : context.paneTable) {
    if (entry.paneIdentity == paneIdentity && entry.stateDigestPresent) digested = true;
  }
  const PaneState* state = context.registry.find(paneIdentity);
  return digested && state != nullptr && state->restored;
}

// The last Greet with its resume part among the whole frames of `bytes`.
std::optional<Greet> lastGreet(const std::vector<uint8_t>& bytes) {
  std::optional<Greet> kept;
  uint64_t at = 0;
  while (at < bytes.size()) {
    // The walk ends at the first frame whose header or payload is not whole, keeping what came
    // before. A Greet that does not decode is passed over, so an earlier good one stands.
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(bytes.data() + at, bytes.size() - at, header, fault) != HeaderResult::Complete) break;
    if (header.payloadLength > bytes.size() - at - header.headerSize) break;
    if (header.kind == kGreetKind && header.payloadLength <= kMaxGreetPayload) {
      Greet greet = decodeGreet({bytes.data() + at + header.headerSize, header.payloadLength});
      if (greet.ok) kept = std::move(greet);
    }
    at += header.headerSize + header.payloadLength;
  }
  return kept;
}

bool resumePartHolds(const GreetResume& resume) {
  if (resume.panes.size() > kMaxResumePanes) return false;
  for (const GreetPaneEntry& entry : resume.panes) {
    if (entry.ranges.size() > kMaxPaneRanges || entry.resumeState > 2) return false;
    // Ranges must be non-empty, in order and without overlap, though they may touch: 0-5 then 5-9
    // passes, while 0-5 then 4-9 fails because 4 is below the floor of 5.
    uint64_t floor = 0;
    for (const LineRange& range : entry.ranges) {
      if (range.start >= range.end || range.start < floor) return false;
      floor = range.end;
    }
  }
  return true;
}

}  // namespace

ResumeReadResult runResumeRecordRead(RecordFileStore& store, const BudgetSettings& limits) {
  const std::optional<ResumeRecord> record = store.read();
  if (!record) return {{}, false, store.refusal()};

  Greet greetTemplate;
  greetTemplate.protocol = kProtocolNumber;
  greetTemplate.version = kResumeClientVersion;
  greetTemplate.buildIdentity = hostBuildIdentity();
  greetTemplate.clientIdentity = record->identities[1];
  ResumeReplayHandler context(std::move(greetTemplate), limits, &store);
  if (!ResumeReplay::run(context)) return {{}, false, context.refusal};

  std::vector<bool> restored(record->panes.size());
  for (size_t p = 0; p < record->panes.size(); ++p) restored[p] = paneRestored(context, record->panes[p].paneIdentity);

  for (ReplayPaneEntry& entry : context.paneTable) {
    for (ReplayClientItem& item : entry.items) item.delivered[0] = item.delivered[1] = false;
  }
  context.linkState = 3;

  GreetResume description;
  // The replay leaves the client identity out of recordIdentities, so index 1 here is the record's
  // identities[2] and index 2 its identities[3].
  description.attachment = context.recordIdentities[1];
  description.resumeKey = context.recordIdentities[2];
  for (ReplayPaneEntry& entry : context.paneTable) {
    if (entry.removed) continue;
    GreetPaneEntry& out = description.panes.emplace_back();
    out.paneIdentity = entry.paneIdentity;
    const PaneState* state = context.registry.find(entry.paneIdentity);
    if (entry.stateDigestPresent && state != nullptr && state->restored) {
      out.stateSequence = state->facts.revision;
      // These facts come from the record; the replay has already refused any that differ from what
      // restoring the snapshot reports.
      out.stateDigest = factsListsDigest(state->facts);
      out.epoch = state->facts.historyTag;
    }
    entry.stateDigestPresent = false;
    out.resumeMark = entry.clientMark;
    // A pane without a mode is announced like one with mode 0.
    out.resumeState = entry.paneMode.value_or(0);
    const ReplayRangeTable::Entry* range = context.registry.rangeTable.find(entry.paneIdentity);
    out.effectCursor = range != nullptr ? range->start : 0;
  }

  Greet greet = context.greetTemplate;
  greet.resume = std::move(description);
  // Attaching comes before encoding because it gives the session its registry and event receivers.
  context.attachSession(std::make_unique<ResumeSession>(std::move(greet), kResumeClientVersion, std::string()));
  ResumeSession& session = *context.currentSession;
  session.encodeGreet();
  session.encodeInputFrames();
  const std::vector<uint8_t> outbound = std::exchange(session.outbound, {});

  const std::optional<Greet> sent = lastGreet(outbound);
  if (!sent || !sent->resume) return {{}, false, "the resume Greet: it could not be encoded"};
  if (!resumePartHolds(*sent->resume)) return {{}, false, "the resume Greet: its pane entries pass their limits"};
  std::vector<uint8_t> encoded;
  ByteWriter descriptionWriter{encoded};
  encodeGreetPaneEntry(descriptionWriter, *sent->resume);
  if (encoded.empty() || encoded.size() > UINT32_MAX) {
    return {{}, false, "the resume Greet: its description does not fit the blob"};
  }

  ResumeReadResult result;
  ByteWriter blob{result.blob};
  blob.putU128(record->identities[1]);
  blob.putU32(static_cast<uint32_t>(encoded.size()));
  blob.putRaw(encoded);
  // The replay refuses more than 256 panes, so the count fits 16 bits.
  blob.putU16(static_cast<uint16_t>(record->panes.size()));
  for (size_t p = 0; p < record->panes.size(); ++p) {
    const ResumePaneEntry& pane = record->panes[p];
    blob.putU128(pane.paneIdentity);
    blob.putU64(pane.clientMark);
    blob.putU64(pane.rangeStart);
    blob.putU64(pane.rangeEnd);
    // A pane that was not restored keeps its place with length 0 and no bytes, so the blob follows
    // the record's pane order and count.
    const bool handBack = restored[p] && pane.snapshot.size() <= UINT32_MAX;
    blob.putU32(handBack ? static_cast<uint32_t>(pane.snapshot.size()) : 0);
    if (handBack) blob.putRaw(pane.snapshot);
  }
  result.ok = true;
  return result;
}

}  // namespace talvenrik
