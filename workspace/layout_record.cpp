#include "workspace/layout_record.h"

#include <cmath>

namespace talvenrik {

int32_t LayoutSpec::countLeaves(int32_t depth) const {
  if (depth >= kLayoutSpecDepthLimit) return 0;
  if (isLeaf != 0) return children.empty() ? 1 : 0;
  if (children.size() != 2 || !std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) return 0;
  const int32_t first = children[0].countLeaves(depth + 1);
  const int32_t second = first == 0 ? 0 : children[1].countLeaves(depth + 1);
  if (second == 0 || first + second > kLayoutSpecLeafLimit) return 0;
  return first + second;
}

}  // namespace talvenrik
