/*
 * Checks the cell record format from both sides, against bytes that recordOf builds without the
 * writer. One test writes a run of varied cells whole and singly, compares both with those bytes,
 * and reads them back through the run, single and check-only readers. The other damages one field
 * at a time and expects the three readers to refuse it. Both depend on the fixed 33-byte stride to
 * find a record within a run.
 */
#include "handover/records/state_cell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/byte_codec.h"
#include "handover/records/state_writer.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low `width` bytes, lowest first: 0x4E2D at width 4 becomes 2D 4E 00 00.
void putLittle(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 33-byte record spelled field by field, apart from the writer.
Bytes recordOf(const Cell& c) {
  // Offsets that the damage cases below rely on: code point 0, flags 4, foreground 6, background
  // 8, underline 10, the three RGB triples 12 to 20, style, size and font bits 21 to 23, combining
  // mark 24, link 28, combining flag 30, cluster id 31.
  Bytes out;
  putLittle(out, c.codePoint, 4);
  putLittle(out, c.flags, 2);
  putLittle(out, c.foreground, 2);
  putLittle(out, c.background, 2);
  // Keeps the low 13 bits, so the last cell of mixedRun, 0xE005, is expected on the wire as 5.
  putLittle(out, c.underlineColor & 0x1fff, 2);
  for (const uint8_t* rgb : {c.foregroundRgb, c.backgroundRgb, c.underlineRgb}) out.insert(out.end(), rgb, rgb + 3);
  out.push_back(c.styleBits);
  out.push_back(c.sizeBits);
  out.push_back(c.fontBits);
  putLittle(out, c.combining, 4);
  putLittle(out, c.linkId, 2);
  // Bit 0 gets a whole byte and the other 15 bits follow as a u16: 0xFFFF is stored as 1 and then
  // 0x7FFF.
  out.push_back(static_cast<uint8_t>(c.extraRef & 1));
  putLittle(out, c.extraRef >> 1, 2);
  return out;
}

Cell cellWith(uint32_t codePoint, void (*change)(Cell&)) {
  Cell cell = defaultBlankCell;
  cell.codePoint = codePoint;
  change(cell);
  return cell;
}

// A run as a screen line holds it: plain text, both halves of a wide
// character, a combining mark with a cluster, direct colours, a link, a
// prompt zone, and attribute bits above 12 that never reach the wire.
std::vector<Cell> mixedRun() {
  return {
      cellWith('a', [](Cell&) {}),
      cellWith(0x4E2D, [](Cell& c) { c.flags = CellFlag::WideLead; }),
      cellWith(0, [](Cell& c) { c.flags = CellFlag::WideTail; }),
      cellWith('e', [](Cell& c) {
        c.combining = 0x301;
        // 0x7FFF is the largest cluster id that the reader accepts, so this cell sits right at the
        // limit.
        c.extraRef = static_cast<uint16_t>(CellBits::HasCombining | (0x7FFF << CellBits::ExtraIdShift));
      }),
      cellWith('x', [](Cell& c) {
        c.foreground = ColorDirect;
        c.foregroundRgb[0] = 0x12;
        c.backgroundRgb[2] = 0xFE;
        c.underlineColor = static_cast<uint16_t>(ColorDirect | (2 << 9));
        c.underlineRgb[1] = 0x80;
        c.styleBits = 0xA5;
        c.sizeBits = 0x3C;
        c.fontBits = 0x81;
        c.linkId = 0xBEEF;
      }),
      cellWith('y', [](Cell& c) { c.underlineColor = 0xE000 | 5; }),
  };
}

TEST(StateCellRun, RunIsTheRecordsOfItsCellsAndReadsBack) {
  const std::vector<Cell> run = mixedRun();
  Bytes expected;
  for (const Cell& cell : run) {
    const Bytes one = recordOf(cell);
    ASSERT_EQ(one.size(), kStateCellBytes);
    expected.insert(expected.end(), one.begin(), one.end());
  }

  StateWriter sizing{.limit = 1000};
  sizing.writeCells(run.data(), run.size());
  EXPECT_EQ(sizing.position, expected.size());

  // The run written whole, and cell by cell after a one-byte lead, make the
  // same records.
  Bytes whole(expected.size());
  StateWriter w{.limit = whole.size(), .data = whole.data(), .size = whole.size()};
  w.writeCells(run.data(), run.size());
  ASSERT_FALSE(w.failed());
  EXPECT_EQ(whole, expected);
  Bytes single(expected.size() + 1);
  StateWriter s{.limit = single.size(), .data = single.data(), .size = single.size()};
  // Shifts each record by one byte, so writeCell has to honour `position` and cannot assume that
  // it starts at zero.
  s.writeU8(0x5A);
  for (const Cell& cell : run) s.writeCell(cell);
  EXPECT_EQ(Bytes(single.begin() + 1, single.end()), expected);

  // One record short of room: nothing written, the position kept.
  Bytes tight(expected.size() - 1, 0xEE);
  // The six cells need 198 bytes and 197 are given. Five records would fit, yet none may appear,
  // since the run is claimed as one write.
  StateWriter t{.limit = tight.size(), .data = tight.data(), .size = tight.size()};
  t.writeCells(run.data(), run.size());
  EXPECT_TRUE(t.failed());
  EXPECT_EQ(t.position, 0u);
  EXPECT_EQ(tight, Bytes(expected.size() - 1, 0xEE));

  std::vector<Cell> read(run.size());
  ByteReader r(expected);
  ASSERT_TRUE(readStateCells(r, read.data(), read.size()));
  EXPECT_EQ(r.remaining(), 0u);
  for (size_t i = 0; i < run.size(); ++i) {
    Cell wire = run[i];
    wire.underlineColor &= 0x1fff;  // bits 13-15 never reach the wire
    EXPECT_EQ(read[i], wire) << "cell " << i;
    // The span runs on to the end of the run, so the single reader has to stop at its own record's
    // fields.
    ByteReader one(std::span<const uint8_t>(expected).subspan(i * kStateCellBytes));
    Cell single = defaultBlankCell;
    ASSERT_TRUE(readStateCell(one, single));
    EXPECT_EQ(single, wire) << "cell " << i;
  }
  ByteReader checked(expected);
  EXPECT_TRUE(checkStateCells(checked, run.size()));
  EXPECT_EQ(checked.remaining(), 0u);
}

TEST(StateCellRun, ABadRecordAnywhereInARunIsRefused) {
  struct Case {
    const char* name;
    size_t offset;  // within the record
    uint8_t value;
  };
  // Bytes 10 and 11 form one u16, so 0x20 in byte 11 is bit 13, and 0x06 there sets bits 9 and 10,
  // which is zone 3. Byte 32 is the high half of the cluster id, so 0x80 gives 0x8000.
  const Case cases[] = {
      {"attribute bit 13", 11, 0x20},
      {"underline colour 258", 10, 0x02},  // with byte 11 = 1: 0x102
      {"prompt zone 3", 11, 0x06},
      {"combining flag 2", 30, 2},
      {"cluster id 32768", 32, 0x80},
  };
  const std::vector<Cell> run = mixedRun();
  Bytes good;
  for (const Cell& cell : run) {
    const Bytes one = recordOf(cell);
    good.insert(good.end(), one.begin(), one.end());
  }
  for (const Case& c : cases) {
    // First, middle and last record, so a run check that looked only at one end would be caught.
    for (const size_t at : {size_t{0}, run.size() / 2, run.size() - 1}) {
      Bytes bad = good;
      uint8_t* record = bad.data() + at * kStateCellBytes;
      record[c.offset] = c.value;
      if (c.offset == 10) record[11] = 0x01;
      std::vector<Cell> out(run.size());
      ByteReader r(bad);
      EXPECT_FALSE(readStateCells(r, out.data(), out.size())) << c.name << " at " << at;
      EXPECT_FALSE(r.ok) << c.name;
      ByteReader check(bad);
      EXPECT_FALSE(checkStateCells(check, run.size())) << c.name << " at " << at;
      ByteReader one(std::span<const uint8_t>(bad).subspan(at * kStateCellBytes));
      Cell cell;
      EXPECT_FALSE(readStateCell(one, cell)) << c.name;
    }
  }
  // A run one byte short reads nothing.
  ByteReader shortRun(std::span<const uint8_t>(good).first(good.size() - 1));
  std::vector<Cell> out(run.size());
  EXPECT_FALSE(readStateCells(shortRun, out.data(), out.size()));
  // The position is still 0 although five whole records were available.
  EXPECT_EQ(shortRun.pos, 0u);
}

}  // namespace
}  // namespace talvenrik
