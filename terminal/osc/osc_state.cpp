/*
 * Manages the stored OSC state: it frees and resets clipboard transfers, checks status records and
 * appends them to their list. A record's texts are checked through views, so nothing is copied.
 */
#include "terminal/osc/osc_state.h"

#include <cstdlib>
#include <new>

#include "terminal/osc/osc_validators.h"

namespace talvenrik {

ClipboardTransfer::~ClipboardTransfer() { releaseTransfer(); }

void ClipboardTransfer::releaseTransfer() noexcept {
  // free accepts null, so releasing twice is harmless once the pointer is cleared.
  std::free(buffer);
  buffer = nullptr;
  length = 0;
}

void ClipboardWriteTransfer::dropEntries() noexcept {
  for (ClipboardWriteEntry& entry : entries) entry = ClipboardWriteEntry{};
  entryCount = 0;
}

void ClipboardWriteTransfer::clear() noexcept {
  dropEntries();
  inProgress = failed = selection = idLength = currentTypeLength = paddingSeen = carryCount = 0;
  decodedTotal = 0;
  aliasesLength = 0;
}

namespace {
// A non-zero size includes the terminating NUL, which the view leaves out.
std::string_view textOf(const TextBuffer& b) { return b.size > 0 ? std::string_view(b.data, b.size - 1) : std::string_view(); }
}  // namespace

bool StatusRecordView::isValid() const noexcept {
  if (!id.empty() && !isValidSlashName(id.size(), id.data())) return false;
  if (app.size() > 32 || !isNameText(app.size(), app.data())) return false;
  if (state < 1 || state > 5 || reason > 3) return false;
  if (progress < -1 || progress > 100) return false;
  // Only a blocked record may give a reason, and only a working or blocked one a progress: done
  // with progress 40 is invalid.
  if (state != 4) {
    if (reason != 0) return false;
    if (progress != -1 && state != 2) return false;
  }
  return title.size() <= 192 && message.size() <= 2048 && isValidUtf8Text(title.size(), title.data()) &&
         isValidUtf8Text(message.size(), message.data());
}

StatusRecordView StatusRecord::view() const noexcept {
  return StatusRecordView{textOf(id), textOf(app), textOf(title), textOf(message), state, reason, progress};
}

int32_t StatusList::append(StatusRecord&& record) {
  // Both failures return before the move, so the caller's record is still intact.
  if (count >= kStatusListLimit) return kFull;
  if (!records) {
    records.reset(new (std::nothrow) StatusRecord[kStatusListLimit]);
    if (!records) return kNoMemory;
  }
  records[count++] = std::move(record);
  return kAppended;
}

}  // namespace talvenrik
