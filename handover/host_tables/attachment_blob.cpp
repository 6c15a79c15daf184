/*
 * Writes, trims and reads the blob that carries a host's resumable attachments, with their pane
 * states and token records, to its successor. On the sending side copyAttachmentTable takes a
 * detached copy, checkTokenEntries confirms that its parts agree, fitHbtaBounds drops records
 * until the bounds hold, and encodeHbta writes it. The instances and token records are not filled
 * by copyAttachmentTable, so they must be added to the copy before the later steps. On the
 * receiving side HbtaReader takes the fields in the order the writers put them, which ties each
 * write function to its read counterpart: change both together.
 */
#include "handover/host_tables/attachment_blob.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "terminal/codec/state_digests.h"

namespace talvenrik {

namespace {

// What follows this prefix in a principal is the token's fingerprint: "token:ab12" must belong to
// a token record whose fingerprint is "ab12".
constexpr std::string_view kTokenPrincipalPrefix = "token:";
// The scope bit that must agree with the first principal byte. Scopes 0x03 contain it, so that
// byte has to be 1; scopes 0x01 do not, so it has to be 0.
constexpr uint8_t kTokenDriveScope = 0x02;

// The budgets of one blob, shared by every list in it.
struct AccessBlobBudget {
  uint64_t earlierIdentities = kHbtaBounds.earlierIdentities;
  uint64_t instances = kHbtaBounds.instances;
  uint64_t attachments = kHbtaBounds.attachments;
  // Two names differ from the bounds they start from: cursors counts saved pane states, and
  // batches counts frames in flight.
  uint64_t cursors = kHbtaBounds.paneStates;
  uint64_t batches = kHbtaBounds.framesInFlight;
  CursorBlockBudget blocks{kHbtaBounds.u64Values, kHbtaBounds.u32Values, false};
  ReadBudget text{kHbtaBounds.textBytes, false};
  bool overLimit = false;

