#!/bin/bash
# A client follows its pane live: host-client keeps a replica of the pane it
# is bound to from the checkpoints, frames and region updates the host
# sends, and at each step the replica's screen equals what pane.capture
# reads from the host's own terminal, its history holds each line once, and
# no frame ever fails its state digest: after the shell clears its screen
# and history, across a viewport resize, in and out of the alternate
# screen, after the client stopped reading while a flood of output came,
# after it asked for a fresh checkpoint, and when one cell of a row takes a
# cluster of three code points the replica had not held before.
#
# usage: pane_updates_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home updates

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

capture='{"jsonrpc":"2.0","id":%d,"method":"pane.capture","params":{"pane":1}}'
# The program of the alternate-screen step: shows a line there and leaves
# when a line is typed.
cat >"$work/alternate.sh" <<'EOS'
printf '\033[?1049h\033[2J\033[Hon the alternate screen\n'
read -r line
printf '\033[?1049l'
EOS

# Each step ends with a line the replica waits for (typed as `step-$((N))`,
# so that the echo of what was typed does not hold it), after which the pane
# prints nothing more: the shell's prompt is empty. Once the replica shows
# it, the host's screen is the one the step made, and the capture that
# follows must read what the replica shows.
stay=$((wait_deadline * 1000))
"$client" --via-attach "$host" --timeout 30000 script --history 1000 --target workspace \
  >"$work/out" 2>"$work/err" <<EOS
@until-line $stay pane-bound 1
@text 1 PS1=; seq 1 60; echo step-\$((1))\r
@until-screen $stay 1 step-1
@text 1 printf '\\\\033[H\\\\033[2J\\\\033[3J'; seq 1 300; printf '\\\\344\\\\270\\\\255\\\\346\\\\226\\\\207 e\\\\314\\\\201\\\\n'; echo step-\$((2))\r
@until-screen $stay 1 step-2
$(printf "$capture" 1)
@screen 1
@history 1
@viewport 1 30 100
@until-screen $stay 1 "rows":30,"columns":100
$(printf "$capture" 2)
@screen 1
@text 1 sh $work/alternate.sh; echo step-\$((4))\r
@until-screen $stay 1 on the alternate screen
$(printf "$capture" 3)
@screen 1
@text 1 \r
@until-screen $stay 1 step-4
$(printf "$capture" 4)
@screen 1
@text 1 seq 1 100000; echo step-\$((5))\r
@pause 4000
@until-screen $stay 1 step-5
$(printf "$capture" 5)
@screen 1
@stats 1
@resync 1
$(printf "$capture" 6)
@screen 1
@stats 1
@text 1 printf '\\\\033[H\\\\033[2J'; echo abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz; echo step-\$((7))\r
@until-screen $stay 1 step-7
@text 1 printf '\\\\033[1;10He\\\\314\\\\201\\\\314\\\\202\\\\033[4;1H'; echo step-\$((8))\r
@until-screen $stay 1 step-8
$(printf "$capture" 7)
@screen 1
EOS
status=$?
[ $status = 0 ] || fail "the script ended with status $status: $(cat "$work/err")"
grep -q '^farewell' "$work/out" && fail "the host said farewell: $(grep '^farewell' "$work/out")"
grep -q '^mirror-mismatch' "$work/out" && fail "a frame did not match the replica: $(grep '^mirror-mismatch' "$work/out")"

python3 - "$work/out" <<'EOS' || failures=$((failures + 1))
import json
import sys

captures, screens, histories, stats = {}, [], [], []
for line in open(sys.argv[1], encoding="utf-8"):
    word, _, rest = line.rstrip("\n").partition(" ")
    if word == "reply":
        reply = json.loads(rest)
        captures[reply["id"]] = reply.get("result")
    elif word in ("screen", "history"):
        (screens if word == "screen" else histories).append(json.loads(rest.partition(" ")[2]))
    elif word == "stats":
        stats.append(dict(field.split("=") for field in rest.split()[1:]))

failed = False
def check(ok, what):
    global failed
    if not ok:
        print("FAIL:", what)
        failed = True

steps = ["cleared and counted", "resized", "on the alternate screen", "back from the alternate screen",
         "after the pause", "after the resync", "a new cluster in a row"]
check(len(screens) == len(steps) and len(captures) == len(steps),
      f"{len(screens)} screens and {len(captures)} captures for {len(steps)} steps")
for n, (step, screen) in enumerate(zip(steps, screens), start=1):
    host = captures.get(n) or {}
    check(screen["text"] == host.get("text"),
          f"{step}: the replica shows {screen['text']!r}, the host {host.get('text')!r}")
    check((screen["rows"], screen["columns"]) == (host.get("rows"), host.get("columns")),
          f"{step}: the replica is {screen['rows']}x{screen['columns']}, the host {host.get('rows')}x{host.get('columns')}")
if len(screens) == len(steps):
    check("中文 e\u0301" in screens[0]["text"], f"the wide and combined text is missing: {screens[0]['text']!r}")
    check((screens[1]["rows"], screens[1]["columns"]) == (30, 100), f"the viewport left {screens[1]['rows']}x{screens[1]['columns']}")
    check([s["alternate"] for s in screens[1:4]] == [False, True, False],
          f"the alternate flag went {[s['alternate'] for s in screens[1:4]]}")
    check("on the alternate screen" in screens[2]["text"], f"the alternate screen shows {screens[2]['text']!r}")
    check("100000" in screens[4]["text"], f"the flood's end is not shown: {screens[4]['text']!r}")
    check(screens[6]["text"].startswith("abcdefghie\u0301\u0302klmnop"),
          f"the cluster is not where it was written: {screens[6]['text']!r}")

# The history with the screen below it holds 1..300 once each, in order:
# the lines cleared before them are gone.
if histories and screens:
    numbers = [line for line in histories[0]["lines"] + screens[0]["text"].split("\n") if line.isdigit()]
    check(numbers == [str(i) for i in range(1, 301)],
          f"history and screen hold {len(numbers)} numbers: {numbers[:5]} ... {numbers[-5:]}")
check(len(stats) == 2 and int(stats[1]["checkpoints"]) == int(stats[0]["checkpoints"]) + 1,
      f"the resync did not bring exactly one more checkpoint: {stats}")
check(all(s["mismatches"] == "0" for s in stats), f"mismatches counted: {stats}")
# The replica followed by frames, not by checkpoints alone.
check(bool(stats) and int(stats[0]["frames"]) > int(stats[0]["checkpoints"]), f"too few frames applied: {stats}")
sys.exit(1 if failed else 0)
EOS

[ $failures = 0 ] && echo "pane updates from outside: all passed"
[ $failures = 0 ]
