#!/bin/bash
# Three clients on one pane through the attach relay: the person's app (A)
# and two more (B, and C which asks for no updates). A and B are told who
# holds the pane, and each sees the bells and the notification A's program
# makes, once and in order; C sees no effect. When B and C have said
# goodbye, A's last notice lists only itself.
#
# usage: effects_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home effects

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# presence FILE N: the last presence notice in FILE lists N attachments.
presence() {
  python3 - "$1" "$2" <<'PY' 2>/dev/null
import json, sys
notices = [l for l in open(sys.argv[1]) if l.startswith("presence ")]
sys.exit(0 if notices and len(json.loads(notices[-1][9:])["entries"]) == int(sys.argv[2]) else 1)
PY
}
# effects_came FILE: the three bells and the notification reached FILE.
effects_came() {
  python3 - "$1" <<'PY' 2>/dev/null
import json, sys
effects = [json.loads(l.split(" ", 2)[2]) for l in open(sys.argv[1]) if l.startswith("effect ")]
sys.exit(0 if sum(e["count"] for e in effects if e["type"] == 0) >= 3 and any(e["type"] == 1 for e in effects) else 1)
PY
}
stay=$((wait_deadline * 1000))

# A types once B and C are there, and stays until they have gone.
printf '%s\n' "@until $stay $work/three" \
  "@text 1 printf '\\\\a\\\\a\\\\a'; printf '\\\\033]777;notify;T1;B1\\\\a'\\n" \
  "@until $stay $work/a.done" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/a.out" 2>"$work/a.err" &
a_pid=$!
session=
attached() {
  session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/a.out" | head -n 1)
  [ -n "$session" ] && grep -q '^pane-bound' "$work/a.out"
}
wait_for "A to be attached" attached || fail "A was not attached: $(cat "$work/a.out" "$work/a.err")"

# B and C stay until B has the effects; had C been sent any, they would
# have come with B's.
(wait_for "A to see the three attachments" presence "$work/a.out" 3; : >"$work/three"
 wait_for "the effects to reach B" effects_came "$work/b.out"; : >"$work/b.done") &
printf '%s\n' "@until $stay $work/b.done" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target session --session "$session" \
  >"$work/b.out" 2>"$work/b.err" &
b_pid=$!
printf '%s\n' "@until $stay $work/b.done" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --no-view --target session --session "$session" \
  >"$work/c.out" 2>"$work/c.err" &
c_pid=$!
wait "$b_pid" || fail "B did not end well: $(cat "$work/b.err")"
wait "$c_pid" || fail "C did not end well: $(cat "$work/c.err")"
wait_for "A to see itself alone" presence "$work/a.out" 1
: >"$work/a.done"
wait "$a_pid" || fail "A did not end well: $(cat "$work/a.err")"

python3 - "$work" <<'PY' || failures=$((failures + 1))
import json, sys
work = sys.argv[1]
ok = True

def fail(text):
    global ok
    ok = False
    print("FAIL: " + text)

def lines(name, word):
    out = []
    for line in open(f"{work}/{name}.out"):
        if line.startswith(word + " "):
            rest = line[len(word) + 1:]
            if word == "effect":
                rest = rest.split(" ", 1)[1]
            out.append(json.loads(rest))
    return out

for name in ("a", "b"):
    notices = lines(name, "presence")
    full = [n for n in notices if len(n["entries"]) == 3]
    if not full:
        fail(f"{name}: no presence notice lists the three attachments: {notices}")
    for n in full:
        if sum(e["self"] for e in n["entries"]) != 1:
            fail(f"{name}: not exactly one self entry: {n}")
        if any(len(e["panes"]) != 1 for e in n["entries"]):
            fail(f"{name}: an entry without the pane: {n}")
    effects = lines(name, "effect")
    bells = sum(e["count"] for e in effects if e["type"] == 0)
    notes = [e for e in effects if e["type"] == 1]
    if bells != 3:
        fail(f"{name}: the bells add up to {bells}: {effects}")
    if len(notes) != 1 or notes[0]["value"]["title"] != "T1" or notes[0]["value"]["body"] != "B1":
        fail(f"{name}: not the one notification T1/B1: {effects}")
    sequences = [e["sequence"] for e in effects]
    if sequences != sorted(set(sequences)):
        fail(f"{name}: effects not in rising sequence: {sequences}")

last = lines("a", "presence")[-1:]
if not last or len(last[0]["entries"]) != 1 or not last[0]["entries"][0]["self"]:
    fail(f"A's last notice does not list only itself: {last}")
if lines("c", "effect"):
    fail("C, which asked for no updates, got effects")
if not lines("c", "presence"):
    fail("C was not told who holds its pane")
sys.exit(0 if ok else 1)
PY

if [ "$failures" -ne 0 ]; then
  for name in a b c; do echo "--- $name"; cat "$work/$name.out" "$work/$name.err"; done
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
