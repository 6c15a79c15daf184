// paste.push on a daemon in memory: the manifest's checks, the PasteReady
// credit, the chunks the upload takes and refuses, the landing of a private
// file whose path reaches a real program, and the one answer each upload
// gets, under a clock the test moves.

#include "daemon/files/paste_upload.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/host_helpers.h"
#include "core/sha256.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/frames/frame.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {
namespace {

using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using Bytes = std::vector<uint8_t>;

// The constructor lists this identity as trusted and attach() gives it to the clients it makes, so
// the two must stay the same value.
constexpr BinaryIdentity kPersonsApp{11, 22};

// Writes each byte high half first in lower-case digits, so 0x4b becomes "4b" and a digest gives
// 64 characters. The case matters: a manifest whose digest holds an upper-case digit is refused.
std::string hexOf(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The values run 3, 10, 17 and so on, modulo 256. As 7 is odd, all 256 byte values pass before the
// pattern repeats. A full chunk is 65486 bytes, which is 206 modulo 256, so the second chunk
// starts at another point of the pattern than the first, and chunks swapped or written at the
// wrong offset change the file.
Bytes patterned(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// The id is pasted in as raw JSON, so a string id must bring its own quotes; that lets a test pass
// 7 or "" as the id. The mime type and digest go in unescaped, so they must hold nothing that JSON
// would need escaped.
std::string manifest(uint32_t pane, const std::string& mime, size_t bytes, const std::string& sha,
                     const std::string& id = "\"p1\"") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"paste.push","params":{"pane":)" + std::to_string(pane) +
         R"(,"mime":")" + mime + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + sha + R"("}})";
}

struct Notice {
  std::string requestId;
  uint32_t pane = 0;
  uint32_t transfer = 0;
};

// What the client was sent since the last look: call replies and PasteReady
// notices, in order.
struct Sent {
  // Each list keeps its own order, but how a reply and a notice followed one another is not
  // recorded.
  std::vector<std::string> replies;
  std::vector<Notice> ready;
};

// Drives a daemon without sockets. attach() and the bind methods put clients and sessions straight
// into its tables, step() plays one turn of the loop at a time the test picks, and chunk() hands
// upload data to the daemon without a frame around it. Clients are named by their index in the
// client table, which holds as long as no earlier client is removed.
class PasteUploads : public testing::Test {
 protected:
  // With the test's binary trusted and no token required, a client made by attach() needs no
  // further proof of who it is.
  PasteUploads() {
    daemon.clientTable.trustedAppBinaries.push_back(kPersonsApp);
    daemon.tokenState.requireToken = false;
    daemon.newSessions.shellPath = "/bin/sh";
  }
  // Clients go before sessions because their attachments were bound to pane states that the
  // sessions own.
  ~PasteUploads() override {
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  // The person's own app, attached, with the daemon's hooks installed.
  std::size_t attach() {
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.isLocal = 1;
    client.greeted = true;
    // The test's own process id, so the peer is a process that is running for the whole test.
    client.peerPid = ::getpid();
    client.peerExecutablePath = "/usr/bin/talvenrik-app";
    client.peerBinaryKnown = true;
    client.peerBinary = kPersonsApp;
    AttachmentHooks hooks;
    // The hooks are tied to the client id, not to the index or the address, because the client is
    // still a local here and is moved into the table below.
    daemon.installAttachmentHooks(hooks, client.clientId);
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, std::move(hooks),
                                                     client.clientId);
    // The attachment lives on the heap, so this reference stays good when the client is moved into
    // the table. The state and role are set by hand below, in place of a handshake.
    Attachment& attachment = *client.attachment;
    attachment.state = AttachmentState::Attached;
    attachment.role = static_cast<uint8_t>(ClientRole::Owner);
    // The attachment keeps a plain pointer to its record. Each record has its own allocation, so
    // the pointer survives the growth of the vector when a test attaches a second client.
    records.push_back(std::make_unique<AttachmentRecord>());
    records.back()->identity = {client.clientId, 0x4242};
    attachment.attachmentRecord = records.back().get();
    attachment.clientIdentity = {client.clientId, 0x5151};
    // This may move the whole table, so a reference to a Client taken before a call to attach()
    // must not be used after it.
    daemon.clientTable.clients.push_back(std::move(client));
    return daemon.clientTable.clients.size() - 1;
  }

  // A session running `script` bound to the client; the pane handle.
  uint32_t bindProgram(std::size_t index, const std::string& script) {
    // The argument list is stored in the fixture and stays there until the test ends, longer than
    // the request made from it.
    programs.push_back({"/bin/sh", "-c", script});
    SessionRequest request;
    request.program = programs.back();
    std::unique_ptr<Session> made = daemon.makeSession(std::move(request));
    EXPECT_NE(made, nullptr);
    Session& session = daemon.addSession(std::move(made));
    return bind(index, session);
  }

  // A session with no program behind its pane.
  uint32_t bindWithoutProgram(std::size_t index, uint32_t sessionId) {
    auto session = std::make_unique<Session>();
    session->id = sessionId;
    session->terminal = std::make_unique<Terminal>();
    session->paneState = std::make_unique<PaneState>();
    session->paneState->paneIdentity = {sessionId, 0x4242};
    return bind(index, daemon.addSession(std::move(session)));
  }

  // Returns the handle the attachment gives the pane, which is what a manifest names as its pane;
  // it is not the session id. Zero is not a valid handle.
  uint32_t bind(std::size_t index, Session& session) {
    Client& client = daemon.clientTable.clients[index];
    client.sessionBindings.push_back(session.id);
    const uint32_t handle = client.attachment->bindPane(*session.paneState);
    EXPECT_NE(handle, 0u);
    return handle;
  }

  // One client step at `nowMs` (monotonic) after queuing the calls.
  Sent step(std::size_t index, uint64_t nowMs, const std::vector<std::string>& calls = {}) {
    // The calls are queued first, so the single service turn that follows meets them at `nowMs`.
    // With no calls, the step only lets time pass, which is how tests reach landings, repeated
    // credits and expiry. The daemon counts in microseconds, hence the factor of 1000.
    for (const std::string& text : calls) daemon.clientTable.clients[index].attachment->handleCall(text);
    daemon.serviceClient(index, nowMs * 1000);
    return taken(index);
  }

  // Walks the output buffer frame by frame and then empties it, as if the socket had sent
  // everything. Frames of other kinds are stepped over, and so are other notices.
  Sent taken(std::size_t index) {
    Sent sent;
    std::vector<uint8_t>& out = daemon.clientTable.clients[index].outBuffer;
    uint64_t at = 0;
    while (at < out.size()) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      // The walk ends at a header that is incomplete or faulty, and whatever follows is dropped
      // with the rest of the buffer.
      if (parseFrameHeader(out.data() + at, out.size() - at, header, fault) != HeaderResult::Complete) break;
      const uint8_t* payload = out.data() + at + header.headerSize;
      // Only a reply whose payload starts with a zero byte is collected, and that byte is left out
      // of the text. The length is tested first so that an empty payload is not read.
      if (header.kind == kind(FrameKind::CallReply) && header.payloadLength > 0 && payload[0] == 0) {
        sent.replies.emplace_back(reinterpret_cast<const char*>(payload) + 1, header.payloadLength - 1);
      } else if (header.kind == kind(FrameKind::Notice)) {
        ByteReader reader(std::span<const uint8_t>(payload, header.payloadLength));
        if (reader.readVarint() == kPasteReadyNotice) {
          Notice notice;
          notice.requestId = reader.readBoundedString(65535);
          notice.pane = reader.readU32();
          notice.transfer = reader.readU32();
          // The notice must end exactly after the transfer id: a short one clears `ok`, and a
          // longer one leaves bytes over.
          EXPECT_TRUE(reader.ok && reader.remaining() == 0);
          sent.ready.push_back(notice);
        }
      }
      at += header.headerSize + header.payloadLength;
    }
    out.clear();
    return sent;
  }

  // Offers one chunk to the client's upload at `nowMs`.
  uint8_t chunk(std::size_t index, uint32_t transfer, uint32_t sequence, bool final, std::span<const uint8_t> data,
                const Sha256Digest& digest, uint64_t nowMs, bool extra = false) {
    ClientBulkChunk offered;
    offered.transferId = transfer;
    offered.sequence = sequence;
    offered.final = final;
    offered.data = data;
    offered.digest = digest;
    offered.hasExtra = extra;
    offered.ok = true;
    // acceptPasteChunk is given no time, and calling it directly skips the step that would set the
    // clock, so the attachment's clock is set here. Later calls may set it back to an earlier
    // time.
    daemon.clientTable.clients[index].attachment->nowMicros = nowMs * 1000;
    // The tests expect 1 for a chunk that was taken, 2 for one that was refused, and 0 when the
    // transfer id is not that of this client's upload.
    return daemon.acceptPasteChunk(index, offered);
  }

  // Sends the whole of `bytes` in chunks of at most `piece`; false when a
  // chunk was not taken.
  bool sendAll(std::size_t index, uint32_t transfer, const Bytes& bytes, uint64_t nowMs, size_t piece = kMaxPasteChunk) {
    // The digest covers the whole upload, not the piece, and the same one is passed with every
    // chunk.
    const Sha256Digest digest = sha256(bytes);
    uint32_t sequence = 0;
    // With 150000 bytes and the default piece, the chunks are 65486, 65486 and 19028 bytes,
    // numbered 0 to 2, and the last is marked final. Empty `bytes` sends nothing and returns true.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t length = std::min(piece, bytes.size() - at);
      const bool final = at + length == bytes.size();
      if (chunk(index, transfer, sequence++, final, std::span(bytes).subspan(at, length), digest, nowMs) != 1) {
        return false;
      }
    }
    return true;
  }

