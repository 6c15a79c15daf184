// host-client from outside: the built executable, fed on standard input or
// talking to a small unix socket server in the test that plays back bytes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "core/tests/program_run.h"
#include "protocol/pane_updates/checkpoint_deflate.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/greet.h"
#include "protocol/frames/outbound_queue.h"
#include "protocol/greeting/welcome.h"
#include "protocol/frames/client_payloads.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

using Result = test_support::ProgramRun;

// Runs host-client with `args`, `input` on its standard input.
Result runClient(const std::vector<std::string>& args, const Bytes& input = {}) {
  test_support::ProgramLaunch launch;
  launch.args = args;
  launch.input.assign(input.begin(), input.end());
  return test_support::runProgram(HOST_CLIENT_PATH, launch);
}

// The Greet inside a stream that opens with a Greet frame.
Greet greetOf(std::span<const uint8_t> bytes) {
  FrameHeader header;
  HeaderFault fault = HeaderFault::None;
  if (parseFrameHeader(bytes.data(), bytes.size(), header, fault) != HeaderResult::Complete || header.kind != 1 ||
      bytes.size() < header.headerSize + header.payloadLength) {
    return {};
  }
  return decodeGreet(bytes.subspan(header.headerSize, header.payloadLength));
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Bytes frame(uint8_t kind, uint32_t reference, const Bytes& payload) {
  Bytes out;
  EXPECT_TRUE(writeFrame(out, kind, reference, payload.data(), payload.size()));
  return out;
}

Bytes farewellFrame(uint8_t code, const std::string& reason) {
  Bytes payload;
  encodeFarewell(payload, {code, reason, std::nullopt});
  return frame(10, 0, payload);
}

Bytes welcomeFrame(uint8_t selectionKind) {
  Welcome w;
  w.version = "0.2.0";
  w.buildIdentity = hostBuildIdentity();
  w.selection.kind = selectionKind;
  w.selection.session = selectionKind == 0 ? 3 : 0;
  w.selection.daemonInstance = 9;
  w.selection.socketName = "host-test.sock";
  w.principal = "uid:1000";
  w.role = 1;
  Bytes payload;
  encodeWelcome(payload, w);
  return frame(2, 0, payload);
}

TEST(HostClientFrames, PrintsFramesAndFaults) {
  struct Case {
    Bytes input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{0x0a, 0x00, 0x03, 0x16, 0x00, 0x00}, 0, "farewell code=22 reason=\n"},
      {{0x00}, 3, "invalid fault=2\n"},
      {{0x12}, 3, "invalid fault=2\n"},
      {{0x23}, 3, "invalid fault=2\n"},
      {{0x4e}, 3, "invalid fault=2\n"},
      {{0xff}, 3, "invalid fault=2\n"},
      {{0x01, 0x01, 0x00}, 3, "invalid fault=3\n"},
      {{0x20, 0x00, 0x00}, 3, "invalid fault=3\n"},
      {{0x20, 0x80, 0x00}, 3, "invalid fault=3\n"},
      {{0x20, 0xff, 0xff, 0xff, 0xff, 0x8f}, 3, "invalid fault=3\n"},
      {{0x0a, 0x00, 0x80, 0x00}, 3, "invalid fault=1\n"},
      {{0x0a, 0x00, 0x80, 0x80, 0x04}, 3, "invalid fault=1\n"},
      {{0x01}, 4, "incomplete\n"},
      {{0x0a, 0x00, 0x03, 0x16}, 4, "incomplete\n"},
      {{0x25, 0x05, 0x00, 0x0a, 0x00, 0x80, 0x00}, 3, "frame kind=PaneChanged ref=5 len=0\ninvalid fault=1\n"},
      {{0x0a, 0x00, 0x00}, 0, "frame kind=Farewell ref=0 len=0\n"},
      // A frame printed as it is goes by its kind's name.
      {{0x35, 0x01, 0x00}, 0, "frame kind=ImageList ref=1 len=0\n"},
      {{0x07, 0x00, 0x11, 0x01, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       0,
       "pane-bound 1 000102030405060708090a0b0c0d0e0f\n"},
      // An event notice of the event log; any other notice stays a frame.
      {{0x0f, 0x00, 0x26, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0,
        0xff, 0xff, 0xff, 0xff, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'},
       0,
       "event {\"sequence\":1,\"kind\":1,\"session\":3,\"pane\":0,\"code\":-2147483648,\"state\":0,\"flag\":0,"
       "\"value\":0,\"text\":\"\",\"detail\":\"hi\"}\n"},
      // Questions put to a person, their ends, and a requester's own outcome.
      {{0x0f, 0x00, 0x0a, 6, 3, 1, 0, 0, 0, 5, 0, 0, 0}, 0, "question-closed kind=structure request=1\n"},
      {{0x0f, 0x00, 0x0f, 4, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 0, "question attach request=1 session=2\n"},
      {{0x0f, 0x00, 0x13, 4, 2, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 1, 1}, 0,
       "question capability request=3 session=2 code=11\n"},
      {{0x0f, 0x00, 0x0a, 3, 1, 0, 0, 0, 2, 0, 0, 0, 2}, 0, "consent request=1 session=2 decision=2\n"},
      {{0x0f, 0x00, 0x29, 5, 7, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 9, 'p', 'a', 'n', 'e',
        '.', 'z', 'o', 'o', 'm', 2, '{', '}', 0, 0, 0, 0, 0, 0},
       0, "question structure request=7 workspace=4 revision=9 method=pane.zoom\n"},
      // A question that breaks its rules stays a frame.
      {{0x0f, 0x00, 0x0f, 4, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 0, "frame kind=Notice ref=0 len=15\n"},
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    const Result result = runClient({"frames"}, c.input);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.input);
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.input);
  }
}

TEST(HostClientFrames, GreetBytesReadsBack) {
  struct Case {
    std::vector<std::string> options;
    std::string line;
  };
  const Case cases[] = {
      {{}, "greet protocol=1 kind=app role=driver target=session session=0 token=no\n"},
      {{"--target", "workspace", "--session", "12", "--role", "viewer", "--kind", "viewer", "--token", "s3cret"},
       "greet protocol=1 kind=viewer role=viewer target=workspace session=12 token=yes\n"},
      {{"--target", "control", "--kind", "agent", "--role", "agent", "--cols", "132", "--rows", "50"},
       "greet protocol=1 kind=agent role=agent target=control session=0 token=no\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"greet-bytes"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result bytes = runClient(args);
    ASSERT_EQ(bytes.status, 0);
    const Greet greet = greetOf(bytesOf(bytes.out));
    ASSERT_TRUE(greet.ok);
    EXPECT_EQ(greet.buildIdentity, hostBuildIdentity());
    const Result read = runClient({"frames"}, Bytes(bytes.out.begin(), bytes.out.end()));
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, c.line);
  }
  const Greet sized = [] {
    const Result r = runClient({"greet-bytes", "--cols", "132", "--rows", "50"});
    return greetOf(bytesOf(r.out));
  }();
  EXPECT_EQ(sized.facts.columns, 132);
  EXPECT_EQ(sized.facts.rows, 50);
  // --workspace greets the workspace target of that number as it stands,
  // from the host instance given.
  const Greet byNumber = [] {
    const Result r = runClient({"greet-bytes", "--workspace", "4", "--instance", "9"});
    EXPECT_EQ(r.status, 0) << r.err;
    return greetOf(bytesOf(r.out));
  }();
  ASSERT_TRUE(byNumber.ok);
  EXPECT_EQ(byNumber.target.kind, 1);
  EXPECT_EQ(byNumber.target.workspace, 4u);
  EXPECT_EQ(byNumber.target.daemonInstance, 9u);
  EXPECT_TRUE(byNumber.target.existingOnly);
  // A session on a control target is no valid Greet; bad options are usage
  // errors, each saying what was wrong.
  struct Refused {
    std::vector<std::string> args;
    std::string said;
  } const refused[] = {
      {{"--target", "control", "--session", "3"}, "--session and --workspace-name name what a session or workspace"},
      {{"--target", "session", "--workspace", "4"}, "--workspace opens a workspace target, not --target session"},
      {{"--workspace", "0"}, "a missing or bad value for --workspace"},
      {{"--instance", "x"}, "a missing or bad value for --instance"},
      {{"--workspace-name", ""}, "a missing or bad value for --workspace-name"},
  };
  for (const Refused& r : refused) {
    for (const char* command : {"greet-bytes", "script"}) {
      std::vector<std::string> args{command};
      args.insert(args.end(), r.args.begin(), r.args.end());
      const Result run = runClient(args);
      EXPECT_EQ(run.status, 2) << command << " " << r.said;
      EXPECT_NE(run.err.find(r.said), std::string::npos) << command << ": " << run.err;
    }
  }
  EXPECT_EQ(runClient({"greet-bytes", "--role", "king"}).status, 2);
  EXPECT_EQ(runClient({"greet-bytes", "--cols", "70000"}).status, 2);
  EXPECT_EQ(runClient({"nonsense"}).status, 2);
}

// An app that comes back with a resume blob names what it comes back to
// and never asks for a new session: the session of the first pane it
// reclaims (a pane identity's low half), or the workspace or name given.
TEST(HostClient, AResumeBlobNamesWhatItComesBackTo) {
  const std::filesystem::path blob = std::filesystem::temp_directory_path() /
                                     ("host-client-blob-" + std::to_string(::getpid()));
  auto writeBlob = [&](uint64_t paneLow) {
    GreetResume resume;
    resume.attachment = {11, 12};
    resume.resumeKey = U128{13, 14};
    if (paneLow != 0) resume.panes.emplace_back().paneIdentity = {paneLow, 0x9999};
    Bytes description;
    ByteWriter writer{description};
    encodeGreetPaneEntry(writer, resume);
    Bytes bytes;
    ByteWriter head{bytes};
    head.putU128({21, 22});
    head.putU32(static_cast<uint32_t>(description.size()));
    head.putRaw(description);
    head.putU16(0);
    std::FILE* file = std::fopen(blob.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
  };
  struct Case {
    const char* name;
    uint64_t paneLow;
    std::vector<std::string> options;
    uint8_t kind;
    uint32_t session;
    uint32_t workspace;
    std::string workspaceName;
  } const cases[] = {
      {"the default target", 7, {}, 0, 7, 0, ""},
      {"the workspace target", 7, {"--target", "workspace"}, 1, 7, 0, ""},
      {"a workspace given", 7, {"--workspace", "3"}, 1, 0, 3, ""},
      {"a workspace name given", 7, {"--workspace-name", "notes"}, 0, 0, 0, "notes"},
      {"a session given", 7, {"--session", "5"}, 0, 5, 0, ""},
      {"no pane to come back to", 0, {"--target", "workspace"}, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    writeBlob(c.paneLow);
    std::vector<std::string> args{"--resume-blob", blob.string(), "greet-bytes"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = runClient(args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const Greet greet = greetOf(bytesOf(r.out));
    ASSERT_TRUE(greet.ok) << c.name;
    ASSERT_TRUE(greet.resume.has_value()) << c.name;
    EXPECT_EQ(greet.clientIdentity, (U128{21, 22})) << c.name;
    EXPECT_EQ(greet.target.kind, c.kind) << c.name;
    EXPECT_EQ(greet.target.session, c.session) << c.name;
    EXPECT_EQ(greet.target.workspace, c.workspace) << c.name;
    EXPECT_EQ(greet.target.workspaceName, c.workspaceName) << c.name;
    EXPECT_EQ(greet.target.daemonInstance, 0u) << c.name;
    EXPECT_TRUE(greet.target.existingOnly) << c.name;
  }
  // Without a resume blob a Greet may still start a session.
  const Result plain = runClient({"greet-bytes"});
  ASSERT_EQ(plain.status, 0);
  EXPECT_FALSE(greetOf(bytesOf(plain.out)).target.existingOnly);
  std::filesystem::remove(blob);
}

// A one-connection server: reads the client's first frame, answers with
// `reply`, then keeps reading until it holds `expectMore` further bytes (or
// the client goes), answers with `later` and closes.
class PlaybackServer {
 public:
  PlaybackServer(Bytes reply, size_t expectMore = 0, Bytes later = {}) {
    directory_ = std::filesystem::temp_directory_path() /
                 ("host-client-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(directory_);
    path_ = (directory_ / "host-test.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply), expectMore, later = std::move(later)] {
      serve(reply, expectMore, later);
    });
  }
  ~PlaybackServer() {
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(directory_);
  }

  const std::string& path() const { return path_; }
  const Bytes& received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  bool readSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    uint8_t buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    received_.insert(received_.end(), buffer, buffer + n);
    return true;
  }

  void serve(const Bytes& reply, size_t expectMore, const Bytes& later) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The first frame whole.
    for (;;) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      const HeaderResult r = parseFrameHeader(received_.data(), received_.size(), header, fault);
      if (r == HeaderResult::Invalid) break;
      if (r == HeaderResult::Complete && received_.size() >= header.headerSize + header.payloadLength) break;
      if (!readSome(fd)) break;
    }
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    const size_t first = parseFrameHeader(received_.data(), received_.size(), header, fault) == HeaderResult::Complete
                             ? header.headerSize + header.payloadLength
                             : received_.size();
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (received_.size() < first + expectMore && readSome(fd)) {
    }
    (void)::send(fd, later.data(), later.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  static inline int counter_ = 0;
  std::filesystem::path directory_;
  std::string path_;
  int listener_ = -1;
  Bytes received_;
  std::thread thread_;
};

TEST(HostClientGreet, WelcomeAndFarewellExits) {
  {
    PlaybackServer server(welcomeFrame(0));
    const Result r = runClient({"--socket", server.path(), "greet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "welcome role=driver admitted=yes kind=session session=3 workspace=0 principal=uid:1000 instance=9\n");
    const Bytes& sent = server.received();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_TRUE(greetOf(sent).ok);
  }
  {
    PlaybackServer server(farewellFrame(12, "The access token was not accepted."));
    const Result r = runClient({"--socket", server.path(), "greet", "--token", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "farewell code=12 reason=The access token was not accepted.\n");
  }
  {
    // Frames before the Welcome are printed too.
    Bytes reply = frame(37, 4, {});
    const Bytes welcome = welcomeFrame(0);
    reply.insert(reply.end(), welcome.begin(), welcome.end());
    PlaybackServer server(reply);
    const Result r = runClient({"--socket", server.path(), "greet"});
    EXPECT_EQ(r.status, 0);
    const std::string printed = "frame kind=PaneChanged ref=4 len=0\n";
    EXPECT_EQ(r.out.substr(0, printed.size()), printed);
  }
  {
    // A server that closes without an answer, and no server at all.
    PlaybackServer server({});
    EXPECT_EQ(runClient({"--socket", server.path(), "--timeout", "2000", "greet"}).status, 2);
  }
  EXPECT_EQ(runClient({"--socket", "/nonexistent/host.sock", "greet"}).status, 2);
}

TEST(HostClientGreet, ThenSendsMoreBytes) {
  PlaybackServer server(welcomeFrame(0), 3, farewellFrame(2, "a frame the host does not accept"));
  const Result r = runClient({"--socket", server.path(), "greet", "--then", "0d 00 00"});
  EXPECT_EQ(r.status, 1);  // the host said farewell
  EXPECT_EQ(r.err, "host-client: the host said farewell: a frame the host does not accept\n");
  EXPECT_EQ(r.out,
            "welcome role=driver admitted=yes kind=session session=3 workspace=0 principal=uid:1000 instance=9\n"
            "farewell code=2 reason=a frame the host does not accept\n");
  const Bytes& sent = server.received();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(Bytes(sent.end() - 3, sent.end()), (Bytes{0x0d, 0x00, 0x00}));
}

TEST(HostClientInput, SendsTextOnTheBoundPane) {
  Bytes reply = welcomeFrame(0);
  Bytes bound = {0x02};
  for (uint8_t i = 0; i < 16; ++i) bound.push_back(i);
  const Bytes boundFrame = frame(7, 0, bound);
  reply.insert(reply.end(), boundFrame.begin(), boundFrame.end());
  // TextInput of "ls\n": kind 69, reference 2, u64 sequence 1, varint 3, bytes.
  const Bytes expected = {69, 2, 12, 1, 0, 0, 0, 0, 0, 0, 0, 3, 'l', 's', '\n'};
  PlaybackServer server(reply, expected.size(), frame(37, 2, {}));
  const Result r = runClient({"--socket", server.path(), "--timeout", "3000", "input", "ls\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("pane-bound 2 000102030405060708090a0b0c0d0e0f\n"), std::string::npos);
  EXPECT_NE(r.out.find("frame kind=PaneChanged ref=2 len=0\n"), std::string::npos);
  const Bytes& sent = server.received();
  ASSERT_GE(sent.size(), expected.size());
  EXPECT_EQ(Bytes(sent.end() - static_cast<long>(expected.size()), sent.end()), expected);
}

TEST(HostClientCall, InlineAndBulkReplies) {
  {
    Bytes payload = {0};
    const std::string text = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    payload.insert(payload.end(), text.begin(), text.end());
    PlaybackServer server(welcomeFrame(2), 1, frame(14, 0, payload));
    const Result r = runClient({"--socket", server.path(), "call", "host.ping", "{}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("reply " + text + "\n"), std::string::npos);
    const Bytes& sent = server.received();
    EXPECT_EQ(greetOf(sent).target.kind, 2);
    const std::string call(sent.begin(), sent.end());
    EXPECT_NE(call.find(R"({"jsonrpc":"2.0","id":1,"method":"host.ping","params":{}})"), std::string::npos);
  }
  // A reply of 100000 bytes arrives in two chunks: as the connection's first
  // transfer (whose number must not read as "inline"), and after a transfer
  // the client has no interest in.
  for (const bool afterOther : {false, true}) {
    const std::string text = "\"" + std::string(99998, 'x') + "\"";
    OutboundQueue queue;
    if (afterOther) {
      const uint8_t other[] = {0, 0, 0, 0};
      ASSERT_TRUE(queue.pushSequencedFrame(32, 1, other, 4, Bytes(10, 1), 0, 0, 0));
    }
    const uint8_t head[] = {static_cast<uint8_t>(queue.nextSequence())};
    ASSERT_EQ(head[0], afterOther ? 2 : 1);
    ASSERT_TRUE(queue.pushSequencedFrame(14, 0, head, 1, Bytes(text.begin(), text.end()), 1, 1, 0));
    Bytes stream;
    while (queue.fill(stream, true, 65535) != FillResult::Nothing) {
    }
    PlaybackServer server(welcomeFrame(2), 1, stream);
    const Result r = runClient({"--socket", server.path(), "call", "pane.capture"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("reply " + text + "\n"), std::string::npos) << afterOther;
  }
}

TEST(HostClientScript, SendsEachLineAsOneCall) {
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"host.describe"})";
  Bytes callFrame;
  ASSERT_TRUE(writeConnectionFrame(callFrame, 13, reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  Bytes payload = {0};
  const std::string text = R"({"jsonrpc":"2.0","id":7,"result":{"wireVersion":1,"appVersion":"0.2.0"}})";
  payload.insert(payload.end(), text.begin(), text.end());
  PlaybackServer server(welcomeFrame(2), callFrame.size(), frame(14, 0, payload));
  const std::string input = line + "\n";
  const Result r = runClient({"--socket", server.path(), "script", "--target", "control"},
                             Bytes(input.begin(), input.end()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "welcome role=driver admitted=yes kind=control session=0 workspace=0 principal=uid:1000 instance=9\n"
            "reply " + text + "\n");
  const Bytes& sent = server.received();
  EXPECT_EQ(greetOf(sent).target.kind, 2);
  ASSERT_GE(sent.size(), callFrame.size());
  EXPECT_EQ(Bytes(sent.end() - static_cast<long>(callFrame.size()), sent.end()), callFrame);

  // A Farewell in place of the Welcome ends the script before any call.
  PlaybackServer refused(farewellFrame(15, "This connection cannot open a workspace."));
  const Result f = runClient({"--socket", refused.path(), "script", "--target", "workspace"},
                             Bytes(line.begin(), line.end()));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "farewell code=15 reason=This connection cannot open a workspace.\n");
}

TEST(HostClientViaAttach, TalksThroughTheRelaysStandardStreams) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                          ("host-client-relay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string canned = (directory / "reply.bin").string();
  const std::string relay = (directory / "relay").string();
  {
    const Bytes welcome = welcomeFrame(0);
    FILE* file = std::fopen(canned.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(welcome.data(), 1, welcome.size(), file), welcome.size());
    std::fclose(file);
    // Records its arguments, answers at once and keeps what it is sent.
    file = std::fopen(relay.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "#!/bin/sh\necho \"$@\" > '%s/args'\ncat '%s'\ncat > '%s/received'\n", directory.c_str(),
                 canned.c_str(), directory.c_str());
    std::fclose(file);
    std::filesystem::permissions(relay, std::filesystem::perms::owner_all);
  }
  const Result r = runClient({"--via-attach", relay, "--socket", "/somewhere/host-abc.sock", "greet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "welcome role=driver admitted=yes kind=session session=3 workspace=0 principal=uid:1000 instance=9\n");
  const auto slurp = [](const std::filesystem::path& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
      std::fclose(file);
    }
    return text;
  };
  // host-client waited for the relay, so both files are complete.
  EXPECT_EQ(slurp(directory / "args"), "--attach --socket host-abc.sock\n");
  const std::string received = slurp(directory / "received");
  const Greet greet = greetOf(bytesOf(received));
  EXPECT_TRUE(greet.ok);
  // Through the host's own executable the client speaks as the person's app.
  EXPECT_EQ(greet.target.clientName, "");
  EXPECT_EQ(runClient({"--via-attach", (directory / "missing").string(), "greet"}).status, 2);
  std::filesystem::remove_all(directory);
}

TEST(HostClientRawAndFlood, PrintsWhatComesBack) {
  {
    PlaybackServer server(farewellFrame(4, ""));
    const Result r = runClient({"--socket", server.path(), "raw", "00"});
    EXPECT_EQ(r.out, "farewell code=4 reason=\n");
    EXPECT_EQ(server.received(), Bytes{0});
  }
  {
    PlaybackServer server(welcomeFrame(2), 50, farewellFrame(21, "The client fell too far behind reading the host's output."));
    const Result r = runClient({"--socket", server.path(), "flood", "20"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "farewell code=21 reason=The client fell too far behind reading the host's output.\n");
  }
}

TEST(HostClientSocket, FindsTheOneSocketOfTheControlDirectory) {
  PlaybackServer server(farewellFrame(0, ""));
  const std::string directory = std::filesystem::path(server.path()).parent_path().string();
  ::setenv("TALVENRIK_HOME", directory.c_str(), 1);
  const Result r = runClient({"raw", "0a0000"});
  ::unsetenv("TALVENRIK_HOME");
  EXPECT_EQ(r.out, "farewell code=0 reason=\n");
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// A pane's checkpoint as the host sends it (header frame, one final bulk
// chunk of the snapshot) and a frame on top of it that changes nothing,
// closed by `digest`.
struct ReplicaFeed {
  Bytes bytes;
  U128 digest;
};

// How the checkpoint's body travels: as it is, deflated (with the size it
// inflates to), or deflated with a size one byte off.
enum class Packing { Plain, Deflated, WrongSize };

ReplicaFeed checkpointAndFrame(bool rightDigest, Packing packing = Packing::Plain) {
  Terminal terminal;
  const uint16_t rows = packing == Packing::Plain ? 24 : 50;
  const uint16_t columns = packing == Packing::Plain ? 80 : 120;
  (void)terminal.resize(rows, columns, false);
  (void)testing_support::feed(terminal, "replica \x1b[1;31mred\x1b[0m \xe4\xb8\xad e\xcc\x81\r\n");
  if (packing != Packing::Plain) {
    // A full screen of lines unlike each other: a body well past 4096 bytes.
    for (int line = 1; line < rows - 1; ++line) {
      std::string text = "\x1b[3" + std::to_string(line % 8) + "mline " + std::to_string(line) + ":";
      for (int i = 0; i < columns - 12; ++i) text += static_cast<char>('!' + (line * 7 + i * 13) % 90);
      (void)testing_support::feed(terminal, text + "\x1b[0m\r\n");
    }
  }
  TerminalSnapshot snapshot;
  EXPECT_TRUE(snapshot.capture(terminal));
  Bytes stream;
  SnapshotSummary summary;
  EXPECT_TRUE(snapshot.encodeFor(terminal, 1, stream, summary));
  ByteReader tail({stream.data() + stream.size() - 16, 16});
  const U128 digest = tail.readU128();
  if (packing != Packing::Plain) {
    EXPECT_GT(stream.size(), 4096u);
  }

  ReplicaFeed feed;
  feed.digest = digest;
  const auto append = [&](const Bytes& f) { feed.bytes.insert(feed.bytes.end(), f.begin(), f.end()); };
  Bytes head;
  ByteWriter h{head};
  h.putU64(1);
  h.putU32(77);
  h.putU8(0);
  h.putU128(digest);
  append(frame(kind(FrameKind::PaneCheckpoint), 1, head));
  Bytes chunk;
  if (packing == Packing::Plain) {
    encodeBulkChunk(chunk, {.transferId = 77, .sequence = 0, .final = true, .data = stream, .digest = sha256(stream)});
  } else {
    const Bytes deflated = deflateCheckpoint(stream);
    EXPECT_LT(deflated.size(), stream.size());
    const uint32_t size = static_cast<uint32_t>(stream.size()) + (packing == Packing::WrongSize ? 1 : 0);
    encodeBulkChunk(chunk, {.transferId = 77, .sequence = 0, .final = true, .data = deflated,
                            .digest = sha256(deflated), .flags = kTransferCompressed, .uncompressedSize = size});
  }
  append(frame(kind(FrameKind::BulkChunk), 0, chunk));

  PaneFrameHeader frameHead;
  frameHead.baseGeneration = 1;
  frameHead.frameGeneration = 2;
  frameHead.sendTime = 123456;
  Bytes body;
  encodePaneFrameHeader(body, frameHead);
  ByteWriter b{body};
  b.putU8(0);
  b.putU16(rows);
  b.putU16(columns);
  b.putU32(snapshot.styleTable.generation);
  b.putVarint(0);
  b.putU128(rightDigest ? digest : U128{digest.low ^ 1, digest.high});
  append(frame(kind(FrameKind::PaneFrame), 1, body));
  return feed;
}

// The replica takes a checkpoint and the frames on top of it, checking
// each frame's state digest: a frame that does not match is reported and
// answered with a Resync carrying the replica's row hashes; either way the
// client acknowledges what it took.
TEST(HostClientReplica, FramesAreCheckedAgainstTheirDigest) {
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "matching digest" : "wrong digest");
    Bytes reply = welcomeFrame(0);
    Bytes bound = {0x01};
    for (uint8_t i = 0; i < 16; ++i) bound.push_back(i);
    const Bytes boundFrame = frame(7, 0, bound);
    reply.insert(reply.end(), boundFrame.begin(), boundFrame.end());
    const ReplicaFeed feed = checkpointAndFrame(right);
    reply.insert(reply.end(), feed.bytes.begin(), feed.bytes.end());
    PlaybackServer server(reply, 1 << 20);
    // After a mismatch the replica waits for a checkpoint, which this host
    // never sends: no screen to ask for then.
    const std::string script = right ? "@wait 600\n@stats 1\n@screen 1\n" : "@wait 600\n@stats 1\n";
    const Result r = runClient({"--socket", server.path(), "--timeout", "3000", "script"},
                               Bytes(script.begin(), script.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    if (right) {
      EXPECT_NE(r.out.find("stats 1 frames=1 checkpoints=1 bytes="), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" mismatches=0\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("mirror-mismatch"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("screen 1 {\"generation\":2,\"rows\":24,\"columns\":80,\"alternate\":false,"
                           "\"text\":\"replica red \xe4\xb8\xad e\xcc\x81\\n\\n"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.out.find("mirror-mismatch 1 2\n"), std::string::npos) << r.out;
      // Standard error says which check failed.
      EXPECT_NE(r.err.find("host-client: pane 1, generation 2: digest differs after []\n"), std::string::npos)
          << r.err;
      EXPECT_NE(r.out.find("stats 1 frames=0 checkpoints=1 bytes="), std::string::npos) << r.out;
    }
    // What went back: Acks naming the generation taken and, after a
    // mismatch, a Resync (reason 3, generation 1, 24 row hashes).
    const Bytes& sent = server.received();
    bool resync = false;
    uint64_t acked = 0;
    uint64_t at = 0;
    while (at < sent.size()) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      if (parseFrameHeader(sent.data() + at, sent.size() - at, header, fault) != HeaderResult::Complete) break;
      const std::span<const uint8_t> payload(sent.data() + at + header.headerSize, header.payloadLength);
      if (header.kind == kind(FrameKind::Ack)) {
        const Ack ack = decodeAck(payload);
        ASSERT_TRUE(ack.ok);
        if (!ack.entries.empty()) acked = std::max(acked, ack.entries[0].appliedState);
      }
      if (header.kind == kind(FrameKind::Resync)) {
        ByteReader reader(payload);
        EXPECT_EQ(reader.readU8(), 3u);
        EXPECT_EQ(reader.readU64(), 1u);
        EXPECT_EQ(reader.readVarint(), 24u);
        resync = header.paneReference == 1;
      }
      at += header.headerSize + header.payloadLength;
    }
    EXPECT_EQ(resync, !right);
    EXPECT_EQ(acked, right ? 2u : 1u);
  }
}


// A checkpoint over 4096 bytes comes deflated: the client inflates it to
// exactly the size the host named and restores the pane from it; one that
// does not inflate to that size is a mismatch, answered with a Resync.
TEST(HostClientReplica, ItInflatesADeflatedCheckpoint) {
  for (const Packing packing : {Packing::Deflated, Packing::WrongSize}) {
    const bool right = packing == Packing::Deflated;
    SCOPED_TRACE(right ? "the named size" : "a size one byte off");
    Bytes reply = welcomeFrame(0);
    Bytes bound = {0x01};
    for (uint8_t i = 0; i < 16; ++i) bound.push_back(i);
    const Bytes boundFrame = frame(7, 0, bound);
    reply.insert(reply.end(), boundFrame.begin(), boundFrame.end());
    const ReplicaFeed feed = checkpointAndFrame(true, packing);
    reply.insert(reply.end(), feed.bytes.begin(), feed.bytes.end());
    PlaybackServer server(reply, 1 << 20);
    const std::string script = right ? "@wait 600\n@stats 1\n@screen 1\n" : "@wait 600\n@stats 1\n";
    const Result r = runClient({"--socket", server.path(), "--timeout", "3000", "script"},
                               Bytes(script.begin(), script.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    if (right) {
      EXPECT_NE(r.out.find("stats 1 frames=1 checkpoints=1 bytes="), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" mismatches=0\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\"rows\":50,\"columns\":120,"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("line 47:"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("mirror-mismatch 1 1\n"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("host-client: pane 1, generation 1: checkpoint does not inflate to its size\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.out.find("stats 1 frames=0 "), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace talvenrik
