/*
 * Compares and trims short texts held as views; case folding touches ASCII letters only, so other
 * bytes must match exactly.
 */
#include "core/text_helpers.h"

namespace talvenrik {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

constexpr char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view typePart(std::string_view mediaType) {
  // Without a ';' find returns npos, and substr then takes the whole text.
  return mediaType.substr(0, mediaType.find(';'));
}

}  // namespace

bool equalsFolded(std::string_view a, std::string_view b) noexcept {
  // Unequal sizes end it here, so the loop can index both views with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

bool sameMediaType(std::string_view a, std::string_view b) noexcept { return equalsFolded(typePart(a), typePart(b)); }

std::string stripDeletedSuffix(std::string_view path) {
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
    path.remove_suffix(kDeletedSuffix.size());
  }
  return std::string(path);
}

}  // namespace talvenrik
