// host-client: a small client of the host's frame protocol for scripts and
// tests. It writes and reads frames with the protocol library's codecs and
// prints one line per frame it receives.
//
//   host-client [--socket PATH] [--timeout MS] [--deadline MS] [--via-attach EXE] COMMAND [ARGS]
//
// With --via-attach the frames travel through `EXE --attach`, so the host
// sees that executable as its peer, and the Greet names no agent.
//
// Exit status: 0 done (or Welcome), 1 Farewell, 2 usage or connection error,
// 3 a refused frame header on stdin, 4 a frame cut short on stdin, 5 a reply
// was an error, 6 no answer in time. Why goes to standard error.

#include <dirent.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/byte_codec.h"
#include "core/host_helpers.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/private_files.h"
#include "core/sha256.h"
#include "core/version.h"
#include "core/unique_fd.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/clipboard/clipboard_items.h"
#include "protocol/effects/effect.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/client_facts.h"
#include "protocol/greeting/greet.h"
#include "protocol/frames/outbound_queue.h"
#include "protocol/panes/pane_binding.h"
#include "protocol/notices/pane_request_notice.h"
#include "protocol/notices/prompt_notice.h"
#include "protocol/greeting/welcome.h"
#include "tools/host_client/pane_replica.h"
#include "tools/host_client/quic_relay.h"
#include "workspace/pane_metadata.h"
#include "workspace/structure_record.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The Greet's capability bit for forwarded OSC 72 commands.
constexpr uint32_t kEffectCommandsCapability = 0x10;
// The longest resume description a Greet can carry.
constexpr uint32_t kMaxGreetDescription = 65535;
// The longest pane snapshot taken from a resume blob.
constexpr uint32_t kMaxKeptSnapshot = uint32_t{1} << 26;
// Where --save-welcome writes, and the identity the Greet presented.
struct WelcomeSaving {
  std::string path;
  U128 clientIdentity;
};
WelcomeSaving& welcomeSaving() {
  static WelcomeSaving saving;
  return saving;
}
// With --connect-ms: when the connect began, so that the Welcome's line is
// followed by the time the connect took, the client's own start-up left out.
std::optional<Clock::time_point>& connectStarted() {
  static std::optional<Clock::time_point> started;
  return started;
}

// What the app that comes back holds of its panes: the snapshot stream its
// record kept of each, and the status the Welcome gave each.
struct ComingBack {
  std::vector<std::pair<U128, Bytes>> snapshots;
  std::vector<std::pair<U128, uint8_t>> statuses;
};
ComingBack& comingBack() {
  static ComingBack held;
  return held;
}

// The names of a resumed pane's status in the Welcome: it resumes at the
// position the app holds, it is known but sent afresh, it is not available.
constexpr const char* kResumeStatusNames[] = {"resumed", "afresh", "unavailable"};

// The panes a resume blob carries after its description: each identity,
// mark, range and the snapshot the record kept (length 0 without one).
bool readBlobPanes(std::FILE* file, std::vector<std::pair<U128, Bytes>>& snapshots) {
  uint8_t count[2];
  if (std::fread(count, 1, sizeof count, file) != sizeof count) return false;
  for (uint32_t p = 0; p < static_cast<uint32_t>(count[0] | count[1] << 8); ++p) {
    uint8_t entry[16 + 3 * 8 + 4];
    if (std::fread(entry, 1, sizeof entry, file) != sizeof entry) return false;
    ByteReader reader({entry, sizeof entry});
    const U128 pane = reader.readU128();
    (void)reader.readU64();
    (void)reader.readU64();
    (void)reader.readU64();
    const uint32_t length = reader.readU32();
    if (length > kMaxKeptSnapshot) return false;
    Bytes snapshot(length);
    if (std::fread(snapshot.data(), 1, snapshot.size(), file) != snapshot.size()) return false;
    if (!snapshot.empty()) snapshots.emplace_back(pane, std::move(snapshot));
  }
  return true;
}

// Greets as the app a resume record brings back: the client identity and
// the resume description that `resume-record read` printed at the head of
// its blob. The description is read by the protocol's own Greet reader; the
// snapshots after it are what the app shows of its panes until the host
// says otherwise.
bool greetFromResumeBlob(const std::string& path, Greet& greet) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t head[20];
  bool ok = std::fread(head, 1, sizeof head, file) == sizeof head;
  ByteReader reader({head, sizeof head});
  const U128 client = reader.readU128();
  const uint32_t length = reader.readU32();
  ok = ok && length <= kMaxGreetDescription;
  Bytes description(ok ? length : 0);
  ok = ok && std::fread(description.data(), 1, description.size(), file) == description.size();
  ok = ok && readBlobPanes(file, comingBack().snapshots);
  std::fclose(file);
  if (!ok) return false;
  // A Greet without a resume part ends with its presence byte 0.
  Greet probe;
  std::optional<Bytes> payload = encodeGreet(probe);
  if (!payload || payload->empty() || payload->back() != 0) return false;
  payload->back() = 1;
  payload->insert(payload->end(), description.begin(), description.end());
  const Greet decoded = decodeGreet(*payload);
  if (!decoded.ok || !decoded.resume) return false;
  greet.clientIdentity = client;
  greet.resume = decoded.resume;
  return true;
}

enum Exit : int { kDone = 0, kFarewell = 1, kUsage = 2, kInvalid = 3, kIncomplete = 4, kErrorReply = 5, kNoAnswer = 6 };

constexpr const char* kUsageText =
    "usage: host-client [--socket PATH] [--timeout MS] [--deadline MS] [--via-attach EXE] COMMAND\n"
    "  --socket PATH          the host's socket (default: the one host-*.sock in the\n"
    "                         control directory)\n"
    "  --timeout MS           how long each wait for an answer may last (5000, or\n"
    "                         HOST_CLIENT_TIMEOUT_MS from the environment)\n"
    "  --deadline MS          how long the whole run may last (no limit)\n"
    "  --via-attach EXE       connect through `EXE --attach`, as the person's app does\n"
    "  --clipboard TYPE=TEXT  holds an item of C-escaped TEXT in the clipboard it serves\n"
    "                         (repeatable): each clipboard request of a pane is printed\n"
    "                         as \"clipboard-request transfer=N operation=K type=T\" and\n"
    "                         answered (a type list with every type, a read with the\n"
    "                         item of that type or status 1 when none is held)\n"
    "  --clipboard-status N   answers every clipboard request with status N (1..3)\n"
    "  --quic HOST:PORT       connect over QUIC (with --quic-cert-sha256 HEX and either\n"
    "                         --quic-token HEX or --quic-resume FILE [--quic-forge-proof]);\n"
    "                         --quic-idle MS sets the idle time-out (30000);\n"
    "                         --quic-source ADDR sends from that local address;\n"
    "                         --quic-datagram HEX sends those bytes as one QUIC\n"
    "                         datagram once the Welcome came\n"
    "  --connect-ms           after the Welcome, print \"connected-ms N\": the milliseconds\n"
    "                         from the start of the connect to the Welcome\n"
    "  --save-welcome FILE    write the Greet's and the Welcome's identities and resume key\n"
    "  --resume-blob FILE     greet with the client identity and resume description of\n"
    "                         what `talvenrik-host resume-record read` printed, never\n"
    "                         for a new session: unless GREET names a session or a\n"
    "                         workspace, for the session of the first pane it reclaims;\n"
    "                         after the Welcome, \"resumed-pane PANE STATUS\" for each pane\n"
    "                         (resumed, afresh or unavailable), and a resumed pane goes\n"
    "                         on from the snapshot the blob kept of it\n"
    "commands:\n"
    "  quic-stall N handshake|hello [MIN-MAX]\n"
    "                         N QUIC connections that stop before the handshake ends, or\n"
    "                         after it without a hello; prints \"stalled N\" and holds them;\n"
    "                         with MIN-MAX (ms), each is abandoned MIN to MAX ms after it\n"
    "                         stalled and a fresh one stalls in its place\n"
    "  frames                 decode frames from standard input\n"
    "  greet-bytes [GREET]    write a Greet frame to standard output\n"
    "  greet [GREET] [--then HEX]\n"
    "  input TEXT [GREET]\n"
    "  call METHOD [PARAMS] [GREET]\n"
    "                         one JSON-RPC call; PARAMS is a JSON object. It greets the\n"
    "                         control target unless GREET names another or a session,\n"
    "                         and waits for a person's consent when the Welcome says so\n"
    "  script [GREET]         each line of standard input is a raw JSON-RPC request\n"
    "                         ({\"jsonrpc\":\"2.0\",\"id\":1,\"method\":...}), sent once the\n"
    "                         reply to the one before has come (lines are read as\n"
    "                         they are needed, so a program may write each request\n"
    "                         after reading the reply before it); {pane N} in a\n"
    "                         request stands for the host-wide number of the pane\n"
    "                         bound as N, waited for as an answer until a structure\n"
    "                         record lists it; besides them:\n"
    "                           @text N TEXT  types C-escaped TEXT (\\n \\r \\t \\e \\\\ \\xNN)\n"
    "                                         into pane binding N\n"
    "                           @wait MS      prints what arrives for MS milliseconds\n"
    "                           @answer DECISION MS\n"
    "                                         answers the oldest question not answered yet\n"
    "                                         (waiting up to MS ms for one) with\n"
    "                                         consent.respond: deny, once, session or always\n"
    "                           @send REQUEST sends the request without waiting for its\n"
    "                                         reply (a later wait prints it)\n"
    "                           @bye          says goodbye (Farewell 0) and ends\n"
    "                           @paste N MIME FILE  pastes FILE into pane binding N\n"
    "                                         (paste.push, then its bytes once the host\n"
    "                                         is ready for them) and prints the reply\n"
    "                           @screen N     prints \"screen N {...}\": the replica of pane\n"
    "                                         binding N as pane.capture captures a screen\n"
    "                           @history N    prints \"history N {\"epoch\":E,\"lines\":[...],\n"
    "                                         \"tail\":T}\": T is the unfinished line that goes\n"
    "                                         on onto the screen as its region update gave it,\n"
    "                                         or null\n"
    "                           @stats N      prints \"stats N frames=F checkpoints=K bytes=B\n"
    "                                         mismatches=M\"\n"
    "                           @viewport N ROWS COLS [PW PH [PW2 PH2]]\n"
    "                                         reports a viewport of binding N, with the\n"
    "                                         pixel size of its area and a second one\n"
    "                           @palettes FG BG  sends Facts with the Greet's display facts\n"
    "                                         and two palettes: the built-in colours with\n"
    "                                         default foreground FG and background BG\n"
    "                                         (RRGGBB)\n"
    "                           @resync N     asks for a fresh checkpoint of binding N and\n"
    "                                         prints what arrives until it came\n"
    "                           @keep N FILE  writes the replica of binding N to FILE as\n"
    "                                         the snapshot an app keeps in its resume\n"
    "                                         record, and prints \"kept N generation=G\"\n"
    "                           @until-screen MS N TEXT  prints what arrives until the\n"
    "                                         replica of binding N, as @screen prints it,\n"
    "                                         holds TEXT; not within MS ms ends the run\n"
    "                                         with status 6\n"
    "                           @until-history MS N TEXT  the same for the history of\n"
    "                                         binding N as @history prints it\n"
    "                           @pause MS     reads nothing for MS milliseconds\n"
    "                           @acks on|off  acknowledges what arrives (on: what came so\n"
    "                                         far at once), or stops\n"
    "                           @until MS FILE  prints what arrives until FILE exists;\n"
    "                                         not within MS ms ends the run with status 6\n"
    "                           @until-line MS TEXT  prints what arrives until a\n"
    "                                         structure, metadata, pane-bound, pointer, status, request or receipt line\n"
    "                                         holding\n"
    "                                         TEXT came since the last request was sent\n"
    "                                         (each line matches once); none within MS ms\n"
    "                                         ends the run with status 6\n"
    "                         It sends View 0 for each pane bound (not after\n"
    "                         script --no-view), acknowledges frames and effects, and\n"
    "                         prints effect N {...} and presence {...} lines, each\n"
    "                         workspace structure record as structure {...} (its panes\n"
    "                         with their sessions, identities, revisions and clients),\n"
    "                         each pane\n"
    "                         metadata record as metadata N {...} (progress, badge,\n"
    "                         status indicator, title), each new pointer shape of a\n"
    "                         replica as pointer N SHAPE, each new pane status of a\n"
    "                         replica as status N bits=B (bit 1: another client is on\n"
    "                         the pane), each request the program of pane\n"
    "                         binding N made of the app (attention, focus, colour preset,\n"
    "                         background fit, font) as request N KIND ... and each input\n"
    "                         receipt of pane binding N as receipt N taken=T settled=S.\n"
    "  flood [--pad BYTES] [--read-after MS] N [GREET]\n"
    "                         N calls sent without reading, then the last frame; with\n"
    "                         --pad each id is a text that much longer; with\n"
    "                         --read-after it waits MS ms before it reads\n"
    "  raw HEX\n"
    "GREET: [--target session|workspace|control|management] [--session N]\n"
    "       [--workspace N [--instance N]] [--workspace-name NAME]\n"
    "       [--role owner|driver|viewer|agent] [--kind app|agent|viewer] [--token T]\n"
    "       [--cols N --rows N] [--history LINES] [--no-effects] [--start-option]\n"
    "--start-option asks that a session the Greet starts ends once nobody attends it.\n"
    "--workspace N greets the workspace target for workspace N as it is (never a\n"
    "new session); with --instance the instance= of an earlier Welcome, it brings\n"
    "back the workspace N that host instance held.\n"
    "Any other frame prints as \"frame kind=NAME ref=R len=L\": the frame kind's name\n"
    "(ImageList, ImageSource, PaneChanged, ...), its pane reference and payload length.\n"
    "Forwarded OSC 72 commands print as \"osc72 ref=R id=N letter=L\" with the keys\n"
    "present (x= y= X= Y= i= o= m=) and data=HEX; --no-effects greets without\n"
    "taking them.\n"
    "Exit status: 0 done, 1 the host said farewell, 2 usage or connection error,\n"
    "3 or 4 a bad frame on standard input, 5 a reply was an error, 6 no answer in time.\n";

