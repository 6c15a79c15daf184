// Where a graphics command's bytes come from: its own payload, or a file or
// shared-memory object that only the owner may read, and only after the
// terminal has confined the path and asked its policy.

#include <algorithm>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "terminal/graphics/handlers/graphics_actions.h"

namespace talvenrik {
namespace {

// Fetches the bytes of an image from the place the command's medium names. `readTransport` picks
// the reader, and each reader first decodes the payload from base64, which holds the data itself,
// a file path or a shared-memory name. Paths and names are validated and put to the terminal's
// policy before the owner's file access is called. Whatever was read ends in `inflateImagePayload`
// together with the command's compression and the size limit, and failures travel back as reply
// texts.
constexpr char kFileFailed[] = "EBADF:file transport failed";
constexpr char kOutside[] = "EPERM:outside confinement";
constexpr char kDenied[] = "EPERM:capability denied";
constexpr char kShmFailed[] = "EBADF:shared memory transport failed";

// Base64 text into a fresh buffer of (length / 4) × 3 + 4 bytes; the decoded
// length, -1 for an invalid text, -2 when memory is refused.
int64_t decodeBase64(const char* text, size_t length, PixelBuffer& out) {
  // Eight characters give 2 × 3 + 4 = 10 bytes; the extra 4 cover a trailing group that the
  // division drops.
  const size_t capacity = (length / 4) * 3 + 4;
  out = allocatePixels(capacity);
  if (!out) return -2;
  const int32_t decoded = base64Decode(length, text, out.get(), capacity);
  // Decoder errors are folded into -1 so that -2 keeps meaning refused memory.
  return decoded < 0 ? -1 : decoded;
}

PayloadResult readDirect(const GraphicsCommand& command, const char* payload, size_t length, int64_t maximum) {
  if (length == 0 || maximum < 1) return PayloadResult::failure("EINVAL:invalid payload");
  PixelBuffer decoded;
  const int64_t count = decodeBase64(payload, length, decoded);
  if (count == -2) return PayloadResult::failure("ENOMEM:allocation failed");
  if (count <= 0) return PayloadResult::failure("EINVAL:invalid payload");
  return inflateImagePayload(command.compression, decoded.get(), static_cast<size_t>(count), maximum);
}

PayloadResult readFromFile(Terminal& t, const GraphicsCommand& command, const char* payload, size_t length,
                           int64_t maximum, bool query) {
  TerminalFileAccess* access = t.hooks.fileAccess;
  const bool temporary = command.medium == 't';
  if (access == nullptr) return PayloadResult::failure("ENOTSUP:file transport unavailable");
  if (temporary && !access->temporaryFilesAvailable()) {
    return PayloadResult::failure("ENOTSUP:temporary file transport unavailable");
  }
  if (length == 0 || maximum < 1) return PayloadResult::failure(kFileFailed);
  PixelBuffer decoded;
  const int64_t count = decodeBase64(payload, length, decoded);
  if (count <= 0) return PayloadResult::failure(kFileFailed);
  std::string path;
  if (!normaliseTransportPath(decoded.get(), static_cast<size_t>(count), path)) {
    return PayloadResult::failure(kOutside);
  }
  // A temporary file must carry this marker somewhere in its normalised path, so the test has to
  // follow the normalising.
  if (temporary && path.find("tty-graphics-protocol") == std::string::npos) return PayloadResult::failure(kOutside);
  // The policy judges the same normalised string that `readFile` receives below.
  if (!t.isOscAllowed(static_cast<uint16_t>(TerminalCapability::ReadFiles), 0, path.c_str())) {
    return PayloadResult::failure(kDenied);
  }
  // Compressed: room for a zlib stream of `maximum` bytes stored without
  // compression. Plain: one byte more than allowed, so too much is seen.
  const uint64_t m = static_cast<uint64_t>(maximum);
  // Stored zlib blocks hold at most 65535 bytes and cost 5 each, besides a 2-byte header and a
  // 4-byte checksum. A `maximum` of 100000 gives 100000 + 5 + 11 = 100016.
  const uint64_t capacity = command.compression != 0 ? m + (m / 65535) * 5 + 11 : m + 1;
  PixelBuffer buffer = allocatePixels(capacity);
  if (!buffer) return PayloadResult::failure(kFileFailed);
  // The flag is set for medium 't' unless the command is a query.
  const int64_t read = access->readFile(path.c_str(), temporary && !query, buffer.get(), capacity);
  if (read < 0 || static_cast<uint64_t>(read) > capacity) return PayloadResult::failure(kFileFailed);
  return inflateImagePayload(command.compression, buffer.get(), static_cast<size_t>(read), maximum);
}

PayloadResult readFromSharedMemory(Terminal& t, const GraphicsCommand& command, const char* payload, size_t length,
                                   int64_t maximum, bool query) {
  TerminalFileAccess* access = t.hooks.fileAccess;
  if (access == nullptr || !access->sharedMemoryAvailable()) {
    return PayloadResult::failure("ENOTSUP:shared memory unavailable");
  }
  if (length == 0 || maximum < 1) return PayloadResult::failure(kShmFailed);
  char name[32] = {};
  // A limit of 31 keeps the last byte of `name` free for the terminator written after validation.
  const int32_t count = base64Decode(length, payload, name, 31);
  // At least one character must follow the slash. The loop then refuses spaces, control bytes,
  // non-ASCII bytes and a second slash.
  bool valid = count >= 2 && name[0] == '/';
  for (int32_t i = 1; valid && i < count; ++i) {
    const auto byte = static_cast<uint8_t>(name[i]);
    valid = byte >= 0x21 && byte <= 0x7E && byte != '/';
  }
  if (!valid) return PayloadResult::failure("EINVAL:invalid shared memory name");
  name[count] = '\0';
  if (!t.isOscAllowed(static_cast<uint16_t>(TerminalCapability::ReadFiles), 0, name)) {
    return PayloadResult::failure(kDenied);
  }
  // A size given by the command can lower the limit but not raise it: 4096 with a `maximum` of
  // 1000 reads 1000.
  const int64_t size = command.size > 0 ? std::min<int64_t>(command.size, maximum) : maximum;
  PixelBuffer buffer = allocatePixels(static_cast<size_t>(size));
  if (!buffer) return PayloadResult::failure(kShmFailed);
  const int64_t read = access->readSharedMemory(name, !query, buffer.get(), static_cast<size_t>(size));
  if (read < 0 || read > size) return PayloadResult::failure("EBADF:shared memory read failed");
  return inflateImagePayload(command.compression, buffer.get(), static_cast<size_t>(read), maximum);
}

}  // namespace

bool normaliseTransportPath(const uint8_t* path, size_t length, std::string& out) {
  // An embedded NUL is refused because the path is later passed on as a C string, which would end
  // there.
  if (length == 0 || path[0] != '/' || std::memchr(path, '\0', length) != nullptr) return false;
  out.assign("/");
  size_t start = 1;
  // `out` ends in a slash at the start of each round. "/a/./b/../c" grows as "/a/", "/a/",
  // "/a/b/", "/a/", "/a/c/" and finally loses its last slash.
  while (start <= length) {
    size_t end = start;
    while (end < length && path[end] != '/') ++end;
    const std::string_view part(reinterpret_cast<const char*>(path) + start, end - start);
    if (part == "..") {
      if (out.size() == 1) return false;  // nothing to remove: outside the root
      // The search starts before the trailing slash: in "/a/b/" it begins at index 3, finds the
      // slash at 2 and leaves "/a/".
      out.resize(out.rfind('/', out.size() - 2) + 1);
    } else if (!part.empty() && part != ".") {
      out.append(part);
      out.push_back('/');
    }
    start = end + 1;
  }
  // The root itself keeps its slash.
  if (out.size() > 1) out.pop_back();
  return true;
}

PayloadResult readTransport(Terminal& t, const GraphicsCommand& command, const char* payload, size_t length,
                            int64_t maximum, bool query) {
  // A medium of 0 is read like 'd', from the payload itself.
  switch (command.medium) {
    case 0:
    case 'd': return readDirect(command, payload, length, maximum);
    case 'f':
    case 't': return readFromFile(t, command, payload, length, maximum, query);
    case 's': return readFromSharedMemory(t, command, payload, length, maximum, query);
    default: return PayloadResult::failure("ENOTSUP:unsupported transport");
  }
}

}  // namespace talvenrik
