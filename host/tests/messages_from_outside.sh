#!/bin/bash
# What a person or a program is told when the host refuses or ends
# something, seen where they see it: the Farewell of a connection whose
# token is revoked, the expiry time in `token list`, the one line of a
# clipboard read that was refused or that nobody can answer, the line of a
# `resume-record write` whose input cannot be read, a scope refusal that
# names its method once, and a host that holds all the sessions it may.
#
# usage: messages_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home messages
export PATH=/usr/bin:/bin
unset TALVENRIK_CLIPBOARD_SOCKET TALVENRIK_CLIPBOARD_TOOLS TALVENRIK_CLIPBOARD_NATIVE_PATH XDG_CONFIG_HOME

end_with_test
stay=$((wait_deadline * 1000))
store=$TALVENRIK_HOME/tokens

# issue ARGS...: a new token in $token, its fingerprint in $print.
issue() {
  token=$("$host" token issue "$@" 2>"$work/issue.err") || fail "token issue $*: $(cat "$work/issue.err")"
  print=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
}

# ---- resume-record write whose standard input cannot be read: the record
# stays and one line names the input (its control bytes escaped) and why.
records=$work/records
mkdir -m 700 "$records"
record=$records/app.tvkr
# A record of one pane without a snapshot: four identities, the pane, its
# mark, no mode, the range and a snapshot length of 0.
python3 -c '
import struct, sys
ident = lambda n: struct.pack("<QQ", n, 0)
sys.stdout.buffer.write(b"".join(ident(n) for n in (1, 2, 3, 4, 5)) + struct.pack("<QBQQI", 7, 255, 0, 0, 0))
' >"$work/record.in"
"$host" resume-record write "$record" <"$work/record.in" 2>"$work/write.err" || fail "write: $(cat "$work/write.err")"
cp "$record" "$work/record.kept"
odd="$work/in
put"
mkdir "$odd"
"$host" resume-record write "$record" <"$odd" 2>"$work/dir.err"
status=$?
[ "$status" = 2 ] || fail "a directory as input exited $status"
[ "$(cat "$work/dir.err")" = "talvenrik-host: resume record left as it was: standard input ($work/in\\x0aput) could not be read: Is a directory" ] ||
  fail "a directory as input said: $(cat "$work/dir.err")"
cmp -s "$record" "$work/record.kept" || fail "an unreadable input changed the record"
# One byte past what a record may take with its input's slack.
head -c 134221825 /dev/zero | "$host" resume-record write "$record" 2>"$work/long.err"
status=${PIPESTATUS[1]}
[ "$status" = 2 ] || fail "an overlong input exited $status"
grep -qxE 'talvenrik-host: resume record left as it was: standard input \(pipe:\[[0-9]+\]\) holds more than 134221824 bytes' \
  "$work/long.err" && [ "$(wc -l <"$work/long.err")" = 1 ] || fail "an overlong input said: $(cat "$work/long.err")"
cmp -s "$record" "$work/record.kept" || fail "an overlong input changed the record"

# ---- token list: a token that expires shows when.
issue --expires 1h --label soon
expiry=$(grep " soon$" "$store" | cut -d' ' -f3)
"$host" token list >"$work/list" 2>&1
grep -qx "${print:0:16}  observe,drive               $(date -u -d "@$expiry" +%FT%TZ)  soon" "$work/list" ||
  fail "token list of an expiring token (expiry $expiry): $(cat "$work/list")"

# ---- a daemon whose sessions may not read the app's clipboard
mkdir -p "$HOME/.config/talvenrik"
printf '[security]\nclipboard_read = "deny"\n' >"$HOME/.config/talvenrik/config.toml"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }
log=$(ls "$TALVENRIK_HOME"/host-*.log | head -n 1)

# A connection whose token is revoked is told so, in words.
issue --scope observe,control
printf '@until %s %s\n' "$stay" "$work/never" | "$client" --timeout "$stay" script --target control --token "$token" \
  >"$work/revoked.out" 2>&1 &
wait_for_log_line "$work/revoked.out" '^welcome'
"$host" token revoke "$print" >"$work/revoke.err" 2>&1 || fail "revoke: $(cat "$work/revoke.err")"
wait_for_log_line "$work/revoked.out" '^farewell'
grep -qx "farewell code=14 reason=The access token for this host was revoked." "$work/revoked.out" ||
  fail "the revoked connection's Farewell: $(cat "$work/revoked.out")"
