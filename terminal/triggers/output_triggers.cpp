// Output triggers and the secret-prompt detector: two watchers over the text
// of the screen as output arrives.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "terminal/parser/terminal.h"
#include "terminal/triggers/trigger_matcher.h"

namespace talvenrik {
namespace {

// Kind 4 also leaves a mark in the ring, and kind 5 is reported only when the permission check for
// running commands lets it through.
constexpr uint8_t kTriggerKindMark = 4;
constexpr uint8_t kTriggerKindControl = 5;

// One byte per cell: printable ASCII as itself, anything else as a space.
// Wide tails and the lower rows of sized characters are spaces too, so that
// a column of the text is a column of the screen.
uint8_t cellByte(const Cell& cell) {
  if ((cell.flags & CellFlag::WideTail) != 0) return ' ';
  if (cell.textSizeSlot() != 0 && cell.sizedRow() > 0) return ' ';
  if (cell.codePoint >= 0x20 && cell.codePoint <= 0x7E) return static_cast<uint8_t>(cell.codePoint);
  return ' ';
}

// Slots fill in order until the ring is full, then the oldest is overwritten and oldest moves on
// by one. With 64 slots, the 70th mark lands in slot 5 and oldest becomes 6.
void recordMark(TriggerMarks& ring, TriggerMark mark) {
  constexpr int32_t capacity = static_cast<int32_t>(std::size(TriggerMarks{}.marks));
  if (ring.count < capacity) {
    ring.marks[(ring.oldest + ring.count) % capacity] = mark;
    ++ring.count;
    return;
  }
  ring.marks[ring.oldest] = mark;
  ring.oldest = (ring.oldest + 1) % capacity;
}

// Folds capitals in the text but not in the word, so the word must be given in lower case.
bool containsFolded(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size()) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[j]) break;
      ++j;
    }
    if (j == word.size()) return true;
  }
  return false;
}

}  // namespace

void Terminal::matchTriggers(int32_t row) {
  if (!grid || row < 0 || row >= rows || !triggerTable || triggerTable->triggerCount <= 0) return;
  const TriggerTable& table = *triggerTable;

  uint8_t text[kTriggerRowMaxColumns];
  const int32_t width = std::min(columns, kTriggerRowMaxColumns);
  int32_t length = 0;
  for (int32_t column = 0; column < width; ++column) {
    const CellRead read = grid->readCell(row, column);
    text[column] = cellByte(read.cell);
    // The text ends after the last cell with a nonzero code point. A printed space therefore
    // counts, while zero cells to the right are cut off, and an end anchor matches at that edge
    // and not at the screen's.
    if (read.cell.codePoint != 0) length = column + 1;
  }
  if (length == 0) return;

  struct Found {
    int32_t trigger;
    int32_t start;
    int32_t end;  // last column of the match
  };
  Found found[kTriggerRowMaxMatches];
  int32_t foundCount = 0;
  int64_t budget = kTriggerRowStepBudget;
  const int32_t triggerCount = std::min(table.triggerCount, kMaxTriggers);
  // Each trigger gives at most one match. Once the budget is spent the remaining triggers are
  // skipped, but matches found earlier are still reported below.
  for (int32_t i = 0; i < triggerCount && foundCount < kTriggerRowMaxMatches && budget > 0; ++i) {
    const BytePattern& pattern = table.triggerPatterns[i];
    if (!pattern.isValid()) continue;
    const std::optional<TriggerMatch> match = findTriggerMatch(pattern, text, length, budget);
    if (!match) continue;
    // The matcher's end is exclusive and this one inclusive: a match from 3 to 9 gives 8. An empty
    // match at 0 is widened to column 0. One at the end of the text starts at length, so the clamp
    // to length - 1 below leaves it a matchLength of 0.
    const int32_t end = match->start + std::max(match->end - match->start, 1) - 1;
    found[foundCount++] = Found{i, match->start, end};
  }

  for (int32_t k = 0; k < foundCount; ++k) {
    const Found& f = found[k];
    const TriggerRecord& trigger = table.triggers[f.trigger];
    const int32_t last = std::min(f.end, length - 1);
    const int32_t matchLength = last >= f.start ? last - f.start + 1 : 0;
    if (trigger.kind == kTriggerKindMark && matchLength > 0) {
      recordMark(triggerMarks, TriggerMark{row + scrollbackCount, f.start, last});
    }
    if (hooks.triggerHook == nullptr) continue;
    // The length stops at the size of the array even when the text has no terminator.
    const size_t textLength = strnlen(trigger.text, sizeof trigger.text);
    if (trigger.kind == kTriggerKindControl &&
        !isOscAllowed(capabilityKind(TerminalCapability::RunCommand), static_cast<int32_t>(textLength),
                      trigger.text)) {
      continue;
    }
    hooks.triggerHook->triggerMatched(trigger.kind, textLength, trigger.text, static_cast<size_t>(matchLength),
                                reinterpret_cast<const char*>(text + f.start), f.start, f.end);
  }
}

void Terminal::detectSecretPrompt() {
  // Returning here leaves secretPromptState as it was and tells the host nothing.
  if (!secretPromptDetection || !grid || secretPromptOverride) return;
  const CursorState& c = *activeCursor;
  if (c.row < 0 || c.row >= rows) return;
  // The cell under a pending wrap has been written: it is left of where the
  // next character goes.
  const int32_t end = std::min({c.column + (c.wrapPending ? 1 : 0), columns, kTriggerRowMaxColumns});
  char text[kTriggerRowMaxColumns];
  int32_t length = 0;
  for (int32_t column = 0; column < end; ++column) {
    const uint32_t cp = grid->readCell(c.row, column).cell.codePoint;
    text[length++] = cp >= 0x20 && cp <= 0x7E ? static_cast<char>(cp) : ' ';
  }
  while (length > 0 && text[length - 1] == ' ') --length;

  uint8_t state = 0;
  // A prompt must end in a colon once trailing spaces are gone: "[sudo] PassPhrase for me: "
  // qualifies, while "name:" has the colon but none of the words.
  if (length > 0 && text[length - 1] == ':') {
    const std::string_view before(text, static_cast<size_t>(length - 1));
    state = containsFolded(before, "password") || containsFolded(before, "passphrase") ||
                    containsFolded(before, "passcode")
                ? 1
                : 0;
  }
  if (state == secretPromptState) return;
  // Stored before the host is told, and also when there is no host, so that an unchanged prompt is
  // not reported again.
  secretPromptState = state;
  if (hooks.host != nullptr) hooks.host->secretPromptChanged(state);
}

}  // namespace talvenrik
