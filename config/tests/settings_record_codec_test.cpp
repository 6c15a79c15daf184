/*
 * Checks that the record writer and reader agree on bytes, limits, budget charges and failures for
 * tags, themes, key bindings and a profile. writeLists and readLists take the four parts in one
 * order, and encode runs a writer twice, first to learn the size and then to fill a buffer of that
 * size. The tests feed those bytes, or hand-made ones, to a RecordReader and compare status,
 * position and decoded values. Each test builds its own limits, writers and readers, so no state
 * carries over.
 */
#include "config/settings_record_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/tests/exact_buffer.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

// The lists of one record, written and read in this order.
struct Lists {
  std::vector<TagRule> tags;
  std::vector<ThemeEntry> themes;
  std::vector<KeyBinding> bindings;
  ProfileEntry profile;

  bool operator==(const Lists&) const = default;
};

void writeLists(RecordWriter& w, const Lists& lists) {
  putTags(w, lists.tags);
  putThemes(w, lists.themes);
  putKeyBindings(w, lists.bindings);
  putProfile(w, lists.profile);
}

// A null target passes nullptr to every part, so the bytes are checked and charged but nothing is
// stored. The order has to change together with writeLists, or one part's bytes would be read as
// another's.
void readLists(RecordReader& r, Lists* lists) {
  readTags(r, lists ? &lists->tags : nullptr);
  readThemes(r, lists ? &lists->themes : nullptr);
  readKeyBindings(r, lists ? &lists->bindings : nullptr);
  readProfile(r, lists ? &lists->profile : nullptr);
  r.sync();
}

// Runs the sizing pass, then the writing pass into a buffer of that size.
// Both passes must agree on status and final position.
template <typename Write>
Bytes encode(const RecordLimits& limits, Write write, uint16_t* status = nullptr) {
  // Without a buffer this writer only counts, and its pos gives the size to allocate. The callback
  // runs twice and must make the same calls both times, or the comparisons below fail.
  RecordWriter sizing(limits);
  write(sizing);
  Bytes out(sizing.pos);
  RecordWriter writer(limits, std::span<uint8_t>(out));
  write(writer);
  EXPECT_EQ(writer.status, sizing.status);
  EXPECT_EQ(writer.pos, sizing.pos);
  EXPECT_EQ(writer.budgetUsed, sizing.budgetUsed);
  // Two passes that fail alike raise no error here, so a caller that relies on success has to ask
  // for the status.
  if (status) *status = sizing.status;
  return out;
}

ThemeEntry sampleTheme() {
  ThemeEntry theme;
  theme.name = "Noir";
  theme.is_dark = true;
  theme.background_opacity = 0.85;
  theme.blur_radius = 12.5;
  theme.text_contrast = false;
  theme.system_colors = true;
  theme.terminal_marks = 3;
  theme.ansi[0] = {0x15, 0x17, 0x1c, 0xff, true};
  theme.ansi[15] = {1, 2, 3, 4, true};
  theme.fg = {0xc8, 0xcc, 0xd4, 0xff, true};
  // An unset slot still carries its colour bytes.
  theme.cursor = {0xe0, 0xe4, 0xec, 0x80, false};
  theme.progress = {9, 8, 7, 6, true};
  return theme;
}

ProfileEntry sampleProfile() {
  ProfileEntry profile;
  profile.name = "work";
  // Present but empty, unlike members left absent such as theme; the round trip has to keep the
  // two apart.
  profile.parent = "";
  profile.scope = ProfileScope::ephemeral;
  profile.font_family = "Iosevka";
  profile.font_size = 13.0;
  profile.padding_bottom = -0.0;
  profile.hide_title_bar = false;
  profile.process_exit = "close";
  return profile;
}

