// The greeting: who a connecting client is (its token or its peer), what its
// connection may open, and which session and workspace it is bound to. The
// attachment sends the Welcome this answers for, or ends the connection with
// the refusal's code and sentence.

#include "daemon/clients/greeting.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/host_helpers.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"
#include "protocol/greeting/welcome.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {

namespace {

constexpr std::size_t kMaxAgentText = 256;
// Caps each side of a resize that a Greet asks for: resizeForGreet turns 5000 columns into 1024
// before the value is cast to a signed type.
constexpr uint32_t kLargestSide = 1024;


constexpr std::string_view kConnectionGone = "The connection is no longer available.";
constexpr std::string_view kGreetedBefore = "This connection has already greeted the host.";
// Empty, overlong, unknown and expired tokens all get this one sentence, so the text doesn't tell
// the cases apart; the Farewell code does.
constexpr std::string_view kTokenNotAccepted = "The access token was not accepted.";
constexpr std::string_view kTokenRequired = "An access token is required to connect to this host.";
constexpr std::string_view kTargetNotOpen = "This connection cannot open the requested target.";
constexpr std::string_view kInstanceGone = "The requested host instance is no longer serving this connection.";
constexpr std::string_view kSessionNotHeld = "The requested session is not held by this attachment.";
// How long a detached place taken over from an earlier host still vouches
// for its client reaching the session through that host's instance.
constexpr uint64_t kPredecessorPlaceMicros = 600'000'000;
constexpr std::string_view kCannotRestore = "This connection cannot restore a workspace.";
constexpr std::string_view kRestoreFailed = "The requested workspace could not be restored.";
constexpr std::string_view kSessionGone = "The requested session is no longer on this host.";
constexpr std::string_view kNobodyToAsk = "No person is connected to approve access to this session.";
constexpr std::string_view kNoWorkspace = "This connection cannot open a workspace.";
constexpr std::string_view kNotInWorkspace = "The requested session does not belong to this workspace.";
constexpr std::string_view kNothingToOpen = "The requested session or workspace is no longer on this host.";
constexpr std::string_view kCannotCreate = "This connection cannot create a session.";
constexpr std::string_view kBadSsh = "The SSH destination is not valid.";
constexpr std::string_view kSshUnopened = "The SSH destination could not be opened.";
constexpr std::string_view kNoStart = "The host could not start a new session.";
constexpr std::string_view kNameNotCarried =
    "The names, labels and tags of this host's objects come to at most 65536 bytes together, so that an upgrade "
    "carries them; a shorter workspace name fits.";
// The sentence above spells the limit out in digits, so a change of the constant stops the build
// here until the text is changed with it.
static_assert(kCarriedTextBytes == 65536);

// Blanks, slashes, quotes, '$' and ';' are refused. buildSshCommand puts the proxy host through
// the same set before writing it into the ProxyCommand text, so a byte added here is let through
// there as well.
bool isSshDestinationByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
         c == '.' || c == ':' || c == '@' || c == '[' || c == ']' || c == '_';
}

