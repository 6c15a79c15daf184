/*
 * Runs the token command line in-process through runMain, against a scratch control directory
 * named by TALVENRIK_HOME, and compares exit status, both output streams and the resulting files
 * byte for byte. The fixture's run captures the streams, while issue turns a printed secret into
 * the fingerprint that the store, the consent file and the history are keyed by. The
 * CredentialReload tests call the broadcast and its poll helper directly: they place sockets in a
 * scratch directory, some answered by a thread, and count what confirmed. Such a thread waits for
 * one connection and is joined on destruction, so a test has to see that the connection comes.
 */
#include "host/token_commands.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/host_helpers.h"
#include "core/sha256.h"
#include "core/tests/scratch_directory.h"
#include "daemon/clients/local_request.h"
#include "daemon/access/store_files.h"
#include "host/command_line.h"
#include "host/credential_reload.h"

namespace talvenrik {
namespace {

using test_support::exists;
using test_support::permissionsOf;
using test_support::readText;
using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

// The two streams are kept apart because the secret goes to out and the explanations go to err,
// and the tests check that split.
struct TokenRun {
  int status;
  std::string out;
  std::string err;
};

// Rewinds first because the command leaves the position at the end of what it wrote, where a read
// would find nothing. The stream stays open; closing it is the caller's part.
std::string readWhole(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// The token command line run in a private control directory.
class TokenCommands : public ::testing::Test {
 protected:
  // Declaration order matters here: control is built from scratch, and home and both paths from
  // control, so moving a member up would read one not yet built. The control directory itself does
  // not exist at this point. An issue creates it, and tests that plant a file first make it
  // themselves.
  ScratchDirectory scratch;
  std::string control = scratch.file("ctl");
  ScopedEnv home{"TALVENRIK_HOME", control.c_str()};
  std::string store = control + "/tokens";
  std::string consent = control + "/consent";

  // Takes the words from the subcommand on and puts the program name and "token" before them. The
  // vector holds bare pointers, so the strings behind them must live until the call returns; a
  // temporary's c_str() within the call expression does.
  TokenRun run(std::vector<const char*> args) {
    args.insert(args.begin(), {"talvenrik-host", "token"});
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    TokenRun r{runMain(static_cast<int>(args.size()), args.data(), out, err), "", ""};
    r.out = readWhole(out);
    r.err = readWhole(err);
    std::fclose(out);
    std::fclose(err);
    return r;
  }
  // Issues a token and answers its fingerprint.
  std::string issue(std::vector<const char*> args = {}) {
    // The secret is 64 hex characters and a newline, hence 65. Output of another size gives an
    // empty fingerprint, so later comparisons fail instead of hashing the wrong text.
    args.insert(args.begin(), "issue");
    const TokenRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.out.size() != 65) return {};
    // The fingerprint is the SHA-256 of the hex text as printed, not of the 32 bytes it encodes.
    return sha256Hex(r.out.substr(0, 64));
  }
  // The placeholder makes an absent store differ from an empty one in a failed comparison.
  std::string storeText() { return readText(store).value_or("<missing>"); }
};

TEST_F(TokenCommands, IssuePrintsTheSecretOnceAndStoresOnlyItsFingerprint) {
  // No store exists yet, and listing reports that as having no tokens, with status 0, not as a
  // failure.
  const TokenRun listed = run({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "no tokens issued\n");

  const TokenRun r = run({"issue"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 65u);
  for (const char c : r.out.substr(0, 64)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << r.out;
  // A stored line is fingerprint, scope bits, expiry and label. Here 3 is observe and drive, the
  // default, and 0 means no expiry.
  EXPECT_EQ(storeText(), sha256Hex(r.out.substr(0, 64)) + " 3 0 agent\n");
  EXPECT_EQ(permissionsOf(store), 0600u);
  // Comparing the whole of err also shows that the secret is not repeated there.
  EXPECT_EQ(r.err,
            "issued token \"agent\" (scope observe,drive, no expiry) — store it now; it cannot be recovered.\n"
            "it opens: a session it started or that a person watching it allows (--target session --session N)\n"
            "it does not open: a new session (--target session; needs --scope new), the control target (--target "
            "control; needs --scope control), the management target (--target management; needs --scope manage), a "
            "workspace target (--target workspace; no token does, only the person's own app)\n");

  // The history records who issued it.
  ManagementMetadata history;
  // The history is found by way of the store's path, and its key is the fingerprint behind
  // "token:", so it does not hold the secret either.
  readManagementMetadata(history, store);
  ASSERT_TRUE(history.loaded);
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].key, "token:" + sha256Hex(r.out.substr(0, 64)));
  EXPECT_EQ(history.entries[0].managedBy, "Local owner (uid " + std::to_string(::getuid()) + ")");
}

// What `token issue` says its token opens follows its scopes: each target
// named with the scopes it lacks, and a workspace target never.
TEST_F(TokenCommands, IssueSaysWhatEachScopeOpens) {
  // Phrases used by several cases. The standing-consent case does not use the session one, because
  // --allow-always changes that wording.
  const std::string session = "a session it started or that a person watching it allows (--target session --session N)";
  const std::string workspace = "a workspace target (--target workspace; no token does, only the person's own app)";
  struct Case {
    std::vector<const char*> args;
    std::string scope;  // as `token list` names them
    std::string said;
  } cases[] = {
      {{"--scope", "all"}, "observe,drive,control,region,new",
       "it opens: " + session + ", a new session (--target session), the control target (--target control)\n"
       "it does not open: the management target (--target management; needs --scope manage), " + workspace + "\n"},
      {{"--scope", "control,manage"}, "control,manage",
       "it opens: the control target (--target control), the management target (--target management)\n"
       "it does not open: a session it started or that a person watching it allows (--target session --session N; "
       "needs --scope observe), a new session (--target session; needs --scope observe,new), " + workspace + "\n"},
      {{"--scope", "drive,file"}, "drive,file",
       "it opens: no target\n"
       "it does not open: a session it started or that a person watching it allows (--target session --session N; "
       "needs --scope observe), a new session (--target session; needs --scope observe,new), the control target "
       "(--target control; needs --scope control), the management target (--target management; needs --scope "
       "manage), " + workspace + "\n"},
      {{"--scope", "observe,new", "--allow-always"}, "observe,new",
       "it opens: any session, by its standing consent (--target session --session N), a new session (--target "
       "session)\n"
       "it does not open: the control target (--target control; needs --scope control), the management target "
       "(--target management; needs --scope manage), " + workspace + "\n"},
  };
  // The tokens pile up in one store over the cases. That does no harm, as only the err text of the
  // case's own run is looked at.
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "issue");
    const TokenRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Everything before the dash is compared: the default label, the scope names and the expiry
    // note.
    EXPECT_EQ(r.err.substr(0, r.err.find(" — ")), "issued token \"agent\" (scope " + c.scope + ", no expiry)")
        << c.args[1];
    const std::size_t from = r.err.find("it opens: ");
    // Has to stop the test here, since substr throws when its start is npos.
    ASSERT_NE(from, std::string::npos) << r.err;
    // Compares just the length of the expected text, because --allow-always prints its consent and
    // reload lines after it. The expected text ends in a newline, so extra words on the last line
    // would still show.
    EXPECT_EQ(r.err.substr(from, c.said.size()), c.said) << c.args[1];
  }
}

TEST_F(TokenCommands, ScopesLifetimesAndLabels) {
  // The stored number is the sum of the scope bits: "obs,ctl,new-session,manage" is 1 + 4 + 16 +
  // 64 = 85, and "all,file" is 31 + 32 = 63. An empty item between commas is skipped, a line break
  // in a label becomes a blank, and a repeated --scope replaces the earlier one, giving 4 and not
  // 6 in the last case.
  struct Case {
    std::vector<const char*> args;
    std::string stored;  // the line's scope, expiry and label after the fingerprint
  } cases[] = {
      {{"--scope", "observe,,drive"}, " 3 0 agent"},
      {{"--scope", "all,file"}, " 63 0 agent"},
      {{"--scope", "read"}, " 8 0 agent"},
      {{"--scope", "obs,ctl,new-session,manage"}, " 85 0 agent"},
      {{"--label", "two\nlines\r"}, " 3 0 two lines "},
      {{"--label", "x", "--scope", "drive", "--scope", "control"}, " 4 0 x"},
  };
  // The store is removed before each case so that its text is exactly the one line just issued.
  for (const Case& c : cases) {
    ::unlink(store.c_str());
    const std::string fingerprint = issue(c.args);
    EXPECT_EQ(storeText(), fingerprint + c.stored + "\n") << c.args[1];
  }
  // An empty optional marks text that must be refused. The upper limit is tested from both sides:
  // 36500d is 36500 * 86400 = 3153600000 and just fits, while 36501d and 3153600001 do not. The
  // row of twenty nines does not even fit in 64 bits.
  struct Lifetime {
    const char* text;
    std::optional<std::uint64_t> seconds;
  } lifetimes[] = {
      {"90", 90},   {"30m", 1800}, {"12h", 43200},      {"7d", 604800},      {"36500d", 3153600000}, {"0", {}},
      {"5s", 5},    {"1w", {}},    {"m", {}},           {"5mm", {}},         {"-5", {}},             {"36501d", {}},
      {"", {}},     {" 5", {}},    {"3153600001", {}},  {"99999999999999999999", {}}, {"0d", {}},
  };
  for (const Lifetime& l : lifetimes) EXPECT_EQ(parseLifetime(l.text), l.seconds) << l.text;

  ::unlink(store.c_str());
  // The clock may tick while the command runs, so the expiry is held between the time before the
  // call and the time after it, each plus 1800 seconds.
  const std::uint64_t before = static_cast<std::uint64_t>(::time(nullptr));
  const std::string fingerprint = issue({"--expires", "30m"});
  const std::vector<TokenStoreEntry> entries = readTokenStore(store);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_GE(entries[0].expiry, before + 1800);
  EXPECT_LE(entries[0].expiry, static_cast<std::uint64_t>(::time(nullptr)) + 1800);
}

// A bad argument ends the command with status 2 while the arguments are still being read. The
// check for the store at the end of the test covers all these runs together: had one of them got
// as far as writing, the file would exist.
TEST_F(TokenCommands, MalformedIssueArgumentsIssueNothing) {
  struct Case {
    std::vector<const char*> args;
    const char* said;
  } cases[] = {
      {{"issue", "--scope", "Observe"},
       "token issue: unknown scope in \"Observe\"; valid: observe,drive,control,region,new,file,manage,all (all "
       "excludes file and manage)\n"},
      {{"issue", "--scope", ",,"}, "token issue: --scope parsed to an empty scope set\n"},
      {{"issue", "--scope"}, "token issue: --scope requires a value\n"},
      {{"issue", "--expires", "1w"},
       "token issue: --expires takes a lifetime of at least 1 such as 90, 30m, 12h or 7d (seconds, minutes, hours or "
       "days; without --expires the token does not expire), not "
       "\"1w\"\n"},
      {{"issue", "--expires"},
       "token issue: --expires takes a lifetime of at least 1 such as 90, 30m, 12h or 7d (seconds, minutes, hours or "
       "days; without --expires the token does not expire), not "
       "\"\"\n"},
      {{"issue", "--expires", "0"},
       "token issue: --expires takes a lifetime of at least 1 such as 90, 30m, 12h or 7d (seconds, minutes, hours or "
       "days; without --expires the token does not expire), not "
       "\"0\"\n"},
      {{"issue", "--label"}, "token issue: --label requires a value; nothing was issued\n"},
  };
  // The secret goes to out, so an empty out shows that none was handed over.
  for (const Case& c : cases) {
    const TokenRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.said;
    EXPECT_EQ(r.err, c.said);
    EXPECT_TRUE(r.out.empty());
  }
  // Searching backwards from position 0 can match only at the start, so this checks how the text
  // begins and leaves the rest of the usage free to change.
  const TokenRun unknown = run({"issue", "--bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("token issue: unknown argument \"--bogus\"; nothing was issued\nusage: ", 0), 0u);
  // Asked-for help goes to out with status 0, whereas the usage shown after a mistake goes to err
  // with status 2.
  const TokenRun help = run({"issue", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: talvenrik-host token <issue|list|revoke>\n", 0), 0u);
  EXPECT_FALSE(exists(store));
}

// Each row's columns begin where the header's do: a column is as wide as
// its widest text (a scope list of all seven, an expiry time), never
// narrower than the header has always had it, and the label stays last.
TEST_F(TokenCommands, ListShowsEachTokensStateInAlignedColumns) {
  // Nothing has been issued in this test, so the directory must be made before a store can be
  // planted in it.
  ASSERT_EQ(::mkdir(control.c_str(), 0700), 0);
  // Each fingerprint is one repeated letter; the list shows the first 16 of its 64 characters.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  const std::string d(64, 'd');
  // The first store fits the minimum widths of 26 and 9. The second needs more: scope bits 127
  // name all seven scopes in 44 characters, and the expiry time takes 20. Expiry 1 is one second
  // after the epoch and so long past, and scope bits 0 are shown as "none". The largest 64-bit
  // number is beyond the calendar and appears as digits.
  struct Case {
    std::string store;
    std::string listed;
  } cases[] = {
      {a + " 3 0 never ends\n" + c + " 0 1 long gone\n",
       "TOKEN-ID          SCOPE                       EXPIRY     LABEL\n"
       "aaaaaaaaaaaaaaaa  observe,drive               never      never ends\n"
       "cccccccccccccccc  none                        expired    long gone\n"},
      {a + " 3 0 never ends\n" + b + " 127 99999999999 far\n" + c + " 0 1 long gone\n" + d +
           " 3 18446744073709551615 past the calendar\n",
       "TOKEN-ID          SCOPE                                         EXPIRY                LABEL\n"
       "aaaaaaaaaaaaaaaa  observe,drive                                 never                 never ends\n"
       "bbbbbbbbbbbbbbbb  observe,drive,control,region,new,file,manage  5138-11-16T09:46:39Z  far\n"
       "cccccccccccccccc  none                                          expired               long gone\n"
       "dddddddddddddddd  observe,drive                                 18446744073709551615  past the calendar\n"},
  };
  for (const Case& listing : cases) {
    writeText(store, listing.store);
    // A store that others may write is refused, so the mode is set explicitly and does not depend
    // on the umask.
    ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
    const TokenRun r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing.listed);
  }
}

TEST_F(TokenCommands, RevokeTakesOneTokenByPrefix) {
  const std::string first = issue({"--label", "one"});
  // The fingerprints come from random secrets, so where they part is not known beforehand and the
  // prefixes below are worked out from them.
  const std::string second = issue({"--label", "two"});
  // Find a prefix both share (possibly empty: then each single character).
  std::size_t shared = 0;
  while (first[shared] == second[shared]) ++shared;
  const std::string before = storeText();

  // Often empty, because the first characters usually differ already; the ambiguous case is then
  // skipped. When there is a shared part, the refusal must leave the store as it was.
  const std::string both = first.substr(0, shared);
  if (!both.empty()) {
    const TokenRun r = run({"revoke", both.c_str()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "token revoke: \"" + both + "\" matches 2 tokens — use a longer prefix\n");
    EXPECT_EQ(storeText(), before);
  }
  // A fingerprint is hex, so "zz" cannot match one whatever was issued.
  const TokenRun none = run({"revoke", "zz"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "token revoke: no token matches \"zz\"\n");

  // One character past the shared part tells the two apart: for "3f..." and "3a..." the shared
  // length is 1 and the prefix "3f" matches the first alone.
  const std::string prefix = first.substr(0, shared + 1);
  const TokenRun r = run({"revoke", prefix.c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The message repeats the prefix as typed, not the whole fingerprint, and adds the label. The
  // control directory holds no daemon sockets, so both counts are 0.
  EXPECT_EQ(r.err, "revoked token \"" + prefix +
                       "\" (one)\ncredential reload acknowledged by 0 daemon(s); 0 socket candidate(s) unconfirmed\n");
  EXPECT_EQ(storeText(), second + " 3 0 two\n");
}

TEST_F(TokenCommands, ABusyOrUnreadableStoreIsLeftAsItIs) {
  const std::string kept = issue({"--label", "kept"});
  const std::string before = storeText();
  {
    // The lock is taken in the same process that then runs the commands, and they must still find
    // it held. Each command keeps trying for the full ten seconds of its patience, so this block
    // takes about twenty seconds.
    UniqueFd held = lockStoreFile(store);
    ASSERT_TRUE(held.valid());
    const TokenRun issued = run({"issue"});
    EXPECT_EQ(issued.status, 1);
    EXPECT_EQ(issued.err, "token issue: token store is busy or inaccessible; retry\n");
    EXPECT_TRUE(issued.out.empty());
    const TokenRun revoked = run({"revoke", kept.substr(0, 8).c_str()});
    EXPECT_EQ(revoked.status, 1);
    EXPECT_EQ(revoked.err, "token revoke: token store is busy or inaccessible; retry\n");
  }
  EXPECT_EQ(storeText(), before);

  // A store that is there but must not be read is not rewritten as empty:
  // one others may write, and a link.
  ASSERT_EQ(::chmod(store.c_str(), 0620), 0);
  // The first round meets a store its group may write. At its end the mode is put right, the file
  // is moved away and a link takes its place, so the second round meets a link to a store that
  // would otherwise be readable.
  for (int round = 0; round < 2; ++round) {
    const TokenRun issued = run({"issue"});
    EXPECT_EQ(issued.status, 1);
    EXPECT_EQ(issued.err, "token issue: token store is busy or inaccessible; retry\n");
    EXPECT_TRUE(issued.out.empty());
    const TokenRun revoked = run({"revoke", kept.substr(0, 8).c_str()});
    EXPECT_EQ(revoked.status, 1);
    EXPECT_EQ(revoked.err, "token revoke: token store is busy or inaccessible; retry\n");
    // readText follows the link in the second round, so the same comparison serves both.
    EXPECT_EQ(readText(store.c_str()), before);
    if (round == 0) {
      ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
      ASSERT_EQ(::rename(store.c_str(), scratch.file("real").c_str()), 0);
      ASSERT_EQ(::symlink(scratch.file("real").c_str(), store.c_str()), 0);
    }
  }
  // Looks at the link's target by its own name: neither command wrote through the link.
  EXPECT_EQ(readText(scratch.file("real")), before);
}

TEST_F(TokenCommands, StandingConsentIsRecordedAndWithdrawn) {
  const TokenRun r = run({"issue", "--allow-always", "--label", "bot"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fingerprint = sha256Hex(r.out.substr(0, 64));
  // The consent file is a header line followed by one key per line, the key being the same
  // "token:" and fingerprint that the history uses.
  EXPECT_EQ(readText(consent), "# talvenrik consent v1\ntoken:" + fingerprint + "\n");
  EXPECT_EQ(permissionsOf(consent), 0600u);
  // Searched for anywhere in err, because the lines saying what was issued and what it opens come
  // first.
  EXPECT_NE(r.err.find("recorded standing attach consent for \"bot\"\n"
                       "credential reload acknowledged by 0 daemon(s); 0 socket candidate(s) unconfirmed\n"),
            std::string::npos)
      << r.err;
  ManagementMetadata history;
  readManagementMetadata(history, store);
  // The consent gets an entry of its own, after the one for the token.
  ASSERT_EQ(history.entries.size(), 2u);
  EXPECT_EQ(history.entries[1].key, "grant:attach:token:" + fingerprint);

  // A second one is appended after the first.
  const std::string other = issue({"--allow-always"});
  // The header is already there and must not be written a second time.
  EXPECT_EQ(readText(consent), "# talvenrik consent v1\ntoken:" + fingerprint + "\ntoken:" + other + "\n");

  // A whole fingerprint is simply the longest possible prefix, so it revokes too.
  const TokenRun revoked = run({"revoke", fingerprint.c_str()});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.err.rfind("revoked token \"" + fingerprint + "\" (bot) and withdrew its standing consent\n", 0),
            0u);
  // Only the revoked token's line goes; the header and the other token's consent stay, with the
  // file still private.
  EXPECT_EQ(readText(consent), "# talvenrik consent v1\ntoken:" + other + "\n");
  EXPECT_EQ(permissionsOf(consent), 0600u);
  // The replacement must leave no temporary file beside the consent file.
  EXPECT_FALSE(exists(consent + ".tmp"));
}

TEST_F(TokenCommands, AConsentFileOfAnotherLayoutIsNeverTouched) {
  ASSERT_EQ(::mkdir(control.c_str(), 0700), 0);
  // The header names layout v2, which this host does not know, so it can neither add to the file
  // nor rewrite it without risk to what the file holds.
  const std::string text = "# talvenrik consent v2\ntoken:future\n";
  writeText(consent, text);
  ASSERT_EQ(::chmod(consent.c_str(), 0600), 0);
  const TokenRun r = run({"issue", "--allow-always"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "token issue: " + consent + " names a layout this host does not read; nothing issued\n");
  EXPECT_TRUE(r.out.empty());
  // The layout is looked at before the store is written, so there is no record to take back.
  EXPECT_FALSE(exists(store));

  // Without --allow-always the consent file is not consulted, and the issue succeeds. The later
  // revocation also stands with status 0, because the token leaves the store before the consent is
  // looked at; the user gets a warning.
  const std::string fingerprint = issue();
  const TokenRun revoked = run({"revoke", fingerprint.c_str()});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.err.rfind("token revoke: warning: the token is revoked, but its standing consent in " + consent +
                                  " could not be withdrawn\nrevoked token",
                              0),
            0u)
      << revoked.err;
  EXPECT_EQ(readText(consent), text);

  // A consent file that is a link is neither followed nor appended to.
  ASSERT_EQ(::unlink(consent.c_str()), 0);
  // The target has a valid header, so the refusal must come from the link and not from the layout.
  writeText(scratch.file("elsewhere"), "# talvenrik consent v1\n");
  ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), consent.c_str()), 0);
  const TokenRun linked = run({"issue", "--allow-always"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "token issue: could not record the standing consent in " + consent + "; nothing issued\n");
  EXPECT_EQ(readText(scratch.file("elsewhere")), "# talvenrik consent v1\n");
  // This refusal comes after the token was stored, unlike the one for the layout. The command has
  // to remove its record again, and as the earlier token was revoked, the store ends up empty.
  EXPECT_TRUE(readTokenStore(store).empty());
}

TEST_F(TokenCommands, AnEmptyConsentFileTakesTheHeaderFirst) {
  ASSERT_EQ(::mkdir(control.c_str(), 0700), 0);
  // The file is present but has no header, which must be treated like a missing file: header
  // first, then the key.
  writeText(consent, "");
  ASSERT_EQ(::chmod(consent.c_str(), 0600), 0);
  const TokenRun r = run({"issue", "--allow-always"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(consent), "# talvenrik consent v1\ntoken:" + sha256Hex(r.out.substr(0, 64)) + "\n");
}

// A listener that answers one credential reload with the status given.
class FakeDaemon {
 public:
  // The socket is bound, given its mode and listening before the thread starts, so a client can
  // connect as soon as the constructor returns, even if accept has not been reached.
  FakeDaemon(const std::string& path, std::uint8_t status) {
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; as the address was zeroed, the path stays
    // terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The broadcast does not try a socket that others may open, so the mode must not be left to
    // the umask.
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(::listen(socket_.get(), 4), 0);
    thread_ = std::thread([this, status] {
      UniqueFd peer(::accept(socket_.get(), nullptr, nullptr));
      // A request is 25 bytes, the last eight being the number at offset 17 that the reply carries
      // back.
      std::uint8_t request[25];
      std::size_t got = 0;
      // A stream may deliver the request in pieces, so reading goes on until all 25 bytes are in.
      // If the peer closes first, the thread ends without a reply.
      while (got < sizeof request) {
        const ssize_t n = ::read(peer.get(), request + got, sizeof request - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      std::vector<std::uint8_t> reply;
      // Sends back the request's own number along with the status the test chose.
      appendLocalReplyHead(reply, {0x81, status, readLocalU64(request + 17), 77});
      (void)!::write(peer.get(), reply.data(), reply.size());
    });
  }
  // Blocks until the thread has served or lost its one connection. If nobody connects, accept does
  // not return and the test hangs here.
  ~FakeDaemon() { thread_.join(); }

 private:
  UniqueFd socket_;
  std::thread thread_;
};

TEST(CredentialReload, CountsWhatConfirmedAndWarnsOfTheRest) {
  ScratchDirectory scratch;
  // A directory that does not exist is a complete scan that found nothing, while a relative path
  // is not accepted as scanned.
  const CredentialReloadReport missing = broadcastCredentialReloadIn(scratch.file("nothing"));
  EXPECT_EQ(missing.confirmed + missing.unconfirmed, 0u);
  EXPECT_TRUE(missing.scanComplete);
  EXPECT_FALSE(broadcastCredentialReloadIn("relative/dir").scanComplete);

  const std::string dir = scratch.path();
  writeText(dir + "/host-00000000000000aa.pid", "1");  // not a candidate
  writeText(dir + "/tokens", "");
  {
    // Status 0 counts as confirmed and status 1 does not, though both daemons answer.
    FakeDaemon yes(dir + "/host-0000000000000001.sock", 0);
    FakeDaemon no(dir + "/host-0000000000000002.sock", 1);
    // A socket nobody listens on any more.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (dir + "/host-0000000000000003.sock").copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(address.sun_path, 0600), 0);
    // Closing the socket leaves its path on disk, so the scan finds a candidate that refuses the
    // connection.
    stale.close();
    const CredentialReloadReport report = broadcastCredentialReloadIn(dir);
    EXPECT_EQ(report.confirmed, 1u);
    // The two are the daemon that answered with status 1 and the stale socket. The .pid file and
    // the token store add nothing to either count.
    EXPECT_EQ(report.unconfirmed, 2u);
    EXPECT_TRUE(report.scanComplete);

    std::FILE* err = std::tmpfile();
    report.print(err);
    EXPECT_EQ(readWhole(err),
              "credential reload acknowledged by 1 daemon(s); 2 socket candidate(s) unconfirmed\n"
              "warning: not every owner confirmed the credential update; unconfirmed paths may be stale or lack "
              "local-control support. Prior grants can remain active on an unconfirmed owner. No process was "
              "signalled.\n");
    std::fclose(err);
  }
  // A socket others may open is not even tried.
  ScratchDirectory open;
  const std::string shared = open.path() + "/host-0000000000000004.sock";
  {
    // The constructor sets mode 0600, so the wider mode has to be applied after it.
    FakeDaemon wide(shared, 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0660), 0);
    const CredentialReloadReport report = broadcastCredentialReloadIn(open.path());
    EXPECT_EQ(report.confirmed, 0u);
    // Counted as unconfirmed even though a willing daemon listens there, since the mode rules it
    // out before any connection.
    EXPECT_EQ(report.unconfirmed, 1u);
    // Let the listener go.
    (void)!::chmod(shared.c_str(), 0600);
    // The broadcast did not connect, so the thread is still waiting in accept and its join would
    // not return. This connection releases it. Being declared after the daemon, the descriptor is
    // closed before the daemon is destroyed; the thread then reads end of file and leaves.
    UniqueFd nudge = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    shared.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(nudge.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  std::FILE* err = std::tmpfile();
  // An incomplete scan alone brings the warning, even with no candidate unconfirmed.
  CredentialReloadReport{0, 0, false}.print(err);
  EXPECT_EQ(readWhole(err).rfind("credential reload acknowledged by 0 daemon(s); 0 socket candidate(s) "
                               "unconfirmed; socket scan incomplete\nwarning: ",
                               0),
            0u);
  std::fclose(err);
}

TEST(CredentialReload, PollFdUntilKeepsItsDeadline) {
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  // Deadline 0 has long passed and the pipe is empty, so this must answer no without waiting.
  EXPECT_FALSE(pollFdUntil(pipes[0], POLLIN, 0));
  // The write end of an empty pipe is ready at once, so the answer comes well before the deadline.
  EXPECT_TRUE(pollFdUntil(pipes[1], POLLOUT, monotonicMilliseconds() + 1000));
  const std::uint64_t start = monotonicMilliseconds();
  // Nothing arrives, so the call must wait out its 50 milliseconds; the next check catches a
  // return that came too early.
  EXPECT_FALSE(pollFdUntil(pipes[0], POLLIN, start + 50));
  EXPECT_GE(monotonicMilliseconds(), start + 50);
  // One byte makes the read end ready, the same descriptor that timed out above.
  ASSERT_EQ(::write(pipes[1], "x", 1), 1);
  EXPECT_TRUE(pollFdUntil(pipes[0], POLLIN, monotonicMilliseconds() + 1000));
  ::close(pipes[0]);
  ::close(pipes[1]);
  // poll ignores a negative descriptor, so it can never be reported as ready.
  EXPECT_FALSE(pollFdUntil(-1, POLLIN, monotonicMilliseconds() + 1000));
}

}  // namespace
}  // namespace talvenrik
