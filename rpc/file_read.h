#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "rpc/json_rpc.h"

namespace talvenrik {

// The outcome of one file read, in the order of its codes 0 to 5.
enum class FileReadStatus : uint8_t { Ok, NotFound, TooLarge, OutsideConfinement, NotRegular, Denied };

[[nodiscard]] std::string_view fileReadStatusWord(FileReadStatus status);

inline constexpr size_t kFileReadPathLimit = 65535;
inline constexpr uint64_t kFileReadSizeLimit = 4194304;
inline constexpr uint32_t kFileReadsPerClient = 256;

struct ConfinedFile {
  FileReadStatus status = FileReadStatus::NotFound;
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

// Called once the file is known to be read, before its bytes are; the daemon
// makes room in its queues there.
struct BeforeFileRead {
  void (*run)(void* context) = nullptr;
  void* context = nullptr;
};

// Reads the regular file `path` when it lies inside `directory`, both as the
// kernel resolves them; a relative path is taken from `directory`. The file
// opened must still lie inside it: a directory link swapped between the check
// and the open gives OutsideConfinement.
[[nodiscard]] ConfinedFile readConfinedFile(const std::string& directory, std::string_view path,
                                            const BeforeFileRead& beforeRead = {});

// What file.read needs of the caller and its pane.
struct FileReadCaller {
  // The client's count of file reads; only ever raised here.
  uint32_t* readCount = nullptr;
  // The local peer's executable, empty for a client that is no local process.
  std::string_view peerExecutable;
  // The working directory of the pane's foreground program; none when the
  // session has no pane process.
  const std::string* confinement = nullptr;
  BeforeFileRead beforeRead;
  // Where the access line goes.
  std::FILE* log = stderr;
};

// Serves file.read: {"pane","path","status","bytes","data"}, every refusal of
// the file being a status, and one log line per answered read. Fills `reply`
// and returns it.
JsonValue& fileRead(JsonValue& reply, const FileReadCaller& caller, uint32_t pane, const JsonRpcRequest& request);

}  // namespace talvenrik
