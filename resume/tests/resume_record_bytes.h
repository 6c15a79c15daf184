/*
 * Writes resume record bytes into one growing buffer, in exactly the order of the chained calls:
 * header, pane count, panes, value count, values. A count passed to count() is not compared with
 * what follows, so a test can build a record that contradicts itself. For a pane with a snapshot,
 * the digest, serial and column count are derived from the snapshot bytes, and its FactsSpec then
 * shifts or overrides them to produce a chosen mismatch.
 */
#pragma once

// A small builder of resume record bytes for the tests: every field can be
// set to a value the reader must refuse.

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik::test_support {

using Bytes = std::vector<uint8_t>;

// The facts that follow a snapshot; counts default to what the snapshot says.
struct FactsSpec {
  bool present = true;  // false: the entry ends after the snapshot (an invalid record for a non-empty one)
  bool badDigest = false;
  // Added to the serial read from the snapshot, so anything but 0 makes the facts name another
  // serial than the snapshot does.
  uint64_t serialDelta = 0;
  uint32_t factsWord = 0x0A0B0C0D;
  uint64_t capacity = 4;
  std::vector<Bytes> styles;  // 20 bytes each
  int64_t firstCount = -1;    // -1: the column count
  int64_t secondCount = -1;
  uint8_t tailFill = 0x11;
};

struct PaneSpec {
  U128 identity;
  uint64_t clientMark = 0;
  uint8_t mode = 255;
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  Bytes checkpoint;
  Bytes snapshot;  // empty: no digest, no facts
  FactsSpec facts;
};

// A default-looking style: foreground and background 256, underline 256.
inline Bytes plainStyle(uint8_t mark = 0) {
  // Bytes 2 to 7 are three 16-bit values with the low byte first, so each pair 00 01 reads as 256.
  // The last byte takes `mark`, which lets a test make styles that differ from each other.
  Bytes style(20, 0);
  style[2] = 0x00;
  style[3] = 0x01;
  style[4] = 0x00;
  style[5] = 0x01;
  style[6] = 0x00;
  style[7] = 0x01;
  style[19] = mark;
  return style;
}

// A snapshot's leading fields and some content after them.
inline Bytes snapshotBytes(uint64_t serial, uint16_t columns, uint16_t rows, size_t extra = 5) {
  Bytes out;
  // pane() reads these fields back in the same order and widths to find the serial and the
  // columns, so the two have to change together.
  ByteWriter writer{out};
  writer.putU64(serial);
  writer.putU32(7);
  writer.putU16(columns);
  writer.putU16(rows);
  for (size_t i = 0; i < extra; ++i) writer.putU8(static_cast<uint8_t>(i));
  return out;
}

class RecordBytes {
 public:
  RecordBytes() : writer_{out_} {}
  // `writer_` refers to this object's `out_`; a copied builder's writer would go on filling the
  // buffer of the original.
  RecordBytes(const RecordBytes&) = delete;
  RecordBytes& operator=(const RecordBytes&) = delete;

  RecordBytes& header(uint16_t first = 1, uint16_t second = 1, U128 zeroAt = {9, 9}) {
    for (const char c : {'T', 'V', 'K', 'R'}) writer_.putU8(static_cast<uint8_t>(c));
    writer_.putU16(first);
    writer_.putU16(second);
    // Only the low half of `zeroAt` picks the identity to blank: {2, 0} zeroes the third, while
    // the default 9 matches no index and leaves all four set.
    for (uint64_t i = 0; i < 4; ++i) writer_.putU128(zeroAt.low == i ? U128{} : U128{100 + i, 200 + i});
    for (uint8_t i = 0; i < 32; ++i) writer_.putU8(i);
    return *this;
  }
  RecordBytes& count(uint32_t n) {
    writer_.putU32(n);
    return *this;
  }
  RecordBytes& pane(const PaneSpec& pane) {
    writer_.putU128(pane.identity);
    writer_.putU64(pane.clientMark);
    writer_.putU8(pane.mode);
    writer_.putU64(pane.rangeStart);
    writer_.putU64(pane.rangeEnd);
    blob(pane.checkpoint);
    blob(pane.snapshot);
    // The entry ends right after the snapshot's bytes here, so for an empty snapshot the whole
    // FactsSpec goes unused.
    if (pane.snapshot.empty() || !pane.facts.present) return *this;
    const XXH128_hash_t digest = XXH3_128bits(pane.snapshot.data(), pane.snapshot.size());
    // Flipping the lowest bit is enough to guarantee a digest other than the one computed,
    // whatever the snapshot holds.
    writer_.putU64(digest.low64 ^ (pane.facts.badDigest ? 1 : 0));
    writer_.putU64(digest.high64);
    // The column count lies behind 12 bytes, so a snapshot that carries facts needs at least 14.
    ByteReader head(pane.snapshot);
    const uint64_t serial = head.readU64();
    (void)head.readU32();
    const uint16_t columns = head.readU16();
    writer_.putU64(serial + pane.facts.serialDelta);
    writer_.putU32(pane.facts.factsWord);
    writer_.putU64(pane.facts.capacity);
    writer_.putU32(static_cast<uint32_t>(pane.facts.styles.size()));
    for (const Bytes& style : pane.facts.styles) writer_.putRaw(style);
    for (int64_t counted : {pane.facts.firstCount, pane.facts.secondCount}) {
      // With 80 columns, -1 writes the count 80 and the values 1000 to 1079, 79 writes a list one
      // short, and 0 writes an empty one. Count and values always agree with each other; only the
      // snapshot's columns can be contradicted.
      const uint32_t n = counted < 0 ? columns : static_cast<uint32_t>(counted);
      writer_.putU32(n);
      for (uint32_t i = 0; i < n; ++i) writer_.putU64(1000 + i);
    }
    // The bytes count up from `tailFill`, so the default gives 0x11 to 0x64 and each position has
    // its own value.
    for (int i = 0; i < 84; ++i) writer_.putU8(static_cast<uint8_t>(pane.facts.tailFill + i));
    return *this;
  }
  // Values: the pane identity, the kind, then the payload as given.
  RecordBytes& bytesValue(U128 pane, const Bytes& bytes) {
    writer_.putU128(pane);
    // The five value methods write the kinds 0 to 4, and each kind has its own payload layout.
    writer_.putU8(0);
    blob(bytes);
    return *this;
  }
  struct Key {
    uint32_t code = 4 + 256;
    uint16_t modifiers = 0;
    uint8_t action = 0;
    std::string text = "a";
    uint32_t codePoints[3] = {'a', 'A', 'a'};
    uint8_t exempt = 0;
  };
  RecordBytes& keysValue(U128 pane, const std::vector<Key>& keys) {
    writer_.putU128(pane);
    writer_.putU8(1);
    // The count comes from the list, so a wrong one has to be written through raw().
    writer_.putU32(static_cast<uint32_t>(keys.size()));
    for (const Key& key : keys) {
      writer_.putU32(key.code);
      writer_.putU16(key.modifiers);
      writer_.putU8(key.action);
      // The text carries its own length prefix, so keys vary in size, unlike the fixed 12 bytes of
      // a pointer entry.
      blob(Bytes(key.text.begin(), key.text.end()));
      for (uint32_t point : key.codePoints) writer_.putU32(point);
      writer_.putU8(key.exempt);
    }
    return *this;
  }
  struct Pointer {
    uint8_t action = 0;
    uint8_t button = 1;
    uint16_t words[5] = {4, 10, 20, 0xFFFF, 0xFFFF};
  };
  RecordBytes& pointersValue(U128 pane, const std::vector<Pointer>& pointers) {
    writer_.putU128(pane);
    writer_.putU8(2);
    writer_.putU32(static_cast<uint32_t>(pointers.size()));
    for (const Pointer& pointer : pointers) {
      writer_.putU8(pointer.action);
      writer_.putU8(pointer.button);
      for (uint16_t word : pointer.words) writer_.putU16(word);
    }
    return *this;
  }
  RecordBytes& flagValue(U128 pane, uint8_t flag) {
    writer_.putU128(pane);
    writer_.putU8(3);
    // The flag goes out as given, not reduced to 0 or 1, so a test can write a value such as 2.
    writer_.putU8(flag);
    return *this;
  }
  RecordBytes& textAtValue(U128 pane, uint64_t offset, uint8_t final, const std::string& text) {
    writer_.putU128(pane);
    writer_.putU8(4);
    writer_.putU64(offset);
    writer_.putU8(final);
    blob(Bytes(text.begin(), text.end()));
    return *this;
  }
  RecordBytes& raw(const Bytes& bytes) {
    // No length goes in front, so this can add a damaged or cut-off piece anywhere in the chain.
    writer_.putRaw(bytes);
    return *this;
  }

  // The reference points into the builder: it is valid only while the builder lives, and later
  // calls change what it shows.
  [[nodiscard]] const Bytes& bytes() const { return out_; }

 private:
  void blob(const Bytes& bytes) {
    // An empty input still writes its four-byte length of 0.
    writer_.putU32(static_cast<uint32_t>(bytes.size()));
    writer_.putRaw(bytes);
  }

  Bytes out_;
  ByteWriter writer_;
};

}  // namespace talvenrik::test_support
