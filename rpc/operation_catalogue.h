#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace talvenrik {

// Scope bits of tokens and operations.
inline constexpr uint8_t kScopeObserve = 0x01;
inline constexpr uint8_t kScopeDrive = 0x02;
inline constexpr uint8_t kScopeControl = 0x04;
inline constexpr uint8_t kScopeRegion = 0x08;
inline constexpr uint8_t kScopeNew = 0x10;
inline constexpr uint8_t kScopeFile = 0x20;
inline constexpr uint8_t kScopeManage = 0x40;
using ScopeMask = uint8_t;

// What a call is addressed to.
enum class OperationTarget : uint8_t { Pane = 0, Host = 1, Connection = 2 };

// One operation, named on every surface that reaches it. Texts are views of
// constant text; an empty one means the surface does not reach it.
struct Operation {
  std::string_view name{};
  std::string_view description{};
  std::string_view paramsSchema{};
  std::string_view resultSchema{};
  // {"params":…,"result":…} that both schemas accept.
  std::string_view example{};
  uint64_t surfaceKind = 0;
  std::string_view appMethod{};
  uint64_t appGroup = 0;
  std::string_view commandLineVerb{};
  std::string_view mcpTool{};
  std::string_view hostMethod{};
  // Byte 0 roles allowed (bit per role), byte 1 scopes required, byte 2 the
  // target, byte 3 local-only.
  uint64_t flags = 0;

  [[nodiscard]] constexpr uint8_t rolesAllowed() const { return static_cast<uint8_t>(flags); }
  [[nodiscard]] constexpr ScopeMask scopesRequired() const { return static_cast<uint8_t>(flags >> 8); }
  [[nodiscard]] constexpr OperationTarget target() const {
    return static_cast<OperationTarget>(static_cast<uint8_t>(flags >> 16));
  }
  [[nodiscard]] constexpr bool localOnly() const { return static_cast<uint8_t>(flags >> 24) == 1; }
};

inline constexpr std::size_t kOperationCount = 99;

// Every operation in its fixed order, the order host.methods lists them in.
// Records live for the whole process.
[[nodiscard]] std::span<const Operation, kOperationCount> operationCatalogue() noexcept;

// The record whose host method is exactly `method`, or null; rows without a
// host method are never found.
[[nodiscard]] const Operation* findOperation(std::string_view method) noexcept;

// "pane", "host" or "connection".
[[nodiscard]] std::string_view operationTargetWord(OperationTarget target) noexcept;

}  // namespace talvenrik