constexpr const char* kTargetNames[] = {"session", "workspace", "control", "management"};
constexpr const char* kRoleNames[] = {"owner", "driver", "viewer", "agent"};
constexpr const char* kKindNames[] = {"app", "agent", "viewer"};

template <size_t N>
const char* nameOf(const char* const (&names)[N], unsigned value) {
  return value < N ? names[value] : "?";
}

// The protocol's name of a frame kind, for the frames printed as they are;
// none for a kind the protocol does not define.
std::optional<std::string_view> frameKindName(uint8_t k) {
  switch (static_cast<FrameKind>(k)) {
    case FrameKind::Greet: return "Greet";
    case FrameKind::Welcome: return "Welcome";
    case FrameKind::Facts: return "Facts";
    case FrameKind::Ack: return "Ack";
    case FrameKind::Probe: return "Probe";
    case FrameKind::Echo: return "Echo";
    case FrameKind::PaneBound: return "PaneBound";
    case FrameKind::PaneUnbound: return "PaneUnbound";
    case FrameKind::BulkChunk: return "BulkChunk";
    case FrameKind::Farewell: return "Farewell";
    case FrameKind::TypographyFacts: return "TypographyFacts";
    case FrameKind::TransferCancel: return "TransferCancel";
    case FrameKind::Call: return "Call";
    case FrameKind::CallReply: return "CallReply";
    case FrameKind::Notice: return "Notice";
    case FrameKind::WorkspaceStructure: return "WorkspaceStructure";
    case FrameKind::SessionBound: return "SessionBound";
    case FrameKind::PaneCheckpoint: return "PaneCheckpoint";
    case FrameKind::PaneFrame: return "PaneFrame";
    case FrameKind::Resync: return "Resync";
    case FrameKind::View: return "View";
    case FrameKind::PaneChanged: return "PaneChanged";
    case FrameKind::RegionPatch: return "RegionPatch";
    case FrameKind::RegionChunk: return "RegionChunk";
    case FrameKind::RegionReset: return "RegionReset";
    case FrameKind::HistoryWant: return "HistoryWant";
    case FrameKind::PaneMetadataFrame: return "PaneMetadataFrame";
    case FrameKind::PaneInventoryChunk: return "PaneInventoryChunk";
    case FrameKind::EffectPacket: return "EffectPacket";
    case FrameKind::ClipboardRequest: return "ClipboardRequest";
    case FrameKind::ImageSource: return "ImageSource";
    case FrameKind::ImageList: return "ImageList";
    case FrameKind::SampleHead: return "SampleHead";
    case FrameKind::MeasureRequest: return "MeasureRequest";
    case FrameKind::Osc72Command: return "Osc72Command";
    case FrameKind::InputReceiptReport: return "InputReceiptReport";
    case FrameKind::KeyInput: return "KeyInput";
    case FrameKind::PointerInput: return "PointerInput";
    case FrameKind::PastePiece: return "PastePiece";
    case FrameKind::PasteAbort: return "PasteAbort";
    case FrameKind::TextInput: return "TextInput";
    case FrameKind::Focus: return "Focus";
    case FrameKind::PasteProgressReport: return "PasteProgressReport";
    case FrameKind::FlushNotice: return "FlushNotice";
    case FrameKind::Viewport: return "Viewport";
    case FrameKind::ClipboardAnswer: return "ClipboardAnswer";
    case FrameKind::ImageWant: return "ImageWant";
    case FrameKind::RichTextMeasurement: return "RichTextMeasurement";
    case FrameKind::NativeDragInput: return "NativeDragInput";
  }
  return std::nullopt;
}

template <size_t N>
std::optional<uint8_t> parseName(const char* const (&names)[N], std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Bytes> parseHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::string hexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// ------------------------------------------------------------ printing

// A JSON text as the terminal that shows this output may take it: the
// control characters in its strings (C1 ones, which JSON carries raw, too)
// as \u escapes, so that it parses to the same values.
std::string shownJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  appendMaskedText(out, json, ControlMask::Json);
  return out;
}

// "WORD JSON" (or the JSON alone without a word) on a line of its own.
void printJsonLine(std::string_view word, std::string_view json) {
  const std::string shown = shownJson(json);
  std::printf("%.*s%s%s\n", static_cast<int>(word.size()), word.data(), word.empty() ? "" : " ", shown.c_str());
}

// What a printed frame was, for the commands that wait for one; TimedOut
// and Closed when the wait ended without it.
enum class Seen { Other, Welcome, Farewell, PaneBound, Reply, Question, PasteReady, TimedOut, Closed, Watched };

// An event-log notice (type 2, form 1) as one JSON object with the event's
// own member names; none when the payload is not one.
std::optional<std::string> eventNoticeJson(std::span<const uint8_t> payload) {
  ByteReader reader(payload);
  if (reader.readVarint() != 2 || reader.readVarint() != 1 || !reader.ok) return std::nullopt;
  const uint64_t sequence = reader.readU64();
  const uint8_t eventKind = reader.readU8();
  const uint32_t session = reader.readU32();
  const uint32_t pane = reader.readU32();
  const int64_t code = reader.readZigzag();
  const uint8_t state = reader.readU8();
  const uint8_t flag = reader.readU8();
  const uint64_t value = reader.readU64();
  const std::string text = reader.readBoundedString(65535);
  const std::string detail = reader.readBoundedString(65535);
  if (!reader.ok || reader.remaining() != 0) return std::nullopt;
  JsonValue event{.kind = JsonKind::Object};
  const auto number = [&](std::string_view name, double n) {
    event.members.push_back({std::string(name), JsonValue{.kind = JsonKind::Number, .number = n}});
  };
  number("sequence", static_cast<double>(sequence));
  number("kind", eventKind);
  number("session", session);
  number("pane", pane);
  number("code", static_cast<double>(code));
  number("state", state);
  number("flag", flag);
  number("value", static_cast<double>(value));
  (void)event.addString("text", text);
  (void)event.addString("detail", detail);
  return event.toJson();
}

// A text written with C escapes (\n, \r, \t, \e, \\, \xNN) as its bytes;
// none when an escape is malformed.
std::optional<std::string> unescapeText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'e': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        const std::optional<Bytes> byte = i + 2 <= text.size() ? parseHex(text.substr(i + 1, 2)) : std::nullopt;
        if (!byte || byte->size() != 1) return std::nullopt;
        out += static_cast<char>((*byte)[0]);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The number of the next piece of text typed. Each piece gets its own: a
// repeated number is a resend, which the host takes once.
uint64_t& nextInputNumber() {
  static uint64_t next = 1;
  return next;
}

// A TextInput frame carrying `text` to pane binding `binding`.
std::optional<Bytes> textInputFrame(uint32_t binding, std::string_view text) {
  if (text.empty() || text.size() > kMaxFramePayload - 8 - 3) return std::nullopt;
  Bytes payload;
  ByteWriter writer{payload};
  writer.putU64(nextInputNumber()++);
  writer.putString(text);
  Bytes frame;
  if (!writeFrame(frame, kind(FrameKind::TextInput), binding, payload.data(), payload.size())) return std::nullopt;
  return frame;
}

// ------------------------------------------------------------ panes followed

// What a script client does for the panes it is bound to: asks for each
// pane's updates with View 0 (unless told not to), acknowledges the frames
// and effects it received, and prints the effects and presence notices.
struct PaneFollower {
  bool enabled = false;
  bool view = true;

  struct Followed {
    uint64_t effects = 0;  // the newest effect sequence received
  };
  std::map<uint32_t, Followed> panes;
  Bytes views;  // View frames owed
  PaneReplicas* replicas = nullptr;  // whose Ack carries the effects taken

