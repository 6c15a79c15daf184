// paste.push: a client's pasted bytes are held until they arrive whole, then
// land as a private file whose path is typed into the bound pane. The
// manifest, the chunks and the landing are each checked against what the
// client was allowed when it announced the paste.

#include "daemon/files/paste_upload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "core/host_helpers.h"
#include "core/utf8_repair.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/tree_operation_params.h"

namespace talvenrik {

namespace {

struct ExtensionEntry {
  std::string_view mime;
  std::string_view extension;
};
constexpr ExtensionEntry kExtensions[] = {
    {"image/png", ".png"},   {"image/gif", ".gif"},  {"text/html", ".html"},       {"image/jpeg", ".jpg"},
    {"image/tiff", ".tiff"}, {"text/plain", ".txt"}, {"application/pdf", ".pdf"},
};
constexpr std::string_view kOtherExtension = ".bin";
constexpr uint64_t kMaxRequestId = 65535;
constexpr uint64_t kMaxMime = 65535;
// Bounds the search for a free transfer id; when the tries run out the paste is refused as busy.
constexpr uint32_t kTransferIdTries = 9;

constexpr std::string_view kNeedsLiveDrive = "paste.push requires the original live Drive attachment";
constexpr std::string_view kInexactManifest =
    "paste.push requires an exact bounded manifest and a nonempty string request id";
constexpr std::string_view kNoBoundPane = "no live pane is bound to the paste handle";
constexpr std::string_view kAlreadyUploading = "this physical connection already holds a paste upload";
constexpr std::string_view kNotAdmitted = "the exact paste allocation cannot be admitted";
constexpr std::string_view kWithdrawn = "the original paste attachment or Drive authority was withdrawn";
constexpr std::string_view kExpired = "the paste upload expired before completing";
constexpr std::string_view kCreditTooLarge = "the upload credit could not fit its canonical control frame";
constexpr std::string_view kInjectionFailed = "pty write failed during a paste.push injection";

// The landed path is typed into the program's input, where a shell reads it
// as words: a directory with a blank, a quote, a line feed or another byte a
// shell gives meaning to would split the path or run what follows. Only an
// absolute directory of plain path characters is taken from TMPDIR.
bool typesSafely(std::string_view directory) {
  // The emptiness test must come first, since the next one reads the first character. "/var/tmp"
  // passes; "tmp" and "/my dir" do not.
  if (directory.empty() || directory[0] != '/') return false;
  return std::all_of(directory.begin(), directory.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,@%:").find(c) != std::string_view::npos;
  });
}

// The result ends in a slash, so a file name can be appended directly: "/tmp" becomes "/tmp/". An
// unset or rejected TMPDIR falls back to /tmp.
std::string pasteDirectory() {
  const char* value = std::getenv("TMPDIR");
  std::string directory = value != nullptr && typesSafely(value) ? value : "/tmp";
  // back() needs a nonempty string, which holds because typesSafely turns down an empty value.
  if (directory.back() != '/') directory += '/';
  return directory;
}

// The 64 lower-case hexadecimal digits of a digest.
std::optional<Sha256Digest> digestFromHex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    uint8_t nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Two digits fill one byte, the even position giving the high half: for "a3" the first step
    // stores 0xa0 and the second makes it 0xa3.
    digest[i / 2] = static_cast<uint8_t>(digest[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
  }
  return digest;
}

struct Manifest {
  uint32_t pane = 0;
  std::string mime;
  uint32_t size = 0;
  Sha256Digest sha256{};
  std::string requestId;
};

// Any flaw gives nothing, and servePastePush answers all of them with the same error. A returned
// manifest has a nonzero pane, a size from 1 to kMaxPasteBytes and a nonempty string id.
std::optional<Manifest> readManifest(const JsonRpcRequest& request) {
  const JsonValue& params = request.params;
  // Checking the exact key set first is what allows the find results below to be dereferenced
  // without a null test.
  if (!hasExactKeys(params, {"pane", "mime", "bytes", "sha256"})) return std::nullopt;
  if (!request.hasId || request.id.kind != JsonKind::String || request.id.string.empty() ||
      request.id.string.size() > kMaxRequestId) {
    return std::nullopt;
  }
  const JsonValue* mime = params.find("mime");
  const JsonValue* sha = params.find("sha256");
  const JsonValue* bytes = params.find("bytes");
  if (mime->kind != JsonKind::String || mime->string.size() > kMaxMime || !isWellFormedUtf8(mime->string) ||
      sha->kind != JsonKind::String || bytes->kind != JsonKind::Number) {
    return std::nullopt;
  }
  const double size = bytes->number;
  // The range is written as a negated test so that NaN fails it too. It must precede the cast,
  // which is undefined for a double outside the integer's range. The comparison after the cast
  // refuses fractions: 1.5 becomes 1 and no longer matches.
  if (!(size >= 1 && size <= static_cast<double>(kMaxPasteBytes)) || static_cast<double>(static_cast<uint32_t>(size)) != size) {
    return std::nullopt;
  }
  const std::optional<Sha256Digest> digest = digestFromHex(sha->string);
  const uint32_t pane = numberedObjectMember(params, "pane");
  if (!digest || pane == 0) return std::nullopt;
  return Manifest{pane, mime->string, static_cast<uint32_t>(size), *digest, request.id.string};
}

// Clipboard requests and pastes draw on the same transfer ids of an attachment, so an id held by a
// clipboard slot must not be given to a paste.
bool transferInUse(const Attachment& attachment, uint32_t transferId) {
  return std::any_of(attachment.clipboardSlots.begin(), attachment.clipboardSlots.end(),
                     [&](const ClipboardRequestSlot& slot) { return slot.present && slot.transferId == transferId; });
}

// The request itself is gone by the time an upload fails, so the reply is addressed with the id
// kept in the upload.
JsonValue errorFor(const PasteUpload& upload, int32_t code, std::string_view message) {
  const JsonValue id{.kind = JsonKind::String, .string = upload.requestId};
  const JsonValue noData{.kind = JsonKind::Object};
  return rpcErrorReply(&id, code, message, noData);
}

JsonValue pasteResult(uint32_t pane, PasteStatus status, std::string_view path) {
  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("pane", pane);
  (void)result.addString("status", pasteStatusText(status));
  (void)result.addString("path", path);
  return result;
}

// A new private file holding the bytes; its path, or nothing (and no file).
std::optional<std::string> writePasteFile(std::string_view mime, std::span<const uint8_t> bytes) {
  const std::string_view extension = pasteExtension(mime);
  std::string path = pasteDirectory();
  path += "talvenrik-paste-XXXXXX";
  path += extension;
  // The six X characters are replaced inside path itself, which afterwards names the real file.
  // The suffix length tells the call to leave the extension alone.
  const int made = ::mkostemps(path.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (made < 0) return std::nullopt;
  UniqueFd file(made);
  // Used for every failure once the file exists, so that no partial file stays behind.
  const auto abandon = [&]() -> std::optional<std::string> {
    file.close();
    (void)::unlink(path.c_str());
    return std::nullopt;
  };
  // Sets the mode outright, whatever the process umask made of it at creation.
  if (::fchmod(file.get(), 0600) != 0) return abandon();
  std::size_t done = 0;
  // A write may take only part of the data, so the loop goes on from what was taken. An
  // interrupted write is repeated; a write of zero bytes counts as failure, as the loop might
  // otherwise never end.
  while (done < bytes.size()) {
    const ssize_t written = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 1) return abandon();
    done += static_cast<std::size_t>(written);
  }
  return path;
}

// Writes the complete upload's file and types its path into the pane.
LandedPaste landCompleteUpload(Daemon& daemon, Client& client) {
  PasteUpload& upload = *client.pasteUpload;
  const PasteTransfer& transfer = upload.transfer;
  Session* session = daemon.findSession(upload.sessionId);
  LandedPaste landed;
  // The program was running when the paste was announced but may have exited while the bytes
  // arrived.
  if (session == nullptr || !session->paneProcess || session->exited != 0) {
    landed.status = PasteStatus::Unsupported;
  } else if (transfer.size > kMaxPasteBytes || client.landedPastes >= kPastesPerClient) {
    landed.status = PasteStatus::TooLarge;
  } else {
    // Counted before the file is written, so a paste that ends in IoError also uses up one of the
    // client's kPastesPerClient.
    ++client.landedPastes;
    std::optional<std::string> path = writePasteFile(transfer.mime, {transfer.buffer.get(), transfer.size});
    if (!path) {
      landed.status = PasteStatus::IoError;
    } else {
      // The path stays in the result even when typing it fails below, because the file exists by
      // then.
      landed.path = std::move(*path);
      // The session learns of the file before anything is typed, so it is on the list whatever the
      // write returns.
      session->temporaryFiles.push_back(landed.path);
      daemon.takeWriterAsDriver(*session, client);
      std::string typed = landed.path;
      // A program that asked for bracketed paste gets the path between the paste markers and can
      // tell it from typed keys. No line feed is added in either case.
      if (session->terminal && session->terminal->modes.bracketedPaste != 0) typed = "\033[200~" + typed + "\033[201~";
      const int32_t written = session->paneProcess->writeInputChecked(
          reinterpret_cast<const uint8_t*>(typed.data()), typed.size(), 0);
      // A full input queue leaves the session running and reports Busy, while a failed write ends
      // the session.
      if (written == kInputNoRoom) {
        landed.status = PasteStatus::Busy;
      } else if (written == kInputFailed || written == kInputClosed) {
        landed.status = PasteStatus::Unsupported;
        session->end(kInjectionFailed);
      }
    }
  }
  const std::string peer = client.peerExecutablePath.empty() ? "remote" : escapeLogText(client.peerExecutablePath);
  // Every outcome is logged, with the status as its number: 4 stands for Busy. The MIME type and
  // the peer's path come from outside the daemon and are escaped first.
  std::fprintf(stderr, "talvenrik-host: paste.push mime=%s bytes=%u client=%s status=%u path=%s\n",
               escapeLogText(transfer.mime).c_str(), transfer.size, peer.c_str(),
               static_cast<unsigned>(landed.status), landed.path.c_str());
  return landed;
}

// The PasteReady notice, at most once a second while no chunk has come.
void offerPasteCredit(Attachment& attachment, PasteUpload& upload, uint64_t nowMs) {
  if (upload.dataStarted) return;
  // lastCreditMs means something only once a notice has gone out, hence the flag is tested first.
  // After a notice at 5000 ms, a call at 5999 sends nothing and one at 6000 sends again.
  if (upload.creditOffered && nowMs - upload.lastCreditMs < kPasteCreditIntervalMs) return;
  const std::string& id = upload.requestId;
  std::vector<uint8_t> notice;
  ByteWriter writer{notice};
  writer.putVarint(kPasteReadyNotice);
  writer.putString(id);
  writer.putU32(upload.paneHandle);
  writer.putU32(upload.transfer.transferId);
  // A notice that cannot be sent in this form ends the upload: the stored error is sent as the
  // answer on a later pass of landPaste.
  if (upload.paneHandle == 0 || upload.transfer.transferId == 0 || id.empty() || id.size() > kMaxRequestId ||
      id.find('\0') != std::string::npos || !isWellFormedUtf8(id) || notice.size() > kMaxFramePayload) {
    upload.error = errorFor(upload, kRpcInternalError, kCreditTooLarge);
    return;
  }
  // When the notice is not taken, the time and the flags stay as they were, so the next pass tries
  // again at once.
  if (!attachment.sendNotice(notice)) return;
  if (upload.transfer.buffer && !upload.transfer.complete) upload.transfer.creditSent = true;
  upload.creditOffered = true;
  upload.lastCreditMs = nowMs;
}

}  // namespace

