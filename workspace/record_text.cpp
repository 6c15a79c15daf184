#include "workspace/record_text.h"

#include <algorithm>

#include "core/utf8_repair.h"

namespace talvenrik {

namespace {

// The longest UTF-8 sequence has three bytes after its lead.
constexpr size_t kLongestTrail = 3;

}  // namespace

void sanitizeRecordText(std::string& text) { repairUtf8(text); }

std::string boundedRecordText(std::string_view bytes, size_t limit) {
  // Taking a few bytes past the limit lets a character that straddles it be seen
  // whole (and cut off below) rather than as a truncated sequence to replace.
  const size_t within = std::min(bytes.size(), limit);
  std::string text(bytes.substr(0, std::min(bytes.size(), within + kLongestTrail)));
  sanitizeRecordText(text);
  if (text.size() > limit) {
    size_t cut = limit;
    // The repaired text is well-formed, so stepping back over continuation bytes
    // lands on the start of the character that would cross the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

}  // namespace talvenrik
