#!/bin/bash
# A host whose person's app was lost many times still hands its sessions
# over: workspace "tabs" of 20 tabs, and an app bound to all of them killed
# (SIGKILL) 60 times, each time as soon as it was bound. The host keeps a
# place with the state of 20 panes for each lost app, more than a successor
# takes: a newer build takes the sessions over all the same (the older host
# leaves the longest waiting places behind and says so), serves the 20
# panes, and after more lost apps hands them on again.
#
# usage: upgrade_after_lost_apps.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-after-lost-apps

# The lost apps' pids are noted in $work/app-*.
install_program "$built" "$work/app-*"
stay=$((wait_deadline * 1000))
tabs=20

start_host "the first host"
{
  echo "@until-line $stay pane-bound 1"
  for ((tab = 2; tab <= tabs; tab++)); do
    echo "{\"jsonrpc\":\"2.0\",\"id\":$tab,\"method\":\"workspace.addTab\",\"params\":{\"window\":1}}"
    echo "@until-line $stay pane-bound $tab"
  done
} >"$work/tabs.script"
host_script arrange --target workspace --workspace-name tabs <"$work/tabs.script" ||
  { cat "$work/log"; echo "FAIL: the $tabs tabs were not made"; exit 1; }

# lose_apps COUNT: COUNT apps, one after the other, each bound to every pane
# of "tabs" and killed once it is.
lose_apps() {
  local i app out
  for ((i = 1; i <= $1; i++)); do
    out=$work/app.out
    "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
      --workspace-name tabs >"$out" 2>&1 <<EOF &
@until-line $stay pane-bound $tabs
@until $stay $work/never
EOF
    app=$!
    echo "$app" >"$work/app-$app"
    wait_for "lost app $i to be bound to $tabs panes" line_in "$out" "^pane-bound $tabs " || return 1
    kill -9 "$app"
    wait "$app" 2>/dev/null
    rm -f "$work/app-$app"
  done
}

lose_apps 60 || { end_test "upgrade after lost apps"; exit 1; }
say "60 apps lost (at ${SECONDS} s)"

# the_panes_serve HOP: the serving host binds an app to all 20 panes.
the_panes_serve() {
  host_script "served-$1" --target workspace --workspace-name tabs <<EOF || fail "hop $1: the $tabs panes are not served"
@until-line $stay pane-bound $tabs
EOF
}

for hop in 1 2; do
  older_log=$host_log
  take_over_hop "$hop" || break
  line_in "$work/take-$hop.err" "refused|kept its sessions" && fail "hop $hop: $(cat "$work/take-$hop.err")"
  line_in "$host_log" "^talvenrik-host: took $tabs sessions from process $older in [0-9]+ ms$" ||
    fail "hop $hop: the host did not take $tabs sessions: $(tail -5 "$host_log")"
  line_in "$older_log" "^talvenrik-host: handover to process [0-9]+: [0-9]+ lost clients' places left behind, the longest waiting first" ||
    fail "hop $hop: the older host did not say what it left behind: $(tail -5 "$older_log")"
  the_panes_serve "$hop"
  # More lost apps on the host that took over: its table is full again.
  [ "$hop" -eq 1 ] && { lose_apps 3 || break; }
done

end_test "upgrade after lost apps"
