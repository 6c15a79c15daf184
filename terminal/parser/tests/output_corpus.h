/*
 * Generates terminal output from a seeded random source and turns a terminal's state into text, so
 * that two runs can be compared as strings. The generators of CorpusMaker share one random engine:
 * what a call returns depends on the seed and on the calls made before it, so adding or reordering
 * a draw changes the text that follows. describeAll walks the active screen, the scrollback, the
 * cursor and the pen, and hands the cells to describeCell. Both read the terminal without feeding
 * it, so a caller feeds first and describes after.
 */
#pragma once

// Program output of the common kinds, generated from a seed, and a terminal
// described as text: what the chunking tests and the snapshot round trips
// compare.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "terminal/parser/terminal.h"

namespace talvenrik::corpus_test {

// Capital T and % are here on purpose of coverage: the parser's fast prefix treats both with care
// after an ESC. Words are appended as text and must not be used as a printf format, since one of
// them is %d.
inline const char* const kWords[] = {"the",    "quick",   "brown",   "fox",     "jumps",  "over",     "lazy",
                              "dog",    "Terminal", "parser", "scrollback", "Thread", "%d",    "value",
                              "compile", "error",  "warning", "include", "struct", "return", "static",
                              "const",  "unsigned", "integer", "buffer"};

class CorpusMaker {
 public:
  explicit CorpusMaker(uint32_t seed) : random_(seed) {}

  // Both ends are included: between(30, 37) takes the draw modulo 8 and adds 30. high must not be
  // below low, as high = low - 1 would divide by zero.
  int between(int low, int high) { return low + static_cast<int>(random_() % static_cast<uint32_t>(high - low + 1)); }
  // From 0 up to 0.999999, never 1, so a test such as unit() < 0.9 leaves the other branch
  // reachable.
  double unit() { return static_cast<double>(random_() % 1000000) / 1000000.0; }
  std::string word() { return kWords[random_() % (sizeof kWords / sizeof kWords[0])]; }

  std::string plainLine() {
    const int width = between(20, 120);
    std::string s;
    while (static_cast<int>(s.size()) < width) s += word() + (unit() < 0.9 ? " " : "\t");
    // The loop ends at or past the width, so this cuts and never pads, at times in the middle of a
    // word. Widths run to 120, which makes some lines wrap on an 80-column screen.
    s.resize(static_cast<size_t>(width));
    return s + "\r\n";
  }

  std::string colouredLine() {
    std::string s;
    char sgr[64];
    for (int parts = between(2, 8); parts > 0; --parts) {
      const double k = unit();
      if (k < 0.3) {
        const int attributes[] = {0, 1, 2, 4};
        std::snprintf(sgr, sizeof sgr, "\x1b[%d;%dm", attributes[between(0, 3)], between(30, 37));
      } else if (k < 0.6) {
        std::snprintf(sgr, sizeof sgr, "\x1b[38;5;%dm", between(0, 255));
      } else {
        // The longest form, with 255 three times, is 19 characters, well inside the 64-byte
        // buffer.
        std::snprintf(sgr, sizeof sgr, "\x1b[38;2;%d;%d;%dm", between(0, 255), between(0, 255), between(0, 255));
      }
      s += sgr;
      for (int words = between(1, 4); words > 0; --words) s += word() + " ";
    }
    // The pen is reset before the line feed, so the colours of this line do not carry into the
    // next one.
    return s + "\x1b[0m\r\n";
  }

