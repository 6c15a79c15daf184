#!/bin/bash
# Connections of the person's app to one session that end without a goodbye
# (a crash, a lost link) leave their places on the pane for a resume; once
# every place is taken that way, a new connection still gets the pane bound,
# the place of the one that left longest ago going to it.
#
# usage: lost_readers_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$(realpath "$1")
client=$(realpath "$2")
. "$(dirname "$0")/outside_common.sh"
private_home readers

end_with_test

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# input: one app connection that types into the pane once it is bound, then
# ends without a goodbye.
lost() { "$client" --via-attach "$host" --timeout 30000 input x "$@"; }

lost --target workspace >"$work/lost.0" 2>&1 || fail "the first connection: $(cat "$work/lost.0")"
session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/lost.0")
[ -n "$session" ] || { echo "FAIL: no session: $(cat "$work/lost.0")"; exit 1; }

# Sixty-three more, eight at a time: with the first they hold all sixty-four
# places of the pane.
for first in $(seq 1 8 63); do
  jobs=()
  for i in $(seq "$first" $((first + 7))); do
    [ "$i" -le 63 ] || break
    lost --session "$session" >"$work/lost.$i" 2>&1 &
    jobs+=($!)
  done
  wait "${jobs[@]}"
done
for i in $(seq 0 63); do
  grep -q '^pane-bound 1 ' "$work/lost.$i" || fail "lost connection $i was not bound: $(cat "$work/lost.$i")"
done

# Later connections are bound and served, each taking one departed place.
printf '@screen 1\n{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1}}\n' >"$work/script"
for i in 1 2 3; do
  "$client" --via-attach "$host" --timeout "$((wait_deadline * 1000))" script --session "$session" <"$work/script" >"$work/later.$i" 2>&1
  grep -q '^welcome .*admitted=yes' "$work/later.$i" || fail "later connection $i not admitted: $(cat "$work/later.$i")"
  grep -q '^pane-bound 1 ' "$work/later.$i" || fail "later connection $i admitted but not bound: $(head -c 2000 "$work/later.$i")"
  grep -q '"id":1,"result"' "$work/later.$i" || fail "later connection $i was not served: $(head -c 2000 "$work/later.$i")"
done

if [ "$failures" -ne 0 ]; then
  echo "lost readers from outside: $failures failure(s)"
  tail -n 40 "$TALVENRIK_HOME"/host-*.log 2>/dev/null
  exit 1
fi
echo "lost readers from outside: all checks passed"
