// OSC 21: colours set, reset and queried by key, the queries of one command
// answered in one reply.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/base64.h"
#include "terminal/osc/colour_spec.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Processes the items of an OSC 21 command from left to right: "key=?" queries a colour,
// "key=spec" sets it and a bare "key" resets it. classify finds the key, and oscColourControl then
// works through pointers to the live colour and to either its default or its set flag. Query
// answers and unknown keys collect in one KeyedReply, which finish closes, or withdraws if a write
// failed. As items take effect at once, a query sees what earlier items of the same command
// changed.
enum class ColourKey : uint8_t { Foreground, Background, Cursor, SelectionBackground, SelectionForeground, CursorText, Palette, Unknown };

struct NamedKey {
  std::string_view name;
  ColourKey key;
};

constexpr NamedKey kNamedKeys[] = {
    {"foreground", ColourKey::Foreground},
    {"background", ColourKey::Background},
    {"cursor", ColourKey::Cursor},
    {"selection_background", ColourKey::SelectionBackground},
    {"selection_foreground", ColourKey::SelectionForeground},
    {"cursor_text", ColourKey::CursorText},
};

// Unknown keys are named back in base64 pieces of this many input bytes.
constexpr size_t kUnknownPiece = 768;

// Names must match exactly. A decimal key up to 255 is a palette entry, and only then is index
// written, so "7" gives Palette with index 7.
ColourKey classify(std::string_view key, int32_t& index) {
  for (const NamedKey& named : kNamedKeys) {
    if (named.name == key) return named.key;
  }
  if (isDecimalAtMost(key.size(), key.data(), 255)) {
    index = 0;
    for (char c : key) index = index * 10 + (c - '0');
    return ColourKey::Palette;
  }
  return ColourKey::Unknown;
}

// Valid only for the two selection colours and the cursor text; any other key would also end up at
// CursorText.
DynamicSlot slotOf(ColourKey key) {
  switch (key) {
    case ColourKey::SelectionBackground: return DynamicSlot::HighlightBackground;
    case ColourKey::SelectionForeground: return DynamicSlot::HighlightForeground;
    default: return DynamicSlot::CursorText;
  }
}

// The reply of one command, built in the long reply buffer so that a failed
// write can be withdrawn whole.
class KeyedReply {
 public:
  explicit KeyedReply(Terminal& t) : t_(t), startLength_(t.replies.longReply.length) {}

  // After the first failure nothing more is added, so a later item cannot follow a gap.
  void write(std::string_view bytes) {
    if (!ok_ || bytes.empty()) return;
    if (!t_.writeLongReply(capabilityKind(TerminalCapability::ReadColours), bytes.data(), bytes.size())) ok_ = false;
  }
  void startItem() {
    // The introducer is written with the first item, so a command that only sets colours produces
    // no reply.
    write(started_ ? ";" : "\x1b]21;");
    started_ = true;
  }
  void fail() { ok_ = false; }
  void finish() {
    if (started_ && ok_) {
      const Terminal::Terminator end = t_.oscTerminator();
      write({end.bytes, end.length});
    }
    if (!ok_) {
      // Cuts the buffer back to its length at construction, which also removes anything else added
      // to it in between.
      t_.replies.longReply.length = startLength_;
      if (t_.replies.longReply.data != nullptr) t_.replies.longReply.data[startLength_] = 0;
    }
  }

 private:
  Terminal& t_;
  int32_t startLength_;
  bool ok_ = true;
  bool started_ = false;
};

}  // namespace

