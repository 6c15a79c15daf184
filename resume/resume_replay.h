#pragma once

// A stored resume record brought back into live terminals: one fresh
// terminal per pane whose snapshot is intact, every allocation weighed
// against the limits before it is made, and the outcome (pane table,
// registry of restored panes, range table) installed only when the whole
// replay succeeded.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/budget_settings.h"
#include "protocol/greet.h"
#include "resume/record_file_store.h"
#include "resume/replay_registry.h"
#include "resume/resume_session.h"

namespace talvenrik {

// A client item queued for a recorded pane, with its two delivery marks.
struct ReplayClientItem {
  QueuedClientItem item;
  bool delivered[2] = {false, false};
};

struct ReplayPaneEntry {
  U128 stateDigest;  // of what restoring the pane's snapshot produced
  bool stateDigestPresent = false;
  U128 paneIdentity;
  uint64_t clientMark = 0;
  std::vector<ReplayClientItem> items;
  std::optional<uint8_t> paneMode;
  bool removed = false;
};

// The replay context. A client session built on it reports its pane events
// here and refers to the registry.
class ResumeReplayHandler : public PaneEventListener, public PaneBatchListener, public PaneCheckListener {
 public:
  ResumeReplayHandler(Greet greet, const BudgetSettings& budget, RecordFileStore* recordStore)
      : limits(budget), greetTemplate(std::move(greet)), store(recordStore) {}
  ~ResumeReplayHandler() override;
  ResumeReplayHandler(const ResumeReplayHandler&) = delete;
  ResumeReplayHandler& operator=(const ResumeReplayHandler&) = delete;

  // Makes `session` the current one, pointing it at this context.
  void attachSession(std::unique_ptr<ResumeSession> session);

  BudgetSettings limits;
  Greet greetTemplate;
  ReplayRegistry registry;
  std::unique_ptr<ResumeSession> currentSession;
  std::unique_ptr<ResumeSession> previousSession;
  uint8_t linkState = 0;
  // The record's identities 1, 3 and 4; the second is the Greet's.
  std::array<U128, 3> recordIdentities{};
  bool loaded = false;
  std::vector<ReplayPaneEntry> paneTable;
  RecordFileStore* store = nullptr;  // not owned
  std::array<uint8_t, 32> reserved{};
  std::vector<ResumePaneValue> stateValues;
};

// hashRecordLists over the facts' two row-digest lists (empty without
// tables) and their section hashes: the digest naming the state restored.
[[nodiscard]] U128 factsListsDigest(const SnapshotBaseline& facts);

class ResumeReplay {
 public:
  // Reads the context's record again and replays it; false leaves the
  // context as it was.
  [[nodiscard]] static bool run(ResumeReplayHandler& context);
};

}  // namespace talvenrik
