// The OSC command table and its dispatch: the command number, the dtterm
// title forms and the Linux console palette forms, the per-terminal gates and
// the class flags, then one handler per number.

#include <algorithm>
#include <array>
#include <cstring>

#include "terminal/osc/osc_arguments.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Turns a finished OSC string into a call on one Terminal handler. dispatchOscCommand reads the
// leading number, tests it against the number lists, finds its row in a sorted table, tests the
// switch for the row's class and passes on the text after the semicolon. The dtterm title forms
// skip the table and call oscTitle directly. Strings that start with P go to dispatchOsc, which
// rewrites the console palette form as ordinary OSC text and then uses the same table.
enum class OscPolicyClass : uint8_t { General = 0, Colour = 1, Font = 2, Title = 3 };

using OscHandler = void (*)(Terminal& t, int64_t length, const char* text);

// A handler gets the text after the number and its semicolon, with that text's length.
struct OscCommand {
  uint16_t number;
  OscHandler handler;  // null: the number is known and does nothing here
  OscPolicyClass policyClass;
};

// A lambda without captures converts to a plain function pointer, so each member gives a constant
// that the constexpr table can hold.
template <void (Terminal::*Member)(int64_t, const char*)>
constexpr OscHandler call = [](Terminal& t, int64_t n, const char* s) { (t.*Member)(n, s); };

// Several numbers share one member, so the number is fixed at compile time and passed as the third
// argument.
template <int32_t Number>
constexpr OscHandler dynamicColour = [](Terminal& t, int64_t n, const char* s) { t.oscDynamicColour(n, s, Number); };

template <int32_t Number>
constexpr OscHandler resetColour = [](Terminal& t, int64_t n, const char* s) { t.oscResetColour(n, s, Number); };

template <int32_t Number>
constexpr OscHandler fontSize = [](Terminal& t, int64_t n, const char* s) { t.oscFontSize(n, s, Number); };

// Selector 0 is the icon name and 1 the window title, as the L and l forms below use them; OSC 0
// passes 2.
template <int32_t Which>
constexpr OscHandler title = [](Terminal& t, int64_t n, const char* s) { t.oscTitle(n, s, Which); };

constexpr OscPolicyClass G = OscPolicyClass::General;
constexpr OscPolicyClass C = OscPolicyClass::Colour;
constexpr OscPolicyClass F = OscPolicyClass::Font;
constexpr OscPolicyClass T = OscPolicyClass::Title;

