/*
 * Checks, byte for byte, the escape sequences that keys are turned into, along with the lookups
 * and copy helpers behind them. Legacy keys take two steps: a key code first becomes a kind and
 * value, and the encoder then turns that pair, the modifiers and a level into bytes. Most encoder
 * cases run through a buffer of exactly the stated capacity and compare the returned text, where
 * an empty string means that nothing was sent. Encoders write a sequence whole or not at all,
 * while the user key lookup and the fixed sequence copy cut to the capacity.
 */
#include "pty/key_forms.h"
#include "pty/tests/test_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {
namespace {

using test_support::kShift;
using test_support::kAlt;
using test_support::kCtrl;
// Stands for a level that was never set, which behaves differently from level 0: Ctrl+Up gives
// "\033[1;5A" at level 0 but plain "\033[A" here.
constexpr uint8_t kUnset = 255;

// Runs a builder into a heap buffer of exactly `capacity` bytes, so a write
// past it is caught by the address sanitizer.
template <typename Build>
std::string intoExact(int64_t capacity, Build build) {
  // The capacity must not be negative, since the cast would turn -1 into an enormous size. The
  // tests for negative capacities therefore call the encoder directly.
  auto out = std::make_unique<char[]>(static_cast<size_t>(capacity));
  const uint32_t n = build(out.get(), capacity);
  EXPECT_LE(n, static_cast<uint64_t>(capacity));
  // Takes the text by the returned count, so a builder need not end it with a null byte, and a
  // count of 0 becomes the empty string.
  return std::string(out.get(), n);
}

// Chains the two steps of legacy encoding. A key without a legacy form gets the pair {0, 0}, which
// still goes to the encoder and must come back as no bytes.
std::string legacyKey(uint32_t key, uint32_t modifiers, uint8_t application, uint8_t level,
                      int64_t capacity = 64) {
  const FunctionalKeyForm csi = functionalKeyCsi(key);
  return intoExact(capacity, [&](char* out, int64_t room) {
    return encodeLegacyFunctionalKey(csi.kind, csi.value, modifiers, application, level, out, room);
  });
}

TEST(FunctionalKeyCsi, NamesTheDefaultFormOfEachKey) {
  struct Case {
    uint32_t key;
    FunctionalKeyForm form;
  };
  // Kind 1 carries the final letter of the sequence, kind 2 the function key's index from 1 to 12,
  // and kind 3 the number before a tilde. F13 and the code just below Insert pin the edges of the
  // ranges, where an off-by-one would show.
  const Case cases[] = {
      {kKeyInsert, {3, 2}},  {kKeyDelete, {3, 3}},   {kKeyLeft, {1, 'D'}},
      {kKeyRight, {1, 'C'}}, {kKeyUp, {1, 'A'}},     {kKeyDown, {1, 'B'}},
      {kKeyPageUp, {3, 5}},  {kKeyPageDown, {3, 6}}, {kKeyHome, {1, 'H'}},
      {kKeyEnd, {1, 'F'}},   {kKeyF1, {2, 1}},       {kKeyF1 + 11, {2, 12}},
      {kKeyF1 + 12, {0, 0}}, {kKeyMenu, {0, 0}},     {kKeyCapsLock, {0, 0}},
      {kKeyEnter, {0, 0}},   {'a', {0, 0}},          {kKeyInsert - 1, {0, 0}},
      {kKeypad0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const FunctionalKeyForm form = functionalKeyCsi(c.key);
    EXPECT_EQ(form.kind, c.form.kind);
    EXPECT_EQ(form.value, c.form.value);
  }
}

TEST(DecKeyNumber, FollowsTheDecKeyboardWithItsGaps) {
  struct Case {
    uint32_t key;
    uint16_t number;
  };
  // The numbers skip 16, 22, 27 and 30, so they can't be computed with one offset: F5 is 15 but F6
  // is 17, and F14 is 26 but F15 is 28. The entries sit on both sides of each gap.
  const Case cases[] = {
      {kKeyInsert, 2},   {kKeyDelete, 3},   {kKeyPageUp, 5},     {kKeyPageDown, 6},
      {kKeyHome, 0},     {kKeyUp, 0},       {kKeyF1, 11},        {kKeyF1 + 4, 15},
      {kKeyF1 + 5, 17},  {kKeyF1 + 9, 21},  {kKeyF1 + 10, 23},   {kKeyF1 + 13, 26},
      {kKeyF1 + 14, 28}, {kKeyF1 + 15, 29}, {kKeyF1 + 16, 31},   {kKeyF1 + 19, 34},
      {kKeyF1 + 20, 0},  {'a', 0},          {kKeyInsert - 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(decKeyNumber(c.key), c.number) << c.key;
}

TEST(EncodeLegacyFunctionalKey, WritesTheXtermFormsByLevel) {
  struct Case {
    const char* name;
    uint32_t key;
    uint32_t modifiers;
    uint8_t application;
    uint8_t level;
    std::string_view expected;
  };
  // The modifier parameter is 1 plus the modifier bits, so Shift gives 2, Alt 3 and Ctrl 5. For
  // cursor and function keys, level 1 leaves out the leading "1;", level 3 adds ">", and an unset
  // level drops the modifiers. Application mode matters only when no modifier is written. Insert
  // keeps one form at the levels tried here, even when the level is unset.
  const Case cases[] = {
      {"Up", kKeyUp, 0, 0, 2, "\033[A"},
      {"Up in application mode", kKeyUp, 0, 1, 2, "\033OA"},
      {"Ctrl+Up level 2", kKeyUp, kCtrl, 0, 2, "\033[1;5A"},
      {"Ctrl+Up level 3", kKeyUp, kCtrl, 0, 3, "\033[>1;5A"},
      {"Ctrl+Up level 1", kKeyUp, kCtrl, 0, 1, "\033[5A"},
      {"Ctrl+Up level 0", kKeyUp, kCtrl, 0, 0, "\033[1;5A"},
      {"Ctrl+Up unset level drops ctrl", kKeyUp, kCtrl, 0, kUnset, "\033[A"},
      {"Ctrl+Up unset level, application", kKeyUp, kCtrl, 1, kUnset, "\033OA"},
      {"Ctrl+Up ignores application mode", kKeyUp, kCtrl, 1, 2, "\033[1;5A"},
      {"Shift+Home", kKeyHome, kShift, 0, 2, "\033[1;2H"},
      {"Super alone is no legacy modifier", kKeyEnd, kModifierSuper, 0, 2, "\033[F"},
      {"Shift+F5 level 2", kKeyF1 + 4, kShift, 0, 2, "\033[15;2~"},
      {"Shift+F5 level 3", kKeyF1 + 4, kShift, 0, 3, "\033[>15;2~"},
      {"Shift+F5 unset level", kKeyF1 + 4, kShift, 0, kUnset, "\033[15~"},
      {"F12", kKeyF1 + 11, 0, 0, 2, "\033[24~"},
      {"F1 level 0", kKeyF1, 0, 0, 0, "\033OP"},
      {"F1 level 2", kKeyF1, 0, 0, 2, "\033OP"},
      {"F1 level 3", kKeyF1, 0, 0, 3, "\033OP"},
      {"F1 unset level", kKeyF1, kShift, 0, kUnset, "\033OP"},
      {"Shift+F1 level 2", kKeyF1, kShift, 0, 2, "\033[1;2P"},
      {"Alt+F4 level 1", kKeyF1 + 3, kAlt, 0, 1, "\033[3S"},
      {"Ctrl+Insert level 0", kKeyInsert, kCtrl, 0, 0, "\033[2;5~"},
      {"Ctrl+Insert level 3", kKeyInsert, kCtrl, 0, 3, "\033[2;5~"},
      {"Ctrl+Insert unset level", kKeyInsert, kCtrl, 0, kUnset, "\033[2;5~"},
      {"Page Down", kKeyPageDown, 0, 0, 2, "\033[6~"},
      {"F13 has no legacy form", kKeyF1 + 12, kShift, 0, 2, ""},
      {"Enter has no legacy form", kKeyEnter, 0, 0, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(legacyKey(c.key, c.modifiers, c.application, c.level), c.expected);
  }
}

// The limit is exact: "\033[1;5A" is 6 bytes, so it fits in 6 and is dropped at 5. A truncated
// escape sequence would leave the receiver waiting for its end or misreading what follows.
TEST(EncodeLegacyFunctionalKey, SendsNothingThatDoesNotFit) {
  EXPECT_EQ(legacyKey(kKeyUp, 0, 0, 2, 3), "\033[A");
  EXPECT_EQ(legacyKey(kKeyUp, 0, 0, 2, 2), "");
  EXPECT_EQ(legacyKey(kKeyUp, kCtrl, 0, 2, 6), "\033[1;5A");
  EXPECT_EQ(legacyKey(kKeyUp, kCtrl, 0, 2, 5), "");
  // Gives the next calls a valid pointer, so that only the capacity can be the reason for refusal.
  char byte = 0;
  EXPECT_EQ(encodeLegacyFunctionalKey(1, 'A', 0, 0, 2, nullptr, 64), 0u);
  EXPECT_EQ(encodeLegacyFunctionalKey(1, 'A', 0, 0, 2, &byte, 0), 0u);
  EXPECT_EQ(encodeLegacyFunctionalKey(1, 'A', 0, 0, 2, &byte, -1), 0u);
}

TEST(EncodeModifiedOtherKey, WritesBothFormats) {
  auto other = [](uint32_t key, uint32_t parameter, uint8_t format, int64_t capacity = 64) {
    return intoExact(capacity, [&](char* out, int64_t room) {
      return encodeModifiedOtherKey(out, room, key, parameter, format);
    });
  };
  // Format 1 puts the key first and ends in "u". Format 0 starts with 27 and puts the key last,
  // and an unknown format such as 7 falls back to it. The parameter is written as given, without
  // adding 1.
  EXPECT_EQ(other('A', 6, 0), "\033[27;6;65~");
  EXPECT_EQ(other('A', 6, 1), "\033[65;6u");
  EXPECT_EQ(other('A', 6, 7), "\033[27;6;65~");
  EXPECT_EQ(other(0x10FFFF, 8, 1), "\033[1114111;8u");
  EXPECT_EQ(other('A', 6, 0, 10), "\033[27;6;65~");
  EXPECT_EQ(other('A', 6, 0, 9), "");
}

// One call's arguments and its result. The flag bits are 0x01 disambiguate, 0x02 event types, 0x04
// alternate keys, 0x08 all keys and 0x10 text, so 0x18 asks for all keys with text. Event types
// are 1 press, 2 repeat and 3 release.
struct ProgressiveCase {
  const char* name;
  uint32_t key;
  uint32_t shiftedKey;
  uint32_t baseKey;
  uint32_t modifiers;
  uint8_t eventType;
  uint16_t flags;
  std::vector<uint32_t> text;
  std::string_view expected;
};

std::string progressiveKey(const ProgressiveCase& c, int64_t capacity = 64) {
  return intoExact(capacity, [&](char* out, int64_t room) {
    return encodeProgressiveKey(c.key, c.shiftedKey, c.baseKey, c.modifiers, c.eventType, c.flags,
                                c.text.data(), static_cast<int32_t>(c.text.size()), out, room);
  });
}

TEST(EncodeProgressiveKey, WritesTheCsiUForm) {
  // Fields are key:shifted:base, then modifiers:event, then text. An absent shifted key keeps its
  // colon, as in "97::98", so the base key stays in third place. A later field forces the modifier
  // field to appear, even as a bare 1. Caps Lock adds 64 and Num Lock 128, so Caps Lock alone
  // reads 65. Without the event type flag, repeats and releases send nothing, as they would
  // otherwise look like presses.
  const ProgressiveCase cases[] = {
      {"Escape, disambiguate", 27, 0, 0, 0, 1, 0x01, {}, "\033[27u"},
      {"event type 0 is a press", 27, 0, 0, 0, 0, 0x01, {}, "\033[27u"},
      {"a, all keys", 'a', 0, 0, 0, 1, 0x08, {}, "\033[97;1u"},
      {"a, all keys and text", 'a', 0, 0, 0, 1, 0x18, {'a'}, "\033[97;1;97u"},
      {"Ctrl+a release", 'a', 0, 0, kCtrl, 3, 0x02, {}, "\033[97;5:3u"},
      {"Ctrl+a press with event types", 'a', 0, 0, kCtrl, 1, 0x02, {}, "\033[97;5:1u"},
      {"alternates with shift", 'a', 'A', 'a', kShift, 1, 0x04, {}, "\033[97:65:97;2u"},
      {"shifted key dropped without shift", 'a', 'A', 'b', kCtrl, 1, 0x04, {}, "\033[97::98;5u"},
      {"alternates without modifiers", 'a', 'A', 'b', 0, 1, 0x04, {}, "\033[97::98;1u"},
      {"no alternate keys", 'a', 'A', 0, 0, 1, 0x04, {}, "\033[97;1u"},
      {"alternates need their flag", 'a', 'A', 'a', kShift, 1, 0x01, {}, "\033[97;2u"},
      {"locks cleared from a character key",
       'a',
       0,
       0,
       kCtrl | kModifierCapsLock,
       1,
       0x01,
       {},
       "\033[97;5u"},
      {"locks kept with all keys", 'a', 0, 0, kModifierCapsLock, 1, 0x08, {}, "\033[97;65u"},
      {"locks kept on Enter", 13, 0, 0, kModifierNumLock, 1, 0x01, {}, "\033[13;129u"},
      {"locks kept on a named key",
       kKeyF1 + 12,
       0,
       0,
       kModifierCapsLock,
       1,
       0x01,
       {},
       "\033[57376;65u"},
      {"text needs its flag", 'a', 0, 0, kAlt, 1, 0x08, {'a'}, "\033[97;3u"},
      {"text drops controls", 'a', 0, 0, 0, 1, 0x18, {1, 'x', 127, 'y'}, "\033[97;1;120:121u"},
      {"text without the modifier field", 'a', 0, 0, 0, 1, 0x10, {'a'}, "\033[97;1;97u"},
      {"repeat without event types", 'a', 0, 0, kCtrl, 2, 0x01, {}, ""},
      {"release without event types", 27, 0, 0, 0, 3, 0x09, {}, ""},
  };
  for (const ProgressiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progressiveKey(c), c.expected);
  }
}

// All five flags are on, so every field is present and the form is 94 bytes long. The modifier
// field is 6:3, from 1 + Shift 1 + Ctrl 4 and a release.
TEST(EncodeProgressiveKey, ReportsLongTextWholeOrNothing) {
  // Eight code points of the largest size make a form past 32 bytes; it is
  // written whole where it fits and not at all where it does not.
  const ProgressiveCase c{"long text",
                          0x10FFFF,
                          0x10FFFE,
                          0x10FFFD,
                          kShift | kCtrl,
                          3,
                          0x1F,
                          std::vector<uint32_t>(8, 0x10FFFF),
                          "\033[1114111:1114110:1114109;6:3;1114111:1114111:1114111:1114111:"
                          "1114111:1114111:1114111:1114111u"};
  EXPECT_EQ(progressiveKey(c, 128), c.expected);
  EXPECT_EQ(progressiveKey(c, static_cast<int64_t>(c.expected.size())), c.expected);
  EXPECT_EQ(progressiveKey(c, static_cast<int64_t>(c.expected.size()) - 1), "");
  EXPECT_EQ(encodeProgressiveKey('a', 0, 0, 0, 1, 0x08, nullptr, 3, nullptr, 64), 0u);
  char out[16];
  // A null text pointer with a count of 3 is treated as no text: the result is the 7 bytes of
  // "\033[97;1u".
  EXPECT_EQ(encodeProgressiveKey('a', 0, 0, 0, 1, 0x18, nullptr, 3, out, sizeof out), 7u);
}

// Sets the length apart from the text, so an entry can claim fewer or more bytes than it was
// given. The copy itself is bounded by the entry's array.
UserKeyEntry userKey(uint16_t number, std::string_view text, uint16_t length) {
  UserKeyEntry entry;
  entry.decKeyNumber = number;
  entry.length = length;
  std::memcpy(entry.text.data(), text.data(), std::min(text.size(), entry.text.size()));
  return entry;
}

TEST(LookupUserKey, FindsTheFirstDefinedEntryOfTheKeysNumber) {
  // Three entries share number 17: the one of length 0 counts as undefined and is passed over,
  // "six" wins, and "later" is never reached.
  const std::vector<UserKeyEntry> entries = {
      userKey(17, "skipped", 0), userKey(17, "six", 3),
      userKey(17, "later", 5),   userKey(2, "insert", 6),
      userKey(34, "twenty", 6),  userKey(23, std::string(64, 'x'), 0xFFFF),
  };
  const UserKeyTable table{entries};
  // A result of -1 means that no entry was found, while 0 means that one was found but no byte
  // fitted. The buffer has at least one byte, so a capacity of 0 is tested with a real pointer.
  auto lookup = [&](uint32_t key, int64_t capacity, int32_t expectedCount) {
    auto out = std::make_unique<char[]>(static_cast<size_t>(std::max<int64_t>(capacity, 1)));
    const int32_t n = lookupUserKey(table, key, out.get(), capacity);
    EXPECT_EQ(n, expectedCount) << key;
    return n > 0 ? std::string(out.get(), static_cast<size_t>(n)) : std::string();
  };
  EXPECT_EQ(lookup(kKeyF1 + 5, 64, 3), "six");
  EXPECT_EQ(lookup(kKeyInsert, 64, 6), "insert");
  EXPECT_EQ(lookup(kKeyF1 + 19, 64, 6), "twenty");
  // User text is cut to the room, unlike the encoded sequences: "six" becomes "si".
  EXPECT_EQ(lookup(kKeyF1 + 5, 2, 2), "si");
  EXPECT_EQ(lookup(kKeyF1 + 5, 0, 0), "");
  // A length past the entry's 64 bytes never reads beyond them.
  EXPECT_EQ(lookup(kKeyF1 + 10, 100, 64), std::string(64, 'x'));
  lookup(kKeyF1 + 6, 64, -1);   // F7 has no entry
  lookup(kKeyHome, 64, -1);     // no DEC key number
  lookup(kKeyF1 + 20, 64, -1);  // past F20
  lookup('a', 64, -1);
  EXPECT_EQ(lookupUserKey(UserKeyTable{}, kKeyF1 + 5, nullptr, 64), -1);
}

TEST(CopyFixedSequence, CutsToTheCapacity) {
  char out[4] = {};
  EXPECT_EQ(copyFixedSequence(out, 4, "\033[Z"), 3u);
  EXPECT_EQ(std::string_view(out, 3), "\033[Z");
  // Only the escape byte fits, and the count reports what was copied rather than the full length.
  EXPECT_EQ(copyFixedSequence(out, 1, "\033d"), 1u);
  EXPECT_EQ(out[0], '\033');
  EXPECT_EQ(copyFixedSequence(out, 0, "\033d"), 0u);
  EXPECT_EQ(copyFixedSequence(nullptr, 4, "\033d"), 0u);
}

// Each call takes the offset to write at and returns the new total length, so results can be fed
// into the next call. Failure is -1 because 0 would be a valid length.
TEST(AppendFormatted, NeedsRoomToSpare) {
  char out[8] = {};
  EXPECT_EQ(appendFormatted(out, 8, 0, "%u", 1234u), 4);
  EXPECT_EQ(appendFormatted(out, 8, 4, "%s", "abc"), 7);  // 3 bytes into 4 of room
  EXPECT_EQ(std::string_view(out, 7), "1234abc");
  EXPECT_EQ(appendFormatted(out, 8, 4, "%s", "abcd"), -1);  // exactly the room: refused
  // Even empty text needs a free byte, so an offset equal to the capacity is refused.
  EXPECT_EQ(appendFormatted(out, 8, 8, "%s", ""), -1);
  EXPECT_EQ(appendFormatted(out, 8, -1, "%s", ""), -1);
  EXPECT_EQ(appendFormatted(nullptr, 8, 0, "%s", ""), -1);
}

}  // namespace
}  // namespace talvenrik
