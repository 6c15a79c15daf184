// Fuzz target for paste.push past its frames: the manifest a driving client
// sends as a call, then the chunks of its upload as Daemon::acceptPasteChunk
// takes them, on a daemon in memory whose one pane has a pseudo-terminal
// behind it and whose temporary directory is the target's own. Nothing may
// crash; an accepted chunk adds exactly its bytes, a refused one leaves the
// upload as it was (the one exception: a final chunk naming the manifest's
// digest is copied before the whole buffer's digest is found wrong); a
// complete upload holds bytes of the manifest's digest; and every call gets
// exactly one answer, a landed file holding the bytes it names.
//
// Input layout: one byte choosing how the manifest is made, then
//   even: one byte choosing the MIME type; the manifest is made for the
//         bytes of all the chunks that follow, in order;
//   odd:  a u16 (little-endian) length and that many bytes of the params'
//         JSON text, sent as they are;
// then chunk records to the end: a flags byte, a u16 length, the data
// (cut at the input's end). Flags: bit 0 final, bit 1 an attribute word,
// bit 2 another transfer id, bit 3 a digest other than the manifest's,
// bits 4-5 the sequence (0 the next, 1 one past it, 2 one before it, 3
// zero), bits 6-7 the clock (0 as it is, 1 a second on, 2 past the
// deadline, 3 a service step of the client first).

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/files/paste_upload.h"
#include "daemon/sessions/session.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/frames/frame.h"
#include "pty/pane_process.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 1 << 20;
constexpr BinaryIdentity kPersonsApp{11, 22};
constexpr std::string_view kMimes[] = {"text/plain", "image/png", "text/html", "application/octet-stream",
                                       "x-unknown/type", "", "image/tiff", "text/plain; charset=utf-8"};

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The target's own temporary directory, made once, emptied after every
// input and removed when the process ends.
char scratchName[] = "/tmp/talvenrik-paste-fuzz-XXXXXX";

const std::string& scratchDirectory() {
  static const std::string directory = [] {
    if (::mkdtemp(scratchName) == nullptr) std::abort();
    ::setenv("TMPDIR", scratchName, 1);
    std::atexit([] { (void)::rmdir(scratchName); });
    return std::string(scratchName);
  }();
  return directory;
}

std::vector<std::string> scratchEntries() {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(scratchDirectory().c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(scratchDirectory() + "/" + name);
    }
    ::closedir(listing);
  }
  return names;
}

std::string hexOf(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

struct ChunkRecord {
  uint8_t flags = 0;
  std::span<const uint8_t> data;
};

// A pseudo-terminal pair: the pane process writes the typed path to the
// master, and the open slave keeps those writes from failing.
struct TestPty {
  int master = -1;
  int slave = -1;
  TestPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name != nullptr) slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~TestPty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

// The daemon with the person's app attached and driving one pane.
struct PasteRig {
  TestPty pty;
  AttachmentRecord record;
  Daemon daemon;
  uint32_t pane = 0;

  bool ready() {
    if (pty.slave < 0) return false;
    const int master = ::fcntl(pty.master, F_DUPFD_CLOEXEC, 0);
    if (master < 0) return false;
    daemon.clientTable.trustedAppBinaries.push_back(kPersonsApp);
    daemon.tokenState.requireToken = false;
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.isLocal = 1;
    client.greeted = true;
    client.peerPid = ::getpid();
    client.peerExecutablePath = "/usr/bin/talvenrik-app";
    client.peerBinaryKnown = true;
    client.peerBinary = kPersonsApp;
    AttachmentHooks hooks;
    daemon.installAttachmentHooks(hooks, client.clientId);
    client.attachment =
        std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, std::move(hooks), client.clientId);
    Attachment& attachment = *client.attachment;
    attachment.state = AttachmentState::Attached;
    attachment.role = static_cast<uint8_t>(ClientRole::Owner);
    record.identity = {client.clientId, 0x4242};
    attachment.attachmentRecord = &record;
    attachment.clientIdentity = {client.clientId, 0x5151};

    auto made = std::make_unique<Session>();
    made->id = 1;
    made->terminal = std::make_unique<Terminal>();
    made->paneState = std::make_unique<PaneState>();
    made->paneState->paneIdentity = {1, 0x4242};
    made->paneProcess = std::make_unique<PaneProcess>(UniqueFd(master));
    Session& session = daemon.addSession(std::move(made));
    client.sessionBindings.push_back(session.id);
    pane = attachment.bindPane(*session.paneState);
    daemon.clientTable.clients.push_back(std::move(client));
    return pane != 0;
  }

  ~PasteRig() {
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  Client& client() { return daemon.clientTable.clients[0]; }

  // Serves the client at `nowMs` and collects the call replies it was sent.
  void serve(uint64_t nowMs, std::vector<std::string>& replies) {
    daemon.serviceClient(0, nowMs * 1000);
    std::vector<uint8_t>& out = client().outBuffer;
    size_t at = 0;
    while (at < out.size()) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      if (parseFrameHeader(out.data() + at, out.size() - at, header, fault) != HeaderResult::Complete) break;
      const uint8_t* payload = out.data() + at + header.headerSize;
      if (header.kind == kind(FrameKind::CallReply) && header.payloadLength > 0 && payload[0] == 0) {
        replies.emplace_back(reinterpret_cast<const char*>(payload) + 1, header.payloadLength - 1);
      }
      at += header.headerSize + header.payloadLength;
    }
    out.clear();
  }
};

