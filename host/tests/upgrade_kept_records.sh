#!/bin/bash
# Kept workspace records travel through an upgrade whole, or the upgrade is
# refused naming them, seen from outside. Each case: a host records two
# workspaces, alpha of 40 panes and beta of 30 (one after the other, as a
# host runs at most 64 sessions), and is started again so that both are
# kept records (not opened until greeted); then a newer build takes it
# over.
#   - titles: every pane's program set a title of 1000 bytes, 70,000 bytes
#     together, more than the 65,536 bytes of text an upgrade carries. The
#     take-over goes through leaving out titles (new programs set their
#     own), and greeting beta afterwards brings back its 30 panes, and
#     alpha (after a restart, for room) its 40.
#   - directories: every pane worked in a directory whose path is 1000
#     bytes long. Those make the layout and cannot be left out: the running
#     host refuses, naming the kept record that takes most (alpha) and what
#     frees it (greeting it), and keeps serving; the newer build exits 1.
#     Once alpha is greeted (restored and running), the next take-over
#     carries alpha's panes and beta's record, which restores whole (after
#     a restart, for room).
#
# usage: upgrade_kept_records.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-kept

install_program "$built" "$work/*/pids/*"
stay=$((wait_deadline * 1000))
export SHELL

# A name of N letters X.
letters() { printf "%${2}s" '' | tr ' ' "$1"; }

# pane_shell CASE TITLE DIRECTORY: the program of every pane in case CASE:
# it sets TITLE as its window title, notes its pid and waits in DIRECTORY.
pane_shell() {
  mkdir -p "$work/$1/pids" "$3"
  cat >"$work/$1/pane.sh" <<EOF
#!/bin/bash
cd '$3' || exit 1
printf '\\033]2;%s\\007' '$2'
echo \$\$ >"$work/$1/pids/\$\$"
exec sleep 100000
EOF
  chmod +x "$work/$1/pane.sh"
  SHELL=$work/$1/pane.sh
}

# workspace CASE NAME PANES: greets a workspace NAME and takes it to PANES
# panes, two to a tab, each running the pane program of CASE; once every
# program has set its title, a label on the last pane arms the host state
# write, which records them. The attachment is bound to each new pane under
# the next number.
workspace() {
  local case=$1 name=$2 panes=$3 first window i
  host_script "greet-$name" --target workspace --workspace-name "$name" <<EOF
@until-line $stay pane-bound 1
EOF
  first=$(grep -m 1 -o '"panes":\[{"pane":[0-9]*' "$work/greet-$name" | grep -o '[0-9]*$')
  window=$(grep -m 1 -o '"window":[0-9]*' "$work/greet-$name" | grep -o '[0-9]*$')
  [ -n "$first" ] && [ -n "$window" ] || { fail "$name was not made: $(tail -3 "$work/greet-$name")"; return 1; }
  {
    for ((i = 1; i < panes; i++)); do
      if ((i % 2 == 1)); then
        echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"workspace.split\",\"params\":{\"pane\":$((first + i - 1)),\"orientation\":\"vertical\",\"ratio\":0.5}}"
      else
        echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"workspace.addTab\",\"params\":{\"window\":$window}}"
      fi
      echo "@until-line $stay pane-bound $((i + 1))"
    done
    echo "@until-line $stay \"name\":\"$name\",\"count\":$panes"
  } | host_script "make-$name" --target workspace --workspace-name "$name"
  [ $? -eq 0 ] || { fail "$name was not made: $(tail -3 "$work/make-$name")"; return 1; }
  count_pids() { [ "$(ls "$work/$case/pids" | wc -l)" -ge "$1" ]; }
  wait_for "the programs of $name ($case)" count_pids "$((pids_before + panes))" || return 1
  pids_before=$((pids_before + panes))
  host_script "label-$name" --target workspace --workspace-name "$name" <<EOF
{"jsonrpc":"2.0","id":1,"method":"label.set","params":{"object":"pane:$((first + panes - 1))","label":"last"}}
EOF
  grep -q '"id":1,"result":' "$work/label-$name" ||
    { fail "$case: the last pane of $name was not labelled: $(tail -3 "$work/label-$name")"; return 1; }
}

