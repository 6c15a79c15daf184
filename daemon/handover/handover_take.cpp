// A successor taking the host tables of an offer: the container and its
// four blobs are checked (each blob twice, once only checking and once into
// a fresh value), checked against each other and against this host's paths,
// and built into one staging object. Nothing of the daemon changes here: the
// staging object is the caller's to install once every session is taken.

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/control_paths.h"
#include "daemon/daemon.h"
#include "daemon/handover/handover_offer.h"
#include "handover/host_tables/attachment_blob.h"
#include "handover/host_tables/consent_blob.h"
#include "handover/host_tables/general_blob.h"
#include "handover/host_tables/settings_fields.h"

namespace talvenrik {

namespace {

// These four bytes must follow the version number. The array holds no terminating zero, so its
// sizeof is exactly 4 and serves as both the read length and the compare length.
constexpr uint8_t kTakenOfferTag[4] = {'H', 'B', 'T', 'T'};
// The most capability requests adoptGrants may install, with the request set and the request queue
// counted together.
constexpr std::size_t kTakenRequestBound = 256;

// The four blobs of a container, as views into it, or the status that
// refused the container.
struct OfferBlobs {
  // In container order: HBTA, HBTW, HBTC, HBTG. The views point into the caller's bytes, so those
  // must outlive this struct.
  std::array<std::span<const uint8_t>, 4> blobs;
  uint8_t status = 0;
  bool ok = false;
};

// The layout is a 16-bit version, the four tag bytes, four blobs each behind a 32-bit length, and
// a 128-bit digest that ends the container. Each step is checked before the next one relies on it,
// and ok is set only once the digest matches.
OfferBlobs readOfferContainer(std::span<const uint8_t> bytes) {
  OfferBlobs out;
  const auto refuse = [&out](uint8_t status) {
    out.status = status;
    return out;
  };
  constexpr uint64_t caps[4] = {kHbtaCap, kHbtwLimit, kHbtcCap, kHbtgCap};
  ByteReader reader(bytes);
  const uint16_t version = reader.readU16();
  // Tested before the tag, so that a later format is reported as newer even if its tag differs.
  // Version 0 passes here and is refused as malformed below.
  if (reader.ok && version > 1) return refuse(kStateRecordNewer);
  const std::span<const uint8_t> tag = reader.readSpan(sizeof kTakenOfferTag);
  // reader.ok stands first, so the tag bytes are compared only when all four were read.
  if (!reader.ok || version != 1 || std::memcmp(tag.data(), kTakenOfferTag, sizeof kTakenOfferTag) != 0) {
    return refuse(kStateRecordMalformed);
  }
  for (std::size_t i = 0; i < out.blobs.size(); ++i) {
    const uint32_t length = reader.readU32();
    if (!reader.ok) return refuse(kStateRecordMalformed);
    // The cap is tested before the blob is read, so an oversized length is reported as too large
    // even when the bytes behind it are missing as well.
    if (length > caps[i]) return refuse(kStateRecordTooLarge);
    out.blobs[i] = reader.readSpan(length);
    if (!reader.ok) return refuse(kStateRecordMalformed);
  }
  // Taken before the digest is read, because the digest covers everything in front of it, lengths
  // included. With blobs of 10, 20, 30 and 40 bytes that is 2 + 4 + 4 * 4 + 100 = 122 bytes, and
  // the container is 138 bytes long.
  const uint64_t digestAt = reader.pos;
  const U128 digest = reader.readU128();
  if (!reader.ok || reader.remaining() != 0) return refuse(kStateRecordMalformed);
  const XXH128_hash_t expected = XXH3_128bits(bytes.data(), digestAt);
  if (digest.low != expected.low64 || digest.high != expected.high64) return refuse(kStateRecordDigestMismatch);
  out.ok = true;
  return out;
}

// A blob read twice: once only checking, once into `out`.
template <typename Decode, typename Value>
std::optional<uint8_t> readBlobTwice(Decode decode, std::span<const uint8_t> blob, Value& out) {
  // A null destination asks the reader only to check, so a blob refused here leaves the caller's
  // value untouched. No value returned means success; a returned value is the refusing status.
  const BlobReadResult checked{decode(blob, nullptr)};
  if (!checked.ok()) return checked.status();
  const BlobReadResult read{decode(blob, &out)};
  if (!read.ok()) return read.status();
  return std::nullopt;
}

// The records the token bindings are checked against: the fields of each
// carried record that the check reads.
std::vector<std::unique_ptr<AttachmentRecord>> boundRecordsOf(const AttachmentTable& table) {
  std::vector<std::unique_ptr<AttachmentRecord>> records;
  for (const std::unique_ptr<AttachmentRecord>& record : table.records) {
    if (!record) {
      // An empty slot stays an empty slot, so each copy keeps the index its record has in the
      // table.
      records.push_back(nullptr);
      continue;
    }
    auto copy = std::make_unique<AttachmentRecord>();
    copy->identity = record->identity;
    copy->principal = record->principal;
    copy->principalBytes = record->principalBytes;
    records.push_back(std::move(copy));
  }
  return records;
}

// Replaces the last part of the path; the name brings its own slash. "/run/t/a" with "/tokens"
// gives "/run/t/tokens". takeHandoverTables has refused any path without a leading slash, so one
// is found.
std::string siblingPath(std::string_view socketPath, std::string_view name) {
  const std::size_t slash = socketPath.rfind('/');
  std::string path(socketPath.substr(0, slash));
  path.append(name);
  return path;
}

// Whether the layouts store and the inbox are those of `socketPath`, or lie
// beside another host socket name of its directory when it is one itself: a
// host that took over keeps its predecessor's stores beside the socket it
// adopted then.
bool isAdoptableStore(std::string_view socketPath, std::string_view layoutsPath, std::string_view inboxPath) {
  constexpr std::string_view kLayouts = ".layouts";
  if (!layoutsPath.ends_with(kLayouts)) return false;
  const std::string_view store = layoutsPath.substr(0, layoutsPath.size() - kLayouts.size());
  // Both files must share one stem, so the layouts of one host are not paired with the inbox of
  // another.
  if (inboxPath != std::string(store) + ".background-events") return false;
  // A host's own stores are accepted whatever its socket is called; the name test below is only
  // for stores of another socket.
  if (store == socketPath) return true;
  const std::size_t slash = store.rfind('/');
  const std::size_t askedSlash = socketPath.rfind('/');
  // For the socket "/run/t/a" and the layouts "/run/t/b.layouts" the directories match, and the
  // answer then rests on both "a" and "b" being host socket names.
  return slash != std::string_view::npos && askedSlash != std::string_view::npos &&
         store.substr(0, slash) == socketPath.substr(0, askedSlash) && isHostSocketName(store.substr(slash + 1)) &&
         isHostSocketName(socketPath.substr(askedSlash + 1));
}

}  // namespace

// Fills a table that must still be empty. Every check runs before the table is touched, so after a
// false return it is as it was.
bool installRequestTable(PendingCapabilityQuestions& table, std::vector<CapabilityKey> requestSet,
                         std::vector<CapabilityKey> requestQueue, std::size_t bound) {
  if (!table.set.empty() || !table.list.empty()) return false;
  // Written as a subtraction so that two large sizes cannot overflow a sum; the first test keeps
  // the subtraction from wrapping. With a bound of 256 and 200 keys in the set, a queue of 56
  // passes and one of 57 is refused.
  if (requestSet.size() > bound || requestQueue.size() > bound - requestSet.size()) return false;
  const auto carried = [](const CapabilityKey& key) { return isCarriedCapabilityKey(key); };
  if (!std::all_of(requestSet.begin(), requestSet.end(), carried) ||
      !std::all_of(requestQueue.begin(), requestQueue.end(), carried)) {
    return false;
  }
  // Built aside, so that a key found twice refuses the whole set before anything is installed.
  std::unordered_set<CapabilityKey, CapabilityKeyHash> set;
  for (CapabilityKey& key : requestSet) {
    if (!set.insert(std::move(key)).second) return false;
  }
  table.set = std::move(set);
  table.list = std::move(requestQueue);
  return true;
}

// Installs grants and requests together or not at all. The grants are built in a local table and
// assigned last, after installRequestTable, the last step that can refuse.
bool HandedOverState::adoptGrants(std::vector<CapabilityGrantEntry> grantList, std::vector<CapabilityKey> requestSet,
                                  std::vector<CapabilityKey> requestQueue, std::size_t bound) {
  if (!grants.empty() || !requests.set.empty() || !requests.list.empty()) return false;
  CapabilityGrants table;
  for (CapabilityGrantEntry& grant : grantList) {
    // The key is checked before it is moved into the table. A second grant for the same key makes
    // emplace report false and refuses the list.
    if (!isCarriedCapabilityKey(grant.first) || !table.emplace(std::move(grant.first), grant.second).second) return false;
  }
  if (!installRequestTable(requests, std::move(requestSet), std::move(requestQueue), bound)) return false;
  grants = std::move(table);
  return true;
}

HostTablesTake takeHandoverTables(Daemon& daemon, std::span<const uint8_t> bytes, U128 oldHostIdentity,
                                  uint64_t nowMicros, uint64_t wallSeconds, std::string_view socketPath,
                                  std::span<const uint64_t> paneInstances) {
  HostTablesTake take;
  // Drops the staging object with every refusal, so the caller never holds half-filled tables. The
  // explicit move is needed because take is captured by reference and would otherwise be copied.
  const auto refuse = [&take](uint8_t status, std::string rule) {
    take.status = status;
    take.rule = std::move(rule);
    take.tables.reset();
    return std::move(take);
  };
  // A blob's own reader refused it.
  const auto unread = [&refuse](uint8_t status, std::string_view blob) {
    return refuse(status, std::string(blob) + ": its reader");
  };
  if (!daemon.workspaceTable.workspaces.empty() || !daemon.sessionTable.sessions.empty() ||
      !daemon.clientTable.clients.empty()) {
    return refuse(kStateRecordCannotCarry, "this host: it serves already");
  }
  if (socketPath.empty() || socketPath.front() != '/') return refuse(kStateRecordCannotCarry, "the socket path: not absolute");
  // Tested before the container is read, as its digest is computed over nearly all of these bytes.
  if (bytes.size() > kOfferLimit) return unread(kStateRecordTooLarge, "HBTT");
  const OfferBlobs container = readOfferContainer(bytes);
  if (!container.ok) return unread(container.status, "HBTT");

  AttachmentTableCopy access;
  if (const auto status = readBlobTwice(decodeHbta, container.blobs[0], access)) return unread(*status, "HBTA");
  if (!checkTokenEntries(access)) return refuse(kStateRecordMalformed, "HBTA: its token records or retained panes");

  WorkspaceTables workspaceTables;
  if (const auto status = readBlobTwice(decodeHbtw, container.blobs[1], workspaceTables)) return unread(*status, "HBTW");
  if (std::string breach = workspaceTables.breach(); !breach.empty()) {
    return refuse(kStateRecordMalformed, "HBTW: " + breach);
  }

  ConsentTables consent;
  if (const auto status = readBlobTwice(decodeHbtc, container.blobs[2], consent)) return unread(*status, "HBTC");
  if (!checkHbtcTables(consent)) {
    return refuse(kStateRecordMalformed, "HBTC: its grants, requests or sync resume entries");
  }
  // A question waits for a person of this host; it cannot be asked again.
  if (!consent.questions.empty()) return refuse(kStateRecordCannotCarry, "HBTC: a capability question waits for an answer");
  // Nor can a request that waits for its question: this host keeps them by
  // the session that raised them, which a carried key does not name.
  if (!consent.requestSet.empty() || !consent.requestQueue.empty()) {
    return refuse(kStateRecordCannotCarry, "HBTC: a capability request waits for its question");
  }

  // HBTG does not go through readBlobTwice: its checking pass also yields the raw settings record,
  // which must decode before the general tables are filled.
  const HbtgReadResult checked = decodeHbtg(container.blobs[3], nullptr);
  if (!checked.result.ok()) return unread(checked.result.status(), "HBTG");
  const DecodedSettings settings =
      decodeVersionedRecord(checked.settingsRecord, RecordLimits{.maxRecordBytes = kHbtgSettingsRecordCap});
  if (!settings.ok) {
    // Errors up to kStateRecordDigestMismatch pass on as they are. Higher ones become malformed,
    // with their number kept in the rule's text.
    return refuse(settings.error <= kStateRecordDigestMismatch ? settings.error : kStateRecordMalformed,
                  "HBTG: its settings record (status " + std::to_string(settings.error) + ")");
  }
  GeneralTables general;
  general.settings = settings.settings;
  if (const HbtgReadResult read = decodeHbtg(container.blobs[3], &general); !read.result.ok()) {
    return unread(read.result.status(), "HBTG");
  }

  // This host goes on with the predecessor's stores: they must be the ones
  // beside the socket it took over, or beside another host socket of its
  // directory.
  if (siblingPath(socketPath, "/tokens") != daemon.tokenState.tokenStorePath) {
    // The expected path holds no socket name, so all sockets of one directory share a token store
    // and, unlike the layouts, no other name has to be considered.
    return refuse(kStateRecordMalformed, "the store paths: this host's token store is not beside the socket");
  }
  if (!isAdoptableStore(socketPath, workspaceTables.layoutsPath, general.inboxPath)) {
    return refuse(kStateRecordMalformed, "the store paths: the layouts store or the inbox is not beside a host socket");
  }

  // The journal's slot count and the inbox's epoch are fixed here from the decoded tables; the
  // checks near the end compare against them.
  take.tables.reset(new (std::nothrow) HostTables(general.journal.slots.size(), general.inbox.epoch));
  if (!take.tables) return refuse(kStateRecordOutOfMemory, "the staging tables: no memory for them");
  HostTables& tables = *take.tables;

  // Must run before access.table is moved away below. Empty record slots and empty panes are
  // skipped.
  for (const std::unique_ptr<AttachmentRecord>& record : access.table.records) {
    if (!record) continue;
    for (const std::unique_ptr<ClientFrameState>& pane : record->retainedPanes) {
      if (pane) tables.cursorPairs.push_back(HandedOverCursor{record->identity, pane->paneIdentity, pane->hasCursor});
    }
  }

  tables.attachments = std::move(access.table);
  tables.identityChain = std::move(access.instances);
  tables.tokenBindings = std::move(access.tokenRecords);
  // Reads the attachments from their new place, so it has to follow the move above.
  tables.boundRecords = boundRecordsOf(tables.attachments);
  tables.paneInstances.assign(paneInstances.begin(), paneInstances.end());
  // Needs the attachments, identity chain, token bindings and pane instances already in place. The
  // clock takes wall seconds first, the reverse of this function's parameters; both are 64-bit
  // numbers, so a swap would still compile.
  HandedOverAccess intake = daemon.takeInHandedOverState(tables, oldHostIdentity, HandoverClock{wallSeconds, nowMicros});
  if (intake.status != HandedOverAccessStatus::Taken) {
    return refuse(kStateRecordMalformed, "HBTA: " + (intake.rule.empty() ? std::string("its attachments") : intake.rule));
  }
  tables.access = std::move(intake);

  std::string stagingRule;
  // Moves names, records and paths out of workspaceTables, so nothing after this may read them
  // from there.
  const uint16_t staged = stageHandedOverWorkspaces(workspaceTables, tables.workspaces, &stagingRule);
  if (staged != kHandoverStepDone) return refuse(static_cast<uint8_t>(staged), "HBTW: " + stagingRule);

  // Both request lists are empty by now, since a waiting request was refused above; only the
  // grants carry anything.
  if (!tables.adoptGrants(std::move(consent.grants), std::move(consent.requestSet), std::move(consent.requestQueue),
                          kTakenRequestBound)) {
    return refuse(kStateRecordMalformed, "HBTC: its grants or capability requests, installed");
  }
  // Runs after the workspaces are staged, which sets nextClient. With nextClient at 5, clients 1
  // to 4 pass while 0 and 5 are refused.
  for (const ResumeEntry& entry : consent.syncResumeEntries) {
    if (entry.issuingClient < 1 || entry.issuingClient >= tables.workspaces.nextClient) {
      return refuse(kStateRecordMalformed, "HBTC: a sync resume entry of client " + std::to_string(entry.issuingClient) +
                                               ", a number not issued");
    }
  }
  tables.consent = std::move(consent);

  // The staged journal must be as constructed, because the move below replaces it whole.
  if (tables.journal.used != 0 || tables.journal.head != 0 || tables.journal.nextSequence != 1 ||
      !isWellFormedEventRing(general.journal, tables.journal.slots.size())) {
    return refuse(kStateRecordMalformed, "HBTG: its event journal");
  }
  tables.journal = std::move(general.journal);
  if (!tables.inbox.events.empty() || tables.inbox.epoch != general.inbox.epoch || !isWellFormedIdTable(general.inbox)) {
    return refuse(kStateRecordMalformed, "HBTG: its attention inbox");
  }
  tables.inbox = std::move(general.inbox);
  // Last, since the journal and the inbox had to be moved out of general first.
  tables.general = std::move(general);
  take.status = 0;
  take.ok = true;
  return take;
}

}  // namespace talvenrik
