#!/bin/bash
# What a program on the person's machine sees of the host from outside:
# a pane that printed ESC X still shows what follows; file.read tells
# nothing of what exists outside the pane's directory; an id the reply
# could not give back exactly is refused; a CIELab colour comes back as the
# X colour system shows it; the daemon's log is moved aside past its size;
# and a full client table turns a new client away with a Farewell that
# says why, keeping its last slots for the person's app. Every result it saw matches the result schema of the host's
# own catalogue.
#
# usage: calls_from_outside.sh HOST_EXECUTABLE HOST_CLIENT CATALOGUE_DUMP
set -u

host=$(realpath "$1")
client=$(realpath "$2")
catalogue=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/outside_common.sh"
private_home calls

holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

expect() {
  grep -qE -- "$2" "$work/out" || fail "$1: no line matches $2"
}

# run: one script connection as the person's app; standard input holds its
# lines. The log keeps the calls ("> CALL") and what came back.
run() {
  local lines
  lines=$(cat)
  echo "--- script" >>"$work/log"
  printf '%s\n' "$lines" | sed -n 's/^{/> {/p' >>"$work/log"
  printf '%s\n' "$lines" | "$client" --via-attach "$host" --timeout 20000 script --target workspace >"$work/out" 2>"$work/err"
  cat "$work/out" >>"$work/log"
}

# A log already past its size when the daemon starts is moved aside at once.
name=$(basename "$("$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1; ls "$TALVENRIK_HOME"/host-*.sock)" .sock)
stop_process "$(daemon_pid)"
head -c $((16 << 20)) /dev/zero | tr '\0' 'x' >"$TALVENRIK_HOME/$name.log"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
log=$TALVENRIK_HOME/$name.log

mkdir -p "$work/pane/sub" "$work/outside"
echo inside >"$work/pane/notes.txt"
echo secret >"$work/outside/secret"
cd "$work/pane" || exit 1
stay=$((wait_deadline * 1000))
run <<EOF
@until-line $stay pane-bound 1
@text 1 cd $work/pane; printf 'a\\\\033Xbinary junk'; echo; printf '\\\\030'; echo after-sos-\$((6*7)); sh $work/parsed.sh $work/sos\\n
@until $stay $work/sos
{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1,"source":"screen"}}
{"jsonrpc":"2.0","id":2,"method":"file.read","params":{"pane":1,"path":"notes.txt"}}
{"jsonrpc":"2.0","id":3,"method":"file.read","params":{"pane":1,"path":"$work/outside/secret"}}
{"jsonrpc":"2.0","id":4,"method":"file.read","params":{"pane":1,"path":"$work/outside/missing"}}
{"jsonrpc":"2.0","id":5,"method":"file.read","params":{"pane":1,"path":"/no/such/place"}}
{"jsonrpc":"2.0","id":6,"method":"file.read","params":{"pane":1,"path":"sub/missing"}}
{"jsonrpc":"2.0","id":18446744073709551616,"method":"host.describe"}
{"jsonrpc":"2.0","id":9007199254740991,"method":"host.describe"}
{"jsonrpc":"2.0","id":"18446744073709551616","method":"host.describe"}
@text 1 stty raw -echo; printf '\\\\033]4;0;CIELab:1/1/1\\\\007\\\\033]4;0;?\\\\007'; dd bs=1 count=25 2>/dev/null | tr '\\\\033\\\\007' 'EB'; stty sane; echo; sh $work/parsed.sh $work/cielab\\n
@until $stay $work/cielab
{"jsonrpc":"2.0","id":7,"method":"pane.capture","params":{"pane":1,"source":"screen"}}
EOF
expect sos '"id":1,.*after-sos-42\\n'
expect read-inside '"id":2,"result":\{"pane":1,"path":"notes.txt","status":"ok","bytes":7,"data":"aW5zaWRlCg=="\}'
for id in 3 4 5; do
  expect "read-outside-$id" "\"id\":$id,\"result\":\\{[^}]*\"status\":\"outside-confinement\",\"bytes\":0,"
done
expect read-missing-inside '"id":6,"result":\{[^}]*"status":"not-found"'
expect big-id '"id":null,"error":\{"code":-32600,"message":"a numeric id must be a whole number between -9007199254740991 and 9007199254740991; send any other id as a string"'
expect largest-id '"id":9007199254740991,"result":\{"wireVersion"'
expect text-id '"id":"18446744073709551616","result":\{"wireVersion"'
expect cielab '"id":7,.*E\]4;0;rgb:6c6c/6767/6767'
python3 "$here/check_reply_schemas.py" "$catalogue" "$work/log" || fail "replies do not match their result schemas"

