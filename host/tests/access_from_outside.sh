#!/bin/bash
# Access tokens and consent seen from outside: the token command line on a
# private control directory, a running daemon told of each change, agents as
# host-client with their tokens, and the person through the real
# executable's --attach relay answering the questions put to them.
#
# usage: access_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home access
export TALVENRIK_REQUIRE_TOKEN=1

end_with_test

store=$TALVENRIK_HOME/tokens
consent=$TALVENRIK_HOME/consent
reload_ok="credential reload acknowledged by 1 daemon(s); 0 socket candidate(s) unconfirmed"

fingerprint() { printf '%s' "$1" | sha256sum | cut -c1-64; }
mode_of() { stat -c %a "$1"; }

# issue ARGS...: a new token; its secret in $token, its fingerprint in $print.
issue() {
  token=$("$host" token issue "$@" 2>"$work/issue.err") || fail "token issue $*: $(cat "$work/issue.err")"
  print=$(fingerprint "$token")
}

# ---- the command line before any daemon runs

out=$("$host" token list 2>&1)
[ "$out" = "no tokens issued" ] || fail "list of no store: $out"
issue
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "the token is not 64 lowercase hex digits: $token"
[ "$(cat "$store")" = "$print 3 0 agent" ] || fail "store line: $(cat "$store")"
grep -qx "it opens: a session it started or that a person watching it allows (--target session --session N)" \
  "$work/issue.err" || fail "token issue did not say what the default token opens: $(cat "$work/issue.err")"
grep -qx "it does not open: a new session (--target session; needs --scope new), the control target (--target control; needs --scope control), the management target (--target management; needs --scope manage), a workspace target (--target workspace; no token does, only the person's own app)" \
  "$work/issue.err" || fail "token issue did not say what the default token does not open: $(cat "$work/issue.err")"
"$host" token issue --expires 0 >/dev/null 2>"$work/zero.err" && fail "--expires 0 issued a token that never expires"
[ "$(wc -l <"$store")" = 1 ] || fail "--expires 0 stored a token: $(cat "$store")"

# Issues at once each wait their turn at the store's lock.
burst=12
for n in $(seq 1 $burst); do
  "$host" token issue --label "burst$n" >/dev/null 2>"$work/burst.$n.err" &
done
wait
busy=$(cat "$work"/burst.*.err | grep -c 'busy or inaccessible')
[ "$busy" = 0 ] || fail "$busy of $burst simultaneous issues found the store busy"
[ "$(grep -c ' burst[0-9]*$' "$store")" = $burst ] ||
  fail "the store holds $(grep -c ' burst' "$store") of $burst simultaneous tokens"
sed -i '/ burst[0-9]*$/d' "$store"
[ "$(mode_of "$store")" = 600 ] || fail "store mode $(mode_of "$store")"
"$host" token list >"$work/list" 2>&1
grep -q "^TOKEN-ID          SCOPE                       EXPIRY     LABEL$" "$work/list" || fail "list header: $(cat "$work/list")"
grep -q "^${print:0:16}  observe,drive               never      agent$" "$work/list" || fail "list line: $(cat "$work/list")"
out=$("$host" token revoke "$print" 2>&1)
[ "$out" = "revoked token \"$print\" (agent)
credential reload acknowledged by 0 daemon(s); 0 socket candidate(s) unconfirmed" ] || fail "revoke with no daemon: $out"

# A long scope list and an expiry time widen their columns in every row:
# each row's scope, expiry and label begin where the header's do.
issue --scope all,file,manage --expires 1h --label "wide one"
wide=$print
issue --label narrow
narrow=$print
"$host" token list >"$work/list" 2>&1
misaligned=$(awk 'NR == 1 { n = split("SCOPE EXPIRY LABEL", names, " ")
                           for (i = 1; i <= n; i++) at[i] = index($0, names[i]); next }
                  { for (i = 1; i <= n; i++)
                      if (substr($0, at[i] - 2, 2) != "  " || substr($0, at[i], 1) == " ") { print; next } }' \
  "$work/list")
[ -z "$misaligned" ] && [ "$(wc -l <"$work/list")" = 3 ] || fail "token list columns do not line up: $(cat "$work/list")"
grep -q "^${wide:0:16}  observe,drive,control,region,new,file,manage  [0-9TZ:-]*  wide one$" "$work/list" ||
  fail "token list of a token with every scope: $(cat "$work/list")"
"$host" token revoke "$wide" >/dev/null 2>&1 && "$host" token revoke "$narrow" >/dev/null 2>&1 ||
  fail "the listed tokens were not revoked"

# A stale socket of a daemon that is gone counts as unconfirmed.
python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])" \
  "$TALVENRIK_HOME/host-00000000000000aa.sock"
