#!/bin/bash
# The person's management view from outside: the app's management
# connection (the real executable's --attach relay) lists, disconnects,
# issues and revokes, agents greet as host-client with the tokens it issued,
# and the token store and consent file are read where a person would look.
# Calls that need no answer of an earlier one share a connection.
#
# usage: management_from_outside.sh HOST_EXECUTABLE HOST_CLIENT CATALOGUE_DUMP
set -u

host=$1
client=$2
catalogue=$3
. "$(dirname "$0")/outside_common.sh"
private_home management
start_json_eval
export TALVENRIK_REQUIRE_TOKEN=1

end_with_test

store=$TALVENRIK_HOME/tokens
consent=$TALVENRIK_HOME/consent
fingerprint() { printf '%s' "$1" | sha256sum | cut -c1-64; }

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
log=$(ls "$TALVENRIK_HOME"/host-*.log | head -n 1)

# manage NAME < LINES: one management connection of the person's app sending
# the request lines (METHOD PARAMS, numbered from 1 in order); what it printed
# in $work/NAME.out.
manage() {
  local name=$1 id=0 method params
  : >"$work/$name.in"
  while read -r method params; do
    id=$((id + 1))
    printf '{"jsonrpc":"2.0","id":%s,"method":"%s","params":%s}\n' "$id" "$method" "$params" >>"$work/$name.in"
  done
  "$client" --via-attach "$host" --timeout 20000 script --target management <"$work/$name.in" >"$work/$name.out" 2>&1
  { echo "--- $name"; sed 's/^/> /' "$work/$name.in"; cat "$work/$name.out"; } >>"$work/transcript"
}
# reply NAME ID: sets $reply to the reply line of that call.
reply() {
  reply=$(grep -m 1 "^reply {\"jsonrpc\":\"2.0\",\"id\":$2," "$work/$1.out")
  [ -n "$reply" ] || fail "no reply $2 in $1: $(cat "$work/$1.out")"
}
# result EXPR: a Python expression over the result `r` of $reply.
result() { json_eval "(lambda r: $1)(r['result'])" "${reply#reply }"; }
# outcome: "status:detail" of $reply.
outcome() { result 'r["status"] + ":" + r["detail"]'; }

# The daemon's incarnation, as the management connection is told it.
printf '' | manage welcome
instance=$(sed -n 's/^welcome .* kind=management .* instance=\([0-9]*\).*/\1/p' "$work/welcome.out" | head -n 1)
[ -n "$instance" ] || { echo "FAIL: no management welcome: $(cat "$work/welcome.out")"; exit 1; }
pin="\"daemonInstance\":\"$instance\""
expiry=$(($(date +%s) + 3600))

# ---- another host of the control directory sees the listing come and go

# A stand-in for another host's socket, up only around one listing: it notes
# the first connection it accepts.
peer=$TALVENRIK_HOME/host-00000000000000aa.sock
python3 - "$peer" "$work/peer" <<'PEER' &
import os, socket, sys
path, note = sys.argv[1], sys.argv[2]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chmod(path, 0o600)
listener.listen(4)
open(note + ".ready", "w").close()
listener.settimeout(120)
try:
    listener.accept()
    open(note + ".seen", "w").close()
except socket.timeout:
    pass
os.unlink(path)
PEER
peer_pid=$!
wait_for_file "$work/peer.ready"
manage probe <<LINES
host.management.list {$pin}
LINES
reply probe 1
[ "$(result 'r["status"]')" = success ] || fail "the listing beside another host: $reply"
wait_for "the other host to see the listing's connection" file_exists "$work/peer.seen"
wait_for_exit "$peer_pid" "the stand-in host"
# Gone whatever happened: later calls must find one host socket only.
kill "$peer_pid" 2>/dev/null
rm -f "$peer"

# ---- the empty listing, and tokens issued from the app

manage issue <<LINES
host.management.list {$pin}
host.token.issue {$pin,"label":"mg","scopes":23,"expiryUnix":"$expiry"}
host.token.issue {$pin,"label":"standing","scopes":3,"expiryUnix":"$expiry"}
host.token.issue {$pin,"label":"sharer","scopes":7,"expiryUnix":"$expiry"}
host.token.issue {$pin,"label":"manager","scopes":71,"expiryUnix":"$expiry"}
LINES
reply issue 1
[[ "$reply" == "reply {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"method\":\"host.management.list\",\"daemonInstance\":\"$instance\",\"status\":\"success\",\"detail\":\"\",\"clients\":[],\"grants\":[],\"tokens\":[]}}" ]] ||
  fail "the empty listing: $reply"
