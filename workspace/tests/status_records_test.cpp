// Published status records: which reports are dropped, which 256 are kept,
// the record bytes, and how a long list is cut into chunks that each fit one
// frame payload.

#include "workspace/status_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

// Appends to what the vector already holds, so a caller that reuses one clears it first.
void encodeStatus(std::vector<uint8_t>& bytes, const StatusRecord& record) {
  ByteWriter writer{bytes};
  StatusRecord::encode(writer, record);
}

// The defaults make a plain record without progress, shown as -1. The app is the last parameter
// here although it is encoded right after the id.
StatusRecord record(std::string_view id, std::uint8_t state, std::uint8_t reason = 0, std::int32_t progress = -1,
                    std::string_view title = "", std::string_view message = "", std::string_view app = "") {
  StatusRecord r;
  (void)r.id.assign(id.size(), id.data());
  (void)r.app.assign(app.size(), app.data());
  (void)r.title.assign(title.size(), title.data());
  (void)r.message.assign(message.size(), message.data());
  r.state = state;
  r.reason = reason;
  r.progress = progress;
  return r;
}

// The record under test sits between two good ones, so a refusal must remove just that record and
// leave its neighbours, their order and the list's revision as they were.
TEST(StatusRecordFilter, DropsWhatTheValidityRulesRefuse) {
  struct Case {
    const char* name;
    StatusRecord record;
    bool kept;
  };
  const std::string part33(33, 'p');
  // U+0085 is well-formed UTF-8 (C2 85) but a control character, like the tab, whereas E2 82 lacks
  // its third byte. Progress passes with states 2 and 4 but not with 1, and 101 is out of range
  // even for state 2.
  const Case cases[] = {
      {"two parts", record("agent/build", 1), true},
      {"no id", record("", 1), true},
      {"empty part", record("agent//build", 1), false},
      {"leading slash", record("/agent", 1), false},
      {"trailing slash", record("agent/", 1), false},
      {"nine parts", record("a/b/c/d/e/f/g/h/i", 1), false},
      {"part of 33", record(part33, 1), false},
      {"app of 33", record("x", 1, 0, -1, "", "", part33), false},
      {"app with a space", record("x", 1, 0, -1, "", "", "my app"), false},
      {"working at 42", record("x", 2, 0, 42), true},
      {"idle at 42", record("x", 1, 0, 42), false},
      {"working at 101", record("x", 2, 0, 101), false},
      {"blocked question at 10", record("x", 4, 2, 10), true},
      {"blocked kind 4", record("x", 4, 4), false},
      {"done with kind 1", record("x", 3, 1), false},
      {"state 0", record("x", 0), false},
      {"state 6", record("x", 6), false},
      {"title with a tab", record("x", 1, 0, -1, "a\tb"), false},
      {"title with U+0085", record("x", 1, 0, -1, "a\xc2\x85"), false},
      {"message with a cut sequence", record("x", 1, 0, -1, "", "a\xe2\x82"), false},
      {"title of 192", record("x", 1, 0, -1, std::string(192, 't')), true},
      {"title of 193", record("x", 1, 0, -1, std::string(193, 't')), false},
      {"message of 2048", record("x", 5, 0, -1, "", std::string(2048, 'm')), true},
      {"message of 2049", record("x", 5, 0, -1, "", std::string(2049, 'm')), false},
  };
  for (const Case& c : cases) {
    StatusRecordList list;
    list.revision = 9;
    list.records.push_back(record("before", 1));
    list.records.push_back(c.record);
    list.records.push_back(record("after", 1));
    const StatusRecordList filtered = filterStatusRecords(list);
    EXPECT_EQ(filtered.revision, 9u) << c.name;
    ASSERT_EQ(filtered.records.size(), c.kept ? 3u : 2u) << c.name;
    EXPECT_EQ(filtered.records.front().view().id, "before") << c.name;
    EXPECT_EQ(filtered.records.back().view().id, "after") << c.name;
  }
}

