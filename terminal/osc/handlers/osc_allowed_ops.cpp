// OSC 60, 61 and 62: the xterm resource flags and the operations each set
// allows, reported to the program.

#include <array>
#include <string>
#include <string_view>

#include "terminal/parser/terminal.h"
#include "core/text_helpers.h"

namespace talvenrik {
namespace {

using Check = bool (*)(Terminal& t);

// One reported name and the test that decides whether it is allowed. The test runs against the
// live terminal while OSC 61 is answered, so a policy change shows in the next reply. As a plain
// function pointer it takes captureless lambdas, which lets the tables be constexpr.
struct Operation {
  std::string_view name;
  Check allowed;
};

// The per-capability half of a check. Checks that also need a policy switch test the switch first,
// so isOscAllowed is not called while the switch is off.
bool allows(Terminal& t, TerminalCapability kind) { return t.isOscAllowed(capabilityKind(kind), 0, nullptr); }

// The capability is a template argument because a lambda that converts to a function pointer
// cannot capture it.
template <TerminalCapability Kind>
constexpr Check colourCheck = [](Terminal& t) { return t.policy.allowColorOps && allows(t, Kind); };
template <TerminalCapability Kind>
constexpr Check windowCheck = [](Terminal& t) { return t.policy.allowWindowOps && allows(t, Kind); };
constexpr Check kMouseCheck = [](Terminal& t) {
  return t.policy.allowMouseOps && allows(t, TerminalCapability::ReceivePointerActivity);
};
// SetWinLines and ColumnMode use this, so OSC 61 leaves them out under every policy while OSC 62
// still lists them.
constexpr Check kAlways = [](Terminal&) { return true; };
// SetChecksum and SetXprop use this, so both appear in each OSC 61 reply for the window set.
constexpr Check kNever = [](Terminal&) { return false; };

constexpr Operation kColourSet[] = {
    {"SetColor", colourCheck<TerminalCapability::SetColours>},
    {"GetColor", colourCheck<TerminalCapability::ReadColours>},
    {"GetAnsiColor", colourCheck<TerminalCapability::ReadColours>},
};
// GetFont depends on the policy switch alone: with the switch on and the SetFont capability
// refused, OSC 61 reports SetFont but not GetFont.
constexpr Operation kFontSet[] = {
    {"SetFont", [](Terminal& t) { return t.policy.allowFontOps && allows(t, TerminalCapability::SetFont); }},
    {"GetFont", [](Terminal& t) { return t.policy.allowFontOps != 0; }},
};
constexpr Operation kMouseSet[] = {
    {"X10", kMouseCheck},        {"Locator", kMouseCheck}, {"VT200Click", kMouseCheck}, {"VT200Hilite", kMouseCheck},
    {"AnyButton", kMouseCheck},  {"AnyEvent", kMouseCheck}, {"FocusEvent", kMouseCheck}, {"Extended", kMouseCheck},
    {"SGR", kMouseCheck},        {"URXVT", kMouseCheck},    {"AlternateScroll", kMouseCheck},
};
constexpr Check kTcapCheck = [](Terminal& t) {
  return t.policy.allowTcapOps && allows(t, TerminalCapability::ReadCapabilities);
};
constexpr Operation kTcapSet[] = {{"SetTcap", kTcapCheck}, {"GetTcap", kTcapCheck}};

constexpr Check kManipulate = windowCheck<TerminalCapability::ManipulateWindow>;
// Also guards GetWinSizePixels, so the pixel size follows the position capability, while the two
// sizes in characters follow ReadSize.
constexpr Check kWindowPosition = windowCheck<TerminalCapability::ReadWindowPosition>;
constexpr Check kWindowSize = windowCheck<TerminalCapability::ReadSize>;
constexpr Check kWindowTitle = windowCheck<TerminalCapability::ReadTitle>;
constexpr Check kTitleStack = [](Terminal& t) { return t.policy.allowWindowOps != 0; };

// OSC 62 reports the names in this order. OSC 61 takes its order from kWindowDisallowedOrder and
// looks each name up here, so a new operation has to be added to both tables with the same
// spelling.
constexpr Operation kWindowSet[] = {
    {"RestoreWin", kManipulate},
    {"MinimizeWin", kManipulate},
    {"SetWinPosition", kManipulate},
    {"SetWinSizePixels", kManipulate},
    {"RaiseWin", kManipulate},
    {"LowerWin", kManipulate},
    {"RefreshWin", kManipulate},
    {"SetWinSizeChars", kManipulate},
    {"MaximizeWin", kManipulate},
    {"FullscreenWin", kManipulate},
    {"GetWinState", windowCheck<TerminalCapability::ReadStatus>},
    {"GetWinPosition", kWindowPosition},
    {"GetWinSizePixels", kWindowPosition},
    {"GetWinSizeChars", kWindowSize},
    {"GetScreenSizeChars", kWindowSize},
    {"GetIconTitle", kWindowTitle},
    {"GetWinTitle", kWindowTitle},
    {"PushTitle", kTitleStack},
    {"PopTitle", kTitleStack},
    {"SetWinLines", kAlways},
    {"ColumnMode", kAlways},
    {"GetChecksum", [](Terminal& t) { return allows(t, TerminalCapability::ReadScreenText); }},
    {"SetChecksum", kNever},
    {"GetSelection",
     [](Terminal& t) {
       // Reading needs mode 1 exactly, while writing below accepts each mode except 1. Neither
       // test looks at allowWindowOps, although both names belong to the window set.
       return t.clipboardSwitches.enabled && t.clipboardSwitches.readMode == 1 &&
              allows(t, TerminalCapability::ReadClipboard);
     }},
    {"SetSelection",
     [](Terminal& t) {
       return t.clipboardSwitches.enabled && t.clipboardSwitches.writeMode != 1 &&
              allows(t, TerminalCapability::WriteClipboard);
     }},
    {"SetXprop", kNever},
};

// The order in which OSC 61 walks the window set.
constexpr std::string_view kWindowDisallowedOrder[] = {
    "RestoreWin",      "MinimizeWin",        "SetWinPosition", "SetWinSizePixels", "RaiseWin",    "LowerWin",
    "RefreshWin",      "SetWinSizeChars",    "MaximizeWin",    "FullscreenWin",    "GetWinState", "GetWinPosition",
    "GetWinSizePixels", "GetWinSizeChars",   "GetScreenSizeChars", "GetIconTitle", "GetWinTitle", "PushTitle",
    "PopTitle",        "SetWinLines",        "ColumnMode",     "SetXprop",         "GetSelection", "SetSelection",
    "GetChecksum",     "SetChecksum",
};
// Compares the counts alone. A name spelled differently in the two tables still compiles, finds no
// match in reportOpsSet and drops out of the OSC 61 reply.
static_assert(std::size(kWindowDisallowedOrder) == std::size(kWindowSet));

struct OperationSet {
  std::string_view resource;
  // Points at a static table and also identifies it: reportOpsSet compares this pointer with
  // kWindowSet to choose the window order.
  const Operation* operations;
  size_t count;
};

template <size_t N>
constexpr OperationSet set(std::string_view resource, const Operation (&operations)[N]) {
  return {resource, operations, N};
}

// Two resource names share kWindowSet, so either one gives the same list.
constexpr OperationSet kResourceSets[] = {
    set("allowColorOps", kColourSet), set("allowFontOps", kFontSet),     set("allowMouseOps", kMouseSet),
    set("allowTcapOps", kTcapSet),    set("allowWinOps", kWindowSet),    set("allowWindowOps", kWindowSet),
};

// Short replies go through the reply buffer, longer ones through the long one.
void writeOpsReply(Terminal& t, const std::string& reply) {
  const uint16_t kind = capabilityKind(TerminalCapability::SendAcknowledgement);
  // The size counted here includes the introducer and the terminator, since both callers append
  // the terminator first.
  if (reply.size() <= 128) {
    t.writeReply(kind, reply.data(), reply.size());
  } else {
    (void)t.writeLongReply(kind, reply.data(), reply.size());
  }
}

}  // namespace

// Answers just when the command carries no text. With the colour and title switches on, the body
// is "60;allowColorOps,allowTitleOps"; with every switch off it is a bare "60".
void Terminal::oscAllowedOps(int64_t length, const char* text) {
  (void)text;
  if (length != 0) return;
  const struct {
    uint8_t on;
    std::string_view name;
  } flags[] = {{policy.allowColorOps, "allowColorOps"}, {policy.allowFontOps, "allowFontOps"},
               {policy.allowMouseOps, "allowMouseOps"}, {policy.allowTcapOps, "allowTcapOps"},
               {policy.allowTitleOps, "allowTitleOps"}, {policy.allowWindowOps, "allowWindowOps"}};
  std::string reply = "\x1b]60";
  bool first = true;
  for (const auto& flag : flags) {
    if (!flag.on) continue;
    reply += first ? ';' : ',';
    reply += flag.name;
    first = false;
  }
  const Terminator end = oscTerminator();
  reply.append(end.bytes, end.length);
  writeOpsReply(*this, reply);
}

void Terminal::oscDisallowedOps(int64_t length, const char* text) { reportOpsSet(length, text, 61); }

void Terminal::oscOpsList(int64_t length, const char* text) { reportOpsSet(length, text, 62); }

void Terminal::reportOpsSet(int64_t length, const char* text, int32_t number) {
  // An empty name gets no answer, whereas an unknown name matches no set below and is answered
  // with the bare number.
  if (length == 0) return;
  const std::string_view name(text, static_cast<size_t>(length));
  std::string reply = number == 61 ? "\x1b]61" : "\x1b]62";
  bool first = true;
  const auto add = [&](std::string_view operation) {
    reply += first ? ';' : ',';
    reply += operation;
    first = false;
  };
  for (const OperationSet& resource : kResourceSets) {
    if (!equalsFolded(resource.resource, name)) continue;
    const bool window = resource.operations == kWindowSet;
    // OSC 62 lists the whole set without running a check, so its reply does not depend on policy.
    if (number == 62) {
      for (size_t i = 0; i < resource.count; ++i) add(resource.operations[i].name);
    } else if (window) {
      for (std::string_view wanted : kWindowDisallowedOrder) {
        // The name is compared first, so an operation's check runs just when its turn in the
        // report order comes.
        for (const Operation& operation : kWindowSet) {
          if (operation.name == wanted && !operation.allowed(*this)) add(wanted);
        }
      }
    } else {
      for (size_t i = 0; i < resource.count; ++i) {
        if (!resource.operations[i].allowed(*this)) add(resource.operations[i].name);
      }
    }
    break;
  }
  const Terminator end = oscTerminator();
  reply.append(end.bytes, end.length);
  writeOpsReply(*this, reply);
}

}  // namespace talvenrik
