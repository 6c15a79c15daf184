#!/bin/bash
# A session started with the start option ends once nobody attends it, also
# while another client follows every session, seen from outside. An agent
# starts such a session, types into it and says goodbye; another token's
# connection, which attends no pane, calls host.sessions.subscribe before
# and after. The host runs with a preloaded library that moves its
# monotonic clock forward by what the file $work/shift says, 20 s at a
# time with a call between: 100 s after the goodbye the session still
# runs, and 125 s after it it has ended.
#
# usage: start_option_session_ends.sh HOST_EXECUTABLE HOST_CLIENT CLOCK_SHIFT_LIBRARY
set -u

host=$1
client=$2
shim=$3
. "$(dirname "$0")/outside_common.sh"
private_home start-option
end_with_test
stay=$((wait_deadline * 1000))

# A host built with AddressSanitizer wants its runtime first of all the
# libraries, the preloaded ones too.
asan=$(ldd "$host" | sed -n 's/^[[:space:]]*libasan[^ ]* => \([^ ]*\) .*/\1/p' | head -n 1)
preload=${asan:+$asan:}$shim

# shift_clock SECONDS: the host's clock runs SECONDS ahead from now on (the
# digits are rewritten in place: the library keeps the file open).
shift_clock() { printf '%08d\n' "$1" | dd of="$work/shift" conv=notrunc status=none; }
shift_clock 0
# since_goodbye SECONDS: the host's clock reads SECONDS after the goodbye, give
# or take the second the test took to see the agent end: the time that
# really passed since (counted whole, at most) is taken off the shift.
shifted=0
since_goodbye() {
  local passed=$((($(date +%s%N) - goodbye + 999999999) / 1000000000))
  [ $(($1 - passed)) -gt "$shifted" ] && shifted=$(($1 - passed))
  shift_clock "$shifted"
}

agent_token=$("$host" token issue --scope observe,drive,new 2>/dev/null | grep -oE '[0-9a-f]{64}' | head -n 1)
poller_token=$("$host" token issue --scope observe,control 2>/dev/null | grep -oE '[0-9a-f]{64}' | head -n 1)
[ -n "$agent_token" ] && [ -n "$poller_token" ] || { echo "FAIL: no tokens"; exit 1; }

# Started as the daemon itself: a detached start would run the program anew,
# without the library. The library takes itself out of the environment of
# the program it is loaded into, so env hands it to the host, not to setsid.
setsid env CLOCK_SHIFT_FILE="$work/shift" LD_PRELOAD="$preload" "$host" --daemon --quic-port -1 >/dev/null \
  2>"$work/host.log" &
wait_for "the host to serve" serving_host || { cat "$work/host.log"; exit 1; }
host_log=$work/host.log

# The agent's session: its shell notes its pid; the agent says goodbye when
# told.
"$client" --socket "$host_socket" --timeout 30000 script --token "$agent_token" --target session --start-option \
  >"$work/agent" 2>&1 <<EOF &
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/shell.part; mv $work/shell.part $work/shell\n
@until $stay $work/shell
@until $stay $work/bye
@bye
EOF
agent=$!
wait_for_file "$work/shell" || { cat "$work/agent"; exit 1; }
shell=$(cat "$work/shell")

# The poller, another token's connection that attends no pane, follows
# every session, the agent's among them: a call of its own each round, as
# a program that polls the host makes them.
# poll ROUND: one call of the poller, answered.
poll() {
  "$client" --socket "$host_socket" --timeout 20000 call host.sessions.subscribe '{}' --token "$poller_token" \
    >"$work/poll-$1" 2>&1 || fail "the poller's call $1 was not answered: $(cat "$work/poll-$1")"
  say "poll $1: $(tr '\n' '|' <"$work/poll-$1")"
}
poll 1
grep -q '"panes":[1-9]' "$work/poll-1" || fail "the poller follows no pane: $(cat "$work/poll-1")"

: >"$work/bye"
wait_for_exit "$agent" "the agent" || cat "$work/agent"
goodbye=$(date +%s%N)
say "the agent: $(tr '\n' '|' <"$work/agent")"
poll 2
alive "$shell" || fail "the session ended at once after the goodbye"

round=2
for seconds in 20 40 60 80 100; do
  since_goodbye "$seconds"
  round=$((round + 1))
  poll "$round"
done
alive "$shell" || fail "the session ended 100 s after the goodbye, before its 120 s"

# The poller's next call wakes the host; the session ends, and with its
# last session the host stops, so the call may go unanswered.
since_goodbye 125
"$client" --socket "$host_socket" --timeout 20000 call host.sessions.subscribe '{}' --token "$poller_token" \
  >"$work/poll-8" 2>&1
say "poll 8: $(tr '\n' '|' <"$work/poll-8")"
wait_for "the session to end 120 s after the goodbye, while the poller follows it" has_ended "$shell"

end_test "start-option session ends"
