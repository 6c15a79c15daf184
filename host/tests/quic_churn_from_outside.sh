#!/bin/bash
# The token holder over a slow link while a program at its own address
# churns: 16 connections from 127.0.0.1 that complete the handshake and never
# say hello, each abandoned 1 to 20 ms after it stalled and a fresh one
# stalled in its place (hundreds of displacements a second), and the holder,
# from the same address through a relay that holds each datagram 50 ms (then
# 150 ms) each way, gets in at each of its connects, within 5 s of the start
# of each.
# TALVENRIK_TEST_BUSY_LOOPS=$(nproc) runs it beside one busy loop a
# processor (busy_loops), as a loaded machine would.
#
# usage: quic_churn_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home quic-churn

. "$(dirname "$0")/quic_bootstrap.sh"
busy_loops
start_quic_daemon
bootstrap || exit 1

# relay DELAY: a relay to the host's port that holds each datagram DELAY ms
# each way; sets relay_port.
relay() {
  python3 "$(dirname "$0")/udp_delay_relay.py" 127.0.0.1 "$port" "$1" >"$work/relay-$1" 2>&1 &
  wait_for_log_line "$work/relay-$1" '^relay [0-9]+$' || return 1
  relay_port=$(sed -n 's/^relay \([0-9]*\)$/\1/p' "$work/relay-$1")
}

# displaced_since LINE: the connections the host displaced from 127.0.0.1
# as its log tells after line LINE (each line counts those since the last).
displaced_since() {
  tail -n +"$(($1 + 1))" "$log" |
    sed -n 's/^daemon: refused a QUIC client from 127\.0\.0\.1 — it had shown no token, and a newer client needed its place (\([0-9]*\) refused since the last line)$/\1/p' |
    awk '{ sum += $1 } END { print sum + 0 }'
}

"$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" --timeout 10000 quic-stall 16 hello 1-20 \
  >"$work/stalls" 2>&1 &
stalls=$!
wait_for_log_line "$work/stalls" '^stalled 16$' || fail "the stalls at the holder's address: $(cat "$work/stalls")"
wait_for_log_line "$log" 'from 127\.0\.0\.1 — it had shown no token, and a newer client needed its place' ||
  fail "the renewed stalls never pushed one another out: $(grep QUIC "$log")"

# connects DELAY COUNT: COUNT calls of the person's app through a relay of
# DELAY ms each way, each on a fresh sync token, each welcomed within 5 s of
# the start of its connect.
connects() {
  relay "$1" || { fail "no relay of $1 ms"; return; }
  local i took start mark times=() got=0
  mark=$(wc -l <"$log")
  start=$SECONDS
  for i in $(seq "$2"); do
    bootstrap || continue
    if "$client" --quic "127.0.0.1:$relay_port" --quic-cert-sha256 "$digest" --quic-token "$token" --timeout 20000 \
      --connect-ms call host.describe >"$work/out" 2>&1; then
      took=$(sed -n 's/^connected-ms \([0-9]*\)$/\1/p' "$work/out")
      times+=("${took:-?}")
      if [ -z "$took" ] || [ "$took" -gt 5000 ]; then
        fail "holder connect $i through $1 ms took ${took:-an unknown time} ms: $(cat "$work/out")"
      else
        got=$((got + 1))
      fi
    else
      times+=(failed)
      fail "holder connect $i through $1 ms failed: $(cat "$work/out")"
    fi
    alive "$stalls" || fail "the churning stalls ended: $(tail -n 5 "$work/stalls")"
  done
  # The churn went on all along: the host logs a line of displacements at
  # most once a second, so the count lags by up to a second.
  local displaced seconds=$((SECONDS - start))
  displaced=$(displaced_since "$mark")
  echo "through $1 ms each way: $got of $2 welcomed (${times[*]} ms to Welcome);" \
    "the host displaced $displaced of the stalls' connections in about $seconds s"
  [ "$displaced" -ge 16 ] || fail "the stalls did not churn through $1 ms: $displaced displaced"
}

connects 50 5
connects 150 3

kill "$stalls"
wait "$stalls" 2>/dev/null

if [ "$failures" -ne 0 ]; then
  echo "quic churn from outside: $failures failure(s)"
  tail -n 40 "$log"
  exit 1
fi
echo "quic churn from outside: all checks passed"
