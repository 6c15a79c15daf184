/*
 * Checks the gate a method call passes before it is served, mostly through tables of cases run in
 * a loop. Scope words and caller place are tested alone first, then authorizeCall as a whole,
 * which judges the caller's standing before the params. The standing check and the schema
 * validator are then called directly, with callers and schemas made up for the purpose. Expected
 * messages are compared word for word, so rewording a refusal means changing it here too. The
 * tests share only a scope mask and a JSON helper, so their order does not matter.
 */
#include "rpc/call_authorization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

// The seven low bits, as many as the words scopeNames gives for 0xFF in the first test.
constexpr ScopeMask kAllScopes = 0x7F;

// Text that does not parse fails the test but still yields an empty object, so the remaining cases
// run. EXPECT is needed here because the ASSERT macros work only in functions returning void.
JsonValue params(std::string_view text) {
  std::optional<JsonValue> value = parseJsonText(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(JsonValue{.kind = JsonKind::Object});
}

TEST(ScopeNames, WordsInBitOrderOrNone) {
  EXPECT_EQ(scopeNames(0), "none");
  EXPECT_EQ(scopeNames(kScopeRegion), "region");
  // The flags are combined with manage first, yet the words come out in bit order.
  EXPECT_EQ(scopeNames(kScopeManage | kScopeObserve | kScopeFile), "observe,file,manage");
  // The eighth bit has no word and adds nothing to the text.
  EXPECT_EQ(scopeNames(0xFF), "observe,drive,control,region,new,file,manage");
}

TEST(CallerPlace, OnlyATokenlessTrustedLocalAppIsOnTheHostAsItsUser) {
  struct Case {
    CallerPlaceFacts facts;
    uint8_t place;
  };
  // The first row is the one that passes, and each later row changes a single fact of it. A token
  // or a remote peer makes the caller remote; greeting text, a missing app flag or a failed
  // executable check leaves it local but not the host's user.
  const Case cases[] = {
      {{.remoteOrUnknownPeer = false, .localAppFlag = true, .trustedExecutable = true}, kCallerOnHostAsUser},
      // A token can be carried anywhere: its holder never passes the local-only test.
      {{.remoteOrUnknownPeer = false, .hasToken = true, .localAppFlag = true, .trustedExecutable = true},
       kCallerRemote},
      {{.remoteOrUnknownPeer = true, .localAppFlag = true, .trustedExecutable = true}, kCallerRemote},
      {{.remoteOrUnknownPeer = false, .hasGreetingText = true, .localAppFlag = true, .trustedExecutable = true},
       kCallerLocalOther},
      {{.remoteOrUnknownPeer = false, .localAppFlag = false, .trustedExecutable = true}, kCallerLocalOther},
      {{.remoteOrUnknownPeer = false, .localAppFlag = true, .trustedExecutable = false}, kCallerLocalOther},
  };
  for (const Case& c : cases) EXPECT_EQ(callerPlace(c.facts), c.place);
}

TEST(AuthorizeCall, StandingIsTestedForRoleThenPlaceThenScope) {
  struct Case {
    std::string_view method;
    RpcCaller caller;
    int32_t code;  // 0: allowed
    std::string_view message;
  };
  // Several rows break more than one rule to pin which is reported. An unknown method wins over an
  // unknown role, and the viewer without scopes is told about its role, not the scope. Role 7 has
  // no word, so its message ends after "as ". The 0x1F mask stops just below the file scope, which
  // is why file.read is refused.
  const Case cases[] = {
      {"ping", {.role = kRoleOwner, .scopes = kAllScopes, .remote = 0}, kRpcMethodNotFound,
       "the host serves no such method"},
      {"no.such", {.role = 9, .scopes = 0, .remote = 2}, kRpcMethodNotFound, "the host serves no such method"},
      {"pane.clear", {.role = kRoleViewer, .scopes = 0, .remote = 0}, kRpcForbidden,
       "pane.clear is not open to a caller attached as viewer"},
      {"host.refresh", {.role = kRoleAgent, .scopes = kAllScopes, .remote = 0}, kRpcForbidden,
       "host.refresh is not open to a caller attached as agent"},
      {"host.describe", {.role = 7, .scopes = kAllScopes, .remote = 0}, kRpcForbidden,
       "host.describe is not open to a caller attached as "},
      {"pane.reclaim", {.role = kRoleOwner, .scopes = kAllScopes, .remote = kCallerRemote}, kRpcForbidden,
       "pane.reclaim is served only to a client running on the host as its user"},
      {"pane.reclaim", {.role = kRoleOwner, .scopes = kAllScopes, .remote = kCallerLocalOther}, kRpcForbidden,
       "pane.reclaim is served only to a client running on the host as its user"},
      {"pane.capture", {.role = kRoleAgent, .scopes = kScopeObserve | kScopeDrive, .remote = 1}, kRpcForbidden,
       "pane.capture needs the region scope, which the caller's credential does not carry"},
      {"file.read", {.role = kRoleAgent, .scopes = 0x1F, .remote = 1}, kRpcForbidden,
       "file.read needs the file scope, which the caller's credential does not carry"},
      {"host.describe", {.role = kRoleAgent, .scopes = kScopeControl, .remote = 2}, 0, ""},
  };
  for (const Case& c : cases) {
    // The params are empty for every row. The next test shows file.read refusing an empty object
    // for its missing pane, so the scope refusal expected here also proves that standing is judged
    // before params.
    const RpcError error = authorizeCall(findOperation(c.method), JsonValue{.kind = JsonKind::Object}, c.caller);
    SCOPED_TRACE(c.method);
    EXPECT_EQ(error.engaged, c.code != 0);
    if (c.code != 0) {
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
    }
  }
}

TEST(AuthorizeCall, ParamsAreRefusedAtTheFirstViolationWithItsPath) {
  // An owner on the host with all scopes passes the standing checks, leaving the params as the
  // only ground for refusal.
  const RpcCaller person{.role = kRoleOwner, .scopes = kAllScopes, .remote = 0};
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string_view message;  // empty: accepted
  };
  const std::string pattern200 = R"({"pane":1,"pattern":")" + std::string(200, 'x') + "\"}";
  // Builds a path of 64 zeros, one item over the limit. Zero is an allowed item, so the length is
  // the only fault; the comma is left out before the first item.
  std::string path64 = R"({"window":1,"tab":1,"ratio":0.5,"expectedRevision":"1","path":[)";
  for (int i = 0; i < 64; ++i) path64 += i == 0 ? "0" : ",0";
  path64 += "]}";
  // The number rows show that 3.0 counts as an integer while 2.5 does not, and that 4294967296 is
  // one past the largest pane. In a path, a member name is escaped as in a JSON Pointer: "/"
  // becomes "~1" and "~" becomes "~0", so "a/b~" reads /a~1b~0, while the quoted name stays as
  // sent. A second pane of 2 is reported as a repeat, but a second pane of "x" is reported for its
  // type, which is therefore found first.
  const Case cases[] = {
      {"pane.search", R"({"pane":1,"pattern":5})",
       "pane.search: /pattern 'pattern' must be a string, not a number."},
      {"pane.search", R"({"pane":1,"pattern":""})", "pane.search: /pattern 'pattern' must not be empty."},
      {"pane.search", pattern200,
       "pane.search: /pattern 'pattern' must be at most 127 bytes long, and this one is 200."},
      {"pane.search", R"({"pane":1,"pattern":"a","caseSensitive":null})",
       "pane.search: /caseSensitive 'caseSensitive' must be a boolean, not null."},
      {"pane.search", R"({"pane":0,"pattern":"a"})", "pane.search: /pane 'pane' must be at least 1."},
      {"pane.search", R"({"pane":4294967296,"pattern":"a"})",
       "pane.search: /pane 'pane' must be at most 4294967295."},
      {"pane.search", R"({"pane":1,"pattern":"a","from":9007199254740991})", ""},
      {"pane.overrideGeometry", R"({"pane":1,"rows":0,"columns":80})",
       "pane.overrideGeometry: /rows 'rows' must be at least 1."},
      {"pane.overrideGeometry", R"({"pane":1,"rows":2.5,"columns":80})",
       "pane.overrideGeometry: /rows 'rows' must be an integer, not a number."},
      {"pane.overrideGeometry", R"({"pane":1,"rows":3.0,"columns":80})", ""},
      {"consent.respond", R"({"request":1,"kind":"attach","decision":"maybe"})",
       R"(consent.respond: /decision 'decision' must be one of "deny", "once", "session", "always".)"},
      {"divider.setRatio", path64, "divider.setRatio: /path 'path' must contain at most 63 items."},
      {"divider.setRatio", R"({"window":1,"tab":1,"path":[0,2],"ratio":0.5,"expectedRevision":"1"})",
       "divider.setRatio: /path/1 'path/1' must be at most 1."},
      {"pane.focus", R"({"pane":1,"zz":1})", "pane.focus: /zz 'zz' is not a parameter this method takes."},
      {"pane.focus", R"({"pane":1,"a/b~":1})", "pane.focus: /a~1b~0 'a/b~' is not a parameter this method takes."},
      {"pane.focus", R"({"pane":1,"pane":2})", "pane.focus: /pane 'pane' is given more than once."},
      {"pane.focus", R"({"pane":1,"pane":"x"})", "pane.focus: /pane 'pane' must be an integer, not a string."},
      {"file.read", "{}", "file.read: /pane 'pane' is required."},
      {"label.set", R"({"object":"pane:1"})", "label.set: /label 'label' is required."},
      {"tags.set", R"({"object":"pane:1","tags":["a",7]})", "tags.set: /tags/1 'tags/1' must be a string, not a number."},
      {"events.subscribe", R"({"after":"","fromLatest":true})",
       "events.subscribe: /after 'after' must not be empty."},
      {"host.sessions.subscribe", R"({"x":1})", "host.sessions.subscribe: /x 'x' is not a parameter this method takes."},
      {"host.describe", "{}", ""},
  };
  for (const Case& c : cases) {
    // Two of the params texts run to well over a hundred characters, so the trace keeps only the
    // start.
    SCOPED_TRACE(c.params.substr(0, 80));
    const RpcError error = authorizeCall(findOperation(c.method), params(c.params), person);
    if (c.message.empty()) {
      EXPECT_FALSE(error.engaged) << error.message;
      continue;
    }
    EXPECT_EQ(error.code, kRpcBadRequest);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(AuthorizeCall, ASchemaThatDoesNotReadRefusesEveryCall) {
  // The schema text breaks off inside its object and so cannot parse. The caller has full standing
  // and the params are empty, which leaves the schema as the cause of the refusal. It is reported
  // as an internal error, not as a bad request, because the caller did nothing wrong.
  const Operation broken{.name = "x.y", .paramsSchema = R"({"type":"object",)", .hostMethod = "x.y",
                         .flags = 0x0F | (kScopeObserve << 8)};
  const RpcError error = authorizeCall(&broken, JsonValue{.kind = JsonKind::Object},
                                       {.role = kRoleOwner, .scopes = kAllScopes, .remote = 0});
  EXPECT_TRUE(error.engaged);
  EXPECT_EQ(error.code, kRpcInternalError);
  EXPECT_EQ(error.message, "x.y: the host cannot read this method's parameter schema");
}

// host.methods lists exactly the rows whose standing the caller passes.
TEST(CheckCallerStanding, ListsWhatEachCallerMayCall) {
  struct Case {
    RpcCaller caller;
    std::size_t count;
    std::vector<std::string_view> never;
  };
  // The counts pin the whole catalogue: adding a method, or changing the roles, places or scopes
  // it accepts, can change them and they must then be updated. The names are only samples. The
  // agent's count is 12 below the owner's, while seven names are checked.
  const Case cases[] = {
      {{.role = kRoleOwner, .scopes = kAllScopes, .remote = 0}, 53, {}},
      // An agent on a host that does not ask for tokens: every scope below file.
      {{.role = kRoleAgent, .scopes = 0x1F, .remote = 1},
       41,
       {"host.refresh", "pane.reclaim", "host.session.terminate", "workspace.share", "consent.respond",
        "consent.revoke", "file.read"}},
      {{.role = kRoleViewer, .scopes = kAllScopes, .remote = 1},
       19,
       {"pane.clear", "workspace.share", "label.set", "pane.reclaim"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> listed;
    for (const Operation& row : operationCatalogue()) {
      // Rows without a host method are left out of the count, even when the caller's standing
      // would pass.
      if (!row.hostMethod.empty() && !checkCallerStanding(row, c.caller).engaged) listed.push_back(row.hostMethod);
    }
    EXPECT_EQ(listed.size(), c.count) << int{c.caller.role};
    for (const std::string_view name : c.never) {
      EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    }
  }
}

TEST(ValidateParams, KeywordsActOnlyOnTheirKindAndOddSchemasAcceptAll) {
  struct Case {
    std::string_view value;
    std::string_view schema;
    std::string_view path;
    std::string_view message;  // empty: accepted
  };
  // A keyword meant for another kind is ignored: a string passes "minimum" and an array passes
  // "minLength". A schema that is an array accepts any value here, but an unknown type word such
  // as float refuses the value. Enum entries match by value, so 2 equals 2.0 and whole arrays can
  // match. A fault at the root has an empty path and is worded "the parameters", while a nested
  // one joins member names and array indexes, as in /k/x/1/y.
  const Case cases[] = {
      {R"("abc")", R"({"minimum":5,"items":{"type":"integer"}})", "", ""},
      {"[1]", R"({"minLength":5,"required":["a"]})", "", ""},
      {"7", "[]", "", ""},
      {"7", "{}", "", ""},
      {"7", R"({"type":"float"})", "", "the parameters must be a float, not a number."},
      {"[1]", R"({"enum":[[1],{"a":1}]})", "", ""},
      {"2", R"({"enum":[2.0,"2"]})", "", ""},
      {"true", R"({"enum":[1,"x",null]})", "", R"(the parameters must be one of 1, "x", null.)"},
      {"0.5", R"({"maximum":0.25})", "", "the parameters must be at most 0.25."},
      {R"("ab")", R"({"minLength":3})", "", "the parameters must be at least 3 bytes long."},
      {R"({"b":1,"a":1,"b":2,"a":2})", "{}", "/b", "'b' is given more than once."},
      {R"({"k":{"x":[1,{"y":"z"}]}})",
       R"({"properties":{"k":{"properties":{"x":{"items":{"properties":{"y":{"type":"integer"}}}}}}}})",
       "/k/x/1/y", "'k/x/1/y' must be an integer, not a string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const SchemaViolation found = validateParams(params(c.value), params(c.schema), "");
    EXPECT_EQ(found.engaged, !c.message.empty());
    // Accepted values have no path or message to compare.
    if (found.engaged) {
      EXPECT_EQ(found.path, c.path);
      EXPECT_EQ(found.message, c.message);
    }
  }
}

TEST(ValidateParams, ManyDistinctMembersOfAnOpenSchemaStillFindTheEarliestRepeat) {
  std::string text = "{";
  // Every member written here ends with a comma, which the two repeats appended below rely on to
  // complete the object.
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\":1,";
  text += R"("k9":2,"k3":2})";
  const SchemaViolation found = validateParams(params(text), params("{}"), "");
  // The repeat of k9 comes first in the text, yet k3 is expected, because the member whose first
  // appearance is earliest is the one reported. The b and a row of the previous test follows the
  // same rule and is not alphabetical.
  EXPECT_EQ(found.path, "/k3");
}

}  // namespace
}  // namespace talvenrik
