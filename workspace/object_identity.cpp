/*
 * Parses texts such as "tab:7" into a kind and number, decides which labels and tags are
 * acceptable, and keeps the accepted ones in two registries searched linearly by kind and number.
 * Refusals are small codes with 0 for success; labelRefusalText and tagRefusalText turn the others
 * into sentences. Both set methods finish their checks before they touch entries, so a refusal
 * changes nothing. rememberDaemonInstance stands apart and keeps a short recent-first list of
 * numbers.
 */
#include "workspace/object_identity.h"

#include <algorithm>
#include <array>

#include "core/object_identity.h"

namespace talvenrik {

namespace {

// The refusals of a text past what an upgrade carries name that figure.
static_assert(kCarriedTextBytes == 65536);

// Indexed by refusal code, so the order must follow the label constants in the header; slot 0
// stands for acceptance and is never handed out.
constexpr std::array<std::string_view, 7> kLabelRefusals = {
    "",
    "A label is at most 64 bytes.",
    "A label cannot contain a control character.",
    "A label cannot read as an ID or a number, because a target would resolve it as one.",
    "'here' always means the caller's own pane, so it cannot be a label.",
    "Too many objects are labelled; clear a label first.",
    "The names, labels and tags of this host's objects come to at most 65536 bytes together, so that an upgrade "
    "carries them; shorten or clear some first.",
};

// Indexed by the tag constants in the same way; the two code sets differ, so a code must go to its
// own table.
constexpr std::array<std::string_view, 7> kTagRefusals = {
    "",
    "An object carries at most 16 tags.",
    "A tag has a name.",
    "A tag is at most 64 bytes.",
    "A tag cannot contain a control character.",
    "Too many objects are tagged; clear an object's tags first.",
    "The names, labels and tags of this host's objects come to at most 65536 bytes together, so that an upgrade "
    "carries them; shorten or clear some first.",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // keeps UTF-8 text acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// Keys compare the kind as one byte and the number as a full u64.
template <typename Entries>
auto findEntry(Entries& entries, ObjectKind kind, uint64_t number) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const auto& entry) { return entry.kind == kind && entry.number == number; });
}

}  // namespace

std::optional<ObjectIdentity> parseObjectIdentity(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto word = std::find(kObjectKindWords.begin(), kObjectKindWords.end(), text.substr(0, colon));
  if (word == kObjectKindWords.end()) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying so that the product cannot wrap: 18446744073709551615 passes, since
    // 1844674407370955161 equals the bound for a last digit of 5, while a last digit of 6 lowers
    // the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  // The word's position becomes the ObjectKind value, so kObjectKindWords must keep the order of
  // the enum.
  return ObjectIdentity{static_cast<ObjectKind>(word - kObjectKindWords.begin()), value};
}

uint8_t checkLabel(std::string_view text) {
  if (text.size() > kLabelByteLimit) return kLabelTooLong;
  // Must precede the digit test, since all_of is true for an empty text and would refuse the
  // clearing of a label.
  if (text.empty()) return 0;
  if (hasControlCharacter(text)) return kLabelControlCharacter;
  if (equalIgnoringAsciiCase(text, "here")) return kLabelIsHere;
  if (parseObjectIdentity(text)) return kLabelReadsAsTarget;
  // Catches bare numbers, which parseObjectIdentity rejects for want of a kind word: "7" and "007"
  // are both refused, while "tab:07" passes as a label.
  if (std::all_of(text.begin(), text.end(), isDigit)) return kLabelReadsAsTarget;
  return 0;
}

std::string_view labelRefusalText(uint8_t code) {
  if (code == 0 || code >= kLabelRefusals.size()) return "The label was refused.";
  return kLabelRefusals[code];
}

std::string_view tagRefusalText(uint8_t code) {
  if (code == 0 || code >= kTagRefusals.size()) return "The tags were refused.";
  return kTagRefusals[code];
}

uint8_t LabelRegistry::set(ObjectKind kind, uint64_t number, std::string_view text) {
  if (const uint8_t refusal = checkLabel(text); refusal != 0) return refusal;
  // Looking up the object before testing the limit lets a full registry still replace or clear
  // existing labels.
  if (auto entry = findEntry(entries, kind, number); entry != entries.end()) {
    if (text.empty()) {
      entries.erase(entry);
    } else {
      entry->label.assign(text);
    }
    return 0;
  }
  if (text.empty()) return 0;
  if (entries.size() >= kRegistryEntryLimit) return kLabelRegistryFull;
  entries.push_back(LabelEntry{kind, number, std::string(text)});
  return 0;
}

std::string_view LabelRegistry::find(ObjectKind kind, uint64_t number) const {
  const auto entry = findEntry(entries, kind, number);
  return entry == entries.end() ? std::string_view{} : std::string_view{entry->label};
}

uint8_t TagRegistry::set(ObjectKind kind, uint64_t number, std::span<const std::string> tags) {
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    if (tag.empty()) return kTagEmpty;
    if (tag.size() > kTagByteLimit) return kTagTooLong;
    if (hasControlCharacter(tag)) return kTagControlCharacter;
    // The first spelling stays: "Build" followed by "build" keeps "Build".
    const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const std::string& earlier) {
      return equalIgnoringAsciiCase(earlier, tag);
    });
    // Repeats are dropped before the count, so they never count twice.
    if (!repeat) kept.push_back(tag);
  }
  if (kept.size() > kMaxTagsPerObject) return kTagsTooMany;
  if (auto entry = findEntry(entries, kind, number); entry != entries.end()) {
    if (kept.empty()) {
      entries.erase(entry);
    } else {
      entry->tags = std::move(kept);
    }
    return 0;
  }
  if (kept.empty()) return 0;
  if (entries.size() >= kRegistryEntryLimit) return kTagRegistryFull;
  entries.push_back(TagEntry{kind, number, std::move(kept)});
  return 0;
}

std::span<const std::string> TagRegistry::find(ObjectKind kind, uint64_t number) const {
  const auto entry = findEntry(entries, kind, number);
  return entry == entries.end() ? std::span<const std::string>{} : std::span<const std::string>{entry->tags};
}

void rememberDaemonInstance(std::vector<uint64_t>& list, uint64_t current) {
  std::vector<uint64_t> fresh;
  fresh.reserve(kDaemonInstanceLimit);
  // A zero current adds nothing, but the old list is still rid of zeros and repeats.
  if (current != 0) fresh.push_back(current);
  // With current 7 and a list of 3, 7, 5, 9, 2 the result is 7, 3, 5, 9: the second 7 is skipped
  // and the limit stops the loop before 2.
  for (uint64_t instance : list) {
    if (fresh.size() >= kDaemonInstanceLimit) break;
    if (instance == 0 || std::find(fresh.begin(), fresh.end(), instance) != fresh.end()) continue;
    fresh.push_back(instance);
  }
  list = std::move(fresh);
}

}  // namespace talvenrik
