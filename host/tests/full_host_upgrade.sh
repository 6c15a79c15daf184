#!/bin/bash
# Upgrading a host in place as it fills up, seen from outside. Every pane's
# shell is a script that prints its history with seq, notes its pid and
# then waits. Three hosts, each on a control directory of its own:
#   - 64 panes of 100 lines: the newer build takes all 64;
#   - 64 panes of 10,000 full lines, far beyond the handover's 512 MiB: the
#     running host refuses before it encodes a pane (its peak resident size
#     grows by less than 64 MiB), names the rule in its log, and keeps
#     serving every shell; the newer build says so and exits 1;
#   - one pane printing without pause: refused as not at ground, the newer
#     build asks again, and takes it once the output stops.
#
# usage: full_host_upgrade.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home full-upgrade

# Each host's shells note their pids in $work/NAME/pids.
install_program "$built" "$work/*/pids/*"

count_files() { [ "$(ls "$1" 2>/dev/null | wc -l)" -ge "$2" ]; }

# The shell of every pane of host NAME: it notes its pid, prints its
# history and waits. A file `busy` beside it makes it print on first
# (noting when its output has begun), until a file `quiet` appears. As a
# host sees it, each of its small writes ends inside a control sequence
# that the next one ends: a pass in which a busy machine did not run it
# still finds the pane mid-sequence, not at rest (`yes` looked at rest
# whenever it missed the host's settle window, and was taken). Once quiet
# it ends the sequence, so the pane can come to rest.
# Having printed is not proof that the host has read it all (the
# pseudo-terminal holds some, and a loaded host parses behind), so the
# shell asks the terminal where its cursor is and notes that it printed
# only once the answer, which comes after all that went before it, is back.
write_pane_shell() {
  local dir=$work/$1
  cat >"$dir/pane.sh" <<EOF
#!/bin/bash
echo \$\$ >"$dir/pids/\$\$"
if [ -e "$dir/busy" ]; then
  printf 'busy\\033['
  : >"$dir/flowing/\$\$"
  while [ ! -e "$dir/quiet" ]; do sleep 0.02; printf '0mbusy\\033['; done
  printf '0m\\n'
fi
seq -f '%039.0f' 1 $2
stty -icanon -echo min 1 time 0
printf '\\033[6n'
IFS= read -r -d R answer
: >"$dir/printed/\$\$"
exec sleep 100000
EOF
  chmod +x "$dir/pane.sh"
}

