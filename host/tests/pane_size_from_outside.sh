#!/bin/bash
# The program in a pane sees the pixel size the app reported for the pane:
# the size of the pane's area, or, while the program turned on the mode that
# prefers the owner's own text area (7402), the second size the app gave.
#
# usage: pane_size_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home pane-size

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# Prints the window size the pane's terminal holds.
cat >"$work/winsize.py" <<'EOS'
import fcntl, struct, sys, termios
rows, columns, width, height = struct.unpack("4H", fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8)))
print("size-%dx%d-px-%dx%d" % (rows, columns, width, height))
EOS

# Each report changes the rows, so that the pane takes the new size; the
# program is run once the replica shows it.
stay=$((wait_deadline * 1000))
"$client" --via-attach "$host" --timeout 30000 script --target workspace >"$work/out" 2>"$work/err" <<EOS
@until-line $stay pane-bound 1
@text 1 PS1=; echo step-\$((1))\r
@until-screen $stay 1 step-1
@viewport 1 30 100 800 600 1000 700
@until-screen $stay 1 "rows":30,"columns":100
@text 1 python3 $work/winsize.py\r
@until-screen $stay 1 size-30x100-px-
@text 1 printf '\\\\033[?7402h'; echo step-\$((2))\r
@until-screen $stay 1 step-2
@viewport 1 31 100 800 620 1000 720
@until-screen $stay 1 "rows":31,"columns":100
@text 1 python3 $work/winsize.py\r
@until-screen $stay 1 size-31x100-px-
@viewport 1 32 100 800 640 1000 0
@until-screen $stay 1 "rows":32,"columns":100
@text 1 python3 $work/winsize.py\r
@until-screen $stay 1 size-32x100-px-
@screen 1
@bye
EOS
status=$?
[ "$status" -eq 0 ] || fail "the script ended with status $status: $(head -c 2000 "$work/err")"

# expect SIZE PIXELS WHY: the screen shows the program's line for that size.
expect() {
  grep -q -- "size-$1-px-$2" "$work/out" || fail "$3: no size-$1-px-$2 in $(grep -o 'size-[0-9x]*-px-[0-9x]*' "$work/out" | tr '\n' ' ')"
}
expect 30x100 800x600 "the area's pixel size while the mode is off"
expect 31x100 1000x720 "the second pixel size while the mode is on"
expect 32x100 800x640 "the area's size when the second size is half given"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
