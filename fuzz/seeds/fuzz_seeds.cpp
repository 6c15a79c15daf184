// fuzz-seeds: writes the seed inputs of the fuzz targets whose inputs are
// made with the host's own writers (resume records, workspace record
// files, the stores beside the socket, whole greetings and calls) into the
// targets' regressions folders, where the fuzzer starts from them and the
// test build replays them.
//
//   fuzz-seeds FUZZ_DIRECTORY

#include <xxhash.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/builtin_themes.h"
#include "core/byte_codec.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "daemon/access/consent_stores.h"
#include "daemon/access/store_files.h"
#include "daemon/events/event_journal.h"
#include "fuzz/build_mark.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/greet.h"
#include "resume/resume_record_file.h"
#include "resume/resume_record_input.h"
#include "rpc/operation_catalogue.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"
#include "workspace/layout_record.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Set once by main, absolute and without a trailing separator, before any seed function runs; the
// seed functions join their folder and file names to it.
fs::path gRoot;
// Once set it stays set, and main turns it into exit status 1.
bool gFailed = false;

// Reports and returns, so the remaining seeds are still written. A caller whose value is unusable
// after a failure has to leave or skip by itself.
void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz-seeds: %s\n", what.c_str());
  gFailed = true;
}

// The mode byte goes first because the target takes it off before reading the rest. A file that
// cannot be opened leaves the stream failed, so the one check after both writes covers the open as
// well. An older seed of the same name is replaced.
void save(std::string_view folder, std::string_view name, uint8_t mode, std::span<const uint8_t> bytes) {
  const fs::path path = gRoot / folder / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

void save(std::string_view folder, std::string_view name, uint8_t mode, std::string_view text) {
  save(folder, name, mode, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// A file that cannot be opened comes back as an empty string, the same as an empty file.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Resume records ----

Bytes snapshotOf(int32_t columns, int32_t rows, std::string_view output) {
  Terminal terminal;
  // Rows come first here, while snapshotOf takes columns first: snapshotOf(20, 4, ...) makes 4
  // rows of 20 columns.
  terminal.resize(rows, columns, false);
  const auto* data = reinterpret_cast<const uint8_t*>(output.data());
  auto left = static_cast<int32_t>(output.size());
  while (left > 0) {
    // One feed may take only part of the output, so the loop goes on from where it stopped. A
    // result of zero or less ends it, since it would otherwise never finish.
    const int32_t taken = Parser::feed(terminal, data, left);
    if (taken <= 0) break;
    data += taken;
    left -= taken;
  }
  TerminalSnapshot snapshot;
  Bytes out;
  SnapshotSummary summary;
  if (!snapshot.capture(terminal) || !snapshot.encodeFor(terminal, 5, out, summary)) fail("no snapshot");
  return out;
}

// What `resume-record write` reads: identities, one pane, its snapshot.
Bytes writeInput(uint64_t pane, uint8_t mode, const Bytes& snapshot) {
  Bytes out;
  ByteWriter writer{out};
  // These four identities are the same for every pane, {1, 0xC11E} to {4, 0xC11E}, which lets
  // resumeSeeds join panes of separate inputs under one set of identities.
  for (uint64_t i = 0; i < 4; ++i) writer.putU128({i + 1, 0xC11E});
  writer.putU128({pane, 0x5EED});
  writer.putU64(pane * 3);
  writer.putU8(mode);
  writer.putU64(10);
  writer.putU64(10 + pane);
  // The length precedes the bytes. An empty snapshot is written as length 0 with nothing after it,
  // which is how input-no-snapshot is made.
  writer.putU32(static_cast<uint32_t>(snapshot.size()));
  writer.putRaw(snapshot);
  return out;
}

// Runs the writer twice: the first pass has no output buffer and only counts the length, the
// second fills a buffer of exactly that length. Both passes must see the same record, or the count
// would not fit the bytes.
Bytes recordFile(const ResumeRecord& record) {
  ResumeRecordWriter sizing;
  // The largest 32-bit capacity keeps the counting pass from being stopped by a buffer size that
  // is not known yet.
  sizing.capacity = UINT32_MAX;
  writeResumeRecordFile(sizing, record);
  Bytes bytes(sizing.length);
  ResumeRecordWriter writing;
  writing.capacity = bytes.size();
  writing.output = bytes.data();
  writeResumeRecordFile(writing, record);
  if (sizing.failed || writing.failed) fail("a resume record was refused by its writer");
  return bytes;
}

// Saves each input for mode 1, then parses the same bytes into a record and gathers the panes into
// one record, which is saved for mode 0 as a file. The seeds of the two modes thus describe the
// same panes.
void resumeSeeds() {
  constexpr std::string_view kFolder = "resume_record_regressions";
  const Bytes plain = snapshotOf(20, 4, "plain text\r\n\x1b[1;31mred bold\x1b[m and \xe4\xb8\xad\xe6\x96\x87");
  const Bytes styled = snapshotOf(40, 8,
                                  "\x1b[?1049h\x1b]0;title\x07\x1b[3;5r\x1b[4mline\x1b[7m two\x1b[m\r\n"
                                  "\x1b]8;;https://example.test/\x1b\\link\x1b]8;;\x1b\\ e\xcc\x81 \xf0\x9f\x98\x80");
  const BudgetSettings limits;
  const Bytes inputs[] = {writeInput(1, 255, plain), writeInput(2, 1, styled), writeInput(3, 0, {})};
  // Parallel to inputs: the loop below pairs name and input by index.
  const char* names[] = {"input-plain-snapshot", "input-alternate-screen-and-link", "input-no-snapshot"};
  ResumeRecord whole;
  for (size_t i = 0; i < std::size(inputs); ++i) {
    save(kFolder, names[i], 1, inputs[i]);
    std::optional<ResumeRecord> record = resumeRecordFromInput(inputs[i], limits).record;
    if (!record) {
      fail(std::string("the resume input ") + names[i] + " is refused");
      continue;
    }
    if (i == 0) whole.identities = record->identities;
    // Each input describes one pane, so the front one is all there is to take. The queued items
    // further down index panes 0 and 1 of whole, so both have to be here by then.
    whole.panes.push_back(std::move(record->panes.front()));
  }
  // Saved before any value is queued; the later record-with-every-item is this same record with
  // five values added.
  save(kFolder, "record-three-panes", 0, recordFile(whole));

  // Every kind of queued input, for the first two panes.
  const auto item = [&](size_t pane, auto value) {
    ResumePaneValue& added = whole.values.emplace_back();
    added.paneIdentity = whole.panes[pane].paneIdentity;
    // The type of the argument decides the kind of item, which is why the calls below spell out
    // std::string and uint8_t{1} instead of passing a bare literal.
    added.value.value = std::move(value);
  };
  item(0, std::string("typed \xc3\xa9"));
  KeyRecord key;
  key.physicalKey = 0x04;
  key.keyModifiers = 2;
  key.text = {'A'};
  key.textLength = 1;
  key.unshiftedCodePoint = 'a';
  key.shiftedCodePoint = 'A';
  // A batch of two keys: one filled in, one left at its defaults.
  item(0, std::vector<KeyRecord>{key, KeyRecord{}});
  MouseRecord pointer;
  pointer.button = 1;
  pointer.row = 3;
  pointer.column = 7;
  item(1, std::vector<MouseRecord>{pointer});
  item(1, uint8_t{1});
  item(0, PastePieceValue{"pasted text", 0, 2});
  save(kFolder, "record-with-every-item", 0, recordFile(whole));
}

// ---- Workspace record files ----

LayoutSpec leaf(std::string title, std::string directory) {
  // Leaves isLeaf at its default; split is the one that clears it.
  LayoutSpec node;
  node.title = std::move(title);
  node.workingDirectory = std::move(directory);
  return node;
}

// The order of the children matters: panes are listed in layoutSeeds by walking the first child
// before the second.
LayoutSpec split(uint8_t axis, double ratio, LayoutSpec first, LayoutSpec second) {
  LayoutSpec node;
  node.isLeaf = 0;
  node.axis = axis;
  node.ratio = ratio;
  node.children = {std::move(first), std::move(second)};
  return node;
}

RecordedPaneInfo paneInfo(uint16_t columns, uint16_t rows, std::string label) {
  RecordedPaneInfo info;
  // Columns take the low 16 bits and rows the high 16: 80 by 24 gives 24 * 65536 + 80 = 1572944.
  // Rows are widened to 32 unsigned bits before the shift, so a large value cannot run into a sign
  // bit.
  info.size = columns | uint32_t{rows} << 16;
  info.label = std::move(label);
  info.sessionTags = {"build"};
  return info;
}

void layoutSeeds() {
  constexpr std::string_view kFolder = "layout_record_regressions";
  WorkspaceRecord work;
  work.name = "work";
  work.label = "the work";
  work.tags = {"one", "two"};
  work.workspaceID = 3;
  work.daemonInstances = {7, 9};
  work.recordedUnixSeconds = 1700000000;
  LayoutSpec remote = leaf("remote", "/home/user");
  remote.hasSshDestination = 1;
  remote.sshDestination = "user@host.example";
  PlanWindow first;
  // The first window holds four leaves: vim in one tab, then a, b and c in the other, where the
  // second child of the outer split is itself a split.
  first.tabs = {PlanTab{"editor", leaf("vim", "/src"), 0},
                PlanTab{"shells", split(0, 0.3, leaf("a", "/"), split(1, 0.5, leaf("b", "/tmp"), leaf("c", ""))), 2}};
  first.activeTab = 1;
  first.zoomedLeaf = 1;
  PlanWindow second;
  second.tabs = {PlanTab{"", remote, 0}};
  work.windows = {first, second};
  work.activeWindow = 1;
  // These lists run parallel to the layout, with empty entries holding a place: two windows, three
  // tabs counted across both windows, and five panes in leaf order (vim, a, b, c, remote). Adding
  // a window, tab or leaf above means adding an entry at the same position here.
  work.windowLabels = {"main", ""};
  work.tabLabels = {"ed", "", "far"};
  work.windowTags = {{"w"}, {}};
  work.tabTags = {{}, {"t1", "t2"}, {}};
  work.panes = {paneInfo(80, 24, "vim"), paneInfo(40, 24, ""), paneInfo(40, 12, "b"), paneInfo(40, 12, "c"),
                paneInfo(100, 30, "far")};
  // The small counterpart of work: one window, one tab, one leaf and so one pane, with no name,
  // labels or tags.
  WorkspaceRecord plain;
  plain.workspaceID = 4;
  PlanWindow only;
  only.tabs = {PlanTab{"t", leaf("", ""), 0}};
  plain.windows = {only};
  plain.panes = {paneInfo(80, 24, "")};

  const auto store = [&](std::string_view name, std::span<const WorkspaceRecord> records) {
    const Bytes bytes = encodeLayoutRecordFile(records);
    // Reading the bytes back catches a record the writer encodes but the reader refuses, which
    // would make a poor starting point for the fuzzer.
    if (readLayoutRecordFile(bytes).verdict != LayoutFileVerdict::Read) fail("a workspace record file does not read");
    // The target takes the file whole: no mode byte.
    std::ofstream out(gRoot / kFolder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  store("no-records", {});
  const WorkspaceRecord both[] = {work, plain};
  store("two-workspaces", both);
  store("one-leaf", {&plain, 1});
}

// ---- Configuration ----

void configSeeds(const fs::path& source) {
  constexpr std::string_view kFolder = "config_regressions";
  // Writes the text alone, without the leading mode byte that save would add.
  const auto store = [&](std::string_view name, std::string_view text) {
    std::ofstream out(gRoot / kFolder / name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  store("builtin-themes", builtinThemesText());
  store("test-config", fileText(source / "config" / "tests" / "data" / "config.toml"));
}

// ---- The stores beside the socket ----

void storeSeeds() {
  // The mode byte names the store: 0 for tokens, 1 for consent, 2 for grants, 3 for the management
  // history and 4 for the journal. Stores that are written through a path go to a scratch
  // directory first and are read back from there.
  constexpr std::string_view kFolder = "store_regressions";
  // The process number keeps two runs at the same time out of each other's files.
  const fs::path scratch = fs::temp_directory_path() / ("fuzz-seeds-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  // Replaces the directory's permissions, leaving group and others none, before any store is
  // written into it.
  fs::permissions(scratch, fs::perms::owner_all);
  const std::string fingerprint(64, 'a');
  // 63 characters and one more make 64, the same length as the first fingerprint, and both consist
  // of hexadecimal digits.
  const std::string other = std::string(63, 'b') + "c";

  const std::string tokens = (scratch / "tokens").string();
  const TokenStoreEntry entries[] = {{fingerprint, 0x1F, 0, "laptop agent"}, {other, 0x41, 1900000000, ""}};
  if (writeTokenStoreFile(tokens, entries) == StoreWrite::Failed) fail("no token store");
  // Hand-written lines surround the writer's text: a hash line before it, and after it a line
  // whose first field is 64 characters long but not hexadecimal.
  save(kFolder, "tokens-two", 0, "# tokens\n" + fileText(tokens) + "\n" + std::string(64, 'x') + " 1 nope label\n");

  const std::vector<std::string> principals = {"token:" + fingerprint, "token:" + other};
  save(kFolder, "consent-two", 1, consentFileText(principals));

  const std::string grantsPath = (scratch / "capability_grants").string();
  CapabilityGrants grants;
  grants[CapabilityKey{3, 1, "token:" + fingerprint}] = CapabilityGrant{kGrantLasting, 0};
  grants[CapabilityKey{5, 2, "token:" + other}] = CapabilityGrant{kGrantLasting, 0};
  if (!CapabilityGrantStore(grantsPath).write(grants)) fail("no grant store");
  save(kFolder, "grants-two", 2, fileText(grantsPath));

  ManagementMetadata history;
  // Has to come before the record calls below: they receive only history and no path, yet their
  // result is read from the .metadata file beside the tokens path given here.
  readManagementMetadata(history, tokens);
  if (!recordManagementActivity(history, "token:" + fingerprint, 1700000000, localOwnerActor(1000)) ||
      !recordManagementUse(history, "token:" + fingerprint, 1700000100, "agent \"quoted\" \\ name") ||
      !recordManagementUse(history, "consent", 1700000200, "x")) {
    fail("no management history");
  }
  save(kFolder, "history-two", 3, fileText(tokens + ".metadata"));

  AttentionInbox inbox;
  inbox.epoch = 77;
  AttentionEvent question;
  question.paneID = "0123456789abcdef0123456789abcdef";
  question.sessionID = 4;
  question.title = "Allow?";
  question.body = "The agent asks to run make.";
  question.statusID = "status-1";
  question.current = true;
  inbox.insert(question);
  // Copies the pane, session and body of the question, so the status identifier must be cleared
  // for this event to carry only a notification identifier.
  AttentionEvent notification = question;
  notification.statusID.clear();
  notification.notificationID = "n1";
  notification.occasion = 2;
  notification.title = "Build done";
  inbox.insert(notification);
  save(kFolder, "journal-two-events", 4, EventJournal::text(inbox));
  AttentionInbox empty;
  empty.epoch = 1;
  save(kFolder, "journal-empty", 4, EventJournal::text(empty));

  // With an error code the removal does not throw, and a leftover directory does not fail the run.
  // Every scratch file has been read by this point.
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

// ---- Connections: whole greetings and calls ----

Bytes frame(FrameKind kind, std::span<const uint8_t> payload) {
  Bytes out;
  if (!writeConnectionFrame(out, static_cast<uint8_t>(kind), payload.data(), payload.size())) fail("a frame too long");
  return out;
}

// Fills in a complete Greet, lets change alter it last so that its values win, then encodes and
// frames it. If the encoder refuses, the result is empty.
Bytes greeting(uint8_t targetKind, uint8_t clientKind, const std::function<void(Greet&)>& change = {}) {
  Greet greet;
  greet.version = "0.2.0";
  std::copy_n(fuzz::kBuildMark, fuzz::kBuildMarkSize, greet.buildIdentity.begin());
  greet.clientIdentity = {0xC1, 0x1E};
  greet.clientKind = clientKind;
  // A client kind of 1 asks for role 3, any other for role 1: greeting(2, 1) asks for 3,
  // greeting(3, 0) for 1.
  greet.requestedRole = clientKind == 1 ? 3 : 1;
  greet.target.kind = targetKind;
  greet.target.clientName = "fuzz client";
  greet.facts.rows = 24;
  greet.facts.columns = 80;
  greet.facts.pixelWidth = 800;
  greet.facts.pixelHeight = 480;
  greet.facts.batchIntervalMicros = 16000;
  greet.historyLineLimit = 1000;
  greet.initialHistoryLines = 100;
  // Calling an empty std::function throws, so the default argument has to be tested for.
  if (change) change(greet);
  const std::optional<Bytes> payload = encodeGreet(greet);
  if (!payload) {
    fail("a Greet was refused by its writer");
    return {};
  }
  return frame(FrameKind::Greet, *payload);
}

// A call of the operation with the parameters of its catalogue example.
Bytes call(const Operation& operation, uint32_t id) {
  JsonValue request;
  request.kind = JsonKind::Object;
  (void)request.addString("jsonrpc", "2.0");
  request.addNumber("id", id);
  (void)request.addString("method", operation.hostMethod);
  if (const std::optional<JsonValue> example = parseJson(operation.example)) {
    // The parameters are copied, since example ends with this block. An example that does not
    // parse, or has no params, gives a request without that member.
    if (const JsonValue* params = example->find("params")) request.members.push_back({"params", *params});
  }
  std::string text;
  writeJson(request, text);
  return frame(FrameKind::Call, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void connectionSeeds() {
  constexpr std::string_view kFolder = "connection_regressions";
  // The first byte cuts the rest into chunks; with bit 7 the connection
  // comes from a program of the user's that the host can name.
  constexpr uint8_t kKnownPeer = 0x80;
  // Takes the first buffer by value, so the loop below can move its growing input in and back out.
  const auto both = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  save(kFolder, "greet-control-known-peer", kKnownPeer | 3, greeting(2, 1));
  // The same greeting as the seed before it; only bit 7 of the first byte differs.
  save(kFolder, "greet-control-unknown-peer", 3, greeting(2, 1));
  save(kFolder, "greet-management", kKnownPeer | 5, greeting(3, 0));
  save(kFolder, "greet-missing-session", kKnownPeer | 6, greeting(0, 0, [](Greet& g) {
         g.target.session = 9;
         g.target.existingOnly = true;
       }));
  save(kFolder, "greet-named-workspace", kKnownPeer | 9, greeting(1, 0, [](Greet& g) {
         g.target.workspaceName = "work";
         g.target.existingOnly = true;
       }));
  save(kFolder, "greet-with-token", kKnownPeer | 2, greeting(2, 1, [](Greet& g) { g.accessToken = "secret"; }));
  save(kFolder, "greet-resuming", kKnownPeer | 4, greeting(0, 0, [](Greet& g) {
         GreetResume& resume = g.resume.emplace();
         resume.attachment = {5, 6};
         resume.resumeKey = U128{7, 8};
         GreetPaneEntry& pane = resume.panes.emplace_back();
         pane.paneIdentity = {9, 10};
         pane.stateSequence = 3;
         pane.ranges = {{0, 10}};
       }));
  save(kFolder, "greet-twice", kKnownPeer | 1, both(greeting(2, 1), greeting(2, 1)));

  // Calls of the control greeting, a few operations to an input; the
  // operations that need a pane or a token are refused, which is a road too.
  Bytes calls = greeting(2, 1);
  // Runs on across the saved inputs, so the second one starts at id 13 and no id is used twice.
  uint32_t id = 1;
  int inCalls = 0;
  int saved = 0;
  for (const Operation& operation : operationCatalogue()) {
    // Operations without a host method use up neither an id nor a place among the twelve.
    if (operation.hostMethod.empty()) continue;
    calls = both(std::move(calls), call(operation, id++));
    if (++inCalls == 12) {
      save(kFolder, "greet-control-calls-" + std::to_string(++saved), kKnownPeer | 7, calls);
      // Each input is a connection of its own, so the next batch needs a greeting in front again.
      calls = greeting(2, 1);
      inCalls = 0;
    }
  }
  // Saves the remainder: 30 callable operations give files of 12, 12 and 6, while 24 give two
  // files and nothing here.
  if (inCalls > 0) save(kFolder, "greet-control-calls-" + std::to_string(++saved), kKnownPeer | 7, calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-seeds FUZZ_DIRECTORY\n");
    return 2;
  }
  gRoot = fs::absolute(argv[1]).lexically_normal();
  // A trailing slash survives normalising and leaves an empty file name. Without this step the
  // parent of "/src/fuzz/" would be "/src/fuzz" rather than "/src", and configSeeds would look for
  // the test configuration in the wrong place.
  if (gRoot.filename().empty()) gRoot = gRoot.parent_path();
  for (const char* folder : {"resume_record_regressions", "layout_record_regressions", "config_regressions",
                             "store_regressions", "connection_regressions"}) {
    // Opening an output file does not create its directory, so the folders must exist before the
    // first seed is written.
    fs::create_directories(gRoot / folder);
  }
  resumeSeeds();
  layoutSeeds();
  configSeeds(gRoot.parent_path());
  storeSeeds();
  connectionSeeds();
  return gFailed ? 1 : 0;
}
