// The entry of APC graphics commands: one string parsed, chunks joined,
// the whole command applied, and the protocol's replies.

#include <cinttypes>
#include <cstdio>

#include "terminal/graphics/handlers/graphics_actions.h"
#include "terminal/parser/control_functions.h"

namespace talvenrik {
namespace {

// Joins chunked APC graphics commands into whole ones and answers them. An incoming string is
// parsed in place, then either continues the transfer held in `t.graphicsTransfer`, starts one, or
// is applied at once. A transfer keeps the first chunk's command in `saved` and the payload so far
// in `chunks`; the chunk that no longer announces more is merged with both and applied. Image jobs
// are collected after each applied command.
constexpr char kChunkTooLarge[] = "EINVAL:chunk too large";

// False means the joined payload would not fit `kGraphicsChunkLimit` or could not be stored;
// callers then drop the transfer and reply.
bool appendChunk(GraphicsTransfer& transfer, const char* payload, size_t length) {
  return transfer.chunks.append(length, payload, kGraphicsChunkLimit);
}

void endTransfer(GraphicsTransfer& transfer) {
  transfer.active = false;
  transfer.releaseChunks();
}

void applyAndCollect(Terminal& t, const GraphicsCommand& command, const char* payload, size_t length) {
  applyAction(t, command, payload, length);
  collectImageJobs(t);
}

}  // namespace

void replyGraphics(Terminal& t, const GraphicsCommand& command, const char* text, size_t length) {
  if (command.quiet >= 2) return;
  // Quiet level 1 silences texts that begin with OK and lets errors through; level 2 and above
  // silences both.
  if (command.quiet == 1 && length >= 2 && text[0] == 'O' && text[1] == 'K') return;
  char reply[96];
  int written = 0;
  const int textLength = static_cast<int>(length > 96 ? 96 : length);
  if (command.hasImageId) {
    if (command.hasPlacementId) {
      written = std::snprintf(reply, sizeof reply, "\033_Gi=%" PRIu32 ",p=%" PRIu32 ";%.*s\033\\", command.imageId,
                              static_cast<uint32_t>(command.placementId), textLength, text);
    } else {
      written = std::snprintf(reply, sizeof reply, "\033_Gi=%" PRIu32 ";%.*s\033\\", command.imageId, textLength,
                              text);
    }
  } else if (command.hasImageNumber || command.action == 'q') {
    written = std::snprintf(reply, sizeof reply, "\033_G;%.*s\033\\", textLength, text);
  } else {
    // Without an image id, an image number or a query, the program has nothing to match a reply
    // to, so none is sent.
    return;
  }
  // A reply that did not fit was cut by snprintf and has lost its terminator, so it is dropped
  // whole. Id 7 with text OK takes 11 bytes.
  if (written <= 0 || written > 95) return;
  t.writeReply(static_cast<uint16_t>(TerminalCapability::SendAcknowledgement), reply, static_cast<size_t>(written));
}

void handleGraphicsApc(Terminal& t) {
  StringAccumulator& apc = t.apcBuffer;
  // A length below the capacity leaves room for the terminator written next.
  if (apc.data == nullptr || apc.length < 1 || apc.length >= apc.capacity || apc.data[0] != 'G') return;
  apc.data[apc.length] = '\0';
  ParsedGraphicsString parsed =
      parseGraphicsCommand(reinterpret_cast<char*>(apc.data) + 1, static_cast<size_t>(apc.length - 1));
  const GraphicsCommand& command = parsed.command;
  GraphicsTransfer& transfer = t.graphicsTransfer;

  // Repeating the saved action continues the transfer; another action or any transmission key
  // abandons it, and the string is then handled as a fresh command.
  if (transfer.active &&
      ((command.hasAction && command.action != transfer.saved.action) || parsed.transmissionKeysGiven)) {
    endTransfer(transfer);  // a new command: the transfer is abandoned
  }
  if (transfer.active) {
    if (command.more == 1) {
      if (!appendChunk(transfer, parsed.payload, parsed.payloadLength)) {
        endTransfer(transfer);
        replyGraphics(t, command, kChunkTooLarge);
      }
      return;
    }
    // The first chunk's command rules; the last chunk may replace just the ids and a nonzero quiet
    // level.
    GraphicsCommand merged = transfer.saved;
    if (command.hasImageId) merged.imageId = command.imageId, merged.hasImageId = true;
    if (command.hasPlacementId) merged.placementId = command.placementId, merged.hasPlacementId = true;
    if (command.quiet != 0) merged.quiet = command.quiet;
    merged.more = 0;
    const bool appended = appendChunk(transfer, parsed.payload, parsed.payloadLength);
    transfer.active = false;
    if (!appended) {
      transfer.releaseChunks();
      replyGraphics(t, merged, kChunkTooLarge);
      return;
    }
    // The joined payload moves out of the transfer, so the actions may start
    // a new one while they run.
    ByteBuffer joined = std::move(transfer.chunks);
    applyAndCollect(t, merged, joined.data != nullptr ? joined.data : "", static_cast<size_t>(joined.length));
    // Storage goes back only if the actions left no chunks of their own there.
    if (joined.capacity <= 65536 && transfer.chunks.data == nullptr) {
      joined.length = 0;
      transfer.chunks = std::move(joined);  // small storage is kept for the next transfer
    }
    return;
  }
  if (command.more == 1) {
    transfer.active = true;
    transfer.releaseChunks();
    transfer.saved = command;
    if (!appendChunk(transfer, parsed.payload, parsed.payloadLength)) {
      endTransfer(transfer);
      replyGraphics(t, command, kChunkTooLarge);
    }
    return;
  }
  if (parsed.hasSeparator) {
    applyAndCollect(t, command, parsed.payload, parsed.payloadLength);
    return;
  }
  if ((command.action == 'T' || command.action == 't' || command.action == 'q') && command.medium == 'd') {
    replyGraphics(t, command, "EINVAL:missing payload separator");
    return;
  }
  applyAndCollect(t, command, "", 0);
}

}  // namespace talvenrik