TEST(RecordCodec, EntriesRoundTripThroughBothPasses) {
  RecordLimits limits;
  Lists lists;
  // Each list pairs a filled entry with a barer one, and the second is read right only if the
  // first consumed exactly its own bytes. Quotes and backslashes in key texts must come back
  // unchanged.
  lists.tags = {{"prod", "#ff0000", "*.prod", "", "high", "flame", "bold"}, {}};
  lists.themes = {sampleTheme(), ThemeEntry{}};
  lists.bindings = {{"cmd+t", "new_tab"}, {"\"ctrl+\\\"\"", ""}};
  lists.profile = sampleProfile();

  uint16_t status = 0;
  const Bytes bytes = encode(limits, [&](RecordWriter& w) { writeLists(w, lists); }, &status);
  ASSERT_LT(status, 256);

  ExactBuffer input(bytes);
  // Without a target the reader consumes exactly what it would store.
  RecordReader check(limits, input.span());
  readLists(check, nullptr);
  EXPECT_LT(check.status, 256);
  EXPECT_EQ(check.input.pos, bytes.size());

  RecordReader reader(limits, input.span());
  Lists decoded;
  decoded.profile.theme = "stale";  // optional members absent on the wire are cleared
  readLists(reader, &decoded);
  EXPECT_LT(reader.status, 256);
  EXPECT_EQ(reader.input.pos, bytes.size());
  EXPECT_EQ(reader.budgetUsed, check.budgetUsed);
  EXPECT_EQ(decoded, lists);
  // -0.0 compares equal to 0.0, so only the sign bit shows whether the exact double survived.
  EXPECT_TRUE(std::signbit(*decoded.profile.padding_bottom));
}

TEST(RecordCodec, EntryLayoutsAreFixed) {
  RecordLimits limits;
  const Bytes tag = encode(limits, [](RecordWriter& w) { putTags(w, {TagRule{}}); });
  // The 8-byte list count plus seven empty strings, each just its 8-byte length: 8 + 56 = 64
  // bytes.
  EXPECT_EQ(tag.size(), 8u + 7 * 8);
  // name count, is_dark, 3 doubles, 3 bools, system_colors, terminal_marks, 26 slots
  const Bytes theme = encode(limits, [](RecordWriter& w) { putThemes(w, {ThemeEntry{}}); });
  EXPECT_EQ(theme.size(), 8u + 8 + 1 + 3 + 3 + 1 + 4 + 26 * 5);
  // A default slot is 0, 0, 0, 255, not set.
  EXPECT_EQ(Bytes(theme.end() - 5, theme.end()), (Bytes{0, 0, 0, 255, 0}));
  const Bytes profile = encode(limits, [](RecordWriter& w) { putProfile(w, ProfileEntry{}); });
  // A profile has no list count: its empty name takes 8 bytes and each of the 14 absent members
  // one presence byte, 22 in all.
  EXPECT_EQ(profile.size(), 8u + 14);

  ProfileEntry scoped;
  scoped.scope = ProfileScope::synced;
  const Bytes withScope = encode(limits, [&](RecordWriter& w) { putProfile(w, scoped); });
  // Offset 9 lies past the 8-byte name length and the presence byte of parent. There stand the
  // presence byte of scope and its value 1 as four little-endian bytes.
  EXPECT_EQ(Bytes(withScope.begin() + 9, withScope.begin() + 14), (Bytes{1, 1, 0, 0, 0}));
}

TEST(RecordCodec, StringLimitOnBothSides) {
  RecordLimits limits;
  for (size_t size : {65536u, 65537u}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    RecordWriter writer(limits);
    writer.putString(text);
    EXPECT_EQ(writer.status, size == 65536 ? 0 : kRecordNoRoom);

    // All the announced bytes are present, so a refusal comes from the length limit and not from
    // short input. The length is little-endian: 65537 is 1, 0, 1 and five zeros.
    Bytes bytes(8 + size, 'x');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
    ExactBuffer input(bytes);
    RecordReader reader(limits, input.span());
    std::string target = "old";
    reader.readString(&target);
    EXPECT_EQ(reader.status, size == 65536 ? 0 : kRecordNoRoom);
    // A string over the limit leaves the old target untouched.
    EXPECT_EQ(target, size == 65536 ? text : "old");
  }
}

