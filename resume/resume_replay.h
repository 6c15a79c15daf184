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
#include <string>
#include <utility>
#include <vector>

#include "core/budget_settings.h"
#include "protocol/greeting/greet.h"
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

// A pane the replay came to know through the session's callbacks.
struct ReplayOutputPane {
  ReplayPaneKey key;
  uint64_t value = 0;  // from the session's pane table when output came
  bool hasOutput = false;
  // The last batch taken for it: its two values and its flag.
  uint64_t batch[2] = {0, 0};
  uint8_t batchFlag = 0;
  uint64_t batchesTaken = 0;
};

// Where pane output goes while a replay runs, when a client installs one.
class ReplayOutputSink {
 public:
  virtual ~ReplayOutputSink() = default;
  // Whether it took the event.
  [[nodiscard]] virtual bool takeOutput(const PaneOutputEvent& event, const std::array<uint64_t, 4>& values) = 0;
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

  // A pane's output: 0 without a sink, else whether the sink took it.
  uint8_t onPaneOutput(const PaneOutputEvent& event, const std::array<uint64_t, 4>& values) override;
  // A pane's batch, through either interface: 1 without a sink (handled),
  // 0 for a pane the ready session does not number, else whether the
  // replay took it. The first batch applies the session's state update.
  uint8_t onPaneBatch(const ReplayPaneKey& pane, uint64_t first, uint64_t second) override;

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

  // Why the last replay returned false, as one line naming the pane or the
  // limit; the store's own refusal when the record did not read.
  std::string refusal;

  ReplayOutputSink* outputSink = nullptr;  // not owned
  std::vector<ReplayOutputPane> outputPanes;
  bool outputSeen = false;
  bool batchTaken = false;
  bool outputAccepted = false;
  bool firstBatchApplied = false;
  uint8_t phase = 0;
};

// hashRecordLists over the facts' two row-digest lists (empty without
// tables) and their section hashes: the digest naming the state restored.
[[nodiscard]] U128 factsListsDigest(const SnapshotBaseline& facts);

class ResumeReplay {
 public:
  // Reads the context's record again and replays it; false leaves the
  // context as it was.
  [[nodiscard]] static bool run(ResumeReplayHandler& context);
  // The context's pane of `key`, made when it has none.
  static ReplayOutputPane& findPane(ResumeReplayHandler& context, const ReplayPaneKey& key);
  // The panes the update retires are removed from the pane table.
  static void applyStateUpdate(ResumeReplayHandler& context, const SessionStateUpdate& update);
  // Takes a batch for a pane the context knows: its values are kept, the
  // output seen since the last batch is settled and `batchTaken` says so.
  static void applyPaneBatch(ResumeReplayHandler& context, const ReplayPaneKey& key, uint64_t first,
                             uint64_t second, uint8_t flag);
};

}  // namespace talvenrik
