/*
 * Turns a management call and its outcome into a JSON-RPC result reply, or into nothing when a
 * check fails. The path runs through managementListing: it compares call and outcome, writes the
 * common members, has the call's own parameters echoed, and then either finishes a short reply or
 * appends three lists that draw on one shared byte budget. The name and status tables are indexed
 * by the enum values of the header, so the order of both must match. No state is kept between
 * calls.
 */
#include "rpc/management_results.h"

#include <array>

#include "rpc/json_rpc.h"

namespace talvenrik {

namespace {

// The position is the selector. managementSelector searches only the entries before
// host.session.terminate, so a method added after that one would not be found by name.
constexpr std::array<std::string_view, kManagementMethodCount> kManagementMethodNames = {
    "host.management.list", "host.client.disconnect", "host.grant.revoke",
    "host.token.issue",     "host.token.revoke",      "host.session.terminate",
};

// A status byte of 2 gives "not-found". A byte of 5 or more gives an empty word, which
// managementListing takes as a reason to return no reply.
constexpr std::array<std::string_view, 5> kManagementStatusWords = {"success", "refused", "not-found", "invalid",
                                                                    "failed"};

// Indexed by capability code; codes past the table share one text. The
// apostrophes are typographic (U+2019), as the app shows them.
constexpr std::array<std::string_view, 41> kCapabilityDescriptions = {
    "run a command on your Mac",
    "remap what your keys type",
    "change this window\u2019s title",
    "set the reported working directory",
    "report a file as the one this session is editing",
    "add clickable links to the output",
    "set a session variable other programs can read",
    "change the machine this session reports it is on",
    "change the cursor\u2019s shape",
    "change the terminal colors",
    "change the terminal font (can spoof glyphs)",
    "write to your clipboard",
    "display images in the terminal",
    "post a desktop notification",
    "show progress in the system Dock or taskbar",
    "make this window demand attention",
    "take keyboard focus",
    "move, resize, or minimize this window",
    "change the terminal colors",
    "turn your display off",
    "play sound through your speakers",
    "read which terminal and version this is",
    "read this terminal\u2019s status",
    "read where the cursor is and how it is set",
    "read this terminal\u2019s size",
    "read where this window sits on your screen",
    "read this window\u2019s title",
    "read the terminal\u2019s colors",
    "read the text on your screen",
    "read which terminal modes are set",
    "read what graphics this terminal supports",
    "read this terminal\u2019s capability database",
    "measure text in the host\u2019s font",
    "read your pointer\u2019s position",
    "receive your mouse and focus activity",
    "send its identifying answerback string",
    "read the Tektronix cursor address",
    "read your clipboard",
    "read files from your Mac",
    "display styled text blocks in the terminal",
    "send a protocol acknowledgement",
};
constexpr std::string_view kOtherCapability = "use a terminal capability";

// Counts bytes, so text with multi-byte characters reaches the limit with fewer than 4096
// characters. Exactly 4096 bytes still fit.
bool textFits(std::string_view text) { return text.size() <= kManagementTextLimit; }

// Checks the texts before building anything. One that is too long gives no entry, which makes
// appendList fail and with it the whole listing.
std::optional<JsonValue> clientEntry(const ManagedClient& client) {
  if (!textFits(client.principal) || !textFits(client.label) || !textFits(client.transport) ||
      !textFits(client.identity)) {
    return std::nullopt;
  }
  JsonValue entry{.kind = JsonKind::Object};
  entry.addNumber("client", client.client);
  entry.addNumber("session", client.session);
  // 64-bit values go out as decimal strings and the smaller ones as numbers: many JSON readers
  // hold numbers as doubles, which are exact only up to 2^53.
  entry.addDecimalString("attachedUnix", client.attachedUnix);
  entry.addString("principal", client.principal);
  entry.addString("label", client.label);
  entry.addString("transport", client.transport);
  entry.addString("identity", client.identity);
  return entry;
}

std::optional<JsonValue> grantEntry(const ManagedGrant& grant) {
  if (!textFits(grant.identifier) || !textFits(grant.capability) || !textFits(grant.origin) ||
      !textFits(grant.identity) || !textFits(grant.lifetime) || !textFits(grant.grantedBy)) {
    return std::nullopt;
  }
  JsonValue entry{.kind = JsonKind::Object};
  entry.addString("identifier", grant.identifier);
  entry.addString("capability", grant.capability);
  entry.addString("origin", grant.origin);
  entry.addString("identity", grant.identity);
  entry.addString("lifetime", grant.lifetime);
  entry.addNumber("session", grant.session);
  entry.addDecimalString("grantedUnix", grant.grantedUnix);
  entry.addString("grantedBy", grant.grantedBy);
  return entry;
}

// ManagedToken has no member for the secret, so a listing identifies a token by its fingerprint.
// The secret goes out through issuedToken alone.
std::optional<JsonValue> tokenEntry(const ManagedToken& token) {
  if (!textFits(token.fingerprint) || !textFits(token.label) || !textFits(token.lastUsedBy)) return std::nullopt;
  JsonValue entry{.kind = JsonKind::Object};
  entry.addString("fingerprint", token.fingerprint);
  entry.addString("label", token.label);
  entry.addNumber("scopes", token.scopes);
  entry.addDecimalString("expiryUnix", token.expiryUnix);
  entry.addDecimalString("createdUnix", token.createdUnix);
  entry.addDecimalString("lastUsedUnix", token.lastUsedUnix);
  entry.addString("lastUsedBy", token.lastUsedBy);
  return entry;
}

// Appends one list as an array member, charging each entry's compact size
// and its separator against the budget; false when an entry does not fit.
template <typename Entry, typename Build>
bool appendList(JsonValue& result, std::string_view name, const std::vector<Entry>& list, Build build,
                std::size_t& budget) {
  JsonValue array{.kind = JsonKind::Array};
  array.elements.reserve(list.size());
  for (const Entry& item : list) {
    std::optional<JsonValue> entry = build(item);
    if (!entry) return false;
    // The entry is serialised here just to learn its size. One of 99 bytes costs 100 with its
    // comma, and the last entry pays for a comma too, so the sum errs on the high side.
    const std::size_t cost = entry->toJson().size() + 1;
    if (cost > budget) return false;
    // The budget belongs to the caller, so what one list uses is no longer there for the next.
    budget -= cost;
    array.elements.push_back(std::move(*entry));
  }
  result.members.push_back(JsonMember{std::string(name), std::move(array)});
  return true;
}

}  // namespace

std::string_view managementMethodName(uint8_t method) {
  return method < kManagementMethodNames.size() ? kManagementMethodNames[method] : std::string_view{};
}

std::optional<uint8_t> managementSelector(std::string_view method) {
  // The bound is 5 while the table holds 6 names: the last can be written by managementMethodName
  // but not selected here.
  for (uint8_t i = 0; i < static_cast<uint8_t>(ManagementMethod::TerminateSession); ++i) {
    if (kManagementMethodNames[i] == method) return i;
  }
  return std::nullopt;
}

std::string_view managementStatusWord(uint8_t status) {
  return status < kManagementStatusWords.size() ? kManagementStatusWords[status] : std::string_view{};
}

bool isWellFormedTokenLabel(std::string_view label) {
  if (label.empty() || label.size() > kTokenLabelLimit) return false;
  for (const char c : label) {
    // Where char is signed, the UTF-8 byte 0xC3 would compare as -61 and be taken for a control
    // byte; the cast makes it 195.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

bool isWellFormedTokenRequest(const ManagementRequest& request) {
  return isWellFormedTokenLabel(request.label) && request.scopes != 0 && request.expiryUnix != 0;
}

// The table covers codes 0 to 40; 41 is the first to get the general text.
std::string_view capabilityDescription(uint16_t code) {
  return code < kCapabilityDescriptions.size() ? kCapabilityDescriptions[code] : kOtherCapability;
}

// Each case checks before it adds, so a false return leaves the result as it was. A method byte
// outside the enum matches no case and ends in false, like TerminateSession.
bool echoManagementParams(JsonValue& result, const ManagementRequest& request) {
  switch (static_cast<ManagementMethod>(request.method)) {
    case ManagementMethod::List:
      return true;
    case ManagementMethod::DisconnectClient:
      if (request.client == 0) return false;
      result.addNumber("client", request.client);
      return true;
    case ManagementMethod::RevokeGrant:
    case ManagementMethod::RevokeToken:
      if (request.identity.empty() || !textFits(request.identity)) return false;
      result.addString("identity", request.identity);
      return true;
    case ManagementMethod::IssueToken:
      // 127 is the seven scope bits from 0x01 to 0x40 taken together, so a mask with bit 0x80 set
      // is turned down.
      if (!isWellFormedTokenLabel(request.label) || request.scopes == 0 || request.scopes > 127 ||
          request.expiryUnix == 0) {
        return false;
      }
      result.addString("label", request.label);
      result.addNumber("scopes", request.scopes);
      result.addDecimalString("expiryUnix", request.expiryUnix);
      return true;
    case ManagementMethod::TerminateSession:
      break;
  }
  return false;
}

// Serves each method up to RevokeToken, not just List. A broken rule returns at once and drops the
// half-built result, so the caller gets a full reply or none.
std::optional<JsonValue> managementListing(const ManagementRequest& request, const ManagementResult& outcome,
                                           const JsonValue* id) {
  const auto method = static_cast<ManagementMethod>(request.method);
  // Only an IssueToken with status 0 may carry a secret. In any other case, a refused issue
  // included, a nonempty issuedToken voids the reply instead of being passed on.
  const bool issued = method == ManagementMethod::IssueToken && outcome.status == 0;
  if (request.method > static_cast<uint8_t>(ManagementMethod::RevokeToken) || request.daemonInstance == 0 ||
      request.daemonInstance != outcome.daemonInstance || managementStatusWord(outcome.status).empty() ||
      (!issued && !outcome.issuedToken.empty()) || !textFits(outcome.detail)) {
    return std::nullopt;
  }
  JsonValue result{.kind = JsonKind::Object};
  result.addString("method", managementMethodName(request.method));
  result.addDecimalString("daemonInstance", request.daemonInstance);
  result.addString("status", managementStatusWord(outcome.status));
  result.addString("detail", outcome.detail);
  if (!echoManagementParams(result, request)) return std::nullopt;

  if (method != ManagementMethod::List) {
    // Lists belong to List: a single client in the outcome of another call voids the reply.
    if (!outcome.clients.empty() || !outcome.grants.empty() || !outcome.tokens.empty()) return std::nullopt;
    if (issued) {
      if (outcome.issuedToken.empty() || !textFits(outcome.issuedToken)) return std::nullopt;
      result.addString("issuedToken", outcome.issuedToken);
    }
    JsonValue reply = rpcResultReply(id, std::move(result));
    // The id is copied from the request at whatever length it has, and escaping can lengthen
    // texts, so the finished reply is measured as a whole.
    if (reply.toJson().size() > kManagementReplyLimit) return std::nullopt;
    return reply;
  }

  // 1024 entries pass and 1025 do not. The counts are checked before an entry is built or
  // serialised.
  if (outcome.clients.size() > kManagementListLimit || outcome.grants.size() > kManagementListLimit ||
      outcome.tokens.size() > kManagementListLimit) {
    return std::nullopt;
  }
  // The frame of the reply is measured first; the lists get what is left
  // with a margin for their brackets and names.
  const std::size_t frame = rpcResultReply(id, result).toJson().size();
  // Testing the sum first keeps the unsigned subtraction below from wrapping. A frame of 300 bytes
  // leaves 4194304 - 64 - 300 = 4193940. The names, brackets and commas of three empty lists take
  // 13 + 12 + 12 = 37 bytes in compact form, within the 64.
  if (frame + 64 > kManagementReplyLimit) return std::nullopt;
  std::size_t budget = kManagementReplyLimit - 64 - frame;
  if (!appendList(result, "clients", outcome.clients, clientEntry, budget) ||
      !appendList(result, "grants", outcome.grants, grantEntry, budget) ||
      !appendList(result, "tokens", outcome.tokens, tokenEntry, budget)) {
    return std::nullopt;
  }
  JsonValue reply = rpcResultReply(id, std::move(result));
  // Measures the real bytes once more, so the limit does not rest on the budget's sums alone.
  if (reply.toJson().size() > kManagementReplyLimit) return std::nullopt;
  return reply;
}

}  // namespace talvenrik