reply issue 2
[ "$(result 'r["status"]')" = success ] || fail "issue: $reply"
token=$(result 'r["issuedToken"]')
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "the issued token: $token"
print=$(fingerprint "$token")
grep -qx "$print 23 $expiry mg" "$store" || fail "the store lacks the issued token: $(cat "$store")"
reply issue 3
standing=$(result 'r["issuedToken"]')
standing_print=$(fingerprint "$standing")
reply issue 4
sharer=$(result 'r["issuedToken"]')
reply issue 5
manager=$(result 'r["issuedToken"]')

# A manage token hands on only the scopes it holds: all seven are refused
# and nothing is stored; observe and drive, which it holds, are issued.
cp "$store" "$work/store.raise"
printf '{"jsonrpc":"2.0","id":%s,"method":"host.token.issue","params":{%s,"label":"up","scopes":%s,"expiryUnix":"%s"}}\n' \
  1 "$pin" 127 "$expiry" 2 "$pin" 3 "$expiry" |
  "$client" --timeout 20000 script --target control --token "$manager" >"$work/raise.out" 2>&1
grep -q '^reply {"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"a caller may issue a token only with scopes it holds itself"' \
  "$work/raise.out" || fail "a token raised itself: $(cat "$work/raise.out")"
grep -q '^reply {"jsonrpc":"2.0","id":2,"result":{"method":"host.token.issue",.*"status":"success"' "$work/raise.out" ||
  fail "a token could not hand on its own scopes: $(cat "$work/raise.out")"
[ "$(grep -c ' 127 ' "$store")" = 0 ] && [ "$(($(wc -l <"$work/store.raise") + 1))" = "$(wc -l <"$store")" ] ||
  fail "the store after the raise: $(cat "$store")"
grep -q ' 3 [0-9]* up$' "$store" || fail "the handed-on token is not stored: $(cat "$store")"

# An agent's manage scope does not reach the person's own app: the person's
# app stays connected and the agent is told why not.
stay=$((wait_deadline * 1000))
# hold FILE: script lines that stay connected until the connection ends or
# FILE exists (the test's deadline at most).
hold() { printf '@until %s %s\n' "$stay" "$1"; }
hold "$work/never" | "$client" --via-attach "$host" --timeout "$stay" script >"$work/person.out" 2>&1 &
person=$!
wait_for_log_line "$work/person.out" '^welcome'
person_session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/person.out" | head -n 1)
printf '{"jsonrpc":"2.0","id":1,"method":"host.management.list","params":{%s}}\n' "$pin" |
  "$client" --timeout 20000 script --target control --token "$manager" >"$work/agent-list.out" 2>&1
reply agent-list 1
person_id=$(result '[c["client"] for c in r["clients"] if c["principal"] == "Local"][0]')
printf '{"jsonrpc":"2.0","id":1,"method":"host.client.disconnect","params":{%s,"client":%s}}\n' "$pin" "$person_id" |
  "$client" --timeout 20000 script --target control --token "$manager" >"$work/agent-cut.out" 2>&1
reply agent-cut 1
[ "$(outcome)" = "refused:Only the person can disconnect the person's own app" ] || fail "an agent cut the person: $reply"
kill -0 "$person" 2>/dev/null || fail "the person's app was disconnected by an agent: $(cat "$work/person.out")"
grep -q '^farewell' "$work/person.out" && fail "the person's app was told farewell: $(cat "$work/person.out")"
kill $(pgrep -P "$person") "$person" 2>/dev/null
wait "$person" 2>/dev/null

# An agent greets with the first token and stays until it is disconnected.
hold "$work/never" | "$client" --timeout "$stay" script --target control --token "$token" >"$work/agent.out" 2>&1 &
agent=$!
wait_for_log_line "$work/agent.out" '^welcome'

# It is listed; of the numbers up to a few past it, only it is disconnected,
# the management connection refuses to cut itself, and the rest are gone.
# Then the token goes, once.
{
  echo "host.management.list {$pin}"
  for id in $(seq 1 24); do echo "host.client.disconnect {$pin,\"client\":$id}"; done
  echo "host.token.revoke {$pin,\"identity\":\"$print\"}"
  echo "host.token.revoke {$pin,\"identity\":\"$print\"}"
} | manage cut
reply cut 1
[ "$(result '[(c["principal"], c["transport"], c["identity"]) for c in r["clients"]]')" = \
  "[('Agent', 'AF_UNIX', 'token:$print')]" ] || fail "the agent's client entry: $reply"
agent_id=$(result 'r["clients"][0]["client"]')
[ "$(result '[(t["fingerprint"], t["createdUnix"] != "0", t["lastUsedUnix"] != "0") for t in r["tokens"] if t["label"] == "mg"]')" = \
  "[('$print', True, True)]" ] || fail "the token entry: $reply"
