/*
 * Checks how a management request and the outcome of carrying it out become one JSON-RPC reply,
 * and the text helpers that go with it. requestOf and outcomeOf build a pair that agrees on the
 * daemon instance; a test alters the part it is about and passes both to managementListing. The
 * answer is either a reply, compared as text so that member order counts, or an empty optional
 * when the pair breaks a rule. An operation that failed is not such a breach: its status and
 * detail are still reported.
 */
#include "rpc/management_results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace talvenrik {
namespace {

// Both builders use this value because a request and an outcome with different instances give no
// reply, nor do two that agree on 0.
constexpr uint64_t kListingInstance = 7;

// Fills the fields of every method at once, so one builder serves them all; the reply then echoes
// just those that belong to the method, such as the identity for a revoke.
ManagementRequest requestOf(ManagementMethod method) {
  ManagementRequest request;
  request.method = static_cast<uint8_t>(method);
  request.daemonInstance = kListingInstance;
  request.client = 3;
  request.identity = "token:ab";
  request.label = "mg";
  request.scopes = 23;
  request.expiryUnix = 1900000000;
  return request;
}

// Status 0 is reported as "success". No secret is set here, so a test that expects a reply to a
// token issue must add one.
ManagementResult outcomeOf(uint8_t status = 0) {
  ManagementResult outcome;
  outcome.daemonInstance = kListingInstance;
  outcome.status = status;
  return outcome;
}

TEST(ManagementListing, EmptyListingHasTheSchemaOrder) {
  // A numeric id comes back as it was given, while a null pointer in its place gives "id":null, as
  // the later tests show.
  const JsonValue id{.kind = JsonKind::Number, .number = 4};
  const std::optional<JsonValue> reply =
      managementListing(requestOf(ManagementMethod::List), outcomeOf(), &id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->toJson(),
            R"({"jsonrpc":"2.0","id":4,"result":{"method":"host.management.list","daemonInstance":"7",)"
            R"("status":"success","detail":"","clients":[],"grants":[],"tokens":[]}})");
}

TEST(ManagementListing, EntriesKeepTheirMemberOrder) {
  ManagementResult outcome = outcomeOf();
  // Neighbouring numbers differ within each entry, so two members written in each other's place
  // would change the text and fail the search.
  outcome.clients.push_back({.client = 5, .session = 2, .attachedUnix = 1700000000, .principal = "Agent",
                             .label = "l", .transport = "AF_UNIX", .identity = "token:f"});
  outcome.grants.push_back({.identifier = "attach:token:f", .capability = "Attach to sessions", .origin = "Agent",
                            .identity = "token:f", .lifetime = "Always", .session = 0, .grantedUnix = 9,
                            .grantedBy = "me"});
  outcome.tokens.push_back({.fingerprint = "f", .label = "mg", .scopes = 23, .expiryUnix = 10, .createdUnix = 11,
                            .lastUsedUnix = 12, .lastUsedBy = "/bin/x"});
  const std::optional<JsonValue> reply = managementListing(requestOf(ManagementMethod::List), outcome, nullptr);
  ASSERT_TRUE(reply);
  const std::string json = reply->toJson();
  // The searched text runs from the list's name to its closing bracket, which pins the whole entry
  // and also that it is the only one. Unix times are quoted, while client and session stay bare
  // numbers.
  EXPECT_NE(json.find(R"("clients":[{"client":5,"session":2,"attachedUnix":"1700000000","principal":"Agent",)"
                      R"("label":"l","transport":"AF_UNIX","identity":"token:f"}])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("grants":[{"identifier":"attach:token:f","capability":"Attach to sessions",)"
                      R"("origin":"Agent","identity":"token:f","lifetime":"Always","session":0,)"
                      R"("grantedUnix":"9","grantedBy":"me"}])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("tokens":[{"fingerprint":"f","label":"mg","scopes":23,"expiryUnix":"10",)"
                      R"("createdUnix":"11","lastUsedUnix":"12","lastUsedBy":"/bin/x"}])"),
            std::string::npos)
      << json;
}

TEST(ManagementListing, ChangesEchoTheirParams) {
  ManagementResult issued = outcomeOf();
  // The secret is the last member of the reply, after the echoed label, scopes and expiry.
  issued.issuedToken = std::string(64, 'a');
  const std::optional<JsonValue> reply = managementListing(requestOf(ManagementMethod::IssueToken), issued, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->toJson(), R"({"jsonrpc":"2.0","id":null,"result":{"method":"host.token.issue",)"
                             R"("daemonInstance":"7","status":"success","detail":"","label":"mg","scopes":23,)"
                             R"("expiryUnix":"1900000000","issuedToken":")" +
                                 std::string(64, 'a') + R"("}})");
  // Status 2 becomes "not-found" and still yields a reply, with the detail passed on and the
  // identity from the request echoed.
  ManagementResult gone = outcomeOf(2);
  gone.detail = "This token no longer exists";
  const std::optional<JsonValue> revoked = managementListing(requestOf(ManagementMethod::RevokeToken), gone, nullptr);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->toJson(), R"({"jsonrpc":"2.0","id":null,"result":{"method":"host.token.revoke",)"
                               R"("daemonInstance":"7","status":"not-found","detail":"This token no longer exists",)"
                               R"("identity":"token:ab"}})");
}

