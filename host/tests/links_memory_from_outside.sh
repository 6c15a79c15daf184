#!/bin/bash
# A pane whose program prints a new OSC 8 link for every cell, without end,
# while the person's app is attached and takes every frame: the host's memory
# stays level. Its resident size between 20 s and 60 s of such output grows
# by at most 8 MB, the links having flowed all that time, and the app's copy
# of the pane stays right.
#
# usage: links_memory_from_outside.sh HOST_EXECUTABLE HOST_CLIENT SANITIZED
set -u

host=$(realpath "$1")
client=$(realpath "$2")
sanitized=${3:-0}
. "$(dirname "$0")/outside_common.sh"
private_home links

end_with_test

# Freed memory sits in AddressSanitizer's quarantine before it can be used
# again, which would make the resident size of the sanitized host grow with
# any traffic at all: there memory is reused at once, as in the release build.
[ "$sanitized" = 1 ] && export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
pid=$(daemon_pid)

# The program: each cell a link of its own, about 2 KB of URI, each
# numbered; it notes how many it has printed.
cat >"$work/links.py" <<'PY'
import os, sys
pad = b"p" * 2000
out = sys.stdout.buffer
count = os.environ["LINKS_COUNT"]
i = 0
while True:
    for _ in range(64):
        out.write(b"\x1b]8;;http://x/%d/%s\x1b\\L\x1b]8;;\x1b\\" % (i, pad))
        i += 1
    out.flush()
    with open(count + ".next", "w") as f:
        f.write(str(i))
    os.replace(count + ".next", count)
PY

stay=$((wait_deadline * 1000 + 90000))
printf '%s\n' "@text 1 LINKS_COUNT=$work/count python3 $work/links.py\\n" "@until $stay $work/measured" '@bye' |
  "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/app.out" 2>"$work/app.err" &
app=$!
wait_for_file "$work/count" || exit 1

# rss_kib: the host's resident size in KiB.
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"; }
# at_second N: returns N seconds after the links began to flow; what is
# measured is the growth over a span of time, so here the wait is the time.
started=$SECONDS
at_second() { while [ $((SECONDS - started)) -lt "$1" ]; do sleep 0.5; done; }
at_second 20
first_rss=$(rss_kib)
first_count=$(cat "$work/count")
at_second 60
last_rss=$(rss_kib)
last_count=$(cat "$work/count")
: >"$work/measured"
echo "host resident size: ${first_rss} KiB at 20 s, ${last_rss} KiB at 60 s; links printed: ${first_count} then ${last_count}"

[ $((last_rss - first_rss)) -le 8192 ] || fail "the host grew by $((last_rss - first_rss)) KiB between 20 s and 60 s"
# Enough distinct links flowed in the window for growth to show: at the
# reported 0.65 MB a second, 1,000 of them alone are 2 MB.
[ $((last_count - first_count)) -ge 1000 ] || fail "only $((last_count - first_count)) links were printed in the window"
wait "$app" || fail "the app did not end well: $(tail -n 3 "$work/app.err")"
grep -q '^farewell' "$work/app.out" && fail "the app was sent away: $(grep '^farewell' "$work/app.out")"
# The table starting afresh costs the app checkpoints, never a wrong copy.
grep -q '^mirror-mismatch' "$work/app.out" && fail "the app's copy of the pane disagreed with the host's"

if [ "$failures" -ne 0 ]; then
  tail -n 20 "$TALVENRIK_HOME"/host-*.log 2>/dev/null
  echo "links memory from outside: $failures failure(s)"
  exit 1
fi
echo "links memory from outside: all checks passed"
