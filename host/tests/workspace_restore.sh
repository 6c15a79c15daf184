#!/bin/bash
# Workspaces outlive the host, seen from outside: the person arranges a
# workspace through the real executable's --attach relay, the host records
# it in its ".layouts" file, the daemon is stopped with SIGTERM, and a new
# daemon restores the workspace by name with new shells in the recorded
# directories, its labels and its tags. Then garbage in the records file is
# set aside instead of being read or overwritten.
#
# usage: workspace_restore.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home workspace-restore

layouts() { ls "$TALVENRIK_HOME"/host-*.sock.layouts 2>/dev/null | head -n 1; }
trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

expect() {
  grep -qE -- "$2" "$work/out" || fail "$1: no line matches $2"
}

# run GREET...: one script connection; standard input holds its lines.
run() {
  "$client" --via-attach "$host" --timeout 20000 script "$@" >"$work/out" 2>"$work/err"
  echo "--- script $* ($?)" >>"$work/log"
  cat "$work/out" >>"$work/log"
}

start_daemon() {
  "$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
  [ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }
}

# stop_daemon: SIGTERM, and the pid file of the stopped daemon goes, so
# that the next start does not find it.
stop_daemon() {
  local pid
  pid=$(daemon_pid)
  stop_process "$pid"
  rm -f "$TALVENRIK_HOME"/host-*.pid
}

# describe_layouts FILE: the records file as lines of text, read with this
# script's own reader of the format (little-endian numbers, u16-counted
# texts, u8-counted text lists, the layout depth first).
describe_layouts() {
  local -a b
  read -r -a b <<<"$(od -An -v -tu1 "$1" | tr -s ' \n' '  ')"
  local at=0
  u8() { value=${b[at]}; at=$((at + 1)); }
  u16() { value=$((b[at] | b[at + 1] << 8)); at=$((at + 2)); }
  u32() { value=$((b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24)); at=$((at + 4)); }
  skip() { at=$((at + $1)); }
  # Each byte by the shell itself: a process for each was seconds of a
  # look on a busy machine, and the wait for the records looks often.
  text() {
    u16
    local n=$value i hex byte
    text_value=
    for ((i = 0; i < n; i++)); do
      printf -v hex %02x "${b[at + i]}"
      printf -v byte "\\x$hex"
      text_value+=$byte
    done
    at=$((at + n))
  }
  list() {
    u8
    local n=$value i joined=
    for ((i = 0; i < n; i++)); do
      text
      joined+=${joined:+,}$text_value
    done
    list_value=$joined
  }
  node() {
    u8
    if [ "$value" -ne 0 ]; then
      local axis=$((value - 1))
      u16
      echo "split axis=$axis ratio=$value"
      node
      node
      return
    fi
    u16; local columns=$value
    u16; local rows=$value
    text; local dir=$text_value
    text; local ssh=$text_value
    text
    text; local label=$text_value
    text; local session=$text_value
    list; local tags=$list_value
    list
    echo "leaf ${columns}x${rows} dir=$dir ssh=$ssh label=$label session-label=$session tags=$tags"
  }
  [ "$(printf '%s' "${b[@]:0:4}")" = "84867578" ] || { echo "no magic"; return; }
  skip 4
  u16; echo "version $value"
  u8; local records=$value r w t
  for ((r = 0; r < records; r++)); do
    u32
    text; local name=$text_value
    text; local label=$text_value
    list; local tags=$list_value
    u32; local number=$value
    u8; skip $((value * 8))
    skip 8
    u8; local active=$value
    u8; local windows=$value
    echo "record name=$name label=$label tags=$tags workspace=$number windows=$windows active=$active"
    for ((w = 0; w < windows; w++)); do
      text; local wlabel=$text_value
      list; local wtags=$list_value
      u8; local activeTab=$value
      u8; local zoom=$value
      u8; local tabs=$value
      echo "window label=$wlabel tags=$wtags tabs=$tabs active-tab=$activeTab zoom=$zoom"
      for ((t = 0; t < tabs; t++)); do
        text; local tname=$text_value
        text; local tlabel=$text_value
        list; local ttags=$list_value
        u8
        echo "tab name=$tname label=$tlabel tags=$ttags focus=$value"
        node
      done
    done
  done
}