chmod 600 "$TALVENRIK_HOME/host-00000000000000aa.sock"
issue --label stale
out=$("$host" token revoke "$print" 2>&1)
grep -q "0 daemon(s); 1 socket candidate(s) unconfirmed" <<<"$out" || fail "stale socket: $out"
grep -q "^warning: not every owner confirmed" <<<"$out" || fail "no warning for a stale socket: $out"
rm -f "$TALVENRIK_HOME/host-00000000000000aa.sock"

# ---- a daemon, and the person attached to a session of theirs

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }
log=$(ls "$TALVENRIK_HOME"/host-*.log | head -n 1)

# person NAME LINES [GREET...]: the person's app, attached to a new session,
# with the script lines given; its output in $work/NAME.out. Waits for its
# Welcome and sets $session.
person() {
  local name=$1 lines=$2
  shift 2
  printf '%s\n' "$lines" | "$client" --via-attach "$host" --timeout "$stay" script "$@" >"$work/$name.out" 2>&1 &
  wait_for_log_line "$work/$name.out" '^pane-bound' || { echo "the person $name: $(cat "$work/$name.out")"; return 1; }
  session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/$name.out" | head -n 1)
  [ -n "$session" ] || fail "the person $name was not attached: $(cat "$work/$name.out")"
}
stay=$((wait_deadline * 1000))
# stays NAME: the script line that keeps the person NAME attached until
# `release NAME` (or its host says farewell).
stays() { printf '@until %s %s' "$stay" "$work/$1.done"; }
# release NAME [REGEX...]: once the person's output has a line matching
# each REGEX, lets the person go.
release() {
  local name=$1 pattern
  shift
  for pattern in "$@"; do wait_for_log_line "$work/$name.out" "$pattern"; done
  : >"$work/$name.done"
}

# Tokens from outside.
issue --scope observe,drive,new
"$client" --timeout "$((wait_deadline * 1000))" greet --token "$token" >"$work/new.out" 2>&1
grep -q "^welcome role=agent admitted=yes kind=session session=[1-9].* principal=token:$print " "$work/new.out" ||
  fail "a new session under a token: $(cat "$work/new.out")"
issue --scope control,drive,new
"$client" --timeout "$((wait_deadline * 1000))" call host.methods --token "$token" >"$work/methods.out" 2>&1 || fail "host.methods: $(cat "$work/methods.out")"
grep -q '"name":"workspace.split"' "$work/methods.out" || fail "host.methods lacks a control method"
grep -q '"name":"file.read"\|"scope":"[a-z,]*manage' "$work/methods.out" && fail "host.methods lists a method outside the token's scopes"
issue --scope observe
"$client" --timeout "$((wait_deadline * 1000))" call host.describe --token "$token" >"$work/nocontrol.out" 2>&1
grep -q "^farewell code=15" "$work/nocontrol.out" || fail "a control connection without control: $(cat "$work/nocontrol.out")"

# An agent's tree change waits for the person attached to the workspace.
# This daemon numbers a new session's pane as the session itself.
issue --scope observe,drive,control,new --label splitter
person approve "@answer once 20000
$(stays approve)" --target workspace
printf '{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":%s,"orientation":"vertical","ratio":0.5}}\n' \
  "$session" | "$client" --timeout 20000 script --target control --token "$token" >"$work/split.out" 2>&1 ||
  fail "the approved split: $(cat "$work/split.out")"
