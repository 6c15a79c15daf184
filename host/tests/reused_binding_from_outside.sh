#!/bin/bash
# A binding number that a pane's end released names a new pane only once
# the app has acknowledged the release. The app's split pane rings a bell
# (an effect the app takes) and its shell exits; while the app acknowledges
# nothing, a new split is bound under a new number; once it acknowledges,
# the next split is bound under the released number, and the app goes on
# with it: its Acks name none of the old pane's effects (which would end the
# connection), and a line it types under the number runs in the new pane.
#
# usage: reused_binding_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home reused-binding

end_with_test
stay=$((wait_deadline * 1000))

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# The app's script goes on at lines of its own output: the bell's effect,
# and the release of the pane.
touch_when_logged "$work/app" '^effect 2 ' "$work/rang" &
touch_when_logged "$work/app" '^frame kind=PaneUnbound ' "$work/released" &

split() {
  echo "{\"jsonrpc\":\"2.0\",\"id\":$1,\"method\":\"workspace.split\",\"params\":{\"pane\":1,\"orientation\":\"vertical\",\"ratio\":0.5}}"
}
"$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/app" 2>&1 <<EOF
@until-line $stay pane-bound 1
$(split 1)
@until-line $stay pane-bound 2
@text 2 printf '\\\\a'\n
@until $stay $work/rang
@acks off
@text 2 exit\n
@until $stay $work/released
@resync 2
@screen 2
$(split 2)
@until-line $stay pane-bound
@acks on
$(split 3)
@until-line $stay pane-bound
@text 2 echo \$TALVENRIK_PANE >$work/new-pane\n
@until $stay $work/new-pane
@bye
EOF
status=$?

bound=$(sed -n 's/^pane-bound \([0-9]*\) .*/\1/p' "$work/app" | tr '\n' ' ')
[ "$bound" = "1 2 3 2 " ] ||
  fail "the panes were not bound as 1, 2, then 3 before the release was acknowledged and 2 after: $bound"
if grep -q '^farewell ' "$work/app"; then
  fail "the host ended the connection: $(grep '^farewell ' "$work/app")"
fi
[ "$status" = 0 ] || fail "the app ended with status $status: $(tail -3 "$work/app")"
# A released binding's pane is not waited for.
for word in @resync @screen; do
  grep -q "^host-client: pane binding 2 was released; $word skipped\$" "$work/app" ||
    fail "$word 2 after the release did not say the binding was released"
done
last=$(sed -n 's/^reply .*"id":3,"result":{"pane":"pane:\([0-9]*\)".*/\1/p' "$work/app")
shown=$(cat "$work/new-pane" 2>/dev/null)
[ -n "$last" ] && [ "${shown##*[!0-9]}" = "$last" ] ||
  fail "the line typed under binding 2 did not run in the last split's pane $last: ${shown:-nothing}"

[ "$failures" = 0 ] || { cat "$work/app"; tail -n 20 "$TALVENRIK_HOME"/host-*.log; exit 1; }
echo "reused binding from outside: ok"
