/*
 * Rebuilds a layout tree by recursion in pre-order, reading a split's first child whole before its
 * second.
 */
#include "workspace/plan_layout_reader.h"

#include <bit>

namespace talvenrik {

bool readPlanLayoutSpec(ByteReader& reader, LayoutSpec& node, int32_t depth) {
  // Depths 0 to 64 are read. A refusal here leaves reader.ok as it was, so only the return value
  // tells of it.
  if (depth >= kPlanLayoutDepthLimit) return false;
  if (!reader.ok || reader.remaining() == 0) {
    reader.ok = false;
    node.isLeaf = 0;
    return false;
  }
  node.isLeaf = reader.readU8() != 0 ? 1 : 0;
  if (node.isLeaf != 0) {
    node.hasSshDestination = reader.readU8();
    node.sshDestination = reader.readString32();
    node.title = reader.readString32();
    node.workingDirectory = reader.readString32();
    node.children.clear();
    return reader.ok;
  }
  node.axis = reader.readU8() != 0 ? 1 : 0;
  node.ratio = std::bit_cast<double>(reader.readU64());
  if (!reader.ok) return false;
  node.children.resize(2);
  if (!readPlanLayoutSpec(reader, node.children[0], depth + 1)) return false;
  return readPlanLayoutSpec(reader, node.children[1], depth + 1);
}

}  // namespace talvenrik
