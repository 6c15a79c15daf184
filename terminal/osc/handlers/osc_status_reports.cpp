// Structured reports about what runs in the pane: OSC 3008 contexts, OSC
// 7501 status records and the progress of OSC 666 and OSC 9 "4;".

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "terminal/osc/osc_arguments.h"
#include "terminal/osc/osc_validators.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Keeps what programs report about themselves: a nested list of OSC 3008 contexts, a list of OSC
// 7501 status records keyed by id, and one progress state. The context and status handlers check a
// message before they touch their list, so a refused one leaves it as it was; a change raises that
// list's revision and stateRevision. OSC 666 and the OSC 9 form write the same progress fields and
// both report through reportProgressChange.
constexpr size_t kContextTextLimit = 16384;
constexpr size_t kStatusTextLimit = 4087;
constexpr size_t kProgressCharacterLimit = 4092;


void assignView(TextBuffer& target, std::string_view text) {
  (void)target.assign(text.size(), reinterpret_cast<const uint8_t*>(text.data()));
}

// Undoes the \x3b and \x5c escapes of an OSC 3008 field; false when the
// field holds any other backslash.
bool unescapeContextField(std::string_view field, std::string& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // An escape takes four bytes, so fewer left means a cut one. "a\x3bb" becomes "a;b"; i moves
    // on by 3 below and by 1 in the loop. After a failure out holds a partial text.
    if (field.size() - i < 4) return false;
    const std::string_view code = field.substr(i + 1, 3);
    if (code == "x3b" || code == "x3B") {
      out.push_back(';');
    } else if (code == "x5c" || code == "x5C") {
      out.push_back('\\');
    } else {
      return false;
    }
    i += 3;
  }
  return true;
}

bool isStatusValueByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-' || c == '_' || c == ',' || c == '/' || c == '=';
}

size_t countUtf8Characters(std::string_view text) {
  // Continuation bytes, 10xxxxxx, are not counted, so the two bytes C3 A9 make one character.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Ending an id, or starting one that is already open, removes that context and those opened after
// it. With a, b, c open, end=b leaves a and stores b in lastEnded; start=b leaves a and a fresh b.
void Terminal::oscContext(int64_t length, const char* text) {
  if (length < 0 || static_cast<uint64_t>(length) > kContextTextLimit) return;
  TextCursor cursor{static_cast<uint64_t>(length), text};
  const std::string_view head = nextField(cursor, ';');
  bool start = false;
  std::string_view escapedId;
  if (head.starts_with("start=")) {
    start = true;
    escapedId = head.substr(6);
  } else if (head.starts_with("end=")) {
    escapedId = head.substr(4);
  } else {
    return;
  }
  std::string identifier;
  if (!unescapeContextField(escapedId, identifier)) return;
  if (identifier.empty() || identifier.size() > 64) return;
  // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
  // above 0x7E.
  if (std::any_of(identifier.begin(), identifier.end(), [](char c) { return c < 0x20 || c > 0x7E; })) return;

  ContextList& list = contextList;
  int32_t found = -1;
  for (int32_t i = 0; i < list.count; ++i) {
    if (list.contexts[i].identifier.text() == identifier) found = i;
  }
  OscContext next;
  if (start) {
    // A repeated id is exempt from the limit, since it frees its own slot below.
    if (found < 0 && list.count >= kContextLimit) return;
    assignView(next.identifier, identifier);
  } else {
    if (found < 0) return;
    next = list.contexts[found];
  }
  std::string value;
  while (!cursor.empty()) {
    const std::string_view field = nextField(cursor, ';');
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, equals);
    const auto* k = std::find_if(std::begin(kContextKeys), std::end(kContextKeys),
                                 [&](const char* name) { return key == name; });
    if (key.empty() || k == std::end(kContextKeys)) continue;
    const auto index = static_cast<int32_t>(k - std::begin(kContextKeys));
    // Keys below kFirstEndKey belong to a start message, the others to an end message. A field
    // that fails a check is skipped alone, and for a repeated key the last valid value stands.
    if ((index >= kFirstEndKey) == start) continue;
    if (!unescapeContextField(field.substr(equals + 1), value)) continue;
    if (!isValidContextField(index, value.size(), value.data())) continue;
    assignView(next.keys[index], value);
  }
  if (!list.contexts) {
    list.contexts.reset(new (std::nothrow) OscContext[kContextLimit]);
    if (!list.contexts) return;
  }
  if (found >= 0) {
    for (int32_t i = found; i < list.count; ++i) list.contexts[i] = OscContext{};
    list.count = found;
  }
  if (start) {
    list.contexts[list.count++] = std::move(next);
  } else {
    list.lastEnded = std::move(next);
    list.hasLastEnded = 1;
  }
  ++list.revision;
  ++stateRevision;
}

