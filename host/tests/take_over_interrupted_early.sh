#!/bin/bash
# Ctrl-C at the very start of a foreground take-over, seen from outside.
# Host A holds a pane whose shell notes its pid. A newer build, renamed
# over the program's path, is started in the foreground with --take-over
# and sent SIGINT at several moments from the first it runs code of its
# own on: at once, and 20, 50, 100 and 160 ms later, while it still reads
# its own executable and sets itself up. It never ends by the signal with
# nothing said: it exits 1 saying it took no session and naming the host
# that keeps them, which serves on with the same shell (or, had it taken
# them already, says that it serves on).
#
# usage: take_over_interrupted_early.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home take-over-early

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

start_host A
first_shell "$host_socket" early

for delay in 0 0.02 0.05 0.1 0.16; do
  err=$work/early-$delay.err older=$host_pid
  newer_build
  take_over_stopped_early "$delay" "$err"
  say "SIGINT ${delay} s in: ended $early_end: $(tr '\n' '|' <"$err")"
  case $early_end in
    serving)
      # It had taken them: it says so, and serves on.
      started+=("$early_pid")
      line_in "$err" "^talvenrik-host: took 1 session from process $older in [0-9]+ ms$" ||
        fail "$delay s: it serves on without a took line: $(cat "$err")"
      wait_for_exit "$older" "the older host ($delay s)" || fail "$delay s: both hosts run"
      wait_for "one host to serve ($delay s)" serving_host || break
      ;;
    1)
      line_in "$err" "^talvenrik-host: (stopped by SIGINT before it took any session|SIGINT came before the sessions were taken; the handover from process $older is abandoned and it keeps them)" ||
        fail "$delay s: it did not say it took nothing: $(cat "$err")"
      line_in "$err" "^talvenrik-host: the host at $host_socket \(process $older\) keeps its sessions; reach it with --attach --socket $(basename "$host_socket")$" ||
        fail "$delay s: it did not name the host that keeps the sessions: $(cat "$err")"
      alive "$older" || fail "$delay s: the older host ended"
      ;;
    *)
      fail "$delay s: the newer host ended with $early_end, not 1: $(cat "$err")"
      ;;
  esac
  alive "$shell_pid" || fail "$delay s: the shell ended"
  reaches_shell "$delay" early "$host_socket"
done

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "$failures failure(s)"
  exit 1
fi
echo "take-over interrupted early: ok"