// The match is on the whole text, so "image/png" gives ".png" but "IMAGE/PNG" or a type with
// parameters gives ".bin".
std::string_view pasteExtension(std::string_view mime) {
  for (const ExtensionEntry& entry : kExtensions) {
    if (entry.mime == mime) return entry.extension;
  }
  return kOtherExtension;
}

// Returns a reply when the paste is refused or settled at once. Nothing returned means that an
// upload was stored in the client, and landPaste sends the answer later under the same callId.
std::optional<JsonValue> Daemon::servePastePush(std::size_t index, uint32_t callId, const JsonRpcRequest& request) {
  Client& client = clientTable.clients[index];
  JsonValue reply;
  const auto refuse = [&](int32_t code, std::string_view message) {
    makeErrorReply(reply, request, code, message);
    return std::optional<JsonValue>(std::move(reply));
  };
  const Operation* operation = findOperation(request.method);
  if (operation == nullptr) return refuse(kRpcMethodNotFound, "the host serves no such method");
  // Role and scopes only: the manifest has an exact check of its own below.
  if (const RpcError standing = checkCallerStanding(*operation, rpcCallerOf(client)); standing.engaged) {
    return refuse(standing.code, standing.message);
  }
  // A call can pass the role and scope check while the attachment or the token behind it has
  // lapsed, so both are tested separately.
  if (!clientAuthorizationLive(client) || tokenExpiredNow(client)) return refuse(kRpcForbidden, kNeedsLiveDrive);
  std::optional<Manifest> manifest = readManifest(request);
  if (!manifest) return refuse(kRpcBadRequest, kInexactManifest);
  Session* session = sessionOfPaneHandle(client, manifest->pane);
  if (session == nullptr || session->id == 0 || !session->paneState) return refuse(kRpcNotFound, kNoBoundPane);
  if (client.pasteUpload) return refuse(kRpcBusy, kAlreadyUploading);

  // These outcomes are results with a status and an empty path, not RPC errors, and they are given
  // before any memory is taken.
  const auto answerAtOnce = [&](PasteStatus status) {
    return std::optional<JsonValue>(rpcResultReply(&request.id, pasteResult(manifest->pane, status, "")));
  };
  if (!session->paneProcess || session->exited != 0) return answerAtOnce(PasteStatus::Unsupported);
  if (client.landedPastes >= kPastesPerClient) return answerAtOnce(PasteStatus::TooLarge);

  uint32_t transferId = 0;
  // Ids are handed out in rising order. When the 32-bit counter wraps to 0 the loop stops for
  // good, since 0 means no transfer; from then on the client's pastes are refused as busy.
  for (uint32_t tries = 0; tries < kTransferIdTries && client.nextTransferId != 0; ++tries) {
    const uint32_t candidate = client.nextTransferId++;
    if (!transferInUse(*client.attachment, candidate)) {
      transferId = candidate;
      break;
    }
  }
  // The budget is asked for the bytes plus a fixed overhead: a paste of 1000 bytes needs room for
  // 263548.
  if (transferId == 0 || !inboundFits(index, manifest->size + kPasteOverhead)) return refuse(kRpcBusy, kNotAdmitted);
  // The non-throwing form turns a failed allocation into a busy reply instead of an exception.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[manifest->size]);
  if (!buffer) return refuse(kRpcBusy, kNotAdmitted);

  // The upload is created only after the last possible refusal, so a refused paste leaves nothing
  // that would block the next one.
  PasteUpload& upload = client.pasteUpload.emplace();
  upload.callId = callId;
  upload.sessionId = session->id;
  upload.paneHandle = manifest->pane;
  // These four values record what the paste was admitted under. pasteAuthorityHolds compares them
  // with the present state at each chunk and again before landing.
  upload.paneIdentity = session->paneState->paneIdentity;
  upload.attachmentIdentity = client.attachment->attachmentRecord->identity;
  upload.role = client.attachment->role;
  upload.principal = principalOf(client);
  upload.requestId = std::move(manifest->requestId);
  // Each accepted chunk moves this deadline forward, so it limits the silence between chunks and
  // not the whole upload.
  upload.deadlineMs = monotonicMilliseconds() + kPasteDeadlineMs;
  PasteTransfer& transfer = upload.transfer;
  transfer.paneHandle = manifest->pane;
  transfer.mime = std::move(manifest->mime);
  transfer.size = manifest->size;
  transfer.sha256 = manifest->sha256;
  transfer.buffer = std::move(buffer);
  transfer.transferId = transferId;
  return std::nullopt;
}

