// The offer a running host makes to its successor: its host-wide tables in
// one "HBTT" container of four blobs. Every blob is measured under its cap,
// checked as the successor will check it, written into exactly its bytes,
// closed by its digest and read back by the successor's own reader before it
// may leave, so that nothing is sent that the successor refuses.

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "daemon/daemon.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_tables.h"
#include "handover/attachment_blob.h"
#include "handover/consent_blob.h"
#include "handover/general_blob.h"
#include "handover/settings_fields.h"

namespace talvenrik {

namespace {

constexpr uint8_t kOfferTag[4] = {'H', 'B', 'T', 'T'};

HandoverOfferResult offerFailure(uint8_t code) {
  HandoverOfferResult result;
  result.code = code;
  return result;
}

// A blob written, or read back by its own reader and refused: the code.
std::optional<uint8_t> blobFailure(const HandoverBlobBytes& blob, BlobReadResult readBack) {
  if (!blob.ok) return blob.code;
  if (!readBack.ok()) return readBack.status();
  return std::nullopt;
}

}  // namespace

AttachmentTableCopy copyHandoverAttachments(const Daemon& daemon, uint64_t nowMicros) {
  AttachmentTableCopy copy = copyAttachmentTable(daemon.attachmentBook.attachmentTable, nowMicros);
  copy.instances = daemon.attachmentBook.earlierHostInstances;
  copy.instances.push_back(
      HostIdentityLink{daemon.attachmentBook.attachmentTable.hostIdentity, daemon.hostFacts.instanceId});
  for (const TokenWatchEntry& entry : daemon.tokenState.tokenWatch) {
    const bool carried = std::any_of(copy.table.records.begin(), copy.table.records.end(),
                                     [&](const std::unique_ptr<AttachmentRecord>& record) {
                                       return record && record->identity == entry.identity;
                                     });
    if (carried) copy.tokenRecords.push_back(entry);
  }
  return copy;
}

HandoverOfferResult encodeHandoverOffer(const Daemon& daemon, uint64_t nowMicros) {
  if (daemon.handoverBlocked()) return offerFailure(kStateRecordCannotCarry);

  // HBTA: the attachments that may wait for their clients at the successor.
  HandoverBlobBytes hbta;
  {
    const AttachmentTableCopy copy = copyHandoverAttachments(daemon, nowMicros);
    hbta = writeHandoverBlob(
        kHbtaCap, [&](HandoverWriter& writer) { return encodeHbta(writer, copy); },
        [&] { return checkTokenEntries(copy); });
    if (const auto code = blobFailure(hbta, hbta.ok ? decodeHbta(hbta.bytes(), nullptr) : BlobReadResult{})) {
      return offerFailure(*code);
    }
  }

  // HBTW: counters, workspaces, records, labels and tags.
  HandoverBlobBytes hbtw;
  {
    const std::optional<WorkspaceTables> tables = copyWorkspaceTables(daemon);
    if (!tables) return offerFailure(kStateRecordMalformed);
    hbtw = writeHandoverBlob(
        kHbtwLimit,
        [&](HandoverWriter& writer) {
          encodeHbtw(writer, *tables);
          return true;
        },
        [&] { return tables->validate(); });
    if (const auto code = blobFailure(hbtw, hbtw.ok ? decodeHbtw(hbtw.bytes(), nullptr) : BlobReadResult{})) {
      return offerFailure(*code);
    }
  }

  // HBTC: consent, grants, requests and the sync resume entries.
  HandoverBlobBytes hbtc;
  {
    const ConsentTables consent = copyConsentTables(daemon);
    hbtc = writeHandoverBlob(
        kHbtcCap,
        [&](HandoverWriter& writer) {
          encodeHbtc(writer, consent);
          return true;
        },
        [&] { return checkHbtcTables(consent); });
    if (const auto code = blobFailure(hbtc, hbtc.ok ? decodeHbtc(hbtc.bytes(), nullptr) : BlobReadResult{})) {
      return offerFailure(*code);
    }
  }

  // HBTG: settings, texts, the event journal and the attention inbox.
  HandoverBlobBytes hbtg;
  {
    const GeneralTables general = copyGeneralTables(daemon);
    if (!isWellFormedEventRing(general.journal, general.journal.slots.size()) || !isWellFormedIdTable(general.inbox)) {
      return offerFailure(kStateRecordMalformed);
    }
    const VersionedRecordBytes settings =
        encodeVersionedRecord(general.settings, RecordLimits{.maxRecordBytes = kHbtgSettingsRecordCap});
    if (!settings.ok) return offerFailure(settings.error <= kStateRecordDigestMismatch ? settings.error : kStateRecordMalformed);
    hbtg = writeHandoverBlob(
        kHbtgCap,
        [&](HandoverWriter& writer) {
          encodeHbtg(writer, general, settings.bytes);
          return true;
        },
        [] { return true; });
    if (const auto code = blobFailure(hbtg, hbtg.ok ? decodeHbtg(hbtg.bytes(), nullptr).result : BlobReadResult{})) {
      return offerFailure(*code);
    }
  }

  // The container: version, tag, each blob after its length, the digest.
  const HandoverBlobBytes* blobs[] = {&hbta, &hbtw, &hbtc, &hbtg};
  uint64_t total = kOfferFixedBytes;
  for (const HandoverBlobBytes* blob : blobs) {
    if (blob->size > UINT32_MAX || blob->size > kOfferLimit - total) return offerFailure(kStateRecordTooLarge);
    total += blob->size;
  }
  HandoverOfferResult result;
  result.data = allocateStateRecord(total);
  if (!result.data) return offerFailure(kStateRecordOutOfMemory);
  HandoverWriter writer{.limit = total, .buffer = result.data.get(), .bufferSize = total};
  writer.writeU16(1);
  writer.writeBytes(kOfferTag, sizeof kOfferTag);
  for (const HandoverBlobBytes* blob : blobs) {
    writer.writeU32(static_cast<uint32_t>(blob->size));
    writer.writeBytes(blob->data.get(), blob->size);
  }
  const XXH128_hash_t digest = XXH3_128bits(result.data.get(), writer.length);
  writer.writeU64(digest.low64);
  writer.writeU64(digest.high64);
  if (writer.failed || writer.length != total) return offerFailure(kStateRecordMalformed);
  result.size = total;
  result.ok = true;
  return result;
}

}  // namespace talvenrik
