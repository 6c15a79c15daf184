#!/bin/bash
# A pane that printed far more than its scrollback keeps: once the program
# goes quiet the daemon re-encodes the older history compactly, so its
# resident size grows by a small part of what plain cells would take, and
# capture and search still read back exactly the text that was printed.
#
# usage: compaction_from_outside.sh HOST_EXECUTABLE HOST_CLIENT SANITIZED
# SANITIZED is 1 under the address sanitizer, whose allocator keeps freed
# memory in quarantine: there the resident size is not checked.
set -u

host=$1
client=$2
sanitized=${3:-0}
. "$(dirname "$0")/outside_common.sh"
private_home compaction
daemon=
trap 'stop_process "$daemon"; rm -rf "$work"' EXIT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
daemon=$(cat "$TALVENRIK_HOME"/host-*.pid 2>/dev/null | head -n 1)
[ -n "$daemon" ] || { echo "FAIL: no pid file"; exit 1; }

rss() { echo $(($(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status" 2>/dev/null || echo 0) * 1024)); }

# call FILE LINES...: one script connection through the host's own relay,
# as the person's app connects, its output in FILE. The first opens the
# workspace; the others come back to its session.
target=(--target workspace)
call() {
  local out=$1
  shift
  printf '%s\n' "$@" | "$client" --via-attach "$host" --timeout 60000 script "${target[@]}" >"$work/$out" 2>&1
}

# 30,000 numbered lines of 71 bytes: three times the 10,000 the scrollback keeps.
lines=30000
program="awk 'BEGIN { for (i = 1; i <= $lines; i++) printf \"line-%06d the quick brown fox jumps over the lazy dog 0123456789 abcdefg\\\\n\", i }'; echo finished-\$((6*7))"

stay=$((wait_deadline * 1000))
call start "@until-line $stay pane-bound 1"
grep -q '^pane-bound 1 ' "$work/start" || { echo "FAIL: no pane: $(cat "$work/start")"; exit 1; }
session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/start")
target=(--target session --session "$session")
before=$(rss)
# The shell notes that it started the program, so the typed line was taken.
call print "@text 1 : >$work/began; $program\\n" "@until $stay $work/began"

# Quiet once the marker is on the screen.
finished() {
  call screen '{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1,"source":"tail","lines":3}}'
  grep -q 'finished-42' "$work/screen"
}
wait_for "the program's output to end" finished || { echo "FAIL: the program's output never ended: $(cat "$work/screen")"; exit 1; }

if [ "$sanitized" != 1 ]; then
  # Once quiet the history is compacted: plain cells would take 10,000
  # lines × 80 cells × 32 bytes, about 25 MB.
  compact() { grown=$(($(rss) - before)); [ "$grown" -lt $((8 << 20)) ]; }
  wait_for "the history to be compacted" compact ||
    fail "the daemon grew by $grown bytes for 10,000 lines of history"
  echo "resident size grew by $grown bytes"
fi

# The oldest 2,000 rows kept and the last 3,000, as printed.
call rows '{"jsonrpc":"2.0","id":2,"method":"pane.capture","params":{"pane":1,"source":"rows","start":0,"end":1999}}' \
  '{"jsonrpc":"2.0","id":3,"method":"pane.capture","params":{"pane":1,"source":"tail","lines":3000}}' \
  '{"jsonrpc":"2.0","id":4,"method":"pane.search","params":{"pane":1,"pattern":"line-0205[0-9]{2} the"}}' \
  '{"jsonrpc":"2.0","id":5,"method":"pane.search","params":{"pane":1,"pattern":"line-000100 "}}'
python3 - "$work/rows" "$lines" <<'EOF' || failures=$((failures + 1))
import json, sys
path, total = sys.argv[1], int(sys.argv[2])
replies = {}
for line in open(path, encoding="utf-8"):
    if line.startswith("reply "):
        message = json.loads(line[len("reply "):])
        replies[message.get("id")] = message
def line(i):
    return "line-%06d the quick brown fox jumps over the lazy dog 0123456789 abcdefg" % i
bad = []
head = replies.get(2, {}).get("result", {}).get("text", "").split("\n")[:2000]
if len(head) != 2000 or not head[0].startswith("line-"):
    bad.append("the oldest rows are not the printed lines: %r" % head[:2])
else:
    first = int(head[0][5:11])
    want = [line(first + i) for i in range(2000)]
    if head != want:
        at = next(i for i in range(2000) if head[i] != want[i])
        bad.append("oldest row %d reads %r, not %r" % (at, head[at], want[at]))
tail = replies.get(3, {}).get("result", {}).get("text", "").split("\n")
printed = [row for row in tail if row.startswith("line-")]
if printed != [line(i) for i in range(total - len(printed) + 1, total + 1)] or len(printed) < 2900:
    bad.append("the last rows are not the printed lines (%d of them)" % len(printed))
found = replies.get(4, {}).get("result", {}).get("matches", [])
if len(found) != 100 or len({m["line"] for m in found}) != 100:
    bad.append("search found %d of the hundred lines 20500 to 20599" % len(found))
if replies.get(5, {}).get("result", {}).get("matches", None) != []:
    bad.append("search found a line that dropped out: %r" % replies.get(5))
for problem in bad:
    print("FAIL: " + problem)
sys.exit(1 if bad else 0)
EOF

kill -0 "$daemon" 2>/dev/null || fail "the daemon is gone"
[ "$failures" = 0 ] && echo "compaction from outside: all checks passed"
exit "$failures"