  // A manifest admitted and credited; the transfer id of its PasteReady.
  // The test's clock starts with the manifest. The host takes the upload's
  // deadline from its own clock when it admits it, which on a busy machine
  // may be a while after the test read its clock: `deadline` is the one the
  // host set.
  uint32_t announce(std::size_t index, uint32_t pane, const std::string& mime, const Bytes& bytes) {
    now = monotonicMilliseconds();
    const Sent sent = step(index, now, {manifest(pane, mime, bytes.size(), hexOf(sha256(bytes)))});
    // The streamed reply is evaluated only when the check fails, that is, when there is a reply to
    // show.
    EXPECT_TRUE(sent.replies.empty()) << sent.replies[0];
    EXPECT_EQ(sent.ready.size(), 1u);
    const std::optional<PasteUpload>& upload = daemon.clientTable.clients[index].pasteUpload;
    // Stays 0 when the manifest left no upload. Tests of expiry must count from this value,
    // because `now` may lie before the moment the host admitted the upload.
    deadline = upload ? upload->deadlineMs : 0;
    return sent.ready.empty() ? 0 : sent.ready[0].transfer;
  }

  // Declared before the daemon and so destroyed after it, since the attachments point at these
  // records.
  std::vector<std::unique_ptr<AttachmentRecord>> records;
  std::vector<std::vector<std::string>> programs;
  Daemon daemon;
  // Serves tests that queue a manifest themselves; announce() replaces it with a fresh reading.
  uint64_t now = monotonicMilliseconds();
  uint64_t deadline = 0;
};

