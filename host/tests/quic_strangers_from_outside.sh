#!/bin/bash
# The QUIC listener against strangers: a refused sync hello is closed at once
# with a reason and logged; a stranger holding every place of the token
# holder's own address, renewing its stalled connections, does not keep the
# holder out: each of its connects is welcomed within 3 s in the release
# build; batches of connections from one address that
# complete the handshake and never say hello, started every two seconds,
# hold only that address's share, so the person's app on another address
# still connects at once: within a second of the start of its connect.
# Strangers from eight addresses, each at its address's limit, take every
# place the connections without a token may hold and more, and the token
# holder on another address still gets in: within a second of the start of
# its connect in the release build.
#
# usage: quic_strangers_from_outside.sh HOST_EXECUTABLE HOST_CLIENT [SANITIZED]
# SANITIZED is 1 for a build under the sanitizers, whose host is many times
# slower at every handshake: there the holder must get in, within the
# client's own generous wait.
set -u

host=$1
client=$2
sanitized=${3:-0}
. "$(dirname "$0")/outside_common.sh"
private_home quic-strangers

. "$(dirname "$0")/quic_bootstrap.sh"
start_quic_daemon
bootstrap || exit 1
milliseconds() { echo $(($(date +%s%N) / 1000000)); }

# ---- a wrong or spent sync token: closed at once with a reason, logged

closed='QUIC closed by the host: code=0x5456520c reason=This host doesn’t recognize the access token.$'
for what in never-issued spent; do
  presented=$(printf '%064d' 0)
  if [ "$what" = spent ]; then
    "$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" --quic-token "$token" call host.describe \
      >"$work/out" 2>&1 || fail "the token was not served once: $(cat "$work/out")"
    presented=$token
  fi
  start=$(milliseconds)
  "$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" --quic-token "$presented" --timeout 20000 \
    call host.describe >"$work/out" 2>"$work/err" && fail "a $what token was served: $(cat "$work/out")"
  took=$(($(milliseconds) - start))
  grep -q "$closed" "$work/err" || fail "a $what token was not told why: $(cat "$work/out" "$work/err")"
  # The client's own idle limit is 30 s; the host's close ends it well before.
  [ "$took" -lt 10000 ] || fail "a $what token took $took ms to be refused"
done
grep -q '^daemon: refused a QUIC client from 127.0.0.1 — its sync token is not one the host issued, or was spent or expired (1 refused since the last line)$' \
  "$log" || fail "no log line of the refused token: $(grep QUIC "$log")"

