#!/bin/bash
# What the person's app learns without asking: after a split, a pane's
# close, a rename and a shell's exit the app's workspace structure record and
# its new pane bindings arrive within a second, unasked, and each record
# carries every pane's current revision, which rises as what the host says
# of the pane changes;
# and what a program sets beside its screen (its progress, its pointer
# shape) reaches the app that shows its pane.
#
# usage: live_structure_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home live-structure

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# run NAME: the script on standard input as the person's app, its output in
# $work/NAME.out; a line "@until-line MS TEXT" fails the run when no structure,
# metadata, pane-bound or pointer line holding TEXT came, since the last
# request, within MS ms.
run() {
  "$client" --via-attach "$host" --timeout 20000 --deadline 120000 script --target workspace \
    >"$work/$1.out" 2>"$work/$1.err"
  local status=$?
  [ $status = 0 ] || fail "$1: the script ended with status $status: $(cat "$work/$1.err")"
}

# A fresh host numbers its first window 1, the panes of its splits 2 and 3
# and their sessions alike; the app binds the third pane under the number the
# closed second one let go, 2, once it has acknowledged the release (its
# pane identity begins with the session's number). The pane's first binding
# may wait on the shell's start; every structural change must then reach
# the app within a second. A shell's exit
# is given longer: its time counts from the typed "exit", and the shell
# itself may be slow to leave on a loaded machine.
run structure <<'EOS'
@until-line 20000 pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line 1000 "count":2
@until-line 1000 pane-bound 2
@text 1 printf '\\033]2;changed in pane one\\007'\r
{"jsonrpc":"2.0","id":2,"method":"workspace.rename","params":{"workspace":1,"name":"renamed"}}
@until-line 1000 "name":"renamed","count":2
{"jsonrpc":"2.0","id":3,"method":"workspace.closePane","params":{"pane":2}}
@until-line 1000 "name":"renamed","count":1
@acks on
{"jsonrpc":"2.0","id":4,"method":"workspace.split","params":{"pane":1,"orientation":"horizontal","ratio":0.5}}
@until-line 1000 "name":"renamed","count":2
@until-line 1000 pane-bound 2 03
@text 1 echo changed again\r
@text 2 exit\r
@until-line 10000 "name":"renamed","count":1
EOS
grep -q '^farewell' "$work/structure.out" && fail "the host said farewell: $(grep '^farewell' "$work/structure.out")"

# Pane 1 lives through every record: its revision never falls, and the
# title typed into it between the first record and the last raised it (its
# output alone does not).
python3 - "$work/structure.out" <<'EOS' || failures=$((failures + 1))
import json
import sys

records = []
for line in open(sys.argv[1], encoding="utf-8"):
    word, _, rest = line.rstrip("\n").partition(" ")
    if word == "structure":
        record = json.loads(rest)
        if "panes" in record:
            records.append(record)
revisions = [pane["revision"] for record in records for pane in record["panes"] if pane["pane"] == 1]
failed = False
if len(revisions) < 5:
    print(f"FAIL: pane 1 is in {len(revisions)} structure records, not at least 5")
    failed = True
elif revisions != sorted(revisions) or revisions[-1] <= revisions[0]:
    print(f"FAIL: pane 1's revisions went {revisions}: they must rise as it changes and never fall")
    failed = True
# Every pane a record lists names the app's own client among those bound to it.
for record in records:
    for pane in record["panes"]:
        if not pane["clients"]:
            print(f"FAIL: pane {pane['pane']} of revision {record['revision']} lists no bound client")
            failed = True
sys.exit(1 if failed else 0)
EOS

# A program's progress (OSC 9;4) reaches the app in its pane's metadata,
# and its pointer shape (OSC 22) in the pane state the frames carry. The
# shell prints each with printf; the app must see each within a few
# seconds of the typed line, which the shell may be slow to run.
run program <<'EOS'
@until-line 20000 pane-bound 1
@until-line 20000 pointer 1 0
@text 1 printf '\\033]9;4;1;42\\033\\\\'\r
@until-line 5000 "progressState":1,"progressPercent":42
@text 1 printf '\\033]22;pointer\\033\\\\'\r
@until-line 5000 pointer 1 1
@text 1 printf '\\033]9;4;2;7\\033\\\\'\r
@until-line 5000 "progressState":2,"progressPercent":7
EOS
grep -q '^farewell' "$work/program.out" && fail "the host said farewell: $(grep '^farewell' "$work/program.out")"
grep -q '^mirror-mismatch' "$work/program.out" &&
  fail "a frame did not match the replica: $(grep '^mirror-mismatch' "$work/program.out")"

[ $failures = 0 ] && echo "live structure from outside: all passed"
[ $failures = 0 ]