// "code message" of an error reply, or the text as it is.
std::string errorOf(const std::string& reply) {
  // Text that does not parse, or a reply without an error, comes back whole, so a failed
  // comparison shows what was really sent. An error object is expected to hold both a code and a
  // message.
  const std::optional<JsonValue> value = parseJson(reply);
  if (!value) return reply;
  const JsonValue* error = value->find("error");
  if (error == nullptr) return reply;
  return std::to_string(static_cast<int>(error->find("code")->number)) + " " + error->find("message")->string;
}

// The pointer leads into the caller's parsed value, so that value must outlive its use. With a
// temporary, everything needed has to be copied out within the same expression.
const JsonValue* resultIn(const std::optional<JsonValue>& value) {
  return value ? value->find("result") : nullptr;
}

// The whole string has to match: upper case, an added charset parameter, an empty type and an
// unlisted type all fall back to ".bin".
TEST(PasteExtension, FollowsTheMimeTypeExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", ".png"},   {"image/gif", ".gif"},      {"text/html", ".html"}, {"image/jpeg", ".jpg"},
      {"image/tiff", ".tiff"}, {"text/plain", ".txt"},     {"application/pdf", ".pdf"},
      {"IMAGE/PNG", ".bin"},   {"text/plain; charset=utf-8", ".bin"}, {"", ".bin"}, {"image/webp", ".bin"},
  };
  for (const auto& [mime, extension] : cases) EXPECT_EQ(pasteExtension(mime), extension) << mime;
}

TEST_F(PasteUploads, InexactManifestsAreRefusedAndLeaveNoUpload) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const std::string sha = hexOf(sha256(Bytes{1, 2}));
  std::string upper = sha;
  // Keeps the length at 64, so the upper-case digit is the only thing wrong with the form of this
  // digest.
  upper[10] = 'A';
  const std::string inexact = "-32602 paste.push requires an exact bounded manifest and a nonempty string request id";
  struct Case {
    std::string call;
    std::string answer;
  };
  const std::string p = std::to_string(pane);
  // Each call breaks one rule. 4194305 is one byte more than 4 MiB, and substr(1) leaves 63
  // digits. The extra member and the fractional size are written out because manifest() cannot
  // produce them. The last manifest is well formed but names a handle that was not bound, and so
  // gets a different code.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"p1","method":"paste.push","params":{"pane":)" + p +
           R"(,"mime":"text/plain","bytes":2,"sha256":")" + sha + R"(","extra":1}})",
       inexact},
      {manifest(pane, "text/plain", 2, upper), inexact},
      {manifest(pane, "text/plain", 0, sha), inexact},
      {manifest(pane, "text/plain", 4194305, sha), inexact},
      {manifest(pane, "text/plain", 2, sha.substr(1)), inexact},
      {manifest(pane, "text/plain", 2, sha, "7"), inexact},
      {manifest(pane, "text/plain", 2, sha, "\"\""), inexact},
      {R"({"jsonrpc":"2.0","id":"p1","method":"paste.push","params":{"pane":)" + p +
           R"(,"mime":"text/plain","bytes":1.5,"sha256":")" + sha + R"("}})",
       inexact},
      {manifest(pane + 5, "text/plain", 2, sha), "-32003 no live pane is bound to the paste handle"},
  };
  for (const Case& c2 : cases) {
    const Sent sent = step(c, now, {c2.call});
    ASSERT_EQ(sent.replies.size(), 1u) << c2.call;
    EXPECT_EQ(errorOf(sent.replies[0]), c2.answer) << c2.call;
    EXPECT_TRUE(sent.ready.empty());
    EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());
  }
  EXPECT_EQ(daemon.clientTable.clients[c].nextTransferId, 1u);  // no refusal spent a transfer id
}