  // An overrun can be noted in three places: by the list counts, by the cursor blocks or by the
  // text. All three must be asked, or a blob past a bound would not be reported as such.
  [[nodiscard]] bool anyOverLimit() const { return overLimit || blocks.overLimit || text.overLimit; }
};

// Packs the bytes little-endian: byte 0 becomes the lowest bits of low and byte 8 the lowest of
// high, so secret[1] = 0x12 adds 0x1200 to low. The cast comes before the shift because a shift of
// up to 56 does not fit an int. secretBytes is the exact inverse.
U128 secretWords(const Secret16& secret) {
  U128 value;
  for (int i = 0; i < 8; ++i) {
    value.low |= static_cast<uint64_t>(secret[i]) << (8 * i);
    value.high |= static_cast<uint64_t>(secret[8 + i]) << (8 * i);
  }
  return value;
}

Secret16 secretBytes(U128 value) {
  Secret16 secret{};
  for (int i = 0; i < 8; ++i) {
    secret[i] = static_cast<uint8_t>(value.low >> (8 * i));
    secret[8 + i] = static_cast<uint8_t>(value.high >> (8 * i));
  }
  return secret;
}

void writeIdentity(HandoverWriter& writer, U128 value) {
  writer.writeU64(value.low);
  writer.writeU64(value.high);
}

// Counts travel as 32 bits. A larger one marks the writer as failed instead of being cut short,
// and the false result lets a caller skip the list. Callers that ignore the result rely on the
// failed flag alone.
bool writeCount(HandoverWriter& writer, uint64_t count) {
  if (count > UINT32_MAX) {
    writer.failed = true;
    return false;
  }
  writer.writeU32(static_cast<uint32_t>(count));
  return true;
}

// Sameness over every byte, without stopping at the first difference.
bool sameTokenText(std::string_view a, std::string_view b) {
  // A difference in length is answered at once; only the comparison of the bytes takes the same
  // path wherever they differ.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Clearing the flag is how a bad value ends the read: the loops of HbtaReader test it before each
// further element.
void refuseAccess(ByteReader& reader) { reader.ok = false; }

// Reads a frame's region position after its summary and names the frame by
// the digest of that summary. A host built before the end line and the
// journal serial had their slots wrote the frame's digest there: such a
// record still reads, its frame named all the same and its region position
// unknown (0), as that host held it.
void readRegionPosition(ByteReader& reader, ClientFrameState::FrameRecord& frame, bool summaryRead) {
  frame.regionEpoch = reader.readU32();
  frame.regionEndLine = reader.readU64();
  frame.journalSerial = reader.readU64();
  // Without a kept summary there is nothing to compute a digest from, so the three numbers stay as
  // read. This is the case for an absent acknowledged frame and for in-flight frames in a pass
  // that stores nothing.
  if (!reader.ok || !summaryRead) return;
  frame.digest = digestTargetLists(frame.summary);
  // Both words must match. A match means the two slots hold the digest and not a position, so they
  // are reset to 0.
  if (frame.regionEndLine == frame.digest.low && frame.journalSerial == frame.digest.high) {
    frame.regionEndLine = 0;
    frame.journalSerial = 0;
  }
}

// True only when every number is 0 and every list is empty. The section hashes are judged by their
// values, not their count. readFrameState uses this to refuse summary data where no acknowledged
// frame exists.
bool isBlankSummary(const SnapshotSummary& s) {
  const bool noHashes = std::all_of(s.sectionHashes.begin(), s.sectionHashes.end(), [](uint64_t h) { return h == 0; });
  return s.styleGeneration == 0 && s.styleCount == 0 && s.linkPairCount == 0 && s.clusterHashCount == 0 &&
         s.alternate == 0 && s.columns == 0 && s.primaryRowHashes.empty() && s.alternateRowHashes.empty() &&
         noHashes && s.blockIds.empty();
}

}  // namespace

// The source table is left as it is. Records that are missing, not resumable or not admitted stay
// behind. Claims, live serials and a previous secret are not copied, so the copy has their default
// values, which is what mayTravel later asks for.
AttachmentTableCopy copyAttachmentTable(const AttachmentTable& table, uint64_t nowMicros) {
  AttachmentTableCopy copy;
  copy.table.hostIdentity = table.hostIdentity;
  copy.table.changeCount = table.changeCount;
  copy.table.presenceSerial = table.presenceSerial;
  copy.table.previousHosts = table.previousHosts;
  for (const std::unique_ptr<AttachmentRecord>& record : table.records) {
    if (!record || !record->resumable || !record->admitted) continue;
    auto carried = std::make_unique<AttachmentRecord>();
    AttachmentRecord& c = *carried;
    c.identity = record->identity;
    c.issuingHost = record->issuingHost;
    c.secret = record->secret;
    c.principal = record->principal;
    c.principalBytes = record->principalBytes;
    c.clientKind = record->clientKind;
    c.clientIdentity = record->clientIdentity;
    // A client still connected now will have to come back to the successor, so the copy is marked
    // as awaiting whatever the original's link state.
    c.linkState = AttachmentRecord::LinkState::Awaiting;
    c.admitted = true;
    c.resumable = true;
    // The grace period on the successor runs from when the client left.
    c.awaitingSince =
        record->linkState == AttachmentRecord::LinkState::Awaiting ? record->awaitingSince : nowMicros;
    c.retainedPanes.reserve(record->retainedPanes.size());
    for (const std::unique_ptr<ClientFrameState>& pane : record->retainedPanes) {
      // A missing pane is copied as a null entry, not dropped. checkTokenEntries and encodeHbta
      // both refuse a record that holds one.
      c.retainedPanes.push_back(pane ? std::make_unique<ClientFrameState>(*pane) : nullptr);
      ClientFrameState* copied = c.retainedPanes.back().get();
      // A checkpoint sent again while the pane stood still is in flight at
      // the generation the client acknowledged; the acknowledged frame
      // names that state already, and the reader takes only frames after it.
      if (copied != nullptr && copied->acked) {
        // With generation 12 acknowledged and 12, 13 and 15 in flight, 13 and 15 remain.
        // readFrameState refuses the whole blob if an in-flight generation is not above the
        // acknowledged one.
        std::erase_if(copied->framesInFlight, [&](const ClientFrameState::FrameRecord& frame) {
          return frame.generation <= copied->acked->generation;
        });
      }
    }
    copy.table.records.push_back(std::move(carried));
  }
  return copy;
}

// Covers more than tokens: it also refuses missing records or panes and repeated identities. The
// first disagreement ends it with false, and nothing in the copy is changed. HbtaReader does not
// make these cross-checks between records, so a decoded table has only passed them once this
// function has run on it.
bool checkTokenEntries(const AttachmentTableCopy& copy) {
  const auto& records = copy.table.records;
  const auto& tokens = copy.tokenRecords;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) return false;
    const AttachmentRecord& record = *records[i];
    const auto& panes = record.retainedPanes;
    for (std::size_t p = 0; p < panes.size(); ++p) {
      if (!panes[p]) return false;
      for (std::size_t q = 0; q < p; ++q) {
        // Pane identities must differ within one attachment. Two attachments may hold the same
        // pane.
        if (panes[q]->paneIdentity == panes[p]->paneIdentity) return false;
      }
    }
    const auto token = std::find_if(tokens.begin(), tokens.end(),
                                    [&](const TokenWatchEntry& t) { return t.identity == record.identity; });
    if (record.principal.starts_with(kTokenPrincipalPrefix)) {
      if (token == tokens.end()) return false;
      const std::string_view fingerprint = std::string_view(record.principal).substr(kTokenPrincipalPrefix.size());
      if (!sameTokenText(fingerprint, token->fingerprint)) return false;
      const bool drives = (token->scopes & kTokenDriveScope) != 0;
      if (record.principalBytes[0] != (drives ? 1 : 0)) return false;
      // A second principal byte of 0 is allowed only when the token acts for the person. Other
      // values put no condition on that flag.
      if (record.principalBytes[1] == 0 && !token->actsForPerson) return false;
    } else if (token != tokens.end()) {
      // The match is required in both directions: a record whose principal is not a token's must
      // not have a token record.
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (records[j]->identity == record.identity) return false;
    }
  }
  // The loop above starts from the records and would miss a token record that no attachment owns.
  // It would also miss a repeated one, since the search stops at the first match.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool held = std::any_of(records.begin(), records.end(), [&](const std::unique_ptr<AttachmentRecord>& r) {
      return r && r->identity == tokens[i].identity;
    });
    if (!held) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (tokens[j].identity == tokens[i].identity) return false;
    }
  }
  return true;
}

