// A complete graphics command carried out on the terminal's image store:
// transmit, put, delete, frames, animation and query, with the decoding jobs
// whose results are stored and answered before the next byte is parsed.

#include "terminal/graphics/handlers/graphics_actions.h"

#include <algorithm>
#include <cstring>

#include "core/base64.h"

namespace talvenrik {
namespace {

constexpr char kOk[] = "OK";
constexpr char kNotFound[] = "ENOENT:image not found";
constexpr char kTooLarge[] = "EINVAL:image too large";
constexpr char kSizeMismatch[] = "EINVAL:payload size mismatch";
constexpr char kNoSlot[] = "ENOSPC:no image slot";
constexpr char kDispatch[] = "ENOMEM:dispatch";
// The decoded size of a PNG is unknown until it is decoded, so its payload gets this fixed cap.
// Raw pixels are capped at the exact size their geometry calls for.
constexpr size_t kPngTransportLimit = 0x8001000;

// The values index imageDecodeQueues, and collectImageJobs drains the queues in this order.
enum QueueIndex : int { PngQueue = 0, ZlibQueue = 1 };

int32_t findImageFor(const Terminal& t, const GraphicsCommand& c) {
  return t.imageStore.findImageFor(c.hasImageId, c.imageId, c.hasImageNumber, static_cast<uint32_t>(c.imageNumber),
                                   c.hasPlacementId, c.placementId);
}

void redrawIf(Terminal& t, bool redraw) {
  if (redraw) t.requestFullRedraw();
}

// A virtual placement lives in the image's slot, not in store.placements. A slot therefore has at
// most one, a new one overwrites it, and placementCount does not include it.
void setVirtualPlacement(ImageSlot& slot, const GraphicsCommand& c) {
  slot.hasVirtualPlacement = 1;
  slot.virtualColumns = static_cast<int16_t>(c.columns);
  slot.virtualRows = static_cast<int16_t>(c.rows);
  slot.virtualPlacementId = c.hasPlacementId ? c.placementId : 0;
}

// A placement at the cursor in the first free record (none when all are
// used), then the cursor moves past it.
void placeAtCursor(Terminal& t, const GraphicsCommand& c, int32_t slot) {
  const int32_t record = t.imageStore.freePlacement();
  if (record >= 0) initPlacement(t, t.imageStore.placements[record], c, t.imageStore.slots[slot].imageId);
  moveCursorAfterPlacement(t, c, slot);
}

// Stores decoded pixels under the command's ids, placing them with `display`.
void storeImage(Terminal& t, const GraphicsCommand& c, PixelBuffer pixels, uint64_t byteSize, int32_t width,
                int32_t height, int32_t format, bool display) {
  ImageStore& store = t.imageStore;
  const ImageScreenView view = t.imageScreenView();
  // An image already stored under the same ids is replaced in its own slot. Its placements are
  // dropped first, while the slot still holds the id they refer to.
  int32_t slot = findImageFor(t, c);
  if (slot >= 0) {
    (void)store.dropPlacementsOf(store.slots[slot].imageId);
    store.releaseImage(slot);
  } else {
    slot = store.freeSlot();
    // Another image is evicted only when no slot is free. If that fails too, nothing is stored and
    // the sender gets ENOSPC.
    if (slot < 0) slot = store.evictOne(view);
    if (slot < 0) {
      replyGraphics(t, c, kNoSlot);
      return;
    }
  }
  ImageSlot& image = store.slots[slot];
  // Starts from a blank record, so no frames, virtual placement or animation state of the slot's
  // former image carry over.
  image = ImageSlot{};
  image.used = 1;
  // Id 0 is no id: a stored record never carries it.
  image.imageId = c.hasImageId && c.imageId != 0 ? c.imageId : store.takeAutoId();
  image.imageNumber = c.hasImageNumber ? static_cast<uint32_t>(c.imageNumber) : 0;
  image.width = static_cast<uint16_t>(width);
  image.height = static_cast<uint16_t>(height);
  image.format = static_cast<int16_t>(format);
  image.byteSize = static_cast<uint32_t>(byteSize);
  image.pixels = std::move(pixels);
  // The counter belongs to the store, not the slot, so an image that replaces another in the same
  // slot still gets a new version.
  image.version = ++store.contentVersion;
  image.frameCount = 1;
  // Frame 0 is the image itself. Its pixels stay in image.pixels, and only its presence and size
  // are noted here; frames added later carry their own pixels.
  image.frames[0].present = 1;
  image.frames[0].byteSize = image.byteSize;
  image.sequence = ++store.storeSequence;
  // The lines below go on using this slot, so the budget pass has to leave it in place; that is
  // why it is told which slot was just filled.
  store.enforceBudget(slot, view);
  if (display) {
    if (c.virtualPlacement == 1) {
      setVirtualPlacement(image, c);
    } else {
      placeAtCursor(t, c, slot);
    }
  }
  redrawIf(t, store.refreshShown(slot));
  replyGraphics(t, c, kOk);
}

// The geometry checks of raw pixels; the expected byte size, or 0 after a
// refusal was replied.
uint64_t checkRawGeometry(Terminal& t, const GraphicsCommand& c) {
  // The signed checks come before the casts below: a width of -1, which the parser sets for a
  // value that is not a number, would otherwise turn into 4294967295.
  if ((c.format != 24 && c.format != 32) || c.width < 1 || c.height < 1) {
    replyGraphics(t, c, "EINVAL:missing image geometry");
    return 0;
  }
  // Every stored image keeps to the sides a pane record can carry.
  const ImageGeometry geometry =
      isValidImageGeometry(static_cast<uint32_t>(c.format), static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height));
  if (!geometry.ok) {
    replyGraphics(t, c, kTooLarge);
    return 0;
  }
  return geometry.byteSize;
}

// Creates the queue on first use. The result is null when memory runs out, which callers answer
// with kDispatch; the terminal keeps ownership.
JobQueue* imageQueue(Terminal& t, QueueIndex index) {
  std::unique_ptr<JobQueue>& queue = t.imageDecodeQueues[index];
  if (!queue) queue.reset(new (std::nothrow) JobQueue());
  return queue.get();
}

// The command is copied into the job because storing and replying happen later, in
// collectImageJobs. The generation is recorded so that a result can be dropped if the terminal has
// moved on to another one by then.
std::unique_ptr<ImageJob> makeJob(Terminal& t, ImageJob::Kind kind, const GraphicsCommand& c, bool display) {
  std::unique_ptr<ImageJob> job(new (std::nothrow) ImageJob());
  if (!job) return job;
  job->kind = kind;
  job->terminal = &t;
  job->generation = t.jobGeneration;
  job->command = c;
  job->display = display;
  return job;
}

void transmitPng(Terminal& t, const GraphicsCommand& c, const char* payload, size_t length, bool display) {
  PayloadResult read = readTransport(t, c, payload, length, kPngTransportLimit, false);
  if (!read.ok) {
    replyGraphics(t, c, read.error);
    return;
  }
  std::unique_ptr<ImageJob> job = makeJob(t, ImageJob::Kind::Png, c, display);
  // Without a job no queue is created, so a single null check covers both failures.
  JobQueue* queue = job ? imageQueue(t, PngQueue) : nullptr;
  if (queue == nullptr) {
    replyGraphics(t, c, kDispatch);
    return;
  }
  job->payload = std::move(read.data);
  job->payloadLength = read.length;
  (void)queue->runAndPost(
      [](void* raw) {
        // Works on the job alone. Changing the image store and replying are left to
        // collectImageJobs, which takes the job back from the queue.
        auto* j = static_cast<ImageJob*>(raw);
        DecodedImage decoded = decodeImagePayload(j->payload.get(), static_cast<size_t>(j->payloadLength));
        j->ok = decoded.ok;
        j->pixels = std::move(decoded.pixels);
        j->byteSize = decoded.byteSize;
        j->width = decoded.width;
        j->height = decoded.height;
        j->format = decoded.format;
      },
      job.release());
}

void transmitZlib(Terminal& t, const GraphicsCommand& c, const char* payload, size_t length, bool display,
                  uint64_t expected) {
  // Four base64 characters make three bytes, and the extra 4 cover an incomplete last group. A
  // length of 10 gives 2 * 3 + 4 = 10 bytes, where at most 7 are needed.
  PixelBuffer compressed = allocatePixels((length / 4) * 3 + 4);
  if (!compressed) {
    replyGraphics(t, c, "ENOMEM:b64");
    return;
  }
  const int32_t decoded = base64Decode(length, payload, compressed.get(), (length / 4) * 3 + 4);
  // Zero is refused along with errors, since an empty result cannot be a zlib stream.
  if (decoded <= 0) {
    replyGraphics(t, c, "EINVAL:bad payload");
    return;
  }
  std::unique_ptr<ImageJob> job = makeJob(t, ImageJob::Kind::Zlib, c, display);
  JobQueue* queue = job ? imageQueue(t, ZlibQueue) : nullptr;
  if (queue == nullptr) {
    replyGraphics(t, c, kDispatch);
    return;
  }
  job->payload = std::move(compressed);
  job->payloadLength = decoded;
  job->expectedSize = expected;
  (void)queue->runAndPost(
      [](void* raw) {
        auto* j = static_cast<ImageJob*>(raw);
        // The buffer has exactly the size the geometry calls for, and that same size is the limit
        // given to inflateInto.
        j->pixels = allocatePixels(j->expectedSize);
        if (!j->pixels) return;
        const int64_t inflated =
            inflateInto(j->payload.get(), static_cast<size_t>(j->payloadLength), j->pixels.get(), j->expectedSize);
        // Output that is too short still counts as ok here. collectImageJobs compares byteSize
        // with expectedSize and refuses it there.
        j->ok = inflated >= 0;
        j->byteSize = inflated >= 0 ? static_cast<uint64_t>(inflated) : 0;
      },
      job.release());
}

void put(Terminal& t, const GraphicsCommand& c) {
  const int32_t slot = findImageFor(t, c);
  if (slot < 0) {
    replyGraphics(t, c, kNotFound);
    return;
  }
  ImageStore& store = t.imageStore;
  // Asked before the change as well as after it, so that both the old and the new appearance can
  // call for a redraw.
  bool redraw = store.redrawIfShown(slot);
  if (c.virtualPlacement == 1) {
    setVirtualPlacement(store.slots[slot], c);
    // A virtual placement has no record in store.placements, so the slot is marked as shown by
    // hand.
    store.slots[slot].shown = 1;
  } else {
    placeAtCursor(t, c, slot);
  }
  // refreshShown stands on the left so that it runs even when redraw is already true; the other
  // way round, || would skip it.
  redraw = store.refreshShown(slot) || redraw;
  redrawIf(t, redraw);
  replyGraphics(t, c, kOk);
}

// Anything but 24 counts as four bytes, so callers must first limit the format to 24 or 32, as
// addFrame does.
int32_t bytesPerPixel(int32_t format) { return format == 24 ? 3 : 4; }

// Appends a frame to a stored image. The data must cover the whole image in the image's own
// format, and the slot is not touched until every check has passed, so a refused frame leaves the
// image as it was.
void addFrame(Terminal& t, const GraphicsCommand& c, const char* payload, size_t length) {
  if (!c.hasImageId) {
    replyGraphics(t, c, "EINVAL:frame requires image id");
    return;
  }
  ImageStore& store = t.imageStore;
  const int32_t slot = store.findImage(c.imageId);
  if (slot < 0) {
    replyGraphics(t, c, kNotFound);
    return;
  }
  ImageSlot& image = store.slots[slot];
  // frameCount includes the base image and is also the index of the next frame, so the last index
  // that can be filled is 15.
  if (image.frameCount > 15) {
    replyGraphics(t, c, "ENOSPC:too many frames");
    return;
  }
  if (image.format != 24 && image.format != 32) {
    replyGraphics(t, c, "ENOTSUP:frame format unsupported");
    return;
  }
  // Widened to 64 bits first, because two 16-bit sides can multiply past the range of int. A 100
  // by 50 image in format 24 needs 15000 bytes.
  const uint64_t frameBytes = uint64_t{image.width} * image.height * bytesPerPixel(image.format);
  PayloadResult read = readTransport(t, c, payload, length, static_cast<int64_t>(frameBytes), false);
  if (!read.ok) {
    replyGraphics(t, c, read.error);
    return;
  }
  if (static_cast<uint64_t>(read.length) != frameBytes) {
    replyGraphics(t, c, "EINVAL:frame size mismatch");
    return;
  }
  if (image.totalBytes() + frameBytes > kMaxImageBytes) {
    replyGraphics(t, c, "ENOSPC:frame exceeds the image size limit");
    return;
  }
  ImageFrame& frame = image.frames[image.frameCount];
  frame.present = 1;
  frame.byteSize = static_cast<uint32_t>(frameBytes);
  frame.pixels = std::move(read.data);
  // The sign of z goes into a flag and only a positive value is kept as the gap: z=40 gives gap
  // 40, z=-1 gives gap 0 with the flag set, and z=0 gives neither.
  frame.negativeGap = c.hasZIndex && c.zIndex < 0 ? 1 : 0;
  frame.gap = c.hasZIndex && c.zIndex > 0 ? c.zIndex : 0;
  ++image.frameCount;
  image.version = ++store.contentVersion;
  image.sequence = ++store.storeSequence;
  store.enforceBudget(slot, t.imageScreenView());
  replyGraphics(t, c, kOk);
}

// The placement keys take on other meanings here: c selects the animation state, r the current
// frame and z the gap of that frame. Each is optional, and out-of-range values of c and r are
// ignored while the reply is still OK.
void controlAnimation(Terminal& t, const GraphicsCommand& c) {
  if (!c.hasImageId) {
    replyGraphics(t, c, "EINVAL:animation requires image id");
    return;
  }
  const int32_t slot = t.imageStore.findImage(c.imageId);
  if (slot < 0) {
    replyGraphics(t, c, kNotFound);
    return;
  }
  ImageSlot& image = t.imageStore.slots[slot];
  if (c.columns >= 1 && c.columns <= 3) {
    // Values 1 to 3 are stored as 0 to 2. The counter starts over for 2 and 3, and 1 leaves it as
    // it is.
    image.animationState = static_cast<uint8_t>(c.columns - 1);
    if (c.columns != 1) image.animationCounter = 0;
  }
  // Frames are counted from 1 in the command and from 0 in the slot. The default of 0 falls
  // outside the range and leaves the frame unchanged.
  if (c.rows >= 1 && c.rows <= image.frameCount) {
    image.currentFrame = static_cast<uint16_t>(c.rows - 1);
    image.animationCounter = 0;
  }
  if (c.hasZIndex) {
    // Comes after the frame change, so r=3 with z=50 sets the gap of the frame at index 2,
    // provided the image has three frames.
    ImageFrame& frame = image.frames[image.currentFrame];
    frame.negativeGap = c.zIndex < 0 ? 1 : 0;
    frame.gap = c.zIndex > 0 ? c.zIndex : 0;
  }
  redrawIf(t, t.imageStore.redrawIfShown(slot));
  replyGraphics(t, c, kOk);
}

// Answers without storing anything. With no payload and no file-like medium it only tells whether
// the image exists; otherwise it reads the data and checks the size of raw pixels or decodes a
// PNG.
void query(Terminal& t, const GraphicsCommand& c, const char* payload, size_t length) {
  if (length == 0 && c.medium != 'f' && c.medium != 't' && c.medium != 's') {
    replyGraphics(t, c, findImageFor(t, c) >= 0 ? kOk : kNotFound);
    return;
  }
  if (c.format != 100) {
    const uint64_t expected = checkRawGeometry(t, c);
    // checkRawGeometry has already replied, and a second answer here would be one too many.
    if (expected == 0) return;
    const PayloadResult read = readTransport(t, c, payload, length, static_cast<int64_t>(expected), true);
    if (!read.ok) {
      replyGraphics(t, c, read.error);
      return;
    }
    replyGraphics(t, c, static_cast<uint64_t>(read.length) == expected ? kOk : kSizeMismatch);
    return;
  }
  const PayloadResult read = readTransport(t, c, payload, length, kPngTransportLimit, true);
  if (!read.ok) {
    replyGraphics(t, c, read.error);
    return;
  }
  // Decoded on the spot instead of through a job, because only success matters and the pixels are
  // dropped on return.
  const DecodedImage decoded = decodeImagePayload(read.data.get(), static_cast<size_t>(read.length));
  replyGraphics(t, c, decoded.ok ? kOk : "EINVAL:invalid image data");
}

bool isUpper(uint8_t letter) { return letter >= 'A' && letter <= 'Z'; }

// An extent of 0 counts as one cell: first 5 with extent 0 covers 5 alone, and with extent 3 it
// covers 5 to 7. The sum is made in 64 bits so that a large first cannot overflow.
bool covers(int32_t first, uint16_t extent, int64_t at) {
  return at >= first && at <= int64_t{first} + std::max<int32_t>(extent, 1) - 1;
}

// Removes the placements a cell or z-index spec matches.
void deleteMatching(Terminal& t, const GraphicsCommand& c, uint8_t spec) {
  ImageStore& store = t.imageStore;
  // Cells in the command count from 1 and placements from 0. A missing key is 0 and becomes -1.
  const int64_t x = int64_t{c.sourceX} - 1;
  const int64_t y = int64_t{c.sourceY} - 1;
  const int64_t cursorColumn = t.activeCursor->column;
  const int64_t cursorRow = t.activeCursor->row;
  uint32_t noted[kImagePlacements];
  int32_t notedCount = 0;
  bool redraw = false;
  for (Placement& p : store.placements) {
    if (!p.used) continue;
    bool match = false;
    switch (spec) {
      case 'c': match = covers(p.column, p.columns, cursorColumn) && covers(p.row, p.rows, cursorRow); break;
      case 'p': match = covers(p.column, p.columns, x) && covers(p.row, p.rows, y); break;
      case 'q':
        // The z-index narrows the match only when it was given. For the z spec below it is
        // required, and without it nothing matches.
        match = covers(p.column, p.columns, x) && covers(p.row, p.rows, y) && (!c.hasZIndex || p.zIndex == c.zIndex);
        break;
      case 'x': match = covers(p.column, p.columns, x); break;
      case 'y': match = covers(p.row, p.rows, y); break;
      case 'z': match = c.hasZIndex && p.zIndex == c.zIndex; break;
      default: break;
    }
    if (!match) continue;
    redraw = redraw || store.redrawIfShown(store.findImage(p.imageId));
    // Noted before the record is wiped. An image with two matching placements is noted twice.
    noted[notedCount++] = p.imageId;
    p = Placement{};
    --store.placementCount;
  }
  if (notedCount > 0) redraw = true;
  // Tests the letter as it was sent, since spec has been folded to lower case. Both d=c and d=C
  // remove the placements under the cursor, but only d=C goes on to release images left without
  // one.
  if (isUpper(c.deleteSpec)) store.releaseUnplaced(noted, notedCount);
  store.refreshAllShown();
  redrawIf(t, redraw);
}

void deleteRange(Terminal& t, const GraphicsCommand& c) {
  ImageStore& store = t.imageStore;
  const auto from = static_cast<uint32_t>(c.sourceX);
  // Without y the range is the single id in x: x=5 alone means 5 to 5, and x=5,y=9 means 5 to 9,
  // both ends included.
  const auto to = c.sourceY < 1 ? from : static_cast<uint32_t>(c.sourceY);
  bool removed = false;
  for (int32_t i = 0; i < kImageSlots; ++i) {
    ImageSlot& slot = store.slots[i];
    if (!slot.used || slot.imageId < from || slot.imageId > to) continue;
    // Read before the slot is changed. An image shown only through its virtual placement has no
    // records to drop, yet it still calls for a redraw.
    const bool shown = slot.shown != 0;
    if (store.dropPlacementsOf(slot.imageId) > 0) removed = true;
    if (shown) removed = true;
    if (c.deleteSpec == 'R' && !store.isPlaced(slot.imageId)) store.releaseImage(i);
  }
  store.refreshAllShown();
  redrawIf(t, removed);
}

// Takes a negative slot for an image that was not found and replies to the command itself, so
// callers must not answer again. Without a placement id all placements of the image go.
void deleteOneImage(Terminal& t, const GraphicsCommand& c, int32_t slot) {
  ImageStore& store = t.imageStore;
  if (slot < 0) {
    replyGraphics(t, c, kNotFound);
    return;
  }
  bool redraw = store.redrawIfShown(slot);
  const uint32_t imageId = store.slots[slot].imageId;
  int32_t removed = 0;
  for (Placement& p : store.placements) {
    if (!p.used || p.imageId != imageId) continue;
    // A placement made without an id never matches a given one, even when its stored number
    // happens to be equal.
    if (c.hasPlacementId && !(p.hasPlacementId && p.placementId == c.placementId)) continue;
    p = Placement{};
    ++removed;
  }
  store.placementCount -= removed;
  redraw = store.refreshShown(slot) || redraw;
  // A virtual placement alone does not keep the image.
  if (isUpper(c.deleteSpec) && !store.isPlaced(imageId)) store.releaseImage(slot);
  redrawIf(t, redraw);
  replyGraphics(t, c, kOk);
}

}  // namespace

