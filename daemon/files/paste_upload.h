#pragma once

// A paste a client hands the host as a file: announced by a manifest (pane,
// MIME type, size, SHA-256), credited with a PasteReady notice, sent as bulk
// chunks under the transfer id the notice names, landed as a private file
// whose path is typed into the pane, and answered once.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_codec.h"
#include "core/json_value.h"
#include "core/sha256.h"

namespace talvenrik {

struct Client;

inline constexpr uint64_t kMaxPasteBytes = 4194304;
// What an upload costs the inbound budget beyond its bytes.
inline constexpr uint64_t kPasteOverhead = 262548;
inline constexpr uint64_t kPasteDeadlineMs = 30000;
inline constexpr uint64_t kPasteCreditIntervalMs = 1000;
inline constexpr uint64_t kMaxPasteChunk = 65486;
inline constexpr uint32_t kPastesPerClient = 256;
inline constexpr uint64_t kPasteReadyNotice = 7;

enum class PasteStatus : uint8_t { Landed = 0, TooLarge = 1, IoError = 2, Unsupported = 3, Busy = 4 };
inline constexpr std::array<std::string_view, 5> kPasteStatusTexts = {"landed", "too-large", "io-error",
                                                                       "unsupported", "busy"};
[[nodiscard]] constexpr std::string_view pasteStatusText(PasteStatus status) {
  return kPasteStatusTexts[static_cast<uint8_t>(status)];
}

// The extension a landed file takes for its MIME type, compared exactly;
// ".bin" for any other type.
[[nodiscard]] std::string_view pasteExtension(std::string_view mime);

// The bytes on their way: what the manifest announced and what arrived.
struct PasteTransfer {
  uint32_t paneHandle = 0;
  std::string mime;
  uint32_t size = 0;
  Sha256Digest sha256{};
  std::unique_ptr<uint8_t[]> buffer;  // `size` bytes while the upload may still take chunks
  uint32_t transferId = 0;
  uint64_t received = 0;
  uint32_t chunks = 0;
  bool creditSent = false;
  bool complete = false;
};

struct LandedPaste {
  PasteStatus status = PasteStatus::Landed;
  std::string path;  // empty when nothing was landed
};

// A client's one paste upload in progress.
struct PasteUpload {
  uint32_t callId = 0;
  uint32_t sessionId = 0;
  uint32_t paneHandle = 0;
  // What the manifest was admitted under; the upload lands only while they
  // still hold.
  U128 paneIdentity;
  U128 attachmentIdentity;
  uint8_t role = 0;
  std::string principal;
  std::string requestId;  // the JSON-RPC id, a string of 1..65535 bytes
  uint64_t deadlineMs = 0;  // monotonic
  uint64_t lastCreditMs = 0;
  bool creditOffered = false;  // lastCreditMs holds the time of the last notice
  bool dataStarted = false;
  PasteTransfer transfer;
  std::optional<LandedPaste> landed;
  std::optional<JsonValue> error;  // the error reply built for the request id

  // The transfer ends: its buffer goes and no further chunk is taken.
  void resetTransfer() { transfer = PasteTransfer{}; }
  // What the upload makes the daemon hold for the client.
  [[nodiscard]] uint64_t heldBytes() const { return (transfer.buffer ? transfer.size : 0) + kPasteOverhead; }
};

// When the loop must next serve the client's upload (monotonic µs): its
// deadline, its next credit, or now once it has an answer to send.
[[nodiscard]] std::optional<uint64_t> pasteServiceDeadline(const Client& client, uint64_t nowMicros);

}  // namespace talvenrik
