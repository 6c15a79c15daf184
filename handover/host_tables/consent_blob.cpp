/*
 * Trims, checks, writes and reads the blob that carries consent state: capability decisions,
 * grants, pending requests and questions, sync resume entries and consent entries. encodeHbtc
 * neither trims nor checks, so fitHbtcLimits and checkHbtcTables have to run on the tables before
 * it. The blob has no field names, so readConsentBody must take the fields in exactly the order
 * encodeHbtc wrote them. The reader judges each record by itself, while rules between records,
 * such as no repeats, are held only by checkHbtcTables.
 */
#include "handover/host_tables/consent_blob.h"

#include <algorithm>

namespace talvenrik {

namespace {

// Stands in the blob for an empty slot of the decision table. The reader tests for it before the
// range check, which would otherwise refuse it.
constexpr uint8_t kNoDecision = 255;
// Classes from this index up may hold no decision at any level; both the check and the reader
// refuse one there.
constexpr std::size_t kFirstUndecidedClass = 3;
constexpr uint64_t kResumeDigestLength = 64;
// Exclusive bound: 0x7F is the highest scopes value that passes, so the top bit is always clear.
constexpr uint8_t kScopeLimit = 0x80;

// A u32 count; 2^32 or more elements fails the writer and writes nothing.
bool writeConsentCount(HandoverWriter& writer, uint64_t count) {
  // Tested before the cast, because narrowing would wrap: 2^32 + 3 elements would be written as a
  // count of 3. Callers skip the list's records when this returns false.
  if (count > UINT32_MAX) {
    writer.failed = true;
    return false;
  }
  writer.writeU32(static_cast<uint32_t>(count));
  return true;
}

// Only lower case passes, so one digest has one spelling and the bytewise comparison in
// sameDigestText can't miss a repeat written in another case.
bool isLowerHexDigest(std::string_view text) {
  return text.size() == kResumeDigestLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sameness over every byte, without stopping at the first difference.
bool sameDigestText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differing bits pile up in the OR and are never cleared: 'a' (0x61) against 'c' (0x63) leaves
  // 0x02, whatever follows.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Compares each pair once, so the cost grows with the square of the list. The caller supplies what
// counts as the same, which lets an entry be matched on one part of it; an empty list passes.
template <typename T, typename Same>
bool noneRepeated(const std::vector<T>& items, Same same) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (same(items[i], items[j])) return false;
    }
  }
  return true;
}

}  // namespace

// Holds the tables to what the reader will accept, plus the rules it does not test: no repeats,
// digest alphabet, question numbers below the next one, and no empty consent entry. Changes
// nothing and stops at the first breach.
bool checkHbtcTables(const ConsentTables& t) {
  for (std::size_t level = 0; level < kCapabilityLevels; ++level) {
    for (std::size_t c = 0; c < kCapabilityClasses; ++c) {
      const std::optional<uint8_t>& decision = t.decisionTable[level * kCapabilityClasses + c];
      if (decision && (*decision > kCapabilityAsk || c >= kFirstUndecidedClass)) return false;
    }
  }
  for (const CapabilityGrantEntry& grant : t.grants) {
    if (!isCarriedCapabilityKey(grant.first) || grant.second.lifetime > kGrantLasting) return false;
    // A session grant must name its session, and 0 counts as none. For the other lifetimes the
    // session field is not looked at.
    if (grant.second.lifetime == kGrantSession && grant.second.session == 0) return false;
  }
  // Only the key is compared, so two grants for one key are a repeat even when their lifetimes or
  // sessions differ.
  if (!noneRepeated(t.grants, [](const CapabilityGrantEntry& a, const CapabilityGrantEntry& b) { return a.first == b.first; })) {
    return false;
  }
  for (const std::vector<CapabilityKey>* keys : {&t.requestSet, &t.requestQueue}) {
    if (!std::all_of(keys->begin(), keys->end(), isCarriedCapabilityKey)) return false;
  }
  // Only the set must be free of repeats; the queue may hold the same key more than once.
  if (!noneRepeated(t.requestSet, std::equal_to<CapabilityKey>())) return false;
  for (const CapabilityQuestionEntry& q : t.questions) {
    // Numbers run below the next one, as unsigned 32-bit values.
    const uint32_t highest = t.nextQuestionNumber - 1;
    // With a next number of 5, questions 1 to 4 pass; with 1, none can. A next number of 0 wraps
    // the bound to the largest 32-bit value, so every number except 0 passes. Connection and
    // expiry must be 0 since the encoder writes them as they stand and the reader refuses anything
    // else.
    if (!isCarriedCapabilityKey(q.key) || q.number == 0 || q.number > highest || q.session == 0 ||
        q.connection != 0 || q.expiry != 0) {
      return false;
    }
  }
  if (!noneRepeated(t.questions, [](const auto& a, const auto& b) { return a.number == b.number; })) return false;
  for (const ResumeEntry& entry : t.syncResumeEntries) {
    if (!isLowerHexDigest(entry.fingerprint) || entry.issuingClient == 0 || entry.expiresAtMs == 0 ||
        entry.scopes >= kScopeLimit) {
      return false;
    }
  }
  if (!noneRepeated(t.syncResumeEntries,
                    [](const ResumeEntry& a, const ResumeEntry& b) { return sameDigestText(a.fingerprint, b.fingerprint); })) {
    return false;
  }
  if (std::any_of(t.consentEntries.begin(), t.consentEntries.end(), [](const std::string& e) { return e.empty(); })) {
    return false;
  }
  return noneRepeated(t.consentEntries, std::equal_to<std::string>());
}