  static std::string hex16(U128 value) {
    Bytes bytes;
    ByteWriter{bytes}.putU128(value);
    return hexOf(bytes);
  }
  static std::string quoted(std::string_view text) {
    std::string out;
    writeJsonString(text, out);
    return out;
  }
  static std::string base64Of(std::span<const uint8_t> bytes) {
    std::string out(base64EncodedLength(bytes.size()), '\0');
    const int32_t n = base64Encode(bytes.data(), bytes.size(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  static std::string effectValue(uint8_t type, std::span<const uint8_t> body) {
    const DecodedEffect decoded = decodeEffect(type, body);
    if (!decoded.ok) return "null";
    std::string out = "{";
    if (const auto* note = std::get_if<NotificationEffect>(&decoded.effect)) {
      out += "\"title\":" + quoted(note->title) + ",\"body\":" + quoted(note->body) +
             ",\"identifier\":" + quoted(note->identifier) + ",\"condition\":" + std::to_string(note->condition);
    } else if (const auto* command = std::get_if<CommandEffect>(&decoded.effect)) {
      out += "\"status\":" + std::to_string(command->status) + ",\"time\":" + std::to_string(command->time) +
             ",\"text\":" + quoted(command->text) + ",\"detail\":" + quoted(command->detail);
    } else if (const auto* sound = std::get_if<SoundEffect>(&decoded.effect)) {
      out += "\"kind\":" + std::to_string(sound->kind) + ",\"slot\":" + std::to_string(sound->parameterH) +
             ",\"frames\":" + std::to_string(sound->sampleHead.sampleCount);
    } else if (const auto* clip = std::get_if<ClipboardEffect>(&decoded.effect)) {
      out += "\"selection\":" + std::to_string(clip->operation) + ",\"transfer\":" +
             std::to_string(clip->payload.transferId) + ",\"size\":" + std::to_string(clip->payload.size);
      if (clip->payload.transferId == 0) out += ",\"data\":\"" + base64Of(clip->payload.inlineBytes) + "\"";
    }
    return out + "}";
  }

  // An effect packet: printed, and its sequences acknowledged.
  bool takeEffect(uint32_t binding, std::span<const uint8_t> payload, U128 paneIdentity) {
    ByteReader reader(payload);
    (void)reader.readU64();
    const uint64_t lastSequence = reader.readU64();
    const uint8_t remaining = reader.readU8();
    (void)reader.readU8();
    if (!reader.ok) return false;
    Followed& pane = panes[binding];
    if (reader.remaining() != 0) {
      const DecodedEffectPacket packet = decodeEffectPacket(paneIdentity, payload.subspan(kEffectFramePrefix));
      if (!packet.ok) return false;
      const EffectEntry& e = packet.entry;
      std::printf("effect %u {\"sequence\":%llu,\"type\":%u,\"count\":%u,\"target\":\"%s\",\"value\":%s}\n", binding,
                  static_cast<unsigned long long>(e.sequence), e.type, e.count, hex16(e.target).c_str(),
                  shownJson(effectValue(e.type, e.body)).c_str());
      pane.effects = std::max(pane.effects, e.sequence);
    }
    if (remaining == 0) pane.effects = std::max(pane.effects, lastSequence);
    if (replicas != nullptr) replicas->noteEffects(binding, pane.effects);
    return true;
  }

  static bool printPresence(std::span<const uint8_t> payload) {
    const std::optional<AttachmentRoster> roster = decodeRosterNotice(payload);
    if (!roster) return false;
    std::string out = "{\"serial\":" + std::to_string(roster->serial) + ",\"entries\":[";
    // The own entry's description counts the sharers a list too long for
    // its frame left out.
    uint32_t unlisted = 0;
    for (size_t i = 0; i < roster->entries.size(); ++i) {
      const RosterEntry& e = roster->entries[i];
      if (e.primary && e.detail) unlisted = e.detail->second;
      if (i != 0) out += ',';
      const auto flag = [](bool b) { return b ? "true" : "false"; };
      out += std::string("{\"self\":") + flag(e.primary) + ",\"mayDrive\":" + std::to_string(e.flags[0]) +
             ",\"kind\":" + std::to_string(e.flags[1]) + ",\"link\":" + std::to_string(e.flags[2]) +
             ",\"sizes\":" + flag(e.further[0] != 0) + ",\"drives\":" + flag(e.further[1] != 0) + ",\"panes\":[";
      for (size_t p = 0; p < e.paneIdentities.size(); ++p) {
        if (p != 0) out += ',';
        out += "\"" + hex16(e.paneIdentities[p]) + "\"";
      }
      out += "],\"principal\":" + (e.label ? quoted(*e.label) : std::string("null")) + "}";
    }
    printJsonLine("presence", out + "],\"unlisted\":" + std::to_string(unlisted) + "}");
    return true;
  }

  void takeBound(uint32_t binding) {
    panes[binding] = Followed{};
    if (!view) return;
    const uint8_t mode = 0;
    (void)writeFrame(views, kind(FrameKind::View), binding, &mode, 1);
  }

  // The View frames owed to the host. The replicas' Ack acknowledges frames
  // and effects alike.
  Bytes owed() {
    Bytes out = std::move(views);
    views.clear();
    return out;
  }

  // Follows the frames that concern it; true when the frame was printed.
  bool take(const FrameHeader& header, std::span<const uint8_t> payload) {
    if (!enabled) return false;
    const uint8_t k = header.kind;
    if (k == kind(FrameKind::PaneBound)) {
      const PaneBound bound = decodePaneBound(payload);
      if (bound.ok) {
        takeBound(bound.number);
        identities[bound.number] = bound.paneIdentity;
      }
      return false;
    }
    if (k == kind(FrameKind::EffectPacket)) return takeEffect(header.paneReference, payload, identities[header.paneReference]);
    if (k == kind(FrameKind::Notice)) return printPresence(payload);
    return false;
  }
  std::map<uint32_t, U128> identities;

  void forget(uint32_t binding) {
    panes.erase(binding);
    identities.erase(binding);
  }
};

// The clipboard this client serves to the panes it drives; with neither
// items nor a status it answers no request at all.
struct ClipboardServer {
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<uint8_t> status;
  Bytes owed;

  [[nodiscard]] bool serving() const { return !items.empty() || status.has_value(); }

  void answer(uint32_t binding, std::span<const uint8_t> payload) {
    const ClipboardRequest request = decodeClipboardRequest(payload);
    if (!request.ok) return;
    std::printf("clipboard-request transfer=%u operation=%u type=%s\n", request.requestId, request.operation,
                escapeLogText(request.type).c_str());
    if (!serving()) return;
    ClipboardItems answerItems;
    uint8_t answerStatus = status.value_or(0);
    if (!status) {
      for (const auto& [type, data] : items) {
        const bool wanted = !request.hasType || type == request.type;
        if (!wanted || answerItems.count == kMaxClipboardItems) continue;
        answerItems.items[answerItems.count++] = {
            type, request.hasType ? std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())
                                  : std::span<const uint8_t>()};
      }
      if (answerItems.count == 0) answerStatus = 1;
    }
    Bytes answer;
    for (int i = 0; i < 4; ++i) answer.push_back(static_cast<uint8_t>(request.requestId >> (8 * i)));
    answer.push_back(answerStatus);
    if (answerStatus == 0) {
      const std::optional<Bytes> list = encodeClipboardList(answerItems, kClipboardDataBoundLarge);
      if (!list) return;
      for (int i = 0; i < 4; ++i) answer.push_back(0);  // inline, no transfer
      for (int i = 0; i < 4; ++i) answer.push_back(static_cast<uint8_t>(list->size() >> (8 * i)));
      answer.insert(answer.end(), list->begin(), list->end());
    }
    (void)writeFrame(owed, kind(FrameKind::ClipboardAnswer), binding, answer.data(), answer.size());
  }
};
ClipboardServer clipboardServer;

// The leaves of a layout tree in leaf order.
void collectLeaves(const LayoutNodeDescription& node, std::vector<const LayoutNodeDescription*>& out) {
  if (node.children.empty()) {
    out.push_back(&node);
    return;
  }
  for (const LayoutNodeDescription& child : node.children) collectLeaves(child, out);
}

JsonValue jsonCount(uint64_t value) { return JsonValue{.kind = JsonKind::Number, .number = static_cast<double>(value)}; }

// A WorkspaceStructure frame as "structure {...}": the workspace, the
// record's revision and, for a record that came inline, the workspace's
// name, its pane count and every pane in leaf order with its session, its
// window and tab, its pane revision and the clients bound to it. Each pane's identity and
// host-wide number go to `numbers`.
std::optional<std::string> structureLine(std::span<const uint8_t> payload,
                                         std::vector<std::pair<U128, uint32_t>>& numbers) {
  ByteReader reader(payload);
  const uint32_t workspace = reader.readU32();
  const uint64_t revision = reader.readU64();
  const uint8_t removed = reader.readU8();
  const uint64_t transfer = reader.readVarint();
  if (!reader.ok) return std::nullopt;
  JsonValue line{.kind = JsonKind::Object};
  line.addNumber("workspace", workspace);
  line.members.push_back({"revision", jsonCount(revision)});
  line.members.push_back({"removed", JsonValue{.kind = JsonKind::Bool, .boolean = removed != 0}});
  if (removed != 0 || transfer != 0) {
    line.members.push_back({"transfer", jsonCount(transfer)});
    return "structure " + line.toJson();
  }
  (void)reader.readU64();  // the record's own copy of the revision
  const uint8_t state = reader.readU8();
  (void)reader.readU8();
  (void)reader.readU32();
  const std::string name = reader.readBoundedString(4096);
  (void)reader.readBoundedString(64);
  (void)reader.readVarintTagList();
  const uint64_t windows = reader.readVarint();
  (void)reader.readVarint();
  JsonValue panes{.kind = JsonKind::Array};
  for (uint64_t w = 0; w < windows && w < 16 && reader.ok; ++w) {
    const uint32_t window = reader.readU32();
    (void)reader.readBoundedString(64);
    (void)reader.readVarintTagList();
    const uint8_t zoomed = reader.readU8();
    const uint64_t tabs = reader.readVarint();
    (void)reader.readVarint();
    if (zoomed != 0) {
      (void)reader.readVarint();
      (void)reader.readVarint();
    }
    for (uint64_t t = 0; t < tabs && t < 32 && reader.ok; ++t) {
      const uint32_t tab = reader.readU32();
      (void)reader.readBoundedString(64);
      (void)reader.readVarintTagList();
      (void)reader.readBoundedString(4096);
      uint64_t left = reader.readVarint();
      (void)reader.readVarint();
      std::vector<PaneDescription> described;
      const LayoutNodeDescription root = readStructureNode(reader, described, 0, left, state == 2);
      std::vector<const LayoutNodeDescription*> leaves;
      collectLeaves(root, leaves);
      for (size_t i = 0; i < described.size() && i < leaves.size(); ++i) {
        JsonValue pane{.kind = JsonKind::Object};
        pane.addNumber("pane", described[i].paneID);
        pane.addNumber("session", described[i].sessionID);
        pane.addNumber("window", window);
        pane.addNumber("tab", tab);
        const U128 identity = leaves[i]->paneIdentity;
        // As the pane-bound line shows it, so a script can tell which record
        // listed a bound pane.
        (void)pane.addString("identity", PaneFollower::hex16(identity));
        std::erase_if(numbers, [&](const auto& known) { return known.first == identity; });
        numbers.emplace_back(identity, described[i].paneID);
        pane.members.push_back({"revision", jsonCount(leaves[i]->paneRevision)});
        JsonValue clients{.kind = JsonKind::Array};
        for (const AttachedClient& client : described[i].attachedClients) {
          clients.elements.push_back(jsonCount(client.clientId));
        }
        pane.members.push_back({"clients", std::move(clients)});
        panes.elements.push_back(std::move(pane));
      }
    }
  }
  if (!reader.ok) return std::nullopt;
  (void)line.addString("name", name);
  line.members.push_back({"count", jsonCount(panes.elements.size())});
  line.members.push_back({"panes", std::move(panes)});
  return "structure " + line.toJson();
}

// A PaneMetadataFrame as "metadata N {...}": the fields a program sets
// beside its screen that an app shows around the pane.
std::optional<std::string> metadataLine(uint32_t binding, std::span<const uint8_t> payload) {
  PaneMetadata metadata;
  if (!PaneMetadata::decode(metadata, payload)) return std::nullopt;
  JsonValue line{.kind = JsonKind::Object};
  line.addNumber("progressState", metadata.progressState);
  line.addNumber("progressPercent", metadata.progressPercent);
  (void)line.addString("badge", metadata.badge);
  (void)line.addString("indicator", metadata.indicator ? metadata.indicator->indicatorStatus : std::string());
  (void)line.addString("title", metadata.title);
  // The one-shot notices: a bell rang, a notification came.
  line.addNumber("bell", metadata.bell ? 1 : 0);
  (void)line.addString("notification", metadata.hasNotification ? metadata.notificationTitle : std::string());
  return "metadata " + std::to_string(binding) + " " + line.toJson();
}

struct Printer {
  // The copies of the bound panes, on a live connection.
  PaneReplicas* replicas = nullptr;
  // A call reply that travels as a bulk transfer: its number and the text so far.
  uint32_t replyTransfer = 0;
  bool awaitingBulkReply = false;
  Bytes replyText;
  uint32_t lastBound = 0;
  // Which pane each binding of this connection shows, and the host-wide
  // number of each pane a structure record listed: "{pane N}" in a request.
  std::vector<std::pair<uint32_t, U128>> boundPanes;
  std::vector<std::pair<U128, uint32_t>> paneNumbers;
  // Numbers the host released and has not bound again: nothing more comes
  // under them, so a script line that would wait for their pane does not.
  std::vector<uint32_t> releasedBindings;
  bool released(uint32_t binding) const {
    return std::find(releasedBindings.begin(), releasedBindings.end(), binding) != releasedBindings.end();
  }
  std::optional<uint32_t> hostPaneOf(uint32_t binding) const {
    const auto bound = std::find_if(boundPanes.begin(), boundPanes.end(), [&](const auto& b) { return b.first == binding; });
    if (bound == boundPanes.end()) return std::nullopt;
    const auto known =
        std::find_if(paneNumbers.begin(), paneNumbers.end(), [&](const auto& n) { return n.first == bound->second; });
    if (known == paneNumbers.end()) return std::nullopt;
    return known->second;
  }
  // The lines "@until-line" looks among: structure records, pane metadata, pane
  // bindings, pointer shapes, pane status, pane requests and input receipts printed since
  // the last request was sent and not yet matched, oldest first; `watchedNew`
  // is set when one was added.
  std::vector<std::string> watched;
  bool watchedNew = false;
  void printWatched(std::string line) {
    printJsonLine({}, line);
    watched.push_back(std::move(line));
    watchedNew = true;
  }
  // Replies that were errors, and the message of the last one.
  int errorReplies = 0;
  std::string lastError;
  // The reason of the Farewell, once one came.
  std::string farewellReason;

  // Questions put to this client that it has not answered yet, oldest first.
  struct Question {
    std::string kind;
    uint32_t number = 0;
  };
  std::vector<Question> questions;
  // The Welcome said the attachment waits for a person's consent.
  bool waitingForConsent = false;

  // Notices of questions (types 4 and 5), their ends (type 6) and the
  // outcome of this client's own consent request (type 3).
  std::optional<Seen> printQuestionNotice(std::span<const uint8_t> payload) {
    if (const std::optional<PromptNotice> prompt = decodePromptNotice(payload)) {
      static constexpr const char* kPromptWords[] = {"attach", "terminate", "capability"};
      const char* word = nameOf(kPromptWords, static_cast<unsigned>(prompt->kind));
      std::printf("question %s request=%u session=%u", word, prompt->number, prompt->session);
      if (prompt->kind == PromptKind::Capability) std::printf(" code=%u", prompt->capability);
      std::printf("\n");
      questions.push_back({word, prompt->number});
      return Seen::Question;
    }
    ByteReader reader(payload);
    const uint64_t type = reader.readVarint();
    if (!reader.ok) return std::nullopt;
    if (type == 3) {
      const uint32_t request = reader.readU32();
      const uint32_t session = reader.readU32();
      const uint8_t decision = reader.readU8();
      if (!reader.ok || reader.remaining() != 0) return std::nullopt;
      std::printf("consent request=%u session=%u decision=%u\n", request, session, decision);
      return Seen::Other;
    }
    if (type == 5) {
      const uint32_t request = reader.readU32();
      (void)reader.readU32();  // the recipient's own number
      const uint32_t workspace = reader.readU32();
      const uint64_t revision = reader.readU64();
      (void)reader.readText(4096);  // the workspace's name
      const std::string_view method = reader.readText(32);
      if (!reader.ok) return std::nullopt;
      std::printf("question structure request=%u workspace=%u revision=%llu method=%s\n", request, workspace,
                  static_cast<unsigned long long>(revision), escapeLogText(method).c_str());
      questions.push_back({"structure", request});
      return Seen::Question;
    }
    if (type == 6 && payload.size() == 10) {
      static constexpr const char* kQuestionWords[] = {"attach", "terminate", "capability", "structure"};
      const uint8_t kindByte = reader.readU8();
      const uint32_t request = reader.readU32();
      (void)reader.readU32();
      std::printf("question-closed kind=%s request=%u\n", nameOf(kQuestionWords, kindByte), request);
      std::erase_if(questions, [&](const Question& q) { return q.number == request && q.kind == nameOf(kQuestionWords, kindByte); });
      return Seen::Other;
    }
    return std::nullopt;
  }
  // A pane's request to the app (notice type 8) as "request N KIND ...".
  static std::optional<std::string> paneRequestLine(std::span<const uint8_t> payload) {
    const std::optional<PaneRequestNotice> notice = decodePaneRequestNotice(payload);
    if (!notice) return std::nullopt;
    const PaneRequest& r = notice->request;
    std::string line = "request " + std::to_string(notice->pane) + " ";
    char number[64];
    switch (r.kind) {
      case PaneRequestKind::Attention: line += "attention mode=" + std::to_string(r.mode); break;
      case PaneRequestKind::Focus: line += "focus"; break;
      case PaneRequestKind::ColourPreset: line += "colour-preset name=" + escapeLogText(r.name); break;
      case PaneRequestKind::BackgroundFit:
        std::snprintf(number, sizeof number, "fit=%u ar=%u:%u scale=%u fill-pass=%u fill=%06x", r.fit, r.aspectWidth,
                      r.aspectHeight, r.scale, r.fillPassThrough, r.fillColour);
        line += "background-fit ";
        line += number;
        break;
      case PaneRequestKind::Font:
        std::snprintf(number, sizeof number, " size=%g change=%g", r.size, r.sizeChange);
        line += "font name=" + escapeLogText(r.name) + number;
        break;
      case PaneRequestKind::FontSizeReset: line += "font-size-reset"; break;
    }
    return line;
  }
  std::string pasteRequest;
  uint32_t pastePane = 0;
  uint32_t pasteTransfer = 0;

  void noteReply(std::string_view text) {
    const std::optional<JsonValue> reply = parseJson(text);
    const JsonValue* error = reply ? reply->find("error") : nullptr;
    if (error == nullptr) return;
    ++errorReplies;
    lastError = error->getString("message", "");
  }

  PaneFollower follower;

  // "osc72 ref=R id=N letter=L", the present keys and data=HEX.
  static bool printOsc72(uint32_t reference, std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    const uint64_t id = reader.readVarint();
    (void)reader.readU8();      // code
    (void)reader.readVarint();  // first number
    (void)reader.readVarint();  // second number
    (void)reader.readU8();
    const uint8_t letter = reader.readU8();
    const uint16_t bits = reader.readU16();
    std::string keys;
    static constexpr char kWideKeys[] = {'x', 'y', 'X', 'Y'};
    for (int k = 0; k < 4; ++k) {
      if ((bits >> k) & 1) keys += " " + std::string(1, kWideKeys[k]) + "=" + std::to_string(static_cast<int64_t>(reader.readU64()));
    }
    if (bits & 0x10) keys += " i=" + std::to_string(reader.readU32());
    if (bits & 0x20) keys += " o=" + std::to_string(reader.readU32());
    if (bits & 0x80) keys += " m=" + std::to_string((bits >> 8) & 1);
    const uint64_t length = reader.readVarint();
    if (!reader.ok || length != reader.remaining()) return false;
    std::string hex;
    for (uint64_t i = 0; i < length; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", payload[reader.pos + i]);
      hex += pair;
    }
    std::printf("osc72 ref=%u id=%llu letter=%c%s data=%s\n", reference, static_cast<unsigned long long>(id),
                static_cast<char>(letter), keys.c_str(), hex.c_str());
    return true;
  }

  // A pane the host resumed at the position the app holds goes on from
  // the snapshot the app kept of it.
  void resumeReplica(uint32_t binding, U128 pane) {
    const ComingBack& back = comingBack();
    const bool resumed = std::any_of(back.statuses.begin(), back.statuses.end(),
                                     [&](const auto& s) { return s.first == pane && s.second == 0; });
    const auto kept =
        std::find_if(back.snapshots.begin(), back.snapshots.end(), [&](const auto& s) { return s.first == pane; });
    if (replicas == nullptr || !resumed || kept == back.snapshots.end()) return;
    if (!replicas->resumeFrom(binding, kept->second)) {
      std::fprintf(stderr, "host-client: the kept snapshot of pane binding %u does not read\n", binding);
    }
  }

  // A binding the host released: what this client kept under its number
  // goes with it, so that a pane the host binds under that number later
  // starts afresh. Kept, the old pane's effect position went out in the
  // next Ack under the new binding, which never sent those effects, and
  // the host ended the connection.
  void forgetBinding(std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    const uint64_t number = reader.readVarint();
    (void)reader.readU8();
    if (!reader.ok || reader.remaining() != 0 || number == 0 || number > UINT32_MAX) return;
    const auto binding = static_cast<uint32_t>(number);
    std::erase_if(boundPanes, [&](const auto& b) { return b.first == binding; });
    if (!released(binding)) releasedBindings.push_back(binding);
    follower.forget(binding);
    if (replicas != nullptr) replicas->forget(binding);
  }

  Seen print(const FrameHeader& header, std::span<const uint8_t> payload) {
    // What the pane replicas keep is not printed.
    if (replicas != nullptr && replicas->take(header, payload)) {
      for (std::string& note : replicas->takeNotes()) printWatched(std::move(note));
      return Seen::Other;
    }
    const uint8_t k = header.kind;
    if (k == kind(FrameKind::PaneUnbound)) forgetBinding(payload);
    if (follower.take(header, payload)) return Seen::Other;
    if (k == kind(FrameKind::Greet)) {
      const Greet greet = decodeGreet(payload);
      if (greet.ok) {
        std::printf("greet protocol=%u kind=%s role=%s target=%s session=%u token=%s\n", greet.protocol,
                    nameOf(kKindNames, greet.clientKind), nameOf(kRoleNames, greet.requestedRole),
                    nameOf(kTargetNames, greet.target.kind), greet.target.session,
                    greet.accessToken ? "yes" : "no");
        return Seen::Other;
      }
    } else if (k == kind(FrameKind::Welcome)) {
      const DecodedWelcome decoded = decodeWelcome(payload);
      if (decoded.ok) {
        const Welcome& w = decoded.welcome;
        std::printf("welcome role=%s admitted=%s kind=%s session=%u workspace=%u principal=%s instance=%llu",
                    nameOf(kRoleNames, w.role), w.admitted ? "yes" : "no", nameOf(kTargetNames, w.selection.kind),
                    w.selection.session, w.selection.workspace, escapeLogText(w.principal).c_str(),
                    static_cast<unsigned long long>(w.selection.daemonInstance));
        if (!w.admitted) std::printf(" consent=%u", w.consentRequest);
        std::printf("\n");
        for (const ResumedPane& pane : w.resumedPanes) {
          Bytes identity;  // as it travels, low half first
          ByteWriter{identity}.putU128(pane.paneIdentity);
          std::printf("resumed-pane %s %s\n", hexOf(identity).c_str(),
                      pane.outcome < 3 ? kResumeStatusNames[pane.outcome] : "unknown");
          comingBack().statuses.emplace_back(pane.paneIdentity, pane.outcome);
          // The app that comes back types on after what its panes took.
          if (pane.clientItemPosition && *pane.clientItemPosition >= nextInputNumber()) {
            nextInputNumber() = *pane.clientItemPosition + 1;
          }
        }
        if (const WelcomeSaving& saving = welcomeSaving(); !saving.path.empty()) {
          if (!writeSavedWelcome(saving.path, {saving.clientIdentity, w.hostIdentity, w.attachmentIdentity, w.resumeKey})) {
            std::fprintf(stderr, "host-client: cannot write %s\n", saving.path.c_str());
          }
        }
        if (std::optional<Clock::time_point>& started = connectStarted()) {
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started);
          std::printf("connected-ms %lld\n", static_cast<long long>(took.count()));
          started.reset();
        }
        waitingForConsent = !w.admitted;
        return Seen::Welcome;
      }
    } else if (k == kind(FrameKind::Farewell)) {
      const DecodedFarewell decoded = decodeFarewell(payload);
      if (decoded.ok) {
        std::printf("farewell code=%u reason=%s\n", decoded.farewell.code,
                    escapeLogText(decoded.farewell.reason).c_str());
        farewellReason = decoded.farewell.reason.empty() ? std::string(farewellMessage(decoded.farewell.code))
                                                         : decoded.farewell.reason;
        return Seen::Farewell;
      }
    } else if (k == kind(FrameKind::PaneBound)) {
      const PaneBound bound = decodePaneBound(payload);
      if (bound.ok) {
        printWatched("pane-bound " + std::to_string(bound.number) + " " + hexOf(payload.subspan(payload.size() - 16)));
        lastBound = bound.number;
        std::erase_if(boundPanes, [&](const auto& b) { return b.first == bound.number; });
        std::erase(releasedBindings, bound.number);
        boundPanes.emplace_back(bound.number, bound.paneIdentity);
        resumeReplica(bound.number, bound.paneIdentity);
        return Seen::PaneBound;
      }
    } else if (k == kind(FrameKind::CallReply)) {
      ByteReader reader(payload);
      const uint64_t transfer = reader.readVarint();
      if (reader.ok && transfer == 0) {
        const std::span<const uint8_t> text = payload.subspan(reader.pos);
        printJsonLine("reply", {reinterpret_cast<const char*>(text.data()), text.size()});
        noteReply({reinterpret_cast<const char*>(text.data()), text.size()});
        return Seen::Reply;
      }
      if (reader.ok && reader.remaining() == 0 && transfer <= UINT32_MAX) {
        replyTransfer = static_cast<uint32_t>(transfer);
        awaitingBulkReply = true;
        replyText.clear();
        return Seen::Other;
      }
    } else if (k == kind(FrameKind::WorkspaceStructure)) {
      if (std::optional<std::string> line = structureLine(payload, paneNumbers)) {
        printWatched(std::move(*line));
        return Seen::Other;
      }
    } else if (k == kind(FrameKind::InputReceiptReport)) {
      // What the pane took of this client's input, and how much of it has
      // settled: the numbers the app's typing display follows.
      ByteReader reader(payload);
      const uint64_t taken = reader.readU64();
      const uint64_t settled = reader.readU64();
      if (reader.ok && reader.remaining() == 0) {
        // The pane may have taken more than this run typed: an app that
        // came back finds what its earlier connection typed counted here.
        // Text is numbered past it, or the host drops it as a resend.
        if (taken >= nextInputNumber()) nextInputNumber() = taken + 1;
        printWatched("receipt " + std::to_string(header.paneReference) + " taken=" + std::to_string(taken) +
                     " settled=" + std::to_string(settled));
        return Seen::Other;
      }
    } else if (k == kind(FrameKind::PaneMetadataFrame)) {
      if (std::optional<std::string> line = metadataLine(header.paneReference, payload)) {
        printWatched(std::move(*line));
        return Seen::Other;
      }
    } else if (k == kind(FrameKind::Osc72Command)) {
      if (printOsc72(header.paneReference, payload)) return Seen::Other;
    } else if (k == kind(FrameKind::Notice)) {
      if (const std::optional<std::string> event = eventNoticeJson(payload)) {
        printJsonLine("event", *event);
        return Seen::Other;
      }
      if (std::optional<std::string> line = paneRequestLine(payload)) {
        printWatched(std::move(*line));
        return Seen::Other;
      }
      if (const std::optional<Seen> seen = printQuestionNotice(payload)) return *seen;
      // PasteReady: the request id, the pane and the transfer the bytes go
      // under.
      ByteReader reader(payload);
      if (reader.readVarint() == 7 && reader.ok) {
        pasteRequest = reader.readBoundedString(65535);
        pastePane = reader.readU32();
        pasteTransfer = reader.readU32();
        if (reader.ok && reader.remaining() == 0) {
          std::printf("paste-ready request=%s pane=%u transfer=%u\n", escapeLogText(pasteRequest).c_str(), pastePane,
                      pasteTransfer);
          return Seen::PasteReady;
        }
      }
    } else if (k == kind(FrameKind::ClipboardRequest)) {
      clipboardServer.answer(header.paneReference, payload);
      return Seen::Other;
    } else if (k == kind(FrameKind::BulkChunk) && awaitingBulkReply) {
      const ClientBulkChunk chunk = decodeBulkChunk(payload);
      if (chunk.ok && chunk.transferId == replyTransfer) {
        replyText.insert(replyText.end(), chunk.data.begin(), chunk.data.end());
        if (!chunk.final) return Seen::Other;
        awaitingBulkReply = false;
        if (sha256(replyText) != chunk.digest) {
          std::printf("reply-damaged transfer=%u\n", replyTransfer);
          return Seen::Other;
        }
        printJsonLine("reply", {reinterpret_cast<const char*>(replyText.data()), replyText.size()});
        noteReply({reinterpret_cast<const char*>(replyText.data()), replyText.size()});
        return Seen::Reply;
      }
    }
    const std::optional<std::string_view> name = frameKindName(k);
    const std::string kindText = name ? std::string(*name) : std::to_string(k);
    std::printf("frame kind=%s ref=%u len=%llu\n", kindText.c_str(), header.paneReference,
                static_cast<unsigned long long>(header.payloadLength));
    return Seen::Other;
  }
};

// ------------------------------------------------------------ frames from stdin

int decodeStdin() {
  Bytes input;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "host-client: cannot read standard input: %s\n", std::strerror(errno));
      return kUsage;
    }
    if (n == 0) break;
    input.insert(input.end(), chunk, chunk + n);
  }
  Printer printer;
  uint64_t at = 0;
  while (at < input.size()) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    const HeaderResult result = parseFrameHeader(input.data() + at, input.size() - at, header, fault);
    if (result == HeaderResult::Invalid) {
      std::printf("invalid fault=%u\n", static_cast<unsigned>(fault));
      return kInvalid;
    }
    if (result == HeaderResult::NeedMore || input.size() - at - header.headerSize < header.payloadLength) {
      std::printf("incomplete\n");
      return kIncomplete;
    }
    (void)printer.print(header, std::span<const uint8_t>(input).subspan(at + header.headerSize, header.payloadLength));
    at += header.headerSize + header.payloadLength;
  }
  return kDone;
}

