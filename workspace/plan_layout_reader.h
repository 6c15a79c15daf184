#pragma once

#include <cstdint>

#include "core/byte_codec.h"
#include "workspace/layout_record.h"

namespace talvenrik {

// Nesting at which the reader gives up, whatever the input says.
inline constexpr int32_t kPlanLayoutDepthLimit = 65;

// Reads one tab layout of an encoded arrangement plan (pre-order: a leaf
// flag, then a leaf's SSH flag and three u32-length texts, or a split's axis
// byte, its ratio as double bits and two children) into `node`. Only shapes
// the tree: whether it is sound is the plan check's business. False leaves a
// partly filled tree. The caller passes depth 0.
[[nodiscard]] bool readPlanLayoutSpec(ByteReader& reader, LayoutSpec& node, int32_t depth);

}  // namespace talvenrik
