#!/bin/bash
# A person's app learns a pane from its workspace's structure record: every
# pane binding it gets comes after a record that lists that pane, for a pane
# split while it is attached and for the panes five apps in turn find when
# they attach.
#
# usage: structure_before_binding_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home bindings
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

start_host "the daemon"

# unlisted OUTPUT: each pane-bound line of OUTPUT whose pane no structure
# line before it listed.
unlisted() {
  python3 - "$1" <<'PY'
import json, re, sys
listed, unlisted = set(), []
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    if line.startswith("structure "):
        for pane in json.loads(line[len("structure "):]).get("panes", []):
            listed.add(pane.get("identity"))
    bound = re.fullmatch(r"pane-bound \d+ ([0-9a-f]{32})", line)
    if bound and bound.group(1) not in listed:
        unlisted.append(line)
print("; ".join(unlisted))
PY
}

# app_run NAME GREET...: one app with the script on standard input; its
# bindings must each follow a record that lists the pane.
app_run() {
  local name=$1 status missing
  shift
  "$client" --via-attach "$program" --timeout 20000 script "$@" >"$work/$name" 2>&1
  status=$?
  say "$name ($status)"
  cat "$work/$name" >>"$work/log"
  [ "$status" -eq 0 ] || { fail "$name ended with status $status: $(tail -3 "$work/$name")"; return; }
  missing=$(unlisted "$work/$name")
  [ -z "$missing" ] || fail "$name was bound to panes no record had listed before: $missing"
}

app_run splitting-app --target workspace <<END
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
@bye
END

for run in 1 2 3 4 5; do
  app_run "app-$run" --workspace 1 <<END
@until-line $stay pane-bound 1
@until-line $stay pane-bound 2
@bye
END
done

end_test structure_before_binding_from_outside