// Compares every byte, so that the time taken does not tell how much of a
// fingerprint matched.
bool sameText(std::string_view a, std::string_view b) {
  // Leaving early on the length tells nothing about a stored fingerprint's content: the computed
  // side is the hex of a SHA-256, equally long for every token.
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// "/run/x/host.sock" gives "host.sock"; a path without a slash comes back whole, and one that ends
// in a slash gives an empty string.
std::string lastPathComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Builds a fresh verdict, so whatever greetClient had already filled into its own is dropped on a
// late refusal. The admitted flag keeps its default here; greetClient sets it once the token,
// scope and instance checks have passed.
AdmissionVerdict refused(uint8_t code, std::string_view text, uint16_t protocol) {
  AdmissionVerdict verdict;
  verdict.refusal.code = code;
  verdict.refusal.text = std::string(text);
  verdict.refusal.host = FarewellVersion{1, protocol, "0.2.0", systemDescription()};
  return verdict;
}

constexpr uint64_t kFullLogGapMs = 1000;

// A Greet refused a new session because the host holds all it may: said in
// the log (at most a line a second), with who asked, since the Farewell's
// code alone tells the person only that no session came. A program's
// sessions outlive its connections, so the one that filled the host is
// often not the one refused.
void logHostFull(Daemon& daemon, const Client& client) {
  SessionTable& table = daemon.sessionTable;
  // Counted before the time test, so that refusals which print nothing still show up in the next
  // line. With refusals at 5000, 5300, 5900 and 6100 ms, the first line reports 1 and the one at
  // 6100 reports 3.
  ++table.fullRefusals;
  const uint64_t now = monotonicMilliseconds();
  // Zero means that no line has been written yet, so the first refusal is logged at once, however
  // small the clock's value.
  if (table.fullRefusalLoggedMs != 0 && now - table.fullRefusalLoggedMs < kFullLogGapMs) return;
  const std::string who = escapeLogText(daemon.principalOf(client));
  const std::string program =
      client.peerExecutablePath.empty() ? std::string() : " (" + escapeLogText(client.peerExecutablePath) + ")";
  std::fprintf(stderr,
               "daemon: the host is full (%u sessions): refused a new session to %s%s; %llu refused since the "
               "last line\n",
               kSessionCapacity, who.c_str(), program.c_str(), static_cast<unsigned long long>(table.fullRefusals));
  table.fullRefusals = 0;
  table.fullRefusalLoggedMs = now;
}

// The scope the target kind needs: observe to open a session or workspace.
uint8_t scopeOfMode(uint8_t mode) {
  switch (static_cast<TargetKind>(mode)) {
    case TargetKind::Control:
      return kScopeControl;
    case TargetKind::Management:
      return kScopeManage;
    // The mode is a raw byte from the Greet, so a value that names no target kind lands here too
    // and needs the observe scope.
    default:
      return kScopeObserve;
  }
}

}  // namespace

// Checks the bytes first, then walks the parts between at signs. "user@-oX" passes as far as
// "user", then start becomes 5 and the part "-oX" is refused for its dash; "host@" is refused
// because its last part is empty.
bool isValidSshDestination(std::string_view destination) {
  if (destination.empty() || destination.size() > 255 || destination.front() == '-') return false;
  if (!std::all_of(destination.begin(), destination.end(), isSshDestinationByte)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = destination.find('@', start);
    const std::string_view part = destination.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (part.empty() || part.front() == '-') return false;
    if (at == std::string_view::npos) return true;
    // An at sign in last place makes start equal to the size, which substr still accepts; it
    // yields the empty part that the next round refuses.
    start = at + 1;
  }
}

std::vector<std::string> buildSshCommand(std::string_view program, std::string_view destination,
                                         const SshOptions& options) {
  if (!isValidSshDestination(destination)) return {};
  std::vector<std::string> command{std::string(program)};
  if (options.agentForwarding != 0) command.emplace_back("-A");
  // Indexed by proxyKind, with an unused word for 0. The range test below has to come before the
  // lookup, since proxyKind is a plain signed number.
  static constexpr std::string_view kProxyWords[] = {"", "5", "4", "connect"};
  // A proxy that fails one of these tests is left out without an error, and the command is still
  // built without it. A caller that must have the proxy has to check the options itself.
  if (options.proxyKind >= 1 && options.proxyKind <= 3 && !options.proxyHost.empty() && options.proxyPort >= 1 &&
      options.proxyPort <= 65535 && isValidSshDestination(options.proxyHost)) {
    command.emplace_back("-o");
    // The whole setting is one argument after -o. Kind 1 with host "px" and port 1080 gives
    // "ProxyCommand=nc -X 5 -x px:1080 %h %p"; ssh itself replaces %h and %p with the target's
    // host and port.
    command.push_back("ProxyCommand=nc -X " + std::string(kProxyWords[options.proxyKind]) + " -x " +
                      options.proxyHost + ":" + std::to_string(options.proxyPort) + " %h %p");
  }
  // Makes ssh ask for a remote terminal. The destination follows as the last argument, so no
  // remote command is named.
  command.emplace_back("-t");
  command.emplace_back(destination);
  return command;
}

std::string systemDescription() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return std::string(names.sysname) + " " + names.machine;
}

std::string agentTextOf(std::string_view declared) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(declared.data());
  // The length is cut to 256 first and then moved back to a character boundary: 257 bytes whose
  // last character takes up offsets 255 and 256 come back as 255 bytes.
  return std::string(declared.substr(0, clampUtf8Prefix(std::min<uint64_t>(declared.size(), kMaxAgentText), bytes)));
}

