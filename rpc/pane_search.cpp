/*
 * Searches the logical lines held in the scrollback for a regular expression and reports each
 * match as a line number and a range of cells. paneSearch checks the request, compiles the pattern
 * once, then builds every line's text with buildLine and runs the expression over it. LineText
 * records for each byte the cell it came from, which turns byte positions of a match back into
 * cells. Pattern and cell text both go through NFC normalization, so that composed and decomposed
 * spellings of a character match each other.
 */
#include "rpc/pane_search.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/normalization.h"
#include "core/utf8.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"
#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {

namespace {

// The highest code point is 0x10FFFF, so bit 31 cannot be set in a decoded one.
constexpr uint32_t kRawByte = 0x80000000u;
// Lies just below 2^53, so each whole number up to it is exact as a double.
constexpr double kLineNumberLimit = 9e15;

// The pattern's code points, each byte that starts no valid sequence kept as
// itself with bit 31 set so that normalization passes it by.
std::vector<uint32_t> decodeKeepingRawBytes(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    const utf8_detail::Lead shape = utf8_detail::leadOf(lead);
    bool valid = shape.expected != 0;
    uint32_t value = lead & shape.mask;
    // Takes in the continuation bytes, six bits each; the first has bounds of its own that depend
    // on the lead. E2 82 AC starts with 2, becomes 0x82, then 0x20AC. A sequence that the text's
    // end cuts short is invalid.
    for (size_t k = 1; valid && k <= shape.expected; ++k) {
      if (i + k >= text.size()) {
        valid = false;
        break;
      }
      const uint8_t next = bytes[i + k];
      const uint8_t low = k == 1 ? shape.low : 0x80;
      const uint8_t high = k == 1 ? shape.high : 0xBF;
      if (next < low || next > high) valid = false;
      value = (value << 6) | (next & 0x3Fu);
    }
    if (valid) {
      out.push_back(value);
      i += 1 + shape.expected;
    } else {
      // Only the lead is used up; the bytes after it are tried again as possible leads.
      out.push_back(kRawByte | lead);
      ++i;
    }
  }
  return out;
}

// The pattern in NFC: "e" followed by U+0301 becomes the single U+00E9. Raw bytes are written back
// unchanged, so a pattern that is not valid UTF-8 stays so and is left for RE2 to refuse.
std::string normalizedPattern(std::string_view pattern) {
  std::vector<uint32_t> codePoints = decodeKeepingRawBytes(pattern);
  normalizeCodePoints(codePoints, NormalizationForm::Nfc);
  std::string out;
  out.reserve(pattern.size());
  for (const uint32_t cp : codePoints) {
    if ((cp & kRawByte) != 0) {
      out += static_cast<char>(cp & 0xFF);
    } else {
      appendUtf8ToString(out, cp);
    }
  }
  return out;
}

// A present "from" or "to": an integral number from 0 to 9e15.
std::optional<uint64_t> lineNumber(const JsonValue& value) {
  if (value.kind != JsonKind::Number) return std::nullopt;
  const double n = value.number;
  // Written as a negated test so that NaN, for which both comparisons are false, is refused too.
  if (!(n >= 0 && n <= kLineNumberLimit) || n != std::trunc(n)) return std::nullopt;
  return static_cast<uint64_t>(n);
}

HistoryCounters countersOf(const Terminal& t) {
  // historyCounters gets pointers to these copies, so the terminal's own two counters are not
  // reached through them.
  uint64_t epoch = t.historyEpoch;
  uint64_t firstLine = t.firstAbsoluteLine;
  const HistorySources sources{t.grid.get(), t.scrollback.get(), t.rows, t.columns, t.activeBuffer, &firstLine,
                               &epoch};
  return historyCounters(sources);
}

// True for a cell with no code point, no flags and default colours. A space character (0x20) or a
// coloured cell is not blank, so it stays in the text and can be matched.
bool isTrailingBlank(const Cell& cell) {
  return cell.codePoint == 0 && cell.flags == 0 && cell.foreground == ColorDefault && cell.background == ColorDefault;
}

