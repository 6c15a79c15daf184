#!/bin/bash
# A daemon started inside one of its own panes stops cleanly, seen from
# outside. A host runs three sh panes, each with a background job that
# ignores the hang-up. A newer build is renamed over the program's path
# and, as the README's foreground take-over, typed into the pane of the
# first session (inside a job that notes its exit status): it takes the
# three panes, and is then a member of that pane's terminal session. Ctrl-C
# in the panes stops it: it hangs up every pane and ends what remains of
# each, the jobs of the later panes too, without ever signalling itself or
# the job that started it, which notes its clean exit.
#
# usage: daemon_in_pane.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home daemon-in-pane

install_program "$built" "$work/pids/*"
mkdir -p "$work/pids"
stay=$((wait_deadline * 1000))
panes=3

"$program" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
  { echo "FAIL: the host did not start: $(cat "$work/start.err")"; exit 1; }
host_socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
host_pid=$(cat "${host_socket%.sock}.pid")

# Three panes; each binding's shell notes its pid and its session, and
# starts a job that ignores the hang-up (its pid noted too).
{
  for ((i = 1; i < panes; i++)); do
    echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"workspace.split\",\"params\":{\"pane\":1,\"orientation\":\"vertical\",\"ratio\":0.5}}"
  done
  echo "@until-line $stay pane-bound $panes"
  for ((i = 1; i <= panes; i++)); do
    echo "@text $i echo \$\$ >$work/pids/shell-$i; (trap '' HUP; exec sleep 100000) & echo \$! >$work/pids/job-$i; echo \$TALVENRIK_SESSION >$work/session-$i.part; mv $work/session-$i.part $work/session-$i\\n"
  done
  for ((i = 1; i <= panes; i++)); do echo "@until $stay $work/session-$i"; done
} | "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
  >"$work/setup" 2>&1 || { echo "FAIL: the panes were not set up: $(tail -3 "$work/setup")"; exit 1; }

# The binding of the first session: the daemon runs there, so the panes
# of the jobs it must still end come after it.
first=1
for ((i = 2; i <= panes; i++)); do
  [ "$(grep -o '[0-9]*$' "$work/session-$i")" -lt "$(grep -o '[0-9]*$' "$work/session-$first")" ] && first=$i
done
processes=$(cat "$work/pids"/*)

newer_build
# The job that starts the daemon ignores the hang-up and Ctrl-C, so that it
# outlives the daemon's stop and notes how the daemon ended.
"$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace --workspace 1 \
  >"$work/type" 2>&1 <<EOF
@until-line $stay pane-bound $panes
@text $first (trap '' HUP INT; $program --daemon --take-over --quic-port -1 >/dev/null 2>$work/inner.err; echo \$? >$work/inner.part; mv $work/inner.part $work/inner.status)\\n
@wait 1000
EOF
wait_for "the took line" line_in "$work/inner.err" "^talvenrik-host: took $panes sessions from process $host_pid in [0-9]+ ms$" ||
  { echo "FAIL: the daemon in the pane took nothing: $(cat "$work/inner.err") / $(cat "$work/type")"; exit 1; }
inner_pidfile=$(grep -Lx "$host_pid" "$TALVENRIK_HOME"/host-*.pid | head -n 1)
inner=$(cat "$inner_pidfile")
echo "--- the daemon in pane $first of session $(cat "$work/session-$first") is process $inner"
wait_for_exit "$host_pid" "the older host" || fail "both hosts run"

# Ctrl-C in every pane: the daemon's pane sends it SIGINT. One that came
# within a second of the take-over is spared (it says so): press again.
stopping() { line_in "$work/inner.err" "^daemon: SIGINT received; hanging up the sessions and stopping$"; }
decided() { stopping || line_in "$work/inner.err" "^talvenrik-host: SIGINT came during the take-over"; }
for press in 1 2; do
  {
    for ((i = 1; i <= panes; i++)); do echo "@until-line $stay pane-bound $i"; done
    for ((i = 1; i <= panes; i++)); do echo "@text $i \\x03"; done
    echo "@wait 500"
  } | "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
    --workspace 1 >"$work/ctrl-c-$press" 2>&1
  wait_for "the daemon to answer Ctrl-C" decided || break
  stopping && break
done
stopping || fail "Ctrl-C did not stop the daemon: $(cat "$work/inner.err")"

wait_for_file "$work/inner.status" || fail "the daemon's job did not see it end (it was killed with its job)"
[ "$(cat "$work/inner.status" 2>/dev/null)" = 0 ] || fail "the daemon ended with status $(cat "$work/inner.status" 2>/dev/null)"
wait_for_exit "$inner" "the daemon in the pane"
all_ended() {
  local pid
  for pid in $processes; do has_ended "$pid" || return 1; done
}
if ! wait_for "the panes' shells and jobs to end" all_ended; then
  for pid in $processes; do alive "$pid" && fail "process $pid outlived the daemon"; done
fi
[ -e "$inner_pidfile" ] && fail "the daemon left its pid file"
[ -e "${inner_pidfile%.pid}.sock" ] && fail "the daemon left its socket"

if [ "$failures" -ne 0 ]; then
  echo "--- the daemon's output"
  cat "$work/inner.err"
  echo "$failures failure(s)"
  exit 1
fi
echo "daemon in a pane: ok"