# connect ADDRESS WHAT: one call of the person's app from ADDRESS ("[::1]",
# "127.0.0.1") on a fresh sync token; sets took to the milliseconds from
# the start of its connect to its Welcome, as the client measures them (its
# own start-up, most of a second under the sanitizers, left out), and wall
# to the whole run's.
connect() {
  bootstrap
  local start source=()
  [ "$1" = "[::1]" ] || source=(--quic-source "$1")
  start=$(milliseconds)
  "$client" --quic "$1:$port" "${source[@]}" --quic-cert-sha256 "$digest" --quic-token "$token" --timeout 20000 \
    --connect-ms call host.describe >"$work/out" 2>&1 || fail "$2 failed: $(cat "$work/out")"
  wall=$(($(milliseconds) - start))
  took=$(sed -n 's/^connected-ms \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$took" ] || { fail "$2 printed no connect time: $(cat "$work/out")"; took=0; }
}

# ---- a stranger at the token holder's own address

# 16 connections from 127.0.0.1 that complete the handshake and never say
# hello, each abandoned without a word 1 to 3 s after it stalled and a fresh
# one stalled in its place: the address holds its 16 all along, and each
# renewal pushes out the oldest. The holder, from the same address, takes
# the place of the oldest and gets in.
"$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" --timeout 4000 quic-stall 16 hello 1000-3000 \
  >"$work/own-stalls" 2>&1 &
own_stalls=$!
wait_for_log_line "$work/own-stalls" '^stalled 16$' || fail "the stalls at the holder's address: $(cat "$work/own-stalls")"
wait_for_log_line "$log" 'from 127\.0\.0\.1 — it had shown no token, and a newer client needed its place' ||
  fail "the renewed stalls never pushed one another out: $(grep QUIC "$log")"
times=()
walls=()
for i in 1 2 3 4; do
  connect 127.0.0.1 "holder connect $i from the address of the stalls"
  times+=("$took")
  walls+=("$wall")
  if [ "$sanitized" != 1 ] && [ "$took" -gt 3000 ]; then
    fail "holder connect $i from the address of the stalls took $took ms"
  fi
done
kill "$own_stalls"
wait "$own_stalls" 2>/dev/null
echo "quic connect to Welcome from the address of 16 renewed stalls: ${times[*]} ms (whole client runs ${walls[*]} ms)"

# ---- stall batches from one address; the person's app on another

if ! python3 -c 'import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::1", 0))' 2>/dev/null; then
  echo "quic strangers from outside: no IPv6 loopback here, so no second address for the person's app"
  [ "$failures" -eq 0 ] || exit 1
  exit 0
fi

# The base line with nothing else going on: the quickest of three connects,
# since a busy machine only ever adds to the time.
base=
for i in 1 2 3; do
  connect "[::1]" "base line connect $i"
  [ -z "$base" ] || [ "$took" -lt "$base" ] && base=$took
done

batches_mark=$(wc -l <"$log")
# A new batch of 64 every two seconds (the attacker's pace, not a wait);
# each batch ends within three seconds of its start, and what the host let
# in stays held until the host's 10 s limit for a connection without a hello.
(
  while :; do
    timeout 3 "$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" --timeout 1000 quic-stall 64 hello \
      >>"$work/stalls" 2>&1 &
    sleep 2
  done
) &
batches=$!
# The host says so once a batch holds the address's every place and wants
# more (a line after those of the stalls at the holder's address above).
displaced_since() { tail -n +"$(($1 + 1))" "$log" | grep -q 'from 127\.0\.0\.1 — it had shown no token, and a newer client needed its place'; }
wait_for "the stall batches to fill their address's share" displaced_since "$batches_mark" ||
  echo "the stall batches never filled their address's share: $(tail -n 5 "$work/stalls" 2>/dev/null)"

# Over a few batches, each connect of the person's app is welcomed within a
# second of its start.
times=()
walls=()
for i in 1 2 3 4; do
  connect "[::1]" "connect $i during the stall batches"
  times+=("$took")
  walls+=("$wall")
  [ "$took" -le 1000 ] || fail "connect $i during the stall batches took $took ms (base line $base ms)"
done
kill "$batches"
wait "$batches" 2>/dev/null
echo "quic connect to Welcome: base line $base ms; during the stall batches ${times[*]} ms" \
  "(whole client runs ${walls[*]} ms)"

# ---- strangers from eight addresses; the token holder from ::1

# Batches of 16, each address's limit, from each of 127.0.0.2 to 127.0.0.9
# every four seconds, each held up to ten: half stop inside the handshake,
# half after it without a hello. Together they would take 128 places; they
# may hold 32.
strangers=()
for n in 2 3 4 5 6 7 8 9; do
  stage=hello
  [ $((n % 2)) = 1 ] && stage=handshake
  (
    while :; do
      timeout 10 "$client" --quic "127.0.0.1:$port" --quic-source "127.0.0.$n" --quic-cert-sha256 "$digest" \
        --timeout 4000 quic-stall 16 "$stage" >>"$work/strangers" 2>&1 &
      sleep 4
    done
  ) &
  strangers+=($!)
done
# The host says so once they hold their every place and want more.
wait_for_log_line "$log" 'from 127\.0\.0\.[2-9] — (it had shown no token, and a newer client needed its place|the connections without a token hold their 32 places)' ||
  fail "the strangers never filled their places: $(tail -n 5 "$work/strangers" 2>/dev/null)"

times=()
walls=()
for i in 1 2 3 4; do
  connect "[::1]" "holder connect $i among the strangers of eight addresses"
  times+=("$took")
  walls+=("$wall")
  if [ "$sanitized" != 1 ] && [ "$took" -gt 1000 ]; then
    fail "holder connect $i among the strangers of eight addresses took $took ms (base line $base ms)"
  fi
done
kill "${strangers[@]}"
wait "${strangers[@]}" 2>/dev/null
echo "quic connect to Welcome among strangers of eight addresses: ${times[*]} ms (whole client runs ${walls[*]} ms)"

if [ "$failures" -ne 0 ]; then
  echo "quic strangers from outside: $failures failure(s)"
  tail -n 40 "$log"
  exit 1
fi
echo "quic strangers from outside: all checks passed"
