#!/bin/bash
# The person's app on a workspace of 62 panes, after 66 of its connections
# bound that workspace and were lost without a goodbye (each keeping its
# places for a resume): a fresh connection is bound to all 62 panes, stays
# connected, and is told who holds them in one presence notice that lists
# itself with every pane and counts the sharers it could not list.
#
# usage: crowded_presence_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$(realpath "$1")
client=$(realpath "$2")
. "$(dirname "$0")/outside_common.sh"
private_home presence

end_with_test

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
stay=$((wait_deadline * 1000))
panes=62

# The first connection makes the first pane and is bound to each new one.
{
  pane_requests "$panes"
  echo "@until-line $stay pane-bound $panes "
  echo '@bye'
} | "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/panes.out" 2>&1 ||
  { echo "FAIL: the panes were not made: $(tail -n 5 "$work/panes.out")"; exit 1; }
workspace=$(sed -n 's/^welcome .* workspace=\([0-9]*\) .*/\1/p' "$work/panes.out" | head -n 1)
[ -n "$workspace" ] || { echo "FAIL: no workspace: $(head -n 3 "$work/panes.out")"; exit 1; }

# Sixty-six connections of the app bind the workspace and end without a
# goodbye once bound, eight at a time.
for first in $(seq 1 8 66); do
  jobs=()
  for i in $(seq "$first" $((first + 7))); do
    [ "$i" -le 66 ] || break
    "$client" --via-attach "$host" --timeout "$stay" input x --target workspace --workspace "$workspace" >"$work/lost.$i" 2>&1 &
    jobs+=($!)
  done
  wait "${jobs[@]}"
done
for i in $(seq 1 66); do
  grep -q '^pane-bound ' "$work/lost.$i" || fail "lost connection $i was not bound: $(head -c 2000 "$work/lost.$i")"
done

# The fresh app stays until it has been told who holds its panes.
(touch_when_logged "$work/fresh.out" '^presence ' "$work/told") &
printf '%s\n' "@until $stay $work/told" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target workspace --workspace "$workspace" >"$work/fresh.out" 2>"$work/fresh.err"
status=$?
[ "$status" -eq 0 ] || fail "the fresh app ended with status $status: $(cat "$work/fresh.err")"
grep -q '^farewell' "$work/fresh.out" && fail "the fresh app was sent away: $(grep '^farewell' "$work/fresh.out")"
[ "$(grep -c '^pane-bound ' "$work/fresh.out")" -eq "$panes" ] ||
  fail "the fresh app was bound to $(grep -c '^pane-bound ' "$work/fresh.out") panes, not $panes"

python3 - "$work/fresh.out" "$panes" <<'PY' || failures=$((failures + 1))
import json, sys
notices = [json.loads(l[9:]) for l in open(sys.argv[1]) if l.startswith("presence ")]
panes = int(sys.argv[2])
if not notices:
    print("FAIL: no presence notice reached the fresh app")
    sys.exit(1)
last = notices[-1]
own = [e for e in last["entries"] if e["self"]]
problems = []
if len(own) != 1 or len(own[0]["panes"]) != panes:
    problems.append(f"the own entry is not listed once with its {panes} panes")
if last["unlisted"] < 1:
    problems.append("the sharers that did not fit are not counted")
if len(last["entries"]) + last["unlisted"] < 60:
    problems.append("listed and counted, fewer sharers than hold the panes")
if any(not e["self"] and e["link"] != 1 for e in last["entries"]):
    problems.append("a lost connection listed as live")
for p in problems:
    print("FAIL: " + p + f": {len(last['entries'])} entries, unlisted {last['unlisted']}")
sys.exit(1 if problems else 0)
PY

if [ "$failures" -ne 0 ]; then
  tail -n 5 "$work/fresh.out" "$work/fresh.err"
  tail -n 40 "$TALVENRIK_HOME"/host-*.log 2>/dev/null
  echo "crowded presence from outside: $failures failure(s)"
  exit 1
fi
echo "crowded presence from outside: all checks passed"