# restores CASE NAME PANES: greeting NAME brings it back with all its PANES
# panes.
restores() {
  host_script "restored-$1-$2" --target workspace --workspace-name "$2" <<EOF
@until-line $stay "name":"$2","count":$3
EOF
  line_in "$host_log" "^daemon: restored workspace \"$2\" .* $3 of $3 panes" ||
    fail "$1: $2 did not come back whole: $(grep "restored\\|$2" "$host_log" | tail -5)"
}

# recorded COUNT TEXT: the records file of the host names TEXT at least
# COUNT times.
recorded() { [ "$(grep -aoF -- "$2" "$host_socket.layouts" 2>/dev/null | wc -l)" -ge "$1" ]; }

# kept_host CASE TEXT: a host of case CASE that recorded alpha and beta,
# each pane's TEXT (title or directory) in the records file, and holds both
# as kept records. A host runs at most 64 sessions, so alpha is recorded
# and kept over a restart before beta is made.
kept_host() {
  local case=$1 text=$2
  export TALVENRIK_HOME=$work/control-$case
  pids_before=0
  start_host "$case"
  workspace "$case" alpha 40 || return 1
  wait_for "the records to hold alpha's texts ($case)" recorded 40 "$text" || return 1
  stop_host
  start_host "$case with alpha kept"
  workspace "$case" beta 30 || return 1
  wait_for "the records to hold alpha's and beta's texts ($case)" recorded 70 "$text" || return 1
  stop_host
  start_host "$case again"
  say "$case: $(grep -c . "$host_log") log lines after the restart"
}

# ---- titles: left out, the layouts travel whole.
title=T$(letters t 998)T
pane_shell titles "$title" "$work/titles/here"
kept_host titles "$title" || { end_test "kept records travel"; exit 1; }
older=$host_pid
newer_build
"$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take-titles.err"
status=$?
say "titles: take-over ($status): $(tr '\n' '|' <"$work/take-titles.err")"
[ "$status" -eq 0 ] || fail "titles: the take-over exited with $status: $(cat "$work/take-titles.err")"
wait_for_exit "$older" "the older host (titles)"
old_log=$host_log
wait_for "one host to serve after the take-over (titles)" serving_host "$older"
line_in "$old_log" 'left out the titles of [0-9]+ panes of kept workspace records \([0-9]+ bytes; a restore starts new programs, which set their own\)' ||
  fail "titles: the older host did not say it left the titles out: $(grep handover "$old_log" | tail -5)"
line_in "$old_log" 'left out the kept record' &&
  fail "titles: a kept record was left out: $(grep 'left out' "$old_log")"
restores titles beta 30
stop_host
start_host "titles, after the upgrade"
restores titles alpha 40
stop_host

# ---- directories: they make the layout, so the upgrade is refused naming
# the record that takes most, until that workspace is greeted.
directory=$work/directories/$(letters d 240)/$(letters e 240)/$(letters f 240)/$(letters g 240)
pane_shell directories "short" "$directory"
kept_host directories "$(letters g 240)" || { end_test "kept records travel"; exit 1; }
older=$host_pid
refused_upgrade "$work/take-dirs.err" "directories"
line_in "$work/take-dirs.err" "process $older kept its sessions" ||
  fail "directories: the newer build did not name the host that kept its sessions: $(cat "$work/take-dirs.err")"
line_in "$host_log" "handover to process $successor: refused by the offer's HBTW \(its allowance of the texts: [0-9]+ bytes, at most 65536, of which the kept record of workspace \"alpha\" \(40 panes\) takes [0-9]+ bytes; a kept record is not left out: greet that workspace to restore it \(closing its panes then discards it\), then upgrade again; code 2\)" ||
  fail "directories: the refusal does not name alpha's kept record: $(grep handover "$host_log" | tail -5)"
alive "$older" || fail "directories: the older host ended"
line_in "$host_log" 'left out the kept record' && fail "directories: a kept record was left out"
restores directories alpha 40
take_over_hop directories-after "$older" || { end_test "kept records travel"; exit 1; }
line_in "$host_log" '^talvenrik-host: took 40 sessions from process' ||
  fail "directories: the take-over after greeting alpha did not take its 40 panes: $(grep took "$host_log")"
stop_host
start_host "directories, after the upgrade"
restores directories beta 30

end_test "kept records travel"