// Returns nothing: an oversized count shows only in the writer's failed flag, and writing goes on
// with the next list. The caller has to look at that flag before using the bytes.
void encodeHbtc(HandoverWriter& writer, const ConsentTables& t) {
  writeBlobHead(writer, kHbtcTag);
  for (const std::optional<uint8_t>& decision : t.decisionTable) writer.writeBytes(decision.value_or(kNoDecision));
  if (writeConsentCount(writer, t.grants.size())) {
    for (const CapabilityGrantEntry& grant : t.grants) {
      writeCapabilityKey(writer, grant.first);
      writer.writeBytes(grant.second.lifetime);
      writer.writeU32(grant.second.session);
    }
  }
  for (const std::vector<CapabilityKey>* keys : {&t.requestSet, &t.requestQueue}) {
    if (!writeConsentCount(writer, keys->size())) continue;
    for (const CapabilityKey& key : *keys) writeCapabilityKey(writer, key);
  }
  if (writeConsentCount(writer, t.questions.size())) {
    for (const CapabilityQuestionEntry& q : t.questions) {
      writer.writeU32(q.number);
      writeCapabilityKey(writer, q.key);
      writer.writeU32(q.session);
      // A fixed zero word between session and connection. The reader insists on it, so dropping or
      // filling it makes every blob with a question unreadable.
      writer.writeU32(0);
      writer.writeU32(q.connection);
      writer.writeU64(q.expiry);
    }
  }
  if (writeConsentCount(writer, t.syncResumeEntries.size())) {
    for (const ResumeEntry& entry : t.syncResumeEntries) {
      writer.writeU64(entry.expiresAtMs);
      writer.writeU32(entry.issuingClient);
      writer.writeBytes(entry.scopes);
      writer.writeString(entry.fingerprint);
      writer.writeBytes(static_cast<uint8_t>(entry.actsForPerson ? 1 : 0));
    }
  }
  if (writeConsentCount(writer, t.consentEntries.size())) {
    for (const std::string& entry : t.consentEntries) writer.writeString(entry);
  }
  writer.writeU32(t.nextQuestionNumber);
  writer.writeU32(t.forwardedRequestCounter);
  writer.writeBytes(static_cast<uint8_t>(t.tokenRequired ? 1 : 0));
  writer.writeBytes(static_cast<uint8_t>(t.activityHistoryDegraded ? 1 : 0));
}

