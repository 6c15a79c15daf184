#pragma once

// The answers to a Greet: Welcome (kind 2) for an admitted or consent-pending
// client, Farewell (kind 10, either direction) to end a connection, with the
// table of Farewell codes and their messages for people.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/greeting/greet.h"

namespace talvenrik {

struct GrantedSelection {
  uint8_t kind = 0;
  uint32_t session = 0;
  uint32_t workspace = 0;
  uint64_t daemonInstance = 0;
  std::string socketName;
  uint8_t endpointKind = 1;
  std::string hostName;
  uint64_t previousDaemonInstance = 0;

  [[nodiscard]] bool isValid() const;
};

struct ResumedPane {
  U128 paneIdentity;
  uint8_t outcome = 0;
  std::optional<uint64_t> clientItemPosition;
};

inline constexpr uint64_t kMaxRateSteps = 8;

struct Welcome {
  uint16_t protocol = kProtocolNumber;
  std::string version;
  BuildIdentity buildIdentity{};
  U128 hostIdentity;
  U128 attachmentIdentity;
  U128 resumeKey;
  uint8_t role = 0;
  GrantedSelection selection;
  bool admitted = true;
  uint32_t consentRequest = 0;
  uint32_t consentSession = 0;
  std::string principal;
  uint16_t callLimit = 32;
  uint32_t configLimit = 16777216;
  uint16_t rangeLimit = 64;
  std::vector<uint32_t> rateSteps;
  uint64_t greetTime = 0;
  std::optional<U128> previousHostIdentity;
  std::vector<ResumedPane> resumedPanes;
  std::array<uint32_t, 3> announcedLimits{32768, 16777216, 262144};
};

// Appends the Welcome payload, or nothing when the record breaks a rule or
// would pass 65535 bytes.
void encodeWelcome(std::vector<uint8_t>& out, const Welcome& welcome);

struct DecodedWelcome {
  Welcome welcome;
  bool ok = false;
};
// The client side's reader (the test client and the tests speak through it).
[[nodiscard]] DecodedWelcome decodeWelcome(std::span<const uint8_t> payload);

// The send-rate steps of a Welcome from the pacer's base and ceiling and the
// configured limit.
[[nodiscard]] std::vector<uint32_t> welcomeRateSteps(uint64_t base, uint64_t ceiling, uint64_t limit);

struct FarewellVersion {
  uint8_t marker = 1;  // in memory only; nonzero when the block is present
  uint16_t protocol = kProtocolNumber;
  std::string version;
  std::string hostName;
};

struct Farewell {
  uint8_t code = 0;
  std::string reason;
  std::optional<FarewellVersion> versionBlock;
};

inline constexpr uint8_t kMaxFarewellCode = 22;

enum class FarewellCode : uint8_t {
  Ended = 0,
  DifferentBuilds = 1,
  Malformed = 2,
  TooLarge = 3,
  UnsharedKind = 4,
  UnboundPane = 5,
  TransferRefused = 6,
  Moved = 7,
  ReconnectingElsewhere = 8,
  DeviceSleeps = 9,
  Handover = 10,
  TokenRequired = 11,
  TokenUnknown = 12,
  TokenExpired = 13,
  TokenRevoked = 14,
  NotPermitted = 15,
  SecondGreet = 16,
  ConsentRefused = 17,
  SshTarget = 18,
  TargetGone = 19,
  NoNewSession = 20,
  ReadsTooSlowly = 21,
  WaitedInVain = 22,
};

// The wire byte of a code.
[[nodiscard]] constexpr uint8_t codeOf(FarewellCode code) { return static_cast<uint8_t>(code); }
// The code most refusals of a broken frame carry.
inline constexpr uint8_t kMalformedFarewell = codeOf(FarewellCode::Malformed);

// The fixed message for people of a code; any other code gets the first.
[[nodiscard]] std::string_view farewellMessage(uint8_t code);

// Appends the Farewell payload, or nothing when the record breaks a rule or
// would pass 65535 bytes.
void encodeFarewell(std::vector<uint8_t>& out, const Farewell& farewell);

struct DecodedFarewell {
  Farewell farewell;
  bool ok = false;
};
// Reads a Farewell whole; the host counts one that does not decode as code 2.
[[nodiscard]] DecodedFarewell decodeFarewell(std::span<const uint8_t> payload);

// A Greet as a kind-1 frame; when it cannot be encoded, a code-2 Farewell
// "the complete Greet cannot be encoded" with `versionBlock` instead. False
// when the Greet was refused (whether or not the Farewell fit).
[[nodiscard]] bool writeGreetFrame(std::vector<uint8_t>& out, const Greet& greet,
                                   const FarewellVersion& versionBlock);

}  // namespace talvenrik
