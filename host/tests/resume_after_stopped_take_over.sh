#!/bin/bash
# An app that stays attached while a take-over is first refused, because its
# pane stopped inside a control string, and then goes through, once the
# pane's program ended that string with CAN or SUB, comes back to the newer
# host with its record (no screen kept) and is sent its pane whole: the
# pane is answered "afresh" and its checkpoint comes. Seen from outside with
# the real executables, round after round, over the kinds of string and the
# two controls that cut one short.
#
# usage: resume_after_stopped_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-stopped

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))

. "$here/resume_common.sh"

# app_let_go: the app ended, or the newer build gave up.
app_let_go() { has_ended "$app" || has_ended "$successor"; }
# hop_ended: the older host ended, or the newer build gave up.
hop_ended() { has_ended "$older" || has_ended "$successor"; }

start_host "the first host"
named_workspace stopped
shell=$(cat "$work/pids/shell")

# Each entry: a name, the start of a string the program leaves open (C
# escapes as printf takes them) and the control that later cuts it short.
kinds=(
  "dcs-can|\\\\033Pq#0;2;0;0;0#0~~|\\\\030"
  "osc-can|\\\\033]2;a title|\\\\030"
  "apc-can|\\\\033_Ga=T,q=2;|\\\\030"
  "sos-can|\\\\033Xsome text|\\\\030"
  "pm-can|\\\\033^some text|\\\\030"
  "dcs-sub|\\\\033P1\$r|\\\\032"
  "osc-sub|\\\\033]0;a title|\\\\032"
  "apc-sub|\\\\033_some text|\\\\032"
)
# Two rounds of each: one miss in several runs is what this guards against.
rounds=$((2 * ${#kinds[@]}))
taken_after_refusal=0
for ((round = 1; round <= rounds; round++)); do
  IFS='|' read -r kind start ender <<<"${kinds[$(((round - 1) % ${#kinds[@]}))]}"
  name="$round ($kind)"
  go=$work/go-$round
  mkfifo "$go"
  # The app attaches, has its pane's program leave a string open and wait
  # for the word to end it, and stays until the host lets it go.
  app_script=(--target workspace --workspace-name stopped)
  app "app-$round" --save-welcome "$work/welcome-$round" <<EOF &
@until-line $stay pane-bound 1
@text 1 printf 'x$start'; : >$work/open-$round; read word <$go; printf '${ender}after-%s\\\\n' $round; : >$work/ended-$round\n
@until $stay $work/never
EOF
  app=$!
  started+=("$app")
  wait_for "round $name: the string to be left open" file_exists "$work/open-$round" || break
  [ -n "${pane:-}" ] || pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/app-$round")
  [ -n "$pane" ] || { fail "round $name: the app was bound to no pane: $(head -5 "$work/app-$round")"; break; }

  # The first try is refused; the program ends the string while the newer
  # build waits to ask again, and the second try takes the host over. The
  # app, let go, comes back at once to the socket it knew, with the record
  # of its Welcome, keeping no screen.
  older=$host_pid
  upgrade "$work/take-$round.err"
  wait_for "round $name: the first try to be refused" line_in "$work/take-$round.err" 'asking again in' || break
  echo go >"$go"
  wait_for "round $name: the app to be let go" app_let_go || break
  if has_ended "$app"; then
    wait "$app"
    grep -q "^farewell " "$work/app-$round" ||
      fail "round $name: the app was not said farewell: $(tail -3 "$work/app-$round")"
    blob_of "$work/welcome-$round" - "$pane" || break
    app_script=()
    app "back-$round" --resume-blob "$work/blob" <<EOF
@until-line $stay pane-bound 1
@until-screen $stay 1 after-$round
@stats 1
@bye
EOF
    status=$?
    grep -qx "resumed-pane $pane afresh" "$work/back-$round" ||
      fail "round $name: the pane was not answered afresh: $(grep '^resumed-pane' "$work/back-$round")"
    [ "$status" = 0 ] ||
      fail "round $name: the pane did not show what came after the string ($status): $(tail -3 "$work/back-$round")"
    [ "$(stat_of "back-$round" checkpoints)" = 1 ] ||
      fail "round $name: not one checkpoint came: $(grep '^stats' "$work/back-$round")"
    [ "$(stat_of "back-$round" mismatches)" = 0 ] ||
      fail "round $name: the app's copy of the pane went wrong: $(grep '^stats' "$work/back-$round")"
  fi
  wait_for "round $name: the take-over to end" hop_ended || break
  if ! has_ended "$older"; then
    # The word came too late: the newer build gave up, and the app was
    # never let go. A plain take-over readies the next round.
    say "round $name: the newer build gave up: $(tr '\n' '|' <"$work/take-$round.err")"
    wait_for "round $name: the string to end" file_exists "$work/ended-$round" || break
    take_over_hop "$round" || break
  else
    taken_after_refusal=$((taken_after_refusal + 1))
    wait_for "round $name: the newer host to serve" serving_host "$older" || break
  fi
  alive "$shell" || { fail "round $name: the pane's shell ended"; break; }
done
say "$taken_after_refusal of $rounds take-overs went through after a refused first try"
[ "$taken_after_refusal" -gt 0 ] || fail "no take-over went through after a refused first try"

end_test "resume after a stopped take-over"
