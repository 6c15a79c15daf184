#!/bin/bash
# Upgrading in place a host that was restarted, seen from outside, with the
# detached form (--ensure-daemon --take-over) a person runs:
#   - host A records workspace wr (a split, both panes in a directory of
#     their own, pane 1 labelled port-side) and is stopped; A2 starts on the same
#     socket and keeps wr's record without opening it. B, a newer build,
#     takes A2 over, and a greeting that names wr restores it on B: two new
#     shells in the recorded directories, the label on its pane;
#   - B is stopped and B2 started: a greeting restores wr there, with live
#     shells. C takes B2 over: wr keeps its layout, its label and its very
#     shells, whose pids answer through C;
#   - a take-over that is refused (a build at another path) says on its
#     standard error why, and which host kept the sessions and how to reach
#     it, although its daemon ran detached;
#   - the way the README gives to make room, a pane.clear line, runs as
#     written.
#
# usage: upgrade_after_restart.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-restart

# The shells note their pids in $work/pid-*.
install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

# take_over WHAT: a newer build over the program's path, started detached
# with --take-over; the older host ends and the newer one serves.
take_over() {
  local older=$host_pid
  newer_build
  "$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take.err"
  local status=$?
  say "take-over $1 ($status): $(cat "$work/take.err")"
  [ "$status" -eq 0 ] || { fail "$1: the take-over exited with $status: $(cat "$work/take.err")"; return 1; }
  wait_for_exit "$older" "the older host ($1)" || return 1
  wait_for "one host to serve after $1" serving_host || return 1
  line_in "$host_log" "^talvenrik-host: took [0-9]+ sessions from process $older in [0-9]+ ms$" ||
    fail "$1: no took line: $(tail -5 "$host_log")"
}

# shape OUT: the last structure line a script saw, without its revisions
# and clients: the workspace's name, its panes and their sessions.
shape() {
  grep '^structure ' "$work/$1" | tail -n 1 | sed -E 's/"(revision|clients)":(\[[0-9,]*\]|[0-9]+),?//g'
}

# restore_wr WHAT TAG: a greeting that names wr; its two panes write their
# directories and their shells' pids to $work/pwd-TAG-N and $work/pid-TAG-N,
# and the script waits for wr's structure with its two panes, which the host
# sends when it gets to it.
restore_wr() {
  local what=$1 tag=$2
  host_script "restore-$tag" --target workspace --workspace-name wr <<EOF
@until-line $stay pane-bound 1
@until-line $stay pane-bound 2
@text 1 echo \$\$ >$work/pid-$tag-1; pwd >$work/pwd-$tag-1.part; mv $work/pwd-$tag-1.part $work/pwd-$tag-1\n
@text 2 echo \$\$ >$work/pid-$tag-2; pwd >$work/pwd-$tag-2.part; mv $work/pwd-$tag-2.part $work/pwd-$tag-2\n
@until $stay $work/pwd-$tag-1
@until $stay $work/pwd-$tag-2
@until-line $stay "name":"wr","count":2
EOF
  grep -q '^welcome .*admitted=yes kind=workspace' "$work/restore-$tag" || fail "$what: not welcomed"
  [ "$(grep -c '^pane-bound ' "$work/restore-$tag")" -eq 2 ] || fail "$what: not two panes bound"
  # Which binding is which pane is the client's own: the two directories
  # are there, one each.
  [ "$(sort "$work/pwd-$tag-1" "$work/pwd-$tag-2" | tr '\n' '|')" = "$work/left dir|$work/right|" ] ||
    fail "$what: the shells are in $(cat "$work/pwd-$tag-1" "$work/pwd-$tag-2" 2>/dev/null | tr '\n' ' ')"
  line_in "$host_log" "^daemon: restored workspace \"wr\" after the host restarted — 2 of 2 panes" ||
    fail "$what: no restore line: $(tail -5 "$host_log")"
}

