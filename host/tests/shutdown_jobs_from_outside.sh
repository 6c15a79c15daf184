#!/bin/bash
# SIGTERM and SIGINT end the daemon the way closing its panes would: each
# shell is hung up and has a moment to pass the hang-up on, so a background
# job (`sleep 1000 &`) in any of several panes ends with it instead of being
# left running under pid 1. bash passes the hang-up on to its jobs; sh does
# not, and leaves each job in a process group of its own: the daemon ends
# what remains of each pane's terminal session all the same.
#
# usage: shutdown_jobs_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home shutdown-jobs
export PATH=/usr/bin:/bin

jobs_started() { cat "$work"/job.* 2>/dev/null; }
trap 'kill $(jobs -p) $(jobs_started) 2>/dev/null; stop_process "$(daemon_pid)"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# running PID: the process exists and is not a zombie.
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}


panes=3
# The private home gives bash no rc file, and sh none through ENV.
for shell in /bin/bash /bin/sh; do
  export SHELL=$shell
  for signal in TERM INT; do
    rm -f "$work"/job.*
    "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err" ||
      { fail "$shell, SIG$signal: the daemon did not start: $(cat "$work/ensure.err")"; continue; }
    daemon=$(daemon_pid)
    {
      echo '{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}'
      echo '{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":1,"orientation":"horizontal","ratio":0.5}}'
      # The new panes' screens arrive once they are bound.
      echo "@screen 2"
      echo "@screen 3"
      for n in $(seq 1 $panes); do echo "@text $n sleep 1000 & echo \$! >$work/job.$n\\r"; done
      echo "@wait 60000"
    } | "$client" --via-attach "$host" --timeout 90000 script --target workspace >"$work/app.out" 2>&1 &
    app=$!
    wait_for "every pane's background job" eval '[ "$(ls "$work"/job.* 2>/dev/null | wc -l)" = $panes ] && [ -z "$(find "$work" -name "job.*" -empty)" ]' ||
      fail "$shell, SIG$signal: the background jobs did not start: $(cat "$work/app.out")"
    kill "$app" 2>/dev/null
    wait "$app" 2>/dev/null
    started=$(jobs_started)
    for job in $started; do running "$job" || fail "$shell, SIG$signal: job $job was not running before the signal"; done

    kill -"$signal" "$daemon"
    wait_for "the daemon to end" eval '! running "$daemon"' || fail "$shell, SIG$signal: the daemon did not end"
    for job in $started; do
      wait_for "job $job to end" eval '! running "$job"' || fail "$shell, SIG$signal: the background job $job outlived the daemon"
    done
  done
done

[ "$failures" = 0 ] && echo "background jobs at shutdown from outside: ok"
exit $((failures > 0))
