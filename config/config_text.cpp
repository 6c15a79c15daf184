/*
 * Turns the raw text of settings into plain values: trimmed strings, hex numbers, code point
 * ranges, colours and unescaped quoted strings. The parsers share one trimming helper, to which
 * each passes its own set of space characters, and one hex digit helper that answers -1 for
 * anything else. Malformed input comes back as an empty optional, false or the caller's fallback,
 * not as an exception. Letters are compared by folding ASCII only, so results do not depend on the
 * locale.
 */
#include "config/config_text.h"

#include "core/utf8_repair.h"

namespace talvenrik {

namespace {

// Bytes from 0x80 up are not spaces here, so trimming cannot cut into a multi-byte UTF-8
// character.
bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the caller's bytes, so it lives only as long as they do. Text made up
// entirely of spaces becomes empty.
std::string_view trimmedBy(std::string_view text, bool (*isSpace)(char)) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Writes one to four UTF-8 bytes, six payload bits in each continuation byte: 20AC becomes E2 82
// AC. The caller must already have refused surrogates and values above 10FFFF, because nothing is
// checked here.
void appendCodePoint(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace

std::string trimText(std::string_view text) { return std::string(trimmedBy(text, isWhiteSpace)); }

bool equalsIgnoreCase(std::string_view text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lowerAscii(word[i])) return false;
  }
  return true;
}

// Walks the text while `next` counts the bytes of `word` matched so far. Only the text is folded
// and stripped, so a capital or a separator inside `word` could not match.
bool themeNameMatches(std::string_view text, std::string_view word) noexcept {
  std::size_t next = 0;
  for (char c : text) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') continue;
    // The length test must come first, since it keeps `word[next]` in range when the text is
    // longer than the word.
    if (next == word.size() || lowerAscii(c) != word[next]) return false;
    ++next;
  }
  // Refuses a text that is only a beginning of the word, such as "replacement" for
  // "replacementchar".
  return next == word.size();
}

std::optional<uint32_t> parseCodepoint(std::string_view text) noexcept {
  text = trimmedBy(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (text.empty()) return std::nullopt;
  if (text.size() > 1) {
    if ((text[0] == 'U' || text[0] == 'u') && text[1] == '+') {
      text.remove_prefix(2);
      if (text.empty()) return std::nullopt;
    }
    // Counted after the prefix is gone, so "U+10FFFF" passes. Six hex digits reach at most FFFFFF,
    // which keeps the sum below from overflowing.
    if (text.size() > 6) return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : text) {
    const int digit = hexValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  if (value > 0x10FFFF) return std::nullopt;
  return value;
}

// Splits at the first dash, so "E000-F8FF" gives the pair E000, F8FF, and a single "41" gives 41
// twice. A second dash lands in the right half, where it is no hex digit and fails the whole
// range; an empty half fails too.
std::optional<std::pair<uint32_t, uint32_t>> parseCodepointRange(std::string_view text) noexcept {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const std::optional<uint32_t> single = parseCodepoint(text);
    if (!single) return std::nullopt;
    return std::pair{*single, *single};
  }
  const std::optional<uint32_t> first = parseCodepoint(text.substr(0, dash));
  const std::optional<uint32_t> last = parseCodepoint(text.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return std::pair{*first, *last};
}

bool isKnownFallbackMode(std::string_view text) noexcept {
  for (std::string_view mode : {"auto", "system", "regional", "custom"}) {
    if (equalsIgnoreCase(text, mode)) return true;
  }
  return false;
}

uint32_t parseHexColor(std::string_view text, uint32_t fallback) noexcept {
  // Trimming comes before the '#' test, so a space between '#' and the digits is not removed and
  // leads to the fallback.
  text = trimmedBy(text, [](char c) { return c == ' ' || c == '\t'; });
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return fallback;
  uint32_t value = 0;
  for (char c : text) {
    const int digit = hexValue(c);
    if (digit < 0) return fallback;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

bool isNulFreeUtf8(std::size_t maxLength, std::string_view text) noexcept {
  if (text.size() > maxLength) return false;
  // NUL is well-formed UTF-8, so the check below would let it through.
  if (text.find('\0') != std::string_view::npos) return false;
  return isWellFormedUtf8(text);
}

std::string escapeJsonPointer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input keeps the '~' of an inserted "~1" from being escaped again:
  // "a/b~c" becomes "a~1b~0c".
  for (char c : text) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<TomlString> parseTomlString(std::string_view text, std::size_t start) {
  if (start >= text.size() || text[start] != '"') return std::nullopt;
  TomlString result;
  std::size_t i = start + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      result.end = i + 1;
      return result;
    }
    if (c != '\\') {
      result.text.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 == text.size()) {
      // A backslash as the very last byte is kept; the string is unclosed.
      result.text.push_back(c);
      ++i;
      continue;
    }
    const char escaped = text[i + 1];
    i += 2;
    switch (escaped) {
      case '"':
        result.text.push_back('"');
        break;
      case '\\':
        result.text.push_back('\\');
        break;
      case 'b':
        result.text.push_back('\b');
        break;
      case 'f':
        result.text.push_back('\f');
        break;
      case 'n':
        result.text.push_back('\n');
        break;
      case 'r':
        result.text.push_back('\r');
        break;
      case 't':
        result.text.push_back('\t');
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = escaped == 'u' ? 4 : 8;
        // The index is at most the text size here, so the subtraction cannot wrap around.
        if (text.size() - i < digits) return std::nullopt;
        uint32_t codePoint = 0;
        for (std::size_t d = 0; d < digits; ++d) {
          const int digit = hexValue(text[i + d]);
          if (digit < 0) return std::nullopt;
          // Eight digits can exceed 32 bits only past 10FFFF, refused below.
          if (codePoint > 0x10FFFF) return std::nullopt;
          codePoint = codePoint * 16 + static_cast<uint32_t>(digit);
        }
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
          return std::nullopt;
        }
        appendCodePoint(result.text, codePoint);
        i += digits;
        break;
      }
      // An unlisted escape loses its backslash and keeps its character: \q gives q.
      default:
        result.text.push_back(escaped);
        break;
    }
  }
  // The text ran out before a closing quote, so what was gathered is dropped.
  return std::nullopt;
}

}  // namespace talvenrik
