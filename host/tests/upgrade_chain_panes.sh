#!/bin/bash
# Upgrades in a row in which every host made a pane, seen from outside: a
# host holds workspace "chain" of one pane; eleven newer builds, one after
# the other, each renamed over the program's path and started detached
# with --take-over, take the sessions over, and after each the person opens
# one tab and keeps it. Every take-over exits 0 and takes every pane so
# far; at the end every pane still reaches the very shell it started with.
# (The host identities one handover carries are fewer than the hosts that
# made these panes.)
#
# usage: upgrade_chain_panes.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-chain-panes

# The shells note their pids in $work/pid-*.
install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))
hops=11

# shells_alive WHAT: every shell noted so far still runs.
shells_alive() {
  local pid
  for pid in $(cat "$work"/pid-* 2>/dev/null); do alive "$pid" || fail "$1: shell $pid ended"; done
}

start_host "the first host"
panes=1
host_script arrange --target workspace --workspace-name chain <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-1\n
@until $stay $work/pid-1
EOF
[ -s "$work/pid-1" ] || { cat "$work/log"; echo "FAIL: the first shell noted no pid"; exit 1; }

for ((hop = 1; hop <= hops; hop++)); do
  take_over_hop "$hop" || break
  line_in "$host_log" "^talvenrik-host: took $panes sessions? from process $older in [0-9]+ ms$" ||
    fail "hop $hop: the host did not take $panes sessions: $(tail -5 "$host_log")"
  shells_alive "hop $hop"
  # The tab this host makes, and its shell's pid.
  next=$((panes + 1))
  host_script "tab-$hop" --target workspace --workspace-name chain <<EOF
@until-line $stay pane-bound $panes
{"jsonrpc":"2.0","id":1,"method":"workspace.addTab","params":{"window":1}}
@until-line $stay pane-bound $next
@text $next echo \$\$ >$work/pid-$next\n
@until $stay $work/pid-$next
EOF
  [ -s "$work/pid-$next" ] || { fail "hop $hop: the new tab's shell noted no pid"; break; }
  panes=$next
done

# Every pane reaches the shell it started with.
{
  echo "@until-line $stay pane-bound $panes"
  for ((pane = 1; pane <= panes; pane++)); do echo "@text $pane echo \$\$ >$work/typed-$pane\\n"; done
  for ((pane = 1; pane <= panes; pane++)); do echo "@until $stay $work/typed-$pane"; done
} >"$work/typed.script"
host_script typed --target workspace --workspace-name chain <"$work/typed.script" ||
  fail "the panes could not be typed into"
for ((pane = 1; pane <= panes; pane++)); do
  [ "$(cat "$work/typed-$pane" 2>/dev/null)" = "$(cat "$work/pid-$pane")" ] ||
    fail "pane $pane reaches shell $(cat "$work/typed-$pane" 2>/dev/null), not $(cat "$work/pid-$pane")"
done
[ "$panes" -eq $((hops + 1)) ] || fail "$panes panes at the end, not $((hops + 1))"

end_test "upgrade chain with a pane from every host"
