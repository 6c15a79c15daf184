#!/bin/bash
# Typed clipboard writes (OSC 5522) that no app could take, seen from
# outside: more types than a write holds (9, 32, 33 or 3000), more entries
# than a clipboard effect carries, or more data once an alias repeats the
# text, are answered EIO and reach no app; data under an
# empty type is dropped while the named entry of the same write still goes
# out and is answered DONE.
#
# usage: clipboard_refusals_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home clipboard-refusals
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

allow_host_escaping

cp "$(dirname "$0")/pane_answers.py" "$work/"
cat >"$work/writes.py" <<'PY'
import os, sys
from pane_answers import b64, start, take
out = sys.argv[1]
start(float(sys.argv[2]))

plain = b64("text/plain")

def transfer(ident, aliases, entries):
    commands = ["type=write:id=" + ident]
    if aliases:
        commands.append("type=walias:mime=%s;%s" % (plain, b64(" ".join(aliases))))
    for mime, data in entries:
        # Pieces of whole groups, well below an OSC string's bound.
        for at in range(0, len(data), 30000):
            commands.append("type=wdata:mime=%s;%s" % (mime, b64(data[at:at + 30000])))
    commands.append("type=wdata")
    os.write(1, b"".join(b"\033]5522;" + c.encode() + b"\033\\" for c in commands))
    return take(rb"\033\]5522;type=write:status=([A-Z]+):id=" + ident.encode() + rb"\033\\")

# More types than a write holds, however many more: never DONE for a write
# the app would receive cut short.
answers = [transfer("types%d" % count, [], [(b64("t/%d" % i), b"x%d" % i) for i in range(count)])
           for count in (9, 32, 33, 3000)]
answers += [
    # The text and 32 aliases: 33 entries.
    transfer("many", ["a/%d" % i for i in range(32)], [(plain, b"refused for its names")]),
    # 700000 bytes of text twice over with its alias: past 1 MiB.
    transfer("big", ["UTF8_STRING"], [(plain, b"r" * 700000)]),
    # An empty type beside text/plain.
    transfer("kept", [], [("", b"nameless"), (plain, b"kept by 5522")]),
]
with open(out + ".tmp", "w") as f:
    f.write(" ".join(answers) + "\n")
os.rename(out + ".tmp", out + ".answers")
PY

start_host "the daemon"

app_runs_clipboard_writes

answers=$(cat "$work/writes.answers" 2>/dev/null)
say "answers: $answers"
[ "$answers" = "EIO EIO EIO EIO EIO EIO DONE" ] || fail "the program was answered: $answers"

# Effects leave in the order they were asked for: a refused write that had
# gone out anyway would stand before the one awaited.
python3 - "$work/app" <<'PY' || fail "the app did not receive only the named entry of the last write"
import base64, json, sys
effects = [json.loads(l.split(" ", 2)[2]) for l in open(sys.argv[1]) if l.startswith("effect ")]
writes = [e for e in effects if e["type"] == 5]
if len(writes) != 1:
    print("not one clipboard effect: %d" % len(writes))
    sys.exit(1)
data = base64.b64decode(writes[0]["value"].get("data", ""))
# One item: text/plain with the kept text, nothing of the nameless data.
ok = data[:1] == b"\x01" and b"text/plain" in data and b"kept by 5522" in data and b"nameless" not in data
if not ok:
    print("the effect carries %r" % data[:200])
sys.exit(0 if ok else 1)
PY

end_test clipboard_refusals_from_outside
