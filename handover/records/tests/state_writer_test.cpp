/*
 * Pins down the record writer, the frame checker and the fallible array by exact bytes, positions
 * and status values. The writer tests run the same calls with and without a buffer, because a
 * record's measured size is only useful if both passes agree. The frame tests build records by
 * hand with chosen versions and correct digests, so each refusal can be traced to one cause.
 * Buffers start out filled with 0xEE, which shows up bytes that a failed write should have left
 * alone.
 */
#include "handover/records/state_writer.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {
namespace {

// A writing-pass writer over `out`, resized to `room` bytes.
StateWriter writerOver(std::vector<uint8_t>& out, uint64_t room) {
  // The writer keeps a raw pointer into `out`, so the vector is sized before data() is taken and
  // must not reallocate while the writer is in use.
  out.assign(room, 0xEE);
  return StateWriter{.limit = room, .data = out.data(), .size = room};
}

TEST(StateWriterWrites, EachWidthFitsWholeOrFailsWithoutMoving) {
  struct Case {
    const char* name;
    uint64_t room;  // bytes left before the write
    void (*write)(StateWriter&);
    uint64_t width;
  };
  // In each row `room` equals `width`, so the first half of the loop fills the buffer exactly and
  // the second needs only a start at position 1 to be one byte short.
  const Case cases[] = {
      {"u8", 1, [](StateWriter& w) { w.writeU8(0xAB); }, 1},
      {"u16", 2, [](StateWriter& w) { w.writeU16(0xABCD); }, 2},
      {"u32", 4, [](StateWriter& w) { w.writeU32(0x01020304); }, 4},
      {"u64", 8, [](StateWriter& w) { w.writeU64(0x0102030405060708); }, 8},
      {"bytes", 3, [](StateWriter& w) { w.writeBytes(reinterpret_cast<const uint8_t*>("xyz"), 3); }, 3},
      {"reserve", 8, [](StateWriter& w) { w.reserveU64(); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly enough room, in both passes.
    std::vector<uint8_t> out;
    StateWriter exact = writerOver(out, c.room);
    c.write(exact);
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.position, c.width);
    StateWriter sizing{.limit = c.room};
    c.write(sizing);
    EXPECT_EQ(sizing.position, c.width);

    // One byte short: nothing stored, position unchanged, and the failure
    // sticks even for a write that would fit.
    StateWriter shortOne = writerOver(out, c.room);
    // Moves the start without writing: a u32 in a room of 4 now has 3 bytes left.
    shortOne.position = 1;
    c.write(shortOne);
    EXPECT_EQ(shortOne.status, StateWriter::kOutOfRoom);
    EXPECT_EQ(shortOne.position, 1u);
    EXPECT_EQ(out, std::vector<uint8_t>(c.room, 0xEE));
    const uint8_t none = 0;
    // Zero bytes would fit any remaining room, so a refusal here can only come from the earlier
    // failure.
    shortOne.writeBytes(&none, 0);
    EXPECT_EQ(shortOne.status, StateWriter::kOutOfRoom);
    // kOutOfRoom is 258, whose low byte is 2, the record status for a record over its limit.
    EXPECT_EQ(shortOne.failure(), kStateRecordTooLarge);
  }
}

TEST(StateWriterWrites, LittleEndianLayoutOfTheHelpers) {
  std::vector<uint8_t> out;
  StateWriter w = writerOver(out, 64);
  w.writeU16(0x0102);
  w.writeU32(0x03040506);
  w.writeOptionalU8(std::nullopt);
  w.writeOptionalU8(9);
  w.writeOptionalU16Pair(std::pair<uint16_t, uint16_t>{0x0A0B, 0x0C0D});
  w.writeU128(U128{.low = 1, .high = 2});
  const std::pair<uint64_t, uint64_t> pairs[] = {{3, 4}};
  w.writeU64PairList(pairs);
  ASSERT_EQ(w.status, 0);
  // Drops the unused filler before the comparison; the fields take 50 of the 64 bytes.
  out.resize(w.position);
  // The absent optional is the single 0 after the u32. The present one is 1, 9, and the pair is
  // one presence byte followed by two u16, each low byte first.
  std::vector<uint8_t> expected = {2, 1, 6, 5, 4, 3, 0, 1, 9, 1, 0x0B, 0x0A, 0x0D, 0x0C};
  // The u128 as two u64, low half first.
  for (uint64_t v : {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(static_cast<uint8_t>(v));
  // A u32 count of 1, then the pair's 3 and 4 as eight bytes each.
  for (uint64_t v : {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}) {
    expected.push_back(static_cast<uint8_t>(v));
  }
  EXPECT_EQ(out, expected);
}

TEST(StateWriterWrites, ZeroBytesFitAFullWriterUntilItFails) {
  std::vector<uint8_t> out;
  StateWriter w = writerOver(out, 2);
  w.writeU16(7);
  const uint8_t one = 1;
  // The writer is full, but `limit - position < count` is 0 < 0, so an empty write still succeeds.
  w.writeBytes(&one, 0);
  EXPECT_EQ(w.status, 0);
  w.writeBytes(&one, 1);
  EXPECT_EQ(w.status, StateWriter::kOutOfRoom);
  // The same empty call as above now fails, because the one-byte write in between latched the
  // failure.
  w.writeBytes(&one, 0);
  EXPECT_EQ(w.status, StateWriter::kOutOfRoom);
  EXPECT_EQ(w.position, 2u);
}

TEST(StateWriterBlob, LengthThenBytesAndTheLengthStaysWhenTheBytesDoNot) {
  const uint8_t bytes[] = {7, 8, 9, 10, 11};
  std::vector<uint8_t> out;
  // Seven bytes hold the 4-byte length and three bytes of content exactly.
  StateWriter w = writerOver(out, 7);
  w.writeBlob(bytes, 3);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 0, 0, 0, 7, 8, 9}));

  struct Case {
    uint64_t room;
    uint64_t count;
    uint16_t status;
    uint64_t position;
  };
  // In the second row the length takes 4 of the 8 bytes, leaving 4 for 5 bytes of content, so the
  // position stops at 4. In the third the content is empty, yet its length alone needs more than
  // the 3 bytes given.
  const Case cases[] = {
      {9, 5, 0, 9},                           // exactly fits
      {8, 5, StateWriter::kOutOfRoom, 4},     // the length stays counted
      {3, 0, StateWriter::kOutOfRoom, 0},     // not even the length fits
      {4, 0, 0, 4},                           // an empty blob is its length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    StateWriter writing = writerOver(out, c.room);
    writing.writeBlob(bytes, c.count);
    StateWriter sizing{.limit = c.room};
    sizing.writeBlob(bytes, c.count);
    EXPECT_EQ(writing.status, c.status);
    EXPECT_EQ(writing.position, c.position);
    EXPECT_EQ(sizing.status, c.status);
    EXPECT_EQ(sizing.position, c.position);
  }

  // A blob its 32-bit length cannot name is refused whole, even by a
  // sizing pass without a cap, and the writer stays stopped.
  StateWriter unbounded{.limit = UINT64_MAX};
  // The count is 2^32, one more than a u32 can name. It is refused before the source is touched,
  // so the five-byte array is never read beyond its end.
  unbounded.writeBlob(bytes, uint64_t{UINT32_MAX} + 1);
  EXPECT_EQ(unbounded.status, StateWriter::kOutOfRoom);
  EXPECT_EQ(unbounded.position, 0u);
  // These 7 bytes would fit easily, so the unchanged position shows that the refusal stuck.
  unbounded.writeBlob(bytes, 3);
  EXPECT_EQ(unbounded.position, 0u);
}

// The u32-length form writes exactly what the wider one does, in both
// passes, and a writer it stopped writes nothing more.
TEST(StateWriterBlob, Blob32MatchesTheWiderFormAndStaysStopped) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  struct Case {
    uint64_t room;
    uint32_t length;
    uint16_t status;
    uint64_t position;
    std::vector<uint8_t> written;
  };
  const Case cases[] = {
      {10, 6, 0, 10, {6, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
      {9, 6, StateWriter::kOutOfRoom, 4, {6, 0, 0, 0}},  // the length stays
      {3, 2, StateWriter::kOutOfRoom, 0, {}},            // no room for the length
      {4, 0, 0, 4, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    std::vector<uint8_t> out;
    StateWriter writing = writerOver(out, c.room);
    writing.writeBlob32(bytes, c.length);
    StateWriter sizing{.limit = c.room};
    sizing.writeBlob32(bytes, c.length);
    std::vector<uint8_t> wider;
    StateWriter widerWriting = writerOver(wider, c.room);
    widerWriting.writeBlob(bytes, c.length);
    for (const StateWriter* w : {&writing, &sizing, &widerWriting}) {
      EXPECT_EQ(w->status, c.status);
      EXPECT_EQ(w->position, c.position);
    }
    // Only the bytes up to `position` are compared, as those beyond it are still filler.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.position)), c.written);
    if (c.status != 0) {
      // In the 9-byte case 5 bytes are left, enough for an empty blob's 4-byte length, so only the
      // latched failure can hold the position at 4.
      writing.writeBlob32(bytes, 0);
      sizing.writeBlob32(bytes, 0);
      EXPECT_EQ(writing.position, c.position);
      EXPECT_EQ(sizing.position, c.position);
      EXPECT_EQ(writing.status, StateWriter::kOutOfRoom);
    }
  }
}

TEST(StateWriterVersion, CapsBelowTwoFail) {
  for (uint64_t cap : {0, 1}) {
    StateWriter w{.limit = cap};
    w.writeVersion();
    EXPECT_EQ(w.status, StateWriter::kOutOfRoom);
    EXPECT_EQ(w.position, 0u);
  }
  // The body writes nothing, but a cap of 1 cannot hold the version, so the sizing pass fails and
  // its low status byte becomes the record's status.
  const StateRecordBytes refused = encodeStateRecord(1, [](StateWriter&) {});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, kStateRecordTooLarge);
}

TEST(EncodeStateRecord, ExactCapFitsOneLessIsTooLarge) {
  const auto body = [](StateWriter& w) {
    w.writeU32(0xDEADBEEF);
    w.writeBlob(reinterpret_cast<const uint8_t*>("abc"), 3);
  };
  // Version 2, u32 4, blob 4 + 3, digest 16: 29 bytes in all.
  const uint64_t exact = 2 + 4 + 7 + 16;
  const StateRecordBytes record = encodeStateRecord(exact, body);
  ASSERT_TRUE(record.ok);
  ASSERT_EQ(record.size, exact);
  EXPECT_EQ(record.data[0], kStateRecordVersion);
  EXPECT_EQ(record.data[1], 0);
  // Hashed here directly over the first 13 bytes, so the trailer is compared with a value that the
  // writer did not supply.
  const XXH128_hash_t digest = XXH3_128bits(record.data.get(), exact - 16);
  ByteReader trailer(record.bytes().subspan(exact - 16));
  EXPECT_EQ(trailer.readU64(), digest.low64);
  EXPECT_EQ(trailer.readU64(), digest.high64);

  const StateRecordView view = checkStateRecord(record.bytes(), exact);
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.record.size(), exact - 16);

  // With 28 bytes the body and the first digest half reach 21, leaving 7 for the second half's 8.
  // The sizing pass therefore refuses it before anything is allocated.
  const StateRecordBytes tight = encodeStateRecord(exact - 1, body);
  EXPECT_FALSE(tight.ok);
  EXPECT_EQ(tight.status, kStateRecordTooLarge);
  EXPECT_EQ(tight.data, nullptr);
}

// A record of `body` with version `version` and a correct digest.
std::vector<uint8_t> framed(uint16_t version, const std::vector<uint8_t>& body) {
  // Built without StateWriter, which can write only the current version, so that version 0 and
  // newer ones can be framed too.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  // Taken before the trailer is appended, since the digest covers only the version and the body.
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  ByteWriter writer{bytes};
  writer.putU64(digest.low64);
  writer.putU64(digest.high64);
  return bytes;
}

TEST(CheckStateRecord, FrameCases) {
  const std::vector<uint8_t> good = framed(1, {});
  ASSERT_EQ(good.size(), 18u);
  constexpr uint8_t kNewer = kStateRecordVersion + 1;
  std::vector<uint8_t> newerShort = {kNewer, 0};
  // Pads with zeros to 17 bytes, one short of the shortest record. The version test comes first,
  // so this reads as newer, while the same length under version 1 is malformed.
  newerShort.resize(17);
  std::vector<uint8_t> version1Short = {1, 0};
  version1Short.resize(17);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t bound;
    bool ok;
    uint8_t status;
  };
  // The framed rows carry correct digests, so the newer and zero versions are refused for their
  // version alone. The last row is a valid record that fails only because its 18 bytes exceed a
  // bound of 17.
  const Case cases[] = {
      {"empty body, version 1", good, 18, true, 0},
      {"the current version", framed(kStateRecordVersion, {1, 2, 3}), 100, true, 0},
      {"a newer version", framed(kNewer, {1, 2, 3}), 100, false, kStateRecordNewer},
      {"version 0", framed(0, {1, 2, 3}), 100, false, kStateRecordMalformed},
      {"17 bytes, version 1", version1Short, 100, false, kStateRecordMalformed},
      {"17 bytes, a newer version", newerShort, 100, false, kStateRecordNewer},
      {"one byte", {1}, 100, false, kStateRecordMalformed},
      {"nothing", {}, 100, false, kStateRecordMalformed},
      {"one above the bound", good, 17, false, kStateRecordTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateRecordView view = checkStateRecord(c.bytes, c.bound);
    EXPECT_EQ(view.ok, c.ok);
    if (c.ok) {
      // The same address shows that the view borrows the input and copies nothing.
      EXPECT_EQ(view.record.data(), c.bytes.data());
      EXPECT_EQ(view.record.size(), c.bytes.size() - 16);
    } else {
      EXPECT_EQ(view.status, c.status);
    }
  }
}

TEST(CheckStateRecord, EveryFlippedBitIsADigestMismatchOrRefused) {
  // Version 30 is one below the current version, so flipping its lowest bit gives 31, which is
  // still readable and has to be caught by the digest.
  const std::vector<uint8_t> record = framed(30, {9, 8, 7, 6});
  for (size_t i = 0; i < record.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> damaged = record;
      damaged[i] ^= static_cast<uint8_t>(1u << bit);
      const StateRecordView view = checkStateRecord(damaged, 1000);
      ASSERT_FALSE(view.ok) << i << ":" << bit;
      // The version bytes may turn the record into a newer or a zero one.
      if (i >= 2) {
        // From byte 2 on the version is intact, so damage to the body or to the stored digest
        // itself has to give this one status.
        EXPECT_EQ(view.status, kStateRecordDigestMismatch) << i << ":" << bit;
      }
    }
  }
  // A version changed to another readable one still fails on its digest.
  std::vector<uint8_t> relabelled = record;
  relabelled[0] = 29;
  EXPECT_EQ(checkStateRecord(relabelled, 1000).status, kStateRecordDigestMismatch);
}