namespace {

void refuseConsent(ByteReader& reader) { reader.ok = false; }

// Accepts only 0 and 1. The result is the reader's overall state, so a false return also reports a
// failure from an earlier read.
bool readFlagByte(ByteReader& reader, bool& out) {
  const uint8_t byte = reader.readU8();
  if (byte > 1) refuseConsent(reader);
  out = byte == 1;
  return reader.ok;
}

// Fills `out` while reading, so a refused blob can leave it partly filled and the caller must
// discard it. Without `out` the same checks run, and only the decisions and the closing scalars
// land in the scratch tables.
void readConsentBody(ByteReader& r, ReadBudget& text, bool& overLimit, ConsentTables* out) {
  ConsentTables scratch;
  ConsentTables& t = out != nullptr ? *out : scratch;
  for (std::size_t i = 0; i < t.decisionTable.size(); ++i) {
    const uint8_t byte = r.readU8();
    if (!r.ok) return;
    // The slot is skipped, not cleared, so `out` must arrive with an empty decision table or old
    // decisions would survive.
    if (byte == kNoDecision) continue;
    if (byte > kCapabilityAsk || i % kCapabilityClasses >= kFirstUndecidedClass) return refuseConsent(r);
    t.decisionTable[i] = byte;
  }

  uint64_t grantsLeft = HbtcLimits::kGrants;
  const uint32_t grants = r.readCount(grantsLeft, HbtcLimits::kGrantBytes, overLimit);
  if (out != nullptr) t.grants.reserve(grants);
  for (uint32_t i = 0; i < grants && r.ok; ++i) {
    CapabilityGrantEntry grant;
    readCapabilityKey(r, text, &grant.first);
    grant.second.lifetime = r.readU8();
    grant.second.session = r.readU32();
    if (!r.ok) return;
    if (grant.second.lifetime > kGrantLasting || (grant.second.lifetime == kGrantSession && grant.second.session == 0)) {
      return refuseConsent(r);
    }
    if (out != nullptr) t.grants.push_back(std::move(grant));
  }

  // Declared outside the loop because the set and the queue are read against one allowance, not
  // one each.
  uint64_t requestsLeft = HbtcLimits::kRequests;
  for (std::vector<CapabilityKey>* keys : {&t.requestSet, &t.requestQueue}) {
    const uint32_t count = r.readCount(requestsLeft, HbtcLimits::kKeyBytes, overLimit);
    if (out != nullptr) keys->reserve(count);
    for (uint32_t i = 0; i < count && r.ok; ++i) {
      CapabilityKey key;
      readCapabilityKey(r, text, &key);
      if (r.ok && out != nullptr) keys->push_back(std::move(key));
    }
  }

  uint64_t questionsLeft = HbtcLimits::kQuestions;
  const uint32_t questions = r.readCount(questionsLeft, HbtcLimits::kQuestionBytes, overLimit);
  for (uint32_t i = 0; i < questions && r.ok; ++i) {
    CapabilityQuestionEntry q;
    q.number = r.readU32();
    readCapabilityKey(r, text, &q.key);
    q.session = r.readU32();
    const uint32_t zero = r.readU32();
    const uint32_t connection = r.readU32();
    const uint64_t expiry = r.readU64();
    if (!r.ok) return;
    if (q.number == 0 || q.session == 0 || zero != 0 || connection != 0 || expiry != 0) return refuseConsent(r);
    if (out != nullptr) t.questions.push_back(std::move(q));
  }

  uint64_t resumeLeft = HbtcLimits::kResumeEntries;
  const uint32_t resumes = r.readCount(resumeLeft, HbtcLimits::kResumeBytes, overLimit);
  for (uint32_t i = 0; i < resumes && r.ok; ++i) {
    ResumeEntry entry;
    entry.expiresAtMs = r.readU64();
    entry.issuingClient = r.readU32();
    entry.scopes = r.readU8();
    const std::span<const uint8_t> digest = r.readSizedBytes(text);
    // Also catches a failure in the four reads before it, so the values judged below were really
    // read.
    if (!readFlagByte(r, entry.actsForPerson)) return;
    if (entry.expiresAtMs == 0 || entry.issuingClient == 0 || entry.scopes >= kScopeLimit ||
        digest.size() != kResumeDigestLength) {
      return refuseConsent(r);
    }
    entry.fingerprint.assign(digest.begin(), digest.end());
    // The blob has no field for this; every entry that was carried over comes back live.
    entry.live = true;
    if (out != nullptr) t.syncResumeEntries.push_back(std::move(entry));
  }

  uint64_t consentLeft = HbtcLimits::kConsentEntries;
  const uint32_t consents = r.readCount(consentLeft, HbtcLimits::kTextRecordBytes, overLimit);
  for (uint32_t i = 0; i < consents && r.ok; ++i) {
    const std::span<const uint8_t> entry = r.readSizedBytes(text);
    if (r.ok && out != nullptr) t.consentEntries.emplace_back(entry.begin(), entry.end());
  }

  // Comes after the questions in the blob, so their numbers can't be held against it while they
  // are read; checkHbtcTables does that on the filled tables.
  t.nextQuestionNumber = r.readU32();
  t.forwardedRequestCounter = r.readU32();
  if (!readFlagByte(r, t.tokenRequired)) return;
  (void)readFlagByte(r, t.activityHistoryDegraded);
}

}  // namespace

