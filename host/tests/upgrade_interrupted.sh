#!/bin/bash
# Stopping a newer host while it takes over, seen from outside. A host runs
# 16 panes of long history, each a program that answers every line typed
# into it. A newer build is started in the foreground with --take-over, and
# SIGINT, then SIGTERM, is sent to it at three moments: just after it
# started, while the panes are moving (the older host logged the request),
# and just after its "took" line. A signal before the commit makes it give up and exit 1 saying
# so, the older host keeping everything; one after (should the panes have
# moved first) spares the sessions it took, which it says, and it serves
# on. Either way, afterwards every program runs and answers through exactly
# one host, and that host serves; the next round takes over from it.
#
# usage: upgrade_interrupted.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-stop

# The programs note their pids in $work/pids.
install_program "$built" "$work/pids/*"
mkdir -p "$work/pids" "$work/printed" "$work/answers"
stay=$((wait_deadline * 1000))
panes=16
lines=8000

count_files() { [ "$(ls "$1" 2>/dev/null | wc -l)" -ge "$2" ]; }
# all_answered ROUND: every program answered the line ROUND.
all_answered() {
  local n=0 f
  for f in "$work/answers/$1-"*; do [ -e "$f" ] && n=$((n + 1)); done
  [ "$n" -ge "$panes" ]
}
say() { echo "--- $*" | tee -a "$work/log"; }

# Every pane's program: notes its pid, prints its history, and once the
# host has parsed all of it (the answer to its cursor question comes after
# everything before it) answers each typed line with a file.
cat >"$work/pane.sh" <<EOF
#!/bin/bash
echo \$\$ >"$work/pids/\$\$"
seq -f '%039.0f' 1 $lines
stty -icanon -echo min 1 time 0
printf '\\033[6n'
IFS= read -r -d R answer
stty icanon
: >"$work/printed/\$\$"
while IFS= read -r line; do : >"$work/answers/\$line-\$\$"; done
EOF
chmod +x "$work/pane.sh"

SHELL="$work/pane.sh" "$program" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
  { echo "FAIL: the host did not start: $(cat "$work/start.err")"; exit 1; }
socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
host_pid=$(cat "${socket%.sock}.pid")
host_log=${socket%.sock}.log
# Two panes to a tab of workspace "long", as a window holds 32 tabs.
{
  echo '{"jsonrpc":"2.0","id":100,"method":"workspace.rename","params":{"workspace":1,"name":"long"}}'
  pane_requests "$panes"
} | "$client" --via-attach "$program" --socket "$socket" --timeout 20000 script --target workspace \
  >"$work/panes" 2>&1 || { echo "FAIL: the panes were not added: $(tail -3 "$work/panes")"; exit 1; }
wait_for "the $panes programs to print their history" count_files "$work/printed" "$panes" ||
  { echo "FAIL: $(ls "$work/printed" | wc -l) of $panes programs printed"; exit 1; }
programs=$(cat "$work/pids"/*)

# answer_all ROUND: every program answers a line typed through the socket
# the sessions keep, whichever host serves it.
answer_all() {
  local round=$1 i
  {
    for ((i = 1; i <= panes; i++)); do echo "@until-line $stay pane-bound $i"; done
    for ((i = 1; i <= panes; i++)); do echo "@text $i $round\\n"; done
    echo "@until $stay $work/answered-$round"
  } >"$work/answer-$round.in"
  (wait_for "the answers of round $round" all_answered "$round" && : >"$work/answered-$round") &
  local waiter=$!
  "$client" --via-attach "$program" --socket "$socket" --timeout 20000 script --target workspace \
    --workspace-name long <"$work/answer-$round.in" >"$work/answer-$round" 2>&1 || fail "$round: the answering client: $(tail -3 "$work/answer-$round")"
  wait "$waiter"
  local answered
  answered=$(ls "$work/answers" | grep -c "^$round-")
  [ "$answered" -eq "$panes" ] || fail "$round: $answered of $panes programs answered"
}

# successor_set_up: the newer host has set itself up (its pid file).
successor_set_up() { grep -qx "$successor" "$TALVENRIK_HOME"/host-*.pid 2>/dev/null; }
# decided ERR: the newer host ended, or said it serves on.
decided() { has_ended "$successor" || line_in "$1" "^talvenrik-host: SIG(INT|TERM) came during the take-over; the $panes sessions are this host's now and it serves on"; }

# round SIGNAL MOMENT: a take-over stopped at MOMENT (start, moving, took).
round() {
  local signal=$1 moment=$2
  local name=$signal-$moment err=$work/$signal-$moment.err older=$host_pid older_log=$host_log
  upgrade "$err"
  case $moment in
    start) wait_for "the newer host to set up ($name)" successor_set_up ;;
    moving)
      moving() { [ "$(grep -c "^talvenrik-host: handover requested by process $successor$" "$older_log")" -ge 1 ]; }
      wait_for "the older host to log the request ($name)" moving ;;
    took)
      wait_for "the took line ($name)" line_in "$err" "^talvenrik-host: took $panes sessions from process $older in [0-9]+ ms$" ;;
  esac
  kill -"$signal" "$successor"
  wait_for "the newer host to end or serve on ($name)" decided "$err"
  if has_ended "$successor"; then
    wait "$successor"
    local status=$?
    say "SIG$name: the newer host gave up ($status); process $older serves: $(tr '\n' '|' <"$err")"
    [ "$status" -eq 1 ] || fail "$name: the newer host exited with $status"
    line_in "$err" "^talvenrik-host: (stopped by SIG$signal before it took any session|SIG$signal came before the sessions were taken; the handover from process $older is abandoned and it keeps them)" ||
      fail "$name: the newer host did not say it gave up: $(cat "$err")"
    line_in "$err" "^talvenrik-host: the host at .* keeps its sessions; reach it with --attach --socket " ||
      fail "$name: the newer host did not name the host that kept the sessions"
    line_in "$err" "^talvenrik-host: took " && fail "$name: the newer host took and then ended"
    alive "$older" || fail "$name: the older host ended too"
    [ "$moment" = took ] && fail "$name: a signal after the took line undid the take-over"
  else
    say "SIG$name: the newer host serves on, process $older handed over: $(tr '\n' '|' <"$err")"
    line_in "$err" "^talvenrik-host: took $panes sessions from process $older in [0-9]+ ms$" ||
      fail "$name: no took line before serving on"
    wait_for_exit "$older" "the older host ($name)" || fail "$name: both hosts run"
    [ "$moment" = start ] && fail "$name: a signal just after the start did not stop the take-over"
    host_pid=$successor
    host_log=$err
  fi
  local program_pid
  for program_pid in $programs; do alive "$program_pid" || fail "$name: program $program_pid ended"; done
  answer_all "$name"
}

for signal in INT TERM; do
  for moment in start moving took; do
    round "$signal" "$moment"
  done
done

cat "$work/log"
if [ "$failures" -ne 0 ]; then
  echo "--- the serving host's log"
  tail -n 30 "$host_log"
  echo "$failures failure(s)"
  exit 1
fi
echo "interrupted upgrades: ok"
