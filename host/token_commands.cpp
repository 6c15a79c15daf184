/*
 * Issues, lists and revokes access tokens kept in a store file as fingerprint, scope bits, expiry
 * and label; the secret is printed once and not stored. Issuing and revoking both take the store's
 * lock, load the store, write it back whole and hold the lock until they return, so two commands
 * cannot undo one another's change. The consent file is changed after the store, and running
 * daemons are told to reload only once the files are written. Listing reads without the lock.
 * Status 2 stands for a bad argument, 1 for work that could not be done and 0 for success.
 */
#include "host/token_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/sha256.h"
#include "daemon/access/consent_stores.h"
#include "daemon/access/store_files.h"
#include "host/credential_reload.h"
#include "rpc/call_authorization.h"

namespace talvenrik {

namespace {

// The cap also keeps the sum of issue time and lifetime far from the 64-bit limit.
constexpr std::uint64_t kLongestLifetime = 3153600000;  // 100 years of 365 days
// The total wait for the lock, not the pause between tries.
constexpr std::uint64_t kStoreLockPatienceMs = 10000;

// What a greeting with a token may open, and the scopes each needs. A
// token's holder greets as an agent, so a session it did not start opens
// only once a person watching it allows, and no workspace target opens at
// all: that is the person's own app's, whatever the scopes.
struct TargetScope {
  std::uint8_t scopes;  // every one of them needed
  const char* target;
  const char* greeting;  // how host-client asks for it
  const char* standing;  // the target under the standing attach consent, where that differs
};
// The order here is the order in which a new token's opened and closed targets are listed. A null
// standing text means the consent does not change that target's wording.
constexpr std::array<TargetScope, 4> kTargetScopes = {{
    {kScopeObserve, "a session it started or that a person watching it allows", "--target session --session N",
     "any session, by its standing consent"},
    {kScopeObserve | kScopeNew, "a new session", "--target session", nullptr},
    {kScopeControl, "the control target", "--target control", nullptr},
    {kScopeManage, "the management target", "--target management", nullptr},
}};
// Kept out of the table because no scope could move it to the opened side.
constexpr const char* kNoTokenOpens =
    "a workspace target (--target workspace; no token does, only the person's own app)";

// The store's lock, waited for a little: another `token` command, or a
// daemon recording a use, holds it only for one read and write.
UniqueFd lockStoreFileWaiting(const std::string& store) {
  // Fixed once, before the first try, so the wait is bounded however many tries it takes. The lock
  // is tried at least once, and on running out of time the invalid one is returned: callers must
  // check valid().
  const std::uint64_t deadline = monotonicMilliseconds() + kStoreLockPatienceMs;
  for (;;) {
    UniqueFd lock = lockStoreFile(store);
    if (lock.valid() || monotonicMilliseconds() >= deadline) return lock;
    // Five milliseconds between tries. A signal that cuts the sleep short merely brings the next
    // try forward.
    timespec pause{0, 5'000'000};
    (void)::nanosleep(&pause, nullptr);
  }
}

// Several names may carry the same bits: "obs" is observe and "read" is region. They are accepted
// as input only; what is stored is the bits.
struct ScopeWord {
  std::string_view name;
  std::uint8_t bits;
};
constexpr std::array<ScopeWord, 12> kScopeWords = {{
    {"observe", kScopeObserve},
    {"obs", kScopeObserve},
    {"drive", kScopeDrive},
    {"control", kScopeControl},
    {"ctl", kScopeControl},
    {"region", kScopeRegion},
    {"read", kScopeRegion},
    {"new", kScopeNew},
    {"new-session", kScopeNew},
    {"file", kScopeFile},
    {"manage", kScopeManage},
    // Everything but file and manage: each of those is granted by name only.
    {"all", kScopeObserve | kScopeDrive | kScopeControl | kScopeRegion | kScopeNew},
}};

struct UnitWord {
  char letter;
  std::uint64_t seconds;
};
// A number without a letter counts as seconds, which the parser's starting multiplier of 1
// provides.
constexpr std::array<UnitWord, 4> kUnits = {{{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}}};

// Empty when the path could not be built.
std::string consentPath() {
  char path[kStatePathBufferSize];
  if (stateFilePath("consent", path, sizeof path) == 0) return {};
  return path;
}

std::uint64_t nowSeconds() { return static_cast<std::uint64_t>(::time(nullptr)); }

// Appends the key to the consent file, writing the header first when the
// file had none.
bool appendConsentLine(const std::string& path, const std::string& key, bool headerPresent) {
  // Append mode leaves the keys already in the file as they are.
  FileStream file = openPrivateFile(path.c_str(), "a");
  if (!file) return false;
  bool ok = true;
  if (!headerPresent) ok = std::fputs(storeHeaderLine("consent").c_str(), file.get()) >= 0;
  // A failed header write stops the key from being written, and the flush brings a write error to
  // light here, not later.
  ok = ok && std::fprintf(file.get(), "%s\n", key.c_str()) >= 0 && std::fflush(file.get()) == 0;
  // The close stands on the left of the && so that it runs even after a failed write; release has
  // given up ownership, and skipping the close would leak the stream. A failing close counts as a
  // failed append.
  return std::fclose(file.release()) == 0 && ok;
}

// A live expiry as the host writes times (UTC, "2026-12-16T19:00:00Z"), so
// that the list says when, not only that it will; the Unix seconds where
// the calendar cannot hold it.
std::string expiryTime(std::uint64_t expiry) {
  std::tm utc{};
  const auto seconds = static_cast<std::time_t>(expiry);
  char text[64];
  // The range check comes first because a larger value would turn negative as a time_t:
  // 18446744073709551615 is returned as digits. gmtime_r may still refuse a year it cannot hold,
  // which leads to the same fallback, while 99999999999 becomes 5138-11-16T09:46:39Z.
  if (expiry <= static_cast<std::uint64_t>(INT64_MAX) && ::gmtime_r(&seconds, &utc) != nullptr &&
      std::strftime(text, sizeof text, "%FT%TZ", &utc) != 0) {
    return text;
  }
  return std::to_string(expiry);
}

}  // namespace

void printTokenUsage(std::FILE* stream, const char* self) {
  std::fprintf(stream,
               "usage: %s token <issue|list|revoke>\n"
               "  issue  [--scope observe,drive,control,region,new,file,manage|all] [--expires N|Nm|Nh|Nd] "
               "[--label TEXT] [--allow-always]\n"
               "         (all excludes file and manage: each is granted by name only;\n"
               "          --allow-always also records the standing attach consent a human gives by answering "
               "\"always\")\n"
               "  list\n"
               "  revoke <token-id>\n",
               self);
}

// Names must match exactly, case included, and one unknown name spoils the whole list. Empty items
// are skipped, so "observe,,drive" gives 1 | 2 = 3. A list of commas alone gives 0, not nullopt,
// and the caller has to reject that itself.
std::optional<std::uint8_t> parseScopeList(std::string_view names) {
  std::uint8_t bits = 0;
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    // Takes the comma along with the name; without a comma the rest is used up, which ends the
    // loop.
    names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
    if (name.empty()) continue;
    bool known = false;
    for (const ScopeWord& word : kScopeWords) {
      if (word.name == name) {
        bits |= word.bits;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return bits;
}

// Takes off one unit letter and reads what is left as a decimal count: "30m" is 30 * 60 = 1800. A
// second letter stays in the text and fails the number, as in "5mm", and a lone "m" leaves nothing
// to read.
std::optional<std::uint64_t> parseLifetime(std::string_view text) {
  std::uint64_t multiplier = 1;
  if (!text.empty()) {
    for (const UnitWord& unit : kUnits) {
      if (text.back() == unit.letter) {
        multiplier = unit.seconds;
        text.remove_suffix(1);
        break;
      }
    }
  }
  const std::optional<std::uint64_t> count = parseDecimalU64(text);
  // A lifetime of nothing would store expiry 0, which the store reads as
  // never: a token meant to end at once would live for ever.
  if (text.empty() || !count || *count == 0 || *count > kLongestLifetime / multiplier) return std::nullopt;
  // Cannot wrap, as the count was held against the limit divided by the unit: for days that is
  // 3153600000 / 86400 = 36500.
  return *count * multiplier;
}

// The arguments are those after "issue". They are read completely before a secret is drawn or a
// file touched, so a usage error has nothing to undo. The secret is printed only after the store
// holds its fingerprint and any requested consent is recorded, so a failure on the way does not
// hand out a token.
int runTokenIssue(const char* self, std::span<const char* const> arguments, std::FILE* out, std::FILE* err) {
  std::uint8_t scopes = kScopeObserve | kScopeDrive;
  // Zero means no expiry. The parser refuses a lifetime of zero, so --expires cannot produce this
  // value by accident.
  std::uint64_t lifetime = 0;
  std::string label = "agent";
  bool allowAlways = false;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    // The next word is the value whatever it looks like: "--label --scope" sets the label to
    // "--scope". Null means the option came last.
    const char* value = i + 1 < arguments.size() ? arguments[i + 1] : nullptr;
    if (arg == "--scope") {
      if (value == nullptr) {
        std::fprintf(err, "token issue: --scope requires a value\n");
        return 2;
      }
      const std::optional<std::uint8_t> parsed = parseScopeList(value);
      if (!parsed) {
        std::fprintf(err,
                     "token issue: unknown scope in \"%s\"; valid: observe,drive,control,region,new,file,manage,all "
                     "(all excludes file and manage)\n",
                     escapeLogText(value).c_str());
        return 2;
      }
      // A list such as ",," parses without error yet grants nothing.
      if (*parsed == 0) {
        std::fprintf(err, "token issue: --scope parsed to an empty scope set\n");
        return 2;
      }
      scopes = *parsed;
      ++i;
    } else if (arg == "--expires") {
      const std::optional<std::uint64_t> parsed = value != nullptr ? parseLifetime(value) : std::nullopt;
      if (!parsed) {
        std::fprintf(err,
                     "token issue: --expires takes a lifetime of at least 1 such as 90, 30m, 12h or 7d (seconds, "
                     "minutes, hours or days; without --expires the token does not expire), not \"%s\"\n",
                     escapeLogText(value != nullptr ? value : "").c_str());
        return 2;
      }
      lifetime = *parsed;
      ++i;
    } else if (arg == "--label") {
      if (value == nullptr) {
        std::fprintf(err, "token issue: --label requires a value; nothing was issued\n");
        return 2;
      }
      label = value;
      ++i;
    } else if (arg == "--allow-always") {
      allowAlways = true;
    } else if (arg == "--help" || arg == "-h") {
      printTokenUsage(out, self);
      return 0;
    } else {
      std::fprintf(err, "token issue: unknown argument \"%s\"; nothing was issued\n",
                   escapeLogText(arguments[i]).c_str());
      printTokenUsage(err, self);
      return 2;
    }
  }

  std::array<std::uint8_t, 32> secret{};
  {
    UniqueFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    // A short read counts as failure; otherwise the rest of the secret would be the zeros it was
    // initialised with.
    if (!random.valid() || ::read(random.get(), secret.data(), secret.size()) != static_cast<ssize_t>(secret.size())) {
      std::fprintf(err, "token issue: could not read /dev/urandom\n");
      return 1;
    }
  }
  const std::string token = hexEncode(secret);
  // Hashes the hex text, since that is the form the holder is given.
  const std::string fingerprint = sha256Hex(token);
  const std::uint64_t issuedAt = nowSeconds();
  const std::uint64_t expiry = lifetime == 0 ? 0 : issuedAt + lifetime;
  // The store keeps one token per line, so a line break in a label would split its record in two.
  for (char& c : label) {
    if (c == '\r' || c == '\n') c = ' ';
  }

  const std::string store = tokenStorePath();
  // Declared at function level so that the lock covers the undo and the history as well as the
  // first write. If the state directory cannot be made, it stays invalid and ends in the same
  // message as a busy store.
  UniqueFd lock;
  if (ensureStateDirectory()) lock = lockStoreFileWaiting(store);
  if (!lock.valid()) {
    std::fprintf(err, "token issue: token store is busy or inaccessible; retry\n");
    return 1;
  }
  const std::string consent = consentPath();
  // Looked at before the store is written, so that this refusal has nothing to take back. Other
  // faults of the consent file are met further down, after the write.
  if (allowAlways && readConsentLines(consent).unknownLayout) {
    std::fprintf(err, "token issue: %s names a layout this host does not read; nothing issued\n", consent.c_str());
    return 1;
  }

  // A store that is there but cannot be read is not rewritten: its other
  // tokens would be lost.
  TokenStoreContents contents = loadTokenStore(store);
  if (contents.state == StoreState::Unreadable) {
    std::fprintf(err, "token issue: token store is busy or inaccessible; retry\n");
    return 1;
  }
  contents.entries.push_back(TokenStoreEntry{fingerprint, scopes, expiry, label});
  const StoreWrite stored = writeTokenStoreFile(store, contents.entries);
  if (stored == StoreWrite::Failed) {
    std::fprintf(err, "token issue: could not commit token store\n");
    return 1;
  }
  // The token is in place and usable, so an unproven sync is worth a warning but does not stop the
  // issue.
  if (stored == StoreWrite::Unconfirmed) {
    std::fprintf(err, "token issue: token stored but crash durability could not be proven\n");
  }

  const std::string key = tokenKey(fingerprint);
  CredentialReloadReport report;
  if (allowAlways) {
    // A missing or empty file has no valid header and gets one from the append. An unknown layout,
    // an overlong or unsafe file, or a key already listed leads to the undo instead.
    const ConsentLines lines = readConsentLines(consent);
    bool usable = !lines.unknownLayout && !lines.overlong && !lines.unsafe;
    for (const std::string& line : lines.lines) usable = usable && line != key;
    if (!usable || !appendConsentLine(consent, key, lines.headerOk)) {
      // Takes the new record back by loading the store afresh and dropping the entry with this
      // fingerprint; the lock is still held. If the store cannot be read or written now, the token
      // remains in it, and the message tells the user to revoke it.
      TokenStoreContents again = loadTokenStore(store);
      std::erase_if(again.entries, [&](const TokenStoreEntry& e) { return e.fingerprint == fingerprint; });
      const bool undone =
          again.state != StoreState::Unreadable && writeTokenStoreFile(store, again.entries) != StoreWrite::Failed;
      std::fprintf(err, "token issue: could not record the standing consent in %s%s\n", consent.c_str(),
                   undone ? "; nothing issued" : " — and the token record could not be taken back; revoke it");
      return 1;
    }
    // Kept for later, so that the secret and what it opens are printed before the reload counts.
    report = broadcastCredentialReload();
  }

  ManagementMetadata history;
  readManagementMetadata(history, store);
  const std::string actor = localOwnerActor(::getuid());
  bool recorded = recordManagementActivity(history, key, issuedAt, actor);
  // The call stands before && recorded so that the grant is noted even when the first entry
  // failed.
  if (allowAlways) recorded = recordManagementActivity(history, "grant:attach:" + key, issuedAt, actor) && recorded;
  // The token already exists, so a missing history entry is reported without failing the command.
  if (!recorded) std::fprintf(err, "token issue: created, but activity history could not be recorded\n");

  // Nothing but the secret goes to out, so a script can capture it alone. The flush puts it ahead
  // of the explanation when both streams reach one terminal.
  std::fprintf(out, "%s\n", token.c_str());
  std::fflush(out);
  const std::string shownLabel = escapeLogText(label);
  // The scopes by name, as `token list` shows them.
  std::fprintf(err, "issued token \"%s\" (scope %s%s) — store it now; it cannot be recovered.\n",
               shownLabel.c_str(), scopeNames(scopes).c_str(), expiry != 0 ? ", expiring" : ", no expiry");
  // A greeting refused for a scope says nothing of the scope it lacked:
  // say here what the token opens, and what each other target needs.
  std::string opens;
  std::string closed;
  for (const TargetScope& target : kTargetScopes) {
    // The bits the target needs and the token lacks. A token of observe and drive (3) meets a new
    // session's observe and new (17), which leaves 16, shown as "needs --scope new"; zero puts the
    // target on the opened side.
    const std::uint8_t missing = target.scopes & static_cast<std::uint8_t>(~scopes);
    std::string& list = missing == 0 ? opens : closed;
    list += list.empty() ? "" : ", ";
    list += std::string(allowAlways && target.standing != nullptr ? target.standing : target.target) + " (" +
            target.greeting;
    list += missing == 0 ? ")" : "; needs --scope " + scopeNames(missing) + ")";
  }
  closed += closed.empty() ? "" : ", ";
  closed += kNoTokenOpens;
  std::fprintf(err, "it opens: %s\nit does not open: %s\n", opens.empty() ? "no target" : opens.c_str(),
               closed.c_str());
  if (allowAlways) {
    std::fprintf(err, "recorded standing attach consent for \"%s\"\n", shownLabel.c_str());
    report.print(err);
  }
  return 0;
}

int runTokenList(std::FILE* out) {
  const std::vector<TokenStoreEntry> entries = readTokenStore(tokenStorePath());
  if (entries.empty()) {
    std::fprintf(out, "no tokens issued\n");
    return 0;
  }
  // The texts are made in a first pass because the widths must be known before the header is
  // printed.
  struct ListedToken {
    std::string scopes;
    std::string state;
  };
  std::vector<ListedToken> listed;
  listed.reserve(entries.size());
  // The columns are as wide as their widest text, never narrower than the
  // header has always had them: a long scope list or an expiry time moves
  // every row's next column alike, and the label, which may hold blanks,
  // stays last.
  int scopeWidth = 26;
  int stateWidth = 9;
  // Read once, so that all rows are judged against the same moment.
  const std::uint64_t now = nowSeconds();
  for (const TokenStoreEntry& entry : entries) {
    ListedToken& row = listed.emplace_back();
    row.scopes = scopeNames(entry.scopes).substr(0, 127);
    // A token counts as expired from the second of its expiry on, not from the one after.
    row.state = entry.expiry == 0 ? "never" : now < entry.expiry ? expiryTime(entry.expiry) : "expired";
    scopeWidth = std::max(scopeWidth, static_cast<int>(row.scopes.size()));
    stateWidth = std::max(stateWidth, static_cast<int>(row.state.size()));
  }
  // The asterisk takes the column width from the argument before the text. The token id column is
  // fixed at 16, and the rows cut the 64-character fingerprint to that; the part shown will do as
  // a prefix for revoke if no other token shares it.
  std::fprintf(out, "%-16s  %-*s  %-*s  %s\n", "TOKEN-ID", scopeWidth, "SCOPE", stateWidth, "EXPIRY", "LABEL");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A label may come from a client (host.token.issue): a terminal shows it, never obeys it.
    std::fprintf(out, "%-16.16s  %-*s  %-*s  %s\n", escapeLogText(entries[i].fingerprint).c_str(), scopeWidth,
                 listed[i].scopes.c_str(), stateWidth, listed[i].state.c_str(),
                 escapeLogText(entries[i].label).c_str());
  }
  return 0;
}

// Revokes the one token whose fingerprint starts with the prefix; no match or several leave the
// store unwritten. Once the store is rewritten the token counts as revoked, so trouble with the
// consent file brings a warning and the status stays 0.
int runTokenRevoke(std::string_view prefix, std::FILE* err) {
  const std::string store = tokenStorePath();
  UniqueFd lock = lockStoreFileWaiting(store);
  // Without the lock the store is not read at all; the empty contents merely fill the variable,
  // and the next check returns.
  const TokenStoreContents contents = lock.valid() ? loadTokenStore(store) : TokenStoreContents{};
  if (!lock.valid() || contents.state == StoreState::Unreadable) {
    std::fprintf(err, "token revoke: token store is busy or inaccessible; retry\n");
    return 1;
  }
  const std::string given = escapeLogText(prefix);
  std::vector<TokenStoreEntry> kept;
  // Points into contents, which is const and lives to the end of the function, so the label and
  // fingerprint are still there after the store has been rewritten without them.
  const TokenStoreEntry* revoked = nullptr;
  int matches = 0;
  for (const TokenStoreEntry& entry : contents.entries) {
    if (entry.fingerprint.size() >= prefix.size() && entry.fingerprint.starts_with(prefix)) {
      ++matches;
      revoked = &entry;
    } else {
      kept.push_back(entry);
    }
  }
  if (matches == 0) {
    std::fprintf(err, "token revoke: no token matches \"%s\"\n", given.c_str());
    return 1;
  }
  if (matches > 1) {
    std::fprintf(err, "token revoke: \"%s\" matches %d tokens — use a longer prefix\n", given.c_str(), matches);
    return 1;
  }
  // The store goes before the consent: if the command stops in between, what is left is a consent
  // for a token that no longer exists, not a live token.
  const StoreWrite written = writeTokenStoreFile(store, kept);
  if (written == StoreWrite::Failed) {
    std::fprintf(err, "token revoke: could not rewrite %s\n", store.c_str());
    return 1;
  }
  if (written == StoreWrite::Unconfirmed) {
    std::fprintf(err,
                 "token revoke: warning: %s cannot prove stable bytes (filesystem without fsync); the revocation "
                 "holds now but may not survive a crash\n",
                 store.c_str());
  }

  const std::string consent = consentPath();
  const std::string key = tokenKey(revoked->fingerprint);
  bool withdrew = false;
  const ConsentLines lines = readConsentLines(consent);
  // Such a file is not rewritten, since what could not be read from it would be lost.
  if (lines.unknownLayout || lines.overlong || lines.unsafe) {
    std::fprintf(err, "token revoke: warning: the token is revoked, but its standing consent in %s could not be "
                 "withdrawn\n", consent.c_str());
  } else if (lines.present) {
    std::vector<std::string> remaining;
    for (const std::string& line : lines.lines) {
      if (line != key) remaining.push_back(line);
    }
    // Equal counts mean the token had no standing consent, and the file is then left alone.
    // Otherwise it is rebuilt from the remaining lines, with the other tokens' consents in their
    // old order.
    if (remaining.size() != lines.lines.size()) {
      withdrew = replaceStoreFile(consent, consentFileText(remaining));
      if (!withdrew) {
        std::fprintf(err, "token revoke: warning: the token is revoked, but its standing consent in %s could not be "
                     "withdrawn\n", consent.c_str());
      }
    }
  }
  // Comes after both files are written, so that a daemon reloading now finds the token and its
  // consent gone together.
  const CredentialReloadReport report = broadcastCredentialReload();
  std::fprintf(err, "revoked token \"%s\" (%s)%s\n", given.c_str(), escapeLogText(revoked->label).c_str(),
               withdrew ? " and withdrew its standing consent" : "");
  report.print(err);
  return 0;
}

}  // namespace talvenrik
