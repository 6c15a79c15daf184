#pragma once

// Greet, the first frame of every client connection: protocol and build, who
// the client is, the role and target it asks for, its display, and the
// attachment and panes it reclaims after a lost connection.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/frames/client_payloads.h"

namespace talvenrik {

inline constexpr uint16_t kProtocolNumber = 1;
using BuildIdentity = std::array<uint8_t, 32>;

// This build's identity, compared byte for byte with a client's: the SHA-256
// of the version text, which names the commit the build came from.
[[nodiscard]] const BuildIdentity& hostBuildIdentity();

inline constexpr uint64_t kMaxVersionText = 32;
inline constexpr uint64_t kMaxWorkspaceName = 4096;
inline constexpr uint64_t kMaxClientNameOnWire = 65535;
inline constexpr uint64_t kMaxClientName = 256;
inline constexpr uint64_t kMaxSshDestination = 255;
inline constexpr uint64_t kMaxAccessToken = 256;
inline constexpr uint64_t kMaxCapabilities = 31;
inline constexpr uint64_t kMaxResumePanes = 256;
inline constexpr uint64_t kMaxPaneRanges = 64;
inline constexpr uint64_t kSmallestPaneEntry = 62;
inline constexpr uint64_t kDisplayFactsSize = 19;

enum class TargetKind : uint8_t { Session = 0, Workspace = 1, Control = 2, Management = 3 };
enum class ClientRole : uint8_t { Owner = 0, Driver = 1, Viewer = 2, Agent = 3 };
enum class ClientKind : uint8_t { App = 0, Agent = 1, Viewer = 2 };

struct DisplayFacts {
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint16_t pixelWidth = 0;
  uint16_t pixelHeight = 0;
  uint16_t further[2] = {};
  uint32_t batchIntervalMicros = 0;
  uint8_t visibility = 0;   // at most 2
  uint8_t halfRate = 0;     // at most 1
  uint8_t drivesPanes = 0;  // at most 1

  bool operator==(const DisplayFacts&) const = default;
};
// Reads the 19 bytes at the reader's position; a missing byte or a flag out
// of range clears the reader's ok flag.
[[nodiscard]] DisplayFacts decodeDisplayFacts(ByteReader& reader);
void putDisplayFacts(ByteWriter& writer, const DisplayFacts& facts);

struct GreetTarget {
  uint8_t kind = 0;
  uint32_t session = 0;
  uint32_t workspace = 0;
  uint64_t daemonInstance = 0;
  std::string workspaceName;
  std::string clientName;
  std::string sshDestination;
  bool existingOnly = false;
  bool startOption = false;
  bool clipboardServing = false;

  [[nodiscard]] bool isValid() const;
};

struct GreetPaneEntry {
  U128 paneIdentity;
  uint64_t stateSequence = 0;
  U128 stateDigest;
  uint32_t epoch = 0;
  std::vector<LineRange> ranges;
  uint64_t resumeMark = 0;
  uint8_t resumeState = 0;
  uint64_t effectCursor = 0;
};

struct GreetResume {
  U128 attachment;
  std::optional<U128> resumeKey;
  std::vector<GreetPaneEntry> panes;
};

struct Greet {
  uint16_t protocol = kProtocolNumber;
  std::string version;
  BuildIdentity buildIdentity{};
  U128 clientIdentity;
  uint8_t clientKind = 0;
  uint8_t requestedRole = 0;
  GreetTarget target;
  std::optional<std::string> accessToken;
  DisplayFacts facts;
  uint32_t historyLineLimit = 0;
  uint32_t initialHistoryLines = 0;
  uint32_t capabilities = 0;
  std::optional<GreetResume> resume;
  bool ok = false;
};

// The length of the longest prefix of `text` within 256 bytes that ends on a
// whole, well-formed character.
[[nodiscard]] uint64_t clampUtf8Prefix(uint64_t length, const uint8_t* text);

struct GreetPrefix {
  BuildIdentity buildIdentity{};
  bool ok = false;
};
// Reads only as far as the build identity; the version text is checked as
// UTF-8 but not for NUL.
[[nodiscard]] GreetPrefix decodeGreetPrefix(std::span<const uint8_t> payload);
[[nodiscard]] Greet decodeGreet(std::span<const uint8_t> payload);

// The GreetResume section from `attachment` on (the presence byte is the
// caller's).
void encodeGreetPaneEntry(ByteWriter& writer, const GreetResume& resume);
// The Greet payload, or nothing when the record breaks a writer's rule or
// would pass 65535 bytes. The client name goes out clamped.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeGreet(const Greet& greet);

}  // namespace talvenrik
