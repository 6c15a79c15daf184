#!/bin/bash
# An upgrade refused because a pane keeps printing, with the older host in
# the foreground writing its log to a pipe (no log file to read): a host
# whose workspace "busy" has two panes, the second running a program that
# never stops printing, is asked by a newer build with --take-over. It
# asks six times, then exits 1 naming the pane (its number, its workspace
# and the program in its foreground) as the older host told it, leaving no
# note of it behind; the older host keeps serving both panes.
#
# usage: upgrade_busy_pipe.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-busy-pipe

install_program "$built" "$work/pids/*"
mkdir -p "$work/pids"
stay=$((wait_deadline * 1000))

# The program that keeps printing. Each small write ends inside a control
# sequence that the next one ends, so a pass in which a busy machine did
# not run it still finds the pane mid-sequence, never at rest (plain `yes`
# can look at rest when it misses the host's settle window).
cat >"$work/printer" <<EOF
#!/bin/bash
echo \$\$ >"$work/pids/\$\$"
printf 'busy\\033['
: >"$work/printing"
while :; do sleep 0.02; printf '0mbusy\\033['; done
EOF
chmod +x "$work/printer"

# The older host in the foreground of a session of its own, its standard
# error a pipe whose reader keeps what it says.
setsid "$program" --daemon --quic-port -1 >/dev/null 2> >(cat >"$work/older.err") &
started+=("$!")
wait_for "the older host to serve" serving_host || exit 1
[ "$host_pid" = "${started[0]}" ] || { echo "FAIL: process $host_pid serves, not ${started[0]}"; exit 1; }
[ -p "/proc/$host_pid/fd/2" ] || { echo "FAIL: the older host's standard error is no pipe"; exit 1; }
host_log=$work/older.err

# Workspace "busy": pane 1 and the pane split from it, whose number the
# split's reply gives; the printer starts in the new pane, found by the
# shell's own pane number.
"$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
  >"$work/setup" 2>&1 <<EOF
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"busy"}}
{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
@text 1 echo \$\$ >$work/pids/shell-1; echo \$TALVENRIK_PANE >$work/pane-1\n
@text 2 echo \$\$ >$work/pids/shell-2; echo \$TALVENRIK_PANE >$work/pane-2\n
@until $stay $work/pane-1
@until $stay $work/pane-2
EOF
[ $? -eq 0 ] || { echo "FAIL: the panes were not set up: $(tail -3 "$work/setup")"; exit 1; }
split_pane=$(sed -n 's/^reply .*"id":2,"result":{"pane":"pane:\([0-9]*\)".*/\1/p' "$work/setup")
[ -n "$split_pane" ] || { echo "FAIL: the split named no pane: $(grep '^reply' "$work/setup")"; exit 1; }
# The binding whose shell runs in the split pane starts the printer.
binding=1
[ "$(cat "$work/pane-1")" = "$(cat "$work/pane-2")" ] && fail "both bindings reach one pane"
grep -q ":$split_pane\$\|[^0-9]$split_pane\$\|^$split_pane\$" "$work/pane-2" && binding=2
"$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
  --workspace-name busy >"$work/start-printer" 2>&1 <<EOF
@until-line $stay pane-bound 2
@text $binding $work/printer\n
@until $stay $work/printing
EOF
[ $? -eq 0 ] || { echo "FAIL: the printer did not start: $(tail -3 "$work/start-printer")"; exit 1; }
shells=$(cat "$work/pids"/*)

upgrade "$work/busy.err"
wait_for "the newer build to give up" has_ended "$successor"
wait "$successor"
status=$?
echo "--- the newer build ($status): $(tr '\n' '|' <"$work/busy.err")"
[ "$status" -eq 1 ] || fail "the newer build exited with $status"
[ "$(grep -c '^talvenrik-host: a pane of .* is still busy; asking again in [0-9]* ms (try [0-9] of 6)$' "$work/busy.err")" -eq 5 ] ||
  fail "the newer build did not ask six times"
line_in "$work/busy.err" "^talvenrik-host: pane $split_pane of workspace 1 \"busy\" \(session [0-9]+, running printer\) was still busy at each of 6 tries; stop its program \(Ctrl-C in that pane\) or wait until it is quiet, then start the take-over again$" ||
  fail "the refusal did not name the busy pane and what to do"
line_in "$work/busy.err" "^talvenrik-host: no host handed its sessions over; this host exits$" ||
  fail "the newer build did not say it exits"
line_in "$host_log" "^talvenrik-host: handover to process $successor: the busy pane is pane $split_pane of workspace 1 \"busy\" " ||
  fail "the older host's log did not name the busy pane: $(tail -5 "$host_log")"
ls "$TALVENRIK_HOME" | grep -q '^busy-pane-' && fail "a note of the busy pane is left: $(ls "$TALVENRIK_HOME")"
grep -q 'the log of process' "$work/busy.err" && fail "the newer build pointed to a log: $(cat "$work/busy.err")"
alive "$host_pid" || fail "the older host ended"
for pid in $shells; do alive "$pid" || fail "program $pid ended"; done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "busy refusal, the older host writing to a pipe: ok"