bool Daemon::paneSharesTab(uint32_t sessionId) const {
  for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
    const auto entry = std::find_if(workspace->panes.begin(), workspace->panes.end(), [&](const WorkspacePane& p) {
      // Entries whose paneID is 0 are passed over, as they have no pane to look up in the
      // arrangement.
      return p.sessionID == sessionId && p.paneID != 0;
    });
    if (entry == workspace->panes.end()) continue;
    const Arrangement& arrangement = workspace->arrangement;
    const uint32_t window = arrangement.windowOfPane(entry->paneID);
    const LayoutTree* layout = arrangement.findTabLayout(window, arrangement.tabOfPane(window, entry->paneID));
    // The first workspace that holds the session decides, and a later one is not looked at. A tab
    // without a layout counts as not shared.
    return layout != nullptr && layout->leafCount > 1;
  }
  return false;
}

// A client may name the instance of a host whose sessions this one took
// over only for a session its place there covers: a greeting for one named
// session (no SSH destination) of a session that has its pane, and a place
// of the client's principal issued by that host that binds the pane, live
// or detached for less than the time a place is vouched for.
bool Daemon::predecessorHoldsSession(const Client& client, const Greet& greet, U128 predecessor) const {
  const GreetTarget& target = greet.target;
  const bool oneSession = target.kind == static_cast<uint8_t>(TargetKind::Session) ||
                          target.kind == static_cast<uint8_t>(TargetKind::Workspace);
  if (!oneSession || target.session == 0 || !target.sshDestination.empty()) return false;
  const Session* session = findSession(target.session);
  if (session == nullptr || !session->paneState) return false;
  const U128 pane = session->paneState->paneIdentity;
  const std::string principal = principalOf(client);
  const uint64_t now = monotonicMicroseconds();
  return std::any_of(attachmentBook.attachmentTable.records.begin(), attachmentBook.attachmentTable.records.end(),
                     [&](const std::unique_ptr<AttachmentRecord>& record) {
                       if (!record || record->issuingHost != predecessor || record->principal != principal) return false;
                       // A live place skips the time test. For a waiting one, the first comparison
                       // keeps the unsigned subtraction from wrapping when awaitingSince lies
                       // ahead of now; a place that has waited exactly 600 seconds no longer
                       // counts.
                       if (record->linkState == AttachmentRecord::LinkState::Awaiting &&
                           (now < record->awaitingSince || now - record->awaitingSince >= kPredecessorPlaceMicros)) {
                         return false;
                       }
                       return record->findRetained(pane) != nullptr;
                     });
}