// ------------------------------------------------------------ the Greet

struct Options {
  std::string socketPath;
  std::string viaAttach;
  std::optional<QuicRelayOptions> quic;
  int timeoutMs = 5000;  // each wait
  int deadlineMs = 0;    // the whole run, 0 for none
  std::string problem;   // what made the command line a usage error
  bool targetGiven = false;
  bool comesBack = false;  // greets with what --resume-blob read
  Greet greet;
  std::optional<Bytes> then;
  bool sizeGiven = false;
  bool view = true;  // a script asks for each bound pane's updates
  bool timeConnect = false;
};

Greet defaultGreet() {
  Greet greet;
  greet.version = std::string(kVersionNumber);
  greet.buildIdentity = hostBuildIdentity();
  if (::getrandom(&greet.clientIdentity, sizeof greet.clientIdentity, 0) != sizeof greet.clientIdentity) {
    greet.clientIdentity = {static_cast<uint64_t>(::getpid()), static_cast<uint64_t>(Clock::now().time_since_epoch().count())};
  }
  greet.clientKind = static_cast<uint8_t>(ClientKind::App);
  greet.requestedRole = static_cast<uint8_t>(ClientRole::Driver);
  greet.target.clientName = "host-client";
  greet.facts.columns = 80;
  greet.facts.rows = 24;
  // Compressed checkpoints, cell runs, scrolls and status records: the
  // replica takes them all; and it prints the OSC 72 commands of its panes.
  greet.capabilities = 31;
  return greet;
}

// Takes the Greet options (and --then when `allowThen`) from args[i...];
// returns false with a message on a bad one.
// Records which option was wrong, for the usage error.
bool badOption(Options& options, std::string_view option) {
  options.problem = "a missing or bad value for " + std::string(option);
  return false;
}

