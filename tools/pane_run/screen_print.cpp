// The screen as pane-run prints it: plain text rows, and with cells the
// cell runs and the terminal state, so that equal terminals print equal bytes.

#include "tools/pane_run/screen_print.h"

#include <cstdio>
#include <string>
#include <vector>

#include "terminal/parser/terminal.h"
#include "terminal/screen/cell_style.h"
#include "terminal/side_tables/cell_text.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {
namespace {

// Turns a terminal's contents into plain bytes on stdout. printScreen drives the work: each row
// passes through printCells for its text and, when cells are wanted, through printCellRuns for its
// styles and links, and printTerminalState ends the dump. The row and state printers each build a
// string and write it with one fwrite, so the order of calls is the order of the output.
// appendUtf8 and printRgb only append to the caller's string.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch: 0x20AC >> 12 is 2, giving E2, and the two lower groups of six bits
    // give 82 and AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void printCells(Terminal& t, const Cell* cells, int32_t count) {
  std::string line;
  size_t kept = 0;  // length up to the last cell that is not blank
  for (int32_t i = 0; i < count; ++i) {
    const Cell& cell = cells[i];
    if ((cell.flags & CellFlag::WideTail) != 0) continue;
    uint32_t text[kClusterMaxCodePoints];
    const int n = cellText(&t.textSizeSlots, t.codepointStrings, t.clusterTable, cell, text);
    // An empty cell still takes a column, so it adds a space, but kept stays put and a run of them
    // at the end is cut.
    if (n == 0) {
      line += ' ';
      continue;
    }
    for (int k = 0; k < n; ++k) appendUtf8(line, text[k]);
    // A lone space counts as blank too. A space with a further code point has n above 1 and is
    // kept.
    if (!(n == 1 && text[0] == ' ')) kept = line.size();
  }
  // Cells 'a', empty, 'b', space build "a b " with kept at 3, so "a b" is printed. A wholly blank
  // row still prints its newline, which keeps the row count intact.
  line.resize(kept);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// The tab-led description of a row's cells.
void printCellRuns(Terminal& t, const Cell* cells, int32_t count, uint8_t lineAttribute, bool wrapped) {
  const int32_t kept = keptCellCount(cells, count);
  std::string out = "\t" + std::to_string(lineAttribute) + (wrapped ? " w" : " -");
  char hex[3];
  out += " styles";
  for (int32_t i = 0; i < kept;) {
    // Starting one past i makes every run at least one cell long, so the loop always advances.
    // Three cells of one style and two of another give two entries, ending in :3 and :2.
    int32_t j = i + 1;
    while (j < kept && CellStyle::of(cells[j]) == CellStyle::of(cells[i])) ++j;
    out += ' ';
    const CellStyle style = CellStyle::of(cells[i]);
    for (const uint8_t byte : style.bytes) {
      std::snprintf(hex, sizeof hex, "%02x", byte);
      out += hex;
    }
    out += ':' + std::to_string(j - i);
    i = j;
  }
  out += " links";
  for (int32_t i = 0; i < kept;) {
    int32_t j = i + 1;
    while (j < kept && cells[j].linkId == cells[i].linkId) ++j;
    const std::optional<CheckpointLink> link = t.findHyperlink(cells[i].linkId);
    // An id for which findHyperlink returns nothing prints as a dash, so the run lengths still add
    // up to kept.
    out += link ? " <" + link->idText + "|" + link->uri + ">:" : std::string(" -:");
    out += std::to_string(j - i);
    i = j;
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void printRgb(std::string& out, const RgbColour& colour) {
  char text[32];
  std::snprintf(text, sizeof text, " %04x/%04x/%04x", colour.red, colour.green, colour.blue);
  out += text;
}

}  // namespace

// The cursor, the titles and the colours a program changed.
void printTerminalState(Terminal& t) {
  std::string out;
  const CursorState& cursor = *t.activeCursor;
  out += "cursor " + std::to_string(cursor.row) + " " + std::to_string(cursor.column) + " wrap " +
         std::to_string(cursor.wrapPending) + " style " + std::to_string(t.cursorStyle) + " visible " +
         std::to_string(t.modes.cursorVisible) + "\n";
  out += "title " + std::string(t.windowTitle.text()) + "\n";
  out += "icon " + std::string(t.iconName.text()) + "\n";
  ColourSet builtIn{};
  buildDefaultPalette256(builtIn);
  for (int32_t i = 0; i < kPaletteSize; ++i) {
    // Colour and tag must both match to skip an entry; a changed tag alone still prints a line.
    if (t.colours.palette[i] == builtIn.palette[i] && t.colours.tags[i] == builtIn.tags[i]) continue;
    out += "colour " + std::to_string(i);
    printRgb(out, t.colours.palette[i]);
    out += " " + std::to_string(t.colours.tags[i]) + "\n";
  }
  // This array, builtInDynamic and names are read with the same index, so their order must stay in
  // step.
  const RgbColour* dynamic[3] = {&t.colours.dynamicColours.foreground, &t.colours.dynamicColours.background,
                                 &t.colours.dynamicColours.cursor};
  const RgbColour* builtInDynamic[3] = {&builtIn.dynamicColours.foreground, &builtIn.dynamicColours.background,
                                        &builtIn.dynamicColours.cursor};
  const char* names[3] = {"foreground", "background", "cursor"};
  for (int i = 0; i < 3; ++i) {
    if (*dynamic[i] == *builtInDynamic[i]) continue;
    out += names[i];
    printRgb(out, *dynamic[i]);
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void printScreen(Terminal& t, bool withScrollback, bool withCells) {
  if (withScrollback && t.scrollback) {
    for (int32_t i = 0; i < t.scrollback->lineCount; ++i) {
      const ScrollbackLine* line = t.scrollback->lineAt(i);
      if (line == nullptr) continue;
      printCells(t, line->cells, line->cellCount);
      if (withCells) printCellRuns(t, line->cells, line->cellCount, line->lineAttribute, line->wrapped != 0);
    }
  }
  // Without a grid the dump ends here, before the terminal state, even when withCells is set.
  if (!t.grid) return;
  std::vector<Cell> row(static_cast<size_t>(t.columns));
  const int active = t.grid->activeBuffer;
  // The buffers are numbered 0 and 1, so 1 - active is the other one; it comes last, which lets
  // the break below end the loop.
  for (const int buffer : {active, 1 - active}) {
    if (buffer != active) {
      if (!withCells) break;
      std::fputs("other screen\n", stdout);
    }
    for (int32_t r = 0; r < t.rows; ++r) {
      t.grid->copyRowOutOf(buffer, r, row.data());
      printCells(t, row.data(), t.columns);
      if (withCells) {
        const RowMeta meta = *t.grid->rowMeta(buffer, r);
        printCellRuns(t, row.data(), t.columns, meta.lineAttribute, (meta.rowFlags & RowFlag::Wrapped) != 0);
      }
    }
  }
  if (withCells) printTerminalState(t);
}

}  // namespace talvenrik