// Runs in a fixed order: the connection, its token, the scope for the target, the instance, and
// then the target itself. Each step may end in a refusal, and the later ones rely on the standing
// the earlier ones wrote into the client. What is left over at the end becomes a new session.
AdmissionVerdict Daemon::greetClient(uint32_t clientId, const Greet& greet) {
  const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& c) { return c.clientId == clientId; });
  if (found == clientTable.clients.end() || found->closing) {
    return refused(codeOf(FarewellCode::TargetGone), kConnectionGone, hostFacts.protocolNumber);
  }
  Client& client = *found;
  if (client.greeted) return refused(codeOf(FarewellCode::SecondGreet), kGreetedBefore, hostFacts.protocolNumber);
  // Set before the checks below, so a refused greeting also uses up the connection's one try.
  client.greeted = true;

  const GreetTarget& target = greet.target;
  const uint8_t mode = target.kind;
  client.agentText = agentTextOf(target.clientName);
  // Bit 0 stands for mode 1, bit 1 for clipboard serving and bit 2 for mode 3: mode 3 with
  // clipboard serving gives 4 | 2 = 6.
  client.greetingFlags = static_cast<uint8_t>((mode == 1 ? 1 : 0) | (target.clipboardServing ? 2 : 0) |
                                              (mode == 3 ? 4 : 0));

  if (greet.accessToken) {
    const std::string& token = *greet.accessToken;
    if (token.empty()) return refused(codeOf(FarewellCode::TokenRequired), kTokenNotAccepted, hostFacts.protocolNumber);
    // Tested before hashing, so the size of the token a client sends doesn't set the amount of
    // work done for it.
    if (token.size() > kMaxAccessToken) {
      return refused(codeOf(FarewellCode::TokenUnknown), kTokenNotAccepted, hostFacts.protocolNumber);
    }
    // The store is matched by fingerprint, so the token itself is never compared, and the client
    // keeps just the fingerprint.
    const std::string fingerprint =
        hexEncode(sha256({reinterpret_cast<const uint8_t*>(token.data()), token.size()}));
    const std::vector<TokenStoreEntry> store = readTokenStore(tokenState.tokenStorePath);
    const TokenStoreEntry* match = nullptr;
    for (const TokenStoreEntry& entry : store) {
      // The comparison stands first and the loop has no break, so every entry is compared in full
      // even after a match. Of duplicate fingerprints the first entry counts.
      if (sameText(entry.fingerprint, fingerprint) && match == nullptr) match = &entry;
    }
    if (match == nullptr)
      return refused(codeOf(FarewellCode::TokenUnknown), kTokenNotAccepted, hostFacts.protocolNumber);
    // An expiry of 0 never runs out. Otherwise the token ends with the second it names: expiry
    // 1000 is refused at time 1000 and accepted at 999.
    if (match->expiry != 0 && match->expiry <= static_cast<uint64_t>(::time(nullptr))) {
      return refused(codeOf(FarewellCode::TokenExpired), kTokenNotAccepted, hostFacts.protocolNumber);
    }
    // Written after the last token test, so a refused token leaves the client's earlier standing
    // as it was. An accepted one replaces that standing, including the marks for a resumed
    // connection and for acting for a person.
    client.hasToken = true;
    client.tokenScopes = match->scopes;
    client.tokenFingerprint = fingerprint;
    client.resumedConnection = false;
    client.actsForPerson = false;
    // The store's expiry is unsigned and the client's is signed; the cap keeps a huge value from
    // turning negative.
    client.tokenExpiry = static_cast<int64_t>(std::min<uint64_t>(match->expiry, INT64_MAX));
  } else if (!client.hasToken) {
    const uint8_t kind = clientPersonKind(client);
    // Kind 2 needs a token in any case, kind 0 never does, and other kinds need one when the host
    // is set to require it. A connection that already holds a token doesn't come this way.
    if (kind == 2 || (tokenState.requireToken && kind != 0)) {
      return refused(codeOf(FarewellCode::TokenRequired), kTokenRequired, hostFacts.protocolNumber);
    }
  }
  const uint8_t modeScope = scopeOfMode(mode);
  if (!clientHoldsScopes(client, modeScope)) {
    return refused(codeOf(FarewellCode::NotPermitted), kTargetNotOpen, hostFacts.protocolNumber);
  }
  // Comes after the scope test, so a token that may not open this kind of target is not noted as
  // used. A refusal further down no longer undoes the note.
  recordTokenUse(client);
  // An instance other than this one names a host whose sessions this one
  // took over, or a kept workspace that came from it.
  const KeptWorkspaceRecord* keptByNumber = nullptr;
  if (target.workspace != 0) {
    const auto kept = std::find_if(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(),
                                   [&](const KeptWorkspaceRecord& k) { return k.workspaceID == target.workspace; });
    if (kept != workspaceTable.keptRecords.end()) keptByNumber = &*kept;
  }
  // Zero means that the client named no instance, which counts as this one.
  const bool foreignInstance = target.daemonInstance != 0 && target.daemonInstance != hostFacts.instanceId;
  // The flag sits inside the predicate, so for an instance that isn't foreign the search ends at
  // end() and the predecessor branch is skipped.
  const auto predecessor = std::find_if(
      attachmentBook.earlierHostInstances.begin(), attachmentBook.earlierHostInstances.end(),
      [&](const HostIdentityLink& link) { return foreignInstance && link.instance == target.daemonInstance; });
  if (predecessor != attachmentBook.earlierHostInstances.end() && hostFacts.instanceId != 0) {
    // The client names the earlier host by instance number, but places record the issuing host's
    // identity; the link found above translates one into the other.
    if (!predecessorHoldsSession(client, greet, predecessor->identity)) {
      return refused(codeOf(FarewellCode::TargetGone), kSessionNotHeld, hostFacts.protocolNumber);
    }
  }
  const bool fromPredecessor = predecessor != attachmentBook.earlierHostInstances.end();
  const bool restoresFromInstance =
      foreignInstance && mode == static_cast<uint8_t>(TargetKind::Workspace) && keptByNumber != nullptr &&
      std::find(keptByNumber->record.daemonInstances.begin(), keptByNumber->record.daemonInstances.end(),
                target.daemonInstance) != keptByNumber->record.daemonInstances.end();
  // A foreign instance passes as a predecessor or as one listed in the kept workspace's record. A
  // host whose own instance number is 0 refuses every greeting here, control and management
  // targets included.
  if ((foreignInstance && !fromPredecessor && !restoresFromInstance) || hostFacts.instanceId == 0) {
    return refused(codeOf(FarewellCode::TargetGone), kInstanceGone, hostFacts.protocolNumber);
  }

  const bool agent = clientIsAgent(client);
  AdmissionVerdict verdict;
  verdict.admitted = true;
  verdict.mayDrive = clientHoldsScopes(client, kScopeDrive) ? 1 : 0;
  verdict.isAgent = agent ? 1 : 0;
  // The order matters: an agent gets the Agent ceiling even if it may drive or its person kind is
  // 0, and an owner is not lowered to Viewer for lacking the drive scope.
  verdict.roleCeiling = agent                              ? static_cast<uint8_t>(ClientRole::Agent)
                        : clientPersonKind(client) == 0    ? static_cast<uint8_t>(ClientRole::Owner)
                        : verdict.mayDrive != 0            ? static_cast<uint8_t>(ClientRole::Driver)
                                                           : static_cast<uint8_t>(ClientRole::Viewer);
  verdict.principalLabel = principalOf(client);
  // Refers into verdict, and the lambdas below capture both by reference, so what they write to
  // the selection is part of the verdict they return.
  GrantedSelection& selection = verdict.grantedTarget;
  selection.kind = mode;
  selection.daemonInstance = hostFacts.instanceId;
  selection.socketName = lastPathComponent(listenSockets.socketPath);
  selection.endpointKind = 1;
  selection.hostName = hostFacts.hostName;

  if (mode == static_cast<uint8_t>(TargetKind::Control) || mode == static_cast<uint8_t>(TargetKind::Management)) {
    client.boundSession = 0;
    client.boundWorkspace = 0;
    return verdict;
  }

  // Binds the client to the session (resizing a session that a sized
  // attach names and nobody else shows) and answers the Welcome.
  const auto bind = [&](Session& session) -> AdmissionVerdict {
    const bool namedAttach = mode == static_cast<uint8_t>(TargetKind::Session) && target.session != 0;
    // Must come before the client is bound: resizeForGreet gives up when some client is bound to
    // the session, and this one would then count itself.
    if (namedAttach && verdict.mayDrive != 0 && !agent) resizeForGreet(session, greet.facts);
    client.boundSession = session.id;
    client.boundWorkspace = workspaceOfSession(session).id;
    selection.session = client.boundSession;
    // The client is bound to the workspace in either case, but the answer names it just for a
    // workspace target; a session target is told 0.
    selection.workspace = mode == static_cast<uint8_t>(TargetKind::Workspace) ? client.boundWorkspace : 0;
    return verdict;
  };
  // An agent opens a session a person watches only with the person's
  // consent: it is admitted waiting while the persons are asked.
  const auto attachNamed = [&](Session& session) -> AdmissionVerdict {
    if (mode == static_cast<uint8_t>(TargetKind::Session) && agent && !agentMayChangeSession(client, session)) {
      if (!sessionWatchedByPerson(session.id)) {
        return refused(codeOf(FarewellCode::ConsentRefused), kNobodyToAsk, hostFacts.protocolNumber);
      }
      // The index is worked out from the element's address, so client must still refer into the
      // table's storage at this point.
      const auto index = static_cast<std::size_t>(&client - clientTable.clients.data());
      // A returned text is the reason why no request could be opened; an empty optional means that
      // the persons are being asked, and the ids are then read from the client.
      if (const std::optional<std::string_view> busy = openConsentRequest(index, session)) {
        return refused(codeOf(FarewellCode::ConsentRefused), *busy, hostFacts.protocolNumber);
      }
      verdict.pendingConsent = true;
      verdict.consentRequest = {client.consentRequestId, client.consentSessionId};
    }
    return bind(session);
  };
  // A kept workspace comes back with new sessions, and the client is bound
  // to the one its record had focused.
  const auto restore = [&](uint32_t number) -> AdmissionVerdict {
    // An agent is turned away even when it holds the scope for new sessions.
    if (agent || !clientHoldsScopes(client, kScopeNew)) {
      return refused(codeOf(FarewellCode::NotPermitted), kCannotRestore, hostFacts.protocolNumber);
    }
    Session* restored = restoreWorkspace(number);
    if (restored == nullptr) return refused(codeOf(FarewellCode::TargetGone), kRestoreFailed, hostFacts.protocolNumber);
    return bind(*restored);
  };
  const auto nameFoundNothing = [&]() -> std::optional<AdmissionVerdict> {
    const KeptWorkspaceRecord* kept = keptRecordNamed(target.workspaceName);
    // An empty optional sends the caller on to make a new session under this name. Once a kept
    // record has the name, its answer is final, even if restoring it is refused.
    if (kept == nullptr) return std::nullopt;
    return restore(kept->workspaceID);
  };
  // Stands before the session lookup, so a session number sent along with a foreign instance is
  // not searched for among this host's sessions.
  if (restoresFromInstance) return restore(target.workspace);

  Session* named = nullptr;
  // A number goes before a name, and the two fail differently: a number that isn't found ends the
  // greeting, while a name that isn't found can still lead to a kept workspace or a new session.
  if (target.session != 0) {
    named = findSession(target.session);
    if (named == nullptr) return refused(codeOf(FarewellCode::TargetGone), kSessionGone, hostFacts.protocolNumber);
  } else if (!target.workspaceName.empty()) {
    named = sessionByName(target.workspaceName);
  }

  if (mode == static_cast<uint8_t>(TargetKind::Workspace)) {
    if (agent) return refused(codeOf(FarewellCode::NotPermitted), kNoWorkspace, hostFacts.protocolNumber);
    if (target.workspace != 0) {
      const auto held = std::find_if(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                                     [&](const std::unique_ptr<Workspace>& w) { return w->id == target.workspace; });
      if (named != nullptr) {
        const bool inside = held != workspaceTable.workspaces.end() &&
                            std::any_of((*held)->panes.begin(), (*held)->panes.end(),
                                        [&](const WorkspacePane& p) { return p.sessionID == named->id; });
        // A workspace that is merely kept has no entry among the held ones, so naming a session
        // together with it is refused here too.
        if (!inside) return refused(codeOf(FarewellCode::NotPermitted), kNotInWorkspace, hostFacts.protocolNumber);
        return bind(*named);
      }
      if (held != workspaceTable.workspaces.end()) {
        // Takes the first pane whose session still exists; panes whose session is gone are passed
        // over.
        for (const WorkspacePane& entry : (*held)->panes) {
          if (Session* session = findSession(entry.sessionID)) return bind(*session);
        }
      }
      // Needs the client to have named this very instance. With instance 0 the number falls
      // through to the refusal below instead of bringing the workspace back.
      if (keptByNumber != nullptr && target.daemonInstance == hostFacts.instanceId) return restore(target.workspace);
    } else if (named != nullptr) {
      return bind(*named);
    } else if (!target.workspaceName.empty()) {
      if (std::optional<AdmissionVerdict> answer = nameFoundNothing()) return *answer;
    }
  } else if (named != nullptr) {
    return attachNamed(*named);
  } else if (!target.workspaceName.empty()) {
    if (std::optional<AdmissionVerdict> answer = nameFoundNothing()) return *answer;
  }

  // A new session.
  if (target.existingOnly || target.workspace != 0) {
    return refused(codeOf(FarewellCode::TargetGone), kNothingToOpen, hostFacts.protocolNumber);
  }
  if (!clientHoldsScopes(client, kScopeNew)) {
    return refused(codeOf(FarewellCode::NotPermitted), kCannotCreate, hostFacts.protocolNumber);
  }
  // The name becomes the new workspace's, carried by every upgrade.
  if (!target.workspaceName.empty() && !carriedTextsTake(0, target.workspaceName.size())) {
    return refused(codeOf(FarewellCode::NoNewSession), kNameNotCarried, hostFacts.protocolNumber);
  }
  std::vector<std::string> program;
  if (!target.sshDestination.empty()) {
    if (!isValidSshDestination(target.sshDestination)) {
      return refused(codeOf(FarewellCode::SshTarget), kBadSsh, hostFacts.protocolNumber);
    }
    // The default options carry neither agent forwarding nor a proxy, so the command is "ssh",
    // "-t" and the destination.
    program = buildSshCommand("ssh", target.sshDestination, SshOptions{});
    if (program.empty()) return refused(codeOf(FarewellCode::SshTarget), kSshUnopened, hostFacts.protocolNumber);
  }
  const uint32_t clientIdKept = client.clientId;
  Session* made = createSession(greet.facts.columns, greet.facts.rows, 0, 0, 0, program,
                                agent ? clientPrincipalText(client) : std::string());
  if (made == nullptr) {
    // A failed start changes nothing: the table still says whether it was full.
    if (sessionTable.full()) logHostFull(*this, client);
    return refused(codeOf(FarewellCode::NoNewSession), kNoStart, hostFacts.protocolNumber);
  }
  // Making a session touches no client, but the reference is checked again
  // all the same.
  const auto again = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& c) { return c.clientId == clientIdKept; });
  if (again == clientTable.clients.end())
    return refused(codeOf(FarewellCode::TargetGone), kConnectionGone, hostFacts.protocolNumber);
  made->creatorClientId = clientIdKept;
  if (!target.workspaceName.empty()) made->workspaceName = target.workspaceName;
  made->origin = target.startOption ? 1 : 0;
  made->endWhenUnattended = target.startOption ? 1 : 0;
  if (!target.sshDestination.empty()) made->sshDestination = target.sshDestination;
  const Workspace& workspace = workspaceOfSession(*made);
  // Sets the deadline one second ahead, and leaves one that is already running alone: sessions
  // made at 5000 and 5400 ms share the deadline at 6000, so a steady run of new sessions can't
  // keep pushing it back.
  if (workspace.origin == 0 && !stateFile.layoutsPath.empty() && stateFile.recordsEnabled &&
      stateFile.hostStateDeadline == 0) {
    stateFile.hostStateDeadline = monotonicMilliseconds() + 1000;
  }
  Client& greeted = *again;
  greeted.boundSession = made->id;
  greeted.boundWorkspace = workspace.id;
  selection.session = made->id;
  selection.workspace = mode == static_cast<uint8_t>(TargetKind::Workspace) ? workspace.id : 0;
  return verdict;
}