// One logical line's text and, per byte, the cell number it came from.
struct LineText {
  std::string text;
  // Has exactly one entry per byte of `text`; each append must extend both.
  std::vector<uint32_t> cellOfByte;
  // Scratch space for the cell being appended, kept between calls to reuse its memory; appendCell
  // empties it itself, so clear leaves it alone.
  std::vector<uint32_t> codePoints;

  void clear() {
    text.clear();
    cellOfByte.clear();
  }

  void appendCell(const Terminal& t, const Cell& cell, uint32_t number) {
    const size_t start = text.size();
    // The tail of a wide character and the lower rows of a sized run add no text but still use up
    // their number. For a wide character in cells 4 and 5 all bytes map to 4, and the next
    // character maps to 6.
    if ((cell.flags & CellFlag::WideTail) != 0) return;
    if (cell.textSizeSlot() != 0 && cell.sizedRow() != 0) return;
    codePoints.clear();
    const CodePointSpan run = cellExtraText(&t.textSizeSlots, t.codepointStrings, cell);
    if (run.count != 0) {
      codePoints.assign(run.codePoints, run.codePoints + run.count);
    } else if (cell.extraRef == 0 && cell.codePoint < 0x80) {
      // Plain ASCII is the same in NFC, so it skips the normalization; control codes and an empty
      // cell become a space.
      text += cell.codePoint >= 0x20 && cell.codePoint < 0x7F ? static_cast<char>(cell.codePoint) : ' ';
      cellOfByte.push_back(number);
      return;
    } else if (cell.codePoint == 0) {
      // No code points: written as one space below.
    } else {
      uint32_t cluster[kClusterMaxCodePoints];
      const int32_t n = cellCodePoints(t.clusterTable, &t.textSizeSlots, t.codepointStrings, cell, cluster);
      if (n >= 0) {
        codePoints.assign(cluster, cluster + n);
      } else {
        codePoints.push_back(cell.codePoint);
        if (cell.hasCombining()) codePoints.push_back(cell.combining);
      }
    }
    // Works on one cell at a time, so code points of neighbouring cells are not composed with each
    // other.
    normalizeCodePoints(codePoints, NormalizationForm::Nfc);
    for (const uint32_t cp : codePoints) {
      if (cp < 0x20 || cp == 0x7F) {
        text += ' ';
      } else {
        appendUtf8ToString(text, cp);
      }
    }
    // A cell that produced no bytes still gets a space, so that the text on both sides of it does
    // not run together.
    if (text.size() == start) text += ' ';
    cellOfByte.insert(cellOfByte.end(), text.size() - start, number);
  }
};

// Builds the text of the logical line that starts at ring index `first` and
// spans `count` rows.
void buildLine(Terminal& t, int32_t first, int32_t count, LineText& line) {
  line.clear();
  Scrollback& scrollback = *t.scrollback;
  // Runs on across the rows of the line and counts kept cells only: after a first row trimmed to
  // 78 cells, the second row starts at number 78. A row without cells takes no numbers.
  uint32_t number = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t index = first + k;
    if (index < 0 || index >= scrollback.lineCount) break;
    const ScrollbackLine* row = scrollback.lineAt(index);
    if (row == nullptr || row->cells == nullptr) continue;
    int32_t kept = row->cellCount;
    while (kept > 0 && isTrailingBlank(row->cells[kept - 1])) --kept;
    for (int32_t c = 0; c < kept; ++c) line.appendCell(t, row->cells[c], number++);
  }
}

}  // namespace

