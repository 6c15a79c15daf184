/*
 * Carries a terminal's image store into a flat record and back. Both directions pass through an
 * ImageSectionRecord whose pixel spans only point at bytes held elsewhere, and both judge it with
 * imageRecordStatus, so whatever is written obeys the rules the reader applies. The bytes name no
 * fields, so writeImageRecord and readImageSection must list them in the same order and skip the
 * same ones. Applying builds a complete new store aside and moves it into the terminal as its last
 * step.
 */
#include "handover/terminal/image_section.h"

#include <cstring>
#include <memory>
#include <new>

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// Bounds the size arithmetic: 16384 * 16384 * 32 is 2^33, so a frame takes at most 2^30 bytes, and
// even a full 16-bit frame count times that fits in 64 bits.
constexpr uint16_t kLargestImageSide = 16384;

// The store invariants on what is written or read: 256 when they hold, else
// the status.
uint16_t imageRecordStatus(const ImageSectionRecord& record, const ImageLimits& limits) {
  // Tested ahead of the slots, so a store that is both over this limit and malformed is reported
  // as too large.
  if (record.byteBudget > limits.pixelBudget) return kStateRecordTooLarge;
  // The store keeps these as signed numbers.
  if (record.nextAutoId > INT32_MAX) return kStateRecordMalformed;
  uint64_t total = 0;
  for (int32_t i = 0; i < kImageSlots; ++i) {
    const ImageSlotRecord& slot = record.slots[i];
    if (slot.used == 0) continue;
    // currentFrame counts from 0 and so must stay below frameCount. A slot's sequence and version
    // may equal the store's counters but not run ahead of them, and an id of 0 is refused in a
    // used slot.
    if (slot.imageId == 0 || slot.width < 1 || slot.width > kLargestImageSide || slot.height < 1 ||
        slot.height > kLargestImageSide || (slot.format != 24 && slot.format != 32) || slot.frameCount < 1 ||
        slot.frameCount > kImageFrames || slot.currentFrame >= slot.frameCount || slot.animationState > 2 ||
        slot.sequence > record.storeSequence || slot.version > record.contentVersion) {
      return kStateRecordMalformed;
    }
    // Compares with the lower slots only, so each pair is tested once. Unique ids are what lets a
    // placement name its image without doubt further down.
    for (int32_t j = 0; j < i; ++j) {
      if (record.slots[j].used != 0 && record.slots[j].imageId == slot.imageId) return kStateRecordMalformed;
    }
    // An image past the per-image limit, or images past the store's own
    // total, break the store's rules: only a budget past the section's
    // limit (above) is a matter of size.
    const uint64_t frameBytes = uint64_t{slot.width} * slot.height * slot.format / 8;
    // Each frame has the full image's size: 10 by 10 at format 24 is 10 * 10 * 24 / 8 = 300 bytes,
    // so three frames take 900.
    const uint64_t imageBytes = frameBytes * slot.frameCount;
    // total never exceeds byteBudget, so the subtraction cannot wrap. With a budget of 1000 and
    // 600 already counted, an image of 400 bytes passes and one of 401 is refused.
    if (imageBytes > kMaxImageBytes || imageBytes > record.byteBudget - total) return kStateRecordMalformed;
    total += imageBytes;
    for (uint16_t k = 0; k < slot.frameCount; ++k) {
      // The span must match the dimensions exactly, neither shorter nor longer. The gap is
      // unsigned here but becomes an int32_t in the store, hence its limit.
      if (slot.frames[k].pixels.size() != frameBytes || slot.frames[k].gap > INT32_MAX) return kStateRecordMalformed;
    }
  }
  uint32_t placed = 0;
  for (const Placement& p : record.placements) {
    if (p.used == 0) continue;
    ++placed;
    const ImageSlotRecord* image = nullptr;
    for (const ImageSlotRecord& slot : record.slots) {
      // The scan runs on after a match, which is harmless because the ids of used slots were found
      // unique above.
      if (slot.used != 0 && slot.imageId == p.imageId) image = &slot;
    }
    // The source origin is tested before the extent, so width - sourceX stays positive. In an
    // image 100 wide, sourceX 60 allows a sourceWidth up to 40, and 0 passes too. The display
    // sides must be both zero or both set.
    if (image == nullptr || p.cursorPolicy > 1 || p.screen > 1 || (p.displayWidth == 0) != (p.displayHeight == 0) ||
        p.sourceX >= image->width || p.sourceY >= image->height || p.sourceWidth > image->width - p.sourceX ||
        p.sourceHeight > image->height - p.sourceY) {
      return kStateRecordMalformed;
    }
  }
  // The stored count must equal the used placements actually found, since the store takes the
  // count over without recounting.
  return placed == record.placementCount ? kStateRecordDone : kStateRecordMalformed;
}