[ "$agent_id" -le 20 ] || fail "the agent's number $agent_id is past the numbers tried"
[ "$(grep -c '"status":"success","detail":"","client":' "$work/cut.out")" = 1 ] &&
  grep -q "^reply {\"jsonrpc\":\"2.0\",\"id\":$((agent_id + 1)),.*\"status\":\"success\",\"detail\":\"\",\"client\":$agent_id}" "$work/cut.out" ||
  fail "the agent's disconnect: $(grep '"status":"success"' "$work/cut.out")"
[ "$(grep -c '"status":"invalid","detail":"The management connection cannot disconnect itself"' "$work/cut.out")" = 1 ] ||
  fail "the management connection's own number: $(cat "$work/cut.out")"
[ "$(grep -c '"status":"not-found","detail":"This client is no longer attached"' "$work/cut.out")" = 22 ] ||
  fail "the numbers of no connection: $(cat "$work/cut.out")"
wait_for_exit "$agent" "the disconnected agent's connection"
grep -q "^farewell code=0 reason=This connection was disconnected from the host's management view.$" "$work/agent.out" ||
  fail "the agent was not told it was cut from the management view: $(cat "$work/agent.out")"
reply cut 26
[ "$(outcome)" = "success:" ] || fail "revoke: $reply"
grep -q "^$print " "$store" && fail "the revoked token is still stored"
reply cut 27
[ "$(outcome)" = "not-found:This token no longer exists" ] || fail "second revoke: $reply"

# ---- refusals change nothing

cp "$store" "$work/store.before"
other=1
[ "$instance" = 1 ] && other=2
# The catalogue's schema turns scopes 0 away first; the selector rule the
# others, a daemonInstance of "0" or one written with a leading zero among
# them.
manage refused <<LINES
host.token.issue {$pin,"label":"a\tb","scopes":1,"expiryUnix":"$expiry"}
host.token.issue {"daemonInstance":"0","label":"mg","scopes":1,"expiryUnix":"$expiry"}
host.token.issue {"daemonInstance":"07","label":"mg","scopes":1,"expiryUnix":"$expiry"}
host.token.issue {$pin,"label":"mg","scopes":1,"expiryUnix":"0"}
host.token.issue {$pin,"label":"mg","scopes":0,"expiryUnix":"$expiry"}
host.token.issue {"daemonInstance":"$other","label":"mg","scopes":1,"expiryUnix":"$expiry"}
LINES
for id in 1 2 3 4; do
  reply refused $id
  [[ "$reply" == *'"code":-32602,"message":"host administration requires bounded selectors and a nonzero canonical daemon incarnation"'* ]] ||
    fail "malformed issue $id: $reply"
done
reply refused 5
[[ "$reply" == *'"error":{"code":-32602,'* ]] || fail "scopes 0: $reply"
reply refused 6
[[ "$reply" == *'"code":-32002,"message":"the host restarted; refresh before making changes"'* ]] ||
  fail "another instance: $reply"
cmp -s "$store" "$work/store.before" || fail "a refused issue changed the store"

# A token without manage is refused by the catalogue.
printf '{"jsonrpc":"2.0","id":1,"method":"host.management.list","params":{%s}}\n' "$pin" |
  "$client" --timeout 20000 script --target control --token "$sharer" >"$work/unmanaged.out" 2>&1
grep -q '^reply {"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"host.management.list needs the manage scope' \
  "$work/unmanaged.out" || fail "a token without manage: $(cat "$work/unmanaged.out")"

# 1023 stored tokens take one more; 1024 take none.
cp "$store" "$work/store.kept"
python3 - "$store" <<'PY'
import hashlib, sys
with open(sys.argv[1], "w") as f:
    for i in range(1023):
        f.write("%s 1 0 filler%d\n" % (hashlib.sha256(str(i).encode()).hexdigest(), i))
PY
chmod 600 "$store"
manage full <<LINES
host.token.issue {$pin,"label":"last","scopes":1,"expiryUnix":"$expiry"}
host.token.issue {$pin,"label":"over","scopes":1,"expiryUnix":"$expiry"}
LINES
reply full 1
[ "$(outcome)" = "success:" ] || fail "the 1024th token: $reply"
reply full 2
[ "$(outcome)" = "invalid:Revoke an unused token before issuing another" ] || fail "the 1025th token: $reply"
[ "$(wc -l <"$store")" = 1024 ] || fail "the full store holds $(wc -l <"$store") lines"

# A store others may write is neither read nor written over.
cp "$work/store.kept" "$store"
chmod 666 "$store"
manage open <<LINES
host.token.issue {$pin,"label":"mg","scopes":1,"expiryUnix":"$expiry"}
host.token.revoke {$pin,"identity":"$standing_print"}
LINES
for id in 1 2; do
  reply open $id
  [ "$(outcome)" = "failed:The token store is busy or inaccessible; retry" ] || fail "a 0666 store, call $id: $reply"
  [[ "$reply" == *issuedToken* ]] && fail "a failed issue handed out a token"
