/*
 * Holds the operation catalogue to a second, hand-written copy of its rows and to the rules that
 * link a row's fields. The first test walks both tables in step, so order matters as much as
 * content. The next ones derive the other names of an operation from its main name and look host
 * methods up by name. The last parses the schemas and the example stored as text in each row,
 * checks the schemas' vocabulary and runs the example through validateParams. A new operation
 * therefore needs a row here, at the same position, and may change the totals checked along the
 * way.
 */
#include "rpc/operation_catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "rpc/call_authorization.h"

namespace talvenrik {
namespace {

// What one catalogue row must hold, in plain numbers instead of the catalogue's own constants, so
// that a changed constant shows up as a mismatch.
struct ExpectedRow {
  std::string_view name;
  // 2 in the rows that have an app group, and 1, 4 or 5 in the others.
  uint64_t surfaceKind;
  uint64_t appGroup;
  // A bit mask. It is zero exactly in the rows that are not host methods.
  uint8_t roles;
  // A bit mask too, though each row here names a single bit.
  uint8_t scope;
  uint8_t target;
  uint8_t localOnly;
  // A flag is enough, because a host method is always called by the operation's own name;
  // otherwise the catalogue's field must be empty.
  bool hostMethod;
  // Empty when the operation has no command-line verb.
  std::string_view verb;
};

// The catalogue as the clients of every surface rely on it, row by row.
constexpr ExpectedRow kExpectedRows[] = {
    {"ping", 2, 1, 0x00, 0x01, 0, 0, false, ""},
    {"initialize", 2, 1, 0x00, 0x01, 0, 0, false, ""},
    {"list", 2, 2, 0x00, 0x01, 0, 0, false, ""},
    {"describe", 2, 3, 0x00, 0x01, 0, 0, false, ""},
    {"ls", 2, 4, 0x00, 0x01, 0, 0, false, ""},
    {"focus", 2, 4, 0x00, 0x01, 0, 0, false, ""},
    {"send-text", 2, 5, 0x00, 0x01, 0, 0, false, ""},
    {"get-text", 2, 6, 0x00, 0x01, 0, 0, false, ""},
    {"new-window", 2, 7, 0x00, 0x01, 0, 0, false, ""},
    {"new-tab", 2, 7, 0x00, 0x01, 0, 0, false, ""},
    {"split", 2, 8, 0x00, 0x01, 0, 0, false, ""},
    {"set-title", 2, 4, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.new", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.screen", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.changes", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.run", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.send", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.interrupt", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.resize", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.wait", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.wait_idle", 4, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.read_last", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.list", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.kill", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"terminal.screenshot", 5, 0, 0x00, 0x01, 0, 0, false, ""},
    {"tvk.ls", 5, 0, 0x00, 0x01, 0, 0, false, "ls"},
    {"tvk.new", 5, 0, 0x00, 0x01, 0, 0, false, "new"},
    {"tvk.run", 5, 0, 0x00, 0x01, 0, 0, false, "run"},
    {"tvk.send", 5, 0, 0x00, 0x01, 0, 0, false, "send"},
    {"tvk.read", 5, 0, 0x00, 0x01, 0, 0, false, "read"},
    {"pane.search", 5, 0, 0x0F, 0x01, 0, 0, true, "search"},
    {"file.read", 5, 0, 0x0F, 0x20, 0, 0, true, ""},
    {"paste.push", 5, 0, 0x0B, 0x02, 0, 0, true, ""},
    {"pane.capture", 5, 0, 0x0F, 0x08, 0, 0, true, ""},
    {"pane.pinGeometry", 5, 0, 0x0B, 0x02, 0, 0, true, ""},
    {"client.clipboardServing", 5, 0, 0x0F, 0x01, 2, 0, true, ""},
    {"events.subscribe", 5, 0, 0x0F, 0x04, 2, 0, true, ""},
    {"host.refresh", 5, 0, 0x07, 0x01, 1, 0, true, ""},
    {"host.describe", 5, 0, 0x0F, 0x04, 1, 0, true, ""},
    {"host.methods", 5, 0, 0x0F, 0x04, 1, 0, true, ""},
    {"host.management.list", 5, 0, 0x0F, 0x40, 1, 0, true, ""},
    {"host.client.disconnect", 5, 0, 0x0F, 0x40, 1, 0, true, ""},
    {"host.grant.revoke", 5, 0, 0x0F, 0x40, 1, 0, true, ""},
    {"host.token.issue", 5, 0, 0x0F, 0x40, 1, 0, true, ""},
    {"host.token.revoke", 5, 0, 0x0F, 0x40, 1, 0, true, ""},
    {"pane.clear", 5, 0, 0x0B, 0x02, 0, 0, true, ""},
    {"pane.reclaim", 1, 0, 0x07, 0x01, 0, 1, true, ""},
    {"pane.overrideGeometry", 5, 0, 0x0B, 0x02, 0, 0, true, ""},
    {"session.terminate", 5, 0, 0x0F, 0x04, 1, 0, true, ""},
    {"host.session.terminate", 1, 0, 0x07, 0x40, 1, 0, true, ""},
    {"host.sessions.subscribe", 5, 0, 0x0F, 0x04, 1, 0, true, ""},
    {"host.sessions.unsubscribe", 5, 0, 0x0F, 0x04, 1, 0, true, ""},
    {"client.label", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"label.set", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"tags.set", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"workspace.share", 1, 0, 0x03, 0x02, 1, 0, true, ""},
    {"workspace.rename", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"tab.rename", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"tab.move", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.moveToTab", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"tab.moveToPane", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.moveToNewTab", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.extractTab", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.extractWindow", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"tab.extractWindow", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.move", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.swap", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"window.activate", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"tab.activate", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.focus", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"window.moveFocus", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.zoom", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"window.close", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"tab.balance", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"pane.adjustRatio", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"divider.setRatio", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"workspace.addWindow", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"workspace.addTab", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"workspace.split", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"workspace.closeTab", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"workspace.closePane", 5, 0, 0x0B, 0x02, 1, 0, true, ""},
    {"consent.respond", 1, 0, 0x07, 0x01, 1, 0, true, ""},
    {"consent.revoke", 1, 0, 0x07, 0x01, 1, 0, true, ""},
    {"tvk.split", 5, 0, 0x00, 0x01, 0, 0, false, "split"},
    {"tvk.kill", 5, 0, 0x00, 0x01, 0, 0, false, "kill"},
    {"tvk.label", 5, 0, 0x00, 0x01, 0, 0, false, "label"},
    {"tvk.tag", 5, 0, 0x00, 0x01, 0, 0, false, "tag"},
    {"tvk.tree", 5, 0, 0x00, 0x01, 0, 0, false, "tree"},
    {"tvk.status", 5, 0, 0x00, 0x01, 0, 0, false, "status"},
    {"tvk.wait", 5, 0, 0x00, 0x01, 0, 0, false, "wait"},
    {"tvk.events", 5, 0, 0x00, 0x01, 0, 0, false, "events"},
    {"tvk.api.list", 5, 0, 0x00, 0x01, 0, 0, false, "api list"},
    {"tvk.api.describe", 5, 0, 0x00, 0x01, 0, 0, false, "api describe"},
    {"tvk.api.call", 5, 0, 0x00, 0x01, 0, 0, false, "api call"},
    {"tvk.api.validate", 5, 0, 0x00, 0x01, 0, 0, false, "api validate"},
    {"agent.mcp", 4, 0, 0x00, 0x01, 0, 0, false, "mcp"},
    {"agent.completions", 1, 0, 0x00, 0x01, 0, 0, false, "completions"},
    {"agent.selftest", 1, 0, 0x00, 0x01, 0, 0, false, "selftest"},
    {"agent.imagetest", 1, 0, 0x00, 0x01, 0, 0, false, "imagetest"},
};
// Adding an operation without its row here stops the build, before the loop below could index past
// this table.
static_assert(std::size(kExpectedRows) == kOperationCount);

TEST(OperationCatalogue, RowsStandInOrderWithTheirFlagsAndSurfaces) {
  const auto rows = operationCatalogue();
  int hostMethods = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Operation& row = rows[i];
    const ExpectedRow& want = kExpectedRows[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(row.name, want.name);
    EXPECT_EQ(row.surfaceKind, want.surfaceKind);
    EXPECT_EQ(row.appGroup, want.appGroup);
    EXPECT_EQ(row.rolesAllowed(), want.roles);
    EXPECT_EQ(row.scopesRequired(), want.scope);
    EXPECT_EQ(static_cast<uint8_t>(row.target()), want.target);
    EXPECT_EQ(row.localOnly(), want.localOnly == 1);
    // Just the low 32 bits of flags may be in use.
    EXPECT_EQ(row.flags >> 32, 0U);
    EXPECT_EQ(row.hostMethod, want.hostMethod ? row.name : std::string_view());
    EXPECT_EQ(row.commandLineVerb, want.verb);
    EXPECT_FALSE(row.description.empty());
    // Counted from the expected table, so the total guards that table itself: flipping hostMethod
    // in both places still fails until the number is changed as well.
    hostMethods += want.hostMethod ? 1 : 0;
  }
  EXPECT_EQ(hostMethods, 53);  // every catalogue method the host serves is a host method
}

// Checks rules between fields instead of fixed values, so a new row is covered without being named
// here.
TEST(OperationCatalogue, NamesAreUniqueAndFollowTheSurfaceRules) {
  std::set<std::string_view> names;
  for (const Operation& row : operationCatalogue()) {
    SCOPED_TRACE(row.name);
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // is caught.
    EXPECT_TRUE(names.insert(row.name).second);
    // An app method is named as the operation and belongs to a group.
    EXPECT_EQ(row.appGroup != 0, !row.appMethod.empty());
    if (!row.appMethod.empty()) {
      EXPECT_EQ(row.appMethod, row.name);
    }
    if (!row.mcpTool.empty()) {
      std::string tool(row.name);
      // Only dots are replaced: "terminal.wait_idle" would become "terminal_wait_idle", its own
      // underscore kept.
      for (char& c : tool) c = c == '.' ? '_' : c;
      EXPECT_EQ(row.mcpTool, tool);
    }
    // pane.search is left out because its verb is "search" although its name starts with neither
    // prefix.
    if (!row.commandLineVerb.empty() && row.name != "pane.search") {
      const std::string_view prefix = row.name.starts_with("tvk.") ? "tvk." : "agent.";
      // Needed before the prefix is cut off, since the "agent." choice is merely assumed for
      // anything that isn't "tvk.". A failure here ends the whole test, so later rows go
      // unchecked.
      ASSERT_TRUE(row.name.starts_with(prefix));
      std::string verb(row.name.substr(prefix.size()));
      // Dots become spaces for nested commands: "tvk.api.list" loses its prefix and gives "api
      // list".
      for (char& c : verb) c = c == '.' ? ' ' : c;
      EXPECT_EQ(row.commandLineVerb, verb);
    }
    // Dotted lowerCamelCase, hyphenated words for app methods.
    for (const char c : row.name) {
      // Digits are not allowed anywhere. The hyphen passes for names such as "send-text", which
      // are app methods, and fails elsewhere.
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
                           (c == '-' && !row.appMethod.empty());
      EXPECT_TRUE(allowed) << c;
    }
    EXPECT_TRUE(row.name[0] >= 'a' && row.name[0] <= 'z');
  }
}

TEST(OperationCatalogue, FindOperationFindsHostMethodsOnly) {
  // Operations that exist but are not host methods, a name in tool form, the empty name, and
  // "search", which is the verb of a host method and not its name. None of them may be found.
  for (const std::string_view name : {"ping", "list", "terminal_new", "terminal.new", "", "tvk.ls", "search"}) {
    EXPECT_EQ(findOperation(name), nullptr) << name;
  }
  for (const Operation& row : operationCatalogue()) {
    if (!row.hostMethod.empty()) {
      // Compares addresses, so the lookup has to return the catalogue's own element and not an
      // equal copy.
      EXPECT_EQ(findOperation(row.hostMethod), &row);
    }
  }
  int localOnly = 0;
  for (const Operation& row : operationCatalogue()) localOnly += row.localOnly() ? 1 : 0;
  // The count together with the check on pane.reclaim proves that no other operation is local
  // only.
  EXPECT_EQ(localOnly, 1);
  EXPECT_TRUE(findOperation("pane.reclaim")->localOnly());
}

// Every keyword a schema may use, and whether the validator acts on it.
void expectWithinKeywords(const JsonValue& schema, const std::string& where) {
  // A keyword outside this set fails the test, so a schema can't state a constraint in words the
  // list doesn't know. Extending the list makes sense only along with the validator.
  static const std::set<std::string_view> kKeywords = {
      "type",      "properties", "required", "additionalProperties", "enum",     "minimum",     "maximum",
      "minLength", "maxLength",  "items",    "minItems",             "maxItems", "description", "default"};
  static const std::set<std::string_view> kTypes = {"object", "string", "integer", "array", "boolean", "number"};
  // Leaves this function alone when it fails; the caller goes on with the next schema. where then
  // tells the path, such as "params/items".
  ASSERT_EQ(schema.kind, JsonKind::Object) << where;
  for (const JsonMember& member : schema.members) {
    EXPECT_TRUE(kKeywords.contains(member.key)) << where << " uses " << member.key;
    if (member.key == "type") {
      EXPECT_TRUE(kTypes.contains(member.value.string)) << where;
    }
    // The schema form and an explicit true are both refused; an open object simply omits the
    // keyword.
    if (member.key == "additionalProperties") {
      EXPECT_EQ(member.value.toJson(), "false") << where;
    }
    if (member.key == "items") expectWithinKeywords(member.value, where + "/items");
    if (member.key == "properties") {
      // The keys in here are property names, not keywords, so they go unchecked and only their
      // values are walked as schemas.
      for (const JsonMember& property : member.value.members) {
        expectWithinKeywords(property.value, where + "/" + property.key);
      }
    }
  }
}

// An object schema counts as closed only if it says so; a missing keyword means open.
[[nodiscard]] bool closed(const JsonValue& schema) {
  const JsonValue* additional = schema.find("additionalProperties");
  return additional != nullptr && additional->toJson() == "false";
}

TEST(OperationCatalogue, SchemasUseOnlyTheKeywordsAndExamplesPassThem) {
  int closedResults = 0;
  for (const Operation& row : operationCatalogue()) {
    SCOPED_TRACE(row.name);
    const std::optional<JsonValue> params = parseJsonText(row.paramsSchema);
    const std::optional<JsonValue> result = parseJsonText(row.resultSchema);
    const std::optional<JsonValue> example = parseJsonText(row.example);
    // All three texts must parse before they are dereferenced below.
    ASSERT_TRUE(params && result && example);
    expectWithinKeywords(*params, "params");
    expectWithinKeywords(*result, "result");
    EXPECT_EQ(params->getString("type", ""), "object");
    EXPECT_EQ(result->getString("type", ""), "object");
    // Every result schema must state what it requires; the presence of the list is checked here,
    // not its content.
    ASSERT_NE(result->find("required"), nullptr);
    // Only the handshake of the app accepts members it does not list.
    EXPECT_EQ(closed(*params), row.name != "initialize");
    // Results may be open or closed, so they are counted and not judged row by row. With 99 rows,
    // the expected 83 leaves 16 open ones.
    closedResults += closed(*result) ? 1 : 0;

    // An example is exactly a params and a result member, in that order, which lets the checks
    // below take them by index.
    ASSERT_EQ(example->members.size(), 2U);
    EXPECT_EQ(example->members[0].key, "params");
    EXPECT_EQ(example->members[1].key, "result");
    // An unengaged violation means the value passed. The result goes through the same validator as
    // the params, against its own schema.
    const SchemaViolation paramsFault = validateParams(example->members[0].value, *params, "");
    EXPECT_FALSE(paramsFault.engaged) << paramsFault.path << " " << paramsFault.message;
    const SchemaViolation resultFault = validateParams(example->members[1].value, *result, "");
    EXPECT_FALSE(resultFault.engaged) << resultFault.path << " " << resultFault.message;
  }
  EXPECT_EQ(closedResults, 83);
}

}  // namespace
}  // namespace talvenrik