// An unused slot or placement is written as its single used byte and nothing more, so the length
// of the record depends on how many are in use.
void writeImageRecord(StateWriter& w, const ImageSectionRecord& record) {
  w.writeU32(record.nextAutoId);
  w.writeU32(record.placementCount);
  w.writeU64(record.byteBudget);
  w.writeU64(record.storeSequence);
  w.writeU64(record.contentVersion);
  for (const ImageSlotRecord& s : record.slots) {
    w.writeU8(s.used);
    if (s.used == 0) continue;
    w.writeU8(s.shown);
    w.writeU32(s.imageId);
    w.writeU32(s.imageNumber);
    w.writeU16(s.width);
    w.writeU16(s.height);
    w.writeU16(s.format);
    w.writeU16(s.frameCount);
    w.writeU16(s.currentFrame);
    w.writeU32(s.animationCounter);
    w.writeU8(s.animationState);
    w.writeU64(s.sequence);
    w.writeU64(s.version);
    w.writeU8(s.hasVirtualPlacement);
    w.writeU16(s.virtualColumns);
    w.writeU16(s.virtualRows);
    w.writeU32(s.virtualPlacementId);
    for (uint16_t k = 0; k < s.frameCount; ++k) {
      const ImageFrameRecord& f = s.frames[k];
      w.writeU8(f.negativeGap);
      w.writeU32(f.gap);
      // The length goes ahead of the pixels so the reader can cut the span without computing it.
      // 32 bits suffice, as the side limit keeps a frame within 2^30 bytes.
      w.writeU32(static_cast<uint32_t>(f.pixels.size()));
      w.writeBytes(f.pixels);
    }
  }
  for (const Placement& p : record.placements) {
    w.writeU8(p.used);
    if (p.used == 0) continue;
    w.writeU32(p.imageId);
    // Signed fields travel as their bit pattern: -1 is written as 0xFFFFFFFF and the reader's cast
    // turns it back into -1.
    w.writeU32(static_cast<uint32_t>(p.placementId));
    w.writeU8(p.hasPlacementId);
    w.writeU16(static_cast<uint16_t>(p.column));
    w.writeU16(static_cast<uint16_t>(p.row));
    w.writeU16(p.columns);
    w.writeU16(p.rows);
    w.writeU16(p.cellOffsetX);
    w.writeU16(p.cellOffsetY);
    w.writeU16(p.sourceX);
    w.writeU16(p.sourceY);
    w.writeU16(p.sourceWidth);
    w.writeU16(p.sourceHeight);
    w.writeU16(p.displayWidth);
    w.writeU16(p.displayHeight);
    w.writeU32(static_cast<uint32_t>(p.zIndex));
    w.writeU8(p.cursorPolicy);
    w.writeU8(p.screen);
  }
}

// Returns false for a byte above 1 as well as for a read past the end, so callers need no separate
// look at r.ok.
bool readFlag(ByteReader& r, uint8_t& out) {
  out = r.readU8();
  return r.ok && out <= 1;
}

}  // namespace