grep -q '^reply {"jsonrpc":"2.0","id":1,"result":{"pane":"pane:[0-9]*","session":"session:[0-9]*"}}$' "$work/split.out" ||
  fail "the approved split's reply: $(cat "$work/split.out")"
release approve '^question-closed kind=structure request=' '^pane-bound 2 '
wait
grep -q "^question structure request=[1-9][0-9]* workspace=[1-9][0-9]* revision=[1-9][0-9]* method=workspace.split$" \
  "$work/approve.out" || fail "no structure question: $(cat "$work/approve.out")"
grep -q "^question-closed kind=structure request=" "$work/approve.out" || fail "the approval stayed open: $(cat "$work/approve.out")"
grep -q "^pane-bound 2 " "$work/approve.out" || fail "the person was not shown the new pane: $(cat "$work/approve.out")"

person refuse "@answer deny 20000
$(stays refuse)" --target workspace
printf '{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":%s,"orientation":"vertical","ratio":0.5}}\n' \
  "$session" | "$client" --timeout 20000 script --target control --token "$token" >"$work/split-denied.out" 2>&1
grep -q '"error":{"code":-32002,"message":"an attached person denied this exact tree change"' "$work/split-denied.out" ||
  fail "the denied split: $(cat "$work/split-denied.out")"
release refuse '^question-closed kind=structure request='
wait
grep -q "^question-closed kind=structure request=" "$work/refuse.out" || fail "the denied approval stayed open: $(cat "$work/refuse.out")"
grep -q "^pane-bound 2 " "$work/refuse.out" && fail "a denied split changed the workspace"

# "once": the agent waits, the person is asked and lets it in.
person once "@answer once 20000
$(stays once)"
issue --label once-agent
"$client" --timeout 20000 greet --session "$session" --token "$token" >"$work/agent-once.out" 2>&1 ||
  fail "the agent let in once: $(cat "$work/agent-once.out")"
grep -q "^welcome role=agent admitted=no .* consent=[1-9]" "$work/agent-once.out" || fail "no waiting Welcome: $(cat "$work/agent-once.out")"
grep -q "^pane-bound" "$work/agent-once.out" || fail "no pane after once: $(cat "$work/agent-once.out")"
release once '^question-closed kind=attach request='
wait
grep -q "^question attach request=[1-9][0-9]* session=$session$" "$work/once.out" || fail "no question: $(cat "$work/once.out")"
grep -q '^reply {"jsonrpc":"2.0","id":[0-9]*,"result":{}}' "$work/once.out" || fail "no answer reply: $(cat "$work/once.out")"
grep -q "^question-closed kind=attach request=" "$work/once.out" || fail "the question stayed open: $(cat "$work/once.out")"

# A script of an agent waiting for consent sends its first call only once
# the person let it in.
person scripted "@answer once 20000
$(stays scripted)"
# (The token's observe and drive do not cover the call: its answer is the
# scope's refusal, on a connection that stays.)
printf '{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1}}\n' |
  "$client" --timeout 20000 script --session "$session" --token "$token" >"$work/agent-script.out" 2>&1
grep -q '^pane-bound 1 ' "$work/agent-script.out" &&
  grep -q '^reply {"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"pane.capture needs the region scope' \
    "$work/agent-script.out" && ! grep -q '^farewell' "$work/agent-script.out" ||
  fail "the agent's first call after consent: $(cat "$work/agent-script.out")"
release scripted
wait

# "deny": the agent is told no.
person deny "@answer deny 20000
$(stays deny)"
"$client" --timeout 20000 greet --session "$session" --token "$token" >"$work/agent-deny.out" 2>&1
[ $? = 1 ] || fail "a denied agent did not end with a Farewell"
# It is told why, not only by the code.
grep -qx "farewell code=17 reason=A person on the host refused access to this session." "$work/agent-deny.out" ||
  fail "denied: $(cat "$work/agent-deny.out")"
release deny
wait

