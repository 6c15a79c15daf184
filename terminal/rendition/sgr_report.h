#pragma once

#include "terminal/osc/reply_buffer.h"
#include "terminal/screen/cell.h"

namespace talvenrik {

// Appends the SGR parameters that recreate the pen's rendition and colours,
// starting with "0" and without the final "m". The underline colour is not
// part of it. A report past the buffer's room leaves its overflow flag set.
void writeSgrReport(const Cell& pen, ReplyBuffer& reply) noexcept;

}  // namespace talvenrik