TEST_F(PasteUploads, ViewersAndDetachedClientsMayNotPaste) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const std::string call = manifest(pane, "text/plain", 2, hexOf(sha256(Bytes{1, 2})));
  daemon.clientTable.clients[c].attachment->role = static_cast<uint8_t>(ClientRole::Viewer);
  Sent sent = step(c, now, {call});
  ASSERT_EQ(sent.replies.size(), 1u);
  // The seven characters are the code and the space after it, so the message is left open here.
  EXPECT_EQ(errorOf(sent.replies[0]).substr(0, 7), "-32002 ");
  // Gives the role back, so that the next refusal can come only from the attachment record.
  daemon.clientTable.clients[c].attachment->role = static_cast<uint8_t>(ClientRole::Owner);
  records[0]->liveSerial = 9;  // the record is live on another connection now
  sent = step(c, now, {call});
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_EQ(errorOf(sent.replies[0]), "-32002 paste.push requires the original live Drive attachment");
  EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());
}

TEST_F(PasteUploads, APaneWithoutAProgramIsAnsweredAtOnce) {
  const std::size_t c = attach();
  const uint32_t pane = bindWithoutProgram(c, 40);
  const Sent sent = step(c, now, {manifest(pane, "text/plain", 2, hexOf(sha256(Bytes{1, 2})))});
  // The answer is a result with a status, not an error, and it comes in the same step; no credit
  // is sent and no upload is kept.
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_NE(sent.replies[0].find(R"("result":{"pane":)" + std::to_string(pane) +
                                 R"(,"status":"unsupported","path":""})"),
            std::string::npos)
      << sent.replies[0];
  EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());
}

TEST_F(PasteUploads, OneUploadPerConnection) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const Bytes bytes{1, 2};
  ASSERT_NE(announce(c, pane, "text/plain", bytes), 0u);
  const Sent sent = step(c, now, {manifest(pane, "text/plain", 2, hexOf(sha256(bytes)), "\"p2\"")});
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_EQ(errorOf(sent.replies[0]), "-32005 this physical connection already holds a paste upload");
  // The refused second manifest leaves the first upload in place under its own request id.
  EXPECT_EQ(daemon.clientTable.clients[c].pasteUpload->requestId, "p1");
}