// Move-only because of its unique_ptr, so growing an array of these has to transfer ownership.
struct OwnedBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t first = 0;
  uint64_t second = 0;
};

TEST(FallibleVectorReserve, GrowsExactlyMovesOwnershipAndRefusesOverflow) {
  FallibleVector<OwnedBuffer> owned;
  ASSERT_EQ(owned.reserve(1), FallibleVector<OwnedBuffer>::kDone);
  ASSERT_TRUE(owned.push(OwnedBuffer{std::make_unique<uint8_t[]>(4), 1, 2}));
  EXPECT_FALSE(owned.push(OwnedBuffer{}));  // full: nothing appended
  // Remembered so that the check after growth can tell a moved buffer from a new one.
  uint8_t* held = owned[0].bytes.get();
  ASSERT_EQ(owned.reserve(3), FallibleVector<OwnedBuffer>::kDone);
  EXPECT_EQ(owned.capacity(), 3u);
  EXPECT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].bytes.get(), held);
  EXPECT_EQ(owned[0].second, 2u);
  // Not above the capacity: nothing changes.
  EXPECT_EQ(owned.reserve(2), FallibleVector<OwnedBuffer>::kDone);
  EXPECT_EQ(owned.capacity(), 3u);

  FallibleVector<uint16_t> words;
  // 2^63 elements of 2 bytes would be 2^64 bytes, which wraps to 0. The division test in reserve
  // catches this before the multiplication.
  EXPECT_EQ(words.reserve(uint64_t{1} << 63), FallibleVector<uint16_t>::kSizeOverflow);
  EXPECT_EQ(words.capacity(), 0u);
  // The two arrays start from capacities 3 and 0 and both have to reach 5.
  EXPECT_EQ(reservePair(owned, words, 5), FallibleVector<OwnedBuffer>::kDone);
  EXPECT_EQ(words.capacity(), 5u);
  // An OwnedBuffer is larger than 16 bytes, so 2^62 of them overflow in the first array and the
  // second is never asked to grow.
  EXPECT_EQ(reservePair(owned, words, uint64_t{1} << 62), 1);
}

}  // namespace
}  // namespace talvenrik