// Each case breaks one rule; none of them may yield a reply.
TEST(ManagementListing, RefusesWhatBreaksARule) {
  // spoil may change either side of an otherwise matching pair. The method defaults to List, so
  // cases about another method name it.
  struct Case {
    const char* name;
    std::function<void(ManagementRequest&, ManagementResult&)> spoil;
    ManagementMethod method = ManagementMethod::List;
  };
  const Case cases[] = {
      {"instance 0", [](ManagementRequest& r, ManagementResult& o) { r.daemonInstance = o.daemonInstance = 0; }},
      {"another instance", [](ManagementRequest& r, ManagementResult&) { r.daemonInstance = 8; }},
      {"status 5", [](ManagementRequest&, ManagementResult& o) { o.status = 5; }},
      {"method 5", [](ManagementRequest& r, ManagementResult&) { r.method = 5; }},
      {"a revoke carrying a secret", [](ManagementRequest&, ManagementResult& o) { o.issuedToken = "s"; },
       ManagementMethod::RevokeToken},
      {"a refused issue carrying a secret",
       [](ManagementRequest&, ManagementResult& o) {
         // Status 3 is a refusal, and a secret may accompany nothing but a successful issue.
         // Without the secret this would be an ordinary failed outcome.
         o.status = 3;
         o.issuedToken = "s";
       },
       ManagementMethod::IssueToken},
      {"an issue with no secret", [](ManagementRequest&, ManagementResult&) {}, ManagementMethod::IssueToken},
      {"a label with a tab", [](ManagementRequest& r, ManagementResult& o) {
         r.label = "a\tb";
         // The secret is supplied so that the tab is the one rule broken; an issue without it
         // would be refused for that alone.
         o.issuedToken = "s";
       },
       ManagementMethod::IssueToken},
      {"a label of 129 bytes", [](ManagementRequest& r, ManagementResult& o) {
         // One byte past the longest label, since 128 bytes are accepted by
         // isWellFormedTokenRequest.
         r.label = std::string(129, 'x');
         o.issuedToken = "s";
       },
       ManagementMethod::IssueToken},
      {"scopes 128", [](ManagementRequest& r, ManagementResult& o) {
         // 128 is the single bit 0x80, above the highest scope bit that an operation in the
         // catalogue asks for, 0x40.
         r.scopes = 128;
         o.issuedToken = "s";
       },
       ManagementMethod::IssueToken},
      {"client 0", [](ManagementRequest& r, ManagementResult&) { r.client = 0; }, ManagementMethod::DisconnectClient},
      {"an empty identity", [](ManagementRequest& r, ManagementResult&) { r.identity.clear(); },
       ManagementMethod::RevokeGrant},
      {"a detail of 4097 bytes", [](ManagementRequest&, ManagementResult& o) { o.detail = std::string(4097, 'd'); }},
      {"a list on a change", [](ManagementRequest&, ManagementResult& o) { o.tokens.emplace_back(); },
       ManagementMethod::RevokeGrant},
      {"1025 clients", [](ManagementRequest&, ManagementResult& o) { o.clients.resize(1025); }},
      {"a text of 4097 bytes in an entry",
       [](ManagementRequest&, ManagementResult& o) {
         o.grants.emplace_back();
         o.grants.back().grantedBy = std::string(4097, 'g');
       }},
  };
  // Request and outcome are built anew for each case, so one case's damage can't make the next one
  // pass.
  for (const Case& c : cases) {
    ManagementRequest request = requestOf(c.method);
    ManagementResult outcome = outcomeOf();
    c.spoil(request, outcome);
    EXPECT_FALSE(managementListing(request, outcome, nullptr)) << c.name;
  }
}