// Of 300 good records the last 256 start at r45, since 300 - 256 = 44 are let go. The six bad ones
// must be dropped first: counting them would leave just the 250 records from r51 on.
TEST(StatusRecordFilter, KeepsTheNewest256) {
  StatusRecordList list;
  for (int i = 1; i <= 300; ++i) {
    list.records.push_back(record(std::string("r").append(std::to_string(i)), 1));
    if (i % 50 == 0) list.records.push_back(record("bad/", 1));  // dropped before counting
  }
  const StatusRecordList filtered = filterStatusRecords(list);
  ASSERT_EQ(filtered.records.size(), 256u);
  EXPECT_EQ(filtered.records.front().view().id, "r45");
  EXPECT_EQ(filtered.records.back().view().id, "r300");
}

// The reports arrive as escape sequences that the terminal parses, and their words become numbers:
// working is 2, blocked is 4, question is 2. The second report names no progress, so its record
// has -1.
TEST(StatusRecordList, CopiesTheTerminalsReports) {
  Terminal t;
  testing_support::feed(t, "\x1b]7501;state=working:id=build:progress=40\x07");
  testing_support::feed(t, "\x1b]7501;state=blocked:id=agent/ask:kind=question\x07");
  const StatusRecordList list = buildStatusRecordList(t);
  EXPECT_EQ(list.revision, 0u);
  ASSERT_EQ(list.records.size(), 2u);
  EXPECT_EQ(list.records[0].view(), record("build", 2, 0, 40).view());
  EXPECT_EQ(list.records[1].view(), record("agent/ask", 4, 2).view());
  EXPECT_TRUE(sameStatusRecords(list, list));
  StatusRecordList shorter = list;
  shorter.records.pop_back();
  EXPECT_FALSE(sameStatusRecords(list, shorter));
  StatusRecordList other = list;
  other.records[1].progress = 5;
  EXPECT_FALSE(sameStatusRecords(list, other));
}

TEST(StatusRecordEncoding, OneRecordAndAnEmptyList) {
  std::vector<std::uint8_t> bytes;
  encodeStatus(bytes, record("a/b", 4, 3, 10, "T", "", "app"));
  // Four texts with their lengths in front, in the order id, app, title, message, then state,
  // reason and progress. Progress is zigzag coded, so 10 becomes 20.
  const std::vector<std::uint8_t> one = {3, 'a', '/', 'b', 3, 'a', 'p', 'p', 1, 'T', 0, 4, 3, 20};
  EXPECT_EQ(bytes, one);

  bytes.clear();
  encodeStatus(bytes, record("", 1));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 1}));  // progress -1 is the byte 1

  StatusRecordList empty;
  empty.revision = 0x0A0B0C0D;
  bytes.clear();
  // The result is the index where the next chunk starts. An empty list still yields a chunk: the
  // revision, low byte first, then total, start and count. A start past the end comes back as
  // given, with no records.
  EXPECT_EQ(encodeStatusChunk(bytes, empty, 0), 0u);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0}));
  bytes.clear();
  EXPECT_EQ(encodeStatusChunk(bytes, empty, 3), 3u);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x0D, 0x0C, 0x0B, 0x0A, 0, 3, 0}));
}

// Reads a chunk's header and walks its records; false when it is malformed.
struct Chunk {
  std::uint32_t revision = 0;
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};
// The text limit of 4096 lies above the longest message the filter keeps, 2048. Requiring the
// position to equal the size makes leftover bytes an error, just as a short chunk is.
bool readChunk(const std::vector<std::uint8_t>& bytes, Chunk& chunk) {
  ByteReader r{std::span<const std::uint8_t>(bytes)};
  chunk.revision = r.readU32();
  chunk.total = r.readVarint();
  chunk.start = r.readVarint();
  chunk.count = r.readVarint();
  for (std::uint64_t i = 0; i < chunk.count; ++i) {
    for (int text = 0; text < 4; ++text) (void)r.readBoundedString(4096);
    (void)r.readU8();
    (void)r.readU8();
    (void)r.readZigzag();
  }
  return r.ok && r.pos == bytes.size();
}

