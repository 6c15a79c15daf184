#pragma once

// The workspace structure record: a workspace's description (windows, tabs,
// every layout node with its cells, each pane with its identity, numbers,
// labels, tags and clients) as compact bytes, and the strict reader that
// takes a layout tree back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "workspace/workspace_description.h"

namespace talvenrik {

inline constexpr std::size_t kStructureRecordLimit = 935961;
inline constexpr int32_t kStructureDepthLimit = 65;
inline constexpr std::size_t kStructureClientLimit = 256;
inline constexpr std::size_t kStructurePaneLimit = 64;

// The published structure record of one workspace. The revision only grows;
// a record with no bytes says the workspace has no current structure. The
// body carries a zero revision field; the copy its readers share carries the
// revision in its first eight bytes and is otherwise the body.
struct StructureRecordSlot {
  uint64_t revision = 0;
  std::vector<uint8_t> body;
  std::shared_ptr<const std::vector<uint8_t>> published;
};

// A varint byte count and the text cut to at most `limit` bytes, never
// inside a UTF-8 sequence (only lead and continuation bytes are looked at).
void writeRecordString(std::vector<uint8_t>& bytes, std::string_view text, std::size_t limit);
// A varint count and each tag as one length byte and at most 64 bytes;
// false, with nothing written, for more than 16 tags.
[[nodiscard]] bool writeRecordTags(std::vector<uint8_t>& bytes, std::span<const std::string> tags);
// Appends a layout node and, for each leaf, the pane at `cursor`
// (advancing it); leaves carry the three metadata texts when asked. False
// when anything cannot be said; the caller discards the bytes then.
[[nodiscard]] bool encodeStructureNode(std::vector<uint8_t>& bytes, const LayoutNodeDescription& node,
                                       std::span<const PaneDescription> panes, std::size_t& cursor, int32_t depth,
                                       bool withMetadata);
// 1 for a node without children, else the sum over its children.
[[nodiscard]] std::size_t countDescriptionLeaves(const LayoutNodeDescription& node);
// The whole record of one workspace, its revision field zero; false when
// the structure breaks a limit of the format (the bytes are then not to be
// used).
[[nodiscard]] bool encodeStructureRecord(std::vector<uint8_t>& bytes, const WorkspaceDescription& workspace);

// Reads a node written by encodeStructureNode, appending a pane per leaf.
// The caller starts at depth 0 with `remainingLeaves` the declared pane
// count, and requires the reader still ok and the counter at 0 afterwards.
[[nodiscard]] LayoutNodeDescription readStructureNode(ByteReader& reader, std::vector<PaneDescription>& panes,
                                                      int32_t depth, uint64_t& remainingLeaves, bool withMetadata);

// Reads a published record whole, as the daemon writes it: every field
// within its bound, each tab's tree using up exactly its declared panes, at
// most 64 panes in all, nothing after the last window, and the revision and
// workspace number those given. A record past kStructureRecordLimit is
// refused unread.
[[nodiscard]] bool checkPublishedStructureRecord(std::span<const uint8_t> bytes, uint32_t workspaceID,
                                                 uint64_t revision);

}  // namespace talvenrik
