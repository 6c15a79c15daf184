/*
 * Runs one clipboard command from start to exit code. The program name picks the tool, that tool's
 * argument rules fill a ClipboardCall, and the call is reduced to one operation for the session's
 * host. The reply then decides the ending: the native flag hands over to the machine's own tool,
 * status 0 is printed or written to a file, and statuses 2 and 3 become a message. A call that
 * cannot be served is still sent, as a probe, because the host may answer that the native tool
 * should run; that tool gets the original arguments, not the parsed ones.
 */
#include "clipboard/clipboard_helper.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "clipboard/clipboard_environment.h"
#include "clipboard/clipboard_exchange.h"
#include "core/base64.h"
#include "core/control_paths.h"
#include "core/standard_streams.h"

namespace talvenrik {

namespace {

// The index is the numeric value of ClipboardTool, so the order must follow that enum. Slot 0
// stands for None and is skipped by the lookup.
constexpr std::array<std::string_view, 8> kToolNames = {"", "xclip", "xsel", "wl-copy", "wl-paste",
                                                        "pbcopy", "pbpaste", "pngpaste"};
constexpr std::array<std::string_view, 5> kRefusedImageSuffixes = {"gif", "jpg", "jpeg", "tif", "tiff"};

// "/usr/bin/xclip" gives "xclip". A path ending in a slash gives an empty name, which is no tool.
std::string_view programFileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <std::size_t N>
bool isAnyOf(std::string_view argument, const std::array<std::string_view, N>& names) {
  for (const std::string_view name : names) {
    if (argument == name) return true;
  }
  return false;
}

// The option of a value-taking name, or no match.
OptionMatch matchAny(std::string_view argument, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    // A short name does not swallow a longer one: "-target" fails against "-t" because the next
    // character is not "=", so the loop goes on to "-target".
    if (const OptionMatch match = matchOption(argument, name); match.matched) return match;
  }
  return {};
}

// Only the text after the last dot counts, in any letter case: "shot.JPG" becomes "jpg" and is
// refused, while "shot" and "shot.png" pass.
bool refusedImagePath(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string suffix(path.substr(dot + 1));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return isAnyOf(suffix, kRefusedImageSuffixes);
}

// One argument of xclip or xsel; false when it makes the call not served.
bool takeSelectionToolArgument(ArgumentCursor& cursor, std::string_view argument, ClipboardCall& call, bool& read) {
  // Flags overwrite what earlier ones set, so the last one wins: "-o -i" ends as a copy.
  if (isAnyOf(argument, std::array<std::string_view, 3>{"-o", "-out", "--output"})) {
    read = true;
  } else if (isAnyOf(argument, std::array<std::string_view, 3>{"-i", "-in", "--input"})) {
    read = false;
  } else if (isAnyOf(argument, std::array<std::string_view, 2>{"-b", "--clipboard"})) {
    call.primary = false;
  } else if (isAnyOf(argument, std::array<std::string_view, 4>{"-p", "-s", "--primary", "--secondary"})) {
    call.primary = true;
  } else if (const OptionMatch selection = matchAny(argument, {"-selection", "--selection"}); selection.matched) {
    std::string_view value;
    if (!cursor.takeValue(selection, value)) return false;
    // takeValue has already turned down an empty value, so front() is valid. One letter is enough,
    // so "c", "clip" and "clipboard" all choose the clipboard.
    if (value.front() == 'c') {
      call.primary = false;
    } else if (value.front() == 'p' || value.front() == 's') {
      call.primary = true;
    } else {
      return false;
    }
  } else if (const OptionMatch target = matchAny(argument, {"-t", "-target", "--target"}); target.matched) {
    std::string_view value;
    if (!cursor.takeValue(target, value)) return false;
    call.mimeType = value;
  } else {
    return false;
  }
  return true;
}

// Serves both Wayland tools, but listing and newline options belong to wl-paste alone: "wl-copy
// -n" makes the call not served.
bool takeWaylandArgument(ArgumentCursor& cursor, std::string_view argument, ClipboardCall& call, bool& list) {
  const bool paste = call.tool == ClipboardTool::WlPaste;
  if (argument == "-p" || argument == "--primary") {
    call.primary = true;
  } else if (const OptionMatch type = matchAny(argument, {"--type", "-t"}); type.matched) {
    std::string_view value;
    if (!cursor.takeValue(type, value)) return false;
    call.mimeType = value;
  } else if (paste && (argument == "-l" || argument == "--list-types")) {
    list = true;
  } else if (paste && (argument == "-n" || argument == "--no-newline")) {
    call.trailingNewline = false;
  } else {
    return false;
  }
  return true;
}

bool takePasteboardArgument(ArgumentCursor& cursor, std::string_view argument, ClipboardCall& call) {
  const OptionMatch board = matchOption(argument, "-pboard");
  std::string_view value;
  if (!board.matched || !cursor.takeValue(board, value)) return false;
  // Any board but "general" is marked primary, which makes operation() send a probe instead of a
  // read.
  call.primary = value != "general";
  return true;
}

bool parsePngpaste(std::span<const char* const> arguments, ClipboardCall& call) {
  // Exactly one argument is served: "-b" for base64 on standard output, "-" for raw bytes there,
  // or a file path. So outputPath and base64 are never both set.
  if (arguments.size() != 1) return false;
  const std::string_view argument = arguments[0];
  if (argument == "-b") {
    call.base64 = true;
  } else if (argument != "-") {
    if (argument.empty() || argument.front() == '-' || refusedImagePath(argument)) return false;
    call.outputPath = argument;
  }
  return true;
}

// Replaces the process with the machine's own tool of the same name; returns
// only when there is none.
int runNativeTool(std::span<const char* const> arguments) {
  const char* nativePath = std::getenv("TALVENRIK_CLIPBOARD_NATIVE_PATH");
  const char* toolsDirectory = std::getenv("TALVENRIK_CLIPBOARD_TOOLS");
  if (nativePath == nullptr || toolsDirectory == nullptr) return 1;
  const std::string native = nativePathOf(nativePath);
  const std::string tools = toolsDirectory;
  const std::string self = readSelfExePath();
  // execv passes on the current environment, so the native tool and its children search this list
  // too. The value was copied out of the environment before this change.
  if (::setenv("PATH", native.c_str(), 1) != 0) return 1;
  const std::string_view name = programFileName(arguments[0]);
  std::vector<char*> argv;
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);
  std::size_t start = 0;
  // Walks the colon-separated list. For "/a:/b" the first pass takes "/a" and moves start to 3,
  // the second takes "/b" and moves start to 6, past the size of 5, which ends the loop.
  while (start <= native.size() && !native.empty()) {
    const std::size_t end = std::min(native.find(':', start), native.size());
    const std::string directory = native.substr(start, end - start);
    start = end + 1;
    if (directory == tools) continue;
    const std::string candidate = directory + "/" + std::string(name);
    char resolved[PATH_MAX];
    // Never the helper again, whatever name or link leads to it.
    if (::realpath(candidate.c_str(), resolved) == nullptr || self == resolved) continue;
    // execv returns only on failure, so a candidate that cannot be started does not end the
    // search; the next directory is tried.
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    ::execv(candidate.c_str(), argv.data());
  }
  std::fprintf(stderr, "talvenrik-host: no native clipboard tool is available\n");
  return 1;
}

