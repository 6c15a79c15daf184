#!/bin/bash
# A named workspace keeps its layout through an upgrade that was first
# answered the wrong way, seen from outside:
#   - host A (build A at the program's path) holds workspace dev, split
#     into three panes;
#   - build B is renamed over the path and started plainly: a host of its
#     own beside A, where a greeting by the name dev makes a one-pane dev,
#     which B records; B is stopped;
#   - B started with --take-over takes A's three panes: the live dev keeps
#     its name and number, B's earlier one-pane record is kept beside it
#     under another name and number, which the log says;
#   - that host is stopped and B started again: a greeting by the name dev
#     restores the three panes, and the earlier record restores its one.
#
# usage: upgrade_keeps_layouts.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-layouts

install_program "$built" "$work/none"
stay=$((wait_deadline * 1000))

# records_name NAME: a records file of the control directory names NAME.
records_name() { cat "$TALVENRIK_HOME"/*.layouts 2>/dev/null | grep -qaF "$1"; }

# --- A: dev in three panes.
start_host A
a_pid=$host_pid
host_script arrange --target workspace --workspace-name dev <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":2,"orientation":"horizontal","ratio":0.5}}
@until-line $stay pane-bound 3
@until-line $stay "name":"dev","count":3
EOF
grep -q '"id":2,"result":' "$work/arrange" || fail "A: dev was not split into three panes"

# --- B, started plainly beside A, makes a dev of its own in one pane,
# records it and stops.
newer_build
start_host B "$a_pid"
host_script plain --target workspace --workspace-name dev <<EOF
@until-line $stay pane-bound 1
@until-line $stay "name":"dev","count":1
EOF
grep -q '^welcome .*admitted=yes kind=workspace' "$work/plain" || fail "B: dev was not made"
b_records=$host_socket.layouts
b_recorded() { grep -qaF dev "$b_records" 2>/dev/null; }
wait_for "B to record its dev" b_recorded
stop_host

# --- B takes A over: the live dev keeps its name and number, and B's
# earlier record is kept beside it.
"$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take.err"
status=$?
say "take-over ($status): $(cat "$work/take.err")"
[ "$status" -eq 0 ] || fail "the take-over exited with $status: $(cat "$work/take.err")"
wait_for_exit "$a_pid" "A" || exit 1
wait_for "one host to serve after the take-over" serving_host || exit 1
line_in "$host_log" "^talvenrik-host: took 3 sessions from process $a_pid in [0-9]+ ms$" ||
  fail "no took line: $(tail -5 "$host_log")"
line_in "$host_log" '^daemon: the record of workspace "dev" \(number [0-9]+\) met another workspace of that name; it is kept beside it as workspace "dev \(earlier\)" \(number [0-9]+\)$' ||
  fail "no line on the earlier record: $(grep daemon: "$host_log" | tail -5)"
line_in "$host_log" "taking in" && fail "the new host took in records: $(grep 'taking in' "$host_log")"
# B's own records file goes once the records file this host keeps holds
# its record.
b_gone() { [ ! -e "$b_records" ]; }
wait_for "B's earlier records file to go" b_gone
wait_for "the kept records to name dev (earlier)" records_name "dev (earlier)"

# --- Stopped and started again: dev comes back whole, and the earlier
# one too.
stop_host
start_host B2
host_script restored --target workspace --workspace-name dev <<EOF
@until-line $stay pane-bound 1
@until-line $stay pane-bound 2
@until-line $stay pane-bound 3
@until-line $stay "name":"dev","count":3
EOF
bound=$(grep -c '^pane-bound ' "$work/restored")
[ "$bound" -eq 3 ] || fail "dev came back with $bound panes"
line_in "$host_log" '^daemon: restored workspace "dev" after the host restarted — 3 of 3 panes' ||
  fail "no restore line of dev: $(grep daemon: "$host_log" | tail -5)"
host_script earlier --target workspace --workspace-name "dev (earlier)" <<EOF
@until-line $stay pane-bound 1
@until-line $stay "name":"dev (earlier)","count":1
EOF
line_in "$host_log" '^daemon: restored workspace "dev \(earlier\)" after the host restarted — 1 of 1 panes' ||
  fail "no restore line of dev (earlier): $(grep daemon: "$host_log" | tail -5)"
stop_host

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  for file in "$TALVENRIK_HOME"/*.log; do
    echo "--- $file"
    cat "$file"
  done
  echo "$failures failure(s)"
  exit 1
fi
echo "upgrade keeps layouts: ok"
