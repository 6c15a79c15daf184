// OSC 7404: blocks of rich text placed over the grid. The command's
// parameters, its four actions (place, measure, delete, subscribe) and the
// replies a program hears: status, typography notice and measurement.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "terminal/blocks/rich_text_reader.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Every key of the command; a key's bit in `seen` is its place here.
constexpr std::string_view kBlockKeys = "awhiojCMPgkvrGNepy";

// The values are positions in the "pqds" string that parseItem searches, so "a=d" becomes 2,
// remove. Reordering one means reordering the other.
enum class BlockAction : uint8_t { place = 0, query = 1, remove = 2, subscribe = 3 };

// The fixed limits a measure reply reports after "Z=".
constexpr size_t kReplyLimitPayload = 16384;
// These limits are printed, not enforced: parseItem bounds rectangles with kMaxBlockRects and
// query bounds its queue with kMaxPendingMeasurements. Their types must also match the %d and %zu
// places in encodeOsc7404Reply.
constexpr int kReplyLimitText = 4096;
constexpr int kReplyLimitRuns = 512;
constexpr int kReplyLimitBlocks = 256;
constexpr int kReplyLimitAllText = 16384;
constexpr size_t kReplyLimitRects = 32;
constexpr size_t kReplyLimitPending = 32;
// Unlike the limits above, this one also drives the code: it is the number of clusters put into
// one "a=g" sequence.
constexpr size_t kGlyphChunk = 128;

struct ParsedBlockCommand {
  BlockAction action = BlockAction::place;
  BlockCommand command;
  // Tells "i=0" from a missing "i", which the id value alone cannot do; removal passes it on to
  // removeBlocks.
  bool hasId = false;
  uint8_t glyphs = 0;
  uint8_t reply = 0;
  uint8_t subscribe = 0;
  uint32_t seen = 0;

  // The key must be one of kBlockKeys, because find would otherwise return npos and the shift
  // would be undefined. For 'i', at index 3, it tests bit 3.
  [[nodiscard]] bool has(char key) const noexcept { return (seen >> kBlockKeys.find(key) & 1) != 0; }
};