bool parseGreetOptions(std::vector<std::string_view>& args, Options& options, bool allowThen) {
  Greet& greet = options.greet;
  std::vector<std::string_view> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string_view> v;
    if (arg == "--target") {
      std::optional<uint8_t> k;
      if (!(v = value()) || !(k = parseName(kTargetNames, *v))) return badOption(options, arg);
      greet.target.kind = *k;
      options.targetGiven = true;
    } else if (arg == "--session") {
      std::optional<uint64_t> n;
      if (!(v = value()) || !(n = parseNumber(*v, UINT32_MAX)) || *n == 0) return badOption(options, arg);
      greet.target.session = static_cast<uint32_t>(*n);
      greet.target.existingOnly = true;
    } else if (arg == "--workspace") {
      std::optional<uint64_t> n;
      if (!(v = value()) || !(n = parseNumber(*v, UINT32_MAX)) || *n == 0) return badOption(options, arg);
      greet.target.workspace = static_cast<uint32_t>(*n);
    } else if (arg == "--instance") {
      std::optional<uint64_t> n;
      if (!(v = value()) || !(n = parseNumber(*v, UINT64_MAX)) || *n == 0) return badOption(options, arg);
      greet.target.daemonInstance = *n;
    } else if (arg == "--workspace-name") {
      if (!(v = value()) || v->empty() || v->size() > 4096) return badOption(options, arg);
      greet.target.workspaceName = std::string(*v);
    } else if (arg == "--role") {
      std::optional<uint8_t> r;
      if (!(v = value()) || !(r = parseName(kRoleNames, *v))) return badOption(options, arg);
      greet.requestedRole = *r;
    } else if (arg == "--kind") {
      std::optional<uint8_t> k;
      if (!(v = value()) || !(k = parseName(kKindNames, *v))) return badOption(options, arg);
      greet.clientKind = *k;
    } else if (arg == "--token") {
      if (!(v = value()) || v->empty() || v->size() > kMaxAccessToken) return badOption(options, arg);
      greet.accessToken = std::string(*v);
    } else if (arg == "--cols" || arg == "--rows") {
      std::optional<uint64_t> n;
      if (!(v = value()) || !(n = parseNumber(*v, UINT16_MAX))) return badOption(options, arg);
      (arg == "--cols" ? greet.facts.columns : greet.facts.rows) = static_cast<uint16_t>(*n);
    } else if (arg == "--history") {
      std::optional<uint64_t> n;
      if (!(v = value()) || !(n = parseNumber(*v, UINT32_MAX))) return badOption(options, arg);
      greet.historyLineLimit = greet.initialHistoryLines = static_cast<uint32_t>(*n);
    } else if (arg == "--start-option") {
      greet.target.startOption = true;
    } else if (arg == "--no-effects") {
      greet.capabilities &= ~kEffectCommandsCapability;
    } else if (arg == "--then" && allowThen) {
      std::optional<Bytes> bytes;
      if (!(v = value()) || !(bytes = parseHex(*v))) return badOption(options, arg);
      options.then = std::move(*bytes);
    } else {
      rest.push_back(arg);
    }
  }
  args = std::move(rest);
  // A workspace by number is opened only as it stands: the Greet names the
  // workspace target and forbids a new session.
  if (greet.target.workspace != 0) {
    if (options.targetGiven && greet.target.kind != static_cast<uint8_t>(TargetKind::Workspace)) {
      options.problem = "--workspace opens a workspace target, not --target " +
                        std::string(kTargetNames[greet.target.kind]);
      return false;
    }
    greet.target.kind = static_cast<uint8_t>(TargetKind::Workspace);
    greet.target.existingOnly = true;
    options.targetGiven = true;
  }
  // An app that comes back asks for what it left and never for a new
  // session: unless the options name a session or a workspace, it names
  // the session of the first pane it reclaims (a pane's identity holds its
  // session number in its low half). Otherwise every lost connection left
  // a new shell beside the panes it brought back.
  GreetTarget& target = greet.target;
  if (options.comesBack && target.kind <= static_cast<uint8_t>(TargetKind::Workspace)) {
    if (target.session == 0 && target.workspace == 0 && target.workspaceName.empty() && greet.resume &&
        !greet.resume->panes.empty() && greet.resume->panes.front().paneIdentity.low <= UINT32_MAX) {
      target.session = static_cast<uint32_t>(greet.resume->panes.front().paneIdentity.low);
    }
    target.existingOnly = true;
  }
  if (!greet.target.isValid()) {
    options.problem = "that Greet cannot be encoded: --session and --workspace-name name what a session or "
                      "workspace target opens";
    return false;
  }
  return true;
}

std::optional<Bytes> greetFrame(const Greet& greet) {
  Bytes out;
  if (!writeGreetFrame(out, greet, {})) return std::nullopt;
  return out;
}

// ------------------------------------------------------------ the connection

std::optional<std::string> findSocket() {
  char directory[4096];
  if (stateDirectory(directory, sizeof directory) == 0) return std::nullopt;
  DIR* dir = ::opendir(directory);
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (::fnmatch("host-*.sock", entry->d_name, FNM_PERIOD) == 0) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  if (found.size() != 1) {
    std::fprintf(stderr, "host-client: %zu host sockets in %s; name one with --socket\n", found.size(), directory);
    return std::nullopt;
  }
  return std::string(directory) + "/" + found[0];
}