mkdir -p "$work/left dir" "$work/right"
start_daemon
[ -z "$(layouts)" ] || [ ! -s "$(layouts)" ] || fail "a fresh host already keeps records"

# The person arranges workspace 1: named wr, pane 1 split, both panes in a
# directory of their own, a second tab, pane 1 labelled left, window 1
# tagged alpha and beta, tab 1 named main.
# The host records a pane's directory as its shell's own: each shell notes
# that it ran its cd before the record is made.
stay=$((wait_deadline * 1000))
run --target workspace <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"wr"}}
{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
@text 1 cd '$work/left dir'; : >$work/cd-left\n
@text 2 cd $work/right; : >$work/cd-right\n
@until $stay $work/cd-left
@until $stay $work/cd-right
{"jsonrpc":"2.0","id":3,"method":"workspace.addTab","params":{"window":1}}
{"jsonrpc":"2.0","id":4,"method":"label.set","params":{"object":"pane:1","label":"left"}}
{"jsonrpc":"2.0","id":5,"method":"tags.set","params":{"object":"window:1","tags":["alpha","beta"]}}
{"jsonrpc":"2.0","id":6,"method":"tab.rename","params":{"tab":1,"name":"main"}}
EOF
expect renamed '"id":1,"result":'
expect split '"id":2,"result":\{"pane":"pane:2"'
expect tab '"id":3,"result":'
expect labelled '"id":4,"result":'
expect tagged '"id":5,"result":'
expect named '"id":6,"result":'

# One record: the name, window 1's tags, tab main split at 32768 into the
# two directories (pane 1 labelled left), and the second tab's pane.
check_record() {
  local described=$1 what=$2
  grep -qx 'version 1' "$described" || fail "$what: version"
  [ "$(grep -c '^record ' "$described")" -eq 1 ] || fail "$what: not one record"
  grep -qE '^record name=wr .* windows=1 ' "$described" || fail "$what: the workspace"
  grep -qE '^window label= tags=alpha,beta tabs=2 ' "$described" || fail "$what: window 1"
  grep -qE '^tab name=main label= tags= focus=' "$described" || fail "$what: tab main"
  grep -qx 'split axis=0 ratio=32768' "$described" || fail "$what: the split"
  grep -qE "^leaf [0-9]+x[0-9]+ dir=$work/left dir ssh= label=left " "$described" || fail "$what: the left pane"
  grep -qE "^leaf [0-9]+x[0-9]+ dir=$work/right ssh= label= " "$described" || fail "$what: the right pane"
  [ "$(grep -c '^leaf ' "$described")" -eq 3 ] || fail "$what: not three panes"
}
# recorded DESCRIBED: the records file holds the arrangement, described in
# DESCRIBED (the host writes it a moment after the last change).
recorded() {
  local file
  file=$(layouts)
  [ -n "$file" ] && [ -s "$file" ] && describe_layouts "$file" >"$1" 2>/dev/null &&
    (failures=0; check_record "$1" quiet >/dev/null; [ "$failures" = 0 ])
}
wait_for "the records file to hold the arrangement" recorded "$work/first"
file=$(layouts)
cat "$work/first" >>"$work/log"
check_record "$work/first" "recorded"
cp "$file" "$work/before"

# SIGTERM leaves the file as it was.
stop_daemon
cmp -s "$file" "$work/before" || fail "the records file changed when the daemon stopped"

# A new daemon restores wr by name: three panes, in their directories.
recorded_before=$(stat -c %i "$file")
start_daemon
run --target workspace --workspace-name wr <<EOF
@until-line $stay pane-bound 1
@until-line $stay pane-bound 2
@until-line $stay pane-bound 3
@text 1 pwd; sh $work/parsed.sh $work/pwd-1\n
@text 2 pwd; sh $work/parsed.sh $work/pwd-2\n
@until $stay $work/pwd-1
@until $stay $work/pwd-2
{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1}}
{"jsonrpc":"2.0","id":2,"method":"pane.capture","params":{"pane":2}}
EOF
expect welcome '^welcome .*admitted=yes kind=workspace'
bound=$(grep -c '^pane-bound ' "$work/out")
[ "$bound" -eq 3 ] || fail "restore: $bound pane bindings, not 3"
grep -qE "\"id\":1,.*$work/left dir" "$work/out" || fail "restore: pane 1 is not in its directory"
grep -qE "\"id\":2,.*$work/right" "$work/out" || fail "restore: pane 2 is not in its directory"
grep -qF 'daemon: restored workspace "wr" after the host restarted — 3 of 3 panes' "$TALVENRIK_HOME"/host-*.log ||
  fail "restore: no restore line in the daemon log"
