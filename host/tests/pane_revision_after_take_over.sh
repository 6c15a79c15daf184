#!/bin/bash
# The person's app follows pane 1 through its structure records while the
# shell in it sets its title twice, each change raising the pane's revision;
# a newer build then takes the sessions over, and the app, attached again,
# sees the shell set a third title. The pane's revision never falls across
# the take-over: the successor goes on from the revision the app last held,
# so an app that keeps what it knows of a pane by its revision takes the new
# records as news, not as old ones.
#
# usage: pane_revision_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home revision-take-over
install_program "$built" "$work/pid-*"

# follow NAME WORKSPACE: the script on standard input as the person's app on
# the workspace of that name, its output in $work/NAME.out.
follow() {
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 --deadline 120000 script \
    --target workspace --workspace-name "$2" >"$work/$1.out" 2>"$work/$1.err"
  local status=$?
  [ $status -eq 0 ] || fail "$1: the script ended with status $status: $(tail -3 "$work/$1.err")"
  grep -q '^farewell' "$work/$1.out" && fail "$1: the host said farewell: $(grep '^farewell' "$work/$1.out")"
}

start_host "the first host"
# Each title reaches the app in the pane's metadata before the rename that
# brings a fresh structure record, so each record counts it.
follow before revisions <<'EOS'
@until-line 20000 pane-bound 1
@text 1 echo $$ >$HOME/../pid-shell; printf '\\033]2;first title\\007'\r
@until-line 20000 "title":"first title"
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"first"}}
@until-line 20000 "name":"first"
@text 1 printf '\\033]2;second title\\007'\r
@until-line 20000 "title":"second title"
{"jsonrpc":"2.0","id":2,"method":"workspace.rename","params":{"workspace":1,"name":"second"}}
@until-line 20000 "name":"second"
@bye
EOS

take_over_hop 1 || end_test "pane revision after take-over"
follow after second <<'EOS'
@until-line 20000 pane-bound 1
@text 1 printf '\\033]2;third title\\007'\r
@until-line 20000 "title":"third title"
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"third"}}
@until-line 20000 "name":"third"
@bye
EOS

# Pane 1's revisions as the app saw them, before and after the take-over.
verdict=$(python3 - "$work/before.out" "$work/after.out" <<'EOS'
import json
import sys

def revisions(path):
    seen = []
    for line in open(path, encoding="utf-8"):
        word, _, rest = line.rstrip("\n").partition(" ")
        if word == "structure":
            record = json.loads(rest)
            seen += [pane["revision"] for pane in record.get("panes", []) if pane["pane"] == 1]
    return seen

before, after = revisions(sys.argv[1]), revisions(sys.argv[2])
if not before or not after:
    print(f"FAIL: pane 1 is in no structure record {'before' if not before else 'after'} the take-over")
elif before != sorted(before) or after != sorted(after) or after[0] < before[-1] or after[-1] <= before[-1]:
    print(f"FAIL: pane 1's revisions went {before} before the take-over and {after} after it: "
          "they must rise with its third title and never fall")
else:
    print(f"pane 1's revisions went {before} and then {after}")
EOS
)
case $verdict in
  FAIL:*) fail "${verdict#FAIL: }" ;;
  *) say "$verdict" ;;
esac

end_test "pane revision after take-over"
