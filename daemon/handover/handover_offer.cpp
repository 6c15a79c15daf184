// The offer a running host makes to its successor: its host-wide tables in
// one "HBTT" container of four blobs. Every blob is measured under its cap,
// checked as the successor will check it, written into exactly its bytes,
// closed by its digest and read back by the successor's own reader before it
// may leave, so that nothing is sent that the successor refuses.

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_tables.h"
#include "handover/host_tables/attachment_blob.h"
#include "handover/host_tables/consent_blob.h"
#include "handover/host_tables/general_blob.h"
#include "handover/host_tables/settings_fields.h"

namespace talvenrik {

namespace {

// Builds the four blobs one after another from copies of the daemon's tables, then joins them into
// a single buffer. A table copy is trimmed to its allowance before it is encoded, and the first
// refusal ends the whole offer with the blob's name and the rule that broke. Notes on what was
// trimmed gather across the blobs and reach the caller only with a finished offer. The attachment
// copy has a function of its own, which also filters saved pane states and token records.
constexpr uint8_t kOfferTag[4] = {'H', 'B', 'T', 'T'};

HandoverOfferResult offerFailure(uint8_t code, std::string_view blob, std::string rule) {
  HandoverOfferResult result;
  result.code = code;
  result.blob = blob;
  result.rule = std::move(rule);
  return result;
}

// A blob written, and read back by its own reader: the refusal of either,
// naming the blob and what refused it (`checkRule`, what the blob's own
// check found, when that check refused).
std::optional<HandoverOfferResult> blobFailure(std::string_view tag, uint64_t cap, const HandoverBlobBytes& blob,
                                               BlobReadResult readBack, std::string checkRule) {
  // The writer's outcome is judged first: when it failed, the callers pass a default `readBack`,
  // since there were no bytes to decode, and that value must not be consulted.
  if (!blob.ok) {
    switch (blob.code) {
      case kStateRecordTooLarge:
        return offerFailure(blob.code, tag, "its cap of " + std::to_string(cap) + " bytes");
      case kStateRecordOutOfMemory:
        return offerFailure(blob.code, tag, "no memory for its bytes");
      default:
        return offerFailure(blob.code, tag, checkRule.empty() ? "its writer" : std::move(checkRule));
    }
  }
  if (!readBack.ok()) {
    return offerFailure(readBack.status(), tag, "its own reader (status " + std::to_string(readBack.status()) + ")");
  }
  return std::nullopt;
}

}  // namespace

AttachmentTableCopy copyHandoverAttachments(const Daemon& daemon, uint64_t nowMicros) {
  AttachmentTableCopy copy = copyAttachmentTable(daemon.attachmentBook.attachmentTable, nowMicros);
  // A pane travels only while a filled session slot holds its pane state. Empty slots and sessions
  // without a pane state are passed over.
  const auto travels = [&daemon](U128 pane) {
    return std::any_of(daemon.sessionTable.sessions.begin(), daemon.sessionTable.sessions.end(),
                       [&](const std::unique_ptr<Session>& session) {
                         return session && session->paneState && session->paneState->paneIdentity == pane;
                       });
  };
  for (const std::unique_ptr<AttachmentRecord>& record : copy.table.records) {
    if (!record) continue;
    // A retained state with a cursor whose pane ended gives true && (false || !true), which is
    // false, so it is erased; without the cursor the rule gives true and it stays. Empty slots are
    // not erased here, because the predicate is false for them.
    std::erase_if(record->retainedPanes, [&](const std::unique_ptr<ClientFrameState>& pane) {
      return pane && !paneStateMayTravel(pane->retained, pane->hasCursor, travels(pane->paneIdentity));
    });
  }
  copy.instances = daemon.attachmentBook.earlierHostInstances;
  copy.instances.push_back(
      HostIdentityLink{daemon.attachmentBook.attachmentTable.hostIdentity, daemon.hostFacts.instanceId});
  for (const TokenWatchEntry& entry : daemon.tokenState.tokenWatch) {
    const bool carried = std::any_of(copy.table.records.begin(), copy.table.records.end(),
                                     [&](const std::unique_ptr<AttachmentRecord>& record) {
                                       return record && record->identity == entry.identity;
                                     });
    // Token entries follow their record by identity; an entry whose record was not copied stays
    // behind.
    if (carried) copy.tokenRecords.push_back(entry);
  }
  return copy;
}

HandoverOfferResult encodeHandoverOffer(const Daemon& daemon, uint64_t nowMicros) {
  if (daemon.handoverBlocked()) return offerFailure(kStateRecordCannotCarry, "", "the host is not at rest");

  // HBTA: the attachments that may wait for their clients at the successor.
  HandoverBlobBytes hbta;
  std::size_t recordsLeftBehind = 0;
  std::vector<std::string> leftOut;
  {
    // The scope frees this table copy before the next blob's tables are copied; only the encoded
    // bytes live on until the container is written.
    AttachmentTableCopy copy = copyHandoverAttachments(daemon, nowMicros);
    recordsLeftBehind = fitHbtaBounds(copy);
    std::string rule;
    hbta = writeHandoverBlob(
        kHbtaCap, [&](HandoverWriter& writer) { return encodeHbta(writer, copy); },
        [&] {
          if (checkTokenEntries(copy)) return true;
          // Set just before refusing, so that blobFailure can name the broken rule instead of its
          // general "its writer".
          rule = "its token records";
          return false;
        });
    if (auto failed = blobFailure("HBTA", kHbtaCap, hbta, hbta.ok ? decodeHbta(hbta.bytes(), nullptr) : BlobReadResult{},
                                  std::move(rule))) {
      return std::move(*failed);
    }
  }

  // HBTW: counters, workspaces, records, labels and tags.
  HandoverBlobBytes hbtw;
  {
    std::optional<WorkspaceTables> tables = copyWorkspaceTables(daemon);
    if (!tables) return offerFailure(kStateRecordMalformed, "HBTW", "an empty workspace slot");
    // The daemon goes in as an untyped context because the lambda captures nothing; through it the
    // fitting can ask whether an object exists.
    BlobShedding shedding = fitHbtwAllowances(
        *tables,
        [](const void* context, ObjectKind kind, uint64_t number) {
          return static_cast<const Daemon*>(context)->objectExists(kind, number);
        },
        &daemon);
    // Trimming may not be enough. What is still over its allowance ends the offer here, before the
    // blob is encoded.
    if (!shedding.stillOver.empty()) {
      return offerFailure(kStateRecordTooLarge, "HBTW", "its allowance of " + shedding.stillOver);
    }
    // This assignment replaces the list, so the HBTW notes must come before those of the later
    // blobs, which append.
    leftOut = std::move(shedding.notes);
    std::string rule;
    hbtw = writeHandoverBlob(
        kHbtwLimit,
        [&](HandoverWriter& writer) {
          encodeHbtw(writer, *tables);
          return true;
        },
        [&] {
          // An empty text from `breach` means that the tables passed, so one call gives both the
          // verdict and the words for the log.
          rule = tables->breach();
          return rule.empty();
        });
    if (auto failed = blobFailure("HBTW", kHbtwLimit, hbtw,
                                  hbtw.ok ? decodeHbtw(hbtw.bytes(), nullptr) : BlobReadResult{}, std::move(rule))) {
      return std::move(*failed);
    }
  }

  // HBTC: consent, grants, requests and the sync resume entries.
  HandoverBlobBytes hbtc;
  {
    ConsentTables consent = copyConsentTables(daemon);
    BlobShedding shedding = fitHbtcLimits(consent);
    if (!shedding.stillOver.empty()) {
      return offerFailure(kStateRecordTooLarge, "HBTC", "its allowance of " + shedding.stillOver);
    }
    for (std::string& note : shedding.notes) leftOut.push_back(std::move(note));
    std::string rule;
    hbtc = writeHandoverBlob(
        kHbtcCap,
        [&](HandoverWriter& writer) {
          encodeHbtc(writer, consent);
          return true;
        },
        [&] {
          if (checkHbtcTables(consent)) return true;
          rule = "its grants, requests or sync resume entries";
          return false;
        });
    if (auto failed = blobFailure("HBTC", kHbtcCap, hbtc, hbtc.ok ? decodeHbtc(hbtc.bytes(), nullptr) : BlobReadResult{},
                                  std::move(rule))) {
      return std::move(*failed);
    }
  }

  // HBTG: settings, texts, the event journal and the attention inbox.
  HandoverBlobBytes hbtg;
  {
    GeneralTables general = copyGeneralTables(daemon);
    // The journal and the inbox are checked here because the check handed to writeHandoverBlob
    // below accepts everything.
    if (!isWellFormedEventRing(general.journal, general.journal.slots.size())) {
      return offerFailure(kStateRecordMalformed, "HBTG", "its event journal");
    }
    if (!isWellFormedIdTable(general.inbox)) return offerFailure(kStateRecordMalformed, "HBTG", "its attention inbox");
    // The settings are encoded once, and the same bytes serve to fit the cap and to write the
    // blob, so the size reckoned with is the size written.
    const VersionedRecordBytes settings =
        encodeVersionedRecord(general.settings, RecordLimits{.maxRecordBytes = kHbtgSettingsRecordCap});
    if (!settings.ok) {
      // A status above kStateRecordDigestMismatch goes out as kStateRecordMalformed, while the
      // rule text keeps the original number.
      return offerFailure(settings.error <= kStateRecordDigestMismatch ? settings.error : kStateRecordMalformed, "HBTG",
                          "its settings record (status " + std::to_string(settings.error) + ")");
    }
    if (const std::size_t emptied = fitHbtgCap(general, settings.bytes); emptied != 0) {
      leftOut.push_back("the texts of the " + std::to_string(emptied) + " oldest journal events (the journal travels in " +
                        std::to_string(kHbtgCap) + " bytes)");
    }
    hbtg = writeHandoverBlob(
        kHbtgCap,
        [&](HandoverWriter& writer) {
          encodeHbtg(writer, general, settings.bytes);
          return true;
        },
        [] { return true; });
    if (auto failed = blobFailure("HBTG", kHbtgCap, hbtg,
                                  hbtg.ok ? decodeHbtg(hbtg.bytes(), nullptr).result : BlobReadResult{}, {})) {
      return std::move(*failed);
    }
  }

  // The container: version, tag, each blob after its length, the digest.
  const HandoverBlobBytes* blobs[] = {&hbta, &hbtw, &hbtc, &hbtg};
  // Starts at 38 bytes: 2 for the version, 4 for the tag, 4 * 4 for the lengths, 16 for the
  // digest. Under the limit of 16777216 bytes the four blobs can share at most 16777178.
  uint64_t total = kOfferFixedBytes;
  for (const HandoverBlobBytes* blob : blobs) {
    // Comparing with the room left keeps the sum from overflowing, and `total` never passes
    // kOfferLimit, so the subtraction cannot wrap. The UINT32_MAX test guards the 32-bit length
    // written below.
    if (blob->size > UINT32_MAX || blob->size > kOfferLimit - total) {
      return offerFailure(kStateRecordTooLarge, "HBTT", "its cap of " + std::to_string(kOfferLimit) + " bytes");
    }
    total += blob->size;
  }
  HandoverOfferResult result;
  result.data = allocateStateRecord(total);
  if (!result.data) return offerFailure(kStateRecordOutOfMemory, "HBTT", "no memory for its bytes");
  HandoverWriter writer{.limit = total, .buffer = result.data.get(), .bufferSize = total};
  writer.writeU16(1);
  writer.writeBytes(kOfferTag, sizeof kOfferTag);
  for (const HandoverBlobBytes* blob : blobs) {
    writer.writeU32(static_cast<uint32_t>(blob->size));
    writer.writeBytes(blob->data.get(), blob->size);
  }
  // Taken before the digest words are appended, so it covers total - 16 bytes, from the version to
  // the end of the last blob.
  const XXH128_hash_t digest = XXH3_128bits(result.data.get(), writer.length);
  writer.writeU64(digest.low64);
  writer.writeU64(digest.high64);
  // One test here stands for all the writes above; a length other than `total` means that
  // measuring and writing disagree about the layout.
  if (writer.failed || writer.length != total) return offerFailure(kStateRecordMalformed, "HBTT", "its writer");
  result.size = total;
  result.recordsLeftBehind = recordsLeftBehind;
  result.leftOut = std::move(leftOut);
  result.ok = true;
  return result;
}

}  // namespace talvenrik
