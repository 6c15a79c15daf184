/*
 * Builds the escape sequences that key encoding chooses from, and maps key codes to their default
 * xterm and DEC forms through tables. A builder puts its sequence together in a KeySequenceScratch
 * on the stack, and copyTo moves it to the caller's buffer only if it is complete. User-defined
 * strings and fixed sequences bypass the scratch and are cut to the buffer instead.
 * functionalKeyCsi supplies the kind and value that encodeLegacyFunctionalKey later turns into
 * bytes.
 */
#include "pty/key_forms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace talvenrik {
namespace {

// Indexed by F-number minus 5: F5 .. F12.
constexpr uint32_t kDefaultFunctionKeyNumbers[] = {15, 17, 18, 19, 20, 21, 23, 24};

// Indexed by key code minus Insert: Insert .. Menu, then F1 .. F12.
constexpr FunctionalKeyForm kFunctionalKeyForms[] = {
    {3, 2}, {3, 3}, {1, 'D'}, {1, 'C'}, {1, 'A'}, {1, 'B'}, {3, 5},  {3, 6},  {1, 'H'}, {1, 'F'},
    {0, 0}, {0, 0}, {0, 0},   {0, 0},   {0, 0},   {0, 0},   {2, 1},  {2, 2},  {2, 3},   {2, 4},
    {2, 5}, {2, 6}, {2, 7},   {2, 8},   {2, 9},   {2, 10},  {2, 11}, {2, 12},
};
// The table is read by position, so a missing or extra row would shift the keys after it; the
// assertion catches a change in the number of rows, not in their order.
static_assert(std::size(kFunctionalKeyForms) == 28);

// The modified form of a key that ends in a letter, by modify-keys level.
void formatModifiedLetter(KeySequenceScratch& scratch, uint8_t level, uint32_t parameter,
                          char letter) noexcept {
  // Up with parameter 5 gives CSI 5A at level 1, CSI >1;5A at level 3 and CSI 1;5A at other
  // levels.
  if (level == 1) {
    scratch.format("\033[%u%c", parameter, letter);
  } else if (level == 3) {
    scratch.format("\033[>1;%u%c", parameter, letter);
  } else {
    scratch.format("\033[1;%u%c", parameter, letter);
  }
}

}  // namespace

// F6 is index 1 and gives 17. Callers take 0 as "no tilde form" and send nothing.
uint32_t defaultFunctionKeyNumber(uint32_t functionNumber) noexcept {
  if (functionNumber < 5 || functionNumber > 12) return 0;
  return kDefaultFunctionKeyNumbers[functionNumber - 5];
}

// A code outside Insert to F12 gets a default form, whose kind 0 tells callers to try another
// encoding. F1 is index 16 and gives kind 2, value 1.
FunctionalKeyForm functionalKeyCsi(uint32_t key) noexcept {
  if (key < kKeyInsert || key - kKeyInsert >= std::size(kFunctionalKeyForms)) return {};
  return kFunctionalKeyForms[key - kKeyInsert];
}

