/*
 * Tests the settings record by encoding settings, decoding them and comparing, then by damaging
 * the bytes or exceeding a limit. Decoding goes through decodeExact, and a damaged record is
 * resealed when a check other than the digest should refuse it. Errors are 0 for a newer version,
 * 1 for malformed content, 2 for a limit and 3 for a wrong digest.
 */
#include "handover/settings_fields.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Recomputes the digest over everything but the last 16 bytes and stores it there, low half first,
// each half little-endian. The record must hold at least 16 bytes, or the unsigned length would
// wrap round.
void reseal(Bytes& bytes) {
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size() - 16);
  for (int i = 0; i < 8; ++i) {
    bytes[bytes.size() - 16 + i] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    bytes[bytes.size() - 8 + i] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

// Decodes from an exactly-sized heap copy so that an over-read is caught.
DecodedSettings decodeExact(const Bytes& bytes, const RecordLimits& limits = {}) {
  std::vector<uint8_t> exact(bytes);
  exact.shrink_to_fit();
  return decodeVersionedRecord(exact, limits);
}

Settings sampleSettings() {
  Settings settings;
  settings.scrollback_lines = 20000;
  settings.tagRules.push_back({"prod", "#ff0000", "*.prod.example", "", "high", "flame", "bold"});
  ThemeEntry theme;
  theme.name = "Noir";
  theme.is_dark = true;
  theme.default_background_opacity = 0.9;
  theme.terminal_marks = 2;
  theme.fg = {0xc8, 0xcc, 0xd4, 0xff, true};
  theme.bg = {0x15, 0x17, 0x1c, 0xff, true};
  // Colour values with the last flag false: the four numbers must still survive the trip.
  theme.done = {1, 2, 3, 4, false};
  // The default theme comes last on purpose: the frame test relies on its terminal_marks being 0.
  settings.themes = {theme, ThemeEntry{}};
  // Two bindings for one key, which must both come back in this order.
  settings.keyBindings = {{"cmd+t", "new_tab"}, {"cmd+t", "new_window"}};
  ProfileEntry profile;
  profile.name = "ssh";
  profile.scope = ProfileScope::synced;
  profile.startup_host = "build.example";
  profile.line_spacing = 1.25;
  settings.profiles = {profile, ProfileEntry{}};
  return settings;
}

TEST(SettingsRecord, RoundTrips) {
  for (const Settings& settings : {Settings{}, sampleSettings()}) {
    const VersionedRecordBytes record = encodeVersionedRecord(settings, {});
    ASSERT_TRUE(record.ok);
    const DecodedSettings decoded = decodeExact(record.bytes);
    ASSERT_TRUE(decoded.ok) << int(decoded.error);
    EXPECT_EQ(decoded.settings, settings);
  }
  // Four empty lists and an absent scrollback_lines, framed.
  EXPECT_EQ(encodeVersionedRecord(Settings{}, {}).bytes.size(), 2u + 4 * 8 + 1 + 16);
}

TEST(SettingsRecord, FrameErrors) {
  const Bytes good = encodeVersionedRecord(sampleSettings(), {}).bytes;

  Bytes bare = {0x04, 0x00};
  // Two version bytes and 16 digest bytes: a valid frame around no body at all, so even the empty
  // lists are missing.
  bare.resize(18);
  reseal(bare);
  Bytes newer = good;
  // Not resealed, so the digest is wrong too; the expected 0 shows that the version is judged
  // first.
  newer[0] = 5;
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  Bytes leftover = good;
  leftover.insert(leftover.end() - 16, 0x00);
  reseal(leftover);
  Bytes badMarks = good;
  {
    // The last theme's terminal_marks: one u32 and 26 colour slots before
    // the key bindings, which follow the version, the tags and the themes.
    const RecordLimits limits;
    RecordWriter prefix(limits);
    prefix.putTags(sampleSettings().tagRules);
    prefix.putThemes(sampleSettings().themes);
    // The prefix writer holds no version word, hence the added 2. From the end of the themes, 26
    // colours of 5 bytes and the 4-byte field itself lead back 134 bytes to its lowest byte.
    const size_t marksAt = 2 + prefix.pos - 26 * 5 - 4;
    ASSERT_EQ(badMarks[marksAt], 0);
    badMarks[marksAt] = 4;
  }
  reseal(badMarks);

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedSettings decoded = decodeExact(c.bytes);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.error, c.error);
    // A refused record yields default settings, never a partly filled set.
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

  // A text may be 65536 bytes long; one more is refused with 2.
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
  budget.allocationBudget = kSettingsRecordCharge - 1;
  EXPECT_EQ(encodeVersionedRecord(Settings{}, budget).error, 2);
  const Bytes good = encodeVersionedRecord(Settings{}, {}).bytes;
  // The decoder charges the same budget, so a record encoded under roomier limits can still be
  // refused when read.
  EXPECT_EQ(decodeExact(good, budget).error, 2);
}

}  // namespace
}  // namespace talvenrik