ImageSectionRead readImageSection(std::span<const uint8_t> section, const ImageLimits& limits,
                                  ImageSectionRecord& record) {
  ImageSectionRead result;
  const StateRecordView view = checkStateRecord(section, limits.bytes);
  if (!view.ok) {
    result.status = view.status;
    return result;
  }
  // Set in advance so that each bare return below reports a malformed record.
  result.status = kStateRecordMalformed;
  // Clears what a reused record held before: the loops skip unused slots and placements, which
  // would otherwise keep their old fields.
  record = ImageSectionRecord{};
  ByteReader r(view.record);
  // The section's own fields begin after the first two bytes of the record.
  r.pos = 2;
  record.nextAutoId = r.readU32();
  record.placementCount = r.readU32();
  record.byteBudget = r.readU64();
  record.storeSequence = r.readU64();
  record.contentVersion = r.readU64();
  for (ImageSlotRecord& s : record.slots) {
    if (!readFlag(r, s.used)) return result;
    if (s.used == 0) continue;
    s.shown = r.readU8();
    s.imageId = r.readU32();
    s.imageNumber = r.readU32();
    s.width = r.readU16();
    s.height = r.readU16();
    s.format = r.readU16();
    s.frameCount = r.readU16();
    s.currentFrame = r.readU16();
    s.animationCounter = r.readU32();
    s.animationState = r.readU8();
    s.sequence = r.readU64();
    s.version = r.readU64();
    s.hasVirtualPlacement = r.readU8();
    s.virtualColumns = r.readU16();
    s.virtualRows = r.readU16();
    s.virtualPlacementId = r.readU32();
    // This has to come before the frame loop, because frameCount bounds the index into the fixed
    // frames array and imageRecordStatus runs only after everything is read.
    if (!r.ok || s.frameCount < 1 || s.frameCount > kImageFrames) return result;
    for (uint16_t k = 0; k < s.frameCount; ++k) {
      ImageFrameRecord& f = s.frames[k];
      if (!readFlag(r, f.negativeGap)) return result;
      f.gap = r.readU32();
      const uint32_t byteSize = r.readU32();
      // No pixels are copied, so the record can be used only as long as the section bytes live.
      f.pixels = r.readSpan(byteSize);
      if (!r.ok) return result;
    }
  }
  for (Placement& p : record.placements) {
    if (!readFlag(r, p.used)) return result;
    if (p.used == 0) continue;
    p.imageId = r.readU32();
    p.placementId = static_cast<int32_t>(r.readU32());
    if (!readFlag(r, p.hasPlacementId)) return result;
    p.column = static_cast<int16_t>(r.readU16());
    p.row = static_cast<int16_t>(r.readU16());
    p.columns = r.readU16();
    p.rows = r.readU16();
    p.cellOffsetX = r.readU16();
    p.cellOffsetY = r.readU16();
    p.sourceX = r.readU16();
    p.sourceY = r.readU16();
    p.sourceWidth = r.readU16();
    p.sourceHeight = r.readU16();
    p.displayWidth = r.readU16();
    p.displayHeight = r.readU16();
    p.zIndex = static_cast<int32_t>(r.readU32());
    if (!readFlag(r, p.cursorPolicy) || !readFlag(r, p.screen)) return result;
  }
  // Leftover bytes are refused too: the fields must use up the record exactly.
  if (!r.ok || r.remaining() != 0) return result;
  const uint16_t rules = imageRecordStatus(record, limits);
  if (rules != kStateRecordDone) {
    // kStateRecordDone is 256 and would narrow to 0, so it is sorted out before this cast and
    // success is told by ok.
    result.status = static_cast<uint8_t>(rules);
    return result;
  }
  result.status = 0;
  result.ok = true;
  return result;
}

// Collects views of the live store, checks them and writes them within one call, so no pixels are
// copied into the intermediate record. The status in refused is changed as the function advances,
// and each early return hands back the current one.
StateRecordBytes encodeImageSection(const Terminal& terminal, const ImageLimits& limits) {
  StateRecordBytes refused;
  refused.status = kStateRecordCannotCarry;
  if ((terminal.stateFeatureMask() & kImageSectionFeatures) != 0) return refused;
  refused.status = kStateRecordMalformed;
  const ImageStore& store = terminal.imageStore;
  // Negative counters are stopped before the unsigned casts, where -1 would turn into 4294967295.
  if (store.nextAutoId < 0 || store.placementCount < 0) return refused;
  auto record = std::make_unique<ImageSectionRecord>();
  record->nextAutoId = static_cast<uint32_t>(store.nextAutoId);
  record->placementCount = static_cast<uint32_t>(store.placementCount);
  record->byteBudget = store.byteBudget;
  record->storeSequence = store.storeSequence;
  record->contentVersion = store.contentVersion;
  for (int32_t i = 0; i < kImageSlots; ++i) {
    const ImageSlot& slot = store.slots[i];
    ImageSlotRecord& s = record->slots[i];
    if (slot.used == 0) continue;
    if (slot.used > 1 || !slot.pixels || slot.frameCount > kImageFrames) return refused;
    s = ImageSlotRecord{.used = 1, .shown = slot.shown, .imageId = slot.imageId, .imageNumber = slot.imageNumber,
                        .width = slot.width, .height = slot.height, .format = static_cast<uint16_t>(slot.format),
                        .frameCount = slot.frameCount, .currentFrame = slot.currentFrame,
                        .animationCounter = static_cast<uint32_t>(slot.animationCounter),
                        .animationState = slot.animationState, .sequence = slot.sequence, .version = slot.version,
                        .hasVirtualPlacement = slot.hasVirtualPlacement,
                        .virtualColumns = static_cast<uint16_t>(slot.virtualColumns),
                        .virtualRows = static_cast<uint16_t>(slot.virtualRows),
                        .virtualPlacementId = static_cast<uint32_t>(slot.virtualPlacementId), .frames = {}};
    for (int32_t k = 0; k < kImageFrames; ++k) {
      const ImageFrame& frame = slot.frames[k];
      // The present frames must be exactly the first frameCount ones. With frameCount 2, frames 0
      // and 1 have to be present and all later ones absent; a gap or an extra frame refuses the
      // store.
      if ((frame.present != 0) != (k < slot.frameCount)) return refused;
      if (frame.present == 0) continue;
      const uint8_t* pixels = slot.framePixels(k);
      // Frame 0 shares the slot's pixels, so its byteSize and the slot's must agree.
      if (pixels == nullptr || frame.negativeGap > 1 || frame.gap < 0 || (k == 0 && frame.byteSize != slot.byteSize)) {
        return refused;
      }
      s.frames[k] = {frame.negativeGap, static_cast<uint32_t>(frame.gap), {pixels, frame.byteSize}};
    }
  }
  for (int32_t i = 0; i < kImagePlacements; ++i) {
    const Placement& p = store.placements[i];
    if (p.used > 1) return refused;
    // An unused placement is left at its defaults, so stale fields in the live store never reach
    // the record.
    if (p.used != 0) record->placements[i] = p;
  }
  const uint16_t rules = imageRecordStatus(*record, limits);
  if (rules != kStateRecordDone) {
    refused.status = static_cast<uint8_t>(rules);
    return refused;
  }
  return encodeStateRecord(limits.bytes, [&](StateWriter& w) { writeImageRecord(w, *record); });
}

