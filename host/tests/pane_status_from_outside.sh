#!/bin/bash
# Two apps on one pane: each one's pane status says another client is on
# the pane (bit 1) once the other came, and not before; when one leaves,
# the other's status says so again without the pane printing anything.
#
# usage: pane_status_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$(realpath "$1")
client=$(realpath "$2")
. "$(dirname "$0")/outside_common.sh"
private_home pane-status

end_with_test

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
stay=$((wait_deadline * 1000))
shared='^status 1 bits=[2367]$'

# a_back FILE: after a status with bit 1, one without it came.
a_back() { awk -v shared="$shared" '$0 ~ shared { on = 1; next } on && /^status 1 bits=[0145]$/ { back = 1 } END { exit !back }' "$1" 2>/dev/null; }

# The first app makes the workspace and its pane, and stays until the
# second has been and gone and its own status told it so.
(touch_when_logged "$work/a.out" "$shared" "$work/a-shared") &
(wait_for "the first app told the second left" a_back "$work/a.out" && : >"$work/a-back") &
printf '%s\n' "@until $stay $work/b-gone" "@until $stay $work/a-back" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/a.out" 2>"$work/a.err" &
first=$!

wait_for_log_line "$work/a.out" '^status 1 bits=' || { cat "$work/a.err"; exit 1; }
workspace=$(sed -n 's/^welcome .* workspace=\([0-9]*\) .*/\1/p' "$work/a.out" | head -n 1)
[ -n "$workspace" ] || { echo "FAIL: no workspace: $(head -n 3 "$work/a.out")"; exit 1; }
line_in "$work/a.out" "$shared" && fail "alone on its pane, the first app was told of another client"

# The second app binds the same pane and stays until both were told.
(touch_when_logged "$work/b.out" "$shared" "$work/b-shared") &
(wait_for_file "$work/a-shared" && wait_for_file "$work/b-shared" && : >"$work/both") &
printf '%s\n' "@until $stay $work/both" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target workspace --workspace "$workspace" \
    >"$work/b.out" 2>"$work/b.err"
status=$?
[ "$status" -eq 0 ] || fail "the second app ended with status $status: $(cat "$work/b.err")"
line_in "$work/b.out" '^pane-bound 1 ' || fail "the second app was not bound: $(head -n 5 "$work/b.out")"
line_in "$work/b.out" "$shared" || fail "the second app was not told the first is on the pane"
line_in "$work/a.out" "$shared" || fail "the first app was not told the second came"
: >"$work/b-gone"

wait_for_exit "$first" "the first app"
wait "$first"
status=$?
[ "$status" -eq 0 ] || fail "the first app ended with status $status: $(cat "$work/a.err")"
a_back "$work/a.out" || fail "the first app was not told the second left: $(grep '^status ' "$work/a.out" | tr '\n' ' ')"

if [ "$failures" -ne 0 ]; then
  tail -n 20 "$work/a.out" "$work/b.out"
  tail -n 40 "$TALVENRIK_HOME"/host-*.log 2>/dev/null
  echo "pane status from outside: $failures failure(s)"
  exit 1
fi
echo "pane status from outside: all checks passed"
