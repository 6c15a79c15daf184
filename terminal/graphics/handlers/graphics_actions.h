#pragma once

// The graphics protocol on a terminal: the APC entry, transports that may
// reach the owner's files, the actions on the image store, the decoding jobs,
// and the cursor moves that follow a placement.

#include <cstddef>
#include <cstdint>

#include "terminal/graphics/graphics_command.h"
#include "terminal/graphics/image_decode.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

// One decoding job: a PNG decoded, or a zlib payload inflated, before it is
// posted; storing it and the reply wait for `collectImageJobs`.
struct ImageJob final : TerminalJob {
  enum class Kind : uint8_t { Png = 0, Zlib = 1 };
  Kind kind = Kind::Png;
  const Terminal* terminal = nullptr;
  uint32_t generation = 0;
  GraphicsCommand command;
  bool display = false;
  PixelBuffer payload;
  int32_t payloadLength = 0;
  uint64_t expectedSize = 0;  // zlib jobs
  // Results.
  PixelBuffer pixels;
  uint64_t byteSize = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  bool ok = false;
};
// Frees a job with its buffers, unanswered.
void disposeImageJob(ImageJob* job) noexcept;

void replyGraphics(Terminal& t, const GraphicsCommand& command, const char* text, size_t length);
inline void replyGraphics(Terminal& t, const GraphicsCommand& command, const char* text);

// Reads the payload a command names into owned bytes of at most `maximum`.
[[nodiscard]] PayloadResult readTransport(Terminal& t, const GraphicsCommand& command, const char* payload,
                                          size_t length, int64_t maximum, bool query);
// Normalises an absolute path in place of `out` ("/" joined components, "."
// and empty dropped, ".." removing one); false when it leaves the root or is
// not absolute.
[[nodiscard]] bool normaliseTransportPath(const uint8_t* path, size_t length, std::string& out);

void applyAction(Terminal& t, const GraphicsCommand& command, const char* payload, size_t length);
void transmitImage(Terminal& t, const GraphicsCommand& command, const char* payload, size_t length, bool display);
void deleteImages(Terminal& t, const GraphicsCommand& command);
void collectImageJobs(Terminal& t);

// Fills a placement at the cursor from a command.
void initPlacement(Terminal& t, Placement& placement, const GraphicsCommand& command, uint32_t imageId);
// Moves the cursor past a new placement of the image in `slot`.
void moveCursorAfterPlacement(Terminal& t, const GraphicsCommand& command, int32_t slot);
// Moves the cursor past an inline image of packed columns (low 32 bits,
// signed) and rows (high 32 bits); flag bit 0 keeps the cursor.
void placeInline(Terminal& t, uint64_t columnsAndRows, uint32_t flags);

inline void replyGraphics(Terminal& t, const GraphicsCommand& command, const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  replyGraphics(t, command, text, length);
}

}  // namespace talvenrik
