// Sixel images (DCS P1 ; P2 ; P3 q ... ST): the streamed data is measured and
// checked, decoded into an indexed raster by a job, and the job's completion
// turns it into RGBA pixels stored and placed at the DCS start.

#include <algorithm>
#include <cstring>
#include <memory>

#include "terminal/graphics/sixel_raster.h"
#include "terminal/parser/control_functions.h"
#include "terminal/graphics/handlers/graphics_actions.h"

namespace talvenrik {
namespace {

// Numbers saturate at this value while they are parsed, so the next value * 10 + 9 is at most
// 167772169 and fits int32_t however many digits are sent.
constexpr int32_t kNumberLimit = 0x1000000;
constexpr int32_t kMaxSixelSide = 16384;

bool isSixel(uint8_t byte) { return byte >= '?' && byte <= '~'; }
bool isDigit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

// Reads up to `most` ";"-separated numbers at `at` (a missing number is 0);
// returns how many.
int32_t readNumbers(const uint8_t* data, int32_t length, int32_t& at, int32_t* out, int32_t most) {
  // A number is stored even when no digit is found, so "2;;7" gives 2, 0, 7 and a count of 3, and
  // a bare "5;" gives 5, 0. The ";" after the last wanted number is left unread for the caller's
  // loop.
  int32_t count = 0;
  while (count < most) {
    int32_t value = 0;
    while (at < length && isDigit(data[at])) value = std::min(value * 10 + (data[at++] - '0'), kNumberLimit);
    out[count++] = value;
    if (at >= length || data[at] != ';' || count == most) break;
    ++at;
  }
  return count;
}

struct SixelMeasure {
  int32_t width = 0;
  int32_t height = 0;
  uint64_t sixels = 0;
};

// Walks the same tokens as SixelJob::decode without drawing, so the raster can be sized and
// refused before it is allocated. The two must consume bytes alike, or decode would draw outside
// the size found here.
SixelMeasure measure(const uint8_t* data, int32_t length) {
  SixelMeasure m;
  int32_t column = 0, widest = 0, bands = 1, declaredWidth = 0, declaredHeight = 0;
  int32_t numbers[5];
  for (int32_t at = 0; at < length;) {
    const uint8_t byte = data[at];
    if (byte == '$') {
      column = 0;
      ++at;
    } else if (byte == '-') {
      column = 0;
      ++bands;
      ++at;
    } else if (isSixel(byte)) {
      // The column stops at 16385, one past the limit: enough for sixelStart to see that the image
      // is too wide, with no risk of overflow.
      if (column <= kMaxSixelSide) ++column;
      ++m.sixels;
      ++at;
    } else if (byte == '!') {
      ++at;
      int32_t count = 0;
      while (at < length && isDigit(data[at])) count = std::min(count * 10 + (data[at++] - '0'), kNumberLimit);
      if (at < length && data[at] == ';') ++at;
      if (at < length && isSixel(data[at])) {
        // A missing or zero count means one. The sum is at most 16385 + 32770 before it is capped
        // again. A run adds one to the sixel total, whatever its length.
        column = std::min(column + std::min(std::max(count, 1), 32770), kMaxSixelSide + 1);
        ++m.sixels;
        ++at;
      }
    } else if (byte == '"') {
      ++at;
      // The size needs all four numbers. A shorter list gives at most the aspect ratio, which
      // decode picks up.
      if (readNumbers(data, length, at, numbers, 4) == 4) {
        declaredWidth = numbers[2];
        declaredHeight = numbers[3];
      }
    } else if (byte == '#') {
      ++at;
      (void)readNumbers(data, length, at, numbers, 5);
    } else {
      ++at;
    }
    widest = std::max(widest, column);
  }
  m.width = std::max(std::max(widest, 1), declaredWidth);
  // Whole bands are reserved even when fewer rows are declared: two bands with a declared height
  // of 8 give a 12-row raster, and decode later cuts the used height to 8.
  m.height = std::max(6 * bands, declaredHeight);
  return m;
}

// A percentage as a register byte.
uint8_t percentByte(int32_t percent) { return static_cast<uint8_t>((std::clamp(percent, 0, 100) * 255 + 50) / 100); }

// DEC's hue circle: blue at 0°, red at 120°, green at 240°.
void hlsToRgb(int32_t hue, int32_t lightness, int32_t saturation, uint8_t (&rgb)[3]) {
  const int32_t l = std::clamp(lightness, 0, 100);
  const int32_t s = std::clamp(saturation, 0, 100);
  // Turns DEC's circle so that red is at 0: hue 0 becomes 240 and hue 120 becomes 0. The hue must
  // not be negative, since h picks a row of kSectors; readNumbers never returns a negative number.
  const int32_t h = ((hue % 360) + 240) % 360;
  const int32_t span = 100 - std::abs(2 * l - 100);
  const int32_t c = s * span / 100;
  // Rises from 0 to 60 and falls back within each 120 degrees, so x is 0 at a primary and equals c
  // halfway to the next. Hue 60 gives h = 300, t = 60 and x = c, which is magenta.
  const int32_t t = h % 120 < 60 ? h % 120 : 120 - h % 120;
  const int32_t x = c * t / 60;
  // Lifts the three parts so that they centre on the lightness. Hue 0, lightness 50, saturation
  // 100 gives c = 100, x = 0, m = 0, hence 0, 0, 255.
  const int32_t m = l - s * span / 200;
  static constexpr int8_t kSectors[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
  // Per sector, which of C, X and 0 each of red, green and blue takes.
  const int32_t values[3] = {c, x, 0};
  for (int i = 0; i < 3; ++i) rgb[i] = percentByte(values[kSectors[h / 60][i]] + m);
}

// P1's vertical aspect numerator when the data gives none.
int32_t aspectNumerator(int32_t p1) {
  switch (p1) {
    case 2: return 5;
    case 3:
    case 4: return 3;
    case 5:
    case 6: return 2;
    case 7:
    case 8:
    case 9: return 1;
    default: return 2;
  }
}

}  // namespace

// One sixel image from the DCS end to its placement.
struct SixelJob final : TerminalJob {
  // Compared with the receiving terminal in place and not dereferenced by the job.
  const Terminal* terminal = nullptr;
  // The terminal's jobGeneration when the job was made; place drops the result if it has changed
  // since.
  uint32_t generation = 0;
  // The job's own copy of the string, because sixelStart empties or releases the stream buffer
  // right after posting.
  std::unique_ptr<uint8_t[]> data;
  int32_t length = 0;
  DcsStartCursor start;
  // Raster size, not image size. Sixteen bits are enough since sixelStart refuses sides above
  // 16384.
  uint16_t width = 0;
  uint16_t height = 0;
  int32_t p1 = 0, p2 = 0, p3 = 0;
  uint8_t displayMode = 0;
  uint8_t cursorRight = 0;
  // When set, decoding starts from the VT340 palette and the result is not written back to the
  // terminal.
  uint8_t privateColours = 0;
  SixelPalette palette{};
  // After decoding.
  std::unique_ptr<uint8_t[]> raster;  // indexed pixels, then the coverage mask when P2 is 1
  bool hasMask = false;
  int32_t stride = 0;
  // The part of the raster that becomes the image, from its top left corner; never larger than
  // width by height once decode succeeds.
  int32_t usedWidth = 0;
  int32_t usedHeight = 0;
  // Aspect ratio from the data. If either of the pair is 0, place falls back on P1.
  int32_t pan = 0;
  int32_t pad = 0;
  bool truncated = false;
  // Becomes 0 only when decode reaches its end; place stores nothing for any other value.
  int32_t status = 254;

