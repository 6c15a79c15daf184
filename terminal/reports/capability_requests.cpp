// XTGETTCAP and XTGETXRES: terminfo capabilities and resources asked by
// hex-encoded name, so that a program need not trust the terminfo database
// of the machine it runs on. Key capabilities are computed from the keyboard
// modes in force, so that they match what the key encoder sends.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "terminal/parser/terminal.h"
#include "terminal/terminfo/terminfo.h"
#include "terminal/state/key_codes.h"

namespace talvenrik {
namespace {

constexpr uint16_t kReplyKind = capabilityKind(TerminalCapability::ReadCapabilities);
// Sent by xtgettcap for an empty request and when the first name gets no answer. The 0 after ESC P
// marks failure, where a successful reply has 1.
constexpr char kNoCapability[] = "\x1bP0+r\x1b\\";
// The two limits count decoded bytes, so a capability name may take up to 64 hex digits. A longer
// one makes decodeHexBytes return -1 and is then handled like a malformed name.
constexpr int32_t kCapabilityNameLimit = 32;
constexpr int32_t kResourceNameLimit = 64;
// A computed key text longer than this keeps the entry's value.
constexpr size_t kComputedKeyLimit = 23;

struct TermcapName {
  std::string_view termcap;
  std::string_view terminfo;
};

// Searched before the terminfo table, so "Co" is looked up as "colors". A name without an entry
// here is looked up as it stands, which lets terminfo names be asked for directly.
constexpr TermcapName kTermcapNames[] = {
    {"TN", "name"},  {"Co", "colors"}, {"pa", "pairs"}, {"co", "cols"},  {"li", "lines"}, {"am", "am"},
    {"bw", "bw"},    {"km", "km"},     {"mi", "mir"},   {"ms", "msgr"},  {"xn", "xenl"},  {"ut", "bce"},
    {"hs", "hs"},    {"ce", "el"},     {"cd", "ed"},    {"cl", "clear"}, {"ho", "home"},  {"cr", "cr"},
    {"nw", "nel"},   {"bl", "bel"},    {"le", "cub1"},  {"k1", "kf1"},   {"k2", "kf2"},   {"k3", "kf3"},
    {"k4", "kf4"},   {"k5", "kf5"},    {"k6", "kf6"},   {"k7", "kf7"},   {"k8", "kf8"},   {"k9", "kf9"},
    {"k;", "kf10"},  {"F1", "kf11"},   {"F2", "kf12"},  {"ku", "kcuu1"}, {"kd", "kcud1"}, {"kr", "kcuf1"},
    {"kl", "kcub1"}, {"kh", "khome"},  {"@7", "kend"},  {"kI", "kich1"}, {"kD", "kdch1"}, {"kP", "kpp"},
    {"kN", "knp"},   {"Km", "kmous"},
};
static_assert(std::size(kTermcapNames) == 44);

// The keys by their functional codes of the progressive keyboard protocol,
// as the owner's key encoder is asked for them.
constexpr uint32_t kKeyLeft = 57350;
constexpr uint32_t kKeyRight = 57351;
constexpr uint32_t kKeyUp = 57352;
constexpr uint32_t kKeyDown = 57353;
constexpr uint32_t kKeyHome = 57356;
constexpr uint32_t kKeyEnd = 57357;
// F2..F12 take the codes that follow, since keyCapabilityValue adds the function index to this
// one: F12 is 57364 + 11 = 57375.
constexpr uint32_t kKeyF1 = 57364;

// The cursor-type keys: the names for modifiers 1 and 2 and the stem of the
// names for 3..7 ("kUP" gives kUP3..kUP7), the final and the key.
struct CursorKeyNames {
  std::string_view plain;
  std::string_view shifted;
  std::string_view alsoShifted;  // a second name for Shift, or empty
  std::string_view stem;
  char final;
  uint32_t key;
};

constexpr CursorKeyNames kCursorKeys[] = {
    {"kcuu1", "kri", "kUP", "kUP", 'A', kKeyUp},
    {"kcud1", "kind", "kDN", "kDN", 'B', kKeyDown},
    {"kcuf1", "kRIT", "", "kRIT", 'C', kKeyRight},
    {"kcub1", "kLFT", "", "kLFT", 'D', kKeyLeft},
    {"khome", "kHOM", "", "kHOM", 'H', kKeyHome},
    {"kend", "kEND", "", "kEND", 'F', kKeyEnd},
};

// F1..F4 by final, F5..F12 by number.
constexpr char kFunctionFinals[4] = {'P', 'Q', 'R', 'S'};
// The numbers skip 16 and 22, so F6 is 17 and F11 is 23; a plain sum would not give them.
constexpr int32_t kFunctionNumbers[8] = {15, 17, 18, 19, 20, 21, 23, 24};
// The modifier parameter of each group of twelve function keys.
constexpr int32_t kFunctionGroupModifiers[6] = {1, 2, 5, 6, 3, 4};

// A non-zero number selects the "~" form of a function key; otherwise the final is used. The sum
// of key and functionIndex is the code given to the owner's encoder.
struct KeyCapability {
  char final = 0;         // for the cursor-type keys and F1..F4
  int32_t number = 0;     // for F5..F12
  // One more than the sum of Shift 1, Alt 2 and Ctrl 4, so 1 is the bare key and 6 is Ctrl with
  // Shift.
  int32_t modifier = 1;
  bool cursorType = false;
  uint32_t key = kKeyUp;
  int32_t functionIndex = 0;  // 0 for F1
};

bool parseModifierSuffix(std::string_view suffix, int32_t& modifier) {
  if (suffix.size() != 1 || suffix[0] < '3' || suffix[0] > '7') return false;
  modifier = suffix[0] - '0';
  return true;
}

// Turns a terminfo name into a key and a modifier. On false, out may still hold values left by the
// search and must not be used.
bool keyCapability(std::string_view name, KeyCapability& out) {
  for (const CursorKeyNames& k : kCursorKeys) {
    // Filled by position, so it depends on the field order of KeyCapability. Setting it anew for
    // each row keeps a modifier tried on one row from reaching the next.
    out = KeyCapability{k.final, 0, 1, true, k.key, 0};
    if (name == k.plain) return true;
    out.modifier = 2;
    // Without the test for an empty second name, an empty name would match a row that has none.
    if (name == k.shifted || (!k.alsoShifted.empty() && name == k.alsoShifted)) return true;
    // Needs something after the stem: "kUP5" leaves "5" and gives modifier 5, while bare "kUP" was
    // already taken as Shift above.
    if (name.size() > k.stem.size() && name.substr(0, k.stem.size()) == k.stem &&
        parseModifierSuffix(name.substr(k.stem.size()), out.modifier)) {
      return true;
    }
  }
  // Refuses "kf0" and numbers with a leading zero such as "kf01".
  if (name.size() < 3 || name.substr(0, 2) != "kf" || name[2] == '0') return false;
  int32_t n = 0;
  for (const char c : name.substr(2)) {
    // Testing n before the multiplication keeps it at 639 or less, so a long run of digits cannot
    // overflow.
    if (c < '0' || c > '9' || n > 63) return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 63) return false;
  // Twelve names share a modifier. For kf30, 29 % 12 = 5 means F6 and 29 / 12 = 2 means modifier
  // 5, Ctrl. The upper bound of 63 keeps the group index within its six entries.
  const int32_t index = (n - 1) % 12;
  // Clears what the cursor key loop left behind; otherwise cursorType would still be true and the
  // function key would get an arrow key's text.
  out = KeyCapability{};
  out.functionIndex = index;
  out.key = kKeyF1;
  out.modifier = kFunctionGroupModifiers[(n - 1) / 12];
  if (index < 4) {
    out.final = kFunctionFinals[index];
  } else {
    out.number = kFunctionNumbers[index - 4];
  }
  return true;
}

// The CSI forms of a modified cursor-type or F1..F4 key by the level of its
// modify-keys resource.
std::string modifiedFinalForm(int32_t level, int32_t modifier, char final) {
  char text[32];
  // For Ctrl with Up, level 1 gives CSI 5 A, level 3 gives CSI > 1 ; 5 A, and the remaining levels
  // give CSI 1 ; 5 A.
  if (level == 1) {
    std::snprintf(text, sizeof text, "\x1b[%d%c", modifier, final);
  } else if (level == 3) {
    std::snprintf(text, sizeof text, "\x1b[>1;%d%c", modifier, final);
  } else {
    std::snprintf(text, sizeof text, "\x1b[1;%d%c", modifier, final);
  }
  return text;
}

std::string computedKeyText(const Terminal& t, const KeyCapability& k) {
  char text[32];
  if (k.cursorType) {
    const int32_t level = t.modifyKeys[1];
    // Level 255 drops the modifier, so a modified key reports the same text as the bare one.
    // Application cursor mode matters just for this form, as the modified forms start with CSI in
    // either mode.
    if (k.modifier == 1 || level == 255) {
      std::snprintf(text, sizeof text, "\x1b%c%c", t.modes.applicationCursorKeys ? 'O' : '[', k.final);
      return text;
    }
    return modifiedFinalForm(level, k.modifier, k.final);
  }
  const int32_t level = t.modifyKeys[2];
  // F5..F12 already carry a number, so the modifier comes second even at level 1: Shift with F5 is
  // CSI 15 ; 2 ~.
  if (k.number != 0) {
    if (level == 255 || k.modifier == 1) {
      std::snprintf(text, sizeof text, "\x1b[%d~", k.number);
    } else if (level == 3) {
      std::snprintf(text, sizeof text, "\x1b[>%d;%d~", k.number, k.modifier);
    } else {
      std::snprintf(text, sizeof text, "\x1b[%d;%d~", k.number, k.modifier);
    }
    return text;
  }
  if (level == 255 || k.modifier == 1) {
    std::snprintf(text, sizeof text, "\x1bO%c", k.final);
    return text;
  }
  return modifiedFinalForm(level, k.modifier, k.final);
}

const TerminfoCapability* findCapability(std::string_view name) {
  for (const TerminfoCapability& c : builtinTerminfo()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    // A plain char may be negative, and shifting it would index in front of the digit table.
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// The names of a request, one by one, separated by ";".
class NameList {
 public:
  explicit NameList(std::string_view data) : rest_(data) {}
  // Turns true once the last name has been handed out, so after next() it also tells whether a ";"
  // is still due in the answer.
  [[nodiscard]] bool empty() const { return done_; }
  // A trailing ";" yields one more, empty name, and empty data yields a single empty name.
  std::string_view next() {
    const size_t semicolon = rest_.find(';');
    const std::string_view name = rest_.substr(0, semicolon);
    if (semicolon == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(semicolon + 1);
    }
    return name;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The returned view points into out, so that buffer must outlive it. Empty, odd-length, non-hex
// and too long input give an empty view alike.
std::string_view decodeName(std::string_view hex, uint8_t* out, int32_t capacity) {
  const int32_t n = decodeHexBytes(static_cast<int32_t>(hex.size()), hex.data(), out, capacity);
  if (n <= 0) return {};
  return {reinterpret_cast<const char*>(out), static_cast<size_t>(n)};
}

}  // namespace

// Names that are not keys keep the table's value. For keys the owner's encoder is tried first when
// another keyboard type is set, then the computed text, and the table's value remains the
// fallback.
std::string Terminal::keyCapabilityValue(std::string_view name, std::string_view tableValue) const {
  KeyCapability k;
  if (!keyCapability(name, k)) return std::string(tableValue);
  if (modes.functionKeyMode != 0 && hooks.host != nullptr) {
    // Another keyboard type: what the key encoder itself sends, whatever it is.
    char out[64];
    // The function index is 0 for cursor-type keys, so the sum serves both kinds. The encoder
    // takes the modifier as plain bits, hence the minus 1 below.
    const uint32_t key = k.key + static_cast<uint32_t>(k.functionIndex);
    const int32_t n = hooks.host->encodeKey(*this, key, static_cast<uint32_t>(k.modifier - 1), out, sizeof out);
    // A negative result falls through to the computed text, while 0 is taken as an empty value.
    // The length is held to the buffer, should the encoder report more than fits.
    if (n >= 0) return std::string(out, static_cast<size_t>(std::min<int32_t>(n, sizeof out)));
  }
  std::string text = computedKeyText(*this, k);
  if (text.empty() || text.size() > kComputedKeyLimit) return std::string(tableValue);
  return text;
}

void Terminal::xtgettcap() {
  const std::string_view data = dcsData();
  // A request refused by policy gets no reply, unlike an empty one, which is told that it failed.
  if (!policy.allowTcapOps) {
    sequence.stringLength = 0;
    return;
  }
  if (data.empty()) {
    sequence.stringLength = 0;
    (void)writeLongReply(kReplyKind, kNoCapability, sizeof kNoCapability - 1);
    return;
  }
  std::string answer = "\x1bP1+r";
  int32_t answered = 0;
  NameList names(data);
  while (!names.empty()) {
    const std::string_view hex = names.next();
    uint8_t decoded[kCapabilityNameLimit];
    std::string_view name = decodeName(hex, decoded, kCapabilityNameLimit);
    // A malformed name ends the request here, but the answers gathered before it are still sent.
    if (name.empty()) break;
    std::string value;
    if (name == "RGB") {
      value = "8";
    } else {
      for (const TermcapName& pair : kTermcapNames) {
        // The translated name serves the lookup and the key computation, while the answer repeats
        // the hex as asked: "436F" is "Co", is looked up as "colors", and is answered as "436F=".
        if (pair.termcap == name) {
          name = pair.terminfo;
          break;
        }
      }
      const TerminfoCapability* found = findCapability(name);
      // An unknown name stops the request too, so names after it go unanswered even if they exist.
      if (found == nullptr) break;
      value = keyCapabilityValue(name, found->value);
    }
    answer.append(hex);
    answer.push_back('=');
    appendHex(answer, value);
    ++answered;
    if (!names.empty()) answer.push_back(';');
  }
  sequence.stringLength = 0;
  if (answered == 0) {
    (void)writeLongReply(kReplyKind, kNoCapability, sizeof kNoCapability - 1);
    return;
  }
  answer.append("\x1b\\");
  (void)writeLongReply(kReplyKind, answer.data(), answer.size());
}

void Terminal::xtgetxres() {
  const std::string_view data = dcsData();
  // The view has its own length, so the names can still be read after this reset.
  sequence.stringLength = 0;
  if (!policy.allowTcapOps || data.empty()) return;
  auto flag = [](uint8_t v) -> std::string { return v ? "true" : "false"; };
  std::string answer = "\x1bP1+R";
  bool first = true;
  NameList names(data);
  while (!names.empty()) {
    const std::string_view hex = names.next();
    uint8_t decoded[kResourceNameLimit];
    const std::string_view name = decodeName(hex, decoded, kResourceNameLimit);
    if (name.empty()) {
      // A malformed first name gets silence; a later one just ends the list.
      if (first) return;
      break;
    }
    bool known = true;
    std::string value;
    if (name == "allowTitleOps") {
      value = flag(policy.allowTitleOps);
    } else if (name == "allowFontOps") {
      value = flag(policy.allowFontOps);
    } else if (name == "allowColorOps") {
      value = flag(policy.allowColorOps);
    } else if (name == "allowWindowOps") {
      value = flag(policy.allowWindowOps);
    } else if (name == "allowTcapOps") {
      value = flag(policy.allowTcapOps);
    } else if (name == "allowMouseOps") {
      value = flag(policy.allowMouseOps);
    } else if (name == "decTerminalID") {
      static constexpr const char* kTerminalIds[] = {"100", "220", "320", "420", "520"};
      // Levels 61..65 index the table from 0, so 62 gives "220". Another level leaves the value
      // empty, yet the name still counts as known.
      if (conformanceLevel >= 61 && conformanceLevel <= 65) value = kTerminalIds[conformanceLevel - 61];
    } else if (name == "saveLines") {
      value = std::to_string(scrollbackLimit);
    } else if (name == "answerbackString") {
      // The last two stored bytes are left out of the value; the size test keeps the subtraction
      // from going below zero.
      if (answerback.size >= 2) value.assign(answerback.data, answerback.size - 2);
    } else {
      known = false;
    }
    answer.append(hex);
    if (known) {
      answer.push_back('=');
      appendHex(answer, value);
    } else if (first) {
      // Index 2 is the digit after ESC P. The first name alone decides it; a later unknown name is
      // echoed without "=" and the reply stays marked as successful.
      answer[2] = '0';
    }
    first = false;
    if (!names.empty()) answer.push_back(';');
  }
  answer.append("\x1b\\");
  (void)writeLongReply(kReplyKind, answer.data(), answer.size());
}

}  // namespace talvenrik