TEST_F(PasteUploads, ChunksAreTakenOnlyInOrderWithinTheirBounds) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  // 2 * 65486 + 100 is 131072 bytes: two full chunks and a last one of 100.
  const Bytes bytes = patterned(2 * kMaxPasteChunk + 100);
  const Sha256Digest digest = sha256(bytes);
  const uint32_t transfer = announce(c, pane, "application/octet-stream", bytes);
  ASSERT_NE(transfer, 0u);
  const std::span<const uint8_t> all(bytes);
  struct Case {
    const char* name;
    uint32_t transfer;
    uint32_t sequence;
    bool final;
    std::span<const uint8_t> data;
    bool extra;
    uint64_t at;
    uint8_t answer;
  };
  // The order of the cases matters, as they all run against one upload. A refused chunk changes
  // nothing, so sequence 0 is still expected after five refusals. "More than is left" offers 101
  // bytes where 100 remain. The second chunk, taken at now + 20000, starts the time limit again,
  // which is why the last may come 29000 ms after it.
  const Case cases[] = {
      {"another transfer", transfer + 1, 0, false, all.first(10), false, now, 0},
      {"65487 bytes", transfer, 0, false, all.first(kMaxPasteChunk + 1), false, now, 2},
      {"sequence 1 first", transfer, 1, false, all.first(10), false, now, 2},
      {"an attribute word", transfer, 0, false, all.first(10), true, now, 2},
      {"no data", transfer, 0, false, all.first(0), false, now, 2},
      {"after the deadline", transfer, 0, false, all.first(10), false, deadline + 1, 2},
      {"65486 bytes", transfer, 0, false, all.first(kMaxPasteChunk), false, now, 1},
      {"the same sequence again", transfer, 0, false, all.subspan(kMaxPasteChunk, 10), false, now, 2},
      {"final before the end", transfer, 1, true, all.subspan(kMaxPasteChunk, 10), false, now, 2},
      {"the second", transfer, 1, false, all.subspan(kMaxPasteChunk, kMaxPasteChunk), false, now + 20000, 1},
      {"filling without the final flag", transfer, 2, false, all.subspan(2 * kMaxPasteChunk), false, now, 2},
      {"more than is left", transfer, 2, true, all.subspan(2 * kMaxPasteChunk - 1), false, now, 2},
      // The deadline moved on with the chunk.
      {"the last, late but in time", transfer, 2, true, all.subspan(2 * kMaxPasteChunk), false, now + 49000, 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(chunk(c, k.transfer, k.sequence, k.final, k.data, digest, k.at, k.extra), k.answer) << k.name;
  }
  // The last chunk only marks the transfer complete; the upload stays until a later step lands the
  // file and answers.
  EXPECT_TRUE(daemon.clientTable.clients[c].pasteUpload->transfer.complete);
  EXPECT_EQ(chunk(c, transfer, 3, true, all.first(1), digest, now), 2);  // nothing after the last
}

TEST_F(PasteUploads, AFinalChunkWithAnotherDigestLandsNothing) {
  ScratchDirectory scratch;
  const ScopedEnv tmpdir("TMPDIR", scratch.path().c_str());
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const Bytes bytes = patterned(100);
  const uint32_t transfer = announce(c, pane, "text/plain", bytes);
  Sha256Digest wrong = sha256(bytes);
  // One flipped bit, so that everything but the digest is right. First the chunk disagrees with
  // its manifest; for the second client below, chunk and manifest agree with each other but not
  // with the bytes.
  wrong[31] ^= 1;
  EXPECT_EQ(chunk(c, transfer, 0, true, bytes, wrong, now), 2);
  // The manifest named a digest the bytes do not have.
  const std::size_t d = attach();
  const uint32_t other = bindProgram(d, "exec sleep 30");
  const Sent sent = step(d, now, {manifest(other, "text/plain", 100, hexOf(wrong))});
  ASSERT_EQ(sent.ready.size(), 1u);
  EXPECT_EQ(chunk(d, sent.ready[0].transfer, 0, true, bytes, wrong, now), 2);
  EXPECT_FALSE(daemon.clientTable.clients[d].pasteUpload->transfer.complete);
  // A refused chunk gets no reply of its own, and with the transfer incomplete the next step has
  // nothing to land.
  EXPECT_TRUE(step(c, now + 10).replies.empty());
  EXPECT_TRUE(step(d, now + 10).replies.empty());
  ::DIR* listing = ::opendir(scratch.path().c_str());
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (::readdir(listing) != nullptr) ++entries;
  ::closedir(listing);
  EXPECT_EQ(entries, 2);  // "." and ".." only
}

// The bytes the program behind the pane writes to `file`, once it has at
// least `length` of them (what it has when a minute passed without).
std::string waitForFile(const std::string& file, size_t length) {
  // Uses the real clock, not the test's, because the program is a real process. A file that does
  // not exist yet reads as empty. The text is returned as soon as it is long enough, or as it
  // stands after 60 seconds, so the caller must still compare it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text = test_support::readText(file).value_or("");
  while (text.size() < length && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = test_support::readText(file).value_or("");
  }
  return text;
}

