#!/bin/bash
# A process is named as the host that keeps the sessions only while it is
# that host, seen from outside: host A serves, a newer build B takes its
# sessions over (A ends; B serves A's socket beside its own), and then an
# unrelated program gets A's old pid. A connection to A's socket still
# reports A's pid, which now names that program. A build at another path
# that starts with --take-over, refused, and its --attach must name B by
# its process and never A's old pid.
#
# The test runs in a pid namespace of its own (a user namespace mapping
# the user to root in it), where a process can be given a chosen pid; it
# is skipped (77) where such namespaces cannot be made.
#
# usage: names_live_hosts_only.sh HOST_EXECUTABLE HOST_CLIENT
set -u

if [ -z "${TALVENRIK_IN_PID_NAMESPACE:-}" ]; then
  unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null || {
    echo "names of live hosts only: skipped (no pid namespace can be made here)"
    exit 77
  }
  TALVENRIK_IN_PID_NAMESPACE=1 exec unshare --user --map-root-user --pid --fork --mount-proc bash "$0" "$@"
fi

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home names-live

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))
start_answering

start_host "A"
a_pid=$host_pid a_socket=$host_socket
take_over_hop 1 || { end_test "names of live hosts only"; exit 1; }
b_pid=$host_pid b_socket=$host_socket
[ "$b_pid" != "$a_pid" ] || fail "B has A's pid"
answering "$a_socket" | grep -qxF "$a_socket" || fail "A's socket does not answer after the take-over"

# An unrelated program gets A's pid: the next pid handed out is chosen.
for ((try = 0; try < 50; try++)); do
  echo $((a_pid - 1)) >/proc/sys/kernel/ns_last_pid 2>/dev/null || break
  sleep 600 &
  impostor=$!
  [ "$impostor" = "$a_pid" ] && break
  kill "$impostor" 2>/dev/null
  wait "$impostor" 2>/dev/null
  impostor=
done
[ -n "${impostor:-}" ] || fail "no program could be given A's pid $a_pid"
started+=("${impostor:-}")
say "A was $a_pid, B is $b_pid, the impostor is ${impostor:-none}"

# A refused take-over by a build at another path.
mkdir -p "$work/elsewhere"
cp "$program" "$work/elsewhere/talvenrik-host"
printf 'elsewhere\n' >>"$work/elsewhere/talvenrik-host"
"$work/elsewhere/talvenrik-host" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/elsewhere.err"
status=$?
say "refused take-over ($status): $(tr '\n' '|' <"$work/elsewhere.err")"
[ "$status" -eq 1 ] || fail "the refused take-over exited with $status"
line_in "$work/elsewhere.err" "^talvenrik-host: process $b_pid kept its sessions \(not the successor\)$" ||
  fail "the refused take-over did not name B ($b_pid): $(cat "$work/elsewhere.err")"
line_in "$work/elsewhere.err" "^talvenrik-host: the host at $b_socket \(process $b_pid\) keeps its sessions; reach it with --attach --socket $(basename "$b_socket")$" ||
  fail "the refused take-over did not name B's socket and process: $(cat "$work/elsewhere.err")"
grep -q "process $a_pid\b" "$work/elsewhere.err" &&
  fail "the refused take-over named A's old pid: $(cat "$work/elsewhere.err")"

# Its --attach, finding no daemon of its own, names B alone.
"$work/elsewhere/talvenrik-host" --attach </dev/null >/dev/null 2>"$work/attach.err"
status=$?
say "attach ($status): $(tr '\n' '|' <"$work/attach.err")"
[ "$status" -eq 1 ] || fail "--attach exited with $status"
line_in "$work/attach.err" "^talvenrik-host: the host at $b_socket \(process $b_pid\) serves its sessions; reach it with --attach --socket $(basename "$b_socket")$" ||
  fail "--attach did not name B: $(cat "$work/attach.err")"
grep -q "process $a_pid\b" "$work/attach.err" && fail "--attach named A's old pid: $(cat "$work/attach.err")"

alive "$b_pid" || fail "B ended"
[ -z "${impostor:-}" ] || alive "$impostor" || fail "the impostor was ended"

end_test "names of live hosts only"
