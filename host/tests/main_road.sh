#!/bin/bash
# The main road from outside: a script drives a real host through its own
# executable's --attach relay, as the person's app would. It reads and
# searches pane text, splits and closes a pane, follows the event log, and
# checks that bad input changes nothing. It then changes the workspace's
# structure every way the host serves, and checks every reply it saw
# against the result schema of the host's own catalogue.
#
# usage: main_road.sh HOST_EXECUTABLE HOST_CLIENT CATALOGUE_DUMP
set -u

host=$1
client=$2
catalogue=$3
. "$(dirname "$0")/outside_common.sh"
private_home main-road

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

# expect NAME PATTERN: the last run's output holds a line matching PATTERN.
expect() {
  grep -qE -- "$2" "$work/out" || fail "$1: no line matches $2"
}
expect_not() {
  grep -qE -- "$2" "$work/out" && fail "$1: a line matches $2"
}

# run: one script connection; standard input holds its lines. The log
# keeps the calls ("> CALL") and what came back.
run() {
  local lines
  lines=$(sed "s|@WORK@|$work|g; s|@STAY@|$((wait_deadline * 1000))|g")
  echo "--- script" >>"$work/log"
  printf '%s\n' "$lines" | sed -n 's/^{/> {/p' >>"$work/log"
  printf '%s\n' "$lines" | "$client" --via-attach "$host" --timeout 20000 script --target workspace >"$work/out" 2>"$work/err"
  cat "$work/out" >>"$work/log"
}

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }

