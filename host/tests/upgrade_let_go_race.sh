#!/bin/bash
# Letting go of a socket path during an upgrade, seen from outside: a chain
# of hosts serves eight socket paths, so the next take-over lets go of the
# oldest it took over (the socket of the host the first upgrade started).
# While that take-over runs (the newer host held still for a moment), an
# app connects to that path, as one does after its Farewell, and another
# program binds the path anew. The newer host must leave the other
# program's socket where it is, and serve the app that was waiting rather
# than drop its connection.
#
# usage: upgrade_let_go_race.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-let-go

install_program "$built" "$work/none"
# The sockets one handover passes on: the host's own and those it took over.
most_sockets=8
stay=$((wait_deadline * 1000))

start_host "the first host"
# A pane, so that every host of the chain has a session to hand on.
host_script arrange --target workspace --workspace-name race <<EOF
@until-line $stay pane-bound 1
EOF
[ $? -eq 0 ] || { cat "$work/log"; echo "FAIL: no pane"; exit 1; }
let_go=
for ((hop = 1; hop < most_sockets; hop++)); do
  older=$host_pid
  newer_build
  "$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take-$hop.err"
  status=$?
  say "hop $hop ($status): $(cat "$work/take-$hop.err")"
  [ "$status" -eq 0 ] || { cat "$work/log"; echo "FAIL: hop $hop exited with $status"; exit 1; }
  wait_for_exit "$older" "the host before hop $hop" || exit 1
  wait_for "one host to serve after hop $hop" serving_host || exit 1
  [ "$hop" -eq 1 ] && let_go=$host_socket
done
[ "$(ls "$TALVENRIK_HOME"/host-*.sock | wc -l)" -eq "$most_sockets" ] ||
  { echo "FAIL: not $most_sockets sockets before the race: $(ls "$TALVENRIK_HOME")"; exit 1; }

# The race, in one interpreter so that it is quick: once the serving host
# says the handover was requested, the newer host is stopped (it cannot
# let go of anything meanwhile), an app connects to the path to be let go
# and another program binds the path anew; then the newer host goes on.
# Once it said it no longer serves the path, the other program's socket
# must be the one at the path and still accept, and the app's connection
# must still be open.
older=$host_pid
newer_err=$work/race.err
python3 - "$host_log" "$let_go" "$newer_err" "$wait_deadline" "$work/watching" >"$work/race" 2>&1 <<'EOF' &
import os, signal, socket, sys, time
import re
log, path, newer_log, deadline, watching = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]

def text(name):
    try:
        with open(name, errors="replace") as f:
            return f.read()
    except OSError:
        return ""

def until(what, check):
    end = time.monotonic() + deadline
    while not check():
        if time.monotonic() > end:
            print("FAIL: waited %g s for %s" % (deadline, what))
            sys.exit(1)
        time.sleep(0.001)

open(watching, "w").close()
requested = []
def request():
    found = re.search(r"^talvenrik-host: handover requested by process ([0-9]+)$", text(log), re.M)
    if found:
        requested.append(int(found.group(1)))
    return bool(found)
until("the handover to be requested", request)
successor = requested[0]
os.kill(successor, signal.SIGSTOP)
try:
    if "no longer serving" in text(newer_log):
        print("FAIL: the newer host let go of the path before the race could begin")
        sys.exit(1)
    app = socket.socket(socket.AF_UNIX)
    app.connect(path)
    os.unlink(path)
    other = socket.socket(socket.AF_UNIX)
    other.bind(path)
    other.listen(4)
    bound = os.lstat(path).st_ino
finally:
    os.kill(successor, signal.SIGCONT)
until("the newer host to let go of the path", lambda: "no longer serving %s:" % path in text(newer_log))
failed = False
try:
    still = os.lstat(path).st_ino
except OSError:
    still = None
if still != bound:
    print("FAIL: the other program's socket at %s was removed" % path)
    failed = True
else:
    probe = socket.socket(socket.AF_UNIX)
    probe.connect(path)
    other.settimeout(deadline)
    other.accept()[0].close()
    print("the other program's socket is kept and accepts")
app.setblocking(False)
try:
    got = app.recv(1, socket.MSG_PEEK)
    if got == b"":
        print("FAIL: the waiting app's connection was dropped (closed)")
        failed = True
    else:
        print("the waiting app was answered")
except BlockingIOError:
    print("the waiting app's connection is open")
except OSError as error:
    print("FAIL: the waiting app's connection was dropped (%s)" % error)
    failed = True
sys.exit(1 if failed else 0)
EOF
watcher=$!
wait_for_file "$work/watching" || exit 1
upgrade "$newer_err"
wait "$watcher"
status=$?
say "the race ($status): $(cat "$work/race")"
[ "$status" -eq 0 ] || fail "the race: $(grep FAIL "$work/race")"
wait_for_exit "$older" "the host before the race" || true
wait_for_log_line "$work/race.err" "^talvenrik-host: took [0-9]+ sessions? from process $older in [0-9]+ ms$" ||
  fail "the newer host did not take over: $(cat "$work/race.err")"
alive "$successor" || fail "the newer host ended: $(cat "$work/race.err")"

if [ "$failures" -ne 0 ]; then
  cat "$work/log"
  echo "--- the newer host"
  cat "$work/race.err"
  echo "$failures failure(s)"
  exit 1
fi
echo "let-go race: ok"