// Only one-time and session grants may be dropped. Lasting grants, requests, questions, resume
// entries and consent entries stay, and what still doesn't fit is put into words in `stillOver`.
BlobShedding fitHbtcLimits(ConsentTables& t) {
  BlobShedding shedding;
  // Sums the same strings the reader charges to its single text budget: principals, digests and
  // consent entries. A new string in the blob has to be counted in both places.
  uint64_t text = 0;
  for (const CapabilityGrantEntry& grant : t.grants) text += grant.first.principal.size();
  for (const std::vector<CapabilityKey>* keys : {&t.requestSet, &t.requestQueue}) {
    for (const CapabilityKey& key : *keys) text += key.principal.size();
  }
  for (const CapabilityQuestionEntry& q : t.questions) text += q.key.principal.size();
  for (const ResumeEntry& entry : t.syncResumeEntries) text += entry.fingerprint.size();
  for (const std::string& entry : t.consentEntries) text += entry.size();
  const auto over = [&] { return t.grants.size() > HbtcLimits::kGrants || text > HbtcLimits::kTextBytes; };
  struct Kind {
    uint8_t lifetime;
    const char* words;
  };
  // The order matters: session grants are touched only if the tables are still over a limit once
  // the one-time pass has finished.
  for (const Kind kind : {Kind{kGrantOnce, "one-time capability grants"}, Kind{kGrantSession, "session capability grants"}}) {
    std::size_t shed = 0;
    std::erase_if(t.grants, [&](const CapabilityGrantEntry& grant) {
      if (!over() || grant.second.lifetime != kind.lifetime) return false;
      // Keeps the sum equal to the text that remains. It can't go below zero, as each principal
      // was added once above.
      text -= grant.first.principal.size();
      ++shed;
      return true;
    });
    if (shed != 0) {
      shedding.notes.push_back(std::to_string(shed) + " " + kind.words +
                               " (their programs are asked again after the upgrade)");
    }
  }
  // A count still too high here was too high through both passes, so no one-time or session grant
  // is left to drop. The text is reported only when the count fits.
  if (t.grants.size() > HbtcLimits::kGrants) {
    shedding.stillOver = "the capability grants: " + std::to_string(t.grants.size()) + " lasting grants, where at most " +
                         std::to_string(HbtcLimits::kGrants) + " travel; revoke some with host.grant.revoke first";
  } else if (text > HbtcLimits::kTextBytes) {
    shedding.stillOver = "the texts: the lasting grants' principals, the sync resume digests and the consent entries "
                         "come to " + std::to_string(text) + " bytes, where at most " +
                         std::to_string(HbtcLimits::kTextBytes) +
                         " travel; revoke some grants with host.grant.revoke or some consent first";
  }
  return shedding;
}

// The size cap comes first, before any byte is parsed, and a refused head ends the read with its
// own result.
BlobReadResult decodeHbtc(std::span<const uint8_t> blob, ConsentTables* out) {
  if (blob.size() > kHbtcCap) return {kStateRecordTooLarge};
  ByteReader reader(blob);
  if (const std::optional<uint8_t> refused = readBlobHead(reader, kHbtcTag)) return {*refused};
  ReadBudget text{HbtcLimits::kTextBytes, false};
  bool overLimit = false;
  readConsentBody(reader, text, overLimit, out);
  // Too many records and too much text are merged into one flag, kept apart from the reader's own
  // failure state.
  return finishBlobRead(reader, blob, overLimit || text.overLimit);
}

}  // namespace talvenrik
