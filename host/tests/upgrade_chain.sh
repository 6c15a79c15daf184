#!/bin/bash
# Upgrades in a row, seen from outside: host A holds two panes whose shells
# note their pids; twelve newer builds, one after the other, each renamed
# over the program's path and started detached with --take-over, take the
# sessions over. After each: the first socket path (A's) still reaches the
# serving host, every shell lives, the host serves no more sockets than one
# handover passes on and never takes in the records of the workspaces it
# holds. Then text typed through A's path reaches the very first shells;
# and a take-over that is refused names the serving host once, by its
# process and its own socket.
#
# usage: upgrade_chain.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-chain

# The shells note their pids in $work/pid-*.
install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))
hops=12
# The sockets one handover passes on: the host's own and those it took over.
most_sockets=8
start_answering

# shells_alive WHAT: both shells of A still run.
shells_alive() {
  local pid
  for pid in $shell_pids; do alive "$pid" || fail "$1: shell $pid ended"; done
}

start_host "A"
first_socket=$host_socket
"$client" --via-attach "$program" --socket "$first_socket" --timeout 20000 script --target workspace \
  --workspace-name chain >"$work/arrange" 2>&1 <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
@text 1 echo \$\$ >$work/pid-1\n
@text 2 echo \$\$ >$work/pid-2\n
@until $stay $work/pid-1
@until $stay $work/pid-2
EOF
shell_pids=$(cat "$work/pid-1" "$work/pid-2" 2>/dev/null | tr '\n' ' ')
[ "$(echo "$shell_pids" | wc -w)" -eq 2 ] || { cat "$work/arrange"; echo "FAIL: no two shells"; exit 1; }

for ((hop = 1; hop <= hops; hop++)); do
  take_over_hop "$hop" || break
  line_in "$host_log" "^talvenrik-host: took 2 sessions from process $older in [0-9]+ ms$" ||
    fail "hop $hop: no took line: $(tail -5 "$host_log")"
  line_in "$host_log" "taking in|not passed on" && fail "hop $hop: $(grep -E 'taking in|not passed on' "$host_log")"
  answering "$TALVENRIK_HOME"/host-*.sock >"$work/answering"
  grep -qxF "$first_socket" "$work/answering" || fail "hop $hop: the first socket path does not answer"
  served=$(wc -l <"$work/answering")
  [ "$served" -le "$most_sockets" ] || fail "hop $hop: $served sockets answer, more than $most_sockets"
  [ "$served" -eq "$(ls "$TALVENRIK_HOME"/host-*.sock | wc -l)" ] ||
    fail "hop $hop: a socket file is left that nothing answers at: $(ls "$TALVENRIK_HOME"/host-*.sock)"
  shells_alive "hop $hop"
done
[ -e "$first_socket.layouts" ] || fail "the records file of the first socket is gone"

# The first path reaches the very first shells.
"$client" --via-attach "$program" --socket "$first_socket" --timeout 20000 script --target workspace \
  --workspace-name chain >"$work/typed" 2>&1 <<EOF
@until-line $stay pane-bound 2
@text 1 echo \$\$ >$work/typed-1\n
@text 2 echo \$\$ >$work/typed-2\n
@until $stay $work/typed-1
@until $stay $work/typed-2
EOF
[ "$(cat "$work/typed-1" "$work/typed-2" 2>/dev/null | sort | tr '\n' ' ')" = "$(echo "$shell_pids" | tr ' ' '\n' | grep . | sort | tr '\n' ' ')" ] ||
  fail "typed through the first path: shells $(cat "$work/typed-"? 2>/dev/null | tr '\n' ' '), not $shell_pids"

# A take-over refused names the serving host once, by its process and
# its own socket.
mkdir -p "$work/elsewhere"
cp "$program" "$work/elsewhere/talvenrik-host"
printf '\n' >>"$work/elsewhere/talvenrik-host"
"$work/elsewhere/talvenrik-host" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/elsewhere.err"
status=$?
say "refused take-over ($status): $(cat "$work/elsewhere.err")"
[ "$status" -eq 1 ] || fail "a refused take-over exited with $status"
line_in "$work/elsewhere.err" "^talvenrik-host: process $host_pid kept its sessions \(not the successor\)$" ||
  fail "the refused take-over did not name process $host_pid: $(cat "$work/elsewhere.err")"
[ "$(grep -c 'keeps its sessions; reach it' "$work/elsewhere.err")" -eq 1 ] ||
  fail "the refused take-over did not name one host: $(cat "$work/elsewhere.err")"
line_in "$work/elsewhere.err" "^talvenrik-host: the host at $host_socket \(process $host_pid\) keeps its sessions; reach it with --attach --socket $(basename "$host_socket")$" ||
  fail "the refused take-over did not name the host by its process and socket: $(cat "$work/elsewhere.err")"
grep -E 'process [0-9]+' "$work/elsewhere.err" | grep -vq "process $host_pid" &&
  fail "the refused take-over named another process: $(cat "$work/elsewhere.err")"
alive "$host_pid" || fail "the refused take-over ended the serving host"
shells_alive "the refused take-over"

end_test "upgrade chain"
