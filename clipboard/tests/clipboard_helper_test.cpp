/*
 * Checks how a clipboard tool's name and arguments become one parsed call, and how the smaller
 * steps behave by themselves. A table of command lines drives the largest test: each row passes
 * through clipboardToolOf and then parseClipboardCall, and the outcome is compared field by field
 * with the row. The remaining tests cover the lookup of a tool by file name, the matching of a
 * single option, and the exit code when no program name is given. The tests share only constant
 * data, so neither they nor the rows depend on any order.
 */
#include "clipboard/clipboard_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenrik {
namespace {

// These are the expected results of ClipboardCall::operation(). In the rows below, 0 goes with
// listing types and 1 with a read of the general clipboard. 2 goes with all the rest: copies,
// calls that are not served, and reads aimed at another selection, such as `wl-paste -p`.
constexpr uint8_t kList = 0;
constexpr uint8_t kRead = 1;
constexpr uint8_t kProbe = 2;

// One command line and the call it must parse to. Rows are filled by position and may stop after
// the MIME type, since the last three members have defaults; a new member therefore belongs at the
// end, with a default of its own.
struct CallCase {
  const char* tool;
  // The arguments after the program name; the name itself is only in `tool`.
  std::vector<const char*> arguments;
  ClipboardAction action;
  uint8_t operation;
  // Compared even for calls that are not served, so those rows hold the tool's default: image/png
  // for pngpaste, text/plain for the others.
  const char* mimeType;
  // True in the wl-paste rows unless -n or --no-newline is given; the rows of the other tools
  // leave it false.
  bool trailingNewline = false;
  const char* outputPath = "";
  bool base64 = false;
};

// Several rows pin down precedence, where the last option wins: `xclip -b -o -i` copies, `xclip -i
// -b -out` reads, and `xsel -b -s -o` ends on the secondary selection and so expects kProbe.
// Others pin down refusals: an empty or missing type, a type that looks like an option (`-t -x`),
// the short form `-sel`, a second output file, and output names ending in .JPG or .tiff.
// `dir.old/file` is accepted because the dot belongs to the directory and not to the file name.
const CallCase kCalls[] = {
    {"wl-paste", {}, ClipboardAction::Read, kRead, "text/plain", true},
    {"wl-paste", {"-n"}, ClipboardAction::Read, kRead, "text/plain", false},
    {"wl-paste", {"--no-newline"}, ClipboardAction::Read, kRead, "text/plain", false},
    {"wl-paste", {"-t", "image/png"}, ClipboardAction::Read, kRead, "image/png", true},
    {"wl-paste", {"--type=text/html"}, ClipboardAction::Read, kRead, "text/html", true},
    {"wl-paste", {"-l"}, ClipboardAction::ListTypes, kList, "text/plain", true},
    {"wl-paste", {"-t", "TARGETS"}, ClipboardAction::ListTypes, kList, "TARGETS", true},
    {"wl-paste", {"-p"}, ClipboardAction::Read, kProbe, "text/plain", true},
    {"wl-paste", {"--type="}, ClipboardAction::NotServed, kProbe, "text/plain", true},
    {"wl-paste", {"-t", "-x"}, ClipboardAction::NotServed, kProbe, "text/plain", true},
    {"wl-paste", {"-t"}, ClipboardAction::NotServed, kProbe, "text/plain", true},
    {"wl-paste", {"--bogus"}, ClipboardAction::NotServed, kProbe, "text/plain", true},
    {"wl-copy", {}, ClipboardAction::Copy, kProbe, "text/plain"},
    {"wl-copy", {"-l"}, ClipboardAction::NotServed, kProbe, "text/plain"},
    {"xclip", {}, ClipboardAction::Copy, kProbe, "text/plain"},
    {"xclip", {"-o"}, ClipboardAction::Read, kProbe, "text/plain"},
    {"xclip", {"-selection", "clipboard", "-o"}, ClipboardAction::Read, kRead, "text/plain"},
    {"xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"}, ClipboardAction::ListTypes, kList, "TARGETS"},
    {"xclip", {"-selection", "clipboard", "-o", "-t", "text/html"}, ClipboardAction::Read, kRead, "text/html"},
    {"xclip", {"-selection=xyz", "-o"}, ClipboardAction::NotServed, kProbe, "text/plain"},
    {"xclip", {"-selection=primary", "-o"}, ClipboardAction::Read, kProbe, "text/plain"},
    {"xclip", {"-sel", "c", "-o"}, ClipboardAction::NotServed, kProbe, "text/plain"},
    {"xclip", {"-b", "-o", "-i"}, ClipboardAction::Copy, kProbe, "text/plain"},
    {"xclip", {"-i", "-b", "-out"}, ClipboardAction::Read, kRead, "text/plain"},
    {"xsel", {"--clipboard", "--output"}, ClipboardAction::Read, kRead, "text/plain"},
    {"xsel", {"-b", "-s", "-o"}, ClipboardAction::Read, kProbe, "text/plain"},
    {"/opt/tools/xsel", {"--selection", "secondary", "-o"}, ClipboardAction::Read, kProbe, "text/plain"},
    {"pbpaste", {}, ClipboardAction::Read, kRead, "text/plain"},
    {"pbpaste", {"-pboard", "general"}, ClipboardAction::Read, kRead, "text/plain"},
    {"pbpaste", {"-pboard", "find"}, ClipboardAction::Read, kProbe, "text/plain"},
    {"pbpaste", {"-Prefer", "txt"}, ClipboardAction::NotServed, kProbe, "text/plain"},
    {"pbcopy", {}, ClipboardAction::Copy, kProbe, "text/plain"},
    {"pngpaste", {}, ClipboardAction::NotServed, kProbe, "image/png"},
    {"pngpaste", {"-"}, ClipboardAction::Read, kRead, "image/png"},
    {"pngpaste", {"-b"}, ClipboardAction::Read, kRead, "image/png", false, "", true},
    {"pngpaste", {"out.png"}, ClipboardAction::Read, kRead, "image/png", false, "out.png"},
    {"pngpaste", {"out"}, ClipboardAction::Read, kRead, "image/png", false, "out"},
    {"pngpaste", {"dir.old/file"}, ClipboardAction::Read, kRead, "image/png", false, "dir.old/file"},
    {"pngpaste", {"out.JPG"}, ClipboardAction::NotServed, kProbe, "image/png"},
    {"pngpaste", {"x.tiff"}, ClipboardAction::NotServed, kProbe, "image/png"},
    {"pngpaste", {"-x"}, ClipboardAction::NotServed, kProbe, "image/png"},
    {"pngpaste", {"a.png", "b.png"}, ClipboardAction::NotServed, kProbe, "image/png"},
    {"xclipx", {"-o"}, ClipboardAction::NotServed, kProbe, "text/plain"},
};