  std::string unicodeLine() {
    // Apart from the first, the entries are several code points that belong together: a skin tone,
    // a family held by U+200D, a heart with U+FE0F, e with a combining accent and a flag of two
    // regional indicators.
    static const char* const kEmoji[] = {"\xf0\x9f\x98\x80",
                                         "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
                                         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",
                                         "\xe2\x9d\xa4\xef\xb8\x8f",
                                         "e\xcc\x81",
                                         "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7"};
    std::string s;
    for (int parts = between(5, 30); parts > 0; --parts) {
      const double k = unit();
      if (k < 0.5) {
        // The range U+4E00 to U+55CF lies wholly in three-byte UTF-8. U+4E00 itself becomes E4 B8
        // 80: 4 from the top bits, 38 from the middle six and 0 from the last six.
        const uint32_t cp = 0x4E00 + static_cast<uint32_t>(between(0, 1999));
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (k < 0.6) {
        s += kEmoji[between(0, 5)];
      } else {
        s += word() + " ";
      }
    }
    return s + "\r\n";
  }

  // A line of ideographs and words written again from a shifted column, in
  // another colour and at times after an erase to the end of the line, so
  // that new text cuts the wide characters already there.
  std::string overwrittenLine() {
    std::string s;
    for (int pass = 0; pass < 2; ++pass) {
      for (int parts = between(4, 20); parts > 0; --parts) {
        if (unit() < 0.6) {
          const uint32_t cp = 0x4E00 + static_cast<uint32_t>(between(0, 1999));
          s += static_cast<char>(0xE0 | (cp >> 12));
          s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          s += word().substr(0, static_cast<size_t>(between(1, 3)));
        }
      }
      if (pass == 0) {
        // Appended piece by piece: `"\r" + std::string(...)` draws a false
        // -Wrestrict from GCC 12 at -O3.
        s += '\r';
        // An odd shift makes the second pass start on the right half of a two-column character. A
        // pass has at most 20 parts of up to 3 columns, so even with 3 spaces it ends by column 63
        // and the carriage return stays on the same row of an 80-column screen.
        s.append(static_cast<size_t>(between(0, 3)), ' ');
        if (unit() < 0.5) s += "\x1b[K";
        s += unit() < 0.5 ? "\x1b[31m" : "\x1b[0m";
      }
    }
    return s + "\x1b[0m\r\n";
  }

  std::string redrawFrame() {
    char buffer[64];
    std::string s = "\x1b[?1049h\x1b[H\x1b[2J\x1b[1;23r";
    for (int row = 1; row < 24; ++row) {
      std::snprintf(buffer, sizeof buffer, "\x1b[%d;1H\x1b[K\x1b[7m%3d\x1b[0m ", row, row);
      s += buffer;
      for (int words = between(2, 12); words > 0; --words) {
        if (words > 1) s += ' ';
        s += word();
      }
    }
    s += "\x1b[24;1H\x1b[44;37m-- INSERT --\x1b[0m\x1b[r";
    for (int i = 0; i < 5; ++i) {
      std::snprintf(buffer, sizeof buffer, "\x1b[%d;%dH", between(1, 23), between(1, 80));
      s += buffer + word();
      // Two line feeds on the bottom row of the region 5 to 20 scroll just that region by two
      // lines; the last sequence gives the full screen back to the next round.
      s += "\x1b[5;20r\x1b[20;1H\n\n\x1b[r";
    }
    // The redraw test checks that its input ends with exactly these bytes and cuts them off, so
    // both must change together.
    return s + "\x1b[?1049l";
  }

 private:
  std::mt19937 random_;
};

// The cell as comparable text: every field, with a cluster's code points in
// place of its id (ids may be handed out in another order).
inline void describeCell(Terminal& t, const Cell& cell, std::string& out) {
  char text[160];
  // The combining value is written as 0 when the cell has none, so a leftover value in the field
  // cannot make two equal cells differ.
  std::snprintf(text, sizeof text, "%x f%x %x/%x/%x %02x%02x%02x %02x%02x%02x %02x%02x%02x s%x z%x n%x c%x l%u",
                cell.codePoint, cell.flags, cell.foreground, cell.background, cell.underlineColor,
                cell.foregroundRgb[0], cell.foregroundRgb[1], cell.foregroundRgb[2], cell.backgroundRgb[0],
                cell.backgroundRgb[1], cell.backgroundRgb[2], cell.underlineRgb[0], cell.underlineRgb[1],
                cell.underlineRgb[2], cell.styleBits, cell.sizeBits, cell.fontBits,
                cell.hasCombining() ? cell.combining : 0, cell.linkId);
  out += text;
  if (cell.hasCombining()) out += "+";
  if (cell.extraId() != 0) {
    // The brackets are written even when the table has no entry for the id, so a lost cluster
    // shows up as a difference.
    out += " [";
    if (const ClusterEntry* entry = t.clusterTable.find(cell.extraId())) {
      for (int k = 0; k < entry->length; ++k) out += std::to_string(entry->codePoints[k]) + " ";
    }
    out += "]";
  }
}

// Everything a reader of the terminal can see: both screens, the scrollback,
// the cursors, the pen and the modes a program can set.
inline std::string describeAll(Terminal& t) {
  std::string out;
  char line[200];
  for (int screen = 0; screen < 2; ++screen) {
    const bool active = t.activeBuffer == screen;
    out += active ? "active screen\n" : "other screen\n";
    if (!active) continue;  // the inactive buffer is read through the same rows once active
    for (int32_t r = 0; r < t.rows; ++r) {
      const RowMeta* meta = t.grid->rowMeta(t.activeBuffer, r);
      std::snprintf(line, sizeof line, "row %d a%u p%u w%u:", r, meta->lineAttribute, meta->promptMarks,
                    (meta->rowFlags & RowFlag::Wrapped) ? 1 : 0);
      out += line;
      for (int32_t c = 0; c < t.columns; ++c) {
        const Cell cell = t.grid->readCell(r, c).cell;
        // Blank cells shrink to a dot. The comparison covers the whole cell, so a blank with a
        // coloured background is still written out in full.
        if (cell == defaultBlankCell) {
          out += " .";
          continue;
        }
        out += " ";
        describeCell(t, cell, out);
      }
      out += "\n";
    }
  }
  if (t.scrollback) {
    Scrollback& s = *t.scrollback;
    // The running totals are compared as well as the lines that remain, so two terminals that
    // scrolled a different number of lines differ even when the kept text is equal.
    std::snprintf(line, sizeof line, "scrollback %d lines, appended %llu, first %llu next %llu\n", s.lineCount,
                  static_cast<unsigned long long>(s.linesAppended),
                  static_cast<unsigned long long>(s.firstAbsoluteLine),
                  static_cast<unsigned long long>(s.nextAbsoluteLine));
    out += line;
    for (int32_t i = 0; i < s.lineCount; ++i) {
      const ScrollbackLine* l = s.lineAt(i);
      if (l == nullptr) {
        out += "missing line\n";
        continue;
      }
      std::snprintf(line, sizeof line, "line %d n%d w%u a%u p%u r%u:", i, l->cellCount, l->wrapped,
                    l->lineAttribute, l->promptMarks, l->hasRtl);
      out += line;
      // Copied first: describing a cluster must not evict the decoded line.
      std::vector<Cell> cells;
      if (l->cells != nullptr) cells.assign(l->cells, l->cells + l->cellCount);
      for (const Cell& cell : cells) {
        out += " ";
        describeCell(t, cell, out);
      }
      out += "\n";
    }
  }
  const CursorState& c = *t.activeCursor;
  // The parser state is part of the text: a cut that left a sequence half read would show here
  // even with equal screens.
  std::snprintf(line, sizeof line, "cursor %d,%d wrap %d margins %d-%d state %d screen %d origin %d autowrap %d\n",
                c.row, c.column, c.wrapPending, c.topMargin, c.bottomMargin, t.sequence.parserState, t.activeBuffer,
                t.modes.originMode, t.modes.autowrap);
  out += line;
  out += "pen ";
  describeCell(t, c.pen, out);
  out += "\n";
  return out;
}

}  // namespace talvenrik::corpus_test
