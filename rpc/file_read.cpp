#include "rpc/file_read.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/host_helpers.h"
#include "core/unique_fd.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"

namespace talvenrik {

namespace {

constexpr std::array<std::string_view, 6> kStatusWords = {"ok",          "not-found",   "too-large",
                                                          "outside-confinement", "not-regular", "denied"};

std::optional<std::string> resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool liesInside(std::string_view path, std::string_view directory) {
  return path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
         path[directory.size()] == '/';
}

// An absolute path with "." and ".." taken away by their text alone, and
// repeated slashes made one.
std::string lexicallyNormal(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string normal;
  for (const std::string_view part : parts) {
    normal += '/';
    normal += part;
  }
  return normal.empty() ? "/" : normal;
}

// Where a path that does not resolve would lie: its nearest ancestor that
// resolves, as the kernel resolves it, with the rest of the path after it.
std::string wouldResolveTo(const std::string& path) {
  std::string head = path;
  while (true) {
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || slash == 0) return lexicallyNormal(path);
    head.resize(slash);
    if (const std::optional<std::string> found = resolvedPath(head)) {
      return lexicallyNormal(*found + path.substr(slash));
    }
  }
}

// The path the kernel holds for an open descriptor.
std::optional<std::string> descriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

ConfinedFile withStatus(FileReadStatus status) {
  ConfinedFile file;
  file.status = status;
  return file;
}

}  // namespace

std::string_view fileReadStatusWord(FileReadStatus status) { return kStatusWords[static_cast<size_t>(status)]; }

ConfinedFile readConfinedFile(const std::string& directory, std::string_view path, const BeforeFileRead& beforeRead) {
  if (directory.empty()) return withStatus(FileReadStatus::OutsideConfinement);
  const std::optional<std::string> root = resolvedPath(directory);
  if (!root) return withStatus(FileReadStatus::OutsideConfinement);
  // A relative path means the pane's directory, never the host's own.
  const std::string requested = !path.empty() && path[0] == '/' ? std::string(path) : *root + "/" + std::string(path);
  const std::optional<std::string> resolved = resolvedPath(requested);
  // Whether a file outside exists is none of the caller's business: a
  // missing path is "not-found" only where it would lie inside.
  if (!resolved) {
    return liesInside(wouldResolveTo(requested), *root) ? withStatus(FileReadStatus::NotFound)
                                                        : withStatus(FileReadStatus::OutsideConfinement);
  }
  if (!liesInside(*resolved, *root)) return withStatus(FileReadStatus::OutsideConfinement);

  // O_NOCTTY: the daemon leads its own session, and opening a terminal device
  // without it would make that device the daemon's controlling terminal.
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return withStatus(FileReadStatus::NotFound);
  // What was checked above may have been swapped since; the descriptor says
  // what was opened.
  const std::optional<std::string> opened = descriptorPath(fd.get());
  if (!opened || !liesInside(*opened, *root)) return withStatus(FileReadStatus::OutsideConfinement);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_size < 0) return withStatus(FileReadStatus::NotFound);
  if (!S_ISREG(info.st_mode)) return withStatus(FileReadStatus::NotRegular);
  if (static_cast<uint64_t>(info.st_size) > kFileReadSizeLimit) return withStatus(FileReadStatus::TooLarge);
  if (beforeRead.run != nullptr) beforeRead.run(beforeRead.context);

  ConfinedFile file;
  file.status = FileReadStatus::Ok;
  const auto size = static_cast<size_t>(info.st_size);
  if (size == 0) return file;
  file.bytes.reset(new (std::nothrow) uint8_t[size]);
  if (!file.bytes) return withStatus(FileReadStatus::Denied);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd.get(), file.bytes.get() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return withStatus(FileReadStatus::NotFound);
    done += static_cast<size_t>(n);
  }
  file.size = size;
  return file;
}

JsonValue& fileRead(JsonValue& reply, const FileReadCaller& caller, uint32_t pane, const JsonRpcRequest& request) {
  const std::string path = request.params.getString("path", "");
  if (path.empty() || path.size() > kFileReadPathLimit || path.find('\0') != std::string::npos) {
    makeErrorReply(reply, request, kRpcBadRequest, "path must be a bounded path without NUL");
    return reply;
  }

  ConfinedFile file;
  if (*caller.readCount >= kFileReadsPerClient) {
    file.status = FileReadStatus::Denied;
  } else {
    ++*caller.readCount;
    file = caller.confinement == nullptr ? withStatus(FileReadStatus::OutsideConfinement)
                                         : readConfinedFile(*caller.confinement, path, caller.beforeRead);
  }

  std::string data(base64EncodedLength(file.size), '\0');
  if (base64Encode(file.bytes.get(), file.size, data.data(), data.size()) < 0) {
    makeErrorReply(reply, request, kRpcInternalError, "file encoding failed");
    return reply;
  }
  const std::string_view status = fileReadStatusWord(file.status);
  // The executable's path is the peer's to choose: escaped, it cannot end the
  // line and forge another.
  const std::string client = caller.peerExecutable.empty() ? "remote" : escapeLogText(caller.peerExecutable);
  std::fprintf(caller.log, "talvenrik-host: file.read client=%s bytes=%zu status=%.*s\n", client.c_str(), file.size,
               static_cast<int>(status.size()), status.data());

  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("pane", pane);
  (void)result.addString("path", path);
  (void)result.addString("status", status);
  addMember(result, "bytes", jsonNumber(static_cast<double>(file.size)));
  (void)result.addString("data", data);
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, std::move(result));
  return reply;
}

}  // namespace talvenrik