// True only while the client still has Drive authority and everything noted at admission is
// unchanged. A reconnect under another attachment, a changed role or another principal each end
// the paste.
bool Daemon::pasteAuthorityHolds(const Client& client) const {
  if (!client.pasteUpload || !clientAuthorizationLive(client) || tokenExpiredNow(client) ||
      !clientHoldsScopes(client, kScopeDrive)) {
    return false;
  }
  const PasteUpload& upload = *client.pasteUpload;
  const Attachment& attachment = *client.attachment;
  if (attachment.attachmentRecord->identity != upload.attachmentIdentity || attachment.role != upload.role ||
      principalOf(client) != upload.principal) {
    return false;
  }
  // A handle may since have been bound to something else, so the session id and the pane identity
  // are compared as well as the handle.
  const Session* session = sessionOfPaneHandle(client, upload.paneHandle);
  return session != nullptr && session->id == upload.sessionId && session->paneState &&
         session->paneState->paneIdentity == upload.paneIdentity;
}

// Returns 0 when the chunk belongs to no paste of this client, 1 when it was taken and 2 when it
// was refused.
uint8_t Daemon::acceptPasteChunk(std::size_t index, const ClientBulkChunk& chunk) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].pasteUpload ||
      !clientTable.clients[index].attachment)
    return 0;
  Client& client = clientTable.clients[index];
  PasteUpload& upload = *client.pasteUpload;
  PasteTransfer& transfer = upload.transfer;
  if (transfer.transferId == 0 || chunk.transferId != transfer.transferId) return 0;
  const uint64_t nowMs = client.attachment->nowMicros / 1000;
  // Cannot wrap below zero, because no chunk larger than the remainder is ever added to received.
  const uint64_t left = transfer.size - transfer.received;
  // The sequence must equal the number of chunks taken so far, so a repeated, skipped or reordered
  // chunk is refused before any byte is copied.
  if (!transfer.buffer || transfer.complete || upload.landed || upload.error || !pasteAuthorityHolds(client) ||
      nowMs >= upload.deadlineMs || chunk.sequence != transfer.chunks || chunk.data.empty() ||
      chunk.data.size() > kMaxPasteChunk || chunk.hasExtra || chunk.data.size() > left) {
    return 2;
  }
  // The last chunk brings exactly the rest and the digest the manifest
  // named; any other chunk leaves bytes to come.
  const bool last = chunk.data.size() == left;
  if (last != chunk.final || (chunk.final && chunk.digest != transfer.sha256)) return 2;
  std::memcpy(transfer.buffer.get() + transfer.received, chunk.data.data(), chunk.data.size());
  transfer.received += chunk.data.size();
  ++transfer.chunks;
  if (chunk.final) {
    // The earlier test compared only the digest the client sent; this one is computed over the
    // bytes received. On a mismatch complete stays false, and landPaste writes a file only when it
    // is true.
    if (sha256({transfer.buffer.get(), transfer.size}) != transfer.sha256) return 2;
    transfer.complete = true;
  }
  // Stops further PasteReady notices, since the client is evidently sending.
  upload.dataStarted = true;
  upload.deadlineMs = nowMs + kPasteDeadlineMs;
  return 1;
}