void Terminal::oscStatus(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (all == "?") {
    // The reply ends the way the query did, with BEL or with ST.
    writeReplyText(capabilityKind(TerminalCapability::ReadStatus), sequence.oscEndedWithBel ? "\x1b]7501;?\a" : "\x1b]7501;?\x1b\\");
    return;
  }
  if (all.size() > kStatusTextLimit) return;

  StatusRecord record;
  std::string_view id;
  std::string_view state;
  std::string_view kind;
  std::string_view progress;
  TextCursor cursor{all.size(), all.data()};
  while (!cursor.empty()) {
    const std::string_view item = nextField(cursor, ':');
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimBlanks(equals, item.data());
    const std::string_view value = trimBlanks(item.size() - equals - 1, item.data() + equals + 1);
    // An overlong key refuses the whole record, whereas a key with other than lowercase letters,
    // or a value with a byte outside the accepted set, costs just its own item.
    if (key.size() > 16) return;
    if (!std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    if (!std::all_of(value.begin(), value.end(), isStatusValueByte)) continue;
    if (key == "id") {
      if (value.size() > 128) return;
      id = value;
    } else if (key == "app") {
      if (value.size() > 32) return;
      assignView(record.app, isNameText(value.size(), value.data()) ? value : std::string_view());
    } else if (key == "title") {
      if (value.size() > 256 || !decodeBase64Text(value.size(), value.data(), 192, record.title)) return;
    } else if (key == "msg") {
      // 2732 is the padded Base64 length of 2048 bytes: 683 groups of up to 3 bytes, 4 characters
      // each. In the same way the title's 256 characters hold 192 bytes.
      if (value.size() > 2732 || !decodeBase64Text(value.size(), value.data(), 2048, record.message)) return;
    } else if (key == "state") {
      state = value;
    } else if (key == "kind") {
      kind = value;
    } else if (key == "progress") {
      progress = value;
    }
  }
  if (!id.empty() && !isValidSlashName(id.size(), id.data())) return;

  StatusList& list = statusList;
  bool changed = false;
  if (state == "clear") {
    changed = list.removeIf([&](const StatusRecord& r) {
      const std::string_view other = r.id.text();
      // Clearing "build" also removes "build/test" but not "builder". No id clears the whole list.
      // The size test comes first so that other[id.size()] stays in range.
      return id.empty() || other == id || (other.size() > id.size() && other.starts_with(id) && other[id.size()] == '/');
    });
  } else {
    static constexpr std::pair<std::string_view, uint8_t> kStates[] = {
        {"idle", 1}, {"working", 2}, {"done", 3}, {"blocked", 4}, {"error", 5}};
    const auto* s = std::find_if(std::begin(kStates), std::end(kStates), [&](const auto& e) { return e.first == state; });
    if (s == std::end(kStates)) return;
    record.state = s->second;
    // The numbers are the codes in kStates: a reason is set for blocked (4), progress for working
    // (2) and blocked. Progress that is not a decimal up to 100 is stored as -1.
    if (record.state == 4) record.reason = kind == "permission" ? 1 : kind == "question" ? 2 : kind == "auth" ? 3 : 0;
    if (record.state == 2 || record.state == 4) {
      record.progress = isDecimalAtMost(progress.size(), progress.data(), 100)
                            ? parseBoundedInt(progress.size(), progress.data(), 0, 100)
                            : -1;
    }
    assignView(record.id, id);
    // The old record is removed rather than updated, so fields absent from this message do not
    // carry over.
    list.removeIf([&](const StatusRecord& r) { return r.id.text() == id; });
    if (list.count > kStatusListLimit - 1) {
      // Makes room by dropping the first record; the counter needs removeIf to visit the records
      // in order, once each.
      int32_t index = 0;
      list.removeIf([&index](const StatusRecord&) { return index++ == 0; });
    }
    (void)list.append(std::move(record));
    changed = true;
  }
  if (changed) {
    ++list.revision;
    ++stateRevision;
  }
}

// Working (2) and blocked (4) records go; idle, done and error ones stay. The prompt starts of OSC
// 133 and OSC 633 call this, when a shell is back at its prompt.
void Terminal::dropActiveStatuses() {
  if (statusList.removeIf([](const StatusRecord& r) { return r.state == 2 || r.state == 4; })) {
    ++statusList.revision;
    ++stateRevision;
  }
}

// reportProgress is called even for a repeat; the comparison holds back just the counter and
// statusChanged. A value of -1 is compared as 0.
void Terminal::reportProgressChange(int32_t reportedState, int32_t value) {
  if (hooks.host != nullptr) hooks.host->reportProgress(reportedState, value);
  NotificationState& n = notificationState;
  const auto state = static_cast<uint8_t>(reportedState);
  const auto shown = static_cast<uint8_t>(std::max(value, 0));
  if (state == n.reportedState && shown == n.reportedValue) return;
  n.reportedState = state;
  n.reportedValue = shown;
  ++n.progressChanges;
  if (hooks.host != nullptr) hooks.host->statusChanged();
}

void Terminal::oscProgress(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (sequence.oscEndedWithBel || all.empty() || countUtf8Characters(all) > kProgressCharacterLimit) return;
  static constexpr std::string_view kHint = "vte.progress.hint";
  static constexpr std::string_view kValue = "vte.progress.value";
  NotificationState& n = notificationState;
  const int32_t oldState = n.progressState;
  const int32_t oldValue = n.progressValue;
  bool query = false;
  TextCursor cursor{all.size(), all.data()};
  while (!cursor.empty()) {
    const std::string_view item = nextField(cursor, ';');
    if (item.starts_with(kHint) && item.size() > kHint.size() && item[kHint.size()] == '=') {
      const std::string_view number = item.substr(kHint.size() + 1);
      n.progressState = parseBoundedInt(number.size(), number.data(), 1, 4);
    } else if (item.starts_with(kValue) && item.size() > kValue.size() && item[kValue.size()] == '=') {
      const std::string_view number = item.substr(kValue.size() + 1);
      n.progressValue = parseBoundedInt(number.size(), number.data(), 0, 100);
    } else if (item == kHint) {
      n.progressState = -1;
    } else if (item == kValue) {
      n.progressValue = -1;
    } else if (!item.empty() && item.back() == '.') {
      // An item ending in a dot resets the names it is a prefix of: "vte.progress." unsets the
      // hint and the value together.
      if (kHint.starts_with(item)) n.progressState = -1;
      if (kValue.starts_with(item)) n.progressValue = -1;
    } else if (!item.empty() && item.back() == '?') {
      query = true;
    }
  }
  if (n.progressState != oldState || n.progressValue != oldValue) {
    // Reported once, after the whole message. No value means state 0, and a value without a hint
    // means state 1, so a value of 40 alone goes out as 1 and 40.
    const int32_t reported = n.progressValue == -1 ? 0 : n.progressState == -1 ? 1 : n.progressState;
    reportProgressChange(reported, n.progressValue);
  }
  if (query) writeReplyText(capabilityKind(TerminalCapability::ReadStatus), "\x1b]666\x1b\\");
}

// "1;50" sets state 1 and value 50. Without leading digits nothing changes; a state outside 1 to 4
// clears the stored progress and is reported as 0.
void Terminal::setProgressFromOsc9(std::string_view text) {
  size_t i = 0;
  int32_t state = 0;
  // The cap at 255 keeps a long number from overflowing and still leaves it outside the accepted
  // states.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) state = std::min(state * 10 + (text[i] - '0'), 255);
  if (i == 0) return;
  int32_t value = -1;
  if (i < text.size() && text[i] == ';') {
    size_t j = i + 1;
    int32_t digits = 0;
    for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) digits = std::min(digits * 10 + (text[j] - '0'), 255);
    if (j > i + 1) value = std::min(digits, 100);
  }
  NotificationState& n = notificationState;
  int32_t reported = state;
  if (state >= 1 && state <= 4) {
    n.progressState = state;
    // A missing value is stored as 0 because oscProgress reads -1 as no progress; the host still
    // gets the -1.
    n.progressValue = value < 0 ? 0 : value;
  } else {
    n.progressState = -1;
    n.progressValue = -1;
    reported = 0;
  }
  reportProgressChange(reported, value);
}

}  // namespace talvenrik
