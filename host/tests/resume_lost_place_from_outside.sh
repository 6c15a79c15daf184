#!/bin/bash
# A pane keeps 64 places for the apps reading it; an app lost without a
# goodbye keeps its place until a newer app needs one, and then the app
# lost longest ago gives its place up. Of 70 apps lost on one workspace the
# oldest, coming back with its record (and the screen it kept), is
# answered afresh, gets the pane whole and what the pane prints after,
# before and after an upgrade of the host; the host's log says it lost its
# place. The newest app lost before the upgrade keeps its place through it
# while 8 more are lost after it: it comes back resumed.
#
# usage: resume_lost_place_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-lost-place

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

. "$here/resume_common.sh"
# The app works in workspace "w".
app_script=(--target workspace --workspace-name w)

# lost NAME [keep]: an app bound to pane 1 of workspace "w", lost without a
# goodbye; its Welcome in $work/welcome-NAME and, with "keep", what it
# shows of the pane in $dir/kept-NAME.
lost() {
  local keep=()
  [ "${2:-}" = keep ] && keep=("@acks off" "@keep 1 $dir/kept-$1")
  printf '%s\n' "@until-line $stay pane-bound 1" "${keep[@]}" |
    app "lost-$1" --save-welcome "$work/welcome-$1"
}

# lost_many FIRST LAST: apps FIRST to LAST lost, eight at a time.
lost_many() {
  local i jobs=()
  for ((i = $1; i <= $2; i++)); do
    lost "$i" &
    jobs+=($!)
    if [ "${#jobs[@]}" = 8 ] || [ "$i" = "$2" ]; then
      wait "${jobs[@]}"
      jobs=()
    fi
  done
  for ((i = $1; i <= $2; i++)); do
    line_in "$work/lost-$i" '^pane-bound 1 ' || fail "lost app $i was not bound: $(tail -3 "$work/lost-$i")"
  done
}

# comeback NAME HOW [KEPT]: app NAME comes back with its record (and the
# screen it kept when KEPT is given), is answered HOW (afresh: the pane
# whole, one checkpoint; resumed: none), and sees its pane print.
comeback() {
  local name=$1 how=$2 kept=${3:--}
  blob_of "$work/welcome-$name" "$kept" "$pane" || return 1
  app "back-$name" --resume-blob "$work/blob" <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$((6 * 7))-back-$name\n
@until-screen $stay 1 42-back-$name
@stats 1
EOF
  local status=$? out=$work/back-$name
  grep -q "^welcome .*admitted=yes" "$out" || fail "app $name: the comeback was not welcomed: $(head -3 "$out")"
  grep -qx "resumed-pane $pane $how" "$out" ||
    fail "app $name: the pane was not answered $how: $(grep '^resumed-pane' "$out")"
  [ "$status" = 0 ] || fail "app $name: the pane's output did not reach the comeback ($status): $(tail -3 "$out")"
  local checkpoints=0
  [ "$how" = afresh ] && checkpoints=1
  [ "$(stat_of "back-$name" checkpoints)" = "$checkpoints" ] ||
    fail "app $name ($how): not $checkpoints checkpoint(s): $(grep '^stats' "$out")"
  [ "$(stat_of "back-$name" mismatches)" = 0 ] ||
    fail "app $name: the app's copy of the pane went wrong: $(grep '^stats' "$out")"
}

# told_lost LOG: the host's log says a comeback lost its place on the pane.
told_lost() {
  line_in "$1" "^daemon: client [0-9]+ comes back to pane .* without its place there \(a newer client took it, or it was away too long\): the pane goes to it whole$" ||
    fail "the host's log did not say that a comeback lost its place: $(tail -5 "$1")"
}

start_host "the first host"
lost 0 keep || fail "the first app ended badly: $(tail -3 "$work/lost-0")"
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/lost-0")
[ -n "$pane" ] && [ -s "$dir/kept-0" ] || { cat "$work/log"; echo "FAIL: the first app did not keep its pane"; exit 1; }
lost_many 1 68
lost 69 keep || fail "app 69 ended badly: $(tail -3 "$work/lost-69")"
say "70 apps lost (at ${SECONDS} s)"

comeback 0 afresh "$dir/kept-0"
told_lost "$host_log"

older_log=$host_log
take_over_hop 1 || { end_test "resume lost place from outside"; exit 1; }
lost_many 70 77
say "8 more apps lost after the upgrade (at ${SECONDS} s)"
comeback 69 resumed "$dir/kept-69"
comeback 1 afresh
told_lost "$host_log"

end_test "resume lost place from outside"