done
cmp -s "$store" "$work/store.kept" || fail "the 0666 store changed"
[ "$(stat -c %a "$store")" = 666 ] || fail "the 0666 store's mode changed"
chmod 600 "$store"

# ---- a standing attach grant, listed and revoked with its agent

printf '# talvenrik consent v1\ntoken:%s\n' "$standing_print" >"$consent"
chmod 600 "$consent"
kill -HUP "$(daemon_pid)"
# The daemon reads the file again at the top of its next pass. A call
# sent after a Welcome is read in a later pass than the connection it came
# on, which the daemon saw after the signal: once answered, it came after.
manage reloaded <<LINES
host.management.list {$pin}
LINES
# The agent attaches to the person's session, on the standing grant.
hold "$work/never" | "$client" --timeout "$stay" script --session "$person_session" --token "$standing" \
  >"$work/standing.out" 2>&1 &
standing_agent=$!
wait_for_log_line "$work/standing.out" '^welcome .*admitted=yes'
manage grant <<LINES
host.management.list {$pin}
host.grant.revoke {$pin,"identity":"attach:token:$standing_print"}
host.grant.revoke {$pin,"identity":"attach:token:$standing_print"}
LINES
reply grant 1
[ "$(result '[(g["identifier"], g["capability"], g["origin"], g["lifetime"]) for g in r["grants"]]')" = \
  "[('attach:token:$standing_print', 'Attach to sessions', 'Agent', 'Always')]" ] || fail "the attach grant: $reply"
reply grant 2
[ "$(outcome)" = "success:" ] || fail "grant revoke: $reply"
reply grant 3
[ "$(outcome)" = "not-found:This grant no longer exists" ] || fail "second grant revoke: $reply"
[ "$(cat "$consent")" = "# talvenrik consent v1" ] || fail "the consent file after the revoke: $(cat "$consent")"
wait_for_exit "$standing_agent" "the connection of the revoked grant's agent"

# ---- window sharing can only be refused from outside: no terminal here is
# adopted

one_leaf=$(python3 -c 'import base64,struct
t=lambda s: struct.pack("<I",len(s))+s
r=b"\x03"+t(b"w")+struct.pack("<II",0,1)+struct.pack("<III",0,0,1)+t(b"")+struct.pack("<I",0)+b"\x01\x00"+t(b"")*3
print(base64.b64encode(r).decode())')
share() { printf '{"daemonInstanceID":"%s","workspace":0,"arrangement":"%s","sessions":[%s]}' "$1" "$one_leaf" "$2"; }
# The person's app, attached to a new session of its own, shares it twice.
printf '@until-line %s pane-bound 1\n' "$stay" >"$work/share.in"
"$client" --via-attach "$host" --timeout 20000 script >"$work/share-session.out" 2>&1 <"$work/share.in"
session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/share-session.out" | head -n 1)
printf '{"jsonrpc":"2.0","id":1,"method":"workspace.share","params":%s}\n{"jsonrpc":"2.0","id":2,"method":"workspace.share","params":%s}\n' \
  "$(share "$other" "$session")" "$(share "$instance" "$session")" |
  "$client" --via-attach "$host" --timeout 20000 script --session "$session" >"$work/share.out" 2>&1
grep -q '^reply {"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"The host changed. Refresh before sharing this window."' \
  "$work/share.out" || fail "a stale instance: $(cat "$work/share.out")"
grep -q '^reply {"jsonrpc":"2.0","id":2,"error":{"code":-32003,"message":"An adopted terminal ended before the window could be shared."' \
  "$work/share.out" || fail "a session that is not adopted: $(cat "$work/share.out")"
# An agent, even with a token, is no trusted person: it attaches as an
# agent, which the catalogue already turns away from workspace.share.
printf '{"jsonrpc":"2.0","id":1,"method":"workspace.share","params":%s}\n' "$(share "$instance" "$session")" |
  "$client" --timeout 20000 script --target control --token "$sharer" >"$work/share-agent.out" 2>&1
grep -q '^reply {"jsonrpc":"2.0","id":1,"error":{"code":-32002,' "$work/share-agent.out" ||
  fail "an agent shared a window: $(cat "$work/share-agent.out")"

python3 "$(dirname "$0")/check_reply_schemas.py" "$catalogue" "$work/transcript" ||
  fail "replies do not match their result schemas"

[ "$failures" = 0 ] || { echo "$failures failure(s); the daemon's log:"; tail -n 30 "$log"; exit 1; }
echo "all passed"