// A relay process the connection runs through, waited for once the
// connection is gone.
class RelayProcess {
 public:
  explicit RelayProcess(pid_t pid = -1) : pid_(pid) {}
  RelayProcess(RelayProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  RelayProcess& operator=(RelayProcess&&) = delete;
  ~RelayProcess() {
    while (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
};

// How long the connection waits: each wait for an answer, and the whole run.
struct Timing {
  std::chrono::milliseconds wait;
  Clock::time_point end;

  static Timing of(const Options& options) {
    const Clock::time_point now = Clock::now();
    return {std::chrono::milliseconds(options.timeoutMs),
            options.deadlineMs > 0 ? now + std::chrono::milliseconds(options.deadlineMs) : Clock::time_point::max()};
  }
};

class Connection {
 public:
  Connection(UniqueFd fd, Timing timing, RelayProcess relay = RelayProcess())
      : relay_(std::move(relay)), fd_(std::move(fd)), timing_(timing) {
    startWait();
  }

  bool send(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A host that refused and closed while this was still being sent
      // answered before it closed: the read that follows finds that answer
      // (a Farewell, say), then the end, and judges them.
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
      if (n < 0) {
        std::fprintf(stderr, "host-client: send failed: %s\n", std::strerror(errno));
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Replaces the deadline; returns the one it replaced.
  enum class Sent { All, Stalled, Failed };

  // Sends the bytes unless the peer takes none of them for `patience` or
  // has shut its reading down. A peer that shuts its reading down does not
  // wake a writer waiting for room, so the send is tried again each slice.
  Sent sendPatiently(std::span<const uint8_t> bytes, std::chrono::milliseconds patience) {
    constexpr std::chrono::milliseconds kSlice{20};
    size_t sent = 0;
    Clock::time_point progress = Clock::now();
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        progress = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Sent::Failed;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress);
      if (waited >= patience) return Sent::Stalled;
      pollfd p{fd_.get(), POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min(kSlice, patience - waited).count()));
    }
    return Sent::All;
  }

  // A wait for an answer begins: it may last the timeout, within the run's
  // deadline.
  void startWait() { waitFor(timing_.wait); }
  void waitFor(std::chrono::milliseconds length) {
    const Clock::time_point now = Clock::now();
    deadline_ = timing_.end - now > length ? now + length : timing_.end;
  }
  [[nodiscard]] bool pastRunDeadline() const { return Clock::now() >= timing_.end; }
  [[nodiscard]] std::chrono::milliseconds waitLength() const { return timing_.wait; }

  enum class Next { Frame, Closed, Timeout, Invalid };

  // Sends what the replicas owe the host: Echoes, Resyncs, an Ack.
  // A host that went away meanwhile is found by the next read.
  void flushReplies() {
    std::vector<uint8_t> out;
    replicas.collectOutgoing(received_, out);
    for (size_t sent = 0; sent < out.size() && !closed_;) {
      const ssize_t n = ::send(fd_.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  // The copies of the panes this connection is bound to.
  PaneReplicas replicas;

  // The next whole frame, waiting until the deadline.
  Next next(FrameHeader& header, Bytes& payload) {
    for (;;) {
      HeaderFault fault = HeaderFault::None;
      const HeaderResult result = parseFrameHeader(buffer_.data(), buffer_.size(), header, fault);
      if (result == HeaderResult::Invalid) {
        std::printf("invalid fault=%u\n", static_cast<unsigned>(fault));
        return Next::Invalid;
      }
      if (result == HeaderResult::Complete && buffer_.size() - header.headerSize >= header.payloadLength) {
        const auto begin = buffer_.begin() + static_cast<long>(header.headerSize);
        payload.assign(begin, begin + static_cast<long>(header.payloadLength));
        buffer_.erase(buffer_.begin(), begin + static_cast<long>(header.payloadLength));
        return Next::Frame;
      }
      if (closed_) return Next::Closed;
      // Everything read is taken: say so before waiting for more.
      flushReplies();
      const Clock::time_point now = Clock::now();
      // A wait ends only once its deadline has passed: rounded down, the
      // last fraction of a millisecond ended it early, and a caller then
      // found the run's deadline not yet passed and named the wrong cause.
      if (now >= deadline_) return Next::Timeout;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      // Wakes for an Ack that falls due meanwhile.
      const Clock::time_point due = replicas.ackDue(received_);
      const long long untilAck =
          due == Clock::time_point::max() ? left
          : due <= now                    ? 1
                                          : std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, untilAck)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      if (ready < 0) return Next::Timeout;
      uint8_t chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        if (!buffer_.empty()) std::printf("incomplete\n");
        if (!buffer_.empty()) return Next::Invalid;
        continue;
      }
      buffer_.insert(buffer_.end(), chunk, chunk + n);
      received_ += static_cast<uint64_t>(n);
    }
  }
  // The bytes received on the connection so far, as an Ack counts them.
  [[nodiscard]] uint64_t receivedBytes() const { return received_; }

 private:
  // Declared first so that it is waited for after the descriptor closes,
  // which is what ends the relay.
  RelayProcess relay_;
  UniqueFd fd_;
  Timing timing_;
  Clock::time_point deadline_;
  Bytes buffer_;
  bool closed_ = false;
  uint64_t received_ = 0;  // bytes received, for the Acks
};

// Starts `EXE --attach` on one end of a socket pair as its standard input
// and output; the other end is the connection.
std::optional<Connection> attachThrough(const Options& options) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::fprintf(stderr, "host-client: cannot make a socket pair: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  std::vector<std::string> argv = {options.viaAttach, "--attach"};
  if (!options.socketPath.empty()) {
    argv.emplace_back("--socket");
    argv.push_back(options.socketPath.substr(options.socketPath.rfind('/') + 1));
  }
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "host-client: cannot start %s: %s\n", options.viaAttach.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  if (pid == 0) {
    if (::dup2(theirs.get(), STDIN_FILENO) < 0 || ::dup2(theirs.get(), STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  theirs.close();
  return Connection(std::move(ours), Timing::of(options), RelayProcess(pid));
}

// A child process relays between one end of a socket pair and the host's
// QUIC stream; the other end is the connection.
std::optional<Connection> quicThrough(const Options& options) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::fprintf(stderr, "host-client: cannot make a socket pair: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ours.close();
    ::_exit(runQuicRelay(*options.quic, theirs.get()));
  }
  theirs.close();
  return Connection(std::move(ours), Timing::of(options), RelayProcess(pid));
}

std::optional<Connection> connectTo(const Options& options) {
  if (options.timeConnect) connectStarted() = Clock::now();
  if (options.quic) return quicThrough(options);
  if (!options.viaAttach.empty()) return attachThrough(options);
  std::string path = options.socketPath;
  if (path.empty()) {
    std::optional<std::string> found = findSocket();
    if (!found) return std::nullopt;
    path = *found;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "host-client: socket path too long: %s\n", path.c_str());
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "host-client: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  return Connection(std::move(fd), Timing::of(options));
}

// Prints frames until one of `until` (or Farewell), close or the end of
// the wait, which starts here unless the caller started one already.
// Sends what the follower and the clipboard server owe the host after a
// frame; false when the connection is gone.
bool sendOwed(Connection& connection, Printer& printer) {
  if (const Bytes owed = printer.follower.owed(); !owed.empty() && !connection.send(owed)) return false;
  if (!clipboardServer.owed.empty()) {
    const Bytes answers = std::move(clipboardServer.owed);
    clipboardServer.owed.clear();
    if (!connection.send(answers)) return false;
  }
  return true;
}

Seen printUntil(Connection& connection, Printer& printer, Seen until, bool waitStarted = false) {
  if (!waitStarted) connection.startWait();
  FrameHeader header;
  Bytes payload;
  for (;;) {
    const Connection::Next next = connection.next(header, payload);
    if (next == Connection::Next::Timeout) return Seen::TimedOut;
    if (next != Connection::Next::Frame) return Seen::Closed;
    const Seen seen = printer.print(header, payload);
    if (seen == Seen::Farewell) return seen;
    if (!sendOwed(connection, printer)) return Seen::Closed;
    if (seen == until) return seen;
    if (until == Seen::Watched && printer.watchedNew) return until;
  }
}

// The exit status for how a wait for `wanted` ended, saying why on standard
// error when it is not the one wanted.
int exitFor(Seen seen, const Printer& printer, const Connection& connection, const char* wanted) {
  switch (seen) {
    case Seen::Farewell:
      std::fprintf(stderr, "host-client: the host said farewell: %s\n", escapeLogText(printer.farewellReason).c_str());
      return kFarewell;
    case Seen::TimedOut:
      if (connection.pastRunDeadline()) {
        std::fprintf(stderr, "host-client: the run's deadline passed while waiting for %s\n", wanted);
      } else {
        std::fprintf(stderr, "host-client: %s did not come within %lld ms\n", wanted,
                     static_cast<long long>(connection.waitLength().count()));
      }
      return kNoAnswer;
    case Seen::Closed:
      std::fprintf(stderr, "host-client: the connection closed while waiting for %s\n", wanted);
      return kUsage;
    default:
      return kDone;
  }
}

// After a run whose waits all ended as wanted: 5 when a reply was an error.
int errorsOf(const Printer& printer) {
  if (printer.errorReplies == 0) return kDone;
  std::fprintf(stderr, "host-client: %d %s an error, the last: %s\n", printer.errorReplies,
               printer.errorReplies == 1 ? "reply was" : "replies were", escapeLogText(printer.lastError).c_str());
  return kErrorReply;
}

// Admitted only once a person consents: when the Welcome said so, waits for
// the bound pane (or the Farewell that ends the wait). kDone when admitted.
int awaitConsent(Connection& connection, Printer& printer) {
  if (!printer.waitingForConsent) return kDone;
  const Seen admitted = printUntil(connection, printer, Seen::PaneBound);
  return admitted == Seen::PaneBound ? kDone : exitFor(admitted, printer, connection, "consent");
}

int runGreet(const Options& options) {
  const std::optional<Bytes> frame = greetFrame(options.greet);
  if (!frame) {
    std::fprintf(stderr, "host-client: that Greet cannot be encoded\n");
    return kUsage;
  }
  std::optional<Connection> connection = connectTo(options);
  if (!connection || !connection->send(*frame)) return kUsage;
  Printer printer;
  printer.replicas = &connection->replicas;
  Seen seen = printUntil(*connection, printer, Seen::Welcome);
  if (seen == Seen::Welcome && printer.waitingForConsent) {
    if (const int waited = awaitConsent(*connection, printer); waited != kDone) return waited;
    seen = Seen::PaneBound;
  }
  if (options.then && (seen == Seen::Welcome || seen == Seen::PaneBound)) {
    if (!connection->send(*options.then)) return kUsage;
    if (printUntil(*connection, printer, Seen::Other) == Seen::Farewell) {
      return exitFor(Seen::Farewell, printer, *connection, "");
    }
  }
  return seen == Seen::PaneBound ? kDone : exitFor(seen, printer, *connection, "a Welcome");
}

int runInput(const Options& options, std::string_view text) {
  const std::optional<Bytes> frame = greetFrame(options.greet);
  if (!frame || text.empty() || text.size() > kMaxFramePayload - 8 - 3) return kUsage;
  std::optional<Connection> connection = connectTo(options);
  if (!connection || !connection->send(*frame)) return kUsage;
  Printer printer;
  printer.replicas = &connection->replicas;
  const Seen seen = printUntil(*connection, printer, Seen::PaneBound);
  if (seen != Seen::PaneBound) return exitFor(seen, printer, *connection, "a bound pane");
  const std::optional<Bytes> input = textInputFrame(printer.lastBound, text);
  if (!input || !connection->send(*input)) return kUsage;
  const Seen after = printUntil(*connection, printer, Seen::Other);
  return after == Seen::Farewell ? exitFor(after, printer, *connection, "") : kDone;
}

// A Call frame; with `pad` the id is a text of the number and `pad` dots.
Bytes callFrame(std::string_view method, std::string_view params, uint64_t id, std::size_t pad = 0) {
  const std::string idText = pad == 0 ? std::to_string(id) : "\"" + std::to_string(id) + std::string(pad, '.') + "\"";
  std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + idText + ",\"method\":\"";
  for (char c : method) {
    if (c == '"' || c == '\\') request += '\\';
    request += c;
  }
  request += "\"";
  if (!params.empty()) request += ",\"params\":" + std::string(params);
  request += "}";
  Bytes out;
  if (!writeConnectionFrame(out, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(request.data()),
                            request.size())) {
    return {};
  }
  return out;
}

int runCall(Options options, std::string_view method, std::string_view params) {
  // A call goes to the control target unless the options name another, or
  // a session to open.
  const GreetTarget& named = options.greet.target;
  if (!options.targetGiven && named.session == 0 && named.workspaceName.empty()) {
    options.greet.target.kind = static_cast<uint8_t>(TargetKind::Control);
  }
  const std::optional<Bytes> frame = greetFrame(options.greet);
  const Bytes call = callFrame(method, params, 1);
  if (!frame || call.empty()) return kUsage;
  std::optional<Connection> connection = connectTo(options);
  if (!connection || !connection->send(*frame)) return kUsage;
  Printer printer;
  printer.replicas = &connection->replicas;
  const Seen welcome = printUntil(*connection, printer, Seen::Welcome);
  if (welcome != Seen::Welcome) return exitFor(welcome, printer, *connection, "a Welcome");
  // A call sent while a person is asked would end the connection.
  if (const int waited = awaitConsent(*connection, printer); waited != kDone) return waited;
  if (!connection->send(call)) return kUsage;
  const Seen reply = printUntil(*connection, printer, Seen::Reply);
  if (reply != Seen::Reply) return exitFor(reply, printer, *connection, "the reply");
  return errorsOf(printer);
}

// Standard input a line at a time, read only when the script needs its next
// line: a program may drive the client as it goes, writing a request once it
// has read the reply to the one before. A last line without its line feed
// counts.
class StdinLines {
 public:
  // The next line; nothing at the end of input. `failed` tells a read error.
  std::optional<std::string> next() {
    for (;;) {
      const size_t end = input_.find('\n', at_);
      if (end != std::string::npos) {
        std::string line = input_.substr(at_, end - at_);
        at_ = end + 1;
        ++number_;
        return line;
      }
      if (ended_) {
        if (at_ >= input_.size()) return std::nullopt;
        std::string line = input_.substr(at_);
        at_ = input_.size();
        ++number_;
        return line;
      }
      input_.erase(0, at_);
      at_ = 0;
      char chunk[65536];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        ended_ = true;
        continue;
      }
      input_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool failed = false;
  // The number of the line next() gave last, counted from 1.
  uint64_t number() const { return number_; }

 private:
  std::string input_;
  size_t at_ = 0;
  bool ended_ = false;
  uint64_t number_ = 0;
};

// The bytes of a file, or none.
std::optional<Bytes> fileBytes(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  Bytes bytes;
  uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return bytes;
}

std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "N MIME FILE": announces FILE with paste.push under the request id
// "paste-K", sends its bytes in chunks once the host's PasteReady names the
// transfer, and waits for the reply. A reply before any PasteReady (a
// refusal) ends it too.
int pasteFile(Connection& connection, Printer& printer, std::string_view arguments, unsigned number) {
  const std::size_t first = arguments.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : arguments.find(' ', first + 1);
  const std::optional<uint64_t> pane =
      first == std::string_view::npos ? std::nullopt : parseNumber(arguments.substr(0, first), UINT32_MAX);
  if (!pane || second == std::string_view::npos || second + 1 >= arguments.size()) {
    std::fprintf(stderr, "host-client: not a line \"@paste N MIME FILE\": @paste %.*s\n",
                 static_cast<int>(arguments.size()), arguments.data());
    return kUsage;
  }
  const std::string_view mime = arguments.substr(first + 1, second - first - 1);
  const std::string path(arguments.substr(second + 1));
  const std::optional<Bytes> bytes = fileBytes(path);
  if (!bytes) {
    std::fprintf(stderr, "host-client: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return kUsage;
  }
  const Sha256Digest digest = sha256(*bytes);
  const std::string id = "paste-" + std::to_string(number);
  const std::string request = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"paste.push","params":{"pane":)" +
                              std::to_string(*pane) + R"(,"mime":)" + jsonText(mime) + R"(,"bytes":)" +
                              std::to_string(bytes->size()) + R"(,"sha256":")" + hexOf(digest) + R"("}})";
  Bytes call;
  if (!writeConnectionFrame(call, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(request.data()),
                            request.size()) ||
      !connection.send(call)) {
    return kUsage;
  }
  bool sent = false;
  connection.startWait();
  for (;;) {
    FrameHeader header;
    Bytes payload;
    const Connection::Next next = connection.next(header, payload);
    if (next == Connection::Next::Timeout) return exitFor(Seen::TimedOut, printer, connection, "the paste's reply");
    if (next != Connection::Next::Frame) return exitFor(Seen::Closed, printer, connection, "the paste's reply");
    const Seen seen = printer.print(header, payload);
    if (seen == Seen::Farewell) return exitFor(seen, printer, connection, "");
    if (seen == Seen::Reply) return kDone;
    if (seen != Seen::PasteReady || sent || printer.pasteRequest != id) continue;
    // The bytes, in chunks of at most 65486 bytes under the named transfer.
    constexpr std::size_t kPiece = 65486;
    uint32_t sequence = 0;
    for (std::size_t at = 0; at < bytes->size(); at += kPiece) {
      const std::size_t length = std::min(kPiece, bytes->size() - at);
      BulkChunk chunk{.transferId = printer.pasteTransfer,
                      .sequence = sequence++,
                      .final = at + length == bytes->size(),
                      .data = std::span<const uint8_t>(*bytes).subspan(at, length),
                      .digest = digest};
      Bytes chunkPayload;
      encodeBulkChunk(chunkPayload, chunk);
      Bytes frame;
      if (!writeConnectionFrame(frame, kind(FrameKind::BulkChunk), chunkPayload.data(), chunkPayload.size()) ||
          !connection.send(frame)) {
        return kUsage;
      }
    }
    sent = true;
    connection.startWait();
  }
}

// Reads on, printing what arrives, until binding N's replica holds a
// checkpoint and `holds` (when given) is true of it; false (said why, naming
// `what`) when that did not come before the wait's deadline, which the
// caller has set when `waitStarted`.
bool awaitReplica(Connection& connection, Printer& printer, uint32_t binding,
                  const std::function<bool(PaneReplica&)>& holds = {}, const std::string& what = "a checkpoint",
                  bool waitStarted = false) {
  if (!waitStarted) connection.startWait();
  FrameHeader header;
  Bytes payload;
  for (;;) {
    PaneReplica* pane = connection.replicas.find(binding);
    if (pane != nullptr && pane->held && (!holds || holds(*pane))) return true;
    // Released while waiting: the caller says so.
    if (printer.released(binding)) return true;
    const Connection::Next next = connection.next(header, payload);
    if (next != Connection::Next::Frame) {
      std::fprintf(stderr, "host-client: %s of pane binding %u did not come\n", what.c_str(), binding);
      return false;
    }
    if (printer.print(header, payload) == Seen::Farewell || !sendOwed(connection, printer)) return false;
  }
}

// "@until-screen MS N TEXT" and "@until-history MS N TEXT": print what
// arrives until the replica of pane binding N, as "@screen N" or
// "@history N" prints it, holds TEXT; not within MS ms ends the run. None
// when the line is neither, else the status.
std::optional<int> untilScreenLine(Connection& connection, Printer& printer, std::string_view line) {
  static constexpr std::string_view kWords[] = {"@until-screen ", "@until-history "};
  const auto word =
      std::find_if(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return line.starts_with(w); });
  if (word == std::end(kWords)) return std::nullopt;
  const bool history = *word == kWords[1];
  const std::string_view rest = line.substr(word->size());
  const std::size_t first = rest.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
  const std::optional<uint64_t> ms =
      first == std::string_view::npos ? std::nullopt : parseNumber(rest.substr(0, first), 600000);
  const std::optional<uint64_t> binding = second == std::string_view::npos
                                              ? std::nullopt
                                              : parseNumber(rest.substr(first + 1, second - first - 1), UINT32_MAX);
  if (!ms || !binding || *binding == 0 || second + 1 >= rest.size()) {
    std::fprintf(stderr, "host-client: not a line \"%sMS N TEXT\" of at most 600000 ms: %.*s\n",
                 std::string(*word).c_str(), static_cast<int>(line.size()), line.data());
    return kUsage;
  }
  const std::string text(rest.substr(second + 1));
  const auto id = static_cast<uint32_t>(*binding);
  connection.waitFor(std::chrono::milliseconds(*ms));
  const auto shows = [&](PaneReplica&) {
    const std::string shown = history ? connection.replicas.historyLine(id) : connection.replicas.screenLine(id);
    return shown.find(text) != std::string::npos;
  };
  const std::string what = (history ? "a history showing " : "a screen showing ") + text;
  if (!awaitReplica(connection, printer, id, shows, what, true)) return kNoAnswer;
  if (printer.released(id)) {
    std::fprintf(stderr, "host-client: pane binding %u was released before it showed %s\n", id, text.c_str());
    return kNoAnswer;
  }
  return kDone;
}

// The script lines about the pane replicas: "@screen N", "@marks N",
// "@history N", "@stats N", "@viewport N ROWS COLS [PW PH [PW2 PH2]]", "@resync N", "@pause MS" and
// "@acks on|off". None when the line is none of them, else the status.
std::optional<int> replicaLine(Connection& connection, Printer& printer, std::string_view line) {
  static constexpr std::string_view kWords[] = {"@screen ", "@marks ", "@history ", "@stats ",
                                                "@viewport ", "@resync ", "@pause ", "@acks "};
  const auto word =
      std::find_if(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return line.starts_with(w); });
  if (word == std::end(kWords)) return std::nullopt;
  std::vector<std::string_view> arguments;
  for (std::string_view rest = line.substr(word->size()); !rest.empty();) {
    const std::size_t space = rest.find(' ');
    arguments.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  const auto bad = [&] {
    std::fprintf(stderr, "host-client: not a line %s with its values: %.*s\n", std::string(*word).c_str(),
                 static_cast<int>(line.size()), line.data());
    return kUsage;
  };
  if (*word == "@acks ") {
    if (arguments.size() != 1 || (arguments[0] != "on" && arguments[0] != "off")) return bad();
    if (arguments[0] == "off") {
      connection.replicas.acknowledging = false;
      return kDone;
    }
    // At once, so that whatever the script sends next reaches the host
    // behind the Ack.
    connection.replicas.acknowledgeAll();
    connection.flushReplies();
    return kDone;
  }
  std::vector<uint64_t> numbers;
  for (const std::string_view argument : arguments) {
    const std::optional<uint64_t> n = parseNumber(argument, UINT32_MAX);
    if (!n) return bad();
    numbers.push_back(*n);
  }
  if (*word == "@pause ") {
    if (numbers.size() != 1 || numbers[0] > 600000) return bad();
    // Reads nothing meanwhile, as a client that stopped reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(numbers[0]));
    return kDone;
  }
  const bool viewport = *word == "@viewport ";
  // A viewport: the binding, its rows and columns, then optionally the
  // pixel size of the pane area and a second pixel size.
  const bool counted = viewport ? numbers.size() == 3 || numbers.size() == 5 || numbers.size() == 7 : numbers.size() == 1;
  if (!counted || numbers[0] == 0) return bad();
  const auto binding = static_cast<uint32_t>(numbers[0]);
  if (viewport) {
    if (std::any_of(numbers.begin() + 1, numbers.end(), [](uint64_t n) { return n > UINT16_MAX; })) return bad();
    Bytes payload;
    ByteWriter writer{payload};
    for (std::size_t i = 1; i < 9; ++i) writer.putU16(i < numbers.size() ? static_cast<uint16_t>(numbers[i]) : 0);
    Bytes frame;
    if (!writeFrame(frame, kind(FrameKind::Viewport), binding, payload.data(), payload.size()) ||
        !connection.send(frame)) {
      return kUsage;
    }
    return kDone;
  }
  const auto releasedNote = [&] {
    if (!printer.released(binding)) return false;
    std::fprintf(stderr, "host-client: pane binding %u was released; %.*s skipped\n", binding,
                 static_cast<int>(word->size() - 1), word->data());
    return true;
  };
  if (releasedNote()) return kDone;
  if (*word == "@resync ") {
    const PaneReplica* pane = connection.replicas.find(binding);
    const uint64_t before = pane != nullptr ? pane->checkpoints : 0;
    connection.replicas.requestResync(binding, 0);
    connection.flushReplies();
    const auto fresh = [&](PaneReplica& replica) { return replica.checkpoints > before; };
    if (!awaitReplica(connection, printer, binding, fresh, "the fresh checkpoint")) return kNoAnswer;
    (void)releasedNote();
    return kDone;
  }
  if (*word != "@stats " && !awaitReplica(connection, printer, binding)) return kNoAnswer;
  if (releasedNote()) return kDone;
  const std::string text = *word == "@screen "    ? connection.replicas.screenLine(binding)
                           : *word == "@marks "   ? connection.replicas.marksLine(binding)
                           : *word == "@history " ? connection.replicas.historyLine(binding)
                                                  : connection.replicas.statsLine(binding);
  if (text.empty()) {
    std::fprintf(stderr, "host-client: no replica of pane binding %u\n", binding);
    return kNoAnswer;
  }
  std::printf("%s\n", text.c_str());
  return kDone;
}

// "@palettes FG BG": a Facts frame that repeats the Greet's display facts
// and carries the app's two palettes, each the built-in colours with the
// default foreground FG and background BG (RRGGBB, hexadecimal), as an app
// sends when its theme changes. None when the line is not one, else the
// status.
std::optional<int> palettesLine(Connection& connection, const Greet& greet, std::string_view line) {
  constexpr std::string_view kWord = "@palettes ";
  if (!line.starts_with(kWord)) return std::nullopt;
  const std::string_view rest = line.substr(kWord.size());
  const std::size_t space = rest.find(' ');
  const auto colour = [](std::string_view text) -> std::optional<RgbColour> {
    const std::optional<Bytes> bytes = text.size() == 6 ? parseHex(text) : std::nullopt;
    if (!bytes || bytes->size() != 3) return std::nullopt;
    // An 8-bit level v is held as v * 257.
    return RgbColour{static_cast<uint16_t>((*bytes)[0] * 257), static_cast<uint16_t>((*bytes)[1] * 257),
                     static_cast<uint16_t>((*bytes)[2] * 257)};
  };
  const std::optional<RgbColour> foreground =
      space == std::string_view::npos ? std::nullopt : colour(rest.substr(0, space));
  const std::optional<RgbColour> background =
      space == std::string_view::npos ? std::nullopt : colour(rest.substr(space + 1));
  if (!foreground || !background) {
    std::fprintf(stderr, "host-client: not a line \"@palettes RRGGBB RRGGBB\": %.*s\n", static_cast<int>(line.size()),
                 line.data());
    return kUsage;
  }
  FactsBlock block;
  block.display = greet.facts;
  block.hasPalettes = 1;
  for (ColourSet& palette : block.palettes) {
    palette = builtInColourSet();
    palette.dynamicColours.foreground = *foreground;
    palette.dynamicColours.background = *background;
  }
  const std::optional<Bytes> payload = encodeFacts(block);
  Bytes frame;
  if (!payload || !writeConnectionFrame(frame, kind(FrameKind::Facts), payload->data(), payload->size()) ||
      !connection.send(frame)) {
    return kUsage;
  }
  return kDone;
}

// The request with each "{pane N}" replaced by the host-wide number of the
// pane bound as N, which a structure record lists: a script splits or
// closes its own pane without knowing the host's other panes. Waits for the
// binding and the record as for an answer; none when that wait failed, with
// its exit status in `status`.
std::optional<std::string> withPaneNumbers(Connection& connection, Printer& printer, std::string_view request,
                                           int& status) {
  static constexpr std::string_view kOpen = "{pane ";
  std::string expanded;
  bool waiting = false;
  for (std::size_t at = 0;;) {
    const std::size_t open = request.find(kOpen, at);
    if (open == std::string_view::npos) return expanded.append(request.substr(at));
    const std::size_t close = request.find('}', open);
    const std::optional<uint64_t> binding =
        close == std::string_view::npos
            ? std::nullopt
            : parseNumber(request.substr(open + kOpen.size(), close - open - kOpen.size()), UINT32_MAX);
    if (!binding || *binding == 0) {
      std::fprintf(stderr, "host-client: not \"{pane N}\" with a pane binding N: %.*s\n",
                   static_cast<int>(request.size()), request.data());
      status = kUsage;
      return std::nullopt;
    }
    std::optional<uint32_t> number;
    while (!(number = printer.hostPaneOf(static_cast<uint32_t>(*binding)))) {
      if (!waiting) connection.startWait();
      waiting = true;
      printer.watchedNew = false;
      const Seen seen = printUntil(connection, printer, Seen::Watched, true);
      if (seen == Seen::Watched) continue;
      const std::string wanted = "structure record listing the pane bound as " + std::to_string(*binding);
      status = exitFor(seen, printer, connection, wanted.c_str());
      return std::nullopt;
    }
    expanded.append(request.substr(at, open - at)).append(std::to_string(*number));
    at = close + 1;
  }
}

// Greets, then sends each line as one Call and waits for its reply before
// the next.
// Sends Farewell 0 and waits for the host to close the connection.
int sayGoodbye(Connection& connection, Printer& printer) {
  Bytes payload;
  encodeFarewell(payload, Farewell{codeOf(FarewellCode::Ended), {}, std::nullopt});
  Bytes frame;
  if (!writeConnectionFrame(frame, kind(FrameKind::Farewell), payload.data(), payload.size()) ||
      !connection.send(frame)) {
    return kUsage;
  }
  (void)printUntil(connection, printer, Seen::Closed);
  return errorsOf(printer);
}

int runScript(const Options& options) {
  const std::optional<Bytes> frame = greetFrame(options.greet);
  if (!frame) return kUsage;
  std::optional<Connection> connection = connectTo(options);
  if (!connection || !connection->send(*frame)) return kUsage;
  Printer printer;
  printer.replicas = &connection->replicas;
  printer.follower.enabled = true;
  printer.follower.view = options.view;
  printer.follower.replicas = &connection->replicas;
  const Seen welcome = printUntil(*connection, printer, Seen::Welcome);
  if (welcome != Seen::Welcome) return exitFor(welcome, printer, *connection, "a Welcome");
  // A call sent before a person consents would be refused and end the
  // connection: the script starts once the attachment is admitted.
  if (const int waited = awaitConsent(*connection, printer); waited != kDone) return waited;
  // The answers' own call ids, clear of the ids a script's lines use.
  uint64_t answerNumber = 1'000'000'000;
  unsigned pastes = 0;
  StdinLines lines;
  for (std::optional<std::string> next = lines.next(); next; next = lines.next()) {
    const std::string& line = *next;
    if (const std::optional<int> status = replicaLine(*connection, printer, line)) {
      if (*status != kDone) return *status;
      continue;
    }
    if (const std::optional<int> status = untilScreenLine(*connection, printer, line)) {
      if (*status != kDone) return *status;
      continue;
    }
    // "@keep N FILE": the replica of pane binding N as the snapshot stream
    // an app keeps in its resume record, written to FILE (absolute, in a
    // directory only its owner may open).
    if (line.starts_with("@keep ")) {
      const std::string_view rest = std::string_view(line).substr(6);
      const std::size_t space = rest.find(' ');
      const std::optional<uint64_t> binding =
          space == std::string_view::npos ? std::nullopt : parseNumber(rest.substr(0, space), UINT32_MAX);
      if (!binding || *binding == 0 || space + 1 >= rest.size()) {
        std::fprintf(stderr, "host-client: not a line \"@keep N FILE\": %s\n", line.c_str());
        return kUsage;
      }
      const auto id = static_cast<uint32_t>(*binding);
      if (!awaitReplica(*connection, printer, id)) return kNoAnswer;
      const Bytes kept = connection->replicas.find(id)->stream();
      if (writeSealedFile(rest.substr(space + 1), kept.data(), kept.size()) == kSealedWriteFailed) {
        std::fprintf(stderr, "host-client: cannot write %s\n", std::string(rest.substr(space + 1)).c_str());
        return kUsage;
      }
      std::printf("kept %u generation=%llu\n", id,
                  static_cast<unsigned long long>(connection->replicas.find(id)->generation));
      continue;
    }
    if (const std::optional<int> status = palettesLine(*connection, options.greet, line)) {
      if (*status != kDone) return *status;
      continue;
    }
    // "@text N TEXT": TEXT, C-escaped, as typed text to pane binding N.
    if (line.starts_with("@text ")) {
      const std::string_view rest = std::string_view(line).substr(6);
      const std::size_t space = rest.find(' ');
      const std::optional<uint64_t> binding =
          space == std::string_view::npos ? std::nullopt : parseNumber(rest.substr(0, space), UINT32_MAX);
      const std::optional<std::string> text =
          binding ? unescapeText(rest.substr(space + 1)) : std::nullopt;
      const std::optional<Bytes> input =
          text ? textInputFrame(static_cast<uint32_t>(*binding), *text) : std::nullopt;
      if (!input) {
        std::fprintf(stderr, "host-client: not a line \"@text N TEXT\" with C escapes: %s\n", line.c_str());
        return kUsage;
      }
      if (!connection->send(*input)) return kUsage;
      continue;
    }
    // "@bye": an ordinary goodbye ends the script.
    if (line == "@bye") return sayGoodbye(*connection, printer);
    // "@paste N MIME FILE": FILE pasted into pane binding N.
    if (line.starts_with("@paste ")) {
      const int status = pasteFile(*connection, printer, std::string_view(line).substr(7), ++pastes);
      if (status != kDone) return status;
      continue;
    }
    // "@wait MS": prints what arrives for MS milliseconds.
    if (line.starts_with("@wait ")) {
      const std::optional<uint64_t> ms = parseNumber(std::string_view(line).substr(6), 600000);
      if (!ms) {
        std::fprintf(stderr, "host-client: not a line \"@wait MS\" of at most 600000 ms: %s\n", line.c_str());
        return kUsage;
      }
      connection->waitFor(std::chrono::milliseconds(*ms));
      const Seen seen = printUntil(*connection, printer, Seen::Farewell, true);
      if (seen == Seen::Farewell) return exitFor(seen, printer, *connection, "");
      if (seen == Seen::Closed) return exitFor(seen, printer, *connection, "the end of a wait");
      if (connection->pastRunDeadline()) return exitFor(seen, printer, *connection, "the end of a wait");
      continue;
    }
    // "@until MS FILE": prints what arrives until FILE exists, at most MS
    // milliseconds (a test's own program in a pane says it is done by
    // making a file; the client stays to serve it until then).
    if (line.starts_with("@until ")) {
      const std::string_view rest = std::string_view(line).substr(7);
      const std::size_t space = rest.find(' ');
      const std::optional<uint64_t> ms =
          space == std::string_view::npos ? std::nullopt : parseNumber(rest.substr(0, space), 600000);
      if (!ms || space + 1 >= rest.size()) {
        std::fprintf(stderr, "host-client: not a line \"@until MS FILE\" of at most 600000 ms: %s\n", line.c_str());
        return kUsage;
      }
      const std::string file(rest.substr(space + 1));
      const Clock::time_point until = Clock::now() + std::chrono::milliseconds(*ms);
      while (::access(file.c_str(), F_OK) != 0) {
        const Clock::time_point now = Clock::now();
        if (now >= until || connection->pastRunDeadline()) {
          std::fprintf(stderr, "host-client: %s did not appear within %llu ms\n", file.c_str(),
                       static_cast<unsigned long long>(*ms));
          return kNoAnswer;
        }
        // Looked for again at least every 20 ms, frames printed meanwhile.
        connection->waitFor(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(20)));
        const Seen seen = printUntil(*connection, printer, Seen::Farewell, true);
        if (seen == Seen::Farewell) return exitFor(seen, printer, *connection, "");
        if (seen == Seen::Closed) return exitFor(seen, printer, *connection, "the end of a wait");
      }
      continue;
    }
    // "@until-line MS TEXT": prints what arrives until a structure, metadata,
    // pane-bound, pointer, request or receipt line holding TEXT has come
    // since the last request was sent, for at most MS milliseconds. Each
    // line matches once.
    if (line.starts_with("@until-line ")) {
      const std::string_view rest = std::string_view(line).substr(12);
      const std::size_t space = rest.find(' ');
      const std::optional<uint64_t> ms =
          space == std::string_view::npos ? std::nullopt : parseNumber(rest.substr(0, space), 600000);
      if (!ms || space + 1 >= rest.size()) {
        std::fprintf(stderr, "host-client: not a line \"@until-line MS TEXT\" of at most 600000 ms: %s\n", line.c_str());
        return kUsage;
      }
      const std::string text(rest.substr(space + 1));
      connection->waitFor(std::chrono::milliseconds(*ms));
      for (;;) {
        const auto match = std::find_if(printer.watched.begin(), printer.watched.end(),
                                        [&](const std::string& seen) { return seen.find(text) != std::string::npos; });
        if (match != printer.watched.end()) {
          printer.watched.erase(match);
          break;
        }
        printer.watchedNew = false;
        const Seen seen = printUntil(*connection, printer, Seen::Watched, true);
        if (seen == Seen::Watched) continue;
        if (seen == Seen::TimedOut) {
          std::fprintf(stderr, "host-client: no line with %s within %llu ms\n", text.c_str(),
                       static_cast<unsigned long long>(*ms));
          return kNoAnswer;
        }
        return exitFor(seen, printer, *connection, "a watched line");
      }
      continue;
    }
    // "@answer DECISION MS": answers the oldest question not answered yet,
    // waiting up to MS milliseconds for one to come.
    if (line.starts_with("@answer ")) {
      const std::string_view rest = std::string_view(line).substr(8);
      const std::size_t space = rest.find(' ');
      const std::string_view decision = rest.substr(0, space);
      const std::optional<uint64_t> ms =
          space == std::string_view::npos ? std::nullopt : parseNumber(rest.substr(space + 1), 600000);
      if (!ms || (decision != "deny" && decision != "once" && decision != "session" && decision != "always")) {
        std::fprintf(stderr, "host-client: not a line \"@answer deny|once|session|always MS\": %s\n", line.c_str());
        return kUsage;
      }
      if (printer.questions.empty()) {
        connection->waitFor(std::chrono::milliseconds(*ms));
        const Seen seen = printUntil(*connection, printer, Seen::Question, true);
        if (seen != Seen::Question) return exitFor(seen, printer, *connection, "a question");
      }
      const Printer::Question question = printer.questions.front();
      printer.questions.erase(printer.questions.begin());
      const std::string params = "{\"request\":" + std::to_string(question.number) + ",\"kind\":\"" + question.kind +
                                 "\",\"decision\":\"" + std::string(decision) + "\"}";
      const Bytes call = callFrame("consent.respond", params, ++answerNumber);
      if (call.empty() || !connection->send(call)) return kUsage;
      const Seen seen = printUntil(*connection, printer, Seen::Reply);
      if (seen != Seen::Reply) return exitFor(seen, printer, *connection, "the answer's reply");
      continue;
    }
    // "@send REQUEST": the request, its reply left to a later wait.
    const bool waits = !line.starts_with("@send ");
    int status = kDone;
    const std::optional<std::string> request =
        withPaneNumbers(*connection, printer, waits ? std::string_view(line) : std::string_view(line).substr(6), status);
    if (!request) return status;
    printer.watched.clear();
    Bytes call;
    if (!writeConnectionFrame(call, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(request->data()),
                              request->size()) ||
        !connection->send(call)) {
      return kUsage;
    }
    if (!waits) continue;
    // Any reply ends the wait; the line that waited is named, so that one
    // reading the output knows which request went unanswered.
    const Seen seen = printUntil(*connection, printer, Seen::Reply);
    if (seen != Seen::Reply) {
      return exitFor(seen, printer, *connection, ("a reply to line " + std::to_string(lines.number())).c_str());
    }
  }
  if (lines.failed) return kUsage;
  return errorsOf(printer);
}

int runFlood(Options options, uint64_t count, std::size_t pad, uint64_t readAfterMs) {
  options.greet.target.kind = static_cast<uint8_t>(TargetKind::Control);
  const std::optional<Bytes> frame = greetFrame(options.greet);
  if (!frame) return kUsage;
  std::optional<Connection> connection = connectTo(options);
  if (!connection || !connection->send(*frame)) return kUsage;
  for (uint64_t i = 1; i <= count; ++i) {
    // A host that drops the flooder shuts its reading down, which ends the
    // flood at once; one busy with other clients may pause reading for a
    // while, up to the wait for an answer.
    const Bytes call = callFrame("host.ping", "", i, pad);
    if (connection->sendPatiently(call, connection->waitLength()) != Connection::Sent::All) break;
  }
  // A client that turns to reading late, as one busy elsewhere would.
  std::this_thread::sleep_for(std::chrono::milliseconds(readAfterMs));
  connection->startWait();
  FrameHeader header;
  Bytes payload;
  std::optional<std::pair<FrameHeader, Bytes>> last;
  while (connection->next(header, payload) == Connection::Next::Frame) last.emplace(header, payload);
  if (!last) return kUsage;
  Printer printer;
  return printer.print(last->first, last->second) == Seen::Farewell ? kFarewell : kDone;
}

int runRaw(const Options& options, const Bytes& bytes) {
  std::optional<Connection> connection = connectTo(options);
  if (!connection || !connection->send(bytes)) return kUsage;
  Printer printer;
  printer.replicas = &connection->replicas;
  const Seen seen = printUntil(*connection, printer, Seen::Other);
  return seen == Seen::Farewell ? exitFor(seen, printer, *connection, "") : kDone;
}

// A usage error names what was wrong before the usage.
int usage(const std::string& what = {}) {
  if (!what.empty()) std::fprintf(stderr, "host-client: %s\n", what.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Options options;
  options.greet = defaultGreet();
  // A test on a busy machine runs a person's script as it is written, with
  // its own wait for each answer.
  if (const char* wait = std::getenv("HOST_CLIENT_TIMEOUT_MS")) {
    const std::optional<uint64_t> ms = parseNumber(wait, 3'600'000);
    if (!ms) return usage("HOST_CLIENT_TIMEOUT_MS takes milliseconds up to 3600000, not \"" + std::string(wait) + "\"");
    options.timeoutMs = static_cast<int>(*ms);
  }
  std::string quicAddress;
  std::string quicPin;
  Bytes quicToken;
  std::string quicResume;
  std::string quicSource;
  Bytes quicDatagram;
  bool quicForge = false;
  uint64_t quicIdle = 30000;
  size_t at = 0;
  while (at < args.size() && args[at].starts_with("--")) {
    const std::string_view option = args[at];
    if (option == "--help") {
      std::fputs(kUsageText, stdout);
      return kDone;
    }
    if (option == "--quic-forge-proof") {
      quicForge = true;
      ++at;
      continue;
    }
    if (option == "--connect-ms") {
      options.timeConnect = true;
      ++at;
      continue;
    }
    if (at + 1 >= args.size()) return usage(std::string(option) + " wants a value");
    const std::string_view value = args[at + 1];
    if (option == "--socket") {
      options.socketPath = std::string(value);
    } else if (option == "--quic") {
      quicAddress = std::string(value);
    } else if (option == "--quic-cert-sha256") {
      quicPin = std::string(value);
    } else if (option == "--quic-token") {
      const std::optional<Bytes> token = parseHex(value);
      if (!token || token->empty() || token->size() > 64) return usage("--quic-token takes 1 to 64 bytes in hex");
      quicToken = *token;
    } else if (option == "--quic-resume") {
      quicResume = std::string(value);
    } else if (option == "--quic-source") {
      quicSource = std::string(value);
    } else if (option == "--quic-datagram") {
      const std::optional<Bytes> bytes = parseHex(value);
      if (!bytes || bytes->empty() || bytes->size() > 1200) return usage("--quic-datagram takes 1 to 1200 bytes in hex");
      quicDatagram = *bytes;
    } else if (option == "--quic-idle") {
      const std::optional<uint64_t> ms = parseNumber(value, 3'600'000);
      if (!ms || *ms == 0) return usage("--quic-idle takes milliseconds up to 3600000");
      quicIdle = *ms;
    } else if (option == "--save-welcome") {
      welcomeSaving().path = std::string(value);
    } else if (option == "--resume-blob") {
      if (!greetFromResumeBlob(std::string(value), options.greet)) {
        return usage("cannot read a resume blob from " + std::string(value));
      }
      options.comesBack = true;
    } else if (option == "--via-attach" && !value.empty()) {
      options.viaAttach = std::string(value);
      // Through the host's own executable it speaks as the person's app,
      // which names no agent.
      options.greet.target.clientName.clear();
    } else if (option == "--clipboard") {
      const std::size_t equals = value.find('=');
      const std::optional<std::string> text =
          equals == std::string_view::npos ? std::nullopt : unescapeText(value.substr(equals + 1));
      if (equals == 0 || !text) return usage("--clipboard takes TYPE=TEXT with a C-escaped TEXT");
      clipboardServer.items.emplace_back(std::string(value.substr(0, equals)), *text);
    } else if (option == "--clipboard-status") {
      const std::optional<uint64_t> status = parseNumber(value, 3);
      if (!status || *status == 0) return usage("--clipboard-status takes 1, 2 or 3");
      clipboardServer.status = static_cast<uint8_t>(*status);
    } else if (option == "--timeout" || option == "--deadline") {
      const std::optional<uint64_t> ms = parseNumber(value, 3'600'000);
      if (!ms) return usage(std::string(option) + " takes milliseconds up to 3600000, not \"" + std::string(value) + "\"");
      (option == "--timeout" ? options.timeoutMs : options.deadlineMs) = static_cast<int>(*ms);
    } else {
      return usage("no option " + std::string(option));
    }
    at += 2;
  }
  if (at >= args.size()) return usage("no command given");
  const std::string_view command = args[at];
  if (!quicAddress.empty()) {
    QuicRelayOptions quic;
    if (!parseQuicAddress(quicAddress, quic.host, quic.port)) return usage("--quic takes HOST:PORT");
    if (quicPin.size() != 64) return usage("--quic wants --quic-cert-sha256 with 64 hex digits");
    quic.certificateSha256 = quicPin;
    quic.idleMs = quicIdle;
    quic.sourceHost = quicSource;
    quic.datagramAfterWelcome = quicDatagram;
    quic.forgeProof = quicForge;
    quic.handshakeTimeoutMs = options.timeoutMs;
    if (command != "quic-stall") {
      if (quicToken.empty() == quicResume.empty()) return usage("--quic wants one of --quic-token and --quic-resume");
      quic.token = quicToken;
      quic.resumeFile = quicResume;
      if (!quicResume.empty()) {
        const std::optional<SavedWelcome> saved = readSavedWelcome(quicResume);
        if (!saved) return usage("cannot read a saved Welcome from " + quicResume);
        // The resumed client is the one that was welcomed; the proof stands
        // for the resume key.
        options.greet.clientIdentity = saved->client;
        options.greet.resume = GreetResume{saved->attachment, std::nullopt, {}};
      }
    }
    // Over QUIC it speaks as the person's app, which names no agent.
    options.greet.target.clientName.clear();
    options.quic = quic;
  }
  welcomeSaving().clientIdentity = options.greet.clientIdentity;
  if (command == "quic-stall") {
    if (!options.quic || (args.size() != at + 3 && args.size() != at + 4)) {
      return usage("quic-stall takes N and handshake|hello, with --quic");
    }
    const std::optional<uint64_t> count = parseNumber(args[at + 1], 64);
    const std::string_view stage = args[at + 2];
    if (!count || *count == 0 || (stage != "handshake" && stage != "hello")) {
      return usage("quic-stall takes N (1 to 64) and handshake|hello");
    }
    std::optional<QuicStallRenewal> renewal;
    if (args.size() == at + 4) {
      const std::string_view range = args[at + 3];
      const std::size_t dash = range.find('-');
      const std::optional<uint64_t> minimum =
          dash == std::string_view::npos ? std::nullopt : parseNumber(range.substr(0, dash), 3'600'000);
      const std::optional<uint64_t> maximum =
          dash == std::string_view::npos ? std::nullopt : parseNumber(range.substr(dash + 1), 3'600'000);
      if (!minimum || !maximum || *minimum == 0 || *maximum < *minimum) {
        return usage("quic-stall's renewal is MIN-MAX milliseconds, 1 to 3600000, MIN not above MAX");
      }
      renewal = QuicStallRenewal{*minimum, *maximum};
    }
    return runQuicStall(*options.quic, *count, stage == "hello", renewal);
  }
  std::vector<std::string_view> rest(args.begin() + static_cast<long>(at) + 1, args.end());
  // What is left once the options are taken: more than the command wants.
  const auto extra = [&](std::size_t wanted) {
    return usage(options.problem.empty() ? std::string(command) + " takes " + std::to_string(wanted) +
                                               " argument" + (wanted == 1 ? "" : "s") + " besides its options"
                                         : options.problem);
  };

  if (command == "frames") return rest.empty() ? decodeStdin() : extra(0);
  if (command == "greet-bytes" || command == "greet") {
    if (!parseGreetOptions(rest, options, command == "greet") || !rest.empty()) return extra(0);
    if (command == "greet") return runGreet(options);
    const std::optional<Bytes> frame = greetFrame(options.greet);
    if (!frame) return usage("that Greet cannot be encoded");
    return std::fwrite(frame->data(), 1, frame->size(), stdout) == frame->size() ? kDone : kUsage;
  }
  if (command == "input") {
    if (!parseGreetOptions(rest, options, false) || rest.size() != 1) return extra(1);
    return runInput(options, rest[0]);
  }
  if (command == "script") {
    if (!rest.empty() && rest[0] == "--no-view") {
      options.view = false;
      rest.erase(rest.begin());
    }
    if (!parseGreetOptions(rest, options, false) || !rest.empty()) return extra(0);
    return runScript(options);
  }
  if (command == "call") {
    if (!parseGreetOptions(rest, options, false) || rest.empty() || rest.size() > 2) {
      return usage(options.problem.empty() ? "call takes a method and at most one params object" : options.problem);
    }
    return runCall(options, rest[0], rest.size() == 2 ? rest[1] : std::string_view{});
  }
  if (command == "flood") {
    std::optional<uint64_t> pad = 0;
    if (rest.size() >= 2 && rest[0] == "--pad") {
      pad = parseNumber(rest[1], 60000);
      if (!pad) return usage("--pad takes a number of bytes up to 60000");
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    std::optional<uint64_t> readAfter = 0;
    if (rest.size() >= 2 && rest[0] == "--read-after") {
      readAfter = parseNumber(rest[1], 600000);
      if (!readAfter) return usage("--read-after takes milliseconds up to 600000");
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (!parseGreetOptions(rest, options, false) || rest.size() != 1) return extra(1);
    const std::optional<uint64_t> count = parseNumber(rest[0], 1'000'000);
    return count ? runFlood(options, *count, static_cast<std::size_t>(*pad), *readAfter)
                 : usage("flood takes a count of calls up to 1000000");
  }
  if (command == "raw") {
    const std::optional<Bytes> bytes = rest.size() == 1 ? parseHex(rest[0]) : std::nullopt;
    return bytes ? runRaw(options, *bytes) : usage("raw takes one text of hexadecimal bytes");
  }
  return usage("no command " + std::string(command));
}

}  // namespace
}  // namespace talvenrik

int main(int argc, char** argv) {
  // Line by line, so that a script watching the output of a client still
  // running sees each line as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int status = talvenrik::run(argc, argv);
  std::fflush(stdout);
  return status;
}