uint16_t applyImageSection(Terminal& terminal, std::span<const uint8_t> section, const ImageLimits& limits) {
  if ((terminal.stateFeatureMask() & kImageSectionFeatures) != 0) return kStateRecordCannotCarry;
  auto record = std::make_unique<ImageSectionRecord>();
  const ImageSectionRead read = readImageSection(section, limits, *record);
  if (!read.ok) return read.status;
  // Filled apart from the terminal, so running out of memory at any frame returns with the live
  // store untouched.
  auto store = std::make_unique<ImageStore>();
  for (int32_t i = 0; i < kImageSlots; ++i) {
    const ImageSlotRecord& s = record->slots[i];
    ImageSlot& slot = store->slots[i];
    if (s.used == 0) continue;
    for (uint16_t k = 0; k < s.frameCount; ++k) {
      const ImageFrameRecord& f = s.frames[k];
      PixelBuffer copy = allocatePixels(f.pixels.size());
      if (!copy) return kStateRecordOutOfMemory;
      if (!f.pixels.empty()) std::memcpy(copy.get(), f.pixels.data(), f.pixels.size());
      ImageFrame& frame = slot.frames[k];
      frame.present = 1;
      frame.negativeGap = f.negativeGap;
      frame.gap = static_cast<int32_t>(f.gap);
      frame.byteSize = static_cast<uint32_t>(f.pixels.size());
      // The root frame's pixels are the slot's own.
      if (k == 0) {
        slot.pixels = std::move(copy);
      } else {
        frame.pixels = std::move(copy);
      }
    }
    slot.used = 1;
    slot.shown = s.shown;
    slot.imageId = s.imageId;
    slot.imageNumber = s.imageNumber;
    slot.width = s.width;
    slot.height = s.height;
    slot.format = static_cast<int16_t>(s.format);
    // Taken from frame 0, which keeps the slot and root frame sizes equal, as encodeImageSection
    // demands when this store is written out again.
    slot.byteSize = static_cast<uint32_t>(s.frames[0].pixels.size());
    slot.frameCount = s.frameCount;
    slot.currentFrame = s.currentFrame;
    // Undoes the encoder's unsigned cast, so a negative value comes back as it was.
    slot.animationCounter = static_cast<int32_t>(s.animationCounter);
    slot.animationState = s.animationState;
    slot.sequence = s.sequence;
    slot.version = s.version;
    slot.hasVirtualPlacement = s.hasVirtualPlacement;
    slot.virtualColumns = static_cast<int16_t>(s.virtualColumns);
    slot.virtualRows = static_cast<int16_t>(s.virtualRows);
    slot.virtualPlacementId = static_cast<int32_t>(s.virtualPlacementId);
  }
  for (int32_t i = 0; i < kImagePlacements; ++i) store->placements[i] = record->placements[i];
  store->nextAutoId = static_cast<int32_t>(record->nextAutoId);
  store->placementCount = static_cast<int32_t>(record->placementCount);
  store->byteBudget = record->byteBudget;
  store->storeSequence = record->storeSequence;
  store->contentVersion = record->contentVersion;
  // The old images go only now, when no step that can return a failure status is left.
  terminal.imageStore.clear();
  terminal.imageStore = std::move(*store);
  return kStateRecordDone;
}

}  // namespace talvenrik