TEST_F(PasteUploads, ACompleteUploadLandsPrivatelyAndItsPathIsTyped) {
  ScratchDirectory scratch;
  const std::string tmp = scratch.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  // The trailing slash checks that the path is joined with a single one, as the prefix compared
  // below shows.
  const ScopedEnv tmpdir("TMPDIR", (tmp + "/").c_str());
  struct Case {
    std::string mime;
    bool bracketed;
    std::string extension;
  };
  const Case cases[] = {{"image/png", true, ".png"}, {"text/plain", false, ".txt"}, {"x-unknown/type", false, ".bin"}};
  for (const Case& k : cases) {
    const std::string typed = scratch.file("typed" + k.extension);
    const std::size_t c = attach();
    // The program reads its input unbuffered and keeps it.
    const uint32_t pane = bindProgram(c, "stty raw -echo; printf ready > " + typed + ".up; exec cat > " + typed);
    // The program writes "ready", five bytes, only after stty has made the terminal raw. A path
    // typed before that would wait in the terminal's line buffer, since no newline follows it.
    ASSERT_FALSE(waitForFile(typed + ".up", 5).empty());
    Session& session = *daemon.sessionTable.sessions.back();
    // Set directly on the terminal, since the program prints no sequence that would turn bracketed
    // paste on.
    session.terminal->modes.bracketedPaste = k.bracketed ? 1 : 0;
    const Bytes bytes = patterned(150000);
    const uint32_t transfer = announce(c, pane, k.mime, bytes);
    ASSERT_TRUE(sendAll(c, transfer, bytes, now + 5));
    // This step does the landing: it writes the file, types the path into the pane and queues the
    // reply.
    const Sent sent = step(c, now + 6);
    ASSERT_EQ(sent.replies.size(), 1u);
    // Kept in a variable because `result` points into it.
    const std::optional<JsonValue> reply = parseJson(sent.replies[0]);
    const JsonValue* result = resultIn(reply);
    ASSERT_NE(result, nullptr) << sent.replies[0];
    EXPECT_EQ(reply->find("id")->string, "p1");
    EXPECT_EQ(result->find("status")->string, "landed");
    EXPECT_EQ(static_cast<uint32_t>(result->find("pane")->number), pane);
    const std::string path = result->find("path")->string;
    const std::string prefix = tmp + "/talvenrik-paste-";
    ASSERT_EQ(path.substr(0, prefix.size()), prefix);
    // Six characters stand between the prefix and the extension.
    EXPECT_EQ(path.size(), prefix.size() + 6 + k.extension.size());
    EXPECT_EQ(path.substr(path.size() - k.extension.size()), k.extension);
    EXPECT_EQ(test_support::readText(path), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(test_support::permissionsOf(path), 0600u);
    // A program that asked for bracketed paste gets the path between the start and end markers;
    // any other gets the bare path, with no newline to run it.
    const std::string expected = k.bracketed ? "\033[200~" + path + "\033[201~" : path;
    EXPECT_EQ(waitForFile(typed, expected.size()), expected);
    EXPECT_EQ(session.temporaryFiles, std::vector<std::string>{path});
    // Pasting makes this client the one that drives the session, as its path was typed there.
    EXPECT_EQ(session.drivingClientId, daemon.clientTable.clients[c].clientId);
    EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());
    // The count belongs to the connection, and each pass attaches a new one.
    EXPECT_EQ(daemon.clientTable.clients[c].landedPastes, 1u);
  }
}

TEST_F(PasteUploads, ATemporaryDirectoryAShellWouldSplitIsNotUsed) {
  ScratchDirectory scratch;
  const std::string spaced = scratch.path() + "/two words";
  ASSERT_EQ(::mkdir(spaced.c_str(), 0700), 0);
  // The directory with the space in its name exists and is private, so it is its name that rules
  // it out. The others are a relative path and one with a semicolon.
  for (const std::string& unsafe : {spaced, std::string("relative/dir"), scratch.path() + "/a;b"}) {
    const ScopedEnv tmpdir("TMPDIR", unsafe.c_str());
    const std::size_t c = attach();
    const uint32_t pane = bindProgram(c, "exec sleep 30");
    const Bytes bytes{'h', 'i'};
    const uint32_t transfer = announce(c, pane, "text/plain", bytes);
    ASSERT_TRUE(sendAll(c, transfer, bytes, now));
    const Sent sent = step(c, now + 1);
    ASSERT_EQ(sent.replies.size(), 1u);
    const std::string path = resultIn(parseJson(sent.replies[0]))->find("path")->string;
    // The prefix is 21 characters long. The file lies in the real /tmp, outside the scratch
    // directory, so the test has to remove it itself.
    EXPECT_EQ(path.substr(0, 21), "/tmp/talvenrik-paste-") << unsafe;
    (void)::unlink(path.c_str());
  }
}

