// The DCS control functions that set state: user-defined keys, the
// user-preferred supplemental set, restored terminal-state and presentation
// reports, the termcap selection and sound-sample uploads. Each runs when its
// string ends and reads the DCS parameters and the collected data.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "terminal/parser/terminal.h"
#include "terminal/terminfo/terminfo.h"

namespace talvenrik {
namespace {

// A parameter that was not sent reads as 0, so leaving one out and sending 0 have the same effect
// on the callers.
int32_t dcsParam(const Terminal& t, int32_t i) { return i < t.dcsParamCount ? t.dcsParams[i] : 0; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at a separator: the next field, or none once the text is used up.
std::optional<std::string_view> nextField(std::string_view& rest, bool& done, char separator) {
  // The done flag ends the loop, not an empty rest: "a;" gives "a" and then one empty field.
  // Callers start with done = rest.empty(), so an empty string gives no field at all.
  if (done) return std::nullopt;
  const size_t at = rest.find(separator);
  const std::string_view field = rest.substr(0, at);
  if (at == std::string_view::npos) {
    done = true;
  } else {
    rest.remove_prefix(at + 1);
  }
  return field;
}

// A decimal number of at most 0xFFFFFF; none for an empty or bad field.
std::optional<int32_t> decimalField(std::string_view field) {
  if (field.empty()) return std::nullopt;
  int32_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9' || value > 0xFFFFFF) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The DEC private modes of DECRQTSR's mask, then the ANSI modes.
constexpr int32_t kStateModes[12] = {1, 4, 5, 6, 7, 8, 25, 42, 45, 66, 67, 69};

// --- WAVE decoding for sound uploads ---

constexpr uint32_t kSoundRate = 44100;
// Ten seconds at kSoundRate: 10 * 44100.
constexpr size_t kMaxSlotSamples = 441000;

// Works from the last byte to the first, so p[0] ends up lowest: the bytes 0x44 0xAC give 0xAC44,
// which is 44100. More than four bytes would shift the high ones out.
uint32_t readLe(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The part of a "fmt " chunk that decoding needs. decodeWave checks the values before sampleAt
// sees them, which is why the default case there can take 32-bit PCM for granted.
struct WaveFormat {
  uint32_t format = 0;  // 1 PCM, 3 IEEE float
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
};

// One sample of the data as -1..1.
double sampleAt(const uint8_t* p, const WaveFormat& f) {
  if (f.format == 3) {
    float v;
    std::memcpy(&v, p, 4);
    // An infinity or NaN would spread through the channel sum into the rounding, where it has no
    // defined result, so it counts as silence.
    return std::isfinite(v) ? v : 0.0;
  }
  switch (f.bits) {
    // WAVE stores 8-bit samples unsigned with silence at 128; the wider PCM samples are signed.
    case 8: return (p[0] - 128) / 128.0;
    case 16: return static_cast<int16_t>(readLe(p, 2)) / 32768.0;
    // Shifting by 8 puts the sample's sign bit into bit 31, so the cast gives a signed value on
    // the 32-bit scale: 0x800000 becomes -1.0.
    case 24: return static_cast<int32_t>(readLe(p, 3) << 8) / 2147483648.0;
    default: return static_cast<int32_t>(readLe(p, 4)) / 2147483648.0;
  }
}

// A RIFF WAVE file as mono 16-bit samples at 44100 Hz, at most ten seconds;
// none when the file breaks any of its rules.
std::optional<std::vector<int16_t>> decodeWave(const uint8_t* bytes, size_t length) {
  if (length < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  std::optional<WaveFormat> format;
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
  size_t at = 12;
  // Each turn needs a whole 8-byte chunk header. A shorter tail ends the walk without refusing the
  // file.
  while (at + 8 <= length) {
    const uint8_t* chunk = bytes + at;
    const uint64_t size = readLe(chunk + 4, 4);
    // A chunk that claims more than the file holds refuses the whole upload.
    if (size > length - at - 8) return std::nullopt;
    const uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      WaveFormat f{readLe(body, 2), readLe(body + 2, 2), readLe(body + 4, 4), readLe(body + 14, 2)};
      if (f.format == 0xFFFE) {
        // The extensible format keeps the real format code in the first two bytes of the GUID at
        // offset 24, and the chunk must be 40 bytes long to hold that GUID.
        if (size < 40) return std::nullopt;
        f.format = readLe(body + 24, 2);
      }
      const bool pcm = f.format == 1 && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
      const bool real = f.format == 3 && f.bits == 32;
      // Beyond refusing odd files, these limits keep the divisors below above zero: a frame is at
      // least one byte, and step is at least 1000 / 44100.
      if (!(pcm || real) || f.channels < 1 || f.channels > 8 || f.rate < 1000 || f.rate > 384000) {
        return std::nullopt;
      }
      format = f;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = body;
      dataLength = static_cast<size_t>(size);
    }
    // RIFF pads chunks to an even length, so a 5-byte body moves the walk on by 8 + 5 + 1 = 14.
    // Chunks of other kinds are skipped the same way.
    at += 8 + static_cast<size_t>(size) + (size & 1);
  }
  // Tested only after the walk, so the two chunks may come in either order. If one is repeated,
  // the last one counts.
  if (!format || data == nullptr) return std::nullopt;
  const size_t frameBytes = format->channels * format->bits / 8;
  // The bytes of an incomplete last frame are dropped: 10 bytes of 16-bit stereo make 2 frames of
  // 4 bytes.
  const size_t frames = dataLength / frameBytes;
  if (frames == 0) return std::nullopt;

  auto mono = [&](size_t frame) {
    double sum = 0;
    for (uint32_t c = 0; c < format->channels; ++c) sum += sampleAt(data + frame * frameBytes + c * format->bits / 8, *format);
    return std::clamp(sum / format->channels, -1.0, 1.0);
  };
  // Source frames per output sample: at 22050 Hz step is 0.5, so 100 frames become 200 samples and
  // every second one is interpolated halfway between two frames.
  const double step = static_cast<double>(format->rate) / kSoundRate;
  const auto outCount = std::min<size_t>(
      kMaxSlotSamples, static_cast<size_t>(std::ceil(static_cast<double>(frames) / step)));
  std::vector<int16_t> samples(outCount);
  for (size_t i = 0; i < outCount; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto left = static_cast<size_t>(position);
    const double fraction = position - static_cast<double>(left);
    // Both neighbours stop at the last frame, so positions near the end repeat it instead of
    // reading past the data.
    const double a = mono(std::min(left, frames - 1));
    const double b = mono(std::min(left + 1, frames - 1));
    // Scaling by 32767 on both sides keeps the result within int16_t: -1.0 gives -32767.
    samples[i] = static_cast<int16_t>(std::lround((a + (b - a) * fraction) * 0x7FFF));
  }
  return samples;
}

}  // namespace

// Reads items of the form key/hex, separated by semicolons, into userKeys. A locked table turns
// later definitions away before anything changes, and a second parameter of 0, or none, sets that
// lock once the items are stored.
void Terminal::defineUserKeys() {
  if (!isOscAllowed(capabilityKind(TerminalCapability::RemapKeys), 0, nullptr)) return;
  if (userKeys && userKeys->locked) return;
  if (!userKeys) userKeys = std::make_unique<UserKeyDefinitions>();
  UserKeyDefinitions& table = *userKeys;
  // A first parameter of 0 starts from an empty table; other values merge the new items into the
  // old ones.
  if (dcsParam(*this, 0) == 0) table.count = 0;
  std::string_view rest = dcsData();
  bool done = rest.empty();
  while (const auto item = nextField(rest, done, ';')) {
    const size_t slash = item->find('/');
    if (slash == std::string_view::npos) continue;
    int32_t key = 0;
    // Takes the leading digits only, so "17x/41" defines key 17. Capping at each digit keeps the
    // product small and the result within uint16_t.
    for (const char c : item->substr(0, slash)) {
      if (c < '0' || c > '9') break;
      key = std::min(key * 10 + (c - '0'), 65535);
    }
    const std::string_view hex = item->substr(slash + 1);
    UserKeyEntry entry;
    entry.decKeyNumber = static_cast<uint16_t>(key);
    // Stops at a bad digit, at a lone last digit or when the text is full, and keeps what was
    // decoded so far: "4142G" gives "AB".
    for (size_t i = 0; i + 1 < hex.size() && entry.length < entry.text.size(); i += 2) {
      const int high = hexDigit(hex[i]);
      const int low = hexDigit(hex[i + 1]);
      if (high < 0 || low < 0) break;
      entry.text[entry.length++] = static_cast<char>(high << 4 | low);
    }
    auto* existing = std::find_if(table.keys.begin(), table.keys.begin() + table.count,
                                  [&](const UserKeyEntry& e) { return e.decKeyNumber == entry.decKeyNumber; });
    if (existing != table.keys.begin() + table.count) {
      // An item without text deletes its key. The last entry moves into the gap, so the used
      // entries stay contiguous but their order can change.
      if (entry.length == 0) {
        *existing = table.keys[--table.count];
      } else {
        *existing = entry;
      }
    } else if (entry.length > 0 && table.count < UserKeyDefinitions::kCapacity) {
      // With the table full, a new key is dropped, while keys already in it can still be replaced
      // or deleted.
      table.keys[table.count++] = entry;
    }
  }
  if (dcsParam(*this, 1) == 0) table.locked = 1;
  sequence.stringLength = 0;
}

void Terminal::assignPreferredSupplemental() {
  const std::string_view data = dcsData();
  // The view carries its own length, so the collection can be emptied here, ahead of the early
  // return.
  sequence.stringLength = 0;
  if (dcsParamCount != 1) return;
  // Parameter and data must match as a pair, 0 with "%5" or 1 with "A"; other pairs leave the
  // setting alone.
  if (dcsParams[0] == 0 && data == "%5") modes.upssIsDecSupplemental = 1;
  if (dcsParams[0] == 1 && data == "A") modes.upssIsDecSupplemental = 0;
}

// Applies a report of eight decimal fields: a leading 1, the conformance level, the control width,
// a mode mask, and the top, bottom, left and right margins counted from 1. The fields are all
// checked before the first assignment, so a refused report changes no setting.
void Terminal::restoreTerminalState() {
  const std::string_view data = dcsData();
  sequence.stringLength = 0;
  if (dcsDataOverflow || dcsParam(*this, 0) != 1) return;
  int32_t v[8];
  std::string_view rest = data;
  bool done = rest.empty();
  int32_t n = 0;
  while (const auto field = nextField(rest, done, ';')) {
    const auto value = decimalField(*field);
    if (!value || n == 8) return;
    v[n++] = *value;
  }
  if (n != 8 || v[0] != 1 || v[1] < 61 || v[1] > 65) return;
  // The strict comparisons ask for regions of at least two rows and two columns: top 5 with bottom
  // 5 is refused.
  if (!(0 < v[4] && v[4] < v[5] && v[5] <= rows && 0 < v[6] && v[6] < v[7] && v[7] <= columns)) return;
  conformanceLevel = static_cast<uint8_t>(v[1]);
  eightBitControls = v[2] == 2 ? 1 : 0;
  const int32_t mask = v[3];
  // A clear bit resets its mode just as a set bit sets it: of these twelve, mask 65 (bits 0 and 6)
  // turns modes 1 and 25 on and the other ten off.
  for (int32_t bit = 0; bit < 12; ++bit) setMode(kStateModes[bit], (mask >> bit) & 1);
  modes.keyboardLocked = static_cast<uint8_t>((mask >> 12) & 1);
  modes.insertMode = static_cast<uint8_t>((mask >> 13) & 1);
  modes.sendReceive = static_cast<uint8_t>((mask >> 14) & 1);
  modes.newlineMode = static_cast<uint8_t>((mask >> 15) & 1);
  CursorState& c = *activeCursor;
  c.topMargin = v[4] - 1;
  c.bottomMargin = v[5] - 1;
  c.leftMargin = v[6] - 1;
  c.rightMargin = v[7] - 1;
  // Runs last because it reads the margins and the origin mode, which were both just replaced.
  clampCursor();
}

void Terminal::restorePresentationState() {
  if (dcsParamCount != 1) {
    sequence.stringLength = 0;
    return;
  }
  switch (dcsParams[0]) {
    case 1: restoreCursorInformation(); break;
    case 2: restoreTabStops(); break;
    default: break;
  }
  // Cleared only now, because both helpers read the collected data themselves.
  sequence.stringLength = 0;
}

// Applies a report of ten fields: row, column, page, three flag characters, the GL and GR sets,
// the set sizes and four designations. The whole report is parsed before the cursor is touched, so
// a bad field leaves the state as it was.
void Terminal::restoreCursorInformation() {
  std::string_view rest = dcsData();
  bool done = rest.empty();
  std::string_view f[10];
  int32_t n = 0;
  while (const auto field = nextField(rest, done, ';')) {
    if (n == 10) return;
    f[n++] = *field;
  }
  if (n != 10) return;
  const auto row = decimalField(f[0]);
  const auto column = decimalField(f[1]);
  const auto page = decimalField(f[2]);
  const auto gl = decimalField(f[6]);
  const auto gr = decimalField(f[7]);
  auto flagByte = [](std::string_view s, int low, int high) -> int {
    return s.size() == 1 && s[0] >= low && s[0] <= high ? s[0] : -1;
  };
  // Flags travel as printable characters whose low bits count: 'C' is 0x43, so bits 0 and 1 ask
  // for bold and underline. A field of the wrong length or range gives -1.
  const int rendition = flagByte(f[3], 0x40, 0x5F);
  const int protection = flagByte(f[4], 0x40, 0x41);
  const int cursorFlags = flagByte(f[5], 0x40, 0x4F);
  const int sizes = flagByte(f[8], 0x40, 0x4F);
  // An empty optional is not equal to 1, so a page that failed to parse is refused here too.
  if (!row || *row < 1 || *row > rows || !column || *column < 1 || *column > columns || page != 1) return;
  if (rendition < 0 || protection < 0 || cursorFlags < 0 || sizes < 0 || !gl || *gl > 3 || !gr || *gr > 3) return;
  // Four designations: an optional intermediate, then a final.
  struct Designation {
    uint8_t intermediate;
    uint8_t final;
  };
  Designation designations[4];
  size_t at = 0;
  for (Designation& d : designations) {
    d.intermediate = 0;
    // A byte from 0x20 to 0x2F belongs to the final after it: "BB%5B" reads as B, B, %5 and B.
    if (at < f[9].size() && f[9][at] >= 0x20 && f[9][at] <= 0x2F) d.intermediate = static_cast<uint8_t>(f[9][at++]);
    if (at >= f[9].size() || f[9][at] < 0x30 || f[9][at] > 0x7E) return;
    d.final = static_cast<uint8_t>(f[9][at++]);
  }
  if (at != f[9].size()) return;

  CursorState& c = *activeCursor;
  c.row = *row - 1;
  c.column = *column - 1;
  constexpr uint16_t kRenditionFlags[5] = {CellFlag::Bold, CellFlag::Underline, CellFlag::Blink, CellFlag::Inverse,
                                           CellFlag::Invisible};
  // Clear bits remove their flag, so these five attributes are replaced rather than added to;
  // other pen flags stay.
  for (int bit = 0; bit < 5; ++bit) {
    c.pen.flags = static_cast<uint16_t>((rendition >> bit) & 1 ? c.pen.flags | kRenditionFlags[bit]
                                                               : c.pen.flags & ~kRenditionFlags[bit]);
  }
  c.pen.flags = static_cast<uint16_t>((protection & 1) ? c.pen.flags | CellFlag::Protected
                                                       : c.pen.flags & ~CellFlag::Protected);
  modes.originMode = static_cast<uint8_t>(cursorFlags & 1);
  // If both shift bits are set, G3 wins over G2.
  singleShift = (cursorFlags & 4) ? 3 : (cursorFlags & 2) ? 2 : 0;
  c.wrapPending = static_cast<uint8_t>((cursorFlags >> 3) & 1);
  lockingShift = *gl;
  rightLockingShift = *gr == 2 ? 0 : *gr;
  // designateCharset records itself as the last sequence on each call. Without this copy, the four
  // calls below would replace the record.
  const LastSequence kept = sequence.lastSequence;
  for (int32_t g = 0; g < 4; ++g) {
    sequence.designationTarget = g;
    sequence.designation96 = static_cast<uint8_t>((sizes >> g) & 1);
    sequence.designationIntermediate = designations[g].intermediate;
    designateCharset(designations[g].final);
  }
  // designateCharset clears the intermediate but not this flag, which would still hold the size of
  // G3.
  sequence.designation96 = 0;
  sequence.lastSequence = kept;
}

void Terminal::restoreTabStops() {
  const std::string_view data = dcsData();
  // Checked before clearAll, so a stray character leaves the current stops in place. An empty list
  // passes and removes them all.
  if (data.find_first_not_of("0123456789/") != std::string_view::npos) return;
  endAlignedTab();
  tabStops.clearAll();
  std::string_view rest = data;
  bool done = rest.empty();
  while (const auto item = nextField(rest, done, '/')) {
    const auto column = decimalField(*item);
    // Columns count from 1 in the report, so "9/17" sets stops 8 and 16. The bound is
    // kMaxScreenSide, not the current width, so stops beyond the right edge are accepted too.
    if (column && *column >= 1 && *column <= kMaxScreenSide) tabStops.set(*column - 1);
  }
}

void Terminal::selectTermcap() {
  const std::string_view data = dcsData();
  sequence.stringLength = 0;
  if (!policy.allowTcapOps) return;
  uint8_t name[64];
  const int32_t n = decodeHexBytes(static_cast<int32_t>(data.size()), data.data(), name, sizeof name);
  // A negative count would turn into a huge size_t, so it is raised to 0 first.
  const std::string_view text(reinterpret_cast<const char*>(name), static_cast<size_t>(std::max(n, 0)));
  if (n > 0 && text == "linux") {
    modes.termcapVariant = 1;
  } else if (n > 0 && isBuiltinTerminfoName(text)) {
    modes.termcapVariant = 0;
  } else {
    ringBell();
  }
}

// Puts a base64 WAVE file into one of 25 slots and answers with the slot's number. Slot 0 asks the
// terminal to choose, and an answer of 0 means not permitted or no slot free. Bad parameters and
// undecodable files get no answer.
void Terminal::uploadSound() {
  const std::string_view data = dcsData();
  sequence.stringLength = 0;
  const int32_t slotParam = dcsParam(*this, 0);
  const int32_t flags = dcsParam(*this, 1);
  const int32_t id = dcsParam(*this, 2);
  if (slotParam < 0 || slotParam > 25 || flags != 0 || id < 0 || id > 65535) return;
  if (!isOscAllowed(capabilityKind(TerminalCapability::PlaySound), 0, nullptr)) {
    // A refusal goes unanswered when the program named a slot but gave no id.
    if (slotParam == 0 || id != 0) acknowledgeSound(0, id);
    return;
  }
  // Four characters make three bytes; the extra 3 leave room for an incomplete last group. Ten
  // characters get 9 bytes and need at most 7.
  std::vector<uint8_t> file(data.size() / 4 * 3 + 3);
  const int32_t decoded = base64Decode(data.size(), data.data(), file.data(), file.size());
  if (decoded <= 0) return;
  auto samples = decodeWave(file.data(), static_cast<size_t>(decoded));
  if (!samples) return;
  if (!soundSamples) soundSamples = std::make_unique<SoundSamples>();
  SoundSamples& table = *soundSamples;
  int32_t slot = slotParam;
  // The slot that already holds the id comes first, so sending the same id again replaces its
  // sound. Otherwise the first empty slot is taken.
  if (slot == 0) {
    for (int32_t i = 0; i < 25 && slot == 0 && id != 0; ++i) {
      if (table.ids[i] == id) slot = i + 1;
    }
    for (int32_t i = 0; i < 25 && slot == 0; ++i) {
      if (table.slots[i].empty()) slot = i + 1;
    }
  }
  if (slot == 0) {
    acknowledgeSound(0, id);
    return;
  }
  // A nonzero id names one slot only, so other slots with it are emptied. Id 0 stands for no id
  // and may repeat.
  for (int32_t i = 0; i < 25; ++i) {
    if (i != slot - 1 && id != 0 && table.ids[i] == id) {
      table.slots[i].clear();
      table.ids[i] = 0;
    }
  }
  table.slots[slot - 1] = std::move(*samples);
  table.ids[slot - 1] = static_cast<uint16_t>(id);
  ++table.revision;
  acknowledgeSound(slot, id);
}

}  // namespace talvenrik
