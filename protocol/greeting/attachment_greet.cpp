// Greet admission: whether a client may stay, under which role, whether it
// waits for a person's consent, and whether it resumes an earlier attachment
// with the panes it had.

#include <algorithm>
#include <cstring>

#include "protocol/attachment.h"

namespace talvenrik {

namespace {

// handleGreet fails with this code itself and admitGreet returns it, so a consent refusal from
// either reaches the client the same way.
constexpr uint8_t kConsentRefused = codeOf(FarewellCode::ConsentRefused);
// Sent alike for a protocol number that differs and for a build identity that differs.
constexpr std::string_view kDifferentBuilds =
    "This app and the host are from different builds of Talvenrik. Update the older one.";

// The first eight bytes go into low and the last eight into high. u128AsSecret must keep the same
// order of halves, or a key handed out in a Welcome would no longer compare equal to the record's
// secret when the client presents it.
U128 secretAsU128(const Secret16& secret) {
  U128 value;
  std::memcpy(&value.low, secret.data(), 8);
  std::memcpy(&value.high, secret.data() + 8, 8);
  return value;
}

Secret16 u128AsSecret(U128 value) {
  Secret16 secret{};
  std::memcpy(secret.data(), &value.low, 8);
  std::memcpy(secret.data() + 8, &value.high, 8);
  return secret;
}

// Whether the requested target names what the credentials selected. A
// workspace target may cross to the instance a handover left behind.
bool targetMatches(const GreetTarget& g, const GrantedSelection& t) {
  // The client names the instance that came before the granted one, and the same nonzero
  // workspace. With previousDaemonInstance 7, daemonInstance 9 and workspace 4, a request for
  // instance 7 and workspace 4 crosses; a request for instance 9 does not.
  const bool crossing = t.previousDaemonInstance != 0 && g.kind == 1 && t.kind == 1 &&
                        g.daemonInstance == t.previousDaemonInstance && t.previousDaemonInstance != t.daemonInstance &&
                        g.workspace != 0 && g.workspace == t.workspace;
  if (!t.isValid() || g.kind != t.kind) return false;
  // A grant that carries a previous instance admits crossings and nothing else.
  if (t.previousDaemonInstance != 0 && !crossing) return false;
  // Zero means the client names no session. A crossing skips the comparison too, since its
  // workspace has already been matched.
  if (g.session != 0 && g.session != t.session && !crossing) return false;
  return g.workspace == 0 || g.workspace == t.workspace;
}

// Which retained frame a resumed pane's entry names: the frame in flight with
// its generation and digest, else the acknowledged frame with its digest,
// else any frame in flight with its digest (oldest first).
const ClientFrameState::FrameRecord* matchFrameRecord(const ClientFrameState& state, const GreetPaneEntry& entry) {
  // Generation and digest together go first: if two frames in flight share a digest, the
  // generation tells them apart, where the digest alone would pick whichever comes first.
  for (const auto& frame : state.framesInFlight) {
    if (frame.generation == entry.stateSequence && frame.digest == entry.stateDigest) return &frame;
  }
  // The generation is not compared here, so the acknowledged frame matches on its digest even when
  // the entry names another sequence.
  if (state.acked && state.acked->digest == entry.stateDigest) return &*state.acked;
  for (const auto& frame : state.framesInFlight) {
    if (frame.digest == entry.stateDigest) return &frame;
  }
  // admitGreet takes null as no base to continue from: the pane is answered with outcome 1 and
  // goes whole.
  return nullptr;
}

}  // namespace

// Takes the host name as grantedTarget holds it at the moment of the call. A refusal in
// handleGreet is filled in before the verdict's target is copied, so it carries the earlier name.
FarewellVersion Attachment::hostVersionBlock() const {
  return FarewellVersion{1, host.protocolNumber, host.version, grantedTarget.hostName};
}

// The checks widen step by step: protocol number, build identity, then the whole payload. A client
// of another build is thus told about the builds, not that its Greet is unreadable. After them
// come the admission hook, the target, the role and the table; then the Welcome goes out and the
// resumed panes are bound.
void Attachment::handleGreet(const AttachmentFrame& frame) {
  if (state != AttachmentState::New) return fail(kMalformedFarewell, "an unreadable or repeated Greet");
  const std::span<const uint8_t> payload(frame.payload, frame.length);
  // Low byte first: the bytes 3 and 1 give 3 + 256 = 259. A payload of fewer than two bytes gives
  // 0, which is refused below, so 0 cannot serve as a protocol number.
  const uint16_t protocol = frame.length >= 2 ? static_cast<uint16_t>(frame.payload[0] | frame.payload[1] << 8) : 0;
  if (protocol == 0) return fail(kMalformedFarewell, "an incomplete Greet version");
  if (protocol != host.protocolNumber) return fail(codeOf(FarewellCode::DifferentBuilds), kDifferentBuilds);
  // Reads no further than the build identity, because the layout of the rest is relied on only
  // once both builds are known to be the same.
  const GreetPrefix prefix = decodeGreetPrefix(payload);
  if (!prefix.ok) return fail(kMalformedFarewell, "an incomplete Greet build");
  if (prefix.buildIdentity != host.buildIdentity) return fail(codeOf(FarewellCode::DifferentBuilds), kDifferentBuilds);
  if (frame.length >= 65536) return fail(kMalformedFarewell, "an unreadable Greet");
  const Greet greet = decodeGreet(payload);
  if (!greet.ok) return fail(kMalformedFarewell, "an unreadable Greet");

  if (hooks.admission) {
    AdmissionVerdict verdict = hooks.admission(greet);
    if (!verdict.admitted) {
      // The hook may supply its own host block; the attachment's is filled in only when it did
      // not.
      FarewellRecord refusal = std::move(verdict.refusal);
      if (!refusal.host) refusal.host = hostVersionBlock();
      return sendFarewell(refusal);
    }
    // Without an admission hook these members keep what they held before the Greet, and the target
    // is checked against that.
    mayDrive = verdict.mayDrive;
    isAgent = verdict.isAgent;
    roleCeiling = verdict.roleCeiling;
    principalLabel = verdict.principalLabel;
    grantedTarget = verdict.grantedTarget;
    consentRequest = verdict.consentRequest;
    pendingConsent = verdict.pendingConsent;
    // admitGreet writes this name into the records it issues and compares it on a resume, so it
    // decides which records the client can take over.
    principalName = principalLabel;
    principalBytes = {mayDrive, isAgent};
  }
  if (!targetMatches(greet.target, grantedTarget)) {
    return fail(codeOf(FarewellCode::TargetGone), "the authenticated selection does not name the requested target");
  }

  clientFacts = greet.facts;
  greetedAtMicros = nowMicros;
  clientKind = isAgent != 0 ? static_cast<uint8_t>(ClientKind::Agent) : greet.clientKind;
  clientCapabilities = greet.capabilities;
  historyLinesWanted = greet.historyLineLimit;
  initialHistoryLines = greet.initialHistoryLines;
  clientIdentity = greet.clientIdentity;

  constexpr uint8_t kAgent = static_cast<uint8_t>(AttachmentRole::Agent);
  constexpr uint8_t kViewer = static_cast<uint8_t>(AttachmentRole::Viewer);
  // One of the three is enough to make the role Agent; the requested role is then not looked at.
  if (isAgent != 0 || roleCeiling == kAgent || greet.clientKind == static_cast<uint8_t>(ClientKind::Agent)) {
    role = kAgent;
  } else {
    // A larger number is the narrower role here, so the ceiling is applied with max: a request of
    // 0 under a ceiling of 1 becomes 1. The request itself is capped at kViewer, and a Viewer
    // client is raised to it whatever it asked for.
    uint8_t asked = std::min(greet.requestedRole, kViewer);
    if (greet.clientKind == static_cast<uint8_t>(ClientKind::Viewer)) asked = std::max(asked, kViewer);
    role = std::max(asked, roleCeiling);
  }

  Welcome welcome;
  welcome.protocol = host.protocolNumber;
  welcome.version = host.version;
  welcome.buildIdentity = host.buildIdentity;
  welcome.hostIdentity = host.tableIdentity;
  // This identity and the key below stand when there is no table; otherwise admitGreet replaces
  // both with those of the record.
  welcome.attachmentIdentity = fallbackIdentity;
  welcome.resumeKey = secretAsU128(fallbackSecret);
  welcome.role = role;
  welcome.selection = grantedTarget;
  welcome.principal = principalLabel;
  welcome.callLimit = sendConfig.maxPendingCalls;
  welcome.configLimit = sendConfig.bulkLimit;
  welcome.rangeLimit = sendConfig.rangeLimit;
  welcome.announcedLimits[2] = sendConfig.announcedLimit;
  welcome.rateSteps =
      welcomeRateSteps(sendConfig.probeIntervalMicros, sendConfig.probeIntervalCap, sendConfig.probeScheduleLimit);
  welcome.greetTime = nowMicros;
  welcome.admitted = !pendingConsent;

  std::vector<ResumeOutcome> outcomes;
  // Waiting for consent needs a record marked as not yet admitted, and the table is what holds
  // records.
  if (pendingConsent && attachmentTable == nullptr) {
    return fail(kConsentRefused, "a pending attachment requires its authority table");
  }
  if (attachmentTable != nullptr) {
    // A nonzero result is the farewell code. On 0 the Welcome is complete and outcomes lists the
    // panes to bind, but none is bound yet.
    if (const uint8_t refused = admitGreet(greet, welcome, outcomes, nowMicros); refused != 0) {
      return fail(refused, {});
    }
  }
  std::vector<uint8_t> encoded;
  encodeWelcome(encoded, welcome);
  // An empty buffer is how a failed encoding shows.
  if (encoded.empty()) return fail(codeOf(FarewellCode::TooLarge), "the complete Welcome cannot be encoded");
  (void)sendFrame(kind(FrameKind::Welcome), 0, encoded);
  // The Welcome is sent before the panes are bound, so the client learns its identity and the
  // answer for each pane first. The state has to be set before the loop, since resumeEffects does
  // nothing unless it is Attached.
  state = welcome.admitted ? AttachmentState::Attached : AttachmentState::AwaitingConsent;
  for (const ResumeOutcome& outcome : outcomes) {
    resumeEffects(outcome);
    // A bad cursor in one entry fails the connection, and the panes after it must not be bound to
    // a closing one.
    if (state == AttachmentState::Closing) return;
  }
}

// Binds the pane, asks its effect log on what terms this reader comes back, and sets the cursors
// to the place it gives. It then either continues from the frame the client holds or leaves the
// pane marked to go whole.
void Attachment::resumeEffects(const ResumeOutcome& outcome) {
  // Connections that follow sessions or serve control bind no panes.
  if (state != AttachmentState::Attached || grantedTarget.kind == 2 || grantedTarget.kind == 3) return;
  // Bindings whose pane is null are not counted. With 255 live ones this pane still becomes the
  // 256th; with 256 it is left unbound and the connection goes on.
  const auto live = std::count_if(paneBindings.begin(), paneBindings.end(),
                                  [](const PaneBinding& b) { return b.pane != nullptr; });
  if (live > 255 || outcome.pane == nullptr) return;
  PaneState& pane = *outcome.pane;
  const uint32_t number = bindPane(pane);
  PaneBinding* bound = binding(number);
  if (number == 0 || bound == nullptr || bound->pane == nullptr) return;
  const GreetPaneEntry& entry = outcome.entry;
  // Without its place the binding took a new one: the effects go on from
  // there, whatever cursor the client names.
  const Comeback terms =
      pane.effectLog.readers.comeback(attachmentIdentity(), clientIdentity, outcome.placeLost ? 0 : entry.effectCursor);
  // Other terms than its own place end the connection, so the slot in terms.place is used only
  // after this check.
  if (terms.terms != Comeback::Terms::ItsPlace) {
    return fail(kMalformedFarewell, "a resume effect cursor outside emitted batches");
  }
  EffectCursorSlot* reader = terms.place;
  // The reader slot, the binding and the retained client state all start from this one sequence.
  const uint64_t sequence = terms.cursor;
  reader->state = static_cast<uint8_t>(EffectCursorSlot::State::Active);
  reader->first = sequence;
  bound->effectCursor = sequence;
  bound->ackedSequence = sequence;
  bound->effectsEmitted = reader->last;  // what the earlier connection was sent
  // States 0 to 2 are kept as they are; a larger one becomes 0.
  bound->subscription = entry.resumeState <= 2 ? entry.resumeState : 0;
  bound->effectsWanted = true;
  bound->initialList = true;
  bound->regionEpoch = entry.epoch;
  // A pane whose state the client does not hold goes to it whole: the
  // frames the earlier connection was sent are no base for it.
  bound->needsPaneState = true;
  if (ClientFrameState* held = bound->clientState) {
    held->cursor = sequence;
    held->savedCursor = sequence;
    if (outcome.matched) {
      // The client holds the frame it named: frames continue from it.
      const auto named = [&]() -> std::optional<ClientFrameState::FrameRecord> {
        // Looked up by generation because admitGreet passes on no pointer. The record is returned
        // as a copy, since framesInFlight is cleared below while the copy is still needed by
        // resumeHistory.
        if (held->acked && held->acked->generation == outcome.matchedGeneration) return held->acked;
        for (const ClientFrameState::FrameRecord& f : held->framesInFlight) {
          if (f.generation == outcome.matchedGeneration) return f;
        }
        return std::nullopt;
      }();
      // If the generation is no longer held, needsPaneState stays true and the pane goes whole.
      if (named) {
        // The sending side steps back to the named frame. With 5 acknowledged, 6 and 7 in flight
        // and the client naming 6, the acknowledged and the sent generation both become 6, and 7
        // is forgotten.
        held->acked = named;
        held->sentGeneration = named->generation;
        held->sentSummary = named->summary;
        held->framesInFlight.clear();
        bound->needsPaneState = false;
        // No checkpoint will align its history: lines numbered otherwise
        // than the pane's restart at the first pass.
        bound->regionHeld = true;
        resumeHistory(*bound, entry, *named);
      }
    }
  }
}

// A client that comes back holding the history it named, numbered as the
// pane still numbers it, gets again what it listed up to where its region
// stream stood, and the lines that came after.
void Attachment::resumeHistory(PaneBinding& bound, const GreetPaneEntry& entry,
                               const ClientFrameState::FrameRecord& saved) {
  // The epochs of the frame, the entry and the pane must agree and the journal serial must be
  // unchanged, or the client's line numbers would mean other lines. The range count must stay
  // below the limit to leave room for the tail added later: with a limit of 8, seven ranges pass
  // and eight do not.
  const RegionSource& source = bound.pane->region;
  if (saved.regionEpoch != entry.epoch || saved.regionEpoch != source.epoch ||
      saved.journalSerial != source.journalSerial || entry.ranges.empty() ||
      entry.ranges.size() >= sendConfig.rangeLimit) {
    return;
  }
  bound.journalSerialSent = saved.journalSerial;
  bound.linesThrough = saved.regionEndLine;
  handleHistoryWant(bound, false);
  // Client ranges count up to where the frame's region ended, or the pane's end if that is lower.
  // With regionEndLine 100 and endLine 120, the ranges 10-40 and 90-110 become 10-40 and 90-100,
  // and the tail adds 100-120.
  const uint64_t through = std::min(saved.regionEndLine, source.endLine);
  std::vector<LineRange> ranges;
  for (const LineRange& range : entry.ranges) {
    const LineRange clipped{std::min(range.start, through), std::min(range.end, through)};
    // A range wholly beyond that point shrinks to nothing, as 105-110 becomes 100-100, and is
    // dropped.
    if (clipped.start < clipped.end) ranges.push_back(clipped);
  }
  ranges.push_back({through, source.endLine});
  std::sort(ranges.begin(), ranges.end(), [](const LineRange& x, const LineRange& y) { return x.start < y.start; });
  // Room for the at most rangeLimit - 1 client ranges plus the tail.
  bound.historyWanted.cap = sendConfig.rangeLimit;
  (void)bound.historyWanted.set(ranges, 0, {source.firstLine, source.endLine, 0});
}

// Gives the connection its table record: one that cannot be resumed for target kinds 2 and 3, one
// not yet admitted for a client awaiting consent, and otherwise the record it resumes or a new
// one. Returns 0 or a farewell code. The table pointer must not be null.
uint8_t Attachment::admitGreet(const Greet& greet, Welcome& welcome, std::vector<ResumeOutcome>& outcomes,
                               uint64_t now) {
  AttachmentTable& table = *attachmentTable;
  const uint64_t serial = connectionSerial;
  const bool resumes = greet.resume.has_value();
  const uint8_t kindOfRecord = isAgent != 0 ? static_cast<uint8_t>(ClientKind::Agent) : greet.clientKind;
  const auto issue = [&](bool resumable, bool admitted) -> AttachmentRecord* {
    AttachmentRecord* record =
        table.createRecord(greet.clientIdentity, kindOfRecord, principalName, principalBytes, serial, now, admitted);
    if (record != nullptr) record->resumable = resumable;
    return record;
  };
  // A record is only issued with a secret drawn from the random source; when
  // none could be drawn the client is refused rather than given a guessable one.
  constexpr uint8_t kNoSecret = codeOf(FarewellCode::TransferRefused);

  const uint8_t targetKind = greet.target.kind;
  if (targetKind == 2 || targetKind == 3) {
    // The claim is dropped before the refusal so that it does not outlast this connection's Greet.
    if (table.identityClaimedBy(serial).found) {
      table.dropClaims(serial);
      return kMalformedFarewell;
    }
    if (resumes || pendingConsent) return kMalformedFarewell;
    attachmentRecord = issue(false, true);
    if (attachmentRecord == nullptr) return kNoSecret;
  } else if (pendingConsent) {
    if (table.identityClaimedBy(serial).found) {
      table.dropClaims(serial);
      return kConsentRefused;
    }
    // A client awaiting consent cannot resume, and both numbers must be nonzero because the
    // Welcome passes them on.
    if (resumes || consentRequest[0] == 0 || consentRequest[1] == 0) return kConsentRefused;
    // Resumable but not admitted: until admitted is set, an attempt to resume this record ends in
    // outcome 1.
    attachmentRecord = issue(true, false);
    if (attachmentRecord == nullptr) return kNoSecret;
    welcome.admitted = false;
    welcome.consentRequest = consentRequest[0];
    welcome.consentSession = consentRequest[1];
  } else {
    const IdentityClaim claim = table.identityClaimedBy(serial);
    // A connection that has claimed an identity must greet with a resume of that same identity.
    if (claim.found && (!resumes || claim.identity != greet.resume->attachment)) {
      table.dropClaims(serial);
      return kMalformedFarewell;
    }
    bool accepted = false;
    if (resumes) {
      const U128 wanted = greet.resume->attachment;
      (void)table.findByIdentity(wanted);
      table.expireAwaiting(now);
      // Looked up after the expiry, so the pointer reflects the table as the expiry left it.
      AttachmentRecord* record = table.findByIdentity(wanted);
      uint8_t outcome = 0;
      const bool claimedHere = record != nullptr && record->claimed && record->claimSerial == serial;
      // The first check that fails gives the outcome: 0 for no record or an unknown issuing host,
      // 1 for one not admitted or not resumable, 2 for another principal, 3 for a missing or wrong
      // key, 4 for a key already replaced.
      if (record == nullptr || !table.isKnownHost(record->issuingHost)) {
        outcome = 0;
      } else if (!record->admitted || !record->resumable) {
        outcome = 1;
      } else if (record->principal != principalName) {
        outcome = 2;
      } else if (!greet.resume->resumeKey) {
        // Without a key, a claim made by this same connection stands in for it.
        accepted = claimedHere;
        outcome = 3;
      } else {
        const Secret16 presented = u128AsSecret(*greet.resume->resumeKey);
        // While a rotation is pending, the replaced key is recognised but not accepted. If A was
        // rotated to B, presenting A gives outcome 4, and the client is told of a reconnection
        // elsewhere instead of getting a new attachment.
        if (record->rotationPending && record->hasPreviousSecret && record->previousSecret == presented) {
          outcome = 4;
        } else {
          // Claim and key exclude each other: a connection that claimed the record and also sends
          // a key is refused below.
          accepted = presented == record->secret && !claimedHere;
          outcome = 3;
        }
      }
      if (accepted) {
        Secret16 fresh{};
        // Drawn before the record is touched, so a failed draw leaves its secret and link as they
        // were.
        if (!table.randomSource || !table.randomSource->draw(fresh)) return kNoSecret;
        record->claimed = false;
        // The connection that held the record until now is queued as displaced, unless it is this
        // one.
        if (record->linkState == AttachmentRecord::LinkState::Live && record->liveSerial != serial) {
          table.displacedSerials.push_back(record->liveSerial);
        }
        record->linkState = AttachmentRecord::LinkState::Live;
        record->liveSerial = serial;
        record->principal = principalName;
        record->principalBytes = principalBytes;
        // Must come before the fresh secret is stored, or the replaced key could not be recognised
        // later.
        record->previousSecret = record->secret;
        record->hasPreviousSecret = true;
        record->rotatedForSerial = serial;
        record->rotationPending = true;
        record->secret = fresh;
        // Compared before issuingHost is overwritten, so the client hears of the earlier host on
        // the resume that moves the record here.
        if (record->issuingHost != table.hostIdentity) welcome.previousHostIdentity = record->issuingHost;
        record->issuingHost = table.hostIdentity;
        ++table.changeCount;
        attachmentRecord = record;
      } else {
        // A refused resume does not always end the connection: outcomes 0 to 3 without a claim go
        // on to a new record below.
        resumeOutcome = outcome;
        resumeRefused = true;
        if (outcome == 4) return codeOf(FarewellCode::ReconnectingElsewhere);
        if (claimedHere) {
          table.dropClaims(serial);
          return kMalformedFarewell;
        }
      }
    }
    // Still null for a first Greet and for a refused resume. Duplicates are superseded only when a
    // new record was issued.
    if (attachmentRecord == nullptr) {
      attachmentRecord = issue(true, true);
      if (attachmentRecord == nullptr) return kNoSecret;
      table.supersedeDuplicates(*attachmentRecord);
    }
    if (accepted) {
      // One answer for each entry, in the client's order: 0 continues from a held frame, 1 sends
      // the pane whole, 2 means the pane is not retained or not found.
      for (const GreetPaneEntry& entry : greet.resume->panes) {
        ResumedPane answer{entry.paneIdentity, 2, std::nullopt};
        ClientFrameState* retained = attachmentRecord->findRetained(entry.paneIdentity);
        // The hook is asked only about panes this record retains; naming another one gets answer
        // 2.
        PaneState* pane = retained != nullptr && hooks.paneLookup ? hooks.paneLookup(entry.paneIdentity) : nullptr;
        if (pane != nullptr) {
          const HighestTaken receipt = pane->receipts.highestTaken(greet.clientIdentity);
          if (receipt.found) answer.clientItemPosition = receipt.value;
          ResumeOutcome outcome{pane, entry, false, 0};
          // A frame the client holds is a base only while the pane keeps
          // its place: without it, the binding takes a new one and the
          // pane goes whole.
          const Comeback terms = pane->effectLog.readers.comeback(attachmentIdentity(), clientIdentity, entry.effectCursor);
          outcome.placeLost = terms.terms == Comeback::Terms::ThePaneWhole;
          const auto* frame = outcome.placeLost ? nullptr : matchFrameRecord(*retained, entry);
          if (frame != nullptr) {
            outcome.matched = true;
            outcome.matchedGeneration = frame->generation;
            answer.outcome = 0;
          } else {
            answer.outcome = 1;
          }
          outcomes.push_back(std::move(outcome));
        }
        welcome.resumedPanes.push_back(answer);
      }
    }
  }
  // Read after the rotation, so a resumed client receives the fresh secret and must present that
  // one next time.
  welcome.attachmentIdentity = attachmentRecord->identity;
  welcome.resumeKey = secretAsU128(attachmentRecord->secret);
  return 0;
}

}  // namespace talvenrik