JsonValue& paneSearch(JsonValue& reply, Terminal& terminal, const JsonRpcRequest& request) {
  const JsonValue& params = request.params;
  const JsonValue* pattern = params.find("pattern");
  if (pattern == nullptr || pattern->kind != JsonKind::String || pattern->string.empty() ||
      pattern->string.size() > kPaneSearchPatternLimit) {
    makeErrorReply(reply, request, kRpcBadRequest, "pattern is a regular expression of 1 to 127 bytes");
    return reply;
  }

  // Without "from" and "to" the whole numbered range is searched; `to` is exclusive, so equal
  // values are valid and find nothing.
  const HistoryCounters before = countersOf(terminal);
  uint64_t from = before.firstAbsoluteLine;
  uint64_t to = before.nextAbsolute;
  bool rangeValid = true;
  if (const JsonValue* value = params.find("from")) {
    const std::optional<uint64_t> n = lineNumber(*value);
    rangeValid = n.has_value();
    if (n) from = *n;
  }
  if (const JsonValue* value = params.find("to")) {
    const std::optional<uint64_t> n = lineNumber(*value);
    rangeValid = rangeValid && n.has_value();
    if (n) to = *n;
  }
  if (!rangeValid || to < from) {
    makeErrorReply(reply, request, kRpcBadRequest, "from and to are line numbers, from at most to");
    return reply;
  }
  const JsonValue* caseSensitive = params.find("caseSensitive");
  // Case is ignored unless the member is the boolean true; a value of another type counts as
  // false.
  const bool matchCase = caseSensitive != nullptr && caseSensitive->kind == JsonKind::Bool && caseSensitive->boolean;

  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // A pattern whose compiled form does not fit this budget fails the ok() test below like a
  // malformed one.
  options.set_max_mem(kPaneSearchPatternMemory);
  // Groups are parsed as non-capturing, since only the position of the whole match is asked for.
  options.set_never_capture(true);
  options.set_case_sensitive(matchCase);
  options.set_log_errors(false);
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_literal(false);
  options.set_never_nl(false);
  options.set_dot_nl(false);
  // RE2 consults this option, perl_classes and one_line only under posix_syntax; with that off, \b
  // and \d work in patterns despite the false here.
  options.set_word_boundary(false);
  options.set_perl_classes(false);
  options.set_one_line(false);
  const RE2 compiled(normalizedPattern(pattern->string), options);
  if (!compiled.ok()) {
    makeErrorReply(reply, request, kRpcBadRequest, "pattern does not compile");
    return reply;
  }

  const HistoryCounters counters = countersOf(terminal);
  JsonValue matches{.kind = JsonKind::Array};
  bool truncated = false;
  // Limits the request to lines that can still be looked up: a "from" of 0 with 500 as the first
  // addressable line starts at 500.
  const uint64_t begin = std::max({from, counters.firstAbsoluteLine, counters.firstAddressable});
  const uint64_t end = std::min(to, counters.nextAbsolute);
  LineText line;
  for (uint64_t n = begin; n < end && !truncated && terminal.scrollback; ++n) {
    const LineSpan span = terminal.scrollback->indexOfAbsoluteLine(n);
    if (!span.found()) continue;
    buildLine(terminal, span.index, span.count, line);
    const re2::StringPiece text(line.text);
    size_t start = 0;
    while (start <= text.size()) {
      re2::StringPiece found;
      // Gets the whole text with a start offset, not a shortened text, so that ^ and \b still see
      // what precedes `start`.
      if (!compiled.Match(text, start, text.size(), RE2::UNANCHORED, &found, 1)) break;
      const auto position = static_cast<size_t>(found.data() - text.data());
      if (found.empty()) {
        // Empty matches are not reported, and the step of one byte keeps the loop moving. For a*
        // on "baa" the empty match at 0 leads to start 1, then bytes 1 to 2 match, and the empty
        // match at 3 ends the loop.
        start = position + 1;
        continue;
      }
      // Tested only once a further match is found, so exactly kPaneSearchMatchLimit matches are
      // not reported as truncated.
      if (matches.elements.size() == kPaneSearchMatchLimit) {
        truncated = true;
        break;
      }
      JsonValue match{.kind = JsonKind::Object};
      addMember(match, "line", jsonNumber(static_cast<double>(n)));
      match.addNumber("startCell", line.cellOfByte[position]);
      // The end is exclusive and taken from the match's last byte; a non-empty match makes that
      // index valid. A match ending on a wide character in cells 4 and 5 gives 5.
      match.addNumber("endCell", line.cellOfByte[position + found.size() - 1] + 1);
      matches.elements.push_back(std::move(match));
      start = position + found.size();
    }
  }

  JsonValue result{.kind = JsonKind::Object};
  // The reply carries only the low 32 bits of the epoch.
  result.addNumber("epoch", static_cast<uint32_t>(counters.historyEpoch));
  addMember(result, "matches", std::move(matches));
  addMember(result, "truncated", jsonBool(truncated));
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, std::move(result));
  return reply;
}

}  // namespace talvenrik
