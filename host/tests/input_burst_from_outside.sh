#!/bin/bash
# An app types a burst faster than the program reads it (100,000 bytes in
# frames of 16 KiB into `head -c 100000` on a raw terminal) and leaves at
# once: what the pseudo-terminal could not take at first goes to the
# program as soon as it takes more, without the app typing again, and the
# app's leaving loses none of it. A second app stays until the program has
# read it all: the burst is not held back waiting for more typing.
#
# usage: input_burst_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home input-burst
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

start_host "the daemon"

frame=$(head -c 16384 /dev/zero | tr '\0' x)
last=$(head -c $((100000 - 6 * 16384)) /dev/zero | tr '\0' x)

for way in stays leaves; do
  count=$work/count-$way
  {
    echo "@until-line $stay pane-bound 1"
    echo "@text 1 stty raw -echo; : >$work/raw-$way; head -c 100000 | wc -c >$count.part; mv $count.part $count\\r"
    echo "@until $stay $work/raw-$way"
    for _ in 1 2 3 4 5 6; do echo "@text 1 $frame"; done
    echo "@text 1 $last"
    [ "$way" = stays ] && echo "@until $stay $count"
    echo "@bye"
  } | "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
    >"$work/app-$way" 2>&1
  status=$?
  say "the app that $way ($status)"
  cat "$work/app-$way" >>"$work/log"
  [ "$status" -eq 0 ] || fail "the app that $way ended with $status: $(tail -3 "$work/app-$way")"
  if wait_for "the program to read the burst of the app that $way" file_exists "$count"; then
    [ "$(cat "$count")" = 100000 ] || fail "the program read $(cat "$count") bytes of the app that $way, not 100000"
  fi
done

end_test input_burst_from_outside
