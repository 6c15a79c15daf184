#!/bin/bash
# An app that attaches through `--attach` to a pane whose program prints
# without pause, types, presses Ctrl-C and ends at once (it closes its
# side; no goodbye) has its last input reach the program, every time: the
# relay and the host read what it sent before it went, though the host is
# still sending it the pane's output when it goes, and what the program
# could not take yet goes on to it after the app has gone.
#
# The program keeps printing across the runs and reads its input slowly (a
# few KiB a tick), so that the 100,000 bytes each app types outrun the
# pseudo-terminal and part of them waits in the host when the app leaves.
# Its terminal passes bytes as they come (no line editing, no echo) and
# keeps typed-ahead input on an interrupt (noflsh), so that both the text
# and the signal must arrive: it writes every byte it reads, and a mark for
# each SIGINT, to a file. The runs go on until RUNS (50) have run or
# SECONDS_BUDGET (60 s) has passed, whichever comes first; at least one
# runs, and the count is said.
#
# usage: relay_last_input_from_outside.sh HOST_EXECUTABLE HOST_CLIENT [RUNS [SECONDS_BUDGET]]
set -u

program=$1
client=$2
runs=${3:-50}
budget=${4:-60}
. "$(dirname "$0")/outside_common.sh"
private_home relay-last-input
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

start_host "the daemon"

cat >"$work/reader.py" <<'EOF'
import os, select, signal, sys, termios

record = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
signal.signal(signal.SIGINT, lambda *_: os.write(record, b"<INT>"))
modes = termios.tcgetattr(0)
modes[3] = (modes[3] & ~(termios.ICANON | termios.ECHO)) | termios.ISIG | termios.NOFLSH
modes[6][termios.VMIN] = 1
modes[6][termios.VTIME] = 0
termios.tcsetattr(0, termios.TCSANOW, modes)
open(sys.argv[2], "w").close()
line = 0
while True:
    ready, _, _ = select.select([0], [], [], 0.005)
    if ready:
        data = os.read(0, 4096)
        if not data:
            break
        os.write(record, data)
    line += 1
    os.write(1, b"printing %d\r\n" % line)
EOF

host_script setup --target workspace --workspace-name relay <<EOF
@until-line $stay pane-bound 1
@text 1 exec python3 $work/reader.py $work/read $work/reading\r
@until $stay $work/reading
@bye
EOF
[ $? -eq 0 ] || { echo "FAIL: the printing program did not start: $(tail -3 "$work/setup")"; exit 1; }

# What each app types: 100,000 bytes in frames of 16 KiB, the last ending
# in the run's own word.
burst=100000
frame=$(head -c 16384 /dev/zero | tr '\0' x)
# Each run adds its burst and the mark of its interrupt to the file.
per_run=$((burst + 5))

interrupts() { grep -o '<INT>' "$work/read" | wc -l; }
# recorded_at_least N: the program has recorded N bytes or more.
recorded_at_least() { [ "$(stat -c %s "$work/read" 2>/dev/null || echo 0)" -ge "$1" ]; }

done_runs=0
until_time=$((SECONDS + budget))
for ((run = 1; run <= runs; run++)); do
  word="typed-$run."
  last=$(head -c $((burst - 6 * 16384 - ${#word})) /dev/zero | tr '\0' x)$word
  # The app sees the pane printing, types, interrupts, and its script ends:
  # host-client closes its side of the relay at once.
  {
    echo "@until-line $stay pane-bound 1"
    echo "@until-screen $stay 1 printing"
    for _ in 1 2 3 4 5 6; do echo "@text 1 $frame"; done
    echo "@text 1 $last"
    echo "@text 1 \\x03"
  } | host_script "app-$run" --target workspace --workspace-name relay ||
    fail "run $run: the app did not end well: $(tail -3 "$work/app-$run")"
  wait_for "run $run: the program to read all that was typed" recorded_at_least $((run * per_run)) || break
  line_in "$work/read" "typed-$run\\." || fail "run $run: the program did not read the last word typed"
  [ "$(interrupts)" -eq "$run" ] || fail "run $run: the program was interrupted $(interrupts) times"
  done_runs=$run
  [ "$failures" -eq 0 ] || break
  [ "$SECONDS" -lt "$until_time" ] || break
done
size=$(stat -c %s "$work/read")
[ "$size" -eq $((done_runs * per_run)) ] ||
  fail "the program read $size bytes in $done_runs runs, not $((done_runs * per_run))"
[ "$failures" -eq 0 ] ||
  say "the program read $(interrupts) interrupts and the words: $(grep -o 'typed-[0-9]*\.' "$work/read" | tr '\n' ' ')"

echo "$done_runs runs delivered their last input"
end_test relay_last_input_from_outside
