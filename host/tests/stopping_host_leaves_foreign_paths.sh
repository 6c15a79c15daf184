#!/bin/bash
# A stopping host removes only its own sockets, seen from outside: host A
# serves, a newer build B takes its sessions over and serves A's socket
# path beside its own. Both files are then removed and another program
# binds both paths anew. Stopped, B must leave that program's sockets
# where they are: they are no longer the sockets B listens at.
#
# usage: stopping_host_leaves_foreign_paths.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home foreign-paths

install_program "$built" "$work/none"
start_answering

start_host "A"
a_socket=$host_socket
take_over_hop 1 || { end_test "a stopping host leaves foreign paths"; exit 1; }
b_socket=$host_socket
b_pid=$host_pid
answering "$a_socket" | grep -qxF "$a_socket" || fail "B does not serve A's path"

# Another program binds both paths anew, once the files are gone.
for path in "$a_socket" "$b_socket"; do
  rm -f "$path"
  python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(4)
open(sys.argv[2], "w").close()
time.sleep(600)' "$path" "$work/bound-$(basename "$path")" 2>>"$work/log" &
  started+=("$!")
  wait_for_file "$work/bound-$(basename "$path")"
done

stop_process "$b_pid"
wait_for_exit "$b_pid" "B"
for path in "$a_socket" "$b_socket"; do
  [ -S "$path" ] || fail "the stopping host removed $(basename "$path"), another program's socket"
  answering "$path" | grep -qxF "$path" || fail "the other program's socket at $(basename "$path") does not answer"
done
[ -e "${b_socket%.sock}.pid" ] && fail "B's pid file stayed"

end_test "a stopping host leaves foreign paths"
