#!/bin/bash
# A host that took over stops when told, and only a stop signal that came
# with the take-over spares the sessions it took, seen from outside:
#   - a detached take-over (--ensure-daemon --take-over) prints its "took"
#     line and where the new host serves; one SIGTERM two seconds later,
#     nobody having greeted the new host, stops it and hangs up every
#     program, as it would any host;
#   - a foreground take-over whose host refuses a greeting with a wrong
#     token and then gets SIGINT just after its "took" line spares the
#     sessions and serves on; the next SIGINT stops it.
#
# usage: upgrade_stops.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-stops

# The pane programs note their pids in $work/pids.
install_program "$built" "$work/pids/*"
mkdir -p "$work/pids"
panes=3

count_files() { [ "$(ls "$1" 2>/dev/null | wc -l)" -ge "$2" ]; }
say() { echo "--- $*" | tee -a "$work/log"; }

# Every pane's program notes its pid and waits; a hang-up ends it.
cat >"$work/pane.sh" <<EOF
#!/bin/sh
echo \$\$ >"$work/pids/\$\$"
exec sleep 100000
EOF
chmod +x "$work/pane.sh"

# start_host: a host of the program's build with $panes panes, and its
# programs' pids in $programs.
start_host() {
  rm -f "$work/pids"/*
  SHELL="$work/pane.sh" "$program" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
    { echo "FAIL: the host did not start: $(cat "$work/start.err")"; exit 1; }
  host_socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
  host_pid=$(cat "${host_socket%.sock}.pid")
  local i
  for ((i = 1; i < panes; i++)); do
    echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"workspace.split\",\"params\":{\"pane\":$i,\"orientation\":\"vertical\",\"ratio\":0.5}}"
  done | "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
    >"$work/panes" 2>&1 || { echo "FAIL: the panes were not added: $(tail -3 "$work/panes")"; exit 1; }
  wait_for "the $panes programs to start" count_files "$work/pids" "$panes" || exit 1
  programs=$(cat "$work/pids"/*)
}

programs_alive() {
  local pid
  for pid in $programs; do alive "$pid" || fail "$1: program $pid ended"; done
}

programs_ended() {
  local pid
  for pid in $programs; do has_ended "$pid" || return 1; done
}

# ---- A detached take-over says what it took; a later SIGTERM stops it.
start_host
older=$host_pid
newer_build
"$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/detached.err"
status=$?
say "detached take-over ($status): $(tr '\n' '|' <"$work/detached.err")"
[ "$status" -eq 0 ] || fail "the detached take-over exited with $status"
newer_pidfile=$(grep -Lx "$older" "$TALVENRIK_HOME"/host-*.pid | head -n 1)
newer=$(cat "$newer_pidfile" 2>/dev/null)
newer_log=${newer_pidfile%.pid}.log
[ -n "$newer" ] && [ "$newer" != "$older" ] || fail "no newer host's pid file"
line_in "$work/detached.err" "^talvenrik-host: took $panes sessions from process $older in [0-9]+ ms$" ||
  fail "the detached take-over did not print its took line"
line_in "$work/detached.err" "^talvenrik-host: process $newer serves them at ${newer_pidfile%.pid}\.sock$" ||
  fail "the detached take-over did not say where the sessions are served"
[ "$(wc -l <"$work/detached.err")" -eq 2 ] || fail "the detached take-over printed more than its two lines"
wait_for_exit "$older" "the older host" || fail "both hosts run"
programs_alive "after the detached take-over"
# The time since the take-over is what is tested: a stop signal this long
# after it is an ordinary one.
sleep 2
kill -TERM "$newer"
wait_for_exit "$newer" "the newer host after one SIGTERM" ||
  fail "one SIGTERM 2 s after a detached take-over did not stop the host: $(tail -3 "$newer_log")"
line_in "$newer_log" "^daemon: SIGTERM received; hanging up the sessions and stopping$" ||
  fail "the newer host did not say it stops: $(tail -3 "$newer_log")"
line_in "$newer_log" "came during the take-over" && fail "a SIGTERM 2 s after the take-over was taken for one during it"
wait_for "the programs to end with the host" programs_ended || fail "the stopped host left programs running"

# ---- Ctrl-C just after the took line spares the sessions, even after a
# refused greeting; the next one stops the host.
start_host
older=$host_pid
newer_build
upgrade "$work/foreground.err"
# It writes its pid file once it listens on its own socket, before it asks
# for the sessions: the greeting with a wrong token waits there until the
# host serves.
newer_socket() {
  local file
  file=$(grep -lx "$successor" "$TALVENRIK_HOME"/host-*.pid 2>/dev/null) || return 1
  newer_socket=${file%.pid}.sock
}
wait_for "the newer host to listen" newer_socket || exit 1
"$client" --socket "$newer_socket" --timeout 20000 greet --token not-a-token >"$work/refused.out" 2>&1 &
refused=$!
wait_for "the took line" line_in "$work/foreground.err" "^talvenrik-host: took $panes sessions from process $older in [0-9]+ ms$"
# The signal follows the refusal as soon as the client prints it: its exit
# comes later (its sanitizer's checks at exit take a while on a busy
# machine), and the signal must come within the second after the took line.
wait_for "the greeting's refusal" line_in "$work/refused.out" "^farewell "
kill -INT "$successor"
wait "$refused"
status=$?
say "refused greeting ($status): $(tr '\n' '|' <"$work/refused.out")"
[ "$status" -eq 1 ] || fail "the greeting with a wrong token was not refused ($status)"
spared() { line_in "$work/foreground.err" "^talvenrik-host: SIGINT came during the take-over; the $panes sessions are this host's now and it serves on"; }
wait_for "the newer host to spare the sessions" spared ||
  fail "SIGINT just after the took line did not spare the sessions: $(tr '\n' '|' <"$work/foreground.err")"
wait_for_exit "$older" "the older host" || fail "both hosts run"
alive "$successor" || fail "the newer host ended on SIGINT just after its took line"
programs_alive "after the spared SIGINT"
kill -INT "$successor"
wait_for_exit "$successor" "the newer host after the next SIGINT" || fail "the next SIGINT did not stop the host"
line_in "$work/foreground.err" "^daemon: SIGINT received; hanging up the sessions and stopping$" ||
  fail "the newer host did not say it stops: $(tr '\n' '|' <"$work/foreground.err")"
wait_for "the programs to end with the host" programs_ended || fail "the stopped host left programs running"

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "$failures failure(s)"
  exit 1
fi
echo "stops after a take-over: ok"
