#!/bin/bash
# A program that asks without end and reads no answer holds up nobody else:
# in Tektronix mode it writes ESC ENQ (the beam report) over and over, as a
# second one asks for the cursor (DSR 6) over and over; while each floods,
# another client is answered host.describe within seconds, and SIGTERM
# stops the host. So does a program whose output costs much per byte. In
# each the program's descriptor is always ready, so the loop never sleeps
# in its wait, where alone a held stop signal used to be let in.
#
# usage: reply_flood_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home reply-flood
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))
# How long another client may wait for its answer during a flood. A host
# at rest answers at once; one that writes the answers it cannot write
# again and again took half a minute.
answered_within=10000

# describe WHAT: host.describe is answered within the bound.
describe() {
  echo '{"jsonrpc":"2.0","id":7,"method":"host.describe"}' |
    "$client" --socket "$host_socket" --timeout "$answered_within" script --target control >"$work/describe" 2>&1
  grep -q '"id":7,"result":{"wireVersion"' "$work/describe" ||
    fail "during the $1 flood host.describe was not answered within $answered_within ms: $(tail -3 "$work/describe")"
}

# cpu_ticks: the host's user and system time so far, in clock ticks.
cpu_ticks() {
  local stat fields
  { IFS= read -r stat <"/proc/$host_pid/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  read -ra fields <<<"$stat"
  echo $((fields[11] + fields[12]))
}
# busy_since TICKS: the host has spent a second of processor time since.
busy_since() { [ $(($(cpu_ticks) - $1)) -ge "$(getconf CLK_TCK)" ]; }

# The flooders: each notes that it has begun and then writes its question
# without end, never reading the answers.
printf '%s\n' 'stty raw -echo' 'printf "\033[?38h"' ": >$work/flooding-tek" \
  "yes \"\$(printf '\\033\\005')\" | tr -d '\\n'" >"$work/tek.sh"
printf '%s\n' 'stty raw -echo' ": >$work/flooding-dsr" \
  "yes \"\$(printf '\\033[6n')\" | tr -d '\\n'" >"$work/dsr.sh"
# Not a question but output that costs much per byte: a screen of 1000
# rows by 200 columns with left and right margins 4 columns apart, where
# every fourth character wraps and scrolls the whole region.
printf '%s\n' 'stty raw -echo' "printf '\\033[8;1000;200t\\033[?69h\\033[1;4s\\033[1000;1H'" \
  ": >$work/flooding-margins" "yes abcdefgh | tr -d '\\n'" >"$work/margins.sh"

for flood in tek dsr margins; do
  start_host "the host for the $flood flood"
  ticks=$(cpu_ticks)
  printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 exec bash $work/$flood.sh\\r" \
    "@until $stay $work/flooding-$flood" "@bye" |
    "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
      >"$work/app-$flood" 2>&1 ||
    fail "the $flood flooder did not start: $(tail -3 "$work/app-$flood")"
  wait_for "the host to be busy with the $flood flood" busy_since "$ticks"
  describe "$flood"
  describe "$flood"
  kill -TERM "$host_pid"
  wait_for_exit "$host_pid" "the host to stop on SIGTERM during the $flood flood"
  say "the $flood flood: $(tail -2 "$host_log" | tr '\n' '|')"
  rm -f "$host_pidfile"
done

end_test reply_flood_from_outside