uint32_t encodeLegacyFunctionalKey(uint32_t kind, uint32_t value, uint32_t modifiers,
                                   uint8_t cursorKeysApplication, uint8_t level, char* out,
                                   int64_t capacity) noexcept {
  // The parameter keeps only the low three modifier bits, so a key with nothing but higher bits
  // set takes its plain form.
  const uint32_t parameter = modifierParameter(modifiers);
  // An unset cursor or function level means the program cannot take
  // modifiers on these keys at all: they are dropped, not encoded.
  const bool plain = parameter == 1 || level == 255;
  KeySequenceScratch scratch;
  switch (kind) {
    case 1: {
      const char letter = static_cast<char>(value);
      if (plain) {
        scratch.put('\033');
        // Application mode affects only the unmodified form: Up sends ESC O A with it and ESC [ A
        // without, while a modified Up is a CSI sequence in both cases.
        scratch.put(cursorKeysApplication == 1 ? 'O' : '[');
        scratch.put(letter);
      } else {
        formatModifiedLetter(scratch, level, parameter, letter);
      }
      break;
    }
    case 2:
      if (value >= 1 && value <= 4) {
        // F1 to F4 end in P to S. Unmodified, F3 sends ESC O R.
        const char letter = static_cast<char>('P' + value - 1);
        if (plain) {
          scratch.format("\033O%c", letter);
        } else {
          formatModifiedLetter(scratch, level, parameter, letter);
        }
      } else if (const uint32_t number = defaultFunctionKeyNumber(value); number != 0) {
        if (plain) {
          scratch.format("\033[%u~", number);
        } else if (level == 3) {
          scratch.format("\033[>%u;%u~", number, parameter);
        } else {
          // F5 with parameter 5 gives CSI 15;5~.
          scratch.format("\033[%u;%u~", number, parameter);
        }
      } else {
        return 0;
      }
      break;
    case 3:
      // Tests the parameter and not plain, because tilde keys such as Delete have no level and
      // keep their modifiers: CSI 3;5~ for parameter 5.
      if (parameter == 1) {
        scratch.format("\033[%u~", value);
      } else {
        scratch.format("\033[%u;%u~", value, parameter);
      }
      break;
    default:
      return 0;
  }
  return scratch.copyTo(out, capacity);
}

uint32_t encodeModifiedOtherKey(char* out, int64_t capacity, uint32_t key,
                                uint32_t modifierParameter, uint8_t format) noexcept {
  KeySequenceScratch scratch;
  // The two formats carry the same numbers in opposite order: key 97 with parameter 5 is CSI 97;5u
  // or CSI 27;5;97~.
  if (format == 1) {
    scratch.format("\033[%u;%uu", key, modifierParameter);
  } else {
    scratch.format("\033[27;%u;%u~", modifierParameter, key);
  }
  return scratch.copyTo(out, capacity);
}

uint32_t encodeProgressiveKey(uint32_t key, uint32_t shiftedKey, uint32_t baseKey,
                              uint32_t modifiers, uint8_t eventType, uint16_t flags,
                              const uint32_t* text, int32_t count, char* out,
                              int64_t capacity) noexcept {
  if (out == nullptr || capacity < 1) return 0;
  const uint8_t type = eventType == 0 ? kKeyPress : eventType;
  // The locks say nothing about a character key unless every key is
  // reported; they do about Enter, Tab, Backspace and the named keys.
  if (key >= 32 && key != 127 && !isPrivateUseKey(key) && (flags & kProgressiveAllKeys) == 0) {
    modifiers &= ~kModifierLocks;
  }
  // Without the event-types flag a program could not tell a repeat or release from a press, so
  // neither is sent.
  if ((flags & kProgressiveEventTypes) == 0 && type != kKeyPress) return 0;

  bool modifierField = false;
  if (modifiers != 0 || (flags & kProgressiveEventTypes) != 0) {
    modifierField = true;
    // The shifted key is reported only while Shift is held, even if the event names one.
    if ((modifiers & kModifierShift) == 0) shiftedKey = 0;
  } else {
    shiftedKey = 0;
    // With either flag the field is written without modifiers too, as in CSI 97;1u.
    modifierField = (flags & (kProgressiveAlternateKeys | kProgressiveAllKeys)) != 0;
  }
  if (text == nullptr || count < 0) count = 0;
  const bool reportText = (flags & kProgressiveText) != 0 && count > 0;

  KeySequenceScratch scratch;
  scratch.format("\033[%u", key);
  if ((flags & kProgressiveAlternateKeys) != 0 && (shiftedKey != 0 || baseKey != 0)) {
    if (shiftedKey != 0) {
      scratch.format(":%u", shiftedKey);
    } else {
      // The empty field keeps the base key in third place: key 1089 with base key 99 and no
      // shifted key gives CSI 1089::99.
      scratch.put(':');
    }
    if (baseKey != 0) scratch.format(":%u", baseKey);
  }
  if (reportText || modifierField) {
    // The sum is made in 64 bits so that adding 1 cannot wrap to 0. Unlike modifierParameter it
    // keeps the higher bits.
    scratch.format(";%llu", static_cast<unsigned long long>(modifiers) + 1);
    if ((flags & kProgressiveEventTypes) != 0) scratch.format(":%u", static_cast<uint32_t>(type));
    if (reportText) {
      bool first = true;
      for (int32_t i = 0; i < count; ++i) {
        // Control codes are left out of the text. The separator depends on first and not on i, so
        // a skipped leading code still leaves ';' before the first number written.
        if (text[i] < 32 || text[i] == 127) continue;
        scratch.format("%s%u", first ? ";" : ":", text[i]);
        first = false;
      }
    }
  }
  scratch.put('u');
  return scratch.copyTo(out, capacity);
}