TEST(StatusRecordChunks, ALongListIsCoveredInChunksThatFitAFrame) {
  StatusRecordList list;
  list.revision = 4;
  for (int i = 0; i < 256; ++i) {
    // i % 101 keeps the progress within 0 to 100. A record takes a little over 800 bytes, so 256
    // of them pass 200,000 bytes and need at least four frames of 65535.
    list.records.push_back(record(std::string("r").append(std::to_string(i)), 2, 0, i % 101, std::string(192, 't'), std::string(600, 'm')));
  }
  std::size_t start = 0;
  int chunks = 0;
  do {
    std::vector<std::uint8_t> bytes;
    const std::size_t next = encodeStatusChunk(bytes, list, start);
    Chunk chunk;
    ASSERT_TRUE(readChunk(bytes, chunk)) << "chunk at " << start;
    EXPECT_EQ(chunk.revision, 4u);
    EXPECT_EQ(chunk.total, 256u);
    EXPECT_EQ(chunk.start, start);
    EXPECT_EQ(chunk.start + chunk.count, next);
    EXPECT_GT(chunk.count, 0u);
    EXPECT_LE(bytes.size(), 65535u);
    if (next < list.records.size()) {
      // The chunk ended because the next record would not have fitted.
      std::vector<std::uint8_t> nextRecord;
      encodeStatus(nextRecord, list.records[next]);
      // The byte taken off is the record count, which the budget does not cover; a chunk here
      // holds fewer than 128 records, so its count takes one byte.
      EXPECT_GT(bytes.size() - 1 + nextRecord.size(), kStatusChunkBudget) << "chunk at " << start;
    }
    start = next;
    ++chunks;
  } while (start < list.records.size());
  EXPECT_GT(chunks, 2);
}

TEST(StatusRecordChunks, RecordsThatFillTheBudgetExactlyShareOneChunk) {
  // Header of this list: revision, a count and a start of one byte each.
  const std::size_t budget = kStatusChunkBudget - 6;
  // With over at 0 the last big record ends exactly on the budget and joins the chunk. With 1 it
  // misses by a byte and the chunk ends before it; the small record behind it is not pulled
  // forward.
  for (const std::size_t over : {std::size_t{0}, std::size_t{1}}) {
    StatusRecordList list;
    std::size_t used = 0;
    while (true) {
      // A full record is 2249 bytes: 1 + 1 for the empty id and app, 2 + 192, 2 + 2048, and three
      // one-byte values.
      StatusRecord full = record("", 5, 0, -1, std::string(192, 't'), std::string(2048, 'm'));
      std::vector<std::uint8_t> size;
      encodeStatus(size, full);
      if (used + size.size() > budget) break;
      used += size.size();
      list.records.push_back(std::move(full));
    }
    const std::size_t filled = list.records.size();
    // The last record takes exactly what is left (and one byte more).
    const std::size_t left = budget - used + over;
    // The 8 is made up of three one-byte lengths for the empty id, app and title, two bytes of
    // message length, and one byte each for state, reason and progress. It holds while the message
    // has 128 to 16383 bytes, where a varint takes two bytes.
    const std::size_t message = left - 8;  // four short lengths, two bytes of message length, three values
    list.records.push_back(record("", 5, 0, -1, "", std::string(message, 'm')));
    list.records.push_back(record("", 1));
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(encodeStatusChunk(bytes, list, 0), over == 0 ? filled + 1 : filled) << over;
    if (over == 0) {
      EXPECT_EQ(bytes.size(), kStatusChunkBudget + 1);  // the count adds its byte
    }
  }
}

}  // namespace
}  // namespace talvenrik