# consent.revoke: a person on the session throws every agent off it.
person revoker "@answer once 20000
$(stays revoker)"
# The agent stays until it is thrown off.
printf '@until %s %s\n' "$stay" "$work/never" | "$client" --timeout "$stay" script --session "$session" --token "$token" \
  >"$work/agent-revoked.out" 2>&1 &
agent=$!
wait_for_log_line "$work/agent-revoked.out" '^pane-bound'
printf '{"jsonrpc":"2.0","id":7,"method":"consent.revoke","params":{"session":"session:%s","action":"disconnectAgents"}}\n' \
  "$session" | "$client" --via-attach "$host" --timeout 10000 script --session "$session" >"$work/revoke-call.out" 2>&1
grep -q '^reply {"jsonrpc":"2.0","id":7,"result":{}}$' "$work/revoke-call.out" ||
  fail "consent.revoke: $(cat "$work/revoke-call.out")"
wait_for_exit "$agent" "the agent thrown off by consent.revoke"
release revoker
wait
grep -q "^farewell code=0" "$work/agent-revoked.out" || fail "consent.revoke left the agent on: $(cat "$work/agent-revoked.out")"

# "always": standing consent, kept in the consent file.
person always "@answer always 20000
$(stays always)"
issue --label standing
"$client" --timeout 20000 greet --session "$session" --token "$token" >"$work/agent-always.out" 2>&1 ||
  fail "always: $(cat "$work/agent-always.out")"