bool Daemon::pasteUploadHolds(std::size_t index, uint32_t transferId) const {
  // A reset transfer has id 0, so without this test a query for 0 would match an upload that has
  // already ended.
  if (transferId == 0 || index >= clientTable.clients.size() || !clientTable.clients[index].pasteUpload) return false;
  // The id stays the upload's until its transfer is reset, complete or not.
  return clientTable.clients[index].pasteUpload->transfer.transferId == transferId;
}

// Called repeatedly with the current time. The first half settles the outcome once; the second
// sends it, perhaps on a later call.
void Daemon::landPaste(std::size_t index, uint64_t nowMicros) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  if (!client.pasteUpload || !client.attachment || client.attachment->state != AttachmentState::Attached) return;
  PasteUpload& upload = *client.pasteUpload;
  const uint64_t nowMs = nowMicros / 1000;
  // Once an outcome is stored this block is skipped, so waiting for queue room can neither write
  // the file nor type the path twice.
  if (!upload.landed && !upload.error) {
    // The order matters: withdrawn authority or a passed deadline stops even an upload whose bytes
    // are all there.
    if (!pasteAuthorityHolds(client)) {
      upload.error = errorFor(upload, kRpcForbidden, kWithdrawn);
      upload.resetTransfer();
    } else if (nowMs >= upload.deadlineMs) {
      upload.error = errorFor(upload, kRpcBusy, kExpired);
      upload.resetTransfer();
    } else if (upload.transfer.complete) {
      upload.landed = landCompleteUpload(*this, client);
      // Releases the buffer right away. The reply needs only the outcome, the request id and the
      // pane handle, which live outside the transfer.
      upload.resetTransfer();
    } else {
      offerPasteCredit(*client.attachment, upload, nowMs);
      return;
    }
  }
  // One answer, whenever the queue has room for it.
  if (!client.attachment->hasCallRoom()) return;
  const JsonValue id{.kind = JsonKind::String, .string = upload.requestId};
  const JsonValue reply = upload.landed
                              ? rpcResultReply(&id, pasteResult(upload.paneHandle, upload.landed->status,
                                                                upload.landed->path))
                              : *upload.error;
  (void)client.attachment->sendCallReply(upload.callId, reply.toJson());
  // Frees the client to announce another paste; until now servePastePush would have refused it as
  // busy.
  client.pasteUpload.reset();
}

