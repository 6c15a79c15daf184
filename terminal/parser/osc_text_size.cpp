// OSC 66 text sizing: the size specification and its checks, the column
// query of the whole-text extension, and the measurement it answers with.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "core/char_width.h"
#include "core/utf8.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Counted in bytes of the text after the first semicolon; a longer command is dropped before its
// metadata is read.
constexpr size_t kTextPartLimit = 4096;
constexpr size_t kSizedCodePointLimit = 4096;
// Bounds the c key as well as the measured answer, so a width the query reports is also accepted
// back as c.
constexpr int32_t kColumnLimit = 1024;

// The parsed keys; -1 where a key was not given.
struct SizeKeys {
  int32_t s = -1, w = -1, n = -1, d = -1, v = -1, h = -1, p = -1, q = -1, i = -1, c = -1;
};

// The member pointer lets one loop range-check and store every key; both bounds are inclusive.
struct KeyRule {
  char key;
  int32_t SizeKeys::*field;
  int32_t low;
  int32_t high;
};

// p and q admit nothing but 1, so p=0 refuses the whole metadata, while n=0 and d=0 pass here and
// count as not given in the fraction check.
constexpr KeyRule kKeyRules[] = {
    {'s', &SizeKeys::s, 1, 7},  {'w', &SizeKeys::w, 0, 7},   {'n', &SizeKeys::n, 0, 15}, {'d', &SizeKeys::d, 0, 15},
    {'v', &SizeKeys::v, 0, 2},  {'h', &SizeKeys::h, 0, 3},   {'p', &SizeKeys::p, 1, 1},  {'q', &SizeKeys::q, 1, 1},
    {'i', &SizeKeys::i, 0, 255}, {'c', &SizeKeys::c, 1, kColumnLimit},
};

// Reads the metadata; none for anything malformed.
std::optional<SizeKeys> parseSizeKeys(std::string_view metadata) {
  SizeKeys keys;
  if (metadata.empty()) return keys;
  // The loop stops once the cursor is empty, so a trailing empty item as in "s=2:" has to be
  // refused here.
  if (metadata.back() == ':') return std::nullopt;
  TextCursor cursor{metadata.size(), metadata.data()};
  while (!cursor.empty()) {
    const std::string_view item = nextField(cursor, ':');
    if (item.size() < 3 || item[1] != '=') return std::nullopt;
    const auto* rule = std::find_if(std::begin(kKeyRules), std::end(kKeyRules), [&](const KeyRule& r) { return r.key == item[0]; });
    // Because -1 means not given and no range admits it, the same sentinel catches a repeated key
    // such as "s=2:s=3".
    if (rule == std::end(kKeyRules) || keys.*(rule->field) != -1) return std::nullopt;
    const std::string_view value = item.substr(2);
    // The digit cap, five for c and three for the rest, keeps the sum below well within int32_t;
    // leading zeros count towards it.
    if (value.size() > (rule->key == 'c' ? 5u : 3u) || !isDecimalAtMost(value.size(), value.data(), 65535)) return std::nullopt;
    int32_t number = 0;
    for (char ch : value) number = number * 10 + (ch - '0');
    if (number < rule->low || number > rule->high) return std::nullopt;
    keys.*(rule->field) = number;
  }
  const int32_t d = std::max(keys.d, 0);
  const int32_t n = std::max(keys.n, 0);
  // A fraction must be proper: n=1:d=2 passes, n=2:d=2 fails, and n=1 without d fails as well.
  if (d == 0 ? n != 0 : n >= d) return std::nullopt;
  const bool whole = keys.p == 1;
  if (keys.h == 3 && !whole) return std::nullopt;
  if (whole) {
    if (keys.d != -1 || keys.n != -1 || keys.v != -1 || keys.w != -1) return std::nullopt;
    // A query replaces any given c with 0, as the width is what it asks for; without q the c key
    // is mandatory.
    if (keys.q == 1) {
      keys.c = 0;
    } else if (keys.c == -1) {
      return std::nullopt;
    }
  } else if (keys.c != -1 || keys.i != -1 || keys.q != -1) {
    return std::nullopt;
  }
  return keys;
}

// Malformed sequences become U+FFFD.
std::vector<uint32_t> decodeText(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  Utf8Decoder decoder;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const auto byte = static_cast<uint8_t>(text[i]);
    // Taken before feed changes it: in E2 82 41 the 41 breaks a sequence, gives U+FFFD and is then
    // fed again as "A".
    const bool midSequence = decoder.expected != 0;
    const int result = decoder.feed(byte, cp);
    if (result == Utf8Decoder::kCodePoint) out.push_back(cp);
    if (result == Utf8Decoder::kMalformed) {
      out.push_back(0xFFFD);
      // A byte that broke a sequence begins the next character.
      if (midSequence && (byte & 0xC0) != 0x80) continue;
    }
    ++i;
  }
  if (decoder.expected != 0) out.push_back(0xFFFD);
  return out;
}

}  // namespace

int32_t Terminal::measureTextColumns(const uint32_t* codePoints, int32_t count) const {
  int64_t columns = 0;
  for (int32_t k = 0; k < count; ++k) {
    const uint32_t cp = codePoints[k];
    if (cp <= 0xA0) {
      ++columns;
      continue;
    }
    const uint8_t width = charWidthClass(cp);
    columns += width == kWidthAmbiguous ? modes.ambiguousWidth : (width & 3);
  }
  // Text made up of zero-width characters still measures one column.
  return static_cast<int32_t>(std::clamp<int64_t>(columns, 1, kColumnLimit));
}

void Terminal::oscTextSize(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  // The first semicolon splits the command, so later ones belong to the text.
  const size_t split = all.find(';');
  if (split == std::string_view::npos) return;
  const std::string_view part = all.substr(split + 1);
  if (part.size() > kTextPartLimit) return;
  const std::optional<SizeKeys> keys = parseSizeKeys(all.substr(0, split));
  if (!keys) return;
  const std::vector<uint32_t> codePoints = decodeText(part);
  const auto printPlainly = [&] {
    for (uint32_t cp : codePoints) printChar(cp);
  };
  if (keys->p == 1) {
    if (codePoints.size() > kSizedCodePointLimit || codePoints.empty()) return;
    if (keys->q == 1) {
      // With sized strings off the query stays silent, and its text is not printed either.
      if (!sizedStringsEnabled) return;
      const int32_t columns = measureTextColumns(codePoints.data(), static_cast<int32_t>(codePoints.size()));
      const Terminator end = oscTerminator();
      char reply[64];
      const int n = std::snprintf(reply, sizeof reply, "\x1b]66;i=%d:c=%d%.*s", std::max(keys->i, 0), columns,
                                  static_cast<int>(end.length), end.bytes);
      if (n > 0 && static_cast<size_t>(n) < sizeof reply) {
        writeReply(capabilityKind(TerminalCapability::MeasureText), reply, static_cast<size_t>(n));
      }
      return;
    }
  }
  // Text at its plain size: placement at a scaled size is the screen's, and
  // every path that cannot place it prints it this way.
  printPlainly();
}

}  // namespace talvenrik
