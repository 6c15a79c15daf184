#!/bin/bash
# A client that mirrors a pane's history gets the pane's unfinished last
# line: a program prints a line longer than the screen and no newline, so
# that the line's first rows scroll into the history while the line goes on
# onto the screen. host-client's replica then holds those first rows as the
# history's unfinished tail, and the tail followed by the screen is the
# whole line, each piece once and in order. Once the program has ended the
# line and later output has pushed all of it off the screen, it reaches the
# history whole, once, and the tail is gone.
#
# usage: pane_tail_line_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home tailline

trap 'stop_process "$(daemon_pid)"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# 800 pieces of four cells, w001 to w800: 40 rows of 80 columns, on a
# screen of 24. The program then waits for a line typed before it ends its
# own; the shell's prompt is empty, so nothing else joins the line. Thirty
# lines more push the whole line into the history.
stay=$((wait_deadline * 1000))
"$client" --via-attach "$host" --timeout 30000 script --cols 80 --rows 24 --history 1000 --target workspace \
  >"$work/out" 2>"$work/err" <<EOS
@until-line $stay pane-bound 1
@text 1 PS1=; printf 'w%03d' \$(seq 1 800); read -r x; echo step-\$((2))\r
@until-screen $stay 1 w800
@until-history $stay 1 "tail":"w001w002
@history 1
@screen 1
@text 1 \r
@until-screen $stay 1 step-2
@text 1 seq 1 30; echo step-\$((3))\r
@until-screen $stay 1 step-3
@until-history $stay 1 w799w800"
@history 1
EOS
status=$?
[ $status = 0 ] || fail "the script ended with status $status: $(tail -n 5 "$work/err") $(grep '^history' "$work/out" | tail -n 1 | cut -c 1-300)"
grep -q '^mirror-mismatch' "$work/out" && fail "a frame did not match the replica: $(grep '^mirror-mismatch' "$work/out")"

python3 - "$work/out" <<'EOS' || failures=$((failures + 1))
import json
import re
import sys

screens, histories = [], []
for line in open(sys.argv[1], encoding="utf-8"):
    word, _, rest = line.rstrip("\n").partition(" ")
    if word in ("screen", "history"):
        (screens if word == "screen" else histories).append(json.loads(rest.partition(" ")[2]))

failed = False
def check(ok, what):
    global failed
    if not ok:
        print("FAIL:", what)
        failed = True

def pieces(text):
    return [int(n) for n in re.findall(r"w(\d{3})", text)]

whole = list(range(1, 801))
if len(histories) != 2 or len(screens) != 1:
    check(False, f"{len(histories)} histories and {len(screens)} screens printed")
else:
    # While the line is unfinished: its first rows are the tail, the rest is
    # on the screen, and no history line holds any of it.
    before, screen = histories[0], screens[0]
    tail = before.get("tail") or ""
    check(len(pieces(tail)) >= 20, f"the tail holds {len(pieces(tail))} pieces: {tail[:80]!r}")
    shown = pieces(tail + screen["text"].replace("\n", ""))
    check(shown == whole, f"tail and screen hold {len(shown)} pieces: {shown[:4]} ... {shown[-4:]}")
    check(not any(pieces(line) for line in before["lines"]), "a history line holds part of the unfinished line")
    # Once ended and off the screen, the line is one history line and no
    # tail is left.
    after = histories[1]
    held = [pieces(line) for line in after["lines"] if pieces(line)]
    check(held == [whole], f"the ended line is held as {[(p[0], p[-1], len(p)) for p in held]}")
    check(not after.get("tail"), f"a tail is left after the line ended: {after.get('tail')!r:.80}")
sys.exit(1 if failed else 0)
EOS

[ $failures = 0 ] && echo "pane tail line from outside: all passed"
[ $failures = 0 ]