TEST_F(PasteUploads, PasteReadyRepeatsEverySecondUntilTheUploadExpires) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const uint32_t transfer = announce(c, pane, "text/plain", Bytes{1, 2, 3});
  // The announced size counts as held from the start, before a single chunk has come.
  EXPECT_EQ(daemon.clientTable.clients[c].pasteUpload->heldBytes(), 3 + kPasteOverhead);
  // The loop wakes for the next credit, a second after the last one.
  EXPECT_EQ(daemon.nextServiceDeadline(now * 1000), (now + 1000) * 1000);
  // Nothing goes out at 999 ms; at 1000 ms the same credit is sent again with the same transfer
  // id.
  EXPECT_TRUE(step(c, now + 999).ready.empty());
  Sent sent = step(c, now + 1000);
  ASSERT_EQ(sent.ready.size(), 1u);
  EXPECT_EQ(sent.ready[0].requestId, "p1");
  EXPECT_EQ(sent.ready[0].pane, pane);
  EXPECT_EQ(sent.ready[0].transfer, transfer);
  // Many seconds have passed since the last credit, yet one step sends one notice and does not
  // make up for those missed.
  sent = step(c, now + kPasteDeadlineMs - 1);
  EXPECT_EQ(sent.ready.size(), 1u);
  EXPECT_TRUE(sent.replies.empty());
  // Counted from the host's deadline, which may be later than now + kPasteDeadlineMs.
  sent = step(c, deadline + 1);
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_EQ(errorOf(sent.replies[0]), "-32005 the paste upload expired before completing");
  EXPECT_NE(sent.replies[0].find(R"("id":"p1")"), std::string::npos);
  EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());
  // The upload no longer wakes the loop: what is left is the stall limit of
  // a client that acknowledged nothing it was sent.
  const Attachment& attachment = *daemon.clientTable.clients[c].attachment;
  ASSERT_TRUE(attachment.stallArmed);
  EXPECT_EQ(daemon.nextServiceDeadline(now * 1000), attachment.echoAwaitedSince + attachment.sendConfig.stallLimitMicros);
}

TEST_F(PasteUploads, NoCreditOnceDataStarted) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const Bytes bytes = patterned(20);
  const uint32_t transfer = announce(c, pane, "text/plain", bytes);
  // Ten of the twenty bytes, so the upload has started but is not complete.
  ASSERT_EQ(chunk(c, transfer, 0, false, std::span(bytes).first(10), sha256(bytes), now + 100), 1);
  EXPECT_TRUE(step(c, now + 5000).ready.empty());
  // Only the deadline, re-armed by the chunk, wakes the loop now.
  EXPECT_EQ(daemon.nextServiceDeadline(now * 1000), (now + 100 + kPasteDeadlineMs) * 1000);
}

TEST_F(PasteUploads, WithdrawnAuthorityEndsTheUpload) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const Bytes bytes{1, 2, 3};
  const uint32_t transfer = announce(c, pane, "text/plain", bytes);
  // The attachment record moves to another connection.
  records[0]->identity = {99, 99};
  // The loss of authority is noticed when a chunk arrives, but the error reply goes out in the
  // next step, which also drops the upload.
  EXPECT_EQ(chunk(c, transfer, 0, true, bytes, sha256(bytes), now), 2);
  const Sent sent = step(c, now + 1);
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_EQ(errorOf(sent.replies[0]), "-32002 the original paste attachment or Drive authority was withdrawn");
  EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());
}

TEST_F(PasteUploads, TheTransferIdIsTheUploadsUntilItEnds) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const Bytes bytes{1, 2, 3};
  const uint32_t transfer = announce(c, pane, "text/plain", bytes);
  ASSERT_NE(transfer, 0u);
  EXPECT_TRUE(daemon.pasteUploadHolds(c, transfer));
  EXPECT_FALSE(daemon.pasteUploadHolds(c, transfer + 1));
  EXPECT_FALSE(daemon.pasteUploadHolds(c, 0));
  // An index past the end of the client table is answered with false.
  EXPECT_FALSE(daemon.pasteUploadHolds(c + 1, transfer));
  // A clipboard answer on the same connection may not claim it.
  const AttachmentHooks& hooks = daemon.clientTable.clients[c].attachment->hooks;
  // The hook puts the same question through the attachment, for the client it was installed for.
  ASSERT_TRUE(hooks.creditedUploadHolds);
  EXPECT_TRUE(hooks.creditedUploadHolds(transfer));
  records[0]->identity = {99, 99};
  (void)step(c, now + 1);
  EXPECT_FALSE(daemon.pasteUploadHolds(c, transfer));
}

TEST_F(PasteUploads, AFullQueueDelaysTheOneReply) {
  ScratchDirectory scratch;
  const ScopedEnv tmpdir("TMPDIR", scratch.path().c_str());
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const Bytes bytes = patterned(1000);
  const uint32_t transfer = announce(c, pane, "text/plain", bytes);
  ASSERT_TRUE(sendAll(c, transfer, bytes, now));
  Attachment& attachment = *daemon.clientTable.clients[c].attachment;
  const uint64_t room = attachment.sendConfig.bulkLimit;
  // With no room for bulk data the reply cannot be queued, while the landing itself goes ahead.
  attachment.sendConfig.bulkLimit = 0;
  EXPECT_TRUE(step(c, now + 1).replies.empty());
  // Landed and waiting: the bytes are released, the overhead stays counted.
  ASSERT_TRUE(daemon.clientTable.clients[c].pasteUpload.has_value());
  EXPECT_EQ(daemon.clientTable.clients[c].pasteUpload->landed->status, PasteStatus::Landed);
  EXPECT_EQ(daemon.clientTable.clients[c].pasteUpload->heldBytes(), kPasteOverhead);
  // Another turn with the queue full must neither answer nor land the file again; the single
  // temporary file checked at the end confirms the latter.
  EXPECT_TRUE(step(c, now + 2).replies.empty());
  attachment.sendConfig.bulkLimit = room;
  const Sent sent = step(c, now + 3);
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_NE(sent.replies[0].find(R"("status":"landed")"), std::string::npos);
  EXPECT_TRUE(step(c, now + 4).replies.empty());
  EXPECT_EQ(daemon.sessionTable.sessions.back()->temporaryFiles.size(), 1u);
}