void disposeImageJob(ImageJob* job) noexcept { delete job; }

// The action defaults to t, so a command without an a key transmits. T differs from t only in also
// placing the image.
void applyAction(Terminal& t, const GraphicsCommand& c, const char* payload, size_t length) {
  switch (c.action) {
    case 'T': transmitImage(t, c, payload, length, true); break;
    case 't': transmitImage(t, c, payload, length, false); break;
    case 'p': put(t, c); break;
    case 'd': deleteImages(t, c); break;
    case 'f': addFrame(t, c, payload, length); break;
    case 'a': controlAnimation(t, c); break;
    case 'q': query(t, c, payload, length); break;
    default: replyGraphics(t, c, "ENOTSUP:unsupported action"); break;
  }
}

// Takes one of three routes. PNG and zlib data become jobs that collectImageJobs finishes, while
// other raw pixels are read and stored before this returns.
void transmitImage(Terminal& t, const GraphicsCommand& c, const char* payload, size_t length, bool display) {
  if (c.format == 100) {
    transmitPng(t, c, payload, length, display);
    return;
  }
  const uint64_t expected = checkRawGeometry(t, c);
  if (expected == 0) return;
  if (c.compression == 'z' && (c.medium == 'd' || c.medium == 0)) {
    transmitZlib(t, c, payload, length, display, expected);
    return;
  }
  PayloadResult read = readTransport(t, c, payload, length, static_cast<int64_t>(expected), false);
  if (!read.ok) {
    replyGraphics(t, c, read.error);
    return;
  }
  // Only an exact match is stored, because later code takes the pixel count from the geometry.
  if (static_cast<uint64_t>(read.length) != expected) {
    replyGraphics(t, c, kSizeMismatch);
    return;
  }
  storeImage(t, c, std::move(read.data), expected, c.width, c.height, c.format, display);
}

