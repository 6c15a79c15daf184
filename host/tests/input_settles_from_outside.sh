#!/bin/bash
# Typing into a program that prints nothing back (echo off, its input read
# and dropped) still settles: the app's receipt for the pane reports the
# typed input as settled though the pane shows nothing new.
#
# usage: input_settles_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home settles
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

start_host "the daemon"

# The app numbers what it types from 1: the command line is 1, the two
# lines typed into the quiet program 2 and 3.
"$client" --via-attach "$program" --timeout 20000 script --target workspace >"$work/app" 2>&1 <<END
@until-line $stay pane-bound 1
@text 1 stty -echo; : >$work/quiet; exec cat >/dev/null\r
@until $stay $work/quiet
@text 1 typed into the quiet program\r
@until-line $stay receipt 1 taken=2 settled=2
@text 1 and more\r
@until-line $stay receipt 1 taken=3 settled=3
@bye
END
status=$?
say "the app ($status)"
cat "$work/app" >>"$work/log"
[ "$status" -eq 0 ] || fail "the app's input did not settle (status $status): $(tail -3 "$work/app")"

end_test input_settles_from_outside
