#!/bin/bash
# Clients that flood the host with calls and never read their replies are
# dropped with reason 21 and a log line giving the figures that decided,
# while another client is served before, during and after. One flooder goes
# at its own cap; twelve at once (six under the sanitizer) are held together
# to the aggregate cap, and the memory they made the daemon hold goes back
# once they are gone.
#
# usage: flood_from_outside.sh HOST_EXECUTABLE HOST_CLIENT SANITIZED
# SANITIZED is 1 for a build under the address sanitizer, whose allocator
# keeps freed memory in quarantine and pads every allocation: there the
# resident size says nothing about the daemon, and the figures the drops
# report (what all clients held together, and what each dropped one held)
# are what is checked; the release build checks both.
set -u

host=$1
client=$2
sanitized=${3:-0}
. "$(dirname "$0")/outside_common.sh"
private_home flood
daemon=
trap 'stop_process "$daemon"; rm -rf "$work"' EXIT

aggregate_cap=302252140
slack=$((64 << 20))

"$host" --daemon --quic-port -1 >/dev/null 2>"$work/daemon.err" &
daemon=$!
socket_made() { socket=$(ls "$TALVENRIK_HOME"/host-*.sock 2>/dev/null | head -n 1); [ -S "$socket" ]; }
wait_for "the daemon's socket" socket_made || { cat "$work/daemon.err"; exit 1; }

describe() {
  echo '{"jsonrpc":"2.0","id":7,"method":"host.describe"}' |
    "$client" --socket "$socket" --timeout 20000 script --target control >"$work/$1" 2>&1
  grep -q '"id":7,"result":{"wireVersion"' "$work/$1" || fail "$1: host.describe was not answered: $(cat "$work/$1")"
}

# The daemon's resident size in bytes.
rss() { echo $(($(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status" 2>/dev/null || echo 0) * 1024)); }

# flooded NAME: the flooder's output shows it was told reason 21.
flooded() {
  grep -qx "farewell code=21 reason=The client fell too far behind reading the host's output." "$work/$1" ||
    fail "$1 was not told reason 21: $(cat "$work/$1")"
}

describe before
# Each call's id is 8 kB long, and so is the reply that echoes it:
# about 9,000 calls reach the per-client cap. The flooder turns to reading
# only 3 s after the host stopped taking its calls, past the 2 s any other
# notice waits, and still reads why.
start=$(rss)
"$client" --socket "$socket" --timeout "$((wait_deadline * 1000))" flood --pad 8000 --read-after 3000 100000 \
  >"$work/flood" 2>&1 &
flooder=$!
# Served while the flooder's replies pile up in the daemon.
piling() { [ "$(rss)" -gt $((start + (16 << 20))) ] || has_ended "$flooder"; }
wait_for "the flooder's replies to pile up" piling
describe during
wait "$flooder"
status=$?
[ "$status" = 1 ] || fail "the flood ended with status $status, not on a Farewell: $(cat "$work/flood")"
flooded flood
grep -qE '^daemon: outbound budget dropped client [0-9]+ — per-client cap \(retained [0-9]+, unsent [0-9]+, cap 75563035\)$' \
  "$work/daemon.err" || fail "no per-client cap line: $(cat "$work/daemon.err")"
[ "$(grep -c 'dropped client' "$work/daemon.err")" = 1 ] || fail "more than one client was dropped: $(cat "$work/daemon.err")"
describe after

# Twelve at once would hold three times the aggregate cap at their own caps.
# Under the sanitizer, where the daemon runs several times slower, six show
# the aggregate cap at work in a bounded time. Each turns to reading late,
# as the one above.
flooders=12
[ "$sanitized" = 1 ] && flooders=6
start=$(rss)
lines_before=$(wc -l <"$work/daemon.err")
pids=()
for n in $(seq 1 "$flooders"); do
  "$client" --socket "$socket" --timeout "$((wait_deadline * 1000))" flood --pad 8000 --read-after 3000 100000 \
    >"$work/flood$n" 2>&1 &
  pids+=($!)
done
peak=$start
running=$flooders
stopped=
# told_now: how many flooders were told reason 21 so far.
told_now() { local n told=0; for n in $(seq 1 "$flooders"); do line_in "$work/flood$n" '^farewell code=21 ' && told=$((told + 1)); done; echo "$told"; }
while [ "$running" -gt 0 ]; do
  now=$(rss)
  [ "$now" -gt "$peak" ] && peak=$now
  running=0
  for pid in "${pids[@]}"; do has_ended "$pid" || running=$((running + 1)); done
  # Once the aggregate cap dropped a flooder and one was told why, the
  # others are killed mid-flood: what they had queued must go back to the
  # system although no other client wakes the host afterwards.
  if [ -z "$stopped" ] && tail -n +"$((lines_before + 1))" "$work/daemon.err" | grep -q 'aggregate retained cap' &&
    [ "$(told_now)" -ge 1 ]; then
    kill "${pids[@]}" 2>/dev/null
    stopped=yes
  fi
  sleep 0.1  # how often the resident size is sampled
done
tail -n +"$((lines_before + 1))" "$work/daemon.err" >"$work/drops"
# A flooder the daemon dropped for its own cap or the aggregate retained cap
# was told reason 21; one dropped because what all clients had queued passed
# the aggregate cap is closed without a word; the rest were killed.
told=0
for n in $(seq 1 "$flooders"); do grep -q '^farewell code=21 ' "$work/flood$n" && told=$((told + 1)); done
[ "$told" -ge 1 ] || fail "no flooder was told reason 21"
grep -q 'aggregate retained cap' "$work/drops" || fail "the aggregate cap dropped nobody: $(cat "$work/drops")"
# Each drop for the aggregate shows what all clients held when it was made:
# no more than the cap and what one pass may add.
over=$(sed -nE 's/.*aggregate retained cap \(retained [0-9]+, aggregate ([0-9]+) of 302252140\)$/\1/p' "$work/drops" |
  awk -v limit=$((aggregate_cap + slack)) '$1 > limit')
[ -z "$over" ] || fail "clients together held more than the cap: $over"
# And the drops brought it back: once the last one went, what the others
# held was within the cap.
left=$(sed -nE 's/.*aggregate retained cap \(retained ([0-9]+), aggregate ([0-9]+) of 302252140\)$/\2 \1/p' "$work/drops" |
  tail -n 1 | awk '{ print $1 - $2 }')
[ -n "$left" ] && [ "$left" -le "$aggregate_cap" ] || fail "after the last drop the others held $left bytes, over the cap"
if [ "$sanitized" != 1 ]; then
  [ "$peak" -lt $((aggregate_cap + slack)) ] ||
    fail "$flooders flooders drove the daemon to $peak bytes resident, past the aggregate cap and 64 MiB"
  resident_back() { [ "$(rss)" -lt $((start + slack)) ]; }
  wait_for "the resident size to fall back within 64 MiB of the $start bytes before the flooders" resident_back
  echo "$flooders flooders ($told told reason 21): resident $start before, $peak at most, $(rss) after"
else
  echo "$flooders flooders ($told told reason 21); the last drop left $left bytes held"
fi
describe last
has_ended "$daemon" && fail "the daemon is gone"

[ "$failures" = 0 ] && echo "flood from outside: all checks passed"
exit "$failures"
