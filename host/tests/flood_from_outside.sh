#!/bin/bash
# A client that floods the host with calls and never reads its replies is
# dropped alone, with reason 21 and the daemon's high-water line, while
# another client is served before and after.
#
# usage: flood_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home flood
daemon=
trap 'stop_process "$daemon"; rm -rf "$work"' EXIT

"$host" --daemon --quic-port -1 >/dev/null 2>"$work/daemon.err" &
daemon=$!
socket=
for _ in $(seq 1 200); do
  socket=$(ls "$TALVENRIK_HOME"/host-*.sock 2>/dev/null | head -n 1)
  [ -n "$socket" ] && break
  sleep 0.05
done
[ -n "$socket" ] || { echo "FAIL: the daemon made no socket"; cat "$work/daemon.err"; exit 1; }

describe() {
  echo '{"jsonrpc":"2.0","id":7,"method":"host.describe"}' |
    "$client" --socket "$socket" --timeout 20000 script --target control >"$work/$1" 2>&1
  grep -q '"id":7,"result":{"wireVersion"' "$work/$1" || fail "$1: host.describe was not answered: $(cat "$work/$1")"
}

describe before
# About 75 MB of replies pile up before the cap; a million calls with
# replies of a hundred bytes or more get there.
"$client" --socket "$socket" --timeout 60000 flood 1000000 >"$work/flood" 2>&1 &
flooder=$!
sleep 1
describe during
wait "$flooder"
status=$?
[ "$status" = 1 ] || fail "the flood ended with status $status, not on a Farewell: $(cat "$work/flood")"
grep -qx "farewell code=21 reason=The client fell too far behind reading the host's output." "$work/flood" ||
  fail "the flooder was not told reason 21: $(cat "$work/flood")"
grep -qE '^daemon: outbound buffer dropped client [0-9]+ — per-client high water \(pending [0-9]+, adding [0-9]+, cap 75563035\)$' \
  "$work/daemon.err" || fail "no high-water line: $(cat "$work/daemon.err")"
[ "$(grep -c 'dropped client' "$work/daemon.err")" = 1 ] || fail "more than one client was dropped: $(cat "$work/daemon.err")"
describe after
kill -0 "$daemon" 2>/dev/null || fail "the daemon is gone"

[ "$failures" = 0 ] && echo "flood from outside: all checks passed"
exit "$failures"
