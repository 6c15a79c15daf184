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
# Then SIGINT counted from its exec, 0 to 20 ms in, three times each: a
# signal that comes while the system still loads it, before any code of
# the program runs, ends it by the signal (the default action, as for any
# program) before it touched anything: the control directory holds what it
# held, and the older host serves on with the same shell. Any later one is
# seen as above.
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

# control_listing FILE: the names in the control directory but the serving
# host's own (its log and records change as it serves), into FILE.
control_listing() {
  # The serving host writes its layouts record (under the name of the host
  # it took them from) through a temporary file it renames, whenever a line
  # typed into a pane asks for it: that file comes and goes on its own.
  ls -A "$TALVENRIK_HOME" | grep -vF "$(basename "${host_socket%.sock}")" | grep -v '\.layouts\.tmp$' >"$1"
}

# judge_early WHAT [REACH]: the verdict on one stopped take-over
# (take_over_stopped_early, its standard error in $err, $older the host it
# would take from); WHAT names it in words fit for a file name. Then typing
# reaches the same shell, unless REACH is "no" (the shell still runs). With
# ENDED_BY_SIGNAL_OK set, an end by SIGINT passes when it said nothing and
# the control directory holds what $work/before-control lists
# (control_listing).
judge_early() {
  local what=$1
  say "SIGINT ${what}: ended $early_end: $(tr '\n' '|' <"$err")"
  case $early_end in
    serving)
      # It had taken them: it says so, and serves on.
      started+=("$early_pid")
      line_in "$err" "^talvenrik-host: took 1 session from process $older in [0-9]+ ms$" ||
        fail "$what: it serves on without a took line: $(cat "$err")"
      wait_for_exit "$older" "the older host ($what)" || fail "$what: both hosts run"
      wait_for "one host to serve ($what)" serving_host || return 1
      ;;
    1)
      line_in "$err" "^talvenrik-host: (stopped by SIGINT before it took any session|SIGINT came before the sessions were taken; the handover from process $older is abandoned and it keeps them)" ||
        fail "$what: it did not say it took nothing: $(cat "$err")"
      line_in "$err" "^talvenrik-host: the host at $host_socket \(process $older\) keeps its sessions; reach it with --attach --socket $(basename "$host_socket")$" ||
        fail "$what: it did not name the host that keeps the sessions: $(cat "$err")"
      alive "$older" || fail "$what: the older host ended"
      ;;
    -2)
      if [ -n "${ENDED_BY_SIGNAL_OK:-}" ]; then
        [ -s "$err" ] && fail "$what: it ended by the signal after saying: $(cat "$err")"
        control_listing "$work/after-control"
        cmp -s "$work/before-control" "$work/after-control" ||
          fail "$what: it ended by the signal, but the control directory changed: $(diff "$work/before-control" "$work/after-control" | tr '\n' '|')"
        alive "$older" || fail "$what: the older host ended"
      else
        fail "$what: the newer host ended by SIGINT with nothing said: $(cat "$err")"
      fi
      ;;
    *)
      fail "$what: the newer host ended with $early_end, not 1: $(cat "$err")"
      ;;
  esac
  alive "$shell_pid" || fail "$what: the shell ended"
  [ "${2:-}" = no ] || reaches_shell "$what" early "$host_socket"
}

for delay in 0 0.02 0.05 0.1 0.16; do
  err=$work/early-$delay.err older=$host_pid
  newer_build
  take_over_stopped_early "$delay" "$err"
  judge_early "${delay}s-in" || break
done

# From its exec. A newer build is made again only once one took over: the
# one at the path is newer than the serving host until then. Typing
# reaches the shell after the last try of each moment.
newer_build
declare -A ends
for delay in 0 0.001 0.002 0.005 0.01 0.02; do
  for try in 1 2 3; do
    err=$work/exec-$delay-$try.err older=$host_pid
    control_listing "$work/before-control"
    take_over_stopped_early "$delay" "$err" exec
    reach=no
    [ "$try" -eq 3 ] && reach=yes
    ENDED_BY_SIGNAL_OK=1 judge_early "${delay}s-after-exec-try-$try" "$reach" || break 2
    ends[$delay]+=" $early_end"
    [ "$early_end" = serving ] && newer_build
  done
done
# What each moment came to (-2: ended by the signal, 1: gave up saying so).
for delay in "${!ends[@]}"; do echo "SIGINT ${delay} s after the exec: ended${ends[$delay]}"; done | sort -n -k2

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "$failures failure(s)"
  exit 1
fi
echo "take-over interrupted early: ok"
