/*
 * Serves a pane's clear commands by editing the terminal's history and screen rows, by sending a
 * form feed to the pane's program, or both. paneClear picks the operation and builds the reply.
 * Rows are handled as absolute numbers, history lines first, so historyLines is the offset between
 * an absolute row and a screen row. clearToPreviousMark finds a range through findPreviousMarkRow
 * and hands it to removeRows, which must keep grid, scrollback, archive, cursor row and prompt
 * mark in step.
 */
#include "rpc/pane_clear.h"

#include <algorithm>
#include <string>

#include "rpc/reply_builders.h"

namespace talvenrik {

namespace {

constexpr uint8_t kFormFeed = 0x0C;

void sendFormFeed(const PaneWriter& writer) { writer.send(&kFormFeed, 1); }

int32_t historyLines(const Terminal& t) { return t.scrollback ? t.scrollbackCount : 0; }

// The marks of an absolute row; none for a history line no longer held.
uint8_t rowMarks(Terminal& t, int32_t row, int32_t history) {
  if (row < history) {
    if (!t.scrollback || row >= t.scrollback->lineCount) return 0;
    const ScrollbackLine* line = t.scrollback->lineAt(row);
    return line != nullptr ? line->promptMarks : 0;
  }
  const int32_t screenRow = row - history;
  if (t.grid) return t.grid->rowMeta(t.activeBuffer, screenRow)->promptMarks;
  // Without a grid the marks come from a table of fixed size; screen rows past its end share the
  // last entry.
  if (t.rowFlagTable) return t.rowFlagTable[std::min(screenRow, kRowFlagTableSize - 1)].promptMarks;
  return 0;
}

void forgetRowFlags(Terminal& t) {
  for (int32_t r = 0; r < t.rows; ++r) {
    // The wide and sized marks describe cells still on the row: the editing
    // functions rely on them to keep such characters whole, so they stay.
    RowMeta* meta = t.grid->rowMeta(t.activeBuffer, r);
    meta->rowFlags = static_cast<uint8_t>(meta->rowFlags & (RowFlag::HasWide | RowFlag::HasSized));
    Grid::clearWrapFlag(t.grid.get(), t.rowFlagTable.get(), t.activeBuffer, r);
  }
}

void clearHistory(Terminal& t) {
  t.clearScrollback();
  // With the scrollback bypassed the history is still emptied, but the screen rows keep their
  // flags.
  if (!t.scrollbackBypassed() && t.grid) forgetRowFlags(t);
  t.tellCleared();
}

void clearScreen(Terminal& t, const PaneWriter& writer) {
  if (!t.grid || t.rows <= 0) return;
  if (t.scrollbackBypassed()) {
    sendFormFeed(writer);
    return;
  }
  CursorState& cursor = *t.activeCursor;
  const int32_t history = historyLines(t);
  // How many screen rows to scroll away above the prompt: with 100 history lines, a prompt mark at
  // absolute row 105 gives 5, and a cursor on row 7 ends on row 2. An unset mark, or one up in the
  // history, makes the cursor row the measure instead.
  int32_t keep = t.promptMarkRow - history;
  if (t.promptMarkRow < 0 || keep < 0) {
    if (cursor.row < 0) return;
    keep = cursor.row;
  }
  keep = std::min(keep, t.rows - 1);
  if (keep == 0) return;
  t.scrollUpInMargins(keep);
  cursor.row = std::max(cursor.row - keep, 0);
}

// Removes the absolute rows d..e-1 that lie between the previous committed
// prompt and the current one, from the history and from the screen.
void removeRows(Terminal& t, int32_t d, int32_t e) {
  const int32_t n = e - d;
  const int32_t history = historyLines(t);
  ++t.historyEpoch;
  // k is the first screen row to remove and c the number of them. With 100 history lines, d = 90
  // and e = 105 give k = 0 and c = 5, the other 10 rows coming off the history; d = 103 and e =
  // 108 give k = 3 and c = 5. A range wholly inside the history leaves c at 0 or below, and the
  // screen rows stay put.
  int32_t k = 0;
  int32_t c = e - history;
  if (d > history) {
    k = d - history;
    c = n;
  }
  CursorState& cursor = *t.activeCursor;
  const bool screenMoves = c > 0 && t.grid && t.grid->hasStorage();
  if (screenMoves) {
    const int32_t last = t.rows - 1;
    // The archive has to be told before moveRows, which overwrites the rows from k on.
    if (t.historyArchive && t.historyArchive->hasArchivedLines(t.activeBuffer)) {
      t.withHistory(false, [&](HistoryArchive& h, const HistorySources& s) { h.archiveRows(s, k, last, c); });
    }
    Cell fill = penEraseCell(cursor.pen);
    fill.flags = 0;
    t.grid->moveRows(k, last, c, fill);
    cursor.row = std::max(cursor.row - c, 0);
    // Row last - c is now the lowest one with old content and a blank row follows it, so its wrap
    // flag must not join the two.
    if (last - c >= 0) Grid::clearWrapFlag(t.grid.get(), t.rowFlagTable.get(), t.activeBuffer, last - c);
  }
  if (d < history && t.scrollback) {
    t.scrollback->popLines(std::min(e, history) - d);
    // historyLines reads this count, so it has to follow the pop.
    t.scrollbackCount = t.scrollback->lineCount;
    if (t.historyArchive) {
      t.withHistory(false, [](HistoryArchive& h, const HistorySources& s) { h.syncArchive(s); });
    }
  }
  if (!t.scrollback) t.scrollbackCount = 0;

  // A mark below the range moves up with its row: with d = 90 and e = 105, 107 becomes 92. A mark
  // inside the range lands on the row that takes the range's place.
  if (t.promptMarkRow >= e) {
    t.promptMarkRow -= n;
  } else if (t.promptMarkRow >= d) {
    t.promptMarkRow = d;
  }
  // The rows vacated at the bottom of the screen take history lines back at
  // the top, as the screen would show them had the removed rows never been.
  if (screenMoves) t.restoreRowsFromScrollback(c);
  if (t.scrollback) t.withHistory(false, [](HistoryArchive& h, const HistorySources& s) { h.spillToArchive(s); });
  Grid::requestFullRefresh(t.grid.get());
  t.tellCleared();
}

void clearToPreviousMark(Terminal& t, const PaneWriter& writer) {
  if (!t.grid || t.scrollbackBypassed()) {
    sendFormFeed(writer);
    return;
  }
  const int32_t history = historyLines(t);
  const int32_t cursorRow = t.activeCursor != nullptr ? t.activeCursor->row : 0;
  // The range ends just above the current prompt, or above the cursor's row when no prompt is
  // marked, so that line itself survives.
  const int32_t e = std::clamp(t.promptMarkRow >= 0 ? t.promptMarkRow : history + cursorRow, 0, history + t.rows);
  const int32_t d = findPreviousMarkRow(&t, e);
  if (d < 0 || d >= e) {
    clearKeepingPromptLine(&t, writer);
    return;
  }
  removeRows(t, d, e);
}

}  // namespace

int32_t findPreviousMarkRow(Terminal* terminal, int32_t row) {
  if (terminal == nullptr) return -1;
  Terminal& t = *terminal;
  const int32_t history = historyLines(t);
  // Starts one row above `row`, so a mark on `row` itself does not count; for row 0 the loop does
  // not run and the result is -1.
  for (int32_t r = std::min(row - 1, history + t.rows - 1); r >= 0; --r) {
    if ((rowMarks(t, r, history) & kCommittedPromptMark) != 0) return r;
  }
  return -1;
}

void clearKeepingPromptLine(Terminal* terminal, const PaneWriter& writer) {
  if (terminal == nullptr) return;
  if (terminal->grid && !terminal->scrollbackBypassed()) {
    Terminal::clearKeepingCursorLine(terminal);
    terminal->tellCleared();
  }
  sendFormFeed(writer);
}

JsonValue& paneClear(JsonValue& reply, Terminal& terminal, const PaneWriter& writer, uint32_t pane,
                     const JsonRpcRequest& request) {
  const std::string command = request.params.getString("command", "");
  if (command == "buffer") {
    clearKeepingPromptLine(&terminal, writer);
  } else if (command == "scrollback") {
    clearHistory(terminal);
  } else if (command == "screen") {
    clearScreen(terminal, writer);
  } else {
    // An unknown command is no error: it clears to the previous mark, and the reply still echoes
    // the command as received.
    clearToPreviousMark(terminal, writer);
  }
  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("pane", pane);
  (void)result.addString("command", command);
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, std::move(result));
  return reply;
}

}  // namespace talvenrik
