/*
 * Turns the params of a share call into a plan, checking everything before filling it in. The
 * arrangement text is decoded and read through a reader that tracks its own failures, the session
 * list is checked for range and repeats, and a trial build counts the panes the layouts make.
 * Results stay in locals until the last check passes, so an early return hands back a plan still
 * marked not valid.
 */
#include "rpc/share_plan.h"

#include <algorithm>
#include <cmath>

#include "core/base64.h"
#include "core/byte_codec.h"
#include "workspace/arrangement.h"
#include "workspace/plan_layout_reader.h"

namespace talvenrik {

namespace {

// An integral JSON number within 0..4294967295 (`least` and up).
bool wholeU32(const JsonValue& value, double least, uint32_t& out) {
  if (value.kind != JsonKind::Number) return false;
  const double number = value.number;
  // The negated range test also refuses NaN, which fails both comparisons. It has to pass before
  // the cast below, since converting a double outside the range of uint32_t is undefined.
  if (!(number >= least && number <= 4294967295.0) || std::floor(number) != number) return false;
  out = static_cast<uint32_t>(number);
  return true;
}

// A count read from the record may not promise more than the bytes left.
bool readCount(ByteReader& reader, uint32_t& count) {
  count = reader.readU32();
  return reader.ok && count <= reader.remaining();
}

bool readShareWindow(ByteReader& reader, PlanWindow& window) {
  const uint32_t activeTab = reader.readU32();
  const uint32_t zoomedPane = reader.readU32();
  uint32_t tabCount = 0;
  if (!readCount(reader, tabCount)) return false;
  window.activeTab = static_cast<int32_t>(std::min<uint32_t>(activeTab, INT32_MAX));
  // The record counts the zoomed pane from 1 and keeps 0 for none, so 0 becomes -1 and 3 becomes
  // leaf 2. Clamping to INT32_MAX keeps a large value from turning negative in the cast.
  window.zoomedLeaf = zoomedPane == 0 ? -1 : static_cast<int32_t>(std::min<uint32_t>(zoomedPane - 1, INT32_MAX));
  for (uint32_t t = 0; t < tabCount; ++t) {
    PlanTab tab;
    tab.name = reader.readString32();
    tab.focusedLeaf = static_cast<int32_t>(std::min<uint32_t>(reader.readU32(), INT32_MAX));
    if (!reader.ok || !readPlanLayoutSpec(reader, tab.layout, 0)) return false;
    window.tabs.push_back(std::move(tab));
  }
  return reader.ok;
}

void countSharedPane(void* context, uint32_t /*pane*/, const PaneLeafData& /*leaf*/) {
  ++*static_cast<std::size_t*>(context);
}

}  // namespace

SharePlan parseSharePlan(const JsonValue& params) {
  SharePlan plan;
  uint32_t workspace = 0;
  if (const JsonValue* given = params.find("workspace"); given != nullptr && given->kind == JsonKind::Number) {
    if (!wholeU32(*given, 0, workspace)) return plan;
  }

  const JsonValue* text = params.find("arrangement");
  // A missing or non-string arrangement becomes an empty view, so one test below refuses it
  // together with empty and overlong text.
  const std::string_view encoded =
      text != nullptr && text->kind == JsonKind::String ? std::string_view(text->string) : std::string_view{};
  if (encoded.empty() || encoded.size() > kShareArrangementLimit) return plan;
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text has
  // room for the result.
  std::vector<uint8_t> record(encoded.size());
  const int32_t decoded = base64Decode(encoded.size(), encoded.data(), record.data(), record.size());
  // Refusing a zero length here also keeps the read of record[0] below within bounds.
  if (decoded <= 0) return plan;
  record.resize(static_cast<std::size_t>(decoded));
  if (record[0] != kSharePlanVersion) return plan;

  ByteReader reader{std::span<const uint8_t>(record)};
  (void)reader.readU8();
  std::string name = reader.readString32();
  const uint32_t activeWindow = reader.readU32();
  uint32_t windowCount = 0;
  if (!readCount(reader, windowCount)) return plan;
  std::vector<PlanWindow> windows;
  for (uint32_t w = 0; w < windowCount; ++w) {
    PlanWindow window;
    if (!readShareWindow(reader, window)) return plan;
    windows.push_back(std::move(window));
  }
  // Bytes left over after the last window spoil the record, just as a short read does.
  if (!reader.ok || reader.remaining() != 0 || windows.size() != 1) return plan;

  const JsonValue* listed = params.find("sessions");
  if (listed == nullptr || listed->kind != JsonKind::Array || listed->elements.empty() ||
      listed->elements.size() > kShareSessionLimit) {
    return plan;
  }
  std::vector<uint32_t> sessions;
  for (const JsonValue& element : listed->elements) {
    uint32_t session = 0;
    if (!wholeU32(element, 1, session) || std::find(sessions.begin(), sessions.end(), session) != sessions.end()) {
      return plan;
    }
    sessions.push_back(session);
  }

  // Built once into a scratch arrangement of its own: the plan must make
  // exactly one pane per listed session.
  {
    Arrangement scratch;
    if (!scratch.makeWindow()) return plan;
    scratch.activeWindow = scratch.windows[0].windowID;
    ArrangementPlan trial{.windows = windows, .activeWindow = static_cast<int32_t>(std::min<uint32_t>(activeWindow, INT32_MAX))};
    std::size_t panes = 0;
    // The counts must be equal: a window that makes three panes with two sessions listed is
    // refused.
    if (!scratch.build(trial, countSharedPane, &panes, kBuildFresh) || panes != sessions.size()) return plan;
  }

  plan.name = std::move(name);
  plan.windows = std::move(windows);
  plan.activeWindow = activeWindow;
  plan.sessions = std::move(sessions);
  plan.workspace = workspace;
  plan.valid = true;
  return plan;
}

}  // namespace talvenrik