void deleteImages(Terminal& t, const GraphicsCommand& c) {
  ImageStore& store = t.imageStore;
  const uint8_t spec = c.deleteSpec;
  // The folded letter picks what to delete. The original case, kept in spec and c.deleteSpec,
  // decides whether image data may be freed too.
  const uint8_t lower = isUpper(spec) ? static_cast<uint8_t>(spec - 'A' + 'a') : spec;
  switch (lower) {
    case 'c':
    case 'p':
    case 'q':
    case 'x':
    case 'y':
    case 'z':
      deleteMatching(t, c, lower);
      replyGraphics(t, c, kOk);
      return;
    case 'f': {
      const int32_t slot = findImageFor(t, c);
      if (slot < 0) {
        replyGraphics(t, c, kNotFound);
        return;
      }
      ImageSlot& image = store.slots[slot];
      // Starts at 1 because frame 0 is the image itself. The current frame goes back to 0 below so
      // that it does not point at a cleared one.
      for (int32_t k = 1; k < kImageFrames; ++k) image.frames[k] = ImageFrame{};
      image.frameCount = 1;
      image.currentFrame = 0;
      const bool redraw = store.redrawIfShown(slot);
      (void)store.refreshShown(slot);
      redrawIf(t, redraw);
      replyGraphics(t, c, kOk);
      return;
    }
    case 'r':
      deleteRange(t, c);
      replyGraphics(t, c, kOk);
      return;
    case 'n': {
      int32_t best = -1;
      for (int32_t i = 0; i < kImageSlots; ++i) {
        const ImageSlot& slot = store.slots[i];
        if (!slot.used || slot.imageNumber == 0 || slot.imageNumber != static_cast<uint32_t>(c.imageNumber)) continue;
        // Several images can share a number, and the highest id wins: with ids 7 and 12 both
        // numbered 3, I=3 picks 12. If none matches, best stays -1 and deleteOneImage replies that
        // nothing was found.
        if (best < 0 || slot.imageId > store.slots[best].imageId) best = i;
      }
      deleteOneImage(t, c, best);
      return;
    }
    // A delete command without a d key has spec 0 and acts like d=a.
    case 0:
    case 'a': {
      const bool any = store.placementCount > 0;
      for (Placement& p : store.placements) p = Placement{};
      store.placementCount = 0;
      for (int32_t i = 0; i < kImageSlots; ++i) {
        ImageSlot& slot = store.slots[i];
        if (!slot.used) continue;
        if (spec == 'A') {
          store.releaseImage(i);
        } else {
          // Lower-case a clears the placement records but keeps virtual placements, so an image
          // that has one stays shown.
          slot.shown = slot.hasVirtualPlacement;
        }
      }
      redrawIf(t, any);
      replyGraphics(t, c, kOk);
      return;
    }
    default: deleteOneImage(t, c, findImageFor(t, c)); return;
  }
}