# start_host NAME LINES PANES: a host on its own control directory whose
# PANES panes, two to a tab of one workspace, each print LINES lines of 39
# characters (a pane is 40 columns wide).
start_host() {
  local name=$1 lines=$2 panes=$3 i
  mkdir -p "$work/$name/pids" "$work/$name/printed" "$work/$name/flowing" "$work/control-$name"
  write_pane_shell "$name" "$lines"
  export TALVENRIK_HOME=$work/control-$name
  SHELL="$work/$name/pane.sh" "$program" --ensure-daemon --quic-port -1 >/dev/null 2>&1 ||
    { fail "$name: the host did not start"; return 1; }
  host_socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
  host_pid=$(cat "${host_socket%.sock}.pid")
  host_log=${host_socket%.sock}.log
  # The first attachment makes the first pane. A window holds 32 tabs, so
  # each tab is split once: the newest tab is the active one, and each new
  # pane is bound to the client under the next number.
  {
    pane_requests "$panes"
    echo "@wait 200"
  } | "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
    >"$work/$name.tabs" 2>&1 || { fail "$name: the panes were not added: $(tail -3 "$work/$name.tabs")"; return 1; }
  local waited=printed
  # A busy pane counts once its output has begun to flow.
  [ -e "$work/$name/busy" ] && waited=flowing
  wait_for "the files in $work/$name/$waited" count_files "$work/$name/$waited" "$panes" ||
    { fail "$name: $(ls "$work/$name/$waited" | wc -l) of $panes panes started"; return 1; }
  shells=$(cat "$work/$name/pids"/*)
}

shells_alive() {
  local pid
  for pid in $shells; do alive "$pid" || { fail "$1: shell $pid ended"; return; }; done
}

give_up() {
  echo "$failures failure(s)"
  exit 1
}

# kib FIELD PID: a field of the process's status, in KiB.
kib() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$2/status"; }

# --- 64 panes of short history travel.
start_host short 100 64 || give_up
upgrade "$work/short.err"
wait_for "a line in $work/short.err" line_in "$work/short.err" "^talvenrik-host: took 64 sessions from process $host_pid in [0-9]+ ms$" ||
  fail "short: no took line: $(cat "$work/short.err") / $(tail -5 "$host_log")"
wait_for "the end of process $host_pid" has_ended "$host_pid" || fail "short: the old host did not exit"
shells_alive "short"
stop_process "$successor"
wait "$successor"

# --- 64 full panes are refused before anything is encoded.
# Under AddressSanitizer what the host frees stays resident in its quarantine
# (256 MiB unless told otherwise): publishing 64 panes for the attempt frees
# far more than the bar in small buffers, which would read as growth. This
# host frees at once, so its peak counts what it holds.
saved_asan=${ASAN_OPTIONS-}
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0
start_host full 10000 64 || give_up
export ASAN_OPTIONS=$saved_asan
shells_alive "full, before"
# The peak resident size starts again from the current one.
echo 5 >"/proc/$host_pid/clear_refs"
before=$(kib VmRSS "$host_pid")
upgrade "$work/full.err"
wait "$successor"
status=$?
[ "$status" -eq 1 ] || fail "full: the newer build exited with $status"
line_in "$work/full.err" "^talvenrik-host: process $host_pid kept its sessions \(malformed\)$" ||
  fail "full: the newer build did not say why: $(cat "$work/full.err")"
wait_for "a line in $host_log" line_in "$host_log" "^talvenrik-host: handover to process $successor: pane [0-9]+ refused by the handover byte budget \(at least [0-9]+ bytes for all 64 panes" ||
  fail "full: the old host named no rule: $(tail -5 "$host_log")"
line_in "$host_log" "^talvenrik-host: handover to process $successor refused \(malformed\); this host keeps serving$" ||
  fail "full: no refused line: $(tail -5 "$host_log")"
peak=$(kib VmHWM "$host_pid")
grown=$(((peak - before) / 1024))
echo "full: resident ${before} KiB before, peak ${peak} KiB during the attempt (+${grown} MiB)"
[ "$grown" -lt 64 ] || fail "full: the old host grew by $grown MiB while refusing"
alive "$host_pid" || fail "full: the old host ended"
shells_alive "full, after"
"$client" --socket "$host_socket" --timeout 20000 call host.describe >"$work/full.describe" 2>&1 ||
  fail "full: the old host does not answer: $(cat "$work/full.describe")"
stop_process "$host_pid"

# --- A pane printing on: refused, asked again, taken once quiet.
mkdir -p "$work/busy"
: >"$work/busy/busy"
start_host busy 10 1 || give_up
upgrade "$work/busy.err"
wait_for "a line in $work/busy.err" line_in "$work/busy.err" "^talvenrik-host: a pane of .* is still busy; asking again in [0-9]+ ms \(try 2 of [0-9]+\)$" ||
  fail "busy: the newer build did not ask again: $(cat "$work/busy.err")"
line_in "$work/busy.err" "kept its sessions \(a pane did not reach ground\)" ||
  fail "busy: the newer build did not print the refusal: $(cat "$work/busy.err")"
line_in "$host_log" "^talvenrik-host: handover to process $successor: pane [0-9]+ refused by " ||
  fail "busy: the old host named no rule: $(tail -5 "$host_log")"
: >"$work/busy/quiet"
wait_for "a line in $work/busy.err" line_in "$work/busy.err" "^talvenrik-host: took 1 session from process $host_pid in [0-9]+ ms$" ||
  fail "busy: not taken once quiet: $(cat "$work/busy.err") / $(tail -5 "$host_log")"
wait_for "the end of process $host_pid" has_ended "$host_pid" || fail "busy: the old host did not exit"
stop_process "$successor"
wait "$successor"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "full host upgrade: ok"
