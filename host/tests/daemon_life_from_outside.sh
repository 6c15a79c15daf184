#!/bin/bash
# A daemon can always be reached and ends cleanly: one whose socket was
# removed is pointed to by --ensure-daemon and listens again on SIGHUP with
# its sessions; SIGTERM and SIGINT hang the sessions up and leave neither
# socket nor pid file behind, as the end of its last session does, which
# the log names; a planted pid-file link and a control
# directory that is not the person's are refused with a message that says so.
#
# usage: daemon_life_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home daemon-life

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

describe() {
  echo '{"jsonrpc":"2.0","id":7,"method":"host.describe"}' |
    "$client" --timeout 20000 script --target control >"$work/out" 2>&1
  grep -q '"id":7,"result":{"wireVersion"' "$work/out"
}

# start: a daemon with one session whose shell wrote its pid to $work/shell.
start() {
  rm -f "$work/shell"
  "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err" ||
    { fail "the daemon did not start: $(cat "$work/ensure.err")"; return 1; }
  pid=$(daemon_pid)
  socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
  log=${socket%.sock}.log
  # The app stays until the shell wrote its pid.
  printf '%s\n' "@text 1 echo \$\$ >$work/shell.part; mv $work/shell.part $work/shell\\n" \
    "@until $((wait_deadline * 1000)) $work/shell" |
    "$client" --via-attach "$host" --timeout 20000 script --target workspace >/dev/null 2>&1
  wait_for_file "$work/shell"
  shell=$(cat "$work/shell" 2>/dev/null)
}

# A removed socket: --ensure-daemon names the daemon and SIGHUP brings it back.
start
rm -f "$socket"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err"
status=$?
[ "$status" = 1 ] || fail "--ensure-daemon beside a daemon without its socket ended with $status"
grep -qF "the running daemon (process $pid) lost its socket $socket; send it SIGHUP (kill -HUP $pid)" \
  "$work/ensure.err" || fail "--ensure-daemon did not say how to bring the socket back: $(cat "$work/ensure.err")"
kill -HUP "$pid"
wait_for "SIGHUP to make the socket again" socket_exists "$socket"
describe || fail "the daemon did not answer on its socket again: $(cat "$work/out")"
grep -qF "daemon: the socket $socket was removed; listening on it again" "$log" || fail "no log line of the new socket"
[ "$(daemon_pid)" = "$pid" ] || fail "another daemon took over"
kill -0 "$shell" 2>/dev/null || fail "the session's shell is gone"

# A take-over asked of a socket that a daemon already serves takes nothing,
# and both ways of starting one say so and fail.
"$host" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take.err"
status=$?
[ "$status" = 1 ] || fail "--ensure-daemon --take-over beside a running daemon ended with $status"
grep -qxF "talvenrik-host: nothing was taken over: another daemon is already listening on this socket ($socket)" \
  "$work/take.err" || fail "--ensure-daemon --take-over did not say why: $(cat "$work/take.err")"
"$host" --daemon --take-over --quic-port -1 >/dev/null 2>"$work/take.err"
status=$?
[ "$status" = 1 ] || fail "--daemon --take-over beside a running daemon ended with $status"
grep -qF "another daemon is already listening on this socket" "$work/take.err" ||
  fail "--daemon --take-over did not say why: $(cat "$work/take.err")"
# A take-over the running host refuses (here: a host on another socket
# name is not its successor) names the host that kept its sessions and how
# to reach it.
"$host" --daemon --take-over --socket host-0123456789abcdef.sock --quic-port -1 >/dev/null 2>"$work/take.err"
status=$?
[ "$status" = 1 ] || fail "a refused take-over ended with $status"
grep -qxF "talvenrik-host: the host at $socket (process $pid) keeps its sessions; reach it with --attach --socket $(basename "$socket")" \
  "$work/take.err" || fail "a refused take-over did not say where the sessions are: $(cat "$work/take.err")"
[ "$(daemon_pid)" = "$pid" ] && kill -0 "$pid" 2>/dev/null || fail "a refused take-over disturbed the daemon"

# SIGTERM and SIGINT end the daemon as its idle exit does.
for signal in TERM INT; do
  [ "$signal" = INT ] && start
  kill -"$signal" "$pid"
  wait_for_exit "$pid" "the daemon, on SIG$signal"
  [ -e "$socket" ] && fail "SIG$signal left the socket behind"
  [ -e "${socket%.sock}.pid" ] && fail "SIG$signal left the pid file behind"
  grep -qF "daemon: SIG$signal received; hanging up the sessions and stopping" "$log" || fail "no log line of SIG$signal"
  wait_for_exit "$shell" "the session's shell, on SIG$signal"
done

# The end of its last session stops it too, as an idle daemon, and only
# then does the log say so.
grep -qF "stopping as an idle daemon" "$log" && fail "a stop signal was logged as an idle stop"
start
kill -KILL "$shell"
wait_for_exit "$pid" "the daemon, once its last session ended"
grep -qF "daemon: its last session ended; stopping as an idle daemon" "$log" || fail "no log line of the idle stop"

# A link planted where the pid file goes is not followed, and the log says so.
name=$(basename "$socket" .sock)
ln -s "$work/elsewhere" "$TALVENRIK_HOME/$name.pid"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || fail "the daemon did not start beside a planted pid link"
[ -e "$work/elsewhere" ] && fail "the pid was written through the planted link"
grep -qF "daemon: cannot write the pid file $TALVENRIK_HOME/$name.pid" "$log" || fail "no log line of the pid link"
pid=$(sed -nE 's/^talvenrik-host: daemon .* process ([0-9]+), started .*/\1/p' "$log" | tail -n 1)
[ -n "$pid" ] && stop_process "$pid"

# A control directory that is a link, even to a private directory of the
# person's own, is not followed, and the refusal says it is a link; one that
# cannot be made says why.
ln -s "$work/home" "$work/linked"
mkdir -p "$work/plain"
: >"$work/plain/file"
cd "$work" || exit 1
while IFS='|' read -r home said; do
  TALVENRIK_HOME=$home "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err"
  status=$?
  [ "$status" -ne 0 ] && grep -qF "$said" "$work/ensure.err" ||
    fail "TALVENRIK_HOME=$home ($status): not refused with \"$said\": $(cat "$work/ensure.err")"
done <<EOF
$work/linked|talvenrik-host: cannot use the control directory $work/linked: it is a symbolic link (to $work/home), which the host does not follow; set TALVENRIK_HOME to the directory itself
$work/plain/file|talvenrik-host: cannot use the control directory $work/plain/file: it exists but is not a private directory of yours
$work/missing/parent/home|talvenrik-host: cannot create control directory $work/missing/parent/home: a directory above it does not exist
relative/home|talvenrik-host: cannot create control directory relative/home: TALVENRIK_HOME must be an absolute path
EOF
[ -e relative ] && fail "a relative control directory was made in $(pwd)"

if [ "$failures" -ne 0 ]; then
  echo "=== daemon log"
  tail -n 40 "$log" 2>/dev/null
  exit 1
fi
echo "daemon life from outside: all checks passed"