wait

# A call the token's scopes do not cover names its method once.
issue --scope observe,control
"$client" --timeout "$stay" call workspace.split '{"pane":1,"orientation":"vertical","ratio":0.5}' --token "$token" \
  >"$work/split.out" 2>&1
grep -qE '^reply \{"jsonrpc":"2.0","id":1,"error":\{"code":-32002,"message":"workspace.split needs the [a-z,]+ scope, which the caller.s credential does not carry"' \
  "$work/split.out" || fail "the scope refusal: $(cat "$work/split.out")"

# A clipboard read the setting refuses says so.
cat >"$work/denied.sh" <<SCRIPT
eval "\$("$host" clipboard-env)"
wl-paste >"$work/denied.out" 2>"$work/denied.err" </dev/null
echo \$? >"$work/denied.rc"
SCRIPT
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 . $work/denied.sh\\r" "@until $stay $work/denied.rc" |
  "$client" --clipboard text/plain=clip-App --via-attach "$host" --timeout "$stay" script >"$work/denied-app.out" 2>&1 ||
  fail "the app of the refused read: $(cat "$work/denied-app.out")"
[ "$(cat "$work/denied.rc" 2>/dev/null)" = 1 ] || fail "the refused read exited $(cat "$work/denied.rc" 2>/dev/null)"
[ "$(cat "$work/denied.err" 2>/dev/null)" = "talvenrik-host: the clipboard read was refused: the clipboard_read setting or the person said no, or the app did not answer" ] ||
  fail "the refused read said: $(cat "$work/denied.err" 2>/dev/null)"

# A read in a pane whose app has left: nobody can answer, and it says so.
cat >"$work/later.sh" <<SCRIPT
eval "\$("$host" clipboard-env)"
(while [ ! -e "$work/go" ]; do sleep 0.1; done
 wl-paste >"$work/later.out" 2>"$work/later.err"; echo \$? >"$work/later.rc") </dev/null >/dev/null 2>&1 &
: >"$work/armed"
SCRIPT
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 . $work/later.sh\\r" "@until $stay $work/armed" "@bye" |
  "$client" --via-attach "$host" --timeout "$stay" script >"$work/later-app.out" 2>&1
[ -e "$work/armed" ] || fail "the later read was not set up: $(cat "$work/later-app.out")"
: >"$work/go"
wait_for_file "$work/later.rc"
[ "$(cat "$work/later.rc" 2>/dev/null)" = 1 ] || fail "the undriven read exited $(cat "$work/later.rc" 2>/dev/null)"
[ "$(cat "$work/later.err" 2>/dev/null)" = "talvenrik-host: the clipboard cannot be read: no app drives this pane" ] ||
  fail "the undriven read said: $(cat "$work/later.err" 2>/dev/null)"

# ---- a full host: the sessions a program starts outlive its connections
# and count against the host's 64, until a new one is refused; the log
# says the host is full, and the person's app is refused as well.
refused=
for n in $(seq 1 70); do
  "$client" --timeout "$stay" greet >"$work/fill.out" 2>&1
  if grep -q '^farewell' "$work/fill.out"; then
    refused=$n
    break
  fi
  grep -q '^welcome .*admitted=yes kind=session session=[1-9]' "$work/fill.out" ||
    { fail "new session $n: $(cat "$work/fill.out")"; break; }
done
[ -n "$refused" ] || fail "70 new sessions on a host of 64"
grep -qx "farewell code=20 reason=The host could not start a new session." "$work/fill.out" ||
  fail "the refusal of a new session on a full host: $(cat "$work/fill.out")"
wait_for_log_line "$log" '^daemon: the host is full \(64 sessions\): refused a new session to connection:[0-9]+ \(.*host-client\); 1 refused since the last line$'
"$client" --via-attach "$host" --timeout "$stay" greet >"$work/app-full.out" 2>&1
grep -qx "farewell code=20 reason=The host could not start a new session." "$work/app-full.out" ||
  fail "the person's app on a full host: $(cat "$work/app-full.out")"

[ "$failures" = 0 ] && echo "messages from outside: ok"
exit $((failures > 0))