// The upload as a chunk may change it.
struct UploadState {
  bool present = false;
  uint64_t received = 0;
  uint32_t chunks = 0;
  bool complete = false;
  bool operator==(const UploadState&) const = default;
};

UploadState stateOf(const Client& client) {
  if (!client.pasteUpload) return {};
  const PasteTransfer& t = client.pasteUpload->transfer;
  return {true, t.received, t.chunks, t.complete};
}

uint16_t readU16(std::span<const uint8_t>& input) {
  if (input.size() < 2) {
    input = {};
    return 0;
  }
  const uint16_t value = static_cast<uint16_t>(input[0] | input[1] << 8);
  input = input.subspan(2);
  return value;
}

// A u16 length and that many of the bytes after it, cut at the input's end.
// The length is read in a statement of its own: beside input.size() in one
// argument list, the order of the two is the compiler's, and gcc measured the
// input before the length's two bytes left it.
std::span<const uint8_t> readLengthPrefixed(std::span<const uint8_t>& input) {
  const size_t declared = readU16(input);
  const std::span<const uint8_t> bytes = input.first(std::min(declared, input.size()));
  input = input.subspan(bytes.size());
  return bytes;
}

void run(std::span<const uint8_t> input) {
  const uint8_t mode = input[0];
  input = input.subspan(1);
  std::string params;
  std::string_view mime;
  if (mode % 2 == 1) {
    const std::span<const uint8_t> text = readLengthPrefixed(input);
    params.assign(reinterpret_cast<const char*>(text.data()), text.size());
  } else {
    if (input.empty()) return;
    mime = kMimes[input[0] % std::size(kMimes)];
    input = input.subspan(1);
  }
  std::vector<ChunkRecord> records;
  std::vector<uint8_t> bytes;
  while (!input.empty()) {
    ChunkRecord record;
    record.flags = input[0];
    input = input.subspan(1);
    record.data = readLengthPrefixed(input);
    bytes.insert(bytes.end(), record.data.begin(), record.data.end());
    records.push_back(record);
  }

  PasteRig rig;
  if (!rig.ready()) return;
  if (mode % 2 == 0) {
    params = "{\"pane\":" + std::to_string(rig.pane) + ",\"mime\":\"" + std::string(mime) +
             "\",\"bytes\":" + std::to_string(std::max<size_t>(bytes.size(), 1)) + ",\"sha256\":\"" +
             hexOf(sha256(bytes)) + "\"}";
  }
  const std::string call = R"({"jsonrpc":"2.0","id":"p1","method":"paste.push","params":)" + params + "}";

  std::vector<std::string> replies;
  uint64_t clock = monotonicMilliseconds();
  rig.client().attachment->handleCall(call);
  rig.serve(clock, replies);

  const std::optional<Sha256Digest> named =
      rig.client().pasteUpload ? std::optional(rig.client().pasteUpload->transfer.sha256) : std::nullopt;
  for (const ChunkRecord& record : records) {
    Client& client = rig.client();
    switch (record.flags >> 6) {
      case 1: clock += 1000; break;
      case 2: clock += kPasteDeadlineMs + 1; break;
      case 3: rig.serve(clock, replies); break;
      default: break;
    }
    const UploadState before = stateOf(client);
    ClientBulkChunk chunk;
    chunk.ok = true;
    chunk.final = (record.flags & 1) != 0;
    chunk.hasExtra = (record.flags & 2) != 0;
    chunk.data = record.data;
    if (client.pasteUpload) {
      const PasteTransfer& transfer = client.pasteUpload->transfer;
      chunk.transferId = transfer.transferId + ((record.flags & 4) != 0 ? 1 : 0);
      chunk.digest = transfer.sha256;
      static constexpr int32_t kSequenceShift[] = {0, 1, -1, 0};
      chunk.sequence = (record.flags >> 4 & 3) == 3 ? 0 : transfer.chunks + kSequenceShift[record.flags >> 4 & 3];
    }
    if ((record.flags & 8) != 0) chunk.digest[record.data.size() % 32] ^= 1;
    client.attachment->nowMicros = clock * 1000;
    const uint8_t answer = rig.daemon.acceptPasteChunk(0, chunk);
    const UploadState after = stateOf(client);
    if (answer == 1) {
      require(after.present && after.received == before.received + chunk.data.size() &&
              after.chunks == before.chunks + 1 && !chunk.data.empty());
    } else if (answer == 0) {
      require(after == before);
    } else {
      require(answer == 2);
      const bool copiedThenRefused = chunk.final && named && chunk.digest == *named && !after.complete &&
                                     after.received == client.pasteUpload->transfer.size &&
                                     after.chunks == before.chunks + 1;
      require(after == before || copiedThenRefused);
    }
    if (after.complete) {
      const PasteTransfer& transfer = client.pasteUpload->transfer;
      require(after.received == transfer.size && sha256({transfer.buffer.get(), transfer.size}) == transfer.sha256);
    }
  }

  // The loop serves a complete upload at once; past every deadline the
  // upload has ended, one way or another, and its one answer has gone out.
  rig.serve(clock, replies);
  for (int step = 0; step < 3 && rig.client().pasteUpload; ++step) {
    if (rig.client().pasteUpload->deadlineMs > clock) clock = rig.client().pasteUpload->deadlineMs;
    clock += 1;
    rig.serve(clock, replies);
  }
  const std::vector<std::string> files = scratchEntries();
  // A connection the attachment gave up on is answered no more.
  if (rig.client().attachment->state != AttachmentState::Attached) {
    for (const std::string& file : files) ::unlink(file.c_str());
    return;
  }
  require(!rig.client().pasteUpload);
  require(replies.size() == 1);
  const std::optional<JsonValue> reply = parseJson(replies[0]);
  require(reply.has_value());
  // A call text that reads is answered under its own id.
  if (parseJson(call)) require(reply->find("id") != nullptr && reply->find("id")->string == "p1");
  const JsonValue* result = reply->find("result");
  const JsonValue* path = result != nullptr ? result->find("path") : nullptr;
  if (path != nullptr && !path->string.empty()) {
    // The landed file holds bytes of the manifest's digest, and is the only one.
    require(named.has_value() && files.size() == 1 && files[0] == path->string);
    std::vector<uint8_t> landed;
    if (FILE* file = std::fopen(path->string.c_str(), "rb")) {
      uint8_t buffer[65536];
      for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) landed.insert(landed.end(), buffer, buffer + got);
      std::fclose(file);
    }
    require(sha256(landed) == *named);
  } else {
    require(files.empty());
  }
  for (const std::string& file : files) ::unlink(file.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  (void)scratchDirectory();
  run({data, size});
  return 0;
}