namespace {

// Where the region stream stood when a frame went: its epoch, end line and
// journal serial. The frame's digest is not written: the reader computes it
// again from the summary the record carries.
void writeRegionPosition(HandoverWriter& writer, const ClientFrameState::FrameRecord& frame) {
  writer.writeU32(frame.regionEpoch);
  writer.writeU64(frame.regionEndLine);
  writer.writeU64(frame.journalSerial);
}

// A saved pane state: the pane, the newest frame sent with its summary, the
// acknowledged frame (generation, summary, region position) when there is
// one, the two flags, the effect cursors and the frames in flight.
bool writeFrameState(HandoverWriter& writer, const ClientFrameState& pane) {
  writeIdentity(writer, pane.paneIdentity);
  writer.writeU64(pane.sentGeneration);
  writeEffectCursorState(writer, pane.sentSummary);
  // Without an acknowledged frame only its generation is left out. A blank summary and zero
  // positions are still written from this empty record, because the reader expects them in either
  // case and refuses any other content there.
  const ClientFrameState::FrameRecord none{};
  const ClientFrameState::FrameRecord& acked = pane.acked ? *pane.acked : none;
  writer.writeBytes(static_cast<uint8_t>(pane.acked ? 1 : 0));
  if (pane.acked) writer.writeU64(acked.generation);
  writeEffectCursorState(writer, acked.summary);
  writeRegionPosition(writer, acked);
  writer.writeBytes(static_cast<uint8_t>(pane.retained ? 1 : 0));
  writer.writeBytes(static_cast<uint8_t>(pane.hasCursor ? 1 : 0));
  writer.writeU64(pane.cursor);
  writer.writeU64(pane.savedCursor);
  // A count that does not fit has already marked the writer as failed, so this still returns true
  // and the caller learns of it from the writer.
  if (!writeCount(writer, pane.framesInFlight.size())) return true;
  for (const ClientFrameState::FrameRecord& frame : pane.framesInFlight) {
    writer.writeU64(frame.generation);
    writeEffectCursorState(writer, frame.summary);
    writeRegionPosition(writer, frame);
  }
  return true;
}

// False means a null pane, found after part of the record was written. Trouble with space or
// counts shows only in the writer.
bool writeAttachment(HandoverWriter& writer, const AttachmentRecord& record) {
  writeIdentity(writer, record.identity);
  writeIdentity(writer, record.issuingHost);
  writeIdentity(writer, secretWords(record.secret));
  writer.writeString(record.principal);
  writer.writeBytes(record.principalBytes[0]);
  writer.writeBytes(record.principalBytes[1]);
  writer.writeBytes(record.clientKind);
  writeIdentity(writer, record.clientIdentity);
  writer.writeU64(record.awaitingSince);
  writeCount(writer, record.retainedPanes.size());
  for (const std::unique_ptr<ClientFrameState>& pane : record.retainedPanes) {
    if (!pane) return false;
    writeFrameState(writer, *pane);
  }
  return true;
}

void writeTokenRecord(HandoverWriter& writer, const TokenWatchEntry& token) {
  writeIdentity(writer, token.identity);
  writer.writeBytes(token.scopes);
  writer.writeString(token.fingerprint);
  writer.writeU64(token.expiry);
  writer.writeBytes(static_cast<uint8_t>(token.checked ? 1 : 0));
  writer.writeBytes(static_cast<uint8_t>(token.syncConnection ? 1 : 0));
  writer.writeBytes(static_cast<uint8_t>(token.actsForPerson ? 1 : 0));
}

// The head, the identities and the instance list: all before the records.
void writeTableHead(HandoverWriter& writer, const AttachmentTableCopy& copy) {
  const AttachmentTable& table = copy.table;
  writeBlobHead(writer, kHbtaTag);
  writeIdentity(writer, table.hostIdentity);
  writer.writeU64(table.changeCount);
  writer.writeU64(table.presenceSerial);
  writeCount(writer, table.previousHosts.size());
  for (const U128 host : table.previousHosts) writeIdentity(writer, host);
  // The reader accepts just one arrangement: a link for each previous host in the same order, then
  // one for hostIdentity. Nothing here checks that, so the copy must already be arranged so.
  writeCount(writer, copy.instances.size());
  for (const HostIdentityLink& link : copy.instances) {
    writeIdentity(writer, link.identity);
    writer.writeU64(link.instance);
  }
}

// The blob has no fields for a live link, a claim in progress, a pending rotation or a previous
// secret. A record in such a state would lose it silently on the way, so it is refused instead.
bool mayTravel(const AttachmentRecord& record) {
  return record.linkState == AttachmentRecord::LinkState::Awaiting && record.resumable && record.admitted &&
         record.liveSerial == 0 && !record.claimed && record.claimSerial == 0 && !record.rotationPending &&
         !record.hasPreviousSecret;
}

}  // namespace