int writeText(std::string_view text) {
  return writeAllStdout(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ? 0 : 1;
}

// Prints what a status-0 answer delivers; the exit code.
int deliver(const ClipboardCall& call, const ClipboardReply& reply) {
  const std::span<const ClipboardItem> items = reply.items.view();
  if (call.action == ClipboardAction::ListTypes) {
    // The list is gathered before anything is printed, so an item that carries data fails the call
    // without leaving half a list on standard output.
    std::string text;
    for (const ClipboardItem& item : items) {
      if (!item.data.empty()) return 1;
      text.append(item.type);
      text += '\n';
    }
    return writeText(text);
  }
  // A read must bring back exactly one item of the very type asked for; the size is tested first
  // so that items[0] exists.
  if (items.size() != 1 || items[0].type != call.mimeType) return 1;
  const std::span<const uint8_t> data = items[0].data;
  if (!call.outputPath.empty()) return writeFileReplacing(call.outputPath, data) ? 0 : 1;
  if (call.base64) {
    const std::optional<std::string> text = base64Text(data);
    return text ? writeText(*text) : 1;
  }
  if (!writeAllStdout(data)) return 1;
  // Only text gets the newline that wl-paste adds; an extra byte would damage an image or other
  // binary data.
  if (call.trailingNewline && call.mimeType.starts_with("text/")) return writeText("\n");
  return 0;
}

// The host answers a read it will not serve with a bare "refused" or
// "failed"; a tool that exits 1 without a word leaves the program in the
// pane to guess. A probe, which neither asks the policy nor the app, tells
// a pane that nobody drives from a read that was turned down.
constexpr uint64_t kWhyProbeTimeoutNs = 2000000000;

int sayNotRead(const char* socket, uint8_t status) {
  // A failure: the app answered that its read failed, which the host passes
  // on as it is, or the app's answer held more items than an answer holds.
  std::string_view why = "the clipboard read failed: the app reported a failure, or its answer held more than 32 items";
  // Status 2 alone does not say why, so a short probe follows. Only a probe that is answered with
  // status 2 as well means an undriven pane; a timeout or any other answer leaves the refused
  // wording.
  if (status == 2) {
    const ClipboardReply probe = exchangeClipboardRequest(
        socket, static_cast<uint8_t>(ClipboardOperation::Probe), "", kWhyProbeTimeoutNs, false);
    const bool undriven = probe.outcome == ExchangeOutcome::Answered && probe.status == 2;
    why = undriven ? "the clipboard cannot be read: no app drives this pane"
                   : "the clipboard read was refused: the clipboard_read setting or the person said no, or the "
                     "app did not answer";
  }
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "talvenrik-host: %.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

}  // namespace

ClipboardTool clipboardToolOf(std::string_view programName) {
  const std::string_view name = programFileName(programName);
  for (std::size_t i = 1; i < kToolNames.size(); ++i) {
    if (name == kToolNames[i]) return static_cast<ClipboardTool>(i);
  }
  return ClipboardTool::None;
}

uint8_t ClipboardCall::operation() const {
  // The host is never asked to read the primary selection or to copy. These calls, and those not
  // served, go out as a probe, whose answer can still send them to the native tool.
  if (primary || action == ClipboardAction::Copy || action == ClipboardAction::NotServed) {
    return static_cast<uint8_t>(ClipboardOperation::Probe);
  }
  return static_cast<uint8_t>(action == ClipboardAction::ListTypes ? ClipboardOperation::ListTypes
                                                                   : ClipboardOperation::Read);
}

// For the name "-t", the argument "-t" matches without a value, "-t=text/html" matches with
// "text/html" inline, and "-text" does not match.
OptionMatch matchOption(std::string_view argument, std::string_view name) {
  if (!argument.starts_with(name)) return {};
  if (argument.size() == name.size()) return {true, false, {}};
  if (argument[name.size()] != '=') return {};
  return {true, true, argument.substr(name.size() + 1)};
}

bool ArgumentCursor::takeValue(const OptionMatch& match, std::string_view& value) {
  if (match.hasInline) {
    value = match.inlineValue;  // "-t=" has no value at all
  } else if (!done() && arguments_[at_][0] != '\0') {
    value = next();
  } else {
    return false;
  }
  return !value.empty() && value.front() != '-';
}

// The action stays NotServed until the arguments have been accepted, so each early return yields a
// call that only probes.
ClipboardCall parseClipboardCall(ClipboardTool tool, std::span<const char* const> arguments) {
  ClipboardCall call;
  call.tool = tool;
  // xclip and xsel start on the primary selection: "xclip -o" is therefore a probe, and "xclip
  // -selection clipboard -o" a read of text/plain.
  call.primary = tool == ClipboardTool::Xclip || tool == ClipboardTool::Xsel;
  call.mimeType = tool == ClipboardTool::Pngpaste ? "image/png" : "text/plain";
  call.trailingNewline = tool == ClipboardTool::WlPaste;
  if (tool == ClipboardTool::None) return call;
  if (tool == ClipboardTool::Pngpaste) {
    if (parsePngpaste(arguments, call)) call.action = ClipboardAction::Read;
    return call;
  }
  ArgumentCursor cursor(arguments);
  bool read = false;
  bool list = false;
  while (!cursor.done()) {
    const std::string_view argument = cursor.next();
    bool served = false;
    switch (tool) {
      case ClipboardTool::Xclip:
      case ClipboardTool::Xsel:
        served = takeSelectionToolArgument(cursor, argument, call, read);
        break;
      case ClipboardTool::WlCopy:
      case ClipboardTool::WlPaste:
        served = takeWaylandArgument(cursor, argument, call, list);
        break;
      default:
        served = takePasteboardArgument(cursor, argument, call);
        break;
    }
    if (!served) return call;
  }
  switch (tool) {
    case ClipboardTool::Xclip:
    case ClipboardTool::Xsel:
      // Without an output flag these tools copy. The type name TARGETS asks for the list of types,
      // not for data.
      call.action = !read                       ? ClipboardAction::Copy
                    : call.mimeType == "TARGETS" ? ClipboardAction::ListTypes
                                                 : ClipboardAction::Read;
      break;
    case ClipboardTool::WlPaste:
    case ClipboardTool::Pbpaste:
      call.action = list || call.mimeType == "TARGETS" ? ClipboardAction::ListTypes : ClipboardAction::Read;
      break;
    default:
      call.action = ClipboardAction::Copy;
      break;
  }
  return call;
}

int runClipboardHelper(std::span<const char* const> arguments, std::span<const std::string> environment) {
  if (arguments.empty() || arguments[0] == nullptr) return 2;
  const bool environmentCall = std::string_view(arguments[0]) == "clipboard-env";
  // clipboard-env is no tool, so its call stays NotServed and goes out as a probe.
  const ClipboardTool tool = environmentCall ? ClipboardTool::None : clipboardToolOf(arguments[0]);
  const ClipboardCall call = parseClipboardCall(tool, arguments.subspan(1));

  const char* socket = std::getenv("TALVENRIK_CLIPBOARD_SOCKET");
  if (socket == nullptr || socket[0] == '\0') {
    std::fprintf(stderr, "talvenrik-host: clipboard helper has no owning session endpoint\n");
    return 1;
  }
  const uint8_t operation = call.operation();
  // The conditional makes a temporary string, which lives until the call returns; the view passed
  // on must not be kept longer.
  const ClipboardReply reply = exchangeClipboardRequest(socket, operation, operation == 1 ? call.mimeType : "");
  if (reply.outcome != ExchangeOutcome::Answered) return 1;

  const bool probe = operation == static_cast<uint8_t>(ClipboardOperation::Probe);
  // This comes before the status checks: otherwise a copy the native tool could do would end in
  // the unsupported message below.
  if (reply.native) return environmentCall ? writeShellExports(environment) : runNativeTool(arguments);
  // Past this line a probe has status 1 or 2, so a primary read can never reach deliver.
  if (probe && reply.status != 1 && reply.status != 2) return 1;
  if (environmentCall) return reply.status == 1 ? writeShellExports(environment) : 1;
  if (call.action == ClipboardAction::Copy || call.action == ClipboardAction::NotServed) {
    std::fprintf(stderr,
                 "talvenrik-host: this clipboard operation or output format is not supported for the selected client\n");
    return 1;
  }
  if (reply.status == 2 || reply.status == 3) return sayNotRead(socket, reply.status);
  if (reply.status == 0) return deliver(call, reply);
  // Nothing to deliver; a png file that could not be written is a failure.
  return tool == ClipboardTool::Pngpaste ? 1 : 0;
}

}  // namespace talvenrik
