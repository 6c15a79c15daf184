// Pinning and overriding a pane's size over its viewer set.

#include <gtest/gtest.h>

#include <string>

#include "daemon/daemon.h"
#include "daemon/calls/pane_geometry.h"

namespace talvenrik {
namespace {

// Checks how pinning and overriding a pane's size answer a call and what they leave in its viewer
// set. The first two tests call the geometry functions directly on a local viewer set. The last
// two go through the daemon, which adds the scope check, the pane lookup and the mark for a new
// frame. Each call gets parsed JSON parameters and fills a reply, which is flattened to one string
// for comparison.
JsonRpcRequest request(std::string_view params) {
  JsonRpcRequest made;
  std::optional<JsonValue> parsed = parseJson(params);
  EXPECT_TRUE(parsed.has_value()) << params;
  if (parsed) made.params = std::move(*parsed);
  made.id = JsonValue{.kind = JsonKind::Number, .number = 4};
  made.hasId = true;
  return made;
}

// A result comes back as its JSON text, an error as its code, a space and its message. The result
// is looked for first, and a reply with neither would dereference null, so call this only on an
// answered reply.
std::string answer(const JsonValue& reply) {
  if (const JsonValue* result = reply.find("result")) return result->toJson();
  const JsonValue* error = reply.find("error");
  return std::to_string(static_cast<int>(error->find("code")->number)) + " " + error->getString("message", "");
}

constexpr U128 kPinner{5, 6};

TEST(PaneGeometry, APinHoldsReplacesAndLifts) {
  PaneViewerSet viewers;
  viewers.update(U128{9, 9}, false, 1);
  const std::string bothOrNeither = "-32602 rows and columns are both given, each from 1 to 1000, or neither";
  struct Case {
    std::string params;
    std::string answer;
    bool pinned;
    uint32_t size;
  };
  // The rows run in order on one viewer set, so each expects what the earlier ones left. The five
  // refused calls must leave the 40 by 120 pin in force, and the last row lifts the pin while
  // fixedSize keeps its 1000 by 1000.
  const Case cases[] = {
      {R"({"pane":1,"rows":30,"columns":100})", R"({"pinned":true})", true, packSize(30, 100)},
      {R"({"pane":1,"rows":40,"columns":120})", R"({"pinned":true})", true, packSize(40, 120)},
      {R"({"pane":1,"rows":50})", bothOrNeither, true, packSize(40, 120)},
      {R"({"pane":1,"rows":0,"columns":10})", bothOrNeither, true, packSize(40, 120)},
      {R"({"pane":1,"rows":10.5,"columns":10})", bothOrNeither, true, packSize(40, 120)},
      {R"({"pane":1,"rows":1001,"columns":10})", bothOrNeither, true, packSize(40, 120)},
      {R"({"pane":1,"rows":"10","columns":10})", bothOrNeither, true, packSize(40, 120)},
      {R"({"pane":1,"rows":1000,"columns":1000})", R"({"pinned":true})", true, packSize(1000, 1000)},
      {R"({"pane":1})", R"({"pinned":false})", false, packSize(1000, 1000)},
  };
  for (const Case& c : cases) {
    JsonValue reply;
    (void)pinGeometry(reply, &viewers, GeometryCaller{kPinner, true}, request(c.params));
    EXPECT_EQ(answer(reply), c.answer) << c.params;
    EXPECT_EQ(viewers.hasFixedSize, c.pinned) << c.params;
    EXPECT_EQ(viewers.fixedSize, c.size) << c.params;
  }
  // Lifting the pin clears hasFixedSize but leaves the owner recorded.
  EXPECT_EQ(viewers.fixedOwner, kPinner);
  EXPECT_EQ(viewers.fixedOwnerKnown, 1u);

  JsonValue reply;
  // These parameters are valid, so the error can only come from the null viewer set.
  EXPECT_FALSE(pinGeometry(reply, nullptr, GeometryCaller{}, request(R"({"pane":1})")));
  EXPECT_EQ(answer(reply), "-32003 no pane is bound to that handle");
}

TEST(PaneGeometry, TheLatestOverrideWinsAndAPinHidesIt) {
  PaneViewerSet viewers;
  JsonValue reply;
  (void)overrideGeometry(reply, &viewers, U128{1, 0}, request(R"({"pane":1,"rows":20,"columns":70})"), 10);
  EXPECT_EQ(answer(reply), R"({"rows":20,"columns":70})");
  (void)overrideGeometry(reply, &viewers, U128{2, 0}, request(R"({"pane":1,"rows":25,"columns":90})"), 20);
  EXPECT_EQ(answer(reply), R"({"rows":25,"columns":90})");
  EXPECT_EQ(viewers.explicitOwner, (U128{2, 0}));
  // Each overriding identity has its own entry. The count is asserted because the next line
  // indexes the second one.
  ASSERT_EQ(viewers.viewers.size(), 2u);
  EXPECT_TRUE(viewers.viewers[1].passive);
  std::optional<ChosenSize> chosen = viewers.chooseSize(100);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->size, packSize(25, 90));

