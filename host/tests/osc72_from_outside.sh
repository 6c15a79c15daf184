#!/bin/bash
# A program's OSC 72 settings reach the client that drives its pane, as
# kind-56 frames host-client prints: the person's app A types the command
# that makes the program accept text/plain and sees it; when B types into
# the pane and so becomes the driver, A is told the program withdrew (A,
# then o with x=2) and B gets the program's settings afresh; when B has
# gone, A drives again and gets them once more.
#
# usage: osc72_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home osc72

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

cat >"$work/emit.sh" <<'SH'
printf '\033]72;t=a;text/plain\033\\'
SH

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# commands FILE N: FILE holds N osc72 lines at least.
commands() { [ "$(grep -c '^osc72 ' "$1" 2>/dev/null)" -ge "$2" ]; }
stay=$((wait_deadline * 1000))
# A stays until the test saw all it is to be sent (a.done), B until its two.
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 sh $work/emit.sh\\n" "@until $stay $work/a.done" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/a.out" 2>"$work/a.err" &
a_pid=$!
wait_for_log_line "$work/a.out" '^osc72 .*letter=a' || fail "A saw no accept: $(cat "$work/a.out" "$work/a.err")"
session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/a.out" | head -n 1)

(wait_for "B's two commands" commands "$work/b.out" 2 && : >"$work/b.done") &
printf '%s\n' "@until-line $stay pane-bound 1" '@text 1 \n' "@until $stay $work/b.done" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target session --session "$session" \
  >"$work/b.out" 2>"$work/b.err" &
b_pid=$!
wait "$b_pid" || fail "B did not end well: $(cat "$work/b.err")"
wait_for "A's six commands" commands "$work/a.out" 6
: >"$work/a.done"
wait "$a_pid" || fail "A did not end well: $(cat "$work/a.err")"

a=$(grep '^osc72 ' "$work/a.out" | sed 's/ id=[0-9]*//')
b=$(grep '^osc72 ' "$work/b.out" | sed 's/ id=[0-9]*//')
expected_a='osc72 ref=1 letter=a data=746578742f706c61696e
osc72 ref=1 letter=o x=2 data=
osc72 ref=1 letter=A data=
osc72 ref=1 letter=o x=2 data=
osc72 ref=1 letter=a data=746578742f706c61696e
osc72 ref=1 letter=o x=2 data='
expected_b='osc72 ref=1 letter=a data=746578742f706c61696e
osc72 ref=1 letter=o x=2 data='
[ "$a" = "$expected_a" ] || fail "A's commands: $a"
[ "$b" = "$expected_b" ] || fail "B's commands: $b"
# Each receiver's commands carry the stream's generation, new at each change.
ids=$( (sed -n 's/^osc72 .* id=\([0-9]*\) letter=a .*/\1/p' "$work/a.out" | head -n 1
        sed -n 's/^osc72 .* id=\([0-9]*\) letter=a .*/\1/p' "$work/b.out"
        sed -n 's/^osc72 .* id=\([0-9]*\) letter=a .*/\1/p' "$work/a.out" | tail -n 1) | tr '\n' ' ')
read -r first second third <<<"$ids"
[ -n "${third:-}" ] && [ "$second" -gt "$first" ] && [ "$third" -gt "$second" ] || fail "generations: $ids"

if [ "$failures" -ne 0 ]; then
  for name in a b; do echo "--- $name"; cat "$work/$name.out" "$work/$name.err"; done
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
