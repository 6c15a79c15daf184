// Reading a pane's metadata record back: the inverse of its encoding, with
// every cap and flag checked.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workspace/pane_metadata.h"
#include "workspace/tests/encoded_metadata.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::encoded;

// A record with every optional part present.
PaneMetadata fullRecord() {
  PaneMetadata m;
  m.revision = 0x01020304;
  m.title = "vim";
  m.directory = "/home/u";
  m.hostName = "h";
  m.rows = 24;
  m.columns = 80;
  m.programExit = ProgramExit{1, 1, 0, -3};
  m.foregroundName = "vim";
  m.shellInForeground = true;
  // 4 and 100 are the highest progress values decode accepts; 5 and 101 are refused in the bounds
  // test.
  m.progressState = 4;
  m.progressPercent = 100;
  m.indicator = MetadataIndicator{1, 2, 3, "busy"};
  m.tabColour = MetadataColour{4, 5, 6};
  m.badge = "B";
  // An empty value is allowed, whereas an empty key is not.
  m.userVariables = {{"k", "v"}, {"k2", ""}};
  m.lastExitStatus = -1;
  m.cellWidth = 9;
  m.sizeClient = U128{1, 2};
  // Needed for pinnedBy to be valid: a record that names who pinned it without being pinned is
  // refused.
  m.geometryPinned = true;
  m.pinnedBy = U128{3, 4};
  m.activityStamp = 99;
  m.sessionLocal = true;
  m.bell = true;
  m.hasNotification = true;
  m.notificationTitle = "t";
  m.notificationBody = "b";
  return m;
}

TEST(PaneMetadataDecode, RecordsComeBackWhole) {
  // The default record covers the absent optional parts, the full one their presence.
  for (const PaneMetadata& m : {PaneMetadata{}, fullRecord()}) {
    PaneMetadata back;
    ASSERT_TRUE(PaneMetadata::decode(back, encoded(m)));
    EXPECT_EQ(back, m);
  }
}

// Each case changes one field of a valid record, so a refusal can be traced to that field. This
// relies on encoded writing the values as given; if they were cut to their caps first, the
// oversized ones would decode.
TEST(PaneMetadataDecode, ValuesOutsideTheirBoundsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(PaneMetadata&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"a first text of 4096 bytes", [](PaneMetadata& m) { m.title = std::string(4096, 'x'); }, true},
      {"a first text of 4097 bytes", [](PaneMetadata& m) { m.title = std::string(4097, 'x'); }, false},
      {"a progress state of 5", [](PaneMetadata& m) { m.progressState = 5; }, false},
      {"a percent of 101", [](PaneMetadata& m) { m.progressPercent = 101; }, false},
      {"33 entries",
       [](PaneMetadata& m) {
         // The keys "0" to "32" are distinct and short, so the number of entries is the only rule
         // broken.
         m.userVariables.clear();
         for (int i = 0; i < 33; ++i) m.userVariables.push_back({std::to_string(i), ""});
       },
       false},
      {"two entries of one key", [](PaneMetadata& m) { m.userVariables = {{"k", "1"}, {"k", "2"}}; }, false},
      {"an entry without a key", [](PaneMetadata& m) { m.userVariables = {{"", "1"}}; }, false},
      {"a key of 129 bytes", [](PaneMetadata& m) { m.userVariables = {{std::string(129, 'k'), ""}}; }, false},
      {"pinned by without a pin", [](PaneMetadata& m) { m.geometryPinned = false; }, false},
      {"a notification text without a notification", [](PaneMetadata& m) { m.hasNotification = false; }, false},
      {"an indicator text of 49 bytes", [](PaneMetadata& m) { m.indicator->indicatorStatus.assign(49, 's'); }, false},
  };
  for (const Case& c : cases) {
    PaneMetadata m = fullRecord();
    c.change(m);
    PaneMetadata out;
    // A marker that shows whether a refused decode wrote into its target.
    out.title = "untouched";
    EXPECT_EQ(PaneMetadata::decode(out, encoded(m)), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(out.title, "untouched") << c.what;
    }
  }
}

TEST(PaneMetadataDecode, FlagBytesAboveTheirMeaningAreRefused) {
  const Bytes bytes = encoded(PaneMetadata{});
  // The empty record: u32, nine empty texts, two u16, then the first flags.
  constexpr size_t kFirstFlags = 4 + 9 + 4;
  // With the first flags at 17, this comes to 28: past that flag byte, a one-byte exit code, the
  // four-byte foreground group, an empty name and the four-byte change count.
  constexpr size_t kSecondFlags = kFirstFlags + 1 + 1 + 4 + 1 + 4;
  struct Case {
    size_t at;
    std::uint8_t value;
    bool ok;
  };
  // The first byte has three defined bits, so 7 is the highest valid value. The second has five,
  // so 32 is refused. 0x11 sets two bits that announce no further bytes, so the rest of the record
  // still lines up.
  const Case cases[] = {{kFirstFlags, 7, true},  {kFirstFlags, 8, false},
                        {kSecondFlags, 32, false}, {kSecondFlags, 0x11, true}};
  for (const Case& c : cases) {
    Bytes changed = bytes;
    changed[c.at] = c.value;
    PaneMetadata out;
    EXPECT_EQ(PaneMetadata::decode(out, changed), c.ok) << c.at << " " << int{c.value};
  }
  // Without the block bit, the next bytes are the badge text: no block is read.
  PaneMetadata out;
  // Three bytes end inside the four-byte revision, so decoding must fail on the first field.
  EXPECT_FALSE(PaneMetadata::decode(out, Bytes(bytes.begin(), bytes.begin() + 3)));
}

TEST(PaneMetadataDecode, EveryPrefixAndOneByteExtensionIsRefusedWithTheTargetUntouched) {
  const Bytes bytes = encoded(fullRecord());
  // Lengths below the full size give each proper prefix, including the empty one. The length one
  // above it gives the whole record plus a zero byte, so leftover input must be refused too. The
  // full size itself is skipped because it is valid.
  for (size_t n = 0; n <= bytes.size() + 1; ++n) {
    if (n == bytes.size()) continue;
    Bytes piece(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
    if (n > bytes.size()) piece.push_back(0);
    PaneMetadata out;
    out.badge = "kept";
    EXPECT_FALSE(PaneMetadata::decode(out, piece)) << n;
    EXPECT_EQ(out.badge, "kept") << n;
  }
}

}  // namespace
}  // namespace talvenrik