std::optional<uint64_t> pasteServiceDeadline(const Client& client, uint64_t nowMicros) {
  const Attachment* attachment = client.attachment.get();
  if (!client.pasteUpload || attachment == nullptr || attachment->state != AttachmentState::Attached) {
    return std::nullopt;
  }
  const PasteUpload& upload = *client.pasteUpload;
  const bool ended = upload.landed || upload.error;
  std::optional<uint64_t> due;
  // The upload keeps milliseconds while the loop works in microseconds.
  if (!ended) due = upload.deadlineMs * 1000;
  // While output is still waiting, neither a notice nor an answer is worth waking for. Only the
  // deadline counts, and an ended upload has none, so nothing is returned.
  if (!attachment->queue.empty() || client.unsentBytes() != 0) return due;
  // An outcome to send or a complete upload to land is due immediately.
  if (ended || upload.transfer.complete) return nowMicros;
  if (upload.dataStarted) return due;
  // The first notice is due now; after one at 5000 ms the next is due at 6000000 µs.
  const uint64_t credit = upload.creditOffered ? (upload.lastCreditMs + kPasteCreditIntervalMs) * 1000 : nowMicros;
  // Whichever comes first, so that an upload waiting for its first chunk still expires on time.
  return due ? std::min(*due, credit) : credit;
}

}  // namespace talvenrik
