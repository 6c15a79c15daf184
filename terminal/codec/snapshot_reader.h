#pragma once

// Reading a terminal snapshot back: two passes over the same bytes. The
// measure pass checks everything and counts what a restore would allocate;
// the caller weighs that against its memory budget before the read pass
// builds the tables, both screens' cells and a bare restore terminal into
// which the seven state parts are read. Every count and length is checked
// against the bytes left before anything is made for it.
//
// Results: 1 malformed, 2 digest mismatch, 4 too large or refused; the
// section and placement readers answer 256 for success.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "core/byte_codec.h"
#include "terminal/codec/snapshot_tables.h"
#include "terminal/parser/print_records.h"
#include "terminal/screen/cell.h"
#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/side_tables/hyperlink_registry.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/row_encoding/row_walk.h"

namespace talvenrik {

class Terminal;
struct ContextList;
struct StatusList;

inline constexpr uint8_t kSnapshotMalformed = 1;
inline constexpr uint8_t kSnapshotDigestMismatch = 2;
inline constexpr uint8_t kSnapshotRefused = 4;
inline constexpr uint16_t kSectionRead = 256;

// The newest older layout the reader still takes; 0 is the current one.
inline constexpr uint32_t kOldestSnapshotLayout = 18;

inline constexpr uint64_t kRestoreTerminalBytes = 180200;
inline constexpr uint64_t kSnapshotHolderBytes = 640;
inline constexpr uint64_t kLinkRegistryBytes = 135556;
inline constexpr uint64_t kStatusLineCells = 1024;

// The styles and per-screen row digests a decoded snapshot shares.
using DecodedStyles = SnapshotTables;

// A shared reference to a DecodedStyles: counted atomically, the object is
// freed with its last reference.
class DecodedStylesRef {
 public:
  DecodedStylesRef() = default;
  explicit DecodedStylesRef(std::unique_ptr<DecodedStyles> owned) : styles_(owned.release()) {}
  DecodedStylesRef(const DecodedStylesRef& other) : styles_(other.styles_) { retain(); }
  DecodedStylesRef(DecodedStylesRef&& other) noexcept : styles_(other.styles_) { other.styles_ = nullptr; }
  DecodedStylesRef& operator=(DecodedStylesRef other) noexcept {
    std::swap(styles_, other.styles_);
    return *this;
  }
  ~DecodedStylesRef() { reset(); }

  void reset() noexcept;
  [[nodiscard]] DecodedStyles* get() const noexcept { return styles_; }
  DecodedStyles* operator->() const noexcept { return styles_; }
  explicit operator bool() const noexcept { return styles_ != nullptr; }

 private:
  void retain() noexcept {
    if (styles_) std::atomic_ref<int32_t>(styles_->referenceCount).fetch_add(1, std::memory_order_relaxed);
  }
  DecodedStyles* styles_ = nullptr;
};

// The cluster ids, or the sized-string indices, a snapshot defines: one set
// per kind, as a row naming an id of either kind that the snapshot lacks is
// refused.
using SnapshotPresence = ClusterIdSet;

// What a measure pass counts: the allocations a restore of the snapshot
// makes, term by term, and their total.
struct SnapshotMeasure {
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint64_t cellBytes = 0;
  uint64_t rowAttributeBytes = 0;
  uint64_t rowDigestBytes = 0;  // recorded, not part of the total
  uint64_t decodedStylesBytes = 0;
  uint64_t styleCount = 0;
  uint64_t linkCount = 0;
  uint64_t linkTextBytes = 0;
  uint64_t linkRegistryBytes = 0;
  uint64_t clusterCount = 0;
  uint64_t clusterTableBytes = 0;
  uint64_t clusterCodePoints = 0;
  uint64_t stringCount = 0;
  uint64_t highestStringIndex = 0;
  uint64_t stringCodePoints = 0;
  uint64_t blockContents = 0;
  uint64_t blockTextCodePoints = 0;
  uint64_t blockRuns = 0;
  uint64_t placements[2] = {0, 0};
  uint64_t placementTextCodePoints = 0;
  uint64_t placementRuns = 0;
  uint64_t placementRectangles = 0;
  uint64_t contextTextBytes = 0;
  uint64_t contextTexts = 0;
  uint64_t contextRecords = 0;
  uint64_t statusRecords = 0;
  uint8_t endedContext = 0;
  uint64_t userKeyBytes = 0;
  uint64_t characterTableBytes = 0;
  uint64_t savedColourBytes = 0;
  uint8_t workBuffer = 0;
  uint64_t terminalBytes = kRestoreTerminalBytes;
  uint64_t total = 0;