void Terminal::oscColourControl(int64_t length, const char* text) {
  KeyedReply reply(*this);
  TextCursor cursor{static_cast<uint64_t>(length), text};
  while (!cursor.empty()) {
    const std::string_view item = nextField(cursor, ';');
    // Empty items, as in "a;;b", and items without a key are skipped.
    if (item.empty() || item[0] == '=') continue;
    const size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const bool hasValue = equals != std::string_view::npos;
    const std::string_view value = hasValue ? item.substr(equals + 1) : std::string_view();
    int32_t index = 0;
    const ColourKey kind = classify(key, index);

    if (kind == ColourKey::Unknown) {
      reply.startItem();
      reply.write("unknown=");
      // 768 is a multiple of 3, so only the last piece can end in padding and the joined pieces
      // read as one base64 text. "foo=red" is answered with "unknown=Zm9v"; its value plays no
      // part.
      for (size_t at = 0; at < key.size(); at += kUnknownPiece) {
        const size_t n = std::min(kUnknownPiece, key.size() - at);
        char encoded[base64EncodedLength(kUnknownPiece)];
        const int32_t written = base64Encode(key.data() + at, n, encoded, sizeof encoded);
        if (written < 0) {
          reply.fail();
          break;
        }
        std::string_view piece(encoded, static_cast<size_t>(written));
        while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
        reply.write(piece);
      }
      continue;
    }

    RgbColour* colour = nullptr;
    // Exactly one of flag and fallback is set: a colour with a flag can be unset, the others
    // always have a value and return to a default.
    uint8_t* flag = nullptr;
    const RgbColour* fallback = nullptr;
    switch (kind) {
      case ColourKey::Foreground:
        colour = &colours.dynamicColours.foreground;
        fallback = &defaultColours.dynamicColours.foreground;
        break;
      case ColourKey::Background:
        colour = &colours.dynamicColours.background;
        fallback = &defaultColours.dynamicColours.background;
        break;
      case ColourKey::Cursor:
        colour = &colours.dynamicColours.cursor;
        fallback = &defaultColours.dynamicColours.cursor;
        break;
      case ColourKey::Palette:
        colour = &colours.palette[index];
        fallback = &defaultColours.palette[index];
        break;
      default:
        colour = &programColours.at(slotOf(kind));
        flag = &programColours.flag(slotOf(kind));
        break;
    }

    if (hasValue && value == "?") {
      reply.startItem();
      reply.write(key);
      reply.write("=");
      // A colour that is not set is answered with an empty value, as in "cursor_text=".
      if (flag == nullptr || *flag) {
        ReplyBuffer spec;
        formatRgbSpec(*colour, spec);
        reply.write({spec.bytes, static_cast<size_t>(spec.length)});
      }
      continue;
    }
    // Comes after the query branch, so it governs changes only. A refusal skips this item and the
    // loop goes on.
    if (!isOscAllowed(capabilityKind(TerminalCapability::SetColours), 0, nullptr)) continue;

    // For colours with a flag, "key" and "key=" both unset it. For the others only the bare key
    // resets, and "foreground=" changes nothing.
    if (!hasValue || value.empty()) {
      if (flag != nullptr) {
        const bool wasSet = *flag != 0;
        *flag = 0;
        if (kind == ColourKey::CursorText && wasSet) noteColourChange();
      } else if (!hasValue) {
        // A palette entry can have its default colour and still a different tag, so both are
        // compared before the reset is skipped.
        const bool tagDiffers = kind == ColourKey::Palette && colours.tags[index] != defaultColours.tags[index];
        if (!(*colour == *fallback) || tagDiffers) {
          *colour = *fallback;
          if (kind == ColourKey::Palette) colours.tags[index] = defaultColours.tags[index];
          noteColourChange();
        }
      }
      continue;
    }

    const std::string_view spec = value.substr(0, value.find('@'));
    const auto parsed = parseRgbiSpec(spec.size(), spec.data());
    if (!parsed) continue;
    if (flag != nullptr) {
      // Setting an unset colour counts as a change even if the stored value is already the same,
      // because the flag turns on.
      const bool changed = !(*colour == *parsed) || *flag == 0;
      *colour = *parsed;
      *flag = 1;
      if (changed) noteColourChange();
    } else if (kind == ColourKey::Palette) {
      // An entry whose colour already matches but whose tag is not 255 is still updated and
      // reported.
      if (!(*colour == *parsed) || colours.tags[index] != 255) {
        *colour = *parsed;
        colours.tags[index] = 255;
        noteColourChange();
      }
    } else if (!(*colour == *parsed)) {
      *colour = *parsed;
      noteColourChange();
    }
  }
  reply.finish();
}

}  // namespace talvenrik
