#!/bin/bash
# A pane closed while an app is bound to it and not reading sends that app
# nothing more of it: the checkpoint of a pane of 240 rows of 1000 cells,
# each in a colour of its own, is under way to an app that pauses reading
# as soon as it is bound (and is stopped there); the pane is closed
# meanwhile. Once the app reads
# again, the transfer is cancelled: no checkpoint of the closed pane
# reaches it, while the other pane's checkpoint, asked for after, does.
#
# usage: closed_pane_transfers_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home closed-pane-transfers

end_with_test
stay=$((wait_deadline * 1000))
size=(--cols 1000 --rows 240)

# The cells: every one a random character on a random colour, which no
# compression makes small.
cat >"$work/fill.py" <<'EOF'
import random, sys
rows, columns = 240, 1000
out = []
for row in range(1, rows + 1):
    out.append("\033[%d;1H" % row)
    for _ in range(columns):
        out.append("\033[48;5;%dm%s" % (random.randrange(256), chr(random.randrange(0x21, 0x7f))))
out.append("\033[0m\033[1;1H")
sys.stdout.write("".join(out))
sys.stdout.flush()
EOF

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# Workspace "big": pane 1 filled with the cells, and a second tab's pane 2.
"$client" --via-attach "$host" --timeout "$stay" script --target workspace --workspace-name big "${size[@]}" \
  >"$work/fill" 2>&1 <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.addTab","params":{"window":1}}
@until-line $stay pane-bound 2
@text 1 python3 $work/fill.py; sh $work/parsed.sh $work/filled\n
@until $stay $work/filled
@bye
EOF
[ $? = 0 ] || { echo "FAIL: the pane was not filled: $(tail -3 "$work/fill")"; exit 1; }

# The app: bound to both panes, it reads nothing for a while, then asks
# for pane 2's state afresh (which goes out behind what was queued before)
# and says what it holds of each pane: of pane 1, whose binding the host
# released, nothing at all is right (the app says it was released).
"$client" --via-attach "$host" --timeout "$stay" script --target workspace --workspace-name big "${size[@]}" \
  >"$work/app" 2>&1 <<EOF &
@until-line $stay pane-bound 2
@pause 10000
@resync 2
@stats 2
@stats 1
EOF
app=$!
wait_for "the app to be bound" line_in "$work/app" '^pane-bound 2 ' || exit 1
# Stopped within its pause, it reads nothing until it is let go on, however
# long the close takes.
bound_at=$(date +%s%N)
kill -STOP "$app"
[ $(($(date +%s%N) - bound_at)) -lt 10000000000 ] || fail "the app was stopped only after its pause"
"$client" --via-attach "$host" --timeout "$stay" call workspace.closePane '{"pane":1}' >"$work/close" 2>&1 ||
  fail "pane 1 was not closed: $(cat "$work/close")"
kill -CONT "$app"
wait "$app"
status=$?
line_in "$work/app" '^frame kind=PaneUnbound ' || fail "the app was not told that pane 1 went"
grep -q '^stats 2 .*checkpoints=[1-9]' "$work/app" || fail "pane 2's checkpoint did not come: $(tail -5 "$work/app")"
if line_in "$work/app" '^stats 1 '; then
  fail "the closed pane's state reached the app: $(grep '^stats 1 ' "$work/app")"
else
  [ "$status" = 0 ] && line_in "$work/app" '^host-client: pane binding 1 was released; @stats skipped$' ||
    fail "the app ended with $status: $(tail -5 "$work/app")"
fi

[ "$failures" = 0 ] || { tail -n 20 "$TALVENRIK_HOME"/host-*.log; exit 1; }
echo "closed pane transfers from outside: ok"