# records_hold NAME: a records file of the control directory holds
# workspace NAME with the pane's label and both directories (a host that
# took another's sessions writes the records file it took).
records_hold() {
  local file
  for file in "$TALVENRIK_HOME"/*.layouts; do
    grep -qaF "$1" "$file" 2>/dev/null && grep -qaF port-side "$file" && grep -qaF "$work/right" "$file" &&
      grep -qaF "left dir" "$file" && return 0
  done
  return 1
}

mkdir -p "$work/left dir" "$work/right"

# --- A records wr, and A2 keeps its record without opening it.
start_host A
host_script arrange --target workspace <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"wr"}}
{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
@text 1 cd '$work/left dir'; : >$work/cd-left\n
@text 2 cd $work/right; : >$work/cd-right\n
@until $stay $work/cd-left
@until $stay $work/cd-right
{"jsonrpc":"2.0","id":3,"method":"label.set","params":{"object":"pane:1","label":"port-side"}}
EOF
grep -q '"id":3,"result":' "$work/arrange" || fail "A: the workspace was not arranged"
wait_for "A to record wr" records_hold wr
stop_host
start_host A2

# --- B takes A2 over, and keeps wr's record: a greeting restores it.
take_over "A2 to B" && restore_wr "B" b

# --- B2 restores wr after a restart, and C takes it with its shells.
stop_host
start_host B2
restore_wr "B2" b2
b2_shape=$(shape restore-b2)
[ -n "$b2_shape" ] || fail "B2: no structure of wr"
if take_over "B2 to C"; then
  # The same shells, typed to through C; then wr is renamed, which C
  # records with the label and directories it took.
  host_script typed --target workspace --workspace-name wr <<EOF
@until-line $stay pane-bound 1
@until-line $stay pane-bound 2
@text 1 echo \$\$ >$work/pid-c-1\n
@text 2 echo \$\$ >$work/pid-c-2\n
@until $stay $work/pid-c-1
@until $stay $work/pid-c-2
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"wr-c"}}
EOF
  c_shape=$(shape typed)
  [ "$c_shape" = "$b2_shape" ] || fail "C: wr is $c_shape, not as on B2: $b2_shape"
  [ "$(sort "$work/pid-c-1" "$work/pid-c-2" | tr '\n' ' ')" = "$(sort "$work/pid-b2-1" "$work/pid-b2-2" | tr '\n' ' ')" ] ||
    fail "C: the shells are $(cat "$work/pid-c-1" "$work/pid-c-2" | tr '\n' ' '), not B2's $(cat "$work/pid-b2-1" "$work/pid-b2-2" | tr '\n' ' ')"
  wait_for "C to record wr-c with the label and the directories" records_hold wr-c
fi

# --- A refused detached take-over says why, and where the sessions are.
mkdir -p "$work/elsewhere"
cp "$program" "$work/elsewhere/talvenrik-host"
printf '\n' >>"$work/elsewhere/talvenrik-host"
"$work/elsewhere/talvenrik-host" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/elsewhere.err"
status=$?
say "refused take-over ($status): $(cat "$work/elsewhere.err")"
[ "$status" -eq 1 ] || fail "a refused detached take-over exited with $status"
for line in "^talvenrik-host: process $host_pid kept its sessions \(not the successor\)$" \
  '^talvenrik-host: no host handed its sessions over; this host exits$' \
  "^talvenrik-host: the host at $host_socket \(process $host_pid\) keeps its sessions; reach it with --attach --socket $(basename "$host_socket")$" \
  '^talvenrik-host: the new daemon took no session and exited$'; do
  line_in "$work/elsewhere.err" "$line" || fail "a refused detached take-over did not print /$line/"
done
# It listened, and the last line does not say otherwise.
line_in "$work/elsewhere.err" 'exited before it listened' && fail "a refused detached take-over said it never listened"
alive "$host_pid" || fail "the refused take-over ended the serving host"

# --- The README's way to make room, as written, in a script of the
# workspace.
example=$(grep -oE '\{"jsonrpc":"2.0","id":1,"method":"pane.clear",[^`]*\}' "$here/../../README.md")
[ -n "$example" ] || fail "the README gives no pane.clear line"
host_script clear --target workspace --workspace-name wr-c <<EOF
@until-line $stay pane-bound 1
$example
EOF
grep -q '^reply {"jsonrpc":"2.0","id":1,"result":' "$work/clear" || fail "the README's pane.clear: $(cat "$work/clear")"

end_test "upgrade after a restart"