# The new daemon records the restored workspace again (under its own
# instance as well), replacing the file.
rewritten() { [ "$(stat -c %i "$(layouts)" 2>/dev/null)" != "$recorded_before" ]; }
wait_for "the restored workspace to be recorded again" rewritten
describe_layouts "$(layouts)" >"$work/second"
cat "$work/second" >>"$work/log"
check_record "$work/second" "recorded again"

# A workspace by number and host instance, as a Welcome names them: the
# held workspace as it is, and after a restart the one that instance held.
number=$(sed -n 's/^welcome .* workspace=\([0-9]*\) .*/\1/p' "$work/out" | head -n 1)
instance=$(sed -n 's/^welcome .* instance=\([0-9]*\).*/\1/p' "$work/out" | head -n 1)
if [ -z "$number" ] || [ -z "$instance" ]; then
  fail "the restore's Welcome names no workspace and instance: $(head -n 1 "$work/out")"
else
  run --workspace "$number" --instance "$instance" <<EOF
@until-line $stay pane-bound 3
EOF
  expect "held by number" \
    "^welcome .*admitted=yes kind=workspace session=[1-9][0-9]* workspace=$number .*instance=$instance"
  restores() {
    cat "$TALVENRIK_HOME"/host-*.log 2>/dev/null |
      grep -cF 'daemon: restored workspace "wr" after the host restarted — 3 of 3 panes'
  }
  restored_before=$(restores)
  stop_daemon
  start_daemon
  run --workspace "$number" --instance "$instance" <<EOF
@until-line $stay pane-bound 3
EOF
  expect "restored by number" '^welcome .*admitted=yes kind=workspace'
  [ "$(grep -c '^pane-bound ' "$work/out")" -eq 3 ] || fail "restored by number: not 3 pane bindings"
  [ "$(restores)" -gt "$restored_before" ] || fail "restored by number: no restore line in the daemon log"
fi

# Garbage where the records file was: set aside byte for byte, the daemon
# serves, and nothing is restored from it.
stop_daemon
file=$(layouts)
printf 'garbage\001\002' >"$file"
cp "$file" "$work/garbage"
: >"$TALVENRIK_HOME"/host-*.log
start_daemon
grep -qF "daemon: $file is not read because it is not a layout record file; it is kept as $file.unread and nothing is restored from it" \
  "$TALVENRIK_HOME"/host-*.log || fail "garbage: no set-aside line"
cmp -s "$file.unread" "$work/garbage" || fail "garbage: the set-aside copy differs"
run --target control <<'EOF'
{"jsonrpc":"2.0","id":1,"method":"host.describe"}
EOF
expect serves '"id":1,"result":'

if [ "$failures" -ne 0 ]; then
  echo "=== what the scripts saw"
  cat "$work/log"
  echo "=== daemon log"
  cat "$TALVENRIK_HOME"/host-*.log 2>/dev/null | tail -n 40
  exit 1
fi
echo "workspace restore: all checks passed"