// A true result says only that the records were fit to travel. The caller must still look at the
// writer for a count that did not fit or a limit that was passed.
bool encodeHbta(HandoverWriter& writer, const AttachmentTableCopy& copy) {
  const AttachmentTable& table = copy.table;
  // All records are judged before the first byte goes out, so a refusal here leaves the writer
  // untouched.
  for (const std::unique_ptr<AttachmentRecord>& record : table.records) {
    if (!record || !mayTravel(*record)) return false;
  }
  writeTableHead(writer, copy);
  writeCount(writer, table.records.size());
  for (const std::unique_ptr<AttachmentRecord>& record : table.records) {
    if (!writeAttachment(writer, *record)) return false;
  }
  writeCount(writer, copy.tokenRecords.size());
  for (const TokenWatchEntry& token : copy.tokenRecords) writeTokenRecord(writer, token);
  return true;
}

namespace {

// What one record takes of the blob's bounds, its token record included.
struct RecordShare {
  uint64_t paneStates = 0;
  uint64_t framesInFlight = 0;
  uint64_t u64Values = 0;
  uint64_t u32Values = 0;
  uint64_t textBytes = 0;
  uint64_t bytes = 0;

  // Removal takes back a share that was added earlier, which keeps the unsigned totals from
  // wrapping below zero. Never remove a share that is not in the total.
  void add(const RecordShare& other, bool remove) {
    const auto step = [remove](uint64_t& total, uint64_t part) { total = remove ? total - part : total + part; };
    step(paneStates, other.paneStates);
    step(framesInFlight, other.framesInFlight);
    step(u64Values, other.u64Values);
    step(u32Values, other.u32Values);
    step(textBytes, other.textBytes);
    step(bytes, other.bytes);
  }
};

void countSummary(RecordShare& share, const SnapshotSummary& summary) {
  share.u64Values += summary.primaryRowHashes.size() + summary.alternateRowHashes.size();
  share.u32Values += summary.blockIds.size();
}

RecordShare shareOf(const AttachmentRecord& record, const TokenWatchEntry* token) {
  RecordShare share;
  // The size comes from running the real write functions on a writer that is given a limit but no
  // buffer, and reading its length. A change to the format is thus measured without a second
  // formula to keep in step.
  HandoverWriter sizing{.limit = UINT64_MAX};
  (void)writeAttachment(sizing, record);
  share.textBytes = record.principal.size();
  if (token != nullptr) {
    writeTokenRecord(sizing, *token);
    share.textBytes += token->fingerprint.size();
  }
  share.bytes = sizing.length;
  for (const std::unique_ptr<ClientFrameState>& pane : record.retainedPanes) {
    if (!pane) continue;
    ++share.paneStates;
    countSummary(share, pane->sentSummary);
    if (pane->acked) countSummary(share, pane->acked->summary);
    share.framesInFlight += pane->framesInFlight.size();
    for (const ClientFrameState::FrameRecord& frame : pane->framesInFlight) countSummary(share, frame.summary);
  }
  return share;
}

}  // namespace