// Second half of the PNG and zlib routes: takes finished jobs from both queues, checks their
// results, then stores the image and replies.
void collectImageJobs(Terminal& t) {
  for (const QueueIndex index : {PngQueue, ZlibQueue}) {
    JobQueue* queue = t.imageDecodeQueues[index].get();
    if (queue == nullptr || queue->pending.load(std::memory_order_acquire) == 0) continue;
    queue->drain([&t](void* raw) {
      // Takes back the ownership given up by job.release(), so the job is freed on every return
      // below.
      std::unique_ptr<ImageJob> job(static_cast<ImageJob*>(raw));
      // The encoded input is no longer needed, so it is freed before the store takes in the
      // decoded pixels.
      job->payload.reset();
      // A job from another generation is dropped without a reply, as its command no longer belongs
      // to the terminal's present state.
      if (job->terminal != &t || job->generation != t.jobGeneration) return;
      const GraphicsCommand& c = job->command;
      if (job->kind == ImageJob::Kind::Png) {
        if (!job->ok) {
          replyGraphics(t, c, "EINVAL:png decode failed");
          return;
        }
        // A PNG brings its own width, height and format, so the geometry check that raw pixels
        // pass before decoding can only happen here.
        const ImageGeometry geometry = isValidImageGeometry(static_cast<uint32_t>(job->format),
                                                            static_cast<uint32_t>(job->width),
                                                            static_cast<uint32_t>(job->height));
        if (!geometry.ok || geometry.byteSize != job->byteSize) {
          replyGraphics(t, c, kTooLarge);
          return;
        }
        storeImage(t, c, std::move(job->pixels), job->byteSize, job->width, job->height, job->format, job->display);
        return;
      }
      if (!job->ok || job->byteSize != job->expectedSize) {
        replyGraphics(t, c, kSizeMismatch);
        return;
      }
      // Inflated data carries no geometry of its own, so the sides and format come from the
      // command, which checkRawGeometry accepted before the job was made.
      storeImage(t, c, std::move(job->pixels), job->byteSize, c.width, c.height, c.format, job->display);
    });
  }
}

}  // namespace talvenrik
