#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenrik {

// Repairs `text` in place so that it can be recorded and published: each
// ill-formed part becomes U+FFFD, control characters stay. A text that is
// already well-formed UTF-8 is left untouched, without a copy.
void sanitizeRecordText(std::string& text);

// A repaired copy of `bytes` of at most `limit` bytes, cut only between
// characters. The cut applies after the repair, since one bad byte grows into
// three.
[[nodiscard]] std::string boundedRecordText(std::string_view bytes, size_t limit);

}  // namespace talvenrik