void Daemon::resizeForGreet(Session& session, const DisplayFacts& facts) {
  // A pane that shares its tab is not fitted to one client's screen, and a zero side in the facts
  // means there is no size to take.
  if (paneSharesTab(session.id) || !session.paneProcess || !session.terminal || facts.columns == 0 ||
      facts.rows == 0) {
    return;
  }
  const int32_t columns = static_cast<int32_t>(std::min<uint32_t>(facts.columns, kLargestSide));
  const int32_t rows = static_cast<int32_t>(std::min<uint32_t>(facts.rows, kLargestSide));
  Terminal& terminal = *session.terminal;
  if (terminal.columns == columns && terminal.rows == rows) return;
  if (std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                  [&](const Client& c) { return c.boundTo(session.id); }))
    return;
  // The cell keeps its pixel size: the text area grows with the cells.
  const PixelSize area = terminal.textAreaPixelSize();
  // Worked out before the resize, while columns and area still belong together. 80 columns over
  // 800 pixels give a cell of 10, so 100 columns make the area 1000 wide.
  const int32_t cellWidth = terminal.columns > 0 ? area.width / terminal.columns : 0;
  const int32_t cellHeight = terminal.rows > 0 ? area.height / terminal.rows : 0;
  // The terminal goes first, and if it refuses, the process is not told of a size the terminal
  // doesn't have. The two calls take rows and columns in opposite order.
  if (!terminal.resize(rows, columns, true)) return;
  session.paneProcess->resize(columns, rows, cellWidth * columns, cellHeight * rows);
  session.frameDue = 1;
}

}  // namespace talvenrik