// The entries may take what the reply's frame leaves of 4 MiB less a 64
// byte margin, each charged its size and a separator: a listing that uses
// that room to the byte is sent whole, one byte more and nothing is sent.
TEST(ManagementListing, SizeLimitIsExact) {
  const ManagementRequest request = requestOf(ManagementMethod::List);
  const std::size_t empty = managementListing(request, outcomeOf(), nullptr)->toJson().size();
  // Taking off the 37 bytes of the three empty lists leaves the frame: the part of the reply that
  // stays the same however many entries there are.
  const std::size_t frame = empty - std::string_view(R"(,"clients":[],"grants":[],"tokens":[])").size();
  const std::size_t budget = kManagementReplyLimit - 64 - frame;
  // Measures what one token is charged: the growth of the reply over the empty one, plus 1 for a
  // separator that a single entry doesn't write.
  const auto withToken = [&](const ManagedToken& token) {
    ManagementResult one = outcomeOf();
    one.tokens.push_back(token);
    return managementListing(request, one, nullptr)->toJson().size() - empty + 1;
  };
  const std::size_t base = withToken(ManagedToken{});
  const std::size_t full = base + 4096;
  ManagementResult outcome = outcomeOf();
  // One full-width token fewer than would fit, so the last one always has at least 4096 bytes of
  // padding to absorb. With tokens of over 4096 bytes in 4 MiB, the list also stays below 1024
  // entries.
  std::size_t count = budget / full - 1;
  ManagedToken wide;
  wide.fingerprint.assign(4096, 'f');
  outcome.tokens.assign(count, wide);
  std::size_t padding = budget - count * full - base;
  // The last token spreads the padding over two texts, and a text in an entry may not exceed 4096
  // bytes. More than 8192 bytes could not be placed.
  ASSERT_LE(padding, 2 * 4096u);
  ManagedToken last;
  last.fingerprint.assign(std::min<std::size_t>(padding, 4096), 'p');
  last.lastUsedBy.assign(padding - last.fingerprint.size(), 'q');
  outcome.tokens.push_back(last);
  const std::optional<JsonValue> fits = managementListing(request, outcome, nullptr);
  ASSERT_TRUE(fits);
  // The reply ends 28 bytes under the limit: the 37 bytes of list names come out of the 64 byte
  // margin, less the one separator charged but not written.
  EXPECT_LE(fits->toJson().size(), kManagementReplyLimit);
  outcome.tokens.back().lastUsedBy += 'q';
  EXPECT_FALSE(managementListing(request, outcome, nullptr));
}

TEST(ManagementTexts, CapabilityDescriptions) {
  struct Case {
    uint16_t code;
    std::string_view text;
  };
  // Codes 9 and 18 share a text, and 41 and 65535 both get the general one, so an unlisted code
  // still reads as a sentence. In the text for code 2 the apostrophe follows the 18 bytes of
  // "change this window".
  const Case cases[] = {
      {0, "run a command on your Mac"},
      {2, "change this window\u2019s title"},
      {9, "change the terminal colors"},
      {18, "change the terminal colors"},
      {40, "send a protocol acknowledgement"},
      {41, "use a terminal capability"},
      {65535, "use a terminal capability"},
  };
  for (const Case& c : cases) EXPECT_EQ(capabilityDescription(c.code), c.text) << c.code;
  // The apostrophe is the typographic one, three bytes in UTF-8.
  EXPECT_EQ(capabilityDescription(2).find("\xE2\x80\x99"), 18u);
}

TEST(ManagementTexts, TokenRequestShape) {
  struct Case {
    std::string label;
    uint8_t scopes;
    uint64_t expiry;
    bool wellFormed;
  };
  // A label needs 1 to 128 bytes without control characters, DEL included, but may hold UTF-8
  // beyond ASCII. Scopes and expiry must not be zero. An expiry of 1 passes, so this check doesn't
  // compare it with the clock.
  const Case cases[] = {
      {"mg", 23, 1, true},   {std::string(128, 'x'), 1, 1, true}, {std::string(129, 'x'), 1, 1, false},
      {"", 1, 1, false},     {"a\tb", 1, 1, false},                {"a\x7f", 1, 1, false},
      {"mg", 0, 1, false},   {"mg", 1, 0, false},                  {"caf\xC3\xA9", 1, 1, true},
  };
  for (const Case& c : cases) {
    ManagementRequest request;
    request.label = c.label;
    request.scopes = c.scopes;
    request.expiryUnix = c.expiry;
    EXPECT_EQ(isWellFormedTokenRequest(request), c.wellFormed) << c.label;
  }
}

TEST(ManagementTexts, SelectorsAndStatusWords) {
  // 0 is a real selector, so "no such method" has to be an empty optional and not a zero.
  EXPECT_EQ(managementSelector("host.management.list"), 0);
  EXPECT_EQ(managementSelector("host.token.revoke"), 4);
  EXPECT_FALSE(managementSelector("host.session.terminate"));
  // A mere prefix of a method name must not match.
  EXPECT_FALSE(managementSelector("host.token"));
  EXPECT_EQ(managementStatusWord(2), "not-found");
  // An unknown status gives an empty word, in line with managementListing refusing status 5.
  EXPECT_EQ(managementStatusWord(5), "");
}

}  // namespace
}  // namespace talvenrik