// Cuts the records that have waited longest until everything fits, and returns how many went; 0
// means the copy is unchanged. The head is never trimmed, so if it is too large by itself all
// records go and the blob still does not fit. Null entries are neither counted nor cut.
std::size_t fitHbtaBounds(AttachmentTableCopy& copy) {
  auto& records = copy.table.records;
  auto& tokens = copy.tokenRecords;
  const auto tokenOf = [&](const AttachmentRecord& record) -> const TokenWatchEntry* {
    const auto at = std::find_if(tokens.begin(), tokens.end(),
                                 [&](const TokenWatchEntry& t) { return t.identity == record.identity; });
    return at == tokens.end() ? nullptr : &*at;
  };
  HandoverWriter head{.limit = UINT64_MAX};
  writeTableHead(head, copy);
  RecordShare total;
  // The two counts of the records and the token records, and the digest.
  total.bytes = head.length + 4 + 4 + 16;
  std::vector<RecordShare> shares(records.size());
  uint64_t carried = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    shares[i] = shareOf(*records[i], tokenOf(*records[i]));
    total.add(shares[i], false);
    ++carried;
  }
  // Looks at the running totals by reference, so each call in the loop below sees the effect of
  // the latest cut.
  const auto fits = [&] {
    return carried <= kHbtaBounds.attachments && total.paneStates <= kHbtaBounds.paneStates &&
           total.framesInFlight <= kHbtaBounds.framesInFlight && total.u64Values <= kHbtaBounds.u64Values &&
           total.u32Values <= kHbtaBounds.u32Values && total.textBytes <= kHbtaBounds.textBytes &&
           total.bytes <= kHbtaCap;
  };
  if (fits()) return 0;

  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i]) order.push_back(i);
  }
  // Waiting times 300, 100 and 200 give the order 1, 2, 0. Because the sort is stable, records
  // with equal times are cut in table order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a]->awaitingSince < records[b]->awaitingSince;
  });
  std::vector<bool> cut(records.size(), false);
  std::size_t cutCount = 0;
  for (const std::size_t i : order) {
    // Tested before each cut, so no more records go than the first bound-keeping point in this
    // order requires. A small old record goes before a large recent one, even if the large one
    // alone would have been enough.
    if (fits()) break;
    cut[i] = true;
    ++cutCount;
    --carried;
    total.add(shares[i], true);
  }
  std::vector<U128> gone;
  // Shares and cut marks are indexed by the old positions, so the table is rebuilt only after the
  // choice is made. The order of the survivors is kept, and a marked entry is never null because
  // order holds only real records.
  std::vector<std::unique_ptr<AttachmentRecord>> kept;
  kept.reserve(records.size() - cutCount);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (cut[i]) {
      gone.push_back(records[i]->identity);
    } else {
      kept.push_back(std::move(records[i]));
    }
  }
  records = std::move(kept);
  // A token record without its attachment would fail checkTokenEntries, and more token records
  // than attachments are not accepted by the reader.
  std::erase_if(tokens, [&](const TokenWatchEntry& token) {
    return std::find(gone.begin(), gone.end(), token.identity) != gone.end();
  });
  return cutCount;
}

