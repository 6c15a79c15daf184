#pragma once

// The frame of the client protocol: a kind byte, a LEB128 pane reference, a
// LEB128 payload length (at most 65535) and the payload. One layout for both
// directions and for the stream and datagram carriers.

#include <array>
#include <cstdint>
#include <vector>

namespace talvenrik {

enum class FrameKind : uint8_t {
  Greet = 1,
  Welcome = 2,
  Facts = 3,
  Ack = 4,
  Probe = 5,
  Echo = 6,
  PaneBound = 7,
  PaneUnbound = 8,
  BulkChunk = 9,
  Farewell = 10,
  TypographyFacts = 11,
  TransferCancel = 12,
  Call = 13,
  CallReply = 14,
  Notice = 15,
  WorkspaceStructure = 16,
  SessionBound = 17,
  PaneCheckpoint = 32,
  PaneFrame = 33,
  Resync = 34,
  View = 36,
  PaneChanged = 37,
  RegionPatch = 40,
  RegionChunk = 41,
  RegionReset = 42,
  HistoryWant = 43,
  PaneMetadataFrame = 48,
  PaneInventoryChunk = 49,
  EffectPacket = 50,
  ClipboardRequest = 51,
  ImageSource = 52,  // an image's header, its pixels by bulk transfer
  ImageList = 53,    // the pane's published image store
  SampleHead = 54,
  MeasureRequest = 55,
  Osc72Command = 56,
  InputReceiptReport = 64,
  KeyInput = 65,
  PointerInput = 66,
  PastePiece = 67,
  PasteAbort = 68,
  TextInput = 69,
  Focus = 70,
  PasteProgressReport = 71,
  FlushNotice = 72,
  Viewport = 73,
  ClipboardAnswer = 74,
  ImageWant = 75,
  RichTextMeasurement = 76,
  NativeDragInput = 77,
};

inline constexpr uint8_t kind(FrameKind k) { return static_cast<uint8_t>(k); }

inline constexpr uint64_t kMaxFramePayload = 65535;
inline constexpr uint64_t kMaxFrameHeader = 9;

// Bit n stands for pane-level kind 32 + n.
inline constexpr uint64_t kPaneKindMask = 0x3fff01ff0f37;

[[nodiscard]] constexpr bool isConnectionKind(uint8_t k) { return k >= 1 && k <= 17; }
// The input kinds an attachment holds behind its unserved calls, so that
// what the client sent after a call reaches the pane after the call ran:
// keys, pointer, paste, text, Focus and Viewport.
[[nodiscard]] constexpr bool isHeldInputKind(uint8_t k) {
  return (k >= static_cast<uint8_t>(FrameKind::KeyInput) && k <= static_cast<uint8_t>(FrameKind::Focus)) ||
         k == static_cast<uint8_t>(FrameKind::Viewport);
}
[[nodiscard]] constexpr bool isDefinedKind(uint8_t k) {
  return isConnectionKind(k) || (k >= 32 && k <= 77 && ((kPaneKindMask >> (k - 32)) & 1) != 0);
}

enum class FrameDirection : uint8_t { HostToClient = 0, ClientToHost = 1, Either = 2 };

// The kinds a client may send, with the roles (bit 1 << role: 0 owner,
// 1 driver, 2 viewer, 3 agent) allowed to send each. A kind not listed is
// allowed to nobody.
struct KindRoles {
  uint8_t kind;
  uint8_t roleMask;
};
inline constexpr std::array<KindRoles, 23> kRoleTable{{
    {1, 15},  {3, 15},  {4, 15},  {5, 15},  {6, 15},  {9, 11},  {10, 15}, {11, 15},
    {13, 15}, {34, 15}, {36, 15}, {43, 15}, {65, 11}, {66, 11}, {67, 11}, {68, 11},
    {69, 11}, {70, 15}, {73, 3},  {74, 3},  {75, 15}, {76, 15}, {77, 3},
}};

// Whether a client of `role` may send frames of kind `k`.
[[nodiscard]] bool roleMaySend(uint8_t k, uint8_t role);

[[nodiscard]] FrameDirection frameDirection(uint8_t k);

// The encoded size of a frame: kind, LEB128 reference, LEB128 length, payload.
[[nodiscard]] uint64_t frameSize(uint32_t paneReference, uint64_t payloadLength);

// Appends one whole frame. Refuses (false, nothing appended) a payload over
// 65535 bytes or a reference on the wrong side of the level rule (0 exactly
// for kinds 1..17).
[[nodiscard]] bool writeFrame(std::vector<uint8_t>& out, uint8_t k, uint32_t paneReference,
                              const uint8_t* payload, uint64_t length);
// The same for kinds 1..17 only, with reference 0.
[[nodiscard]] bool writeConnectionFrame(std::vector<uint8_t>& out, uint8_t k, const uint8_t* payload,
                                        uint64_t length);

struct FrameHeader {
  uint8_t kind = 0;
  uint32_t paneReference = 0;
  uint64_t payloadLength = 0;
  uint64_t headerSize = 0;
};

enum class HeaderFault : uint8_t { None = 0, BadLength = 1, UndefinedKind = 2, BadReference = 3 };

enum class HeaderResult : uint8_t { Complete = 0, NeedMore = 1, Invalid = 2 };

// Reads a frame header from the first `available` bytes. Never reads past
// them and never looks at payload bytes. NeedMore consumes nothing and leaves
// `fault` alone.
[[nodiscard]] HeaderResult parseFrameHeader(const uint8_t* bytes, uint64_t available, FrameHeader& header,
                                            HeaderFault& fault);

struct DatagramFrame {
  uint8_t kind = 0;
  uint32_t paneReference = 0;
  const uint8_t* payload = nullptr;
  uint64_t payloadLength = 0;
  bool ok = false;
};

// A datagram must hold exactly one frame; a short or long one is BadReference.
[[nodiscard]] DatagramFrame parseDatagramFrame(const uint8_t* bytes, uint64_t size, HeaderFault& fault);

}  // namespace talvenrik