// The value of a one-letter key: its index in `letters`, or -1.
int letterValue(std::string_view value, std::string_view letters) {
  if (value.size() != 1) return -1;
  const size_t at = letters.find(value[0]);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A comma-separated list of numbers, each at most `maximum`.
bool parseNumberList(std::string_view text, uint32_t maximum, size_t most, std::vector<uint32_t>& out) {
  out.clear();
  while (true) {
    const size_t comma = text.find(',');
    const BoundedDecimal number = parseBoundedDecimal(text.substr(0, comma), maximum);
    // The count is tested before the push, so exactly `most` numbers pass and one more fails. A
    // trailing comma fails too, since it leaves an empty last number.
    if (!number.ok || out.size() >= most) return false;
    out.push_back(number.value);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// Stores one item's value in the command. A false result makes parseControl refuse the whole
// command, so fields already written by earlier items are not acted on.
bool parseItem(ParsedBlockCommand& p, char key, std::string_view value) {
  BlockCommand& c = p.command;
  auto number = [&](uint32_t maximum, auto& into) {
    const BoundedDecimal n = parseBoundedDecimal(value, maximum);
    // Stored after the range check, so the narrowing cast keeps the value as long as each caller's
    // maximum fits its field.
    if (n.ok) into = static_cast<std::remove_reference_t<decltype(into)>>(n.value);
    return n.ok;
  };
  auto letter = [&](std::string_view letters, uint8_t base, uint8_t& into) {
    const int v = letterValue(value, letters);
    if (v >= 0) into = static_cast<uint8_t>(base + v);
    return v >= 0;
  };
  switch (key) {
    case 'a': {
      uint8_t action = 0;
      if (!letter("pqds", 0, action)) return false;
      p.action = static_cast<BlockAction>(action);
      return true;
    }
    case 'w': return number(1024, c.width);
    case 'h': return number(1024, c.height);
    case 'i':
      p.hasId = true;
      return number(65535, c.id);
    case 'o': return letter("wce", 0, c.overflow);
    // Alignment counts from 1 (l is 1, c is 2, r is 3), while the other letter keys count from 0.
    case 'j': return letter("lcr", 1, c.alignment);
    case 'y': return letter("tcb", 0, c.verticalAlignment);
    case 'C': return number(1, c.keepCursor);
    case 'g': return number(1, c.gridMetrics);
    case 'M': return number(1, c.flagM);
    case 'P': return number(1, c.keepOnOverwrite);
    case 'G': return number(1, p.glyphs);
    case 'N': return number(1, p.subscribe);
    case 'e': return number(1, p.reply);
    case 'k': return number(4096, c.leastCharacters);
    case 'v': return number(4096, c.scrollLines);
    case 'r': {
      std::vector<uint32_t> values;
      // The numbers are taken in fours, one rectangle each: eight give two rectangles, five refuse
      // the command.
      if (!parseNumberList(value, 1024, 4 * kMaxBlockRects, values) || values.size() % 4 != 0) return false;
      c.rects.clear();
      for (size_t k = 0; k < values.size(); k += 4) {
        c.rects.push_back({static_cast<uint16_t>(values[k]), static_cast<uint16_t>(values[k + 1]),
                           static_cast<uint16_t>(values[k + 2]), static_cast<uint16_t>(values[k + 3])});
      }
      return true;
    }
    case 'p': {
      std::vector<uint32_t> values;
      // One number applies to all four sides and four are kept in order, so "p=3" gives 3,3,3,3.
      // Lists of two or three are refused.
      if (!parseNumberList(value, 255, 4, values) || (values.size() != 1 && values.size() != 4)) return false;
      for (size_t k = 0; k < 4; ++k) c.padding[k] = static_cast<uint8_t>(values[values.size() == 1 ? 0 : k]);
      return true;
    }
    default: return false;
  }
}

// Reads the control part; false when any item or rule fails.
bool parseControl(std::string_view control, ParsedBlockCommand& p) {
  // The caller must pass a non-empty control part, as back() requires. A trailing colon has to be
  // caught here, because the loop would see an empty remainder and simply stop.
  if (control.back() == ':') return false;
  while (!control.empty()) {
    const size_t colon = control.find(':');
    const std::string_view item = control.substr(0, colon);
    control = colon == std::string_view::npos ? std::string_view{} : control.substr(colon + 1);
    if (item.size() < 2 || item[1] != '=') return false;
    const size_t index = kBlockKeys.find(item[0]);
    // A repeated key is refused, so the result does not depend on which copy came last.
    if (index == std::string_view::npos || (p.seen >> index & 1) != 0) return false;
    p.seen |= uint32_t{1} << index;
    if (!parseItem(p, item[0], item.substr(2))) return false;
  }
  const BlockCommand& c = p.command;
  auto only = [&](std::string_view allowed) {
    for (size_t k = 0; k < kBlockKeys.size(); ++k) {
      if ((p.seen >> k & 1) != 0 && allowed.find(kBlockKeys[k]) == std::string_view::npos) return false;
    }
    return true;
  };
  // A status reply names the block id, so asking for one without giving an id is refused.
  if (p.reply == 1 && !p.hasId) return false;
  switch (p.action) {
    case BlockAction::query:
      // Width and height must be present but may be 0 here, which asks query to find that size.
      // Placing a block refuses 0 for either.
      return !p.has('N') && !p.has('v') && !p.has('r') && !p.has('C') && !p.has('M') && !p.has('P') &&
             !p.has('k') && p.has('w') && p.has('h');
    // The id must not be 0, because notifyBlockSubscriber takes a subscriber of 0 to mean that
    // nobody is subscribed.
    case BlockAction::subscribe: return !p.has('G') && c.id != 0 && p.has('N') && only("aieN");
    case BlockAction::remove: return only("aie");
    case BlockAction::place:
      return !p.has('G') && !p.has('N') && p.has('w') && p.has('h') && c.width != 0 && c.height != 0 &&
             validateBlockRects(c.rects.data(), c.rects.size(), c.height, c.width) &&
             (c.scrollLines == 0 || c.gridMetrics == 1) && (c.flagM == 0 || c.id != 0);
  }
  return false;
}

// After a refusal: the id to answer, when the command holds exactly one
// readable "i=" item and exactly one "e=" item that is "e=1".
std::optional<uint16_t> refusalId(std::string_view control, bool& unsupported) {
  // Walks the raw text again instead of using the parsed command, since parseControl stops at the
  // first bad item and may not have reached "i" or "e".
  int ids = 0;
  int replies = 0;
  bool idReadable = false;
  bool replyWanted = false;
  uint16_t id = 0;
  unsupported = false;
  while (true) {
    const size_t colon = control.find(':');
    const std::string_view item = control.substr(0, colon);
    // One unknown key is enough to make the answer "unsupported", even when another item is also
    // malformed: "i=7:e=1:z=3" answers that word for id 7.
    if (item.size() >= 2 && item[1] == '=' && kBlockKeys.find(item[0]) == std::string_view::npos) unsupported = true;
    if (item.starts_with("i=")) {
      ++ids;
      const BoundedDecimal n = parseBoundedDecimal(item.substr(2), 65535);
      idReadable = n.ok;
      id = static_cast<uint16_t>(n.value);
    } else if (item.starts_with("e=")) {
      ++replies;
      replyWanted = item == "e=1";
    }
    if (colon == std::string_view::npos) break;
    control.remove_prefix(colon + 1);
  }
  if (ids != 1 || replies != 1 || !idReadable || !replyWanted) return std::nullopt;
  return id;
}

const char* placeWord(int32_t result) {
  switch (result) {
    case kBlockPlaced: return "ok";
    case kBlockDenied: return "denied";
    case kBlockLimit: return "limit";
    default: return "geometry";
  }
}

// Reads a payload; on failure answers (with e=1) and gives false.
bool readPayload(Terminal& t, const ParsedBlockCommand& p, std::string_view payload, BlockContent& content) {
  const int32_t status = readRtf(content, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  if (status == kRtfRead) return true;
  if (p.reply) t.replyOsc7404(p.command.id, rtfStatusIsInvalid(status) ? "invalid" : "limit");
  return false;
}

// The payload is read before the geometry is tested, so a command that fails on both hears about
// the payload. A missing payload is read as an empty one, unlike in query.
void place(Terminal& t, const ParsedBlockCommand& p, std::string_view payload, bool hasPayload) {
  const BlockCommand& c = p.command;
  BlockContent content;
  if (!readPayload(t, p, hasPayload ? payload : std::string_view{}, content)) return;
  // The grid and the minimum text length can be judged only now. A leastCharacters of 0xFFFF means
  // no minimum, and "k" cannot send it because its maximum is 4096.
  const bool geometryFails = !t.grid || c.width == 0 || c.height == 0 ||
                             !validateBlockRects(c.rects.data(), c.rects.size(), c.height, c.width) ||
                             (c.leastCharacters != 0xFFFF && content.text.size() < c.leastCharacters);
  if (geometryFails) {
    if (p.reply) t.replyOsc7404(c.id, "geometry");
    return;
  }
  const int32_t result = applyBlockCommand(t, c, std::move(content));
  if (p.reply) t.replyOsc7404(c.id, placeWord(result));
}

// Either queues the text for the client to shape or measures it here and replies at once. The
// measurement goes out whether or not "e=1" was given; that key governs just the status words.
void query(Terminal& t, const ParsedBlockCommand& p, std::string_view payload, bool hasPayload) {
  // A muted or refused query ends in silence, even with "e=1".
  if (t.hooks.repliesMuted == 1 || !t.isOscAllowed(capabilityKind(TerminalCapability::MeasureText), 0, nullptr)) {
    return;
  }
  BlockContent content;
  // A ";" brings a payload, even an empty one, and it must read as rich text.
  if (hasPayload && !readPayload(t, p, payload, content)) return;
  PlacedBlockLayouts& layouts = t.blockLayouts;
  const BlockCommand& c = p.command;
  // Empty text has nothing to shape, so it is measured here even when the client does the shaping.
  if (!content.text.empty() && layouts.clientShapes()) {
    if (layouts.pending.size() >= kMaxPendingMeasurements) {
      if (p.reply) t.replyOsc7404(c.id, "busy");
      return;
    }
    BlockLayoutRequest request;
    request.serial = layouts.nextRequestSerial();
    request.blockId = c.id;
    request.width = c.width;
    request.height = c.height;
    request.overflow = c.overflow;
    request.alignment = c.alignment;
    request.gridMetrics = c.gridMetrics;
    std::copy(std::begin(c.padding), std::end(c.padding), std::begin(request.padding));
    request.content = std::move(content);
    request.glyphs = p.glyphs;
    // Records the typography the request was made under. installTypographyFacts empties the queue
    // before it raises the epoch, so queued requests do not outlive their facts.
    request.epoch = layouts.epoch;
    request.reply = p.reply;
    layouts.pending.push_back(std::move(request));
    return;
  }
  const BlockLayoutState state = layouts.state();
  BlockCommand geometry = c;
  BlockMeasurement result;
  uint32_t least = 0;
  // An open size takes two passes: measure under a generous ceiling, then fix the size found and
  // measure again. With w=0 and h=3 the first pass uses 1024 by 3; if it reports 17 columns, the
  // second uses 17 by 3.
  if (c.width == 0 || c.height == 0) {
    BlockCommand sizing = geometry;
    if (c.width == 0) sizing.width = 1024;
    if (c.height == 0) sizing.height = 5120;
    measureBlock(result, content, sizing, state, least);
    // The lower bound of 1 keeps an empty result from turning back into 0, the mark of an open
    // size.
    if (c.width == 0) geometry.width = static_cast<uint16_t>(std::clamp<uint32_t>(result.columns, 1, 1024));
    if (c.height == 0) geometry.height = static_cast<uint16_t>(std::clamp<uint32_t>(result.rows, 1, 5120));
  }
  uint32_t finalLeast = 0;
  measureBlock(result, content, geometry, state, finalLeast);
  // A size the program left open reports the size found for it.
  if (c.width == 0) result.columns = geometry.width;
  if (c.height == 0) result.rows = geometry.height;
  // The minimum width from the sizing pass wins when there is one; the final pass just fills in a
  // 0.
  if (least == 0) least = finalLeast;
  // When neither pass gave a minimum width, the text is laid out once more in the widest box and
  // its minimum content width is used.
  if (least == 0 && !content.text.empty()) {
    LaidOutBlock unwrapped;
    layoutBlockContent(unwrapped, content, 1024, 5120, 1, c.alignment, state.facts, c.gridMetrics, state.shaping,
                       c.padding);
    const BlockCellMetrics cell = blockCellMetrics(state.facts);
    const uint64_t padding = cell.padded ? (uint64_t{c.padding[1]} + c.padding[3]) * 4096 : 0;
    // Rounds up to whole cells, so content that spills into a cell counts it: a sum of 21 with a
    // cell width of 10 gives (21 + 9) / 10 = 3.
    least = static_cast<uint32_t>((padding + minContentWidth(unwrapped, content) + cell.width - 1) / cell.width);
  }
  result.leastWidth = least;
  if (content.text.empty() && state.facts != nullptr) result.shaped = state.facts->flag != 0 ? 1 : 0;
  encodeOsc7404Reply(t, c.id, result, p.glyphs != 0);
}

// There is a single subscriber slot: a new subscription replaces the old one, and "N=0" clears it
// whatever id the command names.
void subscribe(Terminal& t, const ParsedBlockCommand& p) {
  if (t.hooks.repliesMuted == 1 || !t.isOscAllowed(capabilityKind(TerminalCapability::MeasureText), 0, nullptr)) {
    return;
  }
  if (p.subscribe == 1) {
    t.blockLayouts.subscriber = p.command.id;
    // Sends the current typography at once, ahead of the "ok" below, so the program need not wait
    // for the next change.
    t.notifyBlockSubscriber();
  } else {
    t.blockLayouts.subscriber = 0;
  }
  if (p.reply) t.replyOsc7404(p.command.id, "ok");
}

}  // namespace

BoundedDecimal parseBoundedDecimal(std::string_view text, uint32_t maximum) noexcept {
  // Five digits at most keep the value within 99999, so the sum below cannot overflow. Leading
  // zeros count as digits: "00007" is 7 and "000007" is refused.
  if (text.empty() || text.size() > 5) return {};
  uint32_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return {};
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (value > maximum) return {};
  return {value, true};
}

void Terminal::oscBlocks(int64_t length, const char* text) {
  const std::string_view whole(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  // Splits at the first semicolon, so later ones belong to the payload. A semicolon with nothing
  // after it still counts as a payload, which matters to query.
  const size_t semicolon = whole.find(';');
  const std::string_view control = whole.substr(0, semicolon);
  const bool hasPayload = semicolon != std::string_view::npos;
  const std::string_view payload = hasPayload ? whole.substr(semicolon + 1) : std::string_view{};
  if (control.empty()) return;
  ParsedBlockCommand p;
  if (!parseControl(control, p)) {
    bool unsupported = false;
    // A refused command stays unanswered unless refusalId finds one readable id and a clear "e=1".
    if (const std::optional<uint16_t> id = refusalId(control, unsupported)) {
      replyOsc7404(*id, unsupported ? "unsupported" : "invalid");
    }
    return;
  }
  switch (p.action) {
    case BlockAction::place: place(*this, p, payload, hasPayload); return;
    case BlockAction::query: query(*this, p, payload, hasPayload); return;
    case BlockAction::subscribe: subscribe(*this, p); return;
    case BlockAction::remove:
      // Removal checks its permission here, before any block is touched; query and subscribe make
      // their own checks.
      if (!isOscAllowed(capabilityKind(TerminalCapability::DisplayTextBlocks), 0, nullptr)) {
        if (p.reply) replyOsc7404(p.command.id, "denied");
        return;
      }
      removeBlocks(p.command.id, p.hasId);
      if (p.reply) replyOsc7404(p.command.id, "ok");
      return;
  }
}

// Builds the status reply: id 7 with "ok" gives the body "7404;a=e:i=7:v=3:s=ok". Callers decide
// whether the program asked for it.
void Terminal::replyOsc7404(uint16_t id, std::string_view word) {
  const Terminator end = oscTerminator();
  std::string reply = "\x1b]7404;a=e:i=" + std::to_string(id) + ":v=3:s=";
  reply.append(word);
  reply.append(end.bytes, end.length);
  (void)writeLongReply(capabilityKind(TerminalCapability::MeasureText), reply.data(), reply.size());
}

void Terminal::notifyBlockSubscriber() {
  if (blockLayouts.subscriber == 0) return;
  const TypographyFacts* facts = blockLayouts.facts.get();
  char notice[192];
  const int n = std::snprintf(notice, sizeof notice, "\x1b]7404;a=n:i=%u:v=3:E=%u:W=%u:H=%u:B=%u:S=%u:Q=%d\x1b\\",
                              unsigned{blockLayouts.subscriber}, blockLayouts.epoch,
                              facts ? unsigned{facts->cellWidth} : 0u, facts ? unsigned{facts->cellHeight} : 0u,
                              facts ? unsigned{facts->metrics[0]} : 0u, facts ? unsigned{facts->metrics[1]} : 0u,
                              facts && facts->flag != 0 ? 1 : 0);
  // snprintf returns the length it needed, so a value above 191 means the notice was cut; it is
  // then dropped, not sent without its terminator.
  if (n < 1 || n > 191) return;
  (void)writeLongReply(capabilityKind(TerminalCapability::MeasureText), notice, static_cast<size_t>(n));
}

void Terminal::installTypographyFacts(std::shared_ptr<const TypographyFacts> facts) {
  // Facts equal in value change nothing: the queue survives, the epoch stays and no notice is
  // sent.
  if (facts != nullptr && blockLayouts.facts != nullptr && *facts == *blockLayouts.facts) return;
  if (facts == nullptr && blockLayouts.facts == nullptr) return;
  // The order matters: waiting programs hear "stale" before their requests are cleared, and the
  // epoch rises before the notice so that the notice carries the new number.
  for (const BlockLayoutRequest& p : blockLayouts.pending) {
    if (p.blockSerial == 0 && p.reply != 0) replyOsc7404(p.blockId, "stale");
  }
  blockLayouts.pending.clear();
  blockLayouts.facts = std::move(facts);
  ++blockLayouts.epoch;
  notifyBlockSubscriber();
}

// Puts the glyph sequences first and the "a=r" result last, all in one write, so a program that
// has read the result already holds its glyphs.
void encodeOsc7404Reply(Terminal& t, uint16_t id, const BlockMeasurement& result, bool glyphs) {
  const Terminal::Terminator end = t.oscTerminator();
  std::string text;
  const bool sendGlyphs = glyphs && result.shaped != 0 && !result.clusters.empty();
  if (sendGlyphs) {
    // Each chunk is a complete sequence whose "s" is the index of its first cluster: 300 clusters
    // make chunks starting at 0, 128 and 256, the last holding 44.
    for (size_t first = 0; first < result.clusters.size(); first += kGlyphChunk) {
      text += "\x1b]7404;a=g:i=" + std::to_string(id) + ":v=3:E=" + std::to_string(result.epoch) +
              ":s=" + std::to_string(first) + ":G=";
      const size_t last = std::min(result.clusters.size(), first + kGlyphChunk);
      for (size_t k = first; k < last; ++k) {
        const ShapedCluster& g = result.clusters[k];
        if (k > first) text += ',';
        // Positions are divided by 64 and rounded to the nearest whole: 95 gives 127 / 64 = 1 and
        // 100 gives 132 / 64 = 2. Widening to 64 bits first keeps the added 32 from overflowing.
        text += std::to_string(g.first) + ',' + std::to_string(g.end) + ',' + std::to_string(g.line) + ',' +
                std::to_string((int64_t{static_cast<int32_t>(g.start)} + 32) / 64) + ',' +
                std::to_string((int64_t{static_cast<int32_t>(g.endPosition)} + 32) / 64);
      }
      text.append(end.bytes, end.length);
    }
  }
  char head[512];
  const int n = std::snprintf(
      head, sizeof head,
      "\x1b]7404;a=r:i=%u:f=%d:w=%u:h=%u:n=%u:c=%u:l=%u:m=%u:x=%d:v=3:W=%u:H=%u:B=%u:S=%u:E=%u:L=%u:A=%u:Q=%d:V=1:"
      "N=%zu:Z=%zu,%d,%d,%d,%d,%zu,%zu,%zu:R=",
      unsigned{id}, result.fits != 0 ? 1 : 0, result.columns, result.rows, result.codePointsFit,
      result.defaultAdvance, result.linesPerBox, result.leastWidth, result.exact != 0 ? 1 : 0,
      unsigned{result.metrics[0]}, unsigned{result.metrics[1]}, unsigned{result.metrics[2]},
      unsigned{result.metrics[3]}, result.epoch, result.firstLineHeight, result.firstLineBaseline,
      result.shaped != 0 ? 1 : 0, sendGlyphs ? result.clusters.size() : size_t{0}, kReplyLimitPayload,
      kReplyLimitText, kReplyLimitRuns, kReplyLimitBlocks, kReplyLimitAllText, kReplyLimitRects,
      kReplyLimitPending, kGlyphChunk);
  // If the head does not fit, nothing is sent, including the glyph sequences already built.
  if (n < 1 || n > 511) return;
  text.append(head, static_cast<size_t>(n));
  // Line starts go into the string because their number varies and could outgrow the fixed head;
  // with none, "R=" stays empty.
  for (size_t k = 0; k < result.lineStarts.size(); ++k) {
    if (k > 0) text += ',';
    text += std::to_string(result.lineStarts[k]);
  }
  text.append(end.bytes, end.length);
  (void)t.writeLongReply(capabilityKind(TerminalCapability::MeasureText), text.data(), text.size());
}

}  // namespace talvenrik
