#!/bin/bash
# A pane's clipboard tools work for the pane's whole life, whichever host
# serves it, seen from outside. Host A makes pane 1 of workspace "tools";
# a newer build takes over (host B), which makes pane 2; then a newer build
# is installed at the program's path and not started (as a package manager
# leaves it, or a take-over refused), and B makes pane 3. Pane 3 is given
# the tools at once. Nine more newer builds take over one after the other,
# so that the sockets of B and of the hosts after it are let go ("a host
# serves at most 8 sockets"). Then the person's app, which serves its
# clipboard, runs wl-paste in each of the three panes: each prints the
# app's clipboard.
#
# usage: clipboard_tools_across_upgrades.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home clipboard-upgrades
export PATH=/usr/bin:/bin
unset TALVENRIK_CLIPBOARD_SOCKET TALVENRIK_CLIPBOARD_TOOLS TALVENRIK_CLIPBOARD_NATIVE_PATH XDG_CONFIG_HOME
# Reads go through unasked (asking the person: clipboard_policy_from_outside.sh).
mkdir -p "$HOME/.config/talvenrik"
printf '[security]\nclipboard_read = "allow"\n' >"$HOME/.config/talvenrik/config.toml"

install_program "$built" "$work/pids/*"
mkdir -p "$work/pids"
stay=$((wait_deadline * 1000))
later_hops=9

# new_pane WHAT PANES: the serving host splits pane 1 of workspace "tools",
# which holds PANES panes; the new pane (the script's next binding) notes its
# shell's pid and its environment in $work/env-WHAT.
new_pane() {
  local next=$(($2 + 1))
  host_script "pane-$1" --target workspace --workspace-name tools <<EOF
@until-line $stay pane-bound $2
{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound $next
@text $next echo \$\$ >$work/pids/\$\$; env >$work/env-$1.part; mv $work/env-$1.part $work/env-$1\n
@until $stay $work/env-$1
EOF
  [ $? -eq 0 ] || { echo "FAIL: pane $1 was not made: $(tail -3 "$work/pane-$1")"; exit 1; }
}

# tools_of WHAT: the link directory the pane's shell was given.
tools_of() { sed -n 's/^TALVENRIK_CLIPBOARD_TOOLS=//p' "$work/env-$1"; }

start_host "A"
first_socket=$host_socket
host_script setup --target workspace --workspace-name tools <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pids/\$\$; env >$work/env-first.part; mv $work/env-first.part $work/env-first\n
@until $stay $work/env-first
EOF
[ $? -eq 0 ] || { echo "FAIL: the first pane was not set up: $(tail -3 "$work/setup")"; exit 1; }

take_over_hop 1 || { end_test "clipboard tools across upgrades"; exit 1; }
new_pane second 1

# A newer build at the program's path, not started: the host's own file is
# gone from the path, and a pane opened now still gets its tools.
newer_build
new_pane waiting 2
line_in "$host_log" "clipboard command integration unavailable" &&
  fail "a pane opened beside an installed newer build got no tools: $(grep unavailable "$host_log")"
for pane in first second waiting; do
  tools=$(tools_of "$pane")
  [ -n "$tools" ] && [ -x "$tools/wl-paste" ] || fail "pane $pane was given no working tools ('$tools')"
done

for ((hop = 2; hop <= later_hops + 1; hop++)); do
  take_over_hop "$hop" || break
done
line_in "$host_log" "no longer serving" || fail "no socket was let go in $later_hops upgrades: the test shows nothing"

# The app serves its clipboard and runs wl-paste in every pane of the
# workspace; each pane writes what it printed under its own pane number.
"$client" --clipboard text/plain=clip-App --via-attach "$program" --socket "$host_socket" --timeout 30000 script \
  --target workspace --workspace-name tools >"$work/app" 2>&1 <<EOF
@until-line $stay pane-bound 3
@text 1 wl-paste >$work/paste-\${TALVENRIK_PANE#pane:} 2>&1; echo \$? >$work/rc-\${TALVENRIK_PANE#pane:}\n
@text 2 wl-paste >$work/paste-\${TALVENRIK_PANE#pane:} 2>&1; echo \$? >$work/rc-\${TALVENRIK_PANE#pane:}\n
@text 3 wl-paste >$work/paste-\${TALVENRIK_PANE#pane:} 2>&1; echo \$? >$work/rc-\${TALVENRIK_PANE#pane:}\n
@until $stay $work/rc-1
@until $stay $work/rc-2
@until $stay $work/rc-3
EOF
say "the app ($?)"
cat "$work/app" >>"$work/log"
for pane in first second waiting; do
  number=$(sed -n 's/^TALVENRIK_PANE=pane://p' "$work/env-$pane")
  [ "$(cat "$work/rc-$number" 2>/dev/null)" = 0 ] && [ "$(cat "$work/paste-$number" 2>/dev/null)" = clip-App ] ||
    fail "wl-paste in pane $pane ($number) after $((later_hops + 1)) upgrades exited $(cat "$work/rc-$number" 2>/dev/null) and printed '$(cat "$work/paste-$number" 2>/dev/null)' (it was given $(grep '^TALVENRIK_CLIPBOARD_SOCKET=' "$work/env-$pane"))"
done

end_test "clipboard tools across upgrades"
