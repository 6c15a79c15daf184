#!/bin/bash
# The app's way in after an upgrade left unfinished, seen from outside.
# Host A holds a pane whose shell notes its pid. A newer build is renamed
# over the program's path and not started with --take-over (first: nothing
# at all; then: a foreground take-over stopped by Ctrl-C). `--attach`, as
# the app runs it, finds no host of the new build: it exits 1 naming A, by
# its socket and process, and both ways on, `--attach --socket NAME` and
# `--ensure-daemon --take-over`, and starts nothing. The first way reaches
# A's very shell, by the socket's name or by its path; with no host at all
# it says to run --ensure-daemon.
#
# usage: attach_after_abandoned_upgrade.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home attach-abandoned

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

# With no host at all, --attach says to start one.
"$program" --attach </dev/null >/dev/null 2>"$work/none.err"
status=$?
[ "$status" -eq 1 ] && [ "$(cat "$work/none.err")" = "talvenrik-host: no daemon to attach to (run --ensure-daemon first)" ] ||
  fail "--attach with no host ($status): $(cat "$work/none.err")"

start_host A
a_pid=$host_pid a_socket=$host_socket
first_shell "$a_socket" kept

# attach_names_a WHAT: --attach of the program now at the path exits 1,
# names A and the two ways on, and starts no host.
attach_names_a() {
  local err=$work/attach-$1.err name
  name=$(basename "$a_socket")
  "$program" --attach </dev/null >"$work/attach-$1.out" 2>"$err"
  local status=$?
  say "--attach $1 ($status): $(tr '\n' '|' <"$err")"
  [ "$status" -eq 1 ] || fail "$1: --attach exited with $status"
  line_in "$err" "^talvenrik-host: the host at $a_socket \(process $a_pid\) serves its sessions; reach it with --attach --socket $name$" ||
    fail "$1: --attach did not name host A by its socket and process: $(cat "$err")"
  line_in "$err" "--ensure-daemon --take-over" || fail "$1: --attach did not name the take-over: $(cat "$err")"
  line_in "$err" "run --ensure-daemon first" && fail "$1: --attach still says to run --ensure-daemon: $(cat "$err")"
  [ "$(cat "$TALVENRIK_HOME"/host-*.pid | tr '\n' ' ')" = "$a_pid " ] ||
    fail "$1: hosts other than A run: $(cat "$TALVENRIK_HOME"/host-*.pid | tr '\n' ' ')"
  alive "$a_pid" || fail "$1: host A ended"
}

# A newer build renamed over the path, never started.
newer_build
attach_names_a renamed
reaches_shell renamed kept "$(basename "$a_socket")"

# A newer build whose foreground take-over was stopped by Ctrl-C.
newer_build
take_over_stopped_early 0 "$work/stopped.err"
say "stopped take-over: $early_end: $(tr '\n' '|' <"$work/stopped.err")"
[ "$early_end" = 1 ] || fail "the stopped take-over ended with $early_end: $(cat "$work/stopped.err")"
attach_names_a stopped
reaches_shell stopped kept "$(basename "$a_socket")"

# --socket takes the path a take-over prints as well as the bare name, and
# says what it takes when given anything else.
reaches_shell by-path kept "$a_socket"
for given in "$(basename "$a_socket" .sock)" host-0123.sock "relative/$(basename "$a_socket")" \
  "/elsewhere/$(basename "$a_socket")"; do
  "$program" --attach --socket "$given" </dev/null >/dev/null 2>"$work/given.err"
  status=$?
  say "--socket $given ($status): $(tr '\n' '|' <"$work/given.err")"
  [ "$status" -eq 2 ] && line_in "$work/given.err" "^talvenrik-host: --socket takes a host's socket name, .* \"$given\" is neither$" ||
    fail "--socket $given exited with $status: $(cat "$work/given.err")"
done

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "$failures failure(s)"
  exit 1
fi
echo "attach after an abandoned upgrade: ok"
