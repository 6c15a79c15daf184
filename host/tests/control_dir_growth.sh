#!/bin/bash
# The control directory after many upgrades, seen from outside: host A
# holds a pane whose shell notes its pid; 24 newer builds, one after the
# other, each renamed over the program's path and started detached with
# --take-over, take the sessions over. Beside them runs host S of another
# build, started before the first upgrade and quiet since, so that its log
# is older than any upgrade's. After the 24th upgrade the directory holds
# at most two entries more than after the 12th: the lock files of the
# socket names no host serves and the logs of hosts that are gone, but the
# newest four, were removed. Nothing of a host that runs was: S's and the
# serving host's lock, log and pid file are there, every socket that
# answers keeps its lock file, S answers, and the first shell lives.
#
# usage: control_dir_growth.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home control-growth

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))
hops=24
kept_logs=4
start_answering

entries() { ls -A "$TALVENRIK_HOME"; }

# S: another build, at another path, started plainly.
mkdir -p "$work/side"
cp "$program" "$work/side/talvenrik-host"
printf 'side\n' >>"$work/side/talvenrik-host"
"$work/side/talvenrik-host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/side.err" ||
  { echo "FAIL: S did not start: $(cat "$work/side.err")"; exit 1; }
wait_for "S to serve" serving_host || exit 1
side_pid=$host_pid side_socket=$host_socket side_stem=${host_socket%.sock}
started+=("$side_pid")

start_host "A" "$side_pid"
first_socket=$host_socket
first_shell "$first_socket" growth
for ((hop = 1; hop <= hops; hop++)); do
  take_over_hop "$hop" "$side_pid" || break
  say "after hop $hop: $(entries | tr '\n' ' ')"
  [ "$hop" -eq 12 ] && after_12=$(entries | wc -l)
done

after_24=$(entries | wc -l)
say "entries: $after_12 after 12 upgrades, $after_24 after $hops"
[ "$after_24" -le $((after_12 + 2)) ] ||
  fail "the control directory grew from $after_12 entries after 12 upgrades to $after_24 after $hops: $(entries | tr '\n' ' ')"
logs=$(ls "$TALVENRIK_HOME" | grep -c '\.log$')
# The newest few, and those of the hosts that run (S's is older than all).
[ "$logs" -le $((kept_logs + 1)) ] || fail "$logs logs are kept: $(ls "$TALVENRIK_HOME" | grep '\.log$' | tr '\n' ' ')"

# Nothing of a host that runs is gone.
alive "$side_pid" || fail "S ended"
for file in "$side_stem.log" "$side_stem.pid" "$side_socket.lock" "${host_socket%.sock}.log" "$host_pidfile" "$host_socket.lock"; do
  [ -e "$file" ] || fail "$(basename "$file") of a running host was removed"
done
answering "$side_socket" | grep -qxF "$side_socket" || fail "S does not answer"
for socket in $(answering "$TALVENRIK_HOME"/host-*.sock); do
  [ -e "$socket.lock" ] || fail "the lock file of $(basename "$socket"), which answers, was removed"
done
answering "$first_socket" | grep -qxF "$first_socket" || fail "the first socket path does not answer"
alive "$shell_pid" || fail "the first shell ended"

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "$failures failure(s)"
  exit 1
fi
echo "control directory growth: ok"