TEST_F(PasteUploads, The257thPasteOfAConnectionIsTooLarge) {
  ScratchDirectory scratch;
  const ScopedEnv tmpdir("TMPDIR", scratch.path().c_str());
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  // Stands in for 255 earlier pastes: the next one is the 256th and still lands. The one after it
  // is turned away at its manifest, with a result and no credit.
  daemon.clientTable.clients[c].landedPastes = 255;
  const Bytes bytes{'x'};
  const uint32_t transfer = announce(c, pane, "text/plain", bytes);
  ASSERT_TRUE(sendAll(c, transfer, bytes, now));
  Sent sent = step(c, now + 1);
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_NE(sent.replies[0].find(R"("status":"landed")"), std::string::npos);
  sent = step(c, now + 2, {manifest(pane, "text/plain", 1, hexOf(sha256(bytes)), "\"p257\"")});
  ASSERT_EQ(sent.replies.size(), 1u);
  EXPECT_NE(sent.replies[0].find(R"("status":"too-large","path":"")"), std::string::npos) << sent.replies[0];
  EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());
}

TEST_F(PasteUploads, ARequestIdTooLongForItsCreditIsAnInternalRefusal) {
  const std::string sha = hexOf(sha256(Bytes{1}));
  // 65523 bytes: the notice is exactly 65535 bytes and goes out.
  const std::size_t fits = attach();
  const uint32_t pane = bindProgram(fits, "exec sleep 30");
  // The notice adds 12 bytes to the id: 8 for the pane and transfer numbers and 4 for the notice
  // kind and the length of the string. 65523 + 12 is 65535, while the 65524 bytes tried below
  // would make 65536.
  Sent sent = step(fits, now, {manifest(pane, "text/plain", 1, sha, "\"" + std::string(65523, 'r') + "\"")});
  ASSERT_EQ(sent.ready.size(), 1u);
  EXPECT_EQ(sent.ready[0].requestId.size(), 65523u);

  const std::size_t c = attach();
  const uint32_t other = bindProgram(c, "exec sleep 30");
  sent = step(c, now, {manifest(other, "text/plain", 1, sha, "\"" + std::string(65524, 'r') + "\"")});
  EXPECT_TRUE(sent.ready.empty());
  // The error is stored in the upload first, and the next step sends it and drops the upload.
  ASSERT_TRUE(daemon.clientTable.clients[c].pasteUpload.has_value());
  ASSERT_TRUE(daemon.clientTable.clients[c].pasteUpload->error.has_value());
  EXPECT_EQ(errorOf(daemon.clientTable.clients[c].pasteUpload->error->toJson()),
            "-32603 the upload credit could not fit its canonical control frame");
  (void)step(c, now + 1);
  EXPECT_FALSE(daemon.clientTable.clients[c].pasteUpload.has_value());  // answered
}

TEST_F(PasteUploads, ARefusedChunkEndsTheConnection) {
  const std::size_t c = attach();
  const uint32_t pane = bindProgram(c, "exec sleep 30");
  const uint32_t transfer = announce(c, pane, "text/plain", Bytes{1, 2});
  // A client bulk chunk (kind 9): transfer, sequence 5, not final, one byte.
  Bytes payload;
  ByteWriter writer{payload};
  // The upload expects sequence 0, so the 5 written next makes the chunk one to refuse.
  writer.putU32(transfer);
  writer.putU32(5);
  writer.putU8(0);
  writer.putVarint(1);
  writer.putU8(1);
  Attachment& attachment = *daemon.clientTable.clients[c].attachment;
  // Goes in as a frame, unlike chunk(), and so also shows what a refusal does to the connection:
  // the attachment leaves the Attached state with farewell code 2.
  attachment.dispatchFrame({kind(FrameKind::BulkChunk), 0, payload.data(), payload.size()}, false, now * 1000);
  EXPECT_NE(attachment.state, AttachmentState::Attached);
  EXPECT_EQ(attachment.farewellCode, 2);
}

}  // namespace
}  // namespace talvenrik
