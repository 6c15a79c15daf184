#!/bin/bash
# Upgrading a host one of whose newer workspaces lost its last pane, seen
# from outside. For each case a fresh host holds one to three workspaces of
# one pane each; the person's app, bound to the newest one, leaves it; then
# that workspace is emptied, by its shell's `exit` or by workspace.closePane
# on each of its panes (the app closes one of two and leaves, another client
# closes the other). The app's place stays with the host, holding what it
# saved of panes that are gone. Two newer builds in a row must each take
# every remaining session, and the first workspace must still be served.
#
# usage: upgrade_emptied_workspace.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-emptied-workspace

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

# open_workspace NAME: greets workspace NAME, which makes it with one pane;
# sets pane and session to that pane's host-wide numbers.
open_workspace() {
  host_script "open-$1" --target workspace --workspace-name "$1" <<EOF || fail "$case_name: $1 was not opened"
@until-line $stay pane-bound 1
EOF
  read -r pane session < <(sed -n 's/^structure .*"panes":\[{"pane":\([0-9]*\),"session":\([0-9]*\),.*/\1 \2/p' \
    "$work/open-$1" | tail -n 1)
  [ -n "$pane" ] || fail "$case_name: no structure record named the pane of $1"
}

# empty_by_exit NAME: the app, bound to NAME's one pane, starts a shell
# command that exits once told and leaves; told, the shell exits and the
# host reaps its session.
empty_by_exit() {
  host_script "app-$1" --target workspace --workspace-name "$1" <<EOF || fail "$case_name: the app of $1 failed"
@until-line $stay pane-bound 1
@text 1 while [ ! -e $work/go-$1 ]; do sleep 0.05; done; exit\n
EOF
  : >"$work/go-$1"
  wait_for_log_line "$host_log" "^daemon: session $session reaped"
}

# empty_by_close NAME: the app, bound to NAME's one pane, splits it, closes
# the first of the two and leaves; another client closes the other.
empty_by_close() {
  local split
  host_script "app-$1" --target workspace --workspace-name "$1" <<EOF || fail "$case_name: the app of $1 failed"
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":$pane,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
{"jsonrpc":"2.0","id":2,"method":"workspace.closePane","params":{"pane":$pane}}
@until-line $stay "count":1
EOF
  split=$(sed -n 's/^reply .*"id":1,"result":{"pane":"pane:\([0-9]*\)".*/\1/p' "$work/app-$1")
  [ -n "$split" ] || { fail "$case_name: the split named no pane: $(grep '^reply' "$work/app-$1")"; return; }
  host_script "close-$1" --target workspace --workspace-name "$1" <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.closePane","params":{"pane":$split}}
@until-line $stay farewell
EOF
  line_in "$work/close-$1" '"sessionsEnded":1' || fail "$case_name: the last pane of $1 was not closed"
}

# One row per case: its name, the number of workspaces, and how the newest
# is emptied.
cases=(
  "second of two, by exit|2|exit"
  "third of three, by exit|3|exit"
  "second of two, by workspace.closePane|2|close"
  "third of three, by workspace.closePane|3|close"
)

for index in "${!cases[@]}"; do
  IFS='|' read -r case_name count how <<<"${cases[$index]}"
  say "case $case_name"
  start_host "$case_name"
  rm -f "$work/pid-1"
  first_shell "$host_socket" w1
  for ((n = 2; n <= count; n++)); do open_workspace "w$n"; done
  "empty_by_$how" "w$count"
  kept=$((count - 1))
  for hop in 1 2; do
    older_log=$host_log
    take_over_hop "$index-$hop" || break
    line_in "$work/take-$index-$hop.err" "refused|kept its sessions" &&
      fail "$case_name, hop $hop: $(cat "$work/take-$index-$hop.err")"
    line_in "$host_log" "^talvenrik-host: took $kept sessions? from process $older in [0-9]+ ms$" ||
      fail "$case_name, hop $hop: the host did not take $kept sessions: $(tail -5 "$host_log")"
    line_in "$older_log" "refused|abandoned" && fail "$case_name, hop $hop: $(grep 'refused\|abandoned' "$older_log")"
  done
  reaches_shell "served-$index" w1 "$host_socket"
  stop_host
done

end_test "upgrade after an emptied workspace"