# Past its size the log was moved aside whole, and a new one goes on.
[ "$(stat -c %s "$log.1" 2>/dev/null)" -ge $((16 << 20)) ] || fail "the full log was not moved aside"
[ "$(stat -c %s "$log")" -lt 65536 ] || fail "the log was not started again"
grep -q '^talvenrik-host: file.read client=' "$log" || fail "the new log holds no file.read line"

# Sixty-four greeted connections of another program that say nothing: sixty
# fill the client table up to the slots kept for the person's app, and the
# other four are told why they are refused.
"$client" greet-bytes --target control >"$work/greet"
python3 - "$(ls "$TALVENRIK_HOME"/host-*.sock)" "$work/greet" "$work/held" <<'PY' &
import os, select, socket, struct, sys, time
path, greet, ready = sys.argv[1], open(sys.argv[2], 'rb').read(), sys.argv[3]
held, got = [], []
for _ in range(64):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(greet)
    s.setblocking(False)
    held.append(s)
    got.append(b'')

def varint(data, at):
    value = shift = 0
    while at < len(data):
        byte = data[at]
        at += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if not byte & 0x80:
            return value, at
    return None, at

def answer(i):
    # Answers each Probe (kind 5) with its Echo (kind 6), as a client that
    # reads must: the host drops a connection that answers none of them.
    data, at = got[i], answered[i]
    while True:
        if at >= len(data):
            break
        reference, after = varint(data, at + 1)
        length, start = varint(data, after) if reference is not None else (None, after)
        if length is None or start + length > len(data):
            break
        if data[at] == 5 and length == 8:
            try:
                held[i].sendall(bytes([6, 0, 12]) + data[start:start + 8] + struct.pack('<I', 0))
            except OSError:
                pass
        at = start + length
    answered[i] = at

answered = [0] * 64
open_ones = set(range(64))

def take(i):
    try:
        chunk = held[i].recv(65536)
    except BlockingIOError:
        return
    except OSError:
        chunk = b''
    if not chunk:
        open_ones.discard(i)
        return
    got[i] += chunk
    answer(i)

told = []
end = time.time() + 60
while time.time() < end:
    readable, _, _ = select.select([held[i] for i in open_ones], [], [], 0.5)
    for s in readable:
        take(held.index(s))
    told = [i + 1 for i, g in enumerate(got) if b"the rest are kept for the person's app" in g]
    if len(told) == 4:
        break
with open(ready + '.tmp', 'w') as f:
    f.write(' '.join(map(str, told)) + '\n')
os.rename(ready + '.tmp', ready)
# Holds the connections, answering the host's probes, until the test ends it.
while open_ones:
    readable, _, _ = select.select([held[i] for i in open_ones], [], [])
    for s in readable:
        take(held.index(s))
import signal
signal.pause()
PY
holder=$!
wait_for_file "$work/held"
[ "$(cat "$work/held" 2>/dev/null)" = "61 62 63 64" ] ||
  fail "the connections past sixty were not the ones refused for the person's app: $(cat "$work/held" 2>/dev/null)"
grep -qE '^daemon: refused a connection — no room for another client \(60 of 64 clients, [0-9]+ greeted; 1 refused since the last line\)$' \
  "$log" || fail "no log line of the refusal"

# The person's app gets in beside them, up to the whole table; past it, it is
# told why it is refused as well.
"$client" --via-attach "$host" --timeout 20000 call host.describe >"$work/out" 2>&1 ||
  fail "the person's app was refused beside sixty others: $(cat "$work/out")"
expect app-beside-others '"result":\{"wireVersion"'
apps=()
for i in 1 2 3 4; do
  printf '@until %s %s\n' "$stay" "$work/apps-done" |
    "$client" --via-attach "$host" --timeout "$stay" script --target control >"$work/app$i" 2>&1 &
  apps+=($!)
done
for i in 1 2 3 4; do
  wait_for "app connection $i to be welcomed" line_in "$work/app$i" '^welcome' || cat "$work/app$i"
done
"$client" --via-attach "$host" --timeout 20000 call host.describe >"$work/out" 2>&1
status=$?
[ "$status" = 1 ] || fail "a client refused for room ended with $status"
expect no-room '^farewell code=0 reason=The host has no room for another client: 64 connections are open. Close one, then connect again.$'
: >"$work/apps-done"
kill "${apps[@]}" "$holder" 2>/dev/null
wait "${apps[@]}" "$holder" 2>/dev/null
holder=
# The table empties as the connections end.
described() { "$client" --via-attach "$host" --timeout 20000 call host.describe >"$work/out" 2>&1; }
wait_for "a client served once the table emptied" described
expect room-again '"result":\{"wireVersion"'

if [ "$failures" -ne 0 ]; then
  echo "=== what the scripts saw"
  cat "$work/log"
  echo "=== daemon log"
  tail -n 40 "$log" 2>/dev/null
  exit 1
fi
echo "calls from outside: all checks passed"
