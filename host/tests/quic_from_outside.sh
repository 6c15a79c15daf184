#!/bin/bash
# The host over QUIC, seen from outside: the listener's command-line modes,
# the bootstrap and its certificate files, the person's app on a fresh sync
# token (typing and reading back), a resume proof from a saved Welcome, and
# the hellos the host refuses while it serves on.
#
# usage: quic_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home quic

. "$(dirname "$0")/quic_bootstrap.sh"

# ---- the command-line modes

out=$("$host" --quic-version 2>&1)
[[ "$out" =~ ^ngtcp2\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--quic-version: $out"
out=$("$host" --quic-listen 2>&1)
[[ "$out" =~ ^QUIC\ listening\ on\ UDP\ port\ [1-9][0-9]*$ ]] || fail "--quic-listen: $out"

# ---- a daemon with an ephemeral QUIC port

"$host" --ensure-daemon --quic-port 0 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
pid=$(daemon_pid)
[ -n "$pid" ] || { echo "FAIL: no pid file"; exit 1; }
sock=$(basename "$(ls "$TALVENRIK_HOME"/host-*.sock)")
cert=$TALVENRIK_HOME/quic-cert.pem
key=$TALVENRIK_HOME/quic-key.pem
[ "$(stat -c %a "$cert")" = 600 ] || fail "certificate mode $(stat -c %a "$cert")"
[ "$(stat -c %a "$key")" = 600 ] || fail "key mode $(stat -c %a "$key")"
der_digest=$(python3 -c 'import ssl,sys,hashlib; print(hashlib.sha256(ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read())).hexdigest())' "$cert")

bootstrap || exit 1
[ "$digest" = "$der_digest" ] || fail "the bootstrap's digest $digest is not the certificate's $der_digest"
[ "$port" -gt 0 ] || fail "port $port"

quic() { "$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" "$@"; }
stay=$((wait_deadline * 1000))

# ---- the main road over QUIC

cat >"$work/script" <<LINES
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"host.describe"}
@text 1 echo quic-\$((6*7)); sh $work/parsed.sh $work/quic-echoed\n
@until $stay $work/quic-echoed
{"jsonrpc":"2.0","id":2,"method":"pane.capture","params":{"pane":1}}
LINES
quic --quic-token "$token" --save-welcome "$work/welcome" --timeout 20000 script --target workspace \
  <"$work/script" >"$work/out" 2>"$work/err"
grep -q "^welcome .*admitted=yes" "$work/out" || fail "no admitted Welcome over QUIC: $(cat "$work/out" "$work/err")"
grep -q "^pane-bound 1 " "$work/out" || fail "no pane binding 1: $(head -c 2000 "$work/out")"
grep -q "quic-42" "$work/out" || fail "quic-42 was not read back: $(head -c 3000 "$work/out")"
[ "$(stat -c %a "$work/welcome")" = 600 ] || fail "the saved Welcome is not private"
grep -qE "^attachment=[0-9a-f]{32}$" "$work/welcome" || fail "saved Welcome: $(cat "$work/welcome")"

# host.describe prints the same line over QUIC as over the unix socket.
bootstrap
over_quic=$(quic --quic-token "$token" --timeout "$((wait_deadline * 1000))" call host.describe 2>"$work/err" | grep '"result"' | sed 's/"uptime[^,]*,//')
over_unix=$("$client" --timeout "$((wait_deadline * 1000))" --via-attach "$host" --socket "$TALVENRIK_HOME/$sock" call host.describe 2>>"$work/err" |
  grep '"result"' | sed 's/"uptime[^,]*,//')
[ -n "$over_quic" ] || fail "no host.describe over QUIC: $(cat "$work/err")"
[ "$over_quic" = "$over_unix" ] || fail "host.describe differs: QUIC $over_quic, unix $over_unix"

# ---- refused without an answer; the host serves on

refused() {
  local what=$1
  shift
  if "$@" --timeout 3000 call host.describe >"$work/out" 2>"$work/err"; then
    fail "$what was served: $(cat "$work/out")"
  fi
  grep -q "^welcome" "$work/out" && fail "$what was welcomed"
}
refused "a spent token" quic --quic-token "$token"
bootstrap
wrong=$(printf '%s' "$digest" | sed 's/^./0/;s/^0\(.*\)$/0\1/')
[ "$wrong" = "$digest" ] && wrong=$(printf '%s' "$digest" | sed 's/^./1/')
refused "a wrong pinned digest" "$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$wrong" --quic-token "$token"
grep -q "pinned digest" "$work/err" || fail "the wrong pin was not the reason: $(cat "$work/err")"
refused "a token never issued" quic --quic-token "$(printf '%064d' 0)"
refused "a forged resume proof" quic --quic-resume "$work/welcome" --quic-forge-proof
"$client" --timeout "$((wait_deadline * 1000))" --socket "$TALVENRIK_HOME/$sock" --via-attach "$host" call host.describe >"$work/out" 2>&1 ||
  fail "the unix socket stopped serving: $(cat "$work/out")"
kill -0 "$pid" 2>/dev/null || fail "the daemon is gone"

# ---- the right proof resumes the attachment of the saved Welcome

quic --quic-resume "$work/welcome" --save-welcome "$work/welcome2" --timeout "$((wait_deadline * 1000))" greet --target workspace \
  >"$work/out" 2>"$work/err"
grep -q "^welcome .*admitted=yes" "$work/out" || fail "the resume was not welcomed: $(cat "$work/out" "$work/err")"
[ "$(grep '^attachment=' "$work/welcome")" = "$(grep '^attachment=' "$work/welcome2" 2>/dev/null)" ] ||
  fail "the resumed attachment differs: $(cat "$work/welcome" "$work/welcome2")"

# ---- a record resumed elsewhere closes the connection still holding it

bootstrap
# The holder stays until the host closes it (or the deadline).
printf '@until %s %s\n' "$stay" "$work/never" |
  quic --quic-token "$token" --save-welcome "$work/held" --timeout "$stay" script --target workspace \
  >"$work/holder.out" 2>"$work/holder.err" &
holder=$!
wait_for_log_line "$work/held" '^attachment=' || fail "the holder saved no Welcome: $(cat "$work/holder.out" "$work/holder.err")"
quic --quic-resume "$work/held" --timeout "$((wait_deadline * 1000))" greet --target workspace >"$work/out" 2>"$work/err"
grep -q "^welcome .*admitted=yes" "$work/out" || fail "the second resume was not welcomed: $(cat "$work/out" "$work/err")"
wait "$holder"
grep -q "QUIC closed by the host: code=0x54565207 reason=This workspace moved to another connection.$" \
  "$work/holder.err" || fail "the holder was not told the workspace moved: $(cat "$work/holder.out" "$work/holder.err")"

# ---- the daemon ends a connection whose access token expired with its own close

# The token lives 5 s: long enough to greet, short enough to wait for. A
# machine so busy that the greeting came after it expired (refused with
# 13) is given a token that lives twice as long, up to the test's deadline.
expires=5
while :; do
  bootstrap
  access=$("$host" token issue --scope observe,drive,new --expires "$expires" 2>"$work/issue.err") ||
    fail "token issue: $(cat "$work/issue.err")"
  # It stays until the host closes the connection.
  printf '@until %s %s\n' "$stay" "$work/never" | quic --quic-token "$token" --timeout "$stay" script --token "$access" \
    >"$work/out" 2>"$work/err"
  grep -q "^welcome " "$work/out" || ! grep -q "^farewell code=13 " "$work/out" || [ "$expires" -ge "$wait_deadline" ] ||
    { expires=$((expires * 2)); continue; }
  break
done
grep -q "^welcome .*admitted=yes" "$work/out" || fail "the token holder was not welcomed: $(cat "$work/out" "$work/err")"
grep -q "QUIC closed by the host: code=0x5456520d reason=The access token for this host has expired.$" "$work/err" ||
  fail "no expiry close over QUIC: $(cat "$work/out" "$work/err")"

# ---- a client that vanishes goes after its idle time; its session stays

log=$(ls "$TALVENRIK_HOME"/host-*.log)
bootstrap
# It stays (until it is killed) once its text is on the pane's screen.
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 echo idle-\$((5*5)); sh $work/parsed.sh $work/idle-echoed\\n" \
  "@until $stay $work/never" |
  quic --quic-token "$token" --quic-idle 2000 --timeout "$stay" script --target workspace >"$work/idle.out" 2>&1 &
idle=$!
wait_for_file "$work/idle-echoed"
session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/idle.out")
[ -n "$session" ] || fail "the idle client was not welcomed: $(cat "$work/idle.out")"
# The client and its relay go at once, without a close.
kill -9 $(pgrep -P "$idle") "$idle" 2>/dev/null
wait "$idle" 2>/dev/null
# Its idle time is 2 s, or three probe timeouts when the measured round
# trip is long, as it is on a busy machine. The daemon lists its clients
# and then its sessions in its log on SIGUSR1: once the session's line of a
# listing has come, the clients listed before it are all there were.
dump=
listed_alone() {
  local mark
  mark=$(wc -l <"$log")
  kill -USR1 "$pid"
  wait_for "the daemon's listing on SIGUSR1" dump_came "$mark" || return 1
  dump=$(tail -n +"$((mark + 1))" "$log")
  ! grep -q "^daemon: client " <<<"$dump"
}
dump_came() { tail -n +"$(($1 + 1))" "$log" | grep -q "^daemon: session $session:"; }
wait_for "the vanished client to leave the daemon's list" listed_alone || echo "the last listing: $dump"
bootstrap
printf '%s\n' "@until-line $stay pane-bound 1" '{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1}}' |
  quic --quic-token "$token" --timeout "$((wait_deadline * 1000))" script --session "$session" >"$work/out" 2>&1
grep -q "idle-25" "$work/out" || fail "the session's text did not stay for the next client: $(head -c 3000 "$work/out")"

# ---- 16 stalled handshakes fill one address's share; a 17th takes the oldest's place

# The refused handshake of the wrong pin was closed by its client, so the
# address's whole share is free.
bootstrap
"$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" quic-stall 16 handshake >"$work/stall" 2>&1 &
stall=$!
wait_for_log_line "$work/stall" '^stalled 16$' || fail "quic-stall 16: $(cat "$work/stall")"
# The 17th from the address may be the person's: it takes the place of the
# oldest stalled handshake, which the host reports, and is served.
quic --quic-token "$token" --timeout "$((wait_deadline * 1000))" call host.describe >"$work/out" 2>&1 ||
  fail "a token holder at an address full of stalled handshakes was not served: $(cat "$work/out")"
wait_for_log_line "$log" '^daemon: refused a QUIC client from 127\.0\.0\.1 — it had shown no token, and a newer client needed its place' ||
  fail "no log line of the stalled handshake that gave its place: $(grep QUIC "$log")"
kill "$stall" 2>/dev/null
wait "$stall" 2>/dev/null
# The host lets the rest go by their handshake timeout, and serves the
# address as before. Each try has a token of its own.
served() { bootstrap && quic --quic-token "$token" --timeout 5000 call host.describe >"$work/out" 2>&1; }
wait_for "a connection served once the stalled handshakes went" served || fail "$(cat "$work/out")"

# ---- stalled connections go, and the host still answers

bootstrap
"$client" --quic "127.0.0.1:$port" --quic-cert-sha256 "$digest" quic-stall 8 hello >"$work/stall" 2>&1 &
stall=$!
wait_for_log_line "$work/stall" '^stalled 8$' || fail "quic-stall: $(cat "$work/stall")"
quic --quic-token "$token" --timeout "$((wait_deadline * 1000))" call host.describe >"$work/out" 2>&1 || fail "not served beside stalled connections: $(cat "$work/out")"
kill "$stall" 2>/dev/null
wait "$stall" 2>/dev/null

# ---- random datagrams: no state, no answer but Retry, no descriptor left

fds_before=$(ls /proc/"$pid"/fd | wc -l)
python3 - "$port" <<'PY'
import os, random, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rng = random.Random(46)
for i in range(20000):
    size = rng.choice((1, 7, 20, 64, 600, 1200, 1500))
    data = bytearray(rng.getrandbits(8) for _ in range(size)) if size < 64 else bytearray(os.urandom(size))
    if i % 4 == 0 and size >= 1200:
        data[0] = 0xC0 | (data[0] & 0x0F)   # a long header Initial of version 1
        data[1:5] = b"\x00\x00\x00\x01"
    s.sendto(bytes(data), ("127.0.0.1", int(sys.argv[1])))
PY
# The host reads its one socket in order: a call served after them
# comes after every datagram it took.
bootstrap
quic --quic-token "$token" --timeout "$((wait_deadline * 1000))" call host.describe >"$work/out" 2>&1 || fail "not served after random datagrams: $(cat "$work/out")"
fds_after=$(ls /proc/"$pid"/fd | wc -l)
[ "$fds_after" = "$fds_before" ] || fail "descriptors before $fds_before, after $fds_after"

# ---- certificate files: kept while both exist, both remade without the key

stop_process "$pid"
before=$(sha256sum <"$cert")
"$host" --ensure-daemon --quic-port 0 >/dev/null 2>&1 || fail "second start"
[ "$(sha256sum <"$cert")" = "$before" ] || fail "the certificate was remade though both files existed"
stop_process "$(daemon_pid)"
rm -f "$key"
"$host" --ensure-daemon --quic-port 0 >/dev/null 2>&1 || fail "third start"
[ "$(sha256sum <"$cert")" != "$before" ] || fail "the certificate was kept without its key"
[ -f "$key" ] || fail "no key remade"
stop_process "$(daemon_pid)"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || fail "start without QUIC"
sock=$(basename "$(ls "$TALVENRIK_HOME"/host-*.sock)")
out=$("$host" --quic-bootstrap --socket "$sock" 2>&1)
[ "$out" = "talvenrik-host: quic bootstrap failed: QUIC is not enabled on this daemon" ] || fail "bootstrap with QUIC off: $out"

if [ "$failures" -ne 0 ]; then
  echo "quic from outside: $failures failure(s)"
  [ -f "$TALVENRIK_HOME"/host-*.log ] && tail -n 40 "$TALVENRIK_HOME"/host-*.log
  exit 1
fi
echo "quic from outside: all checks passed"
