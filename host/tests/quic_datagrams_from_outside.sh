#!/bin/bash
# A QUIC datagram from the app must hold exactly one frame: one that does not
# ends the connection with the Farewell that names the fault (an unreadable
# length: 3; an unknown kind: 4; a frame that does not fill the datagram:
# 2), and the QUIC connection closes behind it.
#
# usage: quic_datagrams_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home datagrams
. "$(dirname "$0")/quic_bootstrap.sh"
: >"$work/log"
stay=$((wait_deadline * 1000))

start_quic_daemon

# name, datagram, Farewell code
cases=(
  "unknown-kind 120000 4"
  "unreadable-length 0500ffffff 3"
  "trailing-byte 0500080102030405060708ff 2"
  "short-payload 05000801020304 2"
)
for entry in "${cases[@]}"; do
  read -r name datagram code <<<"$entry"
  bootstrap || exit 1
  echo "@wait $stay" | "$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" --quic-token "$token" \
    --quic-datagram "$datagram" --timeout 20000 script --target workspace >"$work/$name" 2>"$work/$name.err"
  status=$?
  say "$name ($status)"
  cat "$work/$name" "$work/$name.err" >>"$work/log"
  grep -q "^welcome .*admitted=yes" "$work/$name" || { fail "$name: no admitted Welcome"; continue; }
  [ "$status" -eq 1 ] || fail "$name: the app ended with status $status, not on a Farewell"
  grep -q "^farewell code=$code " "$work/$name" ||
    fail "$name: not Farewell $code: $(grep '^farewell' "$work/$name")"
  grep -q "QUIC closed by the host" "$work/$name.err" || fail "$name: the host did not close the QUIC connection"
done

host_log=$log
end_test quic_datagrams_from_outside