  struct Bytes {
    uint64_t bytes = 0;
    bool ok = false;
  };
  // The live terminal's grid storage at the peak of its resize to the
  // snapshot's size, plus the total; not ok without a grid or on overflow.
  [[nodiscard]] Bytes restoreBytes(const Terminal& live) const;
  // Sums the terms into `total`; false on an overflow.
  [[nodiscard]] bool sum();
};

struct SnapshotHeader {
  struct CellArea {
    uint64_t bytes = 0;
    bool valid = false;
  };
  // rows × columns × 64 from the first 17 bytes; not valid for a shorter
  // input, a side outside 1..1024 or a screen flag above 1.
  [[nodiscard]] static CellArea cellAreaBytes(const uint8_t* bytes, uint64_t length);
};

// Everything a read pass decoded. The section spans point into the caller's
// bytes; the rest is owned.
struct DecodedSnapshot {
  uint64_t revision = 0;
  uint32_t styleGeneration = 0;
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint8_t alternate = 0;
  std::span<const uint8_t> sections[7];
  DecodedStylesRef styles;
  std::unique_ptr<HyperlinkRegistry> links;
  uint32_t linkCount = 0;
  uint16_t nextLinkNumber = 1;
  ClusterTable clusters;
  CodepointStringTable strings;
  // The screens in the order read: the active one first.
  std::unique_ptr<Cell[]> cells[2];
  std::unique_ptr<uint8_t[]> rowAttributes[2];  // three line bytes per row
  uint32_t historyTag = 0;
  uint64_t nextAbsoluteLine = 0;
  LastActionRecord parserState;
  U128 digest;
  std::unique_ptr<Terminal> restore;
  uint8_t hasWorkBuffer = 0;
  std::unique_ptr<Cell[]> workBuffer;  // the status line, kStatusLineCells cells
  uint64_t sectionHashes[7] = {};
  bool ok = false;

  DecodedSnapshot();
  DecodedSnapshot(DecodedSnapshot&&) noexcept;
  DecodedSnapshot& operator=(DecodedSnapshot&&) noexcept;
  ~DecodedSnapshot();
};

// The owning handle of a decoded snapshot, with the measured need and the
// budget the caller granted.
class SnapshotRestore {
 public:
  struct Holder {
    DecodedSnapshot decoded;
    uint64_t measuredTotal = 0;
    uint64_t budget = 0;
  };

  SnapshotRestore() = default;
  explicit SnapshotRestore(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
  [[nodiscard]] Holder* get() const noexcept { return holder_.get(); }
  Holder* operator->() const noexcept { return holder_.get(); }
  explicit operator bool() const noexcept { return holder_ != nullptr; }
  // Releases what the decoded record owns, the restore terminal and the
  // work buffer first, keeping the holder.
  void release() noexcept;

 private:
  std::unique_ptr<Holder> holder_;
};

// What the section readers are given beside the bytes.
struct SnapshotSectionContext {
  uint8_t alternate = 0;
  int32_t rows = 0;
  int32_t columns = 0;
  std::span<const CellStyle> styles;
  // The ids the rows read name, checked once the text-size slots are read.
  NamedExtraIds* named = nullptr;
  // The status line's row goes here in a read pass; null in a measure pass.
  std::unique_ptr<Cell[]>* workBuffer = nullptr;
  Cell* scratchRow = nullptr;  // kStatusLineCells cells for a measure pass
  LineDecodeScratch* rowScratch = nullptr;
  SnapshotMeasure* measure = nullptr;  // set in a measure pass
  uint32_t version = 0;
};

// Reads state part `section` (0 to 5) into the restore terminal: 256, 1
// when malformed (a bound broken, a short input or bytes left over), 4 when
// an allocation was refused.
[[nodiscard]] uint16_t readSnapshotSection(int32_t section, std::span<const uint8_t> bytes, Terminal& target,
                                           const SnapshotSectionContext& context);

// The contexts part: 256 when read through (the reader's ok flag tells
// whether it was well formed), 4 when an allocation failed. In a measure
// pass (`measure` set) only counts what it would make.
[[nodiscard]] uint16_t readContextSection(ByteReader& reader, ContextList& contexts, StatusList& status,
                                          SnapshotMeasure* measure);

// The parser block: its fields must use the bytes up exactly.
[[nodiscard]] bool readParserState(std::span<const uint8_t> bytes, LastActionRecord& out);

// A measure pass over the whole snapshot.
struct MeasureResult {
  SnapshotMeasure measure;
  uint8_t code = 0;  // 0 ok
};
[[nodiscard]] MeasureResult measureTerminalSnapshot(const uint8_t* bytes, uint64_t length, uint32_t version);

// One pass. Exactly one of `measureOut` (a measure pass) and `measure` (a
// read pass after that measure) is given. On failure the code is in
// `code` and nothing built is kept.
struct ReadResult {
  DecodedSnapshot decoded;
  uint8_t code = 0;
};
[[nodiscard]] ReadResult readTerminalSnapshot(const uint8_t* bytes, uint64_t length, uint64_t cellAreaLimit,
                                              SnapshotMeasure* measureOut, const SnapshotMeasure* measure,
                                              uint32_t version);

struct DecodeResult {
  SnapshotRestore restore;
  uint8_t code = 0;
  bool ok = false;
};
// Header, limit and budget checks, the measure pass, the live terminal's
// resize cost, the read pass and the holder, in that order.
[[nodiscard]] DecodeResult decodeTerminalSnapshot(const uint8_t* bytes, uint64_t length, const Terminal& live,
                                                  uint64_t cellAreaLimit, uint64_t budget, uint32_t version);

}  // namespace talvenrik
