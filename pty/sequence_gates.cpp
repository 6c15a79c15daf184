/*
 * Turns the text of a gate setting into a fixed array of numbers, kind codes or characters. The
 * three public parsers differ just in list name, value type and the reader they pass to parseList,
 * which does the splitting, storing and counting. A reader answers nullopt for an entry it cannot
 * use, and such an entry costs no room in the list. When usable entries are left over, parseList
 * builds one line with sequenceGateWarning and writes it to standard error before it returns.
 */
#include "pty/sequence_gates.h"
#include "core/text_helpers.h"

#include <array>
#include <cstdio>
#include <optional>

namespace talvenrik {

namespace {

// The position of a name is its kind code, so the order here must stay in step with the codes in
// the header. Names must be lower case, because kindEntry folds just the entry's side of the
// comparison.
constexpr std::array<std::string_view, kDcsGateKindCount> kDcsKindNames = {
    "sixel", "decudk", "decrqss", "xtgettcap", "tmux", "decdld", "decrsts", "sample"};

constexpr bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

constexpr char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

// An entry such as 52;c reads as 52, and one such as ;52 gives nothing.
std::optional<int32_t> numberEntry(std::string_view entry) {
  if (entry.empty() || !isAsciiDigit(entry[0])) return std::nullopt;
  int32_t value = 0;
  for (const char c : entry) {
    if (!isAsciiDigit(c)) break;
    // Once past the ceiling the value stays there, however many digits follow.
    if (value < kOscGateNumberCeiling) value = value * 10 + (c - '0');
    // The check above lets in at most 1048575, which a further digit can raise to 10485759. That
    // fits int32_t, so clamping after the step is early enough.
    if (value > kOscGateNumberCeiling) value = kOscGateNumberCeiling;
  }
  return value;
}

std::optional<uint8_t> kindEntry(std::string_view entry) {
  for (size_t code = 0; code < kDcsKindNames.size(); ++code) {
    const std::string_view name = kDcsKindNames[code];
    if (entry.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = foldAscii(entry[i]) == name[i];
    if (same) return static_cast<uint8_t>(code);
  }
  return std::nullopt;
}

std::optional<uint8_t> charEntry(std::string_view entry) {
  if (entry.size() != 1) return std::nullopt;
  const auto c = static_cast<uint8_t>(entry[0]);
  if (c < 33 || c > 126) return std::nullopt;
  return c;
}

// Splits the text into entries and stores what `read` makes of each while
// there is room; counts the rest and reports them once.
template <typename Value, size_t Capacity, typename Read>
SequenceGateParse parseList(std::string_view listName, size_t length, const char* text,
                            std::span<Value, Capacity> out, SequenceGateRole role, Read read) {
  SequenceGateParse result{0, 0, false};
  // A null text counts as empty whatever the length says, and then yields count 0 and no warning.
  const std::string_view all = text == nullptr ? std::string_view() : std::string_view(text, length);
  size_t i = 0;
  while (i < all.size()) {
    if (isSeparator(all[i])) {
      ++i;
      continue;
    }
    const size_t begin = i;
    while (i < all.size() && !isSeparator(all[i])) ++i;
    const std::optional<Value> value = read(all.substr(begin, i - begin));
    if (!value) continue;
    // Capacity comes from the extent of the caller's span. With nine usable DCS entries, eight are
    // stored and ignored becomes 1; the loop goes on to the end so that the warning can give the
    // full number.
    if (static_cast<size_t>(result.count) < Capacity) {
      out[static_cast<size_t>(result.count++)] = *value;
    } else if (result.ignored < INT32_MAX) {
      ++result.ignored;
    }
  }
  if (result.ignored > 0) {
    // Only a deny list sets this, since an entry missing from it would otherwise let its sequence
    // through.
    result.refuseAll = role == SequenceGateRole::Deny;
    const std::string line =
        sequenceGateWarning(listName, static_cast<int32_t>(Capacity), result.ignored, role);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return result;
}

}  // namespace

std::string sequenceGateWarning(std::string_view listName, int32_t capacity, int32_t ignored,
                                SequenceGateRole role) {
  std::string line = "talvenrik: ";
  line += listName;
  line += " sequence-gate list holds " + std::to_string(capacity) + " entries at most; ";
  line += std::to_string(ignored);
  if (role == SequenceGateRole::Deny) {
    line += " more did not fit. A DENY list that does not fit is refused whole: every ";
    line += listName;
    line += " sequence is denied.\n";
  } else {
    line += " more were ignored. An ALLOW list shortened this way refuses what it could not hold.\n";
  }
  return line;
}

SequenceGateParse parseSequenceGateNumbers(size_t length, const char* text,
                                           std::span<int32_t, kOscGateCapacity> values, SequenceGateRole role) {
  return parseList("OSC", length, text, values, role, numberEntry);
}

SequenceGateParse parseSequenceGateKinds(size_t length, const char* text,
                                         std::span<uint8_t, kDcsGateCapacity> kinds, SequenceGateRole role) {
  return parseList("DCS", length, text, kinds, role, kindEntry);
}

SequenceGateParse parseSequenceGateChars(size_t length, const char* text,
                                         std::span<uint8_t, kApcGateCapacity> characters, SequenceGateRole role) {
  return parseList("APC", length, text, characters, role, charEntry);
}

}  // namespace talvenrik