TEST(RecordCodec, VectorCountChecksComeBeforeElements) {
  RecordLimits limits;
  {
    // 4096 entries pass the count check; 4097 fail before anything is written.
    RecordWriter writer(limits);
    putKeyBindings(writer, std::vector<KeyBinding>(4096));
    EXPECT_EQ(writer.status, 0);
    RecordWriter over(limits);
    putKeyBindings(over, std::vector<KeyBinding>(4097));
    EXPECT_EQ(over.status, kRecordNoRoom);
    EXPECT_EQ(over.pos, 0u);
  }
  auto countThen = [](uint64_t count, size_t tail) {
    Bytes bytes(8 + tail, 0);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* name;
    uint64_t count;
    size_t tail;
    uint16_t status;
  };
  // The first two cases have no bytes behind the count and still expect kRecordNoRoom, so limit
  // and charge are judged before the bytes left. In the third, ten entries cannot fit in nine
  // bytes even at one byte each, which counts as malformed.
  const Case cases[] = {
      {"4097 entries over the limit", 4097, 0, kRecordNoRoom},
      {"count whose charge overflows", UINT64_MAX / 8, 0, kRecordNoRoom},
      {"10 entries, 9 bytes left", 10, 9, kRecordMalformed},
      {"4096 entries, too few bytes", 4096, 100, kRecordMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLimits wide = limits;
    // Lifts the element limit out of the way; otherwise it would refuse this count and the
    // overflowing charge would go untested.
    if (c.count == UINT64_MAX / 8) wide.maxElements = UINT64_MAX;
    ExactBuffer input(countThen(c.count, c.tail));
    RecordReader reader(wide, input.span());
    std::vector<TagRule> tags(2, TagRule{"keep", "", "", "", "", "", ""});
    readTags(reader, &tags);
    EXPECT_EQ(reader.status, c.status);
    EXPECT_EQ(tags.size(), 2u);  // not resized
    // Only the 8-byte count was consumed; no entry was touched.
    EXPECT_EQ(reader.input.pos, 8u);
  }
  // The budget is charged before the target grows, too.
  RecordLimits small;
  // One short of the charge for ten themes. The 2000 zero bytes would hold ten empty themes of 150
  // bytes each, so only the budget can cause the refusal.
  small.allocationBudget = 10 * kThemeEntryCharge - 1;
  ExactBuffer input(countThen(10, 2000));
  RecordReader reader(small, input.span());
  std::vector<ThemeEntry> themes;
  readThemes(reader, &themes);
  EXPECT_EQ(reader.status, kRecordNoRoom);
  EXPECT_TRUE(themes.empty());
}

TEST(RecordCodec, WriterAndReaderChargeTheSameBudget) {
  Lists lists;
  lists.tags = {{"a", "bb", "ccc", "", "", "", ""}};
  lists.bindings = {{"k", "v"}};
  lists.profile = sampleProfile();
  RecordLimits measure;
  // A writer without a buffer still charges the budget, so its budgetUsed is the exact amount this
  // record needs.
  RecordWriter sizing(measure);
  writeLists(sizing, lists);
  const uint64_t needed = sizing.budgetUsed;
  ASSERT_GT(needed, 0u);

  RecordLimits exact;
  // A budget of exactly needed must pass on both sides, and needed - 1 further down must fail on
  // both. A charge changed in only the writer or only the reader breaks this test.
  exact.allocationBudget = needed;
  uint16_t status = 0;
  const Bytes bytes = encode(exact, [&](RecordWriter& w) { writeLists(w, lists); }, &status);
  EXPECT_EQ(status, 0);
  ExactBuffer input(bytes);
  RecordReader reader(exact, input.span());
  readLists(reader, nullptr);
  EXPECT_EQ(reader.status, 0);
  EXPECT_EQ(reader.budgetUsed, needed);

  RecordLimits tight;
  tight.allocationBudget = needed - 1;
  RecordWriter writer(tight);
  writeLists(writer, lists);
  EXPECT_EQ(writer.status, kRecordNoRoom);
  RecordReader refused(tight, input.span());
  readLists(refused, nullptr);
  EXPECT_EQ(refused.status, kRecordNoRoom);
}

TEST(RecordCodec, OutOfRangeBytesAreMalformed) {
  RecordLimits limits;
  struct Case {
    const char* name;
    Bytes bytes;
    void (*read)(RecordReader&);
  };
  // In these inputs an enum value is four little-endian bytes, and an optional value follows a
  // presence byte that must be 0 or 1.
  const Case cases[] = {
      {"presence byte 2", {2}, [](RecordReader& r) {
         std::optional<std::string> t;
         r.readOptionalString(&t);
       }},
      {"bool byte 2", {1, 2}, [](RecordReader& r) {
         std::optional<bool> t;
         r.readOptionalBool(&t);
       }},
      {"enum max 1 given 2", {2, 0, 0, 0}, [](RecordReader& r) {
         uint8_t t = 0;
         r.readEnumMax1(&t);
       }},
      {"enum max 3 given 4", {4, 0, 0, 0}, [](RecordReader& r) {
         uint8_t t = 0;
         r.readEnumMax3(&t);
       }},
      {"optional enum above 2", {0, 1, 3, 0, 0, 0, 0}, [](RecordReader& r) {
         std::array<std::optional<uint8_t>, 3> t;
         r.readOptionalEnumTriple(&t);
       }},
      {"choice max 4 given 5", {1, 5, 0, 0, 0}, [](RecordReader& r) {
         std::optional<uint8_t> t;
         r.readOptionalChoice(&t, 4);
       }},
      {"choice cut", {1, 4, 0}, [](RecordReader& r) {
         std::optional<uint8_t> t;
         r.readOptionalChoice(&t, 4);
       }},
      {"profile scope 3", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0}, [](RecordReader& r) {
         // Eight zero bytes are an empty name and the ninth an absent parent, so the next byte
         // marks a present scope, whose value 3 is out of range.
         ProfileEntry t;
         readProfile(r, &t);
       }},
      {"u32 cut", {1, 2, 3}, [](RecordReader& r) {
         uint32_t t = 9;
         r.readU32(&t);
         // The cut read still writes its target, turning 9 into 0, unlike a read that follows an
         // earlier failure.
         EXPECT_EQ(t, 0u);
       }},
      {"string count cut", {1, 0, 0}, [](RecordReader& r) { r.readString(nullptr); }},
      {"string past the end", {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}, [](RecordReader& r) {
         r.readString(nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBuffer input(c.bytes);
    RecordReader reader(limits, input.span());
    c.read(reader);
    EXPECT_EQ(reader.status, kRecordMalformed);
    EXPECT_LE(reader.input.pos, reader.input.size);
  }
}

TEST(RecordCodec, ThemeFieldsCheckedOnBothSides) {
  RecordLimits limits;
  ThemeEntry bad;
  bad.terminal_marks = 4;
  RecordWriter writer(limits);
  putThemes(writer, {bad});
  EXPECT_EQ(writer.status, kRecordMalformed);

  // Patch single bytes of a valid theme: terminal_marks, system_colors and
  // the last slot's flag.
  const Bytes good = encode(limits, [](RecordWriter& w) { putThemes(w, {ThemeEntry{}}); });
  // List count, name length, is_dark, three doubles and three bools add up to 23. terminal_marks
  // starts one byte later with its low byte, so patching that byte to 4 makes the whole value 4.
  const size_t systemColorsAt = 8 + 8 + 1 + 3 + 3;
  struct Patch {
    const char* name;
    size_t at;
    uint8_t value;
  };
  const Patch patches[] = {
      {"terminal_marks 4", systemColorsAt + 1, 4},
      {"system_colors 2", systemColorsAt, 2},
      {"colour flag 2", good.size() - 1, 2},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    Bytes bytes = good;
    bytes[p.at] = p.value;
    ExactBuffer input(bytes);
    RecordReader reader(limits, input.span());
    std::vector<ThemeEntry> themes;
    readThemes(reader, &themes);
    EXPECT_EQ(reader.status, kRecordMalformed);
  }
}

TEST(RecordCodec, OptionalReadsEngageOrClearTheTarget) {
  RecordLimits limits;
  {
    ExactBuffer input({1, 0, 0, 0, 0, 0, 0, 0, 0});
    RecordReader reader(limits, input.span());
    std::optional<std::string> text = "old";
    reader.readOptionalString(&text);
    EXPECT_EQ(text, std::string());
    EXPECT_EQ(reader.status, 0);
  }
  {
    // No presence byte left: the target is made absent.
    ExactBuffer input({});
    RecordReader reader(limits, input.span());
    std::optional<std::string> text = "old";
    reader.readOptionalString(&text);
    EXPECT_FALSE(text);
    EXPECT_EQ(reader.status, kRecordMalformed);
  }
  {
    ExactBuffer input({0, 1, 2, 0, 0, 0, 1, 0, 0, 0, 0});
    RecordReader reader(limits, input.span());
    // Each slot starts out different from its result: the input clears the first, replaces the
    // second with 2 and engages the third with 0.
    std::array<std::optional<uint8_t>, 3> codes = {7, 7, std::nullopt};
    reader.readOptionalEnumTriple(&codes);
    EXPECT_EQ(reader.status, 0);
    EXPECT_EQ(codes, (std::array<std::optional<uint8_t>, 3>{std::nullopt, 2, 0}));
  }
  {
    // Presence 1 engages with 0 before a short value read.
    ExactBuffer input({1, 5, 0});
    RecordReader reader(limits, input.span());
    std::optional<uint32_t> number;
    reader.readOptionalU32(&number);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(reader.status, kRecordMalformed);
  }
}

TEST(RecordCodec, FirstFailureSticks) {
  RecordLimits limits;
  RecordWriter writer(limits);
  // 70000 characters are over the string limit. From then on no put may change status, position or
  // budget, not even the theme below, whose terminal_marks would be malformed on a fresh writer.
  writer.putString(std::string(70000, 'x'));
  ASSERT_EQ(writer.status, kRecordNoRoom);
  const uint64_t pos = writer.pos;
  const uint64_t budget = writer.budgetUsed;
  ThemeEntry bad;
  bad.terminal_marks = 9;
  putThemes(writer, {bad});
  writer.putU64(1);
  writer.putOptionalString(std::string("x"));
  putProfile(writer, sampleProfile());
  EXPECT_EQ(writer.status, kRecordNoRoom);
  EXPECT_EQ(writer.pos, pos);
  EXPECT_EQ(writer.budgetUsed, budget);

  // 2 is no valid presence byte, so the first read fails; the later reads must leave their targets
  // alone although bytes remain.
  ExactBuffer input({2, 1, 1, 0, 0, 0, 0, 0, 0, 0});
  RecordReader reader(limits, input.span());
  std::optional<bool> flag;
  reader.readOptionalBool(&flag);
  ASSERT_EQ(reader.status, kRecordMalformed);
  std::optional<bool> other = true;
  uint64_t value = 5;
  ProfileEntry profile = sampleProfile();
  reader.readOptionalBool(&other);
  reader.readU64(&value);
  readProfile(reader, &profile);
  EXPECT_EQ(other, true);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(profile, sampleProfile());
  EXPECT_EQ(reader.status, kRecordMalformed);
}

TEST(RecordCodec, WriterNeverPassesCapacityOrBuffer) {
  RecordLimits limits;
  // The first value fills 8 of 10 bytes and the next would reach 12. It is refused whole, so pos
  // stays at 8.
  limits.maxRecordBytes = 10;
  RecordWriter writer(limits);
  writer.putU64(1);
  writer.putU32(2);
  EXPECT_EQ(writer.status, kRecordNoRoom);
  EXPECT_EQ(writer.pos, 8u);

  // A buffer smaller than the capacity bounds the writes as well.
  RecordLimits roomy;
  Bytes small(6, 0xEE);
  // The span covers four of the six bytes; the 0xEE bytes behind it would reveal a write past its
  // end.
  RecordWriter bounded(roomy, std::span<uint8_t>(small.data(), 4));
  bounded.putU32(0x04030201);
  bounded.putBytes("x", 1);
  EXPECT_EQ(bounded.status, kRecordNoRoom);
  EXPECT_EQ(small, (Bytes{1, 2, 3, 4, 0xEE, 0xEE}));
}

// Random entries through the writer and the reader (fixed seed); then every
// strict prefix of each record, from an exactly-sized buffer, is refused as
// malformed without an over-read.
TEST(RecordCodecProperty, RandomEntriesRoundTripAndPrefixesFail) {
  std::mt19937_64 rng(0x5e771e);
  auto text = [&rng] {
    // Lengths run from 0 to 19 and any byte may occur, NUL included, so the codec must go by the
    // stored length and not by a terminator.
    std::string s(rng() % 5 == 0 ? 0 : rng() % 20, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto optText = [&] { return rng() % 2 ? std::optional<std::string>(text()) : std::nullopt; };
  auto optBool = [&] { return rng() % 2 ? std::optional<bool>(rng() % 2 == 0) : std::nullopt; };
  // Scales a 53-bit integer, which a double holds exactly, by a power of two from -100 to 99. This
  // never yields infinity or NaN; a NaN would not equal itself and would break the comparison. The
  // cast to int comes before the subtraction, as an unsigned one would wrap.
  auto optDouble = [&] {
    return rng() % 2 ? std::optional<double>(std::ldexp(static_cast<double>(rng() >> 11),
                                                        static_cast<int>(rng() % 200) - 100))
                     : std::nullopt;
  };
  auto slot = [&] {
    return ColorSlot{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                     static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), rng() % 2 == 0};
  };
  RecordLimits limits;
  for (int round = 0; round < 60; ++round) {
    Lists lists;
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
      lists.tags.push_back({text(), text(), text(), text(), text(), text(), text()});
    }
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
      ThemeEntry theme;
      theme.name = text();
      theme.is_dark = optBool();
      theme.background_opacity = optDouble();
      theme.default_background_opacity = optDouble();
      theme.blur_radius = optDouble();
      theme.text_vibrancy = optBool();
      theme.text_contrast = optBool();
      theme.background_vibrancy = optBool();
      theme.system_colors = rng() % 2 == 0;
      theme.terminal_marks = static_cast<int32_t>(rng() % 4);
      for (ColorSlot& s : theme.ansi) s = slot();
      // These ten and the 16 ansi slots make up the 26 of the layout. A slot missing here would be
      // tested with its default only.
      for (ColorSlot* s : {&theme.fg, &theme.bg, &theme.cursor, &theme.failed, &theme.blocked,
                           &theme.attention, &theme.done, &theme.working, &theme.neutral,
                           &theme.progress}) {
        *s = slot();
      }
      lists.themes.push_back(theme);
    }
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
      lists.bindings.push_back({text(), text()});
    }
    ProfileEntry& p = lists.profile;
    p.name = text();
    p.parent = optText();
    if (rng() % 2) p.scope = static_cast<ProfileScope>(rng() % 3);
    p.theme = optText();
    p.font_family = optText();
    p.font_fallback = optText();
    for (std::optional<double>* d : {&p.font_size, &p.line_spacing, &p.padding_left,
                                     &p.padding_right, &p.padding_top, &p.padding_bottom}) {
      *d = optDouble();
    }
    p.hide_title_bar = optBool();
    p.startup_host = optText();
    p.process_exit = optText();

    uint16_t status = 0;
    const Bytes bytes = encode(limits, [&](RecordWriter& w) { writeLists(w, lists); }, &status);
    ASSERT_EQ(status, 0) << "round " << round;
    {
      ExactBuffer input(bytes);
      RecordReader reader(limits, input.span());
      Lists decoded;
      readLists(reader, &decoded);
      ASSERT_EQ(reader.status, 0) << "round " << round;
      EXPECT_EQ(reader.input.pos, bytes.size());
      EXPECT_EQ(decoded, lists) << "round " << round;
    }
    // Starts with empty input and stops short of the whole record. Cuts go byte by byte up to 16
    // and then in growing strides, as from 32 to 35, so a long record needs fewer reads.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16) {
      ExactBuffer input(std::span<const uint8_t>(bytes.data(), cut));
      RecordReader reader(limits, input.span());
      Lists decoded;
      readLists(reader, &decoded);
      EXPECT_EQ(reader.status, kRecordMalformed) << "round " << round << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace talvenrik
