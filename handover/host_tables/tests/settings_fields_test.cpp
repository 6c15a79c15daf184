/*
 * These tests push whole Settings values through encodeVersionedRecord and decodeVersionedRecord
 * and compare what comes back, then damage the encoded bytes and check which error code results. A
 * record is a two-byte version, the encoded fields and a 16-byte XXH3 digest over everything
 * before it. Because the digest covers the fields, a test that wants a fault inside them to be
 * reached has to change the bytes first and then call reseal. Both encoder and decoder are also
 * held to the limits in RecordLimits.
 */
#include "handover/host_tables/settings_fields.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Recomputes the digest over all but the last 16 bytes and writes it there, low half first and
// each half with its lowest byte first. The record must hold at least 16 bytes, since the size is
// unsigned and the subtraction would wrap on a shorter one.
void reseal(Bytes& bytes) {
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size() - 16);
  for (int i = 0; i < 8; ++i) {
    bytes[bytes.size() - 16 + i] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    bytes[bytes.size() - 8 + i] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

// Decodes from an exactly-sized heap copy so that an over-read is caught.
DecodedSettings decodeExact(const Bytes& bytes, const RecordLimits& limits = {}) {
  // This copy is destroyed on return, so the decoded settings have to own their text for the
  // callers' comparisons to be valid.
  std::vector<uint8_t> exact(bytes);
  exact.shrink_to_fit();
  return decodeVersionedRecord(exact, limits);
}

// The repeated cmd+t binding must survive as two entries in this order. The last theme and last
// profile are left at their defaults, and FrameErrors depends on that when it looks for a zero
// terminal_marks in the last theme.
Settings sampleSettings() {
  Settings settings;
  settings.terminal_scrollback_lines = 20000;
  settings.cursor_shape = 2;
  settings.control_token = "s3cret";
  settings.tagRules.push_back({"prod", "#ff0000", "*.prod.example", "", "high", "flame", "bold"});
  ThemeEntry theme;
  theme.name = "Noir";
  theme.is_dark = true;
  theme.default_background_opacity = 0.9;
  theme.terminal_marks = 2;
  theme.fg = {0xc8, 0xcc, 0xd4, 0xff, true};
  theme.bg = {0x15, 0x17, 0x1c, 0xff, true};
  theme.done = {1, 2, 3, 4, false};
  settings.themes = {theme, ThemeEntry{}};
  settings.keyBindings = {{"cmd+t", "new_tab"}, {"cmd+t", "new_window"}};
  ProfileEntry profile;
  profile.name = "ssh";
  profile.scope = ProfileScope::synced;
  profile.startup_host = "build.example";
  profile.line_spacing = 1.25;
  settings.profiles = {profile, ProfileEntry{}};
  return settings;
}

// Every member set, every list holding an entry, both platforms present.
Settings fullSettings() {
  // The macros below overwrite the single members they name, but a list the sample already filled
  // keeps its entries.
  Settings settings = sampleSettings();
  int counter = 0;
#define FILL_TEXT(table, key, member) settings.member = std::string(table) + "." + key;
#define FILL_FLAG(table, key, member) settings.member = (++counter % 2) == 0;
// The table's min and max are ignored, so with counter at 4 the next number is -1005. The round
// trip expects such a value back unchanged.
#define FILL_INT(table, key, member, min, max) settings.member = -1000 - ++counter;
// A fraction of 0.25 is exact in binary, so the later comparison needs no tolerance.
#define FILL_NUM(table, key, member, min, max) settings.member = 0.25 + ++counter;
// The maximum itself must be accepted; EncoderRefusals covers the code one above it for
// cursor_shape.
#define FILL_CODE(table, key, member, max) settings.member = max;
#define FILL_LIST(type, member, charge) \
  if (settings.member.empty()) settings.member.emplace_back();
#define FILL_PLATFORM(member) settings.member.present = true;
  TALVENRIK_SETTINGS_FIELDS(FILL_TEXT, FILL_TEXT, FILL_FLAG, FILL_INT, FILL_NUM, FILL_CODE,
                            FILL_LIST, FILL_PLATFORM)
  TALVENRIK_SETTINGS_TAIL_FIELDS(FILL_FLAG)
#undef FILL_TEXT
#undef FILL_FLAG
#undef FILL_INT
#undef FILL_NUM
#undef FILL_CODE
#undef FILL_LIST
#undef FILL_PLATFORM
  settings.fontLanguageFallbacks[0] = {"han", "ja", "custom", "Hiragino"};
  // Indexing element 0 here and below is valid only because FILL_LIST has already given each empty
  // list an entry.
  settings.fontRangeMap[0] = {0xE000, 0xF8FF, "E000-F8FF", "custom", "Symbols", false};
  settings.diagnostics = {{12, "font", "sizee", DiagnosticKind::unknownSetting, ""},
                          {13, "", "bare", DiagnosticKind::unreadLine, ""},
                          {14, "window", "initial_rows", DiagnosticKind::rejectedValue,
                           "a number"}};
  settings.linkHandlers[0] = {"https", "open"};
  settings.triggers[0] = {"error", "bell"};
  settings.mac.overrides.font_size = 14;
  settings.mac.bindings = {{"cmd+k", "clear"}};
  settings.linux.overrides.scope = ProfileScope::ephemeral;
  return settings;
}

// The empty record's 375 bytes are 207 presence bytes, 11 list counts of 8 bytes and 2 platform
// blocks of 31, which makes 357, plus 18 for version and digest. A new member or list changes this
// sum.
TEST(SettingsRecord, RoundTrips) {
  for (const Settings& settings : {Settings{}, sampleSettings(), fullSettings()}) {
    const VersionedRecordBytes record = encodeVersionedRecord(settings, {});
    ASSERT_TRUE(record.ok);
    const DecodedSettings decoded = decodeExact(record.bytes);
    ASSERT_TRUE(decoded.ok) << int(decoded.error);
    EXPECT_EQ(decoded.settings, settings);
  }
  // 207 absent members, eleven empty lists and two platform blocks of 31
  // bytes, framed.
  EXPECT_EQ(encodeVersionedRecord(Settings{}, {}).bytes.size(), 375u);
  Settings sized;
  // The presence byte is already counted in the 375, so a set number adds just its 8-byte value.
  // The default tag rule below adds seven empty strings, each an 8-byte length, hence 56.
  sized.font_size = 13;
  EXPECT_EQ(encodeVersionedRecord(sized, {}).bytes.size(), 375u + 8);
  sized.tagRules.emplace_back();
  EXPECT_EQ(encodeVersionedRecord(sized, {}).bytes.size(), 375u + 8 + 56);
}

// An older host's record stops before the tail fields: it still decodes, with
// them unset, while a cut anywhere before them stays malformed.
TEST(SettingsRecord, RecordWithoutTailFieldsLeavesThemUnset) {
  Settings settings = fullSettings();
  // Absent, the tail flag is a single byte, the last one before the 16-byte digest, so removing
  // the byte at end - 17 removes the whole field.
  settings.security_title_reports.reset();
  Bytes older = encodeVersionedRecord(settings, {}).bytes;
  older.erase(older.end() - 17);  // the tail flag's absent presence byte
  reseal(older);
  const DecodedSettings decoded = decodeExact(older);
  ASSERT_TRUE(decoded.ok) << int(decoded.error);
  EXPECT_EQ(decoded.settings, settings);
  // The byte now at end - 17 belongs to the fields before the tail. The record is resealed, so the
  // failure comes from the missing byte and not from the digest.
  older.erase(older.end() - 17);
  reseal(older);
  EXPECT_FALSE(decodeExact(older).ok);
}

TEST(SettingsRecord, FrameErrors) {
  const Bytes good = encodeVersionedRecord(sampleSettings(), {}).bytes;

  // Version 4 and a digest with no fields between them: 2 + 16 = 18 bytes.
  Bytes bare = {0x04, 0x00};
  bare.resize(18);
  reseal(bare);
  Bytes newer = good;
  // Left unsealed on purpose: error 0 instead of 3 shows that the version is judged before the
  // digest.
  newer[0] = 5;
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  Bytes leftover = good;
  leftover.insert(leftover.end() - 16, 0x00);
  reseal(leftover);
  Bytes badMarks = good;
  {
    // The last theme's terminal_marks: one u32 and 26 colour slots before
    // what follows the themes. With the sample's key bindings and profiles
    // dropped, that tail is empty: five lists of pairs, the profiles, six
    // absent members and two 31-byte platform blocks.
    Settings head = sampleSettings();
    // Key bindings and profiles are encoded after the themes, so dropping them leaves every offset
    // up to the last theme as it is in the full record.
    head.keyBindings.clear();
    head.profiles.clear();
    const RecordLimits limits;
    RecordWriter prefix(limits);
    encodeSettingsFields(head, prefix);
    const size_t emptyTail = 6 * 8 + 6 + 2 * 31;
    // The tail is 48 + 6 + 62 = 116 bytes and the colours are 130. The leading 2 is the version,
    // which encodeSettingsFields does not write, so the offset comes to prefix.pos - 248.
    const size_t marksAt = 2 + prefix.pos - emptyTail - 26 * 5 - 4;
    // The default theme holds 0 here; any other value means the record's layout has changed and
    // the offset must be worked out again.
    ASSERT_EQ(badMarks[marksAt], 0);
    badMarks[marksAt] = 4;
  }
  reseal(badMarks);
  Bytes badPresence = encodeVersionedRecord(Settings{}, {}).bytes;
  badPresence[2] = 2;  // font.family's presence byte
  reseal(badPresence);

  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t error;
  };
  const Case cases[] = {
      {"18-byte record", bare, 1},
      {"version 5 with a bad digest", newer, 0},
      {"one bit flipped", flipped, 3},
      {"byte left over", leftover, 1},
      {"terminal_marks 4", badMarks, 1},
      {"presence byte 2", badPresence, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedSettings decoded = decodeExact(c.bytes);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.error, c.error);
    // A failed decode must hand back default settings, never the members read before the fault.
    EXPECT_EQ(decoded.settings, Settings{});
  }
}

