// Shell integration: the prompt marks of OSC 133 and OSC 633, the location
// reports of OSC 7 and the reported working directory they share.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/parser/terminal.h"
#include "terminal/history/scrollback.h"
#include "core/text_helpers.h"

namespace talvenrik {
namespace {

// Turns shell integration sequences into row marks, a zone on the cursor's pen, a command log and
// a reported directory. A prompt start keeps its row in promptMarkRow, the command's start commits
// that row and its end may mark it failed, so the marks are expected in that order. OSC 133 also
// stacks its prompts, so that the end of a nested one brings the outer state back; OSC 633 neither
// pushes nor pops. Rows and zones change on the primary screen alone, where activeBuffer is 0.
// Both directory sources go through setReportedDirectory and then tellDirectoryChanged.
constexpr size_t kDirectoryLimit = 4096;
constexpr size_t kHostLimit = 1024;
constexpr size_t kCommandLineLimit = 8192;
constexpr size_t kPathLimit = 255;


void assignView(TextBuffer& target, std::string_view text) {
  (void)target.assign(text.size(), reinterpret_cast<const uint8_t*>(text.data()));
}

std::string_view cutUtf8(std::string_view text, size_t limit) {
  return text.substr(0, truncateUtf8(text.size(), reinterpret_cast<const uint8_t*>(text.data()), limit));
}

// An empty host counts as this machine. When gethostname fails, a named host other than localhost
// is treated as remote.
bool isLocalHost(std::string_view host) {
  if (host.empty() || equalsFolded(host, "localhost")) return true;
  char name[256] = {};
  // The last byte is held back because a truncated name need not be terminated; the zero there
  // still ends the string.
  if (gethostname(name, sizeof name - 1) != 0) return false;
  return equalsFolded(host, name);
}

// The options after "X;": the last one beginning with `key`, when any.
std::optional<std::string_view> lastOption(std::string_view options, std::string_view key) {
  std::optional<std::string_view> found;
  TextCursor cursor{options.size(), options.data()};
  while (!cursor.empty()) {
    const std::string_view item = nextField(cursor, ';');
    // Each match overwrites the one before: "aid=a;aid=b" with the key "aid=" gives "b".
    if (item.starts_with(key)) found = item.substr(key.size());
  }
  return found;
}

// Input start on the primary screen opens the input zone, which the line
// feed that submits the command ends; a prompt start, the command's start
// and its end close it without waiting for a line feed.
void setInputZonePending(Terminal& t, bool open) {
  t.promptZonePending = open ? 1 : 0;
  t.promptZonePendingFlag = open ? 1 : 0;
}

}  // namespace

// Absolute rows count the scrollback lines first, then the primary grid. With 100 lines of
// scrollback and 24 rows, 99 is the last scrollback line, 100 the top grid row and 124 is out of
// range. Null is an ordinary answer that callers test for; otherwise the pointer leads into the
// live row.
uint8_t* Terminal::promptMarksOf(int64_t absoluteRow) {
  if (absoluteRow < 0) return nullptr;
  if (absoluteRow < scrollbackCount) {
    if (!scrollback) return nullptr;
    ScrollbackLine* line = scrollback->lineAt(static_cast<int32_t>(absoluteRow));
    return line != nullptr ? &line->promptMarks : nullptr;
  }
  const int64_t row = absoluteRow - scrollbackCount;
  if (!grid || row >= rows) return nullptr;
  return &grid->rowMeta(0, static_cast<int32_t>(row))->promptMarks;
}

// Bits are added with OR, so one row can hold a prompt start and an input start together. Rows
// outside the screen, and rows from 1024 on, get no mark.
void Terminal::markCursorRow(uint8_t bits) {
  const int32_t row = activeCursor->row;
  if (row < 0 || row >= std::min(rows, 1024)) return;
  if (grid) {
    grid->activeRowMeta(row)->promptMarks |= bits;
  } else if (rowFlagTable) {
    // Without a grid the row's mark byte lives in the row flag table.
    rowFlagTable[row].promptMarks |= bits;
  }
}

// The zone shares the pen's underlineColor field, so just the bits under SemanticZoneMask are
// replaced and the others survive.
void Terminal::setPromptZone(PromptZone zone) {
  Cell& pen = activeCursor->pen;
  pen.underlineColor = static_cast<uint16_t>((pen.underlineColor & ~CellBits::SemanticZoneMask) |
                                             (static_cast<uint16_t>(zone) << CellBits::SemanticZoneShift));
}

// promptMarkRow is cleared before the tests, so a prompt is committed at most once, and a command
// started on the alternate screen drops it unmarked.
void Terminal::commitPromptRow() {
  const int32_t row = promptMarkRow;
  promptMarkRow = -1;
  if (row < 0 || activeBuffer != 0) return;
  if (uint8_t* marks = promptMarksOf(row)) *marks |= PromptMark::CommittedPrompt;
}

// In margin mode a cursor at or past the left margin goes to that margin, one left of it to column
// 0: with a margin of 5, column 8 gives 5 and column 3 gives 0. lineHomePosition can raise the
// result; lineLastColumn(), applied last, caps it.
int32_t Terminal::freshLineColumn() const {
  const CursorState& c = *activeCursor;
  int32_t column = modes.leftRightMarginMode && c.column >= c.leftMargin ? c.leftMargin : 0;
  column = std::max(column, lineHomePosition);
  return std::min(column, lineLastColumn());
}

// Moves the cursor within its row and makes no line feed. A cursor already at the right column
// still needs work when a wrap is pending, as that flag has to be cleared.
void Terminal::freshLine() {
  const int32_t column = freshLineColumn();
  if (activeCursor->column == column && !activeCursor->wrapPending) return;
  activeCursor->column = column;
  activeCursor->wrapPending = 0;
}

// Logs the exit, marks the rows, then pops the prompt record and brings back what the enclosing
// prompt had saved. A status of -1 means none was given and, like 0, marks no failure. The exit is
// logged even when the stack is empty.
void Terminal::finishCommand(int32_t status) {
  ShellIntegrationState& s = shellIntegrationState;
  // A ring indexed by the running total: once it is full, the oldest entry is overwritten.
  CommandExit& exit = s.exits[s.exitCount % std::size(s.exits)];
  exit.status = status;
  exit.commandsStarted = s.commandsStarted;
  // Stays -1 unless a start value was taken and a current one can be read.
  exit.duration = -1;
  if (s.startTimeValid) {
    if (const std::optional<uint32_t> now = ownerValue()) exit.duration = static_cast<int32_t>(*now - s.startTime);
  }
  ++s.exitCount;
  s.commandStatus = status;

  const int64_t cursorAbsolute = int64_t{scrollbackCount} + activeCursor->row;
  const auto nearestCommittedAbove = [&]() -> int64_t {
    for (int64_t row = cursorAbsolute; row >= 0; --row) {
      const uint8_t* marks = promptMarksOf(row);
      if (marks != nullptr && (*marks & PromptMark::CommittedPrompt)) return row;
    }
    return -1;
  };
  if (activeBuffer == 0) {
    markCursorRow(PromptMark::CommandFinished);
    if (status > 0) {
      int64_t failed = -1;
      if (s.promptCount > 0) {
        const PromptRecord& newest = s.promptStack[s.promptCount - 1];
        // The recorded row is used only while the generation and firstAbsoluteLine match those
        // stored with it; otherwise the number may point at another line, and the nearest
        // committed prompt at or above the cursor is searched for instead. If failed stays -1,
        // promptMarksOf returns null and nothing is marked.
        if (newest.generation == clearGeneration && newest.scrollbackIdentity == static_cast<int64_t>(firstAbsoluteLine)) {
          failed = newest.promptRow;
        } else if (newest.promptRow >= 0 && !newest.saved) {
          failed = nearestCommittedAbove();
        }
      } else {
        failed = nearestCommittedAbove();
      }
      if (uint8_t* marks = promptMarksOf(failed)) *marks |= PromptMark::CommandFailed;
    }
  }

  s.startTimeValid = 0;
  s.startTime = 0;
  promptMarkRow = -1;
  s.inputActive = 0;
  s.secondaryInput = 0;

  if (s.promptCount == 0) return;
  --s.promptCount;
  if (s.promptCount == 0) return;
  // The record now on top was filled in when the nested prompt was pushed. Its timing and input
  // flags come back in any case, its row only if the row numbers still hold.
  const PromptRecord& restored = s.promptStack[s.promptCount - 1];
  const bool same =
      restored.generation == clearGeneration && restored.scrollbackIdentity == static_cast<int64_t>(firstAbsoluteLine);
  promptMarkRow = same ? restored.savedPromptRow : -1;
  s.startTime = restored.savedStartTime;
  s.startTimeValid = restored.savedStartValid;
  s.inputActive = restored.savedInputActive;
  s.secondaryInput = restored.savedSecondaryInput;
  if (activeBuffer == 0) setPromptZone(static_cast<PromptZone>(restored.savedZone));
}

void Terminal::oscPromptMark(int64_t length, const char* text) {
  if (length <= 0) return;
  if (length > 1 && text[1] != ';') return;
  const std::string_view options = length > 2 ? std::string_view(text + 2, static_cast<size_t>(length - 2)) : std::string_view();
  ShellIntegrationState& s = shellIntegrationState;
  const bool primary = activeBuffer == 0;
  switch (text[0]) {
    case 'A':
    case 'N': {
      // Comes before the checks below, so the input zone closes even if the prompt is then
      // refused.
      setInputZonePending(*this, false);
      if (!primary) return;
      const std::string_view aid = lastOption(options, "aid=").value_or(std::string_view());
      if (aid.size() > kPromptAidLimit) return;
      if (std::any_of(aid.begin(), aid.end(), [](char c) { return static_cast<uint8_t>(c) < 32 || c == 127; })) return;
      if (!s.promptStack) {
        s.promptStack.reset(new (std::nothrow) PromptRecord[kPromptStackLimit]);
        if (!s.promptStack) return;
      }
      if (text[0] == 'N') {
        // N first ends what is still open under the same aid, with everything nested in it. With
        // aids x, y, z and a new y, j stops at 2 and two calls leave x. The inner loop ends
        // because each finishCommand pops one record.
        for (int32_t j = s.promptCount; j >= 1; --j) {
          const PromptRecord& r = s.promptStack[j - 1];
          if (std::string_view(r.aid, r.aidLength) != aid) continue;
          while (s.promptCount >= j) finishCommand(-1);
          break;
        }
      }
      freshLine();
      // The current state is parked in the enclosing record before the lines below overwrite it;
      // finishCommand reads it back once the nested prompt is popped.
      if (s.promptCount > 0) {
        PromptRecord& newest = s.promptStack[s.promptCount - 1];
        newest.savedPromptRow = promptMarkRow;
        newest.savedStartTime = s.startTime;
        newest.savedStartValid = s.startTimeValid;
        newest.savedInputActive = s.inputActive;
        newest.savedSecondaryInput = s.secondaryInput;
        newest.savedZone = static_cast<uint16_t>(activeCursor->pen.semanticZone());
        newest.saved = 1;
      }
      // A full stack loses its oldest record by shifting the others down, which frees a slot for
      // the new prompt.
      if (s.promptCount == kPromptStackLimit) {
        std::move(&s.promptStack[1], &s.promptStack[kPromptStackLimit], &s.promptStack[0]);
        --s.promptCount;
      }
      PromptRecord& pushed = s.promptStack[s.promptCount++];
      pushed = PromptRecord{};
      if (!aid.empty()) std::memcpy(pushed.aid, aid.data(), aid.size());
      pushed.aidLength = static_cast<uint16_t>(aid.size());
      pushed.generation = clearGeneration;
      pushed.scrollbackIdentity = static_cast<int64_t>(firstAbsoluteLine);
      s.startTimeValid = 0;
      s.promptSeen = 1;
      dropActiveStatuses();
      promptMarkRow = scrollbackCount + activeCursor->row;
      s.inputActive = 0;
      s.secondaryInput = 0;
      setPromptZone(PromptZone::Prompt);
      markCursorRow(PromptMark::PromptStart);
      return;
    }
    case 'B':
    case 'I':
      s.inputActive = 1;
      atPrompt = 1;
      if (!primary) return;
      setPromptZone(PromptZone::Input);
      setInputZonePending(*this, true);
      markCursorRow(PromptMark::InputStart);
      s.secondaryInput = text[0] == 'I';
      return;
    case 'C':
      s.inputActive = 0;
      atPrompt = 0;
      setInputZonePending(*this, false);
      // Has to run before commitPromptRow, which sets promptMarkRow to -1; finishCommand later
      // finds the failed prompt through this copy.
      if (s.promptCount > 0 && primary) {
        PromptRecord& newest = s.promptStack[s.promptCount - 1];
        newest.promptRow = promptMarkRow;
        newest.generation = clearGeneration;
        newest.scrollbackIdentity = static_cast<int64_t>(firstAbsoluteLine);
      }
      commitPromptRow();
      if (const std::optional<uint32_t> now = ownerValue()) {
        s.startTime = *now;
        s.startTimeValid = 1;
      }
      ++s.commandsStarted;
      if (!primary) return;
      setPromptZone(PromptZone::Output);
      s.secondaryInput = 0;
      markCursorRow(PromptMark::OutputStart);
      return;
    case 'D': {
      s.inputActive = 0;
      atPrompt = 0;
      setInputZonePending(*this, false);
      // Digits right after "D;" are read up to the first other character and capped at each step,
      // so a long number can't overflow: 70000 becomes 65535, while "D;err=1" stays -1.
      int32_t status = -1;
      if (length > 2 && text[2] >= '0' && text[2] <= '9') {
        status = 0;
        for (int64_t i = 2; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
          status = std::min(status * 10 + (text[i] - '0'), 65535);
        }
      }
      finishCommand(status);
      if (!primary) return;
      // finishCommand has already popped the record, so the top one is the enclosing prompt.
      setPromptZone(s.promptCount > 0 ? static_cast<PromptZone>(s.promptStack[s.promptCount - 1].savedZone)
                                      : PromptZone::Output);
      markCursorRow(PromptMark::CommandFinished);
      return;
    }
    case 'L': freshLine(); return;
    case 'P': {
      if (!primary) return;
      s.secondaryInput = lastOption(options, "k=") == std::optional<std::string_view>("r");
      setPromptZone(PromptZone::Prompt);
      markCursorRow(PromptMark::PromptStart);
      return;
    }
    default: return;
  }
}

// Unlike OSC 133, A just remembers its row here, and D logs no exit and no duration. E and P need
// a semicolon after the letter; the others may stand alone.
void Terminal::oscShellIntegration(int64_t length, const char* text) {
  if (length <= 0) return;
  const char letter = text[0];
  const bool needsArgument = letter == 'E' || letter == 'P';
  if (needsArgument ? (length < 2 || text[1] != ';') : (length > 1 && text[1] != ';')) return;
  const std::string_view argument = length > 2 ? std::string_view(text + 2, static_cast<size_t>(length - 2)) : std::string_view();
  ShellIntegrationState& s = shellIntegrationState;
  const bool primary = activeBuffer == 0;
  const auto zoneAndMark = [&](PromptZone zone, uint8_t bits) {
    if (!primary) return;
    setPromptZone(zone);
    s.secondaryInput = 0;
    markCursorRow(bits);
  };
  switch (letter) {
    case 'A':
      setInputZonePending(*this, false);
      zoneAndMark(PromptZone::Prompt, PromptMark::PromptStart);
      if (primary) promptMarkRow = scrollbackCount + activeCursor->row;
      s.promptSeen = 1;
      dropActiveStatuses();
      s.inputActive = 0;
      return;
    case 'B':
      zoneAndMark(PromptZone::Input, PromptMark::InputStart);
      if (primary) setInputZonePending(*this, true);
      s.inputActive = 1;
      return;
    case 'C':
      setInputZonePending(*this, false);
      zoneAndMark(PromptZone::Output, PromptMark::OutputStart);
      commitPromptRow();
      ++s.commandsStarted;
      s.inputActive = 0;
      return;
    case 'D':
      setInputZonePending(*this, false);
      zoneAndMark(PromptZone::Output, PromptMark::CommandFinished);
      s.inputActive = 0;
      return;
    case 'E': {
      // The text after the last semicolon is dropped: "ls;abc" gives "ls" and "a;b;abc" gives
      // "a;b". With no semicolon the whole argument is the command line.
      const size_t end = argument.rfind(';');
      const std::string_view escaped = argument.substr(0, end == std::string_view::npos ? argument.size() : end);
      std::string line;
      line.reserve(escaped.size());
      for (size_t i = 0; i < escaped.size(); ++i) {
        // A doubled backslash becomes one, and \x3b becomes a semicolon. A backslash that starts
        // neither form is copied as it is, so a damaged escape loses no text.
        if (escaped[i] == '\\' && i + 1 < escaped.size()) {
          if (escaped[i + 1] == '\\') {
            line.push_back('\\');
            ++i;
            continue;
          }
          if ((escaped[i + 1] == 'x' || escaped[i + 1] == 'X') && i + 3 < escaped.size()) {
            const int high = hexDigitValue(static_cast<uint8_t>(escaped[i + 2]));
            const int low = hexDigitValue(static_cast<uint8_t>(escaped[i + 3]));
            if (high >= 0 && low >= 0) {
              line.push_back(static_cast<char>(high * 16 + low));
              i += 3;
              continue;
            }
          }
        }
        line.push_back(escaped[i]);
      }
      assignView(s.commandLine, cutUtf8(line, kCommandLineLimit));
      ++s.commandLinesReported;
      return;
    }
    case 'P':
      if (!argument.starts_with("Cwd=")) return;
      if (!isOscAllowed(capabilityKind(TerminalCapability::SetWorkingDirectory), 0, nullptr)) return;
      // The 4 skips "Cwd=". This path is taken literally; percent signs are not decoded as they
      // are in OSC 7.
      setReportedDirectory(static_cast<int64_t>(argument.size() - 4), argument.data() + 4);
      tellDirectoryChanged();
      return;
    default: return;
  }
}

void Terminal::oscWorkingDirectory(int64_t length, const char* text) {
  std::string_view rest(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  ShellIntegrationState& s = shellIntegrationState;
  const bool directoryAllowed = isOscAllowed(capabilityKind(TerminalCapability::SetWorkingDirectory), 0, nullptr);
  const auto replaceHost = [&](std::string_view host) {
    if (s.remoteHost.text() == host) return;
    assignView(s.remoteHost, host);
    s.directoryChanged = 1;
  };
  if (rest.empty()) {
    if (!directoryAllowed) return;
    if (isOscAllowed(capabilityKind(TerminalCapability::SetHostName), 0, nullptr)) replaceHost({});
    setReportedDirectory(0, "");
    tellDirectoryChanged();
    return;
  }
  if (!rest.starts_with("file://")) return;
  rest.remove_prefix(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  std::string_view host = rest.substr(0, slash);
  if (isLocalHost(host)) host = {};
  const std::string_view encoded = rest.substr(slash);
  std::string path;
  // The limit counts decoded bytes, so "%20" uses up one. A percent sign without two hex digits
  // after it is kept as text.
  for (size_t i = 0; i < encoded.size() && path.size() < kPathLimit; ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int high = hexDigitValue(static_cast<uint8_t>(encoded[i + 1]));
      const int low = hexDigitValue(static_cast<uint8_t>(encoded[i + 2]));
      if (high >= 0 && low >= 0) {
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    path.push_back(encoded[i]);
  }
  if (!directoryAllowed) return;
  if (isOscAllowed(capabilityKind(TerminalCapability::SetHostName), 0, nullptr)) replaceHost(cutUtf8(host, kHostLimit));
  setReportedDirectory(static_cast<int64_t>(path.size()), path.data());
  tellDirectoryChanged();
}

// Control bytes go before the length is cut. An empty result gives way to fallbackDirectory, and
// directoryChanged is raised here only if the outcome differs from the last published one.
void Terminal::setReportedDirectory(int64_t length, const char* text) {
  ShellIntegrationState& s = shellIntegrationState;
  std::string clean(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  std::erase_if(clean, [](char c) { return static_cast<uint8_t>(c) < 32 || c == 127; });
  assignView(s.workingDirectory, cutUtf8(clean, kDirectoryLimit));
  const std::string_view candidate = s.workingDirectory.size > 1 ? s.workingDirectory.text() : s.fallbackDirectory.text();
  if (candidate == s.publishedDirectory.text()) return;
  const std::string copy(cutUtf8(candidate, kDirectoryLimit));
  assignView(s.publishedDirectory, copy);
  s.directoryChanged = 1;
}

// Has to follow setReportedDirectory to pass on the new value. The hook also runs for a report
// that changed nothing.
void Terminal::tellDirectoryChanged() {
  if (hooks.notifyHook == nullptr) return;
  const std::string_view published = shellIntegrationState.publishedDirectory.text();
  hooks.notifyHook->directoryChanged(published.size(), published.data());
}

}  // namespace talvenrik