  static void decode(SixelJob& job);
  static void place(SixelJob& job, Terminal& t);
  void finish(Terminal& t) override { place(*this, t); }
};

// Works on the job alone and leaves the terminal untouched; everything that changes the terminal
// waits for place.
void SixelJob::decode(SixelJob& job) {
  if (job.width == 0 || job.height == 0) {
    job.status = 254;
    return;
  }
  const size_t area = size_t{job.width} * job.height;
  job.hasMask = job.p2 == 1;
  // With P2 = 1 one allocation holds two planes of equal size, the mask starting at offset area. A
  // 10 by 12 raster then takes 240 bytes.
  job.raster.reset(new (std::nothrow) uint8_t[job.hasMask ? area * 2 : area]);
  if (!job.raster) {
    job.status = -2;
    return;
  }
  // Has to come before the raster takes over the palette below, or the data's colour definitions
  // would be applied to the wrong base.
  if (job.privateColours) setVt340Palette(job.palette);
  std::memset(job.raster.get(), 0, job.hasMask ? area * 2 : area);
  SixelRaster r;
  r.pixels = job.raster.get();
  r.paintedMask = job.hasMask ? job.raster.get() + area : nullptr;
  r.width = job.width;
  r.height = job.height;
  r.palette = job.palette;
  int32_t declaredWidth = 0, declaredHeight = 0;
  const uint8_t* data = job.data.get();
  const int32_t length = job.length;
  int32_t numbers[5];
  for (int32_t at = 0; at < length;) {
    const uint8_t byte = data[at];
    if (isSixel(byte)) {
      (void)r.advance(static_cast<uint8_t>(byte - 63), 1);
      ++at;
    } else if (byte == '!') {
      ++at;
      int32_t count = 0;
      while (at < length && isDigit(data[at])) count = std::min(count * 10 + (data[at++] - '0'), kNumberLimit);
      // Same handling of the optional ";" as in measure, so both passes find the run's sixel at
      // the same byte.
      if (at < length && data[at] == ';') ++at;
      if (at < length && isSixel(data[at])) {
        (void)r.advance(static_cast<uint8_t>(data[at] - 63), std::clamp(count, 1, 2 * int32_t{job.width}));
        ++at;
      }  // otherwise the byte is handled by itself on the next turn
    } else if (byte == '$') {
      // Back to the left edge of the same band, so another colour can be drawn over it.
      r.x = 0;
      ++at;
    } else if (byte == '-') {
      r.bandTop += 6;
      r.x = 0;
      ++at;
    } else if (byte == '"') {
      ++at;
      const int32_t count = readNumbers(data, length, at, numbers, 4);
      if (count >= 2) {
        job.pan = numbers[0];
        job.pad = numbers[1];
      }
      if (count == 4) {
        declaredWidth = numbers[2];
        declaredHeight = numbers[3];
      }
    } else if (byte == '#') {
      ++at;
      const int32_t count = readNumbers(data, length, at, numbers, 5);
      // The "#" and its numbers are already consumed, so the loop can go on; the current colour
      // stays selected.
      if (count < 1 || numbers[0] > 255) continue;
      const auto reg = static_cast<uint8_t>(numbers[0]);
      // Five numbers define the register and fewer only select it. "#3;2;100;0;0" sets register 3
      // to 255, 0, 0 and also makes it current.
      if (count == 5) {
        uint8_t(&entry)[3] = r.palette.entries[reg];
        if (numbers[1] == 2) {
          for (int i = 0; i < 3; ++i) entry[i] = percentByte(numbers[2 + i]);
        } else {
          hlsToRgb(numbers[2], numbers[3], numbers[4], entry);
        }
      }
      r.colour = reg;
    } else {
      ++at;
    }
  }
  // Pixels hold register numbers and place looks them up in this final palette, so redefining a
  // register also recolours what was drawn with it earlier.
  job.palette = r.palette;
  job.truncated = r.clipped != 0;
  // A declared size wins over the drawn extent even when it is smaller, which crops the image.
  job.usedWidth = declaredWidth > 0 ? declaredWidth : r.maxX;
  job.usedHeight = declaredHeight > 0 ? declaredHeight : r.maxRow;
  // Place indexes rows and columns up to the used size, so it must not pass the raster.
  if (job.usedWidth > job.width) job.usedWidth = job.width, job.truncated = true;
  if (job.usedHeight > job.height) job.usedHeight = job.height, job.truncated = true;
  job.stride = job.width;
  job.status = 0;
}

void SixelJob::place(SixelJob& job, Terminal& t) {
  job.data.reset();
  if (job.terminal != &t || job.generation != t.jobGeneration || job.status != 0 || job.usedWidth == 0 ||
      job.usedHeight == 0) {
    return;
  }
  int64_t numerator = aspectNumerator(job.p1);
  int64_t denominator = 1;
  if (job.pan != 0 && job.pad != 0) {
    numerator = job.pan;
    denominator = job.pad;
  }
  // Rounds up, so a thin image keeps at least one row: 7 rows at 1:2 give (7 + 1) / 2 = 4.
  const int64_t outHeight = (int64_t{job.usedHeight} * numerator + denominator - 1) / denominator;
  // The output height can reach 2^38 with a large numerator, so it is capped at 65536 before
  // narrowing; otherwise it could wrap to a size that passes.
  const int64_t width = job.usedWidth;
  // The store takes only what a pane record can carry (sides to 16384).
  if (outHeight < 1 || !isValidImageGeometry(32, static_cast<uint32_t>(width), static_cast<uint32_t>(std::min<int64_t>(outHeight, 65536))).ok) {
    return;
  }
  PixelBuffer pixels = allocatePixels(static_cast<size_t>(width * outHeight * 4));
  if (!pixels) return;
  const uint8_t* raster = job.raster.get();
  const uint8_t* mask = job.hasMask ? raster + size_t{job.width} * job.height : nullptr;
  uint8_t* out = pixels.get();
  for (int64_t i = 0; i < outHeight; ++i) {
    // Picks the nearest source row at or above. From 6 rows to 12, output rows 0 and 1 read row 0
    // and row 11 reads 66 / 12 = 5, so the index stays below usedHeight.
    const int64_t row = i * job.usedHeight / outHeight;
    const uint8_t* source = raster + row * job.stride;
    const uint8_t* painted = mask != nullptr ? mask + row * job.stride : nullptr;
    for (int64_t x = 0; x < width; ++x, out += 4) {
      if (painted != nullptr && painted[x] == 0) {
        std::memset(out, 0, 4);
        continue;
      }
      const uint8_t(&colour)[3] = job.palette.entries[source[x]];
      out[0] = colour[0];
      out[1] = colour[1];
      out[2] = colour[2];
      out[3] = 255;
    }
  }
  // A resize while the string streamed may have left the start outside the
  // screen: the image goes where the start now lies on it.
  CursorState& cursor = *t.activeCursor;
  const int32_t startColumn = std::clamp<int32_t>(job.start.column, 0, t.columns - 1);
  // The cursor moves to the image start before the store is asked, and stays there if the store
  // refuses or display mode is on.
  cursor.row = std::clamp<int32_t>(job.start.row, 0, t.rows - 1);
  cursor.column = startColumn;
  bool redraw = false;
  if (!t.imageStore.addInlineImage(pixels, static_cast<int32_t>(width), static_cast<int32_t>(outHeight), 0, 0, 0,
                                   cursor.column, cursor.row, t.imageScreenView(), redraw)) {
    return;
  }
  if (redraw) t.requestFullRedraw();
  if (!job.displayMode) {
    const int64_t cellHeight = t.geometry.cellHeightPixels > 0 ? t.geometry.cellHeightPixels : 12;
    const int64_t rows = (outHeight + cellHeight - 1) / cellHeight;
    const uint8_t wrapPending = cursor.wrapPending;
    placeInline(t, static_cast<uint64_t>(rows) << 32, 0);
    // Wrap state and column are put back after placeInline, so of its cursor changes just the row
    // can last.
    t.activeCursor->wrapPending = wrapPending;
    t.activeCursor->column = startColumn;
    if (job.cursorRight) {
      const int64_t cellWidth = t.geometry.cellWidthPixels > 0 ? t.geometry.cellWidthPixels : 6;
      const int64_t cells = std::max<int64_t>((width + cellWidth - 1) / cellWidth, 1);
      CursorState& c = *t.activeCursor;
      c.wrapPending = 0;
      // In 80 columns, 5 cells from column 74 end at 79 with no wrap pending; from column 75 they
      // would end at 80, so the cursor stops at 79 and autowrap decides the pending wrap.
      if (startColumn + cells > t.columns - 1) {
        c.column = t.columns - 1;
        c.wrapPending = t.modes.autowrap;
      } else {
        c.column = static_cast<int32_t>(startColumn + cells);
      }
    }
  }
  // Shared registers carry over to the next image. The returns above skip this, so a dropped or
  // refused image leaves the terminal's palette as it was.
  if (!job.privateColours) t.sixelPalette = job.palette;
}

// Measures the finished string, copies it with the current modes and palette into a job, and posts
// that for decoding. Whatever happens to the image, the stream ends up empty for the next DCS.
void Terminal::sixelStart() {
  StringAccumulator& stream = dcsStream;
  if (!stream.overflow && stream.length > 0 && stream.data != nullptr) {
    const SixelMeasure size = measure(stream.data, stream.length);
    // Counts the six-row cells of the raster: 10 by 12 pixels make 20. The test below allows 512
    // sixels per cell on average, here 10240, which bounds the time spent on overprinting.
    const uint64_t cells = uint64_t{static_cast<uint32_t>(size.width)} * ((static_cast<uint32_t>(size.height) + 5) / 6);
    const bool refused = size.width > kMaxSixelSide || size.height > kMaxSixelSide ||
                         int64_t{size.width} * size.height > 16777216 || size.sixels > cells * 512;
    std::unique_ptr<SixelJob> job(refused ? nullptr : new (std::nothrow) SixelJob());
    if (job) {
      job->data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(stream.length)]);
      if (!job->data) job.reset();
    }
    if (job) {
      std::memcpy(job->data.get(), stream.data, static_cast<size_t>(stream.length));
      job->length = stream.length;
      job->terminal = this;
      job->generation = jobGeneration;
      job->start = dcsStartCursor;
      job->width = static_cast<uint16_t>(size.width);
      job->height = static_cast<uint16_t>(size.height);
      job->p1 = dcsParamCount > 0 ? dcsParams[0] : 0;
      job->p2 = dcsParamCount > 1 ? dcsParams[1] : 0;
      job->p3 = dcsParamCount > 2 ? dcsParams[2] : 0;
      job->displayMode = modes.sixelDisplayMode;
      job->cursorRight = modes.sixelCursorRight;
      job->privateColours = modes.privateSixelColours;
      if (!job->privateColours) job->palette = sixelPalette;
      if (!jobQueue) jobQueue.reset(new (std::nothrow) JobQueue());
      // Ownership passes to the queue through release(). If no queue could be made, the unique_ptr
      // frees the job and the image is dropped.
      if (jobQueue) {
        (void)jobQueue->runAndPost([](void* raw) { SixelJob::decode(*static_cast<SixelJob*>(raw)); }, job.release());
        jobQueue->drain([this](void* finished) { finishImageJob(finished); });
      }
    }
  }
  // A buffer above 64 KiB is given back so that one big image does not hold its memory; a smaller
  // one is kept for reuse.
  if (stream.capacity > 0x10000) {
    stream.release();
  } else {
    stream.length = 0;
    stream.overflow = 0;
  }
}

namespace controls {

void sixel(Terminal& t, int32_t) { t.sixelStart(); }

}  // namespace controls
}  // namespace talvenrik