release always
wait
[ "$(cat "$consent" 2>/dev/null)" = "# talvenrik consent v1
token:$print" ] || fail "consent file: $(cat "$consent" 2>&1)"
[ "$(mode_of "$consent")" = 600 ] || fail "consent mode $(mode_of "$consent")"
person later "$(stays later)"
"$client" --timeout 5000 greet --session "$session" --token "$token" >"$work/agent-later.out" 2>&1
grep -q "^welcome role=agent admitted=yes" "$work/agent-later.out" || fail "standing consent not honoured: $(cat "$work/agent-later.out")"
release later
wait
grep -q "^question" "$work/later.out" && fail "a question despite standing consent"
out=$("$host" token revoke "$print" 2>&1)
grep -q "^revoked token \"$print\" (standing) and withdrew its standing consent$" <<<"$out" || fail "revoke: $out"
grep -q "^$reload_ok$" <<<"$out" || fail "the daemon did not confirm: $out"
[ "$(cat "$consent")" = "# talvenrik consent v1" ] || fail "the consent stayed: $(cat "$consent")"

# A revoked token ends its open connection, and its next Greet is refused.
issue --scope observe,control
printf '@until %s %s\n' "$stay" "$work/never" | "$client" --timeout "$stay" script --target control --token "$token" \
  >"$work/revoked.out" 2>&1 &
wait_for_log_line "$work/revoked.out" '^welcome'
"$host" token revoke "$print" >"$work/revoke.err" 2>&1
grep -q "^$reload_ok$" "$work/revoke.err" || fail "revoke of a connected token: $(cat "$work/revoke.err")"
wait_for_log_line "$work/revoked.out" '^farewell'
grep -q "^farewell code=14" "$work/revoked.out" || fail "the revoked connection went on: $(cat "$work/revoked.out")"
"$client" --timeout "$((wait_deadline * 1000))" call host.describe --token "$token" >"$work/again.out" 2>&1
grep -q "^farewell code=12" "$work/again.out" || fail "a revoked token greeted again: $(cat "$work/again.out")"
wait

# A token that expires ends its connection without any reload.
issue --scope observe,control --expires 2
printf '@until %s %s\n' "$stay" "$work/never" | "$client" --timeout "$stay" script --target control --token "$token" \
  >"$work/expired.out" 2>&1
grep -qx "farewell code=13 reason=The access token was not accepted." "$work/expired.out" ||
  fail "the expired token's connection: $(cat "$work/expired.out")"

# A call of an agent waiting for consent is made once the person let it in;
# with no person on the session, the connection ends at once.
issue --scope observe,region --label caller
person called "@answer once 20000
$(stays called)"
"$client" --timeout 20000 call pane.capture '{"pane":1}' --session "$session" --token "$token" \
  >"$work/agent-call.out" 2>&1 || fail "the agent's call after consent: $(cat "$work/agent-call.out")"
grep -q "^welcome role=agent admitted=no .* consent=[1-9]" "$work/agent-call.out" &&
  grep -q '^reply {"jsonrpc":"2.0","id":1,"result":{"pane":1,' "$work/agent-call.out" ||
  fail "the agent's call did not wait for consent: $(cat "$work/agent-call.out")"
release called '^question-closed kind=attach request='
wait
"$client" --timeout 20000 call pane.capture '{"pane":1}' --session "$session" --token "$token" \
  >"$work/agent-alone.out" 2>&1
[ $? = 1 ] || fail "a call asking for a session no person watches did not end with a Farewell"
grep -qx "farewell code=17 reason=No person is connected to approve access to this session." "$work/agent-alone.out" ||
  fail "a call asking for a session no person watches: $(cat "$work/agent-alone.out")"

# What `token issue` says a token opens is what it opens: each target it
# names is greeted with the token, and opens, or is refused for its scope.
said_targets=("a session it started or that a person watching it allows" "a new session" "the control target"
  "the management target" "a workspace target")
said_greets=("--session" "" "--target control" "--target management" "--target workspace")
for scopes in observe,drive observe,new control,region manage; do
  issue --scope "$scopes" --label "says-$scopes"
  opens=$(sed -n 's/^it opens: //p' "$work/issue.err")
  closed=$(sed -n 's/^it does not open: //p' "$work/issue.err")
  for i in "${!said_targets[@]}"; do
    target=${said_targets[$i]}
    if [[ "$opens" == *"$target ("* ]]; then
      said=opens
    elif [[ "$closed" == *"$target ("* ]]; then
      said=closed
    else
      fail "--scope $scopes: the statement names no '$target': $(cat "$work/issue.err")"
      continue
    fi
    greet=(${said_greets[$i]})
    if [ "$i" = 0 ]; then
      asked=asked-${scopes//,/-}
      [ "$said" = opens ] && person "$asked" "@answer once 20000
$(stays "$asked")"
      greet+=("$session")
    fi
    "$client" --timeout 20000 greet "${greet[@]}" --token "$token" >"$work/said.out" 2>&1
    if [ "$said" = opens ]; then
      grep -q "^welcome role=agent admitted=" "$work/said.out" && ! grep -q "^farewell" "$work/said.out" &&
        { [ "$i" != 0 ] || grep -q "^pane-bound" "$work/said.out"; } ||
        fail "--scope $scopes: said to open $target, but: $(cat "$work/said.out")"
    else
      grep -q "^farewell code=15 " "$work/said.out" ||
        fail "--scope $scopes: said not to open $target, but: $(cat "$work/said.out")"
    fi
    if [ "$i" = 0 ] && [ "$said" = opens ]; then
      release "$asked" '^question-closed kind=attach request='
      wait
    fi
  done
done

# ---- a consent file of another layout is read by nobody and changed by nobody

stop_process "$(daemon_pid)"
rm -f "$TALVENRIK_HOME"/host-*.pid
printf '# talvenrik consent v2\ntoken:future\n' >"$consent"
chmod 600 "$consent"
cp "$consent" "$work/consent.v2"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || fail "the daemon did not start again"
wait_for_log_line "$log" "^daemon: $consent does not open with this host's header — refusing it whole$" ||
  echo "the log ends: $(tail -n 5 "$log")"
out=$("$host" token issue --allow-always 2>&1)
[ $? = 1 ] || fail "issue --allow-always over a v2 consent file succeeded"
[ "$out" = "token issue: $consent names a layout this host does not read; nothing issued" ] || fail "v2 issue: $out"
cmp -s "$consent" "$work/consent.v2" || fail "the v2 consent file changed"

[ "$failures" = 0 ] || { echo "$failures failure(s); the daemon's log:"; tail -n 30 "$log"; exit 1; }
echo "all passed"
