#!/bin/bash
# A host that took over stops when told, and only a stop signal that came
# with the take-over spares the sessions it took, seen from outside:
#   - a detached take-over (--ensure-daemon --take-over) prints its "took"
#     line and where the new host serves; one SIGTERM two seconds later,
#     nobody having greeted the new host, stops it and hangs up every
#     program, as it would any host;
#   - a foreground take-over whose host refuses a greeting with a wrong
#     token and then gets SIGINT just after its "took" line spares the
#     sessions and serves on; the next SIGINT stops it. When the refusal
#     comes too late for the signal to go out within that second (a busy
#     machine), the round sends it well after the second and checks that
#     it stops the host, and a new round tries again (three at most).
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

# now: the wall clock in ms, read by the shell itself, as are the files
# below: the test times its own reactions, and a process started for each
# look was load of its own on a busy machine.
clock() {
  local micros=${EPOCHREALTIME/[.,]/}
  now=$((10#$micros / 1000))
}
# holds_line FILE REGEX: a line of FILE matches the extended REGEX.
holds_line() {
  local line
  { while IFS= read -r line; do [[ $line =~ $2 ]] && return 0; done <"$1"; } 2>/dev/null
  return 1
}
mkfifo "$work/nap"
# nap: 10 ms (nothing is ever written to the pipe it reads).
nap() { read -rt 0.01 <>"$work/nap"; }
# asleep PID: the process's main thread sleeps, which for a host is its
# wait for what comes next (nothing in a pass sleeps), where a stop signal
# is seen as it comes.
asleep() {
  local stat wchan=
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" = S ] || return 1
  { IFS= read -r wchan <"/proc/$1/wchan"; } 2>/dev/null
  [[ -z $wchan || $wchan == 0 || $wchan == *poll* ]]
}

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
# after it is an ordinary one. It goes out while the host waits, so that
# it cannot have come during a pass that began within the second after
# the take-over (such a one counts from when that pass began).
sleep 2
wait_for "the newer host to wait" asleep "$newer"
kill -TERM "$newer"
wait_for_exit "$newer" "the newer host after one SIGTERM" ||
  fail "one SIGTERM 2 s after a detached take-over did not stop the host: $(tail -3 "$newer_log")"
line_in "$newer_log" "^daemon: SIGTERM received; hanging up the sessions and stopping$" ||
  fail "the newer host did not say it stops: $(tail -3 "$newer_log")"
line_in "$newer_log" "came during the take-over" && fail "a SIGTERM 2 s after the take-over was taken for one during it"
wait_for "the programs to end with the host" programs_ended || fail "the stopped host left programs running"

# ---- Ctrl-C just after the took line spares the sessions, even after a
# refused greeting; the next one stops the host. One later than the second
# after the took line stops the host.
#
# Whether the signal came within that second is judged here from when it
# was sent, not assumed: the greeting must be refused first, and on a busy
# machine the refusal (and this script's own reaction to it) may come too
# late. A round whose signal could not go out in time sends it well after
# the second instead and checks that it stops the host; a new round then
# tries the spared case again.

# The newer host writes its pid file once it listens on its own socket,
# before it asks for the sessions: a greeting there waits until it serves.
newer_socket() {
  local file pid
  for file in "$TALVENRIK_HOME"/host-*.pid; do
    { IFS= read -r pid <"$file"; } 2>/dev/null && [ "$pid" = "$successor" ] && { newer_socket=${file%.pid}.sock; return 0; }
  done
  return 1
}
# In ms: the signal is sent at once when the refusal came this soon after
# the took line, and it must spare the sessions when it went out this soon
# (the host sees it within the rest of the second once it is sent).
send_within=600
spared_within=700

# stop_round: one foreground take-over, a refused greeting and SIGINT.
# Sets round_spared to 1 when it checked that a SIGINT in time spares the
# sessions.
stop_round() {
  round_spared=0
  start_host
  older=$host_pid
  : >"$work/foreground.err"
  rm -f "$work/refused.out"
  upgrade "$work/foreground.err"
  local took="^talvenrik-host: took $panes sessions from process $older in [0-9]+ ms$"
  # took_after: the time before the last look that did not find the took
  # line, which was written after it (the program had not started before
  # the first look).
  local refused= took_after looked until=$((SECONDS + wait_deadline))
  clock
  took_after=$now
  while :; do
    clock
    looked=$now
    holds_line "$work/foreground.err" "$took" && break
    took_after=$looked
    if [ -z "$refused" ] && newer_socket; then
      "$client" --socket "$newer_socket" --timeout 20000 greet --token not-a-token >"$work/refused.out" 2>&1 &
      refused=$!
    fi
    [ "$SECONDS" -lt "$until" ] || { fail "waited ${wait_deadline} s for the took line: $(tr '\n' '|' <"$work/foreground.err")"; return; }
    nap
  done
  if [ -z "$refused" ]; then
    wait_for "the newer host to listen" newer_socket || return
    "$client" --socket "$newer_socket" --timeout 20000 greet --token not-a-token >"$work/refused.out" 2>&1 &
    refused=$!
  fi
  # The signal follows the refusal as soon as the client prints it: its
  # exit comes later (its sanitizer's checks at exit take a while on a busy
  # machine).
  until holds_line "$work/refused.out" "^farewell "; do
    [ "$SECONDS" -lt "$until" ] || { fail "waited ${wait_deadline} s for the greeting's refusal"; return; }
    nap
  done
  clock
  local refused_seen=$now expect sent
  if ((refused_seen - took_after <= send_within)); then
    kill -INT "$successor"
    clock
    sent=$((now - took_after))
    if ((sent <= spared_within)); then expect=spared; else expect=either; fi
  else
    # Too late for the second after the took line: the signal goes out
    # well after it, once the host waits, so that it cannot have come
    # during a pass that began within it (such a one counts from when that
    # pass began). The host served the refusal after the second began.
    until ((now >= refused_seen + 1100)) && asleep "$successor"; do
      [ "$SECONDS" -lt "$until" ] || { fail "waited ${wait_deadline} s for the newer host to wait"; return; }
      nap
      clock
    done
    kill -INT "$successor"
    clock
    sent=$((now - took_after))
    expect=stopped
  fi
  wait "$refused"
  local status=$?
  say "refused greeting ($status): $(tr '\n' '|' <"$work/refused.out")"
  [ "$status" -eq 1 ] || fail "the greeting with a wrong token was not refused ($status)"
  say "the refusal came $((refused_seen - took_after)) ms and SIGINT went out at most $sent ms after the took line; expected: $expect"
  spared() { line_in "$work/foreground.err" "^talvenrik-host: SIGINT came during the take-over; the $panes sessions are this host's now and it serves on"; }
  spared_or_ended() { spared || has_ended "$successor"; }
  case $expect in
    spared)
      wait_for "the newer host to spare the sessions" spared ||
        { fail "SIGINT $sent ms after the took line did not spare the sessions: $(tr '\n' '|' <"$work/foreground.err")"; return; } ;;
    either)
      # Sent late in the second: either outcome is right, and each is
      # checked below as it came.
      wait_for "the newer host to spare the sessions or stop" spared_or_ended || return ;;
    stopped)
      wait_for_exit "$successor" "the newer host after SIGINT $sent ms after the took line" ||
        { fail "SIGINT $sent ms after the took line did not stop the host: $(tr '\n' '|' <"$work/foreground.err")"; return; }
      spared && fail "SIGINT $sent ms after the took line was taken for one during the take-over" ;;
  esac
  wait_for_exit "$older" "the older host" || fail "both hosts run"
  if spared; then
    alive "$successor" || fail "the newer host ended on SIGINT just after its took line"
    programs_alive "after the spared SIGINT"
    [ "$expect" = spared ] && round_spared=1
    kill -INT "$successor"
    wait_for_exit "$successor" "the newer host after the next SIGINT" || fail "the next SIGINT did not stop the host"
  fi
  line_in "$work/foreground.err" "^daemon: SIGINT received; hanging up the sessions and stopping$" ||
    fail "the newer host did not say it stops: $(tr '\n' '|' <"$work/foreground.err")"
  wait_for "the programs to end with the host" programs_ended || fail "the stopped host left programs running"
}

rounds=3
for ((round = 1; round <= rounds; round++)); do
  say "round $round of the foreground take-over"
  before=$failures
  stop_round
  [ "$failures" -eq "$before" ] || break
  [ "$round_spared" -eq 1 ] && break
done
[ "$failures" -eq 0 ] && [ "$round_spared" -eq 0 ] &&
  say "in none of $rounds rounds could SIGINT go out within the second after the took line; each round checked that a later one stops the host"

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "$failures failure(s)"
  exit 1
fi
echo "stops after a take-over: ok"