# One connection does it all, as a script would: a fresh host numbers its
# first window 1 and its panes 1 and 2. Each command typed makes a file
# once it ran, and the script waits for that file before it goes on, so the
# next command's output starts a line of its own; search reads the
# scrollback, so the marker must have scrolled off before it is looked for.
# The split pane's end is awaited as its event.
touch_when_logged "$work/out" '^event \{"sequence":[0-9]+,"kind":2,' "$work/ended" >/dev/null 2>&1 &
run <<'EOF'
{"jsonrpc":"2.0","id":1,"method":"host.describe"}
{"jsonrpc":"2.0","id":2,"method":"host.methods"}
{"jsonrpc":"2.0","id":3,"method":"events.subscribe","params":{"after":"0","fromLatest":false}}
@text 1 echo id=$TALVENRIK_SESSION/$TALVENRIK_PANE/$TALVENRIK_WINDOW; : >@WORK@/ids\n
@until @STAY@ @WORK@/ids
@text 1 echo marker-$((6*7)); seq 1 40; : >@WORK@/marker\n
@until @STAY@ @WORK@/marker
{"jsonrpc":"2.0","id":4,"method":"pane.capture","params":{"pane":1,"source":"tail","lines":60}}
{"jsonrpc":"2.0","id":5,"method":"pane.capture","params":{"pane":1}}
{"jsonrpc":"2.0","id":6,"method":"pane.search","params":{"pane":1,"pattern":"marker-4[0-9]"}}
{"jsonrpc":"2.0","id":7,"method":"pane.search","params":{"pane":1,"pattern":"MARKER-42"}}
{"jsonrpc":"2.0","id":8,"method":"pane.search","params":{"pane":1,"pattern":"MARKER-42","caseSensitive":true}}
{"jsonrpc":"2.0","id":9,"method":"pane.search","params":{"pane":1,"pattern":"("}}
{"jsonrpc":"2.0","id":10,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@screen 2
@text 2 echo split-$((2+3)); : >@WORK@/split\n
@until @STAY@ @WORK@/split
{"jsonrpc":"2.0","id":11,"method":"pane.capture","params":{"pane":2,"source":"tail","lines":24}}
{"jsonrpc":"2.0","id":12,"method":"pane.capture","params":{"pane":1,"source":"screen","lines":3}}
{"jsonrpc":"2.0","id":13,"method":"pane.capture","params":{"pane":1,"source":"last-command"}}
{"jsonrpc":"2.0","id":14,"method":"window.close","params":{"window":1,"expectedRevision":"0"}}
{"jsonrpc":"2.0","id":15,"method":"window.close","params":{"window":1,"expectedRevision":"987654321"}}
{"jsonrpc":"2.0","id":16,"method":"workspace.closePane","params":{"pane":999999}}
{"jsonrpc":"2.0","id":17,"method":"workspace.closePane","params":{"pane":2}}
@until @STAY@ @WORK@/ended
{"jsonrpc":"2.0","id":18,"method":"pane.capture","params":{"pane":2}}
{"jsonrpc":"2.0","id":19,"method":"pane.clear","params":{"pane":1,"command":"scrollback"}}
{"jsonrpc":"2.0","id":20,"method":"pane.search","params":{"pane":1,"pattern":"marker-4[0-9]"}}
{"jsonrpc":"2.0","id":21,"method":"host.sessions.subscribe"}
{"jsonrpc":"2.0","id":22,"method":"host.sessions.unsubscribe"}
{"jsonrpc":"2.0","id":23,"method":"host.refresh"}
{"jsonrpc":"2.0","id":24,"method":"pane.pinGeometry","params":{"pane":1,"rows":30,"columns":100}}
{"jsonrpc":"2.0","id":25,"method":"pane.overrideGeometry","params":{"pane":1,"rows":30,"columns":100}}
{"jsonrpc":"2.0","id":26,"method":"client.label","params":{"label":"main road"}}
{"jsonrpc":"2.0","id":27,"method":"client.clipboardServing","params":{"enabled":false}}
EOF
expect welcome '^welcome '
expect bound '^pane-bound 1 '
expect describe '^reply \{"jsonrpc":"2.0","id":1,"result":\{"wireVersion":1,"appVersion":"0.2.0"\}\}'
expect methods '^reply \{"jsonrpc":"2.0","id":2,"result":\{"methods":\['
expect subscribe '^reply \{"jsonrpc":"2.0","id":3,"result":\{"cursor":"0"\}\}'
expect ids '"id":4,.*id=session:1/pane:1/window:1\\n'
expect tail '"id":4,.*\\n40\\n'
expect screen '"id":5,"result":\{"pane":1,"rows":24,"columns":80,"complete":true,'
expect search '"id":6,"result":\{[^}]*"matches":\[\{[^]]*"startCell":0,"endCell":9\}\]'
expect caseless '"id":7,"result":\{[^}]*"matches":\[\{'
expect cased '"id":8,"result":\{[^}]*"matches":\[\]'
expect pattern '"id":9,"error":\{"code":-32602,"message":"pattern does not compile"'
expect split '"id":10,"result":\{"pane":"pane:2","session":"session:[0-9]+"\}'
expect second '^pane-bound 2 '
expect echoes '"id":11,.*split-5'
expect source '"id":12,"error":\{"code":-32602,"message":"source requires only its own range parameters"'
expect marks '"id":13,"error":\{"code":-32003,"message":"the session has no command output marked with OSC 133"'
expect zero '"id":14,"error":\{"code":-32602,"message":"expectedRevision must be a nonzero decimal uint64 string"'
expect stale '"id":15,"error":\{"code":-32002,"message":"the target.s structure changed; refresh and confirm the current target before changing it"'
expect nopane '"id":16,"error":\{"code":-32003,"message":"this host holds no pane:999999"'
expect closed '"id":17,"result":\{"pane":"pane:2","sessionsEnded":1\}'
expect unbound '"id":18,"error":\{"code":-32003,"message":"no pane is bound to that handle"'
expect cleared '"id":19,"result":\{'
expect gone '"id":20,"result":\{[^}]*"matches":\[\]'
expect snapshot '"id":21,"result":\{"workspaces":\[1\],"structureRevisions":\["[1-9][0-9]*"\],"paneRevisions":\[\{"session":1,"revision":[0-9]+\}\],"panes":0,"hostNowUnixMilliseconds":[0-9]+,"instances":\[\{"socket":"[^"]*/host-[0-9a-f]{16}\.sock","executable":"[^"]*talvenrik-host"'
expect unsubscribed '"id":22,"result":\{\}\}'
expect refresh '"id":23,"result":\{"epoch":"[0-9]+","inventory":"[0-9]+","cursor":"[0-9]+",'
expect pinned '"id":24,"result":\{"pinned":true\}'
expect overridden '"id":25,"result":\{"rows":30,"columns":100\}'
expect labelled '"id":26,"result":\{"client":"client:[0-9]+","label":"main road"\}'
expect serving '"id":27,"result":\{"enabled":false\}'
# Both sessions were added, the split one ended, and the numbers only rise.
added=$(grep -cE '^event \{"sequence":[0-9]+,"kind":1,' "$work/out")
[ "$added" -eq 2 ] || fail "events: $added sessions added, not 2"
expect ended '^event \{"sequence":[0-9]+,"kind":2,'
grep -oE '^event \{"sequence":[0-9]+' "$work/out" | grep -oE '[0-9]+$' >"$work/sequences"
sort -n -c "$work/sequences" 2>/dev/null && [ "$(sort -u "$work/sequences" | wc -l)" -eq "$(wc -l <"$work/sequences")" ] ||
  fail "event sequences do not rise"

# A program that is not the person's app (an agent) learns no host
# instances; an unsubscribe without a subscription still answers {}.
agent_calls=('{"jsonrpc":"2.0","id":1,"method":"host.sessions.unsubscribe"}'
  '{"jsonrpc":"2.0","id":2,"method":"host.sessions.subscribe"}')
echo "--- agent" >>"$work/log"
printf '> %s\n' "${agent_calls[@]}" >>"$work/log"
printf '%s\n' "${agent_calls[@]}" | "$client" --timeout 20000 script >"$work/out" 2>"$work/err"
cat "$work/out" >>"$work/log"
expect agent-unsubscribed '"id":1,"result":\{\}\}'
expect agent-snapshot '"id":2,"result":\{"workspaces":\[[0-9,]+\],.*"hostNowUnixMilliseconds":[0-9]+\}\}$'
expect_not agent-instances '"instances"'

# Every change of structure the host serves, each named by what the one
# before made, and every reply above, against the catalogue's result schemas.
python3 "$(dirname "$0")/tree_replies_from_outside.py" "$host" "$client" "$work/tree" || fail "a tree change failed"
python3 "$(dirname "$0")/check_reply_schemas.py" "$catalogue" "$work/log" "$work/tree" ||
  fail "replies do not match their result schemas"

if [ "$failures" -ne 0 ]; then
  echo "=== what the scripts saw"
  cat "$work/log"
  echo "=== daemon log"
  cat "$TALVENRIK_HOME"/host-*.log 2>/dev/null | tail -n 40
  exit 1
fi
echo "main road: all checks passed"