// The checks are EXPECT and not ASSERT, so one failing row does not hide the rows after it.
TEST(ClipboardHelper, ArgumentsBecomeOneOperationPerTool) {
  for (const CallCase& c : kCalls) {
    // The rows share the same check lines, so a failure alone would not tell which row it came
    // from. The trace adds the command as typed, for example "xclip -b -o -i".
    std::string label = c.tool;
    for (const char* argument : c.arguments) label += std::string(" ") + argument;
    SCOPED_TRACE(label);
    // The tool comes from the name in the row, so `/opt/tools/xsel` also proves that a path is
    // accepted, and `xclipx` that an unknown tool ends as NotServed.
    const ClipboardCall call = parseClipboardCall(clipboardToolOf(c.tool), c.arguments);
    EXPECT_EQ(call.action, c.action);
    EXPECT_EQ(call.operation(), c.operation);
    EXPECT_EQ(call.mimeType, c.mimeType);
    EXPECT_EQ(call.trailingNewline, c.trailingNewline);
    EXPECT_EQ(call.outputPath, c.outputPath);
    EXPECT_EQ(call.base64, c.base64);
  }
}

// The directory part is ignored, but the rest must match in full and in case: "XCLIP" is no tool.
// "xclip/" is none either, as nothing follows its last slash.
TEST(ClipboardHelper, ToolsAreKnownByTheirExactFileName) {
  const std::pair<const char*, ClipboardTool> cases[] = {
      {"xclip", ClipboardTool::Xclip},        {"/a/b/xsel", ClipboardTool::Xsel},
      {"wl-copy", ClipboardTool::WlCopy},     {"./wl-paste", ClipboardTool::WlPaste},
      {"pbcopy", ClipboardTool::Pbcopy},      {"pbpaste", ClipboardTool::Pbpaste},
      {"pngpaste", ClipboardTool::Pngpaste},  {"talvenrik-host", ClipboardTool::None},
      {"XCLIP", ClipboardTool::None},         {"xclip/", ClipboardTool::None},
      {"clipboard-env", ClipboardTool::None}, {"", ClipboardTool::None},
  };
  // The name is streamed into the message because this loop sets no trace.
  for (const auto& [name, tool] : cases) EXPECT_EQ(clipboardToolOf(name), tool) << name;
}

TEST(ClipboardHelper, OptionsMatchAloneOrWithAnInlineValue) {
  EXPECT_TRUE(matchOption("-t", "-t").matched);
  EXPECT_FALSE(matchOption("-t", "-t").hasInline);
  // The value is what follows the '=', here "text/html", while the option's own name is compared
  // without it.
  const OptionMatch inlineValue = matchOption("--type=text/html", "--type");
  EXPECT_TRUE(inlineValue.matched && inlineValue.hasInline);
  EXPECT_EQ(inlineValue.inlineValue, "text/html");
  // An inline value may be present and empty. Keeping that apart from no value at all is what lets
  // `--type=` be refused, as a row of kCalls expects, and not take the next argument as its value.
  EXPECT_TRUE(matchOption("--type=", "--type").hasInline);
  // A shared prefix is not enough: after "--type" the argument must end or go on with '='.
  EXPECT_FALSE(matchOption("--types", "--type").matched);
  EXPECT_FALSE(matchOption("-", "-t").matched);
}

// Both argument lists are empty here, so the helper has nothing to tell it which tool it stands
// for.
TEST(ClipboardHelper, WithoutAProgramNameTheHelperExitsWithTwo) {
  EXPECT_EQ(runClipboardHelper({}, {}), 2);
}

}  // namespace
}  // namespace talvenrik