  for (const std::string_view params : {R"({"pane":1,"rows":25})", R"({"pane":1,"rows":0,"columns":5})"}) {
    (void)overrideGeometry(reply, &viewers, U128{3, 0}, request(params), 30);
    // The reply still held a result from the call before, so the error shows here only if the call
    // replaced it.
    EXPECT_EQ(answer(reply), "-32602 rows and columns are each from 1 to 1000") << params;
  }
  EXPECT_EQ(viewers.explicitSize, packSize(25, 90));

  (void)pinGeometry(reply, &viewers, GeometryCaller{}, request(R"({"pane":1,"rows":30,"columns":100})"));
  // Sizes are chosen at 100 and again at 200; a zero interval keeps their spacing from deciding
  // the outcome.
  viewers.minimumInterval = 0;
  chosen = viewers.chooseSize(200);
  ASSERT_TRUE(chosen.has_value());
  // The 25 by 90 override is still stored, yet the pin decides.
  EXPECT_EQ(chosen->size, packSize(30, 100));
  EXPECT_EQ(viewers.fixedOwnerKnown, 0u);
}

TEST(PaneGeometry, AnOverrideNeedsTheDriveScope) {
  Daemon daemon;
  Session session;
  Client client;
  client.clientId = 3;
  client.isLocal = 1;
  client.peerExecutablePath = "/usr/bin/agent";
  JsonValue reply;
  (void)daemon.overridePaneGeometry(reply, client, session, request(R"({"pane":1,"rows":20,"columns":70})"));
  // The session has no pane either, so this answer shows that the scope is checked before the pane
  // is looked up.
  EXPECT_EQ(answer(reply), "-32002 setting a pane's size needs the Drive scope");
  daemon.tokenState.requireToken = false;
  (void)daemon.overridePaneGeometry(reply, client, session, request(R"({"pane":1,"rows":20,"columns":70})"));
  EXPECT_EQ(answer(reply), "-32003 no pane is bound to that handle");
}

TEST(PaneGeometry, APinOfAPublishedPaneIsPublishedSoon) {
  Daemon daemon;
  Session session;
  session.paneState = std::make_unique<PaneState>();
  Client client;
  JsonValue reply;
  (void)daemon.pinPaneGeometry(reply, client, session, request(R"({"pane":1,"rows":30,"columns":100})"));
  EXPECT_EQ(answer(reply), R"({"pinned":true})");
  EXPECT_EQ(session.paneState->viewers.fixedSize, packSize(30, 100));
  EXPECT_EQ(session.paneState->viewers.fixedOwnerKnown, 0u);
  EXPECT_EQ(session.frameDue, 1);
}

}  // namespace
}  // namespace talvenrik
