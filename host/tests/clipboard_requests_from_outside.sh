#!/bin/bash
# A program's typed clipboard write (OSC 5522) seen from outside: sent in
# base64 pieces that do not end on whole groups, with an alias for its text,
# it reaches the person's app as one clipboard effect carrying the text under
# both names; the program is answered DONE with its id, and a type listing
# afterwards offers the alias, each answer ending as the program's command
# ended.
#
# usage: clipboard_requests_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home clipboard-requests
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

allow_host_escaping

# The program in the pane: the write, then the listing; what it was answered
# goes to OUT.answers.
cp "$(dirname "$0")/pane_answers.py" "$work/"
cat >"$work/writes.py" <<'PY'
import base64, os, sys
from pane_answers import b64, start, take
out = sys.argv[1]
start(float(sys.argv[2]))

plain = b64("text/plain")
data = b64("held by 5522")
commands = ["type=write:id=w1",
            "type=walias:mime=%s;%s" % (plain, b64("UTF8_STRING")),
            # Five characters: one waits for the next piece.
            "type=wdata:mime=%s;%s" % (plain, data[:5]),
            "type=wdata:mime=%s;%s" % (plain, data[5:]),
            "type=wdata"]
os.write(1, b"".join(b"\033]5522;" + c.encode() + b"\033\\" for c in commands))
written = take(rb"\033\]5522;type=write:status=([A-Z]+):id=w1\033\\")

os.write(1, b"\033]5522;type=read:id=l1;" + b64(".").encode() + b"\a")
opened = take(rb"\033\]5522;type=read:status=([A-Z]+):id=l1\a")
listed = take(rb"\033\]5522;type=read:status=DATA:mime=Lg==:id=l1;([A-Za-z0-9+/=]*)\a")
closed = take(rb"\033\]5522;type=read:status=([A-Z]+):id=l1\a")
if listed != "none":
    listed = base64.b64decode(listed).decode().replace(" ", ",")
with open(out + ".tmp", "w") as f:
    f.write("write %s listing %s %s %s\n" % (written, opened, listed, closed))
os.rename(out + ".tmp", out + ".answers")
PY

start_host "the daemon"

app_runs_clipboard_writes

answers=$(cat "$work/writes.answers" 2>/dev/null)
say "answers: $answers"
[ "$answers" = "write DONE listing OK text/plain,UTF8_STRING DONE" ] || fail "the program was answered: $answers"

python3 - "$work/app" <<'PY' || fail "the clipboard effect does not carry the text under both names"
import base64, json, sys
effects = [json.loads(l.split(" ", 2)[2]) for l in open(sys.argv[1]) if l.startswith("effect ")]
writes = [e for e in effects if e["type"] == 5]
if len(writes) != 1:
    print("not one clipboard effect: %s" % writes)
    sys.exit(1)
data = base64.b64decode(writes[0]["value"].get("data", ""))
ok = b"text/plain" in data and b"UTF8_STRING" in data and data.count(b"held by 5522") == 2
if not ok:
    print("the effect carries %r" % data)
sys.exit(0 if ok else 1)
PY

end_test clipboard_requests_from_outside