// Rows must stay in ascending order, because the lookup stops at the first larger number. The
// class decides which policy switch can block the row.
constexpr OscCommand kOscCommands[] = {
    {0, title<2>, T},
    {1, title<0>, T},
    {2, title<1>, T},
    {4, call<&Terminal::oscPalette>, C},
    {5, call<&Terminal::oscSpecialColour>, C},
    {6, call<&Terminal::oscTabColour>, G},
    {7, call<&Terminal::oscWorkingDirectory>, G},
    {8, call<&Terminal::oscHyperlink>, G},
    {9, call<&Terminal::oscNotify>, G},
    {10, dynamicColour<10>, C},
    {11, dynamicColour<11>, C},
    {12, dynamicColour<12>, C},
    {13, dynamicColour<13>, C},
    {14, dynamicColour<14>, C},
    {15, dynamicColour<15>, C},
    {16, dynamicColour<16>, C},
    {17, dynamicColour<17>, C},
    {18, dynamicColour<18>, C},
    {19, dynamicColour<19>, C},
    {21, call<&Terminal::oscColourControl>, C},
    {22, call<&Terminal::oscPointerShape>, G},
    {50, call<&Terminal::oscFont>, F},
    {52, call<&Terminal::oscClipboard>, G},
    {60, call<&Terminal::oscAllowedOps>, G},
    {61, call<&Terminal::oscDisallowedOps>, G},
    {62, call<&Terminal::oscOpsList>, G},
    {66, call<&Terminal::oscTextSize>, G},
    {72, call<&Terminal::oscEffects>, G},
    {99, call<&Terminal::oscNotification>, G},
    {104, resetColour<104>, C},
    {105, resetColour<105>, C},
    {110, resetColour<110>, C},
    {111, resetColour<111>, C},
    {112, resetColour<112>, C},
    {113, resetColour<113>, C},
    {114, resetColour<114>, C},
    {115, resetColour<115>, C},
    {116, resetColour<116>, C},
    {117, resetColour<117>, C},
    {118, resetColour<118>, C},
    {119, resetColour<119>, C},
    {133, call<&Terminal::oscPromptMark>, G},
    {176, call<&Terminal::oscApplicationId>, G},
    {633, call<&Terminal::oscShellIntegration>, G},
    {666, call<&Terminal::oscProgress>, G},
    {702, call<&Terminal::oscIdentity>, G},
    {776, call<&Terminal::oscCellMetrics>, G},
    {777, call<&Terminal::oscNotifyCommand>, G},
    {1337, call<&Terminal::oscItermCommand>, G},
    {3008, call<&Terminal::oscContext>, G},
    {5522, call<&Terminal::oscClipboardRequest>, G},
    {7402, call<&Terminal::oscBackgroundFit>, G},
    {7404, call<&Terminal::oscBlocks>, G},
    {7501, call<&Terminal::oscStatus>, G},
    {7770, fontSize<7770>, F},
    {7777, fontSize<7777>, F},
    {21337, call<&Terminal::oscStatusIndicator>, G},
    {30001, call<&Terminal::oscPushColours>, C},
    {30101, call<&Terminal::oscPopColours>, C},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(std::size(kOscCommands) == 59);
static_assert(std::is_sorted(std::begin(kOscCommands), std::end(kOscCommands),
                             [](const OscCommand& a, const OscCommand& b) { return a.number < b.number; }));

// Scans in order and gives up early: 3 is not in the table, so the search ends at the row for 4
// and returns null.
const OscCommand* findOscCommand(int32_t number) {
  for (const OscCommand& command : kOscCommands) {
    if (command.number == number) return &command;
    if (command.number > number) break;
  }
  return nullptr;
}

// The clamp makes a negative count an empty list and keeps the scan within 64 entries.
bool listHolds(const int32_t* list, int32_t count, int32_t number) {
  const int32_t n = std::clamp(count, 0, 64);
  return std::find(list, list + n, number) != list + n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Refusal wins over permission: a number in both lists is refused. The allowed list restricts
// nothing while its count is zero.
bool Terminal::oscPassesGates(int32_t number) const {
  const OscPolicyLists& lists = policy.oscPolicyLists;
  if (lists.refuseAll) return false;
  if (listHolds(lists.refused, lists.refusedCount, number)) return false;
  if (lists.allowedCount > 0 && !listHolds(lists.allowed, lists.allowedCount, number)) return false;
  return true;
}

void Terminal::dispatchOscCommand() {
  if (sequence.stringBuffer == nullptr) return;
  const char* text = reinterpret_cast<const char*>(sequence.stringBuffer);
  const int64_t length = sequence.stringLength;
  // Console palette strings leave before any digits are read; dispatchOsc makes its own policy
  // checks.
  if (length > 0 && text[0] == 'P') {
    dispatchOsc(sequence.stringLength, sequence.stringBuffer);
    return;
  }

  // dtterm forms: digits, then L (icon name), l (window title) or I (icon file).
  int32_t value = 0;
  int64_t i = 0;
  // Stopping at 65536, one above the largest valid number, prevents overflow and still lets the
  // next test tell an oversized number from 65535.
  for (; i < length && isDigit(text[i]); ++i) value = std::min(value * 10 + (text[i] - '0'), 65536);
  // The digits may be missing altogether: with i at 0, a string that begins with l still sets the
  // title.
  if (i < length && value <= 65535) {
    if (text[i] == 'L' || text[i] == 'l') {
      // The letter, not the digits, picks the number that is gated: 1 for L and 2 for l. "2lfoo"
      // passes the three bytes "foo" with selector 1.
      const bool icon = text[i] == 'L';
      if (!oscPassesGates(icon ? 1 : 2) || !policy.allowTitleOps) return;
      oscTitle(length - i - 1, text + i + 1, icon ? 0 : 1);
      return;
    }
    // The icon file form is consumed silently and does not reach the fallback hook.
    if (text[i] == 'I') return;
  }

  int32_t number = 0;
  int64_t start = 0;
  if (length > 0 && isDigit(text[0])) {
    int64_t k = 0;
    // Here large numbers settle at 65535, which has no row, so they end in the fallback branch.
    for (; k < length && isDigit(text[k]); ++k) number = std::min(number * 10 + (text[k] - '0'), 65535);
    if (k < length) {
      // Digits must be followed by a semicolon or by the end of the string; "12x" is dropped.
      if (text[k] != ';') return;
      start = k + 1;
    } else {
      // A bare number such as "104" gives its handler an empty text.
      start = k;
    }
  } else if (length > 0 && text[0] == ';') {
    // A missing number counts as 0, so ";text" is handled as OSC 0.
    start = 1;
  } else {
    return;
  }
  // Tested before the lookup, so a refused number does not reach the fallback hook either.
  if (!oscPassesGates(number)) return;

  const OscCommand* command = findOscCommand(number);
  if (command == nullptr) {
    if (hooks.oscFallbackHook != nullptr) {
      hooks.oscFallbackHook->unhandledOsc(number, static_cast<size_t>(length - start), text + start);
    }
    return;
  }
  // General rows have no switch at this point; a handler that needs permission asks for it itself.
  switch (command->policyClass) {
    case OscPolicyClass::General: break;
    case OscPolicyClass::Colour:
      if (!policy.allowColorOps) return;
      break;
    case OscPolicyClass::Font:
      if (!policy.allowFontOps) return;
      break;
    case OscPolicyClass::Title:
      if (!policy.allowTitleOps) return;
      break;
  }
  // For "4;1;red" start is 2, and the handler gets the five bytes "1;red".
  if (command->handler != nullptr) command->handler(*this, length - start, text + start);
}

// Accepts R alone, or P with one selector and six hex digits. "P1ff0000" becomes number 4 with the
// text "1;#ff0000".
void Terminal::dispatchOsc(int32_t length, const uint8_t* bytes) {
  if (!policy.allowColorOps || length < 1) return;
  const char* text = reinterpret_cast<const char*>(bytes);
  if (text[0] == 'R' && length == 1) {
    // R is gated as OSC 104 but calls resetPalette directly, so the capability is asked for here.
    if (!oscPassesGates(104)) return;
    if (!isOscAllowed(capabilityKind(TerminalCapability::SetColours), 0, nullptr)) return;
    resetPalette(0, "");
    return;
  }
  if (text[0] != 'P' || length != 8) return;
  for (int k = 2; k < 8; ++k) {
    if (hexDigitValue(static_cast<uint8_t>(text[k])) < 0) return;
  }
  // Byte 1: a palette entry 0..15 in hex, or one of the dynamic colours.
  static constexpr struct {
    char letter;
    int32_t number;
  } kDynamicLetters[] = {{'g', 10}, {'h', 11}, {'i', 5}, {'j', 17}, {'k', 19}, {'l', 12}};
  // The longest text, such as "15;#rrggbb", takes ten bytes and a terminating null.
  char built[16];
  int32_t number = 0;
  size_t n = 0;
  const int entry = hexDigitValue(static_cast<uint8_t>(text[1]));
  if (entry >= 0) {
    number = 4;
    // Entries are written in decimal: the hex digit c is 12 and gives "12;".
    if (entry >= 10) built[n++] = '1';
    built[n++] = static_cast<char>('0' + entry % 10);
    built[n++] = ';';
  } else {
    const auto* found = std::find_if(std::begin(kDynamicLetters), std::end(kDynamicLetters),
                                     [&](const auto& d) { return d.letter == text[1]; });
    if (found == std::end(kDynamicLetters)) return;
    number = found->number;
    // OSC 5 takes an index before its colour, so the letter i gets "0;" in front.
    if (number == 5) {
      built[n++] = '0';
      built[n++] = ';';
    }
  }
  built[n++] = '#';
  std::memcpy(built + n, text + 2, 6);
  n += 6;
  built[n] = '\0';
  // The gate sees the translated number, so refusing OSC 4 also refuses the console form. The
  // colour switch was already tested on entry.
  if (!oscPassesGates(number)) return;
  const OscCommand* command = findOscCommand(number);
  if (command != nullptr && command->handler != nullptr) command->handler(*this, static_cast<int64_t>(n), built);
}

}  // namespace talvenrik