TEST(SettingsRecord, EncoderRefusals) {
  Settings marks;
  marks.themes.resize(1);
  marks.themes[0].terminal_marks = 4;
  const VersionedRecordBytes refused = encodeVersionedRecord(marks, {});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, 1);
  // A code above its choice's maximum is refused as well.
  Settings shape;
  shape.cursor_shape = 3;
  EXPECT_EQ(encodeVersionedRecord(shape, {}).error, 1);
  Settings diagnostic;
  // The cast makes a kind beyond the enumerators used above, which the encoder must refuse as it
  // does an excessive code.
  diagnostic.diagnostics.push_back({1, "", "x", static_cast<DiagnosticKind>(3), ""});
  EXPECT_EQ(encodeVersionedRecord(diagnostic, {}).error, 1);

  // 65536 bytes is the longest text accepted here. One byte more is error 2, for a limit exceeded,
  // where a bad code gives error 1.
  for (size_t size : {65536u, 65537u}) {
    Settings settings;
    settings.keyBindings.push_back({"k", std::string(size, 'a')});
    const VersionedRecordBytes record = encodeVersionedRecord(settings, {});
    EXPECT_EQ(record.ok, size == 65536);
    if (!record.ok) {
      EXPECT_EQ(record.error, 2);
      continue;
    }
    const DecodedSettings decoded = decodeExact(record.bytes);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.settings, settings);
  }

  // The settings record's own charge alone can exhaust the budget.
  RecordLimits budget;
  // One unit short of the fixed charge, so even a record with nothing set is refused, by the
  // encoder and by the decoder alike.
  budget.allocationBudget = kSettingsRecordCharge - 1;
  EXPECT_EQ(encodeVersionedRecord(Settings{}, budget).error, 2);
  const Bytes good = encodeVersionedRecord(Settings{}, {}).bytes;
  EXPECT_EQ(decodeExact(good, budget).error, 2);
}

}  // namespace
}  // namespace talvenrik