namespace {

// Reads the blob after its head. Returns false only when storage for the
// output was refused; every other refusal clears the reader's flag.
class HbtaReader {
 public:
  // With a null out the same checks run and nothing is stored, which lets a blob be judged without
  // building the table.
  HbtaReader(ByteReader& reader, AttachmentTableCopy* out) : r_(reader), out_(out) {}

  [[nodiscard]] bool run();
  [[nodiscard]] bool overLimit() const { return budget_.anyOverLimit(); }

 private:
  uint32_t count(uint64_t& left, uint64_t elementSize) { return r_.readCount(left, elementSize, budget_.overLimit); }
  // Only 0 and 1 are accepted, so a flag has one spelling and is written back as it came. The
  // return value tells whether the read is still good, not what the flag holds.
  bool readBool(bool& value) {
    const uint8_t byte = r_.readU8();
    if (byte > 1) refuseAccess(r_);
    value = byte == 1;
    return r_.ok;
  }
  [[nodiscard]] bool readAttachment();
  [[nodiscard]] bool readFrameState(AttachmentRecord* record);
  void readTokenRecord();

  ByteReader& r_;
  AttachmentTableCopy* out_;
  AccessBlobBudget budget_;
  U128 identity_;
  // The host identities are kept here and not only in the output, because readAttachment needs
  // them to judge the issuing host even when there is no output.
  std::vector<U128> earlier_;
};

bool HbtaReader::run() {
  identity_ = r_.readU128();
  const uint64_t revision = r_.readU64();
  const uint64_t counter = r_.readU64();
  if (!r_.ok) return true;
  // Refusing the largest value means both counters can still be raised by one without wrapping to
  // 0.
  if (identity_.isZero() || revision == UINT64_MAX || counter == UINT64_MAX) {
    refuseAccess(r_);
    return true;
  }
  if (out_ != nullptr) {
    out_->table.hostIdentity = identity_;
    out_->table.changeCount = revision;
    out_->table.presenceSerial = counter;
  }

  // The element size is the least number of bytes one entry takes: 16 for an identity, and 24
  // below for an identity with its instance. For the longer records that follow, the sizes 48, 16
  // and 8 cover only their leading fields and are a floor, not a length.
  const uint32_t earlierCount = count(budget_.earlierIdentities, 16);
  for (uint32_t i = 0; i < earlierCount && r_.ok; ++i) {
    const U128 host = r_.readU128();
    if (!r_.ok) break;
    // An earlier host may be neither zero, nor the current host, nor listed twice.
    if (host.isZero() || host == identity_ || std::find(earlier_.begin(), earlier_.end(), host) != earlier_.end()) {
      refuseAccess(r_);
      break;
    }
    earlier_.push_back(host);
  }
  if (out_ != nullptr) out_->table.previousHosts = earlier_;

  const uint32_t instanceCount = count(budget_.instances, 24);
  // With two earlier hosts there must be exactly three links.
  if (r_.ok && instanceCount != earlier_.size() + 1) refuseAccess(r_);
  std::vector<uint64_t> numbers;
  for (uint32_t i = 0; i < instanceCount && r_.ok; ++i) {
    HostIdentityLink link;
    link.identity = r_.readU128();
    link.instance = r_.readU64();
    if (!r_.ok) break;
    // The links follow the earlier hosts in order and end with the current one: with two earlier
    // hosts, i = 0 and 1 take those and i = 2 takes identity_. Instance numbers must be nonzero
    // and distinct.
    const U128 expected = i < earlier_.size() ? earlier_[i] : identity_;
    if (link.identity != expected || link.instance == 0 ||
        std::find(numbers.begin(), numbers.end(), link.instance) != numbers.end()) {
      refuseAccess(r_);
      break;
    }
    numbers.push_back(link.instance);
    if (out_ != nullptr) out_->instances.push_back(link);
  }

  const uint32_t attachmentCount = count(budget_.attachments, 48);
  // A token record belongs to a carried attachment: no more of them.
  uint64_t tokensLeft = attachmentCount;
  if (out_ != nullptr) out_->table.records.reserve(attachmentCount);
  for (uint32_t i = 0; i < attachmentCount && r_.ok; ++i) {
    if (!readAttachment()) return false;
  }
  const uint32_t tokenCount = count(tokensLeft, 16);
  if (out_ != nullptr) out_->tokenRecords.reserve(tokenCount);
  for (uint32_t i = 0; i < tokenCount && r_.ok; ++i) readTokenRecord();
  return true;
}

bool HbtaReader::readAttachment() {
  // Takes the fields when nothing is to be kept, so both modes run through the same checks.
  AttachmentRecord scratch;
  AttachmentRecord* record = &scratch;
  if (out_ != nullptr) {
    std::unique_ptr<AttachmentRecord> made(new (std::nothrow) AttachmentRecord);
    if (!made) return false;
    record = made.get();
    // The record joins the output before its fields are read. A blob refused later leaves it there
    // half filled, so the output may be used only when decodeHbta reports success.
    out_->table.records.push_back(std::move(made));
  }
  record->identity = r_.readU128();
  record->issuingHost = r_.readU128();
  const U128 random = r_.readU128();
  const std::span<const uint8_t> principal = r_.readSizedBytes(budget_.text);
  record->principalBytes[0] = r_.readU8();
  record->principalBytes[1] = r_.readU8();
  record->clientKind = r_.readU8();
  record->clientIdentity = r_.readU128();
  record->awaitingSince = r_.readU64();
  if (!r_.ok) return true;
  // An attachment may have been issued by the host that sent the blob or by one of the earlier
  // hosts it names. An identity from elsewhere refuses the blob.
  const bool knownHost = record->issuingHost == identity_ ||
                         std::find(earlier_.begin(), earlier_.end(), record->issuingHost) != earlier_.end();
  if (!knownHost || record->identity.isZero() || random.isZero() || record->principalBytes[0] > 1 ||
      record->principalBytes[1] > 2 || record->clientKind > 2) {
    refuseAccess(r_);
    return true;
  }
  record->secret = secretBytes(random);
  record->principal.assign(principal.begin(), principal.end());
  // These three are not in the blob: only records in this state are written, so the reader sets
  // them itself. They are among the conditions mayTravel asks for when the record is handed on
  // again.
  record->linkState = AttachmentRecord::LinkState::Awaiting;
  record->resumable = true;
  record->admitted = true;
  const uint32_t paneCount = count(budget_.cursors, 16);
  for (uint32_t i = 0; i < paneCount && r_.ok; ++i) {
    if (!readFrameState(out_ != nullptr ? record : nullptr)) return false;
  }
  return true;
}

bool HbtaReader::readFrameState(AttachmentRecord* record) {
  ClientFrameState scratch;
  ClientFrameState* pane = &scratch;
  if (record != nullptr) {
    std::unique_ptr<ClientFrameState> made(new (std::nothrow) ClientFrameState);
    if (!made) return false;
    pane = made.get();
    record->retainedPanes.push_back(std::move(made));
  }
  const bool keep = record != nullptr;
  pane->paneIdentity = r_.readU128();
  pane->sentGeneration = r_.readU64();
  readEffectCursorState(r_, keep ? &pane->sentSummary : nullptr, budget_.blocks);
  const uint8_t ackedPresent = r_.readU8();
  // The generation is present only after a flag of 1. A flag above 1 is read as if it were absent
  // and refused below, once the bytes that follow have been taken.
  const uint64_t ackedGeneration = ackedPresent == 1 ? r_.readU64() : 0;
  ClientFrameState::FrameRecord acked;
  acked.generation = ackedGeneration;
  // Kept even when nothing is stored, because the digest and the blank check below both need the
  // summary's contents.
  readEffectCursorState(r_, &acked.summary, budget_.blocks);
  readRegionPosition(r_, acked, ackedPresent == 1);
  if (!r_.ok) return true;
  if (pane->paneIdentity.isZero() || ackedPresent > 1 || (ackedPresent == 1 && ackedGeneration > pane->sentGeneration)) {
    refuseAccess(r_);
    return true;
  }
  if (ackedPresent == 1) {
    if (keep) pane->acked = std::move(acked);
  } else if (acked.regionEpoch != 0 || acked.regionEndLine != 0 || acked.journalSerial != 0 ||
             !isBlankSummary(acked.summary)) {
    // Without an acknowledged frame there is nothing for these fields to
    // hold: a blob that sets them could not be written again as it came.
    refuseAccess(r_);
    return true;
  }
  if (!readBool(pane->retained) || !readBool(pane->hasCursor)) return true;
  pane->cursor = r_.readU64();
  pane->savedCursor = r_.readU64();
  // The saved cursor may equal the cursor but not pass it: 40 with a saved 40 is accepted, 40 with
  // a saved 41 is refused.
  if (r_.ok && pane->cursor < pane->savedCursor) {
    refuseAccess(r_);
    return true;
  }
  const uint32_t frames = count(budget_.batches, 8);
  // In-flight generations must rise strictly from the acknowledged one and end at or below the
  // newest sent. With 5 acknowledged and 9 sent, the list 6, 8, 9 passes, while 5, a repeated 6 or
  // a 10 is refused. Without an acknowledged frame the floor is 0, so generation 0 is refused too.
  uint64_t previous = ackedPresent == 1 ? ackedGeneration : 0;
  if (keep) pane->framesInFlight.reserve(frames);
  for (uint32_t i = 0; i < frames && r_.ok; ++i) {
    ClientFrameState::FrameRecord frame;
    frame.generation = r_.readU64();
    readEffectCursorState(r_, keep ? &frame.summary : nullptr, budget_.blocks);
    readRegionPosition(r_, frame, keep);
    if (!r_.ok) break;
    if (frame.generation <= previous || frame.generation > pane->sentGeneration) {
      refuseAccess(r_);
      break;
    }
    previous = frame.generation;
    if (keep) pane->framesInFlight.push_back(std::move(frame));
  }
  return true;
}

void HbtaReader::readTokenRecord() {
  TokenWatchEntry token;
  token.identity = r_.readU128();
  token.scopes = r_.readU8();
  const std::span<const uint8_t> fingerprint = r_.readSizedBytes(budget_.text);
  token.expiry = r_.readU64();
  if (!readBool(token.checked) || !readBool(token.syncConnection) || !readBool(token.actsForPerson)) return;
  // The fingerprint may not be empty, the top scope bit must be clear, and a token can act for the
  // person only if it was checked. Whether an attachment with this identity exists is left to
  // checkTokenEntries.
  if (token.identity.isZero() || fingerprint.empty() || token.scopes >= 0x80 ||
      (token.actsForPerson && !token.checked)) {
    refuseAccess(r_);
    return;
  }
  token.fingerprint.assign(fingerprint.begin(), fingerprint.end());
  if (out_ != nullptr) out_->tokenRecords.push_back(std::move(token));
}

}  // namespace

// A null out checks the blob without storing it. The size cap comes before any parsing, and a
// refused head returns its own code. After the body, finishBlobRead gets the overrun flag as well
// as the reader, so that passing a bound can be told from other refusals.
BlobReadResult decodeHbta(std::span<const uint8_t> blob, AttachmentTableCopy* out) {
  if (blob.size() > kHbtaCap) return {kStateRecordTooLarge};
  ByteReader reader(blob);
  if (const std::optional<uint8_t> refused = readBlobHead(reader, kHbtaTag)) return {*refused};
  HbtaReader body(reader, out);
  if (!body.run()) return {kStateRecordOutOfMemory};
  return finishBlobRead(reader, blob, body.overLimit());
}

}  // namespace talvenrik
