#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// The kinds of objects a client can address.
enum class ObjectKind : uint8_t {
  Workspace = 0,
  Session = 1,
  Window = 2,
  Tab = 3,
  Pane = 4,
  Client = 5,
};

// An object named by its kind and number, written "tab:7". A live object's
// number is never 0.
struct ObjectIdentity {
  ObjectKind kind = ObjectKind::Workspace;
  uint64_t number = 0;

  bool operator==(const ObjectIdentity&) const = default;
};

// The identity a text names: a kind word exactly as written, ":", and a
// non-zero decimal u64 without sign, spaces or leading zeros.
[[nodiscard]] std::optional<ObjectIdentity> parseObjectIdentity(std::string_view text);

// Why a label is refused; 0 accepts it (an empty label clears one).
inline constexpr uint8_t kLabelTooLong = 1;
inline constexpr uint8_t kLabelControlCharacter = 2;
inline constexpr uint8_t kLabelReadsAsTarget = 3;
inline constexpr uint8_t kLabelIsHere = 4;
inline constexpr uint8_t kLabelRegistryFull = 5;
inline constexpr uint8_t kLabelPastCarriedTexts = 6;

inline constexpr std::size_t kLabelByteLimit = 64;
// Entries either registry holds at most.
inline constexpr std::size_t kRegistryEntryLimit = 4096;
// The bytes of text one host hands its successor at an upgrade: the names
// of its workspaces and tabs, its labels and tags and whatever records fit
// beside them. The host keeps the first four within it as they are stored,
// so that an upgrade always carries them.
inline constexpr std::size_t kCarriedTextBytes = 65536;

[[nodiscard]] uint8_t checkLabel(std::string_view text);
[[nodiscard]] std::string_view labelRefusalText(uint8_t code);

// Why tags are refused; 0 accepts them.
inline constexpr uint8_t kTagsTooMany = 1;
inline constexpr uint8_t kTagEmpty = 2;
inline constexpr uint8_t kTagTooLong = 3;
inline constexpr uint8_t kTagControlCharacter = 4;
inline constexpr uint8_t kTagRegistryFull = 5;
inline constexpr uint8_t kTagsPastCarriedTexts = 6;

[[nodiscard]] std::string_view tagRefusalText(uint8_t code);

struct LabelEntry {
  ObjectKind kind = ObjectKind::Workspace;
  uint64_t number = 0;
  std::string label;  // 1 to 64 bytes
};

// The labels people gave objects, at most one per object, in the order they
// were first given.
class LabelRegistry {
 public:
  // Sets, replaces or (with an empty text) clears the object's label; a
  // refusal code leaves the registry as it was.
  [[nodiscard]] uint8_t set(ObjectKind kind, uint64_t number, std::string_view text);
  // The object's label, empty when it has none; valid until the next change.
  [[nodiscard]] std::string_view find(ObjectKind kind, uint64_t number) const;

  std::vector<LabelEntry> entries;
};

struct TagEntry {
  ObjectKind kind = ObjectKind::Workspace;
  uint64_t number = 0;
  std::vector<std::string> tags;  // 1 to 16, distinct ignoring ASCII case
};

// The tags people gave objects, in the order the objects were first tagged.
class TagRegistry {
 public:
  // Replaces or (with no tags left after dropping repeats) clears the
  // object's tags; a refusal code leaves the registry as it was.
  [[nodiscard]] uint8_t set(ObjectKind kind, uint64_t number, std::span<const std::string> tags);
  // The object's tags, empty when it has none; valid until the next change.
  [[nodiscard]] std::span<const std::string> find(ObjectKind kind, uint64_t number) const;

  std::vector<TagEntry> entries;
};

// The daemon instances a workspace record or handover offer remembers, most
// recent first: at most 4, no zeros, no repeats.
inline constexpr std::size_t kDaemonInstanceLimit = 4;
void rememberDaemonInstance(std::vector<uint64_t>& list, uint64_t current);

}  // namespace talvenrik
