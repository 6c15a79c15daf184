#!/bin/bash
# Typing ahead of a program, then an upgrade in place, seen from outside.
# The program in the pane does not read yet, so the host holds what its
# terminal has no room for; a newer build takes the sessions over, and only
# then does the program read. Everything typed must arrive, whole and in
# order, with nothing left over for the next thing typed:
#   1. 100,000 bytes typed for a raw reader by an app that has left;
#   2. the same with the app still attached when the upgrade comes;
#   3. 2,000 "echo N >>FILE" lines typed into the shell while a command runs
#      in its foreground: all 2,000 run, in order, and the line typed after
#      them runs alone.
#
# usage: upgrade_typed_ahead.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home typed-ahead

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))
start_host "the older host"
named_workspace ahead

# The reader: raw, it says so, waits for its go and then reads 100,000
# bytes.
cat >"$work/reader.sh" <<EOF
stty raw -echo
: >"$work/raw-\$1"
while [ ! -e "$work/go-\$1" ]; do sleep 0.05; done
head -c 100000 >"$work/got-\$1.part"
mv "$work/got-\$1.part" "$work/got-\$1"
EOF
# 1,000 numbered lines of 100 bytes.
awk 'BEGIN { for (i = 0; i < 1000; i++) { printf "%06d ", i; for (j = 0; j < 92; j++) printf "a"; printf "\n" } }' \
  >"$work/typed"

# typing N: the app's script: the typed bytes, 1,000 a frame, then a call
# whose reply says that the host has read every frame before it.
typing() {
  echo "@until-line $stay pane-bound 1"
  sed 's/$/\\n/' "$work/typed" | paste -d '' - - - - - - - - - - | sed 's/^/@text 1 /'
  echo '{"jsonrpc":"2.0","id":1,"method":"host.refresh"}'
}

# arrived N: after the upgrade the reader of round N is let go, and what it
# read must be what was typed.
arrived() {
  : >"$work/go-$1"
  wait_for "the reader of round $1 to read everything" file_exists "$work/got-$1" || {
    fail "round $1: $(wc -c <"$work/got-$1.part") of 100000 bytes arrived"
    return 1
  }
  cmp -s "$work/got-$1" "$work/typed" || fail "round $1: the bytes that arrived differ: $(cmp "$work/got-$1" "$work/typed")"
}

# 1. The app types and leaves; then the upgrade.
type_in reader-1 "sh $work/reader.sh 1\\n" "$work/raw-1"
typing | host_script typed-1 --target workspace --workspace-name ahead || fail "round 1: typing ended badly"
take_over_hop 1 && arrived 1

# 2. The app is still attached when the upgrade comes: the older host says
# goodbye to it.
type_in reader-2 "sh $work/reader.sh 2\\n" "$work/raw-2"
{ typing; echo "@wait $stay"; } | "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" \
  script --target workspace --workspace-name ahead >"$work/typed-2" 2>&1 &
app=$!
touch_when_logged "$work/typed-2" '^reply \{"jsonrpc":"2.0","id":1,' "$work/typed-2.read" &
wait_for "the attached app to have typed" file_exists "$work/typed-2.read"
take_over_hop 2
wait_for_exit "$app" "the attached app"
say "the attached app"
cat "$work/typed-2" >>"$work/log"
grep -q '^farewell' "$work/typed-2" || fail "round 2: the app was not told goodbye: $(tail -3 "$work/typed-2")"
arrived 2

# 3. The shell runs a command in its foreground while 2,000 lines are typed
# ahead of it.
type_in waiting ": >$work/waiting; while [ ! -e $work/go-3 ]; do sleep 0.05; done\\n" "$work/waiting"
{
  echo "@until-line $stay pane-bound 1"
  seq 1 2000 | sed "s|.*|echo & >>$work/lines\\\\n|" | paste -d '' - - - - - - - - - - - - - - - - - - - - |
    sed 's/^/@text 1 /'
  echo '{"jsonrpc":"2.0","id":1,"method":"host.refresh"}'
} | host_script typed-3 --target workspace --workspace-name ahead || fail "round 3: typing ended badly"
take_over_hop 3
: >"$work/go-3"
ran_all() { [ "$(wc -l <"$work/lines" 2>/dev/null)" = 2000 ]; }
wait_for "the 2,000 lines typed ahead to run" ran_all || fail "round 3: $(wc -l <"$work/lines") of 2000 lines ran"
type_in next "echo NEXT >>$work/lines\\n"
next_ran() { line_in "$work/lines" NEXT; }
wait_for "the line typed next to run" next_ran
{ seq 1 2000; echo NEXT; } | cmp -s - "$work/lines" ||
  fail "round 3: the lines that ran are not 1 to 2000 and NEXT: $(diff <(seq 1 2000; echo NEXT) "$work/lines" | head -5)"

end_test "typed-ahead input across upgrades"