int32_t lookupUserKey(UserKeyTable table, uint32_t key, char* out, int64_t capacity) noexcept {
  if (key < kKeyInsert || key > kKeyF1 + 19) return -1;
  const uint16_t number = decKeyNumber(key);
  if (number == 0) return -1;
  for (const UserKeyEntry& entry : table.entries) {
    // Entries without a string are passed over and the search goes on; the first entry with the
    // number and a length wins.
    if (entry.decKeyNumber != number || entry.length == 0) continue;
    // The length comes from the program that defined the key; never read
    // past the entry's own text.
    int64_t length = std::min<int64_t>(entry.length, static_cast<int64_t>(entry.text.size()));
    // A string of 10 bytes with room for 4 copies 4. A null buffer copies nothing but still
    // answers 0 and not -1, since the key is defined.
    length = out == nullptr ? 0 : std::clamp<int64_t>(capacity, 0, length);
    if (length > 0) std::memcpy(out, entry.text.data(), static_cast<size_t>(length));
    return static_cast<int32_t>(length);
  }
  return -1;
}

// Cuts the text to fit, whereas KeySequenceScratch::copyTo refuses a short buffer.
uint32_t copyFixedSequence(char* out, int64_t capacity, std::string_view text) noexcept {
  if (out == nullptr || capacity < 1) return 0;
  const size_t length = std::min(text.size(), static_cast<size_t>(capacity));
  std::memcpy(out, text.data(), length);
  return static_cast<uint32_t>(length);
}

int64_t appendFormatted(char* out, int64_t capacity, int64_t offset, const char* format,
                        ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  const int64_t result = appendFormattedList(out, capacity, offset, format, arguments);
  va_end(arguments);
  return result;
}

int64_t appendFormattedList(char* out, int64_t capacity, int64_t offset, const char* format,
                            va_list arguments) noexcept {
  if (out == nullptr || offset < 0 || offset >= capacity) return -1;
  const int64_t room = capacity - offset;
  const int written = std::vsnprintf(out + offset, static_cast<size_t>(room), format, arguments);
  // vsnprintf answers the length it wanted to write, without the terminating null. With room for
  // 5, four characters fit and five fail; the buffer may then hold a cut text, so the caller must
  // drop it.
  if (written < 0 || written >= room) return -1;
  return offset + written;
}

void KeySequenceScratch::format(const char* format, ...) noexcept {
  // A failure sticks: adding later parts after a lost one would make a different sequence.
  if (failed_) return;
  va_list arguments;
  va_start(arguments, format);
  const int64_t end = appendFormattedList(bytes_, kKeySequenceScratch, length_, format, arguments);
  va_end(arguments);
  if (end < 0) {
    failed_ = true;
  } else {
    length_ = end;
  }
}

void KeySequenceScratch::put(char byte) noexcept {
  if (failed_) return;
  // Keeps the last byte free, as format must for its terminating null, so both stop at 127 bytes.
  if (length_ + 1 >= kKeySequenceScratch) {
    failed_ = true;
    return;
  }
  bytes_[length_++] = byte;
}

uint32_t KeySequenceScratch::copyTo(char* out, int64_t capacity) const noexcept {
  // A buffer that is too small gets nothing, because half an escape sequence would make the
  // program misread the input that follows.
  if (failed_ || out == nullptr || length_ == 0 || length_ > capacity) return 0;
  std::memcpy(out, bytes_, static_cast<size_t>(length_));
  return static_cast<uint32_t>(length_);
}

}  // namespace talvenrik
